// Launchers of the fully anisotropic material operators: the off-diagonal E coupling (plain
// and inside a CPML) and the anisotropic conduction currents.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// Off-diagonal E update.
void update_electric_ex_full_aniso_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_y,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z);
// The y row of the coupling weighs the x and z curl components, dHz/dy - dHy/dz and dHy/dx -
// dHx/dy, so it differentiates along all three axes and needs every spacing. There is no coeff_y
// because the diagonal term is not part of this operator.
void update_electric_ey_full_aniso_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z);
// Here the weights are coeff_x and coeff_y, and hz enters through both curls, dHz/dy - dHy/dz and
// dHx/dz - dHz/dx. The tensor arguments share one type, so swapped coefficients or spacings still
// compile; keep the order when editing a call.
void update_electric_ez_full_aniso_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z);

// Off-diagonal E update with a CPML recursion per derivative axis.
void update_electric_ex_full_aniso_cpml_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_y,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z);
// Each axis brings its own inv_kappa, b and c, and a psi that remembers past derivatives: in the
// usual CPML form psi becomes b*psi + c*dH, and inv_kappa*dH + psi replaces dH. With inv_kappa =
// 1, b = 0 and c = 0 that is the plain derivative. The psi tensors must persist between time
// steps, and a second call in one step would advance them twice.
void update_electric_ey_full_aniso_cpml_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z);
// There is one psi per axis, not one per curl term, although the z derivative acts on both hy
// (through coeff_x) and hx (through coeff_y). The memory therefore belongs to this component's own
// mix of terms, and the psi tensors of the ex or ey update cannot stand in for it.
void update_electric_ez_full_aniso_cpml_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z);

// Anisotropic conduction currents: diagonal capture, off-diagonal application.
void capture_aniso_conduction_current_cuda(
    const torch::stable::Tensor& sigma_x, const torch::stable::Tensor& sigma_y,
    const torch::stable::Tensor& sigma_z, const torch::stable::Tensor& ex,
    const torch::stable::Tensor& ey, const torch::stable::Tensor& ez, torch::stable::Tensor jx,
    torch::stable::Tensor jy, torch::stable::Tensor jz);
// Reads jy and jz but not jx, since the sigma_x part is the diagonal one. The currents must
// already have been filled by the capture call. On a Yee grid jy and jz sit at other points than
// ex, which is why a purely local-looking term still needs the periodic flags for neighbours
// across the grid edge.
void apply_aniso_offdiag_current_ex_cuda(torch::stable::Tensor ex, const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_y,
                                         const torch::stable::Tensor& coeff_z, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z);
// Each captured current feeds two of these calls: jx goes to ey and ez, jy to ex and ez, jz to ex
// and ey. Leave the currents unchanged until all three components have been updated.
void apply_aniso_offdiag_current_ey_cuda(torch::stable::Tensor ey, const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_z, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z);
// Takes no ex or ey, only the captured jx and jy, so the earlier changes to those fields do not
// leak into this term. With separate storage for the tensors, the three apply calls can run in any
// order after one capture.
void apply_aniso_offdiag_current_ez_cuda(torch::stable::Tensor ez, const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_y, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z);

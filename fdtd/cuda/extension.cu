// The operator registry: defines every schema of the library and binds each implemented
// operator to the boxed adapter of its launcher. Holds no logic beyond the binding.
#include "torch_abi.h"

#include "kernels/adjoint.h"
#include "kernels/aniso.h"
#include "kernels/boundary.h"
#include "kernels/common.h"
#include "kernels/dispersive.h"
#include "kernels/electric.h"
#include "kernels/magnetic.h"
#include "kernels/observers.h"
#include "kernels/projection.h"
#include "kernels/sources.h"
#include "kernels/spectral.h"
#include "kernels/wire.h"

#include "platform.h"

#include <torch/csrc/stable/library.h>

// The periodic E-component patches: each forwards to the generic periodic patch with the
// component's two transverse axes.
void add_source_patch_ex_periodic_cuda(torch::stable::Tensor field,
                                       const torch::stable::Tensor& patch, int64_t offset_i,
                                       int64_t offset_j, int64_t offset_k, double signal,
                                       int64_t wrap_a, int64_t wrap_b) {
  add_source_patch_periodic_cuda(field, patch, offset_i, offset_j, offset_k, signal, 1, 2, wrap_a,
                                 wrap_b);
}

void add_source_patch_ey_periodic_cuda(torch::stable::Tensor field,
                                       const torch::stable::Tensor& patch, int64_t offset_i,
                                       int64_t offset_j, int64_t offset_k, double signal,
                                       int64_t wrap_a, int64_t wrap_b) {
  add_source_patch_periodic_cuda(field, patch, offset_i, offset_j, offset_k, signal, 0, 2, wrap_a,
                                 wrap_b);
}

void add_source_patch_ez_periodic_cuda(torch::stable::Tensor field,
                                       const torch::stable::Tensor& patch, int64_t offset_i,
                                       int64_t offset_j, int64_t offset_k, double signal,
                                       int64_t wrap_a, int64_t wrap_b) {
  add_source_patch_periodic_cuda(field, patch, offset_i, offset_j, offset_k, signal, 0, 1, wrap_a,
                                 wrap_b);
}

STABLE_TORCH_LIBRARY(ostrel_tessane_fdtd_cuda, m) {
  m.def("synchronize_noop() -> ()");
  m.def("debug_linear_indices(int size_x, int size_y, int size_z) -> (Tensor, Tensor, Tensor, Tensor)");
  m.def("sample_wire_emf(Tensor ex, Tensor ey, Tensor ez, Tensor segment_offsets, Tensor edge_components, Tensor edge_offsets, Tensor weights, Tensor(a!) emf) -> ()");
  m.def("update_wire_state(Tensor emf, Tensor tail, Tensor head, Tensor inductance, Tensor node_capacitance, Tensor grounded, Tensor node_offsets, Tensor node_segments, Tensor node_signs, float dt, Tensor(a!) current, Tensor(b!) charge) -> ()");
  m.def("deposit_wire_current(Tensor(a!) ex, Tensor(b!) ey, Tensor(c!) ez, Tensor edge_group_offsets, Tensor target_components, Tensor target_offsets, Tensor contribution_segments, Tensor contribution_scales, Tensor current) -> ()");
  m.def("update_magnetic_hx_standard(Tensor(a!) hx, Tensor ey, Tensor ez, Tensor decay, Tensor curl, Tensor inv_dy, Tensor inv_dz, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hy_standard(Tensor(a!) hy, Tensor ex, Tensor ez, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dz, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hz_standard(Tensor(a!) hz, Tensor ex, Tensor ey, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dy, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hx_standard_bounded(Tensor(a!) hx, Tensor ey, Tensor ez, Tensor decay, Tensor curl, Tensor inv_dy, Tensor inv_dz, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hy_standard_bounded(Tensor(a!) hy, Tensor ex, Tensor ez, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dz, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hz_standard_bounded(Tensor(a!) hz, Tensor ex, Tensor ey, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dy, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hx_cpml(Tensor(a!) hx, Tensor ey, Tensor ez, Tensor decay, Tensor curl, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hy_cpml(Tensor(a!) hy, Tensor ex, Tensor ez, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hz_cpml(Tensor(a!) hz, Tensor ex, Tensor ey, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hx_cpml_compressed(Tensor(a!) hx, Tensor ey, Tensor ez, Tensor decay, Tensor curl, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, int y_low_length, int y_high_start, int y_high_length, int z_low_length, int z_high_start, int z_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hy_cpml_compressed(Tensor(a!) hy, Tensor ex, Tensor ez, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, int x_low_length, int x_high_start, int x_high_length, int z_low_length, int z_high_start, int z_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_magnetic_hz_cpml_compressed(Tensor(a!) hz, Tensor ex, Tensor ey, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, int x_low_length, int x_high_start, int x_high_length, int y_low_length, int y_high_start, int y_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ex_standard(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ey_standard(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ez_standard(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ex_standard_bounded(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ey_standard_bounded(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ez_standard_bounded(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode, int local_x_begin, int local_x_end, int global_x_offset, int global_x_extent, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("advance_modulation_time(Tensor(a!) modulation_time, float dt) -> ()");
  m.def("update_electric_ex_modulated(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("update_electric_ey_modulated(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("update_electric_ez_modulated(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("update_electric_ex_cpml_modulated(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("update_electric_ey_cpml_modulated(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("update_electric_ez_cpml_modulated(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("update_electric_ex_bloch(Tensor(a!) ex_real, Tensor(b!) ex_imag, Tensor hy_real, Tensor hy_imag, Tensor hz_real, Tensor hz_imag, Tensor decay, Tensor curl, float phase_cos_y, float phase_sin_y, float phase_cos_z, float phase_sin_z, Tensor inv_dy, Tensor inv_dz) -> ()");
  m.def("update_electric_ey_bloch(Tensor(a!) ey_real, Tensor(b!) ey_imag, Tensor hx_real, Tensor hx_imag, Tensor hz_real, Tensor hz_imag, Tensor decay, Tensor curl, float phase_cos_x, float phase_sin_x, float phase_cos_z, float phase_sin_z, Tensor inv_dx, Tensor inv_dz) -> ()");
  m.def("update_electric_ez_bloch(Tensor(a!) ez_real, Tensor(b!) ez_imag, Tensor hx_real, Tensor hx_imag, Tensor hy_real, Tensor hy_imag, Tensor decay, Tensor curl, float phase_cos_x, float phase_sin_x, float phase_cos_y, float phase_sin_y, Tensor inv_dx, Tensor inv_dy) -> ()");
  m.def("update_electric_ex_cpml(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ey_cpml(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ez_cpml(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ex_cpml_compressed(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode, int y_low_length, int y_high_start, int y_high_length, int z_low_length, int z_high_start, int z_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ey_cpml_compressed(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode, int x_low_length, int x_high_start, int x_high_length, int z_low_length, int z_high_start, int z_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ez_cpml_compressed(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode, int x_low_length, int x_high_start, int x_high_length, int y_low_length, int y_high_start, int y_high_length, float? uniform_decay, float? uniform_curl) -> ()");
  m.def("update_electric_ex_cpml_modulated_compressed(Tensor(a!) ex, Tensor hy, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_y, Tensor(c!) psi_z, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode, int y_low_length, int y_high_start, int y_high_length, int z_low_length, int z_high_start, int z_high_length) -> ()");
  m.def("update_electric_ey_cpml_modulated_compressed(Tensor(a!) ey, Tensor hx, Tensor hz, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_x, Tensor(c!) psi_z, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode, int x_low_length, int x_high_start, int x_high_length, int z_low_length, int z_high_start, int z_high_length) -> ()");
  m.def("update_electric_ez_cpml_modulated_compressed(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor decay, Tensor curl, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode, int x_low_length, int x_high_start, int x_high_length, int y_low_length, int y_high_start, int y_high_length) -> ()");
  m.def("accumulate_dft_batched(Tensor ex, Tensor ey, Tensor ez, Tensor(a!) ex_real, Tensor(b!) ex_imag, Tensor(c!) ey_real, Tensor(d!) ey_imag, Tensor(e!) ez_real, Tensor(f!) ez_imag, Tensor weighted_cos, Tensor weighted_sin) -> ()");
  m.def("accumulate_point_observers(Tensor field, Tensor point_i, Tensor point_j, Tensor point_k, Tensor(a!) real_accum, Tensor(b!) imag_accum, float weighted_cos, float weighted_sin) -> ()");
  m.def("accumulate_plane_observer(Tensor field, Tensor(a!) real_accum, Tensor(b!) imag_accum, int axis, int plane_index, float weighted_cos, float weighted_sin) -> ()");
  m.def("plane_flux_reduce(Tensor ea, Tensor eb, Tensor ha, Tensor hb, Tensor weights, Tensor(a!) out, int out_index, float scale) -> ()");
  m.def("update_debye_current(Tensor electric, Tensor(a!) polarization, Tensor(b!) current, Tensor drive, float decay, float dt) -> ()");
  m.def("update_drude_current(Tensor electric, Tensor(a!) current, Tensor drive, float decay) -> ()");
  m.def("update_lorentz_current(Tensor electric, Tensor(a!) polarization, Tensor(b!) current, Tensor drive, float decay, float restoring, float dt) -> ()");
  m.def("apply_polarization_current(Tensor(a!) electric, Tensor current, Tensor inv_permittivity, float dt) -> ()");
  m.def("apply_polarization_current_modulated(Tensor(a!) electric, Tensor current, Tensor inv_permittivity, Tensor mod_cos, Tensor mod_sin, Tensor mod_omega, Tensor modulation_time, float dt) -> ()");
  m.def("update_kerr_ex_curl(Tensor(a!) dynamic_curl, Tensor ex, Tensor ey, Tensor ez, Tensor linear_permittivity, Tensor ex_decay, Tensor chi3, float dt, float eps0) -> ()");
  m.def("update_kerr_ey_curl(Tensor(a!) dynamic_curl, Tensor ex, Tensor ey, Tensor ez, Tensor linear_permittivity, Tensor ey_decay, Tensor chi3, float dt, float eps0) -> ()");
  m.def("update_kerr_ez_curl(Tensor(a!) dynamic_curl, Tensor ex, Tensor ey, Tensor ez, Tensor linear_permittivity, Tensor ez_decay, Tensor chi3, float dt, float eps0) -> ()");
  m.def("update_nonlinear_coefficients(Tensor(a!) dynamic_decay, Tensor(b!) dynamic_curl, Tensor ex, Tensor ey, Tensor ez, Tensor linear_permittivity, Tensor external_decay, Tensor sigma_static, Tensor chi2, Tensor chi3, Tensor tpa_sigma, int component, float dt, float eps0) -> ()");
  m.def("update_electric_ex_full_aniso(Tensor(a!) ex, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_y, Tensor coeff_z, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("update_electric_ey_full_aniso(Tensor(a!) ey, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_x, Tensor coeff_z, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("update_electric_ez_full_aniso(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_x, Tensor coeff_y, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("update_electric_ex_full_aniso_cpml(Tensor(a!) ex, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_y, Tensor coeff_z, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, int periodic_x, int periodic_y, int periodic_z, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor(d!) psi_z) -> ()");
  m.def("update_electric_ey_full_aniso_cpml(Tensor(a!) ey, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_x, Tensor coeff_z, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, int periodic_x, int periodic_y, int periodic_z, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor(d!) psi_z) -> ()");
  m.def("update_electric_ez_full_aniso_cpml(Tensor(a!) ez, Tensor hx, Tensor hy, Tensor hz, Tensor coeff_x, Tensor coeff_y, Tensor inv_dx, Tensor inv_dy, Tensor inv_dz, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, int periodic_x, int periodic_y, int periodic_z, Tensor(b!) psi_x, Tensor(c!) psi_y, Tensor(d!) psi_z) -> ()");
  m.def("capture_aniso_conduction_current(Tensor sigma_x, Tensor sigma_y, Tensor sigma_z, Tensor ex, Tensor ey, Tensor ez, Tensor(a!) jx, Tensor(b!) jy, Tensor(c!) jz) -> ()");
  m.def("apply_aniso_offdiag_current_ex(Tensor(a!) ex, Tensor jy, Tensor jz, Tensor coeff_y, Tensor coeff_z, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("apply_aniso_offdiag_current_ey(Tensor(a!) ey, Tensor jx, Tensor jz, Tensor coeff_x, Tensor coeff_z, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("apply_aniso_offdiag_current_ez(Tensor(a!) ez, Tensor jx, Tensor jy, Tensor coeff_x, Tensor coeff_y, int periodic_x, int periodic_y, int periodic_z) -> ()");
  m.def("add_source_patch(Tensor(a!) field, Tensor patch, int offset_i, int offset_j, int offset_k, float signal) -> ()");
  m.def("add_cw_phased_source_patch(Tensor(a!) field, Tensor patch_cos, Tensor patch_sin, int offset_i, int offset_j, int offset_k, float signal_cos, float signal_sin) -> ()");
  m.def("add_time_shifted_source_patch(Tensor(a!) field, Tensor patch, Tensor delay_patch, Tensor activation_delay_patch, int offset_i, int offset_j, int offset_k, int time_kind, float time, float frequency, float fwidth, float amplitude, float phase, float delay, int causal_gate) -> ()");
  m.def("add_source_patch_bloch(Tensor(a!) ex_real, Tensor(b!) ex_imag, Tensor(c!) ey_real, Tensor(d!) ey_imag, Tensor(e!) ez_real, Tensor(f!) ez_imag, Tensor patch, int offset_i, int offset_j, int offset_k, float signal_real, float signal_imag, int axis_code, float phase_cos_a, float phase_sin_a, float phase_cos_b, float phase_sin_b, int wrap_axis_a, int wrap_axis_b) -> ()");
  m.def("add_scaled_slice_source_patch(Tensor(a!) field, Tensor patch, Tensor incident, int sample_index, int offset_i, int offset_j, int offset_k, float scale) -> ()");
  m.def("add_scaled_line_source_patch(Tensor(a!) field, Tensor patch, Tensor incident, Tensor sample_indices, int sample_axis, int offset_i, int offset_j, int offset_k, float scale) -> ()");
  m.def("add_interpolated_source_patch(Tensor(a!) field, Tensor patch, Tensor incident, Tensor sample_positions, float origin, float ds, int offset_i, int offset_j, int offset_k, float scale) -> ()");
  m.def("add_batched_reference_source_patches(Tensor(a!) field_x, Tensor(b!) field_y, Tensor(c!) field_z, Tensor coeff_data, Tensor incident, Tensor field_codes_per_coeff, Tensor field_offsets, Tensor sample_indices_per_coeff) -> ()");
  m.def("add_batched_interpolated_source_patches(Tensor(a!) field_x, Tensor(b!) field_y, Tensor(c!) field_z, Tensor coeff_data, Tensor incident, Tensor sample_positions, Tensor field_codes_per_coeff, Tensor field_offsets, float origin, float ds) -> ()");
  m.def("update_auxiliary_magnetic(Tensor(a!) magnetic, Tensor electric, Tensor decay, Tensor curl) -> ()");
  m.def("update_auxiliary_electric(Tensor(a!) electric, Tensor magnetic, Tensor decay, Tensor curl, int source_index, float source_value) -> ()");
  m.def("reverse_magnetic_adjoint_decay(Tensor(a!) adj_prev, Tensor adj_mid, Tensor decay) -> ()");
  m.def("reverse_electric_adjoint_to_hx_standard(Tensor(a!) adj_hx_mid, Tensor adj_hx_post, Tensor adj_ey_post, Tensor adj_ez_post, Tensor ey_curl, Tensor ez_curl, Tensor inv_dy, Tensor inv_dz) -> ()");
  m.def("reverse_electric_adjoint_to_hy_standard(Tensor(a!) adj_hy_mid, Tensor adj_hy_post, Tensor adj_ex_post, Tensor adj_ez_post, Tensor ex_curl, Tensor ez_curl, Tensor inv_dx, Tensor inv_dz) -> ()");
  m.def("reverse_electric_adjoint_to_hz_standard(Tensor(a!) adj_hz_mid, Tensor adj_hz_post, Tensor adj_ex_post, Tensor adj_ey_post, Tensor ex_curl, Tensor ey_curl, Tensor inv_dx, Tensor inv_dy) -> ()");
  m.def("reverse_magnetic_adjoint_to_ex_standard(Tensor(a!) adj_ex_prev, Tensor(b!) grad_eps_ex, Tensor adj_ex_post, Tensor adj_hy_mid, Tensor adj_hz_mid, Tensor ex_decay, Tensor ex_curl, Tensor eps_ex, Tensor hy_mid, Tensor hz_mid, Tensor hy_curl, Tensor hz_curl, Tensor inv_dy_e, Tensor inv_dz_e, Tensor inv_dy_h, Tensor inv_dz_h, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_magnetic_adjoint_to_ey_standard(Tensor(a!) adj_ey_prev, Tensor(b!) grad_eps_ey, Tensor adj_ey_post, Tensor adj_hx_mid, Tensor adj_hz_mid, Tensor ey_decay, Tensor ey_curl, Tensor eps_ey, Tensor hx_mid, Tensor hz_mid, Tensor hx_curl, Tensor hz_curl, Tensor inv_dx_e, Tensor inv_dz_e, Tensor inv_dx_h, Tensor inv_dz_h, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_magnetic_adjoint_to_ez_standard(Tensor(a!) adj_ez_prev, Tensor(b!) grad_eps_ez, Tensor adj_ez_post, Tensor adj_hx_mid, Tensor adj_hy_mid, Tensor ez_decay, Tensor ez_curl, Tensor eps_ez, Tensor hx_mid, Tensor hy_mid, Tensor hx_curl, Tensor hy_curl, Tensor inv_dx_e, Tensor inv_dy_e, Tensor inv_dx_h, Tensor inv_dy_h, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("reverse_electric_adjoint_to_hx_bloch(Tensor(a!) adj_hx_mid_real, Tensor(b!) adj_hx_mid_imag, Tensor adj_hx_post_real, Tensor adj_hx_post_imag, Tensor adj_ey_post_real, Tensor adj_ey_post_imag, Tensor adj_ez_post_real, Tensor adj_ez_post_imag, Tensor ey_curl, Tensor ez_curl, float phase_cos_y, float phase_sin_y, float phase_cos_z, float phase_sin_z, Tensor inv_dy, Tensor inv_dz) -> ()");
  m.def("reverse_electric_adjoint_to_hy_bloch(Tensor(a!) adj_hy_mid_real, Tensor(b!) adj_hy_mid_imag, Tensor adj_hy_post_real, Tensor adj_hy_post_imag, Tensor adj_ex_post_real, Tensor adj_ex_post_imag, Tensor adj_ez_post_real, Tensor adj_ez_post_imag, Tensor ex_curl, Tensor ez_curl, float phase_cos_x, float phase_sin_x, float phase_cos_z, float phase_sin_z, Tensor inv_dx, Tensor inv_dz) -> ()");
  m.def("reverse_electric_adjoint_to_hz_bloch(Tensor(a!) adj_hz_mid_real, Tensor(b!) adj_hz_mid_imag, Tensor adj_hz_post_real, Tensor adj_hz_post_imag, Tensor adj_ex_post_real, Tensor adj_ex_post_imag, Tensor adj_ey_post_real, Tensor adj_ey_post_imag, Tensor ex_curl, Tensor ey_curl, float phase_cos_x, float phase_sin_x, float phase_cos_y, float phase_sin_y, Tensor inv_dx, Tensor inv_dy) -> ()");
  m.def("reverse_magnetic_adjoint_to_ex_bloch(Tensor(a!) adj_ex_prev_real, Tensor(b!) adj_ex_prev_imag, Tensor(c!) grad_eps_ex, Tensor adj_ex_post_real, Tensor adj_ex_post_imag, Tensor adj_hy_mid_real, Tensor adj_hy_mid_imag, Tensor adj_hz_mid_real, Tensor adj_hz_mid_imag, Tensor ex_decay, Tensor ex_curl, Tensor eps_ex, Tensor hy_mid_real, Tensor hy_mid_imag, Tensor hz_mid_real, Tensor hz_mid_imag, Tensor hy_curl, Tensor hz_curl, float phase_cos_y, float phase_sin_y, float phase_cos_z, float phase_sin_z, Tensor inv_dy_e, Tensor inv_dz_e, Tensor inv_dy_h, Tensor inv_dz_h) -> ()");
  m.def("reverse_magnetic_adjoint_to_ey_bloch(Tensor(a!) adj_ey_prev_real, Tensor(b!) adj_ey_prev_imag, Tensor(c!) grad_eps_ey, Tensor adj_ey_post_real, Tensor adj_ey_post_imag, Tensor adj_hx_mid_real, Tensor adj_hx_mid_imag, Tensor adj_hz_mid_real, Tensor adj_hz_mid_imag, Tensor ey_decay, Tensor ey_curl, Tensor eps_ey, Tensor hx_mid_real, Tensor hx_mid_imag, Tensor hz_mid_real, Tensor hz_mid_imag, Tensor hx_curl, Tensor hz_curl, float phase_cos_x, float phase_sin_x, float phase_cos_z, float phase_sin_z, Tensor inv_dx_e, Tensor inv_dz_e, Tensor inv_dx_h, Tensor inv_dz_h) -> ()");
  m.def("reverse_magnetic_adjoint_to_ez_bloch(Tensor(a!) adj_ez_prev_real, Tensor(b!) adj_ez_prev_imag, Tensor(c!) grad_eps_ez, Tensor adj_ez_post_real, Tensor adj_ez_post_imag, Tensor adj_hx_mid_real, Tensor adj_hx_mid_imag, Tensor adj_hy_mid_real, Tensor adj_hy_mid_imag, Tensor ez_decay, Tensor ez_curl, Tensor eps_ez, Tensor hx_mid_real, Tensor hx_mid_imag, Tensor hy_mid_real, Tensor hy_mid_imag, Tensor hx_curl, Tensor hy_curl, float phase_cos_x, float phase_sin_x, float phase_cos_y, float phase_sin_y, Tensor inv_dx_e, Tensor inv_dy_e, Tensor inv_dx_h, Tensor inv_dy_h) -> ()");
  m.def("accumulate_forward_diff_adjoint(Tensor(a!) field_grad, Tensor diff_grad, int axis, Tensor inv_delta) -> ()");
  m.def("accumulate_backward_diff_adjoint(Tensor(a!) field_grad, Tensor diff_grad, int axis, Tensor inv_delta) -> ()");
  m.def("seed_inject_dense(Tensor(a!) adj_field, Tensor grad_real, Tensor grad_imag, Tensor cos_pack, Tensor sin_pack, int step) -> ()");
  m.def("seed_inject_point(Tensor(a!) adj_field, Tensor grad_real, Tensor grad_imag, Tensor point_i, Tensor point_j, Tensor point_k, Tensor cos_pack, Tensor sin_pack, int step) -> ()");
  m.def("seed_inject_plane(Tensor(a!) adj_field, Tensor grad_real, Tensor grad_imag, Tensor cos_pack, Tensor sin_pack, int axis, int plane_index, int step) -> ()");
  m.def("accumulate_in_place(Tensor(a!) dst, Tensor src) -> ()");
  m.def("reverse_electric_component_ex_cpml(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor eps, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hy_mid, Tensor hz_mid, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ey_cpml(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor eps, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hz_mid, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ez_cpml(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor eps, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hy_mid, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("reverse_electric_component_ex_cpml_conductive(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor half, Tensor e_prev, Tensor eps, float dt, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hy_mid, Tensor hz_mid, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ey_cpml_conductive(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor half, Tensor e_prev, Tensor eps, float dt, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hz_mid, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ez_cpml_conductive(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) adj_psi_pos_prev, Tensor(d!) adj_psi_neg_prev, Tensor(e!) adj_d_pos, Tensor(f!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor half, Tensor e_prev, Tensor eps, float dt, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hy_mid, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("collocation_transpose(Tensor(a!) adj_ex, Tensor(b!) adj_ey, Tensor(c!) adj_ez, Tensor g_ex, Tensor g_ey, Tensor g_ez, Tensor ex, Tensor ey, Tensor ez) -> ()");
  m.def("collocate_field_square(Tensor(a!) fsq_ex, Tensor(b!) fsq_ey, Tensor(c!) fsq_ez, Tensor ex, Tensor ey, Tensor ez) -> ()");
  m.def("full_aniso_curl_adjoint(Tensor(a!) adj_curl_x, Tensor(b!) adj_curl_y, Tensor(c!) adj_curl_z, Tensor adj_ex, Tensor adj_ey, Tensor adj_ez, Tensor coeff_ex_y, Tensor coeff_ex_z, Tensor coeff_ey_x, Tensor coeff_ey_z, Tensor coeff_ez_x, Tensor coeff_ez_y) -> ()");
  m.def("reverse_electric_component_ex_cpml_kerr(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) grad_chi3, Tensor(d!) g_fsq, Tensor(e!) adj_psi_pos_prev, Tensor(f!) adj_psi_neg_prev, Tensor(g!) adj_d_pos, Tensor(h!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor eps, Tensor chi3, Tensor fsq, float dt, float eps0, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hy_mid, Tensor hz_mid, Tensor inv_dy, Tensor inv_dz, int y_low_mode, int y_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ey_cpml_kerr(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) grad_chi3, Tensor(d!) g_fsq, Tensor(e!) adj_psi_pos_prev, Tensor(f!) adj_psi_neg_prev, Tensor(g!) adj_d_pos, Tensor(h!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor eps, Tensor chi3, Tensor fsq, float dt, float eps0, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hz_mid, Tensor inv_dx, Tensor inv_dz, int x_low_mode, int x_high_mode, int z_low_mode, int z_high_mode) -> ()");
  m.def("reverse_electric_component_ez_cpml_kerr(Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) grad_chi3, Tensor(d!) g_fsq, Tensor(e!) adj_psi_pos_prev, Tensor(f!) adj_psi_neg_prev, Tensor(g!) adj_d_pos, Tensor(h!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor eps, Tensor chi3, Tensor fsq, float dt, float eps0, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor hx_mid, Tensor hy_mid, Tensor inv_dx, Tensor inv_dy, int x_low_mode, int x_high_mode, int y_low_mode, int y_high_mode) -> ()");
  m.def("reverse_electric_component_cpml_nonlinear(int component, Tensor(a!) adj_prev, Tensor(b!) grad_eps, Tensor(c!) grad_chi2, Tensor(d!) grad_chi3, Tensor(e!) grad_tpa, Tensor(f!) g_fsq, Tensor(g!) adj_psi_pos_prev, Tensor(h!) adj_psi_neg_prev, Tensor(i!) adj_d_pos, Tensor(j!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor e_prev, Tensor external_decay, Tensor eps, Tensor chi2, Tensor chi3, Tensor tpa, Tensor sigma_static, Tensor fsq, float dt, float eps0, Tensor psi_pos, Tensor psi_neg, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg, Tensor h_pos_mid, Tensor h_neg_mid, Tensor inv_pos, Tensor inv_neg, int low_mode_a, int high_mode_a, int low_mode_b, int high_mode_b) -> ()");
  m.def("reverse_cpml_correction(Tensor(a!) adj_psi_prev, Tensor(b!) adj_derivative, Tensor adj_field, Tensor adj_psi_post, Tensor curl, Tensor b, Tensor c, Tensor inv_kappa, int normal_axis, int tangent_axis, int tangent_low_mode, int tangent_high_mode, float sign) -> ()");
  m.def("reverse_magnetic_component_hx_cpml(Tensor(a!) adj_prev, Tensor(b!) adj_psi_pos_prev, Tensor(c!) adj_psi_neg_prev, Tensor(d!) adj_d_pos, Tensor(e!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg) -> ()");
  m.def("reverse_magnetic_component_hy_cpml(Tensor(a!) adj_prev, Tensor(b!) adj_psi_pos_prev, Tensor(c!) adj_psi_neg_prev, Tensor(d!) adj_d_pos, Tensor(e!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg) -> ()");
  m.def("reverse_magnetic_component_hz_cpml(Tensor(a!) adj_prev, Tensor(b!) adj_psi_pos_prev, Tensor(c!) adj_psi_neg_prev, Tensor(d!) adj_d_pos, Tensor(e!) adj_d_neg, Tensor adj_post, Tensor adj_psi_pos_post, Tensor adj_psi_neg_post, Tensor decay, Tensor curl, Tensor b_pos, Tensor c_pos, Tensor inv_kappa_pos, Tensor b_neg, Tensor c_neg, Tensor inv_kappa_neg) -> ()");
  m.def("reverse_debye_current(Tensor(a!) adj_electric_prev, Tensor(b!) adj_polarization_prev, Tensor adj_polarization_post, Tensor adj_current_post, Tensor drive, float decay, float dt) -> ()");
  m.def("reverse_drude_current(Tensor(a!) adj_electric_prev, Tensor(b!) adj_current_prev, Tensor adj_current_post, Tensor drive, float decay) -> ()");
  m.def("reverse_lorentz_current(Tensor(a!) adj_electric_prev, Tensor(b!) adj_polarization_prev, Tensor(c!) adj_current_prev, Tensor adj_polarization_post, Tensor adj_current_post, Tensor drive, float decay, float restoring, float dt) -> ()");
  m.def("reverse_dispersive_correction(Tensor(a!) adj_current_corrected, Tensor(b!) grad_eps, Tensor adj_current_post, Tensor adj_electric_post, Tensor current, Tensor eps, float dt) -> ()");
  m.def("accumulate_tfsf_scalar_sample_adjoint(Tensor(a!) adj_aux_field, Tensor adj_field_patch, Tensor coeff_patch, int sample_index, float component_scale) -> ()");
  m.def("accumulate_tfsf_line_sample_adjoint(Tensor(a!) adj_aux_field, Tensor adj_field_patch, Tensor coeff_patch, Tensor sample_indices, int sample_axis_code, float component_scale) -> ()");
  m.def("accumulate_tfsf_interpolated_sample_adjoint(Tensor(a!) adj_aux_field, Tensor adj_field_patch, Tensor coeff_patch, Tensor sample_positions, float origin, float ds, float component_scale) -> ()");
  m.def("reverse_tfsf_auxiliary_electric(Tensor(a!) adj_electric_prev, Tensor(b!) adj_magnetic_after, Tensor adj_electric_post, Tensor electric_decay, Tensor electric_curl, int source_index) -> ()");
  m.def("reverse_tfsf_auxiliary_magnetic(Tensor(a!) adj_electric_prev, Tensor(b!) adj_magnetic_prev, Tensor adj_magnetic_after, Tensor magnetic_decay, Tensor magnetic_curl) -> ()");
  m.def("clamp_field_face(Tensor(a!) field, int axis, int side) -> ()");
  m.def("clamp_pec_boundary(Tensor(a!) field, int axis_a, int axis_b) -> ()");
  m.def("mur_abc_face(Tensor(a!) field, int axis, int boundary_index, int adjacent_index, float coef, Tensor(b!) prev_boundary, Tensor(c!) prev_adjacent) -> ()");
  m.def("apply_sibc_surface(Tensor(a!) electric, Tensor magnetic, int axis, int electric_index, int magnetic_index, float sign, float surface_r) -> ()");
  m.def("project_periodic_boundary(Tensor(a!) field, int axis) -> ()");
  m.def("project_bloch_boundary(Tensor(a!) field_real, Tensor(b!) field_imag, int axis, float phase_cos, float phase_sin) -> ()");
  m.def("update_electric_ex_bloch_y_standard_z(Tensor(a!) ex_real, Tensor(b!) ex_imag, Tensor hy_real, Tensor hy_imag, Tensor hz_real, Tensor hz_imag, Tensor decay, Tensor curl, float phase_cos_y, float phase_sin_y, Tensor inv_dy, Tensor inv_dz, int z_low_mode, int z_high_mode) -> ()");
  m.def("update_electric_ey_bloch_x_standard_z(Tensor(a!) ey_real, Tensor(b!) ey_imag, Tensor hx_real, Tensor hx_imag, Tensor hz_real, Tensor hz_imag, Tensor decay, Tensor curl, float phase_cos_x, float phase_sin_x, Tensor inv_dx, Tensor inv_dz, int z_low_mode, int z_high_mode) -> ()");
  m.def("apply_electric_ex_cpml_z_correction(Tensor(a!) ex, Tensor hy, Tensor curl, Tensor(b!) psi_z, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dz, int offset_i, int offset_j, int offset_k, int y_low_mode, int y_high_mode, int full_size_y, int full_size_z) -> ()");
  m.def("apply_electric_ey_cpml_z_correction(Tensor(a!) ey, Tensor hx, Tensor curl, Tensor(b!) psi_z, Tensor inv_kappa_z, Tensor b_z, Tensor c_z, Tensor inv_dz, int offset_i, int offset_j, int offset_k, int x_low_mode, int x_high_mode, int full_size_x, int full_size_z) -> ()");
  m.def("apply_electric_ex_cpml_y_correction(Tensor(a!) ex, Tensor hz, Tensor curl, Tensor(b!) psi_y, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dy, int offset_i, int offset_j, int offset_k, int z_low_mode, int z_high_mode, int full_size_z, int full_size_y) -> ()");
  m.def("apply_electric_ez_cpml_y_correction(Tensor(a!) ez, Tensor hx, Tensor curl, Tensor(b!) psi_y, Tensor inv_kappa_y, Tensor b_y, Tensor c_y, Tensor inv_dy, int offset_i, int offset_j, int offset_k, int x_low_mode, int x_high_mode, int full_size_x, int full_size_y) -> ()");
  m.def("apply_electric_ey_cpml_x_correction(Tensor(a!) ey, Tensor hz, Tensor curl, Tensor(b!) psi_x, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_dx, int offset_i, int offset_j, int offset_k, int z_low_mode, int z_high_mode, int full_size_z, int full_size_x) -> ()");
  m.def("apply_electric_ez_cpml_x_correction(Tensor(a!) ez, Tensor hy, Tensor curl, Tensor(b!) psi_x, Tensor inv_kappa_x, Tensor b_x, Tensor c_x, Tensor inv_dx, int offset_i, int offset_j, int offset_k, int y_low_mode, int y_high_mode, int full_size_y, int full_size_x) -> ()");
  m.def("add_source_patch_ex_periodic(Tensor(a!) field, Tensor patch, int offset_i, int offset_j, int offset_k, float signal, int wrap_a, int wrap_b) -> ()");
  m.def("add_source_patch_ey_periodic(Tensor(a!) field, Tensor patch, int offset_i, int offset_j, int offset_k, float signal, int wrap_a, int wrap_b) -> ()");
  m.def("add_source_patch_ez_periodic(Tensor(a!) field, Tensor patch, int offset_i, int offset_j, int offset_k, float signal, int wrap_a, int wrap_b) -> ()");
}

STABLE_TORCH_LIBRARY_IMPL(ostrel_tessane_fdtd_cuda, FDTD_DEVICE_KEY, m) {
  m.impl("sample_wire_emf", TORCH_BOX(&sample_wire_emf_cuda));
  m.impl("update_wire_state", TORCH_BOX(&update_wire_state_cuda));
  m.impl("deposit_wire_current", TORCH_BOX(&deposit_wire_current_cuda));
  m.impl("update_magnetic_hx_standard", TORCH_BOX(&update_magnetic_hx_standard_cuda));
  m.impl("update_magnetic_hy_standard", TORCH_BOX(&update_magnetic_hy_standard_cuda));
  m.impl("update_magnetic_hz_standard", TORCH_BOX(&update_magnetic_hz_standard_cuda));
  m.impl("update_magnetic_hx_standard_bounded", TORCH_BOX(&update_magnetic_hx_standard_bounded_cuda));
  m.impl("update_magnetic_hy_standard_bounded", TORCH_BOX(&update_magnetic_hy_standard_bounded_cuda));
  m.impl("update_magnetic_hz_standard_bounded", TORCH_BOX(&update_magnetic_hz_standard_bounded_cuda));
  m.impl("update_magnetic_hx_cpml", TORCH_BOX(&update_magnetic_hx_cpml_cuda));
  m.impl("update_magnetic_hy_cpml", TORCH_BOX(&update_magnetic_hy_cpml_cuda));
  m.impl("update_magnetic_hz_cpml", TORCH_BOX(&update_magnetic_hz_cpml_cuda));
  m.impl("update_magnetic_hx_cpml_compressed", TORCH_BOX(&update_magnetic_hx_cpml_compressed_cuda));
  m.impl("update_magnetic_hy_cpml_compressed", TORCH_BOX(&update_magnetic_hy_cpml_compressed_cuda));
  m.impl("update_magnetic_hz_cpml_compressed", TORCH_BOX(&update_magnetic_hz_cpml_compressed_cuda));
  m.impl("update_electric_ex_standard", TORCH_BOX(&update_electric_ex_standard_cuda));
  m.impl("update_electric_ey_standard", TORCH_BOX(&update_electric_ey_standard_cuda));
  m.impl("update_electric_ez_standard", TORCH_BOX(&update_electric_ez_standard_cuda));
  m.impl("update_electric_ex_standard_bounded", TORCH_BOX(&update_electric_ex_standard_bounded_cuda));
  m.impl("update_electric_ey_standard_bounded", TORCH_BOX(&update_electric_ey_standard_bounded_cuda));
  m.impl("update_electric_ez_standard_bounded", TORCH_BOX(&update_electric_ez_standard_bounded_cuda));
  m.impl("advance_modulation_time", TORCH_BOX(&advance_modulation_time_cuda));
  m.impl("update_electric_ex_modulated", TORCH_BOX(&update_electric_ex_modulated_cuda));
  m.impl("update_electric_ey_modulated", TORCH_BOX(&update_electric_ey_modulated_cuda));
  m.impl("update_electric_ez_modulated", TORCH_BOX(&update_electric_ez_modulated_cuda));
  m.impl("update_electric_ex_cpml_modulated", TORCH_BOX(&update_electric_ex_cpml_modulated_cuda));
  m.impl("update_electric_ey_cpml_modulated", TORCH_BOX(&update_electric_ey_cpml_modulated_cuda));
  m.impl("update_electric_ez_cpml_modulated", TORCH_BOX(&update_electric_ez_cpml_modulated_cuda));
  m.impl("update_electric_ex_bloch", TORCH_BOX(&update_electric_ex_bloch_cuda));
  m.impl("update_electric_ey_bloch", TORCH_BOX(&update_electric_ey_bloch_cuda));
  m.impl("update_electric_ez_bloch", TORCH_BOX(&update_electric_ez_bloch_cuda));
  m.impl("update_electric_ex_cpml", TORCH_BOX(&update_electric_ex_cpml_cuda));
  m.impl("update_electric_ey_cpml", TORCH_BOX(&update_electric_ey_cpml_cuda));
  m.impl("update_electric_ez_cpml", TORCH_BOX(&update_electric_ez_cpml_cuda));
  m.impl("update_electric_ex_cpml_compressed", TORCH_BOX(&update_electric_ex_cpml_compressed_cuda));
  m.impl("update_electric_ey_cpml_compressed", TORCH_BOX(&update_electric_ey_cpml_compressed_cuda));
  m.impl("update_electric_ez_cpml_compressed", TORCH_BOX(&update_electric_ez_cpml_compressed_cuda));
  m.impl("update_electric_ex_cpml_modulated_compressed", TORCH_BOX(&update_electric_ex_cpml_modulated_compressed_cuda));
  m.impl("update_electric_ey_cpml_modulated_compressed", TORCH_BOX(&update_electric_ey_cpml_modulated_compressed_cuda));
  m.impl("update_electric_ez_cpml_modulated_compressed", TORCH_BOX(&update_electric_ez_cpml_modulated_compressed_cuda));
  m.impl("accumulate_dft_batched", TORCH_BOX(&accumulate_dft_batched_cuda));
  m.impl("accumulate_point_observers", TORCH_BOX(&accumulate_point_observers_cuda));
  m.impl("accumulate_plane_observer", TORCH_BOX(&accumulate_plane_observer_cuda));
  m.impl("plane_flux_reduce", TORCH_BOX(&plane_flux_reduce_cuda));
  m.impl("update_debye_current", TORCH_BOX(&update_debye_current_cuda));
  m.impl("update_drude_current", TORCH_BOX(&update_drude_current_cuda));
  m.impl("update_lorentz_current", TORCH_BOX(&update_lorentz_current_cuda));
  m.impl("apply_polarization_current", TORCH_BOX(&apply_polarization_current_cuda));
  m.impl("apply_polarization_current_modulated", TORCH_BOX(&apply_polarization_current_modulated_cuda));
  m.impl("update_kerr_ex_curl", TORCH_BOX(&update_kerr_ex_curl_cuda));
  m.impl("update_kerr_ey_curl", TORCH_BOX(&update_kerr_ey_curl_cuda));
  m.impl("update_kerr_ez_curl", TORCH_BOX(&update_kerr_ez_curl_cuda));
  m.impl("update_nonlinear_coefficients", TORCH_BOX(&update_nonlinear_coefficients_cuda));
  m.impl("update_electric_ex_full_aniso", TORCH_BOX(&update_electric_ex_full_aniso_cuda));
  m.impl("update_electric_ey_full_aniso", TORCH_BOX(&update_electric_ey_full_aniso_cuda));
  m.impl("update_electric_ez_full_aniso", TORCH_BOX(&update_electric_ez_full_aniso_cuda));
  m.impl("update_electric_ex_full_aniso_cpml", TORCH_BOX(&update_electric_ex_full_aniso_cpml_cuda));
  m.impl("update_electric_ey_full_aniso_cpml", TORCH_BOX(&update_electric_ey_full_aniso_cpml_cuda));
  m.impl("update_electric_ez_full_aniso_cpml", TORCH_BOX(&update_electric_ez_full_aniso_cpml_cuda));
  m.impl("capture_aniso_conduction_current", TORCH_BOX(&capture_aniso_conduction_current_cuda));
  m.impl("apply_aniso_offdiag_current_ex", TORCH_BOX(&apply_aniso_offdiag_current_ex_cuda));
  m.impl("apply_aniso_offdiag_current_ey", TORCH_BOX(&apply_aniso_offdiag_current_ey_cuda));
  m.impl("apply_aniso_offdiag_current_ez", TORCH_BOX(&apply_aniso_offdiag_current_ez_cuda));
  m.impl("add_source_patch", TORCH_BOX(&add_source_patch_cuda));
  m.impl("add_cw_phased_source_patch", TORCH_BOX(&add_cw_phased_source_patch_cuda));
  m.impl("add_time_shifted_source_patch", TORCH_BOX(&add_time_shifted_source_patch_cuda));
  m.impl("add_source_patch_bloch", TORCH_BOX(&add_source_patch_bloch_cuda));
  m.impl("add_scaled_slice_source_patch", TORCH_BOX(&add_scaled_slice_source_patch_cuda));
  m.impl("add_scaled_line_source_patch", TORCH_BOX(&add_scaled_line_source_patch_cuda));
  m.impl("add_interpolated_source_patch", TORCH_BOX(&add_interpolated_source_patch_cuda));
  m.impl("add_batched_reference_source_patches",
         TORCH_BOX(&add_batched_reference_source_patches_cuda));
  m.impl("add_batched_interpolated_source_patches",
         TORCH_BOX(&add_batched_interpolated_source_patches_cuda));
  m.impl("update_auxiliary_magnetic", TORCH_BOX(&update_auxiliary_magnetic_cuda));
  m.impl("update_auxiliary_electric", TORCH_BOX(&update_auxiliary_electric_cuda));
  m.impl("reverse_magnetic_adjoint_decay", TORCH_BOX(&reverse_magnetic_adjoint_decay_cuda));
  m.impl("reverse_electric_adjoint_to_hx_standard", TORCH_BOX(&reverse_electric_adjoint_to_hx_standard_cuda));
  m.impl("reverse_electric_adjoint_to_hy_standard", TORCH_BOX(&reverse_electric_adjoint_to_hy_standard_cuda));
  m.impl("reverse_electric_adjoint_to_hz_standard", TORCH_BOX(&reverse_electric_adjoint_to_hz_standard_cuda));
  m.impl("reverse_magnetic_adjoint_to_ex_standard", TORCH_BOX(&reverse_magnetic_adjoint_to_ex_standard_cuda));
  m.impl("reverse_magnetic_adjoint_to_ey_standard", TORCH_BOX(&reverse_magnetic_adjoint_to_ey_standard_cuda));
  m.impl("reverse_magnetic_adjoint_to_ez_standard", TORCH_BOX(&reverse_magnetic_adjoint_to_ez_standard_cuda));
  m.impl("reverse_electric_adjoint_to_hx_bloch", TORCH_BOX(&reverse_electric_adjoint_to_hx_bloch_cuda));
  m.impl("reverse_electric_adjoint_to_hy_bloch", TORCH_BOX(&reverse_electric_adjoint_to_hy_bloch_cuda));
  m.impl("reverse_electric_adjoint_to_hz_bloch", TORCH_BOX(&reverse_electric_adjoint_to_hz_bloch_cuda));
  m.impl("reverse_magnetic_adjoint_to_ex_bloch", TORCH_BOX(&reverse_magnetic_adjoint_to_ex_bloch_cuda));
  m.impl("reverse_magnetic_adjoint_to_ey_bloch", TORCH_BOX(&reverse_magnetic_adjoint_to_ey_bloch_cuda));
  m.impl("reverse_magnetic_adjoint_to_ez_bloch", TORCH_BOX(&reverse_magnetic_adjoint_to_ez_bloch_cuda));
  m.impl("accumulate_forward_diff_adjoint", TORCH_BOX(&accumulate_forward_diff_adjoint_cuda));
  m.impl("accumulate_backward_diff_adjoint", TORCH_BOX(&accumulate_backward_diff_adjoint_cuda));
  m.impl("seed_inject_dense", TORCH_BOX(&seed_inject_dense_cuda));
  m.impl("seed_inject_point", TORCH_BOX(&seed_inject_point_cuda));
  m.impl("seed_inject_plane", TORCH_BOX(&seed_inject_plane_cuda));
  m.impl("accumulate_in_place", TORCH_BOX(&accumulate_in_place_cuda));
  m.impl("reverse_electric_component_ex_cpml", TORCH_BOX(&reverse_electric_component_ex_cpml_cuda));
  m.impl("reverse_electric_component_ey_cpml", TORCH_BOX(&reverse_electric_component_ey_cpml_cuda));
  m.impl("reverse_electric_component_ez_cpml", TORCH_BOX(&reverse_electric_component_ez_cpml_cuda));
  m.impl("reverse_electric_component_ex_cpml_conductive", TORCH_BOX(&reverse_electric_component_ex_cpml_conductive_cuda));
  m.impl("reverse_electric_component_ey_cpml_conductive", TORCH_BOX(&reverse_electric_component_ey_cpml_conductive_cuda));
  m.impl("reverse_electric_component_ez_cpml_conductive", TORCH_BOX(&reverse_electric_component_ez_cpml_conductive_cuda));
  m.impl("collocation_transpose", TORCH_BOX(&collocation_transpose_cuda));
  m.impl("collocate_field_square", TORCH_BOX(&collocate_field_square_cuda));
  m.impl("full_aniso_curl_adjoint", TORCH_BOX(&full_aniso_curl_adjoint_cuda));
  m.impl("reverse_electric_component_ex_cpml_kerr", TORCH_BOX(&reverse_electric_component_ex_cpml_kerr_cuda));
  m.impl("reverse_electric_component_ey_cpml_kerr", TORCH_BOX(&reverse_electric_component_ey_cpml_kerr_cuda));
  m.impl("reverse_electric_component_ez_cpml_kerr", TORCH_BOX(&reverse_electric_component_ez_cpml_kerr_cuda));
  m.impl("reverse_electric_component_cpml_nonlinear", TORCH_BOX(&reverse_electric_component_cpml_nonlinear_cuda));
  m.impl("reverse_cpml_correction", TORCH_BOX(&reverse_cpml_correction_cuda));
  m.impl("reverse_magnetic_component_hx_cpml", TORCH_BOX(&reverse_magnetic_component_hx_cpml_cuda));
  m.impl("reverse_magnetic_component_hy_cpml", TORCH_BOX(&reverse_magnetic_component_hy_cpml_cuda));
  m.impl("reverse_magnetic_component_hz_cpml", TORCH_BOX(&reverse_magnetic_component_hz_cpml_cuda));
  m.impl("reverse_debye_current", TORCH_BOX(&reverse_debye_current_cuda));
  m.impl("reverse_drude_current", TORCH_BOX(&reverse_drude_current_cuda));
  m.impl("reverse_lorentz_current", TORCH_BOX(&reverse_lorentz_current_cuda));
  m.impl("reverse_dispersive_correction", TORCH_BOX(&reverse_dispersive_correction_cuda));
  m.impl("accumulate_tfsf_scalar_sample_adjoint", TORCH_BOX(&accumulate_tfsf_scalar_sample_adjoint_cuda));
  m.impl("accumulate_tfsf_line_sample_adjoint", TORCH_BOX(&accumulate_tfsf_line_sample_adjoint_cuda));
  m.impl("accumulate_tfsf_interpolated_sample_adjoint", TORCH_BOX(&accumulate_tfsf_interpolated_sample_adjoint_cuda));
  m.impl("reverse_tfsf_auxiliary_electric", TORCH_BOX(&reverse_tfsf_auxiliary_electric_cuda));
  m.impl("reverse_tfsf_auxiliary_magnetic", TORCH_BOX(&reverse_tfsf_auxiliary_magnetic_cuda));
  m.impl("clamp_field_face", TORCH_BOX(&clamp_field_face_cuda));
  m.impl("clamp_pec_boundary", TORCH_BOX(&clamp_pec_boundary_cuda));
  m.impl("mur_abc_face", TORCH_BOX(&mur_abc_face_cuda));
  m.impl("apply_sibc_surface", TORCH_BOX(&apply_sibc_surface_cuda));
  m.impl("project_periodic_boundary", TORCH_BOX(&project_periodic_boundary_cuda));
  m.impl("project_bloch_boundary", TORCH_BOX(&project_bloch_boundary_cuda));
  m.impl("update_electric_ex_bloch_y_standard_z", TORCH_BOX(&update_electric_ex_bloch_y_standard_z_cuda));
  m.impl("update_electric_ey_bloch_x_standard_z", TORCH_BOX(&update_electric_ey_bloch_x_standard_z_cuda));
  m.impl("apply_electric_ex_cpml_z_correction", TORCH_BOX(&apply_electric_ex_cpml_z_correction_cuda));
  m.impl("apply_electric_ey_cpml_z_correction", TORCH_BOX(&apply_electric_ey_cpml_z_correction_cuda));
  m.impl("apply_electric_ex_cpml_y_correction", TORCH_BOX(&apply_electric_ex_cpml_y_correction_cuda));
  m.impl("apply_electric_ez_cpml_y_correction", TORCH_BOX(&apply_electric_ez_cpml_y_correction_cuda));
  m.impl("apply_electric_ey_cpml_x_correction", TORCH_BOX(&apply_electric_ey_cpml_x_correction_cuda));
  m.impl("apply_electric_ez_cpml_x_correction", TORCH_BOX(&apply_electric_ez_cpml_x_correction_cuda));
  m.impl("add_source_patch_ex_periodic", TORCH_BOX(&add_source_patch_ex_periodic_cuda));
  m.impl("add_source_patch_ey_periodic", TORCH_BOX(&add_source_patch_ey_periodic_cuda));
  m.impl("add_source_patch_ez_periodic", TORCH_BOX(&add_source_patch_ez_periodic_cuda));
}

STABLE_TORCH_LIBRARY_IMPL(ostrel_tessane_fdtd_cuda, CompositeExplicitAutograd, m) {
  m.impl("synchronize_noop", TORCH_BOX(&synchronize_noop_cuda));
  m.impl("debug_linear_indices", TORCH_BOX(&debug_linear_indices_cuda));
}

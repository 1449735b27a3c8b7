// Launchers of the H-field updates of the Yee grid: H <- decay*H - curl*(curl E), grouped by
// family. The partners are the two E components of the curl, in schema order.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// Standard H update: whole component.
void update_magnetic_hx_standard_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The curl here is d(Ex)/dz - d(Ez)/dx, subtracted after scaling. The partners pair crosswise with
// the spacings, ex with inv_dz and ez with inv_dx. No face codes appear in the H launchers, unlike
// the standard E ones, so the choice of boundary handling along an axis is made on the E side.
void update_magnetic_hy_standard_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The curl is d(Ey)/dx - d(Ex)/dy, so ex goes with inv_dy and ey with inv_dx. Hz reads E alone and
// no other H component, which leaves the three H updates free to run in any order. They must all
// finish before the E update that reads them, because the Yee scheme advances E and H alternately.
void update_magnetic_hz_standard_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// Standard H update on an x-slab: local x planes [local_x_begin, local_x_end).
void update_magnetic_hx_standard_bounded_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The x difference of ez reaches across slab cuts, so the neighbouring ez plane has to be current
// before this call. The range is half-open: begin 0 and end 4 cover planes 0 to 3, the next slab
// starts at 4 without overlap, and equal bounds describe no planes. An overlap would apply decay
// and curl twice to the shared planes.
void update_magnetic_hy_standard_bounded_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// Of the two differences in Hz, that of ey runs along x and may cross a slab cut, while that of ex
// runs along y and stays in its plane. Local indices address the tensors of the slab; adding
// global_x_offset gives the place in the domain, so local plane 5 at offset 32 is global plane 37
// of global_x_extent.
void update_magnetic_hz_standard_bounded_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// CPML H update with full psi.
void update_magnetic_hx_cpml_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// psi_x holds the memory of the x difference of ez and psi_z that of the z difference of ex. They
// are distinct from the psi tensors of the E updates, which remember differences of H. The Yee
// grid staggers E and H by half a cell, so the profiles for H are normally sampled at different
// positions from those for E, even along the same axis.
void update_magnetic_hy_cpml_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// psi_x follows the x difference of ey and psi_y the y difference of ex, so neither can be shared
// with Hx or Hy. Both are overwritten as the recursion advances, which makes the call stateful: it
// belongs once in each time step, and psi has to start from zero when the fields do.
void update_magnetic_hz_cpml_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

// CPML H update with compact psi.
void update_magnetic_hx_cpml_compressed_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// Each axis has a low slab given by its length and a high slab given by start and length. For
// x_low_length 8, x_high_start 120 and x_high_length 8 the layers cover planes 0 to 7 and 120 to
// 127, which is 16 planes of memory for 128 cells. The extents are passed anew in each call, so
// they must stay consistent with the psi tensors throughout a run.
void update_magnetic_hy_cpml_compressed_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);
// The slab extents of x and y are independent, so a layer may be thicker along one axis or missing
// on one side with length zero. The extents follow the spacings directly, as there are no face
// codes between them as in the E form. The optional scalars come last, after six integers, and an
// integer there would convert to a double.
void update_magnetic_hz_cpml_compressed_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length, std::optional<double> uniform_decay, std::optional<double> uniform_curl);

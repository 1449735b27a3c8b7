// Launchers of the reverse-mode operators: transposes of the forward sub-steps, the seeding of
// observer gradients and the accumulation of per-step gradients.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// ---- Curl, decay, line, collocation, seed and difference adjoints ----
void reverse_magnetic_adjoint_decay_cuda(torch::stable::Tensor adj_prev,
                                         const torch::stable::Tensor& adj_mid,
                                         const torch::stable::Tensor& decay);
void reverse_electric_adjoint_to_hx_standard_cuda(
    torch::stable::Tensor adj_hx_mid, const torch::stable::Tensor& adj_hx_post,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz);
void reverse_electric_adjoint_to_hy_standard_cuda(
    torch::stable::Tensor adj_hy_mid, const torch::stable::Tensor& adj_hy_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz);
void reverse_electric_adjoint_to_hz_standard_cuda(
    torch::stable::Tensor adj_hz_mid, const torch::stable::Tensor& adj_hz_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ey_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy);
void reverse_magnetic_adjoint_to_ex_standard_cuda(
    torch::stable::Tensor adj_ex_prev, torch::stable::Tensor grad_eps_ex,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_hy_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h,
    int64_t y_low_mode, int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_magnetic_adjoint_to_ey_standard_cuda(
    torch::stable::Tensor adj_ey_prev, torch::stable::Tensor grad_eps_ey,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_magnetic_adjoint_to_ez_standard_cuda(
    torch::stable::Tensor adj_ez_prev, torch::stable::Tensor grad_eps_ez,
    const torch::stable::Tensor& adj_ez_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hy_mid, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);
void reverse_electric_adjoint_to_hx_bloch_cuda(
    torch::stable::Tensor adj_hx_mid_real, torch::stable::Tensor adj_hx_mid_imag,
    const torch::stable::Tensor& adj_hx_post_real, const torch::stable::Tensor& adj_hx_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl,
    double phase_cos_y, double phase_sin_y, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz);
void reverse_electric_adjoint_to_hy_bloch_cuda(
    torch::stable::Tensor adj_hy_mid_real, torch::stable::Tensor adj_hy_mid_imag,
    const torch::stable::Tensor& adj_hy_post_real, const torch::stable::Tensor& adj_hy_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl,
    double phase_cos_x, double phase_sin_x, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz);
void reverse_electric_adjoint_to_hz_bloch_cuda(
    torch::stable::Tensor adj_hz_mid_real, torch::stable::Tensor adj_hz_mid_imag,
    const torch::stable::Tensor& adj_hz_post_real, const torch::stable::Tensor& adj_hz_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl,
    double phase_cos_x, double phase_sin_x, double phase_cos_y, double phase_sin_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy);
void reverse_magnetic_adjoint_to_ex_bloch_cuda(
    torch::stable::Tensor adj_ex_prev_real, torch::stable::Tensor adj_ex_prev_imag,
    torch::stable::Tensor grad_eps_ex, const torch::stable::Tensor& adj_ex_post_real,
    const torch::stable::Tensor& adj_ex_post_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl,
    double phase_cos_y, double phase_sin_y, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h);
void reverse_magnetic_adjoint_to_ey_bloch_cuda(
    torch::stable::Tensor adj_ey_prev_real, torch::stable::Tensor adj_ey_prev_imag,
    torch::stable::Tensor grad_eps_ey, const torch::stable::Tensor& adj_ey_post_real,
    const torch::stable::Tensor& adj_ey_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl,
    double phase_cos_x, double phase_sin_x, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h);
void reverse_magnetic_adjoint_to_ez_bloch_cuda(
    torch::stable::Tensor adj_ez_prev_real, torch::stable::Tensor adj_ez_prev_imag,
    torch::stable::Tensor grad_eps_ez, const torch::stable::Tensor& adj_ez_post_real,
    const torch::stable::Tensor& adj_ez_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl,
    double phase_cos_x, double phase_sin_x, double phase_cos_y, double phase_sin_y,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h);
void accumulate_tfsf_scalar_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                const torch::stable::Tensor& adj_field_patch,
                                                const torch::stable::Tensor& coeff_patch,
                                                int64_t sample_index, double component_scale);
void accumulate_tfsf_line_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                              const torch::stable::Tensor& adj_field_patch,
                                              const torch::stable::Tensor& coeff_patch,
                                              const torch::stable::Tensor& sample_indices,
                                              int64_t sample_axis_code, double component_scale);
void accumulate_tfsf_interpolated_sample_adjoint_cuda(
    torch::stable::Tensor adj_aux_field, const torch::stable::Tensor& adj_field_patch,
    const torch::stable::Tensor& coeff_patch, const torch::stable::Tensor& sample_positions,
    double origin, double ds, double component_scale);
void reverse_tfsf_auxiliary_electric_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_after,
                                          const torch::stable::Tensor& adj_electric_post,
                                          const torch::stable::Tensor& electric_decay,
                                          const torch::stable::Tensor& electric_curl,
                                          int64_t source_index);
void reverse_tfsf_auxiliary_magnetic_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_prev,
                                          const torch::stable::Tensor& adj_magnetic_after,
                                          const torch::stable::Tensor& magnetic_decay,
                                          const torch::stable::Tensor& magnetic_curl);
void collocate_field_square_cuda(torch::stable::Tensor fsq_ex, torch::stable::Tensor fsq_ey,
                                 torch::stable::Tensor fsq_ez, const torch::stable::Tensor& ex,
                                 const torch::stable::Tensor& ey,
                                 const torch::stable::Tensor& ez);
void collocation_transpose_cuda(torch::stable::Tensor adj_ex, torch::stable::Tensor adj_ey,
                                torch::stable::Tensor adj_ez, const torch::stable::Tensor& g_ex,
                                const torch::stable::Tensor& g_ey,
                                const torch::stable::Tensor& g_ez,
                                const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                                const torch::stable::Tensor& ez);
void full_aniso_curl_adjoint_cuda(
    torch::stable::Tensor adj_curl_x, torch::stable::Tensor adj_curl_y,
    torch::stable::Tensor adj_curl_z, const torch::stable::Tensor& adj_ex,
    const torch::stable::Tensor& adj_ey, const torch::stable::Tensor& adj_ez,
    const torch::stable::Tensor& coeff_ex_y, const torch::stable::Tensor& coeff_ex_z,
    const torch::stable::Tensor& coeff_ey_x, const torch::stable::Tensor& coeff_ey_z,
    const torch::stable::Tensor& coeff_ez_x, const torch::stable::Tensor& coeff_ez_y);
void seed_inject_dense_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step);
void seed_inject_point_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& point_i,
                            const torch::stable::Tensor& point_j,
                            const torch::stable::Tensor& point_k,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step);
void seed_inject_plane_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t axis,
                            int64_t plane_index, int64_t step);
void accumulate_forward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                          const torch::stable::Tensor& diff_grad, int64_t axis,
                                          const torch::stable::Tensor& inv_delta);
void accumulate_backward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                           const torch::stable::Tensor& diff_grad, int64_t axis,
                                           const torch::stable::Tensor& inv_delta);
void accumulate_in_place_cuda(torch::stable::Tensor dst, const torch::stable::Tensor& src);

// ---- Reverse CPML steps and dispersive recursions ----

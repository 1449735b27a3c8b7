// Launchers of the reverse-mode operators: transposes of the forward sub-steps, the seeding of
// observer gradients and the accumulation of per-step gradients.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// ---- Curl, decay, line, collocation, seed and difference adjoints ----

// ---- Reverse CPML steps and dispersive recursions ----

void launch_reverse_electric_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode);
void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode);
void launch_reverse_electric_component_cpml_kerr(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi3, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t first_low_mode, int64_t first_high_mode,
    int64_t second_low_mode, int64_t second_high_mode);
void reverse_electric_component_ex_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ey_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ez_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);
void reverse_electric_component_ex_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);
void reverse_electric_component_ex_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ey_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
void reverse_electric_component_ez_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);
void reverse_electric_component_cpml_nonlinear_cuda(
    int64_t component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi2, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor grad_tpa, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& e_prev,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t low_mode_a, int64_t high_mode_a,
    int64_t low_mode_b, int64_t high_mode_b);
void launch_reverse_magnetic_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
void reverse_magnetic_component_hx_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
void reverse_magnetic_component_hy_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
void reverse_magnetic_component_hz_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
void reverse_cpml_correction_cuda(
    torch::stable::Tensor adj_psi_prev, torch::stable::Tensor adj_derivative,
    const torch::stable::Tensor& adj_field, const torch::stable::Tensor& adj_psi_post,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& b,
    const torch::stable::Tensor& c, const torch::stable::Tensor& inv_kappa, int64_t normal_axis,
    int64_t tangent_axis, int64_t tangent_low_mode, int64_t tangent_high_mode, double sign);
void reverse_debye_current_cuda(
    torch::stable::Tensor adj_electric_prev, torch::stable::Tensor adj_polarization_prev,
    const torch::stable::Tensor& adj_polarization_post,
    const torch::stable::Tensor& adj_current_post, const torch::stable::Tensor& drive, double decay,
    double dt);
void reverse_drude_current_cuda(
    torch::stable::Tensor adj_electric_prev, torch::stable::Tensor adj_current_prev,
    const torch::stable::Tensor& adj_current_post, const torch::stable::Tensor& drive,
    double decay);
void reverse_lorentz_current_cuda(
    torch::stable::Tensor adj_electric_prev, torch::stable::Tensor adj_polarization_prev,
    torch::stable::Tensor adj_current_prev, const torch::stable::Tensor& adj_polarization_post,
    const torch::stable::Tensor& adj_current_post, const torch::stable::Tensor& drive, double decay,
    double restoring, double dt);
void reverse_dispersive_correction_cuda(
    torch::stable::Tensor adj_current_corrected, torch::stable::Tensor grad_eps,
    const torch::stable::Tensor& adj_current_post, const torch::stable::Tensor& adj_electric_post,
    const torch::stable::Tensor& current, const torch::stable::Tensor& eps, double dt);

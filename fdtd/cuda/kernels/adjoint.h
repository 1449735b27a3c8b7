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
// Transposing the E update sends each E adjoint back to the H it read. Hx feeds Ey through a z
// difference and Ez through a y difference, so the argument order is crossed: ey_curl goes with
// inv_dz and ez_curl with inv_dy. The result, adj_hx_mid, is an input of the Ey and Ez magnetic
// adjoints below, so this has to run before them.
void reverse_electric_adjoint_to_hx_standard_cuda(
    torch::stable::Tensor adj_hx_mid, const torch::stable::Tensor& adj_hx_post,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz);
// Hy feeds Ex through a z difference and Ez through an x difference, so ex_curl belongs with
// inv_dz and ez_curl with inv_dx. Both spacings have the same type, and swapping them compiles
// without complaint on a non-cubic grid.
void reverse_electric_adjoint_to_hy_standard_cuda(
    torch::stable::Tensor adj_hy_mid, const torch::stable::Tensor& adj_hy_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz);
// Hz feeds Ex through a y difference and Ey through an x difference, which pairs ex_curl with
// inv_dy and ey_curl with inv_dx. As with the other two, no forward field is passed: the transpose
// of a linear step depends on its coefficients alone.
void reverse_electric_adjoint_to_hz_standard_cuda(
    torch::stable::Tensor adj_hz_mid, const torch::stable::Tensor& adj_hz_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ey_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy);
// Ex drives Hy through a z difference and Hz through a y difference, so hy_curl pairs with the z
// spacing and hz_curl with the y spacing. Two jobs share the call: adj_ex_prev needs only adjoints
// and coefficients, while grad_eps_ex also needs the forward hy_mid and hz_mid, because the
// derivative with respect to a coefficient multiplies the adjoint by the forward curl. Those two
// must come from the same time step as the adjoints.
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
// Ey drives Hx through a z difference and Hz through an x difference. The adj_hx_mid and
// adj_hz_mid read here are outputs of the electric adjoints above, while adj_ey_post is still the
// adjoint from before them. The modes cover the x and z faces, the two axes along which Ey is
// differenced.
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
// Ez drives Hx through a y difference and Hy through an x difference. Spacings arrive as an _e
// pair followed by an _h pair, each in x, y order; they are separate arrays because E and H nodes
// are staggered, so their spacings differ on a non-uniform grid.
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
// A Bloch boundary multiplies the field that wraps around an axis by cos + i*sin, so real and
// imaginary adjoints mix there and have to be processed together. With a phase of cos = 1, sin = 0
// the two parts decouple and the wrap is plainly periodic. The phases given are for y and z, the
// axes along which Hx is differenced.
void reverse_electric_adjoint_to_hx_bloch_cuda(
    torch::stable::Tensor adj_hx_mid_real, torch::stable::Tensor adj_hx_mid_imag,
    const torch::stable::Tensor& adj_hx_post_real, const torch::stable::Tensor& adj_hx_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dy,
    const torch::stable::Tensor& inv_dz);
// Phase arguments are grouped by axis, cosine then sine, x before z. They are plain doubles, so
// exchanging the x and z pairs, or a cosine with its sine, still compiles but applies the wrong
// wrap.
void reverse_electric_adjoint_to_hy_bloch_cuda(
    torch::stable::Tensor adj_hy_mid_real, torch::stable::Tensor adj_hy_mid_imag,
    const torch::stable::Tensor& adj_hy_post_real, const torch::stable::Tensor& adj_hy_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dz);
// Outputs come first as a real and imaginary pair, and every adjoint input follows the same
// real-then-imaginary order. The curl coefficients and spacings are single real tensors that serve
// both parts.
void reverse_electric_adjoint_to_hz_bloch_cuda(
    torch::stable::Tensor adj_hz_mid_real, torch::stable::Tensor adj_hz_mid_imag,
    const torch::stable::Tensor& adj_hz_post_real, const torch::stable::Tensor& adj_hz_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy);
// There are no face modes here, unlike the standard variant: the phase pairs describe what happens
// at the y and z ends. Permittivity is real, so both field parts contribute to the single
// grad_eps_ex, which is why the forward H fields are needed in both parts too.
void reverse_magnetic_adjoint_to_ex_bloch_cuda(
    torch::stable::Tensor adj_ex_prev_real, torch::stable::Tensor adj_ex_prev_imag,
    torch::stable::Tensor grad_eps_ex, const torch::stable::Tensor& adj_ex_post_real,
    const torch::stable::Tensor& adj_ex_post_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h);
// Needs the complex adj_hx_mid and adj_hz_mid from the Bloch electric adjoints, together with the
// forward hx_mid and hz_mid of the same step. The forward pair matters only to grad_eps_ey; a
// stale pair would leave adj_ey_prev right and the gradient wrong.
void reverse_magnetic_adjoint_to_ey_bloch_cuda(
    torch::stable::Tensor adj_ey_prev_real, torch::stable::Tensor adj_ey_prev_imag,
    torch::stable::Tensor grad_eps_ey, const torch::stable::Tensor& adj_ey_post_real,
    const torch::stable::Tensor& adj_ey_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h);
// Completes the Bloch set for the E components. The phases and spacings are for x and y, since Ez
// is not differenced along z in either curl equation.
void reverse_magnetic_adjoint_to_ez_bloch_cuda(
    torch::stable::Tensor adj_ez_prev_real, torch::stable::Tensor adj_ez_prev_imag,
    torch::stable::Tensor grad_eps_ez, const torch::stable::Tensor& adj_ez_post_real,
    const torch::stable::Tensor& adj_ez_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h);
// The forward injection reads one auxiliary sample for the whole patch, so its transpose sums over
// the patch into the single element sample_index. Each cell contributes its field adjoint times
// its coefficient times component_scale. The target is added to, so it must already hold a valid
// adjoint or zeros.
void accumulate_tfsf_scalar_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                const torch::stable::Tensor& adj_field_patch,
                                                const torch::stable::Tensor& coeff_patch,
                                                int64_t sample_index, double component_scale);
// Here the sample varies along one patch axis, selected by sample_axis_code, and sample_indices
// gives the auxiliary node for each position on it. Cells that share a position on that axis read
// the same sample going forward, so their contributions add up in the same element going back.
void accumulate_tfsf_line_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                              const torch::stable::Tensor& adj_field_patch,
                                              const torch::stable::Tensor& coeff_patch,
                                              const torch::stable::Tensor& sample_indices,
                                              int64_t sample_axis_code, double component_scale);
// Transposes sample_incident: a cell's contribution is split between nodes i0 and i1 with weights
// 1 - frac and frac. With origin 0, ds 0.5 and position 1.25 on a line of at least four samples,
// inv_ds is 2, u is 2.5, and nodes 2 and 3 get half each. Positions past the end put everything on
// the last node, and a non-positive ds puts everything on node 0. Origin and ds must equal those
// of the forward injection.
void accumulate_tfsf_interpolated_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                      const torch::stable::Tensor& adj_field_patch,
                                                      const torch::stable::Tensor& coeff_patch,
                                                      const torch::stable::Tensor& sample_positions,
                                                      double origin, double ds,
                                                      double component_scale);
// First of the two auxiliary-line steps in reverse order, because the adj_magnetic_after it writes
// is what the magnetic step below reads. There is no separate incoming magnetic adjoint argument,
// so what later sub-steps contributed to that field has to be in adj_magnetic_after already. Only
// this half takes source_index.
void reverse_tfsf_auxiliary_electric_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_after,
                                          const torch::stable::Tensor& adj_electric_post,
                                          const torch::stable::Tensor& electric_decay,
                                          const torch::stable::Tensor& electric_curl,
                                          int64_t source_index);
// Runs after the electric step. The previous electric line influences the forward result twice,
// through its own decay and through the magnetic update, so adj_electric_prev is writable in both
// calls and must be the same tensor in each. Clearing it between the two would lose the decay
// share.
void reverse_tfsf_auxiliary_magnetic_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_prev,
                                          const torch::stable::Tensor& adj_magnetic_after,
                                          const torch::stable::Tensor& magnetic_decay,
                                          const torch::stable::Tensor& magnetic_curl);
// A forward computation, kept here because the Kerr and nonlinear adjoints take its result as fsq.
// The squared field is needed at the positions of all three components, and since those are
// staggered on the grid, the other two components have to be brought to each position first.
void collocate_field_square_cuda(torch::stable::Tensor fsq_ex, torch::stable::Tensor fsq_ey,
                                 torch::stable::Tensor fsq_ez, const torch::stable::Tensor& ex,
                                 const torch::stable::Tensor& ey, const torch::stable::Tensor& ez);
// Carries the g_fsq gradients of the three components back to the fields. Squaring is not linear,
// so the transpose needs the fields at which it was linearised: at E = 3 the derivative of E*E is
// 6, at E = 1 it is 2. Pass the same ex, ey and ez that produced fsq, and call it once g_fsq of
// all three components is ready.
void collocation_transpose_cuda(torch::stable::Tensor adj_ex, torch::stable::Tensor adj_ey,
                                torch::stable::Tensor adj_ez, const torch::stable::Tensor& g_ex,
                                const torch::stable::Tensor& g_ey,
                                const torch::stable::Tensor& g_ez, const torch::stable::Tensor& ex,
                                const torch::stable::Tensor& ey, const torch::stable::Tensor& ez);
// Coefficients are named by the E component they update, then by the curl component they multiply.
// The transpose swaps those roles: adj_curl_x gathers coeff_ey_x * adj_ey and coeff_ez_x * adj_ez.
// Only the six off-diagonal couplings are passed, so the diagonal part has to be handled by the
// ordinary curl adjoints.
void full_aniso_curl_adjoint_cuda(
    torch::stable::Tensor adj_curl_x, torch::stable::Tensor adj_curl_y,
    torch::stable::Tensor adj_curl_z, const torch::stable::Tensor& adj_ex,
    const torch::stable::Tensor& adj_ey, const torch::stable::Tensor& adj_ez,
    const torch::stable::Tensor& coeff_ex_y, const torch::stable::Tensor& coeff_ex_z,
    const torch::stable::Tensor& coeff_ey_x, const torch::stable::Tensor& coeff_ey_z,
    const torch::stable::Tensor& coeff_ez_x, const torch::stable::Tensor& coeff_ez_y);
// A running Fourier observer sums field times cosine and field times sine over the steps. Its
// transpose therefore adds the observer gradients, weighted by the same factors, to the field
// adjoint at every step. The step argument picks the factors and must be the forward step being
// reversed, not a count of reverse iterations.
void seed_inject_dense_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step);
// Same seeding for an observer made of separate points. point_i, point_j and point_k are parallel
// lists: entry p of all three together names one cell, and the gradients are matched to points by
// that same position, so none of them may be reordered alone.
void seed_inject_point_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& point_i,
                            const torch::stable::Tensor& point_j,
                            const torch::stable::Tensor& point_k,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step);
// Same seeding for a single grid plane, the one at plane_index along axis. The gradients then
// cover only the other two axes, and the rest of adj_field is not part of the observer.
void seed_inject_plane_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t axis,
                            int64_t plane_index, int64_t step);
// The forward difference is (f[i+1] - f[i]) * inv_delta, so its transpose adds g * inv_delta at
// i+1 and subtracts it at i. With g = 3 and inv_delta = 2, node i+1 gains 6 and node i loses 6.
// Neighbouring differences touch the same node, which is why results are added rather than stored.
void accumulate_forward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                          const torch::stable::Tensor& diff_grad, int64_t axis,
                                          const torch::stable::Tensor& inv_delta);
// The backward difference is (f[i] - f[i-1]) * inv_delta, so the gain lands at i and the loss at
// i-1: with g = 3 and inv_delta = 2, plus 6 at i and minus 6 at i-1. Mixing this up with the
// forward version shifts the gradient by one cell.
void accumulate_backward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                           const torch::stable::Tensor& diff_grad, int64_t axis,
                                           const torch::stable::Tensor& inv_delta);
// Adds src to dst element by element, for joining contributions that were computed into separate
// buffers. Calling it twice with the same source counts that source twice.
void accumulate_in_place_cuda(torch::stable::Tensor dst, const torch::stable::Tensor& src);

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
// Adds half_loss, e_prev and dt to the plain CPML launcher. With conduction, the decay factor
// depends on permittivity as well as the curl factor does, and the decay factor multiplies the
// previous E. The permittivity gradient therefore has a term in e_prev that the lossless case
// lacks, so the E from before the step must be kept.
void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode);
// No curl coefficient is passed, since with a Kerr term it depends on the field: it has to be
// formed from eps, chi3, fsq, dt and eps0. That dependence also creates two more outputs,
// grad_chi3 for the material and g_fsq for the squared field. g_fsq is not yet a field adjoint;
// collocation_transpose_cuda turns it into one.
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
// Fixes the component to Ex and names the arguments by axis. In the curl for Ex the positive term
// is the y difference of Hz and the negative term the z difference of Hy, so hy_mid, hz_mid here
// are not in the pos, neg order of the launcher. The adj_d outputs are adjoints of the two
// differences, and a difference transpose must still carry them to H.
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
// For Ey the positive term is the z difference of Hx and the negative term the x difference of Hz.
// The H fields are thus in pos, neg order, but the spacings inv_dx, inv_dz are in the opposite
// one. Check both when changing how arguments are forwarded.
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
// For Ez the positive term is the x difference of Hy and the negative term the y difference of Hx.
// Spacings follow pos, neg order here while the H fields do not, the reverse of the Ey case.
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
// The b, c and inv_kappa profiles come as a pos set and a neg set, and for Ex those belong to the
// y and z absorbing layers. half_loss, e_prev and eps must describe Ex itself, not a neighbouring
// component, because material values are sampled at staggered positions.
void reverse_electric_component_ex_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode);
// Takes the Ey arrays of decay, curl, half_loss and eps. decay and curl have to be built from the
// same eps, half_loss and dt that are passed next to them; otherwise the field adjoint and
// grad_eps would describe two different forward steps.
void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode);
// Memory adjoints are separate in and out tensors: adj_psi_pos_post and adj_psi_neg_post are read,
// and the _prev pair is written for the next reverse step. The caller has to swap them between
// steps, or the absorbing layer's history is lost from the gradient.
void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode);
// fsq must be the collocated squared field at the Ex positions, the fsq_ex output of
// collocate_field_square_cuda. The g_fsq written here then becomes the g_ex input of
// collocation_transpose_cuda.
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
// Uses fsq_ey and yields the g_ey input of the collocation transpose. Each component needs its own
// g_fsq buffer, as the transpose takes all three at once and treats them differently.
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
// Uses fsq_ez and yields g_ez. Once the three Kerr calls are done, the collocation transpose can
// add the intensity path to the field adjoints; adj_prev alone holds just the direct path through
// the decay.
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
// One entry point serves all three components, so unlike the wrappers above it names H fields and
// spacings by curl sign, and the caller has to sort them for the chosen component. It takes
// external_decay and sigma_static in place of ready decay and curl factors, because chi2, chi3 and
// tpa make the true factors depend on e_prev and fsq. Each of those three materials has its own
// gradient output.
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
// Much shorter than the electric launcher: no material gradient is produced, so no forward fields
// are needed, and no spacings either, because the work stops at adj_d_pos and adj_d_neg. With the
// usual recursion psi = b*psi + c*d, the memory adjoint first takes in the share from adj_post,
// then b scales it into adj_psi_prev and c into adj_d, where the direct inv_kappa share is added.
void launch_reverse_magnetic_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
// For Hx the two differences are of Ey along z and Ez along y. The caller must send each adj_d to
// the right E component and axis with the difference transpose, since these outputs do not carry
// that information.
void reverse_magnetic_component_hx_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
// For Hy the two differences are of Ez along x and Ex along z. The b, c and inv_kappa sets must be
// the ones sampled at the H positions, which lie half a cell from those used for the E components.
void reverse_magnetic_component_hy_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
// For Hz the two differences are of Ex along y and Ey along x. All three H components have to be
// finished before an E adjoint is complete, because each E component appears in two of them.
void reverse_magnetic_component_hz_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg);
// Reverses a single memory term instead of a pos and neg pair, so it is called once per term, with
// sign giving the direction in which that term entered the field. normal_axis is the axis the
// profiles b, c and inv_kappa vary along. The modes concern only the tangent axis. adj_field is
// read and not changed, because a correction added to a field leaves that field's own adjoint as
// it was.
void reverse_cpml_correction_cuda(
    torch::stable::Tensor adj_psi_prev, torch::stable::Tensor adj_derivative,
    const torch::stable::Tensor& adj_field, const torch::stable::Tensor& adj_psi_post,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& b,
    const torch::stable::Tensor& c, const torch::stable::Tensor& inv_kappa, int64_t normal_axis,
    int64_t tangent_axis, int64_t tangent_low_mode, int64_t tangent_high_mode, double sign);
// Both post adjoints come in but only polarization and E adjoints go out: the old current has no
// influence on the new one in a Debye model, where the current is the rate of change of
// polarization. Hence dt is needed to turn the current adjoint into a polarization adjoint.
void reverse_debye_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_polarization_prev,
                                const torch::stable::Tensor& adj_polarization_post,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay, double dt);
// For a current update J = decay*J + drive*E, the transpose scales adj_current_post by decay for
// the old current and by drive for E. With decay 0.5, drive 2 and an incoming adjoint of 4, the
// shares are 2 and 8. The drive is a tensor and can vary in space, while decay is one number for
// the call.
void reverse_drude_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_current_prev,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay);
// The new polarization is advanced with the new current, so the current adjoint must first take in
// dt times adj_polarization_post. Only then can it be spread: decay to the old current, drive to
// E, and the restoring term to the old polarization with a negative sign. Using adj_current_post
// without that first step would drop the polarization path.
void reverse_lorentz_current_cuda(torch::stable::Tensor adj_electric_prev,
                                  torch::stable::Tensor adj_polarization_prev,
                                  torch::stable::Tensor adj_current_prev,
                                  const torch::stable::Tensor& adj_polarization_post,
                                  const torch::stable::Tensor& adj_current_post,
                                  const torch::stable::Tensor& drive, double decay,
                                  double restoring, double dt);
// Belongs before the three current adjoints in reverse order, since its adj_current_corrected is
// what they take as adj_current_post. For a correction E = E - dt/eps * J, the current adjoint
// changes by -dt/eps times the E adjoint, and grad_eps by dt*J/(eps*eps) times it. With dt 1, eps
// 2, J 4 and an E adjoint of 1 these are -0.5 and 1. The forward current is needed only for the
// gradient.
void reverse_dispersive_correction_cuda(torch::stable::Tensor adj_current_corrected,
                                        torch::stable::Tensor grad_eps,
                                        const torch::stable::Tensor& adj_current_post,
                                        const torch::stable::Tensor& adj_electric_post,
                                        const torch::stable::Tensor& current,
                                        const torch::stable::Tensor& eps, double dt);

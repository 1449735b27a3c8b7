// Launchers of the dispersive polarization currents and of the field-dependent E-update
// coefficients of Kerr and nonlinear media.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// Debye, Drude and Lorentz poles: one step of the pole's recursion, element by element.
void update_debye_current_cuda(const torch::stable::Tensor& electric,
                               torch::stable::Tensor polarization, torch::stable::Tensor current,
                               const torch::stable::Tensor& drive, double decay, double dt);
// Takes neither a polarization nor dt: a Drude pole has no restoring force, so its recursion
// closes on the current alone, and any step size must already be contained in decay and drive. The
// decay is one number for the whole grid, while drive can vary by element.
void update_drude_current_cuda(const torch::stable::Tensor& electric, torch::stable::Tensor current,
                               const torch::stable::Tensor& drive, double decay);
// The restoring force ties the current to the polarization, and the current in turn advances the
// polarization over dt, so both tensors are state. Keep them as a pair between steps and call this
// once per pole and step.
void update_lorentz_current_cuda(const torch::stable::Tensor& electric,
                                 torch::stable::Tensor polarization, torch::stable::Tensor current,
                                 const torch::stable::Tensor& drive, double decay, double restoring,
                                 double dt);

// E <- E - dt*J/eps, plain and in a time-modulated medium.
void apply_polarization_current_cuda(torch::stable::Tensor electric,
                                     const torch::stable::Tensor& current,
                                     const torch::stable::Tensor& inv_permittivity, double dt);
// The cosine and sine weights together set depth and phase, so no phase argument is needed:
// weights of 0.3 and 0.4 give a depth of 0.5. The time arrives as a tensor, unlike dt, which is a
// plain number.
void apply_polarization_current_modulated_cuda(
    torch::stable::Tensor electric, const torch::stable::Tensor& current,
    const torch::stable::Tensor& inv_permittivity, const torch::stable::Tensor& mod_cos,
    const torch::stable::Tensor& mod_sin, const torch::stable::Tensor& mod_omega,
    const torch::stable::Tensor& modulation_time, double dt);

// Kerr curl coefficient of one E component (0 = ex, 1 = ey, 2 = ez).
void launch_kerr_curl(int component, torch::stable::Tensor dynamic_curl,
                      const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                      const torch::stable::Tensor& ez,
                      const torch::stable::Tensor& linear_permittivity,
                      const torch::stable::Tensor& decay, const torch::stable::Tensor& chi3,
                      double dt, double eps0);
// Fixed-component form for ex, matching component 0 of the launcher. All three E components are
// inputs because the Kerr index shift follows the total intensity, not ex alone. Run it before the
// ex update that consumes dynamic_curl, or that update works with a stale coefficient.
void update_kerr_ex_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ex_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0);
// Matches component 1 and takes the decay of ey. The decay is an input here and is not recomputed,
// since the Kerr effect changes the permittivity but adds no loss.
void update_kerr_ey_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ey_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0);
// Matches component 2. Where chi3 is zero the field dependence vanishes and the coefficient is
// that of the linear medium.
void update_kerr_ez_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ez_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0);

// Decay and curl coefficients of a chi2/chi3 medium with static and two-photon conduction.
void launch_nonlinear_coefficients(
    int component, torch::stable::Tensor dynamic_decay, torch::stable::Tensor dynamic_curl,
    const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& ez, const torch::stable::Tensor& linear_permittivity,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa_sigma, double dt, double eps0);
// Writes the decay as well as the curl coefficient, because two-photon absorption makes the
// conduction itself depend on the field. Both outputs belong to the same field state and should be
// used together. The component comes after the tensors here and is an int64_t, whereas the
// launcher takes it first as an int.
void update_nonlinear_coefficients_cuda(
    torch::stable::Tensor dynamic_decay, torch::stable::Tensor dynamic_curl,
    const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& ez, const torch::stable::Tensor& linear_permittivity,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa_sigma, int64_t component, double dt, double eps0);

// Launchers of the source operators: patch injection in its plain, continuous-wave,
// time-shifted, periodic, Bloch, incident-line and batched forms, and the auxiliary line.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// The offsets shift patch indices into the field, so patch index 3 with offset 10 is field index
// 13. A patch value of 2 at signal 0.5 contributes 1.
void add_source_patch_cuda(torch::stable::Tensor field, const torch::stable::Tensor& patch,
                           int64_t offset_i, int64_t offset_j, int64_t offset_k, double signal);

// A spatially varying phase is split into cosine and sine patches, so two scalars per step suffice
// and no trigonometry per cell is needed.
void add_cw_phased_source_patch_cuda(torch::stable::Tensor field,
                                     const torch::stable::Tensor& patch_cos,
                                     const torch::stable::Tensor& patch_sin, int64_t offset_i,
                                     int64_t offset_j, int64_t offset_k, double signal_cos,
                                     double signal_sin);

// Cells have their own delay, so one signal scalar would not do: the waveform parameters and the
// time are passed in its place. time_kind selects the waveform, and causal_gate governs the use of
// the separate activation delays.
void add_time_shifted_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& delay_patch,
                                        const torch::stable::Tensor& activation_delay_patch,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        int64_t time_kind, double time, double frequency,
                                        double fwidth, double amplitude, double phase, double delay,
                                        int64_t causal_gate);

// Not an operator: the periodic patch for any ordered pair of distinct axes. The registered
// ex, ey and ez forms forward to it with their transverse axes.
void add_source_patch_periodic_cuda(torch::stable::Tensor field, const torch::stable::Tensor& patch,
                                    int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                    double signal, int64_t axis_a, int64_t axis_b, int64_t wrap_a,
                                    int64_t wrap_b);

// The wrap phase mixes real and imaginary parts, so both halves of the three components are passed
// together. The a and b phase pairs belong to the two transverse axes implied by axis_code, with a
// wrap flag for each.
void add_source_patch_bloch_cuda(torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
                                 torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
                                 torch::stable::Tensor ez_real, torch::stable::Tensor ez_imag,
                                 const torch::stable::Tensor& patch, int64_t offset_i,
                                 int64_t offset_j, int64_t offset_k, double signal_real,
                                 double signal_imag, int64_t axis_code, double phase_cos_a,
                                 double phase_sin_a, double phase_cos_b, double phase_sin_b,
                                 int64_t wrap_axis_a, int64_t wrap_axis_b);

// One sample_index serves the whole patch, which fits an incident wave that is constant over the
// slice.
void add_scaled_slice_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& incident, int64_t sample_index,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        double scale);

// The sample index varies along sample_axis and is shared by cells that differ only in the other
// directions. The index tensor must match the patch extent on that axis.
void add_scaled_line_source_patch_cuda(torch::stable::Tensor field,
                                       const torch::stable::Tensor& patch,
                                       const torch::stable::Tensor& incident,
                                       const torch::stable::Tensor& sample_indices,
                                       int64_t sample_axis, int64_t offset_i, int64_t offset_j,
                                       int64_t offset_k, double scale);

// Positions are physical and convert to samples as (position - origin) / ds. With origin 1.0 and
// ds 0.5, position 2.25 gives 2.5, midway between samples 2 and 3; ds must not be zero.
void add_interpolated_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& incident,
                                        const torch::stable::Tensor& sample_positions,
                                        double origin, double ds, int64_t offset_i,
                                        int64_t offset_j, int64_t offset_k, double scale);

// Many patches are flattened into one list of coefficients. The field code picks one of the three
// components, and the entries of the per-coefficient tensors correspond by position, so any
// reordering must treat them alike.
void add_batched_reference_source_patches_cuda(
    torch::stable::Tensor field_x, torch::stable::Tensor field_y, torch::stable::Tensor field_z,
    const torch::stable::Tensor& coeff_data, const torch::stable::Tensor& incident,
    const torch::stable::Tensor& field_codes_per_coeff, const torch::stable::Tensor& field_offsets,
    const torch::stable::Tensor& sample_indices_per_coeff);

// This differs from the batched reference form in using fractional positions on the incident line,
// located by origin and ds, in place of integer sample indices.
void add_batched_interpolated_source_patches_cuda(
    torch::stable::Tensor field_x, torch::stable::Tensor field_y, torch::stable::Tensor field_z,
    const torch::stable::Tensor& coeff_data, const torch::stable::Tensor& incident,
    const torch::stable::Tensor& sample_positions,
    const torch::stable::Tensor& field_codes_per_coeff, const torch::stable::Tensor& field_offsets,
    double origin, double ds);

// The auxiliary line is a one-dimensional leapfrog pair. This half advances the magnetic values
// from the electric ones and must not be interleaved with the other half.
void update_auxiliary_magnetic_cuda(torch::stable::Tensor magnetic,
                                    const torch::stable::Tensor& electric,
                                    const torch::stable::Tensor& decay,
                                    const torch::stable::Tensor& curl);

// This is the half that drives the line: source_value enters at source_index, and the wave travels
// on from there through alternating calls of the two launchers. The line then supplies incident
// samples to the patch operators, so its update has to keep step with them.
void update_auxiliary_electric_cuda(torch::stable::Tensor electric,
                                    const torch::stable::Tensor& magnetic,
                                    const torch::stable::Tensor& decay,
                                    const torch::stable::Tensor& curl, int64_t source_index,
                                    double source_value);

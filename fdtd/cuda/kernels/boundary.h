// Launchers of the boundary-face operators: face and PEC-edge clamps, first-order Mur faces
// and surface-impedance faces.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// The axis picks the face normal and side picks which of its two ends is clamped.
void clamp_field_face_cuda(torch::stable::Tensor field, int64_t axis, int64_t side);
void clamp_pec_boundary_cuda(torch::stable::Tensor field, int64_t axis_a, int64_t axis_b);
// First-order Mur needs last step's boundary and adjacent values, so both prev tensors must
// survive between steps.
void mur_abc_face_cuda(torch::stable::Tensor field, int64_t axis, int64_t boundary_index,
                       int64_t adjacent_index, double coef, torch::stable::Tensor prev_boundary,
                       torch::stable::Tensor prev_adjacent);
// Sign carries the face orientation in the surface relation E = ±R*H.
void apply_sibc_surface_cuda(torch::stable::Tensor electric, const torch::stable::Tensor& magnetic,
                             int64_t axis, int64_t electric_index, int64_t magnetic_index,
                             double sign, double surface_r);

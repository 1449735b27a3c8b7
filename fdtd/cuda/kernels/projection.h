// Launchers of the periodic and Bloch-periodic projections of a component's two boundary
// planes along one axis.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

void project_periodic_boundary_cuda(torch::stable::Tensor field, int64_t axis);
void project_bloch_boundary_cuda(torch::stable::Tensor field_real, torch::stable::Tensor field_imag,
                                 int64_t axis, double phase_cos, double phase_sin);

// Launchers of the diagnostic operators.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

#include <tuple>

// Default visibility keeps this symbol exported from the shared library even when the build hides
// symbols by default.
__attribute__((visibility("default"))) void synchronize_noop_cuda();
std::tuple<torch::stable::Tensor, torch::stable::Tensor, torch::stable::Tensor,
           torch::stable::Tensor>
debug_linear_indices_cuda(int64_t size_x, int64_t size_y, int64_t size_z);

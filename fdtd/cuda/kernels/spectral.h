// Launcher of the running DFT of the three E components.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// Reads the three E components and the cosine and sine weights through const references, and takes
// the six real and imaginary accumulators by value, because out_f32 hands out writable data only
// from a non-const tensor.
void accumulate_dft_batched_cuda(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                                 const torch::stable::Tensor& ez, torch::stable::Tensor ex_real,
                                 torch::stable::Tensor ex_imag, torch::stable::Tensor ey_real,
                                 torch::stable::Tensor ey_imag, torch::stable::Tensor ez_real,
                                 torch::stable::Tensor ez_imag,
                                 const torch::stable::Tensor& weighted_cos,
                                 const torch::stable::Tensor& weighted_sin);

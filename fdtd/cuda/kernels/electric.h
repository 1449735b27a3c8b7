// Launchers of the E-field updates of the Yee grid, grouped by family.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// Standard E update: whole component.
void update_electric_ex_standard_cuda(torch::stable::Tensor ex, const torch::stable::Tensor& hy,
                                      const torch::stable::Tensor& hz,
                                      const torch::stable::Tensor& decay,
                                      const torch::stable::Tensor& curl,
                                      const torch::stable::Tensor& inv_dy,
                                      const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
                                      int64_t y_high_mode, int64_t z_low_mode,
                                      int64_t z_high_mode, std::optional<double> uniform_decay,
                                      std::optional<double> uniform_curl);
void update_electric_ey_standard_cuda(torch::stable::Tensor ey, const torch::stable::Tensor& hx,
                                      const torch::stable::Tensor& hz,
                                      const torch::stable::Tensor& decay,
                                      const torch::stable::Tensor& curl,
                                      const torch::stable::Tensor& inv_dx,
                                      const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
                                      int64_t x_high_mode, int64_t z_low_mode,
                                      int64_t z_high_mode, std::optional<double> uniform_decay,
                                      std::optional<double> uniform_curl);
void update_electric_ez_standard_cuda(torch::stable::Tensor ez, const torch::stable::Tensor& hx,
                                      const torch::stable::Tensor& hy,
                                      const torch::stable::Tensor& decay,
                                      const torch::stable::Tensor& curl,
                                      const torch::stable::Tensor& inv_dx,
                                      const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
                                      int64_t x_high_mode, int64_t y_low_mode,
                                      int64_t y_high_mode, std::optional<double> uniform_decay,
                                      std::optional<double> uniform_curl);

// Standard E update on an x-slab.
void update_electric_ex_standard_bounded_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
void update_electric_ey_standard_bounded_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);
void update_electric_ez_standard_bounded_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl);

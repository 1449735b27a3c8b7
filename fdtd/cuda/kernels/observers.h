// Launchers of the point and plane observers and of the plane flux reduction.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// The three index tensors run in parallel: entry n of each together names one cell. The
// accumulators are running sums, so a new measurement needs them cleared first.
void accumulate_point_observers_cuda(const torch::stable::Tensor& field,
                                     const torch::stable::Tensor& point_i,
                                     const torch::stable::Tensor& point_j,
                                     const torch::stable::Tensor& point_k,
                                     torch::stable::Tensor real_accum,
                                     torch::stable::Tensor imag_accum, double weighted_cos,
                                     double weighted_sin);
// The axis selects the plane normal and plane_index the position along it. A field value of 2 with
// weights 0.5 and -0.25 contributes 1 and -0.5.
void accumulate_plane_observer_cuda(const torch::stable::Tensor& field,
                                    torch::stable::Tensor real_accum,
                                    torch::stable::Tensor imag_accum, int64_t axis,
                                    int64_t plane_index, double weighted_cos, double weighted_sin);
// The normal Poynting flux crosses the pairs, ea with hb and eb with ha, so exchanging the a and b
// roles reverses its sign. out_index selects the result slot.
void plane_flux_reduce_cuda(const torch::stable::Tensor& ea, const torch::stable::Tensor& eb,
                            const torch::stable::Tensor& ha, const torch::stable::Tensor& hb,
                            const torch::stable::Tensor& weights, torch::stable::Tensor out,
                            int64_t out_index, double scale);

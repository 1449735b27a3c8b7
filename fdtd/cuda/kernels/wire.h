// Launchers of the thin-wire operators: EMF sampling, circuit state update, current deposit.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>

// Couples thin wires to the E field through three launchers chained by their tensors: the first
// reads ex, ey and ez into emf, the second reads emf to advance current and charge, and the third
// reads current and writes to the E components. Each launcher holds its written tensors by value
// and the others as const references.
void sample_wire_emf_cuda(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                          const torch::stable::Tensor& ez,
                          const torch::stable::Tensor& segment_offsets,
                          const torch::stable::Tensor& edge_components,
                          const torch::stable::Tensor& edge_offsets,
                          const torch::stable::Tensor& weights, torch::stable::Tensor emf);
// No other argument carries the earlier current and charge, so both tensors must still hold them
// from the previous call.
void update_wire_state_cuda(const torch::stable::Tensor& emf, const torch::stable::Tensor& tail,
                            const torch::stable::Tensor& head,
                            const torch::stable::Tensor& inductance,
                            const torch::stable::Tensor& node_capacitance,
                            const torch::stable::Tensor& grounded,
                            const torch::stable::Tensor& node_offsets,
                            const torch::stable::Tensor& node_segments,
                            const torch::stable::Tensor& node_signs, double dt,
                            torch::stable::Tensor current, torch::stable::Tensor charge);
// Takes ex, ey and ez by value because it writes them, whereas sample_wire_emf_cuda only reads
// them.
void deposit_wire_current_cuda(
    torch::stable::Tensor ex, torch::stable::Tensor ey, torch::stable::Tensor ez,
    const torch::stable::Tensor& edge_group_offsets, const torch::stable::Tensor& target_components,
    const torch::stable::Tensor& target_offsets, const torch::stable::Tensor& contribution_segments,
    const torch::stable::Tensor& contribution_scales, const torch::stable::Tensor& current);

// Launch arguments as the kernels take them: float32 tensor data, read-only or written, and
// host integers and scalars narrowed to the kernels' widths (truncated, as the launchers
// have range-checked what must fit).
#pragma once

#include "platform.h"

#include <cstdint>

// Data of a float32 tensor the kernel only reads.
inline const float* in_f32(const torch::stable::Tensor& tensor) {
  return tensor.const_data_ptr<float>();
}

// Data of a float32 tensor the kernel writes: takes the tensor as non-const, so a launcher
// can only pass one it holds as written (a `Tensor(a!)` argument).
inline float* out_f32(torch::stable::Tensor& tensor) { return tensor.mutable_data_ptr<float>(); }

constexpr uint32_t u32(int64_t value) { return static_cast<uint32_t>(value); }
constexpr int32_t i32(int64_t value) { return static_cast<int32_t>(value); }

// A host double narrowed once, on the host, to the float32 a kernel takes.
constexpr float f32(double value) { return static_cast<float>(value); }

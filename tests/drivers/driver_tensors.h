// Host tensors for the drivers that include a kernel unit: a float32 CPU tensor filled from a
// vector, and a comparison of float arrays by their bits (so -0 against +0, and NaN payloads,
// count as differences).
#pragma once

#include <torch/csrc/stable/ops.h>

#include <cstring>
#include <vector>

namespace driver_tensors {

inline torch::stable::Tensor tensor_of(const std::vector<float>& v, std::vector<int64_t> sizes) {
  auto t = torch::stable::empty(sizes, torch::headeronly::ScalarType::Float, std::nullopt,
                                torch::stable::Device(torch::headeronly::DeviceType::CPU));
  if (!v.empty()) std::memcpy(t.mutable_data_ptr<float>(), v.data(), sizeof(float) * v.size());
  return t;
}

inline bool same_bits(const float* a, const float* b, int64_t n) {
  return n == 0 || std::memcmp(a, b, sizeof(float) * static_cast<size_t>(n)) == 0;
}

}  // namespace driver_tensors

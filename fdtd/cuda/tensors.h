// Shared tensor checks of every launcher, the shape predicate the units' own checkers use, and
// the check failure message they throw: "<function>, <file>:<line>, <sentence>".
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fdtd_checks {
template <typename... Parts>
[[noreturn]] __attribute__((noinline)) void fail(const char* function, const char* file, int line,
                                                 const Parts&... parts) {
  std::ostringstream message;
  message << function << ", " << file << ":" << line << ", ";
  (message << ... << parts);
  throw std::runtime_error(message.str());
}
}  // namespace fdtd_checks

// Throws the check failure message naming the enclosing function, this file and line when
// `condition` is false; the remaining arguments are concatenated into the sentence.
#define FDTD_CHECK(condition, ...)                                                  \
  do {                                                                              \
    if (!(condition)) fdtd_checks::fail(__func__, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

using fdtd_tensor = torch::stable::Tensor;

// Whether a and b have the same rank and the same size along every dimension.
inline bool same_rank_and_sizes(const fdtd_tensor& a, const fdtd_tensor& b) {
  const auto sa = a.sizes(), sb = b.sizes();
  if (sa.size() != sb.size()) return false;
  for (std::size_t d = 0; d < sa.size(); ++d) {
    if (sa[d] != sb[d]) return false;
  }
  return true;
}

// The device and dtype checks read the raw codes through the C shim: they run for every
// tensor of every call, and a Device or ScalarType costs a conversion per read.
inline void check_cuda_tensor(const fdtd_tensor& tensor, const char* name) {
  const bool on_operator_device = kOperatorDeviceType == torch::headeronly::DeviceType::CUDA
                                      ? tensor.is_cuda()
                                      : tensor.is_cpu();
  FDTD_CHECK(on_operator_device, name, " must be a CUDA tensor");
}

inline void check_same_cuda_device(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                                   const char* name) {
  int32_t type_a = 0, type_b = 0, index_a = 0, index_b = 0;
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_device_type(reference.get(), &type_a));
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_device_type(tensor.get(), &type_b));
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_device_index(reference.get(), &index_a));
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_device_index(tensor.get(), &index_b));
  FDTD_CHECK(type_a == type_b && index_a == index_b, name,
             " must be on the same CUDA device as the reference tensor");
}

inline void check_float32_tensor(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  int32_t dtype = 0;
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_dtype(tensor.get(), &dtype));
  FDTD_CHECK(dtype == aoti_torch_dtype_float32(), name, " must be float32");
}

inline void check_contiguous_tensor(const fdtd_tensor& tensor, const char* name) {
  FDTD_CHECK(tensor.is_contiguous(), name, " must be contiguous");
}

inline void check_bounded_x_launch(const fdtd_tensor& field, int64_t local_x_begin,
                                   int64_t local_x_end, int64_t global_x_offset,
                                   int64_t global_x_extent, const char* name) {
  FDTD_CHECK(0 <= local_x_begin && local_x_begin <= local_x_end && local_x_end <= field.size(0),
             name, " local x launch interval must satisfy 0 <= begin <= end <= field.size(0)");
  FDTD_CHECK(global_x_offset >= 0, name, " global x offset must be nonnegative");
  FDTD_CHECK(global_x_extent > 0, name, " global x extent must be positive");
  FDTD_CHECK(
      global_x_offset <= global_x_extent && field.size(0) <= global_x_extent - global_x_offset,
      name, " padded local x allocation must fit within the component global x extent");
}

// Diagnostic operators: an empty kernel on the current stream, and the device's linear index
// decomposition of a three-dimensional shape.
#include "../torch_abi.h"

#include "common.h"

#include "../launch.h"
#include "../tensors.h"

#include <torch/csrc/stable/ops.h>

// Reading order: the launch shape, then each operator's kernel followed by its launcher.

namespace {

constexpr unsigned int kLinearIndexBlock = 256;

}  // namespace

// ---------------------------------------------------------------------------------------
// synchronize_noop
// ---------------------------------------------------------------------------------------

namespace {

__global__ void noop_kernel() {}

}  // namespace

void synchronize_noop_cuda() {
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<noop_kernel>(dim3(1, 1, 1), dim3(1, 1, 1), 0, stream);
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// debug_linear_indices
// ---------------------------------------------------------------------------------------

namespace {

__global__ void debug_linear_indices_kernel(int64_t total, int64_t size_y, int64_t size_z,
                                            int64_t* linear, int64_t* out_i, int64_t* out_j,
                                            int64_t* out_k) {
  const int64_t idx =
      static_cast<int64_t>(static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
  if (idx >= total) return;
  const uint32_t u = static_cast<uint32_t>(idx);
  const uint32_t ny = static_cast<uint32_t>(size_y);
  const uint32_t nz = static_cast<uint32_t>(size_z);
  const uint32_t p = nz * ny;
  // A plane size that wraps to zero in 32 bits has no defined quotient; such elements get
  // i = 0 (and j = 0 when nz wraps too) instead of a division by zero.
  const uint32_t i = p != 0 ? u / p : 0u;
  const uint32_t r = u - i * p;
  const uint32_t j = nz != 0 ? r / nz : 0u;
  const uint32_t k = r - j * nz;
  linear[idx] = idx;
  out_i[idx] = static_cast<int64_t>(i);
  out_j[idx] = static_cast<int64_t>(j);
  out_k[idx] = static_cast<int64_t>(k);
}

}  // namespace

std::tuple<torch::stable::Tensor, torch::stable::Tensor, torch::stable::Tensor,
           torch::stable::Tensor>
debug_linear_indices_cuda(int64_t size_x, int64_t size_y, int64_t size_z) {
  FDTD_CHECK(!(size_y <= 0 || size_z <= 0 || size_x <= 0), "shape dimensions must be positive");
#if defined(__CUDACC__)
  const torch::stable::Device device(kOperatorDeviceType,
                                     torch::stable::accelerator::getCurrentDeviceIndex());
#else
  const torch::stable::Device device(kOperatorDeviceType);
#endif
  const std::vector<int64_t> sizes{size_x, size_y, size_z};
  auto make = [&] {
    return torch::stable::empty(sizes, torch::headeronly::ScalarType::Long, std::nullopt, device);
  };
  torch::stable::Tensor linear = make();
  torch::stable::Tensor out_i = make();
  torch::stable::Tensor out_j = make();
  torch::stable::Tensor out_k = make();
  // The allocation has rejected any shape whose element count overflows.
  const int64_t total = size_x * size_y * size_z;
  fdtd_device_guard guard(linear.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid(static_cast<uint32_t>((total + 255) >> 8), 1, 1);
  launch_kernel<debug_linear_indices_kernel>(
      grid, dim3(kLinearIndexBlock, 1, 1), 0, stream, total, size_y, size_z,
      linear.mutable_data_ptr<int64_t>(), out_i.mutable_data_ptr<int64_t>(),
      out_j.mutable_data_ptr<int64_t>(), out_k.mutable_data_ptr<int64_t>());
  check_kernel_launch();
  return {linear, out_i, out_j, out_k};
}

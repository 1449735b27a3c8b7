// The one place where the two builds differ: the CUDA toolkit under nvcc, the project's own
// host runtime layer otherwise. Everything that includes this header is the same source in
// both builds.
#pragma once

#include <torch/csrc/stable/accelerator.h>
#include <torch/csrc/stable/library.h>
#include <torch/csrc/stable/tensor.h>
#include <torch/headeronly/core/DeviceType.h>

#include <cstddef>
#include <utility>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "host_runtime/cuda_host.h"
#endif

// The device type whose tensors the operators take: CUDA tensors in the cuda build, CPU
// tensors in the host build, where the CPU stands in for the GPU.
#if defined(__CUDACC__)
inline constexpr torch::headeronly::DeviceType kOperatorDeviceType =
    torch::headeronly::DeviceType::CUDA;
#else
inline constexpr torch::headeronly::DeviceType kOperatorDeviceType =
    torch::headeronly::DeviceType::CPU;
#endif

// The dispatch key the device operators bind under, derived from the compiler like the
// device type above, so that a host compile can never bind under CUDA.
#ifdef FDTD_DEVICE_KEY
#error "FDTD_DEVICE_KEY follows from the build; do not define it"
#endif
#if defined(__CUDACC__)
#define FDTD_DEVICE_KEY CUDA
#else
#define FDTD_DEVICE_KEY CPU
#endif

#if defined(__CUDACC__)
using fdtd_device_guard = torch::stable::accelerator::DeviceGuard;
#else
// CPU tensors have no device to make current.
struct fdtd_device_guard {
  explicit fdtd_device_guard(int32_t /*device_index*/) {}
};
using host_runtime::torch_c10_cuda_check_msg;
using host_runtime::torch_c10_cuda_free_error_msg;
#endif

// Queues Kernel on `stream`: `launch_kernel<update_foo_kernel<0, true>>(grid, block, 0,
// stream, args...)`. The arguments convert to the kernel's parameter types. Under nvcc this
// is a chevron launch; in the host build the block loop is instantiated for this kernel, with
// its body inlined into the loop over the block's threads. Kernels that use block barriers,
// __syncthreads or warp collectives go through launch_synchronising_kernel instead.
#if defined(__CUDACC__)
namespace fdtd_platform {
template <auto Kernel, typename Signature = decltype(Kernel)>
struct chevron_launch;
template <auto Kernel, typename... Params>
struct chevron_launch<Kernel, void (*)(Params...)> {
  template <typename... Args>
  static void run(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                  Args&&... args) {
    Kernel<<<grid, block, shared_bytes, stream>>>(static_cast<Params>(std::forward<Args>(args))...);
  }
};
}  // namespace fdtd_platform
#endif

template <auto Kernel, typename... Args>
inline void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          Args&&... args) {
#if defined(__CUDACC__)
  fdtd_platform::chevron_launch<Kernel>::run(grid, block, shared_bytes, stream,
                                             std::forward<Args>(args)...);
#else
  host_runtime::launch_plain<Kernel>(grid, block, shared_bytes, stream,
                                     std::forward<Args>(args)...);
#endif
}

// launch_kernel for the host's row forms (kRowForms), whose blocks hold a few threads of which
// thread 0 runs a whole row of targets: `work`, the device's thread count (a target each), is
// what the host runtime shares the grid among its threads by, as it does a grid of the device's
// forms (host_runtime::kWorkPerHostThread); the host blocks' threads would understate it 32-fold
// and keep a 64^3 grid on one thread. The device ignores it.
template <auto Kernel, typename... Args>
inline void launch_row_form_kernel([[maybe_unused]] uint64_t work, dim3 grid, dim3 block,
                                   std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
#if defined(__CUDACC__)
  fdtd_platform::chevron_launch<Kernel>::run(grid, block, shared_bytes, stream,
                                             std::forward<Args>(args)...);
#else
  host_runtime::launch_plain_with_work<Kernel>(work, grid, block, shared_bytes, stream,
                                               std::forward<Args>(args)...);
#endif
}

template <auto Kernel, typename... Args>
inline void launch_synchronising_kernel(dim3 grid, dim3 block, std::size_t shared_bytes,
                                        cudaStream_t stream, Args&&... args) {
#if defined(__CUDACC__)
  fdtd_platform::chevron_launch<Kernel>::run(grid, block, shared_bytes, stream,
                                             std::forward<Args>(args)...);
#else
  host_runtime::launch_synchronising<Kernel>(grid, block, shared_bytes, stream,
                                             std::forward<Args>(args)...);
#endif
}

// Current-stream accessor and the launch check every launcher runs after its launches.
#pragma once

#include "platform.h"

#include <stdexcept>
#include <string>

// The current CUDA stream of the calling thread's current device. Weak, so every unit that
// includes this header shares one copy; visible to other modules.
__attribute__((weak, visibility("default"))) cudaStream_t current_cuda_stream() {
#if defined(__CUDACC__)
  void* stream_ptr = nullptr;
  STABLE_TORCH_ERROR_CODE_CHECK(aoti_torch_get_current_cuda_stream(
      torch::stable::accelerator::getCurrentDeviceIndex(), &stream_ptr));
  return static_cast<cudaStream_t>(stream_ptr);
#else
  return nullptr;  // the host runtime runs every launch in order on the calling thread
#endif
}

namespace fdtd_launch {
// Reads and clears the thread's last CUDA error and throws PyTorch's message for it.
inline void check_last_launch(const char* file, const char* function, uint32_t line) {
  const cudaError_t status = cudaGetLastError();
  char* message = nullptr;
  torch_c10_cuda_check_msg(static_cast<int32_t>(status), file, function, line, true, &message);
  if (message != nullptr) {
    std::string copy(message);
    torch_c10_cuda_free_error_msg(message);
    throw std::runtime_error(copy);
  }
}
}  // namespace fdtd_launch

// Stands after the launches of a launcher's path; reports the unit, function and line.
#define check_kernel_launch() fdtd_launch::check_last_launch(__FILE__, __func__, __LINE__)

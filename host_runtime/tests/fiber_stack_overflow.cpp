// Sanitizer build only: a read past a local array in device code that runs on a fiber,
// after a barrier (so the fiber has been switched away from and back), must be reported
// by AddressSanitizer. CTest expects the report.
#include "host_runtime/cuda_host.h"

#include <vector>

namespace {
__attribute__((noinline)) int element(const int* values, int i) { return values[i]; }

__global__ void read_past_local_kernel(int* out, int index) {
  int local[8];
  for (int i = 0; i < 8; ++i) local[i] = i;
  __syncthreads();
  out[threadIdx.x] = element(local, index);
}
}  // namespace

int main() {
  std::vector<int> out(64);
  host_runtime::launch<read_past_local_kernel>(host_runtime::launch_mode::synchronising, dim3(2),
                                               dim3(64), 0, nullptr, out.data(), 8);
  return 0;
}

// Tests of the host runtime layer.
#include "host_runtime/cuda_host.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
int failures = 0;
#define EXPECT(cond)                                                   \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

__global__ void fill_kernel(int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i;
}

void plain_launch_covers_grid() {
  std::vector<int> out(1000, -1);
  host_runtime::launch(host_runtime::launch_mode::plain, fill_kernel, dim3(4), dim3(256), 0,
                       nullptr, out.data(), 1000);
  EXPECT(cudaGetLastError() == cudaSuccess);
  for (int i = 0; i < 1000; ++i) EXPECT(out[i] == i);
}
}  // namespace

int main() {
  plain_launch_covers_grid();
  if (failures) {
    std::fprintf(stderr, "%d failure(s)\n", failures);
    return 1;
  }
  std::puts("host runtime: all tests passed");
  return 0;
}

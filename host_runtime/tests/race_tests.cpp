// Planted races that the runtime's perturbed schedules must expose (Note [Perturbed
// schedules] in src/runtime.cpp), each beside its race-free form. CTest runs every case under
// the default order and under FDTD_HOST_SCHEDULE=reverse and shuffle:<seed>: the race-free
// form gives the expected result under all three, the racy one under the default order only
// (the fixed order hides it, as it hides it in the kernel units) and something else under
// both perturbed ones. So a schedule that stopped reordering threads or blocks, or stopped
// filling shared memory, fails here. In the race check build (FDTD_RACE_CHECK: Note [Race
// check]) CTest runs each form alone (the program's second argument, racy or race-free): the
// sanitizer must report the racy form, naming its kernel, and not the race-free one.
#include "host_runtime/cuda_host.h"

#include "expect.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kBlock = 64;
constexpr unsigned int kBlocks = 4;
constexpr unsigned int kCount = kBlock * kBlocks;

// The forms a case runs: both, or the one the command line names.
const char* only_form = nullptr;
std::vector<bool> forms() {
  if (only_form == nullptr) return {false, true};
  return {std::strcmp(only_form, "racy") == 0};
}

bool perturbed() {
  const char* s = std::getenv("FDTD_HOST_SCHEDULE");
  return s != nullptr && *s != '\0' && std::strcmp(s, "fixed") != 0;
}

std::vector<float> ramp() {
  std::vector<float> v(kCount);
  for (unsigned int i = 0; i < kCount; ++i) v[i] = static_cast<float>(i % 7) + 0.5f;
  return v;
}

// Checks `got` against `want`: equal for a race-free kernel under any schedule and for a racy
// one under the default order; different for a racy one under a perturbed schedule.
void check(const char* what, bool racy, const std::vector<float>& got,
           const std::vector<float>& want) {
  const bool same = std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) == 0;
  if (racy && perturbed()) {
    EXPECT(!same, "%s: the perturbed schedule %s gives the fixed order's result", what,
           std::getenv("FDTD_HOST_SCHEDULE"));
  } else {
    EXPECT(same, "%s: the result differs from the expected one", what);
  }
}

// A thread reads its right neighbour's element of the array it writes in place: in index
// order the neighbour has not written it yet. The race-free form reads a copy.
template <bool kRacy>
__global__ void shift_left_kernel(float* a, const float* copy, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i + 1 >= n) return;
  a[i] = (kRacy ? a[i + 1] : copy[i + 1]) + 1.0f;
}

int neighbour_in_place() {
  for (const bool racy : forms()) {
    std::vector<float> a = ramp();
    const std::vector<float> copy = a;
    std::vector<float> want = a;
    for (unsigned int i = 0; i + 1 < kCount; ++i) want[i] = copy[i + 1] + 1.0f;
    if (racy) {
      host_runtime::launch<shift_left_kernel<true>>(host_runtime::launch_mode::plain, dim3(kBlocks),
                                                    dim3(kBlock), 0, nullptr, a.data(), copy.data(),
                                                    kCount);
    } else {
      host_runtime::launch<shift_left_kernel<false>>(host_runtime::launch_mode::plain,
                                                     dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                     a.data(), copy.data(), kCount);
    }
    check(racy ? "racy shift" : "shift", racy, a, want);
  }
  return failures ? 1 : 0;
}

// Each thread stages its element in shared memory and adds its left neighbour's: without the
// barrier between the two, the neighbour may not have staged it yet.
template <bool kRacy>
__global__ void neighbour_sum_kernel(const float* in, float* out) {
  __shared__ float staged[kBlock];
  const unsigned int t = threadIdx.x;
  const unsigned int i = blockIdx.x * blockDim.x + t;
  staged[t] = in[i];
  if (!kRacy) __syncthreads();
  out[i] = t > 0 ? staged[t] + staged[t - 1] : staged[t];
}

int missing_barrier() {
  for (const bool racy : forms()) {
    const std::vector<float> in = ramp();
    std::vector<float> out(kCount, 0.0f), want(kCount);
    for (unsigned int i = 0; i < kCount; ++i) {
      want[i] = i % kBlock > 0 ? in[i] + in[i - 1] : in[i];
    }
    if (racy) {
      host_runtime::launch<neighbour_sum_kernel<true>>(host_runtime::launch_mode::synchronising,
                                                       dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                       in.data(), out.data());
    } else {
      host_runtime::launch<neighbour_sum_kernel<false>>(host_runtime::launch_mode::synchronising,
                                                        dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                        in.data(), out.data());
    }
    check(racy ? "sum without a barrier" : "sum", racy, out, want);
  }
  return failures ? 1 : 0;
}

// Thread 0 sums a shared array of kBlock entries of which the block's threads write only the
// first 48: the rest were never written (zero in the default order, since nothing ever
// writes them), unless the race-free form clears them.
template <bool kRacy>
__global__ void partial_sum_kernel(const float* in, float* out) {
  __shared__ float part[kBlock];
  const unsigned int t = threadIdx.x;
  if (!kRacy) part[t] = 0.0f;
  if (!kRacy) __syncthreads();
  if (t < 48) part[t] = in[blockIdx.x * kBlock + t];
  __syncthreads();
  if (t == 0) {
    float s = 0.0f;
    for (unsigned int k = 0; k < kBlock; ++k) s += part[k];
    out[blockIdx.x] = s;
  }
}

// Dynamic shared memory read before it is written gives the fill pattern too.
__global__ void dynamic_unset_kernel(unsigned int* out) {
  const auto* words = static_cast<const unsigned int*>(host_runtime::dynamic_shared_memory());
  out[blockIdx.x * blockDim.x + threadIdx.x] = words[threadIdx.x];
}

int shared_read_before_written() {
  for (const bool racy : forms()) {
    const std::vector<float> in = ramp();
    std::vector<float> out(kBlocks, 0.0f), want(kBlocks, 0.0f);
    for (unsigned int b = 0; b < kBlocks; ++b) {
      for (unsigned int t = 0; t < 48; ++t) want[b] += in[b * kBlock + t];
    }
    if (racy) {
      host_runtime::launch<partial_sum_kernel<true>>(host_runtime::launch_mode::synchronising,
                                                     dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                     in.data(), out.data());
      if (perturbed()) {
        for (const float v : out) EXPECT(std::isnan(v), "a sum over unset entries is %g", v);
      }
    } else {
      host_runtime::launch<partial_sum_kernel<false>>(host_runtime::launch_mode::synchronising,
                                                      dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                      in.data(), out.data());
    }
    check(racy ? "sum over unset entries" : "sum over cleared entries", racy, out, want);
  }
  if (perturbed()) {
    std::vector<unsigned int> words(kBlocks * 32, 0);
    host_runtime::launch<dynamic_unset_kernel>(host_runtime::launch_mode::synchronising,
                                               dim3(kBlocks), dim3(32), 32 * sizeof(unsigned int),
                                               nullptr, words.data());
    for (const unsigned int w : words) {
      EXPECT(w == 0x7fa5a5a5u, "unwritten dynamic shared memory holds %08x", w);
    }
  }
  return failures ? 1 : 0;
}

// The line adjoint's block sum: warp sums by shuffles, one shared slot per warp, and warp 0
// adding the slots, which without the barrier it may read before the other warps wrote them.
// Even the default order runs warp 0 past its slots first, so only the race-free form's
// result is checked; the racy one is there for the race check.
template <bool kRacy>
__global__ void warp_total_kernel(const float* in, float* out) {
  __shared__ float warp_sums[32];
  const unsigned int t = threadIdx.x;
  const unsigned int lane = t & 31u;
  const unsigned int warp = t >> 5;
  float x = in[blockIdx.x * blockDim.x + t];
  for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
  if (lane == 0) warp_sums[warp] = x;
  if (!kRacy) __syncthreads();
  if (warp == 0) {
    x = lane < blockDim.x / 32 ? warp_sums[lane] : 0.0f;
    for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
    if (lane == 0) out[blockIdx.x] = x;
  }
}

int warp_sums_without_a_barrier() {
  for (const bool racy : forms()) {
    const std::vector<float> in = ramp();
    std::vector<float> out(kBlocks, 0.0f);
    if (racy) {
      host_runtime::launch<warp_total_kernel<true>>(host_runtime::launch_mode::synchronising,
                                                    dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                    in.data(), out.data());
      continue;
    }
    host_runtime::launch<warp_total_kernel<false>>(host_runtime::launch_mode::synchronising,
                                                   dim3(kBlocks), dim3(kBlock), 0, nullptr,
                                                   in.data(), out.data());
    for (unsigned int b = 0; b < kBlocks; ++b) {
      float want = 0.0f;  // the ramp's values are small integers plus a half: exact in any order
      for (unsigned int t = 0; t < kBlock; ++t) want += in[b * kBlock + t];
      EXPECT(out[b] == want, "block %u: sum %g, expected %g", b, out[b], want);
    }
  }
  return failures ? 1 : 0;
}

// Every block sees its own index once, and a grid's blocks do not run in index order.
__global__ void block_order_kernel(unsigned int* order, unsigned int* next) {
  order[atomicAdd(next, 1u)] = blockIdx.x;
}

int block_order() {
  std::vector<unsigned int> order(64, 0);
  unsigned int next = 0;
  host_runtime::launch<block_order_kernel>(host_runtime::launch_mode::plain, dim3(64), dim3(1), 0,
                                           nullptr, order.data(), &next);
  std::vector<unsigned int> seen(64, 0);
  bool in_order = true;
  for (unsigned int k = 0; k < 64; ++k) {
    ++seen[order[k]];
    in_order = in_order && order[k] == k;
  }
  for (unsigned int b = 0; b < 64; ++b) EXPECT(seen[b] == 1, "block %u ran %u times", b, seen[b]);
  EXPECT(in_order != perturbed(), "blocks ran %s index order", in_order ? "in" : "out of");
  return failures ? 1 : 0;
}

// Run with an unrecognised FDTD_HOST_SCHEDULE: every launch fails, naming the value.
int unknown_schedule() {
  std::string what;
  unsigned int next = 0;
  std::vector<unsigned int> order(4, 0);
  try {
    host_runtime::launch<block_order_kernel>(host_runtime::launch_mode::plain, dim3(4), dim3(1), 0,
                                             nullptr, order.data(), &next);
  } catch (const std::invalid_argument& e) {
    what = e.what();
  }
  EXPECT(what.find("FDTD_HOST_SCHEDULE=\"backwards\" is not a schedule") != std::string::npos,
         "the launch failed with \"%s\"", what.c_str());
  EXPECT(next == 0, "%u blocks ran", next);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const named_case cases[] = {
      {"neighbour-in-place", neighbour_in_place},
      {"missing-barrier", missing_barrier},
      {"shared-read-before-written", shared_read_before_written},
      {"block-order", block_order},
      {"unknown-schedule", unknown_schedule},
      {"warp-sums-without-a-barrier", warp_sums_without_a_barrier},
  };
  if (argc == 3 && (std::strcmp(argv[2], "racy") == 0 || std::strcmp(argv[2], "race-free") == 0)) {
    only_form = argv[2];
    argc = 2;
  }
  return run_named_case(argc, argv, cases);
}

// Tests of the host runtime layer: launch geometry, block barriers and shared memory, warp
// collectives against the CUDA definitions (computed here independently), atomics under
// parallel blocks, launch-configuration errors and the per-thread last error, and the
// errors raised by device code that misuses synchronisation, and the pool under concurrent
// launches, device errors on its helpers and fork.
#include "host_runtime/cuda_host.h"

#include "expect.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_runtime::launch_mode;

// Every launch goes through the compile-time form the kernel units use.
template <auto Kernel, typename... Args>
void plain(dim3 grid, dim3 block, Args&&... args) {
  host_runtime::launch<Kernel>(launch_mode::plain, grid, block, 0, nullptr,
                               std::forward<Args>(args)...);
}
template <auto Kernel, typename... Args>
void synced(dim3 grid, dim3 block, std::size_t shared_bytes, Args&&... args) {
  host_runtime::launch<Kernel>(launch_mode::synchronising, grid, block, shared_bytes, nullptr,
                               std::forward<Args>(args)...);
}

// Runs `f` and returns the message of the std::logic_error it throws ("" if none).
std::string logic_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  } catch (...) {
    return "<other exception>";
  }
  return "";
}

__device__ unsigned int linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
__device__ unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
__device__ unsigned long long linear_block() {
  return blockIdx.x + static_cast<unsigned long long>(gridDim.x) *
                          (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
}

// ---------------------------------------------------------------------------------------
// Launch geometry
// ---------------------------------------------------------------------------------------

// Counts each thread at the slot its coordinates name (a thread given wrong coordinates
// leaves one slot at zero and another at two) and flags coordinates out of range, or a
// 32-bit global x index that disagrees with the 64-bit one.
__global__ void count_visits_kernel(int* visits, unsigned int* coordinates_ok) {
  const unsigned long long id = linear_block() * block_threads() + linear_thread();
  ++visits[id];
  const unsigned int x32 = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned long long x64 =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const bool ok = threadIdx.x < blockDim.x && threadIdx.y < blockDim.y &&
                  threadIdx.z < blockDim.z && blockIdx.x < gridDim.x && blockIdx.y < gridDim.y &&
                  blockIdx.z < gridDim.z && x32 == x64;
  if (!ok) atomicAdd(coordinates_ok, 1u);
}

void every_thread_of_a_grid_runs_once() {
  struct shape {
    dim3 grid, block;
  };
  const shape shapes[] = {{dim3(4), dim3(256)},
                          {dim3(3, 5, 2), dim3(7, 3, 2)},
                          {dim3(1, 1, 9), dim3(1, 64, 1)},
                          {dim3(2, 2, 2), dim3(32, 32, 1)}};
  for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
    for (const shape& s : shapes) {
      const std::size_t n = static_cast<std::size_t>(s.grid.x) * s.grid.y * s.grid.z * s.block.x *
                            s.block.y * s.block.z;
      std::vector<int> visits(n, 0);
      unsigned int bad = 0;
      host_runtime::launch<count_visits_kernel>(mode, s.grid, s.block, 0, nullptr, visits.data(),
                                                &bad);
      EXPECT(cudaGetLastError() == cudaSuccess, "grid %u,%u,%u", s.grid.x, s.grid.y, s.grid.z);
      std::size_t wrong = 0;
      for (int v : visits) wrong += v != 1;
      EXPECT(wrong == 0 && bad == 0,
             "grid (%u,%u,%u) block (%u,%u,%u) mode %d: %zu threads "
             "not run exactly once, %u bad coordinates",
             s.grid.x, s.grid.y, s.grid.z, s.block.x, s.block.y, s.block.z, static_cast<int>(mode),
             wrong, bad);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Block barriers and shared memory
// ---------------------------------------------------------------------------------------

// Pairwise tree sum over any block size; every level reads, passes a barrier, then writes,
// so a barrier that does not hold every thread gives a wrong sum.
__device__ void tree_sum(long long* partial, unsigned int t, unsigned int threads) {
  for (unsigned int h = 1; h < threads; h <<= 1) {
    const bool adds = t % (2 * h) == 0 && t + h < threads;
    const long long v = adds ? partial[t + h] : 0;
    __syncthreads();
    if (adds) partial[t] += v;
    __syncthreads();
  }
}

__global__ void block_sum_static_kernel(const long long* in, long long* out, long long n) {
  __shared__ long long partial[1024];
  const unsigned int t = linear_thread();
  const long long i = static_cast<long long>(linear_block() * block_threads() + t);
  partial[t] = i < n ? in[i] : 0;
  __syncthreads();
  tree_sum(partial, t, block_threads());
  if (t == 0) out[linear_block()] = partial[0];
}

__global__ void block_sum_dynamic_kernel(const long long* in, long long* out, long long n) {
  long long* partial = static_cast<long long*>(host_runtime::dynamic_shared_memory());
  const unsigned int t = linear_thread();
  const long long i = static_cast<long long>(linear_block() * block_threads() + t);
  partial[t] = i < n ? in[i] : 0;
  __syncthreads();
  tree_sum(partial, t, block_threads());
  if (t == 0) out[linear_block()] = partial[0];
}

void block_reduction_with_shared_memory_and_barriers() {
  struct shape {
    dim3 grid, block;
  };
  // The first and third grids are just large enough to be shared with helpers.
  const shape shapes[] = {{dim3(9), dim3(256)},
                          {dim3(5, 3), dim3(8, 4, 3)},
                          {dim3(2), dim3(1024)},
                          {dim3(11), dim3(7)},
                          {dim3(2, 2, 2), dim3(33, 2, 1)}};
  for (int dynamic = 0; dynamic < 2; ++dynamic) {
    for (const shape& s : shapes) {
      const unsigned int threads = s.block.x * s.block.y * s.block.z;
      const std::size_t blocks = static_cast<std::size_t>(s.grid.x) * s.grid.y * s.grid.z;
      const long long n = static_cast<long long>(blocks * threads) - 3;  // a ragged tail
      std::vector<long long> in(static_cast<std::size_t>(n));
      for (long long i = 0; i < n; ++i) in[i] = (i * 7919) % 1001 - 500;
      std::vector<long long> out(blocks, -1);
      if (dynamic) {
        synced<block_sum_dynamic_kernel>(s.grid, s.block, threads * sizeof(long long), in.data(),
                                         out.data(), n);
      } else {
        synced<block_sum_static_kernel>(s.grid, s.block, 0, in.data(), out.data(), n);
      }
      EXPECT(cudaGetLastError() == cudaSuccess, "launch");
      for (std::size_t b = 0; b < blocks; ++b) {
        long long expected = 0;
        for (std::size_t t = 0; t < threads; ++t) {
          const std::size_t i = b * threads + t;
          if (i < static_cast<std::size_t>(n)) expected += in[i];
        }
        EXPECT(out[b] == expected, "block (%u,%u,%u) %s shared, block %zu: %lld != %lld", s.block.x,
               s.block.y, s.block.z, dynamic ? "dynamic" : "static", b, out[b], expected);
      }
    }
  }
}

__global__ void dynamic_shared_pointer_kernel(unsigned long long* address) {
  if (linear_thread() == 0) {
    address[linear_block()] =
        reinterpret_cast<unsigned long long>(host_runtime::dynamic_shared_memory());
  }
}

void dynamic_shared_memory_is_aligned_and_absent_when_not_asked() {
  for (const std::size_t bytes :
       {std::size_t{0}, std::size_t{4}, std::size_t{1000}, std::size_t{48 * 1024}}) {
    std::vector<unsigned long long> address(16, 1);
    synced<dynamic_shared_pointer_kernel>(dim3(16), dim3(4), bytes, address.data());
    for (unsigned long long a : address) {
      if (bytes == 0) {
        EXPECT(a == 0, "no dynamic shared memory asked, got %llx", a);
      } else {
        EXPECT(a != 0 && a % alignof(std::max_align_t) == 0, "%zu bytes at %llx", bytes, a);
      }
    }
  }
}

// Predicate patterns over the linear thread id of a block.
enum class pattern { none, all, first, last, every_third, lower_half };
bool pattern_holds(pattern p, unsigned int t, unsigned int threads) {
  switch (p) {
    case pattern::none: return false;
    case pattern::all: return true;
    case pattern::first: return t == 0;
    case pattern::last: return t == threads - 1;
    case pattern::every_third: return t % 3 == 0;
    case pattern::lower_half: return t < threads / 2;
  }
  return false;
}

__global__ void barrier_votes_kernel(pattern p, int* count, int* all, int* any) {
  const unsigned int t = linear_thread();
  const unsigned int b = static_cast<unsigned int>(linear_block()) * block_threads() + t;
  const int predicate = pattern_holds(p, t, block_threads()) ? 3 : 0;  // any nonzero value
  count[b] = __syncthreads_count(predicate);
  all[b] = __syncthreads_and(predicate);
  any[b] = __syncthreads_or(predicate);
}

void syncthreads_count_and_or() {
  const pattern patterns[] = {pattern::none, pattern::all,         pattern::first,
                              pattern::last, pattern::every_third, pattern::lower_half};
  const dim3 blocks[] = {dim3(256), dim3(16, 5), dim3(1), dim3(1024)};
  for (const dim3 block : blocks) {
    const unsigned int threads = block.x * block.y * block.z;
    for (const pattern p : patterns) {
      const std::size_t n = 2 * static_cast<std::size_t>(threads);
      std::vector<int> count(n, -1), all(n, -1), any(n, -1);
      synced<barrier_votes_kernel>(dim3(2), block, 0, p, count.data(), all.data(), any.data());
      int expected = 0;
      for (unsigned int t = 0; t < threads; ++t) expected += pattern_holds(p, t, threads);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT(count[i] == expected && all[i] == (expected == static_cast<int>(threads)) &&
                   any[i] == (expected > 0),
               "block of %u, pattern %d, thread %zu: count %d and %d or %d (expected count %d)",
               threads, static_cast<int>(p), i, count[i], all[i], any[i], expected);
      }
    }
  }
}

__global__ void syncwarp_exchange_kernel(int* out) {
  __shared__ int slot[64];
  const unsigned int t = linear_thread();
  slot[t] = static_cast<int>(t) * 10;
  __syncwarp();
  out[t] = slot[t ^ 1];
  __syncwarp(0xffffffffu);
  slot[t] = -1;  // must not be seen by the read above
}

void syncwarp_orders_shared_memory_within_a_warp() {
  std::vector<int> out(64, 0);
  synced<syncwarp_exchange_kernel>(dim3(1), dim3(64), 0, out.data());
  for (unsigned int t = 0; t < 64; ++t) {
    EXPECT(out[t] == static_cast<int>(t ^ 1) * 10, "thread %u read %d", t, out[t]);
  }
}

// ---------------------------------------------------------------------------------------
// Warp shuffles
// ---------------------------------------------------------------------------------------

enum class shuffle { idx, up, down, xor_ };

struct shuffle_case {
  shuffle kind;
  unsigned int mask;
  int arg;
  int width;
};

// Every thread of the block holds three values derived from its linear id; lanes named by
// the mask exchange them with one shuffle per type.
__device__ int int_value(unsigned int t) { return static_cast<int>(t * 7 + 100); }
__device__ float float_value(unsigned int t) { return static_cast<float>(t) * 0.5f - 3.25f; }
__device__ double double_value(unsigned int t) { return 1e300 / (t + 1.0) + t; }

template <typename T>
__device__ T shuffled(const shuffle_case& c, T v) {
  switch (c.kind) {
    case shuffle::idx: return __shfl_sync(c.mask, v, c.arg, c.width);
    case shuffle::up: return __shfl_up_sync(c.mask, v, static_cast<unsigned int>(c.arg), c.width);
    case shuffle::down:
      return __shfl_down_sync(c.mask, v, static_cast<unsigned int>(c.arg), c.width);
    case shuffle::xor_: return __shfl_xor_sync(c.mask, v, c.arg, c.width);
  }
  return v;
}

__global__ void shuffle_kernel(shuffle_case c, unsigned int live, int* ints, float* floats,
                               double* doubles) {
  const unsigned int t = linear_thread();
  if (t >= live) return;  // threads that leave before the shuffle
  if (!((c.mask >> (t % 32)) & 1u)) return;
  const unsigned int g = static_cast<unsigned int>(linear_block()) * block_threads() + t;
  ints[g] = shuffled(c, int_value(g));
  floats[g] = shuffled(c, float_value(g));
  doubles[g] = shuffled(c, double_value(g));
}

// The CUDA definition of the source lane, written from the programming guide: sub-warps of
// `width` lanes; idx reads lane arg mod width of the caller's sub-warp; up and down shift
// within the sub-warp and keep the caller's value where the source would leave it; xor may
// read earlier sub-warps but a source in a later one keeps the caller's value.
unsigned int cuda_source_lane(const shuffle_case& c, unsigned int lane) {
  const unsigned int w = static_cast<unsigned int>(c.width);
  const unsigned int base = lane / w * w;
  const unsigned int pos = lane - base;
  switch (c.kind) {
    case shuffle::idx: {
      const int m = ((c.arg % c.width) + c.width) % c.width;
      return base + static_cast<unsigned int>(m);
    }
    case shuffle::up: return pos >= static_cast<unsigned int>(c.arg) ? lane - c.arg : lane;
    case shuffle::down: return pos + c.arg < w ? lane + c.arg : lane;
    case shuffle::xor_: {
      const unsigned int src = lane ^ static_cast<unsigned int>(c.arg);
      return src < base + w ? src : lane;
    }
  }
  return lane;
}

void shuffles_match_the_cuda_definitions() {
  const unsigned int masks[] = {0xffffffffu, 0x0000ffffu, 0x00ff00ffu, 0xaaaaaaaau, 0x80000001u};
  const shuffle kinds[] = {shuffle::idx, shuffle::up, shuffle::down, shuffle::xor_};
  const int idx_args[] = {0, 1, 5, 7, 15, 31, -1, -9, 37, 100};
  const int shift_args[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31};
  // (block, live threads): two full warps; a partial last warp; threads that left early.
  const unsigned int blocks[][2] = {{64, 64}, {80, 80}, {96, 75}};
  int compared = 0;
  for (const auto& bl : blocks) {
    const unsigned int threads = bl[0], live = bl[1];
    for (const shuffle kind : kinds) {
      for (const int width : {32, 16, 8}) {
        for (const unsigned int mask : masks) {
          for (const int arg : kind == shuffle::idx ? idx_args : shift_args) {
            const shuffle_case c{kind, mask, arg, width};
            std::vector<int> ints(2 * threads, -7);
            std::vector<float> floats(2 * threads, -7.0f);
            std::vector<double> doubles(2 * threads, -7.0);
            synced<shuffle_kernel>(dim3(2), dim3(threads), 0, c, live, ints.data(), floats.data(),
                                   doubles.data());
            for (unsigned int g = 0; g < 2 * threads; ++g) {
              const unsigned int t = g % threads, lane = t % 32, warp_base = g - lane;
              const bool calls = t < live && ((mask >> lane) & 1u);
              if (!calls) {
                EXPECT(ints[g] == -7, "thread %u that did not shuffle was written", g);
                continue;
              }
              const unsigned int src_lane = cuda_source_lane(c, lane);
              const unsigned int src = warp_base + src_lane;
              // A source lane that does not take part has an undefined value.
              if (t - lane + src_lane >= live || !((mask >> src_lane) & 1u)) continue;
              ++compared;
              EXPECT(ints[g] == int_value(src) && floats[g] == float_value(src) &&
                         doubles[g] == double_value(src),
                     "kind %d width %d mask %08x arg %d block %u/%u: thread %u got %d, "
                     "expected lane %u's %d",
                     static_cast<int>(kind), width, mask, arg, threads, live, g, ints[g], src_lane,
                     int_value(src));
            }
          }
        }
      }
    }
  }
  EXPECT(compared > 50000, "only %d defined shuffle results compared", compared);
}

// A warp sum by shuffle-down and one by xor butterfly, as kernels write them.
__global__ void warp_sum_kernel(const float* in, float* down_sum, float* xor_sum) {
  const unsigned int t = linear_thread();
  float a = in[t], b = in[t];
  for (int off = 16; off > 0; off /= 2) {
    a += __shfl_down_sync(0xffffffffu, a, off);
    b += __shfl_xor_sync(0xffffffffu, b, off);
  }
  if (t % 32 == 0) down_sum[t / 32] = a;
  xor_sum[t] = b;
}

void warp_sums_by_shuffle() {
  std::vector<float> in(128);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 19);
  std::vector<float> down(4, -1), bfly(128, -1);
  synced<warp_sum_kernel>(dim3(1), dim3(128), 0, in.data(), down.data(), bfly.data());
  for (int w = 0; w < 4; ++w) {
    float expected = 0;
    for (int l = 0; l < 32; ++l) expected += in[w * 32 + l];
    EXPECT(down[w] == expected, "warp %d down sum %g != %g", w, down[w], expected);
    for (int l = 0; l < 32; ++l) {
      EXPECT(bfly[w * 32 + l] == expected, "warp %d lane %d xor sum %g", w, l, bfly[w * 32 + l]);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Votes, match and __activemask
// ---------------------------------------------------------------------------------------

enum class key { lane_mod_3, lane_div_8, constant, high_bits };
__device__ unsigned long long key_value(key k, unsigned int t) {
  switch (k) {
    case key::lane_mod_3: return t % 3;
    case key::lane_div_8: return (t % 32) / 8;
    case key::constant: return 7;
    case key::high_bits: return (static_cast<unsigned long long>(t % 2) << 40) | 5;
  }
  return 0;
}

struct vote_results {
  unsigned int ballot, active, match_any, match_all;
  int any, all, match_pred;
};

__global__ void votes_kernel(pattern p, key k, unsigned int mask, unsigned int live,
                             vote_results* out) {
  const unsigned int t = linear_thread();
  if (t >= live) return;  // threads that return early
  vote_results& r = out[linear_block() * block_threads() + t];
  r.active = __activemask();
  const unsigned int lane = t % 32;
  if (!((mask >> lane) & 1u)) return;
  const int predicate = pattern_holds(p, t, live) ? 5 : 0;
  r.ballot = __ballot_sync(mask, predicate);
  r.any = __any_sync(mask, predicate);
  r.all = __all_sync(mask, predicate);
  r.match_any = __match_any_sync(mask, key_value(k, t));
  r.match_all = __match_all_sync(mask, key_value(k, t), &r.match_pred);
}

void votes_and_match_over_partial_warps() {
  const pattern patterns[] = {pattern::none, pattern::all,         pattern::first,
                              pattern::last, pattern::every_third, pattern::lower_half};
  const key keys[] = {key::lane_mod_3, key::lane_div_8, key::constant, key::high_bits};
  const unsigned int masks[] = {0xffffffffu, 0x0f0f0f0fu, 0x0000fffeu};
  // (block, live threads): full warps; a 2-D block whose last warp has 16 lanes; early
  // returns leaving 6 lanes of the last warp; early returns inside the first warp.
  const dim3 blocks[] = {dim3(64), dim3(16, 5), dim3(16, 5), dim3(32)};
  const unsigned int lives[] = {64, 80, 70, 13};
  for (int b = 0; b < 4; ++b) {
    const unsigned int threads = blocks[b].x * blocks[b].y, live = lives[b];
    for (const unsigned int mask : masks) {
      for (const pattern p : patterns) {
        for (const key k : keys) {
          std::vector<vote_results> out(2 * threads, vote_results{1, 1, 1, 1, 9, 9, 9});
          synced<votes_kernel>(dim3(2), blocks[b], 0, p, k, mask, live, out.data());
          for (unsigned int i = 0; i < 2 * threads; ++i) {
            const unsigned int t = i % threads, lane = t % 32, base = t - lane;
            if (t >= live) continue;
            unsigned int participants = 0, ballot = 0, same = 0, active = 0;
            for (unsigned int l = 0; l < 32; ++l) {
              const unsigned int u = base + l;
              if (u < live) active |= 1u << l;
              if (u >= live || !((mask >> l) & 1u)) continue;
              participants |= 1u << l;
              if (pattern_holds(p, u, live)) ballot |= 1u << l;
              if (key_value(k, u) == key_value(k, t)) same |= 1u << l;
            }
            // Lanes that left take no part: the values of the lanes still running decide.
            bool all_same = true;
            const unsigned long long first = key_value(k, base + __builtin_ctz(participants));
            for (unsigned int l = 0; l < 32; ++l) {
              if (((participants >> l) & 1u) && key_value(k, base + l) != first) all_same = false;
            }
            const vote_results& r = out[i];
            EXPECT(r.active == active,
                   "block %u live %u thread %u: __activemask %08x, "
                   "expected %08x",
                   threads, live, t, r.active, active);
            if (!((mask >> lane) & 1u)) continue;
            EXPECT(
                r.ballot == ballot && r.any == (ballot != 0) && r.all == (ballot == participants),
                "block %u live %u mask %08x pattern %d thread %u: ballot %08x any %d all %d, "
                "expected ballot %08x",
                threads, live, mask, static_cast<int>(p), t, r.ballot, r.any, r.all, ballot);
            EXPECT(r.match_any == same && r.match_all == (all_same ? mask : 0u) &&
                       r.match_pred == (all_same ? 1 : 0),
                   "block %u live %u mask %08x key %d thread %u: match_any %08x (expected "
                   "%08x) match_all %08x pred %d",
                   threads, live, mask, static_cast<int>(k), t, r.match_any, same, r.match_all,
                   r.match_pred);
          }
        }
      }
    }
  }
}

// The warp-aggregation idiom: the lanes still running agree on a mask and group by key.
__global__ void aggregate_kernel(const int* keys, int n, float* sums) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const unsigned int active = __activemask();
  const unsigned int group = __match_any_sync(active, keys[i]);
  const int leader = __ffs(static_cast<int>(group)) - 1;
  const float total = static_cast<float>(__popc(group));
  if (static_cast<int>(threadIdx.x % 32) == leader) atomicAdd(&sums[keys[i]], total);
}

void warp_aggregated_atomics_after_early_return() {
  const int n = 1000;  // the last warp of the last block is partial
  std::vector<int> keys(n);
  for (int i = 0; i < n; ++i) keys[i] = (i * i) % 5;
  std::vector<float> sums(5, 0.0f);
  synced<aggregate_kernel>(dim3((n + 255) / 256), dim3(256), 0, keys.data(), n, sums.data());
  for (int k = 0; k < 5; ++k) {
    int expected = 0;
    for (int i = 0; i < n; ++i) expected += keys[i] == k;
    EXPECT(sums[k] == static_cast<float>(expected), "key %d: %g != %d", k, sums[k], expected);
  }
}

// ---------------------------------------------------------------------------------------
// Atomics under parallel blocks
// ---------------------------------------------------------------------------------------

// Below (Inline and pooled grids): a block's host thread recorded, and a launch that then
// runs on at least two host threads however they are scheduled.
void arm_hold_for_a_second_thread();
void record_host_thread(unsigned long long* host_thread);

__global__ void atomic_sums_kernel(float* f, double* d, int* i, unsigned long long* u,
                                   unsigned long long* host_thread) {
  const unsigned long long t = linear_block() * block_threads() + linear_thread();
  atomicAdd(&f[t % 3], static_cast<float>(t % 5) - 1.0f);  // small integers: exact
  atomicAdd(&d[t % 2], static_cast<double>(t));            // sums below 2^53: exact
  atomicAdd(&i[0], 1);
  atomicAdd(&u[0], t);
  if (linear_thread() == 0) record_host_thread(host_thread);
}

void atomics_from_parallel_blocks_are_exact() {
  const unsigned int blocks = 2048, threads = 128;
  const unsigned long long n = static_cast<unsigned long long>(blocks) * threads;
  for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
    std::vector<float> f(3, 0.0f);
    std::vector<double> d(2, 0.0);
    int count = 0;
    unsigned long long total = 0;
    std::vector<unsigned long long> host_thread(blocks, 0);
    // On a loaded machine the caller could otherwise run every block before a helper wakes
    // (seen: "all 2048 blocks ran on one host thread").
    if (host_runtime::host_threads() > 1) arm_hold_for_a_second_thread();
    host_runtime::launch<atomic_sums_kernel>(mode, dim3(blocks), dim3(threads), 0, nullptr,
                                             f.data(), d.data(), &count, &total,
                                             host_thread.data());
    double ef[3] = {0, 0, 0}, ed[2] = {0, 0};
    for (unsigned long long t = 0; t < n; ++t) {
      ef[t % 3] += static_cast<double>(t % 5) - 1.0;
      ed[t % 2] += static_cast<double>(t);
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT(f[k] == static_cast<float>(ef[k]), "mode %d float cell %d: %.1f != %.1f",
             static_cast<int>(mode), k, f[k], ef[k]);
    }
    for (int k = 0; k < 2; ++k) {
      EXPECT(d[k] == ed[k], "mode %d double cell %d: %.1f != %.1f", static_cast<int>(mode), k, d[k],
             ed[k]);
    }
    EXPECT(count == static_cast<int>(n) && total == n * (n - 1) / 2, "integer atomics: %d, %llu",
           count, total);
    const std::set<unsigned long long> workers(host_thread.begin(), host_thread.end());
    if (host_runtime::host_threads() > 1) {
      EXPECT(workers.size() > 1, "mode %d: all %u blocks ran on one host thread",
             static_cast<int>(mode), blocks);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Launch-configuration errors and the last error
// ---------------------------------------------------------------------------------------

// Every thread marks the launch as run; an atomic store, as the blocks of a pooled grid run at
// once.
__global__ void mark_kernel(int* ran) {
  std::atomic_ref<int>(*ran).store(1, std::memory_order_relaxed);
}

struct config_case {
  const char* name;
  dim3 grid, block;
  std::size_t shared_bytes;
  cudaError_t expected;
};

void launch_configuration_errors_set_the_last_error() {
  const config_case cases[] = {
      {"grid.x = 0", dim3(0, 1, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid.y = 0", dim3(1, 0, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid.z = 0", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"block.x = 0", dim3(1), dim3(0, 1, 1), 0, cudaErrorInvalidConfiguration},
      {"block.y = 0", dim3(1), dim3(1, 0, 1), 0, cudaErrorInvalidConfiguration},
      {"block.z = 0", dim3(1), dim3(1, 1, 0), 0, cudaErrorInvalidConfiguration},
      {"1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"33 x 32 threads", dim3(1), dim3(33, 32), 0, cudaErrorInvalidConfiguration},
      {"16 x 16 x 8 threads", dim3(1), dim3(16, 16, 8), 0, cudaErrorInvalidConfiguration},
      {"block.x = 2048", dim3(1), dim3(2048), 0, cudaErrorInvalidConfiguration},
      {"block.y = 1025", dim3(1), dim3(1, 1025), 0, cudaErrorInvalidConfiguration},
      {"block.z = 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"grid.y = 65536", dim3(1, 65536, 1), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"grid.z = 65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"grid.x = 2^31", dim3(2147483648u), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"48 KiB + 1 shared", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
      {"block 1024", dim3(2), dim3(1024), 0, cudaSuccess},
      {"block.y = 1024", dim3(1), dim3(1, 1024), 0, cudaSuccess},
      {"block.z = 64", dim3(1), dim3(16, 1, 64), 0, cudaSuccess},
      {"grid.y = 65535", dim3(1, 65535, 1), dim3(1), 0, cudaSuccess},
      {"grid.z = 65535", dim3(1, 1, 65535), dim3(1), 0, cudaSuccess},
      {"48 KiB shared", dim3(1), dim3(32), 48 * 1024, cudaSuccess},
  };
  EXPECT(cudaGetLastError() == cudaSuccess, "a clean start");
  for (const config_case& c : cases) {
    for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
      int ran = 0;
      host_runtime::launch<mark_kernel>(mode, c.grid, c.block, c.shared_bytes, nullptr, &ran);
      EXPECT(ran == (c.expected == cudaSuccess), "%s: kernel ran %d", c.name, ran);
      EXPECT(cudaPeekAtLastError() == c.expected && cudaPeekAtLastError() == c.expected,
             "%s: peek gives %d twice", c.name, static_cast<int>(c.expected));
      EXPECT(cudaGetLastError() == c.expected, "%s: get gives the error", c.name);
      EXPECT(cudaGetLastError() == cudaSuccess && cudaPeekAtLastError() == cudaSuccess,
             "%s: get cleared the error", c.name);
    }
  }
  // The error stays until it is read: a good launch after a bad one does not clear it.
  int ran = 0;
  plain<mark_kernel>(dim3(0), dim3(1), &ran);
  plain<mark_kernel>(dim3(1), dim3(1), &ran);
  EXPECT(ran == 1 && cudaGetLastError() == cudaErrorInvalidConfiguration, "sticky error");
  // The last error belongs to the host thread that launched.
  plain<mark_kernel>(dim3(1), dim3(0), &ran);
  cudaError_t seen_elsewhere = cudaErrorLaunchFailure;
  std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
  EXPECT(seen_elsewhere == cudaSuccess, "another thread saw error %d",
         static_cast<int>(seen_elsewhere));
  EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration, "own error kept");

  EXPECT(std::string(cudaGetErrorString(cudaErrorInvalidConfiguration)) ==
                 "invalid configuration argument" &&
             std::string(cudaGetErrorString(cudaErrorInvalidValue)) == "invalid argument",
         "error strings");
  char* message = nullptr;
  host_runtime::torch_c10_cuda_check_msg(cudaErrorInvalidConfiguration, "f.cu", "f", 3, true,
                                         &message);
  EXPECT(message != nullptr &&
             std::string(message).rfind("CUDA error: invalid configuration argument\n", 0) == 0,
         "check message %s", message ? message : "(null)");
  host_runtime::torch_c10_cuda_free_error_msg(message);
  message = nullptr;
  host_runtime::torch_c10_cuda_check_msg(cudaSuccess, "f.cu", "f", 3, true, &message);
  EXPECT(message == nullptr, "no message for success");
}

// ---------------------------------------------------------------------------------------
// Misuse: synchronisation in a plain launch, collectives that can never complete
// ---------------------------------------------------------------------------------------

template <int Op>
__global__ void one_collective_kernel(int* out) {
  int pred = 0;
  switch (Op) {
    case 0: __syncthreads(); break;
    case 1: out[0] = __syncthreads_count(1); break;
    case 2: out[0] = __syncthreads_and(1); break;
    case 3: out[0] = __syncthreads_or(1); break;
    case 4: __syncwarp(); break;
    case 5: out[0] = static_cast<int>(__activemask()); break;
    case 6: out[0] = static_cast<int>(__ballot_sync(0xffffffffu, 1)); break;
    case 7: out[0] = __any_sync(0xffffffffu, 1); break;
    case 8: out[0] = __all_sync(0xffffffffu, 1); break;
    case 9: out[0] = __shfl_sync(0xffffffffu, 1, 0); break;
    case 10: out[0] = __shfl_up_sync(0xffffffffu, 1, 1); break;
    case 11: out[0] = __shfl_down_sync(0xffffffffu, 1, 1); break;
    case 12: out[0] = __shfl_xor_sync(0xffffffffu, 1, 1); break;
    case 13: out[0] = static_cast<int>(__match_any_sync(0xffffffffu, 1)); break;
    case 14: out[0] = static_cast<int>(__match_all_sync(0xffffffffu, 1, &pred)); break;
  }
}

// A launch of blocks of 64 threads of a kernel taking one int pointer, instantiated per
// kernel so that the tables of misbehaving kernels below launch through the compile-time form.
using int_kernel_launch = void (*)(launch_mode mode, dim3 grid, int* out);
template <auto Kernel>
void launch_64_threads(launch_mode mode, dim3 grid, int* out) {
  host_runtime::launch<Kernel>(mode, grid, dim3(64), 0, nullptr, out);
}

void synchronisation_in_a_plain_launch_is_an_error() {
  struct misuse {
    const char* intrinsic;
    int_kernel_launch launch;
  };
  const misuse cases[] = {
      {"__syncthreads", launch_64_threads<one_collective_kernel<0>>},
      {"__syncthreads_count", launch_64_threads<one_collective_kernel<1>>},
      {"__syncthreads_and", launch_64_threads<one_collective_kernel<2>>},
      {"__syncthreads_or", launch_64_threads<one_collective_kernel<3>>},
      {"__syncwarp", launch_64_threads<one_collective_kernel<4>>},
      {"__activemask", launch_64_threads<one_collective_kernel<5>>},
      {"__ballot_sync", launch_64_threads<one_collective_kernel<6>>},
      {"__any_sync", launch_64_threads<one_collective_kernel<7>>},
      {"__all_sync", launch_64_threads<one_collective_kernel<8>>},
      {"a warp shuffle", launch_64_threads<one_collective_kernel<9>>},
      {"a warp shuffle", launch_64_threads<one_collective_kernel<10>>},
      {"a warp shuffle", launch_64_threads<one_collective_kernel<11>>},
      {"a warp shuffle", launch_64_threads<one_collective_kernel<12>>},
      {"__match_any_sync", launch_64_threads<one_collective_kernel<13>>},
      {"__match_all_sync", launch_64_threads<one_collective_kernel<14>>},
  };
  for (const misuse& m : cases) {
    for (const dim3 grid : {dim3(1), dim3(64), dim3(1024)}) {  // inline, inline, pooled
      int out = 0;
      const std::string what = logic_error_of([&] { m.launch(launch_mode::plain, grid, &out); });
      EXPECT(what.rfind(m.intrinsic, 0) == 0 &&
                 what.find("launch_synchronising_kernel") != std::string::npos,
             "%s in a plain launch of %u blocks: \"%s\"", m.intrinsic, grid.x, what.c_str());
    }
    // The same kernel is fine when launched for synchronisation.
    int out = 0;
    EXPECT(logic_error_of([&] { m.launch(launch_mode::synchronising, dim3(2), &out); }).empty(),
           "%s in a synchronising launch", m.intrinsic);
  }
  // Outside any kernel.
  EXPECT(!logic_error_of([] { __syncthreads(); }).empty(), "__syncthreads on the host");
  EXPECT(cudaGetLastError() == cudaSuccess, "device errors are not launch errors");
}

// Kernels whose threads wait at something that can never complete.
__global__ void barrier_against_shuffle_kernel(int* out) {
  const unsigned int t = linear_thread();
  if (t < 16) {
    out[t] = __shfl_sync(0xffffffffu, static_cast<int>(t), 20);  // lanes 16..31 never come
  } else {
    __syncthreads();
  }
}
__global__ void different_collectives_kernel(int* out) {
  const unsigned int t = linear_thread();
  if (t % 2 == 0) {
    out[t] = static_cast<int>(__ballot_sync(0xffffffffu, 1));
  } else {
    out[t] = __any_sync(0xffffffffu, 1);
  }
}
__global__ void mismatched_masks_kernel(int* out) {
  const unsigned int t = linear_thread();
  if (t < 3) out[t] = __shfl_sync(t == 0 ? 0x3u : 0x7u, 1, 0);
}
__global__ void syncwarp_against_barrier_kernel(int* out) {
  const unsigned int t = linear_thread();
  if (t == 0) {
    __syncwarp();
  } else {
    __syncthreads();
  }
  out[t] = 1;
}
__global__ void bad_width_kernel(int* out) {
  out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0, 12);
}
__global__ void mask_without_caller_kernel(int* out) {
  out[threadIdx.x] = static_cast<int>(__ballot_sync(1u << ((threadIdx.x + 1) % 32), 1));
}

void collectives_that_cannot_complete_raise() {
  struct stuck {
    const char* name;
    int_kernel_launch launch;
    const char* message_part;
  };
  const stuck cases[] = {
      {"shuffle naming lanes held at a barrier", launch_64_threads<barrier_against_shuffle_kernel>,
       "never complete"},
      {"lanes at different collectives", launch_64_threads<different_collectives_kernel>,
       "never complete"},
      {"mismatched masks", launch_64_threads<mismatched_masks_kernel>, "never complete"},
      {"__syncwarp against a barrier", launch_64_threads<syncwarp_against_barrier_kernel>,
       "never complete"},
      {"shuffle width 12", launch_64_threads<bad_width_kernel>, "power of two"},
      {"mask without the caller", launch_64_threads<mask_without_caller_kernel>,
       "must name the calling lane"},
  };
  std::vector<int> out(256, 0);
  for (const stuck& s : cases) {
    for (const dim3 grid : {dim3(1), dim3(16), dim3(256)}) {  // inline, inline, pooled
      const std::string what =
          logic_error_of([&] { s.launch(launch_mode::synchronising, grid, out.data()); });
      EXPECT(what.find(s.message_part) != std::string::npos, "%s (%u blocks): \"%s\"", s.name,
             grid.x, what.c_str());
    }
  }
  // The workers and their fiber stacks are still usable afterwards.
  block_reduction_with_shared_memory_and_barriers();
}

// An exception thrown by one device thread ends the launch and reaches the caller.
__global__ void throwing_kernel(int* out) {
  const unsigned int t = linear_thread();
  __syncthreads();
  if (blockIdx.x == 3 && t == 17) throw std::runtime_error("device thread failed");
  out[t] = 1;
}

void exceptions_from_device_code_reach_the_caller() {
  std::vector<int> out(64, 0);
  std::string what;
  try {
    synced<throwing_kernel>(dim3(8), dim3(64), 0, out.data());
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT(what == "device thread failed", "got \"%s\"", what.c_str());
}

// ---------------------------------------------------------------------------------------
// Thread coordinates in block loops compiled per kernel
// ---------------------------------------------------------------------------------------

void every_thread_sees_its_coordinates_in_narrow_and_wide_grids() {
  struct shape {
    const char* name;
    dim3 grid, block;
  };
  // Block loops take one path for grids narrower than 2^21 blocks along x and another for
  // wider ones; rows of a block must each start again at threadIdx.x = 0.
  const shape shapes[] = {{"narrow, several rows and planes", dim3(3, 2, 2), dim3(33, 3, 2)},
                          {"narrow, one full-width row", dim3(2), dim3(1024)},
                          {"at the width bound", dim3((1u << 21) - 1), dim3(2)},
                          {"wider than the bound", dim3((1u << 21) + 5), dim3(2)}};
  for (const shape& s : shapes) {
    const std::size_t threads = static_cast<std::size_t>(s.grid.x) * s.grid.y * s.grid.z *
                                s.block.x * s.block.y * s.block.z;
    std::vector<int> visits(threads, 0);
    unsigned int bad = 0;
    // Through the compile-time form, whose block loops are the ones with the two paths.
    host_runtime::launch<count_visits_kernel>(launch_mode::plain, s.grid, s.block, 0, nullptr,
                                              visits.data(), &bad);
    EXPECT(cudaGetLastError() == cudaSuccess, "%s", s.name);
    std::size_t wrong = 0;
    for (const int v : visits) wrong += v != 1;
    EXPECT(wrong == 0 && bad == 0, "%s: %zu threads not run exactly once, %u bad coordinates",
           s.name, wrong, bad);
  }
}

// ---------------------------------------------------------------------------------------
// Inline and pooled grids, helpers between launches, the pool size
// ---------------------------------------------------------------------------------------

unsigned long long this_host_thread() {
  return std::hash<std::thread::id>()(std::this_thread::get_id());
}

// Whether a pooled grid runs on more than one host thread must not depend on how threads
// are scheduled: on a loaded machine the caller can finish every block before a helper
// wakes, or helpers can take every block before the caller starts. A test arms
// `hold_first_thread` before such a launch: the first host thread to start a block then
// waits in it (up to 10 s) until a block has started on another host thread, which finds
// the other blocks still free.
std::atomic<bool> hold_first_thread{false};
std::atomic<unsigned long long> first_block_thread{0};
std::atomic<bool> second_thread_started{false};

void arm_hold_for_a_second_thread() {
  first_block_thread = 0;
  second_thread_started = false;
  hold_first_thread = true;
}

// Records the block's host thread; see hold_first_thread.
void record_host_thread(unsigned long long* host_thread) {
  const unsigned long long me = this_host_thread();
  host_thread[blockIdx.x] = me;
  if (!hold_first_thread.load()) return;
  unsigned long long first = 0;
  if (first_block_thread.compare_exchange_strong(first, me)) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_thread_started.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    hold_first_thread = false;
  } else if (first != me) {
    second_thread_started = true;
  }
}

// A grid-stride loop: the result is the same for any grid; each block records the host
// thread it ran on. `scale` is a float parameter, passed a double by the callers.
__global__ void grid_stride_kernel(long long n, const int* in, float scale, float* out,
                                   unsigned long long* host_thread) {
  const long long threads = static_cast<long long>(gridDim.x) * blockDim.x;
  for (long long i = blockIdx.x * static_cast<long long>(blockDim.x) + threadIdx.x; i < n;
       i += threads) {
    out[i] = static_cast<float>(in[i] % 97) * scale + static_cast<float>(i % 5);
  }
  if (threadIdx.x == 0) record_host_thread(host_thread);
}

// The same work written with a block barrier, for synchronising launches.
__global__ void grid_stride_synced_kernel(long long n, const int* in, float scale, float* out,
                                          unsigned long long* host_thread) {
  __syncthreads();
  grid_stride_kernel(n, in, scale, out, host_thread);
}

// The input of the grid-stride work and the output it must give.
struct grid_stride_data {
  long long n;
  std::vector<int> in;
  std::vector<float> expected;
  explicit grid_stride_data(long long size) : n(size), in(size), expected(size) {
    for (long long i = 0; i < n; ++i) {
      in[i] = static_cast<int>((i * 7919) % 100003);
      expected[i] = static_cast<float>(in[i] % 97) * 0.5f + static_cast<float>(i % 5);
    }
  }
};

// Runs the grid-stride work in either mode (the barrier version for synchronising launches,
// with the double 0.5 converted to the float parameter); returns the elements it got wrong.
// `ran_on` receives each block's host thread.
// `work`: the work a plain launch states (launch_plain_with_work), or 0 for none.
long long run_grid_stride(const grid_stride_data& data, launch_mode mode, dim3 grid, dim3 block,
                          std::vector<unsigned long long>& ran_on, std::uint64_t work = 0) {
  std::vector<float> out(data.n, -1.0f);
  ran_on.assign(grid.x, 0);
  if (work != 0) {
    host_runtime::launch_plain_with_work<grid_stride_kernel>(
        work, grid, block, 0, nullptr, data.n, data.in.data(), 0.5, out.data(), ran_on.data());
  } else if (mode == launch_mode::plain) {
    host_runtime::launch<grid_stride_kernel>(mode, grid, block, 0, nullptr, data.n, data.in.data(),
                                             0.5, out.data(), ran_on.data());
  } else {
    host_runtime::launch<grid_stride_synced_kernel>(mode, grid, block, 0, nullptr, data.n,
                                                    data.in.data(), 0.5, out.data(), ran_on.data());
  }
  long long wrong = 0;
  for (long long i = 0; i < data.n; ++i) wrong += out[i] != data.expected[i];
  return wrong;
}

void inline_and_pooled_grids_give_the_same_results() {
  const grid_stride_data data(300007);
  const unsigned long long caller = this_host_thread();
  struct shape {
    const char* name;
    unsigned int blocks, threads;
    bool pooled;
    std::uint64_t work;  // stated by a plain launch (the host's row forms), or 0
  };
  // Work is blocks x threads, a synchronising thread weighing 16: the small grids stay below
  // the inline threshold in both modes, the large ones use helpers. A synchronising large grid
  // has a 16th of the blocks, the same work as the plain one. Work a plain launch states
  // decides in place of its threads, either way.
  const shape shapes[] = {{"one block", 1, 256, false, 0},
                          {"small grid", 6, 32, false, 0},
                          {"large grid", 1024, 256, true, 0},
                          {"large grid of small blocks", 8192, 32, true, 0},
                          {"small grid stating large work", 64, 8, true, 64 * 1024},
                          {"large grid stating small work", 1024, 256, false, 1000}};
  for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
    for (const shape& s : shapes) {
      if (s.work != 0 && mode != launch_mode::plain) continue;
      std::vector<unsigned long long> ran_on;
      if (s.pooled && host_runtime::host_threads() > 1) arm_hold_for_a_second_thread();
      const unsigned int blocks =
          s.pooled && mode == launch_mode::synchronising ? s.blocks / 16 : s.blocks;
      const long long wrong =
          run_grid_stride(data, mode, dim3(blocks), dim3(s.threads), ran_on, s.work);
      EXPECT(cudaGetLastError() == cudaSuccess, "%s", s.name);
      const std::set<unsigned long long> threads(ran_on.begin(), ran_on.end());
      EXPECT(wrong == 0, "mode %d %s: %lld wrong elements", static_cast<int>(mode), s.name, wrong);
      if (!s.pooled) {
        EXPECT(threads.size() == 1 && *threads.begin() == caller,
               "mode %d %s: ran on %zu host threads, not the caller alone", static_cast<int>(mode),
               s.name, threads.size());
      } else if (host_runtime::host_threads() > 1) {
        EXPECT(threads.size() > 1 && threads.size() <= host_runtime::host_threads(),
               "mode %d %s: ran on %zu host threads of %zu", static_cast<int>(mode), s.name,
               threads.size(), host_runtime::host_threads());
      }
    }
  }
}

// Blocks that take a while (20 us, well below the helpers' spin), so every helper that is
// woken finds blocks left.
__global__ void slow_blocks_kernel(unsigned long long* host_thread) {
  if (threadIdx.x == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    record_host_thread(host_thread);
  }
}

void pooled_launch(std::vector<unsigned long long>& ran_on) {
  // 64 blocks x 1024 threads: enough work for every helper.
  if (host_runtime::host_threads() > 1) arm_hold_for_a_second_thread();
  host_runtime::launch<slow_blocks_kernel>(launch_mode::plain, dim3(64), dim3(1024), 0, nullptr,
                                           ran_on.data());
}

void a_launch_right_after_another_reuses_the_helpers() {
  if (host_runtime::host_threads() < 2) return;
  std::vector<unsigned long long> ran_on(64);
  // At least 20 pairs, and on until one finds a spinning helper: on a loaded machine a helper
  // can be descheduled past its spin in many pairs in a row. The search is bounded by time,
  // not by a count of pairs (with the CPUs six times oversubscribed 1,000 pairs, 46 to 98 s,
  // found none twice), and stays below the case's timeout.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(80);
  int reused = 0, pairs = 0;
  for (; pairs < 20 || (reused == 0 && std::chrono::steady_clock::now() < give_up); ++pairs) {
    pooled_launch(ran_on);
    const host_runtime::pool_counters before = host_runtime::pool_statistics();
    pooled_launch(ran_on);
    const host_runtime::pool_counters after = host_runtime::pool_statistics();
    const std::set<unsigned long long> threads(ran_on.begin(), ran_on.end());
    EXPECT(after.pooled_launches == before.pooled_launches + 1 && threads.size() > 1,
           "pair %d: the second launch ran on %zu host threads", pairs, threads.size());
    // Helpers still spinning from the first launch take the second without sleeping. On a
    // loaded machine a helper can be descheduled past its spin, so not every pair counts.
    if (after.helper_runs_without_sleeping > before.helper_runs_without_sleeping) ++reused;
  }
  EXPECT(reused > 0, "none of %d back-to-back launches found a spinning helper", pairs);
  // Helpers idle for longer than they spin go to sleep, and a launch then wakes them. A
  // helper descheduled in the middle of its spin may still count as spinning after the
  // pause, so a few pauses are allowed.
  bool woke = false;
  for (int attempt = 0; attempt < 5 && !woke; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const host_runtime::pool_counters before = host_runtime::pool_statistics();
    pooled_launch(ran_on);
    const host_runtime::pool_counters after = host_runtime::pool_statistics();
    woke = after.launches_that_woke_helpers == before.launches_that_woke_helpers + 1 &&
           after.helper_runs > before.helper_runs;
  }
  EXPECT(woke, "a launch after an idle pause did not wake sleeping helpers");
}

// Device code that throws in one thread of one block.
__global__ void throw_at_kernel(unsigned int block, unsigned int thread, int* out) {
  if (blockIdx.x == block && threadIdx.x == thread) throw std::runtime_error("device code failed");
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

void errors_from_device_code_reach_the_caller_inline_and_pooled() {
  struct shape {
    const char* name;
    unsigned int blocks, threads, failing_block;
  };
  const shape shapes[] = {{"inline", 4, 64, 2}, {"pooled", 128, 256, 106}};
  for (const shape& s : shapes) {
    std::vector<int> out(static_cast<std::size_t>(s.blocks) * s.threads, 0);
    for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
      std::string what;
      try {
        host_runtime::launch<throw_at_kernel>(mode, dim3(s.blocks), dim3(s.threads), 0, nullptr,
                                              s.failing_block, 5u, out.data());
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      EXPECT(what == "device code failed", "%s grid, mode %d: \"%s\"", s.name,
             static_cast<int>(mode), what.c_str());
      EXPECT(cudaGetLastError() == cudaSuccess, "a device error is not a launch error");
    }
  }
  // The pool works normally afterwards.
  inline_and_pooled_grids_give_the_same_results();
}

// Throws on whichever helper runs a block; with the hold of record_host_thread armed, at least
// one helper does.
__global__ void throw_on_a_helper_kernel(unsigned long long launcher,
                                         unsigned long long* host_thread) {
  if (threadIdx.x != 0) return;
  record_host_thread(host_thread);
  if (this_host_thread() != launcher) throw std::runtime_error("device code failed on a helper");
}

void a_device_error_on_a_helper_reaches_the_caller() {
  if (host_runtime::host_threads() < 2) return;
  std::vector<unsigned long long> ran_on(256);
  for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
    arm_hold_for_a_second_thread();
    std::string what;
    try {
      host_runtime::launch<throw_on_a_helper_kernel>(mode, dim3(256), dim3(256), 0, nullptr,
                                                     this_host_thread(), ran_on.data());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT(what == "device code failed on a helper", "mode %d: \"%s\"", static_cast<int>(mode),
           what.c_str());
    EXPECT(cudaGetLastError() == cudaSuccess, "a device error is not a launch error");
  }
  // The helpers take the next grid as usual.
  const grid_stride_data data(100003);
  for (const launch_mode mode : {launch_mode::plain, launch_mode::synchronising}) {
    std::vector<unsigned long long> threads;
    arm_hold_for_a_second_thread();
    const long long wrong = run_grid_stride(data, mode, dim3(512), dim3(64), threads);
    const std::set<unsigned long long> used(threads.begin(), threads.end());
    EXPECT(wrong == 0 && used.size() > 1, "mode %d after the error: %lld wrong, %zu host threads",
           static_cast<int>(mode), wrong, used.size());
  }
}

// Pooled grids of both kinds (work of four host threads each), which the concurrent launches
// and the forked child below run.
struct pooled_grid {
  launch_mode mode;
  dim3 grid, block;
};
constexpr pooled_grid kPooledGrids[] = {{launch_mode::plain, dim3(1024), dim3(64)},
                                        {launch_mode::synchronising, dim3(64), dim3(64)}};

// Several host threads launch pooled plain and synchronising grids at once: the launches share
// the pool and the fiber stacks, and each gets its own results.
void host_threads_launching_at_once_get_their_own_results() {
  const grid_stride_data data(100003);
  constexpr int kLaunchers = 4, kRounds = 6;
  std::atomic<long long> wrong{0};
  std::atomic<int> launch_errors{0};
  std::vector<std::thread> launchers;
  for (int t = 0; t < kLaunchers; ++t) {
    launchers.emplace_back([&, t] {
      std::vector<unsigned long long> ran_on;
      for (int r = 0; r < kRounds; ++r) {
        const pooled_grid& g = kPooledGrids[(t + r) % 2];
        wrong += run_grid_stride(data, g.mode, g.grid, g.block, ran_on);
        if (cudaGetLastError() != cudaSuccess) ++launch_errors;
      }
    });
  }
  for (std::thread& t : launchers) t.join();
  EXPECT(wrong == 0 && launch_errors == 0, "%lld wrong elements, %d launch errors over %d launches",
         wrong.load(), launch_errors.load(), kLaunchers * kRounds);
}

// A fork while another host thread keeps launching pooled grids: each child starts a pool of
// its own (its counters from zero) and runs pooled grids of both kinds correctly; the parent's
// launches go on unharmed. Not under AddressSanitizer: GCC 12's takes no lock around fork, so a
// child forked while another thread allocates can inherit its allocator's lock taken and hang
// (seen here). ThreadSanitizer's allocator has the same limit (a child hung in its
// SizeClassAllocator64 lock, from launch_scratch's malloc, 3 times in 142 runs): under it the
// launcher parks between two launches for each fork, so the child is forked from a process
// whose pool has run grids and whose other threads (the launcher, the idle helpers) allocate
// nothing, and the parent's launches still run while each child does.
#if defined(__SANITIZE_THREAD__)
constexpr bool kParkLauncherForFork = true;
#else
constexpr bool kParkLauncherForFork = false;
#endif
void a_fork_while_grids_run_gives_the_child_a_working_pool() {
#if defined(__SANITIZE_ADDRESS__)
  std::printf("a fork while grids run: skipped under AddressSanitizer\n");
  return;
#endif
  if (host_runtime::host_threads() < 2) return;
  const grid_stride_data data(100003);
  std::atomic<bool> stop{false}, hold{false}, parked{false};
  std::atomic<long long> wrong{0};
  std::atomic<int> launches{0};
  std::thread launcher([&] {
    std::vector<unsigned long long> ran_on;
    for (int r = 0; !stop; ++r) {
      if (hold) {
        parked = true;
        while (hold) std::this_thread::yield();
        parked = false;
      }
      const pooled_grid& g = kPooledGrids[r % 2];
      wrong += run_grid_stride(data, g.mode, g.grid, g.block, ran_on);
      ++launches;
    }
  });
  for (int f = 0; f < 3; ++f) {
    // Each fork after another launch of the parent's.
    const int before = launches;
    while (launches == before) std::this_thread::yield();
    if (kParkLauncherForFork) {
      hold = true;
      while (!parked) std::this_thread::yield();
    }
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = host_runtime::pool_statistics().pooled_launches == 0;
      std::vector<unsigned long long> ran_on;
      for (const pooled_grid& g : kPooledGrids) {
        ok = ok && run_grid_stride(data, g.mode, g.grid, g.block, ran_on) == 0;
      }
      ok = ok && host_runtime::pool_statistics().pooled_launches == 2;
      _exit(ok ? 0 : 1);
    }
    hold = false;
    int status = 0;
    EXPECT(
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "fork %d: the child failed (status %d)", f, status);
  }
  stop = true;
  launcher.join();
  EXPECT(wrong == 0, "the parent's launches got %lld wrong elements", wrong.load());
}

// Run as `host_runtime_tests pool-size N` with FDTD_HOST_THREADS=N in the environment.
int check_pool_size(int expected) {
  EXPECT(host_runtime::host_threads() == static_cast<std::size_t>(expected),
         "host_threads() is %zu, FDTD_HOST_THREADS asked for %d", host_runtime::host_threads(),
         expected);
  // Every launch runs on at most that many host threads, and a few launches use them all
  // (a helper may join a launch too late to find a block left).
  std::vector<unsigned long long> ran_on(64);
  std::set<unsigned long long> seen;
  std::size_t most = 0;
  for (int launch = 0; launch < 50 && seen.size() < static_cast<std::size_t>(expected) + 1;
       ++launch) {
    pooled_launch(ran_on);
    const std::set<unsigned long long> threads(ran_on.begin(), ran_on.end());
    most = std::max(most, threads.size());
    seen.insert(threads.begin(), threads.end());
  }
  EXPECT(most <= static_cast<std::size_t>(expected) &&
             seen.size() == static_cast<std::size_t>(expected),
         "large grids ran on up to %zu host threads per launch, %zu in all; expected %d", most,
         seen.size(), expected);
  EXPECT((host_runtime::pool_statistics().pooled_launches > 0) == (expected > 1),
         "pooled launches: %llu",
         static_cast<unsigned long long>(host_runtime::pool_statistics().pooled_launches));
  std::printf("pool size %d: %s\n", expected, failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Speed of synchronising launches
// ---------------------------------------------------------------------------------------

__global__ void six_collectives_kernel(float* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  float v = i < n ? 1.0f : 0.0f;
  for (int off = 16; off > 0; off /= 2) v += __shfl_down_sync(0xffffffffu, v, off);
  const unsigned int any = __ballot_sync(0xffffffffu, v > 0.0f);
  if (threadIdx.x % 32 == 0 && any != 0) atomicAdd(out, v);
}

void a_large_synchronising_launch_completes() {
  const int n = 100000;
  float sum = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  synced<six_collectives_kernel>(dim3((n + 255) / 256), dim3(256), 0, &sum, n);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "synchronising launch of %d threads x 6 collectives: %.3f s (%.0f ns per "
      "thread switch pair, all workers)\n",
      n, seconds, seconds * 1e9 / (n * 6.0));
  // Its time is printed, not asserted: speed is the benchmark's business, not a test's.
  EXPECT(sum == static_cast<float>(n), "sum %g", sum);
}

}  // namespace

// `host_runtime_tests CASE` runs one case, in a process of its own as CTest runs them (cases
// sharing a process would also share the sanitizers' records of every thread and fiber the
// earlier ones used, which make each later fiber switch slower under ThreadSanitizer);
// `host_runtime_tests` runs them all, each with its time; `host_runtime_tests pool-size N` runs
// with FDTD_HOST_THREADS=N; `host_runtime_tests --cases CASE...` fails unless its arguments
// name every case once (CTest's list of them is checked that way).
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "pool-size") return check_pool_size(std::atoi(argv[2]));
  struct test {
    const char* id;
    const char* name;
    void (*run)();
  };
  const test tests[] = {
      {"grid-runs-once", "every thread of a grid runs once", every_thread_of_a_grid_runs_once},
      {"block-reduction", "block reduction with shared memory and barriers",
       block_reduction_with_shared_memory_and_barriers},
      {"dynamic-shared-memory", "dynamic shared memory",
       dynamic_shared_memory_is_aligned_and_absent_when_not_asked},
      {"syncthreads-votes", "__syncthreads_count/and/or", syncthreads_count_and_or},
      {"syncwarp", "__syncwarp", syncwarp_orders_shared_memory_within_a_warp},
      {"shuffles", "shuffles", shuffles_match_the_cuda_definitions},
      {"warp-sums", "warp sums by shuffle", warp_sums_by_shuffle},
      {"votes-and-match", "votes and match over partial warps", votes_and_match_over_partial_warps},
      {"warp-aggregated-atomics", "warp-aggregated atomics",
       warp_aggregated_atomics_after_early_return},
      {"parallel-atomics", "atomics from parallel blocks", atomics_from_parallel_blocks_are_exact},
      {"configuration-errors", "launch-configuration errors",
       launch_configuration_errors_set_the_last_error},
      {"sync-in-plain-launch", "synchronisation in a plain launch",
       synchronisation_in_a_plain_launch_is_an_error},
      {"stuck-collectives", "collectives that cannot complete",
       collectives_that_cannot_complete_raise},
      {"device-exceptions", "exceptions from device code",
       exceptions_from_device_code_reach_the_caller},
      {"coordinates", "thread coordinates in narrow and wide grids",
       every_thread_sees_its_coordinates_in_narrow_and_wide_grids},
      {"inline-and-pooled", "inline and pooled grids",
       inline_and_pooled_grids_give_the_same_results},
      {"back-to-back", "back-to-back launches reuse helpers",
       a_launch_right_after_another_reuses_the_helpers},
      {"device-errors", "device errors in inline and pooled grids",
       errors_from_device_code_reach_the_caller_inline_and_pooled},
      {"error-on-a-helper", "a device error on a helper",
       a_device_error_on_a_helper_reaches_the_caller},
      {"concurrent-launchers", "host threads launching at once",
       host_threads_launching_at_once_get_their_own_results},
      {"fork-while-running", "a fork while grids run",
       a_fork_while_grids_run_gives_the_child_a_working_pool},
      {"large-synchronising-launch", "a large synchronising launch",
       a_large_synchronising_launch_completes},
  };
  if (argc >= 2 && std::string(argv[1]) == "--cases") {
    std::set<std::string> listed(argv + 2, argv + argc), known;
    for (const test& t : tests) known.insert(t.id);
    EXPECT(listed == known && listed.size() == static_cast<std::size_t>(argc - 2),
           "the cases listed (%d) are not the %zu cases of this program, each once", argc - 2,
           known.size());
    return failures ? 1 : 0;
  }
  bool found = false;
  for (const test& t : tests) {
    if (argc == 2 && std::string(argv[1]) != t.id) continue;
    found = true;
    const int before = failures;
    const auto start = std::chrono::steady_clock::now();
    t.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%-50s %-6s %7.2f s\n", t.name, failures == before ? "ok" : "FAILED", took.count());
    std::fflush(stdout);
  }
  if (!found) {
    std::fprintf(stderr, "usage: %s [CASE | pool-size N | --cases CASE...]; cases:", argv[0]);
    for (const test& t : tests) std::fprintf(stderr, " %s", t.id);
    std::fprintf(stderr, "\n");
    return 2;
  }
  if (failures) {
    std::fprintf(stderr, "%d of %d checks failed\n", failures, checks);
    return 1;
  }
  std::printf("host runtime: all %d checks passed\n", checks);
  return 0;
}

// Host stand-in for the parts of the CUDA runtime and device model the kernels use.
//
// Kernel sources are written once in CUDA C++. When they are compiled by a host C++
// compiler this header supplies the CUDA vocabulary (dim3, threadIdx, __global__, warp
// collectives, atomics, intrinsics) and a launcher that runs a grid of blocks of threads on
// CPU worker threads. Kernels that use block barriers or warp collectives must be launched
// through the synchronising entry point, which gives every device thread its own execution
// context; a plain launch runs each block as a loop over its threads.
#pragma once

#include "device_limits.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------
// Qualifiers
// ---------------------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// One copy per worker thread; a block always runs entirely on one worker.
#define __shared__ static thread_local
#define __constant__ static const

// ---------------------------------------------------------------------------------------
// Vector types and built-in index variables
// ---------------------------------------------------------------------------------------
struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

namespace host_runtime {
struct thread_coordinates {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
};
// The coordinates of the device thread currently running on this host thread.
// Initial-exec and constant-initialised: read per device thread, so it must be a plain
// thread-pointer access rather than a call into the dynamic TLS resolver.
extern constinit thread_local thread_coordinates current __attribute__((tls_model("initial-exec")));
}  // namespace host_runtime

#define threadIdx (::host_runtime::current.thread_idx)
#define blockIdx (::host_runtime::current.block_idx)
#define blockDim (::host_runtime::current.block_dim)
#define gridDim (::host_runtime::current.grid_dim)
constexpr int warpSize = 32;

// ---------------------------------------------------------------------------------------
// Runtime API: errors and streams
// ---------------------------------------------------------------------------------------
enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorLaunchFailure = 719,
};

struct host_stream;
using cudaStream_t = host_stream*;

// Returns and clears the calling host thread's last error.
cudaError_t cudaGetLastError();
// Returns the calling host thread's last error without clearing it.
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

// ---------------------------------------------------------------------------------------
// Device-side synchronisation and warp collectives (synchronising launches only)
//
// Warps are 32 consecutive linear thread ids of a block. A collective completes once every
// lane named in its mask that has not exited waits at it (lanes past the end of a partial
// last warp never existed); exited lanes add no ballot bit and do not count for any/all.
// A barrier waits for every thread of the block that has not exited.
// ---------------------------------------------------------------------------------------
void __syncthreads();
int __syncthreads_count(int predicate);
int __syncthreads_and(int predicate);
int __syncthreads_or(int predicate);
void __syncwarp(unsigned int mask = 0xffffffffu);
unsigned int __activemask();
unsigned int __ballot_sync(unsigned int mask, int predicate);
int __any_sync(unsigned int mask, int predicate);
int __all_sync(unsigned int mask, int predicate);

namespace host_runtime {
// The running block's dynamic shared memory: the launch's `shared_bytes`, aligned for any
// type, or null when the launch asked for none. It stands in for an `extern __shared__`
// array, which host C++ cannot declare.
void* dynamic_shared_memory();

enum class shuffle_kind { index, up, down, bfly };
// Raw 64-bit lane exchange behind the typed shuffles; `lane_arg` is the source lane,
// delta or xor mask depending on the kind.
std::uint64_t warp_shuffle(unsigned int mask, std::uint64_t value, int lane_arg, int width,
                           shuffle_kind kind);
unsigned int warp_match_any(unsigned int mask, std::uint64_t value);
unsigned int warp_match_all(unsigned int mask, std::uint64_t value, int* predicate);

template <typename T>
inline std::uint64_t to_bits(T v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "unsupported type");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}
template <typename T>
inline T from_bits(std::uint64_t bits) {
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}
}  // namespace host_runtime

template <typename T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize) {
  using namespace host_runtime;
  return from_bits<T>(warp_shuffle(mask, to_bits(var), src_lane, width, shuffle_kind::index));
}
template <typename T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
  using namespace host_runtime;
  return from_bits<T>(
      warp_shuffle(mask, to_bits(var), static_cast<int>(delta), width, shuffle_kind::up));
}
template <typename T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
  using namespace host_runtime;
  return from_bits<T>(
      warp_shuffle(mask, to_bits(var), static_cast<int>(delta), width, shuffle_kind::down));
}
template <typename T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize) {
  using namespace host_runtime;
  return from_bits<T>(warp_shuffle(mask, to_bits(var), lane_mask, width, shuffle_kind::bfly));
}
template <typename T>
inline unsigned int __match_any_sync(unsigned int mask, T value) {
  return host_runtime::warp_match_any(mask, host_runtime::to_bits(value));
}
template <typename T>
inline unsigned int __match_all_sync(unsigned int mask, T value, int* pred) {
  return host_runtime::warp_match_all(mask, host_runtime::to_bits(value), pred);
}

// ---------------------------------------------------------------------------------------
// Atomics: blocks run on several workers at once, so these are real atomics.
// ---------------------------------------------------------------------------------------
template <typename T>
inline T host_atomic_add(T* address, T value) {
  std::atomic_ref<T> ref(*address);
  if constexpr (std::is_floating_point<T>::value) {
    T old = ref.load(std::memory_order_relaxed);
    // The sum is rounded once per update, as a device float atomic is.
    while (!ref.compare_exchange_weak(old, old + value, std::memory_order_relaxed)) {
    }
    return old;
  } else {
    return ref.fetch_add(value, std::memory_order_relaxed);
  }
}
inline float atomicAdd(float* address, float value) { return host_atomic_add(address, value); }
inline double atomicAdd(double* address, double value) { return host_atomic_add(address, value); }
inline int atomicAdd(int* address, int value) { return host_atomic_add(address, value); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
  return host_atomic_add(address, value);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  return host_atomic_add(address, value);
}
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// ---------------------------------------------------------------------------------------
// Intrinsics and math. The host build compiles without contraction, so each operation
// below is rounded on its own, as the device's _rn intrinsics are.
// ---------------------------------------------------------------------------------------
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __drcp_rn(double a) { return 1.0 / a; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline float __int_as_float(int v) {
  return host_runtime::from_bits<float>(static_cast<std::uint32_t>(v));
}
inline int __float_as_int(float v) {
  return static_cast<int>(static_cast<std::uint32_t>(host_runtime::to_bits(v)));
}
inline float __uint_as_float(unsigned int v) { return host_runtime::from_bits<float>(v); }
inline unsigned int __float_as_uint(float v) {
  return static_cast<std::uint32_t>(host_runtime::to_bits(v));
}
inline int __popc(unsigned int v) { return __builtin_popcount(v); }
inline int __popcll(unsigned long long v) { return __builtin_popcountll(v); }
inline int __ffs(int v) { return __builtin_ffs(v); }
inline int __ffsll(long long v) { return __builtin_ffsll(v); }
inline int __clz(int v) { return v == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(v)); }
inline int __clzll(long long v) {
  return v == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(v));
}
inline unsigned int __brev(unsigned int v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
  v = ((v >> 8) & 0x00ff00ffu) | ((v & 0x00ff00ffu) << 8);
  return (v >> 16) | (v << 16);
}
template <typename T>
inline T __ldg(const T* p) {
  return *p;
}

// The device's integer and floating min/max overloads.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline long min(long a, long b) { return a < b ? a : b; }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }

// expf, sinf, cosf, sincosf, fmaf and the other single-precision functions come from the C
// library through <cmath>, as ordinary global functions, just as the device math library
// provides them.

// ---------------------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------------------
namespace host_runtime {

// How a launch runs the threads of a block.
enum class launch_mode {
  plain,         // a loop over the block's threads; barriers and collectives are errors
  synchronising  // one execution context per thread; barriers and warp collectives work
};

// Synchronising launches run each device thread of a block on a fiber with its own stack.
// The stacks are shared by every host thread of the process and returned when a launch
// ends: at most kMaxFiberStacks are mapped at once, each with a guard page, so they take at
// most 2 * kMaxFiberStacks memory mappings (16,384; a quarter of Linux's default
// per-process limit) however many host threads launch; each pool helper adds two more (its
// thread's stack and guard page). A launch that finds none free waits
// until another launch returns some. Failing to map a stack or protect its guard page
// raises std::runtime_error on the launching call. (A synchronising launch made from device
// code inside a running block may map past the bound for its own duration.)
inline constexpr std::size_t kMaxFiberStacks = 8192;
inline constexpr std::size_t kFiberStackBytes = 256 * 1024;

// Runs one device thread of the launch; `context` is the launch's own argument pack.
using thread_body = void (*)(const void* context);
// Runs every thread of the current block (blockIdx, blockDim and gridDim are set) in order:
// the block loop of a plain launch.
using block_body = void (*)(const void* context);

// Validates the configuration as a device would (recording a rejected launch as the
// calling thread's last error), then runs every block of the grid and returns when all
// have finished. Errors raised by device code (a barrier in a plain launch, a collective
// that can never complete) are thrown as std::logic_error on the calling thread. A
// synchronising grid runs `body` once per device thread, each on its own fiber.
//
// Device code runs under the device's floating-point rules on every host thread: round to
// nearest, denormals kept (MXCSR FTZ/DAZ off, the x87 default control word), whatever the
// calling thread was set to; the caller's control state is restored when the call returns
// or throws.
//
// Blocks run on the calling thread and on the runtime's helper threads. A grid with little
// work (blocks x threads per block below a threshold) runs on the calling thread alone;
// larger grids wake only as many helpers as they have work for. Helpers that finish a grid
// spin briefly for the next one before they sleep. The calling thread and the helpers
// together number FDTD_HOST_THREADS when that environment variable holds a positive
// integer, else the process's CPUs, on which the helpers run (README.md, "Host threads":
// the CPUs it was started on, seen through another library's binding of one thread, within
// its cpuset cgroup), with the scheduling of the thread that loaded the library. Helpers
// that cannot be started, or cannot take the per-thread state they need (a thread or
// address-space limit), leave the grids to the host threads that did start; a forked child
// reads all this afresh.
void run_synchronising_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                            thread_body body, const void* context);
// The same for a plain grid, whose `body` runs all threads of a block in one call. `thread`,
// when given, runs one device thread of it: under a perturbed schedule (FDTD_HOST_SCHEDULE,
// Note [Perturbed schedules]) the block's threads then run through it in the schedule's
// order instead of through `body`, and under the race check (Note [Race check]) each as a
// fiber of its own. `work`: the grid's work in device-thread units (kWorkPerHostThread) where
// its blocks' threads understate it, or 0 for blocks x threads.
void run_plain_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                    block_body body, const void* context, thread_body thread = nullptr,
                    std::uint64_t work = 0);

// Host threads that run a grid: the calling thread and the pool's helpers, as configured
// (fewer run if helpers could not be started).
std::size_t host_threads();

// The work of a grid in device-thread units: blocks x threads per block (a fiber switch counts
// as more, see runtime.cpp), or what a plain launch states (launch_plain_with_work). Grids
// below 2 x kWorkPerHostThread run on the calling thread; larger ones take one host thread per
// kWorkPerHostThread. Launchers whose host blocks hold fewer threads than their work (row
// forms, whose thread 0 runs a whole row of targets) state it.
constexpr std::uint64_t kWorkPerHostThread = 16384;

// Counters of the pool since the process (or a forked child) started, for the runtime's
// tests: grids handed to helpers, helper runs of a grid, helper runs of a grid taken while
// still spinning after the previous one (without sleeping in between), launches that had
// to wake a sleeping helper because too few were spinning, and launches that waited for
// fiber stacks (counted as they start waiting).
struct pool_counters {
  std::uint64_t pooled_launches;
  std::uint64_t helper_runs;
  std::uint64_t helper_runs_without_sleeping;
  std::uint64_t launches_that_woke_helpers;
  std::uint64_t launches_that_waited_for_stacks;
};
pool_counters pool_statistics();

// Stand-ins for PyTorch's CUDA error formatting, with the same contract: on a failing
// status `*error_msg` receives a heap message to be released with the free function.
int torch_c10_cuda_check_msg(int32_t err, const char* filename, const char* function_name,
                             uint32_t line_number, bool include_device_assertions,
                             char** error_msg);
void torch_c10_cuda_free_error_msg(char* error_msg);

// Note [Host vector lanes]
// ~~~~~~~~~~~~~~~~~~~~~~~~
// GCC vectorises the loop over x below, the threads of one block row, for the kernels
// scripts/vector_lanes.json lists (README.md, "Vector lanes"). That is most of the host build's
// speed, and it holds only while the runtime's conditions below (1-4, 10) and the kernel bodies'
// conditions (5-9, 11-34, a-b: Note [Host vector lanes: kernel bodies] in fdtd/cuda/grid.h) all do.
// The numbers are shared by both notes, so a condition cited by number names one of them. 1-4 were
// each removed on their own and measured with GCC 12.2, -march=native, FDTD_HOST_THREADS=1: the H +
// E step at 64^3 and 128^3 and a CPML H step at 64^3, in Mcells/s, beside the full build run
// alternately with it (full: 117-202, 92-147, 137-253; the machine is shared).
//
//  1. Narrow grids (run_kernel_block_loop): blockIdx.x is re-stored masked to below
//     kNonWrappingGridX, so blockIdx.x * blockDim.x + threadIdx.x provably never wraps and the
//     kernel's 32-bit z index is affine in the loop counter. Without: no family vectorises
//     (64, 72, 74).
//  2. blockDim.x at most kMaxBlockX (the __builtin_unreachable on the block's extent below):
//     the other half of the no-wrap proof. Without: no family vectorises (61, 68, 56).
//  3. threadIdx.x below kMaxBlockX inside the loop (the __builtin_unreachable in it): lets
//     the compiler drop the wrap check of threadIdx.x + 1. Without: none (63, 70, 88).
//  4. threadIdx.x stored after the thread, as x + 1: the store of the next thread's index
//     follows the body, so the compiler keeps the index in a register and stores it once
//     after the loop. Storing x before the body instead: none vectorises (78, 91, 108).
//
// Not needed by those families, kept for two kernels that the list holds too:
// 10. The argument copy in run_kernel_block_loop: without it sibc_surface_kernel and
//     project_periodic_boundary_kernel<2> lose their packed arithmetic.
//
// None of this changes a result: the lanes run the scalar body's operations in its order
// (no contraction, no fast math), so the results are the same bits as one thread at a time.
// Code that relies on a condition cites this note (or its kernel-body half). The CTest
// host_vector_lanes (scripts/check_vector_lanes.py) fails when a narrow-grid block loop of a
// kernel of the list has no packed float arithmetic, or, on a CPU without AVX-512,
// holds a masked load or store; each removal of 1-4 and 10 makes it fail on an AVX-512 CPU.

// Runs `thread` once per device thread of the current block, x fastest, with threadIdx set.
// See Note [Host vector lanes] for the bounds and the order of the threadIdx.x store.
template <typename Thread>
__attribute__((always_inline)) inline void for_each_block_thread(Thread&& thread) {
  const dim3 b = current.block_dim;
  // Validation refuses every larger block (device_limits.h).
  if (b.x > kMaxBlockX || b.y > kMaxBlockY || b.z > kMaxBlockZ) __builtin_unreachable();
  for (unsigned int z = 0; z < b.z; ++z) {
    current.thread_idx.z = z;
    for (unsigned int y = 0; y < b.y; ++y) {
      current.thread_idx.y = y;
      current.thread_idx.x = 0;
      for (unsigned int x = 0; x < b.x; ++x) {
        if (current.thread_idx.x >= kMaxBlockX) __builtin_unreachable();
        thread();
        current.thread_idx.x = x + 1;
      }
    }
  }
}

// Launch of a kernel known at compile time: the block loop and the thread body are
// instantiated per kernel in the module that launches it, with the kernel body inlined into
// the loop over the block's threads. `kNarrowGrid`: gridDim.x is below kNonWrappingGridX.
// Then blockIdx.x is re-stored masked, a value whose range the compiler knows, so it can
// prove a kernel's global x index cannot wrap (see Note [Host vector lanes]).
template <auto Kernel, typename Tuple, bool kNarrowGrid, std::size_t... I>
void run_kernel_block_loop(const void* context, std::index_sequence<I...> /*unused*/) {
  // A local copy: the kernel's stores cannot alias it, so the arguments stay in registers
  // across the loop instead of being reloaded for every device thread (see Note [Host vector
  // lanes] for the kernels that need it). Unused by a kernel without parameters.
  [[maybe_unused]] const Tuple args = *static_cast<const Tuple*>(context);
  if constexpr (kNarrowGrid) {
    // The mask changes no value of a narrow grid and carries the range.
    current.block_idx.x &= kNonWrappingGridX - 1;
    for_each_block_thread([&] { Kernel(std::get<I>(args)...); });
  } else {
    // Wide grids (gridDim.x >= kNonWrappingGridX: only the largest one-dimensional launches)
    // call the kernel's own out-of-line definition, which the module holds anyway, instead
    // of inlining a second copy of its body into a second block loop: the body is compiled
    // once for every plain launch. The empty asm hides the callee from the inliner.
    auto* kernel = Kernel;
    asm("" : "+r"(kernel));
    for_each_block_thread([&] { kernel(std::get<I>(args)...); });
  }
}

template <auto Kernel, typename Tuple, bool kNarrowGrid>
void run_kernel_block(const void* context) {
  run_kernel_block_loop<Kernel, Tuple, kNarrowGrid>(
      context, std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

template <auto Kernel, typename Tuple>
void run_kernel_thread(const void* context) {
  std::apply(Kernel, *static_cast<const Tuple*>(context));
}

// Units compiled with the host's row forms (FDTD_HOST_ROW_FORMS) have kernels whose threads
// of a block row share work (thread 0 of a row may do the row's part): their plain launches
// keep the block loop's order under every schedule. Every other plain kernel may run its
// threads in any order, as on the device. Internal linkage: its value differs between the
// units of one module.
#if defined(FDTD_HOST_ROW_FORMS) && FDTD_HOST_ROW_FORMS
constexpr bool kFixedThreadOrder = true;
#else
constexpr bool kFixedThreadOrder = false;
#endif

template <auto Kernel, typename Signature = decltype(Kernel)>
struct kernel_launch;

// The launch mode is a template argument, so a kernel launched only plainly instantiates no
// fiber entry (run_kernel_thread) and a synchronising one no block loops: each launch
// compiles just the forms it can run.
template <auto Kernel, typename... Params>
struct kernel_launch<Kernel, void (*)(Params...)> {
  // `work`: as run_plain_grid's, for a plain launch only.
  template <launch_mode Mode, typename... Args>
  static void run(std::uint64_t work, dim3 grid, dim3 block, std::size_t shared_bytes,
                  cudaStream_t stream, Args&&... args) {
    using Tuple = std::tuple<std::decay_t<Params>...>;
    const Tuple tuple(static_cast<Params>(std::forward<Args>(args))...);
    if constexpr (Mode == launch_mode::plain) {
      const block_body loop = grid.x < kNonWrappingGridX ? &run_kernel_block<Kernel, Tuple, true>
                                                         : &run_kernel_block<Kernel, Tuple, false>;
      thread_body thread = nullptr;
      if constexpr (!kFixedThreadOrder) thread = &run_kernel_thread<Kernel, Tuple>;
      run_plain_grid(grid, block, shared_bytes, stream, loop, &tuple, thread, work);
    } else {
      run_synchronising_grid(grid, block, shared_bytes, stream, &run_kernel_thread<Kernel, Tuple>,
                             &tuple);
    }
  }
};

// `launch_plain<Kernel>(grid, block, shared_bytes, stream, args...)` and
// `launch_synchronising<Kernel>(...)`: arguments convert to the kernel's parameter types as
// in a call of the kernel.
template <auto Kernel, typename... Args>
void launch_plain(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                  Args&&... args) {
  kernel_launch<Kernel>::template run<launch_mode::plain>(0, grid, block, shared_bytes, stream,
                                                          std::forward<Args>(args)...);
}
// `launch_plain_with_work<Kernel>(work, grid, block, shared_bytes, stream, args...)`: a plain
// launch that states its work in device-thread units (run_plain_grid).
template <auto Kernel, typename... Args>
void launch_plain_with_work(std::uint64_t work, dim3 grid, dim3 block, std::size_t shared_bytes,
                            cudaStream_t stream, Args&&... args) {
  kernel_launch<Kernel>::template run<launch_mode::plain>(work, grid, block, shared_bytes, stream,
                                                          std::forward<Args>(args)...);
}
template <auto Kernel, typename... Args>
void launch_synchronising(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          Args&&... args) {
  kernel_launch<Kernel>::template run<launch_mode::synchronising>(
      0, grid, block, shared_bytes, stream, std::forward<Args>(args)...);
}
// The mode as a run-time value, for callers that run one kernel both ways (the runtime's
// tests); it instantiates both forms.
template <auto Kernel, typename... Args>
void launch(launch_mode mode, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
            Args&&... args) {
  if (mode == launch_mode::plain) {
    launch_plain<Kernel>(grid, block, shared_bytes, stream, std::forward<Args>(args)...);
  } else {
    launch_synchronising<Kernel>(grid, block, shared_bytes, stream, std::forward<Args>(args)...);
  }
}

}  // namespace host_runtime

#include "cuda_reserved_names.h"

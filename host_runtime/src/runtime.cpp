// Host execution of device grids: launch validation, the per-thread last error, a worker
// pool that runs blocks in parallel, and, for synchronising launches, one execution context
// (fiber) per device thread so that block barriers and warp collectives behave as on a GPU.
#include "host_runtime/cuda_host.h"

#include "pool_config.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_RUNTIME_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_RUNTIME_ASAN 1
#endif
#endif
#if defined(HOST_RUNTIME_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
// The race check (Note [Race check]): the runtime itself uninstrumented, its device threads
// ThreadSanitizer fibers switched to without synchronisation.
#if defined(HOST_RUNTIME_RACE_CHECK) && HOST_RUNTIME_RACE_CHECK
#define HOST_RUNTIME_TSAN 1
#define HOST_RUNTIME_NO_SYNC 1
#elif defined(__SANITIZE_THREAD__)
#define HOST_RUNTIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOST_RUNTIME_TSAN 1
#endif
#endif
#if defined(HOST_RUNTIME_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the host runtime's fiber switch is written for x86-64"
#endif

// Fiber switch: saves the callee-saved registers and the SSE/x87 control words on the
// current stack, stores the stack pointer in *save_sp, loads load_sp and restores the same
// from there. A new fiber's stack is laid out as if it had been switched away from just
// before entering its first function. (ucontext's swapcontext would also do, but it makes a
// system call per switch and, under AddressSanitizer, its interceptor wipes the shadow of
// the whole target stack, hiding stack overflows in device code.)
extern "C" void host_runtime_switch_fiber(void** save_sp, void* load_sp);
asm(R"(
  .text
  .globl host_runtime_switch_fiber
  .hidden host_runtime_switch_fiber
  .type host_runtime_switch_fiber, @function
host_runtime_switch_fiber:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size host_runtime_switch_fiber, .-host_runtime_switch_fiber
)");

namespace host_runtime {

#if defined(HOST_RUNTIME_TSAN)
#if defined(HOST_RUNTIME_NO_SYNC)
constexpr unsigned kTsanSwitch = __tsan_switch_to_fiber_no_sync;
#else
constexpr unsigned kTsanSwitch = 0;
#endif
#endif

constinit thread_local thread_coordinates current __attribute__((tls_model("initial-exec"))) = {};

namespace {

// Every thread-local of the runtime is initial-exec and trivially destructible: the runtime
// library's block is in the static TLS area, which glibc allocates with the thread, so a
// thread never reaches glibc's lazy allocation of a dynamic TLS block or of a TLS destructor
// record, which end the process when memory is refused (see Note [Helper start]).
#define HOST_RUNTIME_TLS constinit thread_local __attribute__((tls_model("initial-exec")))

HOST_RUNTIME_TLS cudaError_t last_error = cudaSuccess;

// Against the limits of host_runtime/device_limits.h, which the block loop's hints rely on.
cudaError_t validate_configuration(dim3 grid, dim3 block, std::size_t shared_bytes) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
    return cudaErrorInvalidConfiguration;
  }
  if (block.x > kMaxBlockX || block.y > kMaxBlockY || block.z > kMaxBlockZ) {
    return cudaErrorInvalidConfiguration;
  }
  const std::uint64_t threads =
      static_cast<std::uint64_t>(block.x) * block.y * static_cast<std::uint64_t>(block.z);
  if (threads > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
  if (grid.x > kMaxGridX || grid.y > kMaxGridYZ || grid.z > kMaxGridYZ) {
    return cudaErrorInvalidConfiguration;
  }
  if (shared_bytes > kMaxSharedBytes) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// ------------------------------------------------------------------------------------
// Floating-point control state of device code
// ------------------------------------------------------------------------------------

// Device code rounds to nearest and keeps denormals, as the GPU does, whatever the host
// thread that runs it was set to (torch.set_flush_denormal, fesetround): MXCSR with every
// exception masked, round to nearest, FTZ and DAZ off, and the x87 default control word.
// The exception flags are status, not control, and are left to accumulate.
constexpr std::uint32_t kDeviceMxcsr = 0x1f80;
constexpr std::uint32_t kMxcsrFlags = 0x3f;
constexpr std::uint16_t kDeviceX87Control = 0x037f;

struct float_control {
  std::uint32_t mxcsr;
  std::uint16_t x87;
};

float_control read_float_control() {
  float_control c;
  asm volatile("stmxcsr %0" : "=m"(c.mxcsr));
  asm volatile("fnstcw %0" : "=m"(c.x87));
  return c;
}

// Sets the control bits of `c`, keeping the exception flags already raised.
void write_float_control(float_control c, std::uint32_t flags) {
  const std::uint32_t mxcsr = (c.mxcsr & ~kMxcsrFlags) | (flags & kMxcsrFlags);
  asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
  asm volatile("fldcw %0" : : "m"(c.x87) : "memory");
}

bool is_device_float_control(float_control c) {
  return (c.mxcsr & ~kMxcsrFlags) == kDeviceMxcsr && c.x87 == kDeviceX87Control;
}

// Puts this host thread under the device's control state and returns the state it had: two
// reads and a compare when it already has it, as a helper and most callers do.
float_control enter_device_float_control() {
  const float_control had = read_float_control();
  if (!is_device_float_control(had)) {
    write_float_control(float_control{kDeviceMxcsr, kDeviceX87Control}, had.mxcsr);
  }
  return had;
}

// The launching thread's control state, put back when the launch returns or throws.
class caller_float_control {
 public:
  caller_float_control() : had_(enter_device_float_control()) {}
  ~caller_float_control() {
    if (!is_device_float_control(had_)) write_float_control(had_, read_float_control().mxcsr);
  }
  caller_float_control(const caller_float_control&) = delete;
  caller_float_control& operator=(const caller_float_control&) = delete;

 private:
  float_control had_;
};

// ------------------------------------------------------------------------------------
// Perturbed schedules
// ------------------------------------------------------------------------------------

// Note [Perturbed schedules]
// ~~~~~~~~~~~~~~~~~~~~~~~~~~
// By default a grid runs its blocks in index order (in runs taken by the host threads), a
// plain block its threads in index order (x fastest), and a synchronising block each ready
// fiber in index order up to its next barrier or collective; __shared__ arrays hold what the
// previous block on that host thread left. A kernel with a race (a missing barrier, a read of
// shared memory before any thread wrote it, a thread reading what another thread of the
// launch writes) then still gives the same bits on every run, and wrong ones on a GPU.
// FDTD_HOST_SCHEDULE chooses another order for the whole process:
//   reverse         blocks, and the threads of each block, in reverse index order; in a
//                   synchronising block every pass between barriers runs the ready fibers
//                   from the highest index down;
//   shuffle:<seed>  each in an order drawn from <seed> (an unsigned integer), afresh for
//                   every launch, block and pass of the scheduler;
//   fixed (or unset, or empty)  the default order.
// Under reverse and shuffle each block also starts with its shared memory (the dynamic
// shared memory and every static __shared__ array of the kernel's module: the module's
// thread-locals, which in the kernel modules are their __shared__ arrays and nothing else)
// filled with kUnsetShared, a float signalling NaN, as a GPU gives a block memory nobody
// wrote. Plain launches of the row-form units (kFixedThreadOrder in cuda_host.h) keep their
// threads' order, since the threads of a block row share its work there; their blocks are
// still reordered. An unrecognised value fails every launch with std::invalid_argument.
// With the default order, the only cost is one test of `schedule.kind` per launch.
enum class schedule_kind { fixed, reverse, shuffle };
struct schedule_setting {
  schedule_kind kind = schedule_kind::fixed;
  std::uint64_t seed = 0;
  bool valid = true;
  std::string text;
};

schedule_setting read_schedule(const char* text) {
  schedule_setting s;
  if (text == nullptr) return s;
  s.text = text;
  const std::string v = text;
  if (v.empty() || v == "fixed") return s;
  if (v == "reverse") {
    s.kind = schedule_kind::reverse;
    return s;
  }
  const std::string prefix = "shuffle:";
  if (v.compare(0, prefix.size(), prefix) == 0 && v.size() > prefix.size() &&
      v.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
      v.size() - prefix.size() <= 19) {
    s.kind = schedule_kind::shuffle;
    s.seed = std::strtoull(v.c_str() + prefix.size(), nullptr, 10);
    return s;
  }
  s.valid = false;
  return s;
}

// Read once, as the library loads (a forked child keeps its parent's).
const schedule_setting schedule = read_schedule(std::getenv("FDTD_HOST_SCHEDULE"));

// What a perturbed schedule fills shared memory with: a float signalling NaN in every word.
constexpr std::uint32_t kUnsetShared = 0x7fa5a5a5u;

void fill_unset(void* memory, std::size_t bytes) {
  auto* p = static_cast<unsigned char*>(memory);
  for (std::size_t i = 0; i < bytes; ++i) {
    p[i] = static_cast<unsigned char>(kUnsetShared >> (8 * (i % 4)));
  }
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// order[0, n) := the schedule's order of 0 .. n-1; `salt` tells the launch, block and pass
// apart, so a shuffle draws afresh for each.
template <typename Index>
void schedule_order(Index* order, std::size_t n, std::uint64_t salt) {
  for (std::size_t k = 0; k < n; ++k) {
    order[k] = static_cast<Index>(schedule.kind == schedule_kind::reverse ? n - 1 - k : k);
  }
  if (schedule.kind != schedule_kind::shuffle) return;
  std::uint64_t state = mix(schedule.seed ^ mix(salt));
  for (std::size_t k = n; k > 1; --k) {  // Fisher-Yates
    state = mix(state);
    std::swap(order[k - 1], order[state % k]);
  }
}

// Launches so far under a perturbed schedule, each one's salt.
std::atomic<std::uint64_t> perturbed_launches{0};

// The calling thread's block of thread-locals of the module that holds `code` (its static
// __shared__ arrays), allocated if need be, and its size; {null, 0} when it has none.
struct memory_range {
  void* data = nullptr;
  std::size_t bytes = 0;
};
memory_range module_thread_locals(std::uintptr_t code);

// FDTD_HOST_LAUNCH_LOG=<file>: every launch appends a line "<module file> <offset>" naming
// the code it runs (a kernel's block loop or thread body, an instantiation named after the
// kernel), so that a tool can tell which kernels a call ran (scripts/bit_compare.py does).
std::FILE* const launch_log = [] {
  const char* path = std::getenv("FDTD_HOST_LAUNCH_LOG");
  return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
}();
std::mutex launch_log_mutex;

void log_launch(std::uintptr_t code) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(code), &info) == 0 || info.dli_fname == nullptr) return;
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  std::fprintf(launch_log, "%s 0x%lx\n", info.dli_fname,
               static_cast<unsigned long>(code - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  std::fflush(launch_log);
}

// ------------------------------------------------------------------------------------
// Synchronising blocks: fibers, block barrier and warp collectives
// ------------------------------------------------------------------------------------

enum class wait_kind {
  none,
  barrier,
  syncwarp,
  activemask,
  ballot,
  any,
  all,
  shuffle,
  match_any,
  match_all
};

enum class fiber_state { ready, waiting, done };

struct fiber {
  void* sp = nullptr;     // saved stack pointer while switched away
  void* stack = nullptr;  // lowest address of its stack
  uint3 thread_idx;
  unsigned int lane;
  unsigned int warp;
  fiber_state state = fiber_state::ready;
  // What the thread waits at, with its operands; results are written by the releaser.
  wait_kind kind = wait_kind::none;
  unsigned int mask = 0;
  std::uint64_t value = 0;
  int lane_arg = 0;
  int width = 32;
  shuffle_kind shuffle = shuffle_kind::index;
  std::uint64_t result = 0;
  int predicate_result = 0;
#if defined(HOST_RUNTIME_TSAN)
  void* tsan_fiber = nullptr;  // ThreadSanitizer's context of this device thread
#endif
#if defined(HOST_RUNTIME_NO_SYNC)
  // Its release objects, one per parity of the collectives it arrived at (Note [Race check]).
  char sync_objects[2] = {};
  unsigned int collectives = 0;
  unsigned int arrival_parity = 0;
  // Set by the releaser: what it acquires as it resumes.
  void* acquire_barrier = nullptr;
  std::uint32_t acquire_lanes = 0;     // lanes of its warp whose objects it acquires
  std::uint32_t acquire_parities = 0;  // bit l: lane l's parity at the collective
#endif
};

// An inaccessible page below each stack turns a fiber's stack overflow into a fault instead
// of silent damage to the neighbouring mapping.
constexpr std::size_t kGuardBytes = 4096;

// Launches that found too few fiber stacks free and waited for them (see pool_counters).
std::atomic<std::uint64_t> stack_waits{0};

// Fiber stacks are shared by the whole process: a host thread takes as many as its block has
// device threads when it starts running synchronising blocks of a launch, and gives them back
// when its part of the launch ends. At most kMaxFiberStacks are ever mapped at once (two
// memory mappings each: the stack and its guard page), however many host threads launch;
// a launch that finds them all in use waits until another gives some back. Freed stacks are
// kept for the next launch.
class fiber_stack_pool {
 public:
  fiber_stack_pool() {
    // Within the bound the lists never grow, so taking and giving back stacks allocates
    // nothing (a pool helper's error path must not).
    all_.reserve(kMaxFiberStacks);
    free_.reserve(kMaxFiberStacks);
  }

  enum class outcome { taken, busy, failed };
  // Why mapping failed: the call and its errno.
  struct failure {
    const char* call = nullptr;
    int error = 0;
  };

  // Takes `n` stacks into out[0, n). With `wait`, blocks until enough are free; without,
  // returns busy instead (a pool helper then leaves the launch to the others).
  // `beyond_bound` maps past the bound rather than waiting (a launch from inside a running
  // block, whose own stacks are in use and which must not wait for itself). A stack that
  // cannot be mapped gives back those taken and returns failed, with the reason in `why`;
  // nothing here throws or allocates within the bound.
  outcome acquire(std::size_t n, void** out, bool wait, bool beyond_bound, failure& why) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto available = [&] { return free_.size() + (kMaxFiberStacks - all_.size()) >= n; };
    if (!beyond_bound && !available()) {
      if (!wait) return outcome::busy;
      // Counted under the lock, which the fork handlers take, and nothing from here to the
      // wait allocates: a fork after the count has moved finds this thread waiting.
      stack_waits.fetch_add(1, std::memory_order_relaxed);
      freed_.wait(lock, available);
    }
    std::size_t taken = 0;
    while (taken < n && !free_.empty()) {
      out[taken++] = free_.back();
      free_.pop_back();
    }
    while (taken < n) {
      void* s = map_stack(why);
      bool kept = s != nullptr;
      if (kept && all_.size() == all_.capacity()) {  // past the bound: the list grows
        try {
          all_.push_back(s);
        } catch (const std::bad_alloc&) {
          kept = false;
          why = failure{"mmap", ENOMEM};
        }
      } else if (kept) {
        all_.push_back(s);
      }
      if (!kept) {
        if (s != nullptr) unmap_stack(s);
        give_back_locked(out, taken);
        lock.unlock();
        freed_.notify_all();
        return outcome::failed;
      }
      out[taken++] = s;
    }
    return outcome::taken;
  }

  // Gives the `n` stacks of `stacks` back. `poisoned`: a block ended with fibers still
  // suspended, so under AddressSanitizer the redzones of their frames are still marked on
  // these stacks.
  void release(void* const* stacks, std::size_t n, bool poisoned) {
    if (n == 0) return;
#if defined(HOST_RUNTIME_ASAN)
    if (poisoned) {
      for (std::size_t i = 0; i < n; ++i)
        __asan_unpoison_memory_region(stacks[i], kFiberStackBytes);
    }
#else
    (void)poisoned;
#endif
    {
      std::lock_guard<std::mutex> lock(mutex_);
      give_back_locked(stacks, n);
    }
    freed_.notify_all();
  }

  // Fork handlers: the pool's lock is held across fork, so the child's copy is consistent.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  // In a forked child the threads that held stacks or waited for them do not exist. The
  // lock is held by the forking thread, the child's only one, until after this. The
  // condition variable starts afresh: the copy still counts the parent's waiters, and a
  // later notify would wait for them forever (it is not destroyed either, which would also
  // wait for them). The stacks of the parent's other threads are unmapped and the free ones
  // kept; that is skipped when the forking thread itself runs on a fiber stack.
  void reset_in_child(bool forked_on_fiber) {
    new (&freed_) std::condition_variable;
    if (forked_on_fiber) return;
    for (void* s : all_) {
      if (std::find(free_.begin(), free_.end(), s) == free_.end()) unmap_stack(s);
    }
    all_ = free_;
  }

 private:
  // Under the lock. Stacks mapped past the bound by a nested launch are unmapped, the
  // others kept; free_ has room for every stack within the bound.
  void give_back_locked(void* const* stacks, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      void* s = stacks[i];
      if (all_.size() > kMaxFiberStacks) {
        all_.erase(std::find(all_.begin(), all_.end(), s));
        unmap_stack(s);
      } else {
        free_.push_back(s);
      }
    }
  }

  static void* map_stack(failure& why) {
    void* s = mmap(nullptr, kGuardBytes + kFiberStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (s == MAP_FAILED) {
      why = failure{"mmap", errno};
      return nullptr;
    }
    if (mprotect(s, kGuardBytes, PROT_NONE) != 0) {
      why = failure{"mprotect", errno};
      munmap(s, kGuardBytes + kFiberStackBytes);
      return nullptr;
    }
    return static_cast<char*>(s) + kGuardBytes;
  }
  static void unmap_stack(void* s) {
#if defined(HOST_RUNTIME_ASAN)
    // The redzones of frames still live there (a forked child unmaps the stacks of the
    // parent's running fibers) stay marked in the shadow, which outlives the mapping: clear
    // them for whatever is mapped there next.
    __asan_unpoison_memory_region(s, kFiberStackBytes);
#endif
    munmap(static_cast<char*>(s) - kGuardBytes, kGuardBytes + kFiberStackBytes);
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<void*> free_;  // mapped and not in use
  std::vector<void*> all_;   // every mapped stack
};

// Made when the library is loaded, so no thread can be inside its initialisation when the
// process forks, and never destroyed: host threads may still return stacks while the
// process exits.
fiber_stack_pool* const stack_pool = new fiber_stack_pool;
fiber_stack_pool& fiber_stacks() { return *stack_pool; }

struct sync_block;
HOST_RUNTIME_TLS sync_block* active_block = nullptr;

#if defined(HOST_RUNTIME_TSAN)
// ThreadSanitizer's fiber contexts, kept per host thread and reused by the blocks it runs:
// one made per device thread of every block would soon exhaust the sanitizer's thread ids
// and memory mappings. A block takes the contexts above those of the blocks it runs inside
// (a synchronising launch from device code runs on the same host thread).
struct tsan_fiber_cache {
  std::vector<void*> contexts;
  std::size_t in_use = 0;
  void* const* take(std::size_t n) {
    in_use += n;
    while (contexts.size() < in_use) contexts.push_back(__tsan_create_fiber(0));
    return contexts.data() + (in_use - n);
  }
  // A fiber abandoned half-way (its block failed) leaves its unfinished frames in the
  // sanitizer's record of its context, which would grow with each reuse: it gets a new one.
  void renew(std::size_t i) {
    __tsan_destroy_fiber(contexts[i]);
    contexts[i] = __tsan_create_fiber(0);
  }
  // In the child of a fork the sanitizer ignores the synchronisation of the forking thread
  // (it does so after any fork of a multi-threaded process), so switching from it to a
  // context made before the fork would not order the context after what the thread has done
  // since. The contexts not in use are dropped, not ended (ending one takes locks that the
  // sanitizer holds across the fork until after this handler); new ones start ordered after
  // everything the thread has done.
  void drop_free_after_fork() { contexts.resize(in_use); }
  ~tsan_fiber_cache() {
    for (void* c : contexts) __tsan_destroy_fiber(c);
  }
};
thread_local tsan_fiber_cache tsan_fibers;
#endif

// The fibers of a running block: storage that the host thread took for its part of the launch.
struct fiber_span {
  fiber* data = nullptr;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  fiber& operator[](std::size_t i) const { return data[i]; }
  fiber* begin() const { return data; }
  fiber* end() const { return data + count; }
};

// Note [Race check]
// ~~~~~~~~~~~~~~~~~
// The race check build (FDTD_RACE_CHECK, make race-check) compiles the kernel units with
// ThreadSanitizer and this runtime without it (HOST_RUNTIME_RACE_CHECK), and runs every
// device thread, of plain launches too, as a ThreadSanitizer fiber that the runtime switches
// to without synchronisation. The only happens-before edges between device threads are then
// those a GPU guarantees, annotated here with __tsan_release/__tsan_acquire:
//  - the launch's start and end: every device thread acquires what the launching thread
//    released before the grid started, and the launching thread acquires, when the grid has
//    finished, what every device thread released as it ended;
//  - a block barrier: each arriving thread releases the block's object for the barrier's
//    parity, each leaving thread acquires it (a thread cannot reach the next barrier before
//    every thread has left this one, so two objects suffice);
//  - a warp collective: each arriving lane releases its own object for the parity of its
//    collectives, and each leaving lane acquires the objects of the lanes that took part
//    (every lane released by a collective resumes in the scheduler's next pass, before any
//    can complete another, so two per lane suffice); __activemask orders nothing;
//  - atomics are ThreadSanitizer's own atomics (relaxed, as the device's: they order nothing
//    else, and never race with each other);
//  - the blocks that one host thread runs one after another: each device thread acquires what
//    the previous block's threads released as they ended. Their __shared__ arrays (and the
//    launch's dynamic shared memory) are the same memory, which on a GPU is each block's
//    own; ThreadSanitizer cannot forget a location's accesses, so without the edge every
//    block would race with the one before in shared memory. Races between blocks are
//    therefore seen only between blocks on different host threads, and by the perturbed
//    schedules' block orders.
// Two accesses to one location by two device threads with no chain of these edges between
// them are a report, whatever order the fibers ran in. The runtime's own accesses are not
// instrumented (the sanitizer would otherwise see the scheduler's writes to a fiber's record
// and to the thread coordinates as races with the fiber); `make test-tsan` checks them.
struct race_edges {
  void* start = nullptr;   // released by the launching thread
  void* end = nullptr;     // released by every device thread as it ends
  void* after = nullptr;   // released by the previous block's threads on this host thread
  void* before = nullptr;  // released by this block's threads as they end
};

struct sync_block {
  thread_body body;
  const void* context;
  fiber_span fibers;
#if defined(HOST_RUNTIME_NO_SYNC)
  race_edges edges;
  char barrier_objects[2] = {};
  std::uint64_t barriers = 0;  // completed
#endif
  void* scheduler_sp = nullptr;
  std::size_t running = 0;  // index of the fiber now executing
  std::exception_ptr error;
#if defined(HOST_RUNTIME_ASAN)
  void* scheduler_fake_stack = nullptr;
  const void* scheduler_stack_bottom = nullptr;
  std::size_t scheduler_stack_size = 0;
#endif
#if defined(HOST_RUNTIME_TSAN)
  // Every switch is announced to ThreadSanitizer, which then keeps a separate stack and
  // history per fiber and orders each fiber after the one it takes over from. The block's
  // fiber contexts go back to the host thread's cache when it ends, however it ends.
  void* scheduler_tsan_fiber = __tsan_get_current_fiber();
  std::size_t tsan_first = tsan_fibers.in_use;
  ~sync_block() {
    for (std::size_t i = 0; i < fibers.size(); ++i) {
      if (fibers[i].state != fiber_state::done) tsan_fibers.renew(tsan_first + i);
    }
    tsan_fibers.in_use = tsan_first;
  }
#endif
};

[[noreturn]] void device_error(const std::string& what) { throw std::logic_error(what); }

sync_block& require_sync_block(const char* what) {
  if (active_block == nullptr) {
    device_error(std::string(what) +
                 " reached in a kernel launched without synchronisation support; launch it "
                 "with launch_synchronising_kernel");
  }
  return *active_block;
}

// Called on a fiber: records what it waits for and switches to the scheduler until it is
// released.
fiber& wait_here(sync_block& b, wait_kind kind) {
  fiber& f = b.fibers[b.running];
  f.kind = kind;
  f.state = fiber_state::waiting;
#if defined(HOST_RUNTIME_NO_SYNC)
  if (kind == wait_kind::barrier) {
    f.arrival_parity = static_cast<unsigned int>(b.barriers & 1);
    __tsan_release(&b.barrier_objects[f.arrival_parity]);
  } else if (kind != wait_kind::activemask) {
    f.arrival_parity = f.collectives++ & 1u;
    __tsan_release(&f.sync_objects[f.arrival_parity]);
  }
#endif
#if defined(HOST_RUNTIME_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, b.scheduler_stack_bottom, b.scheduler_stack_size);
#endif
#if defined(HOST_RUNTIME_TSAN)
  __tsan_switch_to_fiber(b.scheduler_tsan_fiber, kTsanSwitch);
#endif
  host_runtime_switch_fiber(&f.sp, b.scheduler_sp);
#if defined(HOST_RUNTIME_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#if defined(HOST_RUNTIME_NO_SYNC)
  if (f.acquire_barrier != nullptr) __tsan_acquire(f.acquire_barrier);
  f.acquire_barrier = nullptr;
  const std::size_t first = static_cast<std::size_t>(f.warp) * 32;
  for (std::uint32_t lanes = f.acquire_lanes; lanes != 0; lanes &= lanes - 1) {
    const unsigned int l = static_cast<unsigned int>(__builtin_ctz(lanes));
    __tsan_acquire(&b.fibers[first + l].sync_objects[(f.acquire_parities >> l) & 1u]);
  }
  f.acquire_lanes = 0;
#endif
  return f;
}

// First function of every fiber; it never returns: once the device thread has finished it
// switches to the scheduler for good. Not instrumented by ThreadSanitizer, whose record of
// entered functions it would otherwise grow by one frame each time a fiber context is reused.
[[noreturn]] __attribute__((no_sanitize("thread"))) void fiber_entry() {
  sync_block& b = *active_block;
#if defined(HOST_RUNTIME_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &b.scheduler_stack_bottom, &b.scheduler_stack_size);
#endif
#if defined(HOST_RUNTIME_NO_SYNC)
  __tsan_acquire(b.edges.start);
  __tsan_acquire(b.edges.after);
#endif
  try {
    b.body(b.context);
  } catch (...) {
    if (!b.error) b.error = std::current_exception();
  }
#if defined(HOST_RUNTIME_NO_SYNC)
  __tsan_release(b.edges.end);
  __tsan_release(b.edges.before);
#endif
  fiber& f = b.fibers[b.running];
  f.state = fiber_state::done;
#if defined(HOST_RUNTIME_ASAN)
  // This frame never returns, so its redzones would stay poisoned for the next fiber that
  // gets this stack: clear them, as ASan does before any call that does not return.
  __asan_handle_no_return();
  __sanitizer_start_switch_fiber(nullptr, b.scheduler_stack_bottom, b.scheduler_stack_size);
#endif
#if defined(HOST_RUNTIME_TSAN)
  __tsan_switch_to_fiber(b.scheduler_tsan_fiber, kTsanSwitch);
#endif
  host_runtime_switch_fiber(&f.sp, b.scheduler_sp);
  __builtin_unreachable();
}

unsigned int lanes_of_warp(const sync_block& b, unsigned int warp, fiber_state state) {
  unsigned int lanes = 0;
  const std::size_t first = static_cast<std::size_t>(warp) * 32;
  for (std::size_t i = first; i < std::min(first + 32, b.fibers.size()); ++i) {
    if (b.fibers[i].state == state) lanes |= 1u << b.fibers[i].lane;
  }
  return lanes;
}

// Source lane of a shuffle as the hardware computes it: only the low five bits of the
// lane argument count, and a source outside the caller's segment of `width` lanes (above
// it for down/xor/idx, below it for up) yields the caller's own value.
unsigned int shuffle_source(unsigned int lane, const fiber& f) {
  const unsigned int arg = static_cast<unsigned int>(f.lane_arg) & 31u;
  const unsigned int segment = 32u - static_cast<unsigned int>(f.width);  // lane bits kept
  const unsigned int low = lane & segment;
  const unsigned int high = low | (31u & ~segment);
  switch (f.shuffle) {
    case shuffle_kind::index: return low | (arg & ~segment);
    case shuffle_kind::up: return lane >= low + arg ? lane - arg : lane;
    case shuffle_kind::down: return lane + arg <= high ? lane + arg : lane;
    case shuffle_kind::bfly: return (lane ^ arg) <= high ? (lane ^ arg) : lane;
  }
  return lane;
}

// Completes a warp collective: `participants` are the lanes of warp `warp` that have not
// exited among those named by `mask`, and every one of them waits at it. Exited lanes
// take no part, as on the device: they add no ballot bit and do not count for any/all.
void complete_collective(sync_block& b, unsigned int warp, unsigned int mask,
                         unsigned int participants) {
  fiber* lanes[32] = {};
  const std::size_t first = static_cast<std::size_t>(warp) * 32;
  for (unsigned int l = 0; l < 32; ++l) {
    if ((participants >> l) & 1u) lanes[l] = &b.fibers[first + l];
  }
  const fiber& lead = *lanes[__builtin_ctz(participants)];
  const wait_kind kind = lead.kind;
  unsigned int ballot = 0;
  bool all_equal = true;
  for (unsigned int l = 0; l < 32; ++l) {
    if (!lanes[l]) continue;
    if (lanes[l]->value != 0) ballot |= 1u << l;
    if (lanes[l]->value != lead.value) all_equal = false;
  }
  for (unsigned int l = 0; l < 32; ++l) {
    fiber* f = lanes[l];
    if (!f) continue;
    switch (kind) {
      case wait_kind::ballot: f->result = ballot; break;
      case wait_kind::any: f->result = ballot != 0; break;
      case wait_kind::all: f->result = ballot == participants; break;
      case wait_kind::match_any: {
        unsigned int same = 0;
        for (unsigned int m = 0; m < 32; ++m) {
          if (lanes[m] && lanes[m]->value == f->value) same |= 1u << m;
        }
        f->result = same;
        break;
      }
      case wait_kind::match_all:
        f->result = all_equal ? mask : 0u;
        f->predicate_result = all_equal ? 1 : 0;
        break;
      case wait_kind::shuffle: {
        // A source lane that takes no part has no defined value: return our own.
        const fiber* src = lanes[shuffle_source(l, *f)];
        f->result = src ? src->value : f->value;
        break;
      }
      default:  // __syncwarp
        break;
    }
  }
#if defined(HOST_RUNTIME_NO_SYNC)
  std::uint32_t parities = 0;
  for (unsigned int l = 0; l < 32; ++l) {
    if (lanes[l]) parities |= lanes[l]->arrival_parity << l;
  }
#endif
  for (fiber* f : lanes) {
    if (!f) continue;
    f->kind = wait_kind::none;
    f->state = fiber_state::ready;
#if defined(HOST_RUNTIME_NO_SYNC)
    f->acquire_lanes = participants;
    f->acquire_parities = parities;
#endif
  }
}

// Releases whatever can be released; returns whether any thread became ready.
bool release_waiters(sync_block& b) {
  bool released = false;
  const std::size_t warps = (b.fibers.size() + 31) / 32;
  for (unsigned int w = 0; w < warps; ++w) {
    const unsigned int waiting = lanes_of_warp(b, w, fiber_state::waiting);
    if (waiting == 0) continue;
    const unsigned int ready = lanes_of_warp(b, w, fiber_state::ready);
    // Lanes that exist and have not exited; lanes past the end of a partial last warp
    // never existed.
    const unsigned int live = waiting | ready;
    const std::size_t first = static_cast<std::size_t>(w) * 32;
    unsigned int handled = 0;
    for (unsigned int l = 0; l < 32; ++l) {
      if (!((waiting >> l) & 1u) || ((handled >> l) & 1u)) continue;
      const fiber& f = b.fibers[first + l];
      if (f.kind == wait_kind::barrier) continue;
      if (f.kind == wait_kind::activemask) {
        // The warp's converged set: every lane of the warp that waits at __activemask once
        // no lane of the warp can run any further.
        if (ready != 0) continue;
        unsigned int at_mask = 0;
        for (unsigned int m = 0; m < 32; ++m) {
          if (((waiting >> m) & 1u) && b.fibers[first + m].kind == wait_kind::activemask) {
            at_mask |= 1u << m;
          }
        }
        for (unsigned int m = 0; m < 32; ++m) {
          if ((at_mask >> m) & 1u) {
            b.fibers[first + m].result = at_mask;
            b.fibers[first + m].kind = wait_kind::none;
            b.fibers[first + m].state = fiber_state::ready;
          }
        }
        handled |= at_mask;
        released = true;
        continue;
      }
      // Complete once every lane of the mask that has not exited waits here with the
      // same mask.
      const unsigned int participants = f.mask & live;
      bool complete = true;
      for (unsigned int m = 0; m < 32 && complete; ++m) {
        if (!((participants >> m) & 1u)) continue;
        const fiber& g = b.fibers[first + m];
        if (g.state != fiber_state::waiting || g.kind != f.kind || g.mask != f.mask) {
          complete = false;
        }
      }
      if (complete) {
        complete_collective(b, w, f.mask, participants);
        handled |= participants;
        released = true;
      }
    }
  }
  // Block barrier: every thread that has not exited waits at it.
  std::size_t live = 0, at_barrier = 0;
  for (const fiber& f : b.fibers) {
    if (f.state == fiber_state::done) continue;
    ++live;
    if (f.state == fiber_state::waiting && f.kind == wait_kind::barrier) ++at_barrier;
  }
  if (live > 0 && live == at_barrier) {
    std::uint64_t count = 0;
    for (const fiber& f : b.fibers) {
      if (f.state != fiber_state::done && f.value != 0) ++count;
    }
    for (fiber& f : b.fibers) {
      if (f.state == fiber_state::done) continue;
      f.result = count;
      f.predicate_result = static_cast<int>(live);
      f.kind = wait_kind::none;
      f.state = fiber_state::ready;
#if defined(HOST_RUNTIME_NO_SYNC)
      f.acquire_barrier = &b.barrier_objects[b.barriers & 1];
#endif
    }
#if defined(HOST_RUNTIME_NO_SYNC)
    ++b.barriers;
#endif
    released = true;
  }
  return released;
}

// Lays out a fresh stack as host_runtime_switch_fiber leaves one: from the top, a null
// return address for fiber_entry (so that unwinding stops there), fiber_entry as the address
// the switch returns to, six zeroed callee-saved registers and the default MXCSR and x87
// control words of device code. fiber_entry then starts with the stack aligned as after a
// call.
void prepare_fiber(fiber& f, void* stack) {
  f.stack = stack;
  void** sp = reinterpret_cast<void**>(static_cast<char*>(stack) + kFiberStackBytes);
  *--sp = nullptr;
  *--sp = reinterpret_cast<void*>(&fiber_entry);
  for (int r = 0; r < 6; ++r) *--sp = nullptr;
  const std::uint64_t control = kDeviceMxcsr | (std::uint64_t{kDeviceX87Control} << 32);
  *--sp = reinterpret_cast<void*>(control);
  f.sp = sp;
}

// Runs one synchronising block on `fibers` and `stacks` (one each per device thread).
// `poisoned` is set when the block ends with fibers still suspended (an error).
// `order`, when not null, has room for the block's threads: each pass then runs the ready
// fibers in the perturbed schedule's order drawn with `salt` (Note [Perturbed schedules]).
void run_sync_block(dim3 block, thread_body body, const void* context, fiber* fibers,
                    void* const* stacks, bool& poisoned, std::uint32_t* order, std::uint64_t salt,
                    [[maybe_unused]] const race_edges& edges) {
  sync_block b;
  b.body = body;
  b.context = context;
#if defined(HOST_RUNTIME_NO_SYNC)
  b.edges = edges;
#endif
  const std::size_t n = static_cast<std::size_t>(block.x) * block.y * block.z;
  b.fibers = fiber_span{fibers, n};
  for (std::size_t i = 0; i < n; ++i) fibers[i] = fiber{};
#if defined(HOST_RUNTIME_TSAN)
  void* const* const tsan_contexts = tsan_fibers.take(n);
#endif
  for (std::size_t i = 0; i < n; ++i) {
    fiber& f = b.fibers[i];
    f.thread_idx = uint3{
        static_cast<unsigned int>(i % block.x), static_cast<unsigned int>((i / block.x) % block.y),
        static_cast<unsigned int>(i / (static_cast<std::size_t>(block.x) * block.y))};
    f.lane = static_cast<unsigned int>(i % 32);
    f.warp = static_cast<unsigned int>(i / 32);
    prepare_fiber(f, stacks[i]);
#if defined(HOST_RUNTIME_TSAN)
    f.tsan_fiber = tsan_contexts[i];
#endif
  }
  sync_block* const outer = active_block;
  active_block = &b;
  std::size_t done = 0;
  std::uint64_t pass = 0;
  while (done < n && !b.error) {
    bool ran = false;
    if (order != nullptr) schedule_order(order, n, salt + pass++);
    for (std::size_t k = 0; k < n && !b.error; ++k) {
      const std::size_t i = order != nullptr ? order[k] : k;
      fiber& f = b.fibers[i];
      if (f.state != fiber_state::ready) continue;
      ran = true;
      b.running = i;
      current.thread_idx = f.thread_idx;
#if defined(HOST_RUNTIME_ASAN)
      __sanitizer_start_switch_fiber(&b.scheduler_fake_stack, f.stack, kFiberStackBytes);
#endif
#if defined(HOST_RUNTIME_TSAN)
      __tsan_switch_to_fiber(f.tsan_fiber, kTsanSwitch);
#endif
      host_runtime_switch_fiber(&b.scheduler_sp, f.sp);
#if defined(HOST_RUNTIME_ASAN)
      __sanitizer_finish_switch_fiber(b.scheduler_fake_stack, nullptr, nullptr);
#endif
      if (f.state == fiber_state::done) ++done;
    }
    if (b.error || done == n) break;
    if (!release_waiters(b) && !ran) {
      active_block = outer;
      poisoned = true;
      device_error(
          "device threads of a block wait at a barrier or warp collective that can never "
          "complete (a barrier some live thread never reaches, or lanes named in a mask "
          "waiting at another collective or with another mask)");
    }
  }
  active_block = outer;
  if (b.error) {
    poisoned = true;
    std::rethrow_exception(b.error);
  }
}

// ------------------------------------------------------------------------------------
// Worker pool: the calling thread and the workers take blocks from a shared counter.
// ------------------------------------------------------------------------------------

// The dynamic shared memory of the block running on this host thread.
HOST_RUNTIME_TLS void* dynamic_shared = nullptr;

// What a host thread takes for its part of a launch, in one allocation: the dynamic shared
// memory its blocks run with, and for a synchronising launch a fiber record and a stack
// pointer per device thread. Allocated without throwing: a pool helper refused it leaves the
// launch to the others, a launching thread reports std::bad_alloc.
class launch_scratch {
 public:
  // `order`: entries of a perturbed schedule's thread order (Note [Perturbed schedules]).
  launch_scratch(std::size_t shared_words, std::size_t fibers, std::size_t order = 0)
      : fibers_(fibers + order) {
    const std::size_t bytes = shared_words * sizeof(std::max_align_t) +
                              fibers * (sizeof(fiber) + sizeof(void*)) +
                              order * sizeof(std::uint32_t);
    if (bytes == 0) return;
    storage_ = static_cast<std::max_align_t*>(std::malloc(bytes));
    if (storage_ == nullptr) return;
    shared_ = shared_words > 0 ? storage_ : nullptr;
    fiber_records_ = reinterpret_cast<fiber*>(storage_ + shared_words);
    stacks_ = reinterpret_cast<void**>(fiber_records_ + fibers);
    order_ = order > 0 ? reinterpret_cast<std::uint32_t*>(stacks_ + fibers) : nullptr;
  }
  ~launch_scratch() { std::free(storage_); }
  launch_scratch(const launch_scratch&) = delete;
  launch_scratch& operator=(const launch_scratch&) = delete;

  bool ok(std::size_t shared_words) const {
    return storage_ != nullptr || (shared_words == 0 && fibers_ == 0);
  }
  void* shared() const { return shared_; }
  fiber* fibers() const { return fiber_records_; }
  void** stacks() const { return stacks_; }
  std::uint32_t* order() const { return order_; }

 private:
  std::size_t fibers_;  // and order entries: whether anything but shared memory is needed
  std::uint32_t* order_ = nullptr;
  std::max_align_t* storage_ = nullptr;
  void* shared_ = nullptr;
  fiber* fiber_records_ = nullptr;
  void** stacks_ = nullptr;
};
static_assert(alignof(fiber) <= alignof(std::max_align_t) && sizeof(fiber) % alignof(void*) == 0);
static_assert(std::is_trivially_destructible_v<fiber>);

#if defined(HOST_RUNTIME_NO_SYNC)
// The edge between the blocks one host thread runs one after another (Note [Race check]):
// block m acquires block_relay[(m + 1) % 2] and its threads release block_relay[m % 2].
HOST_RUNTIME_TLS char block_relay[2] = {};
HOST_RUNTIME_TLS std::uint64_t blocks_run = 0;
#endif

// A plain block under a perturbed schedule: its threads one by one, in the schedule's order.
void run_plain_block_in_order(thread_body thread, const void* context, std::uint32_t* order,
                              std::uint64_t salt) {
  const dim3 b = current.block_dim;
  const std::size_t n = static_cast<std::size_t>(b.x) * b.y * b.z;
  schedule_order(order, n, salt);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    current.thread_idx =
        uint3{static_cast<unsigned int>(i % b.x), static_cast<unsigned int>((i / b.x) % b.y),
              static_cast<unsigned int>(i / (static_cast<std::size_t>(b.x) * b.y))};
    thread(context);
  }
}

struct grid_job {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  launch_mode mode;
  thread_body body;       // per device thread (synchronising), or null
  block_body block_loop;  // per block (plain), or null
  const void* context;
  std::uint64_t total_blocks;
  // Under a perturbed schedule (Note [Perturbed schedules]): the plain grid's per-thread
  // body, or null where its threads keep their order; the launch's salt; the shuffled block
  // order (null: reversed).
  thread_body plain_thread = nullptr;
  bool perturbed = false;
#if defined(HOST_RUNTIME_NO_SYNC)
  char race_start = 0, race_end = 0;  // objects of the launch's start and end edges
#endif
  std::uint64_t salt = 0;
  const std::uint64_t* block_order = nullptr;
  // Blocks are taken in runs of `chunk` consecutive ids, so each host thread sweeps long
  // stretches of memory and threads rarely write to the same cache line.
  std::uint64_t chunk = 1;
  alignas(64) std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  // Runs blocks until none is left. `helper`: a pool thread, which leaves the launch to the
  // others, with no error and nothing allocated or thrown, when it cannot take what it needs
  // (memory, fiber stacks; see Note [Helper start]); the launching thread reports it.
  void work(bool helper) {
    current.block_dim = block;
    current.grid_dim = grid;
    const std::size_t words =
        (shared_bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    const bool synchronising = mode == launch_mode::synchronising;
    const std::size_t block_threads = static_cast<std::size_t>(block.x) * block.y * block.z;
    const std::size_t threads = synchronising ? block_threads : 0;
    if (synchronising && next.load(std::memory_order_relaxed) >= total_blocks) return;
    const bool reorder_threads = perturbed && (synchronising || plain_thread != nullptr);
    const bool one_by_one = perturbed && plain_thread != nullptr;
    const launch_scratch scratch(words, threads, reorder_threads ? block_threads : 0);
    if (!scratch.ok(words)) {
      if (!helper) record(std::make_exception_ptr(std::bad_alloc()));
      return;
    }
    std::size_t stacks_taken = 0;
    if (synchronising) {
      fiber_stack_pool::failure why;
      const fiber_stack_pool::outcome got =
          fiber_stacks().acquire(threads, scratch.stacks(), !helper, active_block != nullptr, why);
      if (got != fiber_stack_pool::outcome::taken) {
        if (!helper && got == fiber_stack_pool::outcome::failed) record_stack_failure(why);
        return;
      }
      stacks_taken = threads;
    }
    void* const outer_shared = dynamic_shared;
    dynamic_shared = scratch.shared();
    const memory_range static_shared = perturbed ? module_thread_locals(code()) : memory_range{};
#if defined(HOST_RUNTIME_NO_SYNC)
    // This host thread's block of the module's thread-locals is allocated here, not by the
    // first device thread that touches a __shared__ array (the allocation would then race with
    // every other device thread's access), and all this thread has done so far is ordered
    // before its first block.
    if (!perturbed) module_thread_locals(code());
    __tsan_release(&block_relay[(blocks_run + 1) & 1]);
#endif
    bool poisoned = false;
    const std::uint64_t gxy = static_cast<std::uint64_t>(grid.x) * grid.y;
    while (!failed.load(std::memory_order_relaxed)) {
      const std::uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= total_blocks) break;
      const std::uint64_t last = std::min(first + chunk, total_blocks);
      for (std::uint64_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
        const std::uint64_t id = !perturbed               ? k
                                 : block_order != nullptr ? block_order[k]
                                                          : total_blocks - 1 - k;
        current.block_idx = uint3{static_cast<unsigned int>(id % grid.x),
                                  static_cast<unsigned int>((id / grid.x) % grid.y),
                                  static_cast<unsigned int>(id / gxy)};
        try {
          if (perturbed) {
            fill_unset(scratch.shared(), shared_bytes);
            fill_unset(static_shared.data, static_shared.bytes);
          }
          const std::uint64_t block_salt = perturbed ? mix(salt ^ mix(id)) : 0;
          race_edges edges;
#if defined(HOST_RUNTIME_NO_SYNC)
          edges = race_edges{&race_start, &race_end, &block_relay[(blocks_run + 1) & 1],
                             &block_relay[blocks_run & 1]};
          ++blocks_run;
#endif
          std::uint32_t* const order = reorder_threads ? scratch.order() : nullptr;
          if (block_loop != nullptr && !one_by_one) {
            block_loop(context);
          } else if (block_loop != nullptr) {
            run_plain_block_in_order(plain_thread, context, order, block_salt);
          } else {
            run_sync_block(block, body, context, scratch.fibers(), scratch.stacks(), poisoned,
                           order, block_salt, edges);
          }
        } catch (...) {
          record(std::current_exception());
        }
      }
    }
    fiber_stacks().release(scratch.stacks(), stacks_taken, poisoned);
    dynamic_shared = outer_shared;
  }

  // The launching thread's error for a fiber stack it could not map.
  void record_stack_failure(const fiber_stack_pool::failure& why) {
    const bool guard = std::strcmp(why.call, "mprotect") == 0;
    try {
      throw std::runtime_error(
          std::string(guard ? "host runtime: cannot protect the guard page of a fiber stack for a "
                              "synchronising launch (mprotect: "
                            : "host runtime: cannot map a fiber stack for a synchronising launch "
                              "(mmap: ") +
          std::strerror(why.error) + ")");
    } catch (...) {
      record(std::current_exception());
    }
  }

  // The address of the code a host thread runs for this grid, in the kernel's module.
  std::uintptr_t code() const {
    return block_loop != nullptr ? reinterpret_cast<std::uintptr_t>(block_loop)
                                 : reinterpret_cast<std::uintptr_t>(body);
  }

  void record(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = e;
    failed.store(true, std::memory_order_relaxed);
  }
};

// Note [Helper start]
// ~~~~~~~~~~~~~~~~~~~
// A helper takes everything per-thread that it will ever need before it counts as started,
// and exits if it cannot; the pool then runs with the helpers that did. Where glibc cannot
// get memory for a thread's lazily allocated state it ends the process ("cannot allocate
// memory for thread-local data", "failed to register TLS destructor") instead of failing a
// call, so nothing a helper does once started may reach such an allocation without the
// memory being there:
//  - The runtime's own thread-locals are initial-exec and trivially destructible
//    (HOST_RUNTIME_TLS): allocated with the thread, no destructor to register.
//  - The exception machinery. libstdc++ keeps a thread's exception state in a dynamic TLS
//    block when it was loaded by dlopen (as under Python), allocated at the thread's first
//    throw: the helper throws and catches once as it starts.
//  - A kernel module's thread-locals (its __shared__ arrays) are a dynamic TLS block too,
//    allocated at first use: a helper takes the block before it runs the module's first grid
//    (module_tls), and leaves grids of a module whose block it cannot take to the others.
//  - Each of these is preceded by address_space_left(): a reserve of kAllocationHeadroom
//    mapped and unmapped just before, far more than they allocate. Under an address-space
//    limit that check fails, not the allocation after it (another thread that takes the
//    whole reserve in the microseconds between could still make it fail).
//  - Once started, a helper's own error paths neither allocate nor throw: one that cannot get
//    fiber stacks or its launch scratch leaves the grid to the others, and the launching
//    thread reports the error if it cannot either. Errors of device code it runs are caught
//    and passed to the launching thread as before.
// Helpers start one at a time, each once the previous one has reported, so that they do not
// take each other's reserve.
// Where it is checked: the TLS step rests on glibc's dynamic TLS (__tls_get_addr with the
// x86-64 ABI's argument, dl_iterate_phdr's dlpi_tls_data) and libstdc++'s exception state,
// and is checked on x86-64 Linux with glibc and GCC's libstdc++ only (this build machine:
// Debian 12, glibc 2.36, GCC 12), the one platform the runtime builds for (the fiber switch
// is x86-64's). tests/test_host_runtime.py::test_helpers_short_of_memory_never_end_the_process
// runs it under Python (the module dlopen'ed) with address-space limits that helpers meet as
// they start; it is skipped under AddressSanitizer. Other C libraries (musl), other ABIs and
// statically linked programs are not checked.
constexpr std::size_t kAllocationHeadroom = std::size_t{1} << 20;

bool address_space_left() {
  void* reserve = mmap(nullptr, kAllocationHeadroom, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserve == MAP_FAILED) return false;
  munmap(reserve, kAllocationHeadroom);
  return true;
}

struct start_probe {};
[[gnu::noinline]] void throw_start_probe() { throw start_probe{}; }

// Throws and catches once, so the thread's exception state is allocated now.
bool take_exception_machinery() {
  try {
    throw_start_probe();
  } catch (const start_probe&) {
    return true;
  }
  return false;
}

// The x86-64 ABI's argument of __tls_get_addr, which returns the calling thread's block of a
// module's thread-locals, allocating it on first use.
struct tls_index {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(tls_index* index);

struct module_lookup {
  std::uintptr_t address;
  std::uintptr_t low = 0, high = 0;  // the module's loaded segments
  std::size_t tls_module = 0;
  std::size_t tls_bytes = 0;     // its thread-locals' size
  bool tls_unallocated = false;  // it has thread-locals, not yet allocated on this thread
  bool found = false;
};

int find_module(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& m = *static_cast<module_lookup*>(data);
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  bool contains = false, has_tls = false;
  for (unsigned int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) & segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      const std::uintptr_t end = start + segment.p_memsz;
      low = std::min(low, start);
      high = std::max(high, end);
      contains = contains || (m.address >= start && m.address < end);
    } else if (segment.p_type == PT_TLS && segment.p_memsz > 0) {
      has_tls = true;
      m.tls_bytes = segment.p_memsz;
    }
  }
  if (!contains) {
    m.tls_bytes = 0;
    return 0;
  }
  m.low = low;
  m.high = high;
  m.tls_module = info->dlpi_tls_modid;
  m.tls_unallocated = has_tls && info->dlpi_tls_data == nullptr;
  m.found = true;
  return 1;
}

memory_range module_thread_locals(std::uintptr_t code) {
  module_lookup m{code};
  dl_iterate_phdr(find_module, &m);
  if (!m.found || m.tls_bytes == 0) return {};
  tls_index index{m.tls_module, 0};
  return memory_range{__tls_get_addr(&index), m.tls_bytes};
}

// A helper's record of the modules whose thread-locals it holds (see Note [Helper start]).
class module_tls {
 public:
  // Whether this thread holds the thread-local block of the module that contains `code`,
  // taking it first if needed; false if there is no memory for it.
  bool hold(std::uintptr_t code) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (code >= held_[i].low && code < held_[i].high) return true;
    }
    module_lookup m{code};
    dl_iterate_phdr(find_module, &m);
    if (!m.found) return true;  // code outside every module: no block to take
    if (m.tls_unallocated) {
      if (!address_space_left()) return false;
      tls_index index{m.tls_module, 0};
      __tls_get_addr(&index);
    }
    held_[next_] = range{m.low, m.high};
    next_ = (next_ + 1) % kModules;
    count_ = std::min(count_ + 1, kModules);
    return true;
  }

 private:
  struct range {
    std::uintptr_t low, high;
  };
  static constexpr std::size_t kModules = 8;
  range held_[kModules] = {};
  std::size_t count_ = 0, next_ = 0;
};

// Futex wait and wake on a 32-bit atomic (private to the process).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

// How long a helper that finished a grid, and a launching thread waiting for its helpers,
// spin before they sleep: a time step is a burst of back-to-back launches.
constexpr auto kSpin = std::chrono::microseconds(100);

// A fiber switch counted as kSynchronisingWeight plain threads in a grid's work
// (kWorkPerHostThread, cuda_host.h).
constexpr std::uint64_t kSynchronisingWeight = 16;

// ------------------------------------------------------------------------------------
// The pool's configuration (pool_config.h) and its state
// ------------------------------------------------------------------------------------

// The CPUs and scheduling the process started with: read as the library loads, and again in
// a forked child (after_fork_in_child).
pool_config::process_start started_with = pool_config::read_process_start("/proc");

// The process's pool, started by the first launch that needs helpers, and its
// configuration: worked out once per process (and again in a forked child, which gets a fresh
// runtime), under pool_mutex, when the pool or host_threads() first needs it.
// `pool_mutex` serialises their creation and their reset in a forked child.
std::mutex pool_mutex;
bool pool_configured = false;           // under pool_mutex
pool_config::settings pool_settings{};  // set under pool_mutex, then only read

const pool_config::settings& pool_config_locked() {
  if (!pool_configured) {
    pool_settings =
        pool_config::work_out(started_with, std::getenv("FDTD_HOST_THREADS"), "/proc", "/sys");
    pool_configured = true;
  }
  return pool_settings;
}

// Moves the calling helper onto the process's CPUs and gives it the process's scheduling
// rather than the launching thread's, which it inherited. Where either fails (the CPUs
// allowed have changed since, or the process may not raise a thread's priority) it keeps
// what it inherited.
void take_process_placement() {
  if (pool_settings.cpus.known) {
    pthread_setaffinity_np(pthread_self(), sizeof(pool_settings.cpus.cpus),
                           &pool_settings.cpus.cpus);
  }
  pool_config::take_scheduling(pool_settings.sched);
}

// The pool's size (pool_config::settings::threads), once per process. An atomic rather than a
// function-local static, whose initialisation guard a child forked during it would find
// taken for good.
std::atomic<std::size_t> host_thread_count{0};

// Under pool_mutex: the pool's size, worked out if need be, and cached in host_thread_count.
std::size_t host_threads_locked() {
  const std::size_t n = pool_config_locked().threads;
  host_thread_count.store(n, std::memory_order_relaxed);
  return n;
}

std::atomic<std::uint64_t> pooled_launches{0};
std::atomic<std::uint64_t> helper_runs{0};
std::atomic<std::uint64_t> helper_runs_without_sleeping{0};
std::atomic<std::uint64_t> waking_launches{0};

class worker_pool;
// The process's pool. It is never destroyed: its threads sleep between launches and end with
// the process, so nothing joins them at exit (a Python daemon thread may still be inside a
// launch then, and a forked child has none of them). Launches read the pointer without a
// lock.
std::atomic<worker_pool*> pool_instance{nullptr};

// One grid at a time: the launching thread publishes an offer of helper slots tagged with
// the launch's sequence number; spinning or woken helpers claim slots, run the grid's
// blocks beside the launching thread, and report back. Closing the offer when the launching
// thread has run out of blocks tells it how many helpers it must wait for; a helper that
// claims nothing never touches the grid.
class worker_pool {
 public:
  static worker_pool& instance() {
    worker_pool* pool = pool_instance.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    std::lock_guard<std::mutex> lock(pool_mutex);
    pool = pool_instance.load(std::memory_order_relaxed);
    if (pool == nullptr) {
      pool = new worker_pool(host_threads_locked() - 1);
      pool_instance.store(pool, std::memory_order_release);
    }
    return *pool;
  }

  std::size_t helpers() const { return workers_.size(); }

  void run(grid_job& job, std::size_t wanted) {
    std::lock_guard<std::mutex> launch_lock(launch_mutex_);  // one grid at a time
    const std::uint64_t sequence = ++sequence_ & 0xffffffffu;
    job_.store(&job, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    offer_.store(sequence << 32 | wanted, std::memory_order_seq_cst);
    wake_word_.fetch_add(1, std::memory_order_seq_cst);
    // Wake sleepers only for the slots that the spinning helpers cannot fill.
    const std::size_t spinning = spinners_.load(std::memory_order_seq_cst);
    const std::size_t sleeping = sleepers_.load(std::memory_order_seq_cst);
    const std::size_t to_wake = std::min(sleeping, wanted - std::min(wanted, spinning));
    if (to_wake > 0) {
      futex_wake(wake_word_, static_cast<int>(to_wake));
      waking_launches.fetch_add(1, std::memory_order_relaxed);
    }
    pooled_launches.fetch_add(1, std::memory_order_relaxed);
    job.work(false);
    const std::uint64_t left = offer_.exchange(sequence << 32, std::memory_order_seq_cst);
    const std::uint32_t claimed = static_cast<std::uint32_t>(wanted - (left & 0xffffffffu));
    wait_for(claimed);
    job_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  // Starts up to `helpers` helpers, one at a time, each on the process's CPUs with its
  // scheduling (not the launching thread's, which they would inherit), and each counted once
  // it has taken all it needs (see Note [Helper start]). One that cannot be started or
  // cannot take what it needs (an address-space, thread or pid limit) ends the starting,
  // and the pool keeps those that did: grids then run on fewer host threads, on the calling
  // thread alone if none started.
  explicit worker_pool(std::size_t helpers) {
    try {
      workers_.reserve(helpers);  // no reallocation below, which could fail half-way
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t i = 0; i < helpers; ++i) {
      start_status_.store(kStarting, std::memory_order_relaxed);
      try {
        workers_.emplace_back([this] { start_helper(); });
      } catch (const std::exception&) {  // std::system_error from the thread, or std::bad_alloc
        break;
      }
      std::uint32_t status;
      while ((status = start_status_.load(std::memory_order_acquire)) == kStarting) {
        futex_wait(start_status_, kStarting);
      }
      if (status != kStarted) {
        workers_.back().join();
        workers_.pop_back();
        break;
      }
    }
  }

  // The body of a helper thread: see Note [Helper start].
  void start_helper() {
    take_process_placement();
    pthread_setname_np(pthread_self(), "fdtd-helper");
    const bool ready = address_space_left() && take_exception_machinery();
#if defined(HOST_RUNTIME_TSAN)
    if (ready) static_cast<void>(tsan_fibers.contexts.size());  // registers its destructor
#endif
    start_status_.store(ready ? kStarted : kNotStarted, std::memory_order_release);
    futex_wake(start_status_, 1);
    if (ready) loop();
  }

  // Waits until `claimed` helpers have finished the current grid.
  void wait_for(std::uint32_t claimed) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned int spins = 0;; ++spins) {
      const std::uint32_t done = finished_.load(std::memory_order_acquire);
      if (done == claimed) return;
      if (spins < 64 || std::chrono::steady_clock::now() < until) {
        cpu_relax();
        continue;
      }
      launcher_sleeps_.store(1, std::memory_order_seq_cst);
      if (finished_.load(std::memory_order_seq_cst) != claimed) futex_wait(finished_, done);
      launcher_sleeps_.store(0, std::memory_order_relaxed);
    }
  }

  // Claims a slot of the offer `offer` if it is still open.
  bool claim(std::uint64_t offer) {
    return (offer & 0xffffffffu) != 0 &&
           offer_.compare_exchange_strong(offer, offer - 1, std::memory_order_acquire);
  }

  void loop() {
    module_tls modules;
    std::uint64_t seen = 0;  // sequence of the last offer this helper took part in or missed
    spinners_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      // Spin for an offer, then sleep until a launch wakes us.
      // Counted among the spinners (from before it reports its last grid finished).
      auto until = std::chrono::steady_clock::now() + kSpin;
      bool slept = false;
      for (unsigned int spins = 0;; ++spins) {
        std::uint64_t offer = offer_.load(std::memory_order_acquire);
        if ((offer >> 32) != seen) {
          if (claim(offer)) {
            seen = offer >> 32;
            break;
          }
          if ((offer & 0xffffffffu) == 0) seen = offer >> 32;
          continue;
        }
        if (spins < 64 || std::chrono::steady_clock::now() < until) {
          cpu_relax();
          continue;
        }
        // Counted as sleeping before no longer spinning, and the offer checked after both:
        // a launch either sees this helper in one of the counts or it sees the offer.
        const std::uint32_t word = wake_word_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        spinners_.fetch_sub(1, std::memory_order_seq_cst);
        offer = offer_.load(std::memory_order_seq_cst);
        if ((offer >> 32) == seen) futex_wait(wake_word_, word);
        slept = true;
        spinners_.fetch_add(1, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        until = std::chrono::steady_clock::now() + kSpin;
        spins = 0;
      }
      spinners_.fetch_sub(1, std::memory_order_seq_cst);
      grid_job* job = job_.load(std::memory_order_relaxed);
      // A helper starts with its creator's control state: give it the device's.
      enter_device_float_control();
      // A grid of a module whose thread-locals this helper cannot take is left to the others.
      if (modules.hold(job->code())) job->work(true);
      helper_runs.fetch_add(1, std::memory_order_relaxed);
      if (!slept) helper_runs_without_sleeping.fetch_add(1, std::memory_order_relaxed);
      spinners_.fetch_add(1, std::memory_order_seq_cst);
      finished_.fetch_add(1, std::memory_order_seq_cst);
      if (launcher_sleeps_.load(std::memory_order_seq_cst) != 0) futex_wake(finished_, 1);
    }
  }

  static constexpr std::uint32_t kStarting = 0, kStarted = 1, kNotStarted = 2;

  std::vector<std::thread> workers_;
  std::atomic<std::uint32_t> start_status_{kStarting};  // of the helper being started
  std::mutex launch_mutex_;
  std::uint64_t sequence_ = 0;  // under launch_mutex_
  std::atomic<grid_job*> job_{nullptr};
  std::atomic<std::uint64_t> offer_{0};     // sequence << 32 | open helper slots
  std::atomic<std::uint32_t> finished_{0};  // helpers done with the current grid
  std::atomic<std::uint32_t> launcher_sleeps_{0};
  std::atomic<std::uint32_t> wake_word_{0};  // futex word of sleeping helpers
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> spinners_{0};  // helpers spinning for an offer
};

// Fork: the child has only the forking thread. It gets a fresh runtime: the parent's pool
// (whose threads, locks and launch state it inherits only as memory) is left untouched and a
// new one starts when the child first needs helpers; the fiber stacks held by the parent's
// other threads are unmapped. The locks the runtime takes briefly are held across the fork,
// so the child's copies of what they guard are consistent; the parent is unaffected. Of the
// parent's locks and condition variables the child keeps only those two locks, held by its
// own thread and released here, and the stack pool's condition variable, made afresh; the
// old pool's are never touched again. The rest is atomics and this thread's own state.
void before_fork() {
  pool_mutex.lock();
  fiber_stacks().lock_for_fork();
}
void after_fork_in_parent() {
  fiber_stacks().unlock_after_fork();
  pool_mutex.unlock();
}
void after_fork_in_child() {
#if defined(HOST_RUNTIME_TSAN)
  tsan_fibers.drop_free_after_fork();
#endif
  fiber_stacks().reset_in_child(active_block != nullptr);
  fiber_stacks().unlock_after_fork();
  pool_instance.store(nullptr, std::memory_order_relaxed);
  // The child reads its configuration afresh: FDTD_HOST_THREADS (which it may have set since),
  // and its CPUs and scheduling from the forking thread, its only one.
  host_thread_count.store(0, std::memory_order_relaxed);
  pool_configured = false;
  started_with = pool_config::read_process_start(nullptr);
  pooled_launches = 0;
  helper_runs = 0;
  helper_runs_without_sleeping = 0;
  waking_launches = 0;
  stack_waits = 0;
  pool_mutex.unlock();
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

namespace {
// Runs a grid on the calling thread, with helpers when it is large enough; an invalid launch
// configuration is only recorded as the thread's last error, as on the device. A
// synchronising grid runs `body` per device thread, a plain one `block_loop` per block.
// `stated_work`: the grid's work in device-thread units, or 0 for blocks x threads.
void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, launch_mode mode, thread_body body,
              block_body block_loop, const void* context, thread_body plain_thread,
              std::uint64_t stated_work) {
  const cudaError_t status = validate_configuration(grid, block, shared_bytes);
  if (status != cudaSuccess) {
    last_error = status;
    return;
  }
  if (launch_log != nullptr) {
    log_launch(block_loop != nullptr ? reinterpret_cast<std::uintptr_t>(block_loop)
                                     : reinterpret_cast<std::uintptr_t>(body));
  }
  if (!schedule.valid) {
    throw std::invalid_argument("host runtime: FDTD_HOST_SCHEDULE=\"" + schedule.text +
                                "\" is not a schedule: expected fixed, reverse or "
                                "shuffle:<seed> (Note [Perturbed schedules])");
  }
#if defined(HOST_RUNTIME_NO_SYNC)
  // Under the race check every device thread is a sanitizer fiber of its own, with a stack of
  // its own (threads that ran on one stack would share their frames' locations): a plain grid
  // runs as a synchronising one (so a barrier there is not an error in this build).
  if (mode == launch_mode::plain && plain_thread != nullptr) {
    mode = launch_mode::synchronising;
    body = plain_thread;
    block_loop = nullptr;
    plain_thread = nullptr;
  }
#endif
  grid_job job;
  job.grid = grid;
  job.block = block;
  job.shared_bytes = shared_bytes;
  job.mode = mode;
  job.body = body;
  job.block_loop = block_loop;
  job.context = context;
  job.total_blocks = static_cast<std::uint64_t>(job.grid.x) * job.grid.y * job.grid.z;
  std::vector<std::uint64_t> block_order;
  if (schedule.kind != schedule_kind::fixed) {
    job.perturbed = true;
    job.plain_thread = plain_thread;
    job.salt = mix(perturbed_launches.fetch_add(1, std::memory_order_relaxed));
    if (schedule.kind == schedule_kind::shuffle) {
      block_order.resize(job.total_blocks);
      schedule_order(block_order.data(), block_order.size(), job.salt);
      job.block_order = block_order.data();
    }
  }
  const std::uint64_t threads = static_cast<std::uint64_t>(job.block.x) * job.block.y * job.block.z;
  const std::uint64_t work = (stated_work != 0 ? stated_work : job.total_blocks * threads) *
                             (job.mode == launch_mode::synchronising ? kSynchronisingWeight : 1);
  const std::uint64_t parts = work / kWorkPerHostThread;
  const caller_float_control caller_control;
  const thread_coordinates saved = current;
  std::size_t wanted = 0;
  worker_pool* pool = nullptr;
  if (parts >= 2 && job.total_blocks > 1 && active_block == nullptr) {
    pool = &worker_pool::instance();
    wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({pool->helpers(), parts - 1, job.total_blocks - 1}));
  }
#if defined(HOST_RUNTIME_NO_SYNC)
  __tsan_release(&job.race_start);
#endif
  if (wanted > 0) {
    // About eight runs per host thread: long runs, yet balanced when a thread is slow.
    job.chunk = std::max<std::uint64_t>(1, job.total_blocks / ((wanted + 1) * 8));
    pool->run(job, wanted);
  } else {
    job.chunk = job.total_blocks;
    job.work(false);
  }
#if defined(HOST_RUNTIME_NO_SYNC)
  __tsan_acquire(&job.race_end);
#endif
  current = saved;
  if (job.error) std::rethrow_exception(job.error);
}
}  // namespace

void run_synchronising_grid(dim3 grid, dim3 block, std::size_t shared_bytes,
                            cudaStream_t /*stream*/, thread_body body, const void* context) {
  run_grid(grid, block, shared_bytes, launch_mode::synchronising, body, nullptr, context, nullptr,
           0);
}

void run_plain_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t /*stream*/,
                    block_body body, const void* context, thread_body thread, std::uint64_t work) {
  run_grid(grid, block, shared_bytes, launch_mode::plain, nullptr, body, context, thread, work);
}

std::size_t host_threads() {
  std::size_t n = host_thread_count.load(std::memory_order_relaxed);
  if (n == 0) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    n = host_threads_locked();
  }
  return n;
}

pool_counters pool_statistics() {
  return pool_counters{pooled_launches.load(), helper_runs.load(),
                       helper_runs_without_sleeping.load(), waking_launches.load(),
                       stack_waits.load()};
}

void* dynamic_shared_memory() { return dynamic_shared; }

std::uint64_t warp_shuffle(unsigned int mask, std::uint64_t value, int lane_arg, int width,
                           shuffle_kind kind) {
  sync_block& b = require_sync_block("a warp shuffle");
  fiber& self = b.fibers[b.running];
  if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
    device_error("warp shuffle width must be a power of two no larger than 32");
  }
  if (!((mask >> self.lane) & 1u)) device_error("a warp shuffle's mask must name the calling lane");
  self.mask = mask;
  self.value = value;
  self.lane_arg = lane_arg;
  self.width = width;
  self.shuffle = kind;
  return wait_here(b, wait_kind::shuffle).result;
}

unsigned int warp_match_any(unsigned int mask, std::uint64_t value) {
  sync_block& b = require_sync_block("__match_any_sync");
  fiber& self = b.fibers[b.running];
  if (!((mask >> self.lane) & 1u))
    device_error("__match_any_sync's mask must name the calling lane");
  self.mask = mask;
  self.value = value;
  return static_cast<unsigned int>(wait_here(b, wait_kind::match_any).result);
}

unsigned int warp_match_all(unsigned int mask, std::uint64_t value, int* predicate) {
  sync_block& b = require_sync_block("__match_all_sync");
  fiber& self = b.fibers[b.running];
  if (!((mask >> self.lane) & 1u))
    device_error("__match_all_sync's mask must name the calling lane");
  self.mask = mask;
  self.value = value;
  fiber& f = wait_here(b, wait_kind::match_all);
  *predicate = f.predicate_result;
  return static_cast<unsigned int>(f.result);
}

namespace {
std::uint64_t vote(const char* name, wait_kind kind, unsigned int mask, std::uint64_t value) {
  sync_block& b = require_sync_block(name);
  fiber& self = b.fibers[b.running];
  if (!((mask >> self.lane) & 1u)) {
    device_error(std::string(name) + "'s mask must name the calling lane");
  }
  self.mask = mask;
  self.value = value;
  return wait_here(b, kind).result;
}

fiber& barrier(const char* name, int predicate) {
  sync_block& b = require_sync_block(name);
  b.fibers[b.running].value = predicate != 0;
  return wait_here(b, wait_kind::barrier);
}
}  // namespace

int torch_c10_cuda_check_msg(int32_t err, const char* /*filename*/, const char* /*function_name*/,
                             uint32_t /*line_number*/, bool include_device_assertions,
                             char** error_msg) {
  if (err == cudaSuccess) return 0;
  // The text PyTorch's CUDA check gives for a failed status.
  std::string msg = "CUDA error: ";
  msg += cudaGetErrorString(static_cast<cudaError_t>(err));
  msg +=
      "\nCUDA kernel errors might be asynchronously reported at some other API call, so the "
      "stacktrace below might be incorrect.\nFor debugging consider passing "
      "CUDA_LAUNCH_BLOCKING=1\n";
  if (include_device_assertions) {
    msg += "Compile with `TORCH_USE_CUDA_DSA` to enable device-side assertions.\n";
  }
  *error_msg = static_cast<char*>(std::malloc(msg.size() + 1));
  if (*error_msg != nullptr) std::memcpy(*error_msg, msg.c_str(), msg.size() + 1);
  return 0;
}

void torch_c10_cuda_free_error_msg(char* error_msg) { std::free(error_msg); }

}  // namespace host_runtime

using host_runtime::wait_kind;

cudaError_t cudaGetLastError() {
  const cudaError_t e = host_runtime::last_error;
  host_runtime::last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return host_runtime::last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

void __syncthreads() { host_runtime::barrier("__syncthreads", 0); }
int __syncthreads_count(int predicate) {
  return static_cast<int>(host_runtime::barrier("__syncthreads_count", predicate).result);
}
int __syncthreads_and(int predicate) {
  host_runtime::fiber& f = host_runtime::barrier("__syncthreads_and", predicate);
  return static_cast<int>(f.result) == f.predicate_result;
}
int __syncthreads_or(int predicate) {
  return host_runtime::barrier("__syncthreads_or", predicate).result != 0;
}
void __syncwarp(unsigned int mask) {
  host_runtime::vote("__syncwarp", wait_kind::syncwarp, mask, 0);
}
unsigned int __activemask() {
  host_runtime::sync_block& b = host_runtime::require_sync_block("__activemask");
  return static_cast<unsigned int>(host_runtime::wait_here(b, wait_kind::activemask).result);
}
unsigned int __ballot_sync(unsigned int mask, int predicate) {
  return static_cast<unsigned int>(
      host_runtime::vote("__ballot_sync", wait_kind::ballot, mask, predicate != 0));
}
int __any_sync(unsigned int mask, int predicate) {
  return static_cast<int>(host_runtime::vote("__any_sync", wait_kind::any, mask, predicate != 0));
}
int __all_sync(unsigned int mask, int predicate) {
  return static_cast<int>(host_runtime::vote("__all_sync", wait_kind::all, mask, predicate != 0));
}

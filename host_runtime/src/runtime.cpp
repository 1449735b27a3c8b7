// Host execution of device grids: launch validation, the per-thread last error, a worker
// pool that runs blocks in parallel, and, for synchronising launches, one execution context
// (fiber) per device thread so that block barriers and warp collectives behave as on a GPU.
#include "host_runtime/cuda_host.h"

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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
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
#if defined(__SANITIZE_THREAD__)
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

constinit thread_local thread_coordinates current __attribute__((tls_model("initial-exec"))) = {};

namespace {

thread_local cudaError_t last_error = cudaSuccess;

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
};

// An inaccessible page below each stack turns a fiber's stack overflow into a fault instead
// of silent damage to the neighbouring mapping.
constexpr std::size_t kGuardBytes = 4096;

// Fiber stacks are shared by the whole process: a host thread takes as many as its block has
// device threads when it starts running synchronising blocks of a launch, and gives them back
// when its part of the launch ends. At most kMaxFiberStacks are ever mapped at once (two
// memory mappings each: the stack and its guard page), however many host threads launch;
// a launch that finds them all in use waits until another gives some back. Freed stacks are
// kept for the next launch.
class fiber_stack_pool {
 public:
  // Takes `n` stacks into `out`. With `wait`, blocks until enough are free; without, returns
  // false instead (a pool helper then leaves the launch to the others). `beyond_bound` maps
  // past the bound rather than waiting (a launch from inside a running block, whose own
  // stacks are in use and which must not wait for itself).
  bool acquire(std::size_t n, std::vector<void*>& out, bool wait, bool beyond_bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto available = [&] { return free_.size() + (kMaxFiberStacks - all_.size()) >= n; };
    if (!beyond_bound && !available()) {
      if (!wait) return false;
      freed_.wait(lock, available);
    }
    out.clear();
    while (out.size() < n && !free_.empty()) {
      out.push_back(free_.back());
      free_.pop_back();
    }
    try {
      while (out.size() < n) {
        void* s = map_stack();
        all_.push_back(s);
        out.push_back(s);
      }
    } catch (...) {
      free_.insert(free_.end(), out.begin(), out.end());
      out.clear();
      freed_.notify_all();
      throw;
    }
    return true;
  }

  // Gives the stacks back. `poisoned`: a block ended with fibers still suspended, so under
  // AddressSanitizer the redzones of their frames are still marked on these stacks.
  void release(std::vector<void*>& stacks, bool poisoned) {
    if (stacks.empty()) return;
#if defined(HOST_RUNTIME_ASAN)
    if (poisoned) {
      for (void* s : stacks) __asan_unpoison_memory_region(s, kFiberStackBytes);
    }
#else
    (void)poisoned;
#endif
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (void* s : stacks) {
        if (all_.size() > kMaxFiberStacks) {  // mapped past the bound by a nested launch
          all_.erase(std::find(all_.begin(), all_.end(), s));
          unmap_stack(s);
        } else {
          free_.push_back(s);
        }
      }
    }
    stacks.clear();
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
  static void* map_stack() {
    void* s = mmap(nullptr, kGuardBytes + kFiberStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (s == MAP_FAILED) {
      throw std::runtime_error(std::string("host runtime: cannot map a fiber stack for a "
                                           "synchronising launch (mmap: ") +
                               std::strerror(errno) + ")");
    }
    if (mprotect(s, kGuardBytes, PROT_NONE) != 0) {
      const int error = errno;
      munmap(s, kGuardBytes + kFiberStackBytes);
      throw std::runtime_error(std::string("host runtime: cannot protect the guard page of a "
                                           "fiber stack for a synchronising launch (mprotect: ") +
                               std::strerror(error) + ")");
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
thread_local sync_block* active_block = nullptr;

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

struct sync_block {
  thread_body body;
  const void* context;
  std::vector<fiber> fibers;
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
#if defined(HOST_RUNTIME_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, b.scheduler_stack_bottom, b.scheduler_stack_size);
#endif
#if defined(HOST_RUNTIME_TSAN)
  __tsan_switch_to_fiber(b.scheduler_tsan_fiber, 0);
#endif
  host_runtime_switch_fiber(&f.sp, b.scheduler_sp);
#if defined(HOST_RUNTIME_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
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
  try {
    b.body(b.context);
  } catch (...) {
    if (!b.error) b.error = std::current_exception();
  }
  fiber& f = b.fibers[b.running];
  f.state = fiber_state::done;
#if defined(HOST_RUNTIME_ASAN)
  // This frame never returns, so its redzones would stay poisoned for the next fiber that
  // gets this stack: clear them, as ASan does before any call that does not return.
  __asan_handle_no_return();
  __sanitizer_start_switch_fiber(nullptr, b.scheduler_stack_bottom, b.scheduler_stack_size);
#endif
#if defined(HOST_RUNTIME_TSAN)
  __tsan_switch_to_fiber(b.scheduler_tsan_fiber, 0);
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
  for (fiber* f : lanes) {
    if (!f) continue;
    f->kind = wait_kind::none;
    f->state = fiber_state::ready;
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
    }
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

// Runs one synchronising block on `stacks` (one per device thread). `poisoned` is set when
// the block ends with fibers still suspended (an error).
void run_sync_block(dim3 block, thread_body body, const void* context,
                    const std::vector<void*>& stacks, bool& poisoned) {
  sync_block b;
  b.body = body;
  b.context = context;
  const std::size_t n = static_cast<std::size_t>(block.x) * block.y * block.z;
  b.fibers.resize(n);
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
  while (done < n && !b.error) {
    bool ran = false;
    for (std::size_t i = 0; i < n && !b.error; ++i) {
      fiber& f = b.fibers[i];
      if (f.state != fiber_state::ready) continue;
      ran = true;
      b.running = i;
      current.thread_idx = f.thread_idx;
#if defined(HOST_RUNTIME_ASAN)
      __sanitizer_start_switch_fiber(&b.scheduler_fake_stack, f.stack, kFiberStackBytes);
#endif
#if defined(HOST_RUNTIME_TSAN)
      __tsan_switch_to_fiber(f.tsan_fiber, 0);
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
thread_local std::vector<std::max_align_t> shared_arena;
thread_local void* dynamic_shared = nullptr;

struct grid_job {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  launch_mode mode;
  thread_body body;       // per device thread (synchronising), or null
  block_body block_loop;  // per block (plain), or null
  const void* context;
  std::uint64_t total_blocks;
  // Blocks are taken in runs of `chunk` consecutive ids, so each host thread sweeps long
  // stretches of memory and threads rarely write to the same cache line.
  std::uint64_t chunk = 1;
  alignas(64) std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  // Runs blocks until none is left. `helper`: a pool thread, which leaves a synchronising
  // launch to the others when no fiber stacks are free rather than waiting for them.
  void work(bool helper) {
    current.block_dim = block;
    current.grid_dim = grid;
    const std::size_t words =
        (shared_bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    bool ready = true;
    // Memory refused here (a helper under an address-space limit) fails the launch rather than
    // the process.
    try {
      if (shared_arena.size() < words) shared_arena.resize(words);
    } catch (...) {
      record(std::current_exception());
      ready = false;
    }
    void* const outer_shared = dynamic_shared;
    dynamic_shared = words > 0 && ready ? shared_arena.data() : nullptr;
    std::vector<void*> stacks;
    bool poisoned = false;
    if (ready && mode == launch_mode::synchronising &&
        next.load(std::memory_order_relaxed) < total_blocks) {
      const std::size_t threads = static_cast<std::size_t>(block.x) * block.y * block.z;
      try {
        ready = fiber_stacks().acquire(threads, stacks, !helper, active_block != nullptr);
      } catch (...) {
        record(std::current_exception());
        ready = false;
      }
    }
    const std::uint64_t gxy = static_cast<std::uint64_t>(grid.x) * grid.y;
    while (ready && !failed.load(std::memory_order_relaxed)) {
      const std::uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= total_blocks) break;
      const std::uint64_t last = std::min(first + chunk, total_blocks);
      for (std::uint64_t id = first; id < last && !failed.load(std::memory_order_relaxed); ++id) {
        current.block_idx = uint3{static_cast<unsigned int>(id % grid.x),
                                  static_cast<unsigned int>((id / grid.x) % grid.y),
                                  static_cast<unsigned int>(id / gxy)};
        try {
          if (block_loop != nullptr) {
            block_loop(context);
          } else {
            run_sync_block(block, body, context, stacks, poisoned);
          }
        } catch (...) {
          record(std::current_exception());
        }
      }
    }
    fiber_stacks().release(stacks, poisoned);
    dynamic_shared = outer_shared;
  }

  void record(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = e;
    failed.store(true, std::memory_order_relaxed);
  }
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

// The work of a grid in device-thread units: blocks x threads per block, a fiber switch
// counted as kSynchronisingWeight plain threads. Grids below 2 x kWorkPerHostThread run on
// the calling thread; larger ones take one host thread per kWorkPerHostThread.
constexpr std::uint64_t kWorkPerHostThread = 16384;
constexpr std::uint64_t kSynchronisingWeight = 16;

// The CPUs of the process: the affinity mask when the runtime library is loaded, normally by
// the main thread as the program starts or imports it. That is the mask taskset, a container
// or a batch system gives the process, read before the program can have pinned any of its
// threads to fewer CPUs; the pool's size and its helpers' placement follow it rather than
// the mask of whichever thread happens to launch first. A forked child keeps its parent's.
struct cpu_mask {
  cpu_set_t cpus;
  bool known;  // false if the mask could not be read
};

cpu_mask read_process_cpus() {
  cpu_mask m;
  CPU_ZERO(&m.cpus);
  m.known = sched_getaffinity(0, sizeof(m.cpus), &m.cpus) == 0 && CPU_COUNT(&m.cpus) > 0;
  return m;
}

const cpu_mask process_cpus = read_process_cpus();

// Moves the calling helper onto the process's CPUs; where that fails (the CPUs allowed have
// changed since) it keeps the mask it inherited.
void run_on_process_cpus() {
  if (process_cpus.known) {
    pthread_setaffinity_np(pthread_self(), sizeof(process_cpus.cpus), &process_cpus.cpus);
  }
}

// The host threads that run grids: FDTD_HOST_THREADS when it holds an integer in
// [1, 1024], else the CPUs of the process.
std::size_t configured_host_threads() {
  if (const char* text = std::getenv("FDTD_HOST_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && n >= 1 && n <= 1024) {
      return static_cast<std::size_t>(n);
    }
  }
  if (process_cpus.known) return static_cast<std::size_t>(CPU_COUNT(&process_cpus.cpus));
  const unsigned int n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// configured_host_threads(), read once per process. An atomic rather than a function-local
// static, whose initialisation guard a child forked during it would find taken for good;
// racing first calls compute the same value.
std::atomic<std::size_t> host_thread_count{0};

std::atomic<std::uint64_t> pooled_launches{0};
std::atomic<std::uint64_t> helper_runs{0};
std::atomic<std::uint64_t> helper_runs_without_sleeping{0};
std::atomic<std::uint64_t> waking_launches{0};

class worker_pool;
// The process's pool, started by the first launch that needs helpers. It is never destroyed:
// its threads sleep between launches and end with the process, so nothing joins them at
// exit (a Python daemon thread may still be inside a launch then, and a forked child has
// none of them). Launches read the pointer without a lock; `pool_mutex` serialises its
// creation and its reset in a forked child.
std::mutex pool_mutex;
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
      pool = new worker_pool(host_threads() - 1);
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
  // Starts up to `helpers` helpers, on the process's CPUs (not the launching thread's, which
  // they would inherit). One that cannot be started (an address-space, thread or pid limit)
  // ends the starting, and the pool keeps those that did: grids then run on fewer host
  // threads, on the calling thread alone if none started.
  explicit worker_pool(std::size_t helpers) {
    try {
      workers_.reserve(helpers);  // no reallocation below, which could fail half-way
      for (std::size_t i = 0; i < helpers; ++i) {
        workers_.emplace_back([this] {
          run_on_process_cpus();
          loop();
        });
      }
    } catch (const std::exception&) {  // std::system_error from the thread, or std::bad_alloc
    }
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
      job->work(true);
      helper_runs.fetch_add(1, std::memory_order_relaxed);
      if (!slept) helper_runs_without_sleeping.fetch_add(1, std::memory_order_relaxed);
      spinners_.fetch_add(1, std::memory_order_seq_cst);
      finished_.fetch_add(1, std::memory_order_seq_cst);
      if (launcher_sleeps_.load(std::memory_order_seq_cst) != 0) futex_wake(finished_, 1);
    }
  }

  std::vector<std::thread> workers_;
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
  pooled_launches = 0;
  helper_runs = 0;
  helper_runs_without_sleeping = 0;
  waking_launches = 0;
  pool_mutex.unlock();
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

namespace {
void run_job(grid_job& job) {
  job.total_blocks = static_cast<std::uint64_t>(job.grid.x) * job.grid.y * job.grid.z;
  const std::uint64_t threads = static_cast<std::uint64_t>(job.block.x) * job.block.y * job.block.z;
  const std::uint64_t work = job.total_blocks * threads *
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
  if (wanted > 0) {
    // About eight runs per host thread: long runs, yet balanced when a thread is slow.
    job.chunk = std::max<std::uint64_t>(1, job.total_blocks / ((wanted + 1) * 8));
    pool->run(job, wanted);
  } else {
    job.chunk = job.total_blocks;
    job.work(false);
  }
  current = saved;
  if (job.error) std::rethrow_exception(job.error);
}
}  // namespace

void run_synchronising_grid(dim3 grid, dim3 block, std::size_t shared_bytes,
                            cudaStream_t /*stream*/, thread_body body, const void* context) {
  const cudaError_t status = validate_configuration(grid, block, shared_bytes);
  if (status != cudaSuccess) {
    last_error = status;
    return;
  }
  grid_job job;
  job.grid = grid;
  job.block = block;
  job.shared_bytes = shared_bytes;
  job.mode = launch_mode::synchronising;
  job.body = body;
  job.block_loop = nullptr;
  job.context = context;
  run_job(job);
}

void run_plain_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t /*stream*/,
                    block_body body, const void* context) {
  const cudaError_t status = validate_configuration(grid, block, shared_bytes);
  if (status != cudaSuccess) {
    last_error = status;
    return;
  }
  grid_job job;
  job.grid = grid;
  job.block = block;
  job.shared_bytes = shared_bytes;
  job.mode = launch_mode::plain;
  job.body = nullptr;
  job.block_loop = body;
  job.context = context;
  run_job(job);
}

std::size_t host_threads() {
  std::size_t n = host_thread_count.load(std::memory_order_relaxed);
  if (n == 0) {
    n = configured_host_threads();
    host_thread_count.store(n, std::memory_order_relaxed);
  }
  return n;
}

pool_counters pool_statistics() {
  return pool_counters{pooled_launches.load(), helper_runs.load(),
                       helper_runs_without_sleeping.load(), waking_launches.load()};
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

// Tests of the host runtime that need a process of their own, because they change what the
// runtime sets up once per process (the floating-point control state its pool starts with,
// the pool's size and placement) or fork. Run as `host_runtime_process_tests CASE`.
#include "host_runtime/cuda_host.h"

#include "expect.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_runtime::launch_mode;

// ---------------------------------------------------------------------------------------
// Floating-point control state of device code
// ---------------------------------------------------------------------------------------

// MXCSR without its exception flags, and the x87 control word above it.
unsigned int control_word() {
  unsigned int mxcsr = 0;
  unsigned short x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  return (mxcsr & ~0x3fu) | static_cast<unsigned int>(x87) << 16;
}
constexpr unsigned int kDeviceControl = 0x1f80u | 0x037fu << 16;

// The thread that launches the grids, and the blocks that ran on other host threads.
std::atomic<std::thread::id> launching_thread{};
std::atomic<int> blocks_on_helpers{0};

// Products in the denormal range, inexact there, plus a denormal: flushing changes the
// result, and so does the rounding mode (in about half the elements). Each thread records
// the control state it ran under, and each block whether a helper ran it.
__global__ void float_control_kernel(int n, const float* a, const float* b, const float* c,
                                     float* out, unsigned int* control, unsigned int fault_block) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) {
    out[i] = a[i] * b[i] + c[i];
    control[i] = control_word();
  }
  if (threadIdx.x == 0 && std::this_thread::get_id() != launching_thread.load()) {
    blocks_on_helpers.fetch_add(1);
  }
  if (blockIdx.x == fault_block) throw std::runtime_error("device fault");
}

__global__ void float_control_synced_kernel(int n, const float* a, const float* b, const float* c,
                                            float* out, unsigned int* control,
                                            unsigned int fault_block) {
  __syncthreads();
  float_control_kernel(n, a, b, c, out, control, fault_block);
}

// A mantissa in [1, 2) that varies with i.
float mantissa(int i) {
  const unsigned int h = static_cast<unsigned int>(i) * 2654435761u;
  return 1.0f + static_cast<float>(h >> 9) * 0x1p-23f;
}

struct float_environment {
  const char* name;
  int rounding;
  bool flush;  // FTZ and DAZ, as torch.set_flush_denormal(True) sets them
};

void set_environment(const float_environment& e) {
  std::fesetround(e.rounding);
  unsigned int mxcsr = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = e.flush ? mxcsr | 0x8040u : mxcsr & ~0x8040u;
  asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}

// Under flushing and under each rounding mode set by the caller, inline and pooled grids,
// plain and synchronising, give the bits of the default environment on every run, every
// device thread runs under the device's control state, and the caller's own state is the
// same after the launch, also after one that throws. Flushing comes first, so the pool's
// helpers start while it is on; the default environment comes last, after all the others.
// Each grid is as small as its side of the inline bound allows (work of 2 x 16384 device
// threads, a synchronising one weighing 16, is the first that helpers share). A pooled grid
// runs twice, and again until a helper has run one of its blocks; an inline one runs on the
// caller alone.
int float_control() {
  const unsigned int threads = 256;
  struct shape {
    const char* name;
    launch_mode mode;
    unsigned int blocks;
    bool pooled;
  };
  const shape shapes[] = {{"inline plain", launch_mode::plain, 4, false},
                          {"pooled plain", launch_mode::plain, 128, true},
                          {"inline synchronising", launch_mode::synchronising, 1, false},
                          {"pooled synchronising", launch_mode::synchronising, 8, true}};
  const int n = 128 * static_cast<int>(threads);
  launching_thread = std::this_thread::get_id();
  std::vector<float> a(n), b(n), c(n), expected(n);
  for (int i = 0; i < n; ++i) {
    a[i] = mantissa(i) * 0x1p-70f;
    b[i] = mantissa(i + n) * 0x1p-60f;
    c[i] = static_cast<float>(i % 13) * 0x1p-140f;
    expected[i] = a[i] * b[i] + c[i];  // this thread's default environment
  }
  const float_environment environments[] = {
      {"flush to zero, denormals are zero", FE_TONEAREST, true},
      {"upward", FE_UPWARD, false},
      {"downward", FE_DOWNWARD, false},
      {"toward zero", FE_TOWARDZERO, false},
      {"default, after the others", FE_TONEAREST, false}};
  for (const float_environment& e : environments) {
    set_environment(e);
    const unsigned int caller = control_word();
    for (const shape& s : shapes) {
      const int count = static_cast<int>(s.blocks * threads);
      auto launch = [&](float* out, unsigned int* control, unsigned int fault_block) {
        if (s.mode == launch_mode::plain) {
          host_runtime::launch<float_control_kernel>(s.mode, dim3(s.blocks), dim3(threads), 0,
                                                     nullptr, count, a.data(), b.data(), c.data(),
                                                     out, control, fault_block);
        } else {
          host_runtime::launch<float_control_synced_kernel>(s.mode, dim3(s.blocks), dim3(threads),
                                                            0, nullptr, count, a.data(), b.data(),
                                                            c.data(), out, control, fault_block);
        }
      };
      const bool on_helpers = s.pooled && host_runtime::host_threads() > 1;
      blocks_on_helpers = 0;
      int run = 0;
      for (; run < 2 || (on_helpers && blocks_on_helpers == 0 && run < 50); ++run) {
        std::vector<float> out(count, -1.0f);
        std::vector<unsigned int> control(count, 0);
        launch(out.data(), control.data(), ~0u);
        int wrong = 0, wrong_control = 0;
        for (int i = 0; i < count; ++i) {
          wrong += std::memcmp(&out[i], &expected[i], sizeof(float)) != 0;
          wrong_control += control[i] != kDeviceControl;
        }
        EXPECT(wrong == 0 && wrong_control == 0,
               "%s, %s, run %d: %d of %d results differ from the default environment's, %d "
               "device threads ran under another control state",
               e.name, s.name, run, wrong, count, wrong_control);
        EXPECT(control_word() == caller && std::fegetround() == e.rounding,
               "%s, %s, run %d: the caller's control state changed from %#x to %#x", e.name, s.name,
               run, caller, control_word());
      }
      EXPECT((blocks_on_helpers > 0) == on_helpers,
             "%s, %s: %d blocks ran on helpers over %d runs (host threads: %zu)", e.name, s.name,
             blocks_on_helpers.load(), run, host_runtime::host_threads());
      std::vector<float> out(count);
      std::vector<unsigned int> control(count);
      bool threw = false;
      try {
        launch(out.data(), control.data(), s.blocks - 1);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT(threw && control_word() == caller && std::fegetround() == e.rounding,
             "%s, %s, a launch that throws: threw %d, the caller's control state changed from "
             "%#x to %#x",
             e.name, s.name, threw, caller, control_word());
    }
  }
  std::printf("device floating-point control state: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Fork while a thread waits for fiber stacks
// ---------------------------------------------------------------------------------------

using namespace std::chrono_literals;

std::atomic<int> blocks_holding{0};
std::atomic<bool> release_stacks{false};

// A synchronising block takes its fiber stacks before its first thread runs; thread 0
// holds them until released.
__global__ void hold_stacks_kernel() {
  if (threadIdx.x != 0) return;
  blocks_holding.fetch_add(1);
  while (!release_stacks.load()) std::this_thread::sleep_for(1ms);
}

void launch_stack_holder() {
  host_runtime::launch<hold_stacks_kernel>(launch_mode::synchronising, dim3(1), dim3(1024), 0,
                                           nullptr);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Host threads take every fiber stack, one more launch parks waiting for stacks, and
// `while_waiting` runs; then the stacks are given back and every launch must have run.
void run_out_of_stacks(const std::function<void()>& while_waiting) {
  constexpr int holders = static_cast<int>(host_runtime::kMaxFiberStacks / 1024);
  blocks_holding = 0;
  release_stacks = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < holders; ++i) threads.emplace_back(launch_stack_holder);
  const bool all_held = wait_until([] { return blocks_holding.load() == holders; }, 30s);
  const std::uint64_t waits = host_runtime::pool_statistics().launches_that_waited_for_stacks;
  threads.emplace_back(launch_stack_holder);
  // Until the last launch waits for stacks, its thread may be inside the allocator. A child
  // forked then inherits the allocator's lock taken where AddressSanitizer does not hold it
  // across fork (GCC 12's), and waits for it for ever: with a fixed 200 ms here for the
  // launch to park, 1 of 1,107 loaded runs of the suite hung so (the child's threads in
  // SizeClassAllocator64::GetFromAllocator, the parent's launcher parked since).
  const bool waiter_parked =
      wait_until(
          [waits] {
            return host_runtime::pool_statistics().launches_that_waited_for_stacks > waits;
          },
          30s) &&
      blocks_holding.load() == holders;
  while_waiting();
  release_stacks = true;
  for (std::thread& t : threads) t.join();
  EXPECT(all_held && waiter_parked && blocks_holding.load() == holders + 1,
         "held all stacks: %d, a launch waited for stacks: %d, blocks that ran: %d of %d", all_held,
         waiter_parked, blocks_holding.load(), holders + 1);
}

// Runs `child` in a child forked from this thread; its exit status (-1 if it hung 30 s).
int in_forked_child(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());  // not exit: the parent's other threads' memory is no one's
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child forked while a launch waits for fiber stacks runs out of stacks again, waits and
// gets them back, three times (a notify can get stuck on the parent's waiter only once
// the child's own waiters have moved on): it exits 0 within 30 s (the parent kills it
// otherwise).
int fork_while_waiting_for_stacks() {
  int status = -1;
  run_out_of_stacks([&] {
    status = in_forked_child([] {
      for (int round = 0; round < 3; ++round) run_out_of_stacks([] {});
      return failures == 0 ? 0 : 3;
    });
  });
  EXPECT(status == 0, "the child %s (exit status %d)", status == -1 ? "hung" : "failed", status);
  std::printf("fork while a launch waits for fiber stacks: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// The pool's size and placement when the first pooled launch comes from a pinned thread
// ---------------------------------------------------------------------------------------

cpu_set_t process_cpus;  // read in main, before any thread is pinned

struct block_placement {
  std::thread::id host_thread;
  bool on_process_cpus;
};

// The first host thread to start a block waits in it (up to 10 s) until a block starts on
// another, so a launch spreads over threads however they are scheduled. A launch resets the
// two flags first.
std::atomic<bool> first_block_started{false};
std::atomic<bool> second_thread_started{false};
std::atomic<std::thread::id> first_block_thread{};

void hold_for_a_second_thread() {
  const std::thread::id me = std::this_thread::get_id();
  if (!first_block_started.exchange(true)) {
    first_block_thread = me;
    wait_until([] { return second_thread_started.load(); }, 10s);
  } else if (first_block_thread.load() != me) {
    second_thread_started = true;
  }
}

// Every block records its host thread and whether that thread runs on the process's CPUs.
__global__ void record_placement_kernel(block_placement* placement) {
  if (threadIdx.x != 0) return;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof(mine), &mine);
  placement[blockIdx.x] =
      block_placement{std::this_thread::get_id(), CPU_EQUAL(&mine, &process_cpus) != 0};
  hold_for_a_second_thread();
}

// The first pooled launch comes from a thread pinned to one CPU: the pool still has the
// process's size, its helpers run blocks, and they run on the process's CPUs.
int pool_from_a_pinned_thread() {
  unsetenv("FDTD_HOST_THREADS");
  CPU_ZERO(&process_cpus);
  sched_getaffinity(0, sizeof(process_cpus), &process_cpus);
  const int cpus = CPU_COUNT(&process_cpus);
  if (cpus < 2) {
    std::printf("a pool from a pinned thread: skipped, the process has %d CPU\n", cpus);
    return 0;
  }
  std::thread launcher([cpus] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &process_cpus)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    const std::thread::id me = std::this_thread::get_id();
    std::set<std::thread::id> helpers;
    int off_process_cpus = 0;
    // 64 blocks of 1024 threads: work for every host thread. A helper can join a launch too
    // late to find a block left, so it takes a few launches to see them all (a pool of
    // another size ends the loop after one: its blocks would only wait for helpers). On a
    // loaded machine a helper can stay off a CPU through 50 launches in a row (under
    // AddressSanitizer with the CPUs oversubscribed about 8 times, 5 of 2,000 runs saw 3 or
    // 4 of 5 helpers in 50 launches, 0.1 to 1 s): past 50 launches the search is bounded by
    // time, 30 s, well under the case's timeout.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (int launch = 0;
         (launch < 50 || std::chrono::steady_clock::now() < give_up) &&
         helpers.size() + 1 < static_cast<std::size_t>(cpus) &&
         (launch == 0 || host_runtime::host_threads() == static_cast<std::size_t>(cpus));
         ++launch) {
      std::vector<block_placement> placement(64);
      first_block_started = false;
      second_thread_started = false;
      host_runtime::launch<record_placement_kernel>(launch_mode::plain, dim3(64), dim3(1024), 0,
                                                    nullptr, placement.data());
      for (const block_placement& p : placement) {
        if (p.host_thread == me) continue;
        helpers.insert(p.host_thread);
        off_process_cpus += !p.on_process_cpus;
      }
    }
    EXPECT(host_runtime::host_threads() == static_cast<std::size_t>(cpus),
           "a pool of %zu host threads for a process of %d CPUs", host_runtime::host_threads(),
           cpus);
    EXPECT(helpers.size() + 1 == static_cast<std::size_t>(cpus) && off_process_cpus == 0,
           "blocks ran on %zu helpers of %d, %d of their blocks off the process's CPUs",
           helpers.size(), cpus - 1, off_process_cpus);
  });
  launcher.join();
  std::printf("a pool from a pinned thread: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// What a forked child's pool is made of, and the helpers' scheduling
// ---------------------------------------------------------------------------------------

struct host_record {
  pid_t tid;
  int policy;
  int nice;
  cpu_set_t cpus;
};

// Every block records the host thread that ran it, with that thread's scheduling and mask;
// with `hold`, the launch waits for a second host thread (hold_for_a_second_thread).
__global__ void record_host_thread_kernel(host_record* out, bool hold) {
  if (threadIdx.x != 0) return;
  host_record& r = out[blockIdx.x];
  r.tid = gettid();
  r.policy = sched_getscheduler(0);
  r.nice = getpriority(PRIO_PROCESS, 0);
  CPU_ZERO(&r.cpus);
  sched_getaffinity(0, sizeof(r.cpus), &r.cpus);
  if (hold) hold_for_a_second_thread();
}

// A pooled launch of 64 blocks of 1024 threads, held for a second host thread if the pool
// has one; the records of its blocks.
std::vector<host_record> record_host_threads() {
  std::vector<host_record> records(64);
  first_block_started = false;
  second_thread_started = false;
  const bool hold = host_runtime::host_threads() > 1;
  host_runtime::launch<record_host_thread_kernel>(launch_mode::plain, dim3(64), dim3(1024), 0,
                                                  nullptr, records.data(), hold);
  return records;
}

std::set<pid_t> host_threads_of(const std::vector<host_record>& records) {
  std::set<pid_t> tids;
  for (const host_record& r : records) tids.insert(r.tid);
  return tids;
}

// The first `n` CPUs of `cpus`.
cpu_set_t first_cpus(const cpu_set_t& cpus, int n) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < n; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) CPU_SET(cpu, &some);
  }
  return some;
}

// A child forked after the parent's pool started reads FDTD_HOST_THREADS afresh (as a
// DataLoader worker_init_fn may set it), and without it takes its CPUs from the thread that
// forked it: a child forked by a thread pinned to fewer CPUs than the process has gets a pool
// of that size on those CPUs, while the parent keeps its own.
int fork_reads_the_configuration_afresh() {
  setenv("FDTD_HOST_THREADS", "3", 1);
  cpu_set_t process;
  CPU_ZERO(&process);
  sched_getaffinity(0, sizeof(process), &process);
  const int cpus = CPU_COUNT(&process);
  const std::set<pid_t> parent_threads = host_threads_of(record_host_threads());
  EXPECT(host_runtime::host_threads() == 3 && parent_threads.size() > 1,
         "the parent: a pool of %zu host threads, a launch on %zu", host_runtime::host_threads(),
         parent_threads.size());

  const int one_thread = in_forked_child([] {
    setenv("FDTD_HOST_THREADS", "1", 1);
    const std::set<pid_t> ran_on = host_threads_of(record_host_threads());
    EXPECT(host_runtime::host_threads() == 1 && ran_on.size() == 1 && *ran_on.begin() == gettid(),
           "a child that set FDTD_HOST_THREADS=1: a pool of %zu host threads, a launch on %zu",
           host_runtime::host_threads(), ran_on.size());
    return failures == 0 ? 0 : 3;
  });
  EXPECT(one_thread == 0, "the child with FDTD_HOST_THREADS=1 exited with %d", one_thread);

  if (cpus < 2) {
    std::printf("a forked child's CPUs: skipped, the process has %d CPU\n", cpus);
  } else {
    const cpu_set_t fewer = first_cpus(process, cpus > 2 ? 2 : 1);
    int pinned_child = -1;
    std::thread forker([&] {
      pthread_setaffinity_np(pthread_self(), sizeof(fewer), &fewer);
      pinned_child = in_forked_child([&fewer] {
        unsetenv("FDTD_HOST_THREADS");
        const std::vector<host_record> records = record_host_threads();
        int off = 0;
        for (const host_record& r : records) {
          if (r.tid != gettid()) off += !CPU_EQUAL(&r.cpus, &fewer);
        }
        const std::size_t expected = static_cast<std::size_t>(CPU_COUNT(&fewer));
        EXPECT(host_runtime::host_threads() == expected && off == 0,
               "a child forked by a thread on %zu CPUs: a pool of %zu host threads, %d blocks "
               "ran on helpers off those CPUs",
               expected, host_runtime::host_threads(), off);
        return failures == 0 ? 0 : 3;
      });
    });
    forker.join();
    EXPECT(pinned_child == 0, "the child forked by a pinned thread exited with %d", pinned_child);
  }
  EXPECT(host_runtime::host_threads() == 3, "the parent's pool changed to %zu host threads",
         host_runtime::host_threads());
  std::printf("a forked child reads its pool's configuration afresh: %s\n",
              failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

// Whether this process may give a thread back a higher priority than it has (CAP_SYS_NICE,
// or RLIMIT_NICE): tried on a thread of its own.
bool may_raise_priority() {
  bool raised = false;
  std::thread probe([&] {
    const int nice = getpriority(PRIO_PROCESS, 0);
    raised = setpriority(PRIO_PROCESS, 0, 19) == 0 && setpriority(PRIO_PROCESS, 0, nice) == 0;
  });
  probe.join();
  return raised;
}

// The first pooled launch comes from a thread at nice 19 under SCHED_IDLE: the helpers still
// run with the process's scheduling (the main thread's as the library loaded), not that one.
int helpers_take_the_process_scheduling() {
  setenv("FDTD_HOST_THREADS", "3", 1);
  const int policy = sched_getscheduler(0);
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (!may_raise_priority()) {
    std::printf("helpers' scheduling: skipped, the process may not raise a thread's priority\n");
    return 0;
  }
  std::thread launcher([&] {
    const sched_param idle{};
    const bool lowered =
        sched_setscheduler(0, SCHED_IDLE, &idle) == 0 && setpriority(PRIO_PROCESS, 0, 19) == 0;
    EXPECT(lowered, "the launching thread could not lower its priority: %s", std::strerror(errno));
    std::set<pid_t> helpers;
    int wrong = 0;
    for (int launch = 0; launch < 20 && helpers.size() < 2; ++launch) {
      for (const host_record& r : record_host_threads()) {
        if (r.tid == gettid()) continue;
        helpers.insert(r.tid);
        wrong += r.policy != policy || r.nice != nice;
      }
    }
    EXPECT(!helpers.empty() && wrong == 0,
           "%zu helpers ran blocks, %d of those blocks under another scheduling than the "
           "process's (policy %d, nice %d)",
           helpers.size(), wrong, policy, nice);
  });
  launcher.join();
  std::printf("helpers take the process's scheduling: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const named_case cases[] = {
      {"float-control", float_control},
      {"fork-stack-waiter", fork_while_waiting_for_stacks},
      {"pool-affinity", pool_from_a_pinned_thread},
      {"fork-configuration", fork_reads_the_configuration_afresh},
      {"pool-scheduling", helpers_take_the_process_scheduling},
  };
  return run_named_case(argc, argv, cases);
}

// The worker pool's configuration: how many host threads run grids, on which CPUs and with
// which scheduling. It reads the process's threads, GNU OpenMP's places and the cpuset cgroup
// files; the /proc and /sys roots are parameters, so that tests can give it fixture trees
// (the runtime passes "/proc" and "/sys"). Part of the host runtime library, used by
// runtime.cpp when the pool first needs its settings.
#pragma once

#include <sched.h>

#include <cstddef>

namespace host_runtime::pool_config {

// A set of CPUs; `known` is false if no mask could be read.
struct cpu_mask {
  cpu_set_t cpus;
  bool known;
};

// Adds `cpus` to `into` (an empty set adds nothing).
void add_cpus(cpu_mask& into, const cpu_set_t& cpus);

// The calling thread's mask: system calls only (also used in a forked child's handler).
void add_own_cpus(cpu_mask& into);

// The masks of all the process's threads, listed in `<proc_root>/self/task`.
void add_thread_cpus(cpu_mask& into, const char* proc_root);

// GNU OpenMP's place queries (omp_get_num_places, omp_get_place_num_procs,
// omp_get_place_proc_ids).
struct openmp_place_queries {
  int (*places)();
  int (*place_size)(int place);
  void (*place_cpus)(int place, int* ids);
};

// Adds the CPUs of every place the queries list; ids outside [0, CPU_SETSIZE) are ignored.
void add_places(cpu_mask& into, const openmp_place_queries& queries);

// The CPUs of GNU OpenMP's places, when libgomp (under any file name) is loaded and has places.
void add_openmp_places(cpu_mask& into);

// A cpuset list as the kernel writes it ("0-3,8,10-11"); false if malformed or empty.
bool parse_cpu_list(const char* text, cpu_set_t& cpus);

// The effective CPUs of the process's cpuset cgroup (from `<proc_root>/self/cgroup` and the
// files under `<sys_root>/fs/cgroup`); false where they cannot be read.
bool cgroup_cpus(const char* proc_root, const char* sys_root, cpu_set_t& cpus);

// `mask` intersected with the cgroup's effective CPUs, where they can be read and the
// intersection is not empty; unchanged otherwise.
void restrict_to_cgroup(cpu_mask& mask, const char* proc_root, const char* sys_root);

// A thread's scheduling: policy (with its flags), priority and nice value.
struct scheduling {
  int policy;
  sched_param param;
  int nice;
  bool known;
};

// The calling thread's: system calls only.
scheduling read_scheduling();

// Gives the calling thread `s`, where the process may (lowering a nice value or leaving
// SCHED_IDLE needs CAP_SYS_NICE or a high enough RLIMIT_NICE); it keeps what it has where not.
void take_scheduling(const scheduling& s);

// What the process was started with, as the runtime sees it: read when the library is loaded
// (normally by the main thread as the program starts or imports it) and, in a forked child,
// from the forking thread at the fork.
struct process_start {
  cpu_mask cpus;
  scheduling sched;
};

// The masks of all the threads under `proc_root`, or with `proc_root` null the calling
// thread's alone (system calls only, for a forked child's handler), and its scheduling.
process_start read_process_start(const char* proc_root);

// The host threads that run grids: `setting` (FDTD_HOST_THREADS) when it holds an integer in
// [1, 1024], else the number of `cpus`, else the machine's.
std::size_t configured_host_threads(const char* setting, const cpu_mask& cpus);

// The pool's size, its helpers' CPUs and scheduling.
struct settings {
  std::size_t threads;
  cpu_mask cpus;
  scheduling sched;
};

// The settings of a process started with `started`: its CPUs those of `started`, of its
// threads now and of GNU OpenMP's places, within its cpuset cgroup (README, "Host threads").
settings work_out(const process_start& started, const char* threads_setting, const char* proc_root,
                  const char* sys_root);

}  // namespace host_runtime::pool_config

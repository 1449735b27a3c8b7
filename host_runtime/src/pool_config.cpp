// The worker pool's configuration (pool_config.h): its size, its CPUs and its helpers'
// scheduling.
//
// The process's CPUs (README, "Host threads"): the CPUs the process was started on, as far as
// they can be known, within its cpuset cgroup. Another library may have narrowed one thread
// before this one loads: `import torch` with OMP_PROC_BIND, OMP_PLACES or GOMP_CPU_AFFINITY
// set leaves the main thread bound to one CPU, GNU OpenMP's first place, and every thread it
// starts after inherits that. So the set is the union of
//  - the affinity masks of the process's threads when the runtime library is loaded (in a
//    forked child, the forking thread's at the fork),
//  - those of its threads when the pool starts, and
//  - the CPUs of GNU OpenMP's places, which libgomp computes from the process's mask before
//    it binds the initial thread,
// intersected with the effective CPUs of the process's cpuset cgroup where they can be read.
// A thread pinned to fewer CPUs, by OpenMP or by itself, then changes neither the pool's size
// nor where its helpers run, and `taskset -c 0-1` still gives two.
#include "pool_config.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace host_runtime::pool_config {

void add_cpus(cpu_mask& into, const cpu_set_t& cpus) {
  if (CPU_COUNT(&cpus) == 0) return;
  if (into.known) {
    CPU_OR(&into.cpus, &into.cpus, &cpus);
  } else {
    into.cpus = cpus;
    into.known = true;
  }
}

void add_own_cpus(cpu_mask& into) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof(mine), &mine) == 0) add_cpus(into, mine);
}

void add_thread_cpus(cpu_mask& into, const char* proc_root) {
  add_own_cpus(into);
  DIR* tasks = opendir((std::string(proc_root) + "/self/task").c_str());
  if (tasks == nullptr) return;
  while (const dirent* entry = readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(static_cast<pid_t>(tid), sizeof(cpus), &cpus) == 0) add_cpus(into, cpus);
  }
  closedir(tasks);
}

namespace {

template <typename Function>
Function library_function(void* library, const char* name) {
  void* address = dlsym(library, name);
  Function f = nullptr;
  static_assert(sizeof(f) == sizeof(address));
  std::memcpy(&f, &address, sizeof(f));
  return f;
}

struct loaded_library {
  const char* prefix;
  char path[4096];
  bool found;
};

int find_library(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& wanted = *static_cast<loaded_library*>(data);
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') return 0;
  const char* slash = std::strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  if (std::strncmp(base, wanted.prefix, std::strlen(wanted.prefix)) != 0) return 0;
  if (std::strlen(name) >= sizeof(wanted.path)) return 0;
  std::strcpy(wanted.path, name);
  wanted.found = true;
  return 1;
}

}  // namespace

void add_places(cpu_mask& into, const openmp_place_queries& queries) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::vector<int> ids;
  for (int place = 0, n = queries.places(); place < n; ++place) {
    const int size = queries.place_size(place);
    if (size <= 0) continue;
    ids.assign(static_cast<std::size_t>(size), -1);
    queries.place_cpus(place, ids.data());
    for (const int id : ids) {
      if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &cpus);
    }
  }
  add_cpus(into, cpus);
}

// libgomp is found under any file name, as wheels rename it. Its place queries only read the
// list it made at its start.
void add_openmp_places(cpu_mask& into) {
  loaded_library gomp{"libgomp", {}, false};
  dl_iterate_phdr(find_library, &gomp);
  if (!gomp.found) return;
  void* library = dlopen(gomp.path, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return;
  const openmp_place_queries queries{
      library_function<int (*)()>(library, "omp_get_num_places"),
      library_function<int (*)(int)>(library, "omp_get_place_num_procs"),
      library_function<void (*)(int, int*)>(library, "omp_get_place_proc_ids")};
  if (queries.places != nullptr && queries.place_size != nullptr && queries.place_cpus != nullptr) {
    add_places(into, queries);
  }
  dlclose(library);
}

bool parse_cpu_list(const char* text, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  const char* p = text;
  while (*p != '\0' && *p != '\n') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1) return false;
      p = end;
    }
    for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) {
      if (cpu >= 0) CPU_SET(static_cast<int>(cpu), &cpus);
    }
    if (*p == ',') ++p;
  }
  return CPU_COUNT(&cpus) > 0;
}

// From the nearest cgroup on the process's path that has them: cgroup v1's cpuset hierarchy
// (cpuset.effective_cpus), else v2's (cpuset.cpus.effective).
bool cgroup_cpus(const char* proc_root, const char* sys_root, cpu_set_t& cpus) {
  std::ifstream membership(std::string(proc_root) + "/self/cgroup");
  std::string line;
  std::string v2_path;
  bool v2 = false;
  auto read_nearest = [&](const std::string& root, std::string path, const char* file) {
    for (;;) {
      std::ifstream in(root + path + "/" + file);
      std::string text;
      if (in && std::getline(in, text) && parse_cpu_list(text.c_str(), cpus)) return true;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || path.empty()) return false;
      path.erase(slash);
    }
  };
  const std::string cgroup_root = std::string(sys_root) + "/fs/cgroup";
  while (std::getline(membership, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers(1, ',');
    controllers.append(line, first + 1, second - first - 1);
    controllers.push_back(',');
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers == ",,") {
      v2 = true;
      v2_path = path;
    } else if (controllers.find(",cpuset,") != std::string::npos) {
      return read_nearest(cgroup_root + "/cpuset", path, "cpuset.effective_cpus");
    }
  }
  return v2 && read_nearest(cgroup_root, v2_path, "cpuset.cpus.effective");
}

void restrict_to_cgroup(cpu_mask& mask, const char* proc_root, const char* sys_root) {
  cpu_set_t allowed;
  if (mask.known && cgroup_cpus(proc_root, sys_root, allowed)) {
    cpu_set_t both;
    CPU_AND(&both, &mask.cpus, &allowed);
    if (CPU_COUNT(&both) > 0) mask.cpus = both;
  }
}

scheduling read_scheduling() {
  scheduling s{};
  s.policy = sched_getscheduler(0);
  errno = 0;
  s.nice = getpriority(PRIO_PROCESS, 0);
  s.known = s.policy >= 0 && errno == 0 && sched_getparam(0, &s.param) == 0;
  return s;
}

void take_scheduling(const scheduling& s) {
  if (!s.known) return;
  const scheduling now = read_scheduling();
  if (!now.known || now.policy != s.policy || now.param.sched_priority != s.param.sched_priority) {
    sched_setscheduler(0, s.policy, &s.param);
  }
  if (!now.known || now.nice != s.nice) setpriority(PRIO_PROCESS, 0, s.nice);
}

process_start read_process_start(const char* proc_root) {
  process_start p{};
  if (proc_root != nullptr) {
    add_thread_cpus(p.cpus, proc_root);
  } else {
    add_own_cpus(p.cpus);
  }
  p.sched = read_scheduling();
  return p;
}

std::size_t configured_host_threads(const char* setting, const cpu_mask& cpus) {
  if (setting != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(setting, &end, 10);
    if (errno == 0 && end != setting && *end == '\0' && n >= 1 && n <= 1024) {
      return static_cast<std::size_t>(n);
    }
  }
  if (cpus.known) return static_cast<std::size_t>(CPU_COUNT(&cpus.cpus));
  const unsigned int n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

settings work_out(const process_start& started, const char* threads_setting, const char* proc_root,
                  const char* sys_root) {
  cpu_mask cpus = started.cpus;
  add_thread_cpus(cpus, proc_root);
  add_openmp_places(cpus);
  restrict_to_cgroup(cpus, proc_root, sys_root);
  return settings{configured_host_threads(threads_setting, cpus), cpus, started.sched};
}

}  // namespace host_runtime::pool_config

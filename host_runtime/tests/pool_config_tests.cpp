// Tests of the pool's configuration (src/pool_config.h) on fixture trees of /proc and /sys:
// cpuset lists, cgroup v1 and v2 membership with nested, missing and malformed files, the
// intersection with the process's CPUs, GNU OpenMP's places (through stand-in queries, and
// through libgomp itself reading OMP_PLACES) and the FDTD_HOST_THREADS setting. Run as
// `host_runtime_pool_config_tests CASE`.
#include "pool_config.h"

#include "expect.h"

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pc = host_runtime::pool_config;

// A cpu_set_t from a list ("0-3,8"); the parser is checked first against explicit sets.
cpu_set_t cpus_of(const std::vector<int>& ids) {
  cpu_set_t s;
  // A cpu_set_t starts with indeterminate bits, so it is cleared before any id is added. An empty
  // list thus gives an empty set, which the cases below pair with `known` false for an unknown
  // mask.
  CPU_ZERO(&s);
  for (const int id : ids) CPU_SET(id, &s);
  return s;
}

// Lists each CPU singly in ascending order, never as a range, so {0-3} comes out as "{0,1,2,3}".
// Equal sets therefore give equal text, and the cases below compare masks through it.
std::string describe(const cpu_set_t& s) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &s)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
  }
  return "{" + out + "}";
}

// The bits of an unknown mask are ignored, so two unknown masks compare equal whatever they hold,
// while a known but empty mask gives "{}" and differs from "unknown".
std::string describe(const pc::cpu_mask& m) { return m.known ? describe(m.cpus) : "unknown"; }

// A directory holding a fixture tree: `proc` and `sys` below it stand for /proc and /sys.
class fixture_tree {
 public:
  struct file {
    // The parent directories are created as needed. A leading slash would make the path absolute
    // and replace the tree's root when the two are joined.
    std::string path;  // relative to the tree, e.g. "proc/self/cgroup"
    std::string text;
  };

  explicit fixture_tree(const std::vector<file>& files) {
    // mkdtemp writes the unique name over the X's in place, so it needs a mutable string; the path
    // then takes its own copy, and `pattern` may go out of scope.
    std::string pattern = (std::filesystem::temp_directory_path() / "pool_config.XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    for (const file& f : files) {
      const std::filesystem::path path = root_ / f.path;
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so the text is written out
      // before the constructor returns and the code under test opens the file.
      std::ofstream(path) << f.text;
    }
    // Kept as members so that the pointers from proc() and sys() stay valid as long as the tree
    // does. Neither directory need exist: a case without a "proc/..." file has no proc directory
    // at all.
    proc_ = (root_ / "proc").string();
    sys_ = (root_ / "sys").string();
  }
  ~fixture_tree() { std::filesystem::remove_all(root_); }
  // A copy would name the same directory, and the first of the two destroyed would remove it from
  // under the other.
  fixture_tree(const fixture_tree&) = delete;
  fixture_tree& operator=(const fixture_tree&) = delete;

  const char* proc() const { return proc_.c_str(); }
  const char* sys() const { return sys_.c_str(); }

 private:
  std::filesystem::path root_;
  std::string proc_, sys_;
};

constexpr const char* kV1 = "sys/fs/cgroup/cpuset";
constexpr const char* kV2 = "sys/fs/cgroup";

// The cgroup is empty for the root or starts with a slash: with kV2, "/a/b" gives
// "sys/fs/cgroup/a/b/cpuset.cpus.effective" and "" gives "sys/fs/cgroup/cpuset.cpus.effective".
std::string at(const char* root, const std::string& cgroup, const char* file) {
  return std::string(root) + cgroup + "/" + file;
}
// The two versions differ in the file's name as well as in the mount point: "effective_cpus" in
// v1, "cpus.effective" in v2.
std::string v1_file(const std::string& cgroup) { return at(kV1, cgroup, "cpuset.effective_cpus"); }
std::string v2_file(const std::string& cgroup) { return at(kV2, cgroup, "cpuset.cpus.effective"); }

// ---------------------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------------------

int cpu_lists() {
  struct list_case {
    const char* text;
    std::vector<int> cpus;  // empty: refused
  };
  const list_case cases[] = {
      {"0", {0}},
      {"0-3", {0, 1, 2, 3}},
      {"0-1,4,6-7\n", {0, 1, 4, 6, 7}},
      {"5\n9", {5}},  // the first line only
      {"2-3,", {2, 3}},
      {"1020-1100", {1020, 1021, 1022, 1023}},  // clipped to CPU_SETSIZE
      {"", {}},
      {"\n", {}},
      {"3-1", {}},  // a reversed range is empty
      {"-1", {}},
      {"x", {}},
      {"0-", {}},
      {"0-3x", {}},
      {"1,,2", {}},
  };
  for (const list_case& c : cases) {
    cpu_set_t got;
    const bool ok = pc::parse_cpu_list(c.text, got);
    // Success itself is checked first, against whether the case lists any CPUs. "0-3x" must be
    // refused whole rather than read as 0-3, and "3-1" counts as refused because it names no CPU.
    EXPECT(ok == !c.cpus.empty(), "for \"%s\": parsed %d", c.text, ok);
    // `got` is left uninitialised above, so it is looked at only after a successful parse; a wrong
    // success or refusal has already been counted.
    if (ok && !c.cpus.empty()) {
      const cpu_set_t want = cpus_of(c.cpus);
      EXPECT(CPU_EQUAL(&got, &want), "for \"%s\": %s, not %s", c.text, describe(got).c_str(),
             describe(want).c_str());
    }
  }
  return failures;
}

int cgroup_membership() {
  struct cgroup_case {
    const char* what;
    std::vector<fixture_tree::file> files;
    std::vector<int> cpus;  // empty: none read
  };
  const cgroup_case cases[] = {
      {"v2, root cgroup", {{"proc/self/cgroup", "0::/\n"}, {v2_file(""), "0-3\n"}}, {0, 1, 2, 3}},
      {"v2, nested: the process's own cgroup first",
       {{"proc/self/cgroup", "0::/a/b\n"}, {v2_file("/a/b"), "2,5-6\n"}, {v2_file(""), "0-7\n"}},
       {2, 5, 6}},
      {"v2, nested: the nearest ancestor that has the file",
       {{"proc/self/cgroup", "0::/a/b/c\n"}, {v2_file("/a"), "1-2\n"}, {v2_file(""), "0-7\n"}},
       {1, 2}},
      {"v2, empty and malformed files are passed over",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {v2_file("/a/b"), "\n"},
        {v2_file("/a"), "0-3x\n"},
        {v2_file(""), "4\n"}},
       {4}},
      {"v2, no file anywhere", {{"proc/self/cgroup", "0::/a/b\n"}}, {}},
      {"v2, every file malformed",
       {{"proc/self/cgroup", "0::/a\n"}, {v2_file("/a"), "a-b\n"}, {v2_file(""), ",\n"}},
       {}},
      {"v1, cpuset hierarchy",
       {{"proc/self/cgroup", "12:memory:/docker/abc\n4:cpuset:/docker/abc\n"},
        {v1_file("/docker/abc"), "1,3\n"},
        {v1_file(""), "0-7\n"}},
       {1, 3}},
      {"v1, cpuset mounted with other controllers, nested",
       {{"proc/self/cgroup", "3:cpu,cpuset,cpuacct:/batch/job7\n"}, {v1_file("/batch"), "0-1,6\n"}},
       {0, 1, 6}},
      {"v1, root cgroup", {{"proc/self/cgroup", "5:cpuset:/\n"}, {v1_file(""), "2-3\n"}}, {2, 3}},
      {"v1 before v2 in a hybrid layout, whatever the order of the lines",
       {{"proc/self/cgroup", "0::/user.slice\n7:cpuset:/\n"},
        {v1_file(""), "0-1\n"},
        {v2_file("/user.slice"), "0-3\n"}},
       {0, 1}},
      {"v1's cpuset hierarchy alone counts where the process is in one",
       {{"proc/self/cgroup", "7:cpuset:/x\n0::/x\n"}, {v2_file("/x"), "0-3\n"}},
       {}},
      {"controllers that only contain the name, unparsable lines",
       {{"proc/self/cgroup", "garbage\n2:cpusets:/a\n1:name=systemd:/a\n0::/b\n"},
        {v1_file("/a"), "0\n"},
        {v2_file("/b"), "6-7\n"}},
       {6, 7}},
      {"no /proc/self/cgroup", {{v2_file(""), "0-3\n"}}, {}},
      {"an empty /proc/self/cgroup", {{"proc/self/cgroup", ""}, {v2_file(""), "0-3\n"}}, {}},
  };
  for (const cgroup_case& c : cases) {
    // Each case has its own tree, removed at the end of the iteration, so no cgroup file left by
    // one case can be found by the next one's walk up the ancestors.
    const fixture_tree tree(c.files);
    cpu_set_t got;
    // For "/a/b/c" with files only in "/a" and the root, the lookup must pass over the two missing
    // levels and stop at "/a", giving 1-2 and not the root's 0-7.
    const bool ok = pc::cgroup_cpus(tree.proc(), tree.sys(), got);
    EXPECT(ok == !c.cpus.empty(), "for %s: read %d", c.what, ok);
    if (ok && !c.cpus.empty()) {
      const cpu_set_t want = cpus_of(c.cpus);
      EXPECT(CPU_EQUAL(&got, &want), "for %s: %s, not %s", c.what, describe(got).c_str(),
             describe(want).c_str());
    }
  }
  return failures;
}

int cgroup_intersection() {
  struct restrict_case {
    const char* what;
    pc::cpu_mask mask;
    const char* effective;  // the v2 file, or null for none
    pc::cpu_mask expected;
  };
  const pc::cpu_mask unknown{cpus_of({}), false};
  const restrict_case cases[] = {
      {"narrowed", {cpus_of({0, 1, 2, 3}), true}, "1,3-5\n", {cpus_of({1, 3}), true}},
      {"an empty intersection leaves the mask",
       {cpus_of({4, 5}), true},
       "0-1\n",
       {cpus_of({4, 5}), true}},
      {"no cgroup file leaves the mask", {cpus_of({4, 5}), true}, nullptr, {cpus_of({4, 5}), true}},
      {"an unknown mask stays unknown", unknown, "0-1\n", unknown},
  };
  for (const restrict_case& c : cases) {
    // The process is placed in the v2 root cgroup, so the one file that can narrow the mask is the
    // root's. With a null `effective` the membership is still readable but there is no CPU list to
    // apply.
    std::vector<fixture_tree::file> files{{"proc/self/cgroup", "0::/\n"}};
    if (c.effective != nullptr) files.push_back({v2_file(""), c.effective});
    const fixture_tree tree(files);
    // restrict_to_cgroup changes the mask it is given, so it works on a copy. In the first case
    // {0,1,2,3} meets 1,3-5 and leaves {1,3}.
    pc::cpu_mask got = c.mask;
    pc::restrict_to_cgroup(got, tree.proc(), tree.sys());
    EXPECT(describe(got) == describe(c.expected), "for %s: %s, not %s", c.what,
           describe(got).c_str(), describe(c.expected).c_str());
  }

  // All of it together: the process's CPUs (its threads, no OpenMP loaded) within a cgroup
  // of one of them, and the pool's size from that unless the setting gives one.
  pc::cpu_mask own{};
  pc::add_own_cpus(own);
  // Ends as the highest CPU the process may use. The cgroup must name one of the process's own
  // CPUs, since an empty intersection would leave the mask whole and the narrowing would not show.
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (own.known && CPU_ISSET(cpu, &own.cpus)) last = cpu;
  }
  EXPECT(last >= 0, "the test's own mask is readable");
  const fixture_tree tree(
      {{"proc/self/cgroup", "0::/job\n"}, {v2_file("/job"), std::to_string(last) + "\n"}});
  const pc::process_start started = pc::read_process_start(nullptr);
  const pc::settings s = pc::work_out(started, nullptr, tree.proc(), tree.sys());
  EXPECT(describe(s.cpus) == describe(cpus_of({last})), "cgroup-narrowed CPUs: %s",
         describe(s.cpus).c_str());
  EXPECT(s.threads == 1, "one CPU, one host thread: %zu", s.threads);
  // The setting wins over the mask and is not capped by it: six threads on a single CPU.
  EXPECT(pc::work_out(started, "6", tree.proc(), tree.sys()).threads == 6, "set to 6");
  return failures;
}

// Stand-in place queries over a table of places: a negative size is a place the queries
// refuse.
struct fake_place {
  // Held apart from `ids` so that a place can report a negative size; for a place with CPUs it
  // must equal the number of ids, as fake_ids copies them all into the caller's buffer.
  int size;
  std::vector<int> ids;
};
// Global because the queries are plain function pointers with no argument to carry a table; it
// must be filled before add_places is called.
std::vector<fake_place> fake_places;

int fake_count() { return static_cast<int>(fake_places.size()); }
int fake_size(int place) { return fake_places[static_cast<std::size_t>(place)].size; }
void fake_ids(int place, int* ids) {
  const fake_place& p = fake_places[static_cast<std::size_t>(place)];
  for (std::size_t i = 0; i < p.ids.size(); ++i) ids[i] = p.ids[i];
}

int openmp_place_queries() {
  struct places_case {
    const char* what;
    std::vector<fake_place> places;
    pc::cpu_mask before;
    pc::cpu_mask expected;
  };
  const pc::cpu_mask unknown{cpus_of({}), false};
  const places_case cases[] = {
      {"one CPU per place", {{1, {0}}, {1, {2}}, {1, {5}}}, unknown, {cpus_of({0, 2, 5}), true}},
      {"places of several CPUs",
       {{2, {0, 1}}, {2, {6, 7}}},
       unknown,
       {cpus_of({0, 1, 6, 7}), true}},
      {"added to the threads' CPUs", {{1, {3}}}, {cpus_of({0}), true}, {cpus_of({0, 3}), true}},
      {"empty and refused places, ids out of range",
       {{0, {}}, {-1, {}}, {3, {-1, 4, 5000}}},
       unknown,
       {cpus_of({4}), true}},
      {"no places", {}, {cpus_of({1}), true}, {cpus_of({1}), true}},
      {"no places, nothing known", {}, unknown, unknown},
  };
  const pc::openmp_place_queries queries{fake_count, fake_size, fake_ids};
  for (const places_case& c : cases) {
    fake_places = c.places;
    pc::cpu_mask got = c.before;
    pc::add_places(got, queries);
    // In the case of refused places, the place {-1, 4, 5000} still contributes 4: only the ids
    // outside the set's range are dropped, not the whole place.
    EXPECT(describe(got) == describe(c.expected), "for %s: %s, not %s", c.what,
           describe(got).c_str(), describe(c.expected).c_str());
  }
  return failures;
}

// libgomp itself, loaded after OMP_PLACES is set (it reads the variable as it loads), with
// places on two of the test's own CPUs written as a list or as an interval.
int openmp_places_string(bool interval) {
  pc::cpu_mask own{};
  pc::add_own_cpus(own);
  std::vector<int> mine;
  for (int cpu = 0; own.known && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own.cpus)) mine.push_back(cpu);
  }
  // Two CPUs are needed to tell the places apart. The skip status is nonzero, so counted() prints
  // no "checks passed" line for it.
  if (mine.size() < 2) {
    std::fprintf(stderr, "skipped: the test runs on fewer than two CPUs\n");
    return 77;
  }
  const int a = mine[0], b = mine[1];
  char places[64];
  if (interval) {
    // An interval is a place, a count and a stride: for CPUs 2 and 5 this is "{2}:2:3", which
    // stands for {2},{5}, the same places as the list form. `mine` is ascending, so the stride is
    // positive.
    std::snprintf(places, sizeof(places), "{%d}:2:%d", a, b - a);
  } else {
    std::snprintf(places, sizeof(places), "{%d},{%d}", a, b);
  }
  // Checked before the load so that the CPUs found afterwards can only come from the library
  // loaded here, with the places set here.
  pc::cpu_mask before{};
  pc::add_openmp_places(before);
  EXPECT(!before.known, "no places before libgomp is loaded: %s", describe(before).c_str());
  setenv("OMP_PLACES", places, 1);
  // RTLD_GLOBAL puts the library's symbols in the global scope, where a default dlsym lookup finds
  // them. The handle is not closed, so the library stays loaded for the query below.
  if (dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "skipped: no libgomp.so.1 (%s)\n", dlerror());
    return 77;
  }
  // Starts from a fresh mask, since add_places adds to what is already there and the test's own
  // CPUs would hide a missing place.
  pc::cpu_mask got{};
  pc::add_openmp_places(got);
  EXPECT(describe(got) == describe(cpus_of({a, b})), "OMP_PLACES=%s gives %s", places,
         describe(got).c_str());
  return failures;
}

int host_thread_setting() {
  struct setting_case {
    const char* setting;
    std::size_t threads;
  };
  // Three scattered CPUs, so the fallback is their count, 3, and not the highest id. A setting is
  // taken whole or not at all: "1025" falls back to 3 rather than being clipped to 1024, and "4x"
  // is not read as 4.
  const pc::cpu_mask three{cpus_of({0, 4, 9}), true};
  const setting_case cases[] = {
      {nullptr, 3}, {"4", 4},  {"1", 1},  {"1024", 1024}, {" 8", 8},   {"0", 3},
      {"1025", 3},  {"-2", 3}, {"4x", 3}, {"", 3},        {"0x10", 3}, {"99999999999999999999", 3},
  };
  for (const setting_case& c : cases) {
    const std::size_t got = pc::configured_host_threads(c.setting, three);
    EXPECT(got == c.threads, "for \"%s\": %zu, not %zu", c.setting ? c.setting : "(unset)", got,
           c.threads);
  }
  // hardware_concurrency may return 0 when the count cannot be told; the pool must then still get
  // one thread.
  const unsigned int machine = std::thread::hardware_concurrency();
  EXPECT(pc::configured_host_threads(nullptr, pc::cpu_mask{cpus_of({}), false}) ==
             (machine > 0 ? machine : 1),
         "an unknown mask gives the machine's count");
  return failures;
}

// Each case prints its count of checks when they all pass.
template <int (*Case)()>
int counted() {
  // The case is a template argument, so each instantiation is a plain function without parameters,
  // as named_case::run requires. `checks` is global, and is this case's own count because a run of
  // the program executes one case.
  const int status = Case();
  if (status == 0) std::printf("%d checks passed\n", checks);
  return status;
}

// The two forms are separate cases, and so separate processes: libgomp reads OMP_PLACES once, as
// it loads, and a second value set in the same process would have no effect.
int openmp_places_list() { return openmp_places_string(false); }
int openmp_places_interval() { return openmp_places_string(true); }

}  // namespace

int main(int argc, char** argv) {
  const named_case cases[] = {
      {"cpu-lists", counted<cpu_lists>},
      {"cgroup-membership", counted<cgroup_membership>},
      {"cgroup-intersection", counted<cgroup_intersection>},
      {"openmp-place-queries", counted<openmp_place_queries>},
      {"openmp-places-list", counted<openmp_places_list>},
      {"openmp-places-interval", counted<openmp_places_interval>},
      {"host-thread-setting", counted<host_thread_setting>},
  };
  return run_named_case(argc, argv, cases);
}

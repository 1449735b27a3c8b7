// The check of the runtime's C++ tests: EXPECT(condition, printf-style message) counts the
// check and, when the condition is false, prints it with the message and counts a failure.
// A test program returns nonzero when `failures` is. run_named_case runs the case a program
// of cases is asked for by name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

inline int failures = 0;
inline int checks = 0;

#define EXPECT(cond, ...)                                                     \
  do {                                                                        \
    ++checks;                                                                 \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: expected %s ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                      \
      std::fputc('\n', stderr);                                               \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

struct named_case {
  const char* name;
  int (*run)();
};

// Runs the case named by the program's one argument and returns its status; 2 with the list
// of cases for any other command line.
template <std::size_t N>
int run_named_case(int argc, char** argv, const named_case (&cases)[N]) {
  for (const named_case& c : cases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) return c.run();
  }
  std::fprintf(stderr, "usage: %s CASE (one of:", argv[0]);
  for (const named_case& c : cases) std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, ")\n");
  return 2;
}

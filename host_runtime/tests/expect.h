// The check of the runtime's C++ tests: EXPECT(condition, printf-style message) counts the
// check and, when the condition is false, prints it with the message and counts a failure.
// A test program returns nonzero when `failures` is.
#pragma once

#include <cstdio>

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

// Face-aware geometry of the derivative lines of a field kernel whose threads run along z:
// where a node lies on a line, the class its face codes give it (updated, held, zeroed), the
// two H samples its difference reads and the spacing-scaled difference with the face rules.
//
// Written so that a block row (fixed x and y, threads along z) tests only its two end nodes.
// A line along x or y has the same position for the whole row: its class, its samples' entries
// and its face rule are worked out before the z guard. A line along z (stride 1) changes only
// at k == 0 and k == n - 1. See Note [Host vector lanes: kernel bodies] (grid.h).
//
// Face rules of a backward difference across a face (codes of grid.h): periodic (2) takes the
// missing neighbour from the other end of the H line, mirrored (5) the odd image, held (0, 1),
// dropped (3), zeroed (4) and every other code drop it. A line of a single node has no H
// entry: nothing is read and its difference is 0.
#pragma once

#include "face_class.h"
#include "grid.h"

#include <cstdint>
#include <type_traits>

// The row forms are for the host build, whose block rows run as vector lanes. The device
// build keeps the node-at-a-time forms (load_line and a kernel's own per-node tests, with
// early exits): nvcc schedules their loads in one round, where the row forms' selects would
// let it wait on a sample before issuing the node's other loads. Both give the same bits:
// `make check-node-forms` builds the host module with the device's forms
// (FDTD_HOST_NODE_FORMS) and compares the two bit for bit, as CI does.
#if defined(__CUDA_ARCH__) || defined(FDTD_HOST_NODE_FORMS)
inline constexpr bool kRowForms = false;
#else
inline constexpr bool kRowForms = true;
#endif

// Threads along x of a host block whose row form runs each block row from thread 0 (the
// difference adjoints, the seeds, the Kerr curl, the point observers): one, since the block
// loop calls each thread (with 256 it ran 255 that do nothing per row). Their launches state
// the device's thread count (launch_row_form_kernel), which the host runtime shares a grid
// among its threads by: counted by their host blocks' threads, a 128^3 grid looked too small
// to share and ran on the calling thread alone.
inline constexpr unsigned int kRowFormThreads = 1;

// One line of an H partner along a derivative axis through a node: the node's index m along
// the axis, the E node count n along it, and the H element of entry p at base + p * stride.
struct derivative_line {
  uint32_t m;
  uint32_t n;
  int64_t base;
  int64_t stride;
};

__device__ __forceinline__ line_position line_position_of(const derivative_line& line) {
  return line_position_of(line.m, line.n);
}

// What the two face codes of a line of n nodes make of a difference at each end: kept
// (periodic or mirrored, and the line has an H entry) and, if kept, the mirrored image.
// Fixed for a launch; worked out once, before any guard.
struct line_rule {
  bool keep_low;
  bool keep_high;
  bool mirror_low;
  bool mirror_high;
};

__device__ __forceinline__ line_rule line_rule_of(uint32_t n, int32_t low_mode, int32_t high_mode) {
  const bool mirror_low = low_mode == kMirrored, mirror_high = high_mode == kMirrored;
  const bool keep_low = (n >= 2) & (mirror_low | (low_mode == kPeriodic));
  const bool keep_high = (n >= 2) & (mirror_high | (high_mode == kPeriodic));
  return {keep_low, keep_high, mirror_low, mirror_high};
}

// The two H entries a node's difference reads: entries m and m - 1 inside the line; at a
// face the ends of the line, entry 0 in `upper` and entry n - 2 in `lower`, whatever its code
// (the rule only selects from them).
struct line_samples {
  float upper;
  float lower;
};

// The samples of a line of any axis, the entries chosen from the node's position.
__device__ __forceinline__ line_samples load_line(const float* __restrict__ h,
                                                  const derivative_line& line) {
  const uint32_t m = line.m, n = line.n;
  const bool face = m == 0 || m + 1 == n;
  const uint32_t up = face ? 0u : m;
  const uint32_t down = face ? n - 2 : m - 1;
  line_samples s{0.0f, 0.0f};
  if (n >= 2) {
    s.upper = __ldg(h + line.base + static_cast<int64_t>(up) * line.stride);
    s.lower = __ldg(h + line.base + static_cast<int64_t>(down) * line.stride);
  }
  return s;
}

// The element offsets, less k, of the two entries a line along x or y reads at node k of a
// block row: taken from the row's line (its base at k = 0), they are the same for the whole
// row and chosen before the z guard, and the node's loads step with k.
struct line_offsets {
  int64_t upper;
  int64_t lower;
};

__device__ __forceinline__ line_offsets outer_line_offsets(const derivative_line& row_line) {
  // Arithmetic rather than conditional expressions, which GCC would turn into branches it
  // could no longer hoist: up = face ? 0 : m, down = face ? n - 2 : m - 1.
  const int64_t m = row_line.m, n = row_line.n;
  const int64_t face = (m == 0) | (m + 1 == n);
  const int64_t up = m * (1 - face);
  const int64_t down = m - 1 + face * (n - 1 - m);
  return {row_line.base + up * row_line.stride, row_line.base + down * row_line.stride};
}

// The rule of a line's difference at one node: `keep` the difference, take the odd image
// (`mirror`), the low end's image 2 upper (`low`) rather than the high end's -2 lower. The
// node forms choose with bools (node_face_rule), the row forms with masks, all ones or zero
// (face_rule), formed once per row from the same bools.
template <class Choice>
struct basic_face_rule {
  Choice keep;
  Choice mirror;
  Choice low;
};
using node_face_rule = basic_face_rule<bool>;
using face_rule = basic_face_rule<uint32_t>;

__device__ __forceinline__ uint32_t mask_of(bool b) { return 0u - static_cast<uint32_t>(b); }

// A rule's choice from a bool: the bool itself, or its mask.
template <class Choice>
__device__ __forceinline__ Choice choice_of(bool b) {
  if constexpr (std::is_same_v<Choice, bool>) {
    return b;
  } else {
    return mask_of(b);
  }
}

// The rule at position p of a line with rule `rule`: inside the line the difference is kept;
// at an end the end's rule decides, the low end's on a line of one node. Formed straight as
// the kind of rule asked for: the host compiler keeps a struct of bools made on the way to
// masks in memory, which stops the lanes.
template <class Choice>
__device__ __forceinline__ basic_face_rule<Choice> face_rule_at(line_position p,
                                                                const line_rule& rule) {
  const bool high_only = !p.low & p.high;
  const bool keep = (p.low & rule.keep_low) | (high_only & rule.keep_high) | !(p.low | p.high);
  const bool mirror = (p.low & rule.mirror_low) | (high_only & rule.mirror_high);
  return {choice_of<Choice>(keep), choice_of<Choice>(mirror), choice_of<Choice>(p.low)};
}

// `yes` where `mask` is all ones, `no` where it is zero, bit for bit. The host build casts
// with __builtin_bit_cast: its runtime's __float_as_uint copies through a 64-bit integer,
// which the vectoriser does not take ("complicated access pattern").
__device__ __forceinline__ float select_bits(uint32_t mask, float yes, float no) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float((__float_as_uint(yes) & mask) | (__float_as_uint(no) & ~mask));
#else
  return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, yes) & mask) |
                                       (__builtin_bit_cast(uint32_t, no) & ~mask));
#endif
}

// A value chosen by a rule's bool (a conditional expression, which nvcc schedules as the
// node forms' branches) or by its mask (bitwise operations, select_bits).
__device__ __forceinline__ float choose(bool yes_if, float yes, float no) {
  return yes_if ? yes : no;
}

__device__ __forceinline__ float choose(uint32_t mask, float yes, float no) {
  return select_bits(mask, yes, no);
}

// Spacing-scaled backward difference with the face rules, the one definition every form
// reads: from the node's samples and its rule, inv * (upper - lower) inside and at a periodic
// face, the odd image at a mirrored one (inv * 2 upper at the low end, inv * -2 lower at the
// high end), 0 where the rule drops it. Each value is formed by the operations a branch would
// form it with, so both kinds of rule give the same bits. With masks formed before the guard
// (a line along x or y, or a z line's inner nodes), GCC 12 vectorises the choice where it does
// not vectorise a float select on a row-invariant bool (Note [Host vector lanes: kernel
// bodies], grid.h).
template <class Choice>
__device__ __forceinline__ float face_line_difference(const line_samples& s, float inv,
                                                      const basic_face_rule<Choice>& rule) {
  const float image = choose(rule.low, s.upper + s.upper, s.lower * -2.0f);
  const float value = choose(rule.mirror, image, s.upper - s.lower);
  return choose(rule.keep, inv * value, 0.0f);
}

// The node forms' difference: the rule from the node's place on its line and the line's
// face codes. It branches on the place first, each branch with its place fixed and the codes
// read in it: nvcc then schedules the node's loads before any of its arithmetic (one load
// round; from the rule's selects alone it places a spacing load after a sample's first use,
// two to four rounds), and the host's end nodes cost what plain branches on the codes cost
// (the rule formed before the branch made the row forms' ex and ey rows 1.05 to 1.2 times
// slower).
__device__ __forceinline__ float face_line_difference(const line_samples& s, float inv,
                                                      const derivative_line& line, int32_t low_mode,
                                                      int32_t high_mode) {
  const line_position p = line_position_of(line);
  if (p.low) {
    return face_line_difference(
        s, inv, face_rule_at<bool>({true, p.high}, line_rule_of(line.n, low_mode, high_mode)));
  }
  if (p.high) {
    return face_line_difference(
        s, inv, face_rule_at<bool>({false, true}, line_rule_of(line.n, low_mode, high_mode)));
  }
  return face_line_difference(
      s, inv, face_rule_at<bool>({false, false}, line_rule_of(line.n, low_mode, high_mode)));
}

// Face-aware geometry of the derivative lines of a field kernel whose threads run along z:
// where a node lies on a line, the class its face codes give it (updated, held, zeroed), the
// two H samples its difference reads and the spacing-scaled difference with the face rules.
//
// Written so that a block row (fixed x and y, threads along z) tests only its two end nodes.
// A line along x or y has the same position for the whole row: its class, its samples' entries
// and its face rule are worked out before the z guard. A line along z (stride 1) changes only
// at k == 0 and k == n - 1, and the samples those two nodes take from the other end of the
// line are the same for the whole row, read once before the z guard (z_line_ends). Every
// choice is a select on those tests, which the host build turns into masked vector lanes; see
// Note [Host vector lanes] (host_runtime/include/host_runtime/cuda_host.h).
//
// Face rules of a backward difference across a face (codes of grid.h): periodic (2) takes the
// missing neighbour from the other end of the H line, mirrored (5) the odd image, held (0, 1),
// dropped (3), zeroed (4) and every other code drop it. A line of a single node has no H
// entry: nothing is read and its difference is 0.
#pragma once

#include "face_class.h"
#include "grid.h"

#include <cstdint>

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

// The samples load_line reads at node k, from those offsets; `entries`: the line has n >= 2
// nodes (else nothing is read).
__device__ __forceinline__ line_samples load_outer_line(const float* __restrict__ h,
                                                        line_offsets at, uint32_t k, bool entries) {
  return {entries ? __ldg(h + (at.upper + k)) : 0.0f, entries ? __ldg(h + (at.lower + k)) : 0.0f};
}

// The end entries of a z line of n nodes starting at `row_base` (entry 0 in `upper`, entry
// n - 2 in `lower`): the samples its face nodes take from the other end, the same for the
// whole row. Read once per row, before the z guard, and without a branch, so that GCC can
// hoist them out of the row's lanes: a line of one node has no H entry, so `readable` (any
// element the kernel may read) is read in its place, and the rules never use those samples
// (line_rule_of drops both ends of such a line).
__device__ __forceinline__ line_samples z_line_ends(const float* __restrict__ h, int64_t row_base,
                                                    uint32_t n,
                                                    const float* __restrict__ readable) {
  // The pointer chosen by a mask, not a conditional expression: GCC turns a load through a
  // conditional pointer back into a branch (two loads), which the lanes cannot hoist. The mask
  // hides where the pointer comes from, so it is declared restrict again: otherwise GCC cannot
  // hoist the reads past a kernel's two stores (the Bloch kernels').
  const uintptr_t entries = static_cast<uintptr_t>(0) - static_cast<uintptr_t>(n >= 2);
  const float* __restrict__ const line =
      reinterpret_cast<const float*>((reinterpret_cast<uintptr_t>(h + row_base) & entries) |
                                     (reinterpret_cast<uintptr_t>(readable) & ~entries));
  return {__ldg(line), __ldg(line + ((n - 2) & static_cast<uint32_t>(entries)))};
}

// The samples of node k of that z line: the values load_line reads, with each sample that is
// not entry k (above) or entry k - 1 (below) taken from the row's ends. So only entries inside
// the line are read, at addresses that step with k (masked lanes: entry k for k < n - 1,
// entry k - 1 for k > 0).
__device__ __forceinline__ line_samples z_line_samples(const float* __restrict__ h,
                                                       int64_t row_base, uint32_t k,
                                                       line_position p, line_samples ends) {
  line_samples s;
  s.upper = p.high ? ends.upper : __ldg(h + row_base + k);
  s.lower = p.low ? ends.lower : __ldg(h + (row_base + k - 1));
  return s;
}

// The rule of a line's difference at one node, as masks (all ones or zero): `keep` the
// difference, take the odd image (`mirror`), the low end's image 2 upper (`low`) rather than
// the high end's -2 lower. face_line_difference's rule for a node at position p.
struct face_rule {
  uint32_t keep;
  uint32_t mirror;
  uint32_t low;
};

__device__ __forceinline__ uint32_t mask_of(bool b) { return 0u - static_cast<uint32_t>(b); }

__device__ __forceinline__ face_rule face_rule_at(line_position p, const line_rule& rule) {
  const bool high_only = !p.low & p.high;
  const bool keep = (p.low & rule.keep_low) | (high_only & rule.keep_high) | !(p.low | p.high);
  const bool mirror = (p.low & rule.mirror_low) | (high_only & rule.mirror_high);
  return {mask_of(keep), mask_of(mirror), mask_of(p.low)};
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

// Spacing-scaled backward difference with the face rules, the one definition every form
// reads: from the node's samples and its rule, inv * (upper - lower) inside and at a periodic
// face, the odd image at a mirrored one (inv * 2 upper at the low end, inv * -2 lower at the
// high end), 0 where the rule drops it. The low end wins on a line of one node. The value is
// chosen by bitwise operations on masks: where the rule is fixed for a block row (a line along
// x or y, or a z line's inner nodes), the masks are formed before the guard, and GCC 12
// vectorises the choice where it does not vectorise a float select on a row-invariant bool
// (see Note [Host vector lanes]). Each value is formed by the operations a branch would form
// it with, so the bits are the same.
__device__ __forceinline__ float face_line_difference(const line_samples& s, float inv,
                                                      const face_rule& rule) {
  const float image = select_bits(rule.low, s.upper + s.upper, s.lower * -2.0f);
  const float value = select_bits(rule.mirror, image, s.upper - s.lower);
  return select_bits(rule.keep, inv * value, 0.0f);
}

// The same difference from the node's position and its line's rule.
__device__ __forceinline__ float face_line_difference(const line_samples& s, float inv,
                                                      line_position p, const line_rule& rule) {
  return face_line_difference(s, inv, face_rule_at(p, rule));
}

// The face class of a node of a field kernel: where the node lies on a derivative line and
// what the line's two face codes (grid.h) make of it. Shared by the E updates' row forms
// (face_lines.h, electric.cu) and the reverse CPML E steps (adjoint.cu); no form switch here.
#pragma once

#include "grid.h"

#include <cstdint>

// Where a node lies on its line: at the low end (m == 0), the high end (m == n - 1), or
// inside (neither); a line of one node is at both ends.
struct line_position {
  bool low;
  bool high;
};

__device__ __forceinline__ line_position line_position_of(uint32_t m, uint32_t n) {
  return {m == 0, m + 1 == n};
}

// The face class of a node, the definitions the row forms of the E updates (electric.cu) and
// the reverse CPML E steps (adjoint.cu) read:
// a line's codes zero a node on a zeroed face (line_zeroes) and hold it on a held one
// (line_holds); a node is zeroed when one of its lines zeroes it, held when none does and one
// holds it (zeroed wins over held, node_held_of), updated otherwise (node_updated_of). The
// node-at-a-time forms of electric.cu (classify_node, face_difference) keep their own early
// exits: written over these definitions they cost the device a second load round.
// Plain bools and bitwise operators: selects, not branches, and values the host compiler
// keeps in registers (a struct of bools is kept in memory and stops the lanes).
__device__ __forceinline__ bool line_zeroes(line_position p, int32_t low_mode, int32_t high_mode) {
  return (p.low & (low_mode == kZeroed)) | (p.high & (high_mode == kZeroed));
}

__device__ __forceinline__ bool line_holds(line_position p, int32_t low_mode, int32_t high_mode) {
  return (p.low & holds_face(low_mode)) | (p.high & holds_face(high_mode));
}

// From what the node's lines make of it, or'd over its lines.
__device__ __forceinline__ bool node_held_of(bool zeroes, bool holds) { return holds & !zeroes; }

__device__ __forceinline__ bool node_updated_of(bool zeroes, bool holds) {
  return !(zeroes | holds);
}

// The face class of a node of a field kernel: where the node lies on a derivative line and
// what the line's two face codes (grid.h) make of it. The one definition the E updates (their
// node and row forms, electric.cu) and the reverse E steps (adjoint.cu) read; no form switch
// here.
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

// The face class of a node: a line's codes zero a node on a zeroed face (line_zeroes) and
// hold it on a held one (line_holds); a node is zeroed when one of its lines zeroes it, held
// when none does and one holds it (zeroed wins over held, node_held_of), updated otherwise
// (node_updated_of); node_kind_of names the class for the forms that branch on it, and
// node_faces gathers it for them.
// Plain bools and bitwise operators: selects, not branches, and values the host compiler
// keeps in registers (a struct of bools is kept in memory and stops the lanes).
__device__ __forceinline__ bool line_zeroes(line_position p, int32_t low_mode, int32_t high_mode) {
  return (p.low & zeroes_face(low_mode)) | (p.high & zeroes_face(high_mode));
}

__device__ __forceinline__ bool line_holds(line_position p, int32_t low_mode, int32_t high_mode) {
  return (p.low & holds_face(low_mode)) | (p.high & holds_face(high_mode));
}

// From what the node's lines make of it, or'd over its lines.
__device__ __forceinline__ bool node_held_of(bool zeroes, bool holds) { return holds & !zeroes; }

__device__ __forceinline__ bool node_updated_of(bool zeroes, bool holds) {
  return !(zeroes | holds);
}

enum node_kind : int { node_updated = 0, node_held = 1, node_zeroed = 2 };

__device__ __forceinline__ node_kind node_kind_of(bool zeroes, bool holds) {
  return zeroes ? node_zeroed : node_held_of(zeroes, holds) ? node_held : node_updated;
}

// The class of a node for the node-at-a-time forms, which branch on it: each face the node
// lies on adds what its code makes of it, tested in turn as branches. The host compiler keeps
// those branches, which cost the few nodes these forms run there less than line_zeroes' and
// line_holds' selects (as selects the row forms' end nodes and the curl transposes ran up to
// 1.2 times slower).
struct node_faces {
  bool zeroes = false;
  bool holds = false;
  __device__ __forceinline__ void add(bool on_face, int32_t code) {
    if (on_face) {
      if (zeroes_face(code)) {
        zeroes = true;
      } else if (holds_face(code)) {
        holds = true;
      }
    }
  }
  // Both faces of a line.
  __device__ __forceinline__ void add(line_position p, int32_t low_mode, int32_t high_mode) {
    add(p.low, low_mode);
    add(p.high, high_mode);
  }
  __device__ __forceinline__ node_kind kind() const { return node_kind_of(zeroes, holds); }
};

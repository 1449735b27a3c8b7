// A complex float32 value as the Bloch kernels carry it: the real and imaginary parts of one
// element of a (real, imaginary) tensor pair.
//
// Deliberately no arithmetic: each operator fixes its own rounding of a phase rotation
// (which products are fused, in what order), so the rotations stay beside the kernels
// whose results they define.
#pragma once

struct Complex32 {
  float re;
  float im;
};

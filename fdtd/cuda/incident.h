// The incident interpolation rule that the interpolated injections and their adjoints share:
// the host passes inv_ds = 1/ds, computed in double and narrowed, or 0 when ds is not
// positive (NaN included); on the device u = inv_ds*(position - origin) clamped to [0, n - 1]
// (a NaN to 0), i0 = u truncated, i1 = min(i0 + 1, n - 1), frac = u - i0, and the sample is
// fma(incident[i1] - incident[i0], frac, incident[i0]).
#pragma once

#include "platform.h"

#include <cstdint>

inline float incident_inv_ds(double ds) { return ds > 0.0 ? static_cast<float>(1.0 / ds) : 0.0f; }

// The two nodes and the fraction of `position` on a line of n >= 1 samples, for a 32- or
// 64-bit index type I. The lower node is clamped as well, so a line whose last index does
// not convert exactly to float never yields a node past its end.
template <typename I>
__device__ __forceinline__ void incident_nodes(float position, float origin, float inv_ds, I n,
                                               I& i0, I& i1, float& frac) {
  float u = inv_ds > 0.0f ? inv_ds * (position - origin) : 0.0f;
  u = u > 0.0f ? u : 0.0f;
  const float top = static_cast<float>(n - 1);
  u = u < top ? u : top;
  const int64_t whole = static_cast<int64_t>(u);
  i0 = static_cast<I>(whole < static_cast<int64_t>(n) - 1 ? whole : static_cast<int64_t>(n) - 1);
  i1 = i0 + 1 < n - 1 ? i0 + 1 : n - 1;
  frac = u - static_cast<float>(i0);
}

// The interpolated sample of an incident line of n >= 1 samples at `position`.
__device__ __forceinline__ float sample_incident(const float* __restrict__ incident, int32_t n,
                                                 float origin, float inv_ds, float position) {
  int32_t i0, i1;
  float frac;
  incident_nodes<int32_t>(position, origin, inv_ds, n, i0, i1, frac);
  const float low = __ldg(incident + i0);
  return fmaf(__ldg(incident + i1) - low, frac, low);
}

// Family file of adjoint.cu: the collocated field square and its transpose. adjoint.cu includes it
// after its launch shapes, input checkers and shared device helpers, which it uses; it includes
// nothing itself.

// ---------------------------------------------------------------------------------------
// Collocated field square and its transpose: collocate_field_square,
// collocation_transpose
// ---------------------------------------------------------------------------------------

namespace {

// Lower and upper sample index along an averaged axis, clamped into a partner extent n.
__device__ __forceinline__ void averaged_pair(int32_t u, int32_t n, int32_t& lo, int32_t& hi) {
  lo = u == 0 ? 0 : (u < n ? u : n) - 1;
  hi = u < n - 1 ? u : n - 1;
}

// The four sample positions of partner P around node x of component C: the pair (lo, hi)
// along P's own axis, at x and at x + 1 along C's axis. A sample outside the partner (only
// possible for components that are not one Yee grid) is marked absent and counts as zero.
// The Kerr and nonlinear coefficients of dispersive.cu repeat the nearest inside sample
// instead; the two rules differ for such components, so each unit keeps its own.
template <int C, int P>
__device__ __forceinline__ void collocation_samples(const YeeExtents& ye, const int32_t (&x)[3],
                                                    uint64_t (&at)[4], bool (&present)[4]) {
  const Shape3D& ps = ye.e[P];
  int32_t lo, hi;
  averaged_pair(x[P], ps.n[P], lo, hi);
  for (int s = 0; s < 4; ++s) {
    int32_t y[3] = {x[0], x[1], x[2]};
    y[P] = (s & 1) ? hi : lo;
    y[C] += s >> 1;
    present[s] = inside(ps, y);
    at[s] = present[s] ? element_at(ps, y) : 0;
  }
}

template <int C, int P>
__device__ __forceinline__ float collocated_average(const YeeExtents& ye, const int32_t (&x)[3],
                                                    const float* __restrict__ partner) {
  uint64_t at[4];
  bool present[4];
  collocation_samples<C, P>(ye, x, at, present);
  float v[4];
  for (int s = 0; s < 4; ++s) v[s] = present[s] ? partner[at[s]] : 0.0f;
  return 0.25f * (((v[0] + v[1]) + v[2]) + v[3]);
}

// The four samples of collocated_average<C, P> for a block row's lanes. Taken once per row,
// before the z test: each sample's row offset, and the bound on z below which every lane's
// sample lies inside the partner (0 for a row with a sample row outside it). Along z a
// sample is at k, at k + 1 (C = 2) or at the clamped pair (P = 2), inside wherever the
// partner has a node along z (Note [Host vector lanes]).
template <int C, int P>
struct CollocationLaneSamples {
  uint64_t row[4];
  uint32_t bound = ~0u;

  __device__ __forceinline__ CollocationLaneSamples(const YeeExtents& ye, const int32_t (&x)[3]) {
    const Shape3D& ps = ye.e[P];
    const uint32_t n2 = static_cast<uint32_t>(ps.n[2]);
    int32_t lo = 0, hi = 0;
    if constexpr (P != 2) averaged_pair(x[P], ps.n[P], lo, hi);
    for (int s = 0; s < 4; ++s) {
      int32_t y[2] = {x[0], x[1]};
      if constexpr (P != 2) y[P] = (s & 1) ? hi : lo;
      if constexpr (C != 2) y[C] += s >> 1;
      const bool row_inside = (static_cast<uint32_t>(y[0]) < static_cast<uint32_t>(ps.n[0])) &
                              (static_cast<uint32_t>(y[1]) < static_cast<uint32_t>(ps.n[1]));
      const uint32_t dz = C == 2 ? static_cast<uint32_t>(s >> 1) : 0u;
      const uint32_t z_bound = P == 2 ? (n2 > 0u ? ~0u : 0u) : (n2 > dz ? n2 - dz : 0u);
      const uint32_t sample_bound = row_inside ? z_bound : 0u;
      bound = sample_bound < bound ? sample_bound : bound;
      row[s] =
          (static_cast<uint64_t>(static_cast<uint32_t>(y[0])) * static_cast<uint32_t>(ps.n[1]) +
           static_cast<uint32_t>(y[1])) *
          n2;
    }
  }

  // collocated_average at z index k below bound: every sample read unguarded.
  __device__ __forceinline__ float average(const YeeExtents& ye, uint32_t k,
                                           const float* __restrict__ partner) const {
    int32_t lo = 0, hi = 0;
    if constexpr (P == 2) averaged_pair(static_cast<int32_t>(k), ye.e[P].n[2], lo, hi);
    float v[4];
    for (int s = 0; s < 4; ++s) {
      const uint32_t z = P == 2 ? static_cast<uint32_t>((s & 1) ? hi : lo)
                                : k + (C == 2 ? static_cast<uint32_t>(s >> 1) : 0u);
      v[s] = partner[row[s] + z];
    }
    return 0.25f * (((v[0] + v[1]) + v[2]) + v[3]);
  }
};

template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void collocate_field_square_kernel(YeeExtents ye,
                                                                      const float* __restrict__ ex,
                                                                      const float* __restrict__ ey,
                                                                      const float* __restrict__ ez,
                                                                      float* fsq) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  const float* fields[3] = {ex, ey, ez};
  int32_t x[3];
  thread_node(x);
  // The row's samples, then its lanes: every z below both partners' bounds (Note [Host
  // vector lanes]); the other nodes test each sample.
  const CollocationLaneSamples<C, kFirst> first(ye, x);
  const CollocationLaneSamples<C, kSecond> second(ye, x);
  const Shape3D& cs = ye.e[C];
  const bool row_inside = (static_cast<uint32_t>(x[0]) < static_cast<uint32_t>(cs.n[0])) &
                          (static_cast<uint32_t>(x[1]) < static_cast<uint32_t>(cs.n[1]));
  uint32_t lanes = row_inside ? static_cast<uint32_t>(cs.n[2]) : 0u;
  lanes = first.bound < lanes ? first.bound : lanes;
  lanes = second.bound < lanes ? second.bound : lanes;
  if (z_thread_below(lanes)) {
    const uint32_t k = static_cast<uint32_t>(x[2]);
    const uint64_t node = element_at(cs, x);
    const float e = fields[C][node];
    const float a = first.average(ye, k, fields[kFirst]);
    const float b = second.average(ye, k, fields[kSecond]);
    fsq[node] = C == 2 ? fmaf(e, e, fmaf(a, a, b * b)) : fmaf(b, b, fmaf(e, e, a * a));
    return;
  }
  if (outside_signed(ye.e[C], x)) return;
  const uint64_t node = element_at(ye.e[C], x);
  const float e = fields[C][node];
  const float a = collocated_average<C, kFirst>(ye, x, fields[kFirst]);
  const float b = collocated_average<C, kSecond>(ye, x, fields[kSecond]);
  fsq[node] = C == 2 ? fmaf(e, e, fmaf(a, a, b * b)) : fmaf(b, b, fmaf(e, e, a * a));
}

template <int C>
void launch_collocate_field_square(const YeeExtents& ye, const torch::stable::Tensor& ex,
                                   const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                                   torch::stable::Tensor& fsq) {
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(fsq.size(0), fsq.size(1), fsq.size(2), block);
  launch_kernel<collocate_field_square_kernel<C>>(grid, block, 0, stream, ye, in_f32(ex),
                                                  in_f32(ey), in_f32(ez), out_f32(fsq));
}

}  // namespace

void collocate_field_square_cuda(torch::stable::Tensor fsq_ex, torch::stable::Tensor fsq_ey,
                                 torch::stable::Tensor fsq_ez, const torch::stable::Tensor& ex,
                                 const torch::stable::Tensor& ey, const torch::stable::Tensor& ez) {
  check_field(fsq_ex, "fsq_ex");
  check_matching_field(fsq_ex, ex, "ex");
  check_field(fsq_ey, "fsq_ey");
  check_matching_field(fsq_ey, ey, "ey");
  check_field(fsq_ez, "fsq_ez");
  check_matching_field(fsq_ez, ez, "ez");
  fdtd_device_guard guard(fsq_ex.get_device_index());
  const YeeExtents ye = yee_extents_of(ex, ey, ez);
  launch_collocate_field_square<0>(ye, ex, ey, ez, fsq_ex);
  launch_collocate_field_square<1>(ye, ex, ey, ez, fsq_ey);
  launch_collocate_field_square<2>(ye, ex, ey, ez, fsq_ez);
  check_kernel_launch();
}

namespace {

template <int C, int P>
__device__ __forceinline__ void spread_collocated_average(const YeeExtents& ye,
                                                          const int32_t (&x)[3], float g,
                                                          const float* __restrict__ partner,
                                                          float* adj_partner) {
  uint64_t at[4];
  bool present[4];
  collocation_samples<C, P>(ye, x, at, present);
  float v[4];
  for (int s = 0; s < 4; ++s) v[s] = present[s] ? partner[at[s]] : 0.0f;
  const float average = 0.25f * (((v[0] + v[1]) + v[2]) + v[3]);
  const float w = g * (0.5f * average);
  for (int s = 0; s < 4; ++s) {
    // A race by design: threads that target one element add into it in the order they run,
    // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
    if (present[s]) atomicAdd(adj_partner + at[s], w);
  }
}

template <int C>
__global__ void collocation_transpose_kernel(YeeExtents ye, const float* __restrict__ g_sq,
                                             const float* __restrict__ ex,
                                             const float* __restrict__ ey,
                                             const float* __restrict__ ez, float* adj_ex,
                                             float* adj_ey, float* adj_ez) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  const float* fields[3] = {ex, ey, ez};
  float* adjoints[3] = {adj_ex, adj_ey, adj_ez};
  int32_t x[3];
  thread_node(x);
  if (outside_signed(ye.e[C], x)) return;
  const uint64_t node = element_at(ye.e[C], x);
  const float g = g_sq[node];
  if (g == 0.0f) return;
  const float e = fields[C][node];
  atomicAdd(adjoints[C] + node, g * (e + e));
  spread_collocated_average<C, kFirst>(ye, x, g, fields[kFirst], adjoints[kFirst]);
  spread_collocated_average<C, kSecond>(ye, x, g, fields[kSecond], adjoints[kSecond]);
}

template <int C>
void launch_collocation_transpose(const YeeExtents& ye, const torch::stable::Tensor& g,
                                  const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                                  const torch::stable::Tensor& ez, torch::stable::Tensor& adj_ex,
                                  torch::stable::Tensor& adj_ey, torch::stable::Tensor& adj_ez) {
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(g.size(0), g.size(1), g.size(2), block);
  launch_kernel<collocation_transpose_kernel<C>>(grid, block, 0, stream, ye, in_f32(g), in_f32(ex),
                                                 in_f32(ey), in_f32(ez), out_f32(adj_ex),
                                                 out_f32(adj_ey), out_f32(adj_ez));
}

}  // namespace

void collocation_transpose_cuda(torch::stable::Tensor adj_ex, torch::stable::Tensor adj_ey,
                                torch::stable::Tensor adj_ez, const torch::stable::Tensor& g_ex,
                                const torch::stable::Tensor& g_ey,
                                const torch::stable::Tensor& g_ez, const torch::stable::Tensor& ex,
                                const torch::stable::Tensor& ey, const torch::stable::Tensor& ez) {
  check_field(adj_ex, "adj_ex");
  check_matching_field(adj_ex, ex, "ex");
  check_matching_field(adj_ex, g_ex, "g_ex");
  check_field(adj_ey, "adj_ey");
  check_matching_field(adj_ey, ey, "ey");
  check_matching_field(adj_ey, g_ey, "g_ey");
  check_field(adj_ez, "adj_ez");
  check_matching_field(adj_ez, ez, "ez");
  check_matching_field(adj_ez, g_ez, "g_ez");
  fdtd_device_guard guard(adj_ex.get_device_index());
  const YeeExtents ye = yee_extents_of(ex, ey, ez);
  launch_collocation_transpose<0>(ye, g_ex, ex, ey, ez, adj_ex, adj_ey, adj_ez);
  launch_collocation_transpose<1>(ye, g_ey, ex, ey, ez, adj_ex, adj_ey, adj_ez);
  launch_collocation_transpose<2>(ye, g_ez, ex, ey, ez, adj_ex, adj_ey, adj_ez);
  check_kernel_launch();
}

// Family file of electric.cu: the Bloch-periodic and mixed Bloch/standard-z E updates, their
// kernels and launch functions. electric.cu includes it after its launch shapes, input checkers and
// shared device helpers, which it uses; it includes nothing itself. The launchers follow the
// include in electric.cu.

// ---------------------------------------------------------------------------------------
// Bloch-periodic and mixed Bloch/standard-z E updates
// ---------------------------------------------------------------------------------------

namespace {

// Complex backward difference along a Bloch axis through a node, from the H pair on `line`
// (samples 0 .. n - 2), with the ghost values H[-1] = conj(phase) * H[n - 2] below node 0 and
// H[n - 1] = phase * H[0] above node n - 1. The samples come from load_line (interior: m and
// m - 1, faces: 0 and n - 2). An axis with a single node has no H sample, so its difference
// is 0.
__device__ __forceinline__ void bloch_difference(const line_samples& re, const line_samples& im,
                                                 const derivative_line& line, float cos_phase,
                                                 float sin_phase, float& d_re, float& d_im) {
  const uint32_t m = line.m, n = line.n;
  if (n < 2) {
    d_re = 0.0f;
    d_im = 0.0f;
    return;
  }
  if (m == 0) {  // upper: H[0], lower: H[n - 2]
    const float a_re = re.lower, a_im = im.lower;
    d_re = re.upper - fmaf(cos_phase, a_re, sin_phase * a_im);
    d_im = im.upper - fmaf(cos_phase, a_im, -(sin_phase * a_re));
  } else if (m + 1 == n) {
    const float a_re = re.upper, a_im = im.upper;
    d_re = fmaf(cos_phase, a_re, -(sin_phase * a_im)) - re.lower;
    d_im = fmaf(sin_phase, a_re, cos_phase * a_im) - im.lower;
  } else {
    d_re = re.upper - re.lower;
    d_im = im.upper - im.lower;
  }
}

// One node of the Bloch update from its lines (electric_lines) and the spacing entries sa,
// sb of their axes; the plus term is rounded on its own and the minus term folded into one
// fma. kInsideA, kInsideB: the node lies inside line a or b (at neither end), where the
// samples m and m - 1 and their plain difference are read and formed without the face
// selection: the values and operations load_line and bloch_difference give there.
template <int kAxis, bool kInsideA, bool kInsideB>
__device__ __forceinline__ void bloch_node(
    int64_t idx, const derivative_line& a, const derivative_line& b, float sa, float sb,
    const float* __restrict__ first_re, const float* __restrict__ first_im,
    const float* __restrict__ second_re, const float* __restrict__ second_im,
    const float* __restrict__ decay, const float* __restrict__ curl, float first_cos,
    float first_sin, float second_cos, float second_sin, float* __restrict__ field_re,
    float* __restrict__ field_im) {
  const line_samples a_re = kInsideA ? load_interior_line(second_re, a) : load_line(second_re, a);
  const line_samples a_im = kInsideA ? load_interior_line(second_im, a) : load_line(second_im, a);
  const line_samples b_re = kInsideB ? load_interior_line(first_re, b) : load_line(first_re, b);
  const line_samples b_im = kInsideB ? load_interior_line(first_im, b) : load_line(first_im, b);
  const float d = __ldg(decay + idx), c = __ldg(curl + idx);
  const float e_re = field_re[idx], e_im = field_im[idx];
  float da_re, da_im, db_re, db_im;
  if constexpr (kInsideA) {
    da_re = a_re.upper - a_re.lower;
    da_im = a_im.upper - a_im.lower;
  } else {
    bloch_difference(a_re, a_im, a, first_cos, first_sin, da_re, da_im);
  }
  if constexpr (kInsideB) {
    db_re = b_re.upper - b_re.lower;
    db_im = b_im.upper - b_im.lower;
  } else {
    bloch_difference(b_re, b_im, b, second_cos, second_sin, db_re, db_im);
  }
  float t_re, t_im;
  if constexpr (kAxis == 1) {  // ey: + d(hx)/dz along b, - d(hz)/dx along a
    t_re = fmaf(-sa, da_re, sb * db_re);
    t_im = fmaf(-sa, da_im, sb * db_im);
  } else {  // ex, ez: + along a, - along b
    t_re = fmaf(-sb, db_re, sa * da_re);
    t_im = fmaf(-sb, db_im, sa * da_im);
  }
  field_re[idx] = fmaf(d, e_re, t_re * c);
  field_im[idx] = fmaf(d, e_im, t_im * c);
}

// Condition 30 of Note [Host vector lanes: kernel bodies] (fdtd/cuda/grid.h, which has the
// machine and units of its figures: one thread, 128^3, ns per cell, before -> after):
// 30. The Bloch E kernels in the form of 28 (electric.cu), rows on a face of their x or y
//     line in the tail with the face forms (a lanes variant of their own made the body too
//     large to unswitch, and GCC masked the whole loop): update_electric_bloch_kernel
//     5.8 -> 1.7, the mixed Bloch / standard-z kernel 5.5-5.7 -> 1.7-1.8.
//
// Bloch-periodic update of complex E component kAxis: every node, both image planes of each
// axis included, with the phase of the first and the second derivative axis on its wrap.
//
// The host's row form (Note [Host vector lanes]) runs a block row without a face test in its
// lanes. The lines along x or y have the row's position: a row inside them (nearly every row)
// takes the plain differences, one row-invariant test that GCC unswitches. The z line of ex
// and ey changes at its two ends, so thread t of a row runs node (t + 1) mod nz: its end
// nodes are the last two threads, and one bound on threadIdx.x (t < nz - 2) splits the loop
// into lanes inside the line and a scalar tail for the ends, which takes the face forms. Each
// node is still run by one thread, with the same operations.
template <int kAxis>
__global__ void update_electric_bloch_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first_re,
    const float* __restrict__ first_im, const float* __restrict__ second_re,
    const float* __restrict__ second_im, const float* __restrict__ decay,
    const float* __restrict__ curl, float first_cos, float first_sin, float second_cos,
    float second_sin, const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ field_re, float* __restrict__ field_im) {
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if constexpr (!kRowForms) {
    const uint32_t k = t;
    if (!(i < nx && j < ny && k < nz)) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    bloch_node<kAxis, false, false>(
        idx, a, b, __ldg(inv_first + a.m), __ldg(inv_second + b.m), first_re, first_im, second_re,
        second_im, decay, curl, first_cos, first_sin, second_cos, second_sin, field_re, field_im);
  } else {
    constexpr int kF = low_other_axis(kAxis), kS = high_other_axis(kAxis);
    if (!((i < nx) & (j < ny))) return;
    const float row_sa = row_factor<kF>(inv_first, i, j);
    const float row_sb = row_factor<kS>(inv_second, i, j);
    // Inside every line along x or y: line_end as one comparison, for GCC to unswitch on.
    const bool inside = kAxis == 2 ? !line_end(i, nx) & !line_end(j, ny)
                                   : !line_end(kAxis == 0 ? j : i, kAxis == 0 ? ny : nx);
    derivative_line a, b;
    if constexpr (kAxis == 2) {
      if (!z_thread_below(nz)) return;
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + t;
      electric_lines<kAxis>(i, j, t, nx, ny, nz, a, b);
      if (inside) {
        bloch_node<kAxis, true, true>(idx, a, b, row_sa, row_sb, first_re, first_im, second_re,
                                      second_im, decay, curl, first_cos, first_sin, second_cos,
                                      second_sin, field_re, field_im);
      } else {
        bloch_node<kAxis, false, false>(idx, a, b, row_sa, row_sb, first_re, first_im, second_re,
                                        second_im, decay, curl, first_cos, first_sin, second_cos,
                                        second_sin, field_re, field_im);
      }
    } else {
      if (inside && z_thread_below(nz >= 2 ? nz - 2 : 0u)) {
        const uint32_t k = t + 1;
        const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
        electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
        bloch_node<kAxis, true, true>(idx, a, b, row_sa, __ldg(inv_second + k), first_re, first_im,
                                      second_re, second_im, decay, curl, first_cos, first_sin,
                                      second_cos, second_sin, field_re, field_im);
        return;
      }
      if (!(t < nz)) return;
      // The z line's ends: thread nz - 2 runs node nz - 1, thread nz - 1 node 0.
      const uint32_t k = t + 1 == nz ? 0u : t + 1;
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
      bloch_node<kAxis, false, false>(idx, a, b, row_sa, __ldg(inv_second + k), first_re, first_im,
                                      second_re, second_im, decay, curl, first_cos, first_sin,
                                      second_cos, second_sin, field_re, field_im);
    }
  }
}

// One node of the mixed update from its lines (a: the Bloch axis, b: z) and the spacing
// entries s, sz of their axes. kInsideA, kInsideB: as bloch_node's; inside the z line the
// face difference is the plain one (interior_difference).
template <int kAxis, bool kInsideA, bool kInsideB>
__device__ __forceinline__ void bloch_standard_z_node(
    int64_t idx, const derivative_line& a, const derivative_line& b, float s, float sz,
    const float* __restrict__ first_re, const float* __restrict__ first_im,
    const float* __restrict__ second_re, const float* __restrict__ second_im,
    const float* __restrict__ decay, const float* __restrict__ curl, float cos_phase,
    float sin_phase, int32_t z_low, int32_t z_high, float* __restrict__ field_re,
    float* __restrict__ field_im) {
  const line_samples a_re = kInsideA ? load_interior_line(second_re, a) : load_line(second_re, a);
  const line_samples a_im = kInsideA ? load_interior_line(second_im, a) : load_line(second_im, a);
  const line_samples b_re = kInsideB ? load_interior_line(first_re, b) : load_line(first_re, b);
  const line_samples b_im = kInsideB ? load_interior_line(first_im, b) : load_line(first_im, b);
  const float dc = __ldg(decay + idx), c = __ldg(curl + idx);
  const float e_re = field_re[idx], e_im = field_im[idx];
  float d_re, d_im;
  if constexpr (kInsideA) {
    d_re = a_re.upper - a_re.lower;
    d_im = a_im.upper - a_im.lower;
  } else {
    bloch_difference(a_re, a_im, a, cos_phase, sin_phase, d_re, d_im);
  }
  const float z_re =
      kInsideB ? interior_difference(b_re, sz) : face_line_difference(b_re, sz, b, z_low, z_high);
  const float z_im =
      kInsideB ? interior_difference(b_im, sz) : face_line_difference(b_im, sz, b, z_low, z_high);
  float t_re, t_im;
  if constexpr (kAxis == 0) {  // ex: + Bloch y, - z
    t_re = s * d_re - z_re;
    t_im = s * d_im - z_im;
  } else {  // ey: + z, - Bloch x, folded into one fma
    t_re = fmaf(-s, d_re, z_re);
    t_im = fmaf(-s, d_im, z_im);
  }
  field_re[idx] = fmaf(dc, e_re, t_re * c);
  field_im[idx] = fmaf(dc, e_im, t_im * c);
}

// Complex ex (Bloch along y) or ey (Bloch along x) with face codes on z: only the periodic
// (2) and mirrored (5) codes act, every other code drops the z difference at its face, and
// no node is held or zeroed. A single z node has no H sample, so its z difference is 0.
// The host's row form is update_electric_bloch_kernel's: lanes inside both lines, the z
// line's ends (threads nz - 2 and nz - 1) and the rows on a Bloch face in the face forms.
template <int kAxis>
__global__ void update_electric_bloch_standard_z_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first_re,
    const float* __restrict__ first_im, const float* __restrict__ second_re,
    const float* __restrict__ second_im, const float* __restrict__ decay,
    const float* __restrict__ curl, float cos_phase, float sin_phase,
    const float* __restrict__ inv_bloch, const float* __restrict__ inv_dz, int32_t z_low,
    int32_t z_high, float* __restrict__ field_re, float* __restrict__ field_im) {
  static_assert(kAxis == 0 || kAxis == 1, "the mixed update exists for ex and ey");
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  derivative_line a, b;  // a: the Bloch axis, b: z
  if constexpr (!kRowForms) {
    const uint32_t k = t;
    if (!(i < nx && j < ny && k < nz)) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    bloch_standard_z_node<kAxis, false, false>(
        idx, a, b, __ldg(inv_bloch + a.m), __ldg(inv_dz + b.m), first_re, first_im, second_re,
        second_im, decay, curl, cos_phase, sin_phase, z_low, z_high, field_re, field_im);
  } else {
    if (!((i < nx) & (j < ny))) return;
    const float row_s = row_factor<low_other_axis(kAxis)>(inv_bloch, i, j);
    const bool inside = !line_end(kAxis == 0 ? j : i, kAxis == 0 ? ny : nx);
    if (inside && z_thread_below(nz >= 2 ? nz - 2 : 0u)) {
      const uint32_t k = t + 1;
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
      bloch_standard_z_node<kAxis, true, true>(
          idx, a, b, row_s, __ldg(inv_dz + k), first_re, first_im, second_re, second_im, decay,
          curl, cos_phase, sin_phase, z_low, z_high, field_re, field_im);
      return;
    }
    if (!(t < nz)) return;
    const uint32_t k = t + 1 == nz ? 0u : t + 1;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    bloch_standard_z_node<kAxis, false, false>(
        idx, a, b, row_s, __ldg(inv_dz + k), first_re, first_im, second_re, second_im, decay, curl,
        cos_phase, sin_phase, z_low, z_high, field_re, field_im);
  }
}

// Launches the Bloch E update over the whole validated component; the caller runs the
// launch check.
template <int kAxis>
void launch_electric_bloch(torch::stable::Tensor& field_re, torch::stable::Tensor& field_im,
                           const fdtd_tensor& first_re, const fdtd_tensor& first_im,
                           const fdtd_tensor& second_re, const fdtd_tensor& second_im,
                           const fdtd_tensor& decay, const fdtd_tensor& curl, double first_cos,
                           double first_sin, double second_cos, double second_sin,
                           const fdtd_tensor& inv_first, const fdtd_tensor& inv_second) {
  const int64_t nx = field_re.size(0), ny = field_re.size(1), nz = field_re.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_bloch_kernel<kAxis>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first_re), in_f32(first_im),
      in_f32(second_re), in_f32(second_im), in_f32(decay), in_f32(curl), f32(first_cos),
      f32(first_sin), f32(second_cos), f32(second_sin), in_f32(inv_first), in_f32(inv_second),
      out_f32(field_re), out_f32(field_im));
}

// Launches the mixed Bloch/standard-z update; the caller runs the launch check.
template <int kAxis>
void launch_electric_bloch_standard_z(torch::stable::Tensor& field_re,
                                      torch::stable::Tensor& field_im, const fdtd_tensor& first_re,
                                      const fdtd_tensor& first_im, const fdtd_tensor& second_re,
                                      const fdtd_tensor& second_im, const fdtd_tensor& decay,
                                      const fdtd_tensor& curl, double cos_phase, double sin_phase,
                                      const fdtd_tensor& inv_bloch, const fdtd_tensor& inv_dz,
                                      int64_t z_low, int64_t z_high) {
  const int64_t nx = field_re.size(0), ny = field_re.size(1), nz = field_re.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_bloch_standard_z_kernel<kAxis>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first_re), in_f32(first_im),
      in_f32(second_re), in_f32(second_im), in_f32(decay), in_f32(curl), f32(cos_phase),
      f32(sin_phase), in_f32(inv_bloch), in_f32(inv_dz), i32(z_low), i32(z_high), out_f32(field_re),
      out_f32(field_im));
}

}  // namespace

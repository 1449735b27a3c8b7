// Family file of adjoint.cu: the reverse CPML correction. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, whose lane masks (lane_mask, lane_keep,
// lane_either) and row run its host row form uses; it includes nothing itself. Its launcher, which
// holds checks of its own, is in adjoint.cu, after the include: a check's message names the file
// the check is written in.

// ---------------------------------------------------------------------------------------
// Reverse CPML correction: reverse_cpml_correction
// ---------------------------------------------------------------------------------------

namespace {

// The two adjoints a corrected node gives: the psi adjoint before the step and the adjoint
// of the difference.
struct reverse_cpml_correction_values {
  float psi_prev;
  float derivative;
};

// One corrected node, from its adjoints after the step, its curl coefficient and its
// profile entries along the normal axis. Every form of the kernel runs this body.
__device__ __forceinline__ reverse_cpml_correction_values reverse_cpml_correction_at(
    float a_psi, float a_field, float cu, float bn, float cn, float kn, float sign) {
  const float sc = sign * cu;
  const float a = fmaf(sc, a_field, a_psi);
  return reverse_cpml_correction_values{bn * a, fmaf(a, cn, a_field * (sc * (kn + -1.0f)))};
}

// The correction's two outputs, for the host row form's row run.
struct reverse_cpml_correction_outputs {
  float* __restrict__ adj_psi_prev;
  float* __restrict__ adj_derivative;
};

// Whether index n of the normal axis, of extent `size`, is corrected: not a face node.
__device__ __forceinline__ bool correction_normal_inside(uint32_t n, uint32_t size) {
  return !(n < 1u || n + 1u >= size);
}

// Whether index t of the tangent axis, of extent `size`, is corrected: a face node of a face
// whose code holds or zeroes it (`low_cut`, `high_cut`) is not.
__device__ __forceinline__ bool correction_tangent_kept(uint32_t t, uint32_t size, bool low_cut,
                                                        bool high_cut) {
  return !((t == 0u) & low_cut) & !((t + 1u == size) & high_cut);
}

// Transpose of the CPML correction of a whole E component along normal axis kNormal: the psi
// adjoint passes through and the difference adjoint is zero except at corrected nodes. The
// device runs a node per thread and reads a corrected node's inputs on a branch; the host
// build (kRowForms) has thread 0 of each block run a row of kRowFormTargets nodes as one loop,
// a row run (reverse_cpml_row_run; the block's shape is row_run_shape's): every node's
// inputs read, the node's class along z and the row's along x and y as masks, and the
// uncorrected nodes' pass-through values chosen bit for bit by them (Note [Host vector lanes:
// kernel bodies], 33, grid.h).
template <int kNormal>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_cpml_correction_kernel(
    int32_t nx, int32_t ny, int32_t nz, float* __restrict__ adj_psi_prev,
    float* __restrict__ adj_derivative, const float* __restrict__ adj_field,
    const float* __restrict__ adj_psi_post, const float* __restrict__ curl,
    const float* __restrict__ b, const float* __restrict__ c, const float* __restrict__ inv_kappa,
    int32_t tangent_axis, int32_t tangent_low_mode, int32_t tangent_high_mode, float sign) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  const bool low_cut = holds_or_zeroes_face(tangent_low_mode);
  const bool high_cut = holds_or_zeroes_face(tangent_high_mode);
  if constexpr (kRowForms) {
    if (threadIdx.x != 0 || i >= size[0] || j >= size[1]) return;
    const uint32_t k0 = blockIdx.x * kRowFormTargets;
    if (k0 >= size[2]) return;
    const uint32_t k1 = min(k0 + kRowFormTargets, size[2]);
    const int64_t row = (static_cast<int64_t>(i) * size[1] + j) * size[2];
    // The row's class on the axes of x and y, then what z makes of each node, as masks (all
    // ones: corrected).
    const uint32_t row_index[3] = {i, j, 0u};
    const bool tangent_z = tangent_axis == 2;
    const bool row_corrected =
        (kNormal == 2 || correction_normal_inside(row_index[kNormal], size[kNormal])) &
        (tangent_z ||
         correction_tangent_kept(row_index[tangent_axis], size[tangent_axis], low_cut, high_cut));
    const uint32_t row_keep = lane_mask(row_corrected);
    const uint32_t z_low_cut = lane_mask(tangent_z & low_cut);
    const uint32_t z_high_cut = lane_mask(tangent_z & high_cut);
    const uint32_t last = size[2] - 1u;
    const float row_b = row_factor<kNormal>(b, i, j), row_c = row_factor<kNormal>(c, i, j);
    const float row_k = row_factor<kNormal>(inv_kappa, i, j);
    // A node writes through `out`, its argument: the row run passes its own restrict copy.
    const auto node =
        [=](uint32_t z, const reverse_cpml_correction_outputs& out) __attribute__((always_inline)) {
          const int64_t x = row + z;
          const uint32_t normal_keep =
              kNormal == 2 ? lane_mask(correction_normal_inside(z, size[2])) : ~0u;
          const uint32_t tangent_cut =
              (lane_mask(z == 0u) & z_low_cut) | (lane_mask(z == last) & z_high_cut);
          const uint32_t keep = row_keep & normal_keep & ~tangent_cut;
          const float a_psi = __ldg(adj_psi_post + x);
          const reverse_cpml_correction_values r = reverse_cpml_correction_at(
              a_psi, __ldg(adj_field + x), __ldg(curl + x), node_factor<kNormal>(row_b, b, z),
              node_factor<kNormal>(row_c, c, z), node_factor<kNormal>(row_k, inv_kappa, z), sign);
          out.adj_psi_prev[x] = lane_either(r.psi_prev, a_psi, keep);
          out.adj_derivative[x] = lane_keep(r.derivative, keep);
        };
    reverse_cpml_row_run(node, k0, k1,
                         reverse_cpml_correction_outputs{adj_psi_prev, adj_derivative});
  } else {
    if (i >= size[0] || j >= size[1] || k >= size[2]) return;
    const uint32_t index[3] = {i, j, k};
    const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
    const float a_psi = __ldg(adj_psi_post + x);
    const uint32_t n = index[kNormal];
    const bool corrected =
        correction_normal_inside(n, size[kNormal]) &&
        correction_tangent_kept(index[tangent_axis], size[tangent_axis], low_cut, high_cut);
    // A corrected node's inputs are read with adj_psi_post, before any store (the tensors
    // never alias); the test depends on the node's index alone.
    float a_field = 0.0f, cu = 0.0f, bn = 0.0f, cn = 0.0f, kn = 0.0f;
    if (corrected) {
      a_field = __ldg(adj_field + x);
      cu = __ldg(curl + x);
      bn = __ldg(b + n);
      cn = __ldg(c + n);
      kn = __ldg(inv_kappa + n);
    }
    if (!corrected) {
      adj_psi_prev[x] = a_psi;
      adj_derivative[x] = 0.0f;
      return;
    }
    const reverse_cpml_correction_values r =
        reverse_cpml_correction_at(a_psi, a_field, cu, bn, cn, kn, sign);
    adj_psi_prev[x] = r.psi_prev;
    adj_derivative[x] = r.derivative;
  }
}

}  // namespace

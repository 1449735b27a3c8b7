// Family file of electric.cu: the device helpers of the full-psi and compact-psi CPML E updates.
// electric.cu includes it after its launch shapes, input checkers and shared device helpers, which
// it uses; it includes nothing itself.

// ---------------------------------------------------------------------------------------
// CPML E update: device helpers of the full and compact forms
// ---------------------------------------------------------------------------------------

namespace {

// Indices of an interior-kernel thread: the two derivative axes start at 1 and stop one
// short of their last node; false when the thread lies outside that range.
template <int kAxis>
__device__ __forceinline__ bool interior_node(uint32_t nx, uint32_t ny, uint32_t nz, uint32_t& i,
                                              uint32_t& j, uint32_t& k) {
  i = blockIdx.z * blockDim.z + threadIdx.z;
  j = blockIdx.y * blockDim.y + threadIdx.y;
  k = blockIdx.x * blockDim.x + threadIdx.x;
  if (kAxis != 0) ++i;
  if (kAxis != 1) ++j;
  if (kAxis != 2) ++k;
  const bool in_x = kAxis == 0 ? i < nx : i + 1 < nx;
  const bool in_y = kAxis == 1 ? j < ny : j + 1 < ny;
  const bool in_z = kAxis == 2 ? k < nz : k + 1 < nz;
  return in_x && in_y && in_z;
}

// The modulated CPML updates form the curl term around the axis that enters with a plus
// sign (the first axis, except for ey), subtracting the other axis's scaled difference in
// one fused step.
__device__ __forceinline__ float fused_cpml_term(float g_plus, float inv_kappa_plus, float psi_plus,
                                                 float g_minus, float inv_kappa_minus,
                                                 float psi_minus) {
  return fmaf(-g_minus, inv_kappa_minus, fmaf(g_plus, inv_kappa_plus, psi_plus)) - psi_minus;
}

// Decay and curl coefficient of a node: the uniform scalar or the node's entry.
struct node_coefficients {
  float decay;
  float curl;
};

template <bool kUniformDecay, bool kUniformCurl>
__device__ __forceinline__ node_coefficients load_coefficients(int64_t idx,
                                                               const float* __restrict__ decay,
                                                               const float* __restrict__ curl,
                                                               float uniform_decay,
                                                               float uniform_curl) {
  return {kUniformDecay ? uniform_decay : __ldg(decay + idx),
          kUniformCurl ? uniform_curl : __ldg(curl + idx)};
}

// CPML coefficients of one axis at the node's index along it.
struct cpml_coefficients {
  float b;
  float c;
  float inv_kappa;
};

__device__ __forceinline__ cpml_coefficients
load_cpml_coefficients(uint32_t m, const float* __restrict__ inv_kappa, const float* __restrict__ b,
                       const float* __restrict__ c) {
  return {__ldg(b + m), __ldg(c + m), __ldg(inv_kappa + m)};
}

// The CPML coefficients of both derivative axes of E component kAxis, read in two steps as
// the spacing is (row_factor, then node_factor in fdtd/cuda/grid.h): an axis along x or y
// once per block row, before the guard, the z axis at the node.
struct cpml_row_coefficients {
  cpml_coefficients first;
  cpml_coefficients second;
};

template <int kAxis>
__device__ __forceinline__ cpml_row_coefficients
cpml_row_coefficients_of(uint32_t i, uint32_t j, const float* __restrict__ inv_kappa_first,
                         const float* __restrict__ b_first, const float* __restrict__ c_first,
                         const float* __restrict__ inv_kappa_second,
                         const float* __restrict__ b_second, const float* __restrict__ c_second) {
  constexpr int kF = low_other_axis(kAxis), kS = high_other_axis(kAxis);
  return {{row_factor<kF>(b_first, i, j), row_factor<kF>(c_first, i, j),
           row_factor<kF>(inv_kappa_first, i, j)},
          {row_factor<kS>(b_second, i, j), row_factor<kS>(c_second, i, j),
           row_factor<kS>(inv_kappa_second, i, j)}};
}

template <int kAxis>
__device__ __forceinline__ void cpml_node_coefficients(
    const cpml_row_coefficients& row, uint32_t k, const float* __restrict__ inv_kappa_first,
    const float* __restrict__ b_first, const float* __restrict__ c_first,
    const float* __restrict__ inv_kappa_second, const float* __restrict__ b_second,
    const float* __restrict__ c_second, cpml_coefficients& cf, cpml_coefficients& cs) {
  constexpr int kF = low_other_axis(kAxis), kS = high_other_axis(kAxis);
  cf = {node_factor<kF>(row.first.b, b_first, k), node_factor<kF>(row.first.c, c_first, k),
        node_factor<kF>(row.first.inv_kappa, inv_kappa_first, k)};
  cs = {node_factor<kS>(row.second.b, b_second, k), node_factor<kS>(row.second.c, c_second, k),
        node_factor<kS>(row.second.inv_kappa, inv_kappa_second, k)};
}

// psi' of one axis of a node from its old psi, the axis's difference and its b and c: the
// step every form of the full-psi and compact-psi updates takes.
__device__ __forceinline__ float cpml_psi_step(float b, float c, float psi_old, float g) {
  return fmaf(b, psi_old, g * c);
}

// Curl term of a CPML node from both differences, psi' and the coefficients; the modulated
// and compact updates fold the minus axis into one fused step.
template <int kAxis, bool kFused>
__device__ __forceinline__ float cpml_term(float g_f, float g_s, float pf, float ps, float kf,
                                           float ks) {
  if constexpr (kFused) {
    return kAxis == 1 ? fused_cpml_term(g_s, ks, ps, g_f, kf, pf)
                      : fused_cpml_term(g_f, kf, pf, g_s, ks, ps);
  } else {
    const float tf = fmaf(g_f, kf, pf);
    const float ts = fmaf(g_s, ks, ps);
    return kAxis == 1 ? ts - tf : tf - ts;
  }
}

}  // namespace

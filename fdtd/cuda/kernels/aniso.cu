// Fully anisotropic media. The off-diagonal E update adds to one E component the other two
// components of curl H, each averaged from its own Yee positions onto the component's nodes
// and weighted per node; the CPML form splits that coupling by derivative axis and passes
// each share through its own recursion. The conduction-current operators capture the
// diagonal currents sigma*E and subtract the averaged off-diagonal currents from E.
//
// Averaging around E_c node (i, j, k) for source axis s (t the third axis): the four
// positions with node index idx_c or idx_c + 1 along c, cell index idx_s - 1 or idx_s along
// s and node idx_t along t, the lower-numbered of c and s as the outer loop. On a periodic
// axis node N - 1 stands for node 0 and cell indices wrap; otherwise a cell index of -1 or
// N - 1 drops the sample, and so does a face node for the curl samples.
//
// Reading order: launch shape, names, checkers, device helpers, kernels, launchers.
#include "aniso.h"

#include "../launch.h"
#include "../tensors.h"

#include <cstdint>

namespace {

// ---------------------------------------------------------------------------------------
// Launch shape
// ---------------------------------------------------------------------------------------

dim3 aniso_block3d() { return dim3(128, 2, 1); }

// (ceil(s2 / block.x), ceil(s1 / block.y), ceil(s0 / block.z)), signed 64-bit, narrowed.
dim3 aniso_grid3d(int64_t s0, int64_t s1, int64_t s2, dim3 block) {
  const int64_t bx = block.x, by = block.y, bz = block.z;
  return dim3(static_cast<uint32_t>((s2 + bx - 1) / bx), static_cast<uint32_t>((s1 + by - 1) / by),
              static_cast<uint32_t>((s0 + bz - 1) / bz));
}

constexpr unsigned int kCaptureBlock = 256;

// The lower and the higher of the two axes other than `axis`.
__host__ __device__ constexpr int low_other_axis(int axis) { return axis == 0 ? 1 : 0; }
__host__ __device__ constexpr int high_other_axis(int axis) { return axis == 2 ? 1 : 2; }

// ---------------------------------------------------------------------------------------
// Display names, by component
// ---------------------------------------------------------------------------------------

struct aniso_names {
  const char* label;             // the off-diagonal update
  const char* cpml_label;        // its CPML form
  const char* cpml_axis[3];      // the CPML profiles of x, y, z
  const char* cpml_psi;          // the CPML psi buffers
  const char* current_label;     // the off-diagonal current
  const char* current_low;       // the current of the lower other axis
  const char* current_high;      // the current of the higher other axis
};

constexpr aniso_names kAnisoNames[3] = {
    {"ex", "ex_cpml", {"ex_cpml x", "ex_cpml y", "ex_cpml z"}, "ex_cpml psi",
     "ex_offdiag_current", "ex_offdiag_current jy", "ex_offdiag_current jz"},
    {"ey", "ey_cpml", {"ey_cpml x", "ey_cpml y", "ey_cpml z"}, "ey_cpml psi",
     "ey_offdiag_current", "ey_offdiag_current jx", "ey_offdiag_current jz"},
    {"ez", "ez_cpml", {"ez_cpml x", "ez_cpml y", "ez_cpml z"}, "ez_cpml psi",
     "ez_offdiag_current", "ez_offdiag_current jx", "ez_offdiag_current jy"},
};

// ---------------------------------------------------------------------------------------
// Input checkers
// ---------------------------------------------------------------------------------------

// Node counts of the grid of E component kC: its size plus one along its own axis, its size
// along the other two. A field of rank below 3 gets zeros, so that its checker reaches the
// rank check instead of failing on a missing dimension.
struct node_counts {
  int64_t n[3];
};

template <int kC>
node_counts aniso_node_counts(const fdtd_tensor& field) {
  node_counts counts{{0, 0, 0}};
  if (field.dim() < 3) return counts;
  for (int d = 0; d < 3; ++d) counts.n[d] = field.size(d) + (d == kC ? 1 : 0);
  return counts;
}

bool same_shape(const fdtd_tensor& a, const fdtd_tensor& b) {
  if (a.dim() != b.dim()) return false;
  for (int64_t d = 0; d < a.dim(); ++d) {
    if (a.size(d) != b.size(d)) return false;
  }
  return true;
}

bool has_sizes(const fdtd_tensor& tensor, int64_t s0, int64_t s1, int64_t s2) {
  return tensor.dim() == 3 && tensor.size(0) == s0 && tensor.size(1) == s1 &&
         tensor.size(2) == s2;
}

// float32, contiguous and on the field's device, reported under `name`.
void check_aniso_tensor(const fdtd_tensor& field, const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  check_same_cuda_device(field, tensor, name);
}

void check_full_aniso_inputs(const fdtd_tensor& field, const fdtd_tensor& hx,
                             const fdtd_tensor& hy, const fdtd_tensor& hz,
                             const fdtd_tensor& coeff_a, const fdtd_tensor& coeff_b,
                             const fdtd_tensor& inv_dx, const fdtd_tensor& inv_dy,
                             const fdtd_tensor& inv_dz, int64_t nx, int64_t ny, int64_t nz,
                             const char* label) {
  check_aniso_tensor(field, field, label);
  check_aniso_tensor(field, hx, label);
  check_aniso_tensor(field, hy, label);
  check_aniso_tensor(field, hz, label);
  check_aniso_tensor(field, coeff_a, label);
  check_aniso_tensor(field, coeff_b, label);
  check_aniso_tensor(field, inv_dx, label);
  check_aniso_tensor(field, inv_dy, label);
  check_aniso_tensor(field, inv_dz, label);
  FDTD_CHECK(field.dim() == 3, label, " must be rank 3");
  FDTD_CHECK(same_shape(coeff_a, field), label, " coeff must match field shape");
  FDTD_CHECK(same_shape(coeff_b, field), label, " coeff must match field shape");
  FDTD_CHECK(has_sizes(hx, nx, ny - 1, nz - 1), label, " hx has an incompatible Yee-grid shape");
  FDTD_CHECK(has_sizes(hy, nx - 1, ny, nz - 1), label, " hy has an incompatible Yee-grid shape");
  FDTD_CHECK(has_sizes(hz, nx - 1, ny - 1, nz), label, " hz has an incompatible Yee-grid shape");
  FDTD_CHECK(inv_dx.dim() == 1 && inv_dx.size(0) == nx, label,
             " inv_dx length must be the node count");
  FDTD_CHECK(inv_dy.dim() == 1 && inv_dy.size(0) == ny, label,
             " inv_dy length must be the node count");
  FDTD_CHECK(inv_dz.dim() == 1 && inv_dz.size(0) == nz, label,
             " inv_dz length must be the node count");
}

// inv_kappa, b and c of one axis, each read at the field's own index along the axis.
void check_aniso_cpml_axis(const fdtd_tensor& field, const fdtd_tensor& inv_kappa,
                           const fdtd_tensor& b, const fdtd_tensor& c, int64_t axis,
                           const char* name) {
  const fdtd_tensor* const profiles[3] = {&inv_kappa, &b, &c};
  for (const fdtd_tensor* profile : profiles) {
    check_aniso_tensor(field, *profile, name);
    FDTD_CHECK(profile->dim() == 1 && profile->size(0) == field.size(axis), name,
               " CPML profile length must match the field extent along its axis");
  }
}

void check_aniso_cpml_psi(const fdtd_tensor& field, const fdtd_tensor& psi_x,
                          const fdtd_tensor& psi_y, const fdtd_tensor& psi_z, const char* name) {
  const fdtd_tensor* const buffers[3] = {&psi_x, &psi_y, &psi_z};
  for (const fdtd_tensor* psi : buffers) {
    check_aniso_tensor(field, *psi, name);
    FDTD_CHECK(same_shape(*psi, field), name, " psi buffer must match field shape");
  }
}

void check_aniso_offdiag_current_inputs(const fdtd_tensor& field, const fdtd_tensor& coeff_a,
                                        const fdtd_tensor& coeff_b, const char* name) {
  check_aniso_tensor(field, field, name);
  check_aniso_tensor(field, coeff_a, name);
  check_aniso_tensor(field, coeff_b, name);
  FDTD_CHECK(field.dim() == 3, name, " must be rank 3");
  FDTD_CHECK(same_shape(coeff_a, field), name, " coeff must match field shape");
  FDTD_CHECK(same_shape(coeff_b, field), name, " coeff must match field shape");
}

// A current of Yee-grid shape (s0, s1, s2) for the field's node counts.
void check_current_field(const fdtd_tensor& current, const fdtd_tensor& field, int64_t s0,
                         int64_t s1, int64_t s2, const char* label) {
  check_aniso_tensor(field, current, label);
  FDTD_CHECK(has_sizes(current, s0, s1, s2), label, " has an incompatible Yee-grid shape");
}

// The CPML checks that follow the shared off-diagonal set.
template <int kC>
void check_full_aniso_cpml_inputs(const fdtd_tensor& field, const fdtd_tensor& inv_kappa_x,
                                  const fdtd_tensor& b_x, const fdtd_tensor& c_x,
                                  const fdtd_tensor& inv_kappa_y, const fdtd_tensor& b_y,
                                  const fdtd_tensor& c_y, const fdtd_tensor& inv_kappa_z,
                                  const fdtd_tensor& b_z, const fdtd_tensor& c_z,
                                  const fdtd_tensor& psi_x, const fdtd_tensor& psi_y,
                                  const fdtd_tensor& psi_z) {
  const aniso_names& names = kAnisoNames[kC];
  check_aniso_cpml_axis(field, inv_kappa_x, b_x, c_x, 0, names.cpml_axis[0]);
  check_aniso_cpml_axis(field, inv_kappa_y, b_y, c_y, 1, names.cpml_axis[1]);
  check_aniso_cpml_axis(field, inv_kappa_z, b_z, c_z, 2, names.cpml_axis[2]);
  check_aniso_cpml_psi(field, psi_x, psi_y, psi_z, names.cpml_psi);
}

// The current checks of component kC: the field set, then both currents against the Yee
// shapes of the field's node counts.
template <int kC>
void check_offdiag_current(const fdtd_tensor& field, const fdtd_tensor& current_a,
                           const fdtd_tensor& current_b, const fdtd_tensor& coeff_a,
                           const fdtd_tensor& coeff_b, const node_counts& counts) {
  constexpr int kA = low_other_axis(kC), kB = high_other_axis(kC);
  const aniso_names& names = kAnisoNames[kC];
  check_aniso_offdiag_current_inputs(field, coeff_a, coeff_b, names.current_label);
  int64_t shape_a[3] = {counts.n[0], counts.n[1], counts.n[2]};
  int64_t shape_b[3] = {counts.n[0], counts.n[1], counts.n[2]};
  shape_a[kA] -= 1;
  shape_b[kB] -= 1;
  check_current_field(current_a, field, shape_a[0], shape_a[1], shape_a[2], names.current_low);
  check_current_field(current_b, field, shape_b[0], shape_b[1], shape_b[2], names.current_high);
}

// Limits of the 3-D kernels, after the shape checks: they take the field's sizes as 32-bit
// unsigned values, which a larger size would wrap (updating the wrong elements), and a
// periodic axis with a single node would make them wrap sample indices into H or current
// arrays of extent 0 along that axis. An empty field launches no thread and is left to the
// launch check.
void check_aniso_kernel_limits(const fdtd_tensor& field, const node_counts& counts,
                               int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
                               const char* label) {
  FDTD_CHECK(field.size(0) <= UINT32_MAX && field.size(1) <= UINT32_MAX &&
                 field.size(2) <= UINT32_MAX,
             label, " sizes must fit 32-bit unsigned integers");
  const int64_t flags[3] = {periodic_x, periodic_y, periodic_z};
  bool sound = true;
  for (int d = 0; d < 3; ++d) {
    if (static_cast<int32_t>(flags[d]) != 0 && counts.n[d] < 2) sound = false;
  }
  FDTD_CHECK(sound || field.numel() == 0, label, " periodic axis must have at least two nodes");
}

// ---------------------------------------------------------------------------------------
// Device helpers
// ---------------------------------------------------------------------------------------

// The Yee grid around E component kC as a thread sees it: the last node index along each
// axis (which is also its cell count) and which axes are periodic. Written from the field's
// sizes, so no node count is formed that could exceed 32 bits.
struct aniso_geometry {
  uint32_t last[3];
  bool periodic[3];
};

template <int kC>
__device__ __forceinline__ aniso_geometry make_geometry(uint32_t s0, uint32_t s1, uint32_t s2,
                                                        int32_t periodic_x, int32_t periodic_y,
                                                        int32_t periodic_z) {
  aniso_geometry g;
  g.last[0] = kC == 0 ? s0 : s0 - 1u;
  g.last[1] = kC == 1 ? s1 : s1 - 1u;
  g.last[2] = kC == 2 ? s2 : s2 - 1u;
  g.periodic[0] = periodic_x != 0;
  g.periodic[1] = periodic_y != 0;
  g.periodic[2] = periodic_z != 0;
  return g;
}

// Node index rule: the image node of a periodic axis becomes node 0. A face node of a
// non-periodic axis invalidates the sample unless `faces_valid`.
__device__ __forceinline__ bool map_node(const aniso_geometry& g, int axis, bool faces_valid,
                                         uint32_t& m) {
  if (g.periodic[axis]) {
    if (m == g.last[axis]) m = 0;
    return true;
  }
  return faces_valid || (m >= 1u && m < g.last[axis]);
}

// Position of sample n (0 to 3) of source axis kS around node idx of component kC, mapped
// by the node and cell index rules; false when the sample is invalid.
template <int kC, int kS, bool kFacesValid>
__device__ __forceinline__ bool map_sample(const aniso_geometry& g, const uint32_t (&idx)[3],
                                           int n, uint32_t (&pos)[3]) {
  constexpr int kT = 3 - kC - kS;
  const int outer = n >> 1, inner = n & 1;
  const bool upper_node = (kC < kS ? outer : inner) != 0;
  const bool upper_cell = (kC < kS ? inner : outer) != 0;
  pos[kC] = idx[kC] + (upper_node ? 1u : 0u);
  pos[kT] = idx[kT];
  if (!map_node(g, kC, kFacesValid, pos[kC])) return false;
  if (!map_node(g, kT, kFacesValid, pos[kT])) return false;
  // Cell index rule along kS: only -1 and the cell count itself fall outside.
  const uint32_t node = idx[kS];
  if (!upper_cell) {
    if (node == 0u) {
      if (!g.periodic[kS]) return false;
      pos[kS] = g.last[kS] - 1u;
    } else {
      pos[kS] = node - 1u;
    }
  } else if (node == g.last[kS]) {
    if (!g.periodic[kS]) return false;
    pos[kS] = 0u;
  } else {
    pos[kS] = node;
  }
  return true;
}

// C-order offset of (x, y, z) in H component kQ (nodes along kQ, cells along the others).
template <int kQ>
__device__ __forceinline__ int64_t magnetic_offset(const aniso_geometry& g,
                                                   const uint32_t (&pos)[3]) {
  const int64_t d1 = static_cast<int64_t>(g.last[1]) + (kQ == 1 ? 1 : 0);
  const int64_t d2 = static_cast<int64_t>(g.last[2]) + (kQ == 2 ? 1 : 0);
  return (static_cast<int64_t>(pos[0]) * d1 + pos[1]) * d2 + pos[2];
}

// C-order offset of (x, y, z) in current kS, of E's Yee shape (cells along kS).
template <int kS>
__device__ __forceinline__ int64_t current_offset(const aniso_geometry& g,
                                                  const uint32_t (&pos)[3]) {
  const int64_t d1 = static_cast<int64_t>(g.last[1]) + (kS == 1 ? 0 : 1);
  const int64_t d2 = static_cast<int64_t>(g.last[2]) + (kS == 2 ? 0 : 1);
  return (static_cast<int64_t>(pos[0]) * d1 + pos[1]) * d2 + pos[2];
}

// (H_q at pos - H_q one cell lower along kR) * inv_r at pos's node index along kR; the lower
// cell of node 0 on a periodic axis is the last cell.
template <int kQ, int kR>
__device__ __forceinline__ float spacing_difference(const aniso_geometry& g, const float* h,
                                                    const float* inv_r,
                                                    const uint32_t (&pos)[3]) {
  uint32_t lowered[3] = {pos[0], pos[1], pos[2]};
  lowered[kR] = pos[kR] == 0u ? g.last[kR] - 1u : pos[kR] - 1u;
  const float upper = __ldg(h + magnetic_offset<kQ>(g, pos));
  const float lower = __ldg(h + magnetic_offset<kQ>(g, lowered));
  return (upper - lower) * __ldg(inv_r + pos[kR]);
}

// The two terms of curl component kS at a mapped position: the one that enters with plus,
// D(H_{s+2}, s+1), and the one that enters with minus, D(H_{s+1}, s+2).
template <int kS>
__device__ __forceinline__ void curl_terms(const aniso_geometry& g, const float* const (&h)[3],
                                           const float* const (&inv)[3],
                                           const uint32_t (&pos)[3], float& plus, float& minus) {
  constexpr int kR1 = (kS + 1) % 3, kR2 = (kS + 2) % 3;
  plus = spacing_difference<kR2, kR1>(g, h[kR2], inv[kR1], pos);
  minus = spacing_difference<kR1, kR2>(g, h[kR1], inv[kR2], pos);
}

// Sum of curl component kS over the valid samples around idx, in sample order.
template <int kC, int kS>
__device__ __forceinline__ float curl_sample_sum(const aniso_geometry& g,
                                                 const float* const (&h)[3],
                                                 const float* const (&inv)[3],
                                                 const uint32_t (&idx)[3]) {
  float sum = 0.0f;
  for (int n = 0; n < 4; ++n) {
    uint32_t pos[3];
    if (!map_sample<kC, kS, false>(g, idx, n, pos)) continue;
    float plus, minus;
    curl_terms<kS>(g, h, inv, pos, plus, minus);
    sum = sum + (plus - minus);
  }
  return sum;
}

// The plus terms (u) and the minus terms (w) of curl component kS, summed apart.
template <int kC, int kS>
__device__ __forceinline__ void curl_term_sums(const aniso_geometry& g,
                                               const float* const (&h)[3],
                                               const float* const (&inv)[3],
                                               const uint32_t (&idx)[3], float& u, float& w) {
  u = 0.0f;
  w = 0.0f;
  for (int n = 0; n < 4; ++n) {
    uint32_t pos[3];
    if (!map_sample<kC, kS, false>(g, idx, n, pos)) continue;
    float plus, minus;
    curl_terms<kS>(g, h, inv, pos, plus, minus);
    u = u + plus;
    w = w + minus;
  }
}

// Sum of current kS over the valid samples around idx, in sample order.
template <int kC, int kS>
__device__ __forceinline__ float current_sample_sum(const aniso_geometry& g, const float* current,
                                                    const uint32_t (&idx)[3]) {
  float sum = 0.0f;
  for (int n = 0; n < 4; ++n) {
    uint32_t pos[3];
    if (!map_sample<kC, kS, true>(g, idx, n, pos)) continue;
    sum = sum + __ldg(current + current_offset<kS>(g, pos));
  }
  return sum;
}

// ---------------------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------------------

// E_c += 0.25 * (coeff_a * S_a + coeff_b * S_b); a node whose coefficients are both zero is
// neither read further nor written.
template <int kC>
__global__ void update_electric_full_aniso_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* hx, const float* hy, const float* hz,
    const float* coeff_a, const float* coeff_b, const float* inv_dx, const float* inv_dy,
    const float* inv_dz, int32_t periodic_x, int32_t periodic_y, int32_t periodic_z,
    float* field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  if (ca == 0.0f && cb == 0.0f) return;
  constexpr int kA = low_other_axis(kC), kB = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float* const h[3] = {hx, hy, hz};
  const float* const inv[3] = {inv_dx, inv_dy, inv_dz};
  const float sum_a = ca == 0.0f ? 0.0f : curl_sample_sum<kC, kA>(g, h, inv, idx);
  const float sum_b = cb == 0.0f ? 0.0f : curl_sample_sum<kC, kB>(g, h, inv, idx);
  field[p] = fmaf(fmaf(ca, sum_a, cb * sum_b), 0.25f, field[p]);
}

// The coupling split by derivative axis r into D_r, each through psi_r' = b*psi_r + c*D_r and
// added as inv_kappa*D_r + psi_r'; profiles are read at the node's own index along r.
template <int kC>
__global__ void update_electric_full_aniso_cpml_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* hx, const float* hy, const float* hz,
    const float* coeff_a, const float* coeff_b, const float* inv_dx, const float* inv_dy,
    const float* inv_dz, const float* inv_kappa_x, const float* b_x, const float* c_x,
    const float* inv_kappa_y, const float* b_y, const float* c_y, const float* inv_kappa_z,
    const float* b_z, const float* c_z, int32_t periodic_x, int32_t periodic_y,
    int32_t periodic_z, float* psi_x, float* psi_y, float* psi_z, float* field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  if (ca == 0.0f && cb == 0.0f) return;
  constexpr int kA = low_other_axis(kC), kB = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float* const h[3] = {hx, hy, hz};
  const float* const inv[3] = {inv_dx, inv_dy, inv_dz};
  // Per source axis: its coefficient and the sums of its plus and minus terms.
  float coeff[3] = {0.0f, 0.0f, 0.0f}, u[3] = {0.0f, 0.0f, 0.0f}, w[3] = {0.0f, 0.0f, 0.0f};
  coeff[kA] = ca;
  coeff[kB] = cb;
  if (ca != 0.0f) curl_term_sums<kC, kA>(g, h, inv, idx, u[kA], w[kA]);
  if (cb != 0.0f) curl_term_sums<kC, kB>(g, h, inv, idx, u[kB], w[kB]);
  // The plus term of source s differentiates along s+1, its minus term along s+2: the own
  // axis collects one of each, the two other axes one term each.
  constexpr int kN1 = (kC + 1) % 3, kN2 = (kC + 2) % 3;
  float share[3];
  share[kC] = (coeff[kN2] * u[kN2] - coeff[kN1] * w[kN1]) * 0.25f;
  share[kN1] = (-coeff[kN2] * w[kN2]) * 0.25f;
  share[kN2] = (coeff[kN1] * u[kN1]) * 0.25f;
  const float* const inv_kappa[3] = {inv_kappa_x, inv_kappa_y, inv_kappa_z};
  const float* const b[3] = {b_x, b_y, b_z};
  const float* const c[3] = {c_x, c_y, c_z};
  float* const psi[3] = {psi_x, psi_y, psi_z};
  float term[3];
  for (int r = 0; r < 3; ++r) {
    const uint32_t q = idx[r];
    const float next = fmaf(share[r], __ldg(c[r] + q), __ldg(b[r] + q) * psi[r][p]);
    psi[r][p] = next;
    term[r] = fmaf(share[r], __ldg(inv_kappa[r] + q), next);
  }
  field[p] = field[p] + ((term[0] + term[1]) + term[2]);
}

__global__ void capture_aniso_conduction_current_kernel(
    int64_t total, int64_t count_x, int64_t count_y, int64_t count_z, const float* sigma_x,
    const float* sigma_y, const float* sigma_z, const float* ex, const float* ey, const float* ez,
    float* jx, float* jy, float* jz) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * kCaptureBlock + threadIdx.x;
  if (t >= total) return;
  if (t < count_x) jx[t] = __ldg(sigma_x + t) * __ldg(ex + t);
  if (t < count_y) jy[t] = __ldg(sigma_y + t) * __ldg(ey + t);
  if (t < count_z) jz[t] = __ldg(sigma_z + t) * __ldg(ez + t);
}

// E_c -= 0.25 * (coeff_a * J_a + coeff_b * J_b), the currents averaged like the curl samples
// but with face nodes counted.
template <int kC>
__global__ void apply_aniso_offdiag_current_kernel(uint32_t s0, uint32_t s1, uint32_t s2,
                                                   const float* current_a,
                                                   const float* current_b,
                                                   const float* coeff_a, const float* coeff_b,
                                                   int32_t periodic_x, int32_t periodic_y,
                                                   int32_t periodic_z, float* field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  if (ca == 0.0f && cb == 0.0f) return;
  constexpr int kA = low_other_axis(kC), kB = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float sum_a = ca == 0.0f ? 0.0f : current_sample_sum<kC, kA>(g, current_a, idx);
  const float sum_b = cb == 0.0f ? 0.0f : current_sample_sum<kC, kB>(g, current_b, idx);
  field[p] = fmaf(fmaf(ca, sum_a, cb * sum_b), -0.25f, field[p]);
}

// ---------------------------------------------------------------------------------------
// Launch bodies (checks, guard and launch check stay in the launchers)
// ---------------------------------------------------------------------------------------

int32_t periodic_flag(int64_t flag) { return static_cast<int32_t>(flag); }

template <int kC>
void launch_full_aniso(const fdtd_tensor& field, const fdtd_tensor& hx, const fdtd_tensor& hy,
                       const fdtd_tensor& hz, const fdtd_tensor& coeff_a,
                       const fdtd_tensor& coeff_b, const fdtd_tensor& inv_dx,
                       const fdtd_tensor& inv_dy, const fdtd_tensor& inv_dz, int64_t periodic_x,
                       int64_t periodic_y, int64_t periodic_z) {
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel(update_electric_full_aniso_kernel<kC>, grid, block, 0, stream,
                static_cast<uint32_t>(s0), static_cast<uint32_t>(s1), static_cast<uint32_t>(s2),
                hx.const_data_ptr<float>(), hy.const_data_ptr<float>(),
                hz.const_data_ptr<float>(), coeff_a.const_data_ptr<float>(),
                coeff_b.const_data_ptr<float>(), inv_dx.const_data_ptr<float>(),
                inv_dy.const_data_ptr<float>(), inv_dz.const_data_ptr<float>(),
                periodic_flag(periodic_x), periodic_flag(periodic_y), periodic_flag(periodic_z),
                field.mutable_data_ptr<float>());
}

template <int kC>
void launch_full_aniso_cpml(
    const fdtd_tensor& field, const fdtd_tensor& hx, const fdtd_tensor& hy,
    const fdtd_tensor& hz, const fdtd_tensor& coeff_a, const fdtd_tensor& coeff_b,
    const fdtd_tensor& inv_dx, const fdtd_tensor& inv_dy, const fdtd_tensor& inv_dz,
    const fdtd_tensor& inv_kappa_x, const fdtd_tensor& b_x, const fdtd_tensor& c_x,
    const fdtd_tensor& inv_kappa_y, const fdtd_tensor& b_y, const fdtd_tensor& c_y,
    const fdtd_tensor& inv_kappa_z, const fdtd_tensor& b_z, const fdtd_tensor& c_z,
    int64_t periodic_x, int64_t periodic_y, int64_t periodic_z, const fdtd_tensor& psi_x,
    const fdtd_tensor& psi_y, const fdtd_tensor& psi_z) {
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel(update_electric_full_aniso_cpml_kernel<kC>, grid, block, 0, stream,
                static_cast<uint32_t>(s0), static_cast<uint32_t>(s1), static_cast<uint32_t>(s2),
                hx.const_data_ptr<float>(), hy.const_data_ptr<float>(),
                hz.const_data_ptr<float>(), coeff_a.const_data_ptr<float>(),
                coeff_b.const_data_ptr<float>(), inv_dx.const_data_ptr<float>(),
                inv_dy.const_data_ptr<float>(), inv_dz.const_data_ptr<float>(),
                inv_kappa_x.const_data_ptr<float>(), b_x.const_data_ptr<float>(),
                c_x.const_data_ptr<float>(), inv_kappa_y.const_data_ptr<float>(),
                b_y.const_data_ptr<float>(), c_y.const_data_ptr<float>(),
                inv_kappa_z.const_data_ptr<float>(), b_z.const_data_ptr<float>(),
                c_z.const_data_ptr<float>(), periodic_flag(periodic_x),
                periodic_flag(periodic_y), periodic_flag(periodic_z),
                psi_x.mutable_data_ptr<float>(), psi_y.mutable_data_ptr<float>(),
                psi_z.mutable_data_ptr<float>(), field.mutable_data_ptr<float>());
}

template <int kC>
void launch_offdiag_current(const fdtd_tensor& field, const fdtd_tensor& current_a,
                            const fdtd_tensor& current_b, const fdtd_tensor& coeff_a,
                            const fdtd_tensor& coeff_b, int64_t periodic_x, int64_t periodic_y,
                            int64_t periodic_z) {
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel(apply_aniso_offdiag_current_kernel<kC>, grid, block, 0, stream,
                static_cast<uint32_t>(s0), static_cast<uint32_t>(s1), static_cast<uint32_t>(s2),
                current_a.const_data_ptr<float>(), current_b.const_data_ptr<float>(),
                coeff_a.const_data_ptr<float>(), coeff_b.const_data_ptr<float>(),
                periodic_flag(periodic_x), periodic_flag(periodic_y), periodic_flag(periodic_z),
                field.mutable_data_ptr<float>());
}

}  // namespace

// =======================================================================================
// Launchers: off-diagonal E update
// =======================================================================================

void update_electric_ex_full_aniso_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_y,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<0>(ex);
  check_full_aniso_inputs(ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ex");
  check_aniso_kernel_limits(ex, n, periodic_x, periodic_y, periodic_z, "ex");
  fdtd_device_guard guard(ex.get_device_index());
  launch_full_aniso<0>(ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz, periodic_x,
                       periodic_y, periodic_z);
  check_kernel_launch();
}

void update_electric_ey_full_aniso_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<1>(ey);
  check_full_aniso_inputs(ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ey");
  check_aniso_kernel_limits(ey, n, periodic_x, periodic_y, periodic_z, "ey");
  fdtd_device_guard guard(ey.get_device_index());
  launch_full_aniso<1>(ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz, periodic_x,
                       periodic_y, periodic_z);
  check_kernel_launch();
}

void update_electric_ez_full_aniso_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<2>(ez);
  check_full_aniso_inputs(ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ez");
  check_aniso_kernel_limits(ez, n, periodic_x, periodic_y, periodic_z, "ez");
  fdtd_device_guard guard(ez.get_device_index());
  launch_full_aniso<2>(ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz, periodic_x,
                       periodic_y, periodic_z);
  check_kernel_launch();
}

// =======================================================================================
// Launchers: off-diagonal E update with CPML
// =======================================================================================

void update_electric_ex_full_aniso_cpml_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_y,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z) {
  const node_counts n = aniso_node_counts<0>(ex);
  check_full_aniso_inputs(ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ex_cpml");
  check_full_aniso_cpml_inputs<0>(ex, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z,
                                  b_z, c_z, psi_x, psi_y, psi_z);
  check_aniso_kernel_limits(ex, n, periodic_x, periodic_y, periodic_z, "ex_cpml");
  fdtd_device_guard guard(ex.get_device_index());
  launch_full_aniso_cpml<0>(ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz,
                            inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                            periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
  check_kernel_launch();
}

void update_electric_ey_full_aniso_cpml_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z) {
  const node_counts n = aniso_node_counts<1>(ey);
  check_full_aniso_inputs(ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ey_cpml");
  check_full_aniso_cpml_inputs<1>(ey, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z,
                                  b_z, c_z, psi_x, psi_y, psi_z);
  check_aniso_kernel_limits(ey, n, periodic_x, periodic_y, periodic_z, "ey_cpml");
  fdtd_device_guard guard(ey.get_device_index());
  launch_full_aniso_cpml<1>(ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz,
                            inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                            periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
  check_kernel_launch();
}

void update_electric_ez_full_aniso_cpml_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_kappa_z, const torch::stable::Tensor& b_z,
    const torch::stable::Tensor& c_z, int64_t periodic_x, int64_t periodic_y, int64_t periodic_z,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y, torch::stable::Tensor psi_z) {
  const node_counts n = aniso_node_counts<2>(ez);
  check_full_aniso_inputs(ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], "ez_cpml");
  check_full_aniso_cpml_inputs<2>(ez, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z,
                                  b_z, c_z, psi_x, psi_y, psi_z);
  check_aniso_kernel_limits(ez, n, periodic_x, periodic_y, periodic_z, "ez_cpml");
  fdtd_device_guard guard(ez.get_device_index());
  launch_full_aniso_cpml<2>(ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz,
                            inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                            periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
  check_kernel_launch();
}

// =======================================================================================
// Launchers: anisotropic conduction currents
// =======================================================================================

void capture_aniso_conduction_current_cuda(
    const torch::stable::Tensor& sigma_x, const torch::stable::Tensor& sigma_y,
    const torch::stable::Tensor& sigma_z, const torch::stable::Tensor& ex,
    const torch::stable::Tensor& ey, const torch::stable::Tensor& ez, torch::stable::Tensor jx,
    torch::stable::Tensor jy, torch::stable::Tensor jz) {
  // Every tensor is judged against ex, the device the launch runs on.
  check_aniso_tensor(ex, sigma_x, "sigma_x");
  check_aniso_tensor(ex, sigma_y, "sigma_y");
  check_aniso_tensor(ex, sigma_z, "sigma_z");
  check_aniso_tensor(ex, ex, "ex");
  check_aniso_tensor(ex, ey, "ey");
  check_aniso_tensor(ex, ez, "ez");
  check_aniso_tensor(ex, jx, "jx");
  check_aniso_tensor(ex, jy, "jy");
  check_aniso_tensor(ex, jz, "jz");
  FDTD_CHECK(same_shape(sigma_x, ex) && same_shape(jx, ex), "sigma_x and jx must match ex");
  FDTD_CHECK(same_shape(sigma_y, ey) && same_shape(jy, ey), "sigma_y and jy must match ey");
  FDTD_CHECK(same_shape(sigma_z, ez) && same_shape(jz, ez), "sigma_z and jz must match ez");
  const int64_t count_x = ex.numel(), count_y = ey.numel(), count_z = ez.numel();
  int64_t total = count_x;
  if (count_y > total) total = count_y;
  if (count_z > total) total = count_z;
  if (total == 0) return;
  fdtd_device_guard guard(ex.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid(static_cast<uint32_t>((total + kCaptureBlock - 1) / kCaptureBlock), 1, 1);
  launch_kernel(capture_aniso_conduction_current_kernel, grid, dim3(kCaptureBlock, 1, 1), 0,
                stream, total, count_x, count_y, count_z, sigma_x.const_data_ptr<float>(),
                sigma_y.const_data_ptr<float>(), sigma_z.const_data_ptr<float>(),
                ex.const_data_ptr<float>(), ey.const_data_ptr<float>(),
                ez.const_data_ptr<float>(), jx.mutable_data_ptr<float>(),
                jy.mutable_data_ptr<float>(), jz.mutable_data_ptr<float>());
  check_kernel_launch();
}

void apply_aniso_offdiag_current_ex_cuda(torch::stable::Tensor ex,
                                         const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_y,
                                         const torch::stable::Tensor& coeff_z,
                                         int64_t periodic_x, int64_t periodic_y,
                                         int64_t periodic_z) {
  const node_counts n = aniso_node_counts<0>(ex);
  check_offdiag_current<0>(ex, jy, jz, coeff_y, coeff_z, n);
  check_aniso_kernel_limits(ex, n, periodic_x, periodic_y, periodic_z, "ex_offdiag_current");
  fdtd_device_guard guard(ex.get_device_index());
  launch_offdiag_current<0>(ex, jy, jz, coeff_y, coeff_z, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

void apply_aniso_offdiag_current_ey_cuda(torch::stable::Tensor ey,
                                         const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_z,
                                         int64_t periodic_x, int64_t periodic_y,
                                         int64_t periodic_z) {
  const node_counts n = aniso_node_counts<1>(ey);
  check_offdiag_current<1>(ey, jx, jz, coeff_x, coeff_z, n);
  check_aniso_kernel_limits(ey, n, periodic_x, periodic_y, periodic_z, "ey_offdiag_current");
  fdtd_device_guard guard(ey.get_device_index());
  launch_offdiag_current<1>(ey, jx, jz, coeff_x, coeff_z, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

void apply_aniso_offdiag_current_ez_cuda(torch::stable::Tensor ez,
                                         const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_y,
                                         int64_t periodic_x, int64_t periodic_y,
                                         int64_t periodic_z) {
  const node_counts n = aniso_node_counts<2>(ez);
  check_offdiag_current<2>(ez, jx, jy, coeff_x, coeff_y, n);
  check_aniso_kernel_limits(ez, n, periodic_x, periodic_y, periodic_z, "ez_offdiag_current");
  fdtd_device_guard guard(ez.get_device_index());
  launch_offdiag_current<2>(ez, jx, jy, coeff_x, coeff_y, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

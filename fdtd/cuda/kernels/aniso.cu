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
// Reading order: launch shapes, names, checkers and the device helpers the families share,
// then one section per family (the off-diagonal E update, its CPML form, the diagonal
// current capture, the off-diagonal current): its own device helpers, its kernel, its launch
// body where the launchers share one, then its launchers.
#include "aniso.h"

#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>

namespace {

// ---------------------------------------------------------------------------------------
// Launch shapes
// ---------------------------------------------------------------------------------------

dim3 aniso_block3d() { return dim3(128, 2, 1); }

// (ceil(s2 / block.x), ceil(s1 / block.y), ceil(s0 / block.z)), signed 64-bit, narrowed.
dim3 aniso_grid3d(int64_t s0, int64_t s1, int64_t s2, dim3 block) {
  const int64_t bx = block.x, by = block.y, bz = block.z;
  return dim3(u32((s2 + bx - 1) / bx), u32((s1 + by - 1) / by), u32((s0 + bz - 1) / bz));
}

constexpr unsigned int kCaptureBlock = 256;

// ---------------------------------------------------------------------------------------
// Display names, by component
// ---------------------------------------------------------------------------------------

struct aniso_names {
  const char* label;          // the off-diagonal update
  const char* cpml_label;     // its CPML form
  const char* cpml_axis[3];   // the CPML profiles of x, y, z
  const char* cpml_psi;       // the CPML psi buffers
  const char* current_label;  // the off-diagonal current
  const char* current_low;    // the current of the lower other axis
  const char* current_high;   // the current of the higher other axis
};

constexpr aniso_names kAnisoNames[3] = {
    {"ex",
     "ex_cpml",
     {"ex_cpml x", "ex_cpml y", "ex_cpml z"},
     "ex_cpml psi",
     "ex_offdiag_current",
     "ex_offdiag_current jy",
     "ex_offdiag_current jz"},
    {"ey",
     "ey_cpml",
     {"ey_cpml x", "ey_cpml y", "ey_cpml z"},
     "ey_cpml psi",
     "ey_offdiag_current",
     "ey_offdiag_current jx",
     "ey_offdiag_current jz"},
    {"ez",
     "ez_cpml",
     {"ez_cpml x", "ez_cpml y", "ez_cpml z"},
     "ez_cpml psi",
     "ez_offdiag_current",
     "ez_offdiag_current jx",
     "ez_offdiag_current jy"},
};

// ---------------------------------------------------------------------------------------
// Input checkers
// ---------------------------------------------------------------------------------------

// Node counts of the grid of E component kC: its size plus one along its own axis, its size
// along the other two. A field of rank below 3 gets zeros, so that its checker reaches the
// rank check instead of failing on a missing dimension. Not a Shape3D: these are counts
// of grid nodes, not the sizes of a tensor, and stay 64-bit because they are formed before
// the checks that bound the sizes.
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

bool has_sizes(const fdtd_tensor& tensor, int64_t s0, int64_t s1, int64_t s2) {
  return tensor.dim() == 3 && tensor.size(0) == s0 && tensor.size(1) == s1 && tensor.size(2) == s2;
}

// float32, contiguous and on the field's device, reported under `name`.
void check_aniso_tensor(const fdtd_tensor& field, const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  check_same_cuda_device(field, tensor, name);
}

void check_full_aniso_inputs(const fdtd_tensor& field, const fdtd_tensor& hx, const fdtd_tensor& hy,
                             const fdtd_tensor& hz, const fdtd_tensor& coeff_a,
                             const fdtd_tensor& coeff_b, const fdtd_tensor& inv_dx,
                             const fdtd_tensor& inv_dy, const fdtd_tensor& inv_dz, int64_t nx,
                             int64_t ny, int64_t nz, const char* label) {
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
  FDTD_CHECK(same_rank_and_sizes(coeff_a, field), label, " coeff must match field shape");
  FDTD_CHECK(same_rank_and_sizes(coeff_b, field), label, " coeff must match field shape");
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
    FDTD_CHECK(same_rank_and_sizes(*psi, field), name, " psi buffer must match field shape");
  }
}

void check_aniso_offdiag_current_inputs(const fdtd_tensor& field, const fdtd_tensor& coeff_a,
                                        const fdtd_tensor& coeff_b, const char* name) {
  check_aniso_tensor(field, field, name);
  check_aniso_tensor(field, coeff_a, name);
  check_aniso_tensor(field, coeff_b, name);
  FDTD_CHECK(field.dim() == 3, name, " must be rank 3");
  FDTD_CHECK(same_rank_and_sizes(coeff_a, field), name, " coeff must match field shape");
  FDTD_CHECK(same_rank_and_sizes(coeff_b, field), name, " coeff must match field shape");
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
  constexpr int kFirst = low_other_axis(kC), kSecond = high_other_axis(kC);
  const aniso_names& names = kAnisoNames[kC];
  check_aniso_offdiag_current_inputs(field, coeff_a, coeff_b, names.current_label);
  int64_t shape_a[3] = {counts.n[0], counts.n[1], counts.n[2]};
  int64_t shape_b[3] = {counts.n[0], counts.n[1], counts.n[2]};
  shape_a[kFirst] -= 1;
  shape_b[kSecond] -= 1;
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
  FDTD_CHECK(
      field.size(0) <= UINT32_MAX && field.size(1) <= UINT32_MAX && field.size(2) <= UINT32_MAX,
      label, " sizes must fit 32-bit unsigned integers");
  const int64_t flags[3] = {periodic_x, periodic_y, periodic_z};
  bool sound = true;
  for (int d = 0; d < 3; ++d) {
    if (static_cast<int32_t>(flags[d]) != 0 && counts.n[d] < 2) sound = false;
  }
  FDTD_CHECK(sound || field.numel() == 0, label, " periodic axis must have at least two nodes");
}

// ---------------------------------------------------------------------------------------
// Device helpers the families share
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
// non-periodic axis invalidates the sample unless `faces_valid`. Written with selects, so
// that the samples' index arithmetic has no branch and their loads can all be issued
// together.
__device__ __forceinline__ bool map_node(const aniso_geometry& g, int axis, bool faces_valid,
                                         uint32_t& m) {
  const bool periodic = g.periodic[axis];
  const bool interior = m >= 1u && m < g.last[axis];
  m = periodic && m == g.last[axis] ? 0u : m;
  return periodic || faces_valid || interior;
}

// Whether sample n (0 to 3) of source axis kS sits at the upper node along kC, and at the
// upper cell along kS: the lower-numbered of kC and kS is the outer loop.
template <int kC, int kS>
__device__ __forceinline__ bool sample_upper_node(int n) {
  return (kC < kS ? n >> 1 : n & 1) != 0;
}
template <int kC, int kS>
__device__ __forceinline__ bool sample_upper_cell(int n) {
  return (kC < kS ? n & 1 : n >> 1) != 0;
}

// Position of sample n (0 to 3) of source axis kS around node idx of component kC, mapped
// by the node and cell index rules; false when the sample is invalid (its position is then
// meaningless).
template <int kC, int kS, bool kFacesValid>
__device__ __forceinline__ bool map_sample(const aniso_geometry& g, const uint32_t (&idx)[3], int n,
                                           uint32_t (&pos)[3]) {
  constexpr int kT = third_axis(kC, kS);
  const bool upper_node = sample_upper_node<kC, kS>(n);
  const bool upper_cell = sample_upper_cell<kC, kS>(n);
  pos[kC] = idx[kC] + (upper_node ? 1u : 0u);
  pos[kT] = idx[kT];
  const bool valid_c = map_node(g, kC, kFacesValid, pos[kC]);
  const bool valid_t = map_node(g, kT, kFacesValid, pos[kT]);
  // Cell index rule along kS: only -1 and the cell count itself fall outside, and wrap on a
  // periodic axis.
  const uint32_t node = idx[kS];
  bool valid_s;
  if (!upper_cell) {
    valid_s = node != 0u || g.periodic[kS];
    pos[kS] = node == 0u ? g.last[kS] - 1u : node - 1u;
  } else {
    valid_s = node != g.last[kS] || g.periodic[kS];
    pos[kS] = node == g.last[kS] ? 0u : node;
  }
  return valid_c && valid_t && valid_s;
}

// How the families' kernels load their samples (the curl samples of the E updates and the
// current samples of the off-diagonal current alike): the loads of the samples around a node
// are all issued before any of them is used, so they are in flight together with the node's
// coefficients. Each load has an address inside its array whether or not the sample is
// valid: an invalid sample reads entry 0 of its array and is dropped afterwards. An array
// without entries leaves every sample that reads it invalid (its missing cells are the ones
// the cell and face rules drop), so its samples read `fallback`, an element of the node's
// own coefficients, instead.

}  // namespace

// ---------------------------------------------------------------------------------------
// Off-diagonal E update
// ---------------------------------------------------------------------------------------

namespace {

// C-order offset of (x, y, z) in H component kQ (nodes along kQ, cells along the others).
template <int kQ>
__device__ __forceinline__ int64_t magnetic_offset(const aniso_geometry& g,
                                                   const uint32_t (&pos)[3]) {
  const int64_t d1 = static_cast<int64_t>(g.last[1]) + (kQ == 1 ? 1 : 0);
  const int64_t d2 = static_cast<int64_t>(g.last[2]) + (kQ == 2 ? 1 : 0);
  return (static_cast<int64_t>(pos[0]) * d1 + pos[1]) * d2 + pos[2];
}

// Whether H component kQ has any entry: it has cells along the two other axes, and an axis
// with a single node has no cell.
template <int kQ>
__device__ __forceinline__ bool magnetic_has_entries(const aniso_geometry& g) {
  return (kQ == 0 || g.last[0] > 0u) && (kQ == 1 || g.last[1] > 0u) && (kQ == 2 || g.last[2] > 0u);
}

// The two H entries of one difference: H_q at pos and H_q one cell lower along kR; the lower
// cell of node 0 on a periodic axis is the last cell.
struct difference_samples {
  float upper;
  float lower;
};

template <int kQ, int kR>
__device__ __forceinline__ difference_samples
load_difference(const aniso_geometry& g, const float* h, const uint32_t (&pos)[3], bool valid) {
  uint32_t lowered[3] = {pos[0], pos[1], pos[2]};
  lowered[kR] = pos[kR] == 0u ? g.last[kR] - 1u : pos[kR] - 1u;
  const int64_t up = valid ? magnetic_offset<kQ>(g, pos) : 0;
  const int64_t down = valid ? magnetic_offset<kQ>(g, lowered) : 0;
  return {__ldg(h + up), __ldg(h + down)};
}

// The spacings the curl samples of a node use. A difference along r is scaled by inv_r at
// the sample's node index along r, and r is kC or the sample's third axis: along kC that
// index is the node's own or the next one, along the third axis the node's own, both mapped
// by the node rule. So a node needs four spacings, all at indices inside their vectors (one
// entry per node), read once whatever the samples' validity.
struct node_spacings {
  float own[3];  // at the node's own (mapped) index along each axis
  float next_c;  // along kC at the next (mapped) node
};

template <int kC>
__device__ __forceinline__ node_spacings load_spacings(const aniso_geometry& g,
                                                       const float* const (&inv)[3],
                                                       const uint32_t (&idx)[3]) {
  node_spacings sp;
  for (int r = 0; r < 3; ++r) {
    uint32_t m = idx[r];
    map_node(g, r, true, m);
    sp.own[r] = __ldg(inv[r] + m);
  }
  uint32_t next = idx[kC] + 1u;
  map_node(g, kC, true, next);
  sp.next_c = __ldg(inv[kC] + next);
  return sp;
}

// inv_kR at the node index along kR of sample n of source axis kS.
template <int kC, int kS, int kR>
__device__ __forceinline__ float sample_spacing(const node_spacings& sp, int n) {
  if (kR != kC) return sp.own[kR];
  return sample_upper_node<kC, kS>(n) ? sp.next_c : sp.own[kC];
}

// One curl sample of source axis kS: the difference that enters with plus,
// D(H_{s+2}, s+1), and the one that enters with minus, D(H_{s+1}, s+2).
struct curl_sample {
  bool valid;
  difference_samples plus;
  difference_samples minus;
};

// The four curl samples of source axis kS around idx, in sample order; `h` holds each H
// component or the fallback of an H component without entries.
template <int kC, int kS>
__device__ __forceinline__ void load_curl_samples(const aniso_geometry& g,
                                                  const float* const (&h)[3],
                                                  const uint32_t (&idx)[3], curl_sample (&s)[4]) {
  constexpr int kR1 = (kS + 1) % 3, kR2 = (kS + 2) % 3;
  for (int n = 0; n < 4; ++n) {
    uint32_t pos[3] = {0u, 0u, 0u};
    s[n].valid = map_sample<kC, kS, false>(g, idx, n, pos);
    s[n].plus = load_difference<kR2, kR1>(g, h[kR2], pos, s[n].valid);
    s[n].minus = load_difference<kR1, kR2>(g, h[kR1], pos, s[n].valid);
  }
}

// (upper - lower) * inv of the plus and the minus difference of sample n.
template <int kC, int kS>
__device__ __forceinline__ void curl_terms(const curl_sample& s, const node_spacings& sp, int n,
                                           float& plus, float& minus) {
  constexpr int kR1 = (kS + 1) % 3, kR2 = (kS + 2) % 3;
  plus = (s.plus.upper - s.plus.lower) * sample_spacing<kC, kS, kR1>(sp, n);
  minus = (s.minus.upper - s.minus.lower) * sample_spacing<kC, kS, kR2>(sp, n);
}

// Sum of curl component kS over the valid samples, in sample order.
template <int kC, int kS>
__device__ __forceinline__ float curl_sample_sum(const curl_sample (&s)[4],
                                                 const node_spacings& sp) {
  float sum = 0.0f;
  for (int n = 0; n < 4; ++n) {
    if (!s[n].valid) continue;
    float plus, minus;
    curl_terms<kC, kS>(s[n], sp, n, plus, minus);
    sum = sum + (plus - minus);
  }
  return sum;
}

// E_c += 0.25 * (coeff_a * S_a + coeff_b * S_b); a node whose coefficients are both zero keeps
// its value (it is written back as read), and a zero coefficient drops its sum. The samples
// are read with the coefficients whatever their values, and the node is stored without a
// branch, so that no load is held back behind the coefficient test.
template <int kC>
__global__ void update_electric_full_aniso_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* __restrict__ hx,
    const float* __restrict__ hy, const float* __restrict__ hz, const float* __restrict__ coeff_a,
    const float* __restrict__ coeff_b, const float* __restrict__ inv_dx,
    const float* __restrict__ inv_dy, const float* __restrict__ inv_dz, int32_t periodic_x,
    int32_t periodic_y, int32_t periodic_z, float* __restrict__ field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  constexpr int kFirst = low_other_axis(kC), kSecond = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float* const fallback = coeff_a + p;
  const float* const h[3] = {magnetic_has_entries<0>(g) ? hx : fallback,
                             magnetic_has_entries<1>(g) ? hy : fallback,
                             magnetic_has_entries<2>(g) ? hz : fallback};
  const float* const inv[3] = {inv_dx, inv_dy, inv_dz};
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  curl_sample samples_a[4], samples_b[4];
  const node_spacings sp = load_spacings<kC>(g, inv, idx);
  load_curl_samples<kC, kFirst>(g, h, idx, samples_a);
  load_curl_samples<kC, kSecond>(g, h, idx, samples_b);
  const float e = field[p];
  const float all_a = curl_sample_sum<kC, kFirst>(samples_a, sp);
  const float all_b = curl_sample_sum<kC, kSecond>(samples_b, sp);
  const float sum_a = ca == 0.0f ? 0.0f : all_a;
  const float sum_b = cb == 0.0f ? 0.0f : all_b;
  const float next = fmaf(fmaf(ca, sum_a, cb * sum_b), 0.25f, e);
  field[p] = ca == 0.0f && cb == 0.0f ? e : next;
}

// The off-diagonal launcher of component kC: checks, guard, launch and launch check, the
// check reported under `launcher`, the operator's launcher.
template <int kC>
void run_full_aniso(const char* launcher, fdtd_tensor& field, const fdtd_tensor& hx,
                    const fdtd_tensor& hy, const fdtd_tensor& hz, const fdtd_tensor& coeff_a,
                    const fdtd_tensor& coeff_b, const fdtd_tensor& inv_dx,
                    const fdtd_tensor& inv_dy, const fdtd_tensor& inv_dz, int64_t periodic_x,
                    int64_t periodic_y, int64_t periodic_z) {
  const char* const label = kAnisoNames[kC].label;
  const node_counts n = aniso_node_counts<kC>(field);
  check_full_aniso_inputs(field, hx, hy, hz, coeff_a, coeff_b, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], label);
  check_aniso_kernel_limits(field, n, periodic_x, periodic_y, periodic_z, label);
  fdtd_device_guard guard(field.get_device_index());
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel<update_electric_full_aniso_kernel<kC>>(
      grid, block, 0, stream, u32(s0), u32(s1), u32(s2), in_f32(hx), in_f32(hy), in_f32(hz),
      in_f32(coeff_a), in_f32(coeff_b), in_f32(inv_dx), in_f32(inv_dy), in_f32(inv_dz),
      i32(periodic_x), i32(periodic_y), i32(periodic_z), out_f32(field));
  fdtd_launch::check_last_launch(__FILE__, launcher, __LINE__);
}

}  // namespace

void update_electric_ex_full_aniso_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_y,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  run_full_aniso<0>(__func__, ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz, periodic_x,
                    periodic_y, periodic_z);
}

void update_electric_ey_full_aniso_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  run_full_aniso<1>(__func__, ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz, periodic_x,
                    periodic_y, periodic_z);
}

void update_electric_ez_full_aniso_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& hz, const torch::stable::Tensor& coeff_x,
    const torch::stable::Tensor& coeff_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t periodic_x,
    int64_t periodic_y, int64_t periodic_z) {
  run_full_aniso<2>(__func__, ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz, periodic_x,
                    periodic_y, periodic_z);
}

// ---------------------------------------------------------------------------------------
// Off-diagonal E update with CPML
// ---------------------------------------------------------------------------------------

namespace {

// The plus terms (u) and the minus terms (w) of curl component kS, summed apart: they
// differentiate along different axes, so each enters a different recursion. The samples
// are those of the plain update, read with its helpers above.
template <int kC, int kS>
__device__ __forceinline__ void curl_term_sums(const curl_sample (&s)[4], const node_spacings& sp,
                                               float& u, float& w) {
  u = 0.0f;
  w = 0.0f;
  for (int n = 0; n < 4; ++n) {
    if (!s[n].valid) continue;
    float plus, minus;
    curl_terms<kC, kS>(s[n], sp, n, plus, minus);
    u = u + plus;
    w = w + minus;
  }
}

// The coupling split by derivative axis r into D_r, each through psi_r' = b*psi_r + c*D_r and
// added as inv_kappa*D_r + psi_r'; profiles are read at the node's own index along r. A node
// whose coefficients are both zero keeps its psi and E values (written back as read).
template <int kC>
__global__ void update_electric_full_aniso_cpml_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* __restrict__ hx,
    const float* __restrict__ hy, const float* __restrict__ hz, const float* __restrict__ coeff_a,
    const float* __restrict__ coeff_b, const float* __restrict__ inv_dx,
    const float* __restrict__ inv_dy, const float* __restrict__ inv_dz,
    const float* __restrict__ inv_kappa_x, const float* __restrict__ b_x,
    const float* __restrict__ c_x, const float* __restrict__ inv_kappa_y,
    const float* __restrict__ b_y, const float* __restrict__ c_y,
    const float* __restrict__ inv_kappa_z, const float* __restrict__ b_z,
    const float* __restrict__ c_z, int32_t periodic_x, int32_t periodic_y, int32_t periodic_z,
    float* __restrict__ psi_x, float* __restrict__ psi_y, float* __restrict__ psi_z,
    float* __restrict__ field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  constexpr int kFirst = low_other_axis(kC), kSecond = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float* const fallback = coeff_a + p;
  const float* const h[3] = {magnetic_has_entries<0>(g) ? hx : fallback,
                             magnetic_has_entries<1>(g) ? hy : fallback,
                             magnetic_has_entries<2>(g) ? hz : fallback};
  const float* const inv[3] = {inv_dx, inv_dy, inv_dz};
  const float* const inv_kappa[3] = {inv_kappa_x, inv_kappa_y, inv_kappa_z};
  const float* const b[3] = {b_x, b_y, b_z};
  const float* const c[3] = {c_x, c_y, c_z};
  float* const psi[3] = {psi_x, psi_y, psi_z};
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  curl_sample samples_a[4], samples_b[4];
  const node_spacings sp = load_spacings<kC>(g, inv, idx);
  load_curl_samples<kC, kFirst>(g, h, idx, samples_a);
  load_curl_samples<kC, kSecond>(g, h, idx, samples_b);
  float kappa_r[3], b_r[3], c_r[3], psi_r[3];
  for (int r = 0; r < 3; ++r) {
    const uint32_t q = idx[r];
    kappa_r[r] = __ldg(inv_kappa[r] + q);
    b_r[r] = __ldg(b[r] + q);
    c_r[r] = __ldg(c[r] + q);
    psi_r[r] = psi[r][p];
  }
  const float e = field[p];
  // Per source axis: its coefficient and the sums of its plus and minus terms.
  float coeff[3] = {0.0f, 0.0f, 0.0f}, u[3] = {0.0f, 0.0f, 0.0f}, w[3] = {0.0f, 0.0f, 0.0f};
  coeff[kFirst] = ca;
  coeff[kSecond] = cb;
  float all_u[2], all_w[2];
  curl_term_sums<kC, kFirst>(samples_a, sp, all_u[0], all_w[0]);
  curl_term_sums<kC, kSecond>(samples_b, sp, all_u[1], all_w[1]);
  u[kFirst] = ca != 0.0f ? all_u[0] : 0.0f;
  w[kFirst] = ca != 0.0f ? all_w[0] : 0.0f;
  u[kSecond] = cb != 0.0f ? all_u[1] : 0.0f;
  w[kSecond] = cb != 0.0f ? all_w[1] : 0.0f;
  // The plus term of source s differentiates along s+1, its minus term along s+2: the own
  // axis collects one of each, the two other axes one term each.
  constexpr int kN1 = (kC + 1) % 3, kN2 = (kC + 2) % 3;
  float share[3];
  share[kC] = (coeff[kN2] * u[kN2] - coeff[kN1] * w[kN1]) * 0.25f;
  share[kN1] = (-coeff[kN2] * w[kN2]) * 0.25f;
  share[kN2] = (coeff[kN1] * u[kN1]) * 0.25f;
  float next[3], term[3];
  for (int r = 0; r < 3; ++r) {
    next[r] = fmaf(share[r], c_r[r], b_r[r] * psi_r[r]);
    term[r] = fmaf(share[r], kappa_r[r], next[r]);
  }
  const float updated = e + ((term[0] + term[1]) + term[2]);
  const bool skipped = ca == 0.0f && cb == 0.0f;
  for (int r = 0; r < 3; ++r) psi[r][p] = skipped ? psi_r[r] : next[r];
  field[p] = skipped ? e : updated;
}

// The CPML off-diagonal launcher of component kC: checks, guard, launch and launch check,
// the check reported under `launcher`, the operator's launcher.
template <int kC>
void run_full_aniso_cpml(const char* launcher, fdtd_tensor& field, const fdtd_tensor& hx,
                         const fdtd_tensor& hy, const fdtd_tensor& hz, const fdtd_tensor& coeff_a,
                         const fdtd_tensor& coeff_b, const fdtd_tensor& inv_dx,
                         const fdtd_tensor& inv_dy, const fdtd_tensor& inv_dz,
                         const fdtd_tensor& inv_kappa_x, const fdtd_tensor& b_x,
                         const fdtd_tensor& c_x, const fdtd_tensor& inv_kappa_y,
                         const fdtd_tensor& b_y, const fdtd_tensor& c_y,
                         const fdtd_tensor& inv_kappa_z, const fdtd_tensor& b_z,
                         const fdtd_tensor& c_z, int64_t periodic_x, int64_t periodic_y,
                         int64_t periodic_z, fdtd_tensor& psi_x, fdtd_tensor& psi_y,
                         fdtd_tensor& psi_z) {
  const char* const label = kAnisoNames[kC].cpml_label;
  const node_counts n = aniso_node_counts<kC>(field);
  check_full_aniso_inputs(field, hx, hy, hz, coeff_a, coeff_b, inv_dx, inv_dy, inv_dz, n.n[0],
                          n.n[1], n.n[2], label);
  check_full_aniso_cpml_inputs<kC>(field, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z,
                                   b_z, c_z, psi_x, psi_y, psi_z);
  check_aniso_kernel_limits(field, n, periodic_x, periodic_y, periodic_z, label);
  fdtd_device_guard guard(field.get_device_index());
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel<update_electric_full_aniso_cpml_kernel<kC>>(
      grid, block, 0, stream, u32(s0), u32(s1), u32(s2), in_f32(hx), in_f32(hy), in_f32(hz),
      in_f32(coeff_a), in_f32(coeff_b), in_f32(inv_dx), in_f32(inv_dy), in_f32(inv_dz),
      in_f32(inv_kappa_x), in_f32(b_x), in_f32(c_x), in_f32(inv_kappa_y), in_f32(b_y), in_f32(c_y),
      in_f32(inv_kappa_z), in_f32(b_z), in_f32(c_z), i32(periodic_x), i32(periodic_y),
      i32(periodic_z), out_f32(psi_x), out_f32(psi_y), out_f32(psi_z), out_f32(field));
  fdtd_launch::check_last_launch(__FILE__, launcher, __LINE__);
}

}  // namespace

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
  run_full_aniso_cpml<0>(__func__, ex, hx, hy, hz, coeff_y, coeff_z, inv_dx, inv_dy, inv_dz,
                         inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                         periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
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
  run_full_aniso_cpml<1>(__func__, ey, hx, hy, hz, coeff_x, coeff_z, inv_dx, inv_dy, inv_dz,
                         inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                         periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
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
  run_full_aniso_cpml<2>(__func__, ez, hx, hy, hz, coeff_x, coeff_y, inv_dx, inv_dy, inv_dz,
                         inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
                         periodic_x, periodic_y, periodic_z, psi_x, psi_y, psi_z);
}

// ---------------------------------------------------------------------------------------
// Anisotropic conduction currents: diagonal capture
// ---------------------------------------------------------------------------------------

namespace {

// J_d = sigma_d * E_d element by element, each component over its own element count; one
// thread per element of the largest component.
__global__ void capture_aniso_conduction_current_kernel(int64_t total, int64_t count_x,
                                                        int64_t count_y, int64_t count_z,
                                                        const float* sigma_x, const float* sigma_y,
                                                        const float* sigma_z, const float* ex,
                                                        const float* ey, const float* ez, float* jx,
                                                        float* jy, float* jz) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * kCaptureBlock + threadIdx.x;
  if (t >= total) return;
  if (t < count_x) jx[t] = __ldg(sigma_x + t) * __ldg(ex + t);
  if (t < count_y) jy[t] = __ldg(sigma_y + t) * __ldg(ey + t);
  if (t < count_z) jz[t] = __ldg(sigma_z + t) * __ldg(ez + t);
}

}  // namespace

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
  FDTD_CHECK(same_rank_and_sizes(sigma_x, ex) && same_rank_and_sizes(jx, ex),
             "sigma_x and jx must match ex");
  FDTD_CHECK(same_rank_and_sizes(sigma_y, ey) && same_rank_and_sizes(jy, ey),
             "sigma_y and jy must match ey");
  FDTD_CHECK(same_rank_and_sizes(sigma_z, ez) && same_rank_and_sizes(jz, ez),
             "sigma_z and jz must match ez");
  const int64_t count_x = ex.numel(), count_y = ey.numel(), count_z = ez.numel();
  int64_t total = count_x;
  if (count_y > total) total = count_y;
  if (count_z > total) total = count_z;
  if (total == 0) return;
  fdtd_device_guard guard(ex.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid(u32((total + kCaptureBlock - 1) / kCaptureBlock), 1, 1);
  launch_kernel<capture_aniso_conduction_current_kernel>(
      grid, dim3(kCaptureBlock, 1, 1), 0, stream, total, count_x, count_y, count_z, in_f32(sigma_x),
      in_f32(sigma_y), in_f32(sigma_z), in_f32(ex), in_f32(ey), in_f32(ez), out_f32(jx),
      out_f32(jy), out_f32(jz));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Anisotropic conduction currents: off-diagonal application
// ---------------------------------------------------------------------------------------

namespace {

// C-order offset of (x, y, z) in current kS, of E's Yee shape (cells along kS).
template <int kS>
__device__ __forceinline__ int64_t current_offset(const aniso_geometry& g,
                                                  const uint32_t (&pos)[3]) {
  const int64_t d1 = static_cast<int64_t>(g.last[1]) + (kS == 1 ? 0 : 1);
  const int64_t d2 = static_cast<int64_t>(g.last[2]) + (kS == 2 ? 0 : 1);
  return (static_cast<int64_t>(pos[0]) * d1 + pos[1]) * d2 + pos[2];
}

// Whether current kS has any entry: it has cells along kS.
template <int kS>
__device__ __forceinline__ bool current_has_entries(const aniso_geometry& g) {
  return g.last[kS] > 0u;
}

// The four samples of current kS around idx, face nodes counted, in sample order.
struct current_samples {
  bool valid[4];
  float value[4];
};

template <int kC, int kS>
__device__ __forceinline__ current_samples load_current_samples(const aniso_geometry& g,
                                                                const float* current,
                                                                const uint32_t (&idx)[3]) {
  current_samples s;
  for (int n = 0; n < 4; ++n) {
    uint32_t pos[3] = {0u, 0u, 0u};
    s.valid[n] = map_sample<kC, kS, true>(g, idx, n, pos);
    s.value[n] = __ldg(current + (s.valid[n] ? current_offset<kS>(g, pos) : 0));
  }
  return s;
}

// Sum of the current over the valid samples, in sample order.
__device__ __forceinline__ float current_sample_sum(const current_samples& s) {
  float sum = 0.0f;
  for (int n = 0; n < 4; ++n) {
    if (s.valid[n]) sum = sum + s.value[n];
  }
  return sum;
}

// E_c -= 0.25 * (coeff_a * J_a + coeff_b * J_b), the currents averaged like the curl samples
// but with face nodes counted; a node whose coefficients are both zero keeps its value
// (written back as read).
template <int kC>
__global__ void apply_aniso_offdiag_current_kernel(uint32_t s0, uint32_t s1, uint32_t s2,
                                                   const float* __restrict__ current_a,
                                                   const float* __restrict__ current_b,
                                                   const float* __restrict__ coeff_a,
                                                   const float* __restrict__ coeff_b,
                                                   int32_t periodic_x, int32_t periodic_y,
                                                   int32_t periodic_z, float* __restrict__ field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= s0 || j >= s1 || k >= s2) return;
  const int64_t p = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  constexpr int kFirst = low_other_axis(kC), kSecond = high_other_axis(kC);
  const aniso_geometry g = make_geometry<kC>(s0, s1, s2, periodic_x, periodic_y, periodic_z);
  const uint32_t idx[3] = {i, j, k};
  const float* const fallback = coeff_a + p;
  const float ca = __ldg(coeff_a + p);
  const float cb = __ldg(coeff_b + p);
  const current_samples samples_a = load_current_samples<kC, kFirst>(
      g, current_has_entries<kFirst>(g) ? current_a : fallback, idx);
  const current_samples samples_b = load_current_samples<kC, kSecond>(
      g, current_has_entries<kSecond>(g) ? current_b : fallback, idx);
  const float e = field[p];
  const float all_a = current_sample_sum(samples_a);
  const float all_b = current_sample_sum(samples_b);
  const float sum_a = ca == 0.0f ? 0.0f : all_a;
  const float sum_b = cb == 0.0f ? 0.0f : all_b;
  const float next = fmaf(fmaf(ca, sum_a, cb * sum_b), -0.25f, e);
  field[p] = ca == 0.0f && cb == 0.0f ? e : next;
}

template <int kC>
void launch_offdiag_current(fdtd_tensor& field, const fdtd_tensor& current_a,
                            const fdtd_tensor& current_b, const fdtd_tensor& coeff_a,
                            const fdtd_tensor& coeff_b, int64_t periodic_x, int64_t periodic_y,
                            int64_t periodic_z) {
  const int64_t s0 = field.size(0), s1 = field.size(1), s2 = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = aniso_block3d();
  const dim3 grid = aniso_grid3d(s0, s1, s2, block);
  launch_kernel<apply_aniso_offdiag_current_kernel<kC>>(
      grid, block, 0, stream, u32(s0), u32(s1), u32(s2), in_f32(current_a), in_f32(current_b),
      in_f32(coeff_a), in_f32(coeff_b), i32(periodic_x), i32(periodic_y), i32(periodic_z),
      out_f32(field));
}

}  // namespace

void apply_aniso_offdiag_current_ex_cuda(torch::stable::Tensor ex, const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_y,
                                         const torch::stable::Tensor& coeff_z, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<0>(ex);
  check_offdiag_current<0>(ex, jy, jz, coeff_y, coeff_z, n);
  check_aniso_kernel_limits(ex, n, periodic_x, periodic_y, periodic_z, "ex_offdiag_current");
  fdtd_device_guard guard(ex.get_device_index());
  launch_offdiag_current<0>(ex, jy, jz, coeff_y, coeff_z, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

void apply_aniso_offdiag_current_ey_cuda(torch::stable::Tensor ey, const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jz,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_z, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<1>(ey);
  check_offdiag_current<1>(ey, jx, jz, coeff_x, coeff_z, n);
  check_aniso_kernel_limits(ey, n, periodic_x, periodic_y, periodic_z, "ey_offdiag_current");
  fdtd_device_guard guard(ey.get_device_index());
  launch_offdiag_current<1>(ey, jx, jz, coeff_x, coeff_z, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

void apply_aniso_offdiag_current_ez_cuda(torch::stable::Tensor ez, const torch::stable::Tensor& jx,
                                         const torch::stable::Tensor& jy,
                                         const torch::stable::Tensor& coeff_x,
                                         const torch::stable::Tensor& coeff_y, int64_t periodic_x,
                                         int64_t periodic_y, int64_t periodic_z) {
  const node_counts n = aniso_node_counts<2>(ez);
  check_offdiag_current<2>(ez, jx, jy, coeff_x, coeff_y, n);
  check_aniso_kernel_limits(ez, n, periodic_x, periodic_y, periodic_z, "ez_offdiag_current");
  fdtd_device_guard guard(ez.get_device_index());
  launch_offdiag_current<2>(ez, jx, jy, coeff_x, coeff_y, periodic_x, periodic_y, periodic_z);
  check_kernel_launch();
}

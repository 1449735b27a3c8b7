// Reverse-mode operators: the transposes of the forward curl, decay, CPML, auxiliary-line and
// sampling sub-steps, the collocated field square and its transpose, observer seed injection,
// the difference adjoints and the in-place accumulation of per-step gradients.
//
// Reading order: launch shapes and input checkers, the device helpers several families
// share, then one section per family: its device helpers, kernels, then launchers.
#include "adjoint.h"

#include "../complex.h"
#include "../dispatch.h"
#include "../face_class.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../incident.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Launch shapes and input checkers
// ---------------------------------------------------------------------------------------

namespace {

constexpr unsigned int kLinearThreads = 256;
constexpr unsigned int kWideLinearThreads = 512;
// Line-sample adjoint: one block per patch slice.
constexpr unsigned int kLineSampleBlockX = 8;
constexpr unsigned int kLineSampleBlockY = 32;
// Plane seed: columns along x, rows along y.
constexpr unsigned int kPlaneSeedColumns = 64;
constexpr unsigned int kPlaneSeedRows = 4;

dim3 field_block3d() { return dim3(32, 4, 2); }

// Grid x runs over z (the contiguous index), y over y and z over x.
dim3 field_grid3d(int64_t nx, int64_t ny, int64_t nz, dim3 block) {
  const int64_t bx = block.x;
  const int64_t by = block.y;
  const int64_t bz = block.z;
  return dim3(static_cast<uint32_t>((nz + bx - 1) / bx), static_cast<uint32_t>((ny + by - 1) / by),
              static_cast<uint32_t>((nx + bz - 1) / bz));
}

// One-dimensional grid of `threads`-wide blocks over n elements.
dim3 linear_grid(int64_t n, unsigned int threads) {
  const int64_t t = threads;
  return dim3(static_cast<uint32_t>((n + t - 1) / t), 1, 1);
}

void check_field(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D float32 CUDA tensor");
}

void check_vector(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D float32 CUDA tensor");
}

void check_matching_field(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                          const char* name) {
  check_field(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

void check_matching_vector(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                           const char* name) {
  check_vector(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

// A spacing vector holds one entry per index of `field` along `axis`.
void check_spacing_vector(const fdtd_tensor& field, const fdtd_tensor& vector, int64_t axis,
                          const char* name) {
  check_vector(vector, name);
  check_same_cuda_device(field, vector, name);
  FDTD_CHECK(vector.size(0) == field.size(axis), name, " length must match the field axis");
}

// Does not compare devices: callers follow it with check_same_cuda_device.
void check_int32_vector(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.scalar_type() == torch::headeronly::ScalarType::Int, name,
             " must be a contiguous int32 CUDA tensor");
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D int32 CUDA tensor");
}

// A pack of observer weights, one row per observer entry and one column per time step.
void check_seed_schedule_pack(const fdtd_tensor& pack, int64_t entries, int64_t step,
                              const char* name) {
  check_float32_tensor(pack, name);
  check_contiguous_tensor(pack, name);
  FDTD_CHECK(pack.dim() == 2, name, " must be a contiguous 2D (entry, step) float32 CUDA tensor");
  FDTD_CHECK(pack.size(0) == entries, name, " entry dimension must match the seed gradient batch");
  FDTD_CHECK(0 <= step && step < pack.size(1), name, " step index is out of range");
}

// The seed kernels index both packs with one row length: they must have the same width.
void check_seed_schedule_pair(const fdtd_tensor& cos_pack, const fdtd_tensor& sin_pack) {
  FDTD_CHECK(sin_pack.size(1) == cos_pack.size(1), "sin_pack must match cos_pack shape");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Device helpers shared by the families
// ---------------------------------------------------------------------------------------

namespace {

// Element (i, j, k) of a tensor of sizes `e`, formed in 64 bits from the sizes read unsigned.
__device__ __forceinline__ uint64_t element_at(const Shape3D& e, const int32_t (&x)[3]) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x[0])) * static_cast<uint32_t>(e.n[1]) +
          static_cast<uint32_t>(x[1])) *
             static_cast<uint32_t>(e.n[2]) +
         static_cast<uint32_t>(x[2]);
}

__device__ __forceinline__ bool inside(const Shape3D& e, const int32_t (&x)[3]) {
  return x[0] >= 0 && x[0] < e.n[0] && x[1] >= 0 && x[1] < e.n[1] && x[2] >= 0 && x[2] < e.n[2];
}

// Thread x -> k, y -> j, z -> i.
__device__ __forceinline__ void thread_node(int32_t (&x)[3]) {
  x[0] = static_cast<int32_t>(blockIdx.z * blockDim.z + threadIdx.z);
  x[1] = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  x[2] = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
}

__device__ __forceinline__ bool outside_unsigned(const Shape3D& e, const int32_t (&x)[3]) {
  return static_cast<uint32_t>(x[0]) >= static_cast<uint32_t>(e.n[0]) ||
         static_cast<uint32_t>(x[1]) >= static_cast<uint32_t>(e.n[1]) ||
         static_cast<uint32_t>(x[2]) >= static_cast<uint32_t>(e.n[2]);
}

__device__ __forceinline__ bool outside_signed(const Shape3D& e, const int32_t (&x)[3]) {
  return x[0] >= e.n[0] || x[1] >= e.n[1] || x[2] >= e.n[2];
}

// In a curl of component C the partner of the lower other axis (low_other_axis(C)) is
// differenced along the higher one and the partner of the higher axis along the lower one.
// Whether the first partner (the lower one) enters the transpose with + at its own index.
__host__ __device__ constexpr bool curl_first_positive(int component) { return component != 1; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Reverse H decay: reverse_magnetic_adjoint_decay
// ---------------------------------------------------------------------------------------

namespace {

__global__ void reverse_magnetic_decay_kernel(int64_t n, float* adj_prev,
                                              const float* __restrict__ adj_mid,
                                              const float* __restrict__ decay) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  adj_prev[t] = adj_mid[t] * decay[t];
}

}  // namespace

void reverse_magnetic_adjoint_decay_cuda(torch::stable::Tensor adj_prev,
                                         const torch::stable::Tensor& adj_mid,
                                         const torch::stable::Tensor& decay) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, adj_mid, "adj_mid");
  check_matching_field(adj_prev, decay, "decay");
  fdtd_device_guard guard(adj_prev.get_device_index());
  const int64_t n = adj_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_magnetic_decay_kernel>(linear_grid(n, kWideLinearThreads),
                                               dim3(kWideLinearThreads, 1, 1), 0, stream, n,
                                               out_f32(adj_prev), in_f32(adj_mid), in_f32(decay));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Standard curl transposes: reverse_electric_adjoint_to_h{x,y,z}_standard,
// reverse_magnetic_adjoint_to_e{x,y,z}_standard
// ---------------------------------------------------------------------------------------

namespace {

// One E-partner term of the E-to-H transpose at partner node x: +-(curl * inv) * adj. Only
// nodes inside the partner and interior along both of its tangential axes take part.
template <int P, int Axis>
__device__ __forceinline__ float electric_to_h_term(float acc, bool positive, const Shape3D& ps,
                                                    const int32_t (&x)[3],
                                                    const float* __restrict__ adj,
                                                    const float* __restrict__ curl,
                                                    const float* __restrict__ inv) {
  if (!inside(ps, x)) return acc;
  for (int a = 0; a < 3; ++a) {
    if (a != P && (x[a] < 1 || x[a] + 1 >= ps.n[a])) return acc;
  }
  const uint64_t e = element_at(ps, x);
  const float w = curl[e] * inv[x[Axis]];
  return positive ? fmaf(w, adj[e], acc) : fmaf(-w, adj[e], acc);
}

// Whether coordinate m (of n) along axis A of a partner node of component P lets the node
// take part in the E-to-H transpose (electric_to_h_term): inside along P, interior along the
// two others. Unsigned comparisons joined without a branch: the block loop's row tests must
// not be branches to unswitch (Note [Host vector lanes]).
template <int P, int A>
__device__ __forceinline__ bool transposed_along(int32_t m, int32_t n) {
  const uint32_t um = static_cast<uint32_t>(m), un = static_cast<uint32_t>(n);
  return A == P ? um < un : (um < un) & (um - 1u < un - 2u);
}

// One E-partner term of a block row's lanes: the nodes whose samples lie inside every
// partner along z, which run without a per-sample test. The partner node is the E
// node x shifted by one along Shift (-1: none), P the partner's component, Axis its
// derivative axis. Taken once per row, before the z test: whether the partner row takes
// part, its row offset, the index of its spacing entry along x or y, and the bound on z
// below which the lanes read the partner inside it (Note [Host vector lanes]).
template <int P, int Axis, int Shift>
struct ElectricToHLaneTerm {
  static constexpr uint32_t kDz = Shift == 2 ? 1u : 0u;
  uint64_t row = 0;
  uint32_t row_inv = 0;
  uint32_t bound = 0;

  __device__ __forceinline__ ElectricToHLaneTerm(const Shape3D& ps, int32_t i, int32_t j) {
    const int32_t p0 = i + (Shift == 0 ? 1 : 0);
    const int32_t p1 = j + (Shift == 1 ? 1 : 0);
    const bool taken = transposed_along<P, 0>(p0, ps.n[0]) & transposed_along<P, 1>(p1, ps.n[1]);
    const uint32_t n2 = static_cast<uint32_t>(ps.n[2]);
    bound = taken & (n2 > kDz) ? n2 - kDz : 0u;
    row = (static_cast<uint64_t>(static_cast<uint32_t>(p0)) * static_cast<uint32_t>(ps.n[1]) +
           static_cast<uint32_t>(p1)) *
          n2;
    row_inv = static_cast<uint32_t>(Axis == 0 ? p0 : p1);
  }

  // electric_to_h_term at z index k below `bound`: the sample is read at every k, and a node
  // not interior to the partner along z keeps acc by a select (the same bits).
  __device__ __forceinline__ float add(float acc, bool positive, uint32_t k, uint32_t n2,
                                       const float* __restrict__ adj,
                                       const float* __restrict__ curl,
                                       const float* __restrict__ inv) const {
    const uint64_t e = row + k + kDz;
    const uint64_t m = Axis == 2 ? static_cast<uint64_t>(k) + kDz : row_inv;
    const float inv_m = __ldg(inv + m);
    const float w = curl[e] * inv_m;
    const float term = positive ? fmaf(w, adj[e], acc) : fmaf(-w, adj[e], acc);
    return P == 2 || !line_end(k + kDz, n2) ? term : acc;
  }
};

template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_to_h_standard_kernel(
    Shape3D hs, Shape3D fs, Shape3D ss, float* adj_h_mid, const float* __restrict__ adj_h_post,
    const float* __restrict__ adj_first_post, const float* __restrict__ adj_second_post,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  int32_t x[3];
  thread_node(x);
  // The row's four terms, then its lanes: every z below every term's bound (the row guards,
  // the row entries, then the z guard of Note [Host vector lanes]).
  const ElectricToHLaneTerm<kFirst, kSecond, -1> t1(fs, x[0], x[1]);
  const ElectricToHLaneTerm<kFirst, kSecond, kSecond> t2(fs, x[0], x[1]);
  const ElectricToHLaneTerm<kSecond, kFirst, -1> t3(ss, x[0], x[1]);
  const ElectricToHLaneTerm<kSecond, kFirst, kFirst> t4(ss, x[0], x[1]);
  const bool row_inside = (static_cast<uint32_t>(x[0]) < static_cast<uint32_t>(hs.n[0])) &
                          (static_cast<uint32_t>(x[1]) < static_cast<uint32_t>(hs.n[1]));
  uint32_t lanes = row_inside ? static_cast<uint32_t>(hs.n[2]) : 0u;
  lanes = t1.bound < lanes ? t1.bound : lanes;
  lanes = t2.bound < lanes ? t2.bound : lanes;
  lanes = t3.bound < lanes ? t3.bound : lanes;
  lanes = t4.bound < lanes ? t4.bound : lanes;
  if (z_thread_below(lanes)) {
    const uint32_t k = static_cast<uint32_t>(x[2]);
    const uint64_t h = element_at(hs, x);
    float acc = adj_h_post[h];
    acc = t1.add(acc, kFirstPositive, k, fs.n[2], adj_first_post, first_curl, inv_second);
    acc = t2.add(acc, !kFirstPositive, k, fs.n[2], adj_first_post, first_curl, inv_second);
    acc = t3.add(acc, !kFirstPositive, k, ss.n[2], adj_second_post, second_curl, inv_first);
    acc = t4.add(acc, kFirstPositive, k, ss.n[2], adj_second_post, second_curl, inv_first);
    adj_h_mid[h] = acc;
    return;
  }
  // The nodes past a row's lanes, and the rows a term leaves out: each sample tested.
  if (outside_signed(hs, x)) return;
  const uint64_t h = element_at(hs, x);
  float acc = adj_h_post[h];
  acc = electric_to_h_term<kFirst, kSecond>(acc, kFirstPositive, fs, x, adj_first_post, first_curl,
                                            inv_second);
  x[kSecond] += 1;
  acc = electric_to_h_term<kFirst, kSecond>(acc, !kFirstPositive, fs, x, adj_first_post, first_curl,
                                            inv_second);
  x[kSecond] -= 1;
  acc = electric_to_h_term<kSecond, kFirst>(acc, !kFirstPositive, ss, x, adj_second_post,
                                            second_curl, inv_first);
  x[kFirst] += 1;
  acc = electric_to_h_term<kSecond, kFirst>(acc, kFirstPositive, ss, x, adj_second_post,
                                            second_curl, inv_first);
  x[kFirst] -= 1;
  adj_h_mid[h] = acc;
}

// Argument names of the standard E-to-H transpose of each H component, in schema order.
struct electric_to_h_names {
  const char* mid;
  const char* post;
  const char* first_post;
  const char* second_post;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first;
  const char* inv_second;
};

constexpr electric_to_h_names kElectricToHNames[3] = {
    {"adj_hx_mid", "adj_hx_post", "adj_ey_post", "adj_ez_post", "ey_curl", "ez_curl", "inv_dy",
     "inv_dz"},
    {"adj_hy_mid", "adj_hy_post", "adj_ex_post", "adj_ez_post", "ex_curl", "ez_curl", "inv_dx",
     "inv_dz"},
    {"adj_hz_mid", "adj_hz_post", "adj_ex_post", "adj_ey_post", "ex_curl", "ey_curl", "inv_dx",
     "inv_dy"},
};

// Checks and launch of the E-to-H transpose of H component C. The first partner is the E
// component of the lower other axis, differenced along the higher one; `inv_first` and
// `inv_second` are the spacing vectors of the lower and higher other axes.
template <int C>
void launch_reverse_electric_to_h_standard(
    torch::stable::Tensor adj_h_mid, const torch::stable::Tensor& adj_h_post,
    const torch::stable::Tensor& adj_first_post, const torch::stable::Tensor& adj_second_post,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const torch::stable::Tensor& inv_first, const torch::stable::Tensor& inv_second) {
  const auto& names = kElectricToHNames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(adj_h_mid, names.mid);
  check_matching_field(adj_h_mid, adj_h_post, names.post);
  check_field(adj_first_post, names.first_post);
  check_matching_field(adj_first_post, first_curl, names.first_curl);
  check_field(adj_second_post, names.second_post);
  check_matching_field(adj_second_post, second_curl, names.second_curl);
  check_spacing_vector(adj_second_post, inv_first, kFirst, names.inv_first);
  check_spacing_vector(adj_first_post, inv_second, kSecond, names.inv_second);
  fdtd_device_guard guard(adj_h_mid.get_device_index());
  const Shape3D hs = shape3d_of(adj_h_mid);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(adj_h_mid.size(0), adj_h_mid.size(1), adj_h_mid.size(2), block);
  launch_kernel<reverse_electric_to_h_standard_kernel<C>>(
      grid, block, 0, stream, hs, shape3d_of(adj_first_post), shape3d_of(adj_second_post),
      out_f32(adj_h_mid), in_f32(adj_h_post), in_f32(adj_first_post), in_f32(adj_second_post),
      in_f32(first_curl), in_f32(second_curl), in_f32(inv_first), in_f32(inv_second));
}

}  // namespace

void reverse_electric_adjoint_to_hx_standard_cuda(
    torch::stable::Tensor adj_hx_mid, const torch::stable::Tensor& adj_hx_post,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz) {
  launch_reverse_electric_to_h_standard<0>(adj_hx_mid, adj_hx_post, adj_ey_post, adj_ez_post,
                                           ey_curl, ez_curl, inv_dy, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hy_standard_cuda(
    torch::stable::Tensor adj_hy_mid, const torch::stable::Tensor& adj_hy_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz) {
  launch_reverse_electric_to_h_standard<1>(adj_hy_mid, adj_hy_post, adj_ex_post, adj_ez_post,
                                           ex_curl, ez_curl, inv_dx, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hz_standard_cuda(
    torch::stable::Tensor adj_hz_mid, const torch::stable::Tensor& adj_hz_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ey_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy) {
  launch_reverse_electric_to_h_standard<2>(adj_hz_mid, adj_hz_post, adj_ex_post, adj_ey_post,
                                           ex_curl, ey_curl, inv_dx, inv_dy);
  check_kernel_launch();
}

namespace {

// Zeroed (4) wins over held (0 or 1) on the faces the node lies on.
struct FaceClass {
  bool zeroed = false;
  bool held = false;
  __device__ __forceinline__ void apply(int32_t code) {
    if (code == kZeroed) {
      zeroed = true;
    } else if (holds_face(code)) {
      held = true;
    }
  }
};

// H[m] - H[m - 1] of a partner along Axis at the E node x; a difference that would need a
// sample outside the partner is taken as zero (no read outside the tensor).
template <int Axis>
__device__ __forceinline__ float magnetic_difference(const Shape3D& ps, int32_t (&x)[3],
                                                     const float* __restrict__ h) {
  if (!inside(ps, x)) return 0.0f;
  const float upper = h[element_at(ps, x)];
  x[Axis] -= 1;
  const bool lower_inside = inside(ps, x);
  const float lower = lower_inside ? h[element_at(ps, x)] : 0.0f;
  x[Axis] += 1;
  return lower_inside ? upper - lower : 0.0f;
}

// One H-partner term of the H-to-E transpose at partner element x: a positive term is fused,
// a negative one subtracts the rounded product. Elements outside the partner contribute
// nothing.
__device__ __forceinline__ float magnetic_to_e_term(float acc, bool positive, const Shape3D& ps,
                                                    const int32_t (&x)[3], int axis,
                                                    const float* __restrict__ adj,
                                                    const float* __restrict__ h_curl,
                                                    const float* __restrict__ inv_h) {
  if (!inside(ps, x)) return acc;
  const uint64_t e = element_at(ps, x);
  const float w = h_curl[e] * inv_h[x[axis]];
  return positive ? fmaf(w, adj[e], acc) : acc - w * adj[e];
}

// The four H-update transpose terms of an E node, for one or two halves of a complex adjoint.
template <int C>
__device__ __forceinline__ void add_magnetic_update_terms(
    float& acc, int32_t (&x)[3], const Shape3D& fs, const Shape3D& ss,
    const float* __restrict__ adj_first, const float* __restrict__ adj_second,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first_h, const float* __restrict__ inv_second_h) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  acc =
      magnetic_to_e_term(acc, kFirstPositive, fs, x, kSecond, adj_first, first_curl, inv_second_h);
  x[kSecond] -= 1;
  acc =
      magnetic_to_e_term(acc, !kFirstPositive, fs, x, kSecond, adj_first, first_curl, inv_second_h);
  x[kSecond] += 1;
  acc =
      magnetic_to_e_term(acc, !kFirstPositive, ss, x, kFirst, adj_second, second_curl, inv_first_h);
  x[kFirst] -= 1;
  acc =
      magnetic_to_e_term(acc, kFirstPositive, ss, x, kFirst, adj_second, second_curl, inv_first_h);
  x[kFirst] += 1;
}

// One H sample of a block row's lanes in the H-to-E transpose: partner ps at the E node, or
// at the node less one along Shift (-1: none). Taken once per row, before the z test: the
// sample row's indices and offset, and the bound on z below which the sample of every lane
// lies inside the partner, or (less one along z) before it only at k = 0, where it is
// read clamped to the row's first element and left out (Note [Host vector lanes]).
template <int Shift>
struct MagneticLaneSample {
  uint32_t p[2];
  uint64_t row = 0;
  uint32_t bound = 0;

  __device__ __forceinline__ MagneticLaneSample(const Shape3D& ps, int32_t i, int32_t j) {
    p[0] = static_cast<uint32_t>(i) - (Shift == 0 ? 1u : 0u);
    p[1] = static_cast<uint32_t>(j) - (Shift == 1 ? 1u : 0u);
    const uint32_t n2 = static_cast<uint32_t>(ps.n[2]);
    const bool row_inside =
        (p[0] < static_cast<uint32_t>(ps.n[0])) & (p[1] < static_cast<uint32_t>(ps.n[1]));
    bound = row_inside ? (Shift == 2 ? (n2 > 0u ? n2 + 1u : 0u) : n2) : 0u;
    row = (static_cast<uint64_t>(p[0]) * static_cast<uint32_t>(ps.n[1]) + p[1]) * n2;
  }

  // Whether the sample of lane k (below bound) lies inside the partner.
  __device__ __forceinline__ bool inside(uint32_t k) const { return Shift != 2 || k >= 1u; }
  // Its index along axis a, clamped to 0 along z where it lies before the row.
  __device__ __forceinline__ uint32_t index(int a, uint32_t k) const {
    if (a != 2) return p[a];
    return Shift == 2 ? (k >= 1u ? k - 1u : 0u) : k;
  }
  __device__ __forceinline__ uint64_t element(uint32_t k) const { return row + index(2, k); }
};

// One H-partner term of the lanes (magnetic_to_e_term for a sample known inside its partner
// but for `taken`): the spacing entry is read at the sample's index along `axis`.
template <int Shift>
__device__ __forceinline__ float magnetic_to_e_lane_term(float acc, bool positive,
                                                         const MagneticLaneSample<Shift>& sample,
                                                         uint32_t k, int axis,
                                                         const float* __restrict__ adj,
                                                         const float* __restrict__ h_curl,
                                                         const float* __restrict__ inv_h) {
  const uint64_t e = sample.element(k);
  const float w = h_curl[e] * inv_h[sample.index(axis, k)];
  const float term = positive ? fmaf(w, adj[e], acc) : acc - w * adj[e];
  return sample.inside(k) ? term : acc;
}

template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_magnetic_to_e_standard_kernel(
    Shape3D es, Shape3D fs, Shape3D ss, float* adj_e_prev, float* grad_eps,
    const float* __restrict__ adj_e_post, const float* __restrict__ adj_first_mid,
    const float* __restrict__ adj_second_mid, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid, const float* __restrict__ second_mid,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first_e, const float* __restrict__ inv_second_e,
    const float* __restrict__ inv_first_h, const float* __restrict__ inv_second_h,
    int32_t first_low, int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  int32_t x[3];
  thread_node(x);
  // The row's samples and face class, then its lanes: every z below every sample's bound
  // (Note [Host vector lanes]).
  const MagneticLaneSample<-1> first_upper(fs, x[0], x[1]);
  const MagneticLaneSample<kSecond> first_lower(fs, x[0], x[1]);
  const MagneticLaneSample<-1> second_upper(ss, x[0], x[1]);
  const MagneticLaneSample<kFirst> second_lower(ss, x[0], x[1]);
  const bool row_inside = (static_cast<uint32_t>(x[0]) < static_cast<uint32_t>(es.n[0])) &
                          (static_cast<uint32_t>(x[1]) < static_cast<uint32_t>(es.n[1]));
  uint32_t lanes = row_inside ? static_cast<uint32_t>(es.n[2]) : 0u;
  lanes = first_upper.bound < lanes ? first_upper.bound : lanes;
  lanes = first_lower.bound < lanes ? first_lower.bound : lanes;
  lanes = second_upper.bound < lanes ? second_upper.bound : lanes;
  lanes = second_lower.bound < lanes ? second_lower.bound : lanes;
  if (z_thread_below(lanes)) {
    const uint32_t k = static_cast<uint32_t>(x[2]);
    FaceClass face;
    if (x[kFirst] == 0) face.apply(first_low);
    if (x[kFirst] == es.n[kFirst] - 1) face.apply(first_high);
    if (x[kSecond] == 0) face.apply(second_low);
    if (x[kSecond] == es.n[kSecond] - 1) face.apply(second_high);
    const uint64_t e = element_at(es, x);
    float acc;
    float grad = 0.0f;
    if (face.zeroed) {
      acc = 0.0f;
    } else if (face.held) {
      acc = adj_e_post[e];
    } else {
      const float first_upper_h = first_mid[first_upper.element(k)];
      const float first_lower_h = first_mid[first_lower.element(k)];
      const float first_difference = first_lower.inside(k) ? first_upper_h - first_lower_h : 0.0f;
      const float second_upper_h = second_mid[second_upper.element(k)];
      const float second_lower_h = second_mid[second_lower.element(k)];
      const float second_difference =
          second_lower.inside(k) ? second_upper_h - second_lower_h : 0.0f;
      const float first_term = first_difference * inv_second_e[x[kSecond]];
      const float second_term = second_difference * inv_first_e[x[kFirst]];
      const float curl_h = kFirstPositive ? second_term - first_term : first_term - second_term;
      const float post = adj_e_post[e];
      acc = post * decay[e];
      grad = (curl_h * (curl[e] * (-post))) / eps[e];
    }
    acc = magnetic_to_e_lane_term(acc, kFirstPositive, first_upper, k, kSecond, adj_first_mid,
                                  first_curl, inv_second_h);
    acc = magnetic_to_e_lane_term(acc, !kFirstPositive, first_lower, k, kSecond, adj_first_mid,
                                  first_curl, inv_second_h);
    acc = magnetic_to_e_lane_term(acc, !kFirstPositive, second_upper, k, kFirst, adj_second_mid,
                                  second_curl, inv_first_h);
    acc = magnetic_to_e_lane_term(acc, kFirstPositive, second_lower, k, kFirst, adj_second_mid,
                                  second_curl, inv_first_h);
    adj_e_prev[e] = acc;
    grad_eps[e] = grad;
    return;
  }
  // The nodes past a row's lanes, and the rows a sample leaves out: each sample tested.
  if (outside_unsigned(es, x)) return;
  FaceClass face;
  if (x[kFirst] == 0) face.apply(first_low);
  if (x[kFirst] == es.n[kFirst] - 1) face.apply(first_high);
  if (x[kSecond] == 0) face.apply(second_low);
  if (x[kSecond] == es.n[kSecond] - 1) face.apply(second_high);
  const uint64_t e = element_at(es, x);
  float acc;
  float grad = 0.0f;
  if (face.zeroed) {
    acc = 0.0f;
  } else if (face.held) {
    acc = adj_e_post[e];
  } else {
    const float first_term =
        magnetic_difference<kSecond>(fs, x, first_mid) * inv_second_e[x[kSecond]];
    const float second_term =
        magnetic_difference<kFirst>(ss, x, second_mid) * inv_first_e[x[kFirst]];
    const float curl_h = kFirstPositive ? second_term - first_term : first_term - second_term;
    const float post = adj_e_post[e];
    acc = post * decay[e];
    grad = (curl_h * (curl[e] * (-post))) / eps[e];
  }
  add_magnetic_update_terms<C>(acc, x, fs, ss, adj_first_mid, adj_second_mid, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  adj_e_prev[e] = acc;
  grad_eps[e] = grad;
}

// The reverse step drops the H difference across a face that it neither holds nor zeroes;
// that is the transpose of a dropped-difference face only, so the periodic (2) and mirrored
// (5) faces, whose forward differences wrap or mirror H, are rejected. The code is tested as
// the kernel receives it, narrowed to 32 bits.
void check_transposed_face_code(int64_t code, const char* name) {
  const int32_t narrowed = i32(code);
  FDTD_CHECK(narrowed != kPeriodic && narrowed != kMirrored, name,
             " must not be 2 (periodic) or 5 (mirrored): the reverse step has no transpose of"
             " those faces");
}

// Schema names of the low and high face codes of each axis.
constexpr const char* kFaceCodeNames[3][2] = {
    {"x_low_mode", "x_high_mode"}, {"y_low_mode", "y_high_mode"}, {"z_low_mode", "z_high_mode"}};

// The four face codes of a component's two derivative axes (lower axis first) and their names.
struct transposed_faces {
  int64_t codes[4];
  const char* names[4];
};

// Face codes of the first and second derivative axes, named after those axes.
transposed_faces axis_faces(int first_axis, int second_axis, int64_t first_low, int64_t first_high,
                            int64_t second_low, int64_t second_high) {
  return {{first_low, first_high, second_low, second_high},
          {kFaceCodeNames[first_axis][0], kFaceCodeNames[first_axis][1],
           kFaceCodeNames[second_axis][0], kFaceCodeNames[second_axis][1]}};
}

// Rejects the first face, in schema order, whose code the reverse step cannot transpose.
void check_transposed_faces(const transposed_faces& faces) {
  for (int f = 0; f < 4; ++f) check_transposed_face_code(faces.codes[f], faces.names[f]);
}

// Argument names of the standard H-to-E transpose of each E component, in schema order.
struct magnetic_to_e_names {
  const char* prev;
  const char* grad_eps;
  const char* post;
  const char* adj_first_mid;
  const char* adj_second_mid;
  const char* decay;
  const char* curl;
  const char* eps;
  const char* first_mid;
  const char* second_mid;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first_e;
  const char* inv_second_e;
  const char* inv_first_h;
  const char* inv_second_h;
};

constexpr magnetic_to_e_names kMagneticToENames[3] = {
    {"adj_ex_prev", "grad_eps_ex", "adj_ex_post", "adj_hy_mid", "adj_hz_mid", "ex_decay", "ex_curl",
     "eps_ex", "hy_mid", "hz_mid", "hy_curl", "hz_curl", "inv_dy_e", "inv_dz_e", "inv_dy_h",
     "inv_dz_h"},
    {"adj_ey_prev", "grad_eps_ey", "adj_ey_post", "adj_hx_mid", "adj_hz_mid", "ey_decay", "ey_curl",
     "eps_ey", "hx_mid", "hz_mid", "hx_curl", "hz_curl", "inv_dx_e", "inv_dz_e", "inv_dx_h",
     "inv_dz_h"},
    {"adj_ez_prev", "grad_eps_ez", "adj_ez_post", "adj_hx_mid", "adj_hy_mid", "ez_decay", "ez_curl",
     "eps_ez", "hx_mid", "hy_mid", "hx_curl", "hy_curl", "inv_dx_e", "inv_dy_e", "inv_dx_h",
     "inv_dy_h"},
};

// Checks and launch of the H-to-E transpose of E component C (partners as above).
template <int C>
void launch_reverse_magnetic_to_e_standard(
    torch::stable::Tensor adj_e_prev, torch::stable::Tensor grad_eps,
    const torch::stable::Tensor& adj_e_post, const torch::stable::Tensor& adj_first_mid,
    const torch::stable::Tensor& adj_second_mid, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& first_mid, const torch::stable::Tensor& second_mid,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const torch::stable::Tensor& inv_first_e, const torch::stable::Tensor& inv_second_e,
    const torch::stable::Tensor& inv_first_h, const torch::stable::Tensor& inv_second_h,
    int64_t first_low, int64_t first_high, int64_t second_low, int64_t second_high) {
  const auto& names = kMagneticToENames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(adj_e_prev, names.prev);
  check_matching_field(adj_e_prev, grad_eps, names.grad_eps);
  check_matching_field(adj_e_prev, adj_e_post, names.post);
  check_matching_field(adj_e_prev, decay, names.decay);
  check_matching_field(adj_e_prev, curl, names.curl);
  check_matching_field(adj_e_prev, eps, names.eps);
  check_field(adj_first_mid, names.adj_first_mid);
  check_matching_field(adj_first_mid, first_mid, names.first_mid);
  check_matching_field(adj_first_mid, first_curl, names.first_curl);
  check_field(adj_second_mid, names.adj_second_mid);
  check_matching_field(adj_second_mid, second_mid, names.second_mid);
  check_matching_field(adj_second_mid, second_curl, names.second_curl);
  check_spacing_vector(adj_e_prev, inv_first_e, kFirst, names.inv_first_e);
  check_spacing_vector(adj_e_prev, inv_second_e, kSecond, names.inv_second_e);
  check_spacing_vector(adj_second_mid, inv_first_h, kFirst, names.inv_first_h);
  check_spacing_vector(adj_first_mid, inv_second_h, kSecond, names.inv_second_h);
  check_transposed_faces(
      axis_faces(kFirst, kSecond, first_low, first_high, second_low, second_high));
  fdtd_device_guard guard(adj_e_prev.get_device_index());
  const Shape3D es = shape3d_of(adj_e_prev);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(adj_e_prev.size(0), adj_e_prev.size(1), adj_e_prev.size(2), block);
  launch_kernel<reverse_magnetic_to_e_standard_kernel<C>>(
      grid, block, 0, stream, es, shape3d_of(adj_first_mid), shape3d_of(adj_second_mid),
      out_f32(adj_e_prev), out_f32(grad_eps), in_f32(adj_e_post), in_f32(adj_first_mid),
      in_f32(adj_second_mid), in_f32(decay), in_f32(curl), in_f32(eps), in_f32(first_mid),
      in_f32(second_mid), in_f32(first_curl), in_f32(second_curl), in_f32(inv_first_e),
      in_f32(inv_second_e), in_f32(inv_first_h), in_f32(inv_second_h), i32(first_low),
      i32(first_high), i32(second_low), i32(second_high));
}

}  // namespace

void reverse_magnetic_adjoint_to_ex_standard_cuda(
    torch::stable::Tensor adj_ex_prev, torch::stable::Tensor grad_eps_ex,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_hy_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h,
    int64_t y_low_mode, int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_magnetic_to_e_standard<0>(adj_ex_prev, grad_eps_ex, adj_ex_post, adj_hy_mid,
                                           adj_hz_mid, ex_decay, ex_curl, eps_ex, hy_mid, hz_mid,
                                           hy_curl, hz_curl, inv_dy_e, inv_dz_e, inv_dy_h, inv_dz_h,
                                           y_low_mode, y_high_mode, z_low_mode, z_high_mode);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ey_standard_cuda(
    torch::stable::Tensor adj_ey_prev, torch::stable::Tensor grad_eps_ey,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_magnetic_to_e_standard<1>(adj_ey_prev, grad_eps_ey, adj_ey_post, adj_hx_mid,
                                           adj_hz_mid, ey_decay, ey_curl, eps_ey, hx_mid, hz_mid,
                                           hx_curl, hz_curl, inv_dx_e, inv_dz_e, inv_dx_h, inv_dz_h,
                                           x_low_mode, x_high_mode, z_low_mode, z_high_mode);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ez_standard_cuda(
    torch::stable::Tensor adj_ez_prev, torch::stable::Tensor grad_eps_ez,
    const torch::stable::Tensor& adj_ez_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hy_mid, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_magnetic_to_e_standard<2>(adj_ez_prev, grad_eps_ez, adj_ez_post, adj_hx_mid,
                                           adj_hy_mid, ez_decay, ez_curl, eps_ez, hx_mid, hy_mid,
                                           hx_curl, hy_curl, inv_dx_e, inv_dy_e, inv_dx_h, inv_dy_h,
                                           x_low_mode, x_high_mode, y_low_mode, y_high_mode);
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Bloch curl transposes: reverse_electric_adjoint_to_h{x,y,z}_bloch,
// reverse_magnetic_adjoint_to_e{x,y,z}_bloch
// ---------------------------------------------------------------------------------------

namespace {

// p * z and conj(p) * z for a phase pair p = (c, s).
__device__ __forceinline__ Complex32 phase_times(float c, float s, Complex32 z) {
  return {c * z.re - s * z.im, fmaf(s, z.re, c * z.im)};
}

__device__ __forceinline__ Complex32 conj_phase_times(float c, float s, Complex32 z) {
  return {fmaf(c, z.re, s * z.im), c * z.im - s * z.re};
}

// S = fma(x, y, S) per half, y real.
__device__ __forceinline__ void fused_add(Complex32& sum, Complex32 x, float y) {
  sum.re = fmaf(x.re, y, sum.re);
  sum.im = fmaf(x.im, y, sum.im);
}

__device__ __forceinline__ void fused_sub(Complex32& sum, Complex32 x, float y) {
  sum.re = fmaf(-x.re, y, sum.re);
  sum.im = fmaf(-x.im, y, sum.im);
}

// The curl-scaled adjoint of an E partner at index q along Axis, with the curl coefficient
// negated first when `negate` is set.
template <int Axis>
__device__ __forceinline__ Complex32 scaled_partner(const Shape3D& ps, int32_t (&x)[3], int32_t q,
                                                    bool negate, const float* __restrict__ re,
                                                    const float* __restrict__ im,
                                                    const float* __restrict__ curl) {
  const int32_t saved = x[Axis];
  x[Axis] = q;
  const uint64_t e = element_at(ps, x);
  x[Axis] = saved;
  const float w = negate ? -curl[e] : curl[e];
  return {w * re[e], w * im[e]};
}

// One E partner's share of the Bloch E-to-H transpose at the H element x, including the
// conjugate-phase images of the wrapped ghost H values.
template <int Axis>
__device__ __forceinline__ Complex32
bloch_partner_sum(bool positive, const Shape3D& ps, int32_t (&x)[3], const float* __restrict__ re,
                  const float* __restrict__ im, const float* __restrict__ curl,
                  const float* __restrict__ inv, float pc, float psn) {
  const int32_t m = x[Axis];
  const int32_t n = ps.n[Axis];
  Complex32 sum{0.0f, 0.0f};
  if (m >= 1) {
    const Complex32 a = scaled_partner<Axis>(ps, x, m, false, re, im, curl);
    positive ? fused_add(sum, a, inv[m]) : fused_sub(sum, a, inv[m]);
  }
  if (m + 1 <= n - 2) {
    const Complex32 a = scaled_partner<Axis>(ps, x, m + 1, false, re, im, curl);
    positive ? fused_sub(sum, a, inv[m + 1]) : fused_add(sum, a, inv[m + 1]);
  }
  if (m == 0) {
    const Complex32 a = scaled_partner<Axis>(ps, x, 0, false, re, im, curl);
    positive ? fused_add(sum, a, inv[0]) : fused_sub(sum, a, inv[0]);
    const Complex32 last = scaled_partner<Axis>(ps, x, n - 1, !positive, re, im, curl);
    const Complex32 z = conj_phase_times(pc, psn, last);
    sum.re = fmaf(inv[n - 1], z.re, sum.re);
    sum.im = fmaf(inv[n - 1], z.im, sum.im);
  }
  if (m == n - 2) {
    const Complex32 first = scaled_partner<Axis>(ps, x, 0, !positive, re, im, curl);
    fused_sub(sum, phase_times(pc, psn, first), inv[0]);
    const Complex32 a = scaled_partner<Axis>(ps, x, n - 1, false, re, im, curl);
    positive ? fused_sub(sum, a, inv[n - 1]) : fused_add(sum, a, inv[n - 1]);
  }
  return sum;
}

template <int C>
__global__ void reverse_electric_to_h_bloch_kernel(
    Shape3D hs, Shape3D fs, Shape3D ss, float* adj_h_mid_re, float* adj_h_mid_im,
    const float* __restrict__ adj_h_post_re, const float* __restrict__ adj_h_post_im,
    const float* __restrict__ first_re, const float* __restrict__ first_im,
    const float* __restrict__ second_re, const float* __restrict__ second_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  int32_t x[3];
  thread_node(x);
  if (outside_unsigned(hs, x)) return;
  const uint64_t h = element_at(hs, x);
  const Complex32 s1 = bloch_partner_sum<kSecond>(kFirstPositive, fs, x, first_re, first_im,
                                                  first_curl, inv_second, second_cos, second_sin);
  const Complex32 s2 = bloch_partner_sum<kFirst>(!kFirstPositive, ss, x, second_re, second_im,
                                                 second_curl, inv_first, first_cos, first_sin);
  adj_h_mid_re[h] = (adj_h_post_re[h] + s1.re) + s2.re;
  adj_h_mid_im[h] = (adj_h_post_im[h] + s1.im) + s2.im;
}

// Argument names of the Bloch E-to-H transpose of each H component, in schema order.
struct bloch_electric_to_h_names {
  const char* mid_real;
  const char* mid_imag;
  const char* post_real;
  const char* post_imag;
  const char* first_real;
  const char* first_imag;
  const char* second_real;
  const char* second_imag;
  const char* first_curl;
  const char* second_curl;
};

constexpr bloch_electric_to_h_names kBlochElectricToHNames[3] = {
    {"adj_hx_mid_real", "adj_hx_mid_imag", "adj_hx_post_real", "adj_hx_post_imag",
     "adj_ey_post_real", "adj_ey_post_imag", "adj_ez_post_real", "adj_ez_post_imag", "ey_curl",
     "ez_curl"},
    {"adj_hy_mid_real", "adj_hy_mid_imag", "adj_hy_post_real", "adj_hy_post_imag",
     "adj_ex_post_real", "adj_ex_post_imag", "adj_ez_post_real", "adj_ez_post_imag", "ex_curl",
     "ez_curl"},
    {"adj_hz_mid_real", "adj_hz_mid_imag", "adj_hz_post_real", "adj_hz_post_imag",
     "adj_ex_post_real", "adj_ex_post_imag", "adj_ey_post_real", "adj_ey_post_imag", "ex_curl",
     "ey_curl"},
};

// Tensor checks of the Bloch E-to-H transpose before its stencil tests.
void check_bloch_electric_to_h_groups(
    const torch::stable::Tensor& mid_re, const torch::stable::Tensor& mid_im,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& first_re, const torch::stable::Tensor& first_im,
    const torch::stable::Tensor& second_re, const torch::stable::Tensor& second_im,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const bloch_electric_to_h_names& names) {
  check_field(mid_re, names.mid_real);
  check_matching_field(mid_re, mid_im, names.mid_imag);
  check_matching_field(mid_re, post_re, names.post_real);
  check_matching_field(mid_re, post_im, names.post_imag);
  check_field(first_re, names.first_real);
  check_matching_field(first_re, first_im, names.first_imag);
  check_matching_field(first_re, first_curl, names.first_curl);
  check_field(second_re, names.second_real);
  check_matching_field(second_re, second_im, names.second_imag);
  check_matching_field(second_re, second_curl, names.second_curl);
}

// Whether `partner` has the sizes of `h` with one more along `axis`.
bool bloch_stencil_matches(const torch::stable::Tensor& h, const torch::stable::Tensor& partner,
                           int axis) {
  for (int a = 0; a < 3; ++a) {
    if (partner.size(a) != h.size(a) + (a == axis ? 1 : 0)) return false;
  }
  return true;
}

template <int C>
void launch_reverse_electric_to_h_bloch(
    torch::stable::Tensor mid_re, torch::stable::Tensor mid_im,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& first_re, const torch::stable::Tensor& first_im,
    const torch::stable::Tensor& second_re, const torch::stable::Tensor& second_im,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    double first_cos, double first_sin, double second_cos, double second_sin,
    const torch::stable::Tensor& inv_first, const torch::stable::Tensor& inv_second) {
  fdtd_device_guard guard(mid_re.get_device_index());
  const Shape3D hs = shape3d_of(mid_re);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(mid_re.size(0), mid_re.size(1), mid_re.size(2), block);
  // The first partner wraps along the higher axis, the second along the lower one.
  launch_kernel<reverse_electric_to_h_bloch_kernel<C>>(
      grid, block, 0, stream, hs, shape3d_of(first_re), shape3d_of(second_re), out_f32(mid_re),
      out_f32(mid_im), in_f32(post_re), in_f32(post_im), in_f32(first_re), in_f32(first_im),
      in_f32(second_re), in_f32(second_im), in_f32(first_curl), in_f32(second_curl), f32(first_cos),
      f32(first_sin), f32(second_cos), f32(second_sin), in_f32(inv_first), in_f32(inv_second));
}

}  // namespace

void reverse_electric_adjoint_to_hx_bloch_cuda(
    torch::stable::Tensor adj_hx_mid_real, torch::stable::Tensor adj_hx_mid_imag,
    const torch::stable::Tensor& adj_hx_post_real, const torch::stable::Tensor& adj_hx_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dy,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_electric_to_h_groups(adj_hx_mid_real, adj_hx_mid_imag, adj_hx_post_real,
                                   adj_hx_post_imag, adj_ey_post_real, adj_ey_post_imag,
                                   adj_ez_post_real, adj_ez_post_imag, ey_curl, ez_curl,
                                   kBlochElectricToHNames[0]);
  FDTD_CHECK(bloch_stencil_matches(adj_hx_mid_real, adj_ey_post_real, 2),
             "Ey adjoint shape must match Hx Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hx_mid_real, adj_ez_post_real, 1),
             "Ez adjoint shape must match Hx Bloch stencil");
  check_spacing_vector(adj_ez_post_real, inv_dy, 1, "inv_dy");
  check_spacing_vector(adj_ey_post_real, inv_dz, 2, "inv_dz");
  launch_reverse_electric_to_h_bloch<0>(
      adj_hx_mid_real, adj_hx_mid_imag, adj_hx_post_real, adj_hx_post_imag, adj_ey_post_real,
      adj_ey_post_imag, adj_ez_post_real, adj_ez_post_imag, ey_curl, ez_curl, phase_cos_y,
      phase_sin_y, phase_cos_z, phase_sin_z, inv_dy, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hy_bloch_cuda(
    torch::stable::Tensor adj_hy_mid_real, torch::stable::Tensor adj_hy_mid_imag,
    const torch::stable::Tensor& adj_hy_post_real, const torch::stable::Tensor& adj_hy_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ez_post_real, const torch::stable::Tensor& adj_ez_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_electric_to_h_groups(adj_hy_mid_real, adj_hy_mid_imag, adj_hy_post_real,
                                   adj_hy_post_imag, adj_ex_post_real, adj_ex_post_imag,
                                   adj_ez_post_real, adj_ez_post_imag, ex_curl, ez_curl,
                                   kBlochElectricToHNames[1]);
  FDTD_CHECK(bloch_stencil_matches(adj_hy_mid_real, adj_ex_post_real, 2),
             "Ex adjoint shape must match Hy Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hy_mid_real, adj_ez_post_real, 0),
             "Ez adjoint shape must match Hy Bloch stencil");
  check_spacing_vector(adj_ez_post_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(adj_ex_post_real, inv_dz, 2, "inv_dz");
  launch_reverse_electric_to_h_bloch<1>(
      adj_hy_mid_real, adj_hy_mid_imag, adj_hy_post_real, adj_hy_post_imag, adj_ex_post_real,
      adj_ex_post_imag, adj_ez_post_real, adj_ez_post_imag, ex_curl, ez_curl, phase_cos_x,
      phase_sin_x, phase_cos_z, phase_sin_z, inv_dx, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hz_bloch_cuda(
    torch::stable::Tensor adj_hz_mid_real, torch::stable::Tensor adj_hz_mid_imag,
    const torch::stable::Tensor& adj_hz_post_real, const torch::stable::Tensor& adj_hz_post_imag,
    const torch::stable::Tensor& adj_ex_post_real, const torch::stable::Tensor& adj_ex_post_imag,
    const torch::stable::Tensor& adj_ey_post_real, const torch::stable::Tensor& adj_ey_post_imag,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy) {
  check_bloch_electric_to_h_groups(adj_hz_mid_real, adj_hz_mid_imag, adj_hz_post_real,
                                   adj_hz_post_imag, adj_ex_post_real, adj_ex_post_imag,
                                   adj_ey_post_real, adj_ey_post_imag, ex_curl, ey_curl,
                                   kBlochElectricToHNames[2]);
  FDTD_CHECK(bloch_stencil_matches(adj_hz_mid_real, adj_ex_post_real, 1),
             "Ex adjoint shape must match Hz Bloch stencil");
  FDTD_CHECK(bloch_stencil_matches(adj_hz_mid_real, adj_ey_post_real, 0),
             "Ey adjoint shape must match Hz Bloch stencil");
  check_spacing_vector(adj_ey_post_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(adj_ex_post_real, inv_dy, 1, "inv_dy");
  launch_reverse_electric_to_h_bloch<2>(
      adj_hz_mid_real, adj_hz_mid_imag, adj_hz_post_real, adj_hz_post_imag, adj_ex_post_real,
      adj_ex_post_imag, adj_ey_post_real, adj_ey_post_imag, ex_curl, ey_curl, phase_cos_x,
      phase_sin_x, phase_cos_y, phase_sin_y, inv_dx, inv_dy);
  check_kernel_launch();
}

namespace {

// Bloch difference of a partner along Axis at E index m: the ghost samples wrap with the
// phase pair. A partner too small for the node contributes a zero difference.
template <int Axis>
__device__ __forceinline__ Complex32 bloch_magnetic_difference(const Shape3D& ps, int32_t (&x)[3],
                                                               const float* __restrict__ re,
                                                               const float* __restrict__ im,
                                                               float pc, float psn) {
  const int32_t m = x[Axis];
  const int32_t n = ps.n[Axis];
  const int32_t saved = m;
  x[Axis] = 0;
  const bool usable = n >= 1 && m <= n && inside(ps, x);
  if (!usable) {
    x[Axis] = saved;
    return {0.0f, 0.0f};
  }
  auto load = [&](int32_t q) {
    x[Axis] = q;
    const uint64_t e = element_at(ps, x);
    return Complex32{re[e], im[e]};
  };
  Complex32 d;
  if (m == 0) {
    const Complex32 first = load(0);
    const Complex32 ghost = conj_phase_times(pc, psn, load(n - 1));
    d = {first.re - ghost.re, first.im - ghost.im};
  } else if (m == n) {
    const Complex32 ghost = phase_times(pc, psn, load(0));
    const Complex32 last = load(n - 1);
    d = {ghost.re - last.re, ghost.im - last.im};
  } else {
    const Complex32 upper = load(m);
    const Complex32 lower = load(m - 1);
    d = {upper.re - lower.re, upper.im - lower.im};
  }
  x[Axis] = saved;
  return d;
}

template <int C>
__global__ void reverse_magnetic_to_e_bloch_kernel(
    Shape3D es, Shape3D fs, Shape3D ss, float* adj_e_prev_re, float* adj_e_prev_im, float* grad_eps,
    const float* __restrict__ adj_e_post_re, const float* __restrict__ adj_e_post_im,
    const float* __restrict__ adj_first_re, const float* __restrict__ adj_first_im,
    const float* __restrict__ adj_second_re, const float* __restrict__ adj_second_im,
    const float* __restrict__ decay, const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid_re, const float* __restrict__ first_mid_im,
    const float* __restrict__ second_mid_re, const float* __restrict__ second_mid_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first_e,
    const float* __restrict__ inv_second_e, const float* __restrict__ inv_first_h,
    const float* __restrict__ inv_second_h) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  int32_t x[3];
  thread_node(x);
  if (outside_unsigned(es, x)) return;
  const uint64_t e = element_at(es, x);
  const Complex32 d1 =
      bloch_magnetic_difference<kSecond>(fs, x, first_mid_re, first_mid_im, second_cos, second_sin);
  const Complex32 d2 =
      bloch_magnetic_difference<kFirst>(ss, x, second_mid_re, second_mid_im, first_cos, first_sin);
  const float inv_second_m = inv_second_e[x[kSecond]];
  const float inv_first_m = inv_first_e[x[kFirst]];
  const Complex32 t1{inv_second_m * d1.re, inv_second_m * d1.im};
  const Complex32 t2{inv_first_m * d2.re, inv_first_m * d2.im};
  const Complex32 curl_h = kFirstPositive ? Complex32{t2.re - t1.re, t2.im - t1.im}
                                          : Complex32{t1.re - t2.re, t1.im - t2.im};
  const float post_re = adj_e_post_re[e];
  const float post_im = adj_e_post_im[e];
  float acc_re = post_re * decay[e];
  float acc_im = post_im * decay[e];
  const float grad = (fmaf(post_re, curl_h.re, post_im * curl_h.im) * (-curl[e])) / eps[e];
  add_magnetic_update_terms<C>(acc_re, x, fs, ss, adj_first_re, adj_second_re, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  add_magnetic_update_terms<C>(acc_im, x, fs, ss, adj_first_im, adj_second_im, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  adj_e_prev_re[e] = acc_re;
  adj_e_prev_im[e] = acc_im;
  grad_eps[e] = grad;
}

// Argument names of the Bloch H-to-E transpose of each E component, in schema order (the
// phase scalars have none).
struct bloch_magnetic_to_e_names {
  const char* prev_real;
  const char* prev_imag;
  const char* grad_eps;
  const char* post_real;
  const char* post_imag;
  const char* adj_first_real;
  const char* adj_first_imag;
  const char* adj_second_real;
  const char* adj_second_imag;
  const char* decay;
  const char* curl;
  const char* eps;
  const char* first_real;
  const char* first_imag;
  const char* second_real;
  const char* second_imag;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first_e;
  const char* inv_second_e;
  const char* inv_first_h;
  const char* inv_second_h;
};

constexpr bloch_magnetic_to_e_names kBlochMagneticToENames[3] = {
    {"adj_ex_prev_real", "adj_ex_prev_imag", "grad_eps_ex",     "adj_ex_post_real",
     "adj_ex_post_imag", "adj_hy_mid_real",  "adj_hy_mid_imag", "adj_hz_mid_real",
     "adj_hz_mid_imag",  "ex_decay",         "ex_curl",         "eps_ex",
     "hy_mid_real",      "hy_mid_imag",      "hz_mid_real",     "hz_mid_imag",
     "hy_curl",          "hz_curl",          "inv_dy_e",        "inv_dz_e",
     "inv_dy_h",         "inv_dz_h"},
    {"adj_ey_prev_real", "adj_ey_prev_imag", "grad_eps_ey",     "adj_ey_post_real",
     "adj_ey_post_imag", "adj_hx_mid_real",  "adj_hx_mid_imag", "adj_hz_mid_real",
     "adj_hz_mid_imag",  "ey_decay",         "ey_curl",         "eps_ey",
     "hx_mid_real",      "hx_mid_imag",      "hz_mid_real",     "hz_mid_imag",
     "hx_curl",          "hz_curl",          "inv_dx_e",        "inv_dz_e",
     "inv_dx_h",         "inv_dz_h"},
    {"adj_ez_prev_real", "adj_ez_prev_imag", "grad_eps_ez",     "adj_ez_post_real",
     "adj_ez_post_imag", "adj_hx_mid_real",  "adj_hx_mid_imag", "adj_hy_mid_real",
     "adj_hy_mid_imag",  "ez_decay",         "ez_curl",         "eps_ez",
     "hx_mid_real",      "hx_mid_imag",      "hy_mid_real",     "hy_mid_imag",
     "hx_curl",          "hy_curl",          "inv_dx_e",        "inv_dy_e",
     "inv_dx_h",         "inv_dy_h"},
};

template <int C>
void launch_reverse_magnetic_to_e_bloch(
    torch::stable::Tensor prev_re, torch::stable::Tensor prev_im, torch::stable::Tensor grad_eps,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& adj_first_re, const torch::stable::Tensor& adj_first_im,
    const torch::stable::Tensor& adj_second_re, const torch::stable::Tensor& adj_second_im,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& first_re,
    const torch::stable::Tensor& first_im, const torch::stable::Tensor& second_re,
    const torch::stable::Tensor& second_im, const torch::stable::Tensor& first_curl,
    const torch::stable::Tensor& second_curl, double first_cos, double first_sin, double second_cos,
    double second_sin, const torch::stable::Tensor& inv_first_e,
    const torch::stable::Tensor& inv_second_e, const torch::stable::Tensor& inv_first_h,
    const torch::stable::Tensor& inv_second_h) {
  const auto& names = kBlochMagneticToENames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(prev_re, names.prev_real);
  check_matching_field(prev_re, prev_im, names.prev_imag);
  check_matching_field(prev_re, grad_eps, names.grad_eps);
  check_matching_field(prev_re, post_re, names.post_real);
  check_matching_field(prev_re, post_im, names.post_imag);
  check_matching_field(prev_re, decay, names.decay);
  check_matching_field(prev_re, curl, names.curl);
  check_matching_field(prev_re, eps, names.eps);
  check_field(first_re, names.first_real);
  check_matching_field(first_re, first_im, names.first_imag);
  check_matching_field(first_re, adj_first_re, names.adj_first_real);
  check_matching_field(first_re, adj_first_im, names.adj_first_imag);
  check_matching_field(first_re, first_curl, names.first_curl);
  check_field(second_re, names.second_real);
  check_matching_field(second_re, second_im, names.second_imag);
  check_matching_field(second_re, adj_second_re, names.adj_second_real);
  check_matching_field(second_re, adj_second_im, names.adj_second_imag);
  check_matching_field(second_re, second_curl, names.second_curl);
  check_spacing_vector(prev_re, inv_first_e, kFirst, names.inv_first_e);
  check_spacing_vector(prev_re, inv_second_e, kSecond, names.inv_second_e);
  check_spacing_vector(second_re, inv_first_h, kFirst, names.inv_first_h);
  check_spacing_vector(first_re, inv_second_h, kSecond, names.inv_second_h);
  fdtd_device_guard guard(prev_re.get_device_index());
  const Shape3D es = shape3d_of(prev_re);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(prev_re.size(0), prev_re.size(1), prev_re.size(2), block);
  launch_kernel<reverse_magnetic_to_e_bloch_kernel<C>>(
      grid, block, 0, stream, es, shape3d_of(first_re), shape3d_of(second_re), out_f32(prev_re),
      out_f32(prev_im), out_f32(grad_eps), in_f32(post_re), in_f32(post_im), in_f32(adj_first_re),
      in_f32(adj_first_im), in_f32(adj_second_re), in_f32(adj_second_im), in_f32(decay),
      in_f32(curl), in_f32(eps), in_f32(first_re), in_f32(first_im), in_f32(second_re),
      in_f32(second_im), in_f32(first_curl), in_f32(second_curl), f32(first_cos), f32(first_sin),
      f32(second_cos), f32(second_sin), in_f32(inv_first_e), in_f32(inv_second_e),
      in_f32(inv_first_h), in_f32(inv_second_h));
}

}  // namespace

void reverse_magnetic_adjoint_to_ex_bloch_cuda(
    torch::stable::Tensor adj_ex_prev_real, torch::stable::Tensor adj_ex_prev_imag,
    torch::stable::Tensor grad_eps_ex, const torch::stable::Tensor& adj_ex_post_real,
    const torch::stable::Tensor& adj_ex_post_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h) {
  launch_reverse_magnetic_to_e_bloch<0>(
      adj_ex_prev_real, adj_ex_prev_imag, grad_eps_ex, adj_ex_post_real, adj_ex_post_imag,
      adj_hy_mid_real, adj_hy_mid_imag, adj_hz_mid_real, adj_hz_mid_imag, ex_decay, ex_curl, eps_ex,
      hy_mid_real, hy_mid_imag, hz_mid_real, hz_mid_imag, hy_curl, hz_curl, phase_cos_y,
      phase_sin_y, phase_cos_z, phase_sin_z, inv_dy_e, inv_dz_e, inv_dy_h, inv_dz_h);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ey_bloch_cuda(
    torch::stable::Tensor adj_ey_prev_real, torch::stable::Tensor adj_ey_prev_imag,
    torch::stable::Tensor grad_eps_ey, const torch::stable::Tensor& adj_ey_post_real,
    const torch::stable::Tensor& adj_ey_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h) {
  launch_reverse_magnetic_to_e_bloch<1>(
      adj_ey_prev_real, adj_ey_prev_imag, grad_eps_ey, adj_ey_post_real, adj_ey_post_imag,
      adj_hx_mid_real, adj_hx_mid_imag, adj_hz_mid_real, adj_hz_mid_imag, ey_decay, ey_curl, eps_ey,
      hx_mid_real, hx_mid_imag, hz_mid_real, hz_mid_imag, hx_curl, hz_curl, phase_cos_x,
      phase_sin_x, phase_cos_z, phase_sin_z, inv_dx_e, inv_dz_e, inv_dx_h, inv_dz_h);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ez_bloch_cuda(
    torch::stable::Tensor adj_ez_prev_real, torch::stable::Tensor adj_ez_prev_imag,
    torch::stable::Tensor grad_eps_ez, const torch::stable::Tensor& adj_ez_post_real,
    const torch::stable::Tensor& adj_ez_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h) {
  launch_reverse_magnetic_to_e_bloch<2>(
      adj_ez_prev_real, adj_ez_prev_imag, grad_eps_ez, adj_ez_post_real, adj_ez_post_imag,
      adj_hx_mid_real, adj_hx_mid_imag, adj_hy_mid_real, adj_hy_mid_imag, ez_decay, ez_curl, eps_ez,
      hx_mid_real, hx_mid_imag, hy_mid_real, hy_mid_imag, hx_curl, hy_curl, phase_cos_x,
      phase_sin_x, phase_cos_y, phase_sin_y, inv_dx_e, inv_dy_e, inv_dx_h, inv_dy_h);
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Line-sampling adjoints: accumulate_tfsf_{scalar,line,interpolated}_sample_adjoint
// ---------------------------------------------------------------------------------------

namespace {

// Block-wide sum of x by warp shuffles and one shared slot per warp; the total is valid in
// thread 0. Every thread of the block must call it.
__device__ __forceinline__ float block_sum(float x, float* warp_sums) {
  const unsigned int tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned int lane = tid & 31u;
  const unsigned int warp = tid >> 5;
  for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
  if (lane == 0) warp_sums[warp] = x;
  __syncthreads();
  if (warp == 0) {
    const unsigned int warps = (blockDim.x * blockDim.y + 31u) >> 5;
    x = lane < warps ? warp_sums[lane] : 0.0f;
    for (unsigned int d = 16; d > 0; d >>= 1) x += __shfl_down_sync(0xffffffffu, x, d);
  }
  return x;
}

__global__ void accumulate_tfsf_scalar_sample_adjoint_kernel(
    int64_t n, int32_t /*size_1*/, int32_t /*size_2*/, int64_t sample_index, float scale,
    float* adj_aux, const float* __restrict__ adj_patch, const float* __restrict__ coeff) {
  __shared__ float warp_sums[32];
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const float x = t < n ? (scale * adj_patch[t]) * coeff[t] : 0.0f;
  const float total = block_sum(x, warp_sums);
  if (threadIdx.x == 0) atomicAdd(adj_aux + sample_index, total);
}

}  // namespace

void accumulate_tfsf_scalar_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                const torch::stable::Tensor& adj_field_patch,
                                                const torch::stable::Tensor& coeff_patch,
                                                int64_t sample_index, double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  FDTD_CHECK(0 <= sample_index && sample_index < adj_aux_field.numel(),
             "sample_index is out of range");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int64_t n = adj_field_patch.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_synchronising_kernel<accumulate_tfsf_scalar_sample_adjoint_kernel>(
      linear_grid(n, kWideLinearThreads), dim3(kWideLinearThreads, 1, 1), 0, stream, n,
      i32(adj_field_patch.size(1)), i32(adj_field_patch.size(2)), sample_index,
      f32(component_scale), out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch));
  check_kernel_launch();
}

namespace {

// One block per patch plane along Axis; rows are the lower other axis, columns the higher.
// A sample index outside [0, length) contributes nothing.
template <int Axis>
__global__ void accumulate_tfsf_line_sample_adjoint_kernel(
    int32_t n0, int32_t n1, int32_t n2, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const int32_t* __restrict__ sample_indices, int64_t length) {
  __shared__ float warp_sums[32];
  const int32_t sizes[3] = {n0, n1, n2};
  constexpr int row_axis = low_other_axis(Axis);
  constexpr int column_axis = high_other_axis(Axis);
  const int32_t s = static_cast<int32_t>(blockIdx.x);
  if (s >= sizes[Axis]) return;
  const int32_t rows = sizes[row_axis];
  const int32_t columns = sizes[column_axis];
  float x = 0.0f;
  for (int32_t r = static_cast<int32_t>(threadIdx.y); r < rows; r += 32) {
    for (int32_t c = static_cast<int32_t>(threadIdx.x); c < columns; c += 8) {
      int32_t cell[3];
      cell[Axis] = s;
      cell[row_axis] = r;
      cell[column_axis] = c;
      const uint64_t e =
          (static_cast<uint64_t>(static_cast<uint32_t>(cell[0])) * static_cast<uint32_t>(n1) +
           static_cast<uint32_t>(cell[1])) *
              static_cast<uint32_t>(n2) +
          static_cast<uint32_t>(cell[2]);
      x = fmaf(adj_patch[e], coeff[e], x);
    }
  }
  x = x * scale;
  const float total = block_sum(x, warp_sums);
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    const int32_t target = sample_indices[s];
    if (target >= 0 && target < length) atomicAdd(adj_aux + target, total);
  }
}

}  // namespace

void accumulate_tfsf_line_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                              const torch::stable::Tensor& adj_field_patch,
                                              const torch::stable::Tensor& coeff_patch,
                                              const torch::stable::Tensor& sample_indices,
                                              int64_t sample_axis_code, double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  check_int32_vector(sample_indices, "sample_indices");
  check_same_cuda_device(adj_aux_field, sample_indices, "sample_indices");
  FDTD_CHECK(static_cast<uint64_t>(sample_axis_code) <= 2u, "sample_axis_code must be in [0, 3)");
  FDTD_CHECK(sample_indices.numel() == adj_field_patch.size(sample_axis_code),
             "sample_indices length must match the selected patch axis");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int32_t n0 = i32(adj_field_patch.size(0));
  const int32_t n1 = i32(adj_field_patch.size(1));
  const int32_t n2 = i32(adj_field_patch.size(2));
  const int64_t length = adj_aux_field.numel();
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid(u32(adj_field_patch.size(sample_axis_code)), 1, 1);
  const dim3 block(kLineSampleBlockX, kLineSampleBlockY, 1);
  dispatch_axis(sample_axis_code, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_synchronising_kernel<accumulate_tfsf_line_sample_adjoint_kernel<kAxis>>(
        grid, block, 0, stream, n0, n1, n2, f32(component_scale), out_f32(adj_aux_field),
        in_f32(adj_field_patch), in_f32(coeff_patch), sample_indices.const_data_ptr<int32_t>(),
        length);
  });
  check_kernel_launch();
}

namespace {

__global__ void accumulate_tfsf_interpolated_sample_adjoint_kernel(
    int64_t n, int64_t length, float origin, float inv_ds, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const float* __restrict__ positions) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n || length < 1) return;
  int64_t i0, i1;
  float frac;
  incident_nodes<int64_t>(positions[t], origin, inv_ds, length, i0, i1, frac);
  const float v = (scale * adj_patch[t]) * coeff[t];
  atomicAdd(adj_aux + i0, v * (1.0f - frac));
  if (i0 != length - 1) atomicAdd(adj_aux + i1, v * frac);
}

// Adds `value` at `target` for the lanes of `mask` (all of which call it), one atomic per
// group of lanes that share a target when neighbouring lanes share one.
__device__ __forceinline__ void warp_aggregated_add(float* base, int32_t target, float value,
                                                    unsigned int mask) {
  const unsigned int lane = threadIdx.x & 31u;
  const int32_t left = __shfl_up_sync(mask, target, 1);
  const int32_t right = __shfl_down_sync(mask, target, 1);
  const bool left_same = lane > 0 && ((mask >> (lane - 1)) & 1u) && left == target;
  const bool right_same = lane < 31 && ((mask >> (lane + 1)) & 1u) && right == target;
  if (!__any_sync(mask, left_same || right_same)) {
    atomicAdd(base + target, value);
    return;
  }
  const unsigned int group = __match_any_sync(mask, target);
  const unsigned int leader = static_cast<unsigned int>(__ffs(static_cast<int>(group)) - 1);
  if (group == (1u << lane)) {
    atomicAdd(base + target, value);
    return;
  }
  // A shuffle tree collects every lane only when the active lanes have no gaps below the top.
  if (group == mask && (mask & (mask + 1u)) == 0u) {
    float v = value;
    for (unsigned int d = 16; d > 0; d >>= 1) {
      const float other = __shfl_down_sync(mask, v, d);
      if (lane + d < 32 && ((mask >> (lane + d)) & 1u)) v += other;
    }
    if (lane == leader) atomicAdd(base + target, v);
    return;
  }
  float sum = 0.0f;
  for (unsigned int g = group; g != 0; g &= g - 1u) {
    sum += __shfl_sync(group, value, __ffs(static_cast<int>(g)) - 1);
  }
  if (lane == leader) atomicAdd(base + target, sum);
}

__global__ void accumulate_tfsf_interpolated_sample_adjoint_warp_kernel(
    int64_t n, int32_t length, float origin, float inv_ds, float scale, float* adj_aux,
    const float* __restrict__ adj_patch, const float* __restrict__ coeff,
    const float* __restrict__ positions) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n || length < 1) return;
  int32_t i0, i1;
  float frac;
  incident_nodes<int32_t>(positions[t], origin, inv_ds, length, i0, i1, frac);
  const float v = (scale * adj_patch[t]) * coeff[t];
  const unsigned int active = __activemask();
  warp_aggregated_add(adj_aux, i0, v * (1.0f - frac), active);
  const bool upper = i0 != length - 1;
  const unsigned int upper_mask = __ballot_sync(active, upper);
  if (upper) warp_aggregated_add(adj_aux, i1, v * frac, upper_mask);
}

}  // namespace

void accumulate_tfsf_interpolated_sample_adjoint_cuda(torch::stable::Tensor adj_aux_field,
                                                      const torch::stable::Tensor& adj_field_patch,
                                                      const torch::stable::Tensor& coeff_patch,
                                                      const torch::stable::Tensor& sample_positions,
                                                      double origin, double ds,
                                                      double component_scale) {
  check_vector(adj_aux_field, "adj_aux_field");
  check_field(adj_field_patch, "adj_field_patch");
  check_same_cuda_device(adj_aux_field, adj_field_patch, "adj_field_patch");
  check_matching_field(adj_field_patch, coeff_patch, "coeff_patch");
  check_matching_field(adj_field_patch, sample_positions, "sample_positions");
  fdtd_device_guard guard(adj_aux_field.get_device_index());
  const int64_t n = adj_field_patch.numel();
  const int64_t length = adj_aux_field.numel();
  const float inv_ds = incident_inv_ds(ds);
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid(n, kLinearThreads);
  const dim3 block(kLinearThreads, 1, 1);
  if (length > INT32_MAX) {
    launch_kernel<accumulate_tfsf_interpolated_sample_adjoint_kernel>(
        grid, block, 0, stream, n, length, f32(origin), inv_ds, f32(component_scale),
        out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch),
        in_f32(sample_positions));
  } else {
    launch_synchronising_kernel<accumulate_tfsf_interpolated_sample_adjoint_warp_kernel>(
        grid, block, 0, stream, n, i32(length), f32(origin), inv_ds, f32(component_scale),
        out_f32(adj_aux_field), in_f32(adj_field_patch), in_f32(coeff_patch),
        in_f32(sample_positions));
  }
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Reverse auxiliary line: reverse_tfsf_auxiliary_{electric,magnetic}
// ---------------------------------------------------------------------------------------

namespace {

__global__ void reverse_tfsf_auxiliary_electric_kernel(int64_t ne, int64_t m, int64_t source_index,
                                                       float* adj_electric_prev,
                                                       float* adj_magnetic_after,
                                                       const float* __restrict__ post,
                                                       const float* __restrict__ decay,
                                                       const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= (ne > m ? ne : m)) return;
  if (t < ne) {
    const bool special = t == source_index || t == ne - 1;
    if (!special) {
      if (t == 0) {
        adj_electric_prev[0] = post[0] + adj_electric_prev[0];
      } else {
        adj_electric_prev[t] = fmaf(post[t], decay[t], adj_electric_prev[t]);
      }
    }
  }
  if (t < m) {
    float acc = 0.0f;
    if (t != 0 && t != source_index && t + 1 < ne) acc = 0.0f - curl[t] * post[t];
    if (t + 1 != source_index && t + 2 < ne) acc = fmaf(curl[t + 1], post[t + 1], acc);
    adj_magnetic_after[t] = acc + adj_magnetic_after[t];
  }
}

}  // namespace

void reverse_tfsf_auxiliary_electric_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_after,
                                          const torch::stable::Tensor& adj_electric_post,
                                          const torch::stable::Tensor& electric_decay,
                                          const torch::stable::Tensor& electric_curl,
                                          int64_t source_index) {
  check_vector(adj_electric_prev, "adj_electric_prev");
  check_matching_vector(adj_electric_prev, adj_electric_post, "adj_electric_post");
  check_matching_vector(adj_electric_prev, electric_decay, "electric_decay");
  check_matching_vector(adj_electric_prev, electric_curl, "electric_curl");
  check_vector(adj_magnetic_after, "adj_magnetic_after");
  check_same_cuda_device(adj_electric_prev, adj_magnetic_after, "adj_magnetic_after");
  FDTD_CHECK(adj_magnetic_after.numel() + 1 == adj_electric_prev.numel(),
             "adj_magnetic_after length must be electric length - 1");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t ne = adj_electric_prev.numel();
  const int64_t m = adj_magnetic_after.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_tfsf_auxiliary_electric_kernel>(
      linear_grid(m + 1, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, ne, m,
      source_index, out_f32(adj_electric_prev), out_f32(adj_magnetic_after),
      in_f32(adj_electric_post), in_f32(electric_decay), in_f32(electric_curl));
  check_kernel_launch();
}

namespace {

__global__ void reverse_tfsf_auxiliary_magnetic_kernel(int64_t ne, int64_t m,
                                                       float* adj_electric_prev,
                                                       float* adj_magnetic_prev,
                                                       const float* __restrict__ after,
                                                       const float* __restrict__ decay,
                                                       const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= (ne > m ? ne : m)) return;
  float acc = 0.0f;
  if (t < m) {
    adj_magnetic_prev[t] = after[t] * decay[t];
    acc = fmaf(curl[t], after[t], 0.0f);
  }
  if (t < m + 1) {
    if (t != 0) acc = fmaf(-curl[t - 1], after[t - 1], acc);
    adj_electric_prev[t] = acc + adj_electric_prev[t];
  }
}

}  // namespace

void reverse_tfsf_auxiliary_magnetic_cuda(torch::stable::Tensor adj_electric_prev,
                                          torch::stable::Tensor adj_magnetic_prev,
                                          const torch::stable::Tensor& adj_magnetic_after,
                                          const torch::stable::Tensor& magnetic_decay,
                                          const torch::stable::Tensor& magnetic_curl) {
  check_vector(adj_electric_prev, "adj_electric_prev");
  check_vector(adj_magnetic_prev, "adj_magnetic_prev");
  check_same_cuda_device(adj_electric_prev, adj_magnetic_prev, "adj_magnetic_prev");
  check_matching_vector(adj_magnetic_prev, adj_magnetic_after, "adj_magnetic_after");
  check_matching_vector(adj_magnetic_prev, magnetic_decay, "magnetic_decay");
  check_matching_vector(adj_magnetic_prev, magnetic_curl, "magnetic_curl");
  FDTD_CHECK(adj_magnetic_prev.numel() + 1 == adj_electric_prev.numel(),
             "adj_electric_prev length must be magnetic length + 1");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t ne = adj_electric_prev.numel();
  const int64_t m = adj_magnetic_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_tfsf_auxiliary_magnetic_kernel>(
      linear_grid(m + 1, kWideLinearThreads), dim3(kWideLinearThreads, 1, 1), 0, stream, ne, m,
      out_f32(adj_electric_prev), out_f32(adj_magnetic_prev), in_f32(adj_magnetic_after),
      in_f32(magnetic_decay), in_f32(magnetic_curl));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Collocated field square and its transpose: collocate_field_square,
// collocation_transpose
// ---------------------------------------------------------------------------------------

namespace {

// The three E components' sizes.
struct YeeExtents {
  Shape3D e[3];
};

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

YeeExtents yee_extents_of(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                          const torch::stable::Tensor& ez) {
  return {{shape3d_of(ex), shape3d_of(ey), shape3d_of(ez)}};
}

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

// ---------------------------------------------------------------------------------------
// Full-anisotropy curl adjoint: full_aniso_curl_adjoint
// ---------------------------------------------------------------------------------------

namespace {

// One pair term of partner P at output position x of component C: partner nodes x + shift
// along P's axis, at x and x + 1 along C's axis. Absent when either node is outside the
// partner.
template <int C, int P>
__device__ __forceinline__ float aniso_pair_term(float acc, const Shape3D& ps,
                                                 const int32_t (&x)[3], int32_t shift,
                                                 const float* __restrict__ adj,
                                                 const float* __restrict__ coeff) {
  int32_t m1[3] = {x[0], x[1], x[2]};
  m1[P] += shift;
  int32_t m2[3] = {m1[0], m1[1], m1[2]};
  m2[C] += 1;
  if (!inside(ps, m1) || !inside(ps, m2)) return acc;
  const uint64_t e1 = element_at(ps, m1);
  const uint64_t e2 = element_at(ps, m2);
  const float term = fmaf(0.25f * coeff[e1], adj[e1], (0.25f * coeff[e2]) * adj[e2]);
  return acc + term;
}

template <int C>
__device__ __forceinline__ void full_aniso_curl_adjoint_at(const YeeExtents& ye,
                                                           const float* __restrict__ adj_first,
                                                           const float* __restrict__ coeff_first,
                                                           const float* __restrict__ adj_second,
                                                           const float* __restrict__ coeff_second,
                                                           float* out) {
  constexpr int p1 = low_other_axis(C);
  constexpr int p2 = high_other_axis(C);
  const Shape3D& os = ye.e[C];
  int32_t x[3];
  thread_node(x);
  if (outside_signed(os, x)) return;
  float acc = 0.0f;
  if (x[p1] <= os.n[p1] - 2)
    acc = aniso_pair_term<C, p1>(acc, ye.e[p1], x, 0, adj_first, coeff_first);
  if (x[p1] >= 1) acc = aniso_pair_term<C, p1>(acc, ye.e[p1], x, -1, adj_first, coeff_first);
  if (x[p2] <= os.n[p2] - 2) {
    acc = aniso_pair_term<C, p2>(acc, ye.e[p2], x, 0, adj_second, coeff_second);
  }
  if (x[p2] >= 1) acc = aniso_pair_term<C, p2>(acc, ye.e[p2], x, -1, adj_second, coeff_second);
  out[element_at(os, x)] = acc;
}

__global__ void full_aniso_curl_x_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ey,
                                                 const float* __restrict__ coeff_ey_x,
                                                 const float* __restrict__ adj_ez,
                                                 const float* __restrict__ coeff_ez_x,
                                                 float* adj_curl_x) {
  full_aniso_curl_adjoint_at<0>(ye, adj_ey, coeff_ey_x, adj_ez, coeff_ez_x, adj_curl_x);
}

__global__ void full_aniso_curl_y_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ex,
                                                 const float* __restrict__ coeff_ex_y,
                                                 const float* __restrict__ adj_ez,
                                                 const float* __restrict__ coeff_ez_y,
                                                 float* adj_curl_y) {
  full_aniso_curl_adjoint_at<1>(ye, adj_ex, coeff_ex_y, adj_ez, coeff_ez_y, adj_curl_y);
}

__global__ void full_aniso_curl_z_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ex,
                                                 const float* __restrict__ coeff_ex_z,
                                                 const float* __restrict__ adj_ey,
                                                 const float* __restrict__ coeff_ey_z,
                                                 float* adj_curl_z) {
  full_aniso_curl_adjoint_at<2>(ye, adj_ex, coeff_ex_z, adj_ey, coeff_ey_z, adj_curl_z);
}

template <auto Kernel>
void launch_full_aniso_curl_adjoint(const YeeExtents& ye, const torch::stable::Tensor& adj_first,
                                    const torch::stable::Tensor& coeff_first,
                                    const torch::stable::Tensor& adj_second,
                                    const torch::stable::Tensor& coeff_second,
                                    torch::stable::Tensor& out) {
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(out.size(0), out.size(1), out.size(2), block);
  launch_kernel<Kernel>(grid, block, 0, stream, ye, in_f32(adj_first), in_f32(coeff_first),
                        in_f32(adj_second), in_f32(coeff_second), out_f32(out));
}

}  // namespace

void full_aniso_curl_adjoint_cuda(
    torch::stable::Tensor adj_curl_x, torch::stable::Tensor adj_curl_y,
    torch::stable::Tensor adj_curl_z, const torch::stable::Tensor& adj_ex,
    const torch::stable::Tensor& adj_ey, const torch::stable::Tensor& adj_ez,
    const torch::stable::Tensor& coeff_ex_y, const torch::stable::Tensor& coeff_ex_z,
    const torch::stable::Tensor& coeff_ey_x, const torch::stable::Tensor& coeff_ey_z,
    const torch::stable::Tensor& coeff_ez_x, const torch::stable::Tensor& coeff_ez_y) {
  check_field(adj_curl_x, "adj_curl_x");
  check_matching_field(adj_curl_x, adj_ex, "adj_ex");
  check_matching_field(adj_curl_x, coeff_ex_y, "coeff_ex_y");
  check_matching_field(adj_curl_x, coeff_ex_z, "coeff_ex_z");
  check_field(adj_curl_y, "adj_curl_y");
  check_matching_field(adj_curl_y, adj_ey, "adj_ey");
  check_matching_field(adj_curl_y, coeff_ey_x, "coeff_ey_x");
  check_matching_field(adj_curl_y, coeff_ey_z, "coeff_ey_z");
  check_field(adj_curl_z, "adj_curl_z");
  check_matching_field(adj_curl_z, adj_ez, "adj_ez");
  check_matching_field(adj_curl_z, coeff_ez_x, "coeff_ez_x");
  check_matching_field(adj_curl_z, coeff_ez_y, "coeff_ez_y");
  fdtd_device_guard guard(adj_curl_x.get_device_index());
  const YeeExtents ye = yee_extents_of(adj_ex, adj_ey, adj_ez);
  launch_full_aniso_curl_adjoint<full_aniso_curl_x_adjoint_kernel>(ye, adj_ey, coeff_ey_x, adj_ez,
                                                                   coeff_ez_x, adj_curl_x);
  launch_full_aniso_curl_adjoint<full_aniso_curl_y_adjoint_kernel>(ye, adj_ex, coeff_ex_y, adj_ez,
                                                                   coeff_ez_y, adj_curl_y);
  launch_full_aniso_curl_adjoint<full_aniso_curl_z_adjoint_kernel>(ye, adj_ex, coeff_ex_z, adj_ey,
                                                                   coeff_ey_z, adj_curl_z);
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Observer seed injection: seed_inject_{dense,point,plane}
// ---------------------------------------------------------------------------------------

namespace {

// Sum over entries, ascending, of fma(cos, gr, sin * gi) at one target; batch element of
// entry e at e * batch_stride + batch_offset. Pack positions are formed in 64 bits.
__device__ __forceinline__ float seed_value(int32_t entries, int32_t steps, int32_t step,
                                            int64_t batch_stride, int64_t batch_offset,
                                            const float* __restrict__ grad_real,
                                            const float* __restrict__ grad_imag,
                                            const float* __restrict__ cos_pack,
                                            const float* __restrict__ sin_pack) {
  float acc = 0.0f;
  for (int32_t e = 0; e < entries; ++e) {
    const int64_t w = static_cast<int64_t>(e) * steps + step;
    const int64_t b = e * batch_stride + batch_offset;
    const float t = sin_pack[w] * grad_imag[b];
    acc = acc + fmaf(cos_pack[w], grad_real[b], t);
  }
  return acc;
}

__global__ FDTD_HOST_ALWAYS_INLINE void seed_inject_dense_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t entries, int32_t steps, int32_t step,
    float* adj_field, const float* __restrict__ grad_real, const float* __restrict__ grad_imag,
    const float* __restrict__ cos_pack, const float* __restrict__ sin_pack) {
  const Shape3D fs{{nx, ny, nz}};
  int32_t x[3];
  thread_node(x);
  // The row guards, then the z guard (Note [Host vector lanes]).
  if (x[0] >= nx || x[1] >= ny) return;
  if (!z_thread_below(static_cast<uint32_t>(nz))) return;
  const uint64_t target = element_at(fs, x);
  const int64_t numel = static_cast<int64_t>(static_cast<uint32_t>(nx)) *
                        static_cast<uint32_t>(ny) * static_cast<uint32_t>(nz);
  const float acc = seed_value(entries, steps, step, numel, static_cast<int64_t>(target), grad_real,
                               grad_imag, cos_pack, sin_pack);
  adj_field[target] = acc + adj_field[target];
}

}  // namespace

void seed_inject_dense_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 4, "grad_real must be a contiguous 4D (entry, nx, ny, nz) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  FDTD_CHECK(grad_real.size(1) == adj_field.size(0) && grad_real.size(2) == adj_field.size(1) &&
                 grad_real.size(3) == adj_field.size(2),
             "grad_real spatial dims must match adj_field");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  check_same_cuda_device(adj_field, grad_imag, "grad_imag");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  check_same_cuda_device(adj_field, sin_pack, "sin_pack");
  if (entries == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const Shape3D fs = shape3d_of(adj_field);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(adj_field.size(0), adj_field.size(1), adj_field.size(2), block);
  launch_kernel<seed_inject_dense_kernel>(grid, block, 0, stream, fs.n[0], fs.n[1], fs.n[2],
                                          i32(entries), i32(cos_pack.size(1)), i32(step),
                                          out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag),
                                          in_f32(cos_pack), in_f32(sin_pack));
  check_kernel_launch();
}

namespace {

// A point outside the field contributes nothing, as in the forward point observer.
template <typename I>
__global__ void seed_inject_point_kernel(
    int32_t points, int32_t entries, int32_t steps, int32_t step, uint32_t nx, uint32_t ny,
    uint32_t nz, float* adj_field, const float* __restrict__ grad_real,
    const float* __restrict__ grad_imag, const I* __restrict__ point_i,
    const I* __restrict__ point_j, const I* __restrict__ point_k,
    const float* __restrict__ cos_pack, const float* __restrict__ sin_pack) {
  const int64_t p = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= points) return;
  const float acc =
      seed_value(entries, steps, step, points, p, grad_real, grad_imag, cos_pack, sin_pack);
  const uint32_t i = static_cast<uint32_t>(point_i[p]);
  const uint32_t j = static_cast<uint32_t>(point_j[p]);
  const uint32_t k = static_cast<uint32_t>(point_k[p]);
  if (i >= nx || j >= ny || k >= nz) return;
  atomicAdd(adj_field + (static_cast<uint64_t>(i) * ny + j) * nz + k, acc);
}

}  // namespace

void seed_inject_point_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& point_i,
                            const torch::stable::Tensor& point_j,
                            const torch::stable::Tensor& point_k,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 2, "grad_real must be a contiguous 2D (entry, point) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  check_int32_vector(point_i, "point_i");
  check_int32_vector(point_j, "point_j");
  check_int32_vector(point_k, "point_k");
  const int64_t points = grad_real.size(1);
  FDTD_CHECK(point_i.numel() == points, "point_i length must match the point gradient batch");
  FDTD_CHECK(point_j.numel() == points, "point_j length must match the point gradient batch");
  FDTD_CHECK(point_k.numel() == points, "point_k length must match the point gradient batch");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  check_same_cuda_device(adj_field, point_i, "point_i");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  if (entries == 0 || points == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const Shape3D fs = shape3d_of(adj_field);
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<seed_inject_point_kernel<int32_t>>(
      linear_grid(points, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, i32(points),
      i32(entries), i32(cos_pack.size(1)), i32(step), u32(fs.n[0]), u32(fs.n[1]), u32(fs.n[2]),
      out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag), point_i.const_data_ptr<int32_t>(),
      point_j.const_data_ptr<int32_t>(), point_k.const_data_ptr<int32_t>(), in_f32(cos_pack),
      in_f32(sin_pack));
  check_kernel_launch();
}

namespace {

template <int Axis>
__global__ void seed_inject_plane_kernel(uint32_t nx, uint32_t ny, uint32_t nz, int32_t entries,
                                         int32_t steps, int32_t step, int32_t plane_index,
                                         float* adj_field, const float* __restrict__ grad_real,
                                         const float* __restrict__ grad_imag,
                                         const float* __restrict__ cos_pack,
                                         const float* __restrict__ sin_pack) {
  const uint32_t a = blockIdx.x * kPlaneSeedColumns + threadIdx.x;
  const uint32_t b = blockIdx.y * kPlaneSeedRows + threadIdx.y;
  const uint32_t columns = plane_columns(Axis, nx, ny, nz);
  const uint32_t rows = plane_rows(Axis, nx, ny, nz);
  if (b >= rows || a >= columns) return;
  const uint64_t target =
      plane_element_offset(Axis, ny, nz, static_cast<uint32_t>(plane_index), b, a);
  const int64_t plane_size = static_cast<int64_t>(rows) * columns;
  const int64_t offset = static_cast<int64_t>(b) * columns + a;
  const float acc = seed_value(entries, steps, step, plane_size, offset, grad_real, grad_imag,
                               cos_pack, sin_pack);
  adj_field[target] = acc + adj_field[target];
}

}  // namespace

void seed_inject_plane_cuda(torch::stable::Tensor adj_field, const torch::stable::Tensor& grad_real,
                            const torch::stable::Tensor& grad_imag,
                            const torch::stable::Tensor& cos_pack,
                            const torch::stable::Tensor& sin_pack, int64_t axis,
                            int64_t plane_index, int64_t step) {
  check_field(adj_field, "adj_field");
  check_float32_tensor(grad_real, "grad_real");
  check_contiguous_tensor(grad_real, "grad_real");
  check_float32_tensor(grad_imag, "grad_imag");
  check_contiguous_tensor(grad_imag, "grad_imag");
  FDTD_CHECK(grad_real.dim() == 3,
             "grad_real must be a contiguous 3D (entry, plane_h, plane_w) tensor");
  FDTD_CHECK(grad_imag.sizes() == grad_real.sizes(), "grad_imag must match grad_real shape");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be 0, 1, or 2");
  FDTD_CHECK(plane_index >= 0 && plane_index < adj_field.size(axis), "plane_index is out of range");
  const int64_t rows = plane_rows(axis, adj_field.size(0), adj_field.size(1), adj_field.size(2));
  const int64_t columns =
      plane_columns(axis, adj_field.size(0), adj_field.size(1), adj_field.size(2));
  FDTD_CHECK(grad_real.size(1) == rows && grad_real.size(2) == columns,
             "grad_real plane dims must match the selected plane");
  check_same_cuda_device(adj_field, grad_real, "grad_real");
  const int64_t entries = grad_real.size(0);
  check_seed_schedule_pack(cos_pack, entries, step, "cos_pack");
  check_seed_schedule_pack(sin_pack, entries, step, "sin_pack");
  check_seed_schedule_pair(cos_pack, sin_pack);
  check_same_cuda_device(adj_field, cos_pack, "cos_pack");
  if (entries == 0) return;
  fdtd_device_guard guard(adj_field.get_device_index());
  const uint32_t nx = u32(adj_field.size(0));
  const uint32_t ny = u32(adj_field.size(1));
  const uint32_t nz = u32(adj_field.size(2));
  const uint32_t a_extent = plane_columns(axis, nx, ny, nz);
  const uint32_t b_extent = plane_rows(axis, nx, ny, nz);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(kPlaneSeedColumns, kPlaneSeedRows, 1);
  const dim3 grid((a_extent + kPlaneSeedColumns - 1) >> 6, (b_extent + kPlaneSeedRows - 1) >> 2, 1);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<seed_inject_plane_kernel<kAxis>>(
        grid, block, 0, stream, nx, ny, nz, i32(entries), i32(cos_pack.size(1)), i32(step),
        i32(plane_index), out_f32(adj_field), in_f32(grad_real), in_f32(grad_imag),
        in_f32(cos_pack), in_f32(sin_pack));
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Difference adjoints and in-place accumulation: accumulate_{forward,backward}_diff_adjoint,
// accumulate_in_place
// ---------------------------------------------------------------------------------------

namespace {

// Forward: transpose of D[u] = (f[u+1] - f[u]) * inv[u]; backward: of (f[u] - f[u-1]) * inv[u].
// On the host build its block rows run as vector lanes, guarded by host_vector_lanes: that
// needs the guards below kept as separate tests, --param=logical-op-non-short-circuit=0 (see
// Note [Host vector lanes] in cuda_host.h).
template <int Axis, bool Forward>
__global__ void accumulate_diff_adjoint_kernel(int32_t a0, int32_t a1, int32_t a2, int32_t b0,
                                               int32_t b1, int32_t b2,
                                               const float* __restrict__ inv, float* field_grad,
                                               const float* __restrict__ diff_grad) {
  const Shape3D fs{{a0, a1, a2}};
  const Shape3D ds{{b0, b1, b2}};
  int32_t x[3];
  thread_node(x);
  if (outside_signed(fs, x)) return;
  // Differences exist only where the element's other two indices lie inside diff_grad.
  bool shared = true;
  for (int a = 0; a < 3; ++a) {
    if (a != Axis && x[a] >= ds.n[a]) shared = false;
  }
  const int32_t u = x[Axis];
  const int32_t nb = ds.n[Axis];
  int32_t y[3] = {x[0], x[1], x[2]};
  float acc = 0.0f;
  if (shared && Forward) {
    if (u < nb) acc = -(inv[u] * diff_grad[element_at(ds, y)]);
    if (u >= 1 && u <= nb) {
      y[Axis] = u - 1;
      acc = fmaf(inv[u - 1], diff_grad[element_at(ds, y)], acc);
    }
  } else if (shared) {
    if (u >= 1 && u < nb) acc = fmaf(inv[u], diff_grad[element_at(ds, y)], 0.0f);
    if (u + 1 < fs.n[Axis] && u + 1 < nb) {
      y[Axis] = u + 1;
      acc = fmaf(-inv[u + 1], diff_grad[element_at(ds, y)], acc);
    }
  }
  const uint64_t e = element_at(fs, x);
  field_grad[e] = acc + field_grad[e];
}

// Launcher of the difference adjoints along `axis`, forward or backward form; the caller runs
// the launch check.
template <bool Forward>
void launch_accumulate_diff_adjoint(torch::stable::Tensor& field_grad,
                                    const torch::stable::Tensor& diff_grad, int64_t axis,
                                    const torch::stable::Tensor& inv_delta) {
  cudaStream_t stream = current_cuda_stream();
  const Shape3D a = shape3d_of(field_grad);
  const Shape3D b = shape3d_of(diff_grad);
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(field_grad.size(0), field_grad.size(1), field_grad.size(2), block);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<accumulate_diff_adjoint_kernel<kAxis, Forward>>(
        grid, block, 0, stream, a.n[0], a.n[1], a.n[2], b.n[0], b.n[1], b.n[2], in_f32(inv_delta),
        out_f32(field_grad), in_f32(diff_grad));
  });
}

}  // namespace

void accumulate_forward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                          const torch::stable::Tensor& diff_grad, int64_t axis,
                                          const torch::stable::Tensor& inv_delta) {
  check_field(field_grad, "field_grad");
  check_field(diff_grad, "diff_grad");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be in [0, 3)");
  check_spacing_vector(diff_grad, inv_delta, axis, "inv_delta");
  fdtd_device_guard guard(field_grad.get_device_index());
  launch_accumulate_diff_adjoint<true>(field_grad, diff_grad, axis, inv_delta);
  check_kernel_launch();
}

void accumulate_backward_diff_adjoint_cuda(torch::stable::Tensor field_grad,
                                           const torch::stable::Tensor& diff_grad, int64_t axis,
                                           const torch::stable::Tensor& inv_delta) {
  check_field(field_grad, "field_grad");
  check_field(diff_grad, "diff_grad");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2u, "axis must be in [0, 3)");
  check_spacing_vector(diff_grad, inv_delta, axis, "inv_delta");
  fdtd_device_guard guard(field_grad.get_device_index());
  launch_accumulate_diff_adjoint<false>(field_grad, diff_grad, axis, inv_delta);
  check_kernel_launch();
}

namespace {

__global__ void accumulate_in_place_kernel(int64_t n, float* dst, const float* __restrict__ src) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  dst[t] = src[t] + dst[t];
}

}  // namespace

void accumulate_in_place_cuda(torch::stable::Tensor dst, const torch::stable::Tensor& src) {
  check_float32_tensor(dst, "dst");
  check_contiguous_tensor(dst, "dst");
  check_float32_tensor(src, "src");
  check_contiguous_tensor(src, "src");
  check_same_cuda_device(dst, src, "src");
  FDTD_CHECK(src.numel() == dst.numel(), "src must match dst element count");
  fdtd_device_guard guard(dst.get_device_index());
  const int64_t n = dst.numel();
  if (n == 0) return;
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<accumulate_in_place_kernel>(linear_grid(n, kWideLinearThreads),
                                            dim3(kWideLinearThreads, 1, 1), 0, stream, n,
                                            out_f32(dst), in_f32(src));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Reverse CPML E step: reverse_electric_component_e{x,y,z}_cpml[_conductive|_kerr],
// reverse_electric_component_cpml_nonlinear
// ---------------------------------------------------------------------------------------

namespace {

using stable_tensor = torch::stable::Tensor;

// Axis of component `component`: 0 selects x, 1 selects y, any other value z.
int reverse_component_axis(int32_t component) {
  return component == 0 ? 0 : (component == 1 ? 1 : 2);
}

// The reverse CPML kernels read each coefficient vector of a derivative axis at every index of
// the component along that axis.
void check_cpml_vector_coverage(const fdtd_tensor& field, const fdtd_tensor& vector, int64_t axis,
                                const char* name) {
  FDTD_CHECK(vector.size(0) >= field.size(axis), name,
             " must cover the component's extent along its axis");
}

// A computed node reads its H partner at its own indices and one step lower along the
// difference axis, only away from the faces of that axis: the partner needs the component's
// extent on the other two axes and one less along the difference axis.
void check_partner_coverage(const fdtd_tensor& field, const fdtd_tensor& partner,
                            int64_t difference_axis, const char* name) {
  for (int64_t d = 0; d < 3; ++d) {
    const int64_t extent = field.size(d);
    const int64_t needed = d == difference_axis ? (extent > 0 ? extent - 1 : 0) : extent;
    FDTD_CHECK(partner.size(d) >= needed, name,
               " does not cover the H partner samples of the component");
  }
}

// The tensors of one reverse CPML E step that every policy shares, in kernel order.
struct reverse_cpml_tensors {
  stable_tensor& adj_prev;
  stable_tensor& adj_psi_pos_prev;
  stable_tensor& adj_psi_neg_prev;
  stable_tensor& adj_d_pos;
  stable_tensor& adj_d_neg;
  const fdtd_tensor& adj_post;
  const fdtd_tensor& adj_psi_pos_post;
  const fdtd_tensor& adj_psi_neg_post;
  const fdtd_tensor& psi_pos;
  const fdtd_tensor& psi_neg;
  const fdtd_tensor& b_pos;
  const fdtd_tensor& c_pos;
  const fdtd_tensor& inv_kappa_pos;
  const fdtd_tensor& b_neg;
  const fdtd_tensor& c_neg;
  const fdtd_tensor& inv_kappa_neg;
  const fdtd_tensor& h_pos_mid;
  const fdtd_tensor& h_neg_mid;
  const fdtd_tensor& inv_pos;
  const fdtd_tensor& inv_neg;
};

// The mends of the reverse CPML E step, after the checks of each launcher: every vector
// covers the component along its axis and each H partner covers the samples the computed
// nodes read.
void check_reverse_cpml_coverage(const reverse_cpml_tensors& t, int32_t component) {
  const int axis = reverse_component_axis(component);
  const int pos = (axis + 1) % 3, neg = (axis + 2) % 3;
  check_cpml_vector_coverage(t.adj_prev, t.b_pos, pos, "b_pos");
  check_cpml_vector_coverage(t.adj_prev, t.b_neg, neg, "b_neg");
  check_partner_coverage(t.adj_prev, t.h_pos_mid, pos, "h_pos_mid");
  check_partner_coverage(t.adj_prev, t.h_neg_mid, neg, "h_neg_mid");
}

// Checks shared by the linear, conductive and Kerr launchers after their node-shaped groups.
void check_reverse_cpml_vectors_and_partners(const reverse_cpml_tensors& t) {
  check_vector(t.b_pos, "b_pos");
  check_matching_vector(t.b_pos, t.c_pos, "c_pos");
  check_matching_vector(t.b_pos, t.inv_kappa_pos, "inv_kappa_pos");
  check_vector(t.b_neg, "b_neg");
  check_matching_vector(t.b_neg, t.c_neg, "c_neg");
  check_matching_vector(t.b_neg, t.inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(t.b_pos, t.inv_pos, "inv_pos");
  check_matching_vector(t.b_neg, t.inv_neg, "inv_neg");
  check_field(t.h_pos_mid, "h_pos_mid");
  check_field(t.h_neg_mid, "h_neg_mid");
}

// `c ? a : b` of a policy's per-node choices. The host build selects the bits, so that GCC
// sees no branch: of a conditional expression, its partial redundancy elimination takes the
// operations on the result into both arms (dt / floor on the floored one), where the row's
// lanes can no longer if-convert them (Note [Host vector lanes]). The device keeps the
// conditional expression.
__device__ __forceinline__ float policy_select(bool c, float a, float b) {
  if constexpr (kRowForms) {
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    return __builtin_bit_cast(
        float, (__builtin_bit_cast(uint32_t, a) & m) | (__builtin_bit_cast(uint32_t, b) & ~m));
  } else {
    return c ? a : b;
  }
}

// Eps-gradient policies of the reverse CPML E step.
//
// Each policy is a small record passed to the kernel by value: the per-node tensors it reads,
// its scalars, its gradient outputs and one fill value per output. At a computed node `load`
// reads the node's inputs into registers (issued with the kernel's other loads, so none of
// them waits behind the division's slow-path branch) and `evaluate` gives the curl
// coefficient, the prior-value adjoint and the gradient values from them; `fill` gives the
// gradient values of a held or zeroed node, and `store` writes either.

// Coefficients that do not depend on the field; curl varies as 1/eps.
struct LinearEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ eps;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    v.coef = in.curl;
    v.adj_prev = adj_post * in.decay;
    const float adj_curl = adj_post * in.curl;
    v.grad_eps = (curl_cpml * (-adj_curl)) / in.eps;
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Conductive medium: decay and curl both depend on eps through the per-node loss factor
// `half` of the operators (half_loss here, as `half` would shadow CUDA's half type).
struct ConductiveEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ half_loss;
  const float* __restrict__ e_prev;
  const float* __restrict__ eps;
  float dt;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float half_loss;
    float e_prev;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(half_loss + x), __ldg(e_prev + x),
                  __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float c = in.curl;
    const float h = in.half_loss;
    v.coef = c;
    v.adj_prev = adj_post * in.decay;
    const float h1 = h + 1.0f;
    const float h2 = h + h;
    const float a = (c * h2) / (dt * h1);
    const float b = c / (in.eps * h1);
    v.grad_eps = adj_post * ((in.e_prev * a) - (curl_cpml * b));
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Kerr medium: the curl coefficient decay*dt/eps_eff with eps_eff = eps + eps0*chi3*fsq,
// floored at eps0*1e-12; a floored node contributes no eps gradient.
struct KerrEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi3;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi3;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi3_fill;
  float g_fsq_fill;

  struct inputs {
    float decay;
    float eps;
    float chi3;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi3;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(eps + x), __ldg(chi3 + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float d = in.decay;
    const float s = in.fsq;
    const float k3 = in.chi3;
    const float floor = eps0 * 1e-12f;
    const float eps_eff = fmaf(s, eps0 * k3, in.eps);
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    v.coef = d * (dt / eps_limited);
    v.adj_prev = adj_post * d;
    // Formed before the select: a float operation under a select's arm keeps the host
    // build's lanes from if-converting the row (see Note [Host vector lanes]).
    const float grad_eps_kept = (adj_post * curl_cpml) * ((-v.coef) / eps_eff);
    v.grad_eps = policy_select(floored, 0.0f, grad_eps_kept);
    v.grad_chi3 = s * (eps0 * v.grad_eps);
    v.g_fsq = k3 * (eps0 * v.grad_eps);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f, 0.0f, grad_eps_fill, grad_chi3_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi3[x] = v.grad_chi3;
    g_fsq[x] = v.g_fsq;
  }
};

// Second/third-order medium with two-photon absorption and static conductivity: both
// coefficients are recomputed from the field before the step, and the chi2 product adds a
// path from the component itself into its prior-value adjoint.
struct NonlinearEpsGradPolicy {
  const float* __restrict__ e_prev;
  const float* __restrict__ external_decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi2;
  const float* __restrict__ chi3;
  const float* __restrict__ tpa;
  const float* __restrict__ sigma_static;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi2;
  float* __restrict__ grad_chi3;
  float* __restrict__ grad_tpa;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi2_fill;
  float grad_chi3_fill;
  float grad_tpa_fill;
  float g_fsq_fill;

  struct inputs {
    float e_prev;
    float external_decay;
    float eps;
    float chi2;
    float chi3;
    float tpa;
    float sigma_static;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi2;
    float grad_chi3;
    float grad_tpa;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(e_prev + x),       __ldg(external_decay + x),
                  __ldg(eps + x),          __ldg(chi2 + x),
                  __ldg(chi3 + x),         __ldg(tpa + x),
                  __ldg(sigma_static + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float ext = in.external_decay;
    const float e = in.e_prev;
    const float k2 = in.chi2;
    const float k3 = in.chi3;
    const float s = in.fsq;
    const float t = in.tpa;
    const float eps_eff = fmaf(eps0, fmaf(e, k2, s * k3), in.eps);
    const float floor = eps0 * 1e-12f;
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    const float sigma_eff = fmaf(s, t, in.sigma_static);
    const bool negative = sigma_eff < 0.0f;
    // Each choice's values formed before it, as in KerrEpsGradPolicy.
    const float half_sigma = sigma_eff * 0.5f;
    const float loss = dt * policy_select(negative, 0.0f, half_sigma);
    const float den = eps_limited + loss;
    const float decay_total = (ext * (eps_limited - loss)) / den;
    v.coef = (ext * dt) / den;
    const float A = adj_post * e;
    const float B = adj_post * curl_cpml;
    const float r = 1.0f / (den * den);
    const float grad_eps_kept = A * (((ext + ext) * loss) * r) - B * ((ext * dt) * r);
    const float grad_eps_eff = policy_select(floored, 0.0f, grad_eps_kept);
    const float grad_sigma_kept =
        ((eps_limited * (ext * dt)) * r) * (-A) - B * ((dt * ((ext * 0.5f) * dt)) * r);
    const float grad_sigma_eff = policy_select(negative, 0.0f, grad_sigma_kept);
    const float q = eps0 * grad_eps_eff;
    v.grad_eps = grad_eps_eff;
    v.grad_chi2 = e * q;
    v.grad_chi3 = s * q;
    v.grad_tpa = s * grad_sigma_eff;
    v.g_fsq = fmaf(q, k3, grad_sigma_eff * t);
    v.adj_prev = fmaf(adj_post, decay_total, q * k2);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f,           0.0f,          grad_eps_fill, grad_chi2_fill,
                  grad_chi3_fill, grad_tpa_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi2[x] = v.grad_chi2;
    grad_chi3[x] = v.grad_chi3;
    grad_tpa[x] = v.grad_tpa;
    g_fsq[x] = v.g_fsq;
  }
};

// What one derivative axis makes of a node at index w of extent n, as flags: zeroed or held
// by the face class's rules (line_zeroes, line_holds in face_class.h) at the node's position
// on the axis, an interior index leaving it computed (no flag). On an axis of extent 1 only
// the low code counts: the node is taken as at the low end alone. Integer arithmetic, no
// branch and no aggregate: a block row's class along z is then a per-lane select on the host
// build (see Note [Host vector lanes]).
enum : uint32_t { kReverseZeroed = 1u, kReverseHeld = 2u };

__device__ __forceinline__ uint32_t reverse_face_flags(uint32_t w, uint32_t n, int32_t low_code,
                                                       int32_t high_code) {
  const line_position p{w == 0, static_cast<bool>((w != 0) & (w + 1 == n))};
  return (line_zeroes(p, low_code, high_code) ? kReverseZeroed : 0u) |
         (line_holds(p, low_code, high_code) ? kReverseHeld : 0u);
}

// Spacing-scaled backward difference of an H partner at a node. A node on a face of the axis
// (computed only with a face code that neither holds nor zeroes it) has one of its two H
// samples outside the partner, so the difference across that face is taken as zero, as the
// forward update does for a dropped-difference face; its adjoint is then zero as well. The
// samples are read without a branch (predicated on the face test, which depends on the node's
// index alone), so they are in flight with the node's other loads; the spacing entry `inv`
// is read with the node's profile entries, at every node.
struct partner_samples {
  float upper;
  float lower;
  float inv;
};

__device__ __forceinline__ partner_samples load_partner(const float* __restrict__ h, int64_t upper,
                                                        int64_t step, bool on_face, float inv) {
  partner_samples s{0.0f, 0.0f, inv};
  if (!on_face) {
    s.upper = __ldg(h + upper);
    s.lower = __ldg(h + upper - step);
  }
  return s;
}

__device__ __forceinline__ float partner_difference(const partner_samples& s, bool on_face) {
  if (on_face) return 0.0f;
  return (s.upper - s.lower) * s.inv;
}

// Host row form of the reverse CPML E kernel (kRowForms): a row's choices as uint32 masks,
// all ones where a value is kept, formed before the row guard. GCC 12 vectorises a bitwise
// and with such a mask, where a float select on a row-invariant bool stays scalar (Note [Host
// vector lanes]).
__device__ __forceinline__ uint32_t lane_mask(bool keep) {
  return 0u - static_cast<uint32_t>(keep);
}

// `value` where `keep` is all ones, +0 where it is 0: the bits of `keep ? value : 0.0f`.
__device__ __forceinline__ float lane_keep(float value, uint32_t keep) {
  return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, value) & keep);
}

// `a` where `keep` is all ones, `b` where it is 0, bit for bit; of a record of floats (a
// policy's values), field by field.
__device__ __forceinline__ float lane_either(float a, float b, uint32_t keep) {
  return __builtin_bit_cast(
      float, (__builtin_bit_cast(uint32_t, a) & keep) | (__builtin_bit_cast(uint32_t, b) & ~keep));
}

template <typename Values>
__device__ __forceinline__ Values lane_either(const Values& a, const Values& b, uint32_t keep) {
  constexpr int kFields = sizeof(Values) / sizeof(float);
  static_assert(sizeof(Values) == kFields * sizeof(float), "a record of floats");
  struct words {
    uint32_t w[kFields];
  };
  const words wa = __builtin_bit_cast(words, a), wb = __builtin_bit_cast(words, b);
  words r;
  for (int q = 0; q < kFields; ++q) r.w[q] = (wa.w[q] & keep) | (wb.w[q] & ~keep);
  return __builtin_bit_cast(Values, r);
}

// The partner samples of a row from element `offset` of `h` on, where `keep` is all ones;
// else from `readable` on (elements the row reads anyway), for a face row whose samples lie
// outside the partner and whose difference the mask then drops. Chosen by a mask, as
// z_line_ends chooses its line (face_lines.h).
__device__ __forceinline__ const float* lane_samples(const float* h, int64_t offset,
                                                     const float* readable, uint32_t keep) {
  const uintptr_t m = static_cast<uintptr_t>(0) - static_cast<uintptr_t>(keep & 1u);
  const uintptr_t at =
      reinterpret_cast<uintptr_t>(h) + static_cast<uintptr_t>(offset) * sizeof(float);
  return reinterpret_cast<const float*>((at & m) | (reinterpret_cast<uintptr_t>(readable) & ~m));
}

// reverse_face_flags for the host row form, at a row's index along x or y. Not inlined and
// without side effects (const), so GCC hoists the call out of the row's loop as one value;
// inlined, its tests are branches the loop unswitcher spends its three levels on, and the
// lanes keep their control flow.
__attribute__((const, noinline)) __device__ uint32_t reverse_row_face_flags(uint32_t w, uint32_t n,
                                                                            int32_t low_code,
                                                                            int32_t high_code) {
  return reverse_face_flags(w, n, low_code, high_code);
}

// Transpose of one full-psi CPML update of E component kAxis, whose forward curl term is
// recomputed from psi before the step and the half-step H; the policy supplies the curl
// coefficient, the prior-value adjoint and the parameter gradients. A held or zeroed node
// stores the pass-through values on a branch of its own (which keeps the GPU's loads in one
// round).
//
// The host build (kRowForms) runs a block row as vector lanes: with a derivative axis along z,
// thread t of the row takes node (t + 1) mod nz, so the z line's two end nodes are the row's
// last two threads and one bound on threadIdx.x (threads below nz - 2) splits the row's loop
// into lanes with no z face at all and a tail of end nodes, each tested as the device tests
// it. The faces of x and y are the same for the whole row: its class and what it keeps of
// each difference are worked out before the row guard, as masks, and the lanes test only
// the class (held or zeroed rows store their pass-through values on a loop of their own).
// Each node runs the same operations in the same order either way (Note [Host vector
// lanes]).
template <int kAxis, typename Policy>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t pos_ny, int32_t pos_nz, int32_t neg_ny,
    int32_t neg_nz, float* __restrict__ adj_prev, float* __restrict__ adj_psi_pos_prev,
    float* __restrict__ adj_psi_neg_prev, float* __restrict__ adj_d_pos,
    float* __restrict__ adj_d_neg, const float* __restrict__ adj_post,
    const float* __restrict__ adj_psi_pos_post, const float* __restrict__ adj_psi_neg_post,
    Policy policy, const float* __restrict__ psi_pos, const float* __restrict__ psi_neg,
    const float* __restrict__ b_pos, const float* __restrict__ c_pos,
    const float* __restrict__ inv_kappa_pos, const float* __restrict__ b_neg,
    const float* __restrict__ c_neg, const float* __restrict__ inv_kappa_neg,
    const float* __restrict__ h_pos_mid, const float* __restrict__ h_neg_mid,
    const float* __restrict__ inv_pos, const float* __restrict__ inv_neg, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  // The first code pair belongs to the lower derivative axis.
  constexpr bool kPosFirst = kPos < kNeg;
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  // The row guard, the row's profile and spacing entries, then the z test (Note [Host vector
  // lanes]); the host build reads the row's part at the row clamped into the component, before
  // its guard, so that every read of it leaves the lanes without a branch.
  if constexpr (!kRowForms) {
    if (i >= size[0] || j >= size[1]) return;
  }
  const uint32_t ri = kRowForms ? min(i, size[0] - 1u) : i;
  const uint32_t rj = kRowForms ? min(j, size[1] - 1u) : j;
  const float row_bp = row_factor<kPos>(b_pos, ri, rj), row_cp = row_factor<kPos>(c_pos, ri, rj);
  const float row_kp = row_factor<kPos>(inv_kappa_pos, ri, rj);
  const float row_ip = row_factor<kPos>(inv_pos, ri, rj);
  const float row_bn = row_factor<kNeg>(b_neg, ri, rj), row_cn = row_factor<kNeg>(c_neg, ri, rj);
  const float row_kn = row_factor<kNeg>(inv_kappa_neg, ri, rj);
  const float row_in = row_factor<kNeg>(inv_neg, ri, rj);

  // Node k of the row, every face tested at the node.
  const auto node = [&](uint32_t k) __attribute__((always_inline)) {
    const uint32_t index[3] = {i, j, k};
    const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
    const uint32_t u = index[kPos], nu = size[kPos];
    const uint32_t v = index[kNeg], nv = size[kNeg];

    // Zeroed wins over held at a node on faces of both axes.
    const uint32_t flags = reverse_face_flags(u, nu, kPosFirst ? first_low : second_low,
                                              kPosFirst ? first_high : second_high) |
                           reverse_face_flags(v, nv, kPosFirst ? second_low : first_low,
                                              kPosFirst ? second_high : first_high);
    const bool zeroed = (flags & kReverseZeroed) != 0u;
    const bool computed = flags == 0u;

    const float a_post = __ldg(adj_post + x);
    const float a_psi_pos = __ldg(adj_psi_pos_post + x);
    const float a_psi_neg = __ldg(adj_psi_neg_post + x);
    if (!computed) {
      adj_prev[x] = zeroed ? 0.0f : a_post;
      policy.store(x, policy.fill());
      adj_psi_pos_prev[x] = a_psi_pos;
      adj_psi_neg_prev[x] = a_psi_neg;
      adj_d_pos[x] = 0.0f;
      adj_d_neg[x] = 0.0f;
      return;
    }

    // H partners in their own Yee shapes, at the node's index along axis 0.
    const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
    const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
    const int64_t pos_at = (static_cast<int64_t>(i) * ps1 + j) * ps2 + k;
    const int64_t neg_at = (static_cast<int64_t>(i) * ns1 + j) * ns2 + k;
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const bool pos_face = line_end(u, nu);
    const bool neg_face = line_end(v, nv);
    const partner_samples h_pos =
        load_partner(h_pos_mid, pos_at, pos_step, pos_face, node_factor<kPos>(row_ip, inv_pos, u));
    const partner_samples h_neg =
        load_partner(h_neg_mid, neg_at, neg_step, neg_face, node_factor<kNeg>(row_in, inv_neg, v));
    const float bp = node_factor<kPos>(row_bp, b_pos, u), cp = node_factor<kPos>(row_cp, c_pos, u);
    const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, u);
    const float bn = node_factor<kNeg>(row_bn, b_neg, v), cn = node_factor<kNeg>(row_cn, c_neg, v);
    const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, v);
    const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
    const typename Policy::inputs pin = policy.load(x);
    const float d_pos = partner_difference(h_pos, pos_face);
    const float d_neg = partner_difference(h_neg, neg_face);

    const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
    const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
    const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

    const typename Policy::values pv = policy.evaluate(pin, a_post, curl_cpml);
    const float adj_curl = a_post * pv.coef;
    const float adj_psi_pos_new = a_psi_pos + adj_curl;
    const float adj_psi_neg_new = a_psi_neg - adj_curl;
    const float out_psi_pos = bp * adj_psi_pos_new;
    const float out_psi_neg = bn * adj_psi_neg_new;
    const float out_d_pos = pos_face ? 0.0f : fmaf(kp, adj_curl, cp * adj_psi_pos_new);
    const float out_d_neg = neg_face ? 0.0f : cn * adj_psi_neg_new - kn * adj_curl;

    adj_prev[x] = pv.adj_prev;
    policy.store(x, pv);
    adj_psi_pos_prev[x] = out_psi_pos;
    adj_psi_neg_prev[x] = out_psi_neg;
    adj_d_pos[x] = out_d_pos;
    adj_d_neg[x] = out_d_neg;
  };

  if constexpr (!kRowForms) {
    if (t >= size[2]) return;
    node(t);
  } else {
    constexpr bool kZLine = kPos == 2 || kNeg == 2;
    const uint32_t rindex[3] = {ri, rj, 0u};
    // The row's class on the faces of x and y, and what it keeps of each difference, as masks
    // (all ones: kept); a lane is never an end node of a z line.
    const uint32_t row_flags =
        (kPos != 2
             ? reverse_row_face_flags(rindex[kPos], size[kPos], kPosFirst ? first_low : second_low,
                                      kPosFirst ? first_high : second_high)
             : 0u) |
        (kNeg != 2
             ? reverse_row_face_flags(rindex[kNeg], size[kNeg], kPosFirst ? second_low : first_low,
                                      kPosFirst ? second_high : first_high)
             : 0u);
    const uint32_t computed = lane_mask(row_flags == 0u);
    const uint32_t pass_keep = lane_mask((row_flags & kReverseZeroed) == 0u);
    const uint32_t pos_keep = lane_mask(kPos == 2 || !line_end(rindex[kPos], size[kPos]));
    const uint32_t neg_keep = lane_mask(kNeg == 2 || !line_end(rindex[kNeg], size[kNeg]));
    const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
    const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
    const int64_t row_x = (static_cast<int64_t>(ri) * size[1] + rj) * size[2];
    const int64_t pos_row = (static_cast<int64_t>(ri) * ps1 + rj) * ps2;
    const int64_t neg_row = (static_cast<int64_t>(ri) * ns1 + rj) * ns2;
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const float* __restrict__ const pos_upper =
        lane_samples(h_pos_mid, pos_row, adj_post + row_x, pos_keep);
    const float* __restrict__ const pos_lower =
        lane_samples(h_pos_mid, pos_row - pos_step, adj_post + row_x, pos_keep);
    const float* __restrict__ const neg_upper =
        lane_samples(h_neg_mid, neg_row, adj_post + row_x, neg_keep);
    const float* __restrict__ const neg_lower =
        lane_samples(h_neg_mid, neg_row - neg_step, adj_post + row_x, neg_keep);
    // Thread t of the row runs node t + 1 along a z line (below nz - 2 here), else node t; a
    // row outside the component has no lanes. One bound on threadIdx.x, formed without a
    // branch: the loop over the row is split at it, and no test is left to unswitch but the
    // row's class.
    const bool row_inside = (i < size[0]) & (j < size[1]);
    const uint32_t lanes = !kZLine ? size[2] : (size[2] >= 2 ? size[2] - 2 : 0u);
    const uint32_t start = blockIdx.x * blockDim.x;
    const uint32_t bound = (lanes - start) & lane_mask(row_inside & (start < lanes));
    if (threadIdx.x < bound) {
      const uint32_t k = kZLine ? t + 1 : t;
      const int64_t x = row_x + k;
      const float a_post = __ldg(adj_post + x);
      const float a_psi_pos = __ldg(adj_psi_pos_post + x);
      const float a_psi_neg = __ldg(adj_psi_neg_post + x);
      const float ip = node_factor<kPos>(row_ip, inv_pos, k);
      const float in = node_factor<kNeg>(row_in, inv_neg, k);
      const float bp = node_factor<kPos>(row_bp, b_pos, k),
                  cp = node_factor<kPos>(row_cp, c_pos, k);
      const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, k);
      const float bn = node_factor<kNeg>(row_bn, b_neg, k),
                  cn = node_factor<kNeg>(row_cn, c_neg, k);
      const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, k);
      const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
      const typename Policy::inputs pin = policy.load(x);
      const float d_pos = lane_keep((__ldg(pos_upper + k) - __ldg(pos_lower + k)) * ip, pos_keep);
      const float d_neg = lane_keep((__ldg(neg_upper + k) - __ldg(neg_lower + k)) * in, neg_keep);

      const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
      const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
      const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

      const typename Policy::values pv = policy.evaluate(pin, a_post, curl_cpml);
      const float adj_curl = a_post * pv.coef;
      const float adj_psi_pos_new = a_psi_pos + adj_curl;
      const float adj_psi_neg_new = a_psi_neg - adj_curl;
      // A held or zeroed row stores its pass-through values instead, chosen by the row's
      // mask: no branch is left in the lanes, whose loop may be too large for GCC to unswitch.
      adj_prev[x] = lane_either(pv.adj_prev, lane_keep(a_post, pass_keep), computed);
      policy.store(x, lane_either(pv, policy.fill(), computed));
      adj_psi_pos_prev[x] = lane_either(bp * adj_psi_pos_new, a_psi_pos, computed);
      adj_psi_neg_prev[x] = lane_either(bn * adj_psi_neg_new, a_psi_neg, computed);
      adj_d_pos[x] = lane_keep(fmaf(kp, adj_curl, cp * adj_psi_pos_new), pos_keep & computed);
      adj_d_neg[x] = lane_keep(cn * adj_psi_neg_new - kn * adj_curl, neg_keep & computed);
      return;
    }
    // The z line's end nodes, each tested as the device tests it.
    if (kZLine && row_inside && t < size[2]) node(t + 1 < size[2] ? t + 1 : 0u);
  }
}

// Block of the reverse CPML E step: field_block3d on the device; the host build's row form
// runs block rows of 128 threads, so that its lanes' run-time alias checks (over a hundred,
// one set per row) and its tail come once per 128 nodes of a z line rather than once per 32
// (one thread, 128^3: 10.3 -> 4.5 ns per cell for ex; Note [Host vector lanes: kernel
// bodies], 32). A launcher is host code, where kRowForms holds in nvcc's host pass too, so the
// builds are told apart by the compiler; the device-forms build (FDTD_HOST_NODE_FORMS)
// launches the device's block.
dim3 reverse_cpml_electric_block3d() {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return field_block3d();
#else
  return dim3(128, 2, 1);
#endif
}

// Face codes of a reverse CPML E step, named after the derivative axes of `component`.
transposed_faces component_faces(int32_t component, int64_t first_low, int64_t first_high,
                                 int64_t second_low, int64_t second_high) {
  const int axis = reverse_component_axis(component);
  return axis_faces(low_other_axis(axis), high_other_axis(axis), first_low, first_high, second_low,
                    second_high);
}

// Launches the reverse CPML E kernel of `component` with `policy` over a validated set of
// tensors, once no face code is one the step cannot transpose.
template <typename Policy>
void launch_reverse_electric_component_cpml_with_rule(int32_t component, const Policy& policy,
                                                      const reverse_cpml_tensors& t,
                                                      const transposed_faces& faces) {
  check_transposed_faces(faces);
  fdtd_device_guard guard(t.adj_prev.get_device_index());
  const int64_t nx = t.adj_prev.size(0), ny = t.adj_prev.size(1), nz = t.adj_prev.size(2);
  const int32_t pos_ny = i32(t.h_pos_mid.size(1));
  const int32_t pos_nz = i32(t.h_pos_mid.size(2));
  const int32_t neg_ny = i32(t.h_neg_mid.size(1));
  const int32_t neg_nz = i32(t.h_neg_mid.size(2));
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = reverse_cpml_electric_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  dispatch_axis(component, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_electric_component_cpml_kernel<kAxis, Policy>>(
        grid, block, 0, stream, i32(nx), i32(ny), i32(nz), pos_ny, pos_nz, neg_ny, neg_nz,
        out_f32(t.adj_prev), out_f32(t.adj_psi_pos_prev), out_f32(t.adj_psi_neg_prev),
        out_f32(t.adj_d_pos), out_f32(t.adj_d_neg), in_f32(t.adj_post), in_f32(t.adj_psi_pos_post),
        in_f32(t.adj_psi_neg_post), policy, in_f32(t.psi_pos), in_f32(t.psi_neg), in_f32(t.b_pos),
        in_f32(t.c_pos), in_f32(t.inv_kappa_pos), in_f32(t.b_neg), in_f32(t.c_neg),
        in_f32(t.inv_kappa_neg), in_f32(t.h_pos_mid), in_f32(t.h_neg_mid), in_f32(t.inv_pos),
        in_f32(t.inv_neg), i32(faces.codes[0]), i32(faces.codes[1]), i32(faces.codes[2]),
        i32(faces.codes[3]));
  });
  check_kernel_launch();
}

}  // namespace

void launch_reverse_electric_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const LinearEpsGradPolicy policy{in_f32(decay), in_f32(curl), in_f32(eps), out_f32(grad_eps),
                                   0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, half_loss, "half");
  check_matching_field(adj_prev, e_prev, "e_prev");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const ConductiveEpsGradPolicy policy{in_f32(decay),     in_f32(curl), in_f32(half_loss),
                                       in_f32(e_prev),    in_f32(eps),  f32(dt),
                                       out_f32(grad_eps), 0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_kerr(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi3, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t first_low_mode, int64_t first_high_mode,
    int64_t second_low_mode, int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, grad_chi3, "grad_chi3");
  check_matching_field(adj_prev, g_fsq, "g_fsq");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, chi3, "chi3");
  check_matching_field(adj_prev, fsq, "fsq");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const KerrEpsGradPolicy policy{
      in_f32(decay),     in_f32(eps),        in_f32(chi3),   in_f32(fsq), f32(dt), f32(eps0),
      out_f32(grad_eps), out_f32(grad_chi3), out_f32(g_fsq), 0.0f,        0.0f,    0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void reverse_electric_component_ex_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz, y_low_mode,
      y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx, x_low_mode,
      x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy, x_low_mode,
      x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_ex_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz,
      y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx,
      x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy,
      x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_ex_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      0, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid,
      inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      1, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid,
      inv_dz, inv_dx, x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      2, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid,
      inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_cpml_nonlinear_cuda(
    int64_t component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi2, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor grad_tpa, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& e_prev,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t low_mode_a, int64_t high_mode_a,
    int64_t low_mode_b, int64_t high_mode_b) {
  // One display name for every node-shaped tensor.
  const char* const name = "nonlinear tensor";
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, name);
  check_matching_field(adj_prev, grad_chi2, name);
  check_matching_field(adj_prev, grad_chi3, name);
  check_matching_field(adj_prev, grad_tpa, name);
  check_matching_field(adj_prev, g_fsq, name);
  check_matching_field(adj_prev, adj_psi_pos_prev, name);
  check_matching_field(adj_prev, adj_psi_neg_prev, name);
  check_matching_field(adj_prev, adj_d_pos, name);
  check_matching_field(adj_prev, adj_d_neg, name);
  check_matching_field(adj_prev, adj_post, name);
  check_matching_field(adj_prev, adj_psi_pos_post, name);
  check_matching_field(adj_prev, adj_psi_neg_post, name);
  check_matching_field(adj_prev, e_prev, name);
  check_matching_field(adj_prev, external_decay, name);
  check_matching_field(adj_prev, eps, name);
  check_matching_field(adj_prev, chi2, name);
  check_matching_field(adj_prev, chi3, name);
  check_matching_field(adj_prev, tpa, name);
  check_matching_field(adj_prev, sigma_static, name);
  check_matching_field(adj_prev, fsq, name);
  check_matching_field(adj_prev, psi_pos, name);
  check_matching_field(adj_prev, psi_neg, name);
  check_vector(b_pos, "b_pos");
  check_matching_vector(b_pos, c_pos, "c_pos");
  check_matching_vector(b_pos, inv_kappa_pos, "inv_kappa_pos");
  check_matching_vector(b_pos, inv_pos, "inv_pos");
  check_vector(b_neg, "b_neg");
  check_matching_vector(b_neg, c_neg, "c_neg");
  check_matching_vector(b_neg, inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(b_neg, inv_neg, "inv_neg");
  check_field(h_pos_mid, "h_pos_mid");
  check_field(h_neg_mid, "h_neg_mid");
  const int32_t selected = i32(component);
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_coverage(t, selected);
  const NonlinearEpsGradPolicy policy{in_f32(e_prev),
                                      in_f32(external_decay),
                                      in_f32(eps),
                                      in_f32(chi2),
                                      in_f32(chi3),
                                      in_f32(tpa),
                                      in_f32(sigma_static),
                                      in_f32(fsq),
                                      f32(dt),
                                      f32(eps0),
                                      out_f32(grad_eps),
                                      out_f32(grad_chi2),
                                      out_f32(grad_chi3),
                                      out_f32(grad_tpa),
                                      out_f32(g_fsq),
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f};
  const transposed_faces faces{{low_mode_a, high_mode_a, low_mode_b, high_mode_b},
                               {"low_mode_a", "high_mode_a", "low_mode_b", "high_mode_b"}};
  launch_reverse_electric_component_cpml_with_rule(selected, policy, t, faces);
}

// ---------------------------------------------------------------------------------------
// Reverse CPML H step: reverse_magnetic_component_h{x,y,z}_cpml
// ---------------------------------------------------------------------------------------

namespace {

// Transpose of one full-psi CPML update of H component kAxis; every cell alike.
template <int kAxis>
__global__ void reverse_magnetic_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, float* __restrict__ adj_prev,
    float* __restrict__ adj_psi_pos_prev, float* __restrict__ adj_psi_neg_prev,
    float* __restrict__ adj_d_pos, float* __restrict__ adj_d_neg,
    const float* __restrict__ adj_post, const float* __restrict__ adj_psi_pos_post,
    const float* __restrict__ adj_psi_neg_post, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ b_pos,
    const float* __restrict__ c_pos, const float* __restrict__ inv_kappa_pos,
    const float* __restrict__ b_neg, const float* __restrict__ c_neg,
    const float* __restrict__ inv_kappa_neg) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if (i >= size[0] || j >= size[1]) return;
  const uint32_t index[3] = {i, j, k};
  const uint32_t u = index[kPos], v = index[kNeg];
  // The row's profile entries, then the z test: see Note [Host vector lanes].
  const float row_b_pos = row_factor<kPos>(b_pos, i, j), row_c_pos = row_factor<kPos>(c_pos, i, j);
  const float row_k_pos = row_factor<kPos>(inv_kappa_pos, i, j);
  const float row_b_neg = row_factor<kNeg>(b_neg, i, j), row_c_neg = row_factor<kNeg>(c_neg, i, j);
  const float row_k_neg = row_factor<kNeg>(inv_kappa_neg, i, j);
  if (!z_thread_below(size[2])) return;
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;

  const float a_post = __ldg(adj_post + x);
  const float adj_curl = a_post * (-__ldg(curl + x));
  const float adj_psi_pos_new = __ldg(adj_psi_pos_post + x) + adj_curl;
  const float adj_psi_neg_new = __ldg(adj_psi_neg_post + x) - adj_curl;
  const float out_prev = a_post * __ldg(decay + x);
  const float out_psi_pos = adj_psi_pos_new * node_factor<kPos>(row_b_pos, b_pos, u);
  const float out_psi_neg = adj_psi_neg_new * node_factor<kNeg>(row_b_neg, b_neg, v);
  const float out_d_pos = fmaf(adj_psi_pos_new, node_factor<kPos>(row_c_pos, c_pos, u),
                               adj_curl * node_factor<kPos>(row_k_pos, inv_kappa_pos, u));
  const float out_d_neg = adj_psi_neg_new * node_factor<kNeg>(row_c_neg, c_neg, v) -
                          adj_curl * node_factor<kNeg>(row_k_neg, inv_kappa_neg, v);

  adj_prev[x] = out_prev;
  adj_psi_pos_prev[x] = out_psi_pos;
  adj_psi_neg_prev[x] = out_psi_neg;
  adj_d_pos[x] = out_d_pos;
  adj_d_neg[x] = out_d_neg;
}

}  // namespace

void launch_reverse_magnetic_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_vector(b_pos, "b_pos");
  check_matching_vector(b_pos, c_pos, "c_pos");
  check_matching_vector(b_pos, inv_kappa_pos, "inv_kappa_pos");
  check_vector(b_neg, "b_neg");
  check_matching_vector(b_neg, c_neg, "c_neg");
  check_matching_vector(b_neg, inv_kappa_neg, "inv_kappa_neg");
  const int axis = reverse_component_axis(component);
  check_cpml_vector_coverage(adj_prev, b_pos, (axis + 1) % 3, "b_pos");
  check_cpml_vector_coverage(adj_prev, b_neg, (axis + 2) % 3, "b_neg");
  fdtd_device_guard guard(adj_prev.get_device_index());
  const int64_t nx = adj_prev.size(0), ny = adj_prev.size(1), nz = adj_prev.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_magnetic_component_cpml_kernel<kAxis>>(
        grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_prev),
        out_f32(adj_psi_pos_prev), out_f32(adj_psi_neg_prev), out_f32(adj_d_pos),
        out_f32(adj_d_neg), in_f32(adj_post), in_f32(adj_psi_pos_post), in_f32(adj_psi_neg_post),
        in_f32(decay), in_f32(curl), in_f32(b_pos), in_f32(c_pos), in_f32(inv_kappa_pos),
        in_f32(b_neg), in_f32(c_neg), in_f32(inv_kappa_neg));
  });
  check_kernel_launch();
}

void reverse_magnetic_component_hx_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(0, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

void reverse_magnetic_component_hy_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(1, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

void reverse_magnetic_component_hz_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(2, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

// ---------------------------------------------------------------------------------------
// Reverse CPML correction: reverse_cpml_correction
// ---------------------------------------------------------------------------------------

namespace {

// Transpose of the CPML correction of a whole E component along `normal_axis`: the psi
// adjoint passes through and the difference adjoint is zero except at corrected nodes.
__global__ void reverse_cpml_correction_kernel(int32_t nx, int32_t ny, int32_t nz,
                                               float* adj_psi_prev, float* adj_derivative,
                                               const float* adj_field, const float* adj_psi_post,
                                               const float* curl, const float* b, const float* c,
                                               const float* inv_kappa, int32_t normal_axis,
                                               int32_t tangent_axis, int32_t tangent_low_mode,
                                               int32_t tangent_high_mode, float sign) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if (i >= size[0] || j >= size[1] || k >= size[2]) return;
  const uint32_t index[3] = {i, j, k};
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
  const float a_psi = __ldg(adj_psi_post + x);
  const uint32_t n = index[normal_axis];
  const uint32_t t = index[tangent_axis];
  const uint32_t tangent_size = size[tangent_axis];
  const bool corrected = !(n < 1u || n + 1u >= size[normal_axis]) &&
                         !(t == 0u && holds_or_zeroes_face(tangent_low_mode)) &&
                         !(t + 1u == tangent_size && holds_or_zeroes_face(tangent_high_mode));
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
  const float sc = sign * cu;
  const float a = fmaf(sc, a_field, a_psi);
  adj_psi_prev[x] = bn * a;
  adj_derivative[x] = fmaf(a, cn, a_field * (sc * (kn + -1.0f)));
}

}  // namespace

void reverse_cpml_correction_cuda(
    torch::stable::Tensor adj_psi_prev, torch::stable::Tensor adj_derivative,
    const torch::stable::Tensor& adj_field, const torch::stable::Tensor& adj_psi_post,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& b,
    const torch::stable::Tensor& c, const torch::stable::Tensor& inv_kappa, int64_t normal_axis,
    int64_t tangent_axis, int64_t tangent_low_mode, int64_t tangent_high_mode, double sign) {
  check_field(adj_psi_prev, "adj_psi_prev");
  check_matching_field(adj_psi_prev, adj_derivative, "adj_derivative");
  check_matching_field(adj_psi_prev, adj_field, "adj_field");
  check_matching_field(adj_psi_prev, adj_psi_post, "adj_psi_post");
  check_matching_field(adj_psi_prev, curl, "curl");
  check_vector(b, "b");
  check_matching_vector(b, c, "c");
  check_matching_vector(b, inv_kappa, "inv_kappa");
  FDTD_CHECK(static_cast<uint64_t>(normal_axis) <= 2u, "normal_axis must be 0, 1, or 2");
  FDTD_CHECK(static_cast<uint64_t>(tangent_axis) <= 2u, "tangent_axis must be 0, 1, or 2");
  check_spacing_vector(adj_psi_prev, b, normal_axis, "b");
  fdtd_device_guard guard(adj_psi_prev.get_device_index());
  const int64_t nx = adj_psi_prev.size(0), ny = adj_psi_prev.size(1), nz = adj_psi_prev.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<reverse_cpml_correction_kernel>(
      grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_psi_prev),
      out_f32(adj_derivative), in_f32(adj_field), in_f32(adj_psi_post), in_f32(curl), in_f32(b),
      in_f32(c), in_f32(inv_kappa), i32(normal_axis), i32(tangent_axis), i32(tangent_low_mode),
      i32(tangent_high_mode), f32(sign));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Reverse dispersive recursions: reverse_{debye,drude,lorentz}_current,
// reverse_dispersive_correction
// ---------------------------------------------------------------------------------------

namespace {

__device__ __forceinline__ int64_t linear_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * static_cast<int64_t>(blockDim.x) + threadIdx.x;
}

// Transpose of P' = decay*P + drive*E, J' = (P' - P)/dt.
__global__ void reverse_debye_current_kernel(int64_t n, float* adj_electric_prev,
                                             float* adj_polarization_prev,
                                             const float* adj_polarization_post,
                                             const float* adj_current_post, const float* drive,
                                             float decay, float inv_dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float u = inv_dt * __ldg(adj_current_post + t);
  const float g = __ldg(adj_polarization_post + t) + u;
  adj_electric_prev[t] = fmaf(__ldg(drive + t), g, adj_electric_prev[t]);
  adj_polarization_prev[t] = fmaf(decay, g, -u) + adj_polarization_prev[t];
}

}  // namespace

void reverse_debye_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_polarization_prev,
                                const torch::stable::Tensor& adj_polarization_post,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay, double dt) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_polarization_prev, "adj_polarization_prev");
  check_matching_field(adj_electric_prev, adj_polarization_post, "adj_polarization_post");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  // The reciprocal is formed in double; dt = 0 gives an infinite rate, as in the forward step.
  const float inv_dt = f32(1.0 / dt);
  launch_kernel<reverse_debye_current_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_electric_prev), out_f32(adj_polarization_prev), in_f32(adj_polarization_post),
      in_f32(adj_current_post), in_f32(drive), f32(decay), inv_dt);
  check_kernel_launch();
}

namespace {

// Transpose of J' = decay*J + drive*E.
__global__ void reverse_drude_current_kernel(int64_t n, float* adj_electric_prev,
                                             float* adj_current_prev, const float* adj_current_post,
                                             const float* drive, float decay) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float b = __ldg(adj_current_post + t);
  adj_electric_prev[t] = fmaf(__ldg(drive + t), b, adj_electric_prev[t]);
  adj_current_prev[t] = fmaf(decay, b, adj_current_prev[t]);
}

}  // namespace

void reverse_drude_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_current_prev,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_current_prev, "adj_current_prev");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_drude_current_kernel>(linear_grid(n, kLinearThreads),
                                              dim3(kLinearThreads, 1, 1), 0, stream, n,
                                              out_f32(adj_electric_prev), out_f32(adj_current_prev),
                                              in_f32(adj_current_post), in_f32(drive), f32(decay));
  check_kernel_launch();
}

namespace {

// Transpose of J' = drive*E + decay*J - restoring*P, P' = P + dt*J'.
__global__ void reverse_lorentz_current_kernel(int64_t n, float* adj_electric_prev,
                                               float* adj_polarization_prev,
                                               float* adj_current_prev,
                                               const float* adj_polarization_post,
                                               const float* adj_current_post, const float* drive,
                                               float decay, float restoring, float dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float a = __ldg(adj_polarization_post + t);
  const float g = fmaf(dt, a, __ldg(adj_current_post + t));
  adj_electric_prev[t] = fmaf(__ldg(drive + t), g, adj_electric_prev[t]);
  adj_polarization_prev[t] = fmaf(-restoring, g, a) + adj_polarization_prev[t];
  adj_current_prev[t] = fmaf(decay, g, adj_current_prev[t]);
}

}  // namespace

void reverse_lorentz_current_cuda(torch::stable::Tensor adj_electric_prev,
                                  torch::stable::Tensor adj_polarization_prev,
                                  torch::stable::Tensor adj_current_prev,
                                  const torch::stable::Tensor& adj_polarization_post,
                                  const torch::stable::Tensor& adj_current_post,
                                  const torch::stable::Tensor& drive, double decay,
                                  double restoring, double dt) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_polarization_prev, "adj_polarization_prev");
  check_matching_field(adj_electric_prev, adj_current_prev, "adj_current_prev");
  check_matching_field(adj_electric_prev, adj_polarization_post, "adj_polarization_post");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_lorentz_current_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_electric_prev), out_f32(adj_polarization_prev), out_f32(adj_current_prev),
      in_f32(adj_polarization_post), in_f32(adj_current_post), in_f32(drive), f32(decay),
      f32(restoring), f32(dt));
  check_kernel_launch();
}

namespace {

// Transpose of E' = E - dt*J/eps: the current adjoint with the correction's path, and the
// permittivity gradient dt*adj_E*J/eps^2 added.
__global__ void reverse_dispersive_correction_kernel(int64_t n, float* adj_current_corrected,
                                                     float* grad_eps, const float* adj_current_post,
                                                     const float* adj_electric_post,
                                                     const float* current, const float* eps,
                                                     float dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float r = 1.0f / __ldg(eps + t);
  const float q = (dt * __ldg(adj_electric_post + t)) * r;
  adj_current_corrected[t] = __ldg(adj_current_post + t) - q;
  grad_eps[t] = fmaf(r, q * __ldg(current + t), grad_eps[t]);
}

}  // namespace

void reverse_dispersive_correction_cuda(torch::stable::Tensor adj_current_corrected,
                                        torch::stable::Tensor grad_eps,
                                        const torch::stable::Tensor& adj_current_post,
                                        const torch::stable::Tensor& adj_electric_post,
                                        const torch::stable::Tensor& current,
                                        const torch::stable::Tensor& eps, double dt) {
  check_field(adj_current_corrected, "adj_current_corrected");
  check_matching_field(adj_current_corrected, grad_eps, "grad_eps");
  check_matching_field(adj_current_corrected, adj_current_post, "adj_current_post");
  check_matching_field(adj_current_corrected, adj_electric_post, "adj_electric_post");
  check_matching_field(adj_current_corrected, current, "current");
  check_matching_field(adj_current_corrected, eps, "eps");
  fdtd_device_guard guard(adj_current_corrected.get_device_index());
  const int64_t n = adj_current_corrected.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_dispersive_correction_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_current_corrected), out_f32(grad_eps), in_f32(adj_current_post),
      in_f32(adj_electric_post), in_f32(current), in_f32(eps), f32(dt));
  check_kernel_launch();
}

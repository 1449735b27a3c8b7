// Dispersive media and field-dependent E-update coefficients.
//
// The pole operators advance one Debye, Drude or Lorentz pole element by element and couple
// its polarization current back into E (plain and time-modulated). The Kerr and nonlinear
// operators form, at every node of one E component, the collocated square of the three E
// components, an effective permittivity held above a small floor, and from it the decay and
// curl coefficients that the E update of the same step uses in place of its static ones.
//
// Reading order: launch shapes and checkers, then one section per family (pole recursions;
// the polarization current into E; the Kerr and nonlinear coefficients), each with its
// device helpers, kernels and launchers.
#include "dispersive.h"

#include "../dispatch.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cmath>
#include <cstdint>

namespace {

// ---------------------------------------------------------------------------------------
// Launch shapes and checkers
// ---------------------------------------------------------------------------------------

constexpr unsigned int kElementBlock = 256;

// One-dimensional launch over n elements.
dim3 element_grid(int64_t n) {
  return dim3(static_cast<uint32_t>((n + kElementBlock - 1) / kElementBlock), 1, 1);
}

// The element of the calling thread in an element_grid launch.
__device__ __forceinline__ int64_t element_index() {
  return static_cast<int64_t>(static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
}

// Whether element t of n is one of the launch's: every thread of a block row below n is,
// tested once per row in the host build (whole_row_below in grid.h; see Note [Host vector
// lanes]).
__device__ __forceinline__ bool inside_elements(int64_t t, int64_t n) {
  return whole_row_below(static_cast<uint64_t>(n)) || t < n;
}

dim3 field_block3d() { return dim3(32, 4, 2); }

// (ceil(nz / 32), ceil(ny / 4), ceil(nx / 2)), signed 64-bit quotients narrowed.
dim3 field_grid3d(int64_t nx, int64_t ny, int64_t nz) {
  return dim3(static_cast<uint32_t>((nz + 31) / 32), static_cast<uint32_t>((ny + 3) / 4),
              static_cast<uint32_t>((nx + 1) / 2));
}

// A tensor that shares the reference's dtype, layout, device and exact sizes.
void check_matching_field(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                          const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.dim() == reference.dim() && tensor.sizes() == reference.sizes(), name,
             " must match field shape");
}

void check_field3d(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a 3D tensor");
}

bool fits_int32(const fdtd_tensor& t) {
  return t.size(0) <= INT32_MAX && t.size(1) <= INT32_MAX && t.size(2) <= INT32_MAX;
}

bool has_zero_extent(const fdtd_tensor& t) {
  return t.size(0) == 0 || t.size(1) == 0 || t.size(2) == 0;
}

constexpr const char* kComponentNames[3] = {"ex", "ey", "ez"};

}  // namespace

// ---------------------------------------------------------------------------------------
// Pole recursions: update_debye_current, update_drude_current, update_lorentz_current
// ---------------------------------------------------------------------------------------

namespace {

// P' = decay*P + drive*E; J = (P' - P)/dt. The incoming J is not read.
__global__ void update_debye_kernel(int64_t n, const float* __restrict__ electric,
                                    const float* __restrict__ drive, float decay, float inv_dt,
                                    float* __restrict__ polarization, float* __restrict__ current) {
  const int64_t t = element_index();
  if (!inside_elements(t, n)) return;
  const float p0 = polarization[t];
  const float p1 = fmaf(decay, p0, __ldg(drive + t) * __ldg(electric + t));
  polarization[t] = p1;
  current[t] = inv_dt * (p1 - p0);
}

}  // namespace

void update_debye_current_cuda(const torch::stable::Tensor& electric,
                               torch::stable::Tensor polarization, torch::stable::Tensor current,
                               const torch::stable::Tensor& drive, double decay, double dt) {
  check_float32_tensor(electric, "electric");
  check_contiguous_tensor(electric, "electric");
  check_matching_field(electric, polarization, "polarization");
  check_matching_field(electric, current, "current");
  check_matching_field(electric, drive, "drive");
  fdtd_device_guard guard(electric.get_device_index());
  const int64_t n = electric.numel();
  cudaStream_t stream = current_cuda_stream();
  const float inv_dt = f32(1.0 / dt);
  launch_kernel<update_debye_kernel>(element_grid(n), dim3(kElementBlock, 1, 1), 0, stream, n,
                                     in_f32(electric), in_f32(drive), f32(decay), inv_dt,
                                     out_f32(polarization), out_f32(current));
  check_kernel_launch();
}

namespace {

// J' = decay*J + drive*E.
__global__ void update_drude_kernel(int64_t n, const float* __restrict__ electric,
                                    const float* __restrict__ drive, float decay,
                                    float* __restrict__ current) {
  const int64_t t = element_index();
  if (!inside_elements(t, n)) return;
  current[t] = fmaf(decay, current[t], __ldg(drive + t) * __ldg(electric + t));
}

}  // namespace

void update_drude_current_cuda(const torch::stable::Tensor& electric, torch::stable::Tensor current,
                               const torch::stable::Tensor& drive, double decay) {
  check_float32_tensor(electric, "electric");
  check_contiguous_tensor(electric, "electric");
  check_matching_field(electric, current, "current");
  check_matching_field(electric, drive, "drive");
  fdtd_device_guard guard(electric.get_device_index());
  const int64_t n = electric.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<update_drude_kernel>(element_grid(n), dim3(kElementBlock, 1, 1), 0, stream, n,
                                     in_f32(electric), in_f32(drive), f32(decay), out_f32(current));
  check_kernel_launch();
}

namespace {

// J' = drive*E + (decay*J - restoring*P); P' = P + dt*J' (the new current moves P).
__global__ void update_lorentz_kernel(int64_t n, const float* __restrict__ electric,
                                      const float* __restrict__ drive, float decay, float restoring,
                                      float dt, float* __restrict__ polarization,
                                      float* __restrict__ current) {
  const int64_t t = element_index();
  if (!inside_elements(t, n)) return;
  const float j0 = current[t];
  const float p0 = polarization[t];
  const float j1 = fmaf(__ldg(drive + t), __ldg(electric + t), decay * j0 - restoring * p0);
  current[t] = j1;
  polarization[t] = fmaf(dt, j1, p0);
}

}  // namespace

void update_lorentz_current_cuda(const torch::stable::Tensor& electric,
                                 torch::stable::Tensor polarization, torch::stable::Tensor current,
                                 const torch::stable::Tensor& drive, double decay, double restoring,
                                 double dt) {
  check_float32_tensor(electric, "electric");
  check_contiguous_tensor(electric, "electric");
  check_matching_field(electric, polarization, "polarization");
  check_matching_field(electric, current, "current");
  check_matching_field(electric, drive, "drive");
  fdtd_device_guard guard(electric.get_device_index());
  const int64_t n = electric.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<update_lorentz_kernel>(element_grid(n), dim3(kElementBlock, 1, 1), 0, stream, n,
                                       in_f32(electric), in_f32(drive), f32(decay), f32(restoring),
                                       f32(dt), out_f32(polarization), out_f32(current));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Polarization current into E: apply_polarization_current,
// apply_polarization_current_modulated
// ---------------------------------------------------------------------------------------

namespace {

// E <- E - (dt*J)*inv_eps, the second product fused with the subtraction.
__global__ void apply_polarization_kernel(int64_t n, const float* __restrict__ current,
                                          const float* __restrict__ inv_permittivity, float dt,
                                          float* __restrict__ electric) {
  const int64_t t = element_index();
  if (!inside_elements(t, n)) return;
  const float step = dt * __ldg(current + t);
  electric[t] = fmaf(-step, __ldg(inv_permittivity + t), electric[t]);
}

}  // namespace

void apply_polarization_current_cuda(torch::stable::Tensor electric,
                                     const torch::stable::Tensor& current,
                                     const torch::stable::Tensor& inv_permittivity, double dt) {
  check_float32_tensor(electric, "electric");
  check_contiguous_tensor(electric, "electric");
  check_matching_field(electric, current, "current");
  check_matching_field(electric, inv_permittivity, "inv_permittivity");
  fdtd_device_guard guard(electric.get_device_index());
  const int64_t n = electric.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<apply_polarization_kernel>(element_grid(n), dim3(kElementBlock, 1, 1), 0, stream, n,
                                           in_f32(current), in_f32(inv_permittivity), f32(dt),
                                           out_f32(electric));
  check_kernel_launch();
}

namespace {

// E <- E - ((dt*J)*inv_eps) / max(m(t1), 1e-6) with the modulation factor of the time after
// the E update; a NaN factor also divides by 1e-6.
//
// The factor m = 1 + mc*cos - ms*sin is formed here and not with electric.cu's
// modulation_factor: this operator rounds ms*sin on its own before the subtraction, while
// the E updates fuse that product (fmaf(-ms, sin, ...)), so the two give different float32
// results and each stays beside the kernel it defines.
__global__ void apply_polarization_modulated_kernel(int64_t n, const float* __restrict__ current,
                                                    const float* __restrict__ inv_permittivity,
                                                    const float* __restrict__ mod_cos,
                                                    const float* __restrict__ mod_sin,
                                                    const float* __restrict__ mod_omega,
                                                    const float* __restrict__ modulation_time,
                                                    float dt, float* __restrict__ electric) {
  const int64_t t = element_index();
  if (!inside_elements(t, n)) return;
  // Every input first; sine and cosine of the phase from one argument reduction.
  const float omega = __ldg(mod_omega + t), time = __ldg(modulation_time + 1);
  const float mc = __ldg(mod_cos + t), ms = __ldg(mod_sin + t);
  const float j = __ldg(current + t), inv_eps = __ldg(inv_permittivity + t);
  const float e = electric[t];
  const float phase = omega * time;
  float s, c;
  sincosf(phase, &s, &c);
  const float m0 = fmaf(mc, c, 1.0f) - ms * s;
  const float m = fmaxf(m0, 1e-6f);
  const float change = (dt * j) * inv_eps;
  electric[t] = e - change / m;
}

}  // namespace

void apply_polarization_current_modulated_cuda(
    torch::stable::Tensor electric, const torch::stable::Tensor& current,
    const torch::stable::Tensor& inv_permittivity, const torch::stable::Tensor& mod_cos,
    const torch::stable::Tensor& mod_sin, const torch::stable::Tensor& mod_omega,
    const torch::stable::Tensor& modulation_time, double dt) {
  check_float32_tensor(electric, "electric");
  check_contiguous_tensor(electric, "electric");
  check_matching_field(electric, current, "current");
  check_matching_field(electric, inv_permittivity, "inv_permittivity");
  check_matching_field(electric, mod_cos, "mod_cos");
  check_matching_field(electric, mod_sin, "mod_sin");
  check_matching_field(electric, mod_omega, "mod_omega");
  check_float32_tensor(modulation_time, "modulation_time");
  check_contiguous_tensor(modulation_time, "modulation_time");
  check_same_cuda_device(electric, modulation_time, "modulation_time");
  FDTD_CHECK(modulation_time.dim() == 1 && modulation_time.numel() == 2,
             "modulation_time must be a contiguous float32 CUDA tensor with two elements");
  fdtd_device_guard guard(electric.get_device_index());
  const int64_t n = electric.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<apply_polarization_modulated_kernel>(
      element_grid(n), dim3(kElementBlock, 1, 1), 0, stream, n, in_f32(current),
      in_f32(inv_permittivity), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), f32(dt), out_f32(electric));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Kerr and nonlinear coefficients: update_kerr_ex_curl, update_kerr_ey_curl,
// update_kerr_ez_curl, update_nonlinear_coefficients
// ---------------------------------------------------------------------------------------

namespace {

// Index v clamped into [0, n - 1]; n is at least 1 (the launchers reject empty partners).
__device__ __forceinline__ int clamp_index(int v, int n) { return v <= 0 ? 0 : min(v, n - 1); }

// Element of `field` whose index along the own axis C is `own`, along D is `mine` and along
// the remaining axis is `rest`. With `lanes` the z index is formed from the thread's own z
// index k, zero-extended from its unsigned form, plus its offset from k: the same index, in a
// form GCC sees as affine along the row.
template <int C, int D>
__device__ __forceinline__ float partner_sample(const float* __restrict__ field, const Shape3D& e,
                                                int own, int mine, int rest, int k, bool lanes) {
  static_assert(C >= 0 && C < 3 && D >= 0 && D < 3 && C != D, "distinct axes");
  const int x = C == 0 ? own : (D == 0 ? mine : rest);
  const int y = C == 1 ? own : (D == 1 ? mine : rest);
  const int z = C == 2 ? own : (D == 2 ? mine : rest);
  const int64_t z_index = lanes ? static_cast<int64_t>(static_cast<uint32_t>(k)) + (z - k) : z;
  return __ldg(field + element_offset(e, x, y, 0) + z_index);
}

// Average of the four samples of partner D around a node of component C: the two cells of D
// on either side of the node along D's axis, at both ends of the own cell along C's axis.
// Near the array ends every index is clamped into D's extents, so a missing sample repeats
// its nearest inside neighbour.
//
// With `lanes` (host build, a row that partner_lanes_row accepts) the samples are read as
// vector lanes along the block row: no index needs clamping there except D's pair along z
// (k - 1, k) at either end, which is read unclamped; where it lies one past either end of D's
// z extent the sample takes its neighbour along z, which is the clamped sample (the same
// element, the same bits).
template <int C, int D>
__device__ __forceinline__ float partner_average(const float* __restrict__ field, const Shape3D& e,
                                                 int i, int j, int k, bool lanes) {
  constexpr int T = third_axis(C, D);
  const int node[3] = {i, j, k};
  int own_lo = node[C];
  int own_hi = node[C] + 1;
  int d_lo = node[D] - 1;
  int d_hi = node[D];
  int rest = node[T];
  const int n_own = e.n[C], n_d = e.n[D], n_rest = e.n[T];
  if (!lanes && !(own_hi < n_own && d_lo >= 0 && d_hi < n_d && rest < n_rest)) {
    own_lo = clamp_index(own_lo, n_own);
    own_hi = clamp_index(own_hi, n_own);
    d_lo = clamp_index(d_lo, n_d);
    d_hi = clamp_index(d_hi, n_d);
    rest = clamp_index(rest, n_rest);
  }
  float s1 = partner_sample<C, D>(field, e, own_lo, d_hi, rest, k, lanes);
  float s2 = partner_sample<C, D>(field, e, own_lo, d_lo, rest, k, lanes);
  float s3 = partner_sample<C, D>(field, e, own_hi, d_lo, rest, k, lanes);
  float s4 = partner_sample<C, D>(field, e, own_hi, d_hi, rest, k, lanes);
  if (lanes && D == 2 && d_lo < 0) {
    s2 = s1;
    s3 = s4;
  }
  if (lanes && D == 2 && d_hi == n_d) {
    s1 = s2;
    s4 = s3;
  }
  return 0.25f * (((s1 + s2) + s3) + s4);
}

// Whether partner_average<C, D> with `lanes` gives its value without them for every thread
// of the block row [k_begin, k_end) of row (i, j), reading inside D only: the x and y indices
// of the samples lie inside D, the z indices (from k - 1 or k up to k or k + 1) inside it
// too except D's own pair (k - 1, k), which may lie one past either end, and the lowest and
// highest elements read lie in D. One condition (& rather than &&), for GCC to unswitch the
// row's loop on once.
template <int C, int D>
__device__ __forceinline__ bool partner_lanes_row(const Shape3D& e, int i, int j, int64_t k_begin,
                                                  int64_t k_end) {
  constexpr int kLowShift = D == 2 ? -1 : 0;
  constexpr int kHighShift = C == 2 ? 1 : 0;
  const int lo0 = i - (D == 0 ? 1 : 0), hi0 = i + (C == 0 ? 1 : 0);
  const int lo1 = j - (D == 1 ? 1 : 0), hi1 = j + (C == 1 ? 1 : 0);
  const int64_t n2 = e.n[2];
  const int64_t numel = static_cast<int64_t>(e.n[0]) * e.n[1] * n2;
  return (lo0 >= 0) & (hi0 < e.n[0]) & (lo1 >= 0) & (hi1 < e.n[1]) &
         (k_end - 1 + kHighShift <= (D == 2 ? n2 : n2 - 1)) &
         (element_offset(e, lo0, lo1, 0) + k_begin + kLowShift >= 0) &
         (element_offset(e, hi0, hi1, 0) + k_end - 1 + kHighShift < numel);
}

// Per-node inputs shared by both coefficient kernels.
struct FieldSet {
  Shape3D own, ex, ey, ez;
  const float* __restrict__ x;
  const float* __restrict__ y;
  const float* __restrict__ z;
};

template <int C>
__device__ __forceinline__ const float* component_data(const FieldSet& f) {
  return C == 0 ? f.x : (C == 1 ? f.y : f.z);
}

template <int C>
__device__ __forceinline__ const Shape3D& component_shape(const FieldSet& f) {
  return C == 0 ? f.ex : (C == 1 ? f.ey : f.ez);
}

// E^2 + A^2 + B^2 at node (i, j, k) of component C, A and B the averages of the other two
// components in increasing order; `lanes`: see collocation_lanes_row.
template <int C>
__device__ __forceinline__ float collocated_square(const FieldSet& f, int64_t p, int i, int j,
                                                   int k, bool lanes) {
  constexpr int A = low_other_axis(C);
  constexpr int B = high_other_axis(C);
  const float e = __ldg(component_data<C>(f) + p);
  const float* fa = component_data<A>(f);
  const float* fb = component_data<B>(f);
  const Shape3D& sa = component_shape<A>(f);
  const Shape3D& sb = component_shape<B>(f);
  const float a = partner_average<C, A>(fa, sa, i, j, k, lanes);
  const float b = partner_average<C, B>(fb, sb, i, j, k, lanes);
  if (C == 2) return fmaf(e, e, fmaf(a, a, b * b));
  return fmaf(b, b, fmaf(e, e, a * a));
}

// Whether the block row of row (i, j) of component C is whole and both partners' averages
// can be read as vector lanes along it. Host build only (whole_row_below is false in device
// code): the kernels then run such a row without a z test and without the clamp branch, as
// vector lanes; see Note [Host vector lanes].
template <int C>
__device__ __forceinline__ bool collocation_lanes_row(const FieldSet& f, int i, int j) {
  constexpr int A = low_other_axis(C);
  constexpr int B = high_other_axis(C);
  const int64_t k_begin = static_cast<int64_t>(block_row_begin());
  const int64_t k_end = static_cast<int64_t>(block_row_end());
  return whole_row_below(static_cast<uint32_t>(f.own.n[2])) &
         partner_lanes_row<C, A>(component_shape<A>(f), i, j, k_begin, k_end) &
         partner_lanes_row<C, B>(component_shape<B>(f), i, j, k_begin, k_end);
}

// A permittivity below eps0*1e-12 is raised to it; NaN passes through.
__device__ __forceinline__ float floored_permittivity(float eps, float eps0) {
  const float floor_value = eps0 * 1e-12f;
  return eps < floor_value ? floor_value : eps;
}

// Thread (k, j, i) of component C, or false outside it; p is the node's linear offset and
// `lanes` whether the node's row runs as vector lanes (collocation_lanes_row). The row
// guards come before the z guard: see Note [Host vector lanes].
template <int C>
__device__ __forceinline__ bool own_node(const FieldSet& f, int& i, int& j, int& k, int64_t& p,
                                         bool& lanes) {
  const Shape3D& own = f.own;
  k = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  i = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
  if (!((static_cast<uint32_t>(i) < static_cast<uint32_t>(own.n[0])) &
        (static_cast<uint32_t>(j) < static_cast<uint32_t>(own.n[1])))) {
    return false;
  }
  lanes = collocation_lanes_row<C>(f, i, j);
  if (!lanes && !(static_cast<uint32_t>(k) < static_cast<uint32_t>(own.n[2]))) return false;
  const uint64_t row =
      static_cast<uint64_t>(static_cast<uint32_t>(i)) * static_cast<uint32_t>(own.n[1]);
  p = static_cast<int64_t>((row + static_cast<uint32_t>(j)) * static_cast<uint32_t>(own.n[2]) +
                           static_cast<uint32_t>(k));
  return true;
}

// The sizes of a coefficient kernel's launch: its output, then ex, ey and ez (the kernels
// take them as twelve 32-bit integers).
struct CoefficientShapes {
  Shape3D out, ex, ey, ez;
};

CoefficientShapes coefficient_shapes(const fdtd_tensor& out, const fdtd_tensor& ex,
                                     const fdtd_tensor& ey, const fdtd_tensor& ez) {
  return CoefficientShapes{shape3d_of(out), shape3d_of(ex), shape3d_of(ey), shape3d_of(ez)};
}

// Nodes [0, n2) of row (i, j) of the Kerr curl of component C, the node body of
// update_kerr_curl_kernel with `kLanes` for the whole row: the host's row form. The pointers
// are declared restrict where the loop is, so that GCC runs the row as vector lanes without
// testing at run time whether the output overlaps the inputs.
template <int C, bool kLanes>
__device__ __forceinline__ void kerr_curl_row(const FieldSet& f, int i, int j,
                                              const float* linear_permittivity_in,
                                              const float* decay_in, const float* chi3_in, float dt,
                                              float eps0, float* dynamic_curl_in) {
  const float* __restrict__ linear_permittivity = linear_permittivity_in;
  const float* __restrict__ decay = decay_in;
  const float* __restrict__ chi3 = chi3_in;
  float* __restrict__ dynamic_curl = dynamic_curl_in;
  const int64_t n2 = f.own.n[2];
  const int64_t row = (static_cast<int64_t>(i) * f.own.n[1] + j) * n2;
  for (int64_t k = 0; k < n2; ++k) {
    const int64_t p = row + k;
    const float s = collocated_square<C>(f, p, i, j, static_cast<int>(k), kLanes);
    float eps = fmaf(eps0 * __ldg(chi3 + p), s, __ldg(linear_permittivity + p));
    eps = floored_permittivity(eps, eps0);
    dynamic_curl[p] = __ldg(decay + p) * (dt / eps);
  }
}

// Launch shape of the Kerr curl: field_block3d's on the device. The host's row form runs a
// row from thread 0 of the grid's first column of blocks, so its grid has one block along x
// and its blocks kRowFormThreads along x (with field_block3d's shape, 127 of every 128
// threads along a 128-node row returned at once, each a test of its indices).
dim3 kerr_curl_block3d() {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return field_block3d();
#else
  return dim3(kRowFormThreads, field_block3d().y, field_block3d().z);
#endif
}

dim3 kerr_curl_grid3d(int64_t nx, int64_t ny, int64_t nz) {
  const dim3 grid = field_grid3d(nx, ny, nz);
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return grid;
#else
  return dim3(grid.x == 0 ? 0 : 1, grid.y, grid.z);
#endif
}

// curl = decay * dt / max(eps_lin + eps0*chi3*S, floor).
//
// The device (and FDTD_HOST_NODE_FORMS) runs a node per thread. The host's row form
// (kRowForms): thread 0 of each block row of the grid's first column of blocks (blockIdx.x
// 0) runs its row's nodes along the whole z extent as one loop (kerr_curl_row), as vector
// lanes where partner_lanes_row accepts the whole row, in the node form elsewhere; every
// other thread writes nothing (the host launches one per block row, kerr_curl_block3d). A block row
// of (32, 4, 2) covers 32 nodes, so the kernel's rows would otherwise be read 128 bytes at a time,
// each block moving to 8 rows of 11 other streams: more streams than the prefetchers follow, and a
// row's setup per 32 nodes. Same operations per node, same bits.
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void update_kerr_curl_kernel(
    int n0, int n1, int n2, int ex0, int ex1, int ex2, int ey0, int ey1, int ey2, int ez0, int ez1,
    int ez2, const float* __restrict__ ex, const float* __restrict__ ey,
    const float* __restrict__ ez, const float* __restrict__ linear_permittivity,
    const float* __restrict__ decay, const float* __restrict__ chi3, float dt, float eps0,
    float* __restrict__ dynamic_curl) {
  const FieldSet f{Shape3D{{n0, n1, n2}},
                   Shape3D{{ex0, ex1, ex2}},
                   Shape3D{{ey0, ey1, ey2}},
                   Shape3D{{ez0, ez1, ez2}},
                   ex,
                   ey,
                   ez};
  if constexpr (kRowForms) {
    if (threadIdx.x != 0 || blockIdx.x != 0) return;
    const int j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    const int i = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
    if (!((static_cast<uint32_t>(i) < static_cast<uint32_t>(n0)) &
          (static_cast<uint32_t>(j) < static_cast<uint32_t>(n1)))) {
      return;
    }
    constexpr int A = low_other_axis(C);
    constexpr int B = high_other_axis(C);
    if (partner_lanes_row<C, A>(component_shape<A>(f), i, j, 0, n2) &
        partner_lanes_row<C, B>(component_shape<B>(f), i, j, 0, n2)) {
      kerr_curl_row<C, true>(f, i, j, linear_permittivity, decay, chi3, dt, eps0, dynamic_curl);
    } else {
      kerr_curl_row<C, false>(f, i, j, linear_permittivity, decay, chi3, dt, eps0, dynamic_curl);
    }
    return;
  }
  int i, j, k;
  int64_t p;
  bool lanes;
  if (!own_node<C>(f, i, j, k, p, lanes)) return;
  const float s = collocated_square<C>(f, p, i, j, k, lanes);
  float eps = fmaf(eps0 * __ldg(chi3 + p), s, __ldg(linear_permittivity + p));
  eps = floored_permittivity(eps, eps0);
  dynamic_curl[p] = __ldg(decay + p) * (dt / eps);
}

}  // namespace

void launch_kerr_curl(int component, torch::stable::Tensor dynamic_curl,
                      const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                      const torch::stable::Tensor& ez,
                      const torch::stable::Tensor& linear_permittivity,
                      const torch::stable::Tensor& decay, const torch::stable::Tensor& chi3,
                      double dt, double eps0) {
  check_field3d(dynamic_curl, "dynamic_curl");
  check_field3d(ex, "ex");
  check_field3d(ey, "ey");
  check_field3d(ez, "ez");
  check_same_cuda_device(dynamic_curl, ex, "ex");
  check_same_cuda_device(dynamic_curl, ey, "ey");
  check_same_cuda_device(dynamic_curl, ez, "ez");
  check_matching_field(dynamic_curl, linear_permittivity, "linear_permittivity");
  check_matching_field(dynamic_curl, decay, "decay");
  check_matching_field(dynamic_curl, chi3, "chi3");
  FDTD_CHECK(static_cast<uint32_t>(component) <= 2u, "component must be in [0, 3)");
  const fdtd_tensor* fields[3] = {&ex, &ey, &ez};
  FDTD_CHECK(fields[component]->sizes() == dynamic_curl.sizes(), kComponentNames[component],
             " must match dynamic_curl shape");
  // The samples are clamped into the partners' extents, which needs at least one element on
  // every axis, and the kernels index with 32-bit sizes. An empty output launches nothing
  // and keeps the runtime's launch error.
  if (dynamic_curl.numel() != 0) {
    for (int c = 0; c < 3; ++c) {
      FDTD_CHECK(!has_zero_extent(*fields[c]), kComponentNames[c],
                 " must have a nonzero extent on every axis");
    }
    FDTD_CHECK(fits_int32(dynamic_curl) && fits_int32(ex) && fits_int32(ey) && fits_int32(ez),
               "dynamic_curl, ex, ey and ez sizes must fit 32-bit signed integers");
  }
  fdtd_device_guard guard(dynamic_curl.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const CoefficientShapes s = coefficient_shapes(dynamic_curl, ex, ey, ez);
  const dim3 grid =
      kerr_curl_grid3d(dynamic_curl.size(0), dynamic_curl.size(1), dynamic_curl.size(2));
  dispatch_axis(component, [&](auto component_c) {
    launch_row_form_kernel<update_kerr_curl_kernel<decltype(component_c)::value>>(
        static_cast<uint64_t>(dynamic_curl.numel()), grid, kerr_curl_block3d(), 0, stream,
        s.out.n[0], s.out.n[1], s.out.n[2], s.ex.n[0], s.ex.n[1], s.ex.n[2], s.ey.n[0], s.ey.n[1],
        s.ey.n[2], s.ez.n[0], s.ez.n[1], s.ez.n[2], in_f32(ex), in_f32(ey), in_f32(ez),
        in_f32(linear_permittivity), in_f32(decay), in_f32(chi3), f32(dt), f32(eps0),
        out_f32(dynamic_curl));
  });
  check_kernel_launch();
}

void update_kerr_ex_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ex_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0) {
  launch_kerr_curl(0, dynamic_curl, ex, ey, ez, linear_permittivity, ex_decay, chi3, dt, eps0);
}

void update_kerr_ey_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ey_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0) {
  launch_kerr_curl(1, dynamic_curl, ex, ey, ez, linear_permittivity, ey_decay, chi3, dt, eps0);
}

void update_kerr_ez_curl_cuda(torch::stable::Tensor dynamic_curl, const torch::stable::Tensor& ex,
                              const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
                              const torch::stable::Tensor& linear_permittivity,
                              const torch::stable::Tensor& ez_decay,
                              const torch::stable::Tensor& chi3, double dt, double eps0) {
  launch_kerr_curl(2, dynamic_curl, ex, ey, ez, linear_permittivity, ez_decay, chi3, dt, eps0);
}

namespace {

// Lossy-medium coefficients with a = dt*sigma/(2 eps):
// decay = g*(1 - a)/(1 + a), curl = g*(dt/eps)/(1 + a).
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void update_nonlinear_coefficients_kernel(
    int n0, int n1, int n2, int ex0, int ex1, int ex2, int ey0, int ey1, int ey2, int ez0, int ez1,
    int ez2, const float* __restrict__ ex, const float* __restrict__ ey,
    const float* __restrict__ ez, const float* __restrict__ linear_permittivity,
    const float* __restrict__ external_decay, const float* __restrict__ sigma_static,
    const float* __restrict__ chi2, const float* __restrict__ chi3,
    const float* __restrict__ tpa_sigma, float dt, float eps0, float* __restrict__ dynamic_decay,
    float* __restrict__ dynamic_curl) {
  const FieldSet f{Shape3D{{n0, n1, n2}},
                   Shape3D{{ex0, ex1, ex2}},
                   Shape3D{{ey0, ey1, ey2}},
                   Shape3D{{ez0, ez1, ez2}},
                   ex,
                   ey,
                   ez};
  int i, j, k;
  int64_t p;
  bool lanes;
  if (!own_node<C>(f, i, j, k, p, lanes)) return;
  // Every input of the node is read before any arithmetic, so all loads are in flight together
  // (g in particular would otherwise wait behind the division).
  const float e = __ldg(component_data<C>(f) + p);
  const float c2 = __ldg(chi2 + p);
  const float c3 = __ldg(chi3 + p);
  const float eps_lin = __ldg(linear_permittivity + p);
  const float tpa = __ldg(tpa_sigma + p);
  const float sigma0 = __ldg(sigma_static + p);
  const float g = __ldg(external_decay + p);
  const float s = collocated_square<C>(f, p, i, j, k, lanes);
  const float chi = fmaf(e, c2, c3 * s);
  float eps = fmaf(eps0, chi, eps_lin);
  eps = floored_permittivity(eps, eps0);
  // sigma = max(s*tpa + sigma0, 0) (NaN passes through), then sigma*0.5. The product is
  // taken before the select: the same bits (0*0.5 is 0), and no product under a condition,
  // which would keep the host build's lanes from if-converting the row (see Note [Host
  // vector lanes]).
  const float sigma = fmaf(s, tpa, sigma0);
  const float half = sigma * 0.5f;
  const float half_sigma = sigma < 0.0f ? 0.0f : half;
  const float a = (dt * half_sigma) / eps;
  const float r = 1.0f / (a + 1.0f);
  dynamic_decay[p] = (g * (1.0f - a)) * r;
  dynamic_curl[p] = (g * (dt / eps)) * r;
}

}  // namespace

void launch_nonlinear_coefficients(
    int component, torch::stable::Tensor dynamic_decay, torch::stable::Tensor dynamic_curl,
    const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& ez, const torch::stable::Tensor& linear_permittivity,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa_sigma, double dt, double eps0) {
  check_field3d(dynamic_curl, "dynamic_curl");
  check_field3d(ex, "ex");
  check_field3d(ey, "ey");
  check_field3d(ez, "ez");
  check_same_cuda_device(dynamic_curl, ex, "ex");
  check_same_cuda_device(dynamic_curl, ey, "ey");
  check_same_cuda_device(dynamic_curl, ez, "ez");
  check_matching_field(dynamic_curl, dynamic_decay, "dynamic_decay");
  check_matching_field(dynamic_curl, linear_permittivity, "linear_permittivity");
  check_matching_field(dynamic_curl, external_decay, "external_decay");
  check_matching_field(dynamic_curl, sigma_static, "sigma_static");
  check_matching_field(dynamic_curl, chi2, "chi2");
  check_matching_field(dynamic_curl, chi3, "chi3");
  check_matching_field(dynamic_curl, tpa_sigma, "tpa_sigma");
  FDTD_CHECK(static_cast<uint32_t>(component) <= 2u, "component must be in [0, 3)");
  const fdtd_tensor* fields[3] = {&ex, &ey, &ez};
  FDTD_CHECK(fields[component]->sizes() == dynamic_curl.sizes(), kComponentNames[component],
             " must match dynamic_curl shape");
  // Same limits as the Kerr curl: nonempty partners and 32-bit sizes.
  if (dynamic_curl.numel() != 0) {
    for (int c = 0; c < 3; ++c) {
      FDTD_CHECK(!has_zero_extent(*fields[c]), kComponentNames[c],
                 " must have a nonzero extent on every axis");
    }
    FDTD_CHECK(fits_int32(dynamic_curl) && fits_int32(ex) && fits_int32(ey) && fits_int32(ez),
               "dynamic_curl, ex, ey and ez sizes must fit 32-bit signed integers");
  }
  fdtd_device_guard guard(dynamic_curl.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const CoefficientShapes s = coefficient_shapes(dynamic_curl, ex, ey, ez);
  const dim3 grid = field_grid3d(dynamic_curl.size(0), dynamic_curl.size(1), dynamic_curl.size(2));
  dispatch_axis(component, [&](auto component_c) {
    launch_kernel<update_nonlinear_coefficients_kernel<decltype(component_c)::value>>(
        grid, field_block3d(), 0, stream, s.out.n[0], s.out.n[1], s.out.n[2], s.ex.n[0], s.ex.n[1],
        s.ex.n[2], s.ey.n[0], s.ey.n[1], s.ey.n[2], s.ez.n[0], s.ez.n[1], s.ez.n[2], in_f32(ex),
        in_f32(ey), in_f32(ez), in_f32(linear_permittivity), in_f32(external_decay),
        in_f32(sigma_static), in_f32(chi2), in_f32(chi3), in_f32(tpa_sigma), f32(dt), f32(eps0),
        out_f32(dynamic_decay), out_f32(dynamic_curl));
  });
  check_kernel_launch();
}

void update_nonlinear_coefficients_cuda(
    torch::stable::Tensor dynamic_decay, torch::stable::Tensor dynamic_curl,
    const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& ez, const torch::stable::Tensor& linear_permittivity,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa_sigma, int64_t component, double dt, double eps0) {
  // Only the low 32 bits of the code select the component.
  const int code = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(component)));
  launch_nonlinear_coefficients(code, dynamic_decay, dynamic_curl, ex, ey, ez, linear_permittivity,
                                external_decay, sigma_static, chi2, chi3, tpa_sigma, dt, eps0);
}

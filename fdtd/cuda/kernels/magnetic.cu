// H-field updates of the Yee grid: H <- decay*H - curl*(curl E). Families: standard (whole
// component and x-slab), CPML with full psi and CPML with compact psi. H has no face rule:
// the Yee-grid shapes give every H element both E neighbours along each derivative axis.
//
// Reading order: the component table, launch shapes, input checkers and the device helpers
// every family uses, then one section per family: its kernel, then its launchers.
#include "magnetic.h"

#include "../dispatch.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>
#include <optional>

namespace {

// ---------------------------------------------------------------------------------------
// Component table
// ---------------------------------------------------------------------------------------

// Component C (0 = hx, 1 = hy, 2 = hz): its two derivative axes, lower first, and the sign
// of its curl. The second partner is differenced along the first axis, the first partner
// along the second axis; hy's curl is (second-axis term - first-axis term).
template <int C>
struct magnetic_component {
  static constexpr int first_axis = low_other_axis(C);
  static constexpr int second_axis = high_other_axis(C);
  static constexpr bool second_minus_first = C == 1;
};

// ---------------------------------------------------------------------------------------
// Launch shapes
// ---------------------------------------------------------------------------------------

dim3 field_block3d() { return dim3(128, 2, 1); }

// (ceil(z / block.x), ceil(y / block.y), ceil(x / block.z)), signed 64-bit, narrowed.
dim3 field_grid3d(int64_t x_count, int64_t y_extent, int64_t z_extent, dim3 block) {
  const int64_t bx = block.x, by = block.y, bz = block.z;
  return dim3(u32((z_extent + bx - 1) / bx), u32((y_extent + by - 1) / by),
              u32((x_count + bz - 1) / bz));
}

// Host scalar of a uniform coefficient, narrowed; 0 when the tensor is used instead.
float scalar_or_zero(const std::optional<double>& value) {
  return value.has_value() ? f32(*value) : 0.0f;
}

// ---------------------------------------------------------------------------------------
// Input checkers
// ---------------------------------------------------------------------------------------

void check_rank3_shape(const fdtd_tensor& tensor, const char* name, int64_t s0, int64_t s1,
                       int64_t s2) {
  FDTD_CHECK(tensor.dim() == 3, name, " must be rank 3");
  FDTD_CHECK(tensor.size(0) == s0 && tensor.size(1) == s1 && tensor.size(2) == s2, name,
             " has an incompatible Yee-grid shape");
}

void check_vector_input(const fdtd_tensor& vector, int64_t expected_length, const char* name) {
  check_float32_tensor(vector, name);
  check_contiguous_tensor(vector, name);
  FDTD_CHECK(vector.dim() == 1, name, " must be rank 1");
  FDTD_CHECK(vector.size(0) == expected_length, name, " length must match CPML field axis");
}

void check_spacing_vector(const fdtd_tensor& field, const fdtd_tensor& vector, int64_t axis,
                          const char* name) {
  check_vector_input(vector, field.size(axis), name);
  check_same_cuda_device(field, vector, name);
}

void check_compact_psi_input(const fdtd_tensor& psi, const fdtd_tensor& field, int64_t axis,
                             int64_t low_length, int64_t high_length, const char* name) {
  check_float32_tensor(psi, name);
  check_same_cuda_device(field, psi, name);
  check_contiguous_tensor(psi, name);
  FDTD_CHECK(psi.dim() == 3, name, " must be rank 3");
  // Wrapping sum: only its equality with the extent is tested here; the lengths themselves
  // are tested by check_compact_psi_lengths.
  const int64_t compact_extent =
      static_cast<int64_t>(static_cast<uint64_t>(low_length) + static_cast<uint64_t>(high_length));
  for (int64_t d = 0; d < 3; ++d) {
    const int64_t expected = d == axis ? compact_extent : field.size(d);
    FDTD_CHECK(psi.size(d) == expected, name, " shape does not match compact CPML layout");
  }
}

// The compact index rule works on 32-bit lengths: both must be nonnegative and their sum
// must stay below 2^31, or the kernels would address outside psi.
void check_compact_psi_lengths(int64_t low_length, int64_t high_length, const char* name) {
  FDTD_CHECK(low_length >= 0 && high_length >= 0 && low_length <= INT32_MAX &&
                 high_length <= INT32_MAX - low_length,
             name, " compact lengths must be nonnegative with a sum below 2^31");
}

void check_magnetic_inputs(const fdtd_tensor& field, const fdtd_tensor& first,
                           const fdtd_tensor& second, const fdtd_tensor& decay,
                           const fdtd_tensor& curl, const char* name) {
  check_float32_tensor(field, name);
  check_float32_tensor(first, "first");
  check_float32_tensor(second, "second");
  check_float32_tensor(decay, "decay");
  check_float32_tensor(curl, "curl");
  check_same_cuda_device(field, first, "first");
  check_same_cuda_device(field, second, "second");
  check_same_cuda_device(field, decay, "decay");
  check_same_cuda_device(field, curl, "curl");
  check_contiguous_tensor(field, name);
  check_contiguous_tensor(first, "first");
  check_contiguous_tensor(second, "second");
  check_contiguous_tensor(decay, "decay");
  check_contiguous_tensor(curl, "curl");
  FDTD_CHECK(field.dim() == 3, name, " must be rank 3");
  FDTD_CHECK(first.dim() == 3, "first must be rank 3");
  FDTD_CHECK(second.dim() == 3, "second must be rank 3");
  FDTD_CHECK(same_rank_and_sizes(decay, field), "decay must match field shape");
  FDTD_CHECK(same_rank_and_sizes(curl, field), "curl must match field shape");
}

// The six CPML coefficient vectors: lengths of the field's two derivative axes, then device.
void check_cpml_vectors(const fdtd_tensor& field, const fdtd_tensor& inv_kappa_first,
                        const fdtd_tensor& b_first, const fdtd_tensor& c_first,
                        const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
                        const fdtd_tensor& c_second, int64_t first_axis, int64_t second_axis) {
  const int64_t first_length = field.size(first_axis);
  const int64_t second_length = field.size(second_axis);
  check_vector_input(inv_kappa_first, first_length, "inv_kappa_first");
  check_vector_input(b_first, first_length, "b_first");
  check_vector_input(c_first, first_length, "c_first");
  check_vector_input(inv_kappa_second, second_length, "inv_kappa_second");
  check_vector_input(b_second, second_length, "b_second");
  check_vector_input(c_second, second_length, "c_second");
  check_same_cuda_device(field, inv_kappa_first, "inv_kappa_first");
  check_same_cuda_device(field, b_first, "b_first");
  check_same_cuda_device(field, c_first, "c_first");
  check_same_cuda_device(field, inv_kappa_second, "inv_kappa_second");
  check_same_cuda_device(field, b_second, "b_second");
  check_same_cuda_device(field, c_second, "c_second");
}

void check_magnetic_cpml_inputs(const fdtd_tensor& field, const fdtd_tensor& first,
                                const fdtd_tensor& second, const fdtd_tensor& decay,
                                const fdtd_tensor& curl, const fdtd_tensor& psi_first,
                                const fdtd_tensor& psi_second, const fdtd_tensor& inv_kappa_first,
                                const fdtd_tensor& b_first, const fdtd_tensor& c_first,
                                const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
                                const fdtd_tensor& c_second, int64_t first_axis,
                                int64_t second_axis, const char* name) {
  check_magnetic_inputs(field, first, second, decay, curl, name);
  check_float32_tensor(psi_first, "psi_first");
  check_float32_tensor(psi_second, "psi_second");
  check_same_cuda_device(field, psi_first, "psi_first");
  check_same_cuda_device(field, psi_second, "psi_second");
  check_contiguous_tensor(psi_first, "psi_first");
  check_contiguous_tensor(psi_second, "psi_second");
  FDTD_CHECK(same_rank_and_sizes(psi_first, field), "psi_first must match field shape");
  FDTD_CHECK(same_rank_and_sizes(psi_second, field), "psi_second must match field shape");
  check_cpml_vectors(field, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second,
                     first_axis, second_axis);
}

void check_magnetic_cpml_compressed_inputs(
    const fdtd_tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, const fdtd_tensor& psi_first,
    const fdtd_tensor& psi_second, const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first,
    const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
    const fdtd_tensor& c_second, int64_t first_axis, int64_t second_axis, int64_t first_low_length,
    int64_t first_high_length, int64_t second_low_length, int64_t second_high_length,
    const char* name) {
  check_magnetic_inputs(field, first, second, decay, curl, name);
  check_compact_psi_input(psi_first, field, first_axis, first_low_length, first_high_length,
                          "psi_first");
  check_compact_psi_input(psi_second, field, second_axis, second_low_length, second_high_length,
                          "psi_second");
  check_cpml_vectors(field, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second,
                     first_axis, second_axis);
}

// Exact Yee-grid sizes of both partners (each one longer along the axis it is differenced
// on), then the two spacing vectors, first axis first.
template <int C>
void check_partners_and_spacing(const fdtd_tensor& field, const fdtd_tensor& first,
                                const fdtd_tensor& second, const fdtd_tensor& inv_first,
                                const fdtd_tensor& inv_second) {
  using comp = magnetic_component<C>;
  static constexpr const char* kPartners[3][2] = {{"ey", "ez"}, {"ex", "ez"}, {"ex", "ey"}};
  static constexpr const char* kSpacing[3] = {"inv_dx", "inv_dy", "inv_dz"};
  constexpr int fa = comp::first_axis, sa = comp::second_axis;
  check_rank3_shape(first, kPartners[C][0], field.size(0) + (sa == 0), field.size(1) + (sa == 1),
                    field.size(2) + (sa == 2));
  check_rank3_shape(second, kPartners[C][1], field.size(0) + (fa == 0), field.size(1) + (fa == 1),
                    field.size(2) + (fa == 2));
  check_spacing_vector(field, inv_first, fa, kSpacing[fa]);
  check_spacing_vector(field, inv_second, sa, kSpacing[sa]);
}

// ---------------------------------------------------------------------------------------
// Device helpers shared by the families
// ---------------------------------------------------------------------------------------

// Forward difference E[m+1] - E[m] along axis A of a partner that is one entry longer than
// the H component (sizes s1, s2) along A, at the H element (i, j, k).
template <int A>
__device__ __forceinline__ float forward_difference(const float* __restrict__ partner, uint32_t s1,
                                                    uint32_t s2, uint32_t i, uint32_t j,
                                                    uint32_t k) {
  const int64_t p1 = static_cast<int64_t>(s1) + (A == 1 ? 1 : 0);
  const int64_t p2 = static_cast<int64_t>(s2) + (A == 2 ? 1 : 0);
  const int64_t base = (static_cast<int64_t>(i) * p1 + j) * p2 + k;
  const int64_t step = A == 0 ? p1 * p2 : (A == 1 ? p2 : 1);
  return __ldg(partner + base + step) - __ldg(partner + base);
}

// The CPML profile entries of one derivative axis A of a node: spacing, b, c and 1/kappa,
// read in two steps as row_factor and node_factor are (fdtd/cuda/grid.h): the entries of an
// axis along x or y once per row, before the z test, those along z at the node.
struct cpml_factors {
  float inv, b, c, inv_kappa;
};

template <int A>
__device__ __forceinline__ cpml_factors cpml_row_factors(const float* __restrict__ inv,
                                                         const float* __restrict__ b,
                                                         const float* __restrict__ c,
                                                         const float* __restrict__ inv_kappa,
                                                         uint32_t i, uint32_t j) {
  return {row_factor<A>(inv, i, j), row_factor<A>(b, i, j), row_factor<A>(c, i, j),
          row_factor<A>(inv_kappa, i, j)};
}

template <int A>
__device__ __forceinline__ cpml_factors cpml_node_factors(
    const cpml_factors& row, const float* __restrict__ inv, const float* __restrict__ b,
    const float* __restrict__ c, const float* __restrict__ inv_kappa, uint32_t k) {
  return {node_factor<A>(row.inv, inv, k), node_factor<A>(row.b, b, k), node_factor<A>(row.c, c, k),
          node_factor<A>(row.inv_kappa, inv_kappa, k)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Standard H update: x-slab and whole component
// ---------------------------------------------------------------------------------------

namespace {

// Standard H update of local x planes [begin, end). The first-axis product is fused into
// the curl term (second-axis product fused for hy), the other product rounded on its own.
template <int C, bool kUniform>
__global__ void update_magnetic_standard_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, uint32_t local_x_begin, uint32_t local_x_end,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl, float uniform_decay,
    float uniform_curl, const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ field) {
  using comp = magnetic_component<C>;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z + local_x_begin;
  if (i >= min(local_x_end, s0) || j >= s1) return;
  // The row's spacing entries, then the z test: see Note [Host vector lanes].
  const float row_first = row_factor<comp::first_axis>(inv_first, i, j);
  const float row_second = row_factor<comp::second_axis>(inv_second, i, j);
  if (!z_thread_below(s2)) return;
  const int64_t idx = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  const float inv_first_m = node_factor<comp::first_axis>(row_first, inv_first, k);
  const float inv_second_m = node_factor<comp::second_axis>(row_second, inv_second, k);
  const float df = forward_difference<comp::first_axis>(second, s1, s2, i, j, k);
  const float ds = forward_difference<comp::second_axis>(first, s1, s2, i, j, k);
  const float term = comp::second_minus_first ? fmaf(ds, inv_second_m, -(df * inv_first_m))
                                              : fmaf(df, inv_first_m, -(ds * inv_second_m));
  const float d = kUniform ? uniform_decay : __ldg(decay + idx);
  const float c = kUniform ? uniform_curl : __ldg(curl + idx);
  field[idx] = fmaf(d, field[idx], -(c * term));
}

// The x-slab standard H launcher of component C: checks, guard, launch and launch check,
// the check reported under `launcher`, the operator's launcher. The slab's global offset
// and extent are validated only: H has no x face rule, so the slab's position never
// changes a value.
template <int C>
void run_standard_bounded(const char* launcher, torch::stable::Tensor& field,
                          const fdtd_tensor& first, const fdtd_tensor& second,
                          const fdtd_tensor& decay, const fdtd_tensor& curl,
                          const fdtd_tensor& inv_first, const fdtd_tensor& inv_second,
                          int64_t local_x_begin, int64_t local_x_end, int64_t global_x_offset,
                          int64_t global_x_extent, const std::optional<double>& uniform_decay,
                          const std::optional<double>& uniform_curl) {
  static constexpr const char* kNames[3] = {"hx", "hy", "hz"};
  check_magnetic_inputs(field, first, second, decay, curl, kNames[C]);
  check_partners_and_spacing<C>(field, first, second, inv_first, inv_second);
  check_bounded_x_launch(field, local_x_begin, local_x_end, global_x_offset, global_x_extent,
                         kNames[C]);
  if (local_x_begin == local_x_end) return;
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D n = shape3d_of(field);
  cudaStream_t stream = current_cuda_stream();
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(local_x_end - local_x_begin, field.size(1), field.size(2), block);
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_magnetic_standard_kernel<C, kUniform>>(
        grid, block, 0, stream, u32(n.n[0]), u32(n.n[1]), u32(n.n[2]), u32(local_x_begin),
        u32(local_x_end), in_f32(first), in_f32(second), in_f32(decay), in_f32(curl),
        scalar_or_zero(uniform_decay), scalar_or_zero(uniform_curl), in_f32(inv_first),
        in_f32(inv_second), out_f32(field));
  });
  fdtd_launch::check_last_launch(__FILE__, launcher, __LINE__);
}

}  // namespace

void update_magnetic_hx_standard_bounded_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_standard_bounded<0>(__func__, hx, ey, ez, decay, curl, inv_dy, inv_dz, local_x_begin,
                          local_x_end, global_x_offset, global_x_extent, uniform_decay,
                          uniform_curl);
}

void update_magnetic_hy_standard_bounded_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_standard_bounded<1>(__func__, hy, ex, ez, decay, curl, inv_dx, inv_dz, local_x_begin,
                          local_x_end, global_x_offset, global_x_extent, uniform_decay,
                          uniform_curl);
}

void update_magnetic_hz_standard_bounded_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_standard_bounded<2>(__func__, hz, ex, ey, decay, curl, inv_dx, inv_dy, local_x_begin,
                          local_x_end, global_x_offset, global_x_extent, uniform_decay,
                          uniform_curl);
}

// The whole component: the x-slab update over begin 0 to size(0), offset 0.

void update_magnetic_hx_standard_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t n = hx.size(0);
  update_magnetic_hx_standard_bounded_cuda(hx, ey, ez, decay, curl, inv_dy, inv_dz, 0, n, 0, n,
                                           uniform_decay, uniform_curl);
}

void update_magnetic_hy_standard_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t n = hy.size(0);
  update_magnetic_hy_standard_bounded_cuda(hy, ex, ez, decay, curl, inv_dx, inv_dz, 0, n, 0, n,
                                           uniform_decay, uniform_curl);
}

void update_magnetic_hz_standard_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t n = hz.size(0);
  update_magnetic_hz_standard_bounded_cuda(hz, ex, ey, decay, curl, inv_dx, inv_dy, 0, n, 0, n,
                                           uniform_decay, uniform_curl);
}

// ---------------------------------------------------------------------------------------
// CPML H update with full psi
// ---------------------------------------------------------------------------------------

namespace {

// CPML H update with psi of exactly the component's shape: both psi values advance and are
// stored, then H.
template <int C, bool kUniform>
__global__ void update_magnetic_cpml_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ psi_first, float* __restrict__ psi_second, float* __restrict__ field) {
  using comp = magnetic_component<C>;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  constexpr int fa = comp::first_axis, sa = comp::second_axis;
  if (i >= s0 || j >= s1) return;
  // The row's profile entries, then the z test: see Note [Host vector lanes].
  const cpml_factors row_first =
      cpml_row_factors<fa>(inv_first, b_first, c_first, inv_kappa_first, i, j);
  const cpml_factors row_second =
      cpml_row_factors<sa>(inv_second, b_second, c_second, inv_kappa_second, i, j);
  if (!z_thread_below(s2)) return;
  const int64_t idx = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  // Every input first, H included: psi and H never alias, so H read before the psi stores
  // is the same value.
  const float df = forward_difference<comp::first_axis>(second, s1, s2, i, j, k);
  const float ds = forward_difference<comp::second_axis>(first, s1, s2, i, j, k);
  const cpml_factors f =
      cpml_node_factors<fa>(row_first, inv_first, b_first, c_first, inv_kappa_first, k);
  const cpml_factors g =
      cpml_node_factors<sa>(row_second, inv_second, b_second, c_second, inv_kappa_second, k);
  const float inv_first_m = f.inv, bf = f.b, cf = f.c, kf = f.inv_kappa;
  const float inv_second_m = g.inv, bs = g.b, cs = g.c, ks = g.inv_kappa;
  const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
  const float d = kUniform ? uniform_decay : __ldg(decay + idx);
  const float c = kUniform ? uniform_curl : __ldg(curl + idx);
  const float h = field[idx];
  const float gf = df * inv_first_m;
  const float gs = ds * inv_second_m;
  const float pf = fmaf(bf, psi_first_old, gf * cf);
  const float ps = fmaf(bs, psi_second_old, gs * cs);
  psi_first[idx] = pf;
  psi_second[idx] = ps;
  const float tf = fmaf(gf, kf, pf);
  const float ts = fmaf(gs, ks, ps);
  const float term = comp::second_minus_first ? ts - tf : tf - ts;
  field[idx] = fmaf(d, h, -(c * term));
}

// The full-psi CPML H launcher of component C: checks, guard, launch and launch check, the
// check reported under `launcher`, the operator's launcher.
template <int C>
void run_cpml(const char* launcher, torch::stable::Tensor& field, const fdtd_tensor& first,
              const fdtd_tensor& second, const fdtd_tensor& decay, const fdtd_tensor& curl,
              torch::stable::Tensor& psi_first, torch::stable::Tensor& psi_second,
              const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first,
              const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second,
              const fdtd_tensor& b_second, const fdtd_tensor& c_second,
              const fdtd_tensor& inv_first, const fdtd_tensor& inv_second,
              const std::optional<double>& uniform_decay,
              const std::optional<double>& uniform_curl) {
  using comp = magnetic_component<C>;
  static constexpr const char* kNames[3] = {"hx", "hy", "hz"};
  check_magnetic_cpml_inputs(field, first, second, decay, curl, psi_first, psi_second,
                             inv_kappa_first, b_first, c_first, inv_kappa_second, b_second,
                             c_second, comp::first_axis, comp::second_axis, kNames[C]);
  check_partners_and_spacing<C>(field, first, second, inv_first, inv_second);
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D n = shape3d_of(field);
  cudaStream_t stream = current_cuda_stream();
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(field.size(0), field.size(1), field.size(2), block);
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_magnetic_cpml_kernel<C, kUniform>>(
        grid, block, 0, stream, u32(n.n[0]), u32(n.n[1]), u32(n.n[2]), in_f32(first),
        in_f32(second), in_f32(decay), in_f32(curl), scalar_or_zero(uniform_decay),
        scalar_or_zero(uniform_curl), in_f32(inv_kappa_first), in_f32(b_first), in_f32(c_first),
        in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second), in_f32(inv_first),
        in_f32(inv_second), out_f32(psi_first), out_f32(psi_second), out_f32(field));
  });
  fdtd_launch::check_last_launch(__FILE__, launcher, __LINE__);
}

}  // namespace

void update_magnetic_hx_cpml_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_cpml<0>(__func__, hx, ey, ez, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y, inv_kappa_z,
              b_z, c_z, inv_dy, inv_dz, uniform_decay, uniform_curl);
}

void update_magnetic_hy_cpml_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_cpml<1>(__func__, hy, ex, ez, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x, inv_kappa_z,
              b_z, c_z, inv_dx, inv_dz, uniform_decay, uniform_curl);
}

void update_magnetic_hz_cpml_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  run_cpml<2>(__func__, hz, ex, ey, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x, inv_kappa_y,
              b_y, c_y, inv_dx, inv_dy, uniform_decay, uniform_curl);
}

// ---------------------------------------------------------------------------------------
// CPML H update with compact psi
// ---------------------------------------------------------------------------------------

namespace {

// The tensors and scalars of a compact-psi CPML H kernel, as it takes them, for its host row
// form.
struct compact_h_args {
  uint32_t s1, s2;
  const float* first;
  const float* second;
  const float* decay;
  const float* curl;
  float uniform_decay, uniform_curl;
  const float* inv_kappa_second;
  const float* b_second;
  const float* c_second;
  const float* inv_second;
  float* psi_first;
  float* psi_second;
  float* field;
};

// The row's part of a run: the row's profile entries of either axis (those along z are read
// at the node), the offsets at k = 0 of H and of each partner's difference, and the offsets
// at k = 0 of the psi of either axis (along z: of the run's slab).
struct compact_h_row {
  cpml_factors first, second;
  int64_t field_at;
  int64_t df_at, df_step;  // the second partner, differenced along the first axis
  int64_t ds_at, ds_step;  // the first partner, differenced along the second axis
  int64_t psi_f_at, psi_s_at;
};

// Offset at k = 0 of the row (i, j) of a partner one entry longer than H along A, and the
// step of its difference along A (forward_difference's).
template <int A>
__device__ __forceinline__ void forward_row(uint32_t s1, uint32_t s2, uint32_t i, uint32_t j,
                                            int64_t& at, int64_t& step) {
  const int64_t p1 = static_cast<int64_t>(s1) + (A == 1 ? 1 : 0);
  const int64_t p2 = static_cast<int64_t>(s2) + (A == 2 ? 1 : 0);
  at = (static_cast<int64_t>(i) * p1 + j) * p2;
  step = A == 0 ? p1 * p2 : (A == 1 ? p2 : 1);
}

// Nodes [k_begin, k_end) of a row, each owning psi on the first axis when kPsiFirst and on the
// second when kPsiSecond (at the row's psi offsets + k): the node form's operations in its
// order, with psi read and stored only where the node owns it (where it owns none the node
// form's psi term is 0, as here).
template <int C, bool kUniformDecay, bool kUniformCurl, bool kPsiFirst, bool kPsiSecond>
__device__ __forceinline__ void compact_h_run(int64_t k_begin, int64_t k_end,
                                              const compact_h_row& r, const compact_h_args& in) {
  using comp = magnetic_component<C>;
  constexpr bool kZ = comp::second_axis == 2;  // the second axis runs along the row
  const float* __restrict__ first = in.first;
  const float* __restrict__ second = in.second;
  const float* __restrict__ decay = in.decay;
  const float* __restrict__ curl = in.curl;
  const float* __restrict__ inv_kappa_second = in.inv_kappa_second;
  const float* __restrict__ b_second = in.b_second;
  const float* __restrict__ c_second = in.c_second;
  const float* __restrict__ inv_second = in.inv_second;
  float* __restrict__ psi_first = in.psi_first;
  float* __restrict__ psi_second = in.psi_second;
  float* __restrict__ field = in.field;
  for (int64_t k = k_begin; k < k_end; ++k) {
    const int64_t idx = r.field_at + k;
    const float df = __ldg(second + r.df_at + r.df_step + k) - __ldg(second + r.df_at + k);
    const float ds = __ldg(first + r.ds_at + r.ds_step + k) - __ldg(first + r.ds_at + k);
    const float inv_second_m = kZ ? __ldg(inv_second + k) : r.second.inv;
    const float d = kUniformDecay ? in.uniform_decay : __ldg(decay + idx);
    const float c = kUniformCurl ? in.uniform_curl : __ldg(curl + idx);
    const float h = field[idx];
    const float gf = df * r.first.inv;
    const float gs = ds * inv_second_m;
    float pf = 0.0f, ps = 0.0f;
    if constexpr (kPsiFirst) {
      pf = fmaf(r.first.b, psi_first[r.psi_f_at + k], gf * r.first.c);
      psi_first[r.psi_f_at + k] = pf;
    }
    if constexpr (kPsiSecond) {
      const float bs = kZ ? __ldg(b_second + k) : r.second.b;
      const float cs = kZ ? __ldg(c_second + k) : r.second.c;
      ps = fmaf(bs, psi_second[r.psi_s_at + k], gs * cs);
      psi_second[r.psi_s_at + k] = ps;
    }
    const float ks = kZ ? __ldg(inv_kappa_second + k) : r.second.inv_kappa;
    const float tf = fmaf(gf, r.first.inv_kappa, pf);
    const float ts = fmaf(gs, ks, ps);
    const float term = comp::second_minus_first ? ts - tf : tf - ts;
    field[idx] = fmaf(d, h, -(c * term));
  }
}

// The runs of nodes [k_begin, k_end) of a row whose psi on the first axis (along x or y) is
// owned by every node or by none (kPsiFirst). A second axis along x or y is the same
// (`owns_s`); along z (hx, hy) the nodes split into compact_psi_node_of's ranges: the low slab
// below low_length, then from high_start up to the 32-bit sum high_start + high_length the
// high one (at the row's `high_shift` more), none elsewhere.
template <int C, bool kUniformDecay, bool kUniformCurl, bool kPsiFirst>
__device__ __forceinline__ void compact_h_runs(uint32_t k_begin, uint32_t k_end, compact_h_row r,
                                               const compact_psi_row& row_s, uint32_t ls,
                                               uint32_t ss, uint32_t hs, const compact_h_args& in) {
  if constexpr (magnetic_component<C>::second_axis == 2) {
    const uint32_t low_end = min(k_end, max(k_begin, ls));
    const uint32_t high_begin = min(k_end, max(low_end, ss));
    const uint32_t high_end = min(k_end, max(high_begin, ss + hs));
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, true>(k_begin, low_end, r, in);
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, false>(low_end, high_begin, r, in);
    r.psi_s_at = row_s.at + row_s.high_shift;
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, true>(high_begin, high_end, r, in);
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, false>(high_end, k_end, r, in);
  } else if (row_s.owns) {
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, true>(k_begin, k_end, r, in);
  } else {
    compact_h_run<C, kUniformDecay, kUniformCurl, kPsiFirst, false>(k_begin, k_end, r, in);
  }
}

// CPML H update with compact psi: an index outside both slabs of an axis has no psi there
// (term zero, psi and b, c of that axis not touched). Each scalar replaces its own tensor.
//
// The device (and FDTD_HOST_NODE_FORMS) runs a node per thread. The host's row form
// (kRowForms): thread 0 of a block row runs the row's nodes as loops over the z ranges in
// which every node does the same thing (compact_h_runs), the row's other threads write
// nothing, as the compact-psi CPML E kernels do (Note [Host vector lanes], 31): each range
// runs as vector lanes with no per-node test, so no masked load or store on AVX2, and psi is
// read and stored only where a node owns it. Inlined into the host block loop whatever its
// size, as its runs are lanes only there.
template <int C, bool kUniformDecay, bool kUniformCurl>
__global__ FDTD_HOST_ALWAYS_INLINE void update_magnetic_cpml_compressed_kernel(
    uint32_t s0, uint32_t s1, uint32_t s2, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    int32_t first_low_length, int32_t first_high_start, int32_t first_high_length,
    int32_t second_low_length, int32_t second_high_start, int32_t second_high_length,
    float* __restrict__ psi_first, float* __restrict__ psi_second, float* __restrict__ field) {
  using comp = magnetic_component<C>;
  constexpr int fa = comp::first_axis, sa = comp::second_axis;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t lf = static_cast<uint32_t>(first_low_length);
  const uint32_t sf = static_cast<uint32_t>(first_high_start);
  const uint32_t hf = static_cast<uint32_t>(first_high_length);
  const uint32_t ls = static_cast<uint32_t>(second_low_length);
  const uint32_t ss = static_cast<uint32_t>(second_high_start);
  const uint32_t hs = static_cast<uint32_t>(second_high_length);
  if constexpr (kRowForms) {
    // The row's start and test without threadIdx.x, as the compact-psi CPML E row forms: with
    // it, the threads that return here would each step the row's addresses.
    const uint32_t k_begin = blockIdx.x * blockDim.x;
    if (threadIdx.x != 0 || ((i >= s0) | (j >= s1) | (k_begin >= s2))) return;
    const uint32_t k_end = s2 - k_begin < blockDim.x ? s2 : k_begin + blockDim.x;
    const compact_h_args in{s1,
                            s2,
                            first,
                            second,
                            decay,
                            curl,
                            uniform_decay,
                            uniform_curl,
                            inv_kappa_second,
                            b_second,
                            c_second,
                            inv_second,
                            psi_first,
                            psi_second,
                            field};
    const compact_psi_row row_f = compact_psi_row_of<fa>(i, j, s1, s2, lf, sf, hf);
    const compact_psi_row row_s = compact_psi_row_of<sa>(i, j, s1, s2, ls, ss, hs);
    compact_h_row r;
    r.first = cpml_row_factors<fa>(inv_first, b_first, c_first, inv_kappa_first, i, j);
    r.second = cpml_row_factors<sa>(inv_second, b_second, c_second, inv_kappa_second, i, j);
    r.field_at = (static_cast<int64_t>(i) * s1 + j) * s2;
    forward_row<fa>(s1, s2, i, j, r.df_at, r.df_step);
    forward_row<sa>(s1, s2, i, j, r.ds_at, r.ds_step);
    r.psi_f_at = row_f.at;
    r.psi_s_at = row_s.at;
    if (row_f.owns) {
      compact_h_runs<C, kUniformDecay, kUniformCurl, true>(k_begin, k_end, r, row_s, ls, ss, hs,
                                                           in);
    } else {
      compact_h_runs<C, kUniformDecay, kUniformCurl, false>(k_begin, k_end, r, row_s, ls, ss, hs,
                                                            in);
    }
    return;
  }
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  if ((i >= s0) | (j >= s1)) return;
  // The row's profile entries and compact psi rows, then the z test: see Note [Host vector
  // lanes] (5, b).
  const cpml_factors row_first =
      cpml_row_factors<fa>(inv_first, b_first, c_first, inv_kappa_first, i, j);
  const cpml_factors row_second =
      cpml_row_factors<sa>(inv_second, b_second, c_second, inv_kappa_second, i, j);
  const compact_psi_row row_f = compact_psi_row_of<fa>(i, j, s1, s2, lf, sf, hf);
  const compact_psi_row row_s = compact_psi_row_of<sa>(i, j, s1, s2, ls, ss, hs);
  if (threadIdx.x >= z_thread_bound(s2)) return;
  const int64_t idx = (static_cast<int64_t>(i) * s1 + j) * s2 + k;
  const compact_psi_node node_f = compact_psi_node_of<fa>(row_f, k, lf, sf, hf);
  const compact_psi_node node_s = compact_psi_node_of<sa>(row_s, k, ls, ss, hs);
  // Every input first (the psi of an axis only where the node owns one), H included.
  const float df = forward_difference<fa>(second, s1, s2, i, j, k);
  const float ds = forward_difference<sa>(first, s1, s2, i, j, k);
  const cpml_factors f =
      cpml_node_factors<fa>(row_first, inv_first, b_first, c_first, inv_kappa_first, k);
  const cpml_factors g =
      cpml_node_factors<sa>(row_second, inv_second, b_second, c_second, inv_kappa_second, k);
  const float inv_first_m = f.inv, bf = f.b, cf = f.c, kf = f.inv_kappa;
  const float inv_second_m = g.inv, bs = g.b, cs = g.c, ks = g.inv_kappa;
  const float psi_first_old = compact_psi_load(node_f, psi_first);
  const float psi_second_old = compact_psi_load(node_s, psi_second);
  const float d = kUniformDecay ? uniform_decay : __ldg(decay + idx);
  const float c = kUniformCurl ? uniform_curl : __ldg(curl + idx);
  const float h = field[idx];
  const float gf = df * inv_first_m;
  const float gs = ds * inv_second_m;
  // Both updates formed unconditionally (no float operation under a per-node test), each
  // stored and used only where the node owns its psi.
  const float next_f = fmaf(bf, psi_first_old, gf * cf);
  const float next_s = fmaf(bs, psi_second_old, gs * cs);
  compact_psi_store(node_f, next_f, psi_first);
  compact_psi_store(node_s, next_s, psi_second);
  const float pf = node_f.low | node_f.high ? next_f : 0.0f;
  const float ps = node_s.low | node_s.high ? next_s : 0.0f;
  const float tf = fmaf(gf, kf, pf);
  const float ts = fmaf(gs, ks, ps);
  const float term = comp::second_minus_first ? ts - tf : tf - ts;
  field[idx] = fmaf(d, h, -(c * term));
}

// The compact-psi CPML H launcher of component C: checks, guard, launch and launch check,
// the check reported under `launcher`, the operator's launcher. After the layout checks,
// both lengths of each axis are rejected when negative or when their sum does not fit the
// kernels' 32-bit compact index, which would address outside psi.
template <int C>
void run_cpml_compressed(
    const char* launcher, torch::stable::Tensor& field, const fdtd_tensor& first,
    const fdtd_tensor& second, const fdtd_tensor& decay, const fdtd_tensor& curl,
    torch::stable::Tensor& psi_first, torch::stable::Tensor& psi_second,
    const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first, const fdtd_tensor& c_first,
    const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second, const fdtd_tensor& c_second,
    const fdtd_tensor& inv_first, const fdtd_tensor& inv_second, int64_t first_low_length,
    int64_t first_high_start, int64_t first_high_length, int64_t second_low_length,
    int64_t second_high_start, int64_t second_high_length,
    const std::optional<double>& uniform_decay, const std::optional<double>& uniform_curl) {
  using comp = magnetic_component<C>;
  static constexpr const char* kNames[3] = {"hx", "hy", "hz"};
  check_magnetic_cpml_compressed_inputs(
      field, first, second, decay, curl, psi_first, psi_second, inv_kappa_first, b_first, c_first,
      inv_kappa_second, b_second, c_second, comp::first_axis, comp::second_axis, first_low_length,
      first_high_length, second_low_length, second_high_length, kNames[C]);
  check_partners_and_spacing<C>(field, first, second, inv_first, inv_second);
  check_compact_psi_lengths(first_low_length, first_high_length, "psi_first");
  check_compact_psi_lengths(second_low_length, second_high_length, "psi_second");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D n = shape3d_of(field);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(field.size(0), field.size(1), field.size(2), block);
  dispatch_bools(
      uniform_decay.has_value(), uniform_curl.has_value(), [&](auto decay_c, auto curl_c) {
        constexpr bool kUD = decltype(decay_c)::value, kUC = decltype(curl_c)::value;
        launch_kernel<update_magnetic_cpml_compressed_kernel<C, kUD, kUC>>(
            grid, block, 0, stream, u32(n.n[0]), u32(n.n[1]), u32(n.n[2]), in_f32(first),
            in_f32(second), in_f32(decay), in_f32(curl), scalar_or_zero(uniform_decay),
            scalar_or_zero(uniform_curl), in_f32(inv_kappa_first), in_f32(b_first), in_f32(c_first),
            in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second), in_f32(inv_first),
            in_f32(inv_second), i32(first_low_length), i32(first_high_start),
            i32(first_high_length), i32(second_low_length), i32(second_high_start),
            i32(second_high_length), out_f32(psi_first), out_f32(psi_second), out_f32(field));
      });
  fdtd_launch::check_last_launch(__FILE__, launcher, __LINE__);
}

}  // namespace

void update_magnetic_hx_cpml_compressed_cuda(
    torch::stable::Tensor hx, const torch::stable::Tensor& ey, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  run_cpml_compressed<0>(__func__, hx, ey, ez, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y,
                         inv_kappa_z, b_z, c_z, inv_dy, inv_dz, y_low_length, y_high_start,
                         y_high_length, z_low_length, z_high_start, z_high_length, uniform_decay,
                         uniform_curl);
}

void update_magnetic_hy_cpml_compressed_cuda(
    torch::stable::Tensor hy, const torch::stable::Tensor& ex, const torch::stable::Tensor& ez,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  run_cpml_compressed<1>(__func__, hy, ex, ez, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x,
                         inv_kappa_z, b_z, c_z, inv_dx, inv_dz, x_low_length, x_high_start,
                         x_high_length, z_low_length, z_high_start, z_high_length, uniform_decay,
                         uniform_curl);
}

void update_magnetic_hz_cpml_compressed_cuda(
    torch::stable::Tensor hz, const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  run_cpml_compressed<2>(__func__, hz, ex, ey, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x,
                         inv_kappa_y, b_y, c_y, inv_dx, inv_dy, x_low_length, x_high_start,
                         x_high_length, y_low_length, y_high_start, y_high_length, uniform_decay,
                         uniform_curl);
}

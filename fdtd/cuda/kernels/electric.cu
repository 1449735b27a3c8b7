// E-field updates of the Yee grid: E <- decay*E + curl*(curl H), with per-face boundary
// codes on the component's two derivative axes. Families: standard (whole component, x-slab
// and time-modulated), CPML with full and with compact psi (each plain and time-modulated),
// the CPML corrections of sub-blocks, the modulation clock, and the Bloch-periodic complex
// updates.
//
// Reading order: launch shapes and input checkers, the device helpers several families
// share, then one section per family: its device helpers, kernels, then launchers.
#include "electric.h"

#include "../dispatch.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace {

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

// True when both codes of a face pair hold their face (kHeld or kHeldAlt, 0 or 1, so their
// bitwise or is one of the two): no face test is needed.
bool inactive_boundary_pair(int64_t low_mode, int64_t high_mode) {
  return static_cast<uint64_t>(low_mode | high_mode) <= static_cast<uint64_t>(kHeldAlt);
}

// Grid of the interior kernels that skip the faces of the two derivative axes of E
// component kAxis (the CPML and compact-psi interior kernels); false when no node is left.
template <int kAxis>
bool cpml_interior_grid(int64_t nx, int64_t ny, int64_t nz, dim3 block, dim3& grid) {
  const int64_t extents[3] = {nx, ny, nz};
  int64_t counts[3] = {nx, ny, nz};
  for (int d = 0; d < 3; ++d) {
    if (d == kAxis) continue;
    if (extents[d] <= 2) return false;
    counts[d] = extents[d] - 2;
  }
  grid = field_grid3d(counts[0], counts[1], counts[2], block);
  return true;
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
  // Wrapping sum: only equality with the extent matters here; the lengths themselves are
  // checked by check_compact_psi_lengths.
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

void check_electric_inputs(const fdtd_tensor& field, const fdtd_tensor& first,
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

// Psi pair, then the six coefficient vectors, after the plain set.
void check_electric_cpml_inputs(const fdtd_tensor& field, const fdtd_tensor& first,
                                const fdtd_tensor& second, const fdtd_tensor& decay,
                                const fdtd_tensor& curl, const fdtd_tensor& psi_first,
                                const fdtd_tensor& psi_second, const fdtd_tensor& inv_kappa_first,
                                const fdtd_tensor& b_first, const fdtd_tensor& c_first,
                                const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
                                const fdtd_tensor& c_second, int64_t first_axis,
                                int64_t second_axis, const char* name) {
  check_electric_inputs(field, first, second, decay, curl, name);
  check_float32_tensor(psi_first, "psi_first");
  check_float32_tensor(psi_second, "psi_second");
  check_same_cuda_device(field, psi_first, "psi_first");
  check_same_cuda_device(field, psi_second, "psi_second");
  check_contiguous_tensor(psi_first, "psi_first");
  check_contiguous_tensor(psi_second, "psi_second");
  FDTD_CHECK(same_rank_and_sizes(psi_first, field), "psi_first must match field shape");
  FDTD_CHECK(same_rank_and_sizes(psi_second, field), "psi_second must match field shape");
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

void check_electric_cpml_compressed_inputs(
    const fdtd_tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, const fdtd_tensor& psi_first,
    const fdtd_tensor& psi_second, const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first,
    const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
    const fdtd_tensor& c_second, int64_t first_axis, int64_t second_axis, int64_t first_low_length,
    int64_t first_high_length, int64_t second_low_length, int64_t second_high_length,
    const char* name) {
  check_electric_inputs(field, first, second, decay, curl, name);
  check_compact_psi_input(psi_first, field, first_axis, first_low_length, first_high_length,
                          "psi_first");
  check_compact_psi_input(psi_second, field, second_axis, second_low_length, second_high_length,
                          "psi_second");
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

// Clock of the modulated updates: (time before, time after) on the field's device.
void check_modulation_time(const fdtd_tensor& reference, const fdtd_tensor& modulation_time) {
  check_float32_tensor(modulation_time, "modulation_time");
  check_contiguous_tensor(modulation_time, "modulation_time");
  check_same_cuda_device(reference, modulation_time, "modulation_time");
  FDTD_CHECK(modulation_time.dim() == 1 && modulation_time.numel() == 2,
             "modulation_time must be a contiguous float32 CUDA tensor with two elements");
}

void check_modulation_fields(const fdtd_tensor& field, const fdtd_tensor& mod_cos,
                             const fdtd_tensor& mod_sin, const fdtd_tensor& mod_omega) {
  check_float32_tensor(mod_cos, "mod_cos");
  check_float32_tensor(mod_sin, "mod_sin");
  check_float32_tensor(mod_omega, "mod_omega");
  check_same_cuda_device(field, mod_cos, "mod_cos");
  check_same_cuda_device(field, mod_sin, "mod_sin");
  check_same_cuda_device(field, mod_omega, "mod_omega");
  check_contiguous_tensor(mod_cos, "mod_cos");
  check_contiguous_tensor(mod_sin, "mod_sin");
  check_contiguous_tensor(mod_omega, "mod_omega");
  FDTD_CHECK(same_rank_and_sizes(mod_cos, field), "mod_cos must match field shape");
  FDTD_CHECK(same_rank_and_sizes(mod_sin, field), "mod_sin must match field shape");
  FDTD_CHECK(same_rank_and_sizes(mod_omega, field), "mod_omega must match field shape");
}

// Complex field and partners of the Bloch updates: real parts through the plain set, then
// each imaginary part against its real part.
void check_electric_bloch_inputs(const fdtd_tensor& field_real, const fdtd_tensor& field_imag,
                                 const fdtd_tensor& first_real, const fdtd_tensor& first_imag,
                                 const fdtd_tensor& second_real, const fdtd_tensor& second_imag,
                                 const fdtd_tensor& decay, const fdtd_tensor& curl,
                                 const char* name) {
  check_electric_inputs(field_real, first_real, second_real, decay, curl, name);
  check_float32_tensor(field_imag, "field_imag");
  check_float32_tensor(first_imag, "first_imag");
  check_float32_tensor(second_imag, "second_imag");
  check_same_cuda_device(field_real, field_imag, "field_imag");
  check_same_cuda_device(field_real, first_imag, "first_imag");
  check_same_cuda_device(field_real, second_imag, "second_imag");
  check_contiguous_tensor(field_imag, "field_imag");
  check_contiguous_tensor(first_imag, "first_imag");
  check_contiguous_tensor(second_imag, "second_imag");
  FDTD_CHECK(same_rank_and_sizes(field_imag, field_real),
             "field imaginary tensor must match real shape");
  FDTD_CHECK(same_rank_and_sizes(first_imag, first_real),
             "first imaginary tensor must match real shape");
  FDTD_CHECK(same_rank_and_sizes(second_imag, second_real),
             "second imaginary tensor must match real shape");
}

// Names and partner layout of one E component: the first H partner is the component along
// the first derivative axis, the second the one along the second axis.
struct electric_names {
  const char* field;
  const char* first;
  const char* second;
  const char* inv_first;
  const char* inv_second;
};

constexpr electric_names kElectricNames[3] = {
    {"ex", "hy", "hz", "inv_dy", "inv_dz"},
    {"ey", "hx", "hz", "inv_dx", "inv_dz"},
    {"ez", "hx", "hy", "inv_dx", "inv_dy"},
};

// Checks the partner of E component `axis` lying along `partner_axis`: the E sizes less one
// along the third axis.
void check_partner_shape(const fdtd_tensor& field, const fdtd_tensor& partner, int axis,
                         int partner_axis, const char* name) {
  int64_t s[3] = {field.size(0), field.size(1), field.size(2)};
  s[third_axis(axis, partner_axis)] -= 1;
  check_rank3_shape(partner, name, s[0], s[1], s[2]);
}

// Partner shapes, then both spacing vectors: the checks every E update runs after its set
// checker.
template <int kAxis>
void check_partners_and_spacing(const fdtd_tensor& field, const fdtd_tensor& first,
                                const fdtd_tensor& second, const fdtd_tensor& inv_first,
                                const fdtd_tensor& inv_second) {
  constexpr int kFirst = low_other_axis(kAxis), kSecond = high_other_axis(kAxis);
  const electric_names& names = kElectricNames[kAxis];
  check_partner_shape(field, first, kAxis, kFirst, names.first);
  check_partner_shape(field, second, kAxis, kSecond, names.second);
  check_spacing_vector(field, inv_first, kFirst, names.inv_first);
  check_spacing_vector(field, inv_second, kSecond, names.inv_second);
}

// Everything a CPML correction kernel touches, once the normal range is known to be
// nonempty: tensors on the block's device, float32 and contiguous, curl and psi of the
// block's shape, coefficient vectors covering the global normal axis, and an H partner that
// holds every global node the kernel reads. Axis codes index `offsets`.
void check_electric_cpml_correction_inputs(const fdtd_tensor& field, const fdtd_tensor& magnetic,
                                           const fdtd_tensor& curl, const fdtd_tensor& psi,
                                           const fdtd_tensor& inv_kappa, const fdtd_tensor& b,
                                           const fdtd_tensor& c, int64_t normal_axis,
                                           const int64_t (&offsets)[3], int64_t full_size_tangent,
                                           int64_t full_size_normal, int64_t normal_end,
                                           const char* field_name, const char* magnetic_name,
                                           const char* psi_name, const char* inv_kappa_name,
                                           const char* b_name, const char* c_name) {
  check_float32_tensor(field, field_name);
  check_float32_tensor(magnetic, magnetic_name);
  check_float32_tensor(curl, "curl");
  check_float32_tensor(psi, psi_name);
  check_float32_tensor(inv_kappa, inv_kappa_name);
  check_float32_tensor(b, b_name);
  check_float32_tensor(c, c_name);
  check_same_cuda_device(field, magnetic, magnetic_name);
  check_same_cuda_device(field, curl, "curl");
  check_same_cuda_device(field, psi, psi_name);
  check_same_cuda_device(field, inv_kappa, inv_kappa_name);
  check_same_cuda_device(field, b, b_name);
  check_same_cuda_device(field, c, c_name);
  check_contiguous_tensor(field, field_name);
  check_contiguous_tensor(magnetic, magnetic_name);
  check_contiguous_tensor(curl, "curl");
  check_contiguous_tensor(psi, psi_name);
  check_contiguous_tensor(inv_kappa, inv_kappa_name);
  check_contiguous_tensor(b, b_name);
  check_contiguous_tensor(c, c_name);
  FDTD_CHECK(field.dim() == 3, field_name, " must be rank 3");
  FDTD_CHECK(magnetic.dim() == 3, magnetic_name, " must be rank 3");
  FDTD_CHECK(same_rank_and_sizes(curl, field), "curl must match field shape");
  FDTD_CHECK(same_rank_and_sizes(psi, field), psi_name, " must match field shape");
  FDTD_CHECK(inv_kappa.dim() == 1, inv_kappa_name, " must be rank 1");
  FDTD_CHECK(inv_kappa.size(0) >= full_size_normal, inv_kappa_name,
             " length must cover the global normal axis");
  FDTD_CHECK(b.dim() == 1, b_name, " must be rank 1");
  FDTD_CHECK(b.size(0) >= full_size_normal, b_name, " length must cover the global normal axis");
  FDTD_CHECK(c.dim() == 1, c_name, " must be rank 1");
  FDTD_CHECK(c.size(0) >= full_size_normal, c_name, " length must cover the global normal axis");
  const bool fits = offsets[0] == static_cast<int32_t>(offsets[0]) &&
                    offsets[1] == static_cast<int32_t>(offsets[1]) &&
                    offsets[2] == static_cast<int32_t>(offsets[2]) &&
                    full_size_tangent == static_cast<int32_t>(full_size_tangent) &&
                    full_size_normal == static_cast<int32_t>(full_size_normal);
  FDTD_CHECK(fits, "offsets and full sizes must fit 32-bit signed integers");
  FDTD_CHECK(magnetic.size(0) <= INT32_MAX && magnetic.size(1) <= INT32_MAX &&
                 magnetic.size(2) <= INT32_MAX && field.size(0) <= INT32_MAX &&
                 field.size(1) <= INT32_MAX && field.size(2) <= INT32_MAX,
             magnetic_name, " and ", field_name, " sizes must fit 32-bit signed integers");
  // Along the normal axis only [begin, end) is read, at global n and n - 1 (n >= 1);
  // along the other two axes every node of the block is read at its global index.
  bool covered = true;
  for (int64_t d = 0; d < 3; ++d) {
    if (d == normal_axis) {
      covered = covered && offsets[d] + normal_end <= magnetic.size(d);
    } else {
      covered = covered && offsets[d] >= 0 && offsets[d] + field.size(d) <= magnetic.size(d);
    }
  }
  FDTD_CHECK(covered, magnetic_name, " does not cover the global nodes of the correction block");
}

// Checks of a modulated update after its set checker: the modulation inputs, both partner
// shapes and both spacing vectors.
template <int kAxis>
void check_modulated_family(const fdtd_tensor& field, const fdtd_tensor& first,
                            const fdtd_tensor& second, const fdtd_tensor& mod_cos,
                            const fdtd_tensor& mod_sin, const fdtd_tensor& mod_omega,
                            const fdtd_tensor& modulation_time, const fdtd_tensor& inv_first,
                            const fdtd_tensor& inv_second) {
  constexpr int kFirst = low_other_axis(kAxis), kSecond = high_other_axis(kAxis);
  const electric_names& names = kElectricNames[kAxis];
  check_modulation_fields(field, mod_cos, mod_sin, mod_omega);
  check_modulation_time(field, modulation_time);
  check_partner_shape(field, first, kAxis, kFirst, names.first);
  check_partner_shape(field, second, kAxis, kSecond, names.second);
  check_spacing_vector(field, inv_first, kFirst, names.inv_first);
  check_spacing_vector(field, inv_second, kSecond, names.inv_second);
}

// Names of the complex partners of one E component, in schema order.
struct bloch_names {
  const char* field;
  const char* first_real;
  const char* first_imag;
  const char* second_real;
  const char* second_imag;
};

constexpr bloch_names kBlochNames[3] = {
    {"ex_real", "hy_real", "hy_imag", "hz_real", "hz_imag"},
    {"ey_real", "hx_real", "hx_imag", "hz_real", "hz_imag"},
    {"ez_real", "hx_real", "hx_imag", "hy_real", "hy_imag"},
};

// The complex input set and the Yee-grid shape of each real and imaginary partner.
template <int kAxis>
void check_bloch_family(const fdtd_tensor& field_re, const fdtd_tensor& field_im,
                        const fdtd_tensor& first_re, const fdtd_tensor& first_im,
                        const fdtd_tensor& second_re, const fdtd_tensor& second_im,
                        const fdtd_tensor& decay, const fdtd_tensor& curl) {
  constexpr int kFirst = low_other_axis(kAxis), kSecond = high_other_axis(kAxis);
  const bloch_names& names = kBlochNames[kAxis];
  check_electric_bloch_inputs(field_re, field_im, first_re, first_im, second_re, second_im, decay,
                              curl, names.field);
  check_partner_shape(field_re, first_re, kAxis, kFirst, names.first_real);
  check_partner_shape(field_re, first_im, kAxis, kFirst, names.first_imag);
  check_partner_shape(field_re, second_re, kAxis, kSecond, names.second_real);
  check_partner_shape(field_re, second_im, kAxis, kSecond, names.second_imag);
}

// ---------------------------------------------------------------------------------------
// Device helpers shared by the families
// ---------------------------------------------------------------------------------------

// Lines of the two differences of E node (i, j, k): `a` runs through the second H partner
// along the first axis, `b` through the first H partner along the second axis. Each partner
// is indexed with its own sizes (the E sizes less one along the third axis).
template <int kAxis>
__device__ __forceinline__ void electric_lines(uint32_t i, uint32_t j, uint32_t k, uint32_t nx,
                                               uint32_t ny, uint32_t nz, derivative_line& a,
                                               derivative_line& b) {
  const int64_t sy = ny, sz = nz;
  if constexpr (kAxis == 0) {  // ex: hz along y, hy along z
    a = {j, ny, static_cast<int64_t>(i) * (sy - 1) * sz + k, sz};
    b = {k, nz, (static_cast<int64_t>(i) * sy + j) * (sz - 1), 1};
  } else if constexpr (kAxis == 1) {  // ey: hz along x, hx along z
    a = {i, nx, static_cast<int64_t>(j) * sz + k, sy * sz};
    b = {k, nz, (static_cast<int64_t>(i) * sy + j) * (sz - 1), 1};
  } else {  // ez: hy along x, hx along y
    a = {i, nx, static_cast<int64_t>(j) * sz + k, sy * sz};
    b = {j, ny, static_cast<int64_t>(i) * (sy - 1) * sz + k, sz};
  }
}

// The class of node (i, j, k) from its two lines (node_faces, face_class.h), for the
// node-at-a-time forms, which branch on it: the modulated updates, whose sine and cosine are
// a call per node, the device build and the host rows' end nodes. Zeroed over held over the
// per-axis rules.
__device__ __forceinline__ node_kind classify_node(const derivative_line& a,
                                                   const derivative_line& b, int32_t first_low,
                                                   int32_t first_high, int32_t second_low,
                                                   int32_t second_high) {
  node_faces faces;
  faces.add(line_position_of(a), first_low, first_high);
  faces.add(line_position_of(b), second_low, second_high);
  return faces.kind();
}

// Spacing-scaled backward difference of an interior node.
__device__ __forceinline__ float interior_difference(const line_samples& s, float inv) {
  return inv * (s.upper - s.lower);
}

// Interior lines: entries m and m - 1, no face selection.
__device__ __forceinline__ line_samples load_interior_line(const float* __restrict__ h,
                                                           const derivative_line& line) {
  return {__ldg(h + line.base + static_cast<int64_t>(line.m) * line.stride),
          __ldg(h + line.base + static_cast<int64_t>(line.m - 1) * line.stride)};
}

// The rules of both lines of E component kAxis, from its sizes and face codes.
template <int kAxis>
__device__ __forceinline__ void electric_line_rules(uint32_t nx, uint32_t ny, uint32_t nz,
                                                    int32_t first_low, int32_t first_high,
                                                    int32_t second_low, int32_t second_high,
                                                    line_rule& rule_a, line_rule& rule_b) {
  rule_a = line_rule_of(size_along(low_other_axis(kAxis), nx, ny, nz), first_low, first_high);
  rule_b = line_rule_of(size_along(high_other_axis(kAxis), nx, ny, nz), second_low, second_high);
}

// The host's row form of a face-aware E kernel (kRowForms), in two parts split by one bound
// on threadIdx.x. Thread t of a block row runs node k = (t + 1) mod nz, so that node 0 and,
// for ex and ey, whose second line runs along z, node nz - 1 (the z line's end nodes) are the
// row's last threads (electric_end_node). The threads below `lanes` run nodes whose class and
// face rules are fixed for the row: updated nodes, each line's rule as masks formed before the
// guard, no per-node test and every sample inside its line, so the row runs as vector lanes
// without masked loads or stores (Note [Host vector lanes]). The threads from `lanes` on run
// the kernel's node form: the z line's end nodes, and every node of a row that a line along x
// or y holds or zeroes, or whose line along x or y has a single node (no H entry to read).
// Held nodes are then left unwritten, as the node form leaves them, and the z line's end
// samples are read only there. ez's node 0 goes there too: with k = t its node-form part
// would be an affine loop of its own, which GCC vectorises with masked stores.
struct electric_lane_row {
  line_offsets at_a, at_b;
  float inv_a, inv_b;
  face_rule rule_a, rule_b;
  uint32_t lanes;
};

template <int kAxis>
__device__ __forceinline__ electric_lane_row electric_lane_row_of(
    uint32_t i, uint32_t j, uint32_t nx, uint32_t ny, uint32_t nz,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high) {
  derivative_line a, b;
  electric_lines<kAxis>(i, j, 0, nx, ny, nz, a, b);
  const line_position pa = line_position_of(a);
  // The z line's inner nodes lie on no face; ez's line b runs along y.
  const line_position pb = kAxis == 2 ? line_position_of(b) : line_position{false, false};
  const bool updated = node_updated_of(
      line_zeroes(pa, first_low, first_high) | line_zeroes(pb, second_low, second_high),
      line_holds(pa, first_low, first_high) | line_holds(pb, second_low, second_high));
  const bool entries = (a.n >= 2) & ((kAxis != 2) | (b.n >= 2));
  electric_lane_row row;
  row.at_a = outer_line_offsets(a);
  // Along z the samples of node k are entries k and k - 1 of the row's line.
  row.at_b = kAxis == 2 ? outer_line_offsets(b) : line_offsets{b.base, b.base - 1};
  row.inv_a = row_factor<low_other_axis(kAxis)>(inv_first, i, j);
  row.inv_b = row_factor<high_other_axis(kAxis)>(inv_second, i, j);
  row.rule_a = face_rule_at<uint32_t>(pa, line_rule_of(a.n, first_low, first_high));
  row.rule_b = face_rule_at<uint32_t>(pb, line_rule_of(b.n, second_low, second_high));
  // Masks, not conditional expressions: a branch in the row's part is one more row test for
  // GCC to unswitch (Note [Host vector lanes]).
  const uint32_t ends = kAxis == 2 ? 1u : 2u;
  const uint32_t inner = (nz - ends) & mask_of(nz >= ends);
  const uint32_t start = blockIdx.x * blockDim.x;
  row.lanes = (inner - start) & mask_of(entries & updated & (start < inner));
  return row;
}

// The node of thread t (blockIdx.x * blockDim.x + threadIdx.x) of a row below its lane bound,
// and of one from the bound on (t < nz): (t + 1) mod nz.
__device__ __forceinline__ uint32_t electric_lane_node(uint32_t t) { return t + 1; }

__device__ __forceinline__ uint32_t electric_end_node(uint32_t t, uint32_t nz) {
  return t + 1 < nz ? t + 1 : 0u;
}

// Both differences of lane node k of the row: the second partner along the first line, the
// first partner along the second, each with its row's rule.
template <int kAxis>
__device__ __forceinline__ void electric_lane_differences(const electric_lane_row& row, uint32_t k,
                                                          const float* __restrict__ first,
                                                          const float* __restrict__ second,
                                                          const float* __restrict__ inv_first,
                                                          const float* __restrict__ inv_second,
                                                          float& ga, float& gb) {
  const line_samples sa{__ldg(second + (row.at_a.upper + k)), __ldg(second + (row.at_a.lower + k))};
  const line_samples sb{__ldg(first + (row.at_b.upper + k)), __ldg(first + (row.at_b.lower + k))};
  ga = face_line_difference(sa, node_factor<low_other_axis(kAxis)>(row.inv_a, inv_first, k),
                            row.rule_a);
  gb = face_line_difference(sb, node_factor<high_other_axis(kAxis)>(row.inv_b, inv_second, k),
                            row.rule_b);
}

// Per-node inputs of the modulated updates, read together with the node's other loads.
struct modulation_inputs {
  float mod_cos, mod_sin, mod_omega, t0, t1, decay, curl;
};

__device__ __forceinline__ modulation_inputs
load_modulation(int64_t idx, const float* __restrict__ decay, const float* __restrict__ curl,
                const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
                const float* __restrict__ mod_omega, const float* __restrict__ modulation_time) {
  return {__ldg(mod_cos + idx),   __ldg(mod_sin + idx),       __ldg(mod_omega + idx),
          __ldg(modulation_time), __ldg(modulation_time + 1), __ldg(decay + idx),
          __ldg(curl + idx)};
}

// Modulation factor 1 + mod_cos*cos(w t) - mod_sin*sin(w t) of one node; sine and cosine
// of the phase come from one argument reduction.
__device__ __forceinline__ float modulation_factor(float mod_cos, float mod_sin, float mod_omega,
                                                   float time) {
  const float phase = mod_omega * time;
  float s, c;
  sincosf(phase, &s, &c);
  return fmaf(-mod_sin, s, fmaf(mod_cos, c, 1.0f));
}

// E <- (decay*m(t0)*E + curl*term) / max(m(t1), 1e-6) of the modulated updates.
__device__ __forceinline__ float modulated_step(float field, float term,
                                                const modulation_inputs& in) {
  const float m0 = modulation_factor(in.mod_cos, in.mod_sin, in.mod_omega, in.t0);
  const float m1 = modulation_factor(in.mod_cos, in.mod_sin, in.mod_omega, in.t1);
  const float r = 1.0f / fmaxf(m1, 1e-6f);
  const float a = (m0 * in.decay) * r;
  const float c = in.curl * r;
  return fmaf(field, a, term * c);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Standard E update: whole component, x-slab and time-modulated
// ---------------------------------------------------------------------------------------

namespace {

// Node-at-a-time form of the face-aware standard update of node (i, j, k), inside the
// component: its class first (zeroed: set to 0; held: left unwritten), then its update.
template <int kAxis, bool kUniform, bool kModulated>
__device__ __forceinline__ void standard_face_node(
    uint32_t i, uint32_t j, uint32_t k, uint32_t nx, uint32_t ny, uint32_t nz,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ field) {
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
  if (kind == node_zeroed) {
    field[idx] = 0.0f;
    return;
  }
  if (kind == node_held) return;
  const line_samples sa = load_line(second, a), sb = load_line(first, b);
  const float inv_first_m = __ldg(inv_first + a.m), inv_second_m = __ldg(inv_second + b.m);
  const float e = field[idx];
  if constexpr (kModulated) {
    const modulation_inputs in =
        load_modulation(idx, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time);
    const float ga = face_line_difference(sa, inv_first_m, a, first_low, first_high);
    const float gb = face_line_difference(sb, inv_second_m, b, second_low, second_high);
    const float term = kAxis == 1 ? gb - ga : ga - gb;
    field[idx] = modulated_step(e, term, in);
  } else {
    const float d = kUniform ? uniform_decay : __ldg(decay + idx);
    const float c = kUniform ? uniform_curl : __ldg(curl + idx);
    const float ga = face_line_difference(sa, inv_first_m, a, first_low, first_high);
    const float gb = face_line_difference(sb, inv_second_m, b, second_low, second_high);
    const float term = kAxis == 1 ? gb - ga : ga - gb;
    field[idx] = fmaf(d, e, c * term);
  }
}

// Face-aware update of the x planes [x_begin, min(x_end, nx)); the modulated instances
// divide by the modulation factor instead of using the plain coefficients. In the host build
// the plain instances take the row form (electric_lane_row) and run as vector lanes but for
// the few nodes of a row the node form runs. The modulated ones, which cannot, and the device
// build take the node-at-a-time form.
template <int kAxis, bool kUniform, bool kModulated>
__global__ void update_electric_standard_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t x_begin, uint32_t x_end,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ field) {
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = x_begin + blockIdx.z + threadIdx.z;
  if constexpr (kModulated || !kRowForms) {
    if (!(i < min(x_end, nx) && j < ny && t < nz)) return;
    standard_face_node<kAxis, kUniform, kModulated>(
        i, j, t, nx, ny, nz, first, second, decay, curl, mod_cos, mod_sin, mod_omega,
        modulation_time, uniform_decay, uniform_curl, inv_first, inv_second, first_low, first_high,
        second_low, second_high, field);
  } else {
    // The row's part at the row clamped into the component (inside it, the node's row), then
    // the row guard as one test: see Note [Host vector lanes].
    const electric_lane_row row =
        electric_lane_row_of<kAxis>(min(i, nx - 1), min(j, ny - 1), nx, ny, nz, inv_first,
                                    inv_second, first_low, first_high, second_low, second_high);
    if (!((i < min(x_end, nx)) & (j < ny))) return;
    if (threadIdx.x < row.lanes) {
      const uint32_t k = electric_lane_node(t);
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      float ga, gb;
      electric_lane_differences<kAxis>(row, k, first, second, inv_first, inv_second, ga, gb);
      const float d = kUniform ? uniform_decay : __ldg(decay + idx);
      const float c = kUniform ? uniform_curl : __ldg(curl + idx);
      const float e = field[idx];
      const float term = kAxis == 1 ? gb - ga : ga - gb;
      field[idx] = fmaf(d, e, c * term);
    } else {
      if (!(t < nz)) return;
      standard_face_node<kAxis, kUniform, false>(
          i, j, electric_end_node(t, nz), nx, ny, nz, first, second, decay, curl, nullptr, nullptr,
          nullptr, nullptr, uniform_decay, uniform_curl, inv_first, inv_second, first_low,
          first_high, second_low, second_high, field);
    }
  }
}

// Interior nodes only (no face tests); the curl term folds the plus product into an fma.
template <int kAxis, bool kUniform>
__global__ void update_electric_standard_interior_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t x_begin, uint32_t x_end,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl, float uniform_decay,
    float uniform_curl, const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ field) {
  const uint32_t tk = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t tj = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = x_begin + blockIdx.z + threadIdx.z;
  const uint32_t j = kAxis == 1 ? tj : tj + 1;
  const uint32_t k = kAxis == 2 ? tk : tk + 1;
  // Derivative axes of the two lines (see electric_lines).
  constexpr int kFirstAxis = low_other_axis(kAxis), kSecondAxis = high_other_axis(kAxis);
  if (!(i < min(x_end, nx))) return;
  if (kAxis == 1 ? !(j < ny) : !(j + 1 < ny)) return;
  // The row's spacing entries, then the z test: see Note [Host vector lanes].
  const float row_first = row_factor<kFirstAxis>(inv_first, i, j);
  const float row_second = row_factor<kSecondAxis>(inv_second, i, j);
  // k is tk, or tk + 1 off the low z face: k < nz, or k + 1 < nz, as a bound on tk.
  if (!z_thread_below(kAxis == 2 ? nz : (nz >= 2 ? nz - 2 : 0u))) return;
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const line_samples la = load_interior_line(second, a), lb = load_interior_line(first, b);
  const float sa = node_factor<kFirstAxis>(row_first, inv_first, k);
  const float sb = node_factor<kSecondAxis>(row_second, inv_second, k);
  const float d = kUniform ? uniform_decay : __ldg(decay + idx);
  const float c = kUniform ? uniform_curl : __ldg(curl + idx);
  const float e = field[idx];
  const float da = la.upper - la.lower;
  const float db = lb.upper - lb.lower;
  const float term = kAxis == 1 ? fmaf(db, sb, -(da * sa)) : fmaf(da, sa, -(db * sb));
  field[idx] = fmaf(d, e, c * term);
}

// Launches the standard E update of x planes [begin, end) of a validated slab; the caller
// runs the launch check.
template <int kAxis>
void launch_electric_standard(torch::stable::Tensor& field, const fdtd_tensor& first,
                              const fdtd_tensor& second, const fdtd_tensor& decay,
                              const fdtd_tensor& curl, const fdtd_tensor& inv_first,
                              const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                              int64_t second_low, int64_t second_high, int64_t begin, int64_t end,
                              int64_t global_x_offset, int64_t global_x_extent,
                              std::optional<double> uniform_decay,
                              std::optional<double> uniform_curl) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  if constexpr (kAxis != 0) {
    // An x code applies only on a slab face that is a face of the global component.
    first_low = global_x_offset == 0 ? first_low : 0;
    first_high = global_x_offset + nx == global_x_extent ? first_high : 0;
  }
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const float ud = uniform ? f32(*uniform_decay) : 0.0f;
  const float uc = uniform ? f32(*uniform_curl) : 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  if (inactive_boundary_pair(first_low, first_high) &&
      inactive_boundary_pair(second_low, second_high)) {
    int64_t x_begin = begin, x_end = end, y_extent = ny, z_extent = nz;
    bool empty = false;
    if constexpr (kAxis == 0) {
      empty = ny <= 2 || nz <= 2;
      y_extent = ny - 2;
      z_extent = nz - 2;
    } else {
      x_begin = begin > 1 ? begin : 1;
      x_end = end < nx - 1 ? end : nx - 1;
      if constexpr (kAxis == 1) {
        empty = x_end <= x_begin || nz <= 2;
        z_extent = nz - 2;
      } else {
        empty = x_end <= x_begin || ny <= 2;
        y_extent = ny - 2;
      }
    }
    if (empty) return;
    const dim3 grid = field_grid3d(x_end - x_begin, y_extent, z_extent, block);
    dispatch_bool(uniform, [&](auto uniform_c) {
      constexpr bool kUniform = decltype(uniform_c)::value;
      launch_kernel<update_electric_standard_interior_kernel<kAxis, kUniform>>(
          grid, block, 0, stream, u32(nx), u32(ny), u32(nz), u32(x_begin), u32(x_end),
          in_f32(first), in_f32(second), in_f32(decay), in_f32(curl), ud, uc, in_f32(inv_first),
          in_f32(inv_second), out_f32(field));
    });
    return;
  }
  const dim3 grid = field_grid3d(end - begin, ny, nz, block);
  const float* no_modulation = nullptr;
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_electric_standard_kernel<kAxis, kUniform, false>>(
        grid, block, 0, stream, u32(nx), u32(ny), u32(nz), u32(begin), u32(end), in_f32(first),
        in_f32(second), in_f32(decay), in_f32(curl), no_modulation, no_modulation, no_modulation,
        no_modulation, ud, uc, in_f32(inv_first), in_f32(inv_second), i32(first_low),
        i32(first_high), i32(second_low), i32(second_high), out_f32(field));
  });
}

// Launches the modulated standard E update over the whole validated component; the caller
// runs the launch check.
template <int kAxis>
void launch_electric_modulated(torch::stable::Tensor& field, const fdtd_tensor& first,
                               const fdtd_tensor& second, const fdtd_tensor& decay,
                               const fdtd_tensor& curl, const fdtd_tensor& mod_cos,
                               const fdtd_tensor& mod_sin, const fdtd_tensor& mod_omega,
                               const fdtd_tensor& modulation_time, const fdtd_tensor& inv_first,
                               const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                               int64_t second_low, int64_t second_high) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_standard_kernel<kAxis, false, true>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), 0u, u32(nx), in_f32(first), in_f32(second),
      in_f32(decay), in_f32(curl), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), 0.0f, 0.0f, in_f32(inv_first), in_f32(inv_second), i32(first_low),
      i32(first_high), i32(second_low), i32(second_high), out_f32(field));
}

}  // namespace

void update_electric_ex_standard_bounded_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_inputs(ex, hy, hz, decay, curl, "ex");
  check_partners_and_spacing<0>(ex, hy, hz, inv_dy, inv_dz);
  check_bounded_x_launch(ex, local_x_begin, local_x_end, global_x_offset, global_x_extent, "ex");
  if (local_x_begin == local_x_end) return;
  fdtd_device_guard guard(ex.get_device_index());
  launch_electric_standard<0>(ex, hy, hz, decay, curl, inv_dy, inv_dz, y_low_mode, y_high_mode,
                              z_low_mode, z_high_mode, local_x_begin, local_x_end, global_x_offset,
                              global_x_extent, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ey_standard_bounded_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_inputs(ey, hx, hz, decay, curl, "ey");
  check_partners_and_spacing<1>(ey, hx, hz, inv_dx, inv_dz);
  check_bounded_x_launch(ey, local_x_begin, local_x_end, global_x_offset, global_x_extent, "ey");
  if (local_x_begin == local_x_end) return;
  fdtd_device_guard guard(ey.get_device_index());
  launch_electric_standard<1>(ey, hx, hz, decay, curl, inv_dx, inv_dz, x_low_mode, x_high_mode,
                              z_low_mode, z_high_mode, local_x_begin, local_x_end, global_x_offset,
                              global_x_extent, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ez_standard_bounded_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t local_x_begin,
    int64_t local_x_end, int64_t global_x_offset, int64_t global_x_extent,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_inputs(ez, hx, hy, decay, curl, "ez");
  check_partners_and_spacing<2>(ez, hx, hy, inv_dx, inv_dy);
  check_bounded_x_launch(ez, local_x_begin, local_x_end, global_x_offset, global_x_extent, "ez");
  if (local_x_begin == local_x_end) return;
  fdtd_device_guard guard(ez.get_device_index());
  launch_electric_standard<2>(ez, hx, hy, decay, curl, inv_dx, inv_dy, x_low_mode, x_high_mode,
                              y_low_mode, y_high_mode, local_x_begin, local_x_end, global_x_offset,
                              global_x_extent, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ex_standard_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t nx = ex.size(0);
  update_electric_ex_standard_bounded_cuda(ex, hy, hz, decay, curl, inv_dy, inv_dz, y_low_mode,
                                           y_high_mode, z_low_mode, z_high_mode, 0, nx, 0, nx,
                                           uniform_decay, uniform_curl);
}

void update_electric_ey_standard_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t nx = ey.size(0);
  update_electric_ey_standard_bounded_cuda(ey, hx, hz, decay, curl, inv_dx, inv_dz, x_low_mode,
                                           x_high_mode, z_low_mode, z_high_mode, 0, nx, 0, nx,
                                           uniform_decay, uniform_curl);
}

void update_electric_ez_standard_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t nx = ez.size(0);
  update_electric_ez_standard_bounded_cuda(ez, hx, hy, decay, curl, inv_dx, inv_dy, x_low_mode,
                                           x_high_mode, y_low_mode, y_high_mode, 0, nx, 0, nx,
                                           uniform_decay, uniform_curl);
}

void update_electric_ex_modulated_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  check_electric_inputs(ex, hy, hz, decay, curl, "ex");
  check_modulated_family<0>(ex, hy, hz, mod_cos, mod_sin, mod_omega, modulation_time, inv_dy,
                            inv_dz);
  fdtd_device_guard guard(ex.get_device_index());
  launch_electric_modulated<0>(ex, hy, hz, decay, curl, mod_cos, mod_sin, mod_omega,
                               modulation_time, inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode,
                               z_high_mode);
  check_kernel_launch();
}

void update_electric_ey_modulated_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  check_electric_inputs(ey, hx, hz, decay, curl, "ey");
  check_modulated_family<1>(ey, hx, hz, mod_cos, mod_sin, mod_omega, modulation_time, inv_dx,
                            inv_dz);
  fdtd_device_guard guard(ey.get_device_index());
  launch_electric_modulated<1>(ey, hx, hz, decay, curl, mod_cos, mod_sin, mod_omega,
                               modulation_time, inv_dx, inv_dz, x_low_mode, x_high_mode, z_low_mode,
                               z_high_mode);
  check_kernel_launch();
}

void update_electric_ez_modulated_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  check_electric_inputs(ez, hx, hy, decay, curl, "ez");
  check_modulated_family<2>(ez, hx, hy, mod_cos, mod_sin, mod_omega, modulation_time, inv_dx,
                            inv_dy);
  fdtd_device_guard guard(ez.get_device_index());
  launch_electric_modulated<2>(ez, hx, hy, decay, curl, mod_cos, mod_sin, mod_omega,
                               modulation_time, inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode,
                               y_high_mode);
  check_kernel_launch();
}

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

// ---------------------------------------------------------------------------------------
// CPML E update, full psi (plain and time-modulated)
// ---------------------------------------------------------------------------------------

namespace {

// Both psi' of a full-psi CPML node and its curl term, from its differences, coefficients and
// old psi.
template <int kAxis, bool kFused>
__device__ __forceinline__ float cpml_full_term(float g_f, float g_s, const cpml_coefficients& cf,
                                                const cpml_coefficients& cs, float psi_first_old,
                                                float psi_second_old, float& pf, float& ps) {
  pf = fmaf(cf.b, psi_first_old, g_f * cf.c);
  ps = fmaf(cs.b, psi_second_old, g_s * cs.c);
  return cpml_term<kAxis, kFused>(g_f, g_s, pf, ps, cf.inv_kappa, cs.inv_kappa);
}

// Full-psi CPML node: every input (H lines, psi, coefficients, E) is read first, then both
// psi advance and are stored, then E. The operators' tensors never alias, so reading E
// before the psi stores reads the same value.
template <int kAxis, bool kUniform, bool kModulated, bool kFaces>
__device__ __forceinline__ void cpml_full_node(
    int64_t idx, const derivative_line& a, const derivative_line& b,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_kappa_first,
    const float* __restrict__ b_first, const float* __restrict__ c_first,
    const float* __restrict__ inv_kappa_second, const float* __restrict__ b_second,
    const float* __restrict__ c_second, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const line_samples la = kFaces ? load_line(second, a) : load_interior_line(second, a);
  const line_samples lb = kFaces ? load_line(first, b) : load_interior_line(first, b);
  const float inv_first_m = __ldg(inv_first + a.m), inv_second_m = __ldg(inv_second + b.m);
  const cpml_coefficients cf = load_cpml_coefficients(a.m, inv_kappa_first, b_first, c_first);
  const cpml_coefficients cs = load_cpml_coefficients(b.m, inv_kappa_second, b_second, c_second);
  const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
  const float e = field[idx];
  modulation_inputs in{};
  node_coefficients coef{};
  if constexpr (kModulated) {
    in = load_modulation(idx, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time);
  } else {
    coef = load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
  }
  const float g_f = kFaces ? face_line_difference(la, inv_first_m, a, first_low, first_high)
                           : interior_difference(la, inv_first_m);
  const float g_s = kFaces ? face_line_difference(lb, inv_second_m, b, second_low, second_high)
                           : interior_difference(lb, inv_second_m);
  float pf, ps;
  const float term =
      cpml_full_term<kAxis, kModulated>(g_f, g_s, cf, cs, psi_first_old, psi_second_old, pf, ps);
  psi_first[idx] = pf;
  psi_second[idx] = ps;
  if constexpr (kModulated) {
    field[idx] = modulated_step(e, term, in);
  } else {
    field[idx] = fmaf(coef.decay, e, coef.curl * term);
  }
}

// Node-at-a-time form of a face-aware full-psi CPML node (i, j, k), inside the component:
// its class first (zeroed: E set to 0, psi left; held: nothing written), then its update.
template <int kAxis, bool kUniform, bool kModulated>
__device__ __forceinline__ void cpml_full_face_node(
    uint32_t i, uint32_t j, uint32_t k, uint32_t nx, uint32_t ny, uint32_t nz,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_kappa_first,
    const float* __restrict__ b_first, const float* __restrict__ c_first,
    const float* __restrict__ inv_kappa_second, const float* __restrict__ b_second,
    const float* __restrict__ c_second, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
  if (kind == node_zeroed) {
    field[idx] = 0.0f;
    return;
  }
  if (kind == node_held) return;
  cpml_full_node<kAxis, kUniform, kModulated, true>(
      idx, a, b, first, second, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time,
      uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second,
      c_second, inv_first, inv_second, first_low, first_high, second_low, second_high, psi_first,
      psi_second, field);
}

// FDTD_HOST_ALWAYS_INLINE: with its node form beside the lanes, ez's body exceeds GCC's
// inlining limit and the block loop would call the kernel per thread (Note [Host vector lanes]).
template <int kAxis, bool kUniform, bool kModulated>
__global__ FDTD_HOST_ALWAYS_INLINE void update_electric_cpml_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ mod_cos,
    const float* __restrict__ mod_sin, const float* __restrict__ mod_omega,
    const float* __restrict__ modulation_time, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high, float* __restrict__ psi_first,
    float* __restrict__ psi_second, float* __restrict__ field) {
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if constexpr (kModulated || !kRowForms) {
    if (!(i < nx && j < ny && t < nz)) return;
    cpml_full_face_node<kAxis, kUniform, kModulated>(
        i, j, t, nx, ny, nz, first, second, decay, curl, mod_cos, mod_sin, mod_omega,
        modulation_time, uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first,
        inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
        second_low, second_high, psi_first, psi_second, field);
  } else {
    // The host's row form, as update_electric_standard_kernel's: lanes of updated nodes below
    // the row's bound, the node form from it on.
    const uint32_t ri = min(i, nx - 1), rj = min(j, ny - 1);
    const electric_lane_row row = electric_lane_row_of<kAxis>(
        ri, rj, nx, ny, nz, inv_first, inv_second, first_low, first_high, second_low, second_high);
    const cpml_row_coefficients rc = cpml_row_coefficients_of<kAxis>(
        ri, rj, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second);
    if (!((i < nx) & (j < ny))) return;
    if (threadIdx.x < row.lanes) {
      const uint32_t k = electric_lane_node(t);
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      float g_f, g_s;
      electric_lane_differences<kAxis>(row, k, first, second, inv_first, inv_second, g_f, g_s);
      cpml_coefficients cf, cs;
      cpml_node_coefficients<kAxis>(rc, k, inv_kappa_first, b_first, c_first, inv_kappa_second,
                                    b_second, c_second, cf, cs);
      const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
      const node_coefficients coef =
          load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
      const float e = field[idx];
      float pf, ps;
      const float term =
          cpml_full_term<kAxis, false>(g_f, g_s, cf, cs, psi_first_old, psi_second_old, pf, ps);
      psi_first[idx] = pf;
      psi_second[idx] = ps;
      field[idx] = fmaf(coef.decay, e, coef.curl * term);
    } else {
      if (!(t < nz)) return;
      cpml_full_face_node<kAxis, kUniform, false>(
          i, j, electric_end_node(t, nz), nx, ny, nz, first, second, decay, curl, nullptr, nullptr,
          nullptr, nullptr, uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first,
          inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
          second_low, second_high, psi_first, psi_second, field);
    }
  }
}

template <int kAxis, bool kUniform>
__global__ void update_electric_cpml_interior_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ psi_first, float* __restrict__ psi_second, float* __restrict__ field) {
  if constexpr (!kRowForms) {
    uint32_t i, j, k;
    if (!interior_node<kAxis>(nx, ny, nz, i, j, k)) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    cpml_full_node<kAxis, kUniform, false, false>(
        idx, a, b, first, second, decay, curl, nullptr, nullptr, nullptr, nullptr, uniform_decay,
        uniform_curl, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second,
        inv_first, inv_second, 0, 0, 0, 0, psi_first, psi_second, field);
  } else {
    // interior_node's indices, tested as the standard interior kernel tests them (Note [Host
    // vector lanes]): the row guards as one test, the row's entries, then the z guard as a
    // bound on threadIdx.x, at which GCC splits the row's loop into lanes without masked loads
    // and stores (the combined per-node test kept every access masked).
    constexpr int kF = low_other_axis(kAxis), kS = high_other_axis(kAxis);
    const uint32_t ti = blockIdx.z * blockDim.z + threadIdx.z;
    const uint32_t tj = blockIdx.y * blockDim.y + threadIdx.y;
    const uint32_t i = kAxis == 0 ? ti : ti + 1;
    const uint32_t j = kAxis == 1 ? tj : tj + 1;
    const uint32_t k = kAxis == 2 ? blockIdx.x * blockDim.x + threadIdx.x
                                  : blockIdx.x * blockDim.x + threadIdx.x + 1;
    const bool in_x = kAxis == 0 ? i < nx : i + 1 < nx;
    const bool in_y = kAxis == 1 ? j < ny : j + 1 < ny;
    if (!(in_x & in_y)) return;
    const float row_inv_first = row_factor<kF>(inv_first, i, j);
    const float row_inv_second = row_factor<kS>(inv_second, i, j);
    const cpml_row_coefficients rc = cpml_row_coefficients_of<kAxis>(
        i, j, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second);
    // k is the thread's z index, or one more off the low z face: k < nz, or k + 1 < nz.
    if (!z_thread_below(kAxis == 2 ? nz : (nz >= 2 ? nz - 2 : 0u))) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    const line_samples la = load_interior_line(second, a), lb = load_interior_line(first, b);
    const float inv_first_m = node_factor<kF>(row_inv_first, inv_first, k);
    const float inv_second_m = node_factor<kS>(row_inv_second, inv_second, k);
    cpml_coefficients cf, cs;
    cpml_node_coefficients<kAxis>(rc, k, inv_kappa_first, b_first, c_first, inv_kappa_second,
                                  b_second, c_second, cf, cs);
    const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
    const node_coefficients coef =
        load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
    const float e = field[idx];
    const float g_f = interior_difference(la, inv_first_m);
    const float g_s = interior_difference(lb, inv_second_m);
    float pf, ps;
    const float term =
        cpml_full_term<kAxis, false>(g_f, g_s, cf, cs, psi_first_old, psi_second_old, pf, ps);
    psi_first[idx] = pf;
    psi_second[idx] = ps;
    field[idx] = fmaf(coef.decay, e, coef.curl * term);
  }
}

// Launches the full-psi CPML E update of a validated component; the caller runs the
// launch check.
template <int kAxis>
void launch_electric_cpml(torch::stable::Tensor& field, const fdtd_tensor& first,
                          const fdtd_tensor& second, const fdtd_tensor& decay,
                          const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
                          torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
                          const fdtd_tensor& b_first, const fdtd_tensor& c_first,
                          const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
                          const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
                          const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                          int64_t second_low, int64_t second_high,
                          std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const float ud = uniform ? f32(*uniform_decay) : 0.0f;
  const float uc = uniform ? f32(*uniform_curl) : 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  if (inactive_boundary_pair(first_low, first_high) &&
      inactive_boundary_pair(second_low, second_high)) {
    dim3 grid;
    if (!cpml_interior_grid<kAxis>(nx, ny, nz, block, grid)) return;
    dispatch_bool(uniform, [&](auto uniform_c) {
      constexpr bool kUniform = decltype(uniform_c)::value;
      launch_kernel<update_electric_cpml_interior_kernel<kAxis, kUniform>>(
          grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
          in_f32(decay), in_f32(curl), ud, uc, in_f32(inv_kappa_first), in_f32(b_first),
          in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
          in_f32(inv_first), in_f32(inv_second), out_f32(psi_first), out_f32(psi_second),
          out_f32(field));
    });
    return;
  }
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  const float* no_modulation = nullptr;
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_electric_cpml_kernel<kAxis, kUniform, false>>(
        grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
        in_f32(decay), in_f32(curl), no_modulation, no_modulation, no_modulation, no_modulation, ud,
        uc, in_f32(inv_kappa_first), in_f32(b_first), in_f32(c_first), in_f32(inv_kappa_second),
        in_f32(b_second), in_f32(c_second), in_f32(inv_first), in_f32(inv_second), i32(first_low),
        i32(first_high), i32(second_low), i32(second_high), out_f32(psi_first), out_f32(psi_second),
        out_f32(field));
  });
}

// Launches the modulated full-psi CPML E update of a validated component; the caller runs
// the launch check.
template <int kAxis>
void launch_electric_cpml_modulated(
    torch::stable::Tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
    torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
    const fdtd_tensor& b_first, const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second,
    const fdtd_tensor& b_second, const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
    const fdtd_tensor& inv_second, const fdtd_tensor& mod_cos, const fdtd_tensor& mod_sin,
    const fdtd_tensor& mod_omega, const fdtd_tensor& modulation_time, int64_t first_low,
    int64_t first_high, int64_t second_low, int64_t second_high) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_cpml_kernel<kAxis, false, true>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
      in_f32(decay), in_f32(curl), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), 0.0f, 0.0f, in_f32(inv_kappa_first), in_f32(b_first),
      in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
      in_f32(inv_first), in_f32(inv_second), i32(first_low), i32(first_high), i32(second_low),
      i32(second_high), out_f32(psi_first), out_f32(psi_second), out_f32(field));
}

}  // namespace

void update_electric_ex_cpml_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_cpml_inputs(ex, hy, hz, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y,
                             inv_kappa_z, b_z, c_z, 1, 2, "ex");
  check_partners_and_spacing<0>(ex, hy, hz, inv_dy, inv_dz);
  fdtd_device_guard guard(ex.get_device_index());
  launch_electric_cpml<0>(ex, hy, hz, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y, inv_kappa_z,
                          b_z, c_z, inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode,
                          z_high_mode, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ey_cpml_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_cpml_inputs(ey, hx, hz, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x,
                             inv_kappa_z, b_z, c_z, 0, 2, "ey");
  check_partners_and_spacing<1>(ey, hx, hz, inv_dx, inv_dz);
  fdtd_device_guard guard(ey.get_device_index());
  launch_electric_cpml<1>(ey, hx, hz, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x, inv_kappa_z,
                          b_z, c_z, inv_dx, inv_dz, x_low_mode, x_high_mode, z_low_mode,
                          z_high_mode, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ez_cpml_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_cpml_inputs(ez, hx, hy, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x,
                             inv_kappa_y, b_y, c_y, 0, 1, "ez");
  check_partners_and_spacing<2>(ez, hx, hy, inv_dx, inv_dy);
  fdtd_device_guard guard(ez.get_device_index());
  launch_electric_cpml<2>(ez, hx, hy, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x, inv_kappa_y,
                          b_y, c_y, inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode,
                          y_high_mode, uniform_decay, uniform_curl);
  check_kernel_launch();
}

void update_electric_ex_cpml_modulated_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  check_electric_cpml_inputs(ex, hy, hz, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y,
                             inv_kappa_z, b_z, c_z, 1, 2, "ex");
  check_modulated_family<0>(ex, hy, hz, mod_cos, mod_sin, mod_omega, modulation_time, inv_dy,
                            inv_dz);
  fdtd_device_guard guard(ex.get_device_index());
  launch_electric_cpml_modulated<0>(ex, hy, hz, decay, curl, psi_y, psi_z, inv_kappa_y, b_y, c_y,
                                    inv_kappa_z, b_z, c_z, inv_dy, inv_dz, mod_cos, mod_sin,
                                    mod_omega, modulation_time, y_low_mode, y_high_mode, z_low_mode,
                                    z_high_mode);
  check_kernel_launch();
}

void update_electric_ey_cpml_modulated_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  check_electric_cpml_inputs(ey, hx, hz, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x,
                             inv_kappa_z, b_z, c_z, 0, 2, "ey");
  check_modulated_family<1>(ey, hx, hz, mod_cos, mod_sin, mod_omega, modulation_time, inv_dx,
                            inv_dz);
  fdtd_device_guard guard(ey.get_device_index());
  launch_electric_cpml_modulated<1>(ey, hx, hz, decay, curl, psi_x, psi_z, inv_kappa_x, b_x, c_x,
                                    inv_kappa_z, b_z, c_z, inv_dx, inv_dz, mod_cos, mod_sin,
                                    mod_omega, modulation_time, x_low_mode, x_high_mode, z_low_mode,
                                    z_high_mode);
  check_kernel_launch();
}

void update_electric_ez_cpml_modulated_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  check_electric_cpml_inputs(ez, hx, hy, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x,
                             inv_kappa_y, b_y, c_y, 0, 1, "ez");
  check_modulated_family<2>(ez, hx, hy, mod_cos, mod_sin, mod_omega, modulation_time, inv_dx,
                            inv_dy);
  fdtd_device_guard guard(ez.get_device_index());
  launch_electric_cpml_modulated<2>(ez, hx, hy, decay, curl, psi_x, psi_y, inv_kappa_x, b_x, c_x,
                                    inv_kappa_y, b_y, c_y, inv_dx, inv_dy, mod_cos, mod_sin,
                                    mod_omega, modulation_time, x_low_mode, x_high_mode, y_low_mode,
                                    y_high_mode);
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// CPML E update, compact psi (plain and time-modulated)
// ---------------------------------------------------------------------------------------

namespace {

// Slabs of one compact CPML axis: low length, high start, high length.
struct compact_axis {
  uint32_t low_length;
  uint32_t high_start;
  uint32_t high_length;
};

// Offset of the psi a node owns on one compact axis, or -1 when it owns none. The offset is
// formed either way and selected afterwards: with q starting at m this keeps the compact
// kernels branch-free here and at their register count.
template <int kCompactAxis>
__device__ __forceinline__ int64_t compact_psi_position(uint32_t i, uint32_t j, uint32_t k,
                                                        uint32_t ny, uint32_t nz, uint32_t m,
                                                        const compact_axis& slabs) {
  uint32_t q = m;
  const bool owns = compact_cpml_index(m, slabs.low_length, slabs.high_start, slabs.high_length, q);
  const int64_t offset =
      compact_psi_offset<kCompactAxis>(i, j, k, ny, nz, slabs.low_length + slabs.high_length, q);
  return owns ? offset : -1;
}

// Compact-psi CPML node: the psi a node owns on each axis (none: psi' = 0, nothing read or
// stored there) is read with the node's other inputs, before any store.
template <int kAxis, bool kUniformDecay, bool kUniformCurl, bool kModulated, bool kFaces>
__device__ __forceinline__ void cpml_compact_node(
    uint32_t i, uint32_t j, uint32_t k, uint32_t ny, uint32_t nz, int64_t idx,
    const derivative_line& a, const derivative_line& b, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ mod_cos,
    const float* __restrict__ mod_sin, const float* __restrict__ mod_omega,
    const float* __restrict__ modulation_time, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high, const compact_axis& slabs_f,
    const compact_axis& slabs_s, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const int64_t p_f = compact_psi_position<low_other_axis(kAxis)>(i, j, k, ny, nz, a.m, slabs_f);
  const int64_t p_s = compact_psi_position<high_other_axis(kAxis)>(i, j, k, ny, nz, b.m, slabs_s);
  const line_samples la = kFaces ? load_line(second, a) : load_interior_line(second, a);
  const line_samples lb = kFaces ? load_line(first, b) : load_interior_line(first, b);
  const float inv_first_m = __ldg(inv_first + a.m), inv_second_m = __ldg(inv_second + b.m);
  const cpml_coefficients cf = load_cpml_coefficients(a.m, inv_kappa_first, b_first, c_first);
  const cpml_coefficients cs = load_cpml_coefficients(b.m, inv_kappa_second, b_second, c_second);
  const float psi_first_old = p_f >= 0 ? psi_first[p_f] : 0.0f;
  const float psi_second_old = p_s >= 0 ? psi_second[p_s] : 0.0f;
  const float e = field[idx];
  modulation_inputs in{};
  node_coefficients coef{};
  if constexpr (kModulated) {
    in = load_modulation(idx, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time);
  } else {
    coef = load_coefficients<kUniformDecay, kUniformCurl>(idx, decay, curl, uniform_decay,
                                                          uniform_curl);
  }
  const float g_f = kFaces ? face_line_difference(la, inv_first_m, a, first_low, first_high)
                           : interior_difference(la, inv_first_m);
  const float g_s = kFaces ? face_line_difference(lb, inv_second_m, b, second_low, second_high)
                           : interior_difference(lb, inv_second_m);
  float pf = 0.0f, ps = 0.0f;
  if (p_f >= 0) {
    pf = fmaf(cf.b, psi_first_old, g_f * cf.c);
    psi_first[p_f] = pf;
  }
  if (p_s >= 0) {
    ps = fmaf(cs.b, psi_second_old, g_s * cs.c);
    psi_second[p_s] = ps;
  }
  const float term = cpml_term<kAxis, true>(g_f, g_s, pf, ps, cf.inv_kappa, cs.inv_kappa);
  if constexpr (kModulated) {
    field[idx] = modulated_step(e, term, in);
  } else {
    field[idx] = fmaf(coef.decay, e, coef.curl * term);
  }
}

// The host's row form of the compact-psi kernels (kRowForms). Thread 0 of a block row runs
// the row's nodes as loops over the z ranges in which every node does the same thing; the
// row's other threads write nothing. A compact psi along z lies in two slabs, so a row has up
// to four ranges (the low slab, the nodes between, the high slab, the nodes past it), and GCC
// splits a loop over a block row's threads at one bound only: with the ranges as loops of
// their own, each runs as vector lanes with no per-node test and no masked load or store,
// and psi is read and stored only where a node owns it. Each node is computed by the node
// form's operations in its order, so the bits are the same. See Note [Host vector lanes].
//
// The psi a node owns on a compact axis along x or y is the row's: owned or not, at an
// offset that steps with k (`at` less k). Along z, `at` is the row's psi line.
struct compact_row_psi {
  bool owns;
  int64_t at;
};

template <int kCompactAxis>
__device__ __forceinline__ compact_row_psi compact_row_psi_of(uint32_t i, uint32_t j, uint32_t ny,
                                                              uint32_t nz,
                                                              const compact_axis& slabs) {
  static_assert(kCompactAxis != 2, "a z axis changes along the row");
  uint32_t q = 0;
  const bool owns = compact_cpml_index(kCompactAxis == 0 ? i : j, slabs.low_length,
                                       slabs.high_start, slabs.high_length, q);
  return {owns, compact_psi_offset<kCompactAxis>(i, j, 0, ny, nz,
                                                 slabs.low_length + slabs.high_length, q)};
}

// The compact rows of both axes of the row (i, j).
template <int kAxis>
__device__ __forceinline__ void compact_rows_of(uint32_t i, uint32_t j, uint32_t ny, uint32_t nz,
                                                const compact_axis& slabs_f,
                                                const compact_axis& slabs_s, compact_row_psi& row_f,
                                                compact_row_psi& row_s) {
  row_f = compact_row_psi_of<low_other_axis(kAxis)>(i, j, ny, nz, slabs_f);
  if constexpr (kAxis == 2) {
    row_s = compact_row_psi_of<1>(i, j, ny, nz, slabs_s);
  } else {
    row_s = {true,
             compact_psi_offset<2>(i, j, 0, ny, nz, slabs_s.low_length + slabs_s.high_length, 0)};
  }
}

// The tensors and scalars of a compact-psi kernel, as it takes them.
struct compact_cpml_args {
  const float* first;
  const float* second;
  const float* decay;
  const float* curl;
  float uniform_decay, uniform_curl;
  const float* inv_kappa_first;
  const float* b_first;
  const float* c_first;
  const float* inv_kappa_second;
  const float* b_second;
  const float* c_second;
  const float* inv_first;
  const float* inv_second;
  float* psi_first;
  float* psi_second;
  float* field;
};

// The row's part of a run: offsets at k = 0 (the input of node k at offset + k) and the
// entries of the axes along x or y.
struct compact_lane_row {
  int64_t field_at;            // E, decay and curl
  int64_t a_upper, a_lower;    // the first line's samples, in the second partner
  int64_t b_upper, b_lower;    // the second line's samples, in the first partner
  int64_t psi_f_at, psi_s_at;  // psi of either axis (along z: of the run's slab)
  float inv_a, inv_b;          // spacing of either line (unused along z)
  cpml_coefficients cf, cs;    // CPML profiles of either axis (unused along z)
  // A line along x or y whose rule keeps its difference (lane_face): at its low end, and
  // whether the face mirrors.
  bool a_low, a_mirror, b_low, b_mirror;
};

template <int kAxis>
__device__ __forceinline__ compact_lane_row compact_lane_row_of(uint32_t i, uint32_t j, uint32_t nx,
                                                                uint32_t ny, uint32_t nz,
                                                                const compact_row_psi& row_f,
                                                                const compact_row_psi& row_s,
                                                                const compact_cpml_args& in) {
  derivative_line a, b;
  electric_lines<kAxis>(i, j, 0, nx, ny, nz, a, b);
  compact_lane_row r;
  r.field_at = (static_cast<int64_t>(i) * ny + j) * nz;
  // Entries m and m - 1 inside a line, its end entries at a face (outer_line_offsets); along
  // z entries k and k - 1 of the row's line.
  const line_offsets at_a = outer_line_offsets(a);
  const line_offsets at_b = kAxis == 2 ? outer_line_offsets(b) : line_offsets{b.base, b.base - 1};
  r.a_upper = at_a.upper;
  r.a_lower = at_a.lower;
  r.b_upper = at_b.upper;
  r.b_lower = at_b.lower;
  r.psi_f_at = row_f.at;
  r.psi_s_at = row_s.at;
  r.inv_a = __ldg(in.inv_first + a.m);
  r.cf = load_cpml_coefficients(a.m, in.inv_kappa_first, in.b_first, in.c_first);
  if constexpr (kAxis == 2) {
    r.inv_b = __ldg(in.inv_second + b.m);
    r.cs = load_cpml_coefficients(b.m, in.inv_kappa_second, in.b_second, in.c_second);
  } else {
    r.inv_b = 0.0f;
    r.cs = {0.0f, 0.0f, 0.0f};
  }
  r.a_low = r.a_mirror = r.b_low = r.b_mirror = false;
  return r;
}

// How a run forms the difference of a line along x or y, the same for the whole row: inside
// the line, inv * (upper - lower) (lane_plain, the interior kernel); kept by the row's rule,
// inside, periodic or mirrored (lane_face, the row's `low` and `mirror` choose); 0 where the
// rule drops it (lane_dropped, a line of one node included: nothing is read). As
// face_line_difference.
enum lane_difference : int { lane_plain = 0, lane_face = 1, lane_dropped = 2 };

// The mode of a line at position p under its rule, with its `low` and `mirror`.
[[maybe_unused]] __device__ __forceinline__ int lane_difference_of(line_position p,
                                                                   const line_rule& rule, bool& low,
                                                                   bool& mirror) {
  const node_face_rule r = face_rule_at<bool>(p, rule);
  low = r.low;
  mirror = r.mirror;
  return r.keep ? lane_face : lane_dropped;
}

// The difference of a line in mode kDiff from its entries at `upper` and `lower` (none read
// for lane_dropped). lane_face's choices are row tests, which GCC takes out of the run.
template <int kDiff>
__device__ __forceinline__ float lane_line_difference(const float* __restrict__ h, int64_t upper,
                                                      int64_t lower, float inv, bool low,
                                                      bool mirror) {
  if constexpr (kDiff == lane_dropped) {
    return 0.0f;
  } else {
    const float u = __ldg(h + upper), l = __ldg(h + lower);
    if constexpr (kDiff == lane_plain) {
      return inv * (u - l);
    } else {
      return face_line_difference(line_samples{u, l}, inv, node_face_rule{true, mirror, low});
    }
  }
}

// Nodes [k_begin, k_end) of a row, all inside along z for ex and ey, each owning psi on the
// first axis when kPsiFirst and on the second when kPsiSecond (at the row's psi offsets +
// k). The node form's operations (cpml_compact_node): both differences, psi' where owned (0
// elsewhere, nothing read or stored), then E.
template <int kAxis, bool kUniformDecay, bool kUniformCurl, bool kPsiFirst, bool kPsiSecond,
          int kDiffA, int kDiffB>
__device__ __forceinline__ void compact_lane_run(int64_t k_begin, int64_t k_end,
                                                 const compact_lane_row& r,
                                                 const compact_cpml_args& in) {
  constexpr bool kZ = kAxis != 2;  // the second line runs along z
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
    const float e = field[idx];
    const float g_f = lane_line_difference<kDiffA>(second, r.a_upper + k, r.a_lower + k, r.inv_a,
                                                   r.a_low, r.a_mirror);
    const float inv_b = kZ ? __ldg(inv_second + k) : r.inv_b;
    const float g_s = lane_line_difference<kDiffB>(first, r.b_upper + k, r.b_lower + k, inv_b,
                                                   r.b_low, r.b_mirror);
    float pf = 0.0f, ps = 0.0f;
    if constexpr (kPsiFirst) {
      pf = fmaf(r.cf.b, psi_first[r.psi_f_at + k], g_f * r.cf.c);
      psi_first[r.psi_f_at + k] = pf;
    }
    if constexpr (kPsiSecond) {
      const float bs = kZ ? __ldg(b_second + k) : r.cs.b;
      const float cs = kZ ? __ldg(c_second + k) : r.cs.c;
      ps = fmaf(bs, psi_second[r.psi_s_at + k], g_s * cs);
      psi_second[r.psi_s_at + k] = ps;
    }
    const float ks = kZ ? __ldg(inv_kappa_second + k) : r.cs.inv_kappa;
    const float term = cpml_term<kAxis, true>(g_f, g_s, pf, ps, r.cf.inv_kappa, ks);
    const float d = kUniformDecay ? in.uniform_decay : __ldg(decay + idx);
    const float c = kUniformCurl ? in.uniform_curl : __ldg(curl + idx);
    field[idx] = fmaf(d, e, c * term);
  }
}

// The runs of nodes [k_begin, k_end) of a row whose psi along x or y is `owns_f` (and for ez
// `owns_s`); along z (ex, ey) the nodes split into compact_cpml_index's ranges: entry k
// below low_length, entry low_length + (k - high_start) from high_start up to the 32-bit sum
// high_start + high_length, none elsewhere.
template <int kAxis, bool kUniformDecay, bool kUniformCurl, int kDiffA, int kDiffB>
__device__ __forceinline__ void compact_lane_runs(int64_t k_begin, int64_t k_end,
                                                  compact_lane_row r, bool owns_f, bool owns_s,
                                                  const compact_axis& slabs_s,
                                                  const compact_cpml_args& in) {
  if constexpr (kAxis == 2) {
    if (owns_f) {
      if (owns_s) {
        compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, true, kDiffA, kDiffB>(
            k_begin, k_end, r, in);
      } else {
        compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, false, kDiffA, kDiffB>(
            k_begin, k_end, r, in);
      }
    } else if (owns_s) {
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, true, kDiffA, kDiffB>(
          k_begin, k_end, r, in);
    } else {
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, false, kDiffA, kDiffB>(
          k_begin, k_end, r, in);
    }
  } else {
    const int64_t low = slabs_s.low_length, start = slabs_s.high_start;
    const int64_t end = static_cast<uint32_t>(slabs_s.high_start + slabs_s.high_length);
    const int64_t low_end = min(max(low, k_begin), k_end);
    const int64_t high_begin = min(max(max(start, low), low_end), k_end);
    const int64_t high_end = max(min(end, k_end), high_begin);
    const int64_t row_psi = r.psi_s_at;
    if (owns_f) {
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, true, kDiffA, lane_plain>(
          k_begin, low_end, r, in);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, false, kDiffA, lane_plain>(
          low_end, high_begin, r, in);
      r.psi_s_at = row_psi + (low - start);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, true, kDiffA, lane_plain>(
          high_begin, high_end, r, in);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, true, false, kDiffA, lane_plain>(
          high_end, k_end, r, in);
    } else {
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, true, kDiffA, lane_plain>(
          k_begin, low_end, r, in);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, false, kDiffA, lane_plain>(
          low_end, high_begin, r, in);
      r.psi_s_at = row_psi + (low - start);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, true, kDiffA, lane_plain>(
          high_begin, high_end, r, in);
      compact_lane_run<kAxis, kUniformDecay, kUniformCurl, false, false, kDiffA, lane_plain>(
          high_end, k_end, r, in);
    }
  }
}

// One node of the face kernel in the node form: the z-line end nodes of ex and ey.
template <int kAxis, bool kUniformDecay, bool kUniformCurl>
__device__ __forceinline__ void compact_face_node(uint32_t i, uint32_t j, uint32_t k, uint32_t nx,
                                                  uint32_t ny, uint32_t nz,
                                                  const compact_cpml_args& in, int32_t first_low,
                                                  int32_t first_high, int32_t second_low,
                                                  int32_t second_high, const compact_axis& slabs_f,
                                                  const compact_axis& slabs_s) {
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
  if (kind == node_zeroed) {
    in.field[idx] = 0.0f;
    return;
  }
  if (kind == node_held) return;
  cpml_compact_node<kAxis, kUniformDecay, kUniformCurl, false, true>(
      i, j, k, ny, nz, idx, a, b, in.first, in.second, in.decay, in.curl, nullptr, nullptr, nullptr,
      nullptr, in.uniform_decay, in.uniform_curl, in.inv_kappa_first, in.b_first, in.c_first,
      in.inv_kappa_second, in.b_second, in.c_second, in.inv_first, in.inv_second, first_low,
      first_high, second_low, second_high, slabs_f, slabs_s, in.psi_first, in.psi_second, in.field);
}

// Nodes [k_begin, k_end) of the face kernel's row (i, j). Inside along z every node of a row
// has the class and the differences its lines along x or y give it: a zeroed row stores 0, a
// held one nothing, the others run as lanes. The z-line end nodes of ex and ey take the node
// form.
template <int kAxis, bool kUniformDecay, bool kUniformCurl>
__device__ __forceinline__ void compact_face_row(
    uint32_t i, uint32_t j, uint32_t k_begin, uint32_t k_end, uint32_t nx, uint32_t ny, uint32_t nz,
    const compact_cpml_args& in, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, const compact_axis& slabs_f, const compact_axis& slabs_s) {
  constexpr bool kZ = kAxis != 2;
  line_rule rule_a, rule_b;
  electric_line_rules<kAxis>(nx, ny, nz, first_low, first_high, second_low, second_high, rule_a,
                             rule_b);
  derivative_line a, b;
  electric_lines<kAxis>(i, j, 0, nx, ny, nz, a, b);
  const line_position pa = line_position_of(a);
  const line_position pb = kZ ? line_position{false, false} : line_position_of(b);
  const bool zeroed =
      line_zeroes(pa, first_low, first_high) | line_zeroes(pb, second_low, second_high);
  const bool held = line_holds(pa, first_low, first_high) | line_holds(pb, second_low, second_high);
  const uint32_t inner_begin = kZ ? max(k_begin, 1u) : k_begin;
  const uint32_t inner_end = kZ ? min(k_end, nz - 1) : k_end;
  if (inner_begin < inner_end) {
    if (zeroed) {
      float* __restrict__ field = in.field;
      const int64_t at = (static_cast<int64_t>(i) * ny + j) * nz;
      for (int64_t k = inner_begin; k < inner_end; ++k) field[at + k] = 0.0f;
    } else if (!held) {
      compact_row_psi row_f, row_s;
      compact_rows_of<kAxis>(i, j, ny, nz, slabs_f, slabs_s, row_f, row_s);
      compact_lane_row r = compact_lane_row_of<kAxis>(i, j, nx, ny, nz, row_f, row_s, in);
      const int da = lane_difference_of(pa, rule_a, r.a_low, r.a_mirror);
      // Along z (ex, ey) the nodes here are inside their line.
      constexpr int kInner = kZ ? lane_plain : lane_face;
      const int db = kZ ? lane_plain : lane_difference_of(pb, rule_b, r.b_low, r.b_mirror);
      if (da == lane_face) {
        if (db != lane_dropped) {
          compact_lane_runs<kAxis, kUniformDecay, kUniformCurl, lane_face, kInner>(
              inner_begin, inner_end, r, row_f.owns, row_s.owns, slabs_s, in);
        } else {
          compact_lane_runs<kAxis, kUniformDecay, kUniformCurl, lane_face, lane_dropped>(
              inner_begin, inner_end, r, row_f.owns, row_s.owns, slabs_s, in);
        }
      } else if (db != lane_dropped) {
        compact_lane_runs<kAxis, kUniformDecay, kUniformCurl, lane_dropped, kInner>(
            inner_begin, inner_end, r, row_f.owns, row_s.owns, slabs_s, in);
      } else {
        compact_lane_runs<kAxis, kUniformDecay, kUniformCurl, lane_dropped, lane_dropped>(
            inner_begin, inner_end, r, row_f.owns, row_s.owns, slabs_s, in);
      }
    }
  }
  if constexpr (kZ) {
    if (k_begin == 0) {
      compact_face_node<kAxis, kUniformDecay, kUniformCurl>(i, j, 0, nx, ny, nz, in, first_low,
                                                            first_high, second_low, second_high,
                                                            slabs_f, slabs_s);
    }
    if (k_end == nz && nz >= 2) {
      compact_face_node<kAxis, kUniformDecay, kUniformCurl>(i, j, nz - 1, nx, ny, nz, in, first_low,
                                                            first_high, second_low, second_high,
                                                            slabs_f, slabs_s);
    }
  }
}

template <int kAxis, bool kUniformDecay, bool kUniformCurl, bool kModulated>
__global__ void update_electric_cpml_compressed_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ mod_cos,
    const float* __restrict__ mod_sin, const float* __restrict__ mod_omega,
    const float* __restrict__ modulation_time, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high, int32_t f_low_length,
    int32_t f_high_start, int32_t f_high_length, int32_t s_low_length, int32_t s_high_start,
    int32_t s_high_length, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const compact_axis slabs_f{static_cast<uint32_t>(f_low_length),
                             static_cast<uint32_t>(f_high_start),
                             static_cast<uint32_t>(f_high_length)};
  const compact_axis slabs_s{static_cast<uint32_t>(s_low_length),
                             static_cast<uint32_t>(s_high_start),
                             static_cast<uint32_t>(s_high_length)};
  if constexpr (kModulated || !kRowForms) {
    if (!(i < nx && j < ny && k < nz)) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
    if (kind == node_zeroed) {
      field[idx] = 0.0f;
      return;
    }
    if (kind == node_held) return;
    cpml_compact_node<kAxis, kUniformDecay, kUniformCurl, kModulated, true>(
        i, j, k, ny, nz, idx, a, b, first, second, decay, curl, mod_cos, mod_sin, mod_omega,
        modulation_time, uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first,
        inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
        second_low, second_high, slabs_f, slabs_s, psi_first, psi_second, field);
  } else {
    // The host's row form: thread 0 runs the block row's nodes. The row's start is taken
    // without threadIdx.x: GCC would otherwise step every address of the row's runs with the
    // block loop's thread index, in the loop over the threads that return here.
    const uint32_t k_begin = blockIdx.x * blockDim.x;
    if (threadIdx.x != 0 || !(i < nx && j < ny && k_begin < nz)) return;
    const compact_cpml_args in{first,         second,           decay,           curl,
                               uniform_decay, uniform_curl,     inv_kappa_first, b_first,
                               c_first,       inv_kappa_second, b_second,        c_second,
                               inv_first,     inv_second,       psi_first,       psi_second,
                               field};
    compact_face_row<kAxis, kUniformDecay, kUniformCurl>(
        i, j, k_begin, min(k_begin + blockDim.x, nz), nx, ny, nz, in, first_low, first_high,
        second_low, second_high, slabs_f, slabs_s);
  }
}

// Inlined into the host block loop whatever its size: its runs are vector lanes only there.
template <int kAxis, bool kUniformDecay, bool kUniformCurl>
__global__ FDTD_HOST_ALWAYS_INLINE void update_electric_cpml_compressed_interior_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t f_low_length,
    int32_t f_high_start, int32_t f_high_length, int32_t s_low_length, int32_t s_high_start,
    int32_t s_high_length, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  uint32_t i, j, k;
  const bool inside = interior_node<kAxis>(nx, ny, nz, i, j, k);
  const compact_axis slabs_f{static_cast<uint32_t>(f_low_length),
                             static_cast<uint32_t>(f_high_start),
                             static_cast<uint32_t>(f_high_length)};
  const compact_axis slabs_s{static_cast<uint32_t>(s_low_length),
                             static_cast<uint32_t>(s_high_start),
                             static_cast<uint32_t>(s_high_length)};
  if constexpr (!kRowForms) {
    if (!inside) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    cpml_compact_node<kAxis, kUniformDecay, kUniformCurl, false, false>(
        i, j, k, ny, nz, idx, a, b, first, second, decay, curl, nullptr, nullptr, nullptr, nullptr,
        uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second,
        c_second, inv_first, inv_second, 0, 0, 0, 0, slabs_f, slabs_s, psi_first, psi_second,
        field);
  } else {
    // The host's row form: thread 0 runs the block row's nodes, up to the last one inside
    // along z (nz - 2 off the z faces, nz - 1 for ez). The row's test and start without
    // threadIdx.x, as in update_electric_cpml_compressed_kernel: with `inside` (thread x's
    // k), the threads that return here would each test the row again, their index spilled.
    if (threadIdx.x != 0) return;
    const uint32_t k_begin = blockIdx.x * blockDim.x + (kAxis == 2 ? 0u : 1u);
    const uint32_t k_last = kAxis == 2 ? nz : nz - 1;
    const bool row_x = kAxis == 0 ? i < nx : i + 1 < nx;
    const bool row_y = kAxis == 1 ? j < ny : j + 1 < ny;
    if (!(row_x && row_y && k_begin < k_last)) return;
    const compact_cpml_args in{first,         second,           decay,           curl,
                               uniform_decay, uniform_curl,     inv_kappa_first, b_first,
                               c_first,       inv_kappa_second, b_second,        c_second,
                               inv_first,     inv_second,       psi_first,       psi_second,
                               field};
    compact_row_psi row_f, row_s;
    compact_rows_of<kAxis>(i, j, ny, nz, slabs_f, slabs_s, row_f, row_s);
    const compact_lane_row r = compact_lane_row_of<kAxis>(i, j, nx, ny, nz, row_f, row_s, in);
    const uint32_t k_end = min(k_begin + blockDim.x, k_last);
    compact_lane_runs<kAxis, kUniformDecay, kUniformCurl, lane_plain, lane_plain>(
        k_begin, k_end, r, row_f.owns, row_s.owns, slabs_s, in);
  }
}

// Slab integers of both compact axes, as the operators take them.
struct compact_slabs {
  int64_t f_low_length, f_high_start, f_high_length;
  int64_t s_low_length, s_high_start, s_high_length;
};

// Launches the compact-psi CPML E update of a validated component, each uniform scalar
// chosen on its own; the caller runs the launch check.
template <int kAxis>
void launch_electric_cpml_compressed(
    torch::stable::Tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
    torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
    const fdtd_tensor& b_first, const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second,
    const fdtd_tensor& b_second, const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
    const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high, int64_t second_low,
    int64_t second_high, compact_slabs slabs, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  const float ud = uniform_decay ? f32(*uniform_decay) : 0.0f;
  const float uc = uniform_curl ? f32(*uniform_curl) : 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const int32_t lf = i32(slabs.f_low_length), sf = i32(slabs.f_high_start),
                hf = i32(slabs.f_high_length);
  const int32_t ls = i32(slabs.s_low_length), ss = i32(slabs.s_high_start),
                hs = i32(slabs.s_high_length);
  if (inactive_boundary_pair(first_low, first_high) &&
      inactive_boundary_pair(second_low, second_high)) {
    dim3 grid;
    if (!cpml_interior_grid<kAxis>(nx, ny, nz, block, grid)) return;
    dispatch_bools(
        uniform_decay.has_value(), uniform_curl.has_value(), [&](auto decay_c, auto curl_c) {
          constexpr bool kUD = decltype(decay_c)::value, kUC = decltype(curl_c)::value;
          launch_kernel<update_electric_cpml_compressed_interior_kernel<kAxis, kUD, kUC>>(
              grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
              in_f32(decay), in_f32(curl), ud, uc, in_f32(inv_kappa_first), in_f32(b_first),
              in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
              in_f32(inv_first), in_f32(inv_second), lf, sf, hf, ls, ss, hs, out_f32(psi_first),
              out_f32(psi_second), out_f32(field));
        });
    return;
  }
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  const float* no_modulation = nullptr;
  dispatch_bools(
      uniform_decay.has_value(), uniform_curl.has_value(), [&](auto decay_c, auto curl_c) {
        constexpr bool kUD = decltype(decay_c)::value, kUC = decltype(curl_c)::value;
        launch_kernel<update_electric_cpml_compressed_kernel<kAxis, kUD, kUC, false>>(
            grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
            in_f32(decay), in_f32(curl), no_modulation, no_modulation, no_modulation, no_modulation,
            ud, uc, in_f32(inv_kappa_first), in_f32(b_first), in_f32(c_first),
            in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second), in_f32(inv_first),
            in_f32(inv_second), i32(first_low), i32(first_high), i32(second_low), i32(second_high),
            lf, sf, hf, ls, ss, hs, out_f32(psi_first), out_f32(psi_second), out_f32(field));
      });
}

// Launches the modulated compact-psi CPML E update of a validated component; the caller
// runs the launch check.
template <int kAxis>
void launch_electric_cpml_modulated_compressed(
    torch::stable::Tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
    torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
    const fdtd_tensor& b_first, const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second,
    const fdtd_tensor& b_second, const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
    const fdtd_tensor& inv_second, const fdtd_tensor& mod_cos, const fdtd_tensor& mod_sin,
    const fdtd_tensor& mod_omega, const fdtd_tensor& modulation_time, int64_t first_low,
    int64_t first_high, int64_t second_low, int64_t second_high, compact_slabs slabs) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_cpml_compressed_kernel<kAxis, false, false, true>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
      in_f32(decay), in_f32(curl), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), 0.0f, 0.0f, in_f32(inv_kappa_first), in_f32(b_first),
      in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
      in_f32(inv_first), in_f32(inv_second), i32(first_low), i32(first_high), i32(second_low),
      i32(second_high), i32(slabs.f_low_length), i32(slabs.f_high_start), i32(slabs.f_high_length),
      i32(slabs.s_low_length), i32(slabs.s_high_start), i32(slabs.s_high_length),
      out_f32(psi_first), out_f32(psi_second), out_f32(field));
}

// Modulation inputs of a modulated update, in schema order.
struct modulation_tensors {
  const fdtd_tensor& mod_cos;
  const fdtd_tensor& mod_sin;
  const fdtd_tensor& mod_omega;
  const fdtd_tensor& modulation_time;
};

// The compact-psi CPML E update of component kAxis, plain (`modulation` null) or modulated:
// checks, guard, launch, launch check.
template <int kAxis>
void electric_cpml_compressed(
    torch::stable::Tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, const modulation_tensors* modulation,
    torch::stable::Tensor& psi_first, torch::stable::Tensor& psi_second,
    const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first, const fdtd_tensor& c_first,
    const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second, const fdtd_tensor& c_second,
    const fdtd_tensor& inv_first, const fdtd_tensor& inv_second, int64_t first_low,
    int64_t first_high, int64_t second_low, int64_t second_high, compact_slabs slabs,
    std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  check_electric_cpml_compressed_inputs(
      field, first, second, decay, curl, psi_first, psi_second, inv_kappa_first, b_first, c_first,
      inv_kappa_second, b_second, c_second, low_other_axis(kAxis), high_other_axis(kAxis),
      slabs.f_low_length, slabs.f_high_length, slabs.s_low_length, slabs.s_high_length,
      kElectricNames[kAxis].field);
  if (modulation != nullptr) {
    check_modulated_family<kAxis>(field, first, second, modulation->mod_cos, modulation->mod_sin,
                                  modulation->mod_omega, modulation->modulation_time, inv_first,
                                  inv_second);
  } else {
    check_partners_and_spacing<kAxis>(field, first, second, inv_first, inv_second);
  }
  check_compact_psi_lengths(slabs.f_low_length, slabs.f_high_length, "psi_first");
  check_compact_psi_lengths(slabs.s_low_length, slabs.s_high_length, "psi_second");
  fdtd_device_guard guard(field.get_device_index());
  if (modulation != nullptr) {
    launch_electric_cpml_modulated_compressed<kAxis>(
        field, first, second, decay, curl, psi_first, psi_second, inv_kappa_first, b_first, c_first,
        inv_kappa_second, b_second, c_second, inv_first, inv_second, modulation->mod_cos,
        modulation->mod_sin, modulation->mod_omega, modulation->modulation_time, first_low,
        first_high, second_low, second_high, slabs);
  } else {
    launch_electric_cpml_compressed<kAxis>(
        field, first, second, decay, curl, psi_first, psi_second, inv_kappa_first, b_first, c_first,
        inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
        second_low, second_high, slabs, uniform_decay, uniform_curl);
  }
  check_kernel_launch();
}

}  // namespace

void update_electric_ex_cpml_compressed_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  electric_cpml_compressed<0>(
      ex, hy, hz, decay, curl, nullptr, psi_y, psi_z, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z, c_z,
      inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode, z_high_mode,
      {y_low_length, y_high_start, y_high_length, z_low_length, z_high_start, z_high_length},
      uniform_decay, uniform_curl);
}

void update_electric_ey_cpml_compressed_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  electric_cpml_compressed<1>(
      ey, hx, hz, decay, curl, nullptr, psi_x, psi_z, inv_kappa_x, b_x, c_x, inv_kappa_z, b_z, c_z,
      inv_dx, inv_dz, x_low_mode, x_high_mode, z_low_mode, z_high_mode,
      {x_low_length, x_high_start, x_high_length, z_low_length, z_high_start, z_high_length},
      uniform_decay, uniform_curl);
}

void update_electric_ez_cpml_compressed_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length, std::optional<double> uniform_decay,
    std::optional<double> uniform_curl) {
  electric_cpml_compressed<2>(
      ez, hx, hy, decay, curl, nullptr, psi_x, psi_y, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y, c_y,
      inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode, y_high_mode,
      {x_low_length, x_high_start, x_high_length, y_low_length, y_high_start, y_high_length},
      uniform_decay, uniform_curl);
}

void update_electric_ex_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_y, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_y, const torch::stable::Tensor& b_y,
    const torch::stable::Tensor& c_y, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t y_low_length,
    int64_t y_high_start, int64_t y_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length) {
  const modulation_tensors modulation{mod_cos, mod_sin, mod_omega, modulation_time};
  electric_cpml_compressed<0>(
      ex, hy, hz, decay, curl, &modulation, psi_y, psi_z, inv_kappa_y, b_y, c_y, inv_kappa_z, b_z,
      c_z, inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode, z_high_mode,
      {y_low_length, y_high_start, y_high_length, z_low_length, z_high_start, z_high_length},
      std::nullopt, std::nullopt);
}

void update_electric_ey_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& hz,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_z,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t z_low_length, int64_t z_high_start,
    int64_t z_high_length) {
  const modulation_tensors modulation{mod_cos, mod_sin, mod_omega, modulation_time};
  electric_cpml_compressed<1>(
      ey, hx, hz, decay, curl, &modulation, psi_x, psi_z, inv_kappa_x, b_x, c_x, inv_kappa_z, b_z,
      c_z, inv_dx, inv_dz, x_low_mode, x_high_mode, z_low_mode, z_high_mode,
      {x_low_length, x_high_start, x_high_length, z_low_length, z_high_start, z_high_length},
      std::nullopt, std::nullopt);
}

void update_electric_ez_cpml_modulated_compressed_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& hy,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& mod_cos, const torch::stable::Tensor& mod_sin,
    const torch::stable::Tensor& mod_omega, const torch::stable::Tensor& modulation_time,
    torch::stable::Tensor psi_x, torch::stable::Tensor psi_y,
    const torch::stable::Tensor& inv_kappa_x, const torch::stable::Tensor& b_x,
    const torch::stable::Tensor& c_x, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode, int64_t x_low_length,
    int64_t x_high_start, int64_t x_high_length, int64_t y_low_length, int64_t y_high_start,
    int64_t y_high_length) {
  const modulation_tensors modulation{mod_cos, mod_sin, mod_omega, modulation_time};
  electric_cpml_compressed<2>(
      ez, hx, hy, decay, curl, &modulation, psi_x, psi_y, inv_kappa_x, b_x, c_x, inv_kappa_y, b_y,
      c_y, inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode, y_high_mode,
      {x_low_length, x_high_start, x_high_length, y_low_length, y_high_start, y_high_length},
      std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// CPML corrections of E sub-blocks
// ---------------------------------------------------------------------------------------

namespace {

// Adds to a block of E component kComponent the CPML part of its derivative along kNormal,
// (inv_kappa - 1)*g + psi', signed as the term enters the curl; only local normal indices
// in [normal_begin, normal_end) and nodes off held or zeroed tangent faces are corrected.
template <int kComponent, int kNormal>
__global__ void apply_electric_cpml_correction_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t h_ny, uint32_t h_nz,
    const float* __restrict__ magnetic, const float* __restrict__ curl,
    const float* __restrict__ inv_kappa, const float* __restrict__ b, const float* __restrict__ c,
    const float* __restrict__ inv_d, int32_t offset_i, int32_t offset_j, int32_t offset_k,
    int32_t tangent_low_mode, int32_t tangent_high_mode, uint32_t tangent_full_size,
    int32_t normal_begin, int32_t normal_end, float* __restrict__ psi, float* __restrict__ field) {
  constexpr int kTangent = third_axis(kComponent, kNormal);
  constexpr bool kPlus = kNormal == (kComponent + 1) % 3;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (!(i < nx && j < ny && k < nz)) return;
  const uint32_t local[3] = {i, j, k};
  const int32_t n = static_cast<int32_t>(local[kNormal]);
  if (n < normal_begin || n >= normal_end) return;
  const int32_t offsets[3] = {offset_i, offset_j, offset_k};
  const int32_t g_t = offsets[kTangent] + static_cast<int32_t>(local[kTangent]);
  if (g_t == 0 && holds_or_zeroes_face(tangent_low_mode)) return;
  if (static_cast<int64_t>(g_t) + 1 == static_cast<int64_t>(tangent_full_size) &&
      holds_or_zeroes_face(tangent_high_mode)) {
    return;
  }
  const int64_t gi = offset_i + static_cast<int64_t>(i);
  const int64_t gj = offset_j + static_cast<int64_t>(j);
  const int64_t gk = offset_k + static_cast<int64_t>(k);
  const int64_t h_idx = (gi * h_ny + gj) * h_nz + gk;
  const int64_t step = kNormal == 0 ? static_cast<int64_t>(h_ny) * h_nz
                                    : (kNormal == 1 ? static_cast<int64_t>(h_nz) : 1);
  const int32_t g_n = offsets[kNormal] + n;
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  // Every input first, E included: psi and E never alias.
  const float h_upper = __ldg(magnetic + h_idx), h_lower = __ldg(magnetic + h_idx - step);
  const float inv = __ldg(inv_d + g_n), bn = __ldg(b + g_n), cn = __ldg(c + g_n);
  const float kn = __ldg(inv_kappa + g_n);
  const float psi_old = psi[idx];
  const float coefficient = __ldg(curl + idx);
  const float e = field[idx];
  const float g = (h_upper - h_lower) * inv;
  const float next = fmaf(bn, psi_old, g * cn);
  psi[idx] = next;
  const float t = fmaf(g, kn - 1.0f, next);
  field[idx] = fmaf(kPlus ? coefficient : -coefficient, t, e);
}

// Local normal range [begin, end) of the nodes whose global normal index lies in
// 1 .. full size - 2, from the 32-bit offset, block size and full size. False when empty.
template <int kNormal>
bool correction_normal_range(const fdtd_tensor& field, const int64_t (&offsets)[3],
                             int64_t full_size_normal, int64_t& begin, int64_t& end) {
  const int64_t sizes[3] = {field.size(0), field.size(1), field.size(2)};
  const int64_t offset = static_cast<int32_t>(offsets[kNormal]);
  const int64_t size = static_cast<int32_t>(sizes[kNormal]);
  const int64_t full = static_cast<int32_t>(full_size_normal);
  begin = 1 - offset > 0 ? 1 - offset : 0;
  end = size < full - 1 - offset ? size : full - 1 - offset;
  return end > begin;
}

template <int kComponent, int kNormal>
void launch_electric_cpml_correction(torch::stable::Tensor& field, const fdtd_tensor& magnetic,
                                     const fdtd_tensor& curl, torch::stable::Tensor& psi,
                                     const fdtd_tensor& inv_kappa, const fdtd_tensor& b,
                                     const fdtd_tensor& c, const fdtd_tensor& inv_d,
                                     const int64_t (&offsets)[3], int64_t tangent_low_mode,
                                     int64_t tangent_high_mode, int64_t full_size_tangent,
                                     int64_t begin, int64_t end) {
  cudaStream_t stream = current_cuda_stream();
  const uint32_t h_ny = u32(magnetic.size(1));
  const uint32_t h_nz = u32(magnetic.size(2));
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<apply_electric_cpml_correction_kernel<kComponent, kNormal>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), h_ny, h_nz, in_f32(magnetic), in_f32(curl),
      in_f32(inv_kappa), in_f32(b), in_f32(c), in_f32(inv_d), i32(offsets[0]), i32(offsets[1]),
      i32(offsets[2]), i32(tangent_low_mode), i32(tangent_high_mode), u32(full_size_tangent),
      i32(begin), i32(end), out_f32(psi), out_f32(field));
}

// Display names of the psi, coefficient and spacing vectors of a CPML correction's normal
// axis.
struct correction_normal_names {
  const char* psi;
  const char* inv_kappa;
  const char* b;
  const char* c;
  const char* inv_d;
};
constexpr correction_normal_names kCorrectionNormalNames[3] = {
    {"psi_x", "inv_kappa_x", "b_x", "c_x", "inv_dx"},
    {"psi_y", "inv_kappa_y", "b_y", "c_y", "inv_dy"},
    {"psi_z", "inv_kappa_z", "b_z", "c_z", "inv_dz"},
};

// The CPML correction of E component kComponent along kNormal; H partner and tangent face
// codes belong to the third axis.
template <int kComponent, int kNormal>
void apply_electric_cpml_correction(torch::stable::Tensor& field, const fdtd_tensor& magnetic,
                                    const fdtd_tensor& curl, torch::stable::Tensor& psi,
                                    const fdtd_tensor& inv_kappa, const fdtd_tensor& b,
                                    const fdtd_tensor& c, const fdtd_tensor& inv_d,
                                    int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                    int64_t tangent_low_mode, int64_t tangent_high_mode,
                                    int64_t full_size_tangent, int64_t full_size_normal) {
  // The H partner is the component along the tangent axis, one of the E component's two
  // derivative axes.
  constexpr int kTangent = third_axis(kComponent, kNormal);
  const electric_names& component = kElectricNames[kComponent];
  const char* const magnetic_name =
      kTangent == low_other_axis(kComponent) ? component.first : component.second;
  const correction_normal_names& names = kCorrectionNormalNames[kNormal];
  const int64_t offsets[3] = {offset_i, offset_j, offset_k};
  int64_t begin = 0, end = 0;
  if (!correction_normal_range<kNormal>(field, offsets, full_size_normal, begin, end)) return;
  check_vector_input(inv_d, full_size_normal, names.inv_d);
  check_same_cuda_device(field, inv_d, names.inv_d);
  check_electric_cpml_correction_inputs(field, magnetic, curl, psi, inv_kappa, b, c, kNormal,
                                        offsets, full_size_tangent, full_size_normal, end,
                                        component.field, magnetic_name, names.psi, names.inv_kappa,
                                        names.b, names.c);
  fdtd_device_guard guard(field.get_device_index());
  launch_electric_cpml_correction<kComponent, kNormal>(
      field, magnetic, curl, psi, inv_kappa, b, c, inv_d, offsets, tangent_low_mode,
      tangent_high_mode, full_size_tangent, begin, end);
  check_kernel_launch();
}

}  // namespace

void apply_electric_ex_cpml_z_correction_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hy, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_z, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dz, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t y_low_mode, int64_t y_high_mode, int64_t full_size_y, int64_t full_size_z) {
  apply_electric_cpml_correction<0, 2>(ex, hy, curl, psi_z, inv_kappa_z, b_z, c_z, inv_dz, offset_i,
                                       offset_j, offset_k, y_low_mode, y_high_mode, full_size_y,
                                       full_size_z);
}

void apply_electric_ey_cpml_z_correction_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hx, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_z, const torch::stable::Tensor& inv_kappa_z,
    const torch::stable::Tensor& b_z, const torch::stable::Tensor& c_z,
    const torch::stable::Tensor& inv_dz, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t x_low_mode, int64_t x_high_mode, int64_t full_size_x, int64_t full_size_z) {
  apply_electric_cpml_correction<1, 2>(ey, hx, curl, psi_z, inv_kappa_z, b_z, c_z, inv_dz, offset_i,
                                       offset_j, offset_k, x_low_mode, x_high_mode, full_size_x,
                                       full_size_z);
}

void apply_electric_ex_cpml_y_correction_cuda(
    torch::stable::Tensor ex, const torch::stable::Tensor& hz, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dy, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t z_low_mode, int64_t z_high_mode, int64_t full_size_z, int64_t full_size_y) {
  apply_electric_cpml_correction<0, 1>(ex, hz, curl, psi_y, inv_kappa_y, b_y, c_y, inv_dy, offset_i,
                                       offset_j, offset_k, z_low_mode, z_high_mode, full_size_z,
                                       full_size_y);
}

void apply_electric_ez_cpml_y_correction_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hx, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_y, const torch::stable::Tensor& inv_kappa_y,
    const torch::stable::Tensor& b_y, const torch::stable::Tensor& c_y,
    const torch::stable::Tensor& inv_dy, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t x_low_mode, int64_t x_high_mode, int64_t full_size_x, int64_t full_size_y) {
  apply_electric_cpml_correction<2, 1>(ez, hx, curl, psi_y, inv_kappa_y, b_y, c_y, inv_dy, offset_i,
                                       offset_j, offset_k, x_low_mode, x_high_mode, full_size_x,
                                       full_size_y);
}

void apply_electric_ey_cpml_x_correction_cuda(
    torch::stable::Tensor ey, const torch::stable::Tensor& hz, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, const torch::stable::Tensor& inv_kappa_x,
    const torch::stable::Tensor& b_x, const torch::stable::Tensor& c_x,
    const torch::stable::Tensor& inv_dx, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t z_low_mode, int64_t z_high_mode, int64_t full_size_z, int64_t full_size_x) {
  apply_electric_cpml_correction<1, 0>(ey, hz, curl, psi_x, inv_kappa_x, b_x, c_x, inv_dx, offset_i,
                                       offset_j, offset_k, z_low_mode, z_high_mode, full_size_z,
                                       full_size_x);
}

void apply_electric_ez_cpml_x_correction_cuda(
    torch::stable::Tensor ez, const torch::stable::Tensor& hy, const torch::stable::Tensor& curl,
    torch::stable::Tensor psi_x, const torch::stable::Tensor& inv_kappa_x,
    const torch::stable::Tensor& b_x, const torch::stable::Tensor& c_x,
    const torch::stable::Tensor& inv_dx, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    int64_t y_low_mode, int64_t y_high_mode, int64_t full_size_y, int64_t full_size_x) {
  apply_electric_cpml_correction<2, 0>(ez, hy, curl, psi_x, inv_kappa_x, b_x, c_x, inv_dx, offset_i,
                                       offset_j, offset_k, y_low_mode, y_high_mode, full_size_y,
                                       full_size_x);
}

// ---------------------------------------------------------------------------------------
// Modulation clock
// ---------------------------------------------------------------------------------------

namespace {

// One thread: the clock (t0, t1) becomes (t1, t1 + dt).
__global__ void advance_modulation_time_kernel(float dt, float* __restrict__ modulation_time) {
  const float t1 = modulation_time[1];
  modulation_time[0] = t1;
  modulation_time[1] = t1 + dt;
}

}  // namespace

void advance_modulation_time_cuda(torch::stable::Tensor modulation_time, double dt) {
  check_float32_tensor(modulation_time, "modulation_time");
  check_contiguous_tensor(modulation_time, "modulation_time");
  FDTD_CHECK(modulation_time.dim() == 1 && modulation_time.numel() == 2,
             "modulation_time must be a contiguous float32 CUDA tensor with two elements");
  fdtd_device_guard guard(modulation_time.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<advance_modulation_time_kernel>(dim3(1, 1, 1), dim3(1, 1, 1), 0, stream, f32(dt),
                                                out_f32(modulation_time));
  check_kernel_launch();
}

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

void update_electric_ex_bloch_cuda(
    torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dy,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_family<0>(ex_real, ex_imag, hy_real, hy_imag, hz_real, hz_imag, decay, curl);
  check_spacing_vector(ex_real, inv_dy, 1, "inv_dy");
  check_spacing_vector(ex_real, inv_dz, 2, "inv_dz");
  fdtd_device_guard guard(ex_real.get_device_index());
  launch_electric_bloch<0>(ex_real, ex_imag, hy_real, hy_imag, hz_real, hz_imag, decay, curl,
                           phase_cos_y, phase_sin_y, phase_cos_z, phase_sin_z, inv_dy, inv_dz);
  check_kernel_launch();
}

void update_electric_ey_bloch_cuda(
    torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dz) {
  check_bloch_family<1>(ey_real, ey_imag, hx_real, hx_imag, hz_real, hz_imag, decay, curl);
  check_spacing_vector(ey_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(ey_real, inv_dz, 2, "inv_dz");
  fdtd_device_guard guard(ey_real.get_device_index());
  launch_electric_bloch<1>(ey_real, ey_imag, hx_real, hx_imag, hz_real, hz_imag, decay, curl,
                           phase_cos_x, phase_sin_x, phase_cos_z, phase_sin_z, inv_dx, inv_dz);
  check_kernel_launch();
}

void update_electric_ez_bloch_cuda(
    torch::stable::Tensor ez_real, torch::stable::Tensor ez_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y, const torch::stable::Tensor& inv_dx,
    const torch::stable::Tensor& inv_dy) {
  check_bloch_family<2>(ez_real, ez_imag, hx_real, hx_imag, hy_real, hy_imag, decay, curl);
  check_spacing_vector(ez_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(ez_real, inv_dy, 1, "inv_dy");
  fdtd_device_guard guard(ez_real.get_device_index());
  launch_electric_bloch<2>(ez_real, ez_imag, hx_real, hx_imag, hy_real, hy_imag, decay, curl,
                           phase_cos_x, phase_sin_x, phase_cos_y, phase_sin_y, inv_dx, inv_dy);
  check_kernel_launch();
}

void update_electric_ex_bloch_y_standard_z_cuda(
    torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
    const torch::stable::Tensor& hy_real, const torch::stable::Tensor& hy_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_y,
    double phase_sin_y, const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz,
    int64_t z_low_mode, int64_t z_high_mode) {
  check_spacing_vector(ex_real, inv_dy, 1, "inv_dy");
  check_spacing_vector(ex_real, inv_dz, 2, "inv_dz");
  // Every tensor is read over its Yee-grid shape: validate them as the Bloch update does.
  check_bloch_family<0>(ex_real, ex_imag, hy_real, hy_imag, hz_real, hz_imag, decay, curl);
  fdtd_device_guard guard(ex_real.get_device_index());
  launch_electric_bloch_standard_z<0>(ex_real, ex_imag, hy_real, hy_imag, hz_real, hz_imag, decay,
                                      curl, phase_cos_y, phase_sin_y, inv_dy, inv_dz, z_low_mode,
                                      z_high_mode);
  check_kernel_launch();
}

void update_electric_ey_bloch_x_standard_z_cuda(
    torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
    const torch::stable::Tensor& hx_real, const torch::stable::Tensor& hx_imag,
    const torch::stable::Tensor& hz_real, const torch::stable::Tensor& hz_imag,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl, double phase_cos_x,
    double phase_sin_x, const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz,
    int64_t z_low_mode, int64_t z_high_mode) {
  check_spacing_vector(ey_real, inv_dx, 0, "inv_dx");
  check_spacing_vector(ey_real, inv_dz, 2, "inv_dz");
  // Every tensor is read over its Yee-grid shape: validate them as the Bloch update does.
  check_bloch_family<1>(ey_real, ey_imag, hx_real, hx_imag, hz_real, hz_imag, decay, curl);
  fdtd_device_guard guard(ey_real.get_device_index());
  launch_electric_bloch_standard_z<1>(ey_real, ey_imag, hx_real, hx_imag, hz_real, hz_imag, decay,
                                      curl, phase_cos_x, phase_sin_x, inv_dx, inv_dz, z_low_mode,
                                      z_high_mode);
  check_kernel_launch();
}

// E-field updates of the Yee grid: E <- decay*E + curl*(curl H), with per-face boundary
// codes on the component's two derivative axes. Families: standard (whole component, x-slab
// and time-modulated), CPML with full and with compact psi (each plain and time-modulated),
// the CPML corrections of sub-blocks, the modulation clock, and the Bloch-periodic complex
// updates.
//
// Reading order: launch shapes and input checkers, the device helpers several families
// share, then the families, one file each under electric/ (its device helpers, kernels and
// launch functions), each included before its launchers. They stay one translation unit, with
// one anonymous namespace and one device code image. A check's message names the file the
// check is written in, and the messages are the interface (docs/maintaining.md): the
// checkers, the launchers and every function that holds a check or a launch check stay here.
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

// The host build compiles this unit once per part below (FDTD_ELECTRIC_PARTS in
// CMakeLists.txt), with FDTD_ELECTRIC_PART naming one, so that no one object holds every
// family's code and the objects compile in parallel: each defines the launchers of its part
// and instantiates only their kernels; the checkers and shared helpers are compiled in each.
// The cuda build leaves FDTD_ELECTRIC_PART unset and defines every part in one unit. The
// module's link (-Wl,--no-undefined, one definition of each launcher) fails when a launcher
// belongs to no part or to two.
// The compact-psi parts of a component hold half of its plain kernels each: the component's
// part its launchers, the modulated kernel and the plain kernels without uniform_decay, its
// _UNIFORM_DECAY part those with it (launch_electric_cpml_compressed_variants).
#define FDTD_ELECTRIC_STANDARD 1                       // standard, x-slab and modulated; clock
#define FDTD_ELECTRIC_CPML_FULL 2                      // full-psi CPML; CPML corrections
#define FDTD_ELECTRIC_CPML_COMPACT_EX 3                // compact-psi CPML of ex
#define FDTD_ELECTRIC_CPML_COMPACT_EX_UNIFORM_DECAY 4  // ... its plain kernels, uniform decay
#define FDTD_ELECTRIC_CPML_COMPACT_EY 5                // compact-psi CPML of ey
#define FDTD_ELECTRIC_CPML_COMPACT_EY_UNIFORM_DECAY 6  // ... its plain kernels, uniform decay
#define FDTD_ELECTRIC_CPML_COMPACT_EZ 7                // compact-psi CPML of ez
#define FDTD_ELECTRIC_CPML_COMPACT_EZ_UNIFORM_DECAY 8  // ... its plain kernels, uniform decay
#define FDTD_ELECTRIC_BLOCH 9                          // Bloch-periodic, mixed Bloch/standard-z
#ifdef FDTD_ELECTRIC_PART
#if FDTD_ELECTRIC_PART < FDTD_ELECTRIC_STANDARD || FDTD_ELECTRIC_PART > FDTD_ELECTRIC_BLOCH
#error "FDTD_ELECTRIC_PART names no part of electric.cu"
#endif
#define FDTD_ELECTRIC_DEFINES(part) (FDTD_ELECTRIC_PART == FDTD_ELECTRIC_##part)
#else
#define FDTD_ELECTRIC_DEFINES(part) 1
#endif
// The parts that include the compact-psi family.
#define FDTD_ELECTRIC_COMPACT_PART                         \
  (FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EX) ||               \
   FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EX_UNIFORM_DECAY) || \
   FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EY) ||               \
   FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EY_UNIFORM_DECAY) || \
   FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EZ) || FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EZ_UNIFORM_DECAY))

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
[[maybe_unused]] bool inactive_boundary_pair(int64_t low_mode, int64_t high_mode) {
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

// [[maybe_unused]] on the shape and checker functions of some families only: an object of the
// host build that defines another part's launchers leaves them unused.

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
[[maybe_unused]] void check_compact_psi_lengths(int64_t low_length, int64_t high_length,
                                                const char* name) {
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
[[maybe_unused]] void check_electric_cpml_inputs(
    const fdtd_tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, const fdtd_tensor& psi_first,
    const fdtd_tensor& psi_second, const fdtd_tensor& inv_kappa_first, const fdtd_tensor& b_first,
    const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
    const fdtd_tensor& c_second, int64_t first_axis, int64_t second_axis, const char* name) {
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

[[maybe_unused]] void check_electric_cpml_compressed_inputs(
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
[[maybe_unused]] void check_electric_cpml_correction_inputs(
    const fdtd_tensor& field, const fdtd_tensor& magnetic, const fdtd_tensor& curl,
    const fdtd_tensor& psi, const fdtd_tensor& inv_kappa, const fdtd_tensor& b,
    const fdtd_tensor& c, int64_t normal_axis, const int64_t (&offsets)[3],
    int64_t full_size_tangent, int64_t full_size_normal, int64_t normal_end, const char* field_name,
    const char* magnetic_name, const char* psi_name, const char* inv_kappa_name, const char* b_name,
    const char* c_name) {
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

// Condition 28 of Note [Host vector lanes: kernel bodies] (fdtd/cuda/grid.h, which has the
// machine and units of its figures: one thread, 128^3, ns per cell, before -> after):
// 28. The z line's end nodes off the lanes (electric_lane_row below): thread t of a
//     row runs node (t + 1) mod nz, so nodes 0 and nz - 1 are the row's last two threads, and
//     one bound on threadIdx.x, formed with masks, splits the loop into lanes with no face
//     test and a tail that runs the node form. Rows that a line along x or y holds or zeroes,
//     or whose line along x or y has one node, run the node form whole, so held nodes stay
//     unwritten. Each line's rule is a set of uint32 masks formed before the guard and
//     applied by select_bits (face_lines.h), whose host form casts with __builtin_bit_cast
//     (the runtime's __float_as_uint copies through a 64-bit integer: "complicated access
//     pattern"). Standard E, codes 2-5: 3.9-4.7 -> 1.0-1.2; x-slab 3.8-4.2 -> 1.1-1.2; full-psi
//     CPML E face kernel 5.5-6.3 -> 1.8-2.0 (FDTD_HOST_ALWAYS_INLINE on it as 25: without,
//     its ez instances call the kernel per thread).
//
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
// The families, one file each under electric/, and their launchers
// ---------------------------------------------------------------------------------------

#if FDTD_ELECTRIC_DEFINES(STANDARD)
// Standard E update: whole component, x-slab and time-modulated.
#include "electric/standard.cuh"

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
#endif  // FDTD_ELECTRIC_DEFINES(STANDARD)

#if FDTD_ELECTRIC_DEFINES(CPML_FULL) || FDTD_ELECTRIC_COMPACT_PART
// CPML E update: device helpers of the full and compact forms.
#include "electric/cpml_common.cuh"
#endif

#if FDTD_ELECTRIC_DEFINES(CPML_FULL)
// CPML E update, full psi (plain and time-modulated).
#include "electric/cpml_full.cuh"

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

// CPML corrections of E sub-blocks.
#include "electric/cpml_correction.cuh"

namespace {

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
#endif  // FDTD_ELECTRIC_DEFINES(CPML_FULL)

#if FDTD_ELECTRIC_COMPACT_PART
// CPML E update, compact psi (plain and time-modulated).
#include "electric/cpml_compact.cuh"

// Each half of a component's plain kernels is instantiated by its own part, and declared
// instantiated elsewhere in the other parts that include them, which call it.
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EX)
template void launch_electric_cpml_compressed_variants<0, false>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<0, false>(
    const electric_compact_launch&);
#endif
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EX_UNIFORM_DECAY)
template void launch_electric_cpml_compressed_variants<0, true>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<0, true>(
    const electric_compact_launch&);
#endif
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EY)
template void launch_electric_cpml_compressed_variants<1, false>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<1, false>(
    const electric_compact_launch&);
#endif
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EY_UNIFORM_DECAY)
template void launch_electric_cpml_compressed_variants<1, true>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<1, true>(
    const electric_compact_launch&);
#endif
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EZ)
template void launch_electric_cpml_compressed_variants<2, false>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<2, false>(
    const electric_compact_launch&);
#endif
#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EZ_UNIFORM_DECAY)
template void launch_electric_cpml_compressed_variants<2, true>(const electric_compact_launch&);
#else
extern template void launch_electric_cpml_compressed_variants<2, true>(
    const electric_compact_launch&);
#endif

namespace {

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

#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EX)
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
#endif

#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EY)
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
#endif

#if FDTD_ELECTRIC_DEFINES(CPML_COMPACT_EZ)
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
#endif
#endif

#if FDTD_ELECTRIC_DEFINES(BLOCH)
// Bloch-periodic and mixed Bloch/standard-z E updates.
#include "electric/bloch.cuh"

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
#endif  // FDTD_ELECTRIC_DEFINES(BLOCH)

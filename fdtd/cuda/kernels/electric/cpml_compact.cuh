// Family file of electric.cu: the compact-psi CPML E update (plain and time-modulated), its
// kernels, row forms and launch functions. electric.cu includes it after its launch shapes, input
// checkers and shared device helpers, which it uses; it includes nothing itself. It uses
// cpml_common.cuh's helpers; the update of one component with its checks (electric_cpml_compressed)
// and the launchers follow the include in electric.cu.

// ---------------------------------------------------------------------------------------
// CPML E update, compact psi (plain and time-modulated)
// ---------------------------------------------------------------------------------------

// The tensors and scalars of a compact-psi kernel, as it takes them. Outside the anonymous
// namespace, as a member of electric_compact_launch.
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

// One plain compact-psi launch as the kernels take it: launch shape, sizes, data and scalars
// of a validated component (interior: the interior kernel's launch, its face codes unused).
// Outside the anonymous namespace: the argument of launch_electric_cpml_compressed_variants.
struct electric_compact_launch {
  dim3 grid, block;
  cudaStream_t stream;
  uint32_t nx, ny, nz;
  compact_cpml_args in;
  bool uniform_curl_given, interior;
  int32_t first_low, first_high, second_low, second_high;
  int32_t f_low_length, f_high_start, f_high_length;
  int32_t s_low_length, s_high_start, s_high_length;
};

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

// E of a compact-psi CPML node from its old value, both differences, psi' (0 on an axis where
// it owns none) and inv_kappa of both axes, and its decay and curl coefficient, or for the
// modulated updates its modulation inputs: with cpml_psi_step, the body of every form of the
// family (the node form and the host's row runs, compact_lane_run).
template <int kAxis>
__device__ __forceinline__ float cpml_compact_update(float e, float g_f, float g_s, float pf,
                                                     float ps, float kf, float ks, float d,
                                                     float c) {
  return fmaf(d, e, c * cpml_term<kAxis, true>(g_f, g_s, pf, ps, kf, ks));
}

template <int kAxis>
__device__ __forceinline__ float cpml_compact_update(float e, float g_f, float g_s, float pf,
                                                     float ps, float kf, float ks,
                                                     const modulation_inputs& in) {
  return modulated_step(e, cpml_term<kAxis, true>(g_f, g_s, pf, ps, kf, ks), in);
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
    pf = cpml_psi_step(cf.b, cf.c, psi_first_old, g_f);
    psi_first[p_f] = pf;
  }
  if (p_s >= 0) {
    ps = cpml_psi_step(cs.b, cs.c, psi_second_old, g_s);
    psi_second[p_s] = ps;
  }
  if constexpr (kModulated) {
    field[idx] = cpml_compact_update<kAxis>(e, g_f, g_s, pf, ps, cf.inv_kappa, cs.inv_kappa, in);
  } else {
    field[idx] = cpml_compact_update<kAxis>(e, g_f, g_s, pf, ps, cf.inv_kappa, cs.inv_kappa,
                                            coef.decay, coef.curl);
  }
}

// Condition 31 of Note [Host vector lanes: kernel bodies] (fdtd/cuda/grid.h, which has the
// machine and units of its figures: one thread, 128^3, ns per cell, before -> after):
// 31. The compact-psi CPML E kernels: psi along z lies in two slabs, so a row has up to four z
//     ranges and GCC splits a loop once. Thread 0 of a block row runs the row as one loop per
//     range (low slab, between, high slab, past it), each lanes without a per-node test, and
//     the row's other threads write nothing; the z line's end nodes run the node form inline.
//     The row's start and tests are formed without threadIdx.x (with it, GCC steps ~30 run
//     addresses with the thread index in the idle threads' loop: c0 11.8 -> 2.5), nothing of
//     the row is kept in memory across the idle threads (c2 3.3 -> 1.7), the interior kernel is
//     FDTD_HOST_ALWAYS_INLINE, and the face rules are per-row tests GCC unswitches, which puts
//     mirrored and periodic rows in lanes at the cost of loop copies (module size). ex, c0
//     4.9 -> 1.4, c2-c5 11.3-11.8 -> 1.9-2.1; ez c2-c5 8.5-8.7 -> 1.3-1.4.
//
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

// The row's part of a run: offsets at k = 0 (the input of node k at offset + k) and the
// entries of the axes along x or y.
struct compact_lane_row {
  int64_t field_at;            // E, decay and curl
  int64_t a_upper, a_lower;    // the first line's samples, in the second partner
  int64_t b_upper, b_lower;    // the second line's samples, in the first partner
  int64_t psi_f_at, psi_s_at;  // psi of either axis (along z: of the run's slab)
  float inv_a, inv_b;          // spacing of either line (unused along z)
  cpml_coefficients cf, cs;    // CPML profiles of either axis (unused along z)
  // The rule of a line along x or y at the row (face_rule_at), which a lane_face run applies.
  node_face_rule rule_a, rule_b;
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
  r.rule_a = r.rule_b = node_face_rule{false, false, false};
  return r;
}

// How a run forms the difference of a line along x or y, the same for the whole row: inside
// the line, inv * (upper - lower) (lane_plain, the interior kernel); where the row's rule
// keeps it, face_line_difference with that rule (lane_face); 0 where the rule drops it
// (lane_dropped, a line of one node included: nothing is read).
enum lane_difference : int { lane_plain = 0, lane_face = 1, lane_dropped = 2 };

// The mode of a line at position p under its rule, and the rule at p (face_rule_at), which a
// lane_face run applies.
[[maybe_unused]] __device__ __forceinline__ int lane_difference_of(line_position p,
                                                                   const line_rule& rule,
                                                                   node_face_rule& at) {
  at = face_rule_at<bool>(p, rule);
  return at.keep ? lane_face : lane_dropped;
}

// The difference of a line in mode kDiff from its entries at `upper` and `lower` (none read
// for lane_dropped). lane_face's choices are row tests, which GCC takes out of the run; its
// rule keeps the difference, as the mode says, so `keep` is passed as the constant it is.
template <int kDiff>
__device__ __forceinline__ float lane_line_difference(const float* __restrict__ h, int64_t upper,
                                                      int64_t lower, float inv,
                                                      const node_face_rule& rule) {
  if constexpr (kDiff == lane_dropped) {
    return 0.0f;
  } else {
    const float u = __ldg(h + upper), l = __ldg(h + lower);
    if constexpr (kDiff == lane_plain) {
      return inv * (u - l);
    } else {
      return face_line_difference(line_samples{u, l}, inv,
                                  node_face_rule{true, rule.mirror, rule.low});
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
    const float g_f =
        lane_line_difference<kDiffA>(second, r.a_upper + k, r.a_lower + k, r.inv_a, r.rule_a);
    const float inv_b = kZ ? __ldg(inv_second + k) : r.inv_b;
    const float g_s =
        lane_line_difference<kDiffB>(first, r.b_upper + k, r.b_lower + k, inv_b, r.rule_b);
    float pf = 0.0f, ps = 0.0f;
    if constexpr (kPsiFirst) {
      pf = cpml_psi_step(r.cf.b, r.cf.c, psi_first[r.psi_f_at + k], g_f);
      psi_first[r.psi_f_at + k] = pf;
    }
    if constexpr (kPsiSecond) {
      const float bs = kZ ? __ldg(b_second + k) : r.cs.b;
      const float cs = kZ ? __ldg(c_second + k) : r.cs.c;
      ps = cpml_psi_step(bs, cs, psi_second[r.psi_s_at + k], g_s);
      psi_second[r.psi_s_at + k] = ps;
    }
    const float ks = kZ ? __ldg(inv_kappa_second + k) : r.cs.inv_kappa;
    const float d = kUniformDecay ? in.uniform_decay : __ldg(decay + idx);
    const float c = kUniformCurl ? in.uniform_curl : __ldg(curl + idx);
    field[idx] = cpml_compact_update<kAxis>(e, g_f, g_s, pf, ps, r.cf.inv_kappa, ks, d, c);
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
      const int da = lane_difference_of(pa, rule_a, r.rule_a);
      // Along z (ex, ey) the nodes here are inside their line.
      constexpr int kInner = kZ ? lane_plain : lane_face;
      const int db = kZ ? lane_plain : lane_difference_of(pb, rule_b, r.rule_b);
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

// The plain update's kernels of one uniform_curl choice: the interior kernel when neither
// face pair needs a test, the face kernel otherwise.
template <int kAxis, bool kUniformDecay, bool kUniformCurl>
void launch_electric_cpml_compressed_kernels(const electric_compact_launch& l) {
  if (l.interior) {
    launch_kernel<
        update_electric_cpml_compressed_interior_kernel<kAxis, kUniformDecay, kUniformCurl>>(
        l.grid, l.block, 0, l.stream, l.nx, l.ny, l.nz, l.in.first, l.in.second, l.in.decay,
        l.in.curl, l.in.uniform_decay, l.in.uniform_curl, l.in.inv_kappa_first, l.in.b_first,
        l.in.c_first, l.in.inv_kappa_second, l.in.b_second, l.in.c_second, l.in.inv_first,
        l.in.inv_second, l.f_low_length, l.f_high_start, l.f_high_length, l.s_low_length,
        l.s_high_start, l.s_high_length, l.in.psi_first, l.in.psi_second, l.in.field);
    return;
  }
  const float* no_modulation = nullptr;
  launch_kernel<update_electric_cpml_compressed_kernel<kAxis, kUniformDecay, kUniformCurl, false>>(
      l.grid, l.block, 0, l.stream, l.nx, l.ny, l.nz, l.in.first, l.in.second, l.in.decay,
      l.in.curl, no_modulation, no_modulation, no_modulation, no_modulation, l.in.uniform_decay,
      l.in.uniform_curl, l.in.inv_kappa_first, l.in.b_first, l.in.c_first, l.in.inv_kappa_second,
      l.in.b_second, l.in.c_second, l.in.inv_first, l.in.inv_second, l.first_low, l.first_high,
      l.second_low, l.second_high, l.f_low_length, l.f_high_start, l.f_high_length, l.s_low_length,
      l.s_high_start, l.s_high_length, l.in.psi_first, l.in.psi_second, l.in.field);
}

}  // namespace

// The plain update's launches of component kAxis with uniform_decay absent or given, both
// uniform_curl choices. Of external linkage, with a record of plain types for its argument,
// so that the host build can instantiate the two halves of a component's kernels in two
// objects (electric.cu's parts): the part of the component's launcher calls the half another
// part instantiates. The cuda build instantiates all of them in its one unit.
template <int kAxis, bool kUniformDecay>
void launch_electric_cpml_compressed_variants(const electric_compact_launch& launch) {
  if (launch.uniform_curl_given) {
    launch_electric_cpml_compressed_kernels<kAxis, kUniformDecay, true>(launch);
  } else {
    launch_electric_cpml_compressed_kernels<kAxis, kUniformDecay, false>(launch);
  }
}

namespace {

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
  electric_compact_launch l{};
  l.in = {in_f32(first),
          in_f32(second),
          in_f32(decay),
          in_f32(curl),
          uniform_decay ? f32(*uniform_decay) : 0.0f,
          uniform_curl ? f32(*uniform_curl) : 0.0f,
          in_f32(inv_kappa_first),
          in_f32(b_first),
          in_f32(c_first),
          in_f32(inv_kappa_second),
          in_f32(b_second),
          in_f32(c_second),
          in_f32(inv_first),
          in_f32(inv_second),
          out_f32(psi_first),
          out_f32(psi_second),
          out_f32(field)};
  l.uniform_curl_given = uniform_curl.has_value();
  l.stream = current_cuda_stream();
  l.block = field_block3d();
  l.f_low_length = i32(slabs.f_low_length);
  l.f_high_start = i32(slabs.f_high_start);
  l.f_high_length = i32(slabs.f_high_length);
  l.s_low_length = i32(slabs.s_low_length);
  l.s_high_start = i32(slabs.s_high_start);
  l.s_high_length = i32(slabs.s_high_length);
  l.interior = inactive_boundary_pair(first_low, first_high) &&
               inactive_boundary_pair(second_low, second_high);
  if (l.interior) {
    if (!cpml_interior_grid<kAxis>(nx, ny, nz, l.block, l.grid)) return;
  } else {
    l.grid = field_grid3d(nx, ny, nz, l.block);
    l.first_low = i32(first_low);
    l.first_high = i32(first_high);
    l.second_low = i32(second_low);
    l.second_high = i32(second_high);
  }
  l.nx = u32(nx);
  l.ny = u32(ny);
  l.nz = u32(nz);
  if (uniform_decay) {
    launch_electric_cpml_compressed_variants<kAxis, true>(l);
  } else {
    launch_electric_cpml_compressed_variants<kAxis, false>(l);
  }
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

}  // namespace

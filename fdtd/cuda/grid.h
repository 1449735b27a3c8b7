// Index geometry the kernel units share: the size record of a rank-3 tensor, the face codes
// of a derivative axis, the two axes other than a component's own, the plane layout, the
// element offset of a node, and the compact CPML index.
// Inline helpers only; each unit keeps its own checkers and launch shapes.
#pragma once

#include "platform.h"

#include <cstdint>

// Note [Host vector lanes: kernel bodies]
// ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~
// What a kernel body (and its unit's compile flags) must do for the host build to run its block
// rows as vector lanes: the kernel half of Note [Host vector lanes]
// (host_runtime/include/host_runtime/cuda_host.h), whose conditions 1-4 and 10 are the
// runtime's; the numbers are shared. 5-9 were each removed on their own and measured as 1-4
// are there (the H + E step at 64^3 and 128^3 and a CPML H step at 64^3, Mcells/s; full
// build 117-202, 92-147, 137-253); the others as each says.
//
//  5. The split bounds test in each kernel: the row guards (x and y), then the row's entries
//     of the per-axis vectors (row_factor in fdtd/cuda/grid.h), then the z guard. The entries
//     are then loop-invariant loads, read once per row. With the z guard first, that kernel's
//     family no longer vectorises: standard H (87, 86, -), interior E (107, 92, -), CPML H
//     (-, -, 73).
//  6. -fno-tree-sink (CMakeLists.txt): otherwise GCC sinks those row loads below the z guard
//     again. Without: none (47, 68, 83).
//  7. --param=max-unswitch-insns=400: the row guards are hoisted out of the loop by
//     unswitching, which GCC's default size limit refuses for these bodies. Without: only
//     the uniform-coefficient kernels of standard H for hy and hz and of interior E for ez
//     still vectorise (41, 70, 63).
//  8. --param=vect-max-version-for-alias-checks=64: the CPML H body has enough arrays that
//     the run-time alias checks of its vectorised loop exceed GCC's default limit. Without:
//     CPML H no longer vectorises (the H + E step is unchanged; CPML H 100).
//  9. FMA instructions (-march=native, or any -march with FMA): the kernels' fmaf is
//     otherwise a library call per lane and no loop vectorises. The portable build
//     (FDTD_HOST_ARCH="", SSE2) therefore runs these families one thread at a time
//     (46, 63, 33).
//
//
// 11. --param=logical-op-non-short-circuit=0 (CMakeLists.txt): without it
//     accumulate_diff_adjoint_kernel does.
// For a CPU without AVX-512 (AVX2 + FMA, as on the AMD EPYC (Zen 2) machines CI runs on):
// 12. The z guard written as a bound on threadIdx.x (z_thread_below in fdtd/cuda/grid.h):
//     the row start below the extent, then threadIdx.x below the extent less the row start.
//     GCC 12 if-converts a guarded store only into a masked store, which it emits for
//     AVX-512 alone; with AVX2 the guarded body keeps its branch and no loop vectorises.
//     The bound on the loop counter instead lets GCC split the loop at the last node
//     (-fsplit-loops, on at -O3), which leaves a body without a branch. Without it on that
//     machine, one thread, the H + E step at 64^3 and 128^3: 58-60 and 96-97 Mcells/s, with
//     it 191-200 and 168-172. The kernels whose stores need AVX-512's scatter or masked
//     stores (sibc_surface_kernel, project_periodic_boundary_kernel<2>, and
//     accumulate_diff_adjoint_kernel, whose loads along z are guarded per node) run as lanes
//     only there: scripts/vector_lanes.json lists them for AVX-512 CPUs, and host_vector_lanes
//     checks them only for a build whose CPU has AVX-512.
// Kept for the dispersive, DFT and plane-observer kernels of the lanes list, on every CPU with
// FMA (measured as 12, one thread, 128^3, ns per node of the written component; with,
// without):
// 13. A whole block row tested once where 12 does not apply (whole_row_below in
//     fdtd/cuda/grid.h; host build only): 64-bit element indices (the pole recursions,
//     apply_polarization_kernel, the DFT kernels) and rows that must be whole for 14. GCC
//     unswitches the row's loop on it, and the whole rows run without a guard. Without:
//     update_lorentz_current 0.74, 1.22; accumulate_dft_batched (F = 4, per ex node) 7.4,
//     15.1; update_kerr_ex_curl 4.5, 12.4.
// 14. The collocated square's partners read unclamped along z on the rows that
//     collocation_lanes_row accepts (fdtd/cuda/kernels/dispersive.cu): every sample inside
//     its partner except the pair (k - 1, k) along z at a line end, whose sample outside the
//     line takes its neighbour by a select; the z index zero-extended from the unsigned
//     thread index, which GCC sees as affine (the signed int it also is, it does not).
//     Without it the clamp branch of every node keeps the Kerr and nonlinear kernels from
//     vectorising (removing 13 removes it too: the figures above).
// 15. FDTD_HOST_ALWAYS_INLINE (grid.h) on update_kerr_curl_kernel and
//     update_nonlinear_coefficients_kernel: with 14 their bodies exceed GCC's limit for
//     functions not declared inline (--param max-inline-insns-auto, 30, six times that with
//     its hints), the block loop calls the kernel once per thread and nothing vectorises.
//     Without: update_kerr_ex_curl 4.5, 26.8; update_nonlinear_coefficients (ex) 9.2, 38.3.
// 16. No float operation under a select's arm: GCC moves a product by a constant into the
//     arm whose other side folds (0 * 0.5), and with -ftrapping-math an operation under a
//     condition is not if-converted. update_nonlinear_coefficients_kernel forms sigma * 0.5
//     before selecting it against 0 (the same bits). Without: its ex and ey kernels do not
//     vectorise (9.2, 12.6). Its ez kernel does not either way: GCC folds k + 1, zero-
//     extended, into a 32-bit sum it cannot prove affine.
// -fno-trapping-math, with which GCC 12 if-converts guarded bodies on AVX2 into masked loads
// and stores, was measured and not adopted: every kernel of the list then vectorises without
// 12 or 13, but Zen 2's masked stores run slower than one thread at a time
// (update_magnetic_hx_standard 1.8 to 2.1, update_drude_current 0.74 to 3.4).
// Measured to change nothing and dropped: an empty asm hiding the masked values, a second
// mask on blockDim.x (redundant with 2) and __attribute__((flatten)) on the block loop.
// Measured not to be enough, on AVX2: a store guarded per node by a bound other than the z
// extent, written as a threadIdx.x bound as in 12, keeps its branch (GCC splits a loop once,
// at the z extent; the compact-psi CPML H updates, whose psi lies in z slabs, ran 6.1 ns per
// cell so). What makes update_magnetic_cpml_compressed_kernel lanes on every CPU with FMA
// (one thread, 128^3, ns per cell; main 3.3, 4.1, 4.4 for hx, hy, hz):
//  a. Stores under a mask whose value is formed outside it (compact_psi_store in
//     fdtd/cuda/grid.h): the psi update formed for every node, one store per slab at an
//     offset that steps with k. GCC if-converts a store with no float operation under its
//     test into vmaskmovps also on AVX2 (a select of two offsets would be a scatter).
//  b. The row's compact psi found with selects, not compact_cpml_index's branches
//     (compact_psi_row_of), and the row guards as one test, `(i >= s0) | (j >= s1)`, with the
//     z guard as one bound (z_thread_bound): GCC unswitches at most three levels, and hz's two
//     row-invariant ownership tests need two of them. hx and hy are lanes either way; hz
//     with compact_cpml_index's branches 2.9, with z_thread_below and two guards 4.0.
// With both, hx 1.5-1.7, hy 1.5-1.6, hz 1.1-1.3. The device keeps one psi load per axis
// (compact_psi_load): the host's two masked loads cost the GPU a second load round.
//  c. a and b still left the psi loads and stores masked on AVX2 (vmaskmovps, 150 in the
//     kernel's loops on Zen 3), and on the AVX-512 Xeon a load after the masked stores
//     stalled (15.3 ns per cell, hx). The host now runs the kernel's row form instead
//     (kRowForms, as 31 below): thread 0 of a block row runs the row's z ranges (low slab,
//     between, high slab, past it) as loops of their own, psi read and stored only where
//     owned, no per-node test. hx on the AVX-512 Xeon 15.3 -> 4.9-6.6 under load; no masked
//     move on AVX2 (docs/maintaining.md has the figures).
// A body that does not fit GCC's inlining size is a call per thread, never lanes:
// update_electric_full_aniso_cpml_kernel (the plain full-anisotropy kernel is inlined by a
// flag of its unit, CMakeLists.txt).
//
// Kept for the reverse CPML steps (adjoint.cu). The reverse CPML H kernel is in the lanes
// list (scripts/vector_lanes.json), and so are the plain reverse CPML E instances (32,
// kernels/adjoint/cpml_electric.cuh); the conductive and Kerr ones run as lanes too, in a cloned
// block loop (run_kernel_block_loop.constprop) the lanes check does not read, and the nonlinear one
// stays scalar (its loop needs 285 run-time alias checks, above 17's 256):
// 17. --param=vect-max-version-for-alias-checks=256 (8 above was 64): the inlined kernel's
//     __restrict__ does not reach the vectoriser, and the reverse CPML E loops need 111 to
//     129 run-time alias checks, the reverse CPML H loops 65. Below that they stay scalar
//     (reverse CPML H, 1 thread, 128^3: 6.9-8.2 ns per cell scalar, 4.9-6.2 as lanes).
// 18. --param=max-tree-if-conversion-phi-args=16: the reverse CPML E bodies' end-node selects
//     join more than four values; with GCC's default of 4 they are not if-converted.
// 19. Class tests as one unsigned comparison (line_end in fdtd/cuda/grid.h) and face classes
//     as integer flags, not a struct of bools: a bool formed by a branch (`w == 0 || ...`) is
//     "bit-precision arithmetic" the vectoriser refuses, and a struct stays in memory.
// A float operation under a per-node test (an end node's difference) keeps its branch
// without AVX-512 unless GCC may assume it cannot trap: -fno-trapping-math, not passed. With
// it the guarded kernels vectorise on Zen 2 as well, bit for bit, but through vmaskmovps,
// microcoded there, and measured slower before 12 existed (1 thread, 128^3, ns per cell:
// standard H 1.74 -> 2.39, interior E 1.78 -> 2.42, CPML H 3.40 -> 4.06).
//
// Kept for the face-aware E kernels of electric.cu (update_electric_standard_kernel,
// update_electric_cpml_kernel and the compact-psi kernels), which run as lanes in their row
// forms (fdtd/cuda/face_lines.h), in the host build only (kRowForms). Each removed alone on
// Zen 2, 1 thread, 128^3, ex, ns per cell:
// 20. -fno-trapping-math for electric.cu alone (CMakeLists.txt): their end nodes along z and
//     their held nodes are masked lanes, if-converted only when a float operation under a
//     per-node test may run in every lane. With Zen 2's microcoded vmaskmovps they still beat
//     one thread at a time: standard with codes 2-5 3.0 against 4.3-5.2, full-psi CPML 4.4
//     against 17.8, compact psi 12.1 against 20.4. No trap is ever enabled; no result changes.
// 21. The row's part read before the guard, at the row clamped into the component: the reads
//     need no branch, so GCC hoists them out of the row's lanes without unswitching, whose
//     three levels the outer axes' face tests use up. After the row guard instead: the
//     standard kernel has no packed arithmetic (5.2 with codes 2-5, against 3.0).
// 22. Plain bools and bitwise tests (face_lines.h), as 19: a struct of bools stays in memory
//     and a conditional expression between bools becomes a branch (no packed arithmetic).
// 23. Masks rather than conditional expressions where a row's value is chosen
//     (outer_line_offsets, and the pointer of the z line's end samples, which these forms
//     read once per row): GCC turns a load through a conditional pointer into two loads on
//     two branches, and an offset chosen by one into a select it no longer hoists; ex and ey
//     (the end samples) or ez (offsets) lose their packed arithmetic. A masked pointer is
//     declared restrict again, or its reads are not hoisted past two stores. The reverse
//     CPML E step's lane_samples (adjoint.cu) chooses its pointer by a mask.
// 24. --param=max-inline-insns-auto=400 and --param=inline-unit-growth=400 for electric.cu
//     (CMakeLists.txt): the CPML and compact-psi kernels are then inlined into the block loop.
//     Without: a call per device thread (compact psi with codes 2-5: 35.9 against 12.1; full
//     psi: no packed arithmetic).
//
// Kept for the standard curl transposes, the collocated field square and the dense seed
// injection (adjoint.cu). Their partners' shapes are not tied to the node's, so every sample
// is tested against its partner; the kernels take each partner row's tests, offset and z
// bound once per row, then run the nodes below every bound (z_thread_below of the smallest)
// without a per-sample test, and the rest of the row as before. On Zen 2 they stay one
// thread at a time but for the hy transpose (their selects of a float sum under a per-node
// z test keep a branch, the condition 16 above); a bit-level select (mask and or, host
// __builtin_bit_cast) lets the hz one run as lanes, but the run-time alias checks of a
// 32-lane row cost more than they save (hz 5.5 -> 7.7 ns per cell), so it is not used.
// One thread, 128^3, ns per cell, before and after: to hx 14.9 -> 6.3, to hz 16.1 -> 5.7,
// to ex 23.6 -> 11.4, to ez 23.1 -> 8.4, collocated square 16.8 -> 9.1 (per component),
// dense seed (4 entries) 11.8 -> 7.4. The host build now runs the standard curl transposes as
// row runs instead (34 below), and this form is the device's and FDTD_HOST_NODE_FORMS' alone.
// They rely on:
// 25. FDTD_HOST_ALWAYS_INLINE (grid.h) on each kernel: with the row part the bodies exceed
//     GCC's inlining limit and the block loop calls the kernel per thread. Without: to hx
//     18.4, to hz 19.0, to ex 23.9, to ez 24.8, collocated square 22.4 (slower than before).
// 26. Row tests joined by & on unsigned comparisons, not && (transposed_along, the lane
//     structs): each && is a branch the loop unswitcher spends one of its three levels on,
//     after which the z_thread_below test of the row start stays in the loop and the loop
//     is not split at the lane bound.
// 27. A sample row that starts one below the node along z (the H-to-E lower samples) read
//     at the row's first element for k = 0 and left out there by a select: inside the tensor,
//     and no bound below which the lanes start (the split takes one bound).
//
// 28-32, the forms that took the face-aware, Bloch and reverse CPML E kernels off masked lanes
// altogether (one thread, 128^3, ns per cell, on the 8-CPU AMD EPYC of family 25 model 1,
// znver3, AVX2 + FMA; before: the form of 20-24, after: with the condition), are written
// beside their families: 28 at electric_lane_row (fdtd/cuda/kernels/electric.cu), 29 at
// update_electric_cpml_interior_kernel (kernels/electric/cpml_full.cuh), 30 at
// update_electric_bloch_kernel (kernels/electric/bloch.cuh), 31 at the compact-psi row form
// (kernels/electric/cpml_compact.cuh), 32 at the head of kernels/adjoint/cpml_electric.cuh;
// 33 and 34 are here:
// 33. The difference adjoints' and the reverse CPML H step's host forms (adjoint/
//     differences.cuh, adjoint/cpml_magnetic.cuh): thread 0 of a block row runs the row as
//     plain loops, host rows of 256 elements (row_form_block3d in adjoint.cu, one thread
//     along x; row_run_shape for the reverse CPML steps). For the difference adjoints the
//     elements whose two samples both exist (all of an inner row along x or y, all but the line's
//     ends along z) run in one loop without a test and the rest in the device's per-element form,
//     whose guards made the lanes masked loads and stores (scalar without AVX-512). One thread,
//     64^3 and 128^3, AVX-512 Xeon, loaded: 8-12x their bound -> 1.0-1.6x; reverse CPML H
//     2.4-2.8x -> 1.3-1.4x. The nonlinear reverse CPML E step runs its lanes so too
//     (in thread 0's loop): across the block loop they needed 285 run-time alias checks,
//     above 17's 256, and stayed scalar; its row loop is now reverse_cpml_row_run, a function
//     of its own whose inputs arrive as records by value, which needs none and runs as lanes
//     (4.8-5.6x -> 1.2-2.1x, docs/maintaining.md). The linear, conductive and Kerr ones ran
//     slower in thread 0's loop inlined into the block loop (2.2-3.2x -> 4.7-5.4x); as row
//     runs they run faster than in 32's form (1.21-2.04x -> 1.07-1.56x), and so do the reverse
//     CPML H step and the correction (1.2x -> 1.0x), whose inlined loops held a set of
//     run-time alias checks per row.
// 34. The standard curl transposes' host forms (adjoint/curl_decay.cuh) as row runs, 33's
//     form: each partner sample row taken or dropped for the whole row by a mask, a dropped
//     row's samples read from the row's own post adjoint (lane_samples, 23), the lanes the
//     nodes whose taken samples all lie inside their partners (for the E-to-H terms interior
//     along z), and the rest (a z line's end nodes, nodes past a short partner) in the node
//     form on the same thread; no per-node test is left in the lanes. One thread, 128^3, on
//     the 8-CPU AMD EPYC (Zen 1, znver1, AVX2 + FMA) under KVM: to hx 12.7 -> 3.0 ns per cell
//     (5.2x -> 1.3x its bound), to ex with codes 0 / 3 / 4 27.0-27.8 -> 5.8-6.1 (4.4-4.8x ->
//     1.07-1.19x; docs/maintaining.md).
//
// None of this changes a result; see Note [Host vector lanes]. Each removal of 5-8 or 11 made
// host_vector_lanes fail on an AVX-512 CPU, of 12, 13, 15 or 16 on an AVX2 one, and each of
// 20-24 did for the face-aware E kernels as they were written before 28.

// Sizes of a rank-3 tensor as the kernels take them: n[0] along x (dimension 0), n[1] along
// y, n[2] along z, each narrowed to 32 bits. Passed to kernels by value.
struct Shape3D {
  int32_t n[3];
};

// The sizes of a rank-3 tensor, narrowed; the caller has checked the rank (and, where a
// size could exceed 32 bits, its range).
inline Shape3D shape3d_of(const torch::stable::Tensor& tensor) {
  return Shape3D{{static_cast<int32_t>(tensor.size(0)), static_cast<int32_t>(tensor.size(1)),
                  static_cast<int32_t>(tensor.size(2))}};
}

// Face codes of a derivative axis, as the kernels receive them (narrowed to 32 bits). A code
// not listed drops the difference across its face, as kDropped does. face_codes.json beside
// this file lists the same codes with their names and rules, for the tests' references and
// scripts/bit_compare.py; tests/test_face_codes.py checks this enum against it.
enum BoundaryMode : int32_t {
  kHeld = 0,     // face nodes keep their value
  kHeldAlt = 1,  // held as well
  kPeriodic = 2,
  kDropped = 3,
  kZeroed = 4,  // face nodes are set to zero; wins over a held face at a corner
  kMirrored = 5,
};

// A face whose code holds its nodes.
__host__ __device__ constexpr bool holds_face(int32_t code) {
  return code == kHeld || code == kHeldAlt;
}

// A face whose code holds or zeroes its nodes: the nodes the CPML correction leaves alone.
__host__ __device__ constexpr bool zeroes_face(int32_t code) { return code == kZeroed; }

__host__ __device__ constexpr bool holds_or_zeroes_face(int32_t code) {
  return holds_face(code) || zeroes_face(code);
}

// The two axes other than `axis`, lower first: (1, 2) for x, (0, 2) for y, (0, 1) for z.
// For component C these are its two derivative axes, and the rows and columns of a plane
// normal to C (the plane is laid out row-major over them).
__host__ __device__ constexpr int low_other_axis(int64_t axis) { return axis == 0 ? 1 : 0; }
__host__ __device__ constexpr int high_other_axis(int64_t axis) { return axis == 2 ? 1 : 2; }

// The axis that is neither a nor b (a != b).
__host__ __device__ constexpr int third_axis(int a, int b) { return 3 - a - b; }

// The size along `axis` of sizes (n0, n1, n2); every axis value other than 0 and 1 picks n2.
template <typename T>
__host__ __device__ constexpr T size_along(int64_t axis, T n0, T n1, T n2) {
  return axis == 0 ? n0 : (axis == 1 ? n1 : n2);
}

// A plane normal to `axis` is laid out row-major over the two other axes, lower first:
// rows along low_other_axis(axis), columns along high_other_axis(axis); (ny, nz) for x,
// (nx, nz) for y, (nx, ny) for z.
template <typename T>
__host__ __device__ constexpr T plane_rows(int64_t axis, T n0, T n1, T n2) {
  return size_along(low_other_axis(axis), n0, n1, n2);
}
template <typename T>
__host__ __device__ constexpr T plane_columns(int64_t axis, T n0, T n1, T n2) {
  return size_along(high_other_axis(axis), n0, n1, n2);
}

// Offset of cell (row, col) of the plane p normal to `axis`, in a rank-3 tensor whose sizes
// along y and z are ny and nz: every index taken as an unsigned 32-bit value, the offset
// formed in 64 bits.
__host__ __device__ __forceinline__ uint64_t plane_element_offset(int64_t axis, uint32_t ny,
                                                                  uint32_t nz, uint32_t p,
                                                                  uint32_t row, uint32_t col) {
  const uint64_t up = p, ur = row, uc = col, uny = ny, unz = nz;
  if (axis == 0) return (up * uny + ur) * unz + uc;
  if (axis == 1) return (ur * uny + up) * unz + uc;
  return (ur * uny + uc) * unz + up;
}

// C-order offset of node (i, j, k), formed in 64 bits.
__host__ __device__ __forceinline__ int64_t element_offset(Shape3D shape, int64_t i, int64_t j,
                                                           int64_t k) {
  return (i * shape.n[1] + j) * shape.n[2] + k;
}

// Compact CPML layout along one axis: node index m owns psi entry q = m in the low slab
// [0, low_length), q = low_length + (m - high_start) in the high slab
// [high_start, high_start + high_length), and no psi elsewhere (returns false, q untouched).
// Unsigned 32-bit comparisons throughout, as the launchers check the lengths to that width.
__device__ __forceinline__ bool compact_cpml_index(uint32_t m, uint32_t low_length,
                                                   uint32_t high_start, uint32_t high_length,
                                                   uint32_t& q) {
  if (m < low_length) {
    q = m;
    return true;
  }
  if (m < high_start || m >= high_start + high_length) return false;
  q = low_length + (m - high_start);
  return true;
}

// C-order offset of node (i, j, k) in a compact psi tensor: the node's index along the
// compact axis A replaced by q, the psi extent along A being `extent` (low + high length)
// and n1, n2 the component's sizes along y and z.
template <int A>
__device__ __forceinline__ int64_t compact_psi_offset(uint32_t i, uint32_t j, uint32_t k,
                                                      uint32_t n1, uint32_t n2, uint32_t extent,
                                                      uint32_t q) {
  const int64_t e1 = A == 1 ? extent : n1;
  const int64_t e2 = A == 2 ? extent : n2;
  const int64_t a = A == 0 ? q : i;
  const int64_t b = A == 1 ? q : j;
  const int64_t c = A == 2 ? q : k;
  return (a * e1 + b) * e2 + c;
}

// The compact psi of axis A along the block row (i, j) of a field kernel whose threads run
// along z, found once per row so that the row's nodes differ only in k (see Note [Host
// vector lanes], host_runtime/include/host_runtime/cuda_host.h). Along x or y the row owns a
// psi entry for every node or for none (`owns`), node k's at `at` + k. Along z node k owns
// entry k (at `at` + k) in the low slab, entry low_length + (k - high_start) (at `at` +
// `high_shift` + k) in the high one, and none between.
struct compact_psi_row {
  bool owns;
  int64_t at;
  int64_t high_shift;
};

template <int A>
__device__ __forceinline__ compact_psi_row compact_psi_row_of(uint32_t i, uint32_t j, uint32_t n1,
                                                              uint32_t n2, uint32_t low_length,
                                                              uint32_t high_start,
                                                              uint32_t high_length) {
  const uint32_t extent = low_length + high_length;
  if constexpr (A == 2) {
    return {true, compact_psi_offset<2>(i, j, 0, n1, n2, extent, 0),
            static_cast<int64_t>(low_length) - high_start};
  } else {
    // compact_cpml_index's rule as selects: a branch here would be one more row test for the
    // host build to unswitch.
    const uint32_t m = A == 0 ? i : j;
    const bool low = m < low_length;
    const bool high = (m >= high_start) & (m < high_start + high_length);
    const bool owns = low | high;
    const uint32_t q = low ? m : low_length + (m - high_start);
    return {owns, compact_psi_offset<A>(i, j, 0, n1, n2, extent, q), 0};
  }
}

// Where node k of a compact psi row owns its entry: in the low slab (`low`, at `low_at`) or
// in the high one (`high`, at `high_at`; never for a row along x or y). Each offset steps
// with k. The node form's (compact_psi_load, compact_psi_store); the host's row form takes
// the row's offsets from compact_psi_row_of alone.
struct compact_psi_node {
  bool low, high;
  int64_t low_at, high_at;
};

template <int A>
__device__ __forceinline__ compact_psi_node compact_psi_node_of(const compact_psi_row& row,
                                                                uint32_t k, uint32_t low_length,
                                                                uint32_t high_start,
                                                                uint32_t high_length) {
  if constexpr (A == 2) {
    const bool low = k < low_length;
    const bool high = !low & (k >= high_start) & (k < high_start + high_length);
    return {low, high, row.at + k, row.at + row.high_shift + k};
  } else {
    return {row.owns, false, row.at + k, 0};
  }
}

// The psi a node owns before its update (0 where it owns none), and the store of its update:
// the node form of update_magnetic_cpml_compressed_kernel (the device's, and the host's
// under FDTD_HOST_NODE_FORMS). It reads the one entry the node owns, at the offset of its
// slab: a second load would cost the GPU a load round. The host's row form reads and stores
// psi in loops over the z ranges instead (Note [Host vector lanes: kernel bodies], c).
__device__ __forceinline__ float compact_psi_load(const compact_psi_node& node,
                                                  const float* __restrict__ psi) {
  return node.low | node.high ? psi[node.low ? node.low_at : node.high_at] : 0.0f;
}

__device__ __forceinline__ void compact_psi_store(const compact_psi_node& node, float value,
                                                  float* __restrict__ psi) {
  if (node.low) psi[node.low_at] = value;
  if (node.high) psi[node.high_at] = value;
}

// Whether the z index of this thread, blockIdx.x * blockDim.x + threadIdx.x, lies below
// `extent`, tested as a bound on threadIdx.x once the row start is known to lie below it.
// The host build runs a block row's threads as a loop over threadIdx.x: GCC splits that loop
// at the bound, so the loop body has no z branch and runs as vector lanes also on a CPU without
// masked stores (AVX2). Both forms agree wherever the row start plus threadIdx.x does not wrap
// in 32 bits, as for every launch whose grid covers the z extent once. See Note [Host vector
// lanes] (host_runtime/include/host_runtime/cuda_host.h).
__device__ __forceinline__ bool z_thread_below(uint32_t extent) {
  const uint32_t start = blockIdx.x * blockDim.x;
  return start < extent && threadIdx.x < extent - start;
}

// The same test as a bound on threadIdx.x alone, 0 for a row that starts at or past `extent`:
// a select, where z_thread_below's first test is a branch the host build unswitches.
__device__ __forceinline__ uint32_t z_thread_bound(uint32_t extent) {
  const uint32_t start = blockIdx.x * blockDim.x;
  return start < extent ? extent - start : 0u;
}

// Entry m of a per-axis vector of axis A (a spacing or CPML profile vector) at node (i, j, k)
// of a field kernel whose threads run along z, read in two steps: an entry along x or y as
// soon as the node's row (i, j) is known to be inside (`row_factor`), an entry along z once
// the node is (`node_factor`). The threads of a row share the first; read before the z test,
// it is read once per row by the host build, which can then run the row's threads as vector
// lanes. See Note [Host vector lanes] (host_runtime/include/host_runtime/cuda_host.h).
template <int A>
__device__ __forceinline__ float row_factor(const float* __restrict__ inv, uint32_t i, uint32_t j) {
  if constexpr (A == 2) {
    return 0.0f;
  } else {
    return __ldg(inv + (A == 0 ? i : j));
  }
}

template <int A>
__device__ __forceinline__ float node_factor(float row_value, const float* __restrict__ inv,
                                             uint32_t k) {
  if constexpr (A == 2) {
    return __ldg(inv + k);
  } else {
    return row_value;
  }
}

// After __global__: the host build inlines the kernel into its block loop whatever the size
// of its body, which GCC's own limits would refuse for the larger kernels with a vector-lane
// path (the lanes need the body inlined there, see Note [Host vector lanes]). Nothing under
// nvcc.
#if defined(__CUDACC__)
#define FDTD_HOST_ALWAYS_INLINE
#else
#define FDTD_HOST_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif

// The indices along z (or the elements) of the calling thread's block row: blockDim.x
// threads from blockIdx.x * blockDim.x on, in 64 bits.
__device__ __forceinline__ uint64_t block_row_begin() {
  return static_cast<uint64_t>(blockIdx.x) * blockDim.x;
}
__device__ __forceinline__ uint64_t block_row_end() { return block_row_begin() + blockDim.x; }

// Whether the z guard (k < n, k the thread's index along its block row) holds for every
// thread of the calling thread's block row. Host build only: a kernel that tests
// `whole_row_below(n) || k < n` runs a whole row without a per-thread test, which GCC
// unswitches out of the loop over the row's threads, so that the row runs as vector lanes
// without masked loads and stores (which a CPU without AVX-512 lacks for if-converted
// bodies, or runs slowly). Device code keeps its per-thread test: false there. See Note [Host
// vector lanes] (host_runtime/include/host_runtime/cuda_host.h).
__device__ __forceinline__ bool whole_row_below(uint64_t n) {
#if defined(__CUDACC__)
  (void)n;
  return false;
#else
  return block_row_end() <= n;
#endif
}

// Whether index w (below n) is an end node of its line of n nodes, 0 or n - 1: one unsigned
// comparison (w - 1 wraps at 0), which the host build's vector lanes take as a mask where
// `w == 0 || w + 1 == n` would be a branch (see Note [Host vector lanes]).
__host__ __device__ __forceinline__ bool line_end(uint32_t w, uint32_t n) {
  return w - 1u >= n - 2u;
}

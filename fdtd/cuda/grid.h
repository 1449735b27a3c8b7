// Index geometry the kernel units share: the size record of a rank-3 tensor, the face codes
// of a derivative axis, the two axes other than a component's own, the plane layout, the
// element offset of a node, and the compact CPML index.
// Inline helpers only; each unit keeps its own checkers and launch shapes.
#pragma once

#include "platform.h"

#include <cstdint>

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
// not listed drops the difference across its face, as kDropped does.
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
__host__ __device__ constexpr bool holds_or_zeroes_face(int32_t code) {
  return holds_face(code) || code == kZeroed;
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
// with k, so a row's nodes read and store psi as lanes, each store under its own mask.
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

// The psi a node owns before its update (0 where it owns none), and the store of its update.
// The device reads the one entry the node owns, at the offset of its slab: a second load
// would cost the GPU a load round. The host build reads each slab at its own offset, under
// its own mask, as lanes (a select between the offsets would be a gather, which GCC does not
// emit for Zen 2); FDTD_HOST_NODE_FORMS compiles the host build with the device's read, to
// check that both give the same bits (docs/maintaining.md).
__device__ __forceinline__ float compact_psi_load(const compact_psi_node& node,
                                                  const float* __restrict__ psi) {
#if defined(__CUDA_ARCH__) || defined(FDTD_HOST_NODE_FORMS)
  return node.low | node.high ? psi[node.low ? node.low_at : node.high_at] : 0.0f;
#else
  const float low = node.low ? psi[node.low_at] : 0.0f;
  const float high = node.high ? psi[node.high_at] : 0.0f;
  return node.low ? low : high;
#endif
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

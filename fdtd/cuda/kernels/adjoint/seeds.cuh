// Family file of adjoint.cu: observer seed injection. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself. Its
// launchers, which hold checks of their own, are in adjoint.cu, after the include: a check's
// message names the file the check is written in.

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

// The host's row form of the seed kernels (kRowForms; the device runs a target per thread):
// thread 0 of a block row forms the seeds of the row's `count` targets kSeedLanes at a time,
// entry by entry, each entry's gradients read as one run of vector lanes into sums of the
// run, and hands `run_sink` each whole run's seeds (its first target and the run's sums);
// the targets past the last whole run take seed_value, each handed to `sink`. The targets
// are handed over in their order. Each seed takes the device's operations in its order
// (entries ascending from 0), so the bits are the same; `make check-node-forms` compares both
// forms. The targets' batch elements lie at `offset` + t of each entry. A buffer of the whole
// row (1 KiB) made a stack frame large enough to keep GCC from inlining the kernel into its
// block loop; runs of 16 GCC unrolls completely, into scalar operations.
constexpr uint32_t kSeedLanes = 32;
using seed_sums = float[kSeedLanes];

template <typename RunSink, typename Sink>
__device__ __forceinline__ void seed_row(uint32_t count, int32_t entries, int32_t steps,
                                         int32_t step, int64_t batch_stride, int64_t offset,
                                         const float* __restrict__ grad_real,
                                         const float* __restrict__ grad_imag,
                                         const float* __restrict__ cos_pack,
                                         const float* __restrict__ sin_pack, RunSink&& run_sink,
                                         Sink&& sink) {
  uint32_t t = 0;
  for (; t + kSeedLanes <= count; t += kSeedLanes) {
    float acc[kSeedLanes];
    for (uint32_t u = 0; u < kSeedLanes; ++u) acc[u] = 0.0f;
    for (int32_t e = 0; e < entries; ++e) {
      const int64_t w = static_cast<int64_t>(e) * steps + step;
      const float c = cos_pack[w];
      const float s = sin_pack[w];
      const float* __restrict__ const gr = grad_real + e * batch_stride + offset + t;
      const float* __restrict__ const gi = grad_imag + e * batch_stride + offset + t;
      for (uint32_t u = 0; u < kSeedLanes; ++u) {
        const float v = s * gi[u];
        acc[u] = acc[u] + fmaf(c, gr[u], v);
      }
    }
    run_sink(t, acc);
  }
  for (; t < count; ++t) {
    sink(t, seed_value(entries, steps, step, batch_stride, offset + t, grad_real, grad_imag,
                       cos_pack, sin_pack));
  }
}

// A run sink of seed_row that hands `sink` the run's targets one by one.
template <typename Sink>
__device__ __forceinline__ auto seed_each_target(Sink& sink) {
  return [&sink](uint32_t t, const seed_sums& acc) __attribute__((always_inline)) {
    for (uint32_t u = 0; u < kSeedLanes; ++u) sink(t + u, acc[u]);
  };
}

__global__ FDTD_HOST_ALWAYS_INLINE void seed_inject_dense_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t entries, int32_t steps, int32_t step,
    float* adj_field, const float* __restrict__ grad_real, const float* __restrict__ grad_imag,
    const float* __restrict__ cos_pack, const float* __restrict__ sin_pack) {
  const Shape3D fs{{nx, ny, nz}};
  const int64_t numel = static_cast<int64_t>(static_cast<uint32_t>(nx)) *
                        static_cast<uint32_t>(ny) * static_cast<uint32_t>(nz);
  if constexpr (kRowForms) {
    // Rows of kRowFormTargets elements along z (row_form_block3d).
    if (threadIdx.x != 0) return;
    const int32_t row[3] = {static_cast<int32_t>(blockIdx.z * blockDim.z + threadIdx.z),
                            static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y),
                            static_cast<int32_t>(blockIdx.x * kRowFormTargets)};
    if ((row[0] >= nx) | (row[1] >= ny) | (row[2] >= nz)) return;
    const uint32_t count = min(kRowFormTargets, static_cast<uint32_t>(nz - row[2]));
    const int64_t target = static_cast<int64_t>(element_at(fs, row));
    float* __restrict__ const out = adj_field + target;
    const auto sink = [&](uint32_t t, float acc)
                          __attribute__((always_inline)) { out[t] = acc + out[t]; };
    seed_row(count, entries, steps, step, numel, target, grad_real, grad_imag, cos_pack, sin_pack,
             seed_each_target(sink), sink);
    return;
  }
  int32_t x[3];
  thread_node(x);
  // The row guards, then the z guard (Note [Host vector lanes]).
  if (x[0] >= nx || x[1] >= ny) return;
  if (!z_thread_below(static_cast<uint32_t>(nz))) return;
  const uint64_t target = element_at(fs, x);
  const float acc = seed_value(entries, steps, step, numel, static_cast<int64_t>(target), grad_real,
                               grad_imag, cos_pack, sin_pack);
  adj_field[target] = acc + adj_field[target];
}

// Whether every point lies inside the field and the points' elements ascend strictly in memory
// order, so that no two points, of one block or of two, add into one element. The host's row
// form then adds each seed with a plain load and store: the atomic's compare-exchange loop,
// which two blocks sharing a target need, was most of its time. The indices are host memory
// only in the host build; the device and the node forms keep their atomics. Points are read in
// runs of 256, so that a list out of order is given up within its first run; in a run the test
// is a loop without branches, as vector lanes. Strict ascent of (i, j, k) compared in turn is
// the ascent of their elements, every index being inside its extent.
bool point_targets_ascend([[maybe_unused]] int64_t points,
                          [[maybe_unused]] const int32_t* __restrict__ point_i,
                          [[maybe_unused]] const int32_t* __restrict__ point_j,
                          [[maybe_unused]] const int32_t* __restrict__ point_k,
                          [[maybe_unused]] uint32_t nx, [[maybe_unused]] uint32_t ny,
                          [[maybe_unused]] uint32_t nz) {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return false;
#else
  if (points <= 0) return false;
  // 1 for a point outside or not past its predecessor; the test of a run is an OR of them.
  uint32_t misplaced = (static_cast<uint32_t>(point_i[0]) >= nx) |
                       (static_cast<uint32_t>(point_j[0]) >= ny) |
                       (static_cast<uint32_t>(point_k[0]) >= nz);
  for (int64_t begin = 1; misplaced == 0 && begin < points; begin += 256) {
    const int64_t end = points - begin < 256 ? points : begin + 256;
    for (int64_t p = begin; p < end; ++p) {
      const uint32_t i = static_cast<uint32_t>(point_i[p]);
      const uint32_t j = static_cast<uint32_t>(point_j[p]);
      const uint32_t k = static_cast<uint32_t>(point_k[p]);
      const uint32_t i0 = static_cast<uint32_t>(point_i[p - 1]);
      const uint32_t j0 = static_cast<uint32_t>(point_j[p - 1]);
      const uint32_t k0 = static_cast<uint32_t>(point_k[p - 1]);
      const uint32_t outside = (i >= nx) | (j >= ny) | (k >= nz);
      const uint32_t after = (i > i0) | ((i == i0) & ((j > j0) | ((j == j0) & (k > k0))));
      misplaced |= outside | (after ^ 1u);
    }
  }
  return misplaced == 0;
#endif
}

// A point outside the field contributes nothing, as in the forward point observer.
// `distinct_targets`: point_targets_ascend's answer, read by the host's row form only.
template <typename I>
__global__ FDTD_HOST_ALWAYS_INLINE void seed_inject_point_kernel(
    int32_t points, int32_t entries, int32_t steps, int32_t step, uint32_t nx, uint32_t ny,
    uint32_t nz, float* adj_field, const float* __restrict__ grad_real,
    const float* __restrict__ grad_imag, const I* __restrict__ point_i,
    const I* __restrict__ point_j, const I* __restrict__ point_k,
    const float* __restrict__ cos_pack, const float* __restrict__ sin_pack,
    [[maybe_unused]] bool distinct_targets) {
  if constexpr (kRowForms) {
    // Thread 0 of each block forms the seeds of the kLinearThreads points the device's block
    // holds, then adds them in the order of the points, as the device block's threads run on
    // the host: each with the atomic, or with a plain add where no other point shares its
    // target. Either adds old + seed, rounded once.
    if (threadIdx.x != 0) return;
    const int64_t p0 = static_cast<int64_t>(blockIdx.x) * kLinearThreads;
    if (p0 >= points) return;
    const uint32_t count =
        static_cast<uint32_t>(min(static_cast<int64_t>(kLinearThreads), points - p0));
    const auto element = [&](uint32_t t) __attribute__((always_inline)) {
      return (static_cast<uint64_t>(static_cast<uint32_t>(point_i[p0 + t])) * ny +
              static_cast<uint32_t>(point_j[p0 + t])) *
                 nz +
             static_cast<uint32_t>(point_k[p0 + t]);
    };
    if (distinct_targets) {
      // Every point is inside (point_targets_ascend).
      const auto sink = [&](uint32_t t, float acc) __attribute__((always_inline)) {
        float* const e = adj_field + element(t);
        *e = *e + acc;
      };
      // A run's elements are formed as lanes first, apart from its adds, whose loads and
      // stores then wait on no index arithmetic; where they are the run's first and the
      // elements after it (a z line of points, as a plane or box of them lists), the adds are
      // lanes too. Either way each element gets old + seed, as `sink` adds it.
      const auto run_sink = [&](uint32_t t, const seed_sums& acc) __attribute__((always_inline)) {
        uint64_t at[kSeedLanes];
        for (uint32_t u = 0; u < kSeedLanes; ++u) at[u] = element(t + u);
        uint64_t apart = 0;
        for (uint32_t u = 0; u < kSeedLanes; ++u) apart |= at[u] ^ (at[0] + u);
        if (apart == 0) {
          float* __restrict__ const out = adj_field + at[0];
          for (uint32_t u = 0; u < kSeedLanes; ++u) out[u] = out[u] + acc[u];
        } else {
          for (uint32_t u = 0; u < kSeedLanes; ++u) {
            float* const e = adj_field + at[u];
            *e = *e + acc[u];
          }
        }
      };
      seed_row(count, entries, steps, step, points, p0, grad_real, grad_imag, cos_pack, sin_pack,
               run_sink, sink);
    } else {
      const auto sink = [&](uint32_t t, float acc) __attribute__((always_inline)) {
        const uint32_t i = static_cast<uint32_t>(point_i[p0 + t]);
        const uint32_t j = static_cast<uint32_t>(point_j[p0 + t]);
        const uint32_t k = static_cast<uint32_t>(point_k[p0 + t]);
        if ((i >= nx) | (j >= ny) | (k >= nz)) return;
        atomicAdd(adj_field + element(t), acc);
      };
      seed_row(count, entries, steps, step, points, p0, grad_real, grad_imag, cos_pack, sin_pack,
               seed_each_target(sink), sink);
    }
    return;
  }
  const int64_t p = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= points) return;
  const float acc =
      seed_value(entries, steps, step, points, p, grad_real, grad_imag, cos_pack, sin_pack);
  const uint32_t i = static_cast<uint32_t>(point_i[p]);
  const uint32_t j = static_cast<uint32_t>(point_j[p]);
  const uint32_t k = static_cast<uint32_t>(point_k[p]);
  if (i >= nx || j >= ny || k >= nz) return;
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(adj_field + (static_cast<uint64_t>(i) * ny + j) * nz + k, acc);
}

template <int Axis>
__global__ FDTD_HOST_ALWAYS_INLINE void seed_inject_plane_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, int32_t entries, int32_t steps, int32_t step,
    int32_t plane_index, float* adj_field, const float* __restrict__ grad_real,
    const float* __restrict__ grad_imag, const float* __restrict__ cos_pack,
    const float* __restrict__ sin_pack) {
  const uint32_t a = blockIdx.x * kPlaneSeedColumns + threadIdx.x;
  const uint32_t b = blockIdx.y * kPlaneSeedRows + threadIdx.y;
  const uint32_t columns = plane_columns(Axis, nx, ny, nz);
  const uint32_t rows = plane_rows(Axis, nx, ny, nz);
  if constexpr (kRowForms) {
    // Thread 0 of each block row runs the row's kPlaneSeedColumns columns at most
    // (row_form_threads).
    if (threadIdx.x != 0) return;
    if ((b >= rows) | (a >= columns)) return;
    const uint32_t count = min(kPlaneSeedColumns, columns - a);
    const uint64_t target =
        plane_element_offset(Axis, ny, nz, static_cast<uint32_t>(plane_index), b, a);
    const int64_t plane_size = static_cast<int64_t>(rows) * columns;
    const int64_t stride = Axis == 2 ? nz : 1;
    float* const out = adj_field + target;
    const auto sink = [&](uint32_t t, float acc) __attribute__((always_inline)) {
      out[t * stride] = acc + out[t * stride];
    };
    seed_row(count, entries, steps, step, plane_size, static_cast<int64_t>(b) * columns + a,
             grad_real, grad_imag, cos_pack, sin_pack, seed_each_target(sink), sink);
    return;
  }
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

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
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(adj_field + (static_cast<uint64_t>(i) * ny + j) * nz + k, acc);
}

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

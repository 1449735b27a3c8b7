// Family file of adjoint.cu: the difference adjoints and the in-place accumulation. adjoint.cu
// includes it after its launch shapes, input checkers and shared device helpers, which it uses; it
// includes nothing itself. Their launchers, which hold checks of their own, are in adjoint.cu,
// after the include: a check's message names the file the check is written in.

// ---------------------------------------------------------------------------------------
// Difference adjoints and in-place accumulation: accumulate_{forward,backward}_diff_adjoint,
// accumulate_in_place
// ---------------------------------------------------------------------------------------

namespace {

// Forward: transpose of D[u] = (f[u+1] - f[u]) * inv[u]; backward: of (f[u] - f[u-1]) * inv[u].
// The sum one element x of field_grad gains, every index of x inside field_grad.
template <int Axis, bool Forward>
__device__ __forceinline__ float diff_adjoint_term(const Shape3D& fs, const Shape3D& ds,
                                                   const int32_t (&x)[3],
                                                   const float* __restrict__ inv,
                                                   const float* __restrict__ diff_grad) {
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
  return acc;
}

// The device form runs one element per thread, guarded per element. The host build
// (kRowForms) has thread 0 of each block row run the row itself (Note [Host vector lanes:
// kernel bodies], 33, grid.h): the row's elements whose two samples both exist (every one but
// those at the ends of the axis, and along x or y every one of an inner row) as one loop
// without a test, which GCC runs as vector lanes on every CPU with FMA, and the others as the
// device computes them. Every element sums the same terms in the same order either way.
template <int Axis, bool Forward>
__global__ FDTD_HOST_ALWAYS_INLINE void accumulate_diff_adjoint_kernel(
    int32_t a0, int32_t a1, int32_t a2, int32_t b0, int32_t b1, int32_t b2,
    const float* __restrict__ inv, float* field_grad, const float* __restrict__ diff_grad) {
  const Shape3D fs{{a0, a1, a2}};
  const Shape3D ds{{b0, b1, b2}};
  if constexpr (!kRowForms) {
    int32_t x[3];
    thread_node(x);
    if (outside_signed(fs, x)) return;
    const uint64_t e = element_at(fs, x);
    field_grad[e] = diff_adjoint_term<Axis, Forward>(fs, ds, x, inv, diff_grad) + field_grad[e];
  } else {
    if (threadIdx.x != 0) return;
    const int32_t i = static_cast<int32_t>(blockIdx.z * blockDim.z + threadIdx.z);
    const int32_t j = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
    const uint32_t k0 = blockIdx.x * kRowFormTargets;
    const uint32_t nz = static_cast<uint32_t>(fs.n[2]);
    if (i >= fs.n[0] || j >= fs.n[1] || k0 >= nz) return;
    const uint32_t k1 = min(k0 + kRowFormTargets, nz);
    // [lo, hi): the elements of the line along z whose two samples both exist.
    uint32_t lo = 0, hi = 0;
    // The row of the neighbour samples along x or y (u - 1 forward, u + 1 backward).
    int32_t next_row[3] = {i, j, 0};
    if constexpr (Axis == 2) {
      const int32_t top = min(fs.n[2], ds.n[2]) - (Forward ? 0 : 1);
      if (i < ds.n[0] && j < ds.n[1] && top > 1) {
        lo = 1;
        hi = static_cast<uint32_t>(top);
      }
    } else {
      const int32_t u = Axis == 0 ? i : j;
      const int32_t other = Axis == 0 ? j : i;
      const int32_t nb = ds.n[Axis];
      const bool both = Forward ? (u >= 1 && u < nb) : (u >= 1 && u + 1 < min(nb, fs.n[Axis]));
      if (other < ds.n[Axis == 0 ? 1 : 0] && both && ds.n[2] > 0) hi = min(nz, uint32_t(ds.n[2]));
      next_row[Axis] = Forward ? u - 1 : u + 1;
    }
    lo = min(max(lo, k0), k1);
    hi = min(max(hi, lo), k1);
    const int32_t row[3] = {i, j, 0};
    float* const row_out = field_grad + element_at(fs, row);
    const auto node = [&](uint32_t k) __attribute__((always_inline)) {
      const int32_t x[3] = {i, j, static_cast<int32_t>(k)};
      row_out[k] = diff_adjoint_term<Axis, Forward>(fs, ds, x, inv, diff_grad) + row_out[k];
    };
    for (uint32_t k = k0; k < lo; ++k) node(k);
    if (hi > lo) {
      // The row's samples: at the element's own index (`self`) and at its neighbour along
      // the axis (`next`: u - 1 forward, u + 1 backward), offset by k along z.
      const float* __restrict__ const self = diff_grad + element_at(ds, row);
      const float* __restrict__ const next =
          Axis == 2 ? self + (Forward ? -1 : 1) : diff_grad + element_at(ds, next_row);
      if constexpr (Axis == 2) {
        // The index in 64 bits: k - 1 and k + 1 of an unsigned k may wrap, so GCC would form
        // the shifted spacing row lane by lane instead of as one load.
        if constexpr (Forward) {
          for (int64_t k = lo; k < hi; ++k)
            row_out[k] = fmaf(inv[k - 1], next[k], -(inv[k] * self[k])) + row_out[k];
        } else {
          for (int64_t k = lo; k < hi; ++k)
            row_out[k] = fmaf(-inv[k + 1], next[k], fmaf(inv[k], self[k], 0.0f)) + row_out[k];
        }
      } else {
        const int32_t u = Axis == 0 ? i : j;
        if constexpr (Forward) {
          const float w_self = inv[u], w_next = inv[u - 1];
          for (uint32_t k = lo; k < hi; ++k)
            row_out[k] = fmaf(w_next, next[k], -(w_self * self[k])) + row_out[k];
        } else {
          const float w_self = inv[u], w_next = -inv[u + 1];
          for (uint32_t k = lo; k < hi; ++k)
            row_out[k] = fmaf(w_next, next[k], fmaf(w_self, self[k], 0.0f)) + row_out[k];
        }
      }
    }
    for (uint32_t k = hi; k < k1; ++k) node(k);
  }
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
  const dim3 block = row_form_block3d();
  const dim3 grid = field_grid3d(field_grad.size(0), field_grad.size(1), field_grad.size(2),
                                 dim3(row_form_extent(block), block.y, block.z));
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_row_form_kernel<accumulate_diff_adjoint_kernel<kAxis, Forward>>(
        static_cast<uint64_t>(field_grad.numel()), grid, block, 0, stream, a.n[0], a.n[1], a.n[2],
        b.n[0], b.n[1], b.n[2], in_f32(inv_delta), out_f32(field_grad), in_f32(diff_grad));
  });
}

__global__ void accumulate_in_place_kernel(int64_t n, float* dst, const float* __restrict__ src) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  dst[t] = src[t] + dst[t];
}

}  // namespace

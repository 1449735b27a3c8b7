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
// On the host build its block rows run as vector lanes, guarded by host_vector_lanes: that
// needs the guards below kept as separate tests, --param=logical-op-non-short-circuit=0 (see
// Note [Host vector lanes] in cuda_host.h).
template <int Axis, bool Forward>
__global__ void accumulate_diff_adjoint_kernel(int32_t a0, int32_t a1, int32_t a2, int32_t b0,
                                               int32_t b1, int32_t b2,
                                               const float* __restrict__ inv, float* field_grad,
                                               const float* __restrict__ diff_grad) {
  const Shape3D fs{{a0, a1, a2}};
  const Shape3D ds{{b0, b1, b2}};
  int32_t x[3];
  thread_node(x);
  if (outside_signed(fs, x)) return;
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
  const uint64_t e = element_at(fs, x);
  field_grad[e] = acc + field_grad[e];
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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(field_grad.size(0), field_grad.size(1), field_grad.size(2), block);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<accumulate_diff_adjoint_kernel<kAxis, Forward>>(
        grid, block, 0, stream, a.n[0], a.n[1], a.n[2], b.n[0], b.n[1], b.n[2], in_f32(inv_delta),
        out_f32(field_grad), in_f32(diff_grad));
  });
}

__global__ void accumulate_in_place_kernel(int64_t n, float* dst, const float* __restrict__ src) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  dst[t] = src[t] + dst[t];
}

}  // namespace

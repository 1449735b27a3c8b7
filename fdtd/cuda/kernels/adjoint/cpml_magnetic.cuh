// Family file of adjoint.cu: the reverse CPML H step. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself.

// ---------------------------------------------------------------------------------------
// Reverse CPML H step: reverse_magnetic_component_h{x,y,z}_cpml
// ---------------------------------------------------------------------------------------

namespace {

// One cell of the transpose of a full-psi CPML H update: the adjoint after the step, both psi
// adjoints after it, the cell's coefficients and its profile entries along pos and neg in;
// the five adjoints before the step out, in the kernel's order.
struct reverse_cpml_h_cell {
  float prev, psi_pos, psi_neg, d_pos, d_neg;
};

__device__ __forceinline__ reverse_cpml_h_cell reverse_cpml_h_at(float a_post, float a_psi_pos,
                                                                 float a_psi_neg, float decay,
                                                                 float curl, float bp, float cp,
                                                                 float kp, float bn, float cn,
                                                                 float kn) {
  const float adj_curl = a_post * (-curl);
  const float adj_psi_pos_new = a_psi_pos + adj_curl;
  const float adj_psi_neg_new = a_psi_neg - adj_curl;
  reverse_cpml_h_cell r;
  r.prev = a_post * decay;
  r.psi_pos = adj_psi_pos_new * bp;
  r.psi_neg = adj_psi_neg_new * bn;
  r.d_pos = fmaf(adj_psi_pos_new, cp, adj_curl * kp);
  r.d_neg = adj_psi_neg_new * cn - adj_curl * kn;
  return r;
}

// Transpose of one full-psi CPML update of H component kAxis; every cell alike. The device
// runs a cell per thread; the host build (kRowForms) has thread 0 of each block run a row of
// kRowFormTargets cells as one loop without a test, a row run (reverse_cpml_row_run; Note
// [Host vector lanes: kernel bodies], 33, grid.h; the block's shape is row_run_shape's), the
// same operations per cell.
template <int kAxis>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_magnetic_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, float* __restrict__ adj_prev,
    float* __restrict__ adj_psi_pos_prev, float* __restrict__ adj_psi_neg_prev,
    float* __restrict__ adj_d_pos, float* __restrict__ adj_d_neg,
    const float* __restrict__ adj_post, const float* __restrict__ adj_psi_pos_post,
    const float* __restrict__ adj_psi_neg_post, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ b_pos,
    const float* __restrict__ c_pos, const float* __restrict__ inv_kappa_pos,
    const float* __restrict__ b_neg, const float* __restrict__ c_neg,
    const float* __restrict__ inv_kappa_neg) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if constexpr (kRowForms) {
    if (threadIdx.x != 0 || i >= size[0] || j >= size[1]) return;
  } else {
    if (i >= size[0] || j >= size[1]) return;
  }
  const uint32_t index[3] = {i, j, k};
  const uint32_t u = index[kPos], v = index[kNeg];
  // The row's profile entries, then the z test: see Note [Host vector lanes].
  const float row_b_pos = row_factor<kPos>(b_pos, i, j), row_c_pos = row_factor<kPos>(c_pos, i, j);
  const float row_k_pos = row_factor<kPos>(inv_kappa_pos, i, j);
  const float row_b_neg = row_factor<kNeg>(b_neg, i, j), row_c_neg = row_factor<kNeg>(c_neg, i, j);
  const float row_k_neg = row_factor<kNeg>(inv_kappa_neg, i, j);
  if constexpr (kRowForms) {
    const uint32_t k0 = blockIdx.x * kRowFormTargets;
    if (k0 >= size[2]) return;
    const uint32_t k1 = min(k0 + kRowFormTargets, size[2]);
    const int64_t row = (static_cast<int64_t>(i) * size[1] + j) * size[2];
    // A cell writes through `out`, its argument: the row run passes its own restrict copy.
    const auto cell = [=](uint32_t z,
                          const reverse_cpml_outputs& out) __attribute__((always_inline)) {
      const int64_t x = row + z;
      const reverse_cpml_h_cell r = reverse_cpml_h_at(
          __ldg(adj_post + x), __ldg(adj_psi_pos_post + x), __ldg(adj_psi_neg_post + x),
          __ldg(decay + x), __ldg(curl + x), node_factor<kPos>(row_b_pos, b_pos, z),
          node_factor<kPos>(row_c_pos, c_pos, z), node_factor<kPos>(row_k_pos, inv_kappa_pos, z),
          node_factor<kNeg>(row_b_neg, b_neg, z), node_factor<kNeg>(row_c_neg, c_neg, z),
          node_factor<kNeg>(row_k_neg, inv_kappa_neg, z));
      out.adj_prev[x] = r.prev;
      out.adj_psi_pos_prev[x] = r.psi_pos;
      out.adj_psi_neg_prev[x] = r.psi_neg;
      out.adj_d_pos[x] = r.d_pos;
      out.adj_d_neg[x] = r.d_neg;
    };
    reverse_cpml_row_run(
        cell, k0, k1,
        reverse_cpml_outputs{adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg});
  } else {
    if (!z_thread_below(size[2])) return;
    const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
    const reverse_cpml_h_cell r = reverse_cpml_h_at(
        __ldg(adj_post + x), __ldg(adj_psi_pos_post + x), __ldg(adj_psi_neg_post + x),
        __ldg(decay + x), __ldg(curl + x), node_factor<kPos>(row_b_pos, b_pos, u),
        node_factor<kPos>(row_c_pos, c_pos, u), node_factor<kPos>(row_k_pos, inv_kappa_pos, u),
        node_factor<kNeg>(row_b_neg, b_neg, v), node_factor<kNeg>(row_c_neg, c_neg, v),
        node_factor<kNeg>(row_k_neg, inv_kappa_neg, v));
    adj_prev[x] = r.prev;
    adj_psi_pos_prev[x] = r.psi_pos;
    adj_psi_neg_prev[x] = r.psi_neg;
    adj_d_pos[x] = r.d_pos;
    adj_d_neg[x] = r.d_neg;
  }
}

}  // namespace

void launch_reverse_magnetic_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_vector(b_pos, "b_pos");
  check_matching_vector(b_pos, c_pos, "c_pos");
  check_matching_vector(b_pos, inv_kappa_pos, "inv_kappa_pos");
  check_vector(b_neg, "b_neg");
  check_matching_vector(b_neg, c_neg, "c_neg");
  check_matching_vector(b_neg, inv_kappa_neg, "inv_kappa_neg");
  const int axis = reverse_component_axis(component);
  check_cpml_vector_coverage(adj_prev, b_pos, (axis + 1) % 3, "b_pos");
  check_cpml_vector_coverage(adj_prev, b_neg, (axis + 2) % 3, "b_neg");
  fdtd_device_guard guard(adj_prev.get_device_index());
  const int64_t nx = adj_prev.size(0), ny = adj_prev.size(1), nz = adj_prev.size(2);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(nx, ny, nz);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_magnetic_component_cpml_kernel<kAxis>>(
        shape.grid, shape.block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_prev),
        out_f32(adj_psi_pos_prev), out_f32(adj_psi_neg_prev), out_f32(adj_d_pos),
        out_f32(adj_d_neg), in_f32(adj_post), in_f32(adj_psi_pos_post), in_f32(adj_psi_neg_post),
        in_f32(decay), in_f32(curl), in_f32(b_pos), in_f32(c_pos), in_f32(inv_kappa_pos),
        in_f32(b_neg), in_f32(c_neg), in_f32(inv_kappa_neg));
  });
  check_kernel_launch();
}

void reverse_magnetic_component_hx_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(0, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

void reverse_magnetic_component_hy_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(1, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

void reverse_magnetic_component_hz_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg) {
  launch_reverse_magnetic_component_cpml(2, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                         adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post,
                                         decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
                                         inv_kappa_neg);
}

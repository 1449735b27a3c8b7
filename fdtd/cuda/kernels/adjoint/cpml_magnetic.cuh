// Family file of adjoint.cu: the reverse CPML H step. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself.

// ---------------------------------------------------------------------------------------
// Reverse CPML H step: reverse_magnetic_component_h{x,y,z}_cpml
// ---------------------------------------------------------------------------------------

namespace {

// Transpose of one full-psi CPML update of H component kAxis; every cell alike.
template <int kAxis>
__global__ void reverse_magnetic_component_cpml_kernel(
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
  if (i >= size[0] || j >= size[1]) return;
  const uint32_t index[3] = {i, j, k};
  const uint32_t u = index[kPos], v = index[kNeg];
  // The row's profile entries, then the z test: see Note [Host vector lanes].
  const float row_b_pos = row_factor<kPos>(b_pos, i, j), row_c_pos = row_factor<kPos>(c_pos, i, j);
  const float row_k_pos = row_factor<kPos>(inv_kappa_pos, i, j);
  const float row_b_neg = row_factor<kNeg>(b_neg, i, j), row_c_neg = row_factor<kNeg>(c_neg, i, j);
  const float row_k_neg = row_factor<kNeg>(inv_kappa_neg, i, j);
  if (!z_thread_below(size[2])) return;
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;

  const float a_post = __ldg(adj_post + x);
  const float adj_curl = a_post * (-__ldg(curl + x));
  const float adj_psi_pos_new = __ldg(adj_psi_pos_post + x) + adj_curl;
  const float adj_psi_neg_new = __ldg(adj_psi_neg_post + x) - adj_curl;
  const float out_prev = a_post * __ldg(decay + x);
  const float out_psi_pos = adj_psi_pos_new * node_factor<kPos>(row_b_pos, b_pos, u);
  const float out_psi_neg = adj_psi_neg_new * node_factor<kNeg>(row_b_neg, b_neg, v);
  const float out_d_pos = fmaf(adj_psi_pos_new, node_factor<kPos>(row_c_pos, c_pos, u),
                               adj_curl * node_factor<kPos>(row_k_pos, inv_kappa_pos, u));
  const float out_d_neg = adj_psi_neg_new * node_factor<kNeg>(row_c_neg, c_neg, v) -
                          adj_curl * node_factor<kNeg>(row_k_neg, inv_kappa_neg, v);

  adj_prev[x] = out_prev;
  adj_psi_pos_prev[x] = out_psi_pos;
  adj_psi_neg_prev[x] = out_psi_neg;
  adj_d_pos[x] = out_d_pos;
  adj_d_neg[x] = out_d_neg;
}

// Block of the reverse CPML H step: field_block3d on the device; the host build runs block
// rows of 128 threads, as the reverse CPML E step does (reverse_cpml_electric_block3d), so
// that the lanes' 65 run-time alias checks and their tail come once per 128 nodes of a z
// line rather than once per 32.
dim3 reverse_cpml_magnetic_block3d() {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return field_block3d();
#else
  return dim3(128, 2, 1);
#endif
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
  const dim3 block = reverse_cpml_magnetic_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  dispatch_axis(axis, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_magnetic_component_cpml_kernel<kAxis>>(
        grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(adj_prev),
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

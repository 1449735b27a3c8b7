// Family file of adjoint.cu: the full-anisotropy curl adjoint. adjoint.cu includes it after its
// launch shapes, input checkers and shared device helpers, which it uses; it includes nothing
// itself.

// ---------------------------------------------------------------------------------------
// Full-anisotropy curl adjoint: full_aniso_curl_adjoint
// ---------------------------------------------------------------------------------------

namespace {

// One pair term of partner P at output position x of component C: partner nodes x + shift
// along P's axis, at x and x + 1 along C's axis. Absent when either node is outside the
// partner.
template <int C, int P>
__device__ __forceinline__ float aniso_pair_term(float acc, const Shape3D& ps,
                                                 const int32_t (&x)[3], int32_t shift,
                                                 const float* __restrict__ adj,
                                                 const float* __restrict__ coeff) {
  int32_t m1[3] = {x[0], x[1], x[2]};
  m1[P] += shift;
  int32_t m2[3] = {m1[0], m1[1], m1[2]};
  m2[C] += 1;
  if (!inside(ps, m1) || !inside(ps, m2)) return acc;
  const uint64_t e1 = element_at(ps, m1);
  const uint64_t e2 = element_at(ps, m2);
  const float term = fmaf(0.25f * coeff[e1], adj[e1], (0.25f * coeff[e2]) * adj[e2]);
  return acc + term;
}

template <int C>
__device__ __forceinline__ void full_aniso_curl_adjoint_at(const YeeExtents& ye,
                                                           const float* __restrict__ adj_first,
                                                           const float* __restrict__ coeff_first,
                                                           const float* __restrict__ adj_second,
                                                           const float* __restrict__ coeff_second,
                                                           float* out) {
  constexpr int p1 = low_other_axis(C);
  constexpr int p2 = high_other_axis(C);
  const Shape3D& os = ye.e[C];
  int32_t x[3];
  thread_node(x);
  if (outside_signed(os, x)) return;
  float acc = 0.0f;
  if (x[p1] <= os.n[p1] - 2)
    acc = aniso_pair_term<C, p1>(acc, ye.e[p1], x, 0, adj_first, coeff_first);
  if (x[p1] >= 1) acc = aniso_pair_term<C, p1>(acc, ye.e[p1], x, -1, adj_first, coeff_first);
  if (x[p2] <= os.n[p2] - 2) {
    acc = aniso_pair_term<C, p2>(acc, ye.e[p2], x, 0, adj_second, coeff_second);
  }
  if (x[p2] >= 1) acc = aniso_pair_term<C, p2>(acc, ye.e[p2], x, -1, adj_second, coeff_second);
  out[element_at(os, x)] = acc;
}

__global__ void full_aniso_curl_x_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ey,
                                                 const float* __restrict__ coeff_ey_x,
                                                 const float* __restrict__ adj_ez,
                                                 const float* __restrict__ coeff_ez_x,
                                                 float* adj_curl_x) {
  full_aniso_curl_adjoint_at<0>(ye, adj_ey, coeff_ey_x, adj_ez, coeff_ez_x, adj_curl_x);
}

__global__ void full_aniso_curl_y_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ex,
                                                 const float* __restrict__ coeff_ex_y,
                                                 const float* __restrict__ adj_ez,
                                                 const float* __restrict__ coeff_ez_y,
                                                 float* adj_curl_y) {
  full_aniso_curl_adjoint_at<1>(ye, adj_ex, coeff_ex_y, adj_ez, coeff_ez_y, adj_curl_y);
}

__global__ void full_aniso_curl_z_adjoint_kernel(YeeExtents ye, const float* __restrict__ adj_ex,
                                                 const float* __restrict__ coeff_ex_z,
                                                 const float* __restrict__ adj_ey,
                                                 const float* __restrict__ coeff_ey_z,
                                                 float* adj_curl_z) {
  full_aniso_curl_adjoint_at<2>(ye, adj_ex, coeff_ex_z, adj_ey, coeff_ey_z, adj_curl_z);
}

template <auto Kernel>
void launch_full_aniso_curl_adjoint(const YeeExtents& ye, const torch::stable::Tensor& adj_first,
                                    const torch::stable::Tensor& coeff_first,
                                    const torch::stable::Tensor& adj_second,
                                    const torch::stable::Tensor& coeff_second,
                                    torch::stable::Tensor& out) {
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(out.size(0), out.size(1), out.size(2), block);
  launch_kernel<Kernel>(grid, block, 0, stream, ye, in_f32(adj_first), in_f32(coeff_first),
                        in_f32(adj_second), in_f32(coeff_second), out_f32(out));
}

}  // namespace

void full_aniso_curl_adjoint_cuda(
    torch::stable::Tensor adj_curl_x, torch::stable::Tensor adj_curl_y,
    torch::stable::Tensor adj_curl_z, const torch::stable::Tensor& adj_ex,
    const torch::stable::Tensor& adj_ey, const torch::stable::Tensor& adj_ez,
    const torch::stable::Tensor& coeff_ex_y, const torch::stable::Tensor& coeff_ex_z,
    const torch::stable::Tensor& coeff_ey_x, const torch::stable::Tensor& coeff_ey_z,
    const torch::stable::Tensor& coeff_ez_x, const torch::stable::Tensor& coeff_ez_y) {
  check_field(adj_curl_x, "adj_curl_x");
  check_matching_field(adj_curl_x, adj_ex, "adj_ex");
  check_matching_field(adj_curl_x, coeff_ex_y, "coeff_ex_y");
  check_matching_field(adj_curl_x, coeff_ex_z, "coeff_ex_z");
  check_field(adj_curl_y, "adj_curl_y");
  check_matching_field(adj_curl_y, adj_ey, "adj_ey");
  check_matching_field(adj_curl_y, coeff_ey_x, "coeff_ey_x");
  check_matching_field(adj_curl_y, coeff_ey_z, "coeff_ey_z");
  check_field(adj_curl_z, "adj_curl_z");
  check_matching_field(adj_curl_z, adj_ez, "adj_ez");
  check_matching_field(adj_curl_z, coeff_ez_x, "coeff_ez_x");
  check_matching_field(adj_curl_z, coeff_ez_y, "coeff_ez_y");
  fdtd_device_guard guard(adj_curl_x.get_device_index());
  const YeeExtents ye = yee_extents_of(adj_ex, adj_ey, adj_ez);
  launch_full_aniso_curl_adjoint<full_aniso_curl_x_adjoint_kernel>(ye, adj_ey, coeff_ey_x, adj_ez,
                                                                   coeff_ez_x, adj_curl_x);
  launch_full_aniso_curl_adjoint<full_aniso_curl_y_adjoint_kernel>(ye, adj_ex, coeff_ex_y, adj_ez,
                                                                   coeff_ez_y, adj_curl_y);
  launch_full_aniso_curl_adjoint<full_aniso_curl_z_adjoint_kernel>(ye, adj_ex, coeff_ex_z, adj_ey,
                                                                   coeff_ey_z, adj_curl_z);
  check_kernel_launch();
}

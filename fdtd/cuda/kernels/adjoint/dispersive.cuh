// Family file of adjoint.cu: the reverse dispersive recursions. adjoint.cu includes it after its
// launch shapes, input checkers and shared device helpers, which it uses; it includes nothing
// itself.

// ---------------------------------------------------------------------------------------
// Reverse dispersive recursions: reverse_{debye,drude,lorentz}_current,
// reverse_dispersive_correction
// ---------------------------------------------------------------------------------------

namespace {

__device__ __forceinline__ int64_t linear_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * static_cast<int64_t>(blockDim.x) + threadIdx.x;
}

// Transpose of P' = decay*P + drive*E, J' = (P' - P)/dt.
__global__ void reverse_debye_current_kernel(int64_t n, float* adj_electric_prev,
                                             float* adj_polarization_prev,
                                             const float* adj_polarization_post,
                                             const float* adj_current_post, const float* drive,
                                             float decay, float inv_dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float u = inv_dt * __ldg(adj_current_post + t);
  const float g = __ldg(adj_polarization_post + t) + u;
  adj_electric_prev[t] = fmaf(__ldg(drive + t), g, adj_electric_prev[t]);
  adj_polarization_prev[t] = fmaf(decay, g, -u) + adj_polarization_prev[t];
}

}  // namespace

void reverse_debye_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_polarization_prev,
                                const torch::stable::Tensor& adj_polarization_post,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay, double dt) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_polarization_prev, "adj_polarization_prev");
  check_matching_field(adj_electric_prev, adj_polarization_post, "adj_polarization_post");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  // The reciprocal is formed in double; dt = 0 gives an infinite rate, as in the forward step.
  const float inv_dt = f32(1.0 / dt);
  launch_kernel<reverse_debye_current_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_electric_prev), out_f32(adj_polarization_prev), in_f32(adj_polarization_post),
      in_f32(adj_current_post), in_f32(drive), f32(decay), inv_dt);
  check_kernel_launch();
}

namespace {

// Transpose of J' = decay*J + drive*E. The host build tests a whole block row against n at
// once (whole_row_below, grid.h), so that whole rows run as lanes without a guard: with the
// per-thread test alone GCC if-converts every row into masked loads and stores, which ran
// at 2.4x the copy bound on a Zen 1 EPYC (4.9 ns per element at 128^3; 1.2 with whole rows).
// The last, partial row keeps its masked moves.
__global__ void reverse_drude_current_kernel(int64_t n, float* adj_electric_prev,
                                             float* adj_current_prev, const float* adj_current_post,
                                             const float* drive, float decay) {
  const int64_t t = linear_thread_index();
  if (!whole_row_below(static_cast<uint64_t>(n)) && t >= n) return;
  const float b = __ldg(adj_current_post + t);
  adj_electric_prev[t] = fmaf(__ldg(drive + t), b, adj_electric_prev[t]);
  adj_current_prev[t] = fmaf(decay, b, adj_current_prev[t]);
}

}  // namespace

void reverse_drude_current_cuda(torch::stable::Tensor adj_electric_prev,
                                torch::stable::Tensor adj_current_prev,
                                const torch::stable::Tensor& adj_current_post,
                                const torch::stable::Tensor& drive, double decay) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_current_prev, "adj_current_prev");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_drude_current_kernel>(linear_grid(n, kLinearThreads),
                                              dim3(kLinearThreads, 1, 1), 0, stream, n,
                                              out_f32(adj_electric_prev), out_f32(adj_current_prev),
                                              in_f32(adj_current_post), in_f32(drive), f32(decay));
  check_kernel_launch();
}

namespace {

// Transpose of J' = drive*E + decay*J - restoring*P, P' = P + dt*J'.
__global__ void reverse_lorentz_current_kernel(int64_t n, float* adj_electric_prev,
                                               float* adj_polarization_prev,
                                               float* adj_current_prev,
                                               const float* adj_polarization_post,
                                               const float* adj_current_post, const float* drive,
                                               float decay, float restoring, float dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float a = __ldg(adj_polarization_post + t);
  const float g = fmaf(dt, a, __ldg(adj_current_post + t));
  adj_electric_prev[t] = fmaf(__ldg(drive + t), g, adj_electric_prev[t]);
  adj_polarization_prev[t] = fmaf(-restoring, g, a) + adj_polarization_prev[t];
  adj_current_prev[t] = fmaf(decay, g, adj_current_prev[t]);
}

}  // namespace

void reverse_lorentz_current_cuda(torch::stable::Tensor adj_electric_prev,
                                  torch::stable::Tensor adj_polarization_prev,
                                  torch::stable::Tensor adj_current_prev,
                                  const torch::stable::Tensor& adj_polarization_post,
                                  const torch::stable::Tensor& adj_current_post,
                                  const torch::stable::Tensor& drive, double decay,
                                  double restoring, double dt) {
  check_field(adj_electric_prev, "adj_electric_prev");
  check_matching_field(adj_electric_prev, adj_polarization_prev, "adj_polarization_prev");
  check_matching_field(adj_electric_prev, adj_current_prev, "adj_current_prev");
  check_matching_field(adj_electric_prev, adj_polarization_post, "adj_polarization_post");
  check_matching_field(adj_electric_prev, adj_current_post, "adj_current_post");
  check_matching_field(adj_electric_prev, drive, "drive");
  fdtd_device_guard guard(adj_electric_prev.get_device_index());
  const int64_t n = adj_electric_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_lorentz_current_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_electric_prev), out_f32(adj_polarization_prev), out_f32(adj_current_prev),
      in_f32(adj_polarization_post), in_f32(adj_current_post), in_f32(drive), f32(decay),
      f32(restoring), f32(dt));
  check_kernel_launch();
}

namespace {

// Transpose of E' = E - dt*J/eps: the current adjoint with the correction's path, and the
// permittivity gradient dt*adj_E*J/eps^2 added.
__global__ void reverse_dispersive_correction_kernel(int64_t n, float* adj_current_corrected,
                                                     float* grad_eps, const float* adj_current_post,
                                                     const float* adj_electric_post,
                                                     const float* current, const float* eps,
                                                     float dt) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float r = 1.0f / __ldg(eps + t);
  const float q = (dt * __ldg(adj_electric_post + t)) * r;
  adj_current_corrected[t] = __ldg(adj_current_post + t) - q;
  grad_eps[t] = fmaf(r, q * __ldg(current + t), grad_eps[t]);
}

}  // namespace

void reverse_dispersive_correction_cuda(torch::stable::Tensor adj_current_corrected,
                                        torch::stable::Tensor grad_eps,
                                        const torch::stable::Tensor& adj_current_post,
                                        const torch::stable::Tensor& adj_electric_post,
                                        const torch::stable::Tensor& current,
                                        const torch::stable::Tensor& eps, double dt) {
  check_field(adj_current_corrected, "adj_current_corrected");
  check_matching_field(adj_current_corrected, grad_eps, "grad_eps");
  check_matching_field(adj_current_corrected, adj_current_post, "adj_current_post");
  check_matching_field(adj_current_corrected, adj_electric_post, "adj_electric_post");
  check_matching_field(adj_current_corrected, current, "current");
  check_matching_field(adj_current_corrected, eps, "eps");
  fdtd_device_guard guard(adj_current_corrected.get_device_index());
  const int64_t n = adj_current_corrected.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_dispersive_correction_kernel>(
      linear_grid(n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, stream, n,
      out_f32(adj_current_corrected), out_f32(grad_eps), in_f32(adj_current_post),
      in_f32(adj_electric_post), in_f32(current), in_f32(eps), f32(dt));
  check_kernel_launch();
}

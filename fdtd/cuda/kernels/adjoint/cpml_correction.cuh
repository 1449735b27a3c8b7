// Family file of adjoint.cu: the reverse CPML correction. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself. Its
// launcher, which holds checks of its own, is in adjoint.cu, after the include: a check's message
// names the file the check is written in.

// ---------------------------------------------------------------------------------------
// Reverse CPML correction: reverse_cpml_correction
// ---------------------------------------------------------------------------------------

namespace {

// Transpose of the CPML correction of a whole E component along `normal_axis`: the psi
// adjoint passes through and the difference adjoint is zero except at corrected nodes.
__global__ void reverse_cpml_correction_kernel(int32_t nx, int32_t ny, int32_t nz,
                                               float* adj_psi_prev, float* adj_derivative,
                                               const float* adj_field, const float* adj_psi_post,
                                               const float* curl, const float* b, const float* c,
                                               const float* inv_kappa, int32_t normal_axis,
                                               int32_t tangent_axis, int32_t tangent_low_mode,
                                               int32_t tangent_high_mode, float sign) {
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if (i >= size[0] || j >= size[1] || k >= size[2]) return;
  const uint32_t index[3] = {i, j, k};
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
  const float a_psi = __ldg(adj_psi_post + x);
  const uint32_t n = index[normal_axis];
  const uint32_t t = index[tangent_axis];
  const uint32_t tangent_size = size[tangent_axis];
  const bool corrected = !(n < 1u || n + 1u >= size[normal_axis]) &&
                         !(t == 0u && holds_or_zeroes_face(tangent_low_mode)) &&
                         !(t + 1u == tangent_size && holds_or_zeroes_face(tangent_high_mode));
  // A corrected node's inputs are read with adj_psi_post, before any store (the tensors
  // never alias); the test depends on the node's index alone.
  float a_field = 0.0f, cu = 0.0f, bn = 0.0f, cn = 0.0f, kn = 0.0f;
  if (corrected) {
    a_field = __ldg(adj_field + x);
    cu = __ldg(curl + x);
    bn = __ldg(b + n);
    cn = __ldg(c + n);
    kn = __ldg(inv_kappa + n);
  }
  if (!corrected) {
    adj_psi_prev[x] = a_psi;
    adj_derivative[x] = 0.0f;
    return;
  }
  const float sc = sign * cu;
  const float a = fmaf(sc, a_field, a_psi);
  adj_psi_prev[x] = bn * a;
  adj_derivative[x] = fmaf(a, cn, a_field * (sc * (kn + -1.0f)));
}

}  // namespace

// Reverse-mode operators: the transposes of the forward curl, decay, CPML, auxiliary-line and
// sampling sub-steps, the collocated field square and its transpose, observer seed injection,
// the difference adjoints and the in-place accumulation of per-step gradients.
#include "adjoint.h"

#include "../launch.h"
#include "../tensors.h"

namespace {

// ---- Launch shapes ----

[[maybe_unused]] constexpr unsigned int kLinearThreads = 256;
[[maybe_unused]] constexpr unsigned int kWideLinearThreads = 512;
// Line-sample adjoint: one block per patch slice.
[[maybe_unused]] constexpr unsigned int kLineSampleBlockX = 8;
[[maybe_unused]] constexpr unsigned int kLineSampleBlockY = 32;
// Plane seed: columns along x, rows along y.
[[maybe_unused]] constexpr unsigned int kPlaneSeedColumns = 64;
[[maybe_unused]] constexpr unsigned int kPlaneSeedRows = 4;

[[maybe_unused]] dim3 field_block3d() { return dim3(32, 4, 2); }

// Grid x runs over z (the contiguous index), y over y and z over x.
[[maybe_unused]] dim3 field_grid3d(int64_t nx, int64_t ny, int64_t nz, dim3 block) {
  const int64_t bx = block.x;
  const int64_t by = block.y;
  const int64_t bz = block.z;
  return dim3(static_cast<uint32_t>((nz + bx - 1) / bx), static_cast<uint32_t>((ny + by - 1) / by),
              static_cast<uint32_t>((nx + bz - 1) / bz));
}

// One-dimensional grid of `threads`-wide blocks over n elements.
[[maybe_unused]] dim3 linear_grid(int64_t n, unsigned int threads) {
  const int64_t t = threads;
  return dim3(static_cast<uint32_t>((n + t - 1) / t), 1, 1);
}

// ---- Input checkers ----

[[maybe_unused]] void check_field(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D float32 CUDA tensor");
}

[[maybe_unused]] void check_vector(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D float32 CUDA tensor");
}

[[maybe_unused]] void check_matching_field(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                                           const char* name) {
  check_field(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

[[maybe_unused]] void check_matching_vector(const fdtd_tensor& reference,
                                            const fdtd_tensor& tensor, const char* name) {
  check_vector(tensor, name);
  check_same_cuda_device(reference, tensor, name);
  FDTD_CHECK(tensor.sizes() == reference.sizes(), name, " must match reference shape");
}

// A spacing vector holds one entry per index of `field` along `axis`.
[[maybe_unused]] void check_spacing_vector(const fdtd_tensor& field, const fdtd_tensor& vector,
                                           int64_t axis, const char* name) {
  check_vector(vector, name);
  check_same_cuda_device(field, vector, name);
  FDTD_CHECK(vector.size(0) == field.size(axis), name, " length must match the field axis");
}

// Does not compare devices: callers follow it with check_same_cuda_device.
[[maybe_unused]] void check_int32_vector(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.scalar_type() == torch::headeronly::ScalarType::Int, name,
             " must be a contiguous int32 CUDA tensor");
  FDTD_CHECK(tensor.dim() == 1, name, " must be a contiguous 1D int32 CUDA tensor");
}

// A pack of observer weights, one row per observer entry and one column per time step.
[[maybe_unused]] void check_seed_schedule_pack(const fdtd_tensor& pack, int64_t entries,
                                               int64_t step, const char* name) {
  check_float32_tensor(pack, name);
  check_contiguous_tensor(pack, name);
  FDTD_CHECK(pack.dim() == 2, name, " must be a contiguous 2D (entry, step) float32 CUDA tensor");
  FDTD_CHECK(pack.size(0) == entries, name,
             " entry dimension must match the seed gradient batch");
  FDTD_CHECK(0 <= step && step < pack.size(1), name, " step index is out of range");
}

// ======== Kernels: curl, decay, line, collocation, seed and difference adjoints ========

// ======== Kernels: reverse CPML steps and dispersive recursions ========

// ---- Eps-gradient policies of the reverse CPML E step ----
//
// Each policy is a small record passed to the kernel by value: the per-node tensors it reads,
// its scalars, its gradient outputs and one fill value per output. At a computed node
// `evaluate` gives the curl coefficient, the prior-value adjoint and the gradient values;
// `store` writes the gradients, `store_fill` writes the fill values at a held or zeroed node.

// Coefficients that do not depend on the field; curl varies as 1/eps.
struct LinearEpsGradPolicy {
  const float* decay;
  const float* curl;
  const float* eps;
  float* grad_eps;
  float grad_eps_fill;

  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ values evaluate(int64_t x, float adj_post, float curl_cpml) const {
    values v;
    v.coef = curl[x];
    v.adj_prev = adj_post * decay[x];
    const float adj_curl = adj_post * curl[x];
    v.grad_eps = (curl_cpml * (-adj_curl)) / eps[x];
    return v;
  }
  __device__ void store(int64_t x, const values& v) const { grad_eps[x] = v.grad_eps; }
  __device__ void store_fill(int64_t x) const { grad_eps[x] = grad_eps_fill; }
};

// Conductive medium: decay and curl both depend on eps through the per-node factor `half`.
struct ConductiveEpsGradPolicy {
  const float* decay;
  const float* curl;
  const float* half;
  const float* e_prev;
  const float* eps;
  float dt;
  float* grad_eps;
  float grad_eps_fill;

  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ values evaluate(int64_t x, float adj_post, float curl_cpml) const {
    values v;
    const float c = curl[x];
    const float h = half[x];
    v.coef = c;
    v.adj_prev = adj_post * decay[x];
    const float h1 = h + 1.0f;
    const float h2 = h + h;
    const float a = (c * h2) / (dt * h1);
    const float b = c / (eps[x] * h1);
    v.grad_eps = adj_post * ((e_prev[x] * a) - (curl_cpml * b));
    return v;
  }
  __device__ void store(int64_t x, const values& v) const { grad_eps[x] = v.grad_eps; }
  __device__ void store_fill(int64_t x) const { grad_eps[x] = grad_eps_fill; }
};

// Kerr medium: the curl coefficient decay*dt/eps_eff with eps_eff = eps + eps0*chi3*fsq,
// floored at eps0*1e-12; a floored node contributes no eps gradient.
struct KerrEpsGradPolicy {
  const float* decay;
  const float* eps;
  const float* chi3;
  const float* fsq;
  float dt;
  float eps0;
  float* grad_eps;
  float* grad_chi3;
  float* g_fsq;
  float grad_eps_fill;
  float grad_chi3_fill;
  float g_fsq_fill;

  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi3;
    float g_fsq;
  };

  __device__ values evaluate(int64_t x, float adj_post, float curl_cpml) const {
    values v;
    const float d = decay[x];
    const float s = fsq[x];
    const float k3 = chi3[x];
    const float floor = eps0 * 1e-12f;
    const float eps_eff = fmaf(s, eps0 * k3, eps[x]);
    const bool floored = eps_eff < floor;
    const float eps_limited = floored ? floor : eps_eff;
    v.coef = d * (dt / eps_limited);
    v.adj_prev = adj_post * d;
    v.grad_eps = floored ? 0.0f : (adj_post * curl_cpml) * ((-v.coef) / eps_eff);
    v.grad_chi3 = s * (eps0 * v.grad_eps);
    v.g_fsq = k3 * (eps0 * v.grad_eps);
    return v;
  }
  __device__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi3[x] = v.grad_chi3;
    g_fsq[x] = v.g_fsq;
  }
  __device__ void store_fill(int64_t x) const {
    grad_eps[x] = grad_eps_fill;
    grad_chi3[x] = grad_chi3_fill;
    g_fsq[x] = g_fsq_fill;
  }
};

// Second/third-order medium with two-photon absorption and static conductivity: both
// coefficients are recomputed from the field before the step, and the chi2 product adds a
// path from the component itself into its prior-value adjoint.
struct NonlinearEpsGradPolicy {
  const float* e_prev;
  const float* external_decay;
  const float* eps;
  const float* chi2;
  const float* chi3;
  const float* tpa;
  const float* sigma_static;
  const float* fsq;
  float dt;
  float eps0;
  float* grad_eps;
  float* grad_chi2;
  float* grad_chi3;
  float* grad_tpa;
  float* g_fsq;
  float grad_eps_fill;
  float grad_chi2_fill;
  float grad_chi3_fill;
  float grad_tpa_fill;
  float g_fsq_fill;

  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi2;
    float grad_chi3;
    float grad_tpa;
    float g_fsq;
  };

  __device__ values evaluate(int64_t x, float adj_post, float curl_cpml) const {
    values v;
    const float ext = external_decay[x];
    const float e = e_prev[x];
    const float k2 = chi2[x];
    const float k3 = chi3[x];
    const float s = fsq[x];
    const float t = tpa[x];
    const float eps_eff = fmaf(eps0, fmaf(e, k2, s * k3), eps[x]);
    const float floor = eps0 * 1e-12f;
    const bool floored = eps_eff < floor;
    const float eps_limited = floored ? floor : eps_eff;
    const float sigma_eff = fmaf(s, t, sigma_static[x]);
    const bool negative = sigma_eff < 0.0f;
    const float loss = dt * (negative ? 0.0f : sigma_eff * 0.5f);
    const float den = eps_limited + loss;
    const float decay_total = (ext * (eps_limited - loss)) / den;
    v.coef = (ext * dt) / den;
    const float A = adj_post * e;
    const float B = adj_post * curl_cpml;
    const float r = 1.0f / (den * den);
    const float grad_eps_eff =
        floored ? 0.0f : A * (((ext + ext) * loss) * r) - B * ((ext * dt) * r);
    const float grad_sigma_eff =
        negative ? 0.0f
                 : ((eps_limited * (ext * dt)) * r) * (-A) - B * ((dt * ((ext * 0.5f) * dt)) * r);
    const float q = eps0 * grad_eps_eff;
    v.grad_eps = grad_eps_eff;
    v.grad_chi2 = e * q;
    v.grad_chi3 = s * q;
    v.grad_tpa = s * grad_sigma_eff;
    v.g_fsq = fmaf(q, k3, grad_sigma_eff * t);
    v.adj_prev = fmaf(adj_post, decay_total, q * k2);
    return v;
  }
  __device__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi2[x] = v.grad_chi2;
    grad_chi3[x] = v.grad_chi3;
    grad_tpa[x] = v.grad_tpa;
    g_fsq[x] = v.g_fsq;
  }
  __device__ void store_fill(int64_t x) const {
    grad_eps[x] = grad_eps_fill;
    grad_chi2[x] = grad_chi2_fill;
    grad_chi3[x] = grad_chi3_fill;
    grad_tpa[x] = grad_tpa_fill;
    g_fsq[x] = g_fsq_fill;
  }
};

// ---- Reverse CPML E step ----

enum : int { reverse_node_computed = 0, reverse_node_held = 1, reverse_node_zeroed = 2 };

// Class that one derivative axis gives a node at index w of extent n; an interior index, or a
// face code other than held (0, 1) or zeroed (4), leaves the node computed. On an axis of
// extent 1 only the low code counts.
__device__ __forceinline__ int reverse_axis_class(uint32_t w, uint32_t n, int32_t low_code,
                                                  int32_t high_code) {
  if (w > 0 && w + 1 < n) return reverse_node_computed;
  const int32_t code = w == 0 ? low_code : high_code;
  if (code == 4) return reverse_node_zeroed;
  if (static_cast<uint32_t>(code) < 2u) return reverse_node_held;
  return reverse_node_computed;
}

// Spacing-scaled backward difference of an H partner at a computed node. A node on a face of
// the axis (reached only with a face code that neither holds nor zeroes it) has one of its two
// H samples outside the partner, so the difference across that face is taken as zero, as the
// forward update does for a dropped-difference face; its adjoint is then zero as well.
__device__ __forceinline__ float partner_difference(const float* h, int64_t upper, int64_t step,
                                                    bool on_face, const float* inv, uint32_t w) {
  if (on_face) return 0.0f;
  return (__ldg(h + upper) - __ldg(h + upper - step)) * __ldg(inv + w);
}

// Transpose of one full-psi CPML update of E component kAxis, whose forward curl term is
// recomputed from psi before the step and the half-step H; the policy supplies the curl
// coefficient, the prior-value adjoint and the parameter gradients.
template <int kAxis, typename Policy>
__global__ void reverse_electric_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t pos_ny, int32_t pos_nz, int32_t neg_ny,
    int32_t neg_nz, float* adj_prev, float* adj_psi_pos_prev, float* adj_psi_neg_prev,
    float* adj_d_pos, float* adj_d_neg, const float* adj_post, const float* adj_psi_pos_post,
    const float* adj_psi_neg_post, Policy policy, const float* psi_pos, const float* psi_neg,
    const float* b_pos, const float* c_pos, const float* inv_kappa_pos, const float* b_neg,
    const float* c_neg, const float* inv_kappa_neg, const float* h_pos_mid,
    const float* h_neg_mid, const float* inv_pos, const float* inv_neg, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  // The first code pair belongs to the lower derivative axis.
  constexpr bool kPosFirst = kPos < kNeg;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if (i >= size[0] || j >= size[1] || k >= size[2]) return;
  const uint32_t index[3] = {i, j, k};
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
  const uint32_t u = index[kPos], nu = size[kPos];
  const uint32_t v = index[kNeg], nv = size[kNeg];

  const int class_pos = kPosFirst ? reverse_axis_class(u, nu, first_low, first_high)
                                  : reverse_axis_class(u, nu, second_low, second_high);
  const int class_neg = kPosFirst ? reverse_axis_class(v, nv, second_low, second_high)
                                  : reverse_axis_class(v, nv, first_low, first_high);
  const int node_class = (class_pos == reverse_node_zeroed || class_neg == reverse_node_zeroed)
                             ? reverse_node_zeroed
                             : ((class_pos == reverse_node_held || class_neg == reverse_node_held)
                                    ? reverse_node_held
                                    : reverse_node_computed);

  const float a_post = __ldg(adj_post + x);
  const float a_psi_pos = __ldg(adj_psi_pos_post + x);
  const float a_psi_neg = __ldg(adj_psi_neg_post + x);
  if (node_class != reverse_node_computed) {
    adj_prev[x] = node_class == reverse_node_zeroed ? 0.0f : a_post;
    policy.store_fill(x);
    adj_psi_pos_prev[x] = a_psi_pos;
    adj_psi_neg_prev[x] = a_psi_neg;
    adj_d_pos[x] = 0.0f;
    adj_d_neg[x] = 0.0f;
    return;
  }

  // H partners in their own Yee shapes, at the node's index along axis 0.
  const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
  const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
  const int64_t pos_at = (static_cast<int64_t>(i) * ps1 + j) * ps2 + k;
  const int64_t neg_at = (static_cast<int64_t>(i) * ns1 + j) * ns2 + k;
  const int64_t pos_step = kPos == 0 ? static_cast<int64_t>(ps1) * ps2
                                     : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
  const int64_t neg_step = kNeg == 0 ? static_cast<int64_t>(ns1) * ns2
                                     : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
  const bool pos_face = u == 0 || u + 1 == nu;
  const bool neg_face = v == 0 || v + 1 == nv;
  const float d_pos = partner_difference(h_pos_mid, pos_at, pos_step, pos_face, inv_pos, u);
  const float d_neg = partner_difference(h_neg_mid, neg_at, neg_step, neg_face, inv_neg, v);

  const float bp = __ldg(b_pos + u), cp = __ldg(c_pos + u), kp = __ldg(inv_kappa_pos + u);
  const float bn = __ldg(b_neg + v), cn = __ldg(c_neg + v), kn = __ldg(inv_kappa_neg + v);
  const float psi_pos_new = fmaf(d_pos, cp, bp * __ldg(psi_pos + x));
  const float psi_neg_new = fmaf(d_neg, cn, bn * __ldg(psi_neg + x));
  const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

  const typename Policy::values pv = policy.evaluate(x, a_post, curl_cpml);
  const float adj_curl = a_post * pv.coef;
  const float adj_psi_pos_new = a_psi_pos + adj_curl;
  const float adj_psi_neg_new = a_psi_neg - adj_curl;
  const float out_psi_pos = bp * adj_psi_pos_new;
  const float out_psi_neg = bn * adj_psi_neg_new;
  const float out_d_pos = pos_face ? 0.0f : fmaf(kp, adj_curl, cp * adj_psi_pos_new);
  const float out_d_neg = neg_face ? 0.0f : cn * adj_psi_neg_new - kn * adj_curl;

  adj_prev[x] = pv.adj_prev;
  policy.store(x, pv);
  adj_psi_pos_prev[x] = out_psi_pos;
  adj_psi_neg_prev[x] = out_psi_neg;
  adj_d_pos[x] = out_d_pos;
  adj_d_neg[x] = out_d_neg;
}

// ---- Reverse CPML H step ----

// Transpose of one full-psi CPML update of H component kAxis; every cell alike.
template <int kAxis>
__global__ void reverse_magnetic_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, float* adj_prev, float* adj_psi_pos_prev,
    float* adj_psi_neg_prev, float* adj_d_pos, float* adj_d_neg, const float* adj_post,
    const float* adj_psi_pos_post, const float* adj_psi_neg_post, const float* decay,
    const float* curl, const float* b_pos, const float* c_pos, const float* inv_kappa_pos,
    const float* b_neg, const float* c_neg, const float* inv_kappa_neg) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  if (i >= size[0] || j >= size[1] || k >= size[2]) return;
  const uint32_t index[3] = {i, j, k};
  const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
  const uint32_t u = index[kPos], v = index[kNeg];

  const float a_post = __ldg(adj_post + x);
  const float adj_curl = a_post * (-__ldg(curl + x));
  const float adj_psi_pos_new = __ldg(adj_psi_pos_post + x) + adj_curl;
  const float adj_psi_neg_new = __ldg(adj_psi_neg_post + x) - adj_curl;
  const float out_prev = a_post * __ldg(decay + x);
  const float out_psi_pos = adj_psi_pos_new * __ldg(b_pos + u);
  const float out_psi_neg = adj_psi_neg_new * __ldg(b_neg + v);
  const float out_d_pos =
      fmaf(adj_psi_pos_new, __ldg(c_pos + u), adj_curl * __ldg(inv_kappa_pos + u));
  const float out_d_neg =
      adj_psi_neg_new * __ldg(c_neg + v) - adj_curl * __ldg(inv_kappa_neg + v);

  adj_prev[x] = out_prev;
  adj_psi_pos_prev[x] = out_psi_pos;
  adj_psi_neg_prev[x] = out_psi_neg;
  adj_d_pos[x] = out_d_pos;
  adj_d_neg[x] = out_d_neg;
}

// ---- Reverse CPML correction ----

// The correction leaves a tangent face alone whose code holds (0, 1) or zeroes (4) it.
__device__ __forceinline__ bool correction_skips_face(int32_t code) {
  const uint32_t c = static_cast<uint32_t>(code);
  return c == 0u || c == 1u || c == 4u;
}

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
  adj_psi_prev[x] = a_psi;
  adj_derivative[x] = 0.0f;

  const uint32_t n = index[normal_axis];
  if (n < 1u || n + 1u >= size[normal_axis]) return;
  const uint32_t t = index[tangent_axis];
  const uint32_t tangent_size = size[tangent_axis];
  if (t == 0u && correction_skips_face(tangent_low_mode)) return;
  if (t + 1u == tangent_size && correction_skips_face(tangent_high_mode)) return;

  const float a_field = __ldg(adj_field + x);
  const float sc = sign * __ldg(curl + x);
  const float a = fmaf(sc, a_field, a_psi);
  adj_psi_prev[x] = __ldg(b + n) * a;
  adj_derivative[x] = fmaf(a, __ldg(c + n), a_field * (sc * (__ldg(inv_kappa + n) + -1.0f)));
}

// ---- Reverse dispersive recursions ----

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

// Transpose of J' = decay*J + drive*E.
__global__ void reverse_drude_current_kernel(int64_t n, float* adj_electric_prev,
                                             float* adj_current_prev,
                                             const float* adj_current_post, const float* drive,
                                             float decay) {
  const int64_t t = linear_thread_index();
  if (t >= n) return;
  const float b = __ldg(adj_current_post + t);
  adj_electric_prev[t] = fmaf(__ldg(drive + t), b, adj_electric_prev[t]);
  adj_current_prev[t] = fmaf(decay, b, adj_current_prev[t]);
}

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

// Transpose of E' = E - dt*J/eps: the current adjoint with the correction's path, and the
// permittivity gradient dt*adj_E*J/eps^2 added.
__global__ void reverse_dispersive_correction_kernel(int64_t n, float* adj_current_corrected,
                                                     float* grad_eps,
                                                     const float* adj_current_post,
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

// ======== Launchers: curl, decay, line, collocation, seed and difference adjoints ========

// ======== Launchers: reverse CPML steps and dispersive recursions ========

namespace {

using stable_tensor = torch::stable::Tensor;

// Pos and neg axes of component `component`: 0 selects x, 1 selects y, any other value z.
int reverse_component_axis(int32_t component) {
  return component == 0 ? 0 : (component == 1 ? 1 : 2);
}

// The reverse CPML kernels read each coefficient vector of a derivative axis at every index of
// the component along that axis.
void check_cpml_vector_coverage(const fdtd_tensor& field, const fdtd_tensor& vector,
                                int64_t axis, const char* name) {
  FDTD_CHECK(vector.size(0) >= field.size(axis), name,
             " must cover the component's extent along its axis");
}

// A computed node reads its H partner at its own indices and one step lower along the
// difference axis, only away from the faces of that axis: the partner needs the component's
// extent on the other two axes and one less along the difference axis.
void check_partner_coverage(const fdtd_tensor& field, const fdtd_tensor& partner,
                            int64_t difference_axis, const char* name) {
  for (int64_t d = 0; d < 3; ++d) {
    const int64_t extent = field.size(d);
    const int64_t needed = d == difference_axis ? (extent > 0 ? extent - 1 : 0) : extent;
    FDTD_CHECK(partner.size(d) >= needed, name,
               " does not cover the H partner samples of the component");
  }
}

// The tensors of one reverse CPML E step that every policy shares, in kernel order.
struct reverse_cpml_tensors {
  stable_tensor& adj_prev;
  stable_tensor& adj_psi_pos_prev;
  stable_tensor& adj_psi_neg_prev;
  stable_tensor& adj_d_pos;
  stable_tensor& adj_d_neg;
  const fdtd_tensor& adj_post;
  const fdtd_tensor& adj_psi_pos_post;
  const fdtd_tensor& adj_psi_neg_post;
  const fdtd_tensor& psi_pos;
  const fdtd_tensor& psi_neg;
  const fdtd_tensor& b_pos;
  const fdtd_tensor& c_pos;
  const fdtd_tensor& inv_kappa_pos;
  const fdtd_tensor& b_neg;
  const fdtd_tensor& c_neg;
  const fdtd_tensor& inv_kappa_neg;
  const fdtd_tensor& h_pos_mid;
  const fdtd_tensor& h_neg_mid;
  const fdtd_tensor& inv_pos;
  const fdtd_tensor& inv_neg;
};

// The mends of the reverse CPML E step, after the checks of each launcher: every vector
// covers the component along its axis and each H partner covers the samples the computed
// nodes read.
void check_reverse_cpml_coverage(const reverse_cpml_tensors& t, int32_t component) {
  const int axis = reverse_component_axis(component);
  const int pos = (axis + 1) % 3, neg = (axis + 2) % 3;
  check_cpml_vector_coverage(t.adj_prev, t.b_pos, pos, "b_pos");
  check_cpml_vector_coverage(t.adj_prev, t.b_neg, neg, "b_neg");
  check_partner_coverage(t.adj_prev, t.h_pos_mid, pos, "h_pos_mid");
  check_partner_coverage(t.adj_prev, t.h_neg_mid, neg, "h_neg_mid");
}

// Checks shared by the linear, conductive and Kerr launchers after their node-shaped groups.
void check_reverse_cpml_vectors_and_partners(const reverse_cpml_tensors& t) {
  check_vector(t.b_pos, "b_pos");
  check_matching_vector(t.b_pos, t.c_pos, "c_pos");
  check_matching_vector(t.b_pos, t.inv_kappa_pos, "inv_kappa_pos");
  check_vector(t.b_neg, "b_neg");
  check_matching_vector(t.b_neg, t.c_neg, "c_neg");
  check_matching_vector(t.b_neg, t.inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(t.b_pos, t.inv_pos, "inv_pos");
  check_matching_vector(t.b_neg, t.inv_neg, "inv_neg");
  check_field(t.h_pos_mid, "h_pos_mid");
  check_field(t.h_neg_mid, "h_neg_mid");
}

// Launches the reverse CPML E kernel of `component` with `policy` over a validated set of
// tensors.
template <typename Policy>
void launch_reverse_electric_component_cpml_with_rule(int32_t component, const Policy& policy,
                                                      const reverse_cpml_tensors& t,
                                                      int64_t first_low, int64_t first_high,
                                                      int64_t second_low, int64_t second_high) {
  fdtd_device_guard guard(t.adj_prev.get_device_index());
  const int64_t nx = t.adj_prev.size(0), ny = t.adj_prev.size(1), nz = t.adj_prev.size(2);
  const int32_t pos_ny = static_cast<int32_t>(t.h_pos_mid.size(1));
  const int32_t pos_nz = static_cast<int32_t>(t.h_pos_mid.size(2));
  const int32_t neg_ny = static_cast<int32_t>(t.h_neg_mid.size(1));
  const int32_t neg_nz = static_cast<int32_t>(t.h_neg_mid.size(2));
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  auto launch = [&](auto kernel) {
    launch_kernel(kernel, grid, block, 0, stream, static_cast<int32_t>(nx),
                  static_cast<int32_t>(ny), static_cast<int32_t>(nz), pos_ny, pos_nz, neg_ny,
                  neg_nz, t.adj_prev.mutable_data_ptr<float>(),
                  t.adj_psi_pos_prev.mutable_data_ptr<float>(),
                  t.adj_psi_neg_prev.mutable_data_ptr<float>(),
                  t.adj_d_pos.mutable_data_ptr<float>(), t.adj_d_neg.mutable_data_ptr<float>(),
                  t.adj_post.const_data_ptr<float>(), t.adj_psi_pos_post.const_data_ptr<float>(),
                  t.adj_psi_neg_post.const_data_ptr<float>(), policy,
                  t.psi_pos.const_data_ptr<float>(), t.psi_neg.const_data_ptr<float>(),
                  t.b_pos.const_data_ptr<float>(), t.c_pos.const_data_ptr<float>(),
                  t.inv_kappa_pos.const_data_ptr<float>(), t.b_neg.const_data_ptr<float>(),
                  t.c_neg.const_data_ptr<float>(), t.inv_kappa_neg.const_data_ptr<float>(),
                  t.h_pos_mid.const_data_ptr<float>(), t.h_neg_mid.const_data_ptr<float>(),
                  t.inv_pos.const_data_ptr<float>(), t.inv_neg.const_data_ptr<float>(),
                  static_cast<int32_t>(first_low), static_cast<int32_t>(first_high),
                  static_cast<int32_t>(second_low), static_cast<int32_t>(second_high));
  };
  switch (reverse_component_axis(component)) {
    case 0:
      launch(reverse_electric_component_cpml_kernel<0, Policy>);
      break;
    case 1:
      launch(reverse_electric_component_cpml_kernel<1, Policy>);
      break;
    default:
      launch(reverse_electric_component_cpml_kernel<2, Policy>);
      break;
  }
  check_kernel_launch();
}

}  // namespace

void launch_reverse_electric_component_cpml(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,      adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                               adj_d_neg,     adj_post,         adj_psi_pos_post, adj_psi_neg_post,
                               psi_pos,       psi_neg,          b_pos,            c_pos,
                               inv_kappa_pos, b_neg,            c_neg,            inv_kappa_neg,
                               h_pos_mid,     h_neg_mid,        inv_pos,          inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const LinearEpsGradPolicy policy{decay.const_data_ptr<float>(), curl.const_data_ptr<float>(),
                                   eps.const_data_ptr<float>(),
                                   grad_eps.mutable_data_ptr<float>(), 0.0f};
  launch_reverse_electric_component_cpml_with_rule(component, policy, t, first_low_mode,
                                                   first_high_mode, second_low_mode,
                                                   second_high_mode);
}

void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, curl, "curl");
  check_matching_field(adj_prev, half, "half");
  check_matching_field(adj_prev, e_prev, "e_prev");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,      adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                               adj_d_neg,     adj_post,         adj_psi_pos_post, adj_psi_neg_post,
                               psi_pos,       psi_neg,          b_pos,            c_pos,
                               inv_kappa_pos, b_neg,            c_neg,            inv_kappa_neg,
                               h_pos_mid,     h_neg_mid,        inv_pos,          inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const ConductiveEpsGradPolicy policy{decay.const_data_ptr<float>(),
                                       curl.const_data_ptr<float>(),
                                       half.const_data_ptr<float>(),
                                       e_prev.const_data_ptr<float>(),
                                       eps.const_data_ptr<float>(),
                                       static_cast<float>(dt),
                                       grad_eps.mutable_data_ptr<float>(),
                                       0.0f};
  launch_reverse_electric_component_cpml_with_rule(component, policy, t, first_low_mode,
                                                   first_high_mode, second_low_mode,
                                                   second_high_mode);
}

void launch_reverse_electric_component_cpml_kerr(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi3, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& h_pos_mid, const torch::stable::Tensor& h_neg_mid,
    const torch::stable::Tensor& inv_pos, const torch::stable::Tensor& inv_neg,
    int64_t first_low_mode, int64_t first_high_mode, int64_t second_low_mode,
    int64_t second_high_mode) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, "grad_eps");
  check_matching_field(adj_prev, grad_chi3, "grad_chi3");
  check_matching_field(adj_prev, g_fsq, "g_fsq");
  check_matching_field(adj_prev, adj_psi_pos_prev, "adj_psi_pos_prev");
  check_matching_field(adj_prev, adj_psi_neg_prev, "adj_psi_neg_prev");
  check_matching_field(adj_prev, adj_d_pos, "adj_d_pos");
  check_matching_field(adj_prev, adj_d_neg, "adj_d_neg");
  check_matching_field(adj_prev, adj_post, "adj_post");
  check_matching_field(adj_prev, adj_psi_pos_post, "adj_psi_pos_post");
  check_matching_field(adj_prev, adj_psi_neg_post, "adj_psi_neg_post");
  check_matching_field(adj_prev, decay, "decay");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, chi3, "chi3");
  check_matching_field(adj_prev, fsq, "fsq");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,      adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                               adj_d_neg,     adj_post,         adj_psi_pos_post, adj_psi_neg_post,
                               psi_pos,       psi_neg,          b_pos,            c_pos,
                               inv_kappa_pos, b_neg,            c_neg,            inv_kappa_neg,
                               h_pos_mid,     h_neg_mid,        inv_pos,          inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const KerrEpsGradPolicy policy{decay.const_data_ptr<float>(),
                                 eps.const_data_ptr<float>(),
                                 chi3.const_data_ptr<float>(),
                                 fsq.const_data_ptr<float>(),
                                 static_cast<float>(dt),
                                 static_cast<float>(eps0),
                                 grad_eps.mutable_data_ptr<float>(),
                                 grad_chi3.mutable_data_ptr<float>(),
                                 g_fsq.mutable_data_ptr<float>(),
                                 0.0f,
                                 0.0f,
                                 0.0f};
  launch_reverse_electric_component_cpml_with_rule(component, policy, t, first_low_mode,
                                                   first_high_mode, second_low_mode,
                                                   second_high_mode);
}

void reverse_electric_component_ex_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz, y_low_mode,
      y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx, x_low_mode,
      x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, eps, psi_pos, psi_neg, b_pos, c_pos,
      inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy, x_low_mode,
      x_high_mode, y_low_mode, y_high_mode);
}


void reverse_electric_component_ex_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      0, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz,
      y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      1, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx,
      x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half,
    const torch::stable::Tensor& e_prev, const torch::stable::Tensor& eps, double dt,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_conductive(
      2, adj_prev, grad_eps, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid, inv_dx, inv_dy,
      x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}


void reverse_electric_component_ex_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz, int64_t y_low_mode,
    int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      0, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid,
      inv_dy, inv_dz, y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz, int64_t x_low_mode,
    int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      1, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid,
      inv_dz, inv_dx, x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_kerr_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor g_fsq, torch::stable::Tensor adj_psi_pos_prev,
    torch::stable::Tensor adj_psi_neg_prev, torch::stable::Tensor adj_d_pos,
    torch::stable::Tensor adj_d_neg, const torch::stable::Tensor& adj_post,
    const torch::stable::Tensor& adj_psi_pos_post, const torch::stable::Tensor& adj_psi_neg_post,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi3, const torch::stable::Tensor& fsq, double dt, double eps0,
    const torch::stable::Tensor& psi_pos, const torch::stable::Tensor& psi_neg,
    const torch::stable::Tensor& b_pos, const torch::stable::Tensor& c_pos,
    const torch::stable::Tensor& inv_kappa_pos, const torch::stable::Tensor& b_neg,
    const torch::stable::Tensor& c_neg, const torch::stable::Tensor& inv_kappa_neg,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy, int64_t x_low_mode,
    int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_electric_component_cpml_kerr(
      2, adj_prev, grad_eps, grad_chi3, g_fsq, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
      adj_d_neg, adj_post, adj_psi_pos_post, adj_psi_neg_post, decay, eps, chi3, fsq, dt, eps0,
      psi_pos, psi_neg, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hy_mid, hx_mid,
      inv_dx, inv_dy, x_low_mode, x_high_mode, y_low_mode, y_high_mode);
}

void reverse_electric_component_cpml_nonlinear_cuda(
    int64_t component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi2, torch::stable::Tensor grad_chi3,
    torch::stable::Tensor grad_tpa, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& e_prev,
    const torch::stable::Tensor& external_decay, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& chi2, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& tpa, const torch::stable::Tensor& sigma_static,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t low_mode_a, int64_t high_mode_a,
    int64_t low_mode_b, int64_t high_mode_b) {
  // One display name for every node-shaped tensor.
  const char* const name = "nonlinear tensor";
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, grad_eps, name);
  check_matching_field(adj_prev, grad_chi2, name);
  check_matching_field(adj_prev, grad_chi3, name);
  check_matching_field(adj_prev, grad_tpa, name);
  check_matching_field(adj_prev, g_fsq, name);
  check_matching_field(adj_prev, adj_psi_pos_prev, name);
  check_matching_field(adj_prev, adj_psi_neg_prev, name);
  check_matching_field(adj_prev, adj_d_pos, name);
  check_matching_field(adj_prev, adj_d_neg, name);
  check_matching_field(adj_prev, adj_post, name);
  check_matching_field(adj_prev, adj_psi_pos_post, name);
  check_matching_field(adj_prev, adj_psi_neg_post, name);
  check_matching_field(adj_prev, e_prev, name);
  check_matching_field(adj_prev, external_decay, name);
  check_matching_field(adj_prev, eps, name);
  check_matching_field(adj_prev, chi2, name);
  check_matching_field(adj_prev, chi3, name);
  check_matching_field(adj_prev, tpa, name);
  check_matching_field(adj_prev, sigma_static, name);
  check_matching_field(adj_prev, fsq, name);
  check_matching_field(adj_prev, psi_pos, name);
  check_matching_field(adj_prev, psi_neg, name);
  check_vector(b_pos, "b_pos");
  check_matching_vector(b_pos, c_pos, "c_pos");
  check_matching_vector(b_pos, inv_kappa_pos, "inv_kappa_pos");
  check_matching_vector(b_pos, inv_pos, "inv_pos");
  check_vector(b_neg, "b_neg");
  check_matching_vector(b_neg, c_neg, "c_neg");
  check_matching_vector(b_neg, inv_kappa_neg, "inv_kappa_neg");
  check_matching_vector(b_neg, inv_neg, "inv_neg");
  check_field(h_pos_mid, "h_pos_mid");
  check_field(h_neg_mid, "h_neg_mid");
  const int32_t selected = static_cast<int32_t>(component);
  const reverse_cpml_tensors t{adj_prev,      adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                               adj_d_neg,     adj_post,         adj_psi_pos_post, adj_psi_neg_post,
                               psi_pos,       psi_neg,          b_pos,            c_pos,
                               inv_kappa_pos, b_neg,            c_neg,            inv_kappa_neg,
                               h_pos_mid,     h_neg_mid,        inv_pos,          inv_neg};
  check_reverse_cpml_coverage(t, selected);
  const NonlinearEpsGradPolicy policy{e_prev.const_data_ptr<float>(),
                                      external_decay.const_data_ptr<float>(),
                                      eps.const_data_ptr<float>(),
                                      chi2.const_data_ptr<float>(),
                                      chi3.const_data_ptr<float>(),
                                      tpa.const_data_ptr<float>(),
                                      sigma_static.const_data_ptr<float>(),
                                      fsq.const_data_ptr<float>(),
                                      static_cast<float>(dt),
                                      static_cast<float>(eps0),
                                      grad_eps.mutable_data_ptr<float>(),
                                      grad_chi2.mutable_data_ptr<float>(),
                                      grad_chi3.mutable_data_ptr<float>(),
                                      grad_tpa.mutable_data_ptr<float>(),
                                      g_fsq.mutable_data_ptr<float>(),
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f};
  launch_reverse_electric_component_cpml_with_rule(selected, policy, t, low_mode_a, high_mode_a,
                                                   low_mode_b, high_mode_b);
}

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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  auto launch = [&](auto kernel) {
    launch_kernel(kernel, grid, block, 0, stream, static_cast<int32_t>(nx),
                  static_cast<int32_t>(ny), static_cast<int32_t>(nz),
                  adj_prev.mutable_data_ptr<float>(), adj_psi_pos_prev.mutable_data_ptr<float>(),
                  adj_psi_neg_prev.mutable_data_ptr<float>(), adj_d_pos.mutable_data_ptr<float>(),
                  adj_d_neg.mutable_data_ptr<float>(), adj_post.const_data_ptr<float>(),
                  adj_psi_pos_post.const_data_ptr<float>(),
                  adj_psi_neg_post.const_data_ptr<float>(), decay.const_data_ptr<float>(),
                  curl.const_data_ptr<float>(), b_pos.const_data_ptr<float>(),
                  c_pos.const_data_ptr<float>(), inv_kappa_pos.const_data_ptr<float>(),
                  b_neg.const_data_ptr<float>(), c_neg.const_data_ptr<float>(),
                  inv_kappa_neg.const_data_ptr<float>());
  };
  switch (axis) {
    case 0:
      launch(reverse_magnetic_component_cpml_kernel<0>);
      break;
    case 1:
      launch(reverse_magnetic_component_cpml_kernel<1>);
      break;
    default:
      launch(reverse_magnetic_component_cpml_kernel<2>);
      break;
  }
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
  launch_reverse_magnetic_component_cpml(
      0, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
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
  launch_reverse_magnetic_component_cpml(
      1, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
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
  launch_reverse_magnetic_component_cpml(
      2, adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos, adj_d_neg, adj_post,
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, b_pos, c_pos, inv_kappa_pos, b_neg, c_neg,
      inv_kappa_neg);
}

void reverse_cpml_correction_cuda(torch::stable::Tensor adj_psi_prev,
                                  torch::stable::Tensor adj_derivative,
                                  const torch::stable::Tensor& adj_field,
                                  const torch::stable::Tensor& adj_psi_post,
                                  const torch::stable::Tensor& curl,
                                  const torch::stable::Tensor& b, const torch::stable::Tensor& c,
                                  const torch::stable::Tensor& inv_kappa, int64_t normal_axis,
                                  int64_t tangent_axis, int64_t tangent_low_mode,
                                  int64_t tangent_high_mode, double sign) {
  check_field(adj_psi_prev, "adj_psi_prev");
  check_matching_field(adj_psi_prev, adj_derivative, "adj_derivative");
  check_matching_field(adj_psi_prev, adj_field, "adj_field");
  check_matching_field(adj_psi_prev, adj_psi_post, "adj_psi_post");
  check_matching_field(adj_psi_prev, curl, "curl");
  check_vector(b, "b");
  check_matching_vector(b, c, "c");
  check_matching_vector(b, inv_kappa, "inv_kappa");
  FDTD_CHECK(static_cast<uint64_t>(normal_axis) <= 2u, "normal_axis must be 0, 1, or 2");
  FDTD_CHECK(static_cast<uint64_t>(tangent_axis) <= 2u, "tangent_axis must be 0, 1, or 2");
  check_spacing_vector(adj_psi_prev, b, normal_axis, "b");
  fdtd_device_guard guard(adj_psi_prev.get_device_index());
  const int64_t nx = adj_psi_prev.size(0), ny = adj_psi_prev.size(1), nz = adj_psi_prev.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel(reverse_cpml_correction_kernel, grid, block, 0, stream, static_cast<int32_t>(nx),
                static_cast<int32_t>(ny), static_cast<int32_t>(nz),
                adj_psi_prev.mutable_data_ptr<float>(), adj_derivative.mutable_data_ptr<float>(),
                adj_field.const_data_ptr<float>(), adj_psi_post.const_data_ptr<float>(),
                curl.const_data_ptr<float>(), b.const_data_ptr<float>(),
                c.const_data_ptr<float>(), inv_kappa.const_data_ptr<float>(),
                static_cast<int32_t>(normal_axis), static_cast<int32_t>(tangent_axis),
                static_cast<int32_t>(tangent_low_mode), static_cast<int32_t>(tangent_high_mode),
                static_cast<float>(sign));
  check_kernel_launch();
}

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
  const float inv_dt = static_cast<float>(1.0 / dt);
  launch_kernel(reverse_debye_current_kernel, linear_grid(n, kLinearThreads),
                dim3(kLinearThreads, 1, 1), 0, stream, n,
                adj_electric_prev.mutable_data_ptr<float>(),
                adj_polarization_prev.mutable_data_ptr<float>(),
                adj_polarization_post.const_data_ptr<float>(),
                adj_current_post.const_data_ptr<float>(), drive.const_data_ptr<float>(),
                static_cast<float>(decay), inv_dt);
  check_kernel_launch();
}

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
  launch_kernel(reverse_drude_current_kernel, linear_grid(n, kLinearThreads),
                dim3(kLinearThreads, 1, 1), 0, stream, n,
                adj_electric_prev.mutable_data_ptr<float>(),
                adj_current_prev.mutable_data_ptr<float>(),
                adj_current_post.const_data_ptr<float>(), drive.const_data_ptr<float>(),
                static_cast<float>(decay));
  check_kernel_launch();
}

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
  launch_kernel(reverse_lorentz_current_kernel, linear_grid(n, kLinearThreads),
                dim3(kLinearThreads, 1, 1), 0, stream, n,
                adj_electric_prev.mutable_data_ptr<float>(),
                adj_polarization_prev.mutable_data_ptr<float>(),
                adj_current_prev.mutable_data_ptr<float>(),
                adj_polarization_post.const_data_ptr<float>(),
                adj_current_post.const_data_ptr<float>(), drive.const_data_ptr<float>(),
                static_cast<float>(decay), static_cast<float>(restoring), static_cast<float>(dt));
  check_kernel_launch();
}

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
  launch_kernel(reverse_dispersive_correction_kernel, linear_grid(n, kLinearThreads),
                dim3(kLinearThreads, 1, 1), 0, stream, n,
                adj_current_corrected.mutable_data_ptr<float>(),
                grad_eps.mutable_data_ptr<float>(), adj_current_post.const_data_ptr<float>(),
                adj_electric_post.const_data_ptr<float>(), current.const_data_ptr<float>(),
                eps.const_data_ptr<float>(), static_cast<float>(dt));
  check_kernel_launch();
}

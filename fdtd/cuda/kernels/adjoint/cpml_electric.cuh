// Family file of adjoint.cu: the reverse CPML E step. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself.

// ---------------------------------------------------------------------------------------
// Reverse CPML E step: reverse_electric_component_e{x,y,z}_cpml[_conductive|_kerr],
// reverse_electric_component_cpml_nonlinear
// ---------------------------------------------------------------------------------------

// Condition 32 of Note [Host vector lanes: kernel bodies] (fdtd/cuda/grid.h, which has the
// machine and units of its figures: one thread, 128^3, ns per cell, before -> after):
// 32. The reverse CPML E step's host form: 28's end-node split (electric.cu), the row's face
//     classes and kept differences as masks before the guard, held and zeroed rows storing
//     their pass-through values through a mask, and 128-thread host block rows, so that its
//     100-odd alias checks and its tail came once per z line (plain ex 10.3 -> 4.2-4.8; the
//     rows are now row runs of 256 nodes, which need no alias check: reverse_cpml_row_run,
//     row_run_shape in adjoint.cu); reverse_row_face_flags, a const noinline wrapper
//     that GCC hoists as one value (inlined, its branches use up the three unswitch levels);
//     always_inline on the node body and the policies' methods; a bit-level select of the
//     policies' floored quotient (policy_select), which partial redundancy elimination would
//     otherwise move under the floor's arm (Kerr 47-51 -> 6-8.5). Plain c0 30.8 -> 8.1 under
//     load, 1.5x its bound.

namespace {

using stable_tensor = torch::stable::Tensor;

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

// `c ? a : b` of a policy's per-node choices. The host build selects the bits, so that GCC
// sees no branch: of a conditional expression, its partial redundancy elimination takes the
// operations on the result into both arms (dt / floor on the floored one), where the row's
// lanes can no longer if-convert them (Note [Host vector lanes]). The device keeps the
// conditional expression.
__device__ __forceinline__ float policy_select(bool c, float a, float b) {
  if constexpr (kRowForms) {
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    return __builtin_bit_cast(
        float, (__builtin_bit_cast(uint32_t, a) & m) | (__builtin_bit_cast(uint32_t, b) & ~m));
  } else {
    return c ? a : b;
  }
}

// Eps-gradient policies of the reverse CPML E step.
//
// Each policy is a small record passed to the kernel by value: the per-node tensors it reads,
// its scalars, its gradient outputs and one fill value per output. At a computed node `load`
// reads the node's inputs into registers (issued with the kernel's other loads, so none of
// them waits behind the division's slow-path branch) and `evaluate` gives the curl
// coefficient, the prior-value adjoint and the gradient values from them; `fill` gives the
// gradient values of a held or zeroed node, and `store` writes either.

// Coefficients that do not depend on the field; curl varies as 1/eps.
struct LinearEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ eps;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    v.coef = in.curl;
    v.adj_prev = adj_post * in.decay;
    const float adj_curl = adj_post * in.curl;
    v.grad_eps = (curl_cpml * (-adj_curl)) / in.eps;
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Conductive medium: decay and curl both depend on eps through the per-node loss factor
// `half` of the operators (half_loss here, as `half` would shadow CUDA's half type).
struct ConductiveEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ curl;
  const float* __restrict__ half_loss;
  const float* __restrict__ e_prev;
  const float* __restrict__ eps;
  float dt;
  float* __restrict__ grad_eps;
  float grad_eps_fill;

  struct inputs {
    float decay;
    float curl;
    float half_loss;
    float e_prev;
    float eps;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(curl + x), __ldg(half_loss + x), __ldg(e_prev + x),
                  __ldg(eps + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float c = in.curl;
    const float h = in.half_loss;
    v.coef = c;
    v.adj_prev = adj_post * in.decay;
    const float h1 = h + 1.0f;
    const float h2 = h + h;
    const float a = (c * h2) / (dt * h1);
    const float b = c / (in.eps * h1);
    v.grad_eps = adj_post * ((in.e_prev * a) - (curl_cpml * b));
    return v;
  }
  __device__ __forceinline__ values fill() const { return values{0.0f, 0.0f, grad_eps_fill}; }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
  }
};

// Kerr medium: the curl coefficient decay*dt/eps_eff with eps_eff = eps + eps0*chi3*fsq,
// floored at eps0*1e-12; a floored node contributes no eps gradient.
struct KerrEpsGradPolicy {
  const float* __restrict__ decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi3;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi3;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi3_fill;
  float g_fsq_fill;

  struct inputs {
    float decay;
    float eps;
    float chi3;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi3;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(decay + x), __ldg(eps + x), __ldg(chi3 + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float d = in.decay;
    const float s = in.fsq;
    const float k3 = in.chi3;
    const float floor = eps0 * 1e-12f;
    const float eps_eff = fmaf(s, eps0 * k3, in.eps);
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    v.coef = d * (dt / eps_limited);
    v.adj_prev = adj_post * d;
    // Formed before the select: a float operation under a select's arm keeps the host
    // build's lanes from if-converting the row (see Note [Host vector lanes]).
    const float grad_eps_kept = (adj_post * curl_cpml) * ((-v.coef) / eps_eff);
    v.grad_eps = policy_select(floored, 0.0f, grad_eps_kept);
    v.grad_chi3 = s * (eps0 * v.grad_eps);
    v.g_fsq = k3 * (eps0 * v.grad_eps);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f, 0.0f, grad_eps_fill, grad_chi3_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi3[x] = v.grad_chi3;
    g_fsq[x] = v.g_fsq;
  }
};

// Second/third-order medium with two-photon absorption and static conductivity: both
// coefficients are recomputed from the field before the step, and the chi2 product adds a
// path from the component itself into its prior-value adjoint.
struct NonlinearEpsGradPolicy {
  const float* __restrict__ e_prev;
  const float* __restrict__ external_decay;
  const float* __restrict__ eps;
  const float* __restrict__ chi2;
  const float* __restrict__ chi3;
  const float* __restrict__ tpa;
  const float* __restrict__ sigma_static;
  const float* __restrict__ fsq;
  float dt;
  float eps0;
  float* __restrict__ grad_eps;
  float* __restrict__ grad_chi2;
  float* __restrict__ grad_chi3;
  float* __restrict__ grad_tpa;
  float* __restrict__ g_fsq;
  float grad_eps_fill;
  float grad_chi2_fill;
  float grad_chi3_fill;
  float grad_tpa_fill;
  float g_fsq_fill;

  struct inputs {
    float e_prev;
    float external_decay;
    float eps;
    float chi2;
    float chi3;
    float tpa;
    float sigma_static;
    float fsq;
  };
  struct values {
    float coef;
    float adj_prev;
    float grad_eps;
    float grad_chi2;
    float grad_chi3;
    float grad_tpa;
    float g_fsq;
  };

  __device__ __forceinline__ inputs load(int64_t x) const {
    return inputs{__ldg(e_prev + x),       __ldg(external_decay + x),
                  __ldg(eps + x),          __ldg(chi2 + x),
                  __ldg(chi3 + x),         __ldg(tpa + x),
                  __ldg(sigma_static + x), __ldg(fsq + x)};
  }
  __device__ __forceinline__ values evaluate(const inputs& in, float adj_post,
                                             float curl_cpml) const {
    values v;
    const float ext = in.external_decay;
    const float e = in.e_prev;
    const float k2 = in.chi2;
    const float k3 = in.chi3;
    const float s = in.fsq;
    const float t = in.tpa;
    const float eps_eff = fmaf(eps0, fmaf(e, k2, s * k3), in.eps);
    const float floor = eps0 * 1e-12f;
    const bool floored = eps_eff < floor;
    const float eps_limited = policy_select(floored, floor, eps_eff);
    const float sigma_eff = fmaf(s, t, in.sigma_static);
    const bool negative = sigma_eff < 0.0f;
    // Each choice's values formed before it, as in KerrEpsGradPolicy.
    const float half_sigma = sigma_eff * 0.5f;
    const float loss = dt * policy_select(negative, 0.0f, half_sigma);
    const float den = eps_limited + loss;
    const float decay_total = (ext * (eps_limited - loss)) / den;
    v.coef = (ext * dt) / den;
    const float A = adj_post * e;
    const float B = adj_post * curl_cpml;
    const float r = 1.0f / (den * den);
    const float grad_eps_kept = A * (((ext + ext) * loss) * r) - B * ((ext * dt) * r);
    const float grad_eps_eff = policy_select(floored, 0.0f, grad_eps_kept);
    const float grad_sigma_kept =
        ((eps_limited * (ext * dt)) * r) * (-A) - B * ((dt * ((ext * 0.5f) * dt)) * r);
    const float grad_sigma_eff = policy_select(negative, 0.0f, grad_sigma_kept);
    const float q = eps0 * grad_eps_eff;
    v.grad_eps = grad_eps_eff;
    v.grad_chi2 = e * q;
    v.grad_chi3 = s * q;
    v.grad_tpa = s * grad_sigma_eff;
    v.g_fsq = fmaf(q, k3, grad_sigma_eff * t);
    v.adj_prev = fmaf(adj_post, decay_total, q * k2);
    return v;
  }
  __device__ __forceinline__ values fill() const {
    return values{0.0f,           0.0f,          grad_eps_fill, grad_chi2_fill,
                  grad_chi3_fill, grad_tpa_fill, g_fsq_fill};
  }
  __device__ __forceinline__ void store(int64_t x, const values& v) const {
    grad_eps[x] = v.grad_eps;
    grad_chi2[x] = v.grad_chi2;
    grad_chi3[x] = v.grad_chi3;
    grad_tpa[x] = v.grad_tpa;
    g_fsq[x] = v.g_fsq;
  }
};

// What one derivative axis makes of a node at index w of extent n, as flags: zeroed or held
// by the face class's rules (line_zeroes, line_holds in face_class.h) at the node's position
// on the axis, an interior index leaving it computed (no flag). On an axis of extent 1 only
// the low code counts: the node is taken as at the low end alone. Integer arithmetic, no
// branch and no aggregate: a block row's class along z is then a per-lane select on the host
// build (see Note [Host vector lanes]).
enum : uint32_t { kReverseZeroed = 1u, kReverseHeld = 2u };

__device__ __forceinline__ uint32_t reverse_face_flags(uint32_t w, uint32_t n, int32_t low_code,
                                                       int32_t high_code) {
  const line_position p{w == 0, static_cast<bool>((w != 0) & (w + 1 == n))};
  return (line_zeroes(p, low_code, high_code) ? kReverseZeroed : 0u) |
         (line_holds(p, low_code, high_code) ? kReverseHeld : 0u);
}

// Spacing-scaled backward difference of an H partner at a node. A node on a face of the axis
// (computed only with a face code that neither holds nor zeroes it) has one of its two H
// samples outside the partner, so the difference across that face is taken as zero, as the
// forward update does for a dropped-difference face; its adjoint is then zero as well. The
// samples are read without a branch (predicated on the face test, which depends on the node's
// index alone), so they are in flight with the node's other loads; the spacing entry `inv`
// is read with the node's profile entries, at every node.
struct partner_samples {
  float upper;
  float lower;
  float inv;
};

__device__ __forceinline__ partner_samples load_partner(const float* __restrict__ h, int64_t upper,
                                                        int64_t step, bool on_face, float inv) {
  partner_samples s{0.0f, 0.0f, inv};
  if (!on_face) {
    s.upper = __ldg(h + upper);
    s.lower = __ldg(h + upper - step);
  }
  return s;
}

__device__ __forceinline__ float partner_difference(const partner_samples& s, bool on_face) {
  if (on_face) return 0.0f;
  return (s.upper - s.lower) * s.inv;
}

// reverse_face_flags for the host row form, at a row's index along x or y. Not inlined and
// without side effects (const), so GCC hoists the call out of the row's loop as one value;
// inlined, its tests are branches the loop unswitcher spends its three levels on, and the
// lanes keep their control flow.
__attribute__((const, noinline)) __device__ uint32_t reverse_row_face_flags(uint32_t w, uint32_t n,
                                                                            int32_t low_code,
                                                                            int32_t high_code) {
  return reverse_face_flags(w, n, low_code, high_code);
}

// The five adjoint outputs that every policy shares, for the host row form's lanes.
struct reverse_cpml_outputs {
  float* __restrict__ adj_prev;
  float* __restrict__ adj_psi_pos_prev;
  float* __restrict__ adj_psi_neg_prev;
  float* __restrict__ adj_d_pos;
  float* __restrict__ adj_d_neg;
};

// Transpose of one full-psi CPML update of E component kAxis, whose forward curl term is
// recomputed from psi before the step and the half-step H; the policy supplies the curl
// coefficient, the prior-value adjoint and the parameter gradients. A held or zeroed node
// stores the pass-through values on a branch of its own (which keeps the GPU's loads in one
// round).
//
// The host build (kRowForms) has thread 0 of each block run a row of kRowFormTargets nodes as
// vector lanes, a row run (reverse_cpml_row_run; the block's shape is row_run_shape's): with a
// derivative axis along z, lane t of the row takes node (t + 1) mod nz, so the z line's two
// end nodes are its last two and one bound (lanes below nz - 2) splits the row into lanes
// with no z face at all and the end nodes, each tested as the device tests it, which the same
// thread runs after the lanes. The faces of x and y are the same for the whole row: its class
// and what it keeps of each difference are worked out before the lanes, as masks, and the
// lanes choose by the class (held or zeroed rows store their pass-through values through the
// masks). Each node runs the same operations in the same order either way (Note [Host vector
// lanes]).
template <int kAxis, typename Policy>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_component_cpml_kernel(
    int32_t nx, int32_t ny, int32_t nz, int32_t pos_ny, int32_t pos_nz, int32_t neg_ny,
    int32_t neg_nz, float* __restrict__ adj_prev, float* __restrict__ adj_psi_pos_prev,
    float* __restrict__ adj_psi_neg_prev, float* __restrict__ adj_d_pos,
    float* __restrict__ adj_d_neg, const float* __restrict__ adj_post,
    const float* __restrict__ adj_psi_pos_post, const float* __restrict__ adj_psi_neg_post,
    Policy policy, const float* __restrict__ psi_pos, const float* __restrict__ psi_neg,
    const float* __restrict__ b_pos, const float* __restrict__ c_pos,
    const float* __restrict__ inv_kappa_pos, const float* __restrict__ b_neg,
    const float* __restrict__ c_neg, const float* __restrict__ inv_kappa_neg,
    const float* __restrict__ h_pos_mid, const float* __restrict__ h_neg_mid,
    const float* __restrict__ inv_pos, const float* __restrict__ inv_neg, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kPos = (kAxis + 1) % 3;
  constexpr int kNeg = (kAxis + 2) % 3;
  // The first code pair belongs to the lower derivative axis.
  constexpr bool kPosFirst = kPos < kNeg;
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  const uint32_t size[3] = {static_cast<uint32_t>(nx), static_cast<uint32_t>(ny),
                            static_cast<uint32_t>(nz)};
  // The row guard, the row's profile and spacing entries, then the z test (Note [Host vector
  // lanes]); the host build reads the row's part at the row clamped into the component, before
  // its guard, so that every read of it leaves the lanes without a branch.
  if constexpr (!kRowForms) {
    if (i >= size[0] || j >= size[1]) return;
  }
  const uint32_t ri = kRowForms ? min(i, size[0] - 1u) : i;
  const uint32_t rj = kRowForms ? min(j, size[1] - 1u) : j;
  const float row_bp = row_factor<kPos>(b_pos, ri, rj), row_cp = row_factor<kPos>(c_pos, ri, rj);
  const float row_kp = row_factor<kPos>(inv_kappa_pos, ri, rj);
  const float row_ip = row_factor<kPos>(inv_pos, ri, rj);
  const float row_bn = row_factor<kNeg>(b_neg, ri, rj), row_cn = row_factor<kNeg>(c_neg, ri, rj);
  const float row_kn = row_factor<kNeg>(inv_kappa_neg, ri, rj);
  const float row_in = row_factor<kNeg>(inv_neg, ri, rj);

  // Node k of the row, every face tested at the node.
  const auto node = [&](uint32_t k) __attribute__((always_inline)) {
    const uint32_t index[3] = {i, j, k};
    const int64_t x = (static_cast<int64_t>(i) * size[1] + j) * size[2] + k;
    const uint32_t u = index[kPos], nu = size[kPos];
    const uint32_t v = index[kNeg], nv = size[kNeg];

    // Zeroed wins over held at a node on faces of both axes.
    const uint32_t flags = reverse_face_flags(u, nu, kPosFirst ? first_low : second_low,
                                              kPosFirst ? first_high : second_high) |
                           reverse_face_flags(v, nv, kPosFirst ? second_low : first_low,
                                              kPosFirst ? second_high : first_high);
    const bool zeroed = (flags & kReverseZeroed) != 0u;
    const bool computed = flags == 0u;

    const float a_post = __ldg(adj_post + x);
    const float a_psi_pos = __ldg(adj_psi_pos_post + x);
    const float a_psi_neg = __ldg(adj_psi_neg_post + x);
    if (!computed) {
      adj_prev[x] = zeroed ? 0.0f : a_post;
      policy.store(x, policy.fill());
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
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const bool pos_face = line_end(u, nu);
    const bool neg_face = line_end(v, nv);
    const partner_samples h_pos =
        load_partner(h_pos_mid, pos_at, pos_step, pos_face, node_factor<kPos>(row_ip, inv_pos, u));
    const partner_samples h_neg =
        load_partner(h_neg_mid, neg_at, neg_step, neg_face, node_factor<kNeg>(row_in, inv_neg, v));
    const float bp = node_factor<kPos>(row_bp, b_pos, u), cp = node_factor<kPos>(row_cp, c_pos, u);
    const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, u);
    const float bn = node_factor<kNeg>(row_bn, b_neg, v), cn = node_factor<kNeg>(row_cn, c_neg, v);
    const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, v);
    const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
    const typename Policy::inputs pin = policy.load(x);
    const float d_pos = partner_difference(h_pos, pos_face);
    const float d_neg = partner_difference(h_neg, neg_face);

    const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
    const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
    const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

    const typename Policy::values pv = policy.evaluate(pin, a_post, curl_cpml);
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
  };

  if constexpr (!kRowForms) {
    if (t >= size[2]) return;
    node(t);
  } else {
    constexpr bool kZLine = kPos == 2 || kNeg == 2;
    const uint32_t rindex[3] = {ri, rj, 0u};
    // The row's class on the faces of x and y, and what it keeps of each difference, as masks
    // (all ones: kept); a lane is never an end node of a z line.
    const uint32_t row_flags =
        (kPos != 2
             ? reverse_row_face_flags(rindex[kPos], size[kPos], kPosFirst ? first_low : second_low,
                                      kPosFirst ? first_high : second_high)
             : 0u) |
        (kNeg != 2
             ? reverse_row_face_flags(rindex[kNeg], size[kNeg], kPosFirst ? second_low : first_low,
                                      kPosFirst ? second_high : first_high)
             : 0u);
    const uint32_t computed = lane_mask(row_flags == 0u);
    const uint32_t pass_keep = lane_mask((row_flags & kReverseZeroed) == 0u);
    const uint32_t pos_keep = lane_mask(kPos == 2 || !line_end(rindex[kPos], size[kPos]));
    const uint32_t neg_keep = lane_mask(kNeg == 2 || !line_end(rindex[kNeg], size[kNeg]));
    const uint32_t ps1 = static_cast<uint32_t>(pos_ny), ps2 = static_cast<uint32_t>(pos_nz);
    const uint32_t ns1 = static_cast<uint32_t>(neg_ny), ns2 = static_cast<uint32_t>(neg_nz);
    const int64_t row_x = (static_cast<int64_t>(ri) * size[1] + rj) * size[2];
    const int64_t pos_row = (static_cast<int64_t>(ri) * ps1 + rj) * ps2;
    const int64_t neg_row = (static_cast<int64_t>(ri) * ns1 + rj) * ns2;
    const int64_t pos_step =
        kPos == 0 ? static_cast<int64_t>(ps1) * ps2 : (kPos == 1 ? static_cast<int64_t>(ps2) : 1);
    const int64_t neg_step =
        kNeg == 0 ? static_cast<int64_t>(ns1) * ns2 : (kNeg == 1 ? static_cast<int64_t>(ns2) : 1);
    const float* __restrict__ const pos_upper =
        lane_samples(h_pos_mid, pos_row, adj_post + row_x, pos_keep);
    const float* __restrict__ const pos_lower =
        lane_samples(h_pos_mid, pos_row - pos_step, adj_post + row_x, pos_keep);
    const float* __restrict__ const neg_upper =
        lane_samples(h_neg_mid, neg_row, adj_post + row_x, neg_keep);
    const float* __restrict__ const neg_lower =
        lane_samples(h_neg_mid, neg_row - neg_step, adj_post + row_x, neg_keep);
    // Lane t of the row runs node t + 1 along a z line (below nz - 2 here), else node t; a row
    // outside the component has no lanes. One bound, formed without a branch: the row's lanes
    // end at it, and no test is left in them.
    const bool row_inside = (i < size[0]) & (j < size[1]);
    const uint32_t lanes = !kZLine ? size[2] : (size[2] >= 2 ? size[2] - 2 : 0u);
    const uint32_t start = blockIdx.x * kRowFormTargets;
    const uint32_t bound = (lanes - start) & lane_mask(row_inside & (start < lanes));
    // A lane writes through `out` and `pol`, its arguments: the row loop passes its own
    // restrict copies of them.
    const auto lane = [=](uint32_t k, const reverse_cpml_outputs& out,
                          const Policy& pol) __attribute__((always_inline)) {
      const int64_t x = row_x + k;
      const float a_post = __ldg(adj_post + x);
      const float a_psi_pos = __ldg(adj_psi_pos_post + x);
      const float a_psi_neg = __ldg(adj_psi_neg_post + x);
      const float ip = node_factor<kPos>(row_ip, inv_pos, k);
      const float in = node_factor<kNeg>(row_in, inv_neg, k);
      const float bp = node_factor<kPos>(row_bp, b_pos, k),
                  cp = node_factor<kPos>(row_cp, c_pos, k);
      const float kp = node_factor<kPos>(row_kp, inv_kappa_pos, k);
      const float bn = node_factor<kNeg>(row_bn, b_neg, k),
                  cn = node_factor<kNeg>(row_cn, c_neg, k);
      const float kn = node_factor<kNeg>(row_kn, inv_kappa_neg, k);
      const float p_pos = __ldg(psi_pos + x), p_neg = __ldg(psi_neg + x);
      const typename Policy::inputs pin = pol.load(x);
      const float d_pos = lane_keep((__ldg(pos_upper + k) - __ldg(pos_lower + k)) * ip, pos_keep);
      const float d_neg = lane_keep((__ldg(neg_upper + k) - __ldg(neg_lower + k)) * in, neg_keep);

      const float psi_pos_new = fmaf(d_pos, cp, bp * p_pos);
      const float psi_neg_new = fmaf(d_neg, cn, bn * p_neg);
      const float curl_cpml = fmaf(d_pos, kp, psi_pos_new) - fmaf(d_neg, kn, psi_neg_new);

      const typename Policy::values pv = pol.evaluate(pin, a_post, curl_cpml);
      const float adj_curl = a_post * pv.coef;
      const float adj_psi_pos_new = a_psi_pos + adj_curl;
      const float adj_psi_neg_new = a_psi_neg - adj_curl;
      // A held or zeroed row stores its pass-through values instead, chosen by the row's
      // mask: no branch is left in the lanes, whose loop may be too large for GCC to unswitch.
      out.adj_prev[x] = lane_either(pv.adj_prev, lane_keep(a_post, pass_keep), computed);
      pol.store(x, lane_either(pv, pol.fill(), computed));
      out.adj_psi_pos_prev[x] = lane_either(bp * adj_psi_pos_new, a_psi_pos, computed);
      out.adj_psi_neg_prev[x] = lane_either(bn * adj_psi_neg_new, a_psi_neg, computed);
      out.adj_d_pos[x] = lane_keep(fmaf(kp, adj_curl, cp * adj_psi_pos_new), pos_keep & computed);
      out.adj_d_neg[x] = lane_keep(cn * adj_psi_neg_new - kn * adj_curl, neg_keep & computed);
    };
    const reverse_cpml_outputs outputs{adj_prev, adj_psi_pos_prev, adj_psi_neg_prev, adj_d_pos,
                                       adj_d_neg};
    // Thread 0 runs every lane of its row as one loop (Note [Host vector lanes: kernel bodies],
    // 33, grid.h), then the z line's end nodes that fall in the row, each tested as the device
    // tests it; the block's other threads write nothing.
    if (threadIdx.x != 0) return;
    const uint32_t row_lanes = min(bound, kRowFormTargets);
    if (row_lanes != 0u) {
      const uint32_t first = kZLine ? start + 1 : start;
      reverse_cpml_row_run(lane, first, first + row_lanes, outputs, policy);
    }
    if (kZLine && row_inside) {
      const uint32_t end = min(start + kRowFormTargets, size[2]);
      for (uint32_t e = start + row_lanes; e < end; ++e) node(e + 1 < size[2] ? e + 1 : 0u);
    }
  }
}

// Face codes of a reverse CPML E step, named after the derivative axes of `component`.
transposed_faces component_faces(int32_t component, int64_t first_low, int64_t first_high,
                                 int64_t second_low, int64_t second_high) {
  const int axis = reverse_component_axis(component);
  return axis_faces(low_other_axis(axis), high_other_axis(axis), first_low, first_high, second_low,
                    second_high);
}

// Launches the reverse CPML E kernel of `component` with `policy` over a validated set of
// tensors, once no face code is one the step cannot transpose.
template <typename Policy>
void launch_reverse_electric_component_cpml_with_rule(int32_t component, const Policy& policy,
                                                      const reverse_cpml_tensors& t,
                                                      const transposed_faces& faces) {
  check_transposed_faces(faces);
  fdtd_device_guard guard(t.adj_prev.get_device_index());
  const int64_t nx = t.adj_prev.size(0), ny = t.adj_prev.size(1), nz = t.adj_prev.size(2);
  const int32_t pos_ny = i32(t.h_pos_mid.size(1));
  const int32_t pos_nz = i32(t.h_pos_mid.size(2));
  const int32_t neg_ny = i32(t.h_neg_mid.size(1));
  const int32_t neg_nz = i32(t.h_neg_mid.size(2));
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(nx, ny, nz);
  dispatch_axis(component, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<reverse_electric_component_cpml_kernel<kAxis, Policy>>(
        shape.grid, shape.block, 0, stream, i32(nx), i32(ny), i32(nz), pos_ny, pos_nz, neg_ny,
        neg_nz, out_f32(t.adj_prev), out_f32(t.adj_psi_pos_prev), out_f32(t.adj_psi_neg_prev),
        out_f32(t.adj_d_pos), out_f32(t.adj_d_neg), in_f32(t.adj_post), in_f32(t.adj_psi_pos_post),
        in_f32(t.adj_psi_neg_post), policy, in_f32(t.psi_pos), in_f32(t.psi_neg), in_f32(t.b_pos),
        in_f32(t.c_pos), in_f32(t.inv_kappa_pos), in_f32(t.b_neg), in_f32(t.c_neg),
        in_f32(t.inv_kappa_neg), in_f32(t.h_pos_mid), in_f32(t.h_neg_mid), in_f32(t.inv_pos),
        in_f32(t.inv_neg), i32(faces.codes[0]), i32(faces.codes[1]), i32(faces.codes[2]),
        i32(faces.codes[3]));
  });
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
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const LinearEpsGradPolicy policy{in_f32(decay), in_f32(curl), in_f32(eps), out_f32(grad_eps),
                                   0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_conductive(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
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
  check_matching_field(adj_prev, half_loss, "half");
  check_matching_field(adj_prev, e_prev, "e_prev");
  check_matching_field(adj_prev, eps, "eps");
  check_matching_field(adj_prev, psi_pos, "psi_pos");
  check_matching_field(adj_prev, psi_neg, "psi_neg");
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const ConductiveEpsGradPolicy policy{in_f32(decay),     in_f32(curl), in_f32(half_loss),
                                       in_f32(e_prev),    in_f32(eps),  f32(dt),
                                       out_f32(grad_eps), 0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
}

void launch_reverse_electric_component_cpml_kerr(
    int component, torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor grad_chi3, torch::stable::Tensor g_fsq,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& chi3,
    const torch::stable::Tensor& fsq, double dt, double eps0, const torch::stable::Tensor& psi_pos,
    const torch::stable::Tensor& psi_neg, const torch::stable::Tensor& b_pos,
    const torch::stable::Tensor& c_pos, const torch::stable::Tensor& inv_kappa_pos,
    const torch::stable::Tensor& b_neg, const torch::stable::Tensor& c_neg,
    const torch::stable::Tensor& inv_kappa_neg, const torch::stable::Tensor& h_pos_mid,
    const torch::stable::Tensor& h_neg_mid, const torch::stable::Tensor& inv_pos,
    const torch::stable::Tensor& inv_neg, int64_t first_low_mode, int64_t first_high_mode,
    int64_t second_low_mode, int64_t second_high_mode) {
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
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_vectors_and_partners(t);
  check_reverse_cpml_coverage(t, component);
  const KerrEpsGradPolicy policy{
      in_f32(decay),     in_f32(eps),        in_f32(chi3),   in_f32(fsq), f32(dt), f32(eps0),
      out_f32(grad_eps), out_f32(grad_chi3), out_f32(g_fsq), 0.0f,        0.0f,    0.0f};
  launch_reverse_electric_component_cpml_with_rule(
      component, policy, t,
      component_faces(component, first_low_mode, first_high_mode, second_low_mode,
                      second_high_mode));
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
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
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
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hz_mid, hy_mid, inv_dy, inv_dz,
      y_low_mode, y_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ey_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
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
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
      b_pos, c_pos, inv_kappa_pos, b_neg, c_neg, inv_kappa_neg, hx_mid, hz_mid, inv_dz, inv_dx,
      x_low_mode, x_high_mode, z_low_mode, z_high_mode);
}

void reverse_electric_component_ez_cpml_conductive_cuda(
    torch::stable::Tensor adj_prev, torch::stable::Tensor grad_eps,
    torch::stable::Tensor adj_psi_pos_prev, torch::stable::Tensor adj_psi_neg_prev,
    torch::stable::Tensor adj_d_pos, torch::stable::Tensor adj_d_neg,
    const torch::stable::Tensor& adj_post, const torch::stable::Tensor& adj_psi_pos_post,
    const torch::stable::Tensor& adj_psi_neg_post, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& half_loss,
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
      adj_psi_pos_post, adj_psi_neg_post, decay, curl, half_loss, e_prev, eps, dt, psi_pos, psi_neg,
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
  const int32_t selected = i32(component);
  const reverse_cpml_tensors t{adj_prev,
                               adj_psi_pos_prev,
                               adj_psi_neg_prev,
                               adj_d_pos,
                               adj_d_neg,
                               adj_post,
                               adj_psi_pos_post,
                               adj_psi_neg_post,
                               psi_pos,
                               psi_neg,
                               b_pos,
                               c_pos,
                               inv_kappa_pos,
                               b_neg,
                               c_neg,
                               inv_kappa_neg,
                               h_pos_mid,
                               h_neg_mid,
                               inv_pos,
                               inv_neg};
  check_reverse_cpml_coverage(t, selected);
  const NonlinearEpsGradPolicy policy{in_f32(e_prev),
                                      in_f32(external_decay),
                                      in_f32(eps),
                                      in_f32(chi2),
                                      in_f32(chi3),
                                      in_f32(tpa),
                                      in_f32(sigma_static),
                                      in_f32(fsq),
                                      f32(dt),
                                      f32(eps0),
                                      out_f32(grad_eps),
                                      out_f32(grad_chi2),
                                      out_f32(grad_chi3),
                                      out_f32(grad_tpa),
                                      out_f32(g_fsq),
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f,
                                      0.0f};
  const transposed_faces faces{{low_mode_a, high_mode_a, low_mode_b, high_mode_b},
                               {"low_mode_a", "high_mode_a", "low_mode_b", "high_mode_b"}};
  launch_reverse_electric_component_cpml_with_rule(selected, policy, t, faces);
}

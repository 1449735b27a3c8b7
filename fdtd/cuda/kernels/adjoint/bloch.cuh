// Family file of adjoint.cu: the Bloch curl transposes. adjoint.cu includes it after its launch
// shapes, input checkers and shared device helpers, which it uses; it includes nothing itself. The
// E-to-H launchers, which hold checks of their own, are in adjoint.cu, after the include: a check's
// message names the file the check is written in.

// ---------------------------------------------------------------------------------------
// Bloch curl transposes: reverse_electric_adjoint_to_h{x,y,z}_bloch,
// reverse_magnetic_adjoint_to_e{x,y,z}_bloch
// ---------------------------------------------------------------------------------------

namespace {

// p * z and conj(p) * z for a phase pair p = (c, s).
__device__ __forceinline__ Complex32 phase_times(float c, float s, Complex32 z) {
  return {c * z.re - s * z.im, fmaf(s, z.re, c * z.im)};
}

__device__ __forceinline__ Complex32 conj_phase_times(float c, float s, Complex32 z) {
  return {fmaf(c, z.re, s * z.im), c * z.im - s * z.re};
}

// S = fma(x, y, S) per half, y real.
__device__ __forceinline__ void fused_add(Complex32& sum, Complex32 x, float y) {
  sum.re = fmaf(x.re, y, sum.re);
  sum.im = fmaf(x.im, y, sum.im);
}

__device__ __forceinline__ void fused_sub(Complex32& sum, Complex32 x, float y) {
  sum.re = fmaf(-x.re, y, sum.re);
  sum.im = fmaf(-x.im, y, sum.im);
}

// The curl-scaled adjoint of an E partner at index q along Axis, with the curl coefficient
// negated first when `negate` is set.
template <int Axis>
__device__ __forceinline__ Complex32 scaled_partner(const Shape3D& ps, int32_t (&x)[3], int32_t q,
                                                    bool negate, const float* __restrict__ re,
                                                    const float* __restrict__ im,
                                                    const float* __restrict__ curl) {
  const int32_t saved = x[Axis];
  x[Axis] = q;
  const uint64_t e = element_at(ps, x);
  x[Axis] = saved;
  const float w = negate ? -curl[e] : curl[e];
  return {w * re[e], w * im[e]};
}

// One scaled partner sample added to a partner sum with the sign of its side: the arithmetic of
// both forms (the node form's tested samples, the host's row runs), so that they give the same
// bits.
__device__ __forceinline__ void bloch_partner_add(Complex32& sum, bool positive, Complex32 a,
                                                  float inv) {
  positive ? fused_add(sum, a, inv) : fused_sub(sum, a, inv);
}

// One E partner's share of the Bloch E-to-H transpose at the H element x, including the
// conjugate-phase images of the wrapped ghost H values.
template <int Axis>
__device__ __forceinline__ Complex32
bloch_partner_sum(bool positive, const Shape3D& ps, int32_t (&x)[3], const float* __restrict__ re,
                  const float* __restrict__ im, const float* __restrict__ curl,
                  const float* __restrict__ inv, float pc, float psn) {
  const int32_t m = x[Axis];
  const int32_t n = ps.n[Axis];
  Complex32 sum{0.0f, 0.0f};
  if (m >= 1) {
    bloch_partner_add(sum, positive, scaled_partner<Axis>(ps, x, m, false, re, im, curl), inv[m]);
  }
  if (m + 1 <= n - 2) {
    bloch_partner_add(sum, !positive, scaled_partner<Axis>(ps, x, m + 1, false, re, im, curl),
                      inv[m + 1]);
  }
  if (m == 0) {
    bloch_partner_add(sum, positive, scaled_partner<Axis>(ps, x, 0, false, re, im, curl), inv[0]);
    const Complex32 last = scaled_partner<Axis>(ps, x, n - 1, !positive, re, im, curl);
    const Complex32 z = conj_phase_times(pc, psn, last);
    sum.re = fmaf(inv[n - 1], z.re, sum.re);
    sum.im = fmaf(inv[n - 1], z.im, sum.im);
  }
  if (m == n - 2) {
    const Complex32 first = scaled_partner<Axis>(ps, x, 0, !positive, re, im, curl);
    fused_sub(sum, phase_times(pc, psn, first), inv[0]);
    bloch_partner_add(sum, !positive, scaled_partner<Axis>(ps, x, n - 1, false, re, im, curl),
                      inv[n - 1]);
  }
  return sum;
}

// The Bloch E-to-H transpose of H component C at node x, inside the component: the device's
// nodes, and the nodes of a host row outside its row run.
template <int C>
__device__ __forceinline__ void bloch_electric_to_h_node(
    const Shape3D& hs, const Shape3D& fs, const Shape3D& ss, int32_t (&x)[3], float* adj_h_mid_re,
    float* adj_h_mid_im, const float* __restrict__ adj_h_post_re,
    const float* __restrict__ adj_h_post_im, const float* __restrict__ first_re,
    const float* __restrict__ first_im, const float* __restrict__ second_re,
    const float* __restrict__ second_im, const float* __restrict__ first_curl,
    const float* __restrict__ second_curl, float first_cos, float first_sin, float second_cos,
    float second_sin, const float* __restrict__ inv_first, const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  const uint64_t h = element_at(hs, x);
  const Complex32 s1 = bloch_partner_sum<kSecond>(kFirstPositive, fs, x, first_re, first_im,
                                                  first_curl, inv_second, second_cos, second_sin);
  const Complex32 s2 = bloch_partner_sum<kFirst>(!kFirstPositive, ss, x, second_re, second_im,
                                                 second_curl, inv_first, first_cos, first_sin);
  adj_h_mid_re[h] = (adj_h_post_re[h] + s1.re) + s2.re;
  adj_h_mid_im[h] = (adj_h_post_im[h] + s1.im) + s2.im;
}

// One E partner of a host row run (kRowForms) of the Bloch E-to-H transpose: its samples at m
// and m + 1 along Axis for the nodes with 1 <= m <= n - 3, where neither is a wrapped ghost and
// bloch_partner_sum adds just these two. Along z, m is the lane's index; along x or y it is the
// row's, taken once per row with its spacing entries, and a row at either end (`interior`
// false) runs the node form. The partner has the H component's sizes but one more along Axis
// (the launchers' stencil checks), so both sample rows lie inside it.
template <int Axis>
struct BlochElectricRowPair {
  const float* __restrict__ re = nullptr;
  const float* __restrict__ im = nullptr;
  const float* __restrict__ curl = nullptr;
  const float* __restrict__ up_re = nullptr;
  const float* __restrict__ up_im = nullptr;
  const float* __restrict__ up_curl = nullptr;
  const float* __restrict__ inv = nullptr;
  float inv_lower = 0.0f;
  float inv_upper = 0.0f;
  int64_t n = 0;
  bool interior = true;

  __device__ __forceinline__ BlochElectricRowPair(const Shape3D& ps, uint32_t i, uint32_t j,
                                                  const float* re_p, const float* im_p,
                                                  const float* curl_p, const float* inv_p) {
    n = ps.n[Axis];
    const int64_t row = (static_cast<int64_t>(i) * ps.n[1] + j) * ps.n[2];
    const int64_t step = Axis == 2   ? 1
                         : Axis == 1 ? ps.n[2]
                                     : static_cast<int64_t>(ps.n[1]) * ps.n[2];
    re = re_p + row;
    im = im_p + row;
    curl = curl_p + row;
    up_re = re + step;
    up_im = im + step;
    up_curl = curl + step;
    inv = inv_p;
    if (Axis != 2) {
      const int64_t m = Axis == 0 ? i : j;
      interior = m >= 1 && m + 1 <= n - 2;
      if (interior) {
        inv_lower = __ldg(inv_p + m);
        inv_upper = __ldg(inv_p + m + 1);
      }
    }
  }

  // Narrows the lanes [row_lo, row_hi) of a row to the nodes whose m is interior.
  __device__ __forceinline__ void narrow(int64_t& row_lo, int64_t& row_hi) const {
    if (Axis == 2) {
      row_lo = row_lo > 1 ? row_lo : 1;
      row_hi = row_hi < n - 2 ? row_hi : n - 2;
    } else if (!interior) {
      row_hi = row_lo;
    }
  }

  // bloch_partner_sum at lane k of an interior node.
  __device__ __forceinline__ Complex32 sum(bool positive, uint32_t k) const {
    const float w_lower = __ldg(curl + k);
    const float w_upper = __ldg(up_curl + k);
    const Complex32 lower{w_lower * __ldg(re + k), w_lower * __ldg(im + k)};
    const Complex32 upper{w_upper * __ldg(up_re + k), w_upper * __ldg(up_im + k)};
    Complex32 s{0.0f, 0.0f};
    bloch_partner_add(s, positive, lower, Axis == 2 ? __ldg(inv + k) : inv_lower);
    bloch_partner_add(s, !positive, upper, Axis == 2 ? __ldg(inv + k + 1) : inv_upper);
    return s;
  }
};

// The two halves the Bloch E-to-H transpose writes, for the host row runs' lanes.
struct bloch_electric_to_h_outputs {
  float* __restrict__ re;
  float* __restrict__ im;
};

// The device runs a node per thread (and FDTD_HOST_NODE_FORMS on the host). The host build
// (kRowForms) has thread 0 of each block (row_run_shape) run a row of kRowFormTargets nodes
// along z: the nodes where neither partner wraps (BlochElectricRowPair) as a row run
// (reverse_cpml_row_run), and the others (a z line's ends, where the wrap along z applies, and
// the whole of a row at either end along x or y) in the node form, on the same thread. Each
// node runs the same operations in the same order in either.
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_to_h_bloch_kernel(
    Shape3D hs, Shape3D fs, Shape3D ss, float* adj_h_mid_re, float* adj_h_mid_im,
    const float* __restrict__ adj_h_post_re, const float* __restrict__ adj_h_post_im,
    const float* __restrict__ first_re, const float* __restrict__ first_im,
    const float* __restrict__ second_re, const float* __restrict__ second_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  if constexpr (kRowForms) {
    const host_row r = host_row_of(hs);
    if (!r.taken) return;
    const uint32_t start = r.start, end = r.end;
    const int64_t row = r.row;
    const float* const post_re = adj_h_post_re + row;
    const float* const post_im = adj_h_post_im + row;
    const BlochElectricRowPair<kSecond> p1(fs, r.i, r.j, first_re, first_im, first_curl,
                                           inv_second);
    const BlochElectricRowPair<kFirst> p2(ss, r.i, r.j, second_re, second_im, second_curl,
                                          inv_first);
    int64_t lo = start, hi = end;
    p1.narrow(lo, hi);
    p2.narrow(lo, hi);
    const uint32_t lanes_begin = static_cast<uint32_t>(lo);
    const uint32_t lanes_end = static_cast<uint32_t>(hi > lo ? hi : lo);
    // A lane writes through `out`, its argument: the row run passes its own restrict copy.
    const auto lane = [=](uint32_t k, const bloch_electric_to_h_outputs& out)
                          __attribute__((always_inline)) {
                            const Complex32 s1 = p1.sum(kFirstPositive, k);
                            const Complex32 s2 = p2.sum(!kFirstPositive, k);
                            out.re[row + k] = (__ldg(post_re + k) + s1.re) + s2.re;
                            out.im[row + k] = (__ldg(post_im + k) + s1.im) + s2.im;
                          };
    int32_t x[3] = {static_cast<int32_t>(r.i), static_cast<int32_t>(r.j), 0};
    const auto node = [&](uint32_t k) __attribute__((always_inline)) {
      x[2] = static_cast<int32_t>(k);
      bloch_electric_to_h_node<C>(hs, fs, ss, x, adj_h_mid_re, adj_h_mid_im, adj_h_post_re,
                                  adj_h_post_im, first_re, first_im, second_re, second_im,
                                  first_curl, second_curl, first_cos, first_sin, second_cos,
                                  second_sin, inv_first, inv_second);
    };
    for (uint32_t k = start; k < lanes_begin; ++k) node(k);
    if (lanes_begin < lanes_end) {
      reverse_cpml_row_run(lane, lanes_begin, lanes_end,
                           bloch_electric_to_h_outputs{adj_h_mid_re, adj_h_mid_im});
    }
    for (uint32_t k = lanes_end; k < end; ++k) node(k);
  } else {
    int32_t x[3];
    thread_node(x);
    if (outside_unsigned(hs, x)) return;
    bloch_electric_to_h_node<C>(hs, fs, ss, x, adj_h_mid_re, adj_h_mid_im, adj_h_post_re,
                                adj_h_post_im, first_re, first_im, second_re, second_im, first_curl,
                                second_curl, first_cos, first_sin, second_cos, second_sin,
                                inv_first, inv_second);
  }
}

// Argument names of the Bloch E-to-H transpose of each H component, in schema order.
struct bloch_electric_to_h_names {
  const char* mid_real;
  const char* mid_imag;
  const char* post_real;
  const char* post_imag;
  const char* first_real;
  const char* first_imag;
  const char* second_real;
  const char* second_imag;
  const char* first_curl;
  const char* second_curl;
};

constexpr bloch_electric_to_h_names kBlochElectricToHNames[3] = {
    {"adj_hx_mid_real", "adj_hx_mid_imag", "adj_hx_post_real", "adj_hx_post_imag",
     "adj_ey_post_real", "adj_ey_post_imag", "adj_ez_post_real", "adj_ez_post_imag", "ey_curl",
     "ez_curl"},
    {"adj_hy_mid_real", "adj_hy_mid_imag", "adj_hy_post_real", "adj_hy_post_imag",
     "adj_ex_post_real", "adj_ex_post_imag", "adj_ez_post_real", "adj_ez_post_imag", "ex_curl",
     "ez_curl"},
    {"adj_hz_mid_real", "adj_hz_mid_imag", "adj_hz_post_real", "adj_hz_post_imag",
     "adj_ex_post_real", "adj_ex_post_imag", "adj_ey_post_real", "adj_ey_post_imag", "ex_curl",
     "ey_curl"},
};

// Tensor checks of the Bloch E-to-H transpose before its stencil tests.
void check_bloch_electric_to_h_groups(
    const torch::stable::Tensor& mid_re, const torch::stable::Tensor& mid_im,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& first_re, const torch::stable::Tensor& first_im,
    const torch::stable::Tensor& second_re, const torch::stable::Tensor& second_im,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const bloch_electric_to_h_names& names) {
  check_field(mid_re, names.mid_real);
  check_matching_field(mid_re, mid_im, names.mid_imag);
  check_matching_field(mid_re, post_re, names.post_real);
  check_matching_field(mid_re, post_im, names.post_imag);
  check_field(first_re, names.first_real);
  check_matching_field(first_re, first_im, names.first_imag);
  check_matching_field(first_re, first_curl, names.first_curl);
  check_field(second_re, names.second_real);
  check_matching_field(second_re, second_im, names.second_imag);
  check_matching_field(second_re, second_curl, names.second_curl);
}

// Whether `partner` has the sizes of `h` with one more along `axis`.
bool bloch_stencil_matches(const torch::stable::Tensor& h, const torch::stable::Tensor& partner,
                           int axis) {
  for (int a = 0; a < 3; ++a) {
    if (partner.size(a) != h.size(a) + (a == axis ? 1 : 0)) return false;
  }
  return true;
}

template <int C>
void launch_reverse_electric_to_h_bloch(
    torch::stable::Tensor mid_re, torch::stable::Tensor mid_im,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& first_re, const torch::stable::Tensor& first_im,
    const torch::stable::Tensor& second_re, const torch::stable::Tensor& second_im,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    double first_cos, double first_sin, double second_cos, double second_sin,
    const torch::stable::Tensor& inv_first, const torch::stable::Tensor& inv_second) {
  fdtd_device_guard guard(mid_re.get_device_index());
  const Shape3D hs = shape3d_of(mid_re);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(mid_re.size(0), mid_re.size(1), mid_re.size(2));
  // The first partner wraps along the higher axis, the second along the lower one.
  launch_kernel<reverse_electric_to_h_bloch_kernel<C>>(
      shape.grid, shape.block, 0, stream, hs, shape3d_of(first_re), shape3d_of(second_re),
      out_f32(mid_re), out_f32(mid_im), in_f32(post_re), in_f32(post_im), in_f32(first_re),
      in_f32(first_im), in_f32(second_re), in_f32(second_im), in_f32(first_curl),
      in_f32(second_curl), f32(first_cos), f32(first_sin), f32(second_cos), f32(second_sin),
      in_f32(inv_first), in_f32(inv_second));
}

// Bloch difference of a partner along Axis at E index m: the ghost samples wrap with the
// phase pair. A partner too small for the node contributes a zero difference.
template <int Axis>
__device__ __forceinline__ Complex32 bloch_magnetic_difference(const Shape3D& ps, int32_t (&x)[3],
                                                               const float* __restrict__ re,
                                                               const float* __restrict__ im,
                                                               float pc, float psn) {
  const int32_t m = x[Axis];
  const int32_t n = ps.n[Axis];
  const int32_t saved = m;
  x[Axis] = 0;
  const bool usable = n >= 1 && m <= n && inside(ps, x);
  if (!usable) {
    x[Axis] = saved;
    return {0.0f, 0.0f};
  }
  auto load = [&](int32_t q) {
    x[Axis] = q;
    const uint64_t e = element_at(ps, x);
    return Complex32{re[e], im[e]};
  };
  Complex32 d;
  if (m == 0) {
    const Complex32 first = load(0);
    const Complex32 ghost = conj_phase_times(pc, psn, load(n - 1));
    d = {first.re - ghost.re, first.im - ghost.im};
  } else if (m == n) {
    const Complex32 ghost = phase_times(pc, psn, load(0));
    const Complex32 last = load(n - 1);
    d = {ghost.re - last.re, ghost.im - last.im};
  } else {
    const Complex32 upper = load(m);
    const Complex32 lower = load(m - 1);
    d = {upper.re - lower.re, upper.im - lower.im};
  }
  x[Axis] = saved;
  return d;
}

// The prior-value adjoint (before its H-update terms) and the eps gradient of an E node of
// component C from the Bloch differences of its two H partners, its spacing entries and its own
// tensors: the arithmetic of both forms, so that they give the same bits.
struct bloch_magnetic_to_e_values {
  float acc_re;
  float acc_im;
  float grad;
};

template <int C>
__device__ __forceinline__ bloch_magnetic_to_e_values
bloch_magnetic_to_e_computed(Complex32 d1, Complex32 d2, float inv_second_m, float inv_first_m,
                             float post_re, float post_im, float decay, float curl, float eps) {
  constexpr bool kFirstPositive = curl_first_positive(C);
  const Complex32 t1{inv_second_m * d1.re, inv_second_m * d1.im};
  const Complex32 t2{inv_first_m * d2.re, inv_first_m * d2.im};
  const Complex32 curl_h = kFirstPositive ? Complex32{t2.re - t1.re, t2.im - t1.im}
                                          : Complex32{t1.re - t2.re, t1.im - t2.im};
  return {post_re * decay, post_im * decay,
          (fmaf(post_re, curl_h.re, post_im * curl_h.im) * (-curl)) / eps};
}

// The Bloch H-to-E transpose of E component C at node x, inside the component: the device's
// nodes, and the nodes of a host row outside its row run.
template <int C>
__device__ __forceinline__ void bloch_magnetic_to_e_node(
    const Shape3D& es, const Shape3D& fs, const Shape3D& ss, int32_t (&x)[3], float* adj_e_prev_re,
    float* adj_e_prev_im, float* grad_eps, const float* __restrict__ adj_e_post_re,
    const float* __restrict__ adj_e_post_im, const float* __restrict__ adj_first_re,
    const float* __restrict__ adj_first_im, const float* __restrict__ adj_second_re,
    const float* __restrict__ adj_second_im, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid_re, const float* __restrict__ first_mid_im,
    const float* __restrict__ second_mid_re, const float* __restrict__ second_mid_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first_e,
    const float* __restrict__ inv_second_e, const float* __restrict__ inv_first_h,
    const float* __restrict__ inv_second_h) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  const uint64_t e = element_at(es, x);
  const Complex32 d1 =
      bloch_magnetic_difference<kSecond>(fs, x, first_mid_re, first_mid_im, second_cos, second_sin);
  const Complex32 d2 =
      bloch_magnetic_difference<kFirst>(ss, x, second_mid_re, second_mid_im, first_cos, first_sin);
  const bloch_magnetic_to_e_values v = bloch_magnetic_to_e_computed<C>(
      d1, d2, inv_second_e[x[kSecond]], inv_first_e[x[kFirst]], adj_e_post_re[e], adj_e_post_im[e],
      decay[e], curl[e], eps[e]);
  float acc_re = v.acc_re;
  float acc_im = v.acc_im;
  add_magnetic_update_terms<C>(acc_re, x, fs, ss, adj_first_re, adj_second_re, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  add_magnetic_update_terms<C>(acc_im, x, fs, ss, adj_first_im, adj_second_im, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  adj_e_prev_re[e] = acc_re;
  adj_e_prev_im[e] = acc_im;
  grad_eps[e] = v.grad;
}

// Whether a host row of the Bloch H-to-E transpose has its partner's difference along x or y
// (Axis) at a wrapped end, m == 0 or m == n, for every node of the row: such a row runs the
// node form. Along z the ends are the lanes' own (the row run starts at lane 1 and its samples
// bound it below n).
template <int Axis>
__device__ __forceinline__ bool bloch_wrapped_row(const Shape3D& ps, uint32_t i, uint32_t j) {
  if (Axis == 2) return false;
  const uint32_t m = Axis == 0 ? i : j;
  return m == 0u || m == static_cast<uint32_t>(ps.n[Axis]);
}

// The two halves and the gradient the Bloch H-to-E transpose writes, for the host row runs'
// lanes.
struct bloch_magnetic_to_e_outputs {
  float* __restrict__ re;
  float* __restrict__ im;
  float* __restrict__ grad_eps;
};

// The device runs a node per thread (and FDTD_HOST_NODE_FORMS on the host). The host build
// (kRowForms) has thread 0 of each block (row_run_shape) run a row of kRowFormTargets nodes
// along z: the nodes whose differences need no wrapped ghost as a row run
// (reverse_cpml_row_run), each sample kept or dropped by a row-invariant mask as in the
// standard transpose (MagneticRowSample, whose samples of the half-step H are the differences'
// own), and the others (a z line's ends m == 0 and m == n, nodes past a short partner, and the
// whole of a row at m == 0 or m == n along x or y) in the node form, on the same thread. Each
// node runs the same operations in the same order in either.
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_magnetic_to_e_bloch_kernel(
    Shape3D es, Shape3D fs, Shape3D ss, float* adj_e_prev_re, float* adj_e_prev_im, float* grad_eps,
    const float* __restrict__ adj_e_post_re, const float* __restrict__ adj_e_post_im,
    const float* __restrict__ adj_first_re, const float* __restrict__ adj_first_im,
    const float* __restrict__ adj_second_re, const float* __restrict__ adj_second_im,
    const float* __restrict__ decay, const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid_re, const float* __restrict__ first_mid_im,
    const float* __restrict__ second_mid_re, const float* __restrict__ second_mid_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first_e,
    const float* __restrict__ inv_second_e, const float* __restrict__ inv_first_h,
    const float* __restrict__ inv_second_h) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  if constexpr (kRowForms) {
    const host_row r = host_row_of(es);
    if (!r.taken) return;
    const uint32_t i = r.i, j = r.j, start = r.start, end = r.end;
    const int64_t row = r.row;
    const float* const post_re = adj_e_post_re + row;
    const float* const post_im = adj_e_post_im + row;
    const float* const readable = post_re;
    const MagneticRowSample<-1, kSecond> first_upper_re(fs, i, j, readable, first_mid_re,
                                                        adj_first_re, first_curl, inv_second_h);
    const MagneticRowSample<kSecond, kSecond> first_lower_re(
        fs, i, j, readable, first_mid_re, adj_first_re, first_curl, inv_second_h);
    const MagneticRowSample<-1, kSecond> first_upper_im(fs, i, j, readable, first_mid_im,
                                                        adj_first_im, first_curl, inv_second_h);
    const MagneticRowSample<kSecond, kSecond> first_lower_im(
        fs, i, j, readable, first_mid_im, adj_first_im, first_curl, inv_second_h);
    const MagneticRowSample<-1, kFirst> second_upper_re(ss, i, j, readable, second_mid_re,
                                                        adj_second_re, second_curl, inv_first_h);
    const MagneticRowSample<kFirst, kFirst> second_lower_re(
        ss, i, j, readable, second_mid_re, adj_second_re, second_curl, inv_first_h);
    const MagneticRowSample<-1, kFirst> second_upper_im(ss, i, j, readable, second_mid_im,
                                                        adj_second_im, second_curl, inv_first_h);
    const MagneticRowSample<kFirst, kFirst> second_lower_im(
        ss, i, j, readable, second_mid_im, adj_second_im, second_curl, inv_first_h);
    // A difference whose sample rows lie outside their partner is zero (a partner too small).
    const uint32_t first_keep = first_upper_re.keep & first_lower_re.keep;
    const uint32_t second_keep = second_upper_re.keep & second_lower_re.keep;
    const float row_inv_first_e = __ldg(inv_first_e + (kFirst == 0 ? i : j));
    const float row_inv_second_e = kSecond == 2 ? 0.0f : __ldg(inv_second_e + j);
    // A z line's first node wraps along z (C != 2); its last ones fall to the samples' bounds.
    int64_t lo = C != 2 && start == 0 ? 1 : start;
    int64_t hi = end;
    first_upper_re.narrow(hi);
    first_lower_re.narrow(hi);
    second_upper_re.narrow(hi);
    second_lower_re.narrow(hi);
    if (bloch_wrapped_row<kSecond>(fs, i, j) || bloch_wrapped_row<kFirst>(ss, i, j)) hi = lo;
    const uint32_t lanes_begin = static_cast<uint32_t>(lo);
    const uint32_t lanes_end = static_cast<uint32_t>(hi > lo ? hi : lo);
    // A lane writes through `out`, its argument: the row run passes its own restrict copy.
    const auto lane = [=](uint32_t k,
                          const bloch_magnetic_to_e_outputs& out) __attribute__((always_inline)) {
      const int64_t e = row + k;
      const Complex32 d1{
          lane_keep(first_upper_re.sample(k) - first_lower_re.sample(k), first_keep),
          lane_keep(first_upper_im.sample(k) - first_lower_im.sample(k), first_keep)};
      const Complex32 d2{
          lane_keep(second_upper_re.sample(k) - second_lower_re.sample(k), second_keep),
          lane_keep(second_upper_im.sample(k) - second_lower_im.sample(k), second_keep)};
      const float inv_second_k = kSecond == 2 ? __ldg(inv_second_e + k) : row_inv_second_e;
      const bloch_magnetic_to_e_values v = bloch_magnetic_to_e_computed<C>(
          d1, d2, inv_second_k, row_inv_first_e, __ldg(post_re + k), __ldg(post_im + k),
          __ldg(decay + e), __ldg(curl + e), __ldg(eps + e));
      float acc_re = v.acc_re;
      acc_re = first_upper_re.add(acc_re, kFirstPositive, k);
      acc_re = first_lower_re.add(acc_re, !kFirstPositive, k);
      acc_re = second_upper_re.add(acc_re, !kFirstPositive, k);
      acc_re = second_lower_re.add(acc_re, kFirstPositive, k);
      float acc_im = v.acc_im;
      acc_im = first_upper_im.add(acc_im, kFirstPositive, k);
      acc_im = first_lower_im.add(acc_im, !kFirstPositive, k);
      acc_im = second_upper_im.add(acc_im, !kFirstPositive, k);
      acc_im = second_lower_im.add(acc_im, kFirstPositive, k);
      out.re[e] = acc_re;
      out.im[e] = acc_im;
      out.grad_eps[e] = v.grad;
    };
    int32_t x[3] = {static_cast<int32_t>(i), static_cast<int32_t>(j), 0};
    const auto node = [&](uint32_t k) __attribute__((always_inline)) {
      x[2] = static_cast<int32_t>(k);
      bloch_magnetic_to_e_node<C>(
          es, fs, ss, x, adj_e_prev_re, adj_e_prev_im, grad_eps, adj_e_post_re, adj_e_post_im,
          adj_first_re, adj_first_im, adj_second_re, adj_second_im, decay, curl, eps, first_mid_re,
          first_mid_im, second_mid_re, second_mid_im, first_curl, second_curl, first_cos, first_sin,
          second_cos, second_sin, inv_first_e, inv_second_e, inv_first_h, inv_second_h);
    };
    for (uint32_t k = start; k < lanes_begin; ++k) node(k);
    if (lanes_begin < lanes_end) {
      reverse_cpml_row_run(lane, lanes_begin, lanes_end,
                           bloch_magnetic_to_e_outputs{adj_e_prev_re, adj_e_prev_im, grad_eps});
    }
    for (uint32_t k = lanes_end; k < end; ++k) node(k);
  } else {
    int32_t x[3];
    thread_node(x);
    if (outside_unsigned(es, x)) return;
    bloch_magnetic_to_e_node<C>(
        es, fs, ss, x, adj_e_prev_re, adj_e_prev_im, grad_eps, adj_e_post_re, adj_e_post_im,
        adj_first_re, adj_first_im, adj_second_re, adj_second_im, decay, curl, eps, first_mid_re,
        first_mid_im, second_mid_re, second_mid_im, first_curl, second_curl, first_cos, first_sin,
        second_cos, second_sin, inv_first_e, inv_second_e, inv_first_h, inv_second_h);
  }
}

// Argument names of the Bloch H-to-E transpose of each E component, in schema order (the
// phase scalars have none).
struct bloch_magnetic_to_e_names {
  const char* prev_real;
  const char* prev_imag;
  const char* grad_eps;
  const char* post_real;
  const char* post_imag;
  const char* adj_first_real;
  const char* adj_first_imag;
  const char* adj_second_real;
  const char* adj_second_imag;
  const char* decay;
  const char* curl;
  const char* eps;
  const char* first_real;
  const char* first_imag;
  const char* second_real;
  const char* second_imag;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first_e;
  const char* inv_second_e;
  const char* inv_first_h;
  const char* inv_second_h;
};

constexpr bloch_magnetic_to_e_names kBlochMagneticToENames[3] = {
    {"adj_ex_prev_real", "adj_ex_prev_imag", "grad_eps_ex",     "adj_ex_post_real",
     "adj_ex_post_imag", "adj_hy_mid_real",  "adj_hy_mid_imag", "adj_hz_mid_real",
     "adj_hz_mid_imag",  "ex_decay",         "ex_curl",         "eps_ex",
     "hy_mid_real",      "hy_mid_imag",      "hz_mid_real",     "hz_mid_imag",
     "hy_curl",          "hz_curl",          "inv_dy_e",        "inv_dz_e",
     "inv_dy_h",         "inv_dz_h"},
    {"adj_ey_prev_real", "adj_ey_prev_imag", "grad_eps_ey",     "adj_ey_post_real",
     "adj_ey_post_imag", "adj_hx_mid_real",  "adj_hx_mid_imag", "adj_hz_mid_real",
     "adj_hz_mid_imag",  "ey_decay",         "ey_curl",         "eps_ey",
     "hx_mid_real",      "hx_mid_imag",      "hz_mid_real",     "hz_mid_imag",
     "hx_curl",          "hz_curl",          "inv_dx_e",        "inv_dz_e",
     "inv_dx_h",         "inv_dz_h"},
    {"adj_ez_prev_real", "adj_ez_prev_imag", "grad_eps_ez",     "adj_ez_post_real",
     "adj_ez_post_imag", "adj_hx_mid_real",  "adj_hx_mid_imag", "adj_hy_mid_real",
     "adj_hy_mid_imag",  "ez_decay",         "ez_curl",         "eps_ez",
     "hx_mid_real",      "hx_mid_imag",      "hy_mid_real",     "hy_mid_imag",
     "hx_curl",          "hy_curl",          "inv_dx_e",        "inv_dy_e",
     "inv_dx_h",         "inv_dy_h"},
};

template <int C>
void launch_reverse_magnetic_to_e_bloch(
    torch::stable::Tensor prev_re, torch::stable::Tensor prev_im, torch::stable::Tensor grad_eps,
    const torch::stable::Tensor& post_re, const torch::stable::Tensor& post_im,
    const torch::stable::Tensor& adj_first_re, const torch::stable::Tensor& adj_first_im,
    const torch::stable::Tensor& adj_second_re, const torch::stable::Tensor& adj_second_im,
    const torch::stable::Tensor& decay, const torch::stable::Tensor& curl,
    const torch::stable::Tensor& eps, const torch::stable::Tensor& first_re,
    const torch::stable::Tensor& first_im, const torch::stable::Tensor& second_re,
    const torch::stable::Tensor& second_im, const torch::stable::Tensor& first_curl,
    const torch::stable::Tensor& second_curl, double first_cos, double first_sin, double second_cos,
    double second_sin, const torch::stable::Tensor& inv_first_e,
    const torch::stable::Tensor& inv_second_e, const torch::stable::Tensor& inv_first_h,
    const torch::stable::Tensor& inv_second_h) {
  const auto& names = kBlochMagneticToENames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(prev_re, names.prev_real);
  check_matching_field(prev_re, prev_im, names.prev_imag);
  check_matching_field(prev_re, grad_eps, names.grad_eps);
  check_matching_field(prev_re, post_re, names.post_real);
  check_matching_field(prev_re, post_im, names.post_imag);
  check_matching_field(prev_re, decay, names.decay);
  check_matching_field(prev_re, curl, names.curl);
  check_matching_field(prev_re, eps, names.eps);
  check_field(first_re, names.first_real);
  check_matching_field(first_re, first_im, names.first_imag);
  check_matching_field(first_re, adj_first_re, names.adj_first_real);
  check_matching_field(first_re, adj_first_im, names.adj_first_imag);
  check_matching_field(first_re, first_curl, names.first_curl);
  check_field(second_re, names.second_real);
  check_matching_field(second_re, second_im, names.second_imag);
  check_matching_field(second_re, adj_second_re, names.adj_second_real);
  check_matching_field(second_re, adj_second_im, names.adj_second_imag);
  check_matching_field(second_re, second_curl, names.second_curl);
  check_spacing_vector(prev_re, inv_first_e, kFirst, names.inv_first_e);
  check_spacing_vector(prev_re, inv_second_e, kSecond, names.inv_second_e);
  check_spacing_vector(second_re, inv_first_h, kFirst, names.inv_first_h);
  check_spacing_vector(first_re, inv_second_h, kSecond, names.inv_second_h);
  fdtd_device_guard guard(prev_re.get_device_index());
  const Shape3D es = shape3d_of(prev_re);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(prev_re.size(0), prev_re.size(1), prev_re.size(2));
  launch_kernel<reverse_magnetic_to_e_bloch_kernel<C>>(
      shape.grid, shape.block, 0, stream, es, shape3d_of(first_re), shape3d_of(second_re),
      out_f32(prev_re), out_f32(prev_im), out_f32(grad_eps), in_f32(post_re), in_f32(post_im),
      in_f32(adj_first_re), in_f32(adj_first_im), in_f32(adj_second_re), in_f32(adj_second_im),
      in_f32(decay), in_f32(curl), in_f32(eps), in_f32(first_re), in_f32(first_im),
      in_f32(second_re), in_f32(second_im), in_f32(first_curl), in_f32(second_curl), f32(first_cos),
      f32(first_sin), f32(second_cos), f32(second_sin), in_f32(inv_first_e), in_f32(inv_second_e),
      in_f32(inv_first_h), in_f32(inv_second_h));
}

}  // namespace

void reverse_magnetic_adjoint_to_ex_bloch_cuda(
    torch::stable::Tensor adj_ex_prev_real, torch::stable::Tensor adj_ex_prev_imag,
    torch::stable::Tensor grad_eps_ex, const torch::stable::Tensor& adj_ex_post_real,
    const torch::stable::Tensor& adj_ex_post_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl, double phase_cos_y,
    double phase_sin_y, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h) {
  launch_reverse_magnetic_to_e_bloch<0>(
      adj_ex_prev_real, adj_ex_prev_imag, grad_eps_ex, adj_ex_post_real, adj_ex_post_imag,
      adj_hy_mid_real, adj_hy_mid_imag, adj_hz_mid_real, adj_hz_mid_imag, ex_decay, ex_curl, eps_ex,
      hy_mid_real, hy_mid_imag, hz_mid_real, hz_mid_imag, hy_curl, hz_curl, phase_cos_y,
      phase_sin_y, phase_cos_z, phase_sin_z, inv_dy_e, inv_dz_e, inv_dy_h, inv_dz_h);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ey_bloch_cuda(
    torch::stable::Tensor adj_ey_prev_real, torch::stable::Tensor adj_ey_prev_imag,
    torch::stable::Tensor grad_eps_ey, const torch::stable::Tensor& adj_ey_post_real,
    const torch::stable::Tensor& adj_ey_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hz_mid_real,
    const torch::stable::Tensor& adj_hz_mid_imag, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hz_mid_real, const torch::stable::Tensor& hz_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_z, double phase_sin_z,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h) {
  launch_reverse_magnetic_to_e_bloch<1>(
      adj_ey_prev_real, adj_ey_prev_imag, grad_eps_ey, adj_ey_post_real, adj_ey_post_imag,
      adj_hx_mid_real, adj_hx_mid_imag, adj_hz_mid_real, adj_hz_mid_imag, ey_decay, ey_curl, eps_ey,
      hx_mid_real, hx_mid_imag, hz_mid_real, hz_mid_imag, hx_curl, hz_curl, phase_cos_x,
      phase_sin_x, phase_cos_z, phase_sin_z, inv_dx_e, inv_dz_e, inv_dx_h, inv_dz_h);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ez_bloch_cuda(
    torch::stable::Tensor adj_ez_prev_real, torch::stable::Tensor adj_ez_prev_imag,
    torch::stable::Tensor grad_eps_ez, const torch::stable::Tensor& adj_ez_post_real,
    const torch::stable::Tensor& adj_ez_post_imag, const torch::stable::Tensor& adj_hx_mid_real,
    const torch::stable::Tensor& adj_hx_mid_imag, const torch::stable::Tensor& adj_hy_mid_real,
    const torch::stable::Tensor& adj_hy_mid_imag, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid_real, const torch::stable::Tensor& hx_mid_imag,
    const torch::stable::Tensor& hy_mid_real, const torch::stable::Tensor& hy_mid_imag,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl, double phase_cos_x,
    double phase_sin_x, double phase_cos_y, double phase_sin_y,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h) {
  launch_reverse_magnetic_to_e_bloch<2>(
      adj_ez_prev_real, adj_ez_prev_imag, grad_eps_ez, adj_ez_post_real, adj_ez_post_imag,
      adj_hx_mid_real, adj_hx_mid_imag, adj_hy_mid_real, adj_hy_mid_imag, ez_decay, ez_curl, eps_ez,
      hx_mid_real, hx_mid_imag, hy_mid_real, hy_mid_imag, hx_curl, hy_curl, phase_cos_x,
      phase_sin_x, phase_cos_y, phase_sin_y, inv_dx_e, inv_dy_e, inv_dx_h, inv_dy_h);
  check_kernel_launch();
}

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
    const Complex32 a = scaled_partner<Axis>(ps, x, m, false, re, im, curl);
    positive ? fused_add(sum, a, inv[m]) : fused_sub(sum, a, inv[m]);
  }
  if (m + 1 <= n - 2) {
    const Complex32 a = scaled_partner<Axis>(ps, x, m + 1, false, re, im, curl);
    positive ? fused_sub(sum, a, inv[m + 1]) : fused_add(sum, a, inv[m + 1]);
  }
  if (m == 0) {
    const Complex32 a = scaled_partner<Axis>(ps, x, 0, false, re, im, curl);
    positive ? fused_add(sum, a, inv[0]) : fused_sub(sum, a, inv[0]);
    const Complex32 last = scaled_partner<Axis>(ps, x, n - 1, !positive, re, im, curl);
    const Complex32 z = conj_phase_times(pc, psn, last);
    sum.re = fmaf(inv[n - 1], z.re, sum.re);
    sum.im = fmaf(inv[n - 1], z.im, sum.im);
  }
  if (m == n - 2) {
    const Complex32 first = scaled_partner<Axis>(ps, x, 0, !positive, re, im, curl);
    fused_sub(sum, phase_times(pc, psn, first), inv[0]);
    const Complex32 a = scaled_partner<Axis>(ps, x, n - 1, false, re, im, curl);
    positive ? fused_sub(sum, a, inv[n - 1]) : fused_add(sum, a, inv[n - 1]);
  }
  return sum;
}

template <int C>
__global__ void reverse_electric_to_h_bloch_kernel(
    Shape3D hs, Shape3D fs, Shape3D ss, float* adj_h_mid_re, float* adj_h_mid_im,
    const float* __restrict__ adj_h_post_re, const float* __restrict__ adj_h_post_im,
    const float* __restrict__ first_re, const float* __restrict__ first_im,
    const float* __restrict__ second_re, const float* __restrict__ second_im,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl, float first_cos,
    float first_sin, float second_cos, float second_sin, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  int32_t x[3];
  thread_node(x);
  if (outside_unsigned(hs, x)) return;
  const uint64_t h = element_at(hs, x);
  const Complex32 s1 = bloch_partner_sum<kSecond>(kFirstPositive, fs, x, first_re, first_im,
                                                  first_curl, inv_second, second_cos, second_sin);
  const Complex32 s2 = bloch_partner_sum<kFirst>(!kFirstPositive, ss, x, second_re, second_im,
                                                 second_curl, inv_first, first_cos, first_sin);
  adj_h_mid_re[h] = (adj_h_post_re[h] + s1.re) + s2.re;
  adj_h_mid_im[h] = (adj_h_post_im[h] + s1.im) + s2.im;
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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(mid_re.size(0), mid_re.size(1), mid_re.size(2), block);
  // The first partner wraps along the higher axis, the second along the lower one.
  launch_kernel<reverse_electric_to_h_bloch_kernel<C>>(
      grid, block, 0, stream, hs, shape3d_of(first_re), shape3d_of(second_re), out_f32(mid_re),
      out_f32(mid_im), in_f32(post_re), in_f32(post_im), in_f32(first_re), in_f32(first_im),
      in_f32(second_re), in_f32(second_im), in_f32(first_curl), in_f32(second_curl), f32(first_cos),
      f32(first_sin), f32(second_cos), f32(second_sin), in_f32(inv_first), in_f32(inv_second));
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

template <int C>
__global__ void reverse_magnetic_to_e_bloch_kernel(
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
  int32_t x[3];
  thread_node(x);
  if (outside_unsigned(es, x)) return;
  const uint64_t e = element_at(es, x);
  const Complex32 d1 =
      bloch_magnetic_difference<kSecond>(fs, x, first_mid_re, first_mid_im, second_cos, second_sin);
  const Complex32 d2 =
      bloch_magnetic_difference<kFirst>(ss, x, second_mid_re, second_mid_im, first_cos, first_sin);
  const float inv_second_m = inv_second_e[x[kSecond]];
  const float inv_first_m = inv_first_e[x[kFirst]];
  const Complex32 t1{inv_second_m * d1.re, inv_second_m * d1.im};
  const Complex32 t2{inv_first_m * d2.re, inv_first_m * d2.im};
  const Complex32 curl_h = kFirstPositive ? Complex32{t2.re - t1.re, t2.im - t1.im}
                                          : Complex32{t1.re - t2.re, t1.im - t2.im};
  const float post_re = adj_e_post_re[e];
  const float post_im = adj_e_post_im[e];
  float acc_re = post_re * decay[e];
  float acc_im = post_im * decay[e];
  const float grad = (fmaf(post_re, curl_h.re, post_im * curl_h.im) * (-curl[e])) / eps[e];
  add_magnetic_update_terms<C>(acc_re, x, fs, ss, adj_first_re, adj_second_re, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  add_magnetic_update_terms<C>(acc_im, x, fs, ss, adj_first_im, adj_second_im, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  adj_e_prev_re[e] = acc_re;
  adj_e_prev_im[e] = acc_im;
  grad_eps[e] = grad;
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
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(prev_re.size(0), prev_re.size(1), prev_re.size(2), block);
  launch_kernel<reverse_magnetic_to_e_bloch_kernel<C>>(
      grid, block, 0, stream, es, shape3d_of(first_re), shape3d_of(second_re), out_f32(prev_re),
      out_f32(prev_im), out_f32(grad_eps), in_f32(post_re), in_f32(post_im), in_f32(adj_first_re),
      in_f32(adj_first_im), in_f32(adj_second_re), in_f32(adj_second_im), in_f32(decay),
      in_f32(curl), in_f32(eps), in_f32(first_re), in_f32(first_im), in_f32(second_re),
      in_f32(second_im), in_f32(first_curl), in_f32(second_curl), f32(first_cos), f32(first_sin),
      f32(second_cos), f32(second_sin), in_f32(inv_first_e), in_f32(inv_second_e),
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

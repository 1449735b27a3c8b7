// Family file of adjoint.cu: the reverse H decay and the standard curl transposes. adjoint.cu
// includes it after its launch shapes, input checkers and shared device helpers, which it uses; it
// includes nothing itself.

// ---------------------------------------------------------------------------------------
// Reverse H decay: reverse_magnetic_adjoint_decay
// ---------------------------------------------------------------------------------------

namespace {

__global__ void reverse_magnetic_decay_kernel(int64_t n, float* adj_prev,
                                              const float* __restrict__ adj_mid,
                                              const float* __restrict__ decay) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  adj_prev[t] = adj_mid[t] * decay[t];
}

}  // namespace

void reverse_magnetic_adjoint_decay_cuda(torch::stable::Tensor adj_prev,
                                         const torch::stable::Tensor& adj_mid,
                                         const torch::stable::Tensor& decay) {
  check_field(adj_prev, "adj_prev");
  check_matching_field(adj_prev, adj_mid, "adj_mid");
  check_matching_field(adj_prev, decay, "decay");
  fdtd_device_guard guard(adj_prev.get_device_index());
  const int64_t n = adj_prev.numel();
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<reverse_magnetic_decay_kernel>(linear_grid(n, kWideLinearThreads),
                                               dim3(kWideLinearThreads, 1, 1), 0, stream, n,
                                               out_f32(adj_prev), in_f32(adj_mid), in_f32(decay));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Standard curl transposes: reverse_electric_adjoint_to_h{x,y,z}_standard,
// reverse_magnetic_adjoint_to_e{x,y,z}_standard
// ---------------------------------------------------------------------------------------

namespace {

// The z row a host row form's block runs (row_run_shape): thread 0 of block (x, y, z) takes the
// nodes [start, end) of row (i, j) of a field of shape s, kRowFormTargets of them or the rest
// of the row; `taken` is false for its other threads and for a block outside the field.
struct host_row {
  uint32_t i, j, n2, start, end;
  int64_t row;  // the row's first element
  bool taken;
};

__device__ __forceinline__ host_row host_row_of(const Shape3D& s) {
  host_row r{};
  r.i = blockIdx.z * blockDim.z + threadIdx.z;
  r.j = blockIdx.y * blockDim.y + threadIdx.y;
  r.n2 = static_cast<uint32_t>(s.n[2]);
  r.start = blockIdx.x * kRowFormTargets;
  r.taken = threadIdx.x == 0 && r.i < static_cast<uint32_t>(s.n[0]) &&
            r.j < static_cast<uint32_t>(s.n[1]) && r.start < r.n2;
  if (!r.taken) return r;
  r.end = min(r.start + kRowFormTargets, r.n2);
  r.row = (static_cast<int64_t>(r.i) * s.n[1] + r.j) * r.n2;
  return r;
}

// The E-to-H transpose's term of one partner sample, +-(curl * inv) * adj added to acc: the
// arithmetic of every form (the node form's tested samples, the device's lanes, the host's row
// runs), so that they give the same bits.
__device__ __forceinline__ float electric_to_h_add(float acc, bool positive, float curl, float inv,
                                                   float adj) {
  const float w = curl * inv;
  return positive ? fmaf(w, adj, acc) : fmaf(-w, adj, acc);
}

// One E-partner term of the E-to-H transpose at partner node x: +-(curl * inv) * adj. Only
// nodes inside the partner and interior along both of its tangential axes take part.
template <int P, int Axis>
__device__ __forceinline__ float electric_to_h_term(float acc, bool positive, const Shape3D& ps,
                                                    const int32_t (&x)[3],
                                                    const float* __restrict__ adj,
                                                    const float* __restrict__ curl,
                                                    const float* __restrict__ inv) {
  if (!inside(ps, x)) return acc;
  for (int a = 0; a < 3; ++a) {
    if (a != P && (x[a] < 1 || x[a] + 1 >= ps.n[a])) return acc;
  }
  const uint64_t e = element_at(ps, x);
  return electric_to_h_add(acc, positive, curl[e], inv[x[Axis]], adj[e]);
}

// The E-to-H transpose of H component C at node x, inside the component, every partner sample
// tested against its partner: the nodes of the device's rows past their lanes, and the nodes of
// a host row outside its row run.
template <int C>
__device__ __forceinline__ void electric_to_h_node(
    const Shape3D& hs, const Shape3D& fs, const Shape3D& ss, int32_t (&x)[3], float* adj_h_mid,
    const float* __restrict__ adj_h_post, const float* __restrict__ adj_first_post,
    const float* __restrict__ adj_second_post, const float* __restrict__ first_curl,
    const float* __restrict__ second_curl, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  const uint64_t h = element_at(hs, x);
  float acc = adj_h_post[h];
  acc = electric_to_h_term<kFirst, kSecond>(acc, kFirstPositive, fs, x, adj_first_post, first_curl,
                                            inv_second);
  x[kSecond] += 1;
  acc = electric_to_h_term<kFirst, kSecond>(acc, !kFirstPositive, fs, x, adj_first_post, first_curl,
                                            inv_second);
  x[kSecond] -= 1;
  acc = electric_to_h_term<kSecond, kFirst>(acc, !kFirstPositive, ss, x, adj_second_post,
                                            second_curl, inv_first);
  x[kFirst] += 1;
  acc = electric_to_h_term<kSecond, kFirst>(acc, kFirstPositive, ss, x, adj_second_post,
                                            second_curl, inv_first);
  x[kFirst] -= 1;
  adj_h_mid[h] = acc;
}

// Whether coordinate m (of n) along axis A of a partner node of component P lets the node
// take part in the E-to-H transpose (electric_to_h_term): inside along P, interior along the
// two others. Unsigned comparisons joined without a branch: the block loop's row tests must
// not be branches to unswitch (Note [Host vector lanes]).
template <int P, int A>
__device__ __forceinline__ bool transposed_along(int32_t m, int32_t n) {
  const uint32_t um = static_cast<uint32_t>(m), un = static_cast<uint32_t>(n);
  return A == P ? um < un : (um < un) & (um - 1u < un - 2u);
}

// One E-partner term of a device block row's lanes: the nodes whose samples lie inside every
// partner along z, which run without a per-sample test. The partner node is the E
// node x shifted by one along Shift (-1: none), P the partner's component, Axis its
// derivative axis. Taken once per row, before the z test: whether the partner row takes
// part, its row offset, the index of its spacing entry along x or y, and the bound on z
// below which the lanes read the partner inside it (Note [Host vector lanes]).
template <int P, int Axis, int Shift>
struct ElectricToHLaneTerm {
  static constexpr uint32_t kDz = Shift == 2 ? 1u : 0u;
  uint64_t row = 0;
  uint32_t row_inv = 0;
  uint32_t bound = 0;

  __device__ __forceinline__ ElectricToHLaneTerm(const Shape3D& ps, int32_t i, int32_t j) {
    const int32_t p0 = i + (Shift == 0 ? 1 : 0);
    const int32_t p1 = j + (Shift == 1 ? 1 : 0);
    const bool taken = transposed_along<P, 0>(p0, ps.n[0]) & transposed_along<P, 1>(p1, ps.n[1]);
    const uint32_t n2 = static_cast<uint32_t>(ps.n[2]);
    bound = taken & (n2 > kDz) ? n2 - kDz : 0u;
    row = (static_cast<uint64_t>(static_cast<uint32_t>(p0)) * static_cast<uint32_t>(ps.n[1]) +
           static_cast<uint32_t>(p1)) *
          n2;
    row_inv = static_cast<uint32_t>(Axis == 0 ? p0 : p1);
  }

  // electric_to_h_term at z index k below `bound`: the sample is read at every k, and a node
  // not interior to the partner along z keeps acc by a select (the same bits).
  __device__ __forceinline__ float add(float acc, bool positive, uint32_t k, uint32_t n2,
                                       const float* __restrict__ adj,
                                       const float* __restrict__ curl,
                                       const float* __restrict__ inv) const {
    const uint64_t e = row + k + kDz;
    const uint64_t m = Axis == 2 ? static_cast<uint64_t>(k) + kDz : row_inv;
    const float inv_m = __ldg(inv + m);
    const float term = electric_to_h_add(acc, positive, curl[e], inv_m, adj[e]);
    return P == 2 || !line_end(k + kDz, n2) ? term : acc;
  }
};

// One E-partner term of a host row run (kRowForms), as ElectricToHLaneTerm: the partner node
// is the H node shifted by one along Shift (-1: none). Taken once per row: whether the partner
// row takes part (`keep`, all ones if so), its sample rows from lane 0 on (those of `readable`,
// elements the row reads anyway, where it does not: the mask then drops the term), its spacing
// entry along x or y, and the lanes [lo, hi) whose partner node lies inside the partner and
// interior to it along z, where electric_to_h_term would take the term at every lane of a
// taking row.
template <int P, int Axis, int Shift>
struct ElectricToHRowTerm {
  static constexpr int64_t kDz = Shift == 2 ? 1 : 0;
  uint32_t keep = 0;
  int64_t lo = 0;
  int64_t hi = 0;
  const float* __restrict__ adj = nullptr;
  const float* __restrict__ curl = nullptr;
  const float* __restrict__ inv = nullptr;
  float row_inv = 0.0f;

  __device__ __forceinline__ ElectricToHRowTerm(const Shape3D& ps, uint32_t i, uint32_t j,
                                                const float* readable, const float* adj_p,
                                                const float* curl_p, const float* inv_p) {
    const int32_t p0 = static_cast<int32_t>(i) + (Shift == 0 ? 1 : 0);
    const int32_t p1 = static_cast<int32_t>(j) + (Shift == 1 ? 1 : 0);
    const bool taken = transposed_along<P, 0>(p0, ps.n[0]) & transposed_along<P, 1>(p1, ps.n[1]);
    keep = lane_mask(taken);
    const int64_t n2 = ps.n[2];
    lo = P != 2 && kDz == 0 ? 1 : 0;
    hi = (P == 2 ? n2 : n2 - 1) - kDz;
    const int64_t row = (static_cast<int64_t>(p0) * ps.n[1] + p1) * n2 + kDz;
    adj = lane_samples(adj_p, row, readable, keep);
    curl = lane_samples(curl_p, row, readable, keep);
    inv = lane_samples(inv_p, kDz, readable, keep);
    if (Axis != 2 && taken) row_inv = __ldg(inv_p + (Axis == 0 ? p0 : p1));
  }

  // Narrows the lanes [lo, hi) of a row to those where a taking row takes the term.
  __device__ __forceinline__ void narrow(int64_t& row_lo, int64_t& row_hi) const {
    if (keep == 0u) return;
    row_lo = lo > row_lo ? lo : row_lo;
    row_hi = hi < row_hi ? hi : row_hi;
  }

  // electric_to_h_term at lane k of [lo, hi): the term, or acc where the row takes no part.
  __device__ __forceinline__ float add(float acc, bool positive, uint32_t k) const {
    const float inv_k = Axis == 2 ? __ldg(inv + k) : row_inv;
    return lane_either(electric_to_h_add(acc, positive, __ldg(curl + k), inv_k, __ldg(adj + k)),
                       acc, keep);
  }
};

// The adjoint the E-to-H transpose writes, for the host row runs' lanes.
struct electric_to_h_outputs {
  float* __restrict__ adj_h_mid;
};

// The device runs a node per thread (and FDTD_HOST_NODE_FORMS on the host): a block row's
// nodes below every partner's z bound as lanes, the rest with each sample tested. The host
// build (kRowForms) has thread 0 of each block (row_run_shape) run a row of kRowFormTargets
// nodes along z: the nodes whose samples every taking partner row holds, interior to the
// partner along z, as a row run (reverse_cpml_row_run) whose terms a row-invariant mask keeps
// or drops, and the few others (the z line's ends, nodes past a short partner) in the node
// form, on the same thread. Each node runs the same operations in the same order in either.
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_electric_to_h_standard_kernel(
    Shape3D hs, Shape3D fs, Shape3D ss, float* adj_h_mid, const float* __restrict__ adj_h_post,
    const float* __restrict__ adj_first_post, const float* __restrict__ adj_second_post,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  if constexpr (kRowForms) {
    const host_row r = host_row_of(hs);
    if (!r.taken) return;
    const uint32_t i = r.i, j = r.j, start = r.start, end = r.end;
    const int64_t row = r.row;
    const float* const readable = adj_h_post + row;
    const ElectricToHRowTerm<kFirst, kSecond, -1> t1(fs, i, j, readable, adj_first_post, first_curl,
                                                     inv_second);
    const ElectricToHRowTerm<kFirst, kSecond, kSecond> t2(fs, i, j, readable, adj_first_post,
                                                          first_curl, inv_second);
    const ElectricToHRowTerm<kSecond, kFirst, -1> t3(ss, i, j, readable, adj_second_post,
                                                     second_curl, inv_first);
    const ElectricToHRowTerm<kSecond, kFirst, kFirst> t4(ss, i, j, readable, adj_second_post,
                                                         second_curl, inv_first);
    int64_t lo = start, hi = end;
    t1.narrow(lo, hi);
    t2.narrow(lo, hi);
    t3.narrow(lo, hi);
    t4.narrow(lo, hi);
    const uint32_t lanes_begin = static_cast<uint32_t>(lo);
    const uint32_t lanes_end = static_cast<uint32_t>(hi > lo ? hi : lo);
    // A lane writes through `out`, its argument: the row run passes its own restrict copy.
    const auto lane = [=](uint32_t k, const electric_to_h_outputs& out)
                          __attribute__((always_inline)) {
                            float acc = __ldg(readable + k);
                            acc = t1.add(acc, kFirstPositive, k);
                            acc = t2.add(acc, !kFirstPositive, k);
                            acc = t3.add(acc, !kFirstPositive, k);
                            acc = t4.add(acc, kFirstPositive, k);
                            out.adj_h_mid[row + k] = acc;
                          };
    int32_t x[3] = {static_cast<int32_t>(i), static_cast<int32_t>(j), 0};
    for (uint32_t k = start; k < lanes_begin; ++k) {
      x[2] = static_cast<int32_t>(k);
      electric_to_h_node<C>(hs, fs, ss, x, adj_h_mid, adj_h_post, adj_first_post, adj_second_post,
                            first_curl, second_curl, inv_first, inv_second);
    }
    if (lanes_begin < lanes_end) {
      reverse_cpml_row_run(lane, lanes_begin, lanes_end, electric_to_h_outputs{adj_h_mid});
    }
    for (uint32_t k = lanes_end; k < end; ++k) {
      x[2] = static_cast<int32_t>(k);
      electric_to_h_node<C>(hs, fs, ss, x, adj_h_mid, adj_h_post, adj_first_post, adj_second_post,
                            first_curl, second_curl, inv_first, inv_second);
    }
  } else {
    int32_t x[3];
    thread_node(x);
    // The row's four terms, then its lanes: every z below every term's bound (the row guards,
    // the row entries, then the z guard of Note [Host vector lanes]).
    const ElectricToHLaneTerm<kFirst, kSecond, -1> t1(fs, x[0], x[1]);
    const ElectricToHLaneTerm<kFirst, kSecond, kSecond> t2(fs, x[0], x[1]);
    const ElectricToHLaneTerm<kSecond, kFirst, -1> t3(ss, x[0], x[1]);
    const ElectricToHLaneTerm<kSecond, kFirst, kFirst> t4(ss, x[0], x[1]);
    const bool row_inside = (static_cast<uint32_t>(x[0]) < static_cast<uint32_t>(hs.n[0])) &
                            (static_cast<uint32_t>(x[1]) < static_cast<uint32_t>(hs.n[1]));
    uint32_t lanes = row_inside ? static_cast<uint32_t>(hs.n[2]) : 0u;
    lanes = t1.bound < lanes ? t1.bound : lanes;
    lanes = t2.bound < lanes ? t2.bound : lanes;
    lanes = t3.bound < lanes ? t3.bound : lanes;
    lanes = t4.bound < lanes ? t4.bound : lanes;
    if (z_thread_below(lanes)) {
      const uint32_t k = static_cast<uint32_t>(x[2]);
      const uint64_t h = element_at(hs, x);
      float acc = adj_h_post[h];
      acc = t1.add(acc, kFirstPositive, k, fs.n[2], adj_first_post, first_curl, inv_second);
      acc = t2.add(acc, !kFirstPositive, k, fs.n[2], adj_first_post, first_curl, inv_second);
      acc = t3.add(acc, !kFirstPositive, k, ss.n[2], adj_second_post, second_curl, inv_first);
      acc = t4.add(acc, kFirstPositive, k, ss.n[2], adj_second_post, second_curl, inv_first);
      adj_h_mid[h] = acc;
      return;
    }
    // The nodes past a row's lanes, and the rows a term leaves out: each sample tested.
    if (outside_signed(hs, x)) return;
    electric_to_h_node<C>(hs, fs, ss, x, adj_h_mid, adj_h_post, adj_first_post, adj_second_post,
                          first_curl, second_curl, inv_first, inv_second);
  }
}

// Argument names of the standard E-to-H transpose of each H component, in schema order.
struct electric_to_h_names {
  const char* mid;
  const char* post;
  const char* first_post;
  const char* second_post;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first;
  const char* inv_second;
};

constexpr electric_to_h_names kElectricToHNames[3] = {
    {"adj_hx_mid", "adj_hx_post", "adj_ey_post", "adj_ez_post", "ey_curl", "ez_curl", "inv_dy",
     "inv_dz"},
    {"adj_hy_mid", "adj_hy_post", "adj_ex_post", "adj_ez_post", "ex_curl", "ez_curl", "inv_dx",
     "inv_dz"},
    {"adj_hz_mid", "adj_hz_post", "adj_ex_post", "adj_ey_post", "ex_curl", "ey_curl", "inv_dx",
     "inv_dy"},
};

// Checks and launch of the E-to-H transpose of H component C. The first partner is the E
// component of the lower other axis, differenced along the higher one; `inv_first` and
// `inv_second` are the spacing vectors of the lower and higher other axes.
template <int C>
void launch_reverse_electric_to_h_standard(
    torch::stable::Tensor adj_h_mid, const torch::stable::Tensor& adj_h_post,
    const torch::stable::Tensor& adj_first_post, const torch::stable::Tensor& adj_second_post,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const torch::stable::Tensor& inv_first, const torch::stable::Tensor& inv_second) {
  const auto& names = kElectricToHNames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(adj_h_mid, names.mid);
  check_matching_field(adj_h_mid, adj_h_post, names.post);
  check_field(adj_first_post, names.first_post);
  check_matching_field(adj_first_post, first_curl, names.first_curl);
  check_field(adj_second_post, names.second_post);
  check_matching_field(adj_second_post, second_curl, names.second_curl);
  check_spacing_vector(adj_second_post, inv_first, kFirst, names.inv_first);
  check_spacing_vector(adj_first_post, inv_second, kSecond, names.inv_second);
  fdtd_device_guard guard(adj_h_mid.get_device_index());
  const Shape3D hs = shape3d_of(adj_h_mid);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape = row_run_shape(adj_h_mid.size(0), adj_h_mid.size(1), adj_h_mid.size(2));
  launch_kernel<reverse_electric_to_h_standard_kernel<C>>(
      shape.grid, shape.block, 0, stream, hs, shape3d_of(adj_first_post),
      shape3d_of(adj_second_post), out_f32(adj_h_mid), in_f32(adj_h_post), in_f32(adj_first_post),
      in_f32(adj_second_post), in_f32(first_curl), in_f32(second_curl), in_f32(inv_first),
      in_f32(inv_second));
}

}  // namespace

void reverse_electric_adjoint_to_hx_standard_cuda(
    torch::stable::Tensor adj_hx_mid, const torch::stable::Tensor& adj_hx_post,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dy, const torch::stable::Tensor& inv_dz) {
  launch_reverse_electric_to_h_standard<0>(adj_hx_mid, adj_hx_post, adj_ey_post, adj_ez_post,
                                           ey_curl, ez_curl, inv_dy, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hy_standard_cuda(
    torch::stable::Tensor adj_hy_mid, const torch::stable::Tensor& adj_hy_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ez_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ez_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dz) {
  launch_reverse_electric_to_h_standard<1>(adj_hy_mid, adj_hy_post, adj_ex_post, adj_ez_post,
                                           ex_curl, ez_curl, inv_dx, inv_dz);
  check_kernel_launch();
}

void reverse_electric_adjoint_to_hz_standard_cuda(
    torch::stable::Tensor adj_hz_mid, const torch::stable::Tensor& adj_hz_post,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_ey_post,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& ey_curl,
    const torch::stable::Tensor& inv_dx, const torch::stable::Tensor& inv_dy) {
  launch_reverse_electric_to_h_standard<2>(adj_hz_mid, adj_hz_post, adj_ex_post, adj_ey_post,
                                           ex_curl, ey_curl, inv_dx, inv_dy);
  check_kernel_launch();
}

namespace {

// The face class of E node x of component C (node_faces, face_class.h): zeroed (4) wins over
// held (0 or 1) on the faces the node lies on.
template <int C>
__device__ __forceinline__ node_kind reverse_node_kind(const Shape3D& es, const int32_t (&x)[3],
                                                       int32_t first_low, int32_t first_high,
                                                       int32_t second_low, int32_t second_high) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  node_faces faces;
  faces.add(line_position_of(static_cast<uint32_t>(x[kFirst]), static_cast<uint32_t>(es.n[kFirst])),
            first_low, first_high);
  faces.add(
      line_position_of(static_cast<uint32_t>(x[kSecond]), static_cast<uint32_t>(es.n[kSecond])),
      second_low, second_high);
  return faces.kind();
}

// H[m] - H[m - 1] of a partner along Axis at the E node x; a difference that would need a
// sample outside the partner is taken as zero (no read outside the tensor).
template <int Axis>
__device__ __forceinline__ float magnetic_difference(const Shape3D& ps, int32_t (&x)[3],
                                                     const float* __restrict__ h) {
  if (!inside(ps, x)) return 0.0f;
  const float upper = h[element_at(ps, x)];
  x[Axis] -= 1;
  const bool lower_inside = inside(ps, x);
  const float lower = lower_inside ? h[element_at(ps, x)] : 0.0f;
  x[Axis] += 1;
  return lower_inside ? upper - lower : 0.0f;
}

// The H-to-E transpose's term of one partner sample, added to acc: a positive term is fused, a
// negative one subtracts the rounded product. The arithmetic of every form (the node form's
// tested samples, the device's lanes, the host's row runs), so that they give the same bits.
__device__ __forceinline__ float magnetic_to_e_add(float acc, bool positive, float h_curl,
                                                   float inv, float adj) {
  const float w = h_curl * inv;
  return positive ? fmaf(w, adj, acc) : acc - w * adj;
}

// The prior-value adjoint and the eps gradient of a computed E node of component C (neither
// held nor zeroed), from the differences of its two H partners (zero across a face they do not
// span), its spacing entries and its own tensors: the body of every form.
struct magnetic_to_e_values {
  float acc;
  float grad;
};

template <int C>
__device__ __forceinline__ magnetic_to_e_values
magnetic_to_e_computed(float first_difference, float second_difference, float inv_second_e,
                       float inv_first_e, float post, float decay, float curl, float eps) {
  constexpr bool kFirstPositive = curl_first_positive(C);
  const float first_term = first_difference * inv_second_e;
  const float second_term = second_difference * inv_first_e;
  const float curl_h = kFirstPositive ? second_term - first_term : first_term - second_term;
  return {post * decay, (curl_h * (curl * (-post))) / eps};
}

// One H-partner term of the H-to-E transpose at partner element x. Elements outside the
// partner contribute nothing.
__device__ __forceinline__ float magnetic_to_e_term(float acc, bool positive, const Shape3D& ps,
                                                    const int32_t (&x)[3], int axis,
                                                    const float* __restrict__ adj,
                                                    const float* __restrict__ h_curl,
                                                    const float* __restrict__ inv_h) {
  if (!inside(ps, x)) return acc;
  const uint64_t e = element_at(ps, x);
  return magnetic_to_e_add(acc, positive, h_curl[e], inv_h[x[axis]], adj[e]);
}

// The four H-update transpose terms of an E node, for one or two halves of a complex adjoint.
template <int C>
__device__ __forceinline__ void add_magnetic_update_terms(
    float& acc, int32_t (&x)[3], const Shape3D& fs, const Shape3D& ss,
    const float* __restrict__ adj_first, const float* __restrict__ adj_second,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first_h, const float* __restrict__ inv_second_h) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  acc =
      magnetic_to_e_term(acc, kFirstPositive, fs, x, kSecond, adj_first, first_curl, inv_second_h);
  x[kSecond] -= 1;
  acc =
      magnetic_to_e_term(acc, !kFirstPositive, fs, x, kSecond, adj_first, first_curl, inv_second_h);
  x[kSecond] += 1;
  acc =
      magnetic_to_e_term(acc, !kFirstPositive, ss, x, kFirst, adj_second, second_curl, inv_first_h);
  x[kFirst] -= 1;
  acc =
      magnetic_to_e_term(acc, kFirstPositive, ss, x, kFirst, adj_second, second_curl, inv_first_h);
  x[kFirst] += 1;
}

// The H-to-E transpose of E component C at node x, inside the component, every partner sample
// tested against its partner: the nodes of the device's rows past their lanes, and the nodes of
// a host row outside its row run.
template <int C>
__device__ __forceinline__ void magnetic_to_e_node(
    const Shape3D& es, const Shape3D& fs, const Shape3D& ss, int32_t (&x)[3], float* adj_e_prev,
    float* grad_eps, const float* __restrict__ adj_e_post, const float* __restrict__ adj_first_mid,
    const float* __restrict__ adj_second_mid, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid, const float* __restrict__ second_mid,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first_e, const float* __restrict__ inv_second_e,
    const float* __restrict__ inv_first_h, const float* __restrict__ inv_second_h,
    int32_t first_low, int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  const node_kind face =
      reverse_node_kind<C>(es, x, first_low, first_high, second_low, second_high);
  const uint64_t e = element_at(es, x);
  float acc;
  float grad = 0.0f;
  if (face == node_zeroed) {
    acc = 0.0f;
  } else if (face == node_held) {
    acc = adj_e_post[e];
  } else {
    const float first_difference = magnetic_difference<kSecond>(fs, x, first_mid);
    const float second_difference = magnetic_difference<kFirst>(ss, x, second_mid);
    const magnetic_to_e_values v =
        magnetic_to_e_computed<C>(first_difference, second_difference, inv_second_e[x[kSecond]],
                                  inv_first_e[x[kFirst]], adj_e_post[e], decay[e], curl[e], eps[e]);
    acc = v.acc;
    grad = v.grad;
  }
  add_magnetic_update_terms<C>(acc, x, fs, ss, adj_first_mid, adj_second_mid, first_curl,
                               second_curl, inv_first_h, inv_second_h);
  adj_e_prev[e] = acc;
  grad_eps[e] = grad;
}

// One H sample of a device block row's lanes in the H-to-E transpose: partner ps at the E node,
// or at the node less one along Shift (-1: none). Taken once per row, before the z test: the
// sample row's indices and offset, and the bound on z below which the sample of every lane
// lies inside the partner, or (less one along z) before it only at k = 0, where it is
// read clamped to the row's first element and left out (Note [Host vector lanes]).
template <int Shift>
struct MagneticLaneSample {
  uint32_t p[2];
  uint64_t row = 0;
  uint32_t bound = 0;

  __device__ __forceinline__ MagneticLaneSample(const Shape3D& ps, int32_t i, int32_t j) {
    p[0] = static_cast<uint32_t>(i) - (Shift == 0 ? 1u : 0u);
    p[1] = static_cast<uint32_t>(j) - (Shift == 1 ? 1u : 0u);
    const uint32_t n2 = static_cast<uint32_t>(ps.n[2]);
    const bool row_inside =
        (p[0] < static_cast<uint32_t>(ps.n[0])) & (p[1] < static_cast<uint32_t>(ps.n[1]));
    bound = row_inside ? (Shift == 2 ? (n2 > 0u ? n2 + 1u : 0u) : n2) : 0u;
    row = (static_cast<uint64_t>(p[0]) * static_cast<uint32_t>(ps.n[1]) + p[1]) * n2;
  }

  // Whether the sample of lane k (below bound) lies inside the partner.
  __device__ __forceinline__ bool inside(uint32_t k) const { return Shift != 2 || k >= 1u; }
  // Its index along axis a, clamped to 0 along z where it lies before the row.
  __device__ __forceinline__ uint32_t index(int a, uint32_t k) const {
    if (a != 2) return p[a];
    return Shift == 2 ? (k >= 1u ? k - 1u : 0u) : k;
  }
  __device__ __forceinline__ uint64_t element(uint32_t k) const { return row + index(2, k); }
};

// One H-partner term of the lanes (magnetic_to_e_term for a sample known inside its partner
// but for `taken`): the spacing entry is read at the sample's index along `axis`.
template <int Shift>
__device__ __forceinline__ float magnetic_to_e_lane_term(float acc, bool positive,
                                                         const MagneticLaneSample<Shift>& sample,
                                                         uint32_t k, int axis,
                                                         const float* __restrict__ adj,
                                                         const float* __restrict__ h_curl,
                                                         const float* __restrict__ inv_h) {
  const uint64_t e = sample.element(k);
  const float term =
      magnetic_to_e_add(acc, positive, h_curl[e], inv_h[sample.index(axis, k)], adj[e]);
  return sample.inside(k) ? term : acc;
}

// One H sample of a host row run (kRowForms) of the H-to-E transpose: partner ps at the E node,
// or at the node less one along Shift (-1: none), whose spacing entry lies along Axis. Taken once
// per row: whether the sample row lies inside the partner along x and y (`keep`, all ones if
// so), its rows of the half-step H, its adjoint and its curl coefficients from lane 0 on (those
// of `readable`, elements the row reads anyway, where it does not: the mask then drops what it
// gives), its spacing entry along x or y, and the bound on the lanes below which the sample lies
// inside the partner along z. A z line's row runs from lane 1 on (the end nodes' face classes),
// so a sample one below along z lies inside from there.
template <int Shift, int Axis>
struct MagneticRowSample {
  static constexpr int64_t kDz = Shift == 2 ? 1 : 0;
  uint32_t keep = 0;
  int64_t hi = 0;
  const float* __restrict__ h = nullptr;
  const float* __restrict__ adj = nullptr;
  const float* __restrict__ curl = nullptr;
  const float* __restrict__ inv = nullptr;
  float row_inv = 0.0f;

  __device__ __forceinline__ MagneticRowSample(const Shape3D& ps, uint32_t i, uint32_t j,
                                               const float* readable, const float* h_p,
                                               const float* adj_p, const float* curl_p,
                                               const float* inv_p) {
    const uint32_t p[2] = {i - (Shift == 0 ? 1u : 0u), j - (Shift == 1 ? 1u : 0u)};
    const bool taken =
        (p[0] < static_cast<uint32_t>(ps.n[0])) & (p[1] < static_cast<uint32_t>(ps.n[1]));
    keep = lane_mask(taken);
    const int64_t n2 = ps.n[2];
    hi = n2 + kDz;
    const int64_t row = (static_cast<int64_t>(p[0]) * ps.n[1] + p[1]) * n2 - kDz;
    h = lane_samples(h_p, row, readable, keep);
    adj = lane_samples(adj_p, row, readable, keep);
    curl = lane_samples(curl_p, row, readable, keep);
    inv = lane_samples(inv_p, -kDz, readable, keep);
    if (Axis != 2 && taken) row_inv = __ldg(inv_p + p[Axis == 2 ? 0 : Axis]);
  }

  // Narrows the lanes of a row below `row_hi` to those where a row inside reads the sample
  // inside its partner.
  __device__ __forceinline__ void narrow(int64_t& row_hi) const {
    if (keep != 0u && hi < row_hi) row_hi = hi;
  }

  // The H sample of lane k: a difference keeps it only where both of its samples' rows lie
  // inside their partner (the caller's mask).
  __device__ __forceinline__ float sample(uint32_t k) const { return __ldg(h + k); }

  // magnetic_to_e_term at lane k: the term, or acc where the sample row lies outside.
  __device__ __forceinline__ float add(float acc, bool positive, uint32_t k) const {
    const float inv_k = Axis == 2 ? __ldg(inv + k) : row_inv;
    return lane_either(magnetic_to_e_add(acc, positive, __ldg(curl + k), inv_k, __ldg(adj + k)),
                       acc, keep);
  }
};

// The two outputs of the H-to-E transpose, for the host row runs' lanes.
struct magnetic_to_e_outputs {
  float* __restrict__ adj_e_prev;
  float* __restrict__ grad_eps;
};

// The device runs a node per thread (and FDTD_HOST_NODE_FORMS on the host): a block row's
// nodes below every sample's z bound as lanes, the rest with each sample tested. The host
// build (kRowForms) has thread 0 of each block (row_run_shape) run a row of kRowFormTargets
// nodes along z: the row's face class (on a z line, that of its inner nodes) and what it keeps
// of each difference and term as masks, the nodes whose samples every sample row inside its
// partner holds as a row run (reverse_cpml_row_run), and the few others (the z line's end
// nodes, nodes past a short partner) in the node form, on the same thread. Each node runs the
// same operations in the same order in either.
template <int C>
__global__ FDTD_HOST_ALWAYS_INLINE void reverse_magnetic_to_e_standard_kernel(
    Shape3D es, Shape3D fs, Shape3D ss, float* adj_e_prev, float* grad_eps,
    const float* __restrict__ adj_e_post, const float* __restrict__ adj_first_mid,
    const float* __restrict__ adj_second_mid, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ eps,
    const float* __restrict__ first_mid, const float* __restrict__ second_mid,
    const float* __restrict__ first_curl, const float* __restrict__ second_curl,
    const float* __restrict__ inv_first_e, const float* __restrict__ inv_second_e,
    const float* __restrict__ inv_first_h, const float* __restrict__ inv_second_h,
    int32_t first_low, int32_t first_high, int32_t second_low, int32_t second_high) {
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  constexpr bool kFirstPositive = curl_first_positive(C);
  if constexpr (kRowForms) {
    const host_row r = host_row_of(es);
    if (!r.taken) return;
    const uint32_t i = r.i, j = r.j, n2 = r.n2, start = r.start, end = r.end;
    const int64_t row = r.row;
    const float* const readable = adj_e_post + row;
    const MagneticRowSample<-1, kSecond> first_upper(fs, i, j, readable, first_mid, adj_first_mid,
                                                     first_curl, inv_second_h);
    const MagneticRowSample<kSecond, kSecond> first_lower(fs, i, j, readable, first_mid,
                                                          adj_first_mid, first_curl, inv_second_h);
    const MagneticRowSample<-1, kFirst> second_upper(ss, i, j, readable, second_mid, adj_second_mid,
                                                     second_curl, inv_first_h);
    const MagneticRowSample<kFirst, kFirst> second_lower(ss, i, j, readable, second_mid,
                                                         adj_second_mid, second_curl, inv_first_h);
    // The class of the row's inner nodes: a z line's end nodes (C != 2) run the node form.
    constexpr bool kZLine = C != 2;
    const int32_t inner[3] = {static_cast<int32_t>(i), static_cast<int32_t>(j), kZLine ? 1 : 0};
    const node_kind face =
        reverse_node_kind<C>(es, inner, first_low, first_high, second_low, second_high);
    const uint32_t computed = lane_mask(face == node_updated);
    const uint32_t pass_keep = lane_mask(face != node_zeroed);
    const uint32_t first_keep = first_upper.keep & first_lower.keep;
    const uint32_t second_keep = second_upper.keep & second_lower.keep;
    const float row_inv_first_e = __ldg(inv_first_e + (kFirst == 0 ? i : j));
    const float row_inv_second_e = kSecond == 2 ? 0.0f : __ldg(inv_second_e + j);
    int64_t lo = kZLine && start == 0 ? 1 : start;
    int64_t hi = kZLine ? (end < n2 ? end : static_cast<int64_t>(n2) - 1) : end;
    first_upper.narrow(hi);
    first_lower.narrow(hi);
    second_upper.narrow(hi);
    second_lower.narrow(hi);
    const uint32_t lanes_begin = static_cast<uint32_t>(lo);
    const uint32_t lanes_end = static_cast<uint32_t>(hi > lo ? hi : lo);
    // A lane writes through `out`, its argument: the row run passes its own restrict copy.
    const auto lane = [=](uint32_t k,
                          const magnetic_to_e_outputs& out) __attribute__((always_inline)) {
      const int64_t e = row + k;
      const float post = __ldg(readable + k);
      const float first_difference =
          lane_keep(first_upper.sample(k) - first_lower.sample(k), first_keep);
      const float second_difference =
          lane_keep(second_upper.sample(k) - second_lower.sample(k), second_keep);
      const float inv_second_k = kSecond == 2 ? __ldg(inv_second_e + k) : row_inv_second_e;
      const magnetic_to_e_values v = magnetic_to_e_computed<C>(
          first_difference, second_difference, inv_second_k, row_inv_first_e, post,
          __ldg(decay + e), __ldg(curl + e), __ldg(eps + e));
      // A held or zeroed row keeps its pass-through values instead, chosen by the row's masks.
      float acc = lane_either(v.acc, lane_keep(post, pass_keep), computed);
      acc = first_upper.add(acc, kFirstPositive, k);
      acc = first_lower.add(acc, !kFirstPositive, k);
      acc = second_upper.add(acc, !kFirstPositive, k);
      acc = second_lower.add(acc, kFirstPositive, k);
      out.adj_e_prev[e] = acc;
      out.grad_eps[e] = lane_keep(v.grad, computed);
    };
    int32_t x[3] = {static_cast<int32_t>(i), static_cast<int32_t>(j), 0};
    const auto node = [&](uint32_t k) __attribute__((always_inline)) {
      x[2] = static_cast<int32_t>(k);
      magnetic_to_e_node<C>(es, fs, ss, x, adj_e_prev, grad_eps, adj_e_post, adj_first_mid,
                            adj_second_mid, decay, curl, eps, first_mid, second_mid, first_curl,
                            second_curl, inv_first_e, inv_second_e, inv_first_h, inv_second_h,
                            first_low, first_high, second_low, second_high);
    };
    for (uint32_t k = start; k < lanes_begin; ++k) node(k);
    if (lanes_begin < lanes_end) {
      reverse_cpml_row_run(lane, lanes_begin, lanes_end,
                           magnetic_to_e_outputs{adj_e_prev, grad_eps});
    }
    for (uint32_t k = lanes_end; k < end; ++k) node(k);
  } else {
    int32_t x[3];
    thread_node(x);
    // The row's samples and face class, then its lanes: every z below every sample's bound
    // (Note [Host vector lanes]).
    const MagneticLaneSample<-1> first_upper(fs, x[0], x[1]);
    const MagneticLaneSample<kSecond> first_lower(fs, x[0], x[1]);
    const MagneticLaneSample<-1> second_upper(ss, x[0], x[1]);
    const MagneticLaneSample<kFirst> second_lower(ss, x[0], x[1]);
    const bool row_inside = (static_cast<uint32_t>(x[0]) < static_cast<uint32_t>(es.n[0])) &
                            (static_cast<uint32_t>(x[1]) < static_cast<uint32_t>(es.n[1]));
    uint32_t lanes = row_inside ? static_cast<uint32_t>(es.n[2]) : 0u;
    lanes = first_upper.bound < lanes ? first_upper.bound : lanes;
    lanes = first_lower.bound < lanes ? first_lower.bound : lanes;
    lanes = second_upper.bound < lanes ? second_upper.bound : lanes;
    lanes = second_lower.bound < lanes ? second_lower.bound : lanes;
    if (z_thread_below(lanes)) {
      const uint32_t k = static_cast<uint32_t>(x[2]);
      const node_kind face =
          reverse_node_kind<C>(es, x, first_low, first_high, second_low, second_high);
      const uint64_t e = element_at(es, x);
      float acc;
      float grad = 0.0f;
      if (face == node_zeroed) {
        acc = 0.0f;
      } else if (face == node_held) {
        acc = adj_e_post[e];
      } else {
        const float first_upper_h = first_mid[first_upper.element(k)];
        const float first_lower_h = first_mid[first_lower.element(k)];
        const float first_difference = first_lower.inside(k) ? first_upper_h - first_lower_h : 0.0f;
        const float second_upper_h = second_mid[second_upper.element(k)];
        const float second_lower_h = second_mid[second_lower.element(k)];
        const float second_difference =
            second_lower.inside(k) ? second_upper_h - second_lower_h : 0.0f;
        const magnetic_to_e_values v = magnetic_to_e_computed<C>(
            first_difference, second_difference, inv_second_e[x[kSecond]], inv_first_e[x[kFirst]],
            adj_e_post[e], decay[e], curl[e], eps[e]);
        acc = v.acc;
        grad = v.grad;
      }
      acc = magnetic_to_e_lane_term(acc, kFirstPositive, first_upper, k, kSecond, adj_first_mid,
                                    first_curl, inv_second_h);
      acc = magnetic_to_e_lane_term(acc, !kFirstPositive, first_lower, k, kSecond, adj_first_mid,
                                    first_curl, inv_second_h);
      acc = magnetic_to_e_lane_term(acc, !kFirstPositive, second_upper, k, kFirst, adj_second_mid,
                                    second_curl, inv_first_h);
      acc = magnetic_to_e_lane_term(acc, kFirstPositive, second_lower, k, kFirst, adj_second_mid,
                                    second_curl, inv_first_h);
      adj_e_prev[e] = acc;
      grad_eps[e] = grad;
      return;
    }
    // The nodes past a row's lanes, and the rows a sample leaves out: each sample tested.
    if (outside_unsigned(es, x)) return;
    magnetic_to_e_node<C>(es, fs, ss, x, adj_e_prev, grad_eps, adj_e_post, adj_first_mid,
                          adj_second_mid, decay, curl, eps, first_mid, second_mid, first_curl,
                          second_curl, inv_first_e, inv_second_e, inv_first_h, inv_second_h,
                          first_low, first_high, second_low, second_high);
  }
}

// Argument names of the standard H-to-E transpose of each E component, in schema order.
struct magnetic_to_e_names {
  const char* prev;
  const char* grad_eps;
  const char* post;
  const char* adj_first_mid;
  const char* adj_second_mid;
  const char* decay;
  const char* curl;
  const char* eps;
  const char* first_mid;
  const char* second_mid;
  const char* first_curl;
  const char* second_curl;
  const char* inv_first_e;
  const char* inv_second_e;
  const char* inv_first_h;
  const char* inv_second_h;
};

constexpr magnetic_to_e_names kMagneticToENames[3] = {
    {"adj_ex_prev", "grad_eps_ex", "adj_ex_post", "adj_hy_mid", "adj_hz_mid", "ex_decay", "ex_curl",
     "eps_ex", "hy_mid", "hz_mid", "hy_curl", "hz_curl", "inv_dy_e", "inv_dz_e", "inv_dy_h",
     "inv_dz_h"},
    {"adj_ey_prev", "grad_eps_ey", "adj_ey_post", "adj_hx_mid", "adj_hz_mid", "ey_decay", "ey_curl",
     "eps_ey", "hx_mid", "hz_mid", "hx_curl", "hz_curl", "inv_dx_e", "inv_dz_e", "inv_dx_h",
     "inv_dz_h"},
    {"adj_ez_prev", "grad_eps_ez", "adj_ez_post", "adj_hx_mid", "adj_hy_mid", "ez_decay", "ez_curl",
     "eps_ez", "hx_mid", "hy_mid", "hx_curl", "hy_curl", "inv_dx_e", "inv_dy_e", "inv_dx_h",
     "inv_dy_h"},
};

// Checks and launch of the H-to-E transpose of E component C (partners as above).
template <int C>
void launch_reverse_magnetic_to_e_standard(
    torch::stable::Tensor adj_e_prev, torch::stable::Tensor grad_eps,
    const torch::stable::Tensor& adj_e_post, const torch::stable::Tensor& adj_first_mid,
    const torch::stable::Tensor& adj_second_mid, const torch::stable::Tensor& decay,
    const torch::stable::Tensor& curl, const torch::stable::Tensor& eps,
    const torch::stable::Tensor& first_mid, const torch::stable::Tensor& second_mid,
    const torch::stable::Tensor& first_curl, const torch::stable::Tensor& second_curl,
    const torch::stable::Tensor& inv_first_e, const torch::stable::Tensor& inv_second_e,
    const torch::stable::Tensor& inv_first_h, const torch::stable::Tensor& inv_second_h,
    int64_t first_low, int64_t first_high, int64_t second_low, int64_t second_high) {
  const auto& names = kMagneticToENames[C];
  constexpr int kFirst = low_other_axis(C), kSecond = high_other_axis(C);
  check_field(adj_e_prev, names.prev);
  check_matching_field(adj_e_prev, grad_eps, names.grad_eps);
  check_matching_field(adj_e_prev, adj_e_post, names.post);
  check_matching_field(adj_e_prev, decay, names.decay);
  check_matching_field(adj_e_prev, curl, names.curl);
  check_matching_field(adj_e_prev, eps, names.eps);
  check_field(adj_first_mid, names.adj_first_mid);
  check_matching_field(adj_first_mid, first_mid, names.first_mid);
  check_matching_field(adj_first_mid, first_curl, names.first_curl);
  check_field(adj_second_mid, names.adj_second_mid);
  check_matching_field(adj_second_mid, second_mid, names.second_mid);
  check_matching_field(adj_second_mid, second_curl, names.second_curl);
  check_spacing_vector(adj_e_prev, inv_first_e, kFirst, names.inv_first_e);
  check_spacing_vector(adj_e_prev, inv_second_e, kSecond, names.inv_second_e);
  check_spacing_vector(adj_second_mid, inv_first_h, kFirst, names.inv_first_h);
  check_spacing_vector(adj_first_mid, inv_second_h, kSecond, names.inv_second_h);
  check_transposed_faces(
      axis_faces(kFirst, kSecond, first_low, first_high, second_low, second_high));
  fdtd_device_guard guard(adj_e_prev.get_device_index());
  const Shape3D es = shape3d_of(adj_e_prev);
  cudaStream_t stream = current_cuda_stream();
  const launch_shape shape =
      row_run_shape(adj_e_prev.size(0), adj_e_prev.size(1), adj_e_prev.size(2));
  launch_kernel<reverse_magnetic_to_e_standard_kernel<C>>(
      shape.grid, shape.block, 0, stream, es, shape3d_of(adj_first_mid), shape3d_of(adj_second_mid),
      out_f32(adj_e_prev), out_f32(grad_eps), in_f32(adj_e_post), in_f32(adj_first_mid),
      in_f32(adj_second_mid), in_f32(decay), in_f32(curl), in_f32(eps), in_f32(first_mid),
      in_f32(second_mid), in_f32(first_curl), in_f32(second_curl), in_f32(inv_first_e),
      in_f32(inv_second_e), in_f32(inv_first_h), in_f32(inv_second_h), i32(first_low),
      i32(first_high), i32(second_low), i32(second_high));
}

}  // namespace

void reverse_magnetic_adjoint_to_ex_standard_cuda(
    torch::stable::Tensor adj_ex_prev, torch::stable::Tensor grad_eps_ex,
    const torch::stable::Tensor& adj_ex_post, const torch::stable::Tensor& adj_hy_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ex_decay,
    const torch::stable::Tensor& ex_curl, const torch::stable::Tensor& eps_ex,
    const torch::stable::Tensor& hy_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hy_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dy_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dy_h, const torch::stable::Tensor& inv_dz_h,
    int64_t y_low_mode, int64_t y_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_magnetic_to_e_standard<0>(adj_ex_prev, grad_eps_ex, adj_ex_post, adj_hy_mid,
                                           adj_hz_mid, ex_decay, ex_curl, eps_ex, hy_mid, hz_mid,
                                           hy_curl, hz_curl, inv_dy_e, inv_dz_e, inv_dy_h, inv_dz_h,
                                           y_low_mode, y_high_mode, z_low_mode, z_high_mode);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ey_standard_cuda(
    torch::stable::Tensor adj_ey_prev, torch::stable::Tensor grad_eps_ey,
    const torch::stable::Tensor& adj_ey_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hz_mid, const torch::stable::Tensor& ey_decay,
    const torch::stable::Tensor& ey_curl, const torch::stable::Tensor& eps_ey,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hz_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hz_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dz_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dz_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t z_low_mode, int64_t z_high_mode) {
  launch_reverse_magnetic_to_e_standard<1>(adj_ey_prev, grad_eps_ey, adj_ey_post, adj_hx_mid,
                                           adj_hz_mid, ey_decay, ey_curl, eps_ey, hx_mid, hz_mid,
                                           hx_curl, hz_curl, inv_dx_e, inv_dz_e, inv_dx_h, inv_dz_h,
                                           x_low_mode, x_high_mode, z_low_mode, z_high_mode);
  check_kernel_launch();
}

void reverse_magnetic_adjoint_to_ez_standard_cuda(
    torch::stable::Tensor adj_ez_prev, torch::stable::Tensor grad_eps_ez,
    const torch::stable::Tensor& adj_ez_post, const torch::stable::Tensor& adj_hx_mid,
    const torch::stable::Tensor& adj_hy_mid, const torch::stable::Tensor& ez_decay,
    const torch::stable::Tensor& ez_curl, const torch::stable::Tensor& eps_ez,
    const torch::stable::Tensor& hx_mid, const torch::stable::Tensor& hy_mid,
    const torch::stable::Tensor& hx_curl, const torch::stable::Tensor& hy_curl,
    const torch::stable::Tensor& inv_dx_e, const torch::stable::Tensor& inv_dy_e,
    const torch::stable::Tensor& inv_dx_h, const torch::stable::Tensor& inv_dy_h,
    int64_t x_low_mode, int64_t x_high_mode, int64_t y_low_mode, int64_t y_high_mode) {
  launch_reverse_magnetic_to_e_standard<2>(adj_ez_prev, grad_eps_ez, adj_ez_post, adj_hx_mid,
                                           adj_hy_mid, ez_decay, ez_curl, eps_ez, hx_mid, hy_mid,
                                           hx_curl, hy_curl, inv_dx_e, inv_dy_e, inv_dx_h, inv_dy_h,
                                           x_low_mode, x_high_mode, y_low_mode, y_high_mode);
  check_kernel_launch();
}

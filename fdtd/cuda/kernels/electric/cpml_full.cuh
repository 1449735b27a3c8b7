// Family file of electric.cu: the full-psi CPML E update (plain and time-modulated), its kernels
// and launch functions. electric.cu includes it after its launch shapes, input checkers and shared
// device helpers, which it uses; it includes nothing itself. It uses cpml_common.cuh's helpers; the
// launchers follow the include in electric.cu.

// ---------------------------------------------------------------------------------------
// CPML E update, full psi (plain and time-modulated)
// ---------------------------------------------------------------------------------------

namespace {

// Both psi' of a full-psi CPML node and its curl term, from its differences, coefficients and
// old psi.
template <int kAxis, bool kFused>
__device__ __forceinline__ float cpml_full_term(float g_f, float g_s, const cpml_coefficients& cf,
                                                const cpml_coefficients& cs, float psi_first_old,
                                                float psi_second_old, float& pf, float& ps) {
  pf = cpml_psi_step(cf.b, cf.c, psi_first_old, g_f);
  ps = cpml_psi_step(cs.b, cs.c, psi_second_old, g_s);
  return cpml_term<kAxis, kFused>(g_f, g_s, pf, ps, cf.inv_kappa, cs.inv_kappa);
}

// The full-psi CPML update of node idx, the body of every form of the family (the node form,
// the host's row form and its interior row): both psi advance from the node's differences,
// CPML coefficients and old psi and are stored, then E from its old value and its decay and
// curl coefficient, or for the modulated updates its modulation inputs.
template <int kAxis, bool kModulated>
__device__ __forceinline__ void cpml_full_update(int64_t idx, float e, float g_f, float g_s,
                                                 const cpml_coefficients& cf,
                                                 const cpml_coefficients& cs, float psi_first_old,
                                                 float psi_second_old,
                                                 const node_coefficients& coef,
                                                 const modulation_inputs& in, float* psi_first,
                                                 float* psi_second, float* field) {
  float pf, ps;
  const float term =
      cpml_full_term<kAxis, kModulated>(g_f, g_s, cf, cs, psi_first_old, psi_second_old, pf, ps);
  psi_first[idx] = pf;
  psi_second[idx] = ps;
  if constexpr (kModulated) {
    field[idx] = modulated_step(e, term, in);
  } else {
    field[idx] = fmaf(coef.decay, e, coef.curl * term);
  }
}

// Full-psi CPML node: every input (H lines, psi, coefficients, E) is read first, then both
// psi advance and are stored, then E. The operators' tensors never alias, so reading E
// before the psi stores reads the same value.
template <int kAxis, bool kUniform, bool kModulated, bool kFaces>
__device__ __forceinline__ void cpml_full_node(
    int64_t idx, const derivative_line& a, const derivative_line& b,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_kappa_first,
    const float* __restrict__ b_first, const float* __restrict__ c_first,
    const float* __restrict__ inv_kappa_second, const float* __restrict__ b_second,
    const float* __restrict__ c_second, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const line_samples la = kFaces ? load_line(second, a) : load_interior_line(second, a);
  const line_samples lb = kFaces ? load_line(first, b) : load_interior_line(first, b);
  const float inv_first_m = __ldg(inv_first + a.m), inv_second_m = __ldg(inv_second + b.m);
  const cpml_coefficients cf = load_cpml_coefficients(a.m, inv_kappa_first, b_first, c_first);
  const cpml_coefficients cs = load_cpml_coefficients(b.m, inv_kappa_second, b_second, c_second);
  const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
  const float e = field[idx];
  modulation_inputs in{};
  node_coefficients coef{};
  if constexpr (kModulated) {
    in = load_modulation(idx, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time);
  } else {
    coef = load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
  }
  const float g_f = kFaces ? face_line_difference(la, inv_first_m, a, first_low, first_high)
                           : interior_difference(la, inv_first_m);
  const float g_s = kFaces ? face_line_difference(lb, inv_second_m, b, second_low, second_high)
                           : interior_difference(lb, inv_second_m);
  cpml_full_update<kAxis, kModulated>(idx, e, g_f, g_s, cf, cs, psi_first_old, psi_second_old, coef,
                                      in, psi_first, psi_second, field);
}

// Node-at-a-time form of a face-aware full-psi CPML node (i, j, k), inside the component:
// its class first (zeroed: E set to 0, psi left; held: nothing written), then its update.
template <int kAxis, bool kUniform, bool kModulated>
__device__ __forceinline__ void cpml_full_face_node(
    uint32_t i, uint32_t j, uint32_t k, uint32_t nx, uint32_t ny, uint32_t nz,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_kappa_first,
    const float* __restrict__ b_first, const float* __restrict__ c_first,
    const float* __restrict__ inv_kappa_second, const float* __restrict__ b_second,
    const float* __restrict__ c_second, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ psi_first, float* __restrict__ psi_second,
    float* __restrict__ field) {
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
  if (kind == node_zeroed) {
    field[idx] = 0.0f;
    return;
  }
  if (kind == node_held) return;
  cpml_full_node<kAxis, kUniform, kModulated, true>(
      idx, a, b, first, second, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time,
      uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second,
      c_second, inv_first, inv_second, first_low, first_high, second_low, second_high, psi_first,
      psi_second, field);
}

// FDTD_HOST_ALWAYS_INLINE: with its node form beside the lanes, ez's body exceeds GCC's
// inlining limit and the block loop would call the kernel per thread (Note [Host vector lanes]).
template <int kAxis, bool kUniform, bool kModulated>
__global__ FDTD_HOST_ALWAYS_INLINE void update_electric_cpml_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, const float* __restrict__ mod_cos,
    const float* __restrict__ mod_sin, const float* __restrict__ mod_omega,
    const float* __restrict__ modulation_time, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second, int32_t first_low,
    int32_t first_high, int32_t second_low, int32_t second_high, float* __restrict__ psi_first,
    float* __restrict__ psi_second, float* __restrict__ field) {
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if constexpr (kModulated || !kRowForms) {
    if (!(i < nx && j < ny && t < nz)) return;
    cpml_full_face_node<kAxis, kUniform, kModulated>(
        i, j, t, nx, ny, nz, first, second, decay, curl, mod_cos, mod_sin, mod_omega,
        modulation_time, uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first,
        inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
        second_low, second_high, psi_first, psi_second, field);
  } else {
    // The host's row form, as update_electric_standard_kernel's: lanes of updated nodes below
    // the row's bound, the node form from it on.
    const uint32_t ri = min(i, nx - 1), rj = min(j, ny - 1);
    const electric_lane_row row = electric_lane_row_of<kAxis>(
        ri, rj, nx, ny, nz, inv_first, inv_second, first_low, first_high, second_low, second_high);
    const cpml_row_coefficients rc = cpml_row_coefficients_of<kAxis>(
        ri, rj, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second);
    if (!((i < nx) & (j < ny))) return;
    if (threadIdx.x < row.lanes) {
      const uint32_t k = electric_lane_node(t);
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      float g_f, g_s;
      electric_lane_differences<kAxis>(row, k, first, second, inv_first, inv_second, g_f, g_s);
      cpml_coefficients cf, cs;
      cpml_node_coefficients<kAxis>(rc, k, inv_kappa_first, b_first, c_first, inv_kappa_second,
                                    b_second, c_second, cf, cs);
      const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
      const node_coefficients coef =
          load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
      const float e = field[idx];
      cpml_full_update<kAxis, false>(idx, e, g_f, g_s, cf, cs, psi_first_old, psi_second_old, coef,
                                     modulation_inputs{}, psi_first, psi_second, field);
    } else {
      if (!(t < nz)) return;
      cpml_full_face_node<kAxis, kUniform, false>(
          i, j, electric_end_node(t, nz), nx, ny, nz, first, second, decay, curl, nullptr, nullptr,
          nullptr, nullptr, uniform_decay, uniform_curl, inv_kappa_first, b_first, c_first,
          inv_kappa_second, b_second, c_second, inv_first, inv_second, first_low, first_high,
          second_low, second_high, psi_first, psi_second, field);
    }
  }
}

// Condition 29 of Note [Host vector lanes: kernel bodies] (fdtd/cuda/grid.h, which has the
// machine and units of its figures: one thread, 128^3, ns per cell, before -> after):
// 29. The full-psi CPML E interior kernel's row guards as one & test, then the row's profile
//     entries, then the z guard as a z_thread_below bound (12); its combined per-node test made
//     every load and store masked: 5.5 -> 1.6.
template <int kAxis, bool kUniform>
__global__ void update_electric_cpml_interior_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, const float* __restrict__ first,
    const float* __restrict__ second, const float* __restrict__ decay,
    const float* __restrict__ curl, float uniform_decay, float uniform_curl,
    const float* __restrict__ inv_kappa_first, const float* __restrict__ b_first,
    const float* __restrict__ c_first, const float* __restrict__ inv_kappa_second,
    const float* __restrict__ b_second, const float* __restrict__ c_second,
    const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ psi_first, float* __restrict__ psi_second, float* __restrict__ field) {
  if constexpr (!kRowForms) {
    uint32_t i, j, k;
    if (!interior_node<kAxis>(nx, ny, nz, i, j, k)) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    cpml_full_node<kAxis, kUniform, false, false>(
        idx, a, b, first, second, decay, curl, nullptr, nullptr, nullptr, nullptr, uniform_decay,
        uniform_curl, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second,
        inv_first, inv_second, 0, 0, 0, 0, psi_first, psi_second, field);
  } else {
    // interior_node's indices, tested as the standard interior kernel tests them (Note [Host
    // vector lanes]): the row guards as one test, the row's entries, then the z guard as a
    // bound on threadIdx.x, at which GCC splits the row's loop into lanes without masked loads
    // and stores (the combined per-node test kept every access masked).
    constexpr int kF = low_other_axis(kAxis), kS = high_other_axis(kAxis);
    const uint32_t ti = blockIdx.z * blockDim.z + threadIdx.z;
    const uint32_t tj = blockIdx.y * blockDim.y + threadIdx.y;
    const uint32_t i = kAxis == 0 ? ti : ti + 1;
    const uint32_t j = kAxis == 1 ? tj : tj + 1;
    const uint32_t k = kAxis == 2 ? blockIdx.x * blockDim.x + threadIdx.x
                                  : blockIdx.x * blockDim.x + threadIdx.x + 1;
    const bool in_x = kAxis == 0 ? i < nx : i + 1 < nx;
    const bool in_y = kAxis == 1 ? j < ny : j + 1 < ny;
    if (!(in_x & in_y)) return;
    const float row_inv_first = row_factor<kF>(inv_first, i, j);
    const float row_inv_second = row_factor<kS>(inv_second, i, j);
    const cpml_row_coefficients rc = cpml_row_coefficients_of<kAxis>(
        i, j, inv_kappa_first, b_first, c_first, inv_kappa_second, b_second, c_second);
    // k is the thread's z index, or one more off the low z face: k < nz, or k + 1 < nz.
    if (!z_thread_below(kAxis == 2 ? nz : (nz >= 2 ? nz - 2 : 0u))) return;
    const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
    derivative_line a, b;
    electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
    const line_samples la = load_interior_line(second, a), lb = load_interior_line(first, b);
    const float inv_first_m = node_factor<kF>(row_inv_first, inv_first, k);
    const float inv_second_m = node_factor<kS>(row_inv_second, inv_second, k);
    cpml_coefficients cf, cs;
    cpml_node_coefficients<kAxis>(rc, k, inv_kappa_first, b_first, c_first, inv_kappa_second,
                                  b_second, c_second, cf, cs);
    const float psi_first_old = psi_first[idx], psi_second_old = psi_second[idx];
    const node_coefficients coef =
        load_coefficients<kUniform, kUniform>(idx, decay, curl, uniform_decay, uniform_curl);
    const float e = field[idx];
    const float g_f = interior_difference(la, inv_first_m);
    const float g_s = interior_difference(lb, inv_second_m);
    cpml_full_update<kAxis, false>(idx, e, g_f, g_s, cf, cs, psi_first_old, psi_second_old, coef,
                                   modulation_inputs{}, psi_first, psi_second, field);
  }
}

// Launches the full-psi CPML E update of a validated component; the caller runs the
// launch check.
template <int kAxis>
void launch_electric_cpml(torch::stable::Tensor& field, const fdtd_tensor& first,
                          const fdtd_tensor& second, const fdtd_tensor& decay,
                          const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
                          torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
                          const fdtd_tensor& b_first, const fdtd_tensor& c_first,
                          const fdtd_tensor& inv_kappa_second, const fdtd_tensor& b_second,
                          const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
                          const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                          int64_t second_low, int64_t second_high,
                          std::optional<double> uniform_decay, std::optional<double> uniform_curl) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const float ud = uniform ? f32(*uniform_decay) : 0.0f;
  const float uc = uniform ? f32(*uniform_curl) : 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  if (inactive_boundary_pair(first_low, first_high) &&
      inactive_boundary_pair(second_low, second_high)) {
    dim3 grid;
    if (!cpml_interior_grid<kAxis>(nx, ny, nz, block, grid)) return;
    dispatch_bool(uniform, [&](auto uniform_c) {
      constexpr bool kUniform = decltype(uniform_c)::value;
      launch_kernel<update_electric_cpml_interior_kernel<kAxis, kUniform>>(
          grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
          in_f32(decay), in_f32(curl), ud, uc, in_f32(inv_kappa_first), in_f32(b_first),
          in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
          in_f32(inv_first), in_f32(inv_second), out_f32(psi_first), out_f32(psi_second),
          out_f32(field));
    });
    return;
  }
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  const float* no_modulation = nullptr;
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_electric_cpml_kernel<kAxis, kUniform, false>>(
        grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
        in_f32(decay), in_f32(curl), no_modulation, no_modulation, no_modulation, no_modulation, ud,
        uc, in_f32(inv_kappa_first), in_f32(b_first), in_f32(c_first), in_f32(inv_kappa_second),
        in_f32(b_second), in_f32(c_second), in_f32(inv_first), in_f32(inv_second), i32(first_low),
        i32(first_high), i32(second_low), i32(second_high), out_f32(psi_first), out_f32(psi_second),
        out_f32(field));
  });
}

// Launches the modulated full-psi CPML E update of a validated component; the caller runs
// the launch check.
template <int kAxis>
void launch_electric_cpml_modulated(
    torch::stable::Tensor& field, const fdtd_tensor& first, const fdtd_tensor& second,
    const fdtd_tensor& decay, const fdtd_tensor& curl, torch::stable::Tensor& psi_first,
    torch::stable::Tensor& psi_second, const fdtd_tensor& inv_kappa_first,
    const fdtd_tensor& b_first, const fdtd_tensor& c_first, const fdtd_tensor& inv_kappa_second,
    const fdtd_tensor& b_second, const fdtd_tensor& c_second, const fdtd_tensor& inv_first,
    const fdtd_tensor& inv_second, const fdtd_tensor& mod_cos, const fdtd_tensor& mod_sin,
    const fdtd_tensor& mod_omega, const fdtd_tensor& modulation_time, int64_t first_low,
    int64_t first_high, int64_t second_low, int64_t second_high) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_cpml_kernel<kAxis, false, true>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), in_f32(first), in_f32(second),
      in_f32(decay), in_f32(curl), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), 0.0f, 0.0f, in_f32(inv_kappa_first), in_f32(b_first),
      in_f32(c_first), in_f32(inv_kappa_second), in_f32(b_second), in_f32(c_second),
      in_f32(inv_first), in_f32(inv_second), i32(first_low), i32(first_high), i32(second_low),
      i32(second_high), out_f32(psi_first), out_f32(psi_second), out_f32(field));
}

}  // namespace

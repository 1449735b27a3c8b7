// Family file of electric.cu: the standard E update (whole component, x-slab and time-modulated),
// its kernels and launch functions. electric.cu includes it after its launch shapes, input checkers
// and shared device helpers, which it uses; it includes nothing itself. The launchers, which run
// the checks and the launch check, follow the include in electric.cu.

// ---------------------------------------------------------------------------------------
// Standard E update: whole component, x-slab and time-modulated
// ---------------------------------------------------------------------------------------

namespace {

// The standard update of one node, the body of both forms (the node form and the host's row
// form): E from its old value, the differences of both lines (each form forms them with its
// kind of face rule, face_line_difference) and its coefficients, or for the modulated updates
// its modulation inputs.
template <int kAxis>
__device__ __forceinline__ float standard_term(float ga, float gb) {
  return kAxis == 1 ? gb - ga : ga - gb;
}

template <int kAxis>
__device__ __forceinline__ float standard_update(float e, float ga, float gb, float d, float c) {
  return fmaf(d, e, c * standard_term<kAxis>(ga, gb));
}

template <int kAxis>
__device__ __forceinline__ float standard_update(float e, float ga, float gb,
                                                 const modulation_inputs& in) {
  return modulated_step(e, standard_term<kAxis>(ga, gb), in);
}

// Node-at-a-time form of the face-aware standard update of node (i, j, k), inside the
// component: its class first (zeroed: set to 0; held: left unwritten), then every input,
// then its update.
template <int kAxis, bool kUniform, bool kModulated>
__device__ __forceinline__ void standard_face_node(
    uint32_t i, uint32_t j, uint32_t k, uint32_t nx, uint32_t ny, uint32_t nz,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ field) {
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const node_kind kind = classify_node(a, b, first_low, first_high, second_low, second_high);
  if (kind == node_zeroed) {
    field[idx] = 0.0f;
    return;
  }
  if (kind == node_held) return;
  const line_samples sa = load_line(second, a), sb = load_line(first, b);
  const float inv_first_m = __ldg(inv_first + a.m), inv_second_m = __ldg(inv_second + b.m);
  const float e = field[idx];
  modulation_inputs in{};
  float d = 0.0f, c = 0.0f;
  if constexpr (kModulated) {
    in = load_modulation(idx, decay, curl, mod_cos, mod_sin, mod_omega, modulation_time);
  } else {
    d = kUniform ? uniform_decay : __ldg(decay + idx);
    c = kUniform ? uniform_curl : __ldg(curl + idx);
  }
  const float ga = face_line_difference(sa, inv_first_m, a, first_low, first_high);
  const float gb = face_line_difference(sb, inv_second_m, b, second_low, second_high);
  if constexpr (kModulated) {
    field[idx] = standard_update<kAxis>(e, ga, gb, in);
  } else {
    field[idx] = standard_update<kAxis>(e, ga, gb, d, c);
  }
}

// Face-aware update of the x planes [x_begin, min(x_end, nx)); the modulated instances
// divide by the modulation factor instead of using the plain coefficients. In the host build
// the plain instances take the row form (electric_lane_row) and run as vector lanes but for
// the few nodes of a row the node form runs. The modulated ones, which cannot, and the device
// build take the node-at-a-time form.
template <int kAxis, bool kUniform, bool kModulated>
__global__ void update_electric_standard_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t x_begin, uint32_t x_end,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl,
    const float* __restrict__ mod_cos, const float* __restrict__ mod_sin,
    const float* __restrict__ mod_omega, const float* __restrict__ modulation_time,
    float uniform_decay, float uniform_curl, const float* __restrict__ inv_first,
    const float* __restrict__ inv_second, int32_t first_low, int32_t first_high, int32_t second_low,
    int32_t second_high, float* __restrict__ field) {
  const uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = x_begin + blockIdx.z + threadIdx.z;
  if constexpr (kModulated || !kRowForms) {
    if (!(i < min(x_end, nx) && j < ny && t < nz)) return;
    standard_face_node<kAxis, kUniform, kModulated>(
        i, j, t, nx, ny, nz, first, second, decay, curl, mod_cos, mod_sin, mod_omega,
        modulation_time, uniform_decay, uniform_curl, inv_first, inv_second, first_low, first_high,
        second_low, second_high, field);
  } else {
    // The row's part at the row clamped into the component (inside it, the node's row), then
    // the row guard as one test: see Note [Host vector lanes].
    const electric_lane_row row =
        electric_lane_row_of<kAxis>(min(i, nx - 1), min(j, ny - 1), nx, ny, nz, inv_first,
                                    inv_second, first_low, first_high, second_low, second_high);
    if (!((i < min(x_end, nx)) & (j < ny))) return;
    if (threadIdx.x < row.lanes) {
      const uint32_t k = electric_lane_node(t);
      const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
      float ga, gb;
      electric_lane_differences<kAxis>(row, k, first, second, inv_first, inv_second, ga, gb);
      const float d = kUniform ? uniform_decay : __ldg(decay + idx);
      const float c = kUniform ? uniform_curl : __ldg(curl + idx);
      const float e = field[idx];
      field[idx] = standard_update<kAxis>(e, ga, gb, d, c);
    } else {
      if (!(t < nz)) return;
      standard_face_node<kAxis, kUniform, false>(
          i, j, electric_end_node(t, nz), nx, ny, nz, first, second, decay, curl, nullptr, nullptr,
          nullptr, nullptr, uniform_decay, uniform_curl, inv_first, inv_second, first_low,
          first_high, second_low, second_high, field);
    }
  }
}

// Interior nodes only (no face tests); the curl term folds the plus product into an fma.
template <int kAxis, bool kUniform>
__global__ void update_electric_standard_interior_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t x_begin, uint32_t x_end,
    const float* __restrict__ first, const float* __restrict__ second,
    const float* __restrict__ decay, const float* __restrict__ curl, float uniform_decay,
    float uniform_curl, const float* __restrict__ inv_first, const float* __restrict__ inv_second,
    float* __restrict__ field) {
  const uint32_t tk = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t tj = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = x_begin + blockIdx.z + threadIdx.z;
  const uint32_t j = kAxis == 1 ? tj : tj + 1;
  const uint32_t k = kAxis == 2 ? tk : tk + 1;
  // Derivative axes of the two lines (see electric_lines).
  constexpr int kFirstAxis = low_other_axis(kAxis), kSecondAxis = high_other_axis(kAxis);
  if (!(i < min(x_end, nx))) return;
  if (kAxis == 1 ? !(j < ny) : !(j + 1 < ny)) return;
  // The row's spacing entries, then the z test: see Note [Host vector lanes].
  const float row_first = row_factor<kFirstAxis>(inv_first, i, j);
  const float row_second = row_factor<kSecondAxis>(inv_second, i, j);
  // k is tk, or tk + 1 off the low z face: k < nz, or k + 1 < nz, as a bound on tk.
  if (!z_thread_below(kAxis == 2 ? nz : (nz >= 2 ? nz - 2 : 0u))) return;
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  derivative_line a, b;
  electric_lines<kAxis>(i, j, k, nx, ny, nz, a, b);
  const line_samples la = load_interior_line(second, a), lb = load_interior_line(first, b);
  const float sa = node_factor<kFirstAxis>(row_first, inv_first, k);
  const float sb = node_factor<kSecondAxis>(row_second, inv_second, k);
  const float d = kUniform ? uniform_decay : __ldg(decay + idx);
  const float c = kUniform ? uniform_curl : __ldg(curl + idx);
  const float e = field[idx];
  const float da = la.upper - la.lower;
  const float db = lb.upper - lb.lower;
  const float term = kAxis == 1 ? fmaf(db, sb, -(da * sa)) : fmaf(da, sa, -(db * sb));
  field[idx] = fmaf(d, e, c * term);
}

// Launches the standard E update of x planes [begin, end) of a validated slab; the caller
// runs the launch check.
template <int kAxis>
void launch_electric_standard(torch::stable::Tensor& field, const fdtd_tensor& first,
                              const fdtd_tensor& second, const fdtd_tensor& decay,
                              const fdtd_tensor& curl, const fdtd_tensor& inv_first,
                              const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                              int64_t second_low, int64_t second_high, int64_t begin, int64_t end,
                              int64_t global_x_offset, int64_t global_x_extent,
                              std::optional<double> uniform_decay,
                              std::optional<double> uniform_curl) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  if constexpr (kAxis != 0) {
    // An x code applies only on a slab face that is a face of the global component.
    first_low = global_x_offset == 0 ? first_low : 0;
    first_high = global_x_offset + nx == global_x_extent ? first_high : 0;
  }
  const bool uniform = uniform_decay.has_value() && uniform_curl.has_value();
  const float ud = uniform ? f32(*uniform_decay) : 0.0f;
  const float uc = uniform ? f32(*uniform_curl) : 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  if (inactive_boundary_pair(first_low, first_high) &&
      inactive_boundary_pair(second_low, second_high)) {
    int64_t x_begin = begin, x_end = end, y_extent = ny, z_extent = nz;
    bool empty = false;
    if constexpr (kAxis == 0) {
      empty = ny <= 2 || nz <= 2;
      y_extent = ny - 2;
      z_extent = nz - 2;
    } else {
      x_begin = begin > 1 ? begin : 1;
      x_end = end < nx - 1 ? end : nx - 1;
      if constexpr (kAxis == 1) {
        empty = x_end <= x_begin || nz <= 2;
        z_extent = nz - 2;
      } else {
        empty = x_end <= x_begin || ny <= 2;
        y_extent = ny - 2;
      }
    }
    if (empty) return;
    const dim3 grid = field_grid3d(x_end - x_begin, y_extent, z_extent, block);
    dispatch_bool(uniform, [&](auto uniform_c) {
      constexpr bool kUniform = decltype(uniform_c)::value;
      launch_kernel<update_electric_standard_interior_kernel<kAxis, kUniform>>(
          grid, block, 0, stream, u32(nx), u32(ny), u32(nz), u32(x_begin), u32(x_end),
          in_f32(first), in_f32(second), in_f32(decay), in_f32(curl), ud, uc, in_f32(inv_first),
          in_f32(inv_second), out_f32(field));
    });
    return;
  }
  const dim3 grid = field_grid3d(end - begin, ny, nz, block);
  const float* no_modulation = nullptr;
  dispatch_bool(uniform, [&](auto uniform_c) {
    constexpr bool kUniform = decltype(uniform_c)::value;
    launch_kernel<update_electric_standard_kernel<kAxis, kUniform, false>>(
        grid, block, 0, stream, u32(nx), u32(ny), u32(nz), u32(begin), u32(end), in_f32(first),
        in_f32(second), in_f32(decay), in_f32(curl), no_modulation, no_modulation, no_modulation,
        no_modulation, ud, uc, in_f32(inv_first), in_f32(inv_second), i32(first_low),
        i32(first_high), i32(second_low), i32(second_high), out_f32(field));
  });
}

// Launches the modulated standard E update over the whole validated component; the caller
// runs the launch check.
template <int kAxis>
void launch_electric_modulated(torch::stable::Tensor& field, const fdtd_tensor& first,
                               const fdtd_tensor& second, const fdtd_tensor& decay,
                               const fdtd_tensor& curl, const fdtd_tensor& mod_cos,
                               const fdtd_tensor& mod_sin, const fdtd_tensor& mod_omega,
                               const fdtd_tensor& modulation_time, const fdtd_tensor& inv_first,
                               const fdtd_tensor& inv_second, int64_t first_low, int64_t first_high,
                               int64_t second_low, int64_t second_high) {
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<update_electric_standard_kernel<kAxis, false, true>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), 0u, u32(nx), in_f32(first), in_f32(second),
      in_f32(decay), in_f32(curl), in_f32(mod_cos), in_f32(mod_sin), in_f32(mod_omega),
      in_f32(modulation_time), 0.0f, 0.0f, in_f32(inv_first), in_f32(inv_second), i32(first_low),
      i32(first_high), i32(second_low), i32(second_high), out_f32(field));
}

}  // namespace

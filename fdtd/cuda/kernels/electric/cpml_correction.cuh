// Family file of electric.cu: the CPML corrections of E sub-blocks, their kernel and launch
// function. electric.cu includes it after its launch shapes, input checkers and shared device
// helpers, which it uses; it includes nothing itself. The checked correction
// (apply_electric_cpml_correction) and the launchers follow the include in electric.cu.

// ---------------------------------------------------------------------------------------
// CPML corrections of E sub-blocks
// ---------------------------------------------------------------------------------------

namespace {

// Adds to a block of E component kComponent the CPML part of its derivative along kNormal,
// (inv_kappa - 1)*g + psi', signed as the term enters the curl; only local normal indices
// in [normal_begin, normal_end) and nodes off held or zeroed tangent faces are corrected.
template <int kComponent, int kNormal>
__global__ void apply_electric_cpml_correction_kernel(
    uint32_t nx, uint32_t ny, uint32_t nz, uint32_t h_ny, uint32_t h_nz,
    const float* __restrict__ magnetic, const float* __restrict__ curl,
    const float* __restrict__ inv_kappa, const float* __restrict__ b, const float* __restrict__ c,
    const float* __restrict__ inv_d, int32_t offset_i, int32_t offset_j, int32_t offset_k,
    int32_t tangent_low_mode, int32_t tangent_high_mode, uint32_t tangent_full_size,
    int32_t normal_begin, int32_t normal_end, float* __restrict__ psi, float* __restrict__ field) {
  constexpr int kTangent = third_axis(kComponent, kNormal);
  constexpr bool kPlus = kNormal == (kComponent + 1) % 3;
  const uint32_t k = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t j = blockIdx.y * blockDim.y + threadIdx.y;
  const uint32_t i = blockIdx.z * blockDim.z + threadIdx.z;
  if (!(i < nx && j < ny && k < nz)) return;
  const uint32_t local[3] = {i, j, k};
  const int32_t n = static_cast<int32_t>(local[kNormal]);
  if (n < normal_begin || n >= normal_end) return;
  const int32_t offsets[3] = {offset_i, offset_j, offset_k};
  const int32_t g_t = offsets[kTangent] + static_cast<int32_t>(local[kTangent]);
  if (g_t == 0 && holds_or_zeroes_face(tangent_low_mode)) return;
  if (static_cast<int64_t>(g_t) + 1 == static_cast<int64_t>(tangent_full_size) &&
      holds_or_zeroes_face(tangent_high_mode)) {
    return;
  }
  const int64_t gi = offset_i + static_cast<int64_t>(i);
  const int64_t gj = offset_j + static_cast<int64_t>(j);
  const int64_t gk = offset_k + static_cast<int64_t>(k);
  const int64_t h_idx = (gi * h_ny + gj) * h_nz + gk;
  const int64_t step = kNormal == 0 ? static_cast<int64_t>(h_ny) * h_nz
                                    : (kNormal == 1 ? static_cast<int64_t>(h_nz) : 1);
  const int32_t g_n = offsets[kNormal] + n;
  const int64_t idx = (static_cast<int64_t>(i) * ny + j) * nz + k;
  // Every input first, E included: psi and E never alias.
  const float h_upper = __ldg(magnetic + h_idx), h_lower = __ldg(magnetic + h_idx - step);
  const float inv = __ldg(inv_d + g_n), bn = __ldg(b + g_n), cn = __ldg(c + g_n);
  const float kn = __ldg(inv_kappa + g_n);
  const float psi_old = psi[idx];
  const float coefficient = __ldg(curl + idx);
  const float e = field[idx];
  const float g = (h_upper - h_lower) * inv;
  const float next = fmaf(bn, psi_old, g * cn);
  psi[idx] = next;
  const float t = fmaf(g, kn - 1.0f, next);
  field[idx] = fmaf(kPlus ? coefficient : -coefficient, t, e);
}

// Local normal range [begin, end) of the nodes whose global normal index lies in
// 1 .. full size - 2, from the 32-bit offset, block size and full size. False when empty.
template <int kNormal>
bool correction_normal_range(const fdtd_tensor& field, const int64_t (&offsets)[3],
                             int64_t full_size_normal, int64_t& begin, int64_t& end) {
  const int64_t sizes[3] = {field.size(0), field.size(1), field.size(2)};
  const int64_t offset = static_cast<int32_t>(offsets[kNormal]);
  const int64_t size = static_cast<int32_t>(sizes[kNormal]);
  const int64_t full = static_cast<int32_t>(full_size_normal);
  begin = 1 - offset > 0 ? 1 - offset : 0;
  end = size < full - 1 - offset ? size : full - 1 - offset;
  return end > begin;
}

template <int kComponent, int kNormal>
void launch_electric_cpml_correction(torch::stable::Tensor& field, const fdtd_tensor& magnetic,
                                     const fdtd_tensor& curl, torch::stable::Tensor& psi,
                                     const fdtd_tensor& inv_kappa, const fdtd_tensor& b,
                                     const fdtd_tensor& c, const fdtd_tensor& inv_d,
                                     const int64_t (&offsets)[3], int64_t tangent_low_mode,
                                     int64_t tangent_high_mode, int64_t full_size_tangent,
                                     int64_t begin, int64_t end) {
  cudaStream_t stream = current_cuda_stream();
  const uint32_t h_ny = u32(magnetic.size(1));
  const uint32_t h_nz = u32(magnetic.size(2));
  const int64_t nx = field.size(0), ny = field.size(1), nz = field.size(2);
  const dim3 block = field_block3d();
  const dim3 grid = field_grid3d(nx, ny, nz, block);
  launch_kernel<apply_electric_cpml_correction_kernel<kComponent, kNormal>>(
      grid, block, 0, stream, u32(nx), u32(ny), u32(nz), h_ny, h_nz, in_f32(magnetic), in_f32(curl),
      in_f32(inv_kappa), in_f32(b), in_f32(c), in_f32(inv_d), i32(offsets[0]), i32(offsets[1]),
      i32(offsets[2]), i32(tangent_low_mode), i32(tangent_high_mode), u32(full_size_tangent),
      i32(begin), i32(end), out_f32(psi), out_f32(field));
}

}  // namespace

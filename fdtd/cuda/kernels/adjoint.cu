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

}  // namespace

// ======== Launchers: curl, decay, line, collocation, seed and difference adjoints ========

// ======== Launchers: reverse CPML steps and dispersive recursions ========

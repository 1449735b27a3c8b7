// Projection of a wrapped component's two boundary planes along one axis onto a consistent
// pair: the periodic projection sets both planes of a real field to their average; the Bloch
// projection of a complex field (real and imaginary tensors) sets the low plane to
// a = (lo + conj(phase)·hi)/2 and the high plane to phase·a.
//
// One thread per face cell, x over the face's columns and y over its rows; a face of axis a
// is laid out row-major over the two remaining axes in increasing order.
//
// Reading order: launch shape, checker and the face-cell pair both kernels use, then the
// periodic and the Bloch projection, each kernel followed by its launcher.
#include "projection.h"

#include "../dispatch.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

namespace {

constexpr unsigned int kProjectionBlock = 16;

dim3 projection_grid(int64_t axis, int64_t nx, int64_t ny, int64_t nz) {
  const uint32_t rows = u32(plane_rows(axis, nx, ny, nz));
  const uint32_t columns = u32(plane_columns(axis, nx, ny, nz));
  return dim3((columns + kProjectionBlock - 1u) / kProjectionBlock,
              (rows + kProjectionBlock - 1u) / kProjectionBlock, 1);
}

// An axis of extent 0 has no boundary planes, while its face may still have cells: the
// plane index size - 1 would be -1, so nothing is projected. A face without cells still
// goes to the launch, which rejects its empty grid.
bool has_no_planes(int64_t axis, int64_t nx, int64_t ny, int64_t nz) {
  return size_along(axis, nx, ny, nz) == 0 && plane_rows(axis, nx, ny, nz) != 0 &&
         plane_columns(axis, nx, ny, nz) != 0;
}

void check_field3d(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D float32 CUDA tensor");
}

// Offsets of one face cell on the low and the high plane of Axis.
struct PlanePair {
  int64_t low;
  int64_t high;
};

// Returns false for a thread outside the face.
template <int Axis>
__device__ __forceinline__ bool face_cell_pair(int nx, int ny, int nz, PlanePair& pair) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int columns = plane_columns(Axis, nx, ny, nz);
  const int rows = plane_rows(Axis, nx, ny, nz);
  if (x >= columns || y >= rows) return false;
  const uint32_t row = static_cast<uint32_t>(y);
  const uint32_t col = static_cast<uint32_t>(x);
  const uint32_t uny = static_cast<uint32_t>(ny);
  const uint32_t unz = static_cast<uint32_t>(nz);
  const uint32_t last = static_cast<uint32_t>(size_along(Axis, nx, ny, nz) - 1);
  pair.low = static_cast<int64_t>(plane_element_offset(Axis, uny, unz, 0u, row, col));
  pair.high = static_cast<int64_t>(plane_element_offset(Axis, uny, unz, last, row, col));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// project_periodic_boundary
// ---------------------------------------------------------------------------------------

namespace {

// On the host build the z instance's block rows run as vector lanes, guarded by
// host_vector_lanes: that needs the block loop's argument copy (see Note [Host vector lanes]
// in cuda_host.h).
template <int Axis>
__global__ void project_periodic_boundary_kernel(int nx, int ny, int nz, float* field) {
  PlanePair cell;
  if (!face_cell_pair<Axis>(nx, ny, nz, cell)) return;
  const float lo = field[cell.low];
  const float hi = field[cell.high];
  const float v = (lo + hi) * 0.5f;
  field[cell.low] = v;
  field[cell.high] = v;
}

}  // namespace

void project_periodic_boundary_cuda(torch::stable::Tensor field, int64_t axis) {
  check_field3d(field, "field");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be in [0, 3)");
  fdtd_device_guard guard(field.get_device_index());
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  if (has_no_planes(axis, nx, ny, nz)) return;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(kProjectionBlock, kProjectionBlock, 1);
  const dim3 grid = projection_grid(axis, nx, ny, nz);
  dispatch_axis(axis, [&](auto axis_c) {
    launch_kernel<project_periodic_boundary_kernel<decltype(axis_c)::value>>(
        grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(field));
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// project_bloch_boundary
// ---------------------------------------------------------------------------------------

namespace {

// RealPhase: the phase's sine is zero and is never read.
template <int Axis, bool RealPhase>
__global__ void project_bloch_boundary_kernel(int nx, int ny, int nz, float phase_cos,
                                              float phase_sin, float* field_real,
                                              float* field_imag) {
  PlanePair cell;
  if (!face_cell_pair<Axis>(nx, ny, nz, cell)) return;
  const float c = phase_cos;
  const float lo_re = field_real[cell.low];
  const float lo_im = field_imag[cell.low];
  const float hi_re = field_real[cell.high];
  const float hi_im = field_imag[cell.high];
  float ar;
  float ai;
  float new_hi_re;
  float new_hi_im;
  if constexpr (RealPhase) {
    (void)phase_sin;
    ar = fmaf(c, hi_re, lo_re) * 0.5f;
    ai = fmaf(c, hi_im, lo_im) * 0.5f;
    new_hi_re = c * ar;
    new_hi_im = c * ai;
  } else {
    const float s = phase_sin;
    ar = fmaf(s, hi_im, fmaf(c, hi_re, lo_re)) * 0.5f;
    ai = fmaf(-s, hi_re, fmaf(c, hi_im, lo_im)) * 0.5f;
    new_hi_re = c * ar - s * ai;
    new_hi_im = fmaf(s, ar, c * ai);
  }
  field_real[cell.low] = ar;
  field_imag[cell.low] = ai;
  field_real[cell.high] = new_hi_re;
  field_imag[cell.high] = new_hi_im;
}

}  // namespace

void project_bloch_boundary_cuda(torch::stable::Tensor field_real, torch::stable::Tensor field_imag,
                                 int64_t axis, double phase_cos, double phase_sin) {
  check_field3d(field_real, "field_real");
  check_field3d(field_imag, "field_imag");
  check_same_cuda_device(field_real, field_imag, "field_imag");
  FDTD_CHECK(field_imag.dim() == field_real.dim() && field_imag.size(0) == field_real.size(0) &&
                 field_imag.size(1) == field_real.size(1) &&
                 field_imag.size(2) == field_real.size(2),
             "field_imag must match field_real shape");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be in [0, 3)");
  fdtd_device_guard guard(field_real.get_device_index());
  const int64_t nx = field_real.size(0);
  const int64_t ny = field_real.size(1);
  const int64_t nz = field_real.size(2);
  if (has_no_planes(axis, nx, ny, nz)) return;
  const float c = f32(phase_cos);
  const float s = f32(phase_sin);
  const bool real_phase = s == 0.0f;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(kProjectionBlock, kProjectionBlock, 1);
  const dim3 grid = projection_grid(axis, nx, ny, nz);
  dispatch_axis(axis, [&](auto axis_c) {
    dispatch_bool(real_phase, [&](auto real_c) {
      launch_kernel<
          project_bloch_boundary_kernel<decltype(axis_c)::value, decltype(real_c)::value>>(
          grid, block, 0, stream, i32(nx), i32(ny), i32(nz), c, s, out_f32(field_real),
          out_f32(field_imag));
    });
  });
  check_kernel_launch();
}

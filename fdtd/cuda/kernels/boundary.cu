// Boundary-face operators. The face clamp zeroes one boundary plane; the PEC clamp zeroes the
// four planes normal to two axes in one pass, each edge cell written by one thread; the Mur
// face extrapolates a boundary plane from its neighbour and the two planes' previous values,
// kept by the caller in two face buffers; the surface-impedance face overwrites an E plane with
// a scaled H plane.
//
// A face of axis a is enumerated row-major over the two remaining axes in increasing order:
// (j, k) for a = 0, (i, k) for a = 1, (i, j) for a = 2. Face buffers follow that order.
//
// Reading order: launch shapes, the checker and the face indexing shared by every kernel,
// then one section per operator: its kernels, then its launcher.
#include "boundary.h"

#include "../dispatch.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

namespace {

constexpr unsigned int kFaceBlockX = 32;
constexpr unsigned int kFaceBlockY = 8;
constexpr unsigned int kLinearBlock = 256;

// Cells on a face of `axis`: ny·nz, nx·nz, or nx·ny for every other axis value.
int64_t face_area(int64_t axis, int64_t nx, int64_t ny, int64_t nz) {
  return plane_rows(axis, nx, ny, nz) * plane_columns(axis, nx, ny, nz);
}

// Two-dimensional face launch: x over the face's columns, y over its rows.
dim3 face_grid(int64_t rows, int64_t columns, unsigned int bx, unsigned int by) {
  const uint32_t r = u32(rows);
  const uint32_t c = u32(columns);
  return dim3((c + bx - 1u) / bx, (r + by - 1u) / by, 1);
}

dim3 linear_grid(int64_t count) {
  return dim3(u32((count + kLinearBlock - 1) / kLinearBlock), 1, 1);
}

void check_field3d(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be a contiguous 3D float32 CUDA tensor");
}

// ---- face indexing shared by the kernels ----------------------------------------------

// plane_columns for kernels that take only ny and nz: a column never runs along x.
__device__ __forceinline__ int face_columns(int axis, int ny, int nz) {
  return plane_columns(axis, 0, ny, nz);
}

// Element offset of face cell (row, col) of `axis` on plane p; index values are taken as
// unsigned 32-bit numbers and combined in 64 bits.
__device__ __forceinline__ int64_t face_element(int axis, int ny, int nz, int p, int64_t row,
                                                int64_t col) {
  return static_cast<int64_t>(plane_element_offset(
      axis, static_cast<uint32_t>(ny), static_cast<uint32_t>(nz), static_cast<uint32_t>(p),
      static_cast<uint32_t>(row), static_cast<uint32_t>(col)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// clamp_field_face: one face plane set to zero
// ---------------------------------------------------------------------------------------

namespace {

template <int Axis, int Side>
__global__ void clamp_field_face_kernel(int nx, int ny, int nz, float* field) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int columns = plane_columns(Axis, nx, ny, nz);
  const int rows = plane_rows(Axis, nx, ny, nz);
  if (x >= columns || y >= rows) return;
  const int p = Side == 0 ? 0 : size_along(Axis, nx, ny, nz) - 1;
  field[face_element(Axis, ny, nz, p, y, x)] = 0.0f;
}

}  // namespace

void clamp_field_face_cuda(torch::stable::Tensor field, int64_t axis, int64_t side) {
  check_field3d(field, "field");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be in [0, 3)");
  FDTD_CHECK(static_cast<uint64_t>(side) <= 1, "side must be 0 (low) or 1 (high)");
  fdtd_device_guard guard(field.get_device_index());
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  if (field.numel() == 0) return;
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(kFaceBlockX, kFaceBlockY, 1);
  const dim3 grid = face_grid(plane_rows(axis, nx, ny, nz), plane_columns(axis, nx, ny, nz),
                              kFaceBlockX, kFaceBlockY);
  dispatch_axis(axis, [&](auto axis_c) {
    dispatch_int<2>(side, [&](auto side_c) {
      launch_kernel<clamp_field_face_kernel<decltype(axis_c)::value, decltype(side_c)::value>>(
          grid, block, 0, stream, i32(nx), i32(ny), i32(nz), out_f32(field));
    });
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// clamp_pec_boundary: the four planes normal to two axes
// ---------------------------------------------------------------------------------------

namespace {

// Threads [0, 2·area_a) serve the low and high faces of A, the next 2·area_b those of B.
// A thread of B whose cell lies on a face of A leaves it to the thread of A.
template <int A, int B>
__global__ void clamp_pec_boundary_kernel(int64_t total, int nx, int ny, int nz, int64_t area_a,
                                          int64_t area_b, float* field) {
  const int64_t t =
      static_cast<int64_t>(static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
  if (t >= total) return;
  int64_t c = t;
  int64_t area = area_a;
  int face_axis = A;
  bool on_b = false;
  if (t >= 2 * area_a) {
    c = t - 2 * area_a;
    area = area_b;
    face_axis = B;
    on_b = true;
  }
  int p = 0;
  int64_t u = c;
  if (c >= area) {
    p = size_along(face_axis, nx, ny, nz) - 1;
    u = c - area;
  }
  const int columns = face_columns(face_axis, ny, nz);
  const int64_t row = u / columns;
  const int64_t col = u % columns;
  if constexpr (A != B) {
    if (on_b) {
      // The index along A of this B-face cell: the row when A is the lower other axis of B,
      // the column otherwise.
      const uint32_t index = static_cast<uint32_t>(A == low_other_axis(B) ? row : col);
      const uint32_t size_a = static_cast<uint32_t>(size_along(A, nx, ny, nz));
      if (index == 0u || index + 1u == size_a) return;
    }
  } else {
    (void)on_b;
  }
  field[face_element(face_axis, ny, nz, p, row, col)] = 0.0f;
}

}  // namespace

void clamp_pec_boundary_cuda(torch::stable::Tensor field, int64_t axis_a, int64_t axis_b) {
  check_field3d(field, "field");
  FDTD_CHECK(static_cast<uint64_t>(axis_a) <= 2, "axis_a must be in [0, 3)");
  FDTD_CHECK(static_cast<uint64_t>(axis_b) <= 2, "axis_b must be in [0, 3)");
  fdtd_device_guard guard(field.get_device_index());
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  const int64_t area_a = face_area(axis_a, nx, ny, nz);
  const int64_t area_b = axis_b != axis_a ? face_area(axis_b, nx, ny, nz) : 0;
  // A field with no cells has no planes to clamp; an extent of 0 along A or B would
  // otherwise put the high plane at index -1.
  if (area_a + area_b == 0 || nx == 0 || ny == 0 || nz == 0) return;
  const int64_t total = 2 * (area_a + area_b);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block(kLinearBlock, 1, 1);
  const dim3 grid = linear_grid(total);
  dispatch_axis(axis_a, [&](auto a_c) {
    dispatch_axis(axis_b, [&](auto b_c) {
      launch_kernel<clamp_pec_boundary_kernel<decltype(a_c)::value, decltype(b_c)::value>>(
          grid, block, 0, stream, total, i32(nx), i32(ny), i32(nz), area_a, area_b, out_f32(field));
    });
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// mur_abc_face: first-order Mur extrapolation of a boundary plane
// ---------------------------------------------------------------------------------------

namespace {

// E_b(n+1) = E_a(n) + coef·(E_a(n+1) − E_b(n)), the previous values from the face buffers.
__global__ void mur_abc_face_kernel(int64_t cell_count, int axis, int ny, int nz,
                                    int boundary_index, int adjacent_index, float coef,
                                    float* field, float* prev_boundary, float* prev_adjacent) {
  const int64_t t =
      static_cast<int64_t>(static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
  if (t >= cell_count) return;
  const int columns = face_columns(axis, ny, nz);
  const int64_t row = t / columns;
  const int64_t col = t % columns;
  const float a = field[face_element(axis, ny, nz, adjacent_index, row, col)];
  const float pb = prev_boundary[t];
  const float pa = prev_adjacent[t];
  const float value = fmaf(coef, a - pb, pa);
  field[face_element(axis, ny, nz, boundary_index, row, col)] = value;
  prev_boundary[t] = value;
  prev_adjacent[t] = a;
}

}  // namespace

void mur_abc_face_cuda(torch::stable::Tensor field, int64_t axis, int64_t boundary_index,
                       int64_t adjacent_index, double coef, torch::stable::Tensor prev_boundary,
                       torch::stable::Tensor prev_adjacent) {
  check_field3d(field, "field");
  check_float32_tensor(prev_boundary, "prev_boundary");
  check_contiguous_tensor(prev_boundary, "prev_boundary");
  check_float32_tensor(prev_adjacent, "prev_adjacent");
  check_contiguous_tensor(prev_adjacent, "prev_adjacent");
  // The buffers are read and written next to the field, and both planes must exist.
  check_same_cuda_device(field, prev_boundary, "prev_boundary");
  check_same_cuda_device(field, prev_adjacent, "prev_adjacent");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be in [0, 3)");
  const int64_t extent = field.size(axis);
  FDTD_CHECK(boundary_index >= 0 && boundary_index < extent, "boundary_index is out of bounds");
  FDTD_CHECK(adjacent_index >= 0 && adjacent_index < extent, "adjacent_index is out of bounds");
  fdtd_device_guard guard(field.get_device_index());
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  const int64_t cell_count = prev_boundary.numel();
  FDTD_CHECK(prev_adjacent.numel() == cell_count,
             "prev_adjacent and prev_boundary must have the same number of elements");
  FDTD_CHECK(cell_count <= face_area(axis, nx, ny, nz),
             "prev_boundary and prev_adjacent must not have more elements than the field face "
             "has cells");
  if (cell_count == 0) return;
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<mur_abc_face_kernel>(linear_grid(cell_count), dim3(kLinearBlock, 1, 1), 0, stream,
                                     cell_count, i32(axis), i32(ny), i32(nz), i32(boundary_index),
                                     i32(adjacent_index), f32(coef), out_f32(field),
                                     out_f32(prev_boundary), out_f32(prev_adjacent));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// apply_sibc_surface: an E plane set from a scaled H plane
// ---------------------------------------------------------------------------------------

namespace {

// On the host build its block rows run as vector lanes, guarded by host_vector_lanes: that
// needs the block loop's argument copy (see Note [Host vector lanes] in cuda_host.h).
__global__ void sibc_surface_kernel(int64_t cell_count, int axis, int electric_ny, int electric_nz,
                                    int magnetic_ny, int magnetic_nz, int electric_index,
                                    int magnetic_index, float sign, float surface_r,
                                    float* electric, const float* __restrict__ magnetic) {
  const int64_t t =
      static_cast<int64_t>(static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
  if (t >= cell_count) return;
  const int magnetic_columns = face_columns(axis, magnetic_ny, magnetic_nz);
  const float h = __ldg(magnetic + face_element(axis, magnetic_ny, magnetic_nz, magnetic_index,
                                                t / magnetic_columns, t % magnetic_columns));
  const float factor = sign * surface_r;
  const float value = factor * h;
  const int electric_columns = face_columns(axis, electric_ny, electric_nz);
  electric[face_element(axis, electric_ny, electric_nz, electric_index, t / electric_columns,
                        t % electric_columns)] = value;
}

}  // namespace

void apply_sibc_surface_cuda(torch::stable::Tensor electric, const torch::stable::Tensor& magnetic,
                             int64_t axis, int64_t electric_index, int64_t magnetic_index,
                             double sign, double surface_r) {
  check_field3d(electric, "electric");
  check_field3d(magnetic, "magnetic");
  check_same_cuda_device(electric, magnetic, "magnetic");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be in [0, 3)");
  FDTD_CHECK(electric_index >= 0 && electric_index < electric.size(axis),
             "electric_index is out of bounds");
  FDTD_CHECK(magnetic_index >= 0 && magnetic_index < magnetic.size(axis),
             "magnetic_index is out of bounds");
  const int64_t ex = electric.size(0);
  const int64_t ey = electric.size(1);
  const int64_t ez = electric.size(2);
  const int64_t mx = magnetic.size(0);
  const int64_t my = magnetic.size(1);
  const int64_t mz = magnetic.size(2);
  // Rows and columns, not only the cell counts: the kernel walks each face by its own column
  // count, so a transposed face of equal area would be scrambled.
  FDTD_CHECK(plane_rows(axis, ex, ey, ez) == plane_rows(axis, mx, my, mz) &&
                 plane_columns(axis, ex, ey, ez) == plane_columns(axis, mx, my, mz),
             "electric and magnetic face shapes must match");
  const int64_t cell_count = face_area(axis, ex, ey, ez);
  if (cell_count == 0) return;
  fdtd_device_guard guard(electric.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  launch_kernel<sibc_surface_kernel>(linear_grid(cell_count), dim3(kLinearBlock, 1, 1), 0, stream,
                                     cell_count, i32(axis), i32(ey), i32(ez), i32(my), i32(mz),
                                     i32(electric_index), i32(magnetic_index), f32(sign),
                                     f32(surface_r), out_f32(electric), in_f32(magnetic));
  check_kernel_launch();
}

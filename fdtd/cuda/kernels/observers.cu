// Single-frequency running DFTs of one rank-3 field at a list of points and over a plane
// normal to an axis, and the reduction of the power flux through a plane to one number.
//
// Reading order: launch shapes and checkers, then the point observer, the plane observer
// and the flux reduction, each kernel followed by its launcher.
#include "observers.h"

#include "../dispatch.h"
#include "../face_lines.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>
#include <type_traits>

namespace {

constexpr unsigned int kPlaneColumns = 64;
constexpr unsigned int kPlaneRows = 4;
constexpr unsigned int kFluxThreads = 256;

// Point observer blocks grow with the point count.
unsigned int point_block_size(int64_t points) {
  if (points <= 64) return 64;
  if (points <= 262143) return 256;
  return 512;
}

// Threads of a point observer block of `points`: one per point on the device; on the host,
// whose row form runs the block's points from thread 0, kRowFormThreads.
unsigned int point_block_threads([[maybe_unused]] unsigned int points) {
#if defined(__CUDACC__) || defined(FDTD_HOST_NODE_FORMS)
  return points;
#else
  return kRowFormThreads;
#endif
}

// Plane of axis A: rows and columns are the two other axes in increasing order.
dim3 plane_grid(int64_t axis, uint32_t nx, uint32_t ny, uint32_t nz) {
  const uint32_t rows = plane_rows(axis, nx, ny, nz);
  const uint32_t columns = plane_columns(axis, nx, ny, nz);
  return dim3((columns + kPlaneColumns - 1) >> 6, (rows + kPlaneRows - 1) >> 2, 1);
}

void check_index_vector(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  const torch::headeronly::ScalarType type = tensor.scalar_type();
  FDTD_CHECK(
      type == torch::headeronly::ScalarType::Int || type == torch::headeronly::ScalarType::Long,
      name, " must be int32 or int64");
  FDTD_CHECK(tensor.dim() == 1, name, " must be rank 1");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// accumulate_point_observers
// ---------------------------------------------------------------------------------------

namespace {

// Points [begin, end) of the host's row form, as one loop without a branch, which GCC runs
// as vector lanes with gathers: a point outside the field reads element 0 and keeps its
// accumulators by a select; one inside gets the device's two fused multiply-adds. E is the
// type of the element index: int32_t where the field's elements fit it (then every extent
// does, and an index inside its extent compares as unsigned), int64_t otherwise, with the
// device's comparisons. Restrict pointers, so that the loop needs no test of the
// accumulators against the inputs at run time.
template <typename E, typename I>
__device__ __forceinline__ void point_observer_row(
    int64_t begin, int64_t end, int64_t nx, int64_t ny, int64_t nz, const float* __restrict__ field,
    const I* __restrict__ point_i, const I* __restrict__ point_j, const I* __restrict__ point_k,
    float weighted_cos, float weighted_sin, float* __restrict__ real, float* __restrict__ imag) {
  using U = std::make_unsigned_t<I>;
  constexpr int64_t kPointRun = 64;
  // In runs of kPointRun points, the samples first, each point's element or element 0, then
  // the accumulators: two loops that GCC runs as lanes, where one loop of both was left one
  // point at a time. Runs of a whole block (4 KiB of stack) kept the kernel out of its block
  // loop.
  for (int64_t run = begin; run < end; run += kPointRun) {
    const int64_t count = end - run < kPointRun ? end - run : kPointRun;
    float sample[kPointRun];
    uint32_t inside[kPointRun];
    for (int64_t t = 0; t < count; ++t) {
      const I i = point_i[run + t];
      const I j = point_j[run + t];
      const I k = point_k[run + t];
      bool in;
      if constexpr (sizeof(E) == 4) {
        in = (static_cast<U>(i) < static_cast<U>(nx)) & (static_cast<U>(j) < static_cast<U>(ny)) &
             (static_cast<U>(k) < static_cast<U>(nz));
      } else {
        in = (i >= 0) & (i < nx) & (j >= 0) & (j < ny) & (k >= 0) & (k < nz);
      }
      const E e =
          in ? (static_cast<E>(i) * static_cast<E>(ny) + static_cast<E>(j)) * static_cast<E>(nz) +
                   static_cast<E>(k)
             : E{0};
      sample[t] = field[e];
      inside[t] = in;
    }
    float* __restrict__ const run_real = real + run;
    float* __restrict__ const run_imag = imag + run;
    for (int64_t t = 0; t < count; ++t) {
      const float v = sample[t];
      const float re = run_real[t];
      const float im = run_imag[t];
      run_real[t] = inside[t] != 0 ? fmaf(weighted_cos, v, re) : re;
      run_imag[t] = inside[t] != 0 ? fmaf(weighted_sin, v, im) : im;
    }
  }
}

// One thread per point. A point outside the field contributes nothing; indices are compared
// at their full width, so an int64 index is never cut to its low bits. `block_points`: the
// points of a block, the device's block size (the host's blocks have point_block_threads).
// The host's row form (kRowForms): thread 0 of a block runs the block's points
// (point_observer_row), every other thread returns; same operations per point, same bits
// (`make check-node-forms` compares both forms).
template <typename I>
__global__ FDTD_HOST_ALWAYS_INLINE void accumulate_point_observer_kernel(
    int64_t points, [[maybe_unused]] uint32_t block_points, int64_t nx, int64_t ny, int64_t nz,
    const float* __restrict__ field, const I* __restrict__ point_i, const I* __restrict__ point_j,
    const I* __restrict__ point_k, float weighted_cos, float weighted_sin, float* real,
    float* imag) {
  if constexpr (kRowForms) {
    if (threadIdx.x != 0) return;
    const int64_t begin = static_cast<int64_t>(blockIdx.x) * block_points;
    const int64_t end = points - begin < block_points ? points : begin + block_points;
    const int64_t elements = nx * ny * nz;
    // No element: no point is inside, and there is no element 0 to read.
    if (elements == 0) return;
    if (elements <= INT32_MAX) {
      point_observer_row<int32_t>(begin, end, nx, ny, nz, field, point_i, point_j, point_k,
                                  weighted_cos, weighted_sin, real, imag);
    } else {
      point_observer_row<int64_t>(begin, end, nx, ny, nz, field, point_i, point_j, point_k,
                                  weighted_cos, weighted_sin, real, imag);
    }
    return;
  }
  const int64_t p = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= points) return;
  const int64_t i = point_i[p];
  const int64_t j = point_j[p];
  const int64_t k = point_k[p];
  if (i < 0 || i >= nx || j < 0 || j >= ny || k < 0 || k >= nz) return;
  const float v = field[(i * ny + j) * nz + k];
  real[p] = fmaf(weighted_cos, v, real[p]);
  imag[p] = fmaf(weighted_sin, v, imag[p]);
}

}  // namespace

void accumulate_point_observers_cuda(const torch::stable::Tensor& field,
                                     const torch::stable::Tensor& point_i,
                                     const torch::stable::Tensor& point_j,
                                     const torch::stable::Tensor& point_k,
                                     torch::stable::Tensor real_accum,
                                     torch::stable::Tensor imag_accum, double weighted_cos,
                                     double weighted_sin) {
  check_float32_tensor(field, "field");
  check_float32_tensor(real_accum, "real_accum");
  check_float32_tensor(imag_accum, "imag_accum");
  check_contiguous_tensor(field, "field");
  check_contiguous_tensor(real_accum, "real_accum");
  check_contiguous_tensor(imag_accum, "imag_accum");
  FDTD_CHECK(field.dim() == 3, "field must be rank 3");
  check_index_vector(point_i, "point_i");
  check_index_vector(point_j, "point_j");
  check_index_vector(point_k, "point_k");
  FDTD_CHECK(point_j.scalar_type() == point_i.scalar_type(), "point_j must match point_i dtype");
  FDTD_CHECK(point_k.scalar_type() == point_i.scalar_type(), "point_k must match point_i dtype");
  check_same_cuda_device(field, point_i, "point_i");
  check_same_cuda_device(field, point_j, "point_j");
  check_same_cuda_device(field, point_k, "point_k");
  check_same_cuda_device(field, real_accum, "real_accum");
  check_same_cuda_device(field, imag_accum, "imag_accum");
  FDTD_CHECK(imag_accum.sizes() == real_accum.sizes(), "observer accumulators must match");
  const int64_t points = real_accum.numel();
  FDTD_CHECK(point_i.numel() == points, "point_i size must match accumulators");
  FDTD_CHECK(point_j.numel() == points, "point_j size must match accumulators");
  FDTD_CHECK(point_k.numel() == points, "point_k size must match accumulators");

  fdtd_device_guard guard(field.get_device_index());
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  const unsigned int block = point_block_size(points);
  const dim3 grid(static_cast<uint32_t>((points + block - 1) / block), 1, 1);
  const float wc = f32(weighted_cos);
  const float ws = f32(weighted_sin);
  cudaStream_t stream = current_cuda_stream();
  const float* field_data = in_f32(field);
  float* real = out_f32(real_accum);
  float* imag = out_f32(imag_accum);
  const bool int32_points = point_i.scalar_type() == torch::headeronly::ScalarType::Int;
  dispatch_type<int32_t, int64_t>(int32_points, [&](auto index_c) {
    using I = typename decltype(index_c)::type;
    launch_row_form_kernel<accumulate_point_observer_kernel<I>>(
        static_cast<uint64_t>(points), grid, dim3(point_block_threads(block), 1, 1), 0, stream,
        points, block, nx, ny, nz, field_data, point_i.const_data_ptr<I>(),
        point_j.const_data_ptr<I>(), point_k.const_data_ptr<I>(), wc, ws, real, imag);
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// accumulate_plane_observer
// ---------------------------------------------------------------------------------------

namespace {

// One thread per plane element: x runs along the plane's columns, y along its rows.
template <int A>
__global__ void accumulate_plane_observer_kernel(uint32_t nx, uint32_t ny, uint32_t nz,
                                                 const float* __restrict__ field,
                                                 int32_t plane_index, float weighted_cos,
                                                 float weighted_sin, float* real, float* imag) {
  const uint32_t a = blockIdx.x * kPlaneColumns + threadIdx.x;
  const uint32_t b = blockIdx.y * kPlaneRows + threadIdx.y;
  const uint32_t rows = plane_rows(A, nx, ny, nz);
  const uint32_t columns = plane_columns(A, nx, ny, nz);
  // The row guard, then the column guard as a bound on threadIdx.x (z_thread_below in
  // grid.h), at which the host build splits the row's loop so that the row runs as vector
  // lanes.
  if (b >= rows || !z_thread_below(columns)) return;
  const float v = field[plane_element_offset(A, ny, nz, static_cast<uint32_t>(plane_index), b, a)];
  const uint64_t q = static_cast<uint64_t>(b) * columns + a;
  real[q] = fmaf(weighted_cos, v, real[q]);
  imag[q] = fmaf(weighted_sin, v, imag[q]);
}

}  // namespace

void accumulate_plane_observer_cuda(const torch::stable::Tensor& field,
                                    torch::stable::Tensor real_accum,
                                    torch::stable::Tensor imag_accum, int64_t axis,
                                    int64_t plane_index, double weighted_cos, double weighted_sin) {
  check_float32_tensor(field, "field");
  check_float32_tensor(real_accum, "real_accum");
  check_float32_tensor(imag_accum, "imag_accum");
  check_contiguous_tensor(field, "field");
  check_contiguous_tensor(real_accum, "real_accum");
  check_contiguous_tensor(imag_accum, "imag_accum");
  FDTD_CHECK(field.dim() == 3, "field must be rank 3");
  FDTD_CHECK(static_cast<uint64_t>(axis) <= 2, "axis must be 0, 1, or 2");
  FDTD_CHECK(plane_index >= 0 && plane_index < field.size(axis), "plane_index is out of range");
  check_same_cuda_device(field, real_accum, "real_accum");
  check_same_cuda_device(field, imag_accum, "imag_accum");
  FDTD_CHECK(imag_accum.sizes() == real_accum.sizes(), "observer accumulators must match");
  const int64_t nx = field.size(0);
  const int64_t ny = field.size(1);
  const int64_t nz = field.size(2);
  const int64_t rows = plane_rows(axis, nx, ny, nz);
  const int64_t columns = plane_columns(axis, nx, ny, nz);
  FDTD_CHECK(real_accum.numel() == rows * columns,
             "plane observer accumulator size does not match selected plane");

  fdtd_device_guard guard(field.get_device_index());
  const uint32_t sx = u32(nx);
  const uint32_t sy = u32(ny);
  const uint32_t sz = u32(nz);
  const float wc = f32(weighted_cos);
  const float ws = f32(weighted_sin);
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = plane_grid(axis, sx, sy, sz);
  const dim3 block(kPlaneColumns, kPlaneRows, 1);
  const int32_t plane = i32(plane_index);
  dispatch_axis(axis, [&](auto axis_c) {
    launch_kernel<accumulate_plane_observer_kernel<decltype(axis_c)::value>>(
        grid, block, 0, stream, sx, sy, sz, in_f32(field), plane, wc, ws, out_f32(real_accum),
        out_f32(imag_accum));
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// plane_flux_reduce
// ---------------------------------------------------------------------------------------

namespace {

// One block: each thread sums a strided share of the samples in ascending order, then a
// fixed tree joins the partial sums, so a given input always gives the same bits.
__global__ void plane_flux_reduce_kernel(int64_t n, float scale, const float* __restrict__ ea,
                                         const float* __restrict__ eb, const float* __restrict__ ha,
                                         const float* __restrict__ hb,
                                         const float* __restrict__ weights, float* out,
                                         int64_t out_index) {
  __shared__ float partial[kFluxThreads];
  const unsigned int t = threadIdx.x;
  float s = 0.0f;
  for (int64_t i = t; i < n; i += kFluxThreads) {
    const float p = eb[i] * ha[i];
    const float d = fmaf(ea[i], hb[i], -p);
    s = fmaf(d, weights[i], s);
  }
  partial[t] = s;
  __syncthreads();
  for (unsigned int h = kFluxThreads / 2; h > 0; h >>= 1) {
    if (t < h) partial[t] = partial[t + h] + partial[t];
    __syncthreads();
  }
  if (t == 0) out[out_index] = scale * partial[0];
}

}  // namespace

void plane_flux_reduce_cuda(const torch::stable::Tensor& ea, const torch::stable::Tensor& eb,
                            const torch::stable::Tensor& ha, const torch::stable::Tensor& hb,
                            const torch::stable::Tensor& weights, torch::stable::Tensor out,
                            int64_t out_index, double scale) {
  check_float32_tensor(ea, "ea");
  check_float32_tensor(eb, "eb");
  check_float32_tensor(ha, "ha");
  check_float32_tensor(hb, "hb");
  check_float32_tensor(weights, "weights");
  check_float32_tensor(out, "out");
  check_contiguous_tensor(ea, "ea");
  check_contiguous_tensor(eb, "eb");
  check_contiguous_tensor(ha, "ha");
  check_contiguous_tensor(hb, "hb");
  check_contiguous_tensor(weights, "weights");
  check_contiguous_tensor(out, "out");
  const int64_t n = weights.numel();
  FDTD_CHECK(ea.numel() == n, "ea size must match weights");
  FDTD_CHECK(eb.numel() == n, "eb size must match weights");
  FDTD_CHECK(ha.numel() == n, "ha size must match weights");
  FDTD_CHECK(hb.numel() == n, "hb size must match weights");
  FDTD_CHECK(out.dim() == 1, "out must be rank 1");
  FDTD_CHECK(out_index >= 0 && out_index < out.numel(), "out_index is out of range");
  check_same_cuda_device(ea, eb, "eb");
  check_same_cuda_device(ea, ha, "ha");
  check_same_cuda_device(ea, hb, "hb");
  check_same_cuda_device(ea, weights, "weights");
  check_same_cuda_device(ea, out, "out");

  fdtd_device_guard guard(ea.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  launch_synchronising_kernel<plane_flux_reduce_kernel>(
      dim3(1, 1, 1), dim3(kFluxThreads, 1, 1), 0, stream, n, f32(scale), in_f32(ea), in_f32(eb),
      in_f32(ha), in_f32(hb), in_f32(weights), out_f32(out), out_index);
  check_kernel_launch();
}

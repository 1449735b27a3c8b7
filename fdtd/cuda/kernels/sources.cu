// Source operators: patches of source values added into field components, the auxiliary
// one-dimensional line of total-field/scattered-field injection, and the injections that
// sample an incident line per patch cell.
//
// Reading order: launch shapes, checkers and the patch-cell helpers every patch kernel uses,
// then one section per family (plain patches; periodic and Bloch patches; incident-line
// injection; batched coefficient lists; the auxiliary line), each with its device helpers,
// kernels and launchers.
#include "sources.h"

#include "../complex.h"
#include "../dispatch.h"
#include "../grid.h"
#include "../incident.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

#include <cstdint>

namespace {

// Every size a kernel takes as a 32-bit value must stay below this.
constexpr int64_t kMaxKernelSize = int64_t{1} << 31;

// Offsets are clamped to this magnitude before they reach a kernel: any offset beyond it
// already puts the whole patch outside every field whose sizes fit in 32 bits, and the
// clamped value cannot overflow when a patch index is added in 64 bits.
constexpr int64_t kOffsetClamp = int64_t{1} << 32;

void check_float_3d(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 3, name, " must be 3D");
  // The kernels index each axis with 32-bit integers; a larger size would be truncated.
  FDTD_CHECK(tensor.size(0) < kMaxKernelSize && tensor.size(1) < kMaxKernelSize &&
                 tensor.size(2) < kMaxKernelSize,
             name, " sizes must be below 2^31");
}

void check_float_1d(const fdtd_tensor& tensor, const char* name) {
  check_float32_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.dim() == 1, name, " must be 1D");
}

void check_int32_tensor(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  FDTD_CHECK(tensor.scalar_type() == torch::headeronly::ScalarType::Int, name, " must be int32");
}

void check_int32_or_int64_tensor(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  const auto type = tensor.scalar_type();
  FDTD_CHECK(
      type == torch::headeronly::ScalarType::Int || type == torch::headeronly::ScalarType::Long,
      name, " must be int32 or int64");
}

void check_same_shape(const fdtd_tensor& reference, const fdtd_tensor& tensor, const char* name) {
  check_same_cuda_device(reference, tensor, name);
  bool same = reference.dim() == tensor.dim();
  for (int64_t d = 0; same && d < reference.dim(); ++d) {
    same = reference.size(d) == tensor.size(d);
  }
  FDTD_CHECK(same, name, " must match reference shape");
}

int64_t clamp_offset(int64_t offset) {
  return offset < -kOffsetClamp ? -kOffsetClamp : (offset > kOffsetClamp ? kOffsetClamp : offset);
}

// Whether every patch cell lands inside the field, at the offsets' full width.
bool patch_contained(Shape3D field, Shape3D patch, int64_t offset_i, int64_t offset_j,
                     int64_t offset_k) {
  const auto fits = [](int64_t offset, int32_t field_size, int32_t patch_size) {
    return offset >= 0 && offset <= int64_t{field_size} - int64_t{patch_size};
  };
  return fits(offset_i, field.n[0], patch.n[0]) && fits(offset_j, field.n[1], patch.n[1]) &&
         fits(offset_k, field.n[2], patch.n[2]);
}

dim3 patch_block3d() { return dim3(32, 4, 2); }

// Blocks of 256 threads over `count` elements. A count too large for the grid saturates, so
// the launch is rejected instead of silently covering only part of the range.
dim3 linear_grid256(int64_t count) {
  const int64_t blocks = (count + 255) / 256;
  return dim3(blocks > int64_t{UINT32_MAX} ? UINT32_MAX : u32(blocks), 1, 1);
}

dim3 patch_grid3d(Shape3D shape, dim3 block) {
  const auto blocks = [](int32_t n, unsigned int b) {
    return (static_cast<uint32_t>(n) + b - 1u) / b;
  };
  return dim3(blocks(shape.n[2], block.x), blocks(shape.n[1], block.y),
              blocks(shape.n[0], block.z));
}

// ---- patch cells, shared by every patch kernel ----------------------------------------

// The patch cell of this thread; false for threads outside the patch.
struct PatchCell {
  int32_t i;
  int32_t j;
  int32_t k;
  int64_t p;
};

__device__ __forceinline__ bool patch_cell(Shape3D patch, PatchCell& cell) {
  cell.k = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  cell.j = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  cell.i = static_cast<int32_t>(blockIdx.z * blockDim.z + threadIdx.z);
  if (cell.i >= patch.n[0] || cell.j >= patch.n[1] || cell.k < 0 || cell.k >= patch.n[2]) {
    return false;
  }
  cell.p = element_offset(patch, cell.i, cell.j, cell.k);
  return true;
}

// The field cell a patch cell lands on; targets are formed in 64 bits from the clamped
// offsets, so no offset can wrap into the field.
struct FieldCell {
  int64_t fi;
  int64_t fj;
  int64_t fk;
};

__device__ __forceinline__ FieldCell target_cell(const PatchCell& cell, int64_t offset_i,
                                                 int64_t offset_j, int64_t offset_k) {
  return FieldCell{offset_i + cell.i, offset_j + cell.j, offset_k + cell.k};
}

__device__ __forceinline__ bool inside(Shape3D field, const FieldCell& c) {
  return c.fi >= 0 && c.fj >= 0 && c.fk >= 0 && c.fi < field.n[0] && c.fj < field.n[1] &&
         c.fk < field.n[2];
}

// The field element of a target cell.
__device__ __forceinline__ int64_t target_element(Shape3D field, const FieldCell& c) {
  return element_offset(field, c.fi, c.fj, c.fk);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plain patches: add_source_patch, add_cw_phased_source_patch,
// add_time_shifted_source_patch
// ---------------------------------------------------------------------------------------

namespace {

template <bool Clip>
__global__ void add_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape, int64_t offset_i,
                                        int64_t offset_j, int64_t offset_k, float signal,
                                        float* field, const float* __restrict__ patch) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float c = __ldg(patch + cell.p);
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (Clip && !inside(field_shape, target)) return;
  const int64_t f = target_element(field_shape, target);
  field[f] = fmaf(signal, c, field[f]);
}

}  // namespace

void add_source_patch_cuda(torch::stable::Tensor field, const torch::stable::Tensor& patch,
                           int64_t offset_i, int64_t offset_j, int64_t offset_k, double signal) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_same_cuda_device(field, patch, "patch");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  dispatch_bool(contained, [&](auto contained_c) {
    launch_kernel<add_source_patch_kernel<!decltype(contained_c)::value>>(
        grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
        clamp_offset(offset_j), clamp_offset(offset_k), f32(signal), out_f32(field), in_f32(patch));
  });
  check_kernel_launch();
}

namespace {

template <bool Clip>
__global__ void add_cw_phased_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                                  int64_t offset_i, int64_t offset_j,
                                                  int64_t offset_k, float signal_cos,
                                                  float signal_sin, float* field,
                                                  const float* __restrict__ patch_cos,
                                                  const float* __restrict__ patch_sin) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float a = __ldg(patch_cos + cell.p);
  const float b = __ldg(patch_sin + cell.p);
  const float q = signal_sin * b;
  const float term = fmaf(signal_cos, a, q);
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (Clip && !inside(field_shape, target)) return;
  const int64_t f = target_element(field_shape, target);
  field[f] = field[f] + term;
}

}  // namespace

void add_cw_phased_source_patch_cuda(torch::stable::Tensor field,
                                     const torch::stable::Tensor& patch_cos,
                                     const torch::stable::Tensor& patch_sin, int64_t offset_i,
                                     int64_t offset_j, int64_t offset_k, double signal_cos,
                                     double signal_sin) {
  check_float_3d(field, "field");
  check_float_3d(patch_cos, "patch_cos");
  check_float_3d(patch_sin, "patch_sin");
  check_same_cuda_device(field, patch_cos, "patch_cos");
  check_same_shape(patch_cos, patch_sin, "patch_sin");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch_cos);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  dispatch_bool(contained, [&](auto contained_c) {
    launch_kernel<add_cw_phased_source_patch_kernel<!decltype(contained_c)::value>>(
        grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
        clamp_offset(offset_j), clamp_offset(offset_k), f32(signal_cos), f32(signal_sin),
        out_f32(field), in_f32(patch_cos), in_f32(patch_sin));
  });
  check_kernel_launch();
}

namespace {

// Waveform 0 continuous wave, 1 gaussian pulse, 2 ricker, each at the cell's own delay.
template <int Waveform, bool Clip>
__global__ void add_time_shifted_source_patch_kernel(
    Shape3D field_shape, Shape3D patch_shape, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    float t, float omega, float sigma, float kr, float amplitude, float phase, float delay,
    int32_t causal_gate, float* field, const float* __restrict__ patch,
    const float* __restrict__ delay_patch, const float* __restrict__ activation_delay_patch) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  // Ordered comparison: a NaN on either side lets the cell through.
  if (causal_gate != 0 && t < __ldg(activation_delay_patch + cell.p)) return;
  const float t0 = t - __ldg(delay_patch + cell.p);
  float w;
  if constexpr (Waveform == 0) {
    w = amplitude * cosf(fmaf(omega, t0, phase));
  } else if constexpr (Waveform == 1) {
    const float tau = t0 - delay;
    const float s = sigma * tau;
    const float g = expf(s * (s * -0.5f));
    w = (amplitude * g) * cosf(fmaf(omega, tau, phase));
  } else {
    const float tau = t0 - delay;
    const float x = kr * tau;
    const float x2 = x * x;
    w = (amplitude * (1.0f - (x2 + x2))) * expf(-x2);
  }
  const float c = __ldg(patch + cell.p);
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (Clip && !inside(field_shape, target)) return;
  // Fused in both instances, so a cell's value never depends on whether other cells of
  // the patch fall outside the field.
  const int64_t f = target_element(field_shape, target);
  field[f] = fmaf(c, w, field[f]);
}

}  // namespace

void add_time_shifted_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& delay_patch,
                                        const torch::stable::Tensor& activation_delay_patch,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        int64_t time_kind, double time, double frequency,
                                        double fwidth, double amplitude, double phase, double delay,
                                        int64_t causal_gate) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_float_3d(delay_patch, "delay_patch");
  check_float_3d(activation_delay_patch, "activation_delay_patch");
  check_same_cuda_device(field, patch, "patch");
  check_same_shape(patch, delay_patch, "delay_patch");
  check_same_shape(patch, activation_delay_patch, "activation_delay_patch");
  fdtd_device_guard guard(field.get_device_index());
  const float two_pi = static_cast<float>(6.283185307179586);
  const float pi = static_cast<float>(3.141592653589793);
  const float frequency32 = f32(frequency);
  const float omega = frequency32 * two_pi;
  const float sigma = fmaxf(f32(fwidth) * two_pi, static_cast<float>(1e-30));
  const float kr = frequency32 * pi;
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  // Waveforms 0 and 1 by their codes, 2 (ricker) for every other time_kind.
  dispatch_int<3>(time_kind, [&](auto waveform_c) {
    dispatch_bool(contained, [&](auto contained_c) {
      launch_kernel<add_time_shifted_source_patch_kernel<decltype(waveform_c)::value,
                                                         !decltype(contained_c)::value>>(
          grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
          clamp_offset(offset_j), clamp_offset(offset_k), f32(time), omega, sigma, kr,
          f32(amplitude), f32(phase), f32(delay), i32(causal_gate), out_f32(field), in_f32(patch),
          in_f32(delay_patch), in_f32(activation_delay_patch));
    });
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Periodic and Bloch patches: add_source_patch_periodic (ex, ey, ez forms),
// add_source_patch_bloch
// ---------------------------------------------------------------------------------------

namespace {

// Whether the cell is on the first or last plane along the axis, and its image index there.
__device__ __forceinline__ bool edge_cell(int32_t index, int32_t size) {
  return index == 0 || index + 1 >= size;
}

__device__ __forceinline__ int32_t image_index(int32_t index, int32_t size) {
  return index == 0 ? size - 1 : 0;
}

template <int AxisA, int AxisB, bool WrapA, bool WrapB>
__global__ void add_periodic_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                                 int64_t offset_i, int64_t offset_j,
                                                 int64_t offset_k, float signal, float* field,
                                                 const float* __restrict__ patch) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (!inside(field_shape, target)) return;
  const int64_t f = target_element(field_shape, target);
  const float c = __ldg(patch + cell.p);
  if constexpr (!WrapA && !WrapB) {
    field[f] = fmaf(signal, c, field[f]);
  } else {
    const float v = signal * c;
    const int32_t idx[3] = {static_cast<int32_t>(target.fi), static_cast<int32_t>(target.fj),
                            static_cast<int32_t>(target.fk)};
    const int32_t (&size)[3] = field_shape.n;
    const bool edge_a = WrapA && edge_cell(idx[AxisA], size[AxisA]);
    const bool edge_b = WrapB && edge_cell(idx[AxisB], size[AxisB]);
    if (!edge_a && !edge_b) {
      field[f] = field[f] + v;
      return;
    }
    // A race by design: threads that target one element add into it in the order they run,
    // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
    // Cells on a wrapped boundary plane are shared with other threads' images.
    atomicAdd(field + f, v);
    int32_t image[3] = {idx[0], idx[1], idx[2]};
    if (edge_a) {
      image[AxisA] = image_index(idx[AxisA], size[AxisA]);
      atomicAdd(field + element_offset(field_shape, image[0], image[1], image[2]), v);
      image[AxisA] = idx[AxisA];
    }
    if (edge_b) {
      image[AxisB] = image_index(idx[AxisB], size[AxisB]);
      atomicAdd(field + element_offset(field_shape, image[0], image[1], image[2]), v);
    }
    if (edge_a && edge_b) {
      image[AxisA] = image_index(idx[AxisA], size[AxisA]);
      atomicAdd(field + element_offset(field_shape, image[0], image[1], image[2]), v);
    }
  }
}

}  // namespace

void add_source_patch_periodic_cuda(torch::stable::Tensor field, const torch::stable::Tensor& patch,
                                    int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                    double signal, int64_t axis_a, int64_t axis_b, int64_t wrap_a,
                                    int64_t wrap_b) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_same_cuda_device(field, patch, "patch");
  FDTD_CHECK(static_cast<uint64_t>(axis_a) <= 2u, "axis_a must be in [0, 3)");
  FDTD_CHECK(static_cast<uint64_t>(axis_b) <= 2u, "axis_b must be in [0, 3)");
  FDTD_CHECK(axis_a != axis_b, "axis_a and axis_b must be distinct");
  fdtd_device_guard guard(field.get_device_index());
  const float* patch_data = in_f32(patch);
  float* field_data = out_f32(field);
  const float signal32 = f32(signal);
  const Shape3D patch_shape = shape3d_of(patch);
  const Shape3D field_shape = shape3d_of(field);
  const int64_t oi = clamp_offset(offset_i);
  const int64_t oj = clamp_offset(offset_j);
  const int64_t ok = clamp_offset(offset_k);
  const int32_t wa = i32(wrap_a);
  const int32_t wb = i32(wrap_b);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  // Axis B is the lower or the higher of A's two other axes (the checks rule out B == A).
  dispatch_axis(axis_a, [&](auto a_c) {
    constexpr int kA = decltype(a_c)::value;
    dispatch_bool(axis_b == low_other_axis(kA), [&](auto low_c) {
      constexpr int kB = decltype(low_c)::value ? low_other_axis(kA) : high_other_axis(kA);
      dispatch_bools(wa != 0, wb != 0, [&](auto wrap_a_c, auto wrap_b_c) {
        launch_kernel<add_periodic_source_patch_kernel<kA, kB, decltype(wrap_a_c)::value,
                                                       decltype(wrap_b_c)::value>>(
            grid, block, 0, stream, field_shape, patch_shape, oi, oj, ok, signal32, field_data,
            patch_data);
      });
    });
  });
  check_kernel_launch();
}

namespace {

// A complex value carried across a Bloch boundary: by phi = (c, s) from the first plane to
// the last, by conj(phi) from the last plane to the first. The rounding (which products are
// fused) is this operator's own.
__device__ __forceinline__ Complex32 bloch_rotate(Complex32 value, float c, float s,
                                                  bool from_first_plane) {
  if (from_first_plane) {
    return Complex32{fmaf(c, value.re, -(s * value.im)), fmaf(s, value.re, c * value.im)};
  }
  return Complex32{fmaf(c, value.re, s * value.im), fmaf(c, value.im, -(s * value.re))};
}

template <int AxisA, int AxisB>
__global__ void add_bloch_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                              int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                              float signal_real, float signal_imag,
                                              float phase_cos_a, float phase_sin_a,
                                              float phase_cos_b, float phase_sin_b,
                                              int32_t wrap_axis_a, int32_t wrap_axis_b, float* real,
                                              float* imag, const float* __restrict__ patch) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float w = __ldg(patch + cell.p);
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (!inside(field_shape, target)) return;
  const int64_t f = target_element(field_shape, target);
  const Complex32 value{signal_real * w, signal_imag * w};
  const int32_t idx[3] = {static_cast<int32_t>(target.fi), static_cast<int32_t>(target.fj),
                          static_cast<int32_t>(target.fk)};
  const int32_t (&size)[3] = field_shape.n;
  const bool edge_a = wrap_axis_a != 0 && edge_cell(idx[AxisA], size[AxisA]);
  const bool edge_b = wrap_axis_b != 0 && edge_cell(idx[AxisB], size[AxisB]);
  if (!edge_a && !edge_b) {
    real[f] = real[f] + value.re;
    imag[f] = imag[f] + value.im;
    return;
  }
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(real + f, value.re);
  atomicAdd(imag + f, value.im);
  const bool first_a = idx[AxisA] == 0;
  const bool first_b = idx[AxisB] == 0;
  int32_t image[3] = {idx[0], idx[1], idx[2]};
  if (edge_a) {
    const Complex32 r = bloch_rotate(value, phase_cos_a, phase_sin_a, first_a);
    image[AxisA] = image_index(idx[AxisA], size[AxisA]);
    const int64_t g = element_offset(field_shape, image[0], image[1], image[2]);
    atomicAdd(real + g, r.re);
    atomicAdd(imag + g, r.im);
    image[AxisA] = idx[AxisA];
  }
  if (edge_b) {
    const Complex32 r = bloch_rotate(value, phase_cos_b, phase_sin_b, first_b);
    image[AxisB] = image_index(idx[AxisB], size[AxisB]);
    const int64_t g = element_offset(field_shape, image[0], image[1], image[2]);
    atomicAdd(real + g, r.re);
    atomicAdd(imag + g, r.im);
  }
  if (edge_a && edge_b) {
    const Complex32 r = bloch_rotate(bloch_rotate(value, phase_cos_a, phase_sin_a, first_a),
                                     phase_cos_b, phase_sin_b, first_b);
    image[AxisA] = image_index(idx[AxisA], size[AxisA]);
    const int64_t g = element_offset(field_shape, image[0], image[1], image[2]);
    atomicAdd(real + g, r.re);
    atomicAdd(imag + g, r.im);
  }
}

}  // namespace

void add_source_patch_bloch_cuda(torch::stable::Tensor ex_real, torch::stable::Tensor ex_imag,
                                 torch::stable::Tensor ey_real, torch::stable::Tensor ey_imag,
                                 torch::stable::Tensor ez_real, torch::stable::Tensor ez_imag,
                                 const torch::stable::Tensor& patch, int64_t offset_i,
                                 int64_t offset_j, int64_t offset_k, double signal_real,
                                 double signal_imag, int64_t axis_code, double phase_cos_a,
                                 double phase_sin_a, double phase_cos_b, double phase_sin_b,
                                 int64_t wrap_axis_a, int64_t wrap_axis_b) {
  check_float_3d(ex_real, "ex_real");
  check_float_3d(ex_imag, "ex_imag");
  check_float_3d(ey_real, "ey_real");
  check_float_3d(ey_imag, "ey_imag");
  check_float_3d(ez_real, "ez_real");
  check_float_3d(ez_imag, "ez_imag");
  check_float_3d(patch, "patch");
  check_same_cuda_device(ex_real, ex_imag, "ex_imag");
  check_same_cuda_device(ex_real, ey_real, "ey_real");
  check_same_cuda_device(ex_real, ey_imag, "ey_imag");
  check_same_cuda_device(ex_real, ez_real, "ez_real");
  check_same_cuda_device(ex_real, ez_imag, "ez_imag");
  check_same_cuda_device(ex_real, patch, "patch");
  check_same_shape(ex_real, ex_imag, "ex_imag");
  check_same_shape(ey_real, ey_imag, "ey_imag");
  check_same_shape(ez_real, ez_imag, "ez_imag");
  FDTD_CHECK(static_cast<uint64_t>(axis_code) <= 2u, "axis_code must be in [0, 3)");
  fdtd_device_guard guard(ex_real.get_device_index());
  torch::stable::Tensor& real = axis_code == 0 ? ex_real : (axis_code == 1 ? ey_real : ez_real);
  torch::stable::Tensor& imag = axis_code == 0 ? ex_imag : (axis_code == 1 ? ey_imag : ez_imag);
  const float* patch_data = in_f32(patch);
  float* imag_data = out_f32(imag);
  float* real_data = out_f32(real);
  const Shape3D patch_shape = shape3d_of(patch);
  const Shape3D field_shape = shape3d_of(real);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  // The wrap axes of a component are its two other axes.
  dispatch_axis(axis_code, [&](auto axis_c) {
    constexpr int kAxis = decltype(axis_c)::value;
    launch_kernel<add_bloch_source_patch_kernel<low_other_axis(kAxis), high_other_axis(kAxis)>>(
        grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
        clamp_offset(offset_j), clamp_offset(offset_k), f32(signal_real), f32(signal_imag),
        f32(phase_cos_a), f32(phase_sin_a), f32(phase_cos_b), f32(phase_sin_b), i32(wrap_axis_a),
        i32(wrap_axis_b), real_data, imag_data, patch_data);
  });
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Incident-line injection: add_scaled_slice_source_patch, add_scaled_line_source_patch,
// add_interpolated_source_patch
// ---------------------------------------------------------------------------------------

namespace {

__device__ __forceinline__ void add_incident_value(Shape3D field_shape, const PatchCell& cell,
                                                   int64_t offset_i, int64_t offset_j,
                                                   int64_t offset_k, float value, float* field) {
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (!inside(field_shape, target)) return;
  const int64_t f = target_element(field_shape, target);
  field[f] = field[f] + value;
}

__global__ void add_scaled_slice_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                                     int64_t sample_index, int64_t offset_i,
                                                     int64_t offset_j, int64_t offset_k,
                                                     float scale, float* field,
                                                     const float* __restrict__ patch,
                                                     const float* __restrict__ incident) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float c = __ldg(patch + cell.p);
  const float a = scale * __ldg(incident + sample_index);
  add_incident_value(field_shape, cell, offset_i, offset_j, offset_k, a * c, field);
}

}  // namespace

void add_scaled_slice_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& incident, int64_t sample_index,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        double scale) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_float_1d(incident, "incident");
  check_same_cuda_device(field, patch, "patch");
  check_same_cuda_device(field, incident, "incident");
  FDTD_CHECK(!(sample_index < 0 || sample_index >= incident.numel()),
             "sample_index is out of range");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel<add_scaled_slice_source_patch_kernel>(
      grid, block, 0, stream, field_shape, patch_shape, sample_index, clamp_offset(offset_i),
      clamp_offset(offset_j), clamp_offset(offset_k), f32(scale), out_f32(field), in_f32(patch),
      in_f32(incident));
  check_kernel_launch();
}

namespace {

// A sample index outside [0, n) contributes nothing.
template <int Axis>
__global__ void add_scaled_line_source_patch_kernel(
    Shape3D field_shape, Shape3D patch_shape, int64_t offset_i, int64_t offset_j, int64_t offset_k,
    float scale, float* field, const float* __restrict__ patch, const float* __restrict__ incident,
    const int32_t* __restrict__ sample_indices, int64_t n) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const int32_t q = Axis == 0 ? cell.i : (Axis == 1 ? cell.j : cell.k);
  const int32_t s = __ldg(sample_indices + q);
  if (s < 0 || s >= n) return;
  const float c = __ldg(patch + cell.p);
  const float a = scale * __ldg(incident + s);
  add_incident_value(field_shape, cell, offset_i, offset_j, offset_k, a * c, field);
}

}  // namespace

void add_scaled_line_source_patch_cuda(torch::stable::Tensor field,
                                       const torch::stable::Tensor& patch,
                                       const torch::stable::Tensor& incident,
                                       const torch::stable::Tensor& sample_indices,
                                       int64_t sample_axis, int64_t offset_i, int64_t offset_j,
                                       int64_t offset_k, double scale) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_float_1d(incident, "incident");
  check_int32_tensor(sample_indices, "sample_indices");
  check_same_cuda_device(field, patch, "patch");
  check_same_cuda_device(field, incident, "incident");
  check_same_cuda_device(field, sample_indices, "sample_indices");
  FDTD_CHECK(static_cast<uint64_t>(sample_axis) <= 2u, "sample_axis must be in [0, 3)");
  FDTD_CHECK(sample_indices.numel() == patch.size(sample_axis),
             "sample_indices length must match selected patch axis");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  dispatch_axis(sample_axis, [&](auto axis_c) {
    launch_kernel<add_scaled_line_source_patch_kernel<decltype(axis_c)::value>>(
        grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
        clamp_offset(offset_j), clamp_offset(offset_k), f32(scale), out_f32(field), in_f32(patch),
        in_f32(incident), sample_indices.const_data_ptr<int32_t>(), incident.numel());
  });
  check_kernel_launch();
}

namespace {

__global__ void add_interpolated_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                                     int32_t n, float origin, float inv_ds,
                                                     int64_t offset_i, int64_t offset_j,
                                                     int64_t offset_k, float scale, float* field,
                                                     const float* __restrict__ patch,
                                                     const float* __restrict__ incident,
                                                     const float* __restrict__ sample_positions) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float c = __ldg(patch + cell.p);
  const float s = sample_incident(incident, n, origin, inv_ds, __ldg(sample_positions + cell.p));
  const float a = scale * s;
  add_incident_value(field_shape, cell, offset_i, offset_j, offset_k, a * c, field);
}

}  // namespace

void add_interpolated_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& incident,
                                        const torch::stable::Tensor& sample_positions,
                                        double origin, double ds, int64_t offset_i,
                                        int64_t offset_j, int64_t offset_k, double scale) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_float_1d(incident, "incident");
  check_float_3d(sample_positions, "sample_positions");
  check_same_cuda_device(field, patch, "patch");
  check_same_cuda_device(field, incident, "incident");
  check_same_shape(patch, sample_positions, "sample_positions");
  // The interpolation reads at least one sample, and takes the length as a 32-bit value.
  FDTD_CHECK(incident.numel() > 0, "incident must not be empty");
  FDTD_CHECK(incident.numel() < kMaxKernelSize, "incident length must be below 2^31");
  fdtd_device_guard guard(field.get_device_index());
  const float inv_ds = incident_inv_ds(ds);
  const Shape3D field_shape = shape3d_of(field);
  const Shape3D patch_shape = shape3d_of(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel<add_interpolated_source_patch_kernel>(
      grid, block, 0, stream, field_shape, patch_shape, i32(incident.numel()), f32(origin), inv_ds,
      clamp_offset(offset_i), clamp_offset(offset_j), clamp_offset(offset_k), f32(scale),
      out_f32(field), in_f32(patch), in_f32(incident), in_f32(sample_positions));
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Batched coefficient lists: add_batched_reference_source_patches,
// add_batched_interpolated_source_patches
// ---------------------------------------------------------------------------------------

namespace {

// Element counts of the three components a batched list may target.
struct BatchedFields {
  float* x;
  float* y;
  float* z;
  int64_t count_x;
  int64_t count_y;
  int64_t count_z;
};

// The target element of an entry, or null when its offset lies outside the selected
// component. Depends only on the entry's key (code and offset).
__device__ __forceinline__ float* batched_target(const BatchedFields& fields, int32_t code,
                                                 int64_t offset) {
  float* base = fields.z;
  int64_t count = fields.count_z;
  if (code == 1) {
    base = fields.y;
    count = fields.count_y;
  } else if (code == 0) {
    base = fields.x;
    count = fields.count_x;
  }
  return offset >= 0 && offset < count ? base + offset : nullptr;
}

// The lanes of this warp whose entries exist: a prefix of the warp, since only threads past
// the end of the list leave early. Formed from the index, not from convergence.
__device__ __forceinline__ unsigned int batched_active_lanes(int64_t t, int64_t n) {
  const int64_t remaining = n - (t - static_cast<int64_t>(threadIdx.x & 31u));
  return remaining >= 32 ? 0xffffffffu : (1u << remaining) - 1u;
}

// A race by design: threads that target one element add into it in the order they run,
// so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
// Sums the values of lanes that target one cell before adding them atomically. `valid`
// marks an entry whose value counts; an invalid entry still takes part in the exchange
// with value -0.0, which leaves every sum unchanged.
__device__ __forceinline__ void warp_aggregated_atomic_add(unsigned int active, uint64_t key,
                                                           float* target, float value, bool valid) {
  const unsigned int lane = threadIdx.x & 31u;
  const uint64_t below = __shfl_up_sync(active, key, 1);
  const uint64_t above = __shfl_down_sync(active, key, 1);
  const bool has_above = lane != 31u && ((active >> (lane + 1u)) & 1u) != 0u;
  const bool neighbour = (lane != 0u && below == key) || (has_above && above == key);
  if (!__any_sync(active, neighbour)) {
    if (target != nullptr && valid) atomicAdd(target, value);
    return;
  }
  const unsigned int group = __match_any_sync(active, key);
  if (group == (1u << lane)) {
    if (target != nullptr && valid) atomicAdd(target, value);
    return;
  }
  if (group == active) {
    float x = value;
    for (unsigned int off = 16; off > 0; off >>= 1) {
      const float y = __shfl_down_sync(active, x, off);
      if (lane + off <= 31u && ((active >> (lane + off)) & 1u) != 0u) x = x + y;
    }
    if (lane == 0u && target != nullptr) atomicAdd(target, x);
    return;
  }
  float sum = 0.0f;
  for (unsigned int rest = group; rest != 0u; rest &= rest - 1u) {
    sum = sum + __shfl_sync(group, value, __ffs(static_cast<int>(rest)) - 1);
  }
  if (lane == static_cast<unsigned int>(__ffs(static_cast<int>(group)) - 1) && target != nullptr) {
    atomicAdd(target, sum);
  }
}

__device__ __forceinline__ uint64_t batched_key(int32_t code, int32_t offset) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(code)) << 32) | static_cast<uint32_t>(offset);
}

__global__ void add_batched_reference_source_patches_warp_kernel(
    int64_t n, int64_t m, BatchedFields fields, const float* __restrict__ coeff_data,
    const float* __restrict__ incident, const int32_t* __restrict__ field_codes,
    const int32_t* __restrict__ field_offsets, const int32_t* __restrict__ sample_indices) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const unsigned int active = batched_active_lanes(t, n);
  const int32_t s = __ldg(sample_indices + t);
  const bool valid = s >= 0 && s < m;
  const float v = valid ? __ldg(coeff_data + t) * __ldg(incident + s) : -0.0f;
  const int32_t code = __ldg(field_codes + t);
  const int32_t offset = __ldg(field_offsets + t);
  warp_aggregated_atomic_add(active, batched_key(code, offset),
                             batched_target(fields, code, offset), v, valid);
}

template <typename Offset>
__global__ void add_batched_reference_source_patches_kernel(
    int64_t n, int64_t m, BatchedFields fields, const float* __restrict__ coeff_data,
    const float* __restrict__ incident, const int32_t* __restrict__ field_codes,
    const Offset* __restrict__ field_offsets, const int32_t* __restrict__ sample_indices) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const int32_t s = __ldg(sample_indices + t);
  if (s < 0 || s >= m) return;
  float* target = batched_target(fields, __ldg(field_codes + t), __ldg(field_offsets + t));
  if (target == nullptr) return;
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(target, __ldg(coeff_data + t) * __ldg(incident + s));
}

__global__ void add_batched_interpolated_source_patches_warp_kernel(
    int64_t n, int32_t m, float origin, float inv_ds, BatchedFields fields,
    const float* __restrict__ coeff_data, const float* __restrict__ incident,
    const float* __restrict__ sample_positions, const int32_t* __restrict__ field_codes,
    const int32_t* __restrict__ field_offsets) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const unsigned int active = batched_active_lanes(t, n);
  const float sample = sample_incident(incident, m, origin, inv_ds, __ldg(sample_positions + t));
  const float v = __ldg(coeff_data + t) * sample;
  const int32_t code = __ldg(field_codes + t);
  const int32_t offset = __ldg(field_offsets + t);
  warp_aggregated_atomic_add(active, batched_key(code, offset),
                             batched_target(fields, code, offset), v, true);
}

template <typename Offset>
__global__ void add_batched_interpolated_source_patches_kernel(
    int64_t n, int32_t m, float origin, float inv_ds, BatchedFields fields,
    const float* __restrict__ coeff_data, const float* __restrict__ incident,
    const float* __restrict__ sample_positions, const int32_t* __restrict__ field_codes,
    const Offset* __restrict__ field_offsets) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  float* target = batched_target(fields, __ldg(field_codes + t), __ldg(field_offsets + t));
  if (target == nullptr) return;
  const float sample = sample_incident(incident, m, origin, inv_ds, __ldg(sample_positions + t));
  // A race by design: threads that target one element add into it in the order they run,
  // so the sum's rounding follows that order (docs/maintaining.md, "Races in device code").
  atomicAdd(target, __ldg(coeff_data + t) * sample);
}

}  // namespace

void add_batched_reference_source_patches_cuda(
    torch::stable::Tensor field_x, torch::stable::Tensor field_y, torch::stable::Tensor field_z,
    const torch::stable::Tensor& coeff_data, const torch::stable::Tensor& incident,
    const torch::stable::Tensor& field_codes_per_coeff, const torch::stable::Tensor& field_offsets,
    const torch::stable::Tensor& sample_indices_per_coeff) {
  check_float_3d(field_x, "field_x");
  check_float_3d(field_y, "field_y");
  check_float_3d(field_z, "field_z");
  check_float_1d(coeff_data, "coeff_data");
  check_float_1d(incident, "incident");
  check_int32_tensor(field_codes_per_coeff, "field_codes_per_coeff");
  check_int32_or_int64_tensor(field_offsets, "field_offsets");
  check_int32_tensor(sample_indices_per_coeff, "sample_indices_per_coeff");
  check_same_cuda_device(field_x, field_y, "field_y");
  check_same_cuda_device(field_x, field_z, "field_z");
  check_same_cuda_device(field_x, coeff_data, "coeff_data");
  check_same_cuda_device(field_x, incident, "incident");
  check_same_cuda_device(field_x, field_codes_per_coeff, "field_codes_per_coeff");
  check_same_cuda_device(field_x, field_offsets, "field_offsets");
  check_same_cuda_device(field_x, sample_indices_per_coeff, "sample_indices_per_coeff");
  const int64_t n = coeff_data.numel();
  FDTD_CHECK(field_codes_per_coeff.numel() == n,
             "field_codes_per_coeff length must match coeff_data");
  FDTD_CHECK(field_offsets.numel() == n, "field_offsets length must match coeff_data");
  FDTD_CHECK(sample_indices_per_coeff.numel() == n,
             "sample_indices_per_coeff length must match coeff_data");
  fdtd_device_guard guard(field_x.get_device_index());
  const BatchedFields fields{out_f32(field_x), out_f32(field_y), out_f32(field_z),
                             field_x.numel(),  field_y.numel(),  field_z.numel()};
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid256(n);
  const dim3 block(256, 1, 1);
  if (field_offsets.scalar_type() == torch::headeronly::ScalarType::Int) {
    launch_synchronising_kernel<add_batched_reference_source_patches_warp_kernel>(
        grid, block, 0, stream, n, incident.numel(), fields, in_f32(coeff_data), in_f32(incident),
        field_codes_per_coeff.const_data_ptr<int32_t>(), field_offsets.const_data_ptr<int32_t>(),
        sample_indices_per_coeff.const_data_ptr<int32_t>());
  } else {
    launch_kernel<add_batched_reference_source_patches_kernel<int64_t>>(
        grid, block, 0, stream, n, incident.numel(), fields, in_f32(coeff_data), in_f32(incident),
        field_codes_per_coeff.const_data_ptr<int32_t>(), field_offsets.const_data_ptr<int64_t>(),
        sample_indices_per_coeff.const_data_ptr<int32_t>());
  }
  check_kernel_launch();
}

void add_batched_interpolated_source_patches_cuda(
    torch::stable::Tensor field_x, torch::stable::Tensor field_y, torch::stable::Tensor field_z,
    const torch::stable::Tensor& coeff_data, const torch::stable::Tensor& incident,
    const torch::stable::Tensor& sample_positions,
    const torch::stable::Tensor& field_codes_per_coeff, const torch::stable::Tensor& field_offsets,
    double origin, double ds) {
  check_float_3d(field_x, "field_x");
  check_float_3d(field_y, "field_y");
  check_float_3d(field_z, "field_z");
  check_float_1d(coeff_data, "coeff_data");
  check_float_1d(incident, "incident");
  check_float_1d(sample_positions, "sample_positions");
  check_int32_tensor(field_codes_per_coeff, "field_codes_per_coeff");
  check_int32_or_int64_tensor(field_offsets, "field_offsets");
  check_same_cuda_device(field_x, field_y, "field_y");
  check_same_cuda_device(field_x, field_z, "field_z");
  check_same_cuda_device(field_x, coeff_data, "coeff_data");
  check_same_cuda_device(field_x, incident, "incident");
  check_same_cuda_device(field_x, sample_positions, "sample_positions");
  check_same_cuda_device(field_x, field_codes_per_coeff, "field_codes_per_coeff");
  check_same_cuda_device(field_x, field_offsets, "field_offsets");
  const int64_t n = coeff_data.numel();
  FDTD_CHECK(sample_positions.numel() == n, "sample_positions length must match coeff_data");
  FDTD_CHECK(field_codes_per_coeff.numel() == n,
             "field_codes_per_coeff length must match coeff_data");
  FDTD_CHECK(field_offsets.numel() == n, "field_offsets length must match coeff_data");
  // The interpolation reads at least one sample, and takes the length as a 32-bit value.
  FDTD_CHECK(incident.numel() > 0, "incident must not be empty");
  FDTD_CHECK(incident.numel() < kMaxKernelSize, "incident length must be below 2^31");
  fdtd_device_guard guard(field_x.get_device_index());
  const float inv_ds = incident_inv_ds(ds);
  const BatchedFields fields{out_f32(field_x), out_f32(field_y), out_f32(field_z),
                             field_x.numel(),  field_y.numel(),  field_z.numel()};
  const int32_t m = i32(incident.numel());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid256(n);
  const dim3 block(256, 1, 1);
  if (field_offsets.scalar_type() == torch::headeronly::ScalarType::Int) {
    launch_synchronising_kernel<add_batched_interpolated_source_patches_warp_kernel>(
        grid, block, 0, stream, n, m, f32(origin), inv_ds, fields, in_f32(coeff_data),
        in_f32(incident), in_f32(sample_positions), field_codes_per_coeff.const_data_ptr<int32_t>(),
        field_offsets.const_data_ptr<int32_t>());
  } else {
    launch_kernel<add_batched_interpolated_source_patches_kernel<int64_t>>(
        grid, block, 0, stream, n, m, f32(origin), inv_ds, fields, in_f32(coeff_data),
        in_f32(incident), in_f32(sample_positions), field_codes_per_coeff.const_data_ptr<int32_t>(),
        field_offsets.const_data_ptr<int64_t>());
  }
  check_kernel_launch();
}

// ---------------------------------------------------------------------------------------
// Auxiliary line: update_auxiliary_magnetic, update_auxiliary_electric
// ---------------------------------------------------------------------------------------

namespace {

__global__ void update_auxiliary_magnetic_kernel(int64_t m, float* magnetic,
                                                 const float* __restrict__ electric,
                                                 const float* __restrict__ decay,
                                                 const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= m) return;
  const float g = __ldg(electric + t + 1) - __ldg(electric + t);
  const float q = __ldg(curl + t) * g;
  magnetic[t] = fmaf(__ldg(decay + t), magnetic[t], -q);
}

}  // namespace

void update_auxiliary_magnetic_cuda(torch::stable::Tensor magnetic,
                                    const torch::stable::Tensor& electric,
                                    const torch::stable::Tensor& decay,
                                    const torch::stable::Tensor& curl) {
  check_float_1d(magnetic, "magnetic");
  check_float_1d(electric, "electric");
  check_float_1d(decay, "decay");
  check_float_1d(curl, "curl");
  check_same_cuda_device(magnetic, electric, "electric");
  check_same_cuda_device(magnetic, decay, "decay");
  check_same_cuda_device(magnetic, curl, "curl");
  const int64_t m = magnetic.numel();
  FDTD_CHECK(decay.numel() == m, "decay must match magnetic length");
  FDTD_CHECK(curl.numel() == m, "curl must match magnetic length");
  FDTD_CHECK(electric.numel() == m + 1, "electric length must be magnetic length + 1");
  fdtd_device_guard guard(magnetic.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid256(m);
  launch_kernel<update_auxiliary_magnetic_kernel>(grid, dim3(256, 1, 1), 0, stream, m,
                                                  out_f32(magnetic), in_f32(electric),
                                                  in_f32(decay), in_f32(curl));
  check_kernel_launch();
}

namespace {

// The source node is compared at full width: an index outside [0, n) matches no node.
__global__ void update_auxiliary_electric_kernel(int64_t n, int64_t source_index,
                                                 float source_value, float* electric,
                                                 const float* __restrict__ magnetic,
                                                 const float* __restrict__ decay,
                                                 const float* __restrict__ curl) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n) return;
  if (t == n - 1) {
    electric[t] = 0.0f;
  } else if (t == source_index) {
    electric[t] = source_value;
  } else if (t != 0) {
    const float g = __ldg(magnetic + t) - __ldg(magnetic + t - 1);
    const float q = __ldg(curl + t) * g;
    electric[t] = fmaf(__ldg(decay + t), electric[t], -q);
  }
}

}  // namespace

void update_auxiliary_electric_cuda(torch::stable::Tensor electric,
                                    const torch::stable::Tensor& magnetic,
                                    const torch::stable::Tensor& decay,
                                    const torch::stable::Tensor& curl, int64_t source_index,
                                    double source_value) {
  check_float_1d(electric, "electric");
  check_float_1d(magnetic, "magnetic");
  check_float_1d(decay, "decay");
  check_float_1d(curl, "curl");
  check_same_cuda_device(electric, magnetic, "magnetic");
  check_same_cuda_device(electric, decay, "decay");
  check_same_cuda_device(electric, curl, "curl");
  const int64_t n = electric.numel();
  FDTD_CHECK(decay.numel() == n, "decay must match electric length");
  FDTD_CHECK(curl.numel() == n, "curl must match electric length");
  FDTD_CHECK(magnetic.numel() + 1 == n, "magnetic length must be electric length - 1");
  fdtd_device_guard guard(electric.get_device_index());
  cudaStream_t stream = current_cuda_stream();
  const dim3 grid = linear_grid256(n);
  launch_kernel<update_auxiliary_electric_kernel>(grid, dim3(256, 1, 1), 0, stream, n, source_index,
                                                  f32(source_value), out_f32(electric),
                                                  in_f32(magnetic), in_f32(decay), in_f32(curl));
  check_kernel_launch();
}

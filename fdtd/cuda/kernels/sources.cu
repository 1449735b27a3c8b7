// Source operators: patches of source values added into field components, the auxiliary
// one-dimensional line of total-field/scattered-field injection, and the injections that
// sample an incident line per patch cell.
#include "sources.h"

#include "../launch.h"
#include "../tensors.h"

#include <cstdint>

namespace {

// Sizes of a rank-3 tensor as the kernels take them.
struct Shape3D {
  int32_t ni;
  int32_t nj;
  int32_t nk;
};

// Every size a kernel takes as a 32-bit value must stay below this.
constexpr int64_t kMaxKernelSize = int64_t{1} << 31;

// Offsets are clamped to this magnitude before they reach a kernel: any offset beyond it
// already puts the whole patch outside every field whose sizes fit in 32 bits, and the
// clamped value cannot overflow when a patch index is added in 64 bits.
constexpr int64_t kOffsetClamp = int64_t{1} << 32;

Shape3D shape3d(const fdtd_tensor& tensor) {
  FDTD_CHECK(tensor.dim() == 3, "tensor must be 3D");
  return Shape3D{static_cast<int32_t>(tensor.size(0)), static_cast<int32_t>(tensor.size(1)),
                 static_cast<int32_t>(tensor.size(2))};
}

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
  FDTD_CHECK(tensor.scalar_type() == torch::headeronly::ScalarType::Int, name,
             " must be int32");
}

[[maybe_unused]] void check_int32_or_int64_tensor(const fdtd_tensor& tensor, const char* name) {
  check_cuda_tensor(tensor, name);
  check_contiguous_tensor(tensor, name);
  const auto type = tensor.scalar_type();
  FDTD_CHECK(type == torch::headeronly::ScalarType::Int ||
                 type == torch::headeronly::ScalarType::Long,
             name, " must be int32 or int64");
}

void check_same_shape(const fdtd_tensor& reference, const fdtd_tensor& tensor,
                      const char* name) {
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

// 1/ds in double, narrowed; 0 when ds is not positive (NaN included).
float inverse_spacing(double ds) { return ds > 0.0 ? static_cast<float>(1.0 / ds) : 0.0f; }

// Whether every patch cell lands inside the field, at the offsets' full width.
bool patch_contained(Shape3D field, Shape3D patch, int64_t offset_i, int64_t offset_j,
                     int64_t offset_k) {
  const auto fits = [](int64_t offset, int32_t field_size, int32_t patch_size) {
    return offset >= 0 && offset <= int64_t{field_size} - int64_t{patch_size};
  };
  return fits(offset_i, field.ni, patch.ni) && fits(offset_j, field.nj, patch.nj) &&
         fits(offset_k, field.nk, patch.nk);
}

dim3 patch_block3d() { return dim3(32, 4, 2); }

dim3 patch_grid3d(Shape3D shape, dim3 block) {
  const auto blocks = [](int32_t n, unsigned int b) {
    return (static_cast<uint32_t>(n) + b - 1u) / b;
  };
  return dim3(blocks(shape.nk, block.x), blocks(shape.nj, block.y), blocks(shape.ni, block.z));
}

// ---------------------------------------------------------------------------------------
// Device helpers
// ---------------------------------------------------------------------------------------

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
  if (cell.i >= patch.ni || cell.j >= patch.nj || cell.k < 0 || cell.k >= patch.nk) {
    return false;
  }
  cell.p = (static_cast<int64_t>(cell.i) * patch.nj + cell.j) * patch.nk + cell.k;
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
  return c.fi >= 0 && c.fj >= 0 && c.fk >= 0 && c.fi < field.ni && c.fj < field.nj &&
         c.fk < field.nk;
}

__device__ __forceinline__ int64_t element(Shape3D field, int64_t fi, int64_t fj, int64_t fk) {
  return (fi * field.nj + fj) * field.nk + fk;
}

// Incident interpolation: u = inv_ds * (position - origin) clamped to [0, n - 1] (NaN to 0),
// linear between the two samples around u. The lower index is clamped as well, so a line
// whose last index does not convert exactly to float never reads past its end.
__device__ __forceinline__ float sample_incident(const float* __restrict__ incident, int32_t n,
                                                 float origin, float inv_ds, float position) {
  const float d = position - origin;
  float u = inv_ds > 0.0f ? inv_ds * d : 0.0f;
  u = u > 0.0f ? u : 0.0f;
  const float top = static_cast<float>(n - 1);
  u = u < top ? u : top;
  const int64_t whole = static_cast<int64_t>(u);
  const int32_t i0 = static_cast<int32_t>(whole < n - 1 ? whole : int64_t{n} - 1);
  const int32_t i1 = min(i0 + 1, n - 1);
  const float frac = u - static_cast<float>(i0);
  const float low = __ldg(incident + i0);
  return fmaf(__ldg(incident + i1) - low, frac, low);
}

// ---------------------------------------------------------------------------------------
// Kernels: patches
// ---------------------------------------------------------------------------------------

template <bool Clip>
__global__ void add_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        float signal, float* field,
                                        const float* __restrict__ patch) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float c = __ldg(patch + cell.p);
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (Clip && !inside(field_shape, target)) return;
  const int64_t f = element(field_shape, target.fi, target.fj, target.fk);
  field[f] = fmaf(signal, c, field[f]);
}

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
  const int64_t f = element(field_shape, target.fi, target.fj, target.fk);
  field[f] = field[f] + term;
}

// Waveform 0 continuous wave, 1 gaussian pulse, 2 ricker, each at the cell's own delay.
template <int Waveform, bool Clip>
__global__ void add_time_shifted_source_patch_kernel(
    Shape3D field_shape, Shape3D patch_shape, int64_t offset_i, int64_t offset_j,
    int64_t offset_k, float t, float omega, float sigma, float kr, float amplitude,
    float phase, float delay, int32_t causal_gate, float* field,
    const float* __restrict__ patch, const float* __restrict__ delay_patch,
    const float* __restrict__ activation_delay_patch) {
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
  const int64_t f = element(field_shape, target.fi, target.fj, target.fk);
  field[f] = fmaf(c, w, field[f]);
}

// ---------------------------------------------------------------------------------------
// Kernels: auxiliary line
// ---------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------
// Kernels: incident-line injection
// ---------------------------------------------------------------------------------------

__device__ __forceinline__ void add_incident_value(Shape3D field_shape, const PatchCell& cell,
                                                   int64_t offset_i, int64_t offset_j,
                                                   int64_t offset_k, float value,
                                                   float* field) {
  const FieldCell target = target_cell(cell, offset_i, offset_j, offset_k);
  if (!inside(field_shape, target)) return;
  const int64_t f = element(field_shape, target.fi, target.fj, target.fk);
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

// A sample index outside [0, n) contributes nothing.
template <int Axis>
__global__ void add_scaled_line_source_patch_kernel(Shape3D field_shape, Shape3D patch_shape,
                                                    int64_t offset_i, int64_t offset_j,
                                                    int64_t offset_k, float scale,
                                                    float* field,
                                                    const float* __restrict__ patch,
                                                    const float* __restrict__ incident,
                                                    const int32_t* __restrict__ sample_indices,
                                                    int64_t n) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const int32_t q = Axis == 0 ? cell.i : (Axis == 1 ? cell.j : cell.k);
  const int32_t s = __ldg(sample_indices + q);
  if (s < 0 || s >= n) return;
  const float c = __ldg(patch + cell.p);
  const float a = scale * __ldg(incident + s);
  add_incident_value(field_shape, cell, offset_i, offset_j, offset_k, a * c, field);
}

__global__ void add_interpolated_source_patch_kernel(
    Shape3D field_shape, Shape3D patch_shape, int32_t n, float origin, float inv_ds,
    int64_t offset_i, int64_t offset_j, int64_t offset_k, float scale, float* field,
    const float* __restrict__ patch, const float* __restrict__ incident,
    const float* __restrict__ sample_positions) {
  PatchCell cell;
  if (!patch_cell(patch_shape, cell)) return;
  const float c = __ldg(patch + cell.p);
  const float s =
      sample_incident(incident, n, origin, inv_ds, __ldg(sample_positions + cell.p));
  const float a = scale * s;
  add_incident_value(field_shape, cell, offset_i, offset_j, offset_k, a * c, field);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Launchers
// ---------------------------------------------------------------------------------------

void add_source_patch_cuda(torch::stable::Tensor field, const torch::stable::Tensor& patch,
                           int64_t offset_i, int64_t offset_j, int64_t offset_k,
                           double signal) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_same_cuda_device(field, patch, "patch");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel(contained ? add_source_patch_kernel<false> : add_source_patch_kernel<true>,
                grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
                clamp_offset(offset_j), clamp_offset(offset_k), static_cast<float>(signal),
                field.mutable_data_ptr<float>(), patch.const_data_ptr<float>());
  check_kernel_launch();
}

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
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch_cos);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel(contained ? add_cw_phased_source_patch_kernel<false>
                          : add_cw_phased_source_patch_kernel<true>,
                grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
                clamp_offset(offset_j), clamp_offset(offset_k), static_cast<float>(signal_cos),
                static_cast<float>(signal_sin), field.mutable_data_ptr<float>(),
                patch_cos.const_data_ptr<float>(), patch_sin.const_data_ptr<float>());
  check_kernel_launch();
}

void add_time_shifted_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& delay_patch,
                                        const torch::stable::Tensor& activation_delay_patch,
                                        int64_t offset_i, int64_t offset_j, int64_t offset_k,
                                        int64_t time_kind, double time, double frequency,
                                        double fwidth, double amplitude, double phase,
                                        double delay, int64_t causal_gate) {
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
  const float f32 = static_cast<float>(frequency);
  const float omega = f32 * two_pi;
  const float sigma = fmaxf(static_cast<float>(fwidth) * two_pi, static_cast<float>(1e-30));
  const float kr = f32 * pi;
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch);
  const bool contained = patch_contained(field_shape, patch_shape, offset_i, offset_j, offset_k);
  using Kernel = void (*)(Shape3D, Shape3D, int64_t, int64_t, int64_t, float, float, float,
                          float, float, float, float, int32_t, float*, const float*,
                          const float*, const float*);
  Kernel kernel;
  if (time_kind == 0) {
    kernel = contained ? add_time_shifted_source_patch_kernel<0, false>
                       : add_time_shifted_source_patch_kernel<0, true>;
  } else if (time_kind == 1) {
    kernel = contained ? add_time_shifted_source_patch_kernel<1, false>
                       : add_time_shifted_source_patch_kernel<1, true>;
  } else {
    kernel = contained ? add_time_shifted_source_patch_kernel<2, false>
                       : add_time_shifted_source_patch_kernel<2, true>;
  }
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel(kernel, grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
                clamp_offset(offset_j), clamp_offset(offset_k), static_cast<float>(time), omega,
                sigma, kr, static_cast<float>(amplitude), static_cast<float>(phase),
                static_cast<float>(delay), static_cast<int32_t>(causal_gate),
                field.mutable_data_ptr<float>(), patch.const_data_ptr<float>(),
                delay_patch.const_data_ptr<float>(),
                activation_delay_patch.const_data_ptr<float>());
  check_kernel_launch();
}

void add_scaled_slice_source_patch_cuda(torch::stable::Tensor field,
                                        const torch::stable::Tensor& patch,
                                        const torch::stable::Tensor& incident,
                                        int64_t sample_index, int64_t offset_i, int64_t offset_j,
                                        int64_t offset_k, double scale) {
  check_float_3d(field, "field");
  check_float_3d(patch, "patch");
  check_float_1d(incident, "incident");
  check_same_cuda_device(field, patch, "patch");
  check_same_cuda_device(field, incident, "incident");
  FDTD_CHECK(!(sample_index < 0 || sample_index >= incident.numel()),
             "sample_index is out of range");
  fdtd_device_guard guard(field.get_device_index());
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel(add_scaled_slice_source_patch_kernel, grid, block, 0, stream, field_shape,
                patch_shape, sample_index, clamp_offset(offset_i), clamp_offset(offset_j),
                clamp_offset(offset_k), static_cast<float>(scale),
                field.mutable_data_ptr<float>(), patch.const_data_ptr<float>(),
                incident.const_data_ptr<float>());
  check_kernel_launch();
}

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
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  const auto kernel = sample_axis == 0   ? add_scaled_line_source_patch_kernel<0>
                      : sample_axis == 1 ? add_scaled_line_source_patch_kernel<1>
                                         : add_scaled_line_source_patch_kernel<2>;
  launch_kernel(kernel, grid, block, 0, stream, field_shape, patch_shape, clamp_offset(offset_i),
                clamp_offset(offset_j), clamp_offset(offset_k), static_cast<float>(scale),
                field.mutable_data_ptr<float>(), patch.const_data_ptr<float>(),
                incident.const_data_ptr<float>(), sample_indices.const_data_ptr<int32_t>(),
                incident.numel());
  check_kernel_launch();
}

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
  const float inv_ds = inverse_spacing(ds);
  const Shape3D field_shape = shape3d(field);
  const Shape3D patch_shape = shape3d(patch);
  cudaStream_t stream = current_cuda_stream();
  const dim3 block = patch_block3d();
  const dim3 grid = patch_grid3d(patch_shape, block);
  launch_kernel(add_interpolated_source_patch_kernel, grid, block, 0, stream, field_shape,
                patch_shape, static_cast<int32_t>(incident.numel()), static_cast<float>(origin),
                inv_ds, clamp_offset(offset_i), clamp_offset(offset_j), clamp_offset(offset_k),
                static_cast<float>(scale), field.mutable_data_ptr<float>(),
                patch.const_data_ptr<float>(), incident.const_data_ptr<float>(),
                sample_positions.const_data_ptr<float>());
  check_kernel_launch();
}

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
  const dim3 grid(static_cast<uint32_t>((m + 255) / 256), 1, 1);
  launch_kernel(update_auxiliary_magnetic_kernel, grid, dim3(256, 1, 1), 0, stream, m,
                magnetic.mutable_data_ptr<float>(), electric.const_data_ptr<float>(),
                decay.const_data_ptr<float>(), curl.const_data_ptr<float>());
  check_kernel_launch();
}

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
  const dim3 grid(static_cast<uint32_t>((n + 255) / 256), 1, 1);
  launch_kernel(update_auxiliary_electric_kernel, grid, dim3(256, 1, 1), 0, stream, n,
                source_index, static_cast<float>(source_value),
                electric.mutable_data_ptr<float>(), magnetic.const_data_ptr<float>(),
                decay.const_data_ptr<float>(), curl.const_data_ptr<float>());
  check_kernel_launch();
}

// Running DFT of the E components: one sampled step adds weighted_cos[f]·E and
// weighted_sin[f]·E into frequency-major real and imaginary accumulators [F, component shape].
// Four kernels share one per-element update; which one runs is a schedule choice only.
//
// Reading order: the schedule choice, launch shape and checker, the per-element update,
// the four kernels, then the launcher.
#include "spectral.h"

#include "../face_lines.h"
#include "../grid.h"
#include "../launch.h"
#include "../marshal.h"
#include "../tensors.h"

namespace {

constexpr int64_t kDftBlock = 256;

// Kernel schedules, chosen by frequency count and the largest component's element count.
enum class dft_schedule { single_frequency, batched, frequency_coarsened, per_component };

constexpr int64_t kCoarsenedMaxCount = 999999;
constexpr int64_t kCoarsenedThreeMinCount = 400000;

dft_schedule choose_dft_schedule(int64_t frequencies, int64_t count) {
  if (frequencies == 1) return dft_schedule::single_frequency;
  if (frequencies == 4 && count <= kCoarsenedMaxCount) return dft_schedule::frequency_coarsened;
  if (frequencies == 3 && count >= kCoarsenedThreeMinCount && count <= kCoarsenedMaxCount) {
    return dft_schedule::frequency_coarsened;
  }
  if (frequencies <= 3) return dft_schedule::batched;
  if (count <= kCoarsenedMaxCount) return dft_schedule::batched;
  return dft_schedule::per_component;
}

dim3 dft_grid(int64_t count, int64_t frequencies) {
  return dim3(u32((count + kDftBlock - 1) / kDftBlock), u32(frequencies), 1);
}

void check_dft_component(const fdtd_tensor& field, const fdtd_tensor& real_accum,
                         const fdtd_tensor& imag_accum, int64_t frequencies, const char* name) {
  check_float32_tensor(field, name);
  check_float32_tensor(real_accum, "real_accum");
  check_float32_tensor(imag_accum, "imag_accum");
  check_contiguous_tensor(field, name);
  check_contiguous_tensor(real_accum, "real_accum");
  check_contiguous_tensor(imag_accum, "imag_accum");
  check_same_cuda_device(field, real_accum, "real_accum");
  check_same_cuda_device(field, imag_accum, "imag_accum");
  FDTD_CHECK(real_accum.dim() == field.dim() + 1, "real_accum rank must be field rank + 1");
  FDTD_CHECK(imag_accum.sizes() == real_accum.sizes(), "imag_accum must match real_accum shape");
  FDTD_CHECK(real_accum.size(0) == frequencies, "accum frequency dimension mismatch");
  for (int64_t d = 0; d < field.dim(); ++d) {
    FDTD_CHECK(real_accum.size(d + 1) == field.size(d), "accum spatial shape must match field");
  }
}

// The one update of accumulator element k of a component: real before imaginary, each a
// single fused multiply-add.
__device__ __forceinline__ void dft_update(float weight_cos, float weight_sin, float value,
                                           float* real, float* imag, int64_t k) {
  real[k] = fmaf(weight_cos, value, real[k]);
  imag[k] = fmaf(weight_sin, value, imag[k]);
}

__device__ __forceinline__ int64_t dft_element_index() {
  return static_cast<int64_t>(blockIdx.x) * kDftBlock + static_cast<int64_t>(threadIdx.x);
}

// Whether element x is below n: tested once per block row in the host build for a row wholly
// below n (whole_row_below in grid.h), so that the row runs as vector lanes (see Note [Host
// vector lanes]).
__device__ __forceinline__ bool dft_inside(int64_t x, int64_t n) {
  return whole_row_below(static_cast<uint64_t>(n)) || x < n;
}

// The host's row form of the kernels below (kRowForms; the device runs an element per
// thread): thread 0 of a block runs the block's elements of a component, those below n, as one
// loop, which runs as vector lanes with no per-element test and no masked load or store on
// AVX2, the components' differing extents included. Each element gets dft_update's two fused
// multiply-adds, so the bits are the same; `make check-node-forms` compares both forms.
// `offset`: the frequency's first accumulator element.
__device__ __forceinline__ void dft_row(float weight_cos, float weight_sin, int64_t n,
                                        const float* __restrict__ field, float* real, float* imag,
                                        int64_t offset) {
  const int64_t begin = static_cast<int64_t>(blockIdx.x) * kDftBlock;
  const int64_t end = n - begin < kDftBlock ? n : begin + kDftBlock;
  float* row_real = real + offset;
  float* row_imag = imag + offset;
  for (int64_t x = begin; x < end; ++x)
    dft_update(weight_cos, weight_sin, field[x], row_real, row_imag, x);
}

__global__ FDTD_HOST_ALWAYS_INLINE void accumulate_dft_single_frequency_kernel(
    int64_t n_ex, int64_t n_ey, int64_t n_ez, const float* __restrict__ ex,
    const float* __restrict__ ey, const float* __restrict__ ez,
    const float* __restrict__ weighted_cos, const float* __restrict__ weighted_sin, float* ex_real,
    float* ex_imag, float* ey_real, float* ey_imag, float* ez_real, float* ez_imag) {
  if constexpr (kRowForms) {
    if (threadIdx.x != 0) return;
    const float wc = weighted_cos[0];
    const float ws = weighted_sin[0];
    dft_row(wc, ws, n_ex, ex, ex_real, ex_imag, 0);
    dft_row(wc, ws, n_ey, ey, ey_real, ey_imag, 0);
    dft_row(wc, ws, n_ez, ez, ez_real, ez_imag, 0);
    return;
  }
  const int64_t x = dft_element_index();
  const float wc = weighted_cos[0];
  const float ws = weighted_sin[0];
  if (dft_inside(x, n_ex)) dft_update(wc, ws, ex[x], ex_real, ex_imag, x);
  if (dft_inside(x, n_ey)) dft_update(wc, ws, ey[x], ey_real, ey_imag, x);
  if (dft_inside(x, n_ez)) dft_update(wc, ws, ez[x], ez_real, ez_imag, x);
}

// One frequency per grid row.
__global__ FDTD_HOST_ALWAYS_INLINE void accumulate_dft_batched_kernel(
    int64_t n_ex, int64_t n_ey, int64_t n_ez, const float* __restrict__ ex,
    const float* __restrict__ ey, const float* __restrict__ ez,
    const float* __restrict__ weighted_cos, const float* __restrict__ weighted_sin, float* ex_real,
    float* ex_imag, float* ey_real, float* ey_imag, float* ez_real, float* ez_imag) {
  if constexpr (kRowForms) {
    // Block (x, 0) runs every frequency of its elements, each component's row a loop of its
    // own: the field read once per frequency from the block's cache lines.
    if (threadIdx.x != 0 || blockIdx.y != 0) return;
    for (uint32_t f = 0; f < gridDim.y; ++f) {
      const float wc = weighted_cos[f];
      const float ws = weighted_sin[f];
      dft_row(wc, ws, n_ex, ex, ex_real, ex_imag, f * n_ex);
      dft_row(wc, ws, n_ey, ey, ey_real, ey_imag, f * n_ey);
      dft_row(wc, ws, n_ez, ez, ez_real, ez_imag, f * n_ez);
    }
    return;
  }
  const int64_t x = dft_element_index();
  const int64_t f = blockIdx.y;
  const float wc = weighted_cos[f];
  const float ws = weighted_sin[f];
  if (dft_inside(x, n_ex)) dft_update(wc, ws, ex[x], ex_real, ex_imag, f * n_ex + x);
  if (dft_inside(x, n_ey)) dft_update(wc, ws, ey[x], ey_real, ey_imag, f * n_ey + x);
  if (dft_inside(x, n_ez)) dft_update(wc, ws, ez[x], ez_real, ez_imag, f * n_ez + x);
}

// Each thread reads its field value once and walks every frequency.
__device__ __forceinline__ void dft_all_frequencies(int64_t frequencies, int64_t n, int64_t x,
                                                    float value,
                                                    const float* __restrict__ weighted_cos,
                                                    const float* __restrict__ weighted_sin,
                                                    float* real, float* imag) {
  for (int64_t f = 0; f < frequencies; ++f) {
    const int64_t k = f * n + x;
    real[k] = fmaf(weighted_cos[f], value, real[k]);
    imag[k] = fmaf(weighted_sin[f], value, imag[k]);
  }
}

__global__ void accumulate_dft_frequency_coarsened_kernel(
    int64_t count, int64_t frequencies, int64_t n_ex, int64_t n_ey, int64_t n_ez,
    const float* __restrict__ ex, const float* __restrict__ ey, const float* __restrict__ ez,
    const float* __restrict__ weighted_cos, const float* __restrict__ weighted_sin, float* ex_real,
    float* ex_imag, float* ey_real, float* ey_imag, float* ez_real, float* ez_imag) {
  const int64_t x = dft_element_index();
  if (x >= count) return;
  if (x < n_ex) {
    dft_all_frequencies(frequencies, n_ex, x, ex[x], weighted_cos, weighted_sin, ex_real, ex_imag);
  }
  if (x < n_ey) {
    dft_all_frequencies(frequencies, n_ey, x, ey[x], weighted_cos, weighted_sin, ey_real, ey_imag);
  }
  if (x < n_ez) {
    dft_all_frequencies(frequencies, n_ez, x, ez[x], weighted_cos, weighted_sin, ez_real, ez_imag);
  }
}

// One component per launch, one frequency per grid row.
__global__ FDTD_HOST_ALWAYS_INLINE void accumulate_dft_component_kernel(
    int64_t n, const float* __restrict__ field, const float* __restrict__ weighted_cos,
    const float* __restrict__ weighted_sin, float* real, float* imag) {
  if constexpr (kRowForms) {
    // As accumulate_dft_batched_kernel's row form: block (x, 0) runs every frequency.
    if (threadIdx.x != 0 || blockIdx.y != 0) return;
    for (uint32_t f = 0; f < gridDim.y; ++f) {
      dft_row(weighted_cos[f], weighted_sin[f], n, field, real, imag, f * n);
    }
    return;
  }
  const int64_t x = dft_element_index();
  const int64_t f = blockIdx.y;
  if (!dft_inside(x, n)) return;
  dft_update(weighted_cos[f], weighted_sin[f], field[x], real, imag, f * n + x);
}

}  // namespace

void accumulate_dft_batched_cuda(const torch::stable::Tensor& ex, const torch::stable::Tensor& ey,
                                 const torch::stable::Tensor& ez, torch::stable::Tensor ex_real,
                                 torch::stable::Tensor ex_imag, torch::stable::Tensor ey_real,
                                 torch::stable::Tensor ey_imag, torch::stable::Tensor ez_real,
                                 torch::stable::Tensor ez_imag,
                                 const torch::stable::Tensor& weighted_cos,
                                 const torch::stable::Tensor& weighted_sin) {
  check_float32_tensor(weighted_cos, "weighted_cos");
  check_float32_tensor(weighted_sin, "weighted_sin");
  check_contiguous_tensor(weighted_cos, "weighted_cos");
  check_contiguous_tensor(weighted_sin, "weighted_sin");
  FDTD_CHECK(weighted_cos.dim() == 1, "weighted_cos must be rank 1");
  FDTD_CHECK(weighted_sin.sizes() == weighted_cos.sizes(), "weighted_sin must match weighted_cos");
  const int64_t frequencies = weighted_cos.size(0);
  check_dft_component(ex, ex_real, ex_imag, frequencies, "ex");
  check_dft_component(ey, ey_real, ey_imag, frequencies, "ey");
  check_dft_component(ez, ez_real, ez_imag, frequencies, "ez");
  check_same_cuda_device(ex, ey, "ey");
  check_same_cuda_device(ex, ez, "ez");
  check_same_cuda_device(ex, weighted_cos, "weighted_cos");
  check_same_cuda_device(ex, weighted_sin, "weighted_sin");
  check_same_cuda_device(ex, ey_real, "ey_real");
  check_same_cuda_device(ex, ey_imag, "ey_imag");
  check_same_cuda_device(ex, ez_real, "ez_real");
  check_same_cuda_device(ex, ez_imag, "ez_imag");

  fdtd_device_guard guard(ex.get_device_index());
  const int64_t n_ex = ex.numel();
  const int64_t n_ey = ey.numel();
  const int64_t n_ez = ez.numel();
  const int64_t count = n_ex > n_ey ? (n_ex > n_ez ? n_ex : n_ez) : (n_ey > n_ez ? n_ey : n_ez);
  const dft_schedule schedule = choose_dft_schedule(frequencies, count);
  const dim3 block(static_cast<uint32_t>(kDftBlock), 1, 1);
  const float* wc = in_f32(weighted_cos);
  const float* ws = in_f32(weighted_sin);

  if (schedule == dft_schedule::per_component) {
    // An empty component is skipped rather than launched: its zero grid would fail after the
    // other components had been updated, so this schedule would not match the others.
    const torch::stable::Tensor* fields[3] = {&ex, &ey, &ez};
    torch::stable::Tensor* reals[3] = {&ex_real, &ey_real, &ez_real};
    torch::stable::Tensor* imags[3] = {&ex_imag, &ey_imag, &ez_imag};
    for (int c = 0; c < 3; ++c) {
      const int64_t n = fields[c]->numel();
      if (n == 0) continue;
      cudaStream_t stream = current_cuda_stream();
      launch_kernel<accumulate_dft_component_kernel>(dft_grid(n, frequencies), block, 0, stream, n,
                                                     in_f32(*fields[c]), wc, ws, out_f32(*reals[c]),
                                                     out_f32(*imags[c]));
    }
    check_kernel_launch();
    return;
  }

  cudaStream_t stream = current_cuda_stream();
  const float* ex_data = in_f32(ex);
  const float* ey_data = in_f32(ey);
  const float* ez_data = in_f32(ez);
  float* exr = out_f32(ex_real);
  float* exi = out_f32(ex_imag);
  float* eyr = out_f32(ey_real);
  float* eyi = out_f32(ey_imag);
  float* ezr = out_f32(ez_real);
  float* ezi = out_f32(ez_imag);
  switch (schedule) {
    case dft_schedule::single_frequency:
      launch_kernel<accumulate_dft_single_frequency_kernel>(
          dft_grid(count, 1), block, 0, stream, n_ex, n_ey, n_ez, ex_data, ey_data, ez_data, wc, ws,
          exr, exi, eyr, eyi, ezr, ezi);
      break;
    case dft_schedule::frequency_coarsened:
      launch_kernel<accumulate_dft_frequency_coarsened_kernel>(
          dft_grid(count, 1), block, 0, stream, count, frequencies, n_ex, n_ey, n_ez, ex_data,
          ey_data, ez_data, wc, ws, exr, exi, eyr, eyi, ezr, ezi);
      break;
    default:
      launch_kernel<accumulate_dft_batched_kernel>(dft_grid(count, frequencies), block, 0, stream,
                                                   n_ex, n_ey, n_ez, ex_data, ey_data, ez_data, wc,
                                                   ws, exr, exi, eyr, eyi, ezr, ezi);
      break;
  }
  check_kernel_launch();
}

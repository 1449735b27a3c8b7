// Launches the per-component DFT kernel on small components. The launcher takes that schedule
// only for four or more frequencies over a component of more than 999,999 elements (a private
// constant of the unit), where every other check of the kernels would spend most of its time;
// this driver includes the unit to reach the kernel itself, launched as the launcher launches
// it: one launch per non-empty component, dft_grid's grid, kDftBlock threads, no shared memory.
// Each case's accumulators must equal, bit for bit, a plain fused reference and the launcher's
// own result for the same step (its batched or coarsened schedule at these sizes), and the
// kernel must write nothing past a component's accumulators. Prints one 'key: value' line per
// case and exits 1 when any case is wrong.
#include "fdtd/cuda/kernels/spectral.cu"

#include <torch/csrc/stable/ops.h>

#include "tests/drivers/driver_tensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
using driver_tensors::same_bits;
using driver_tensors::tensor_of;

// Elements around each accumulator that the kernel must leave as they were.
constexpr int64_t kGuard = 300;
constexpr float kGuardValue = -7.5f;

struct dft_case {
  int64_t frequencies;
  int64_t sizes[3];
};

// Partial last rows, a component of one element, an empty component (skipped, as the
// launcher skips it), a whole number of rows, and components of three different lengths.
constexpr dft_case kCases[] = {
    {4, {300, 257, 1}},
    {5, {513, 0, 256}},
    {7, {1, 700, 255}},
};

float pattern(int64_t i, int seed) {
  return static_cast<float>((i * 37 + seed * 11) % 101 - 50) * 0.0371f +
         0.001f * static_cast<float>(seed);
}

std::vector<float> values(int64_t n, int seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = pattern(i, seed);
  return v;
}

// One component's accumulator pair, each with kGuard elements either side.
struct guarded_accumulators {
  std::vector<float> real, imag;
  guarded_accumulators(const std::vector<float>& r, const std::vector<float>& i)
      : real(r.size() + 2 * kGuard, kGuardValue), imag(i.size() + 2 * kGuard, kGuardValue) {
    std::copy(r.begin(), r.end(), real.begin() + kGuard);
    std::copy(i.begin(), i.end(), imag.begin() + kGuard);
  }
  bool guards_kept() const {
    for (const auto* v : {&real, &imag}) {
      for (int64_t g = 0; g < kGuard; ++g) {
        if ((*v)[static_cast<size_t>(g)] != kGuardValue ||
            (*v)[v->size() - 1 - static_cast<size_t>(g)] != kGuardValue)
          return false;
      }
    }
    return true;
  }
};

bool run_case(const dft_case& c) {
  const int64_t f_count = c.frequencies;
  const auto wc = values(f_count, 1);
  const auto ws = values(f_count, 2);
  std::vector<std::vector<float>> fields, reals, imags;
  for (int k = 0; k < 3; ++k) {
    fields.push_back(values(c.sizes[k], 3 + k));
    reals.push_back(values(f_count * c.sizes[k], 6 + k));
    imags.push_back(values(f_count * c.sizes[k], 9 + k));
  }

  // The kernel, as the launcher's per-component schedule launches it.
  std::vector<guarded_accumulators> direct;
  for (int k = 0; k < 3; ++k) direct.emplace_back(reals[k], imags[k]);
  const dim3 block(static_cast<uint32_t>(kDftBlock), 1, 1);
  for (int k = 0; k < 3; ++k) {
    const int64_t n = c.sizes[k];
    if (n == 0) continue;
    launch_kernel<accumulate_dft_component_kernel>(
        dft_grid(n, f_count), block, 0, current_cuda_stream(), n, fields[k].data(), wc.data(),
        ws.data(), direct[k].real.data() + kGuard, direct[k].imag.data() + kGuard);
  }
  check_kernel_launch();

  // The launcher on the same step.
  std::vector<torch::stable::Tensor> field_t, real_t, imag_t;
  for (int k = 0; k < 3; ++k) {
    field_t.push_back(tensor_of(fields[k], {c.sizes[k]}));
    real_t.push_back(tensor_of(reals[k], {f_count, c.sizes[k]}));
    imag_t.push_back(tensor_of(imags[k], {f_count, c.sizes[k]}));
  }
  accumulate_dft_batched_cuda(field_t[0], field_t[1], field_t[2], real_t[0], imag_t[0], real_t[1],
                              imag_t[1], real_t[2], imag_t[2], tensor_of(wc, {f_count}),
                              tensor_of(ws, {f_count}));

  bool reference = true, launcher = true, guards = true;
  for (int k = 0; k < 3; ++k) {
    const int64_t n = c.sizes[k];
    std::vector<float> want_real(reals[k]), want_imag(imags[k]);
    for (int64_t f = 0; f < f_count; ++f) {
      for (int64_t x = 0; x < n; ++x) {
        const size_t e = static_cast<size_t>(f * n + x);
        const float v = fields[k][static_cast<size_t>(x)];
        want_real[e] = std::fmaf(wc[static_cast<size_t>(f)], v, want_real[e]);
        want_imag[e] = std::fmaf(ws[static_cast<size_t>(f)], v, want_imag[e]);
      }
    }
    const float* got_real = direct[k].real.data() + kGuard;
    const float* got_imag = direct[k].imag.data() + kGuard;
    reference = reference && same_bits(got_real, want_real.data(), f_count * n) &&
                same_bits(got_imag, want_imag.data(), f_count * n);
    launcher = launcher && same_bits(got_real, real_t[k].const_data_ptr<float>(), f_count * n) &&
               same_bits(got_imag, imag_t[k].const_data_ptr<float>(), f_count * n);
    guards = guards && direct[k].guards_kept();
  }
  std::printf("frequencies %lld sizes %lld %lld %lld: reference=%d launcher=%d guards=%d\n",
              static_cast<long long>(f_count), static_cast<long long>(c.sizes[0]),
              static_cast<long long>(c.sizes[1]), static_cast<long long>(c.sizes[2]),
              reference ? 1 : 0, launcher ? 1 : 0, guards ? 1 : 0);
  return reference && launcher && guards;
}

}  // namespace

int main() {
  bool ok = true;
  for (const auto& c : kCases) ok = run_case(c) && ok;
  return ok ? 0 : 1;
}

// Launches the interpolated sample adjoint's kernel with 64-bit line indices on short lines.
// The launcher takes it only for an auxiliary field of more than 2^31 - 1 elements (8 GiB of
// float32), which no test can hold; this driver includes the unit to reach the kernel itself,
// launched as the launcher launches it: linear_grid's grid of kLinearThreads threads, a plain
// launch, no shared memory. The patch values, weights and positions are dyadic and small, so
// every sum is exact and the atomic adds give the same bits in any order. Each case's line
// must equal, bit for bit, a plain reference of the interpolation rule and the launcher's own
// result (its warp-aggregated kernel at these lengths), and the kernel must write nothing
// outside the line. Prints one 'key: value' line per case and exits 1 when any case is wrong.
#include "fdtd/cuda/kernels/adjoint.cu"

#include <torch/csrc/stable/ops.h>

#include "tests/drivers/driver_tensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {
using driver_tensors::same_bits;
using driver_tensors::tensor_of;

// Elements either side of the line that the kernel must leave as they were, bit for bit: a
// negative zero, which an add of a positive zero (the weight of the node after the last)
// turns positive.
constexpr int64_t kGuard = 64;
constexpr float kGuardValue = -0.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class positions_kind {
  spread,     // quarter steps from below the line's start to past its end
  runs,       // runs of 16 equal positions: many threads add into one element
  last_node,  // exactly on the last node, past it, and a NaN (the first node)
};

struct sample_case {
  const char* name;
  int64_t length;
  int64_t n;
  double origin;
  double ds;  // 0: the rule puts every sample on the first node
  positions_kind positions;
};

// Lines of one, a few and more nodes; patches of part of a block, one block and two and a
// part; an empty line (nothing written) and a spacing of zero.
constexpr sample_case kCases[] = {
    {"spread", 9, 300, 0.25, 0.5, positions_kind::spread},
    {"runs", 5, 256, -1.0, 0.25, positions_kind::runs},
    {"last node", 4, 37, 0.0, 1.0, positions_kind::last_node},
    {"one node", 1, 70, 0.0, 0.5, positions_kind::spread},
    {"zero spacing", 6, 100, 0.0, 0.0, positions_kind::spread},
    {"empty line", 0, 50, 0.0, 1.0, positions_kind::spread},
};

float position(const sample_case& c, int64_t t) {
  const double first = c.origin - 2.0 * c.ds;
  switch (c.positions) {
    case positions_kind::spread:
      return static_cast<float>(first + 0.25 * c.ds * static_cast<double>(t % (4 * c.length + 17)));
    case positions_kind::runs:
      return static_cast<float>(c.origin + 0.75 * c.ds * static_cast<double>((t / 16) % 6));
    case positions_kind::last_node: {
      const double last = static_cast<double>(c.length - 1);
      const float at_end[] = {static_cast<float>(c.origin + c.ds * last),
                              static_cast<float>(c.origin + c.ds * (last + 4.0)), 1e30f, kNaN,
                              static_cast<float>(c.origin + 0.5 * c.ds)};
      return at_end[t % 5];
    }
  }
  return 0.0f;
}

// The interpolation rule in double (exact for these inputs): u = (position - origin) / ds
// clamped to [0, length - 1], a NaN and a spacing that is not positive to 0; the lower node
// takes v (1 - frac), the next one v frac unless the lower node is the last.
std::vector<float> reference(const sample_case& c, const std::vector<float>& aux,
                             const std::vector<float>& adj, const std::vector<float>& coeff,
                             const std::vector<float>& pos, float scale) {
  std::vector<double> sum(aux.begin(), aux.end());
  if (c.length < 1) return aux;
  const double top = static_cast<double>(c.length - 1);
  for (int64_t t = 0; t < c.n; ++t) {
    const size_t s = static_cast<size_t>(t);
    double u = c.ds > 0.0 ? (static_cast<double>(pos[s]) - c.origin) / c.ds : 0.0;
    if (!(u > 0.0)) u = 0.0;
    if (u > top) u = top;
    const int64_t i0 = static_cast<int64_t>(u);
    const double frac = u - static_cast<double>(i0);
    const double v = static_cast<double>(scale) * adj[s] * coeff[s];
    sum[static_cast<size_t>(i0)] += v * (1.0 - frac);
    if (i0 != c.length - 1) sum[static_cast<size_t>(i0 + 1)] += v * frac;
  }
  return std::vector<float>(sum.begin(), sum.end());
}

bool run_case(const sample_case& c) {
  const float scale = 0.5f;
  std::vector<float> adj, coeff, pos, aux;
  for (int64_t t = 0; t < c.n; ++t) {
    adj.push_back(static_cast<float>(t % 13 - 6) * 0.25f);
    coeff.push_back(static_cast<float>(t % 3 + 1));
    pos.push_back(position(c, t));
  }
  for (int64_t i = 0; i < c.length; ++i) aux.push_back(static_cast<float>(i % 5) - 2.0f);

  // The kernel, as the launcher launches it for a line longer than 32-bit indices reach.
  std::vector<float> line(aux.size() + 2 * kGuard, kGuardValue);
  std::copy(aux.begin(), aux.end(), line.begin() + kGuard);
  launch_kernel<accumulate_tfsf_interpolated_sample_adjoint_kernel>(
      linear_grid(c.n, kLinearThreads), dim3(kLinearThreads, 1, 1), 0, current_cuda_stream(), c.n,
      c.length, f32(c.origin), incident_inv_ds(c.ds), scale, line.data() + kGuard, adj.data(),
      coeff.data(), pos.data());
  check_kernel_launch();

  // The launcher on the same call.
  auto aux_t = tensor_of(aux, {c.length});
  accumulate_tfsf_interpolated_sample_adjoint_cuda(
      aux_t, tensor_of(adj, {1, 1, c.n}), tensor_of(coeff, {1, 1, c.n}),
      tensor_of(pos, {1, 1, c.n}), c.origin, c.ds, static_cast<double>(scale));

  const float* got = line.data() + kGuard;
  const auto want = reference(c, aux, adj, coeff, pos, scale);
  const bool matches_reference = same_bits(got, want.data(), c.length);
  const bool matches_launcher = same_bits(got, aux_t.const_data_ptr<float>(), c.length);
  const std::vector<float> guard(static_cast<size_t>(kGuard), kGuardValue);
  const bool guards = same_bits(line.data(), guard.data(), kGuard) &&
                      same_bits(got + c.length, guard.data(), kGuard);
  std::printf("%s: reference=%d launcher=%d guards=%d\n", c.name, matches_reference ? 1 : 0,
              matches_launcher ? 1 : 0, guards ? 1 : 0);
  return matches_reference && matches_launcher && guards;
}

}  // namespace

int main() {
  bool ok = true;
  for (const auto& c : kCases) ok = run_case(c) && ok;
  return ok ? 0 : 1;
}

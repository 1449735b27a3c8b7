// Calls the generic periodic source launcher, which no operator reaches with its own axis
// pair, with out-of-range and equal axes and with the reversed axis pairs; prints one
// 'key: value' line per case.
#include "fdtd/cuda/kernels/sources.h"

#include <torch/csrc/stable/ops.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {
// Values are multiples of 0.25 from -2 to 2, exact in float. They repeat only after 17 elements,
// as 7 and 17 share no factor: seed 3 starts -1.25, 0.5.
torch::stable::Tensor filled(std::vector<int64_t> sizes, int seed) {
  auto t = torch::stable::empty(sizes, torch::headeronly::ScalarType::Float, std::nullopt,
                                torch::stable::Device(torch::headeronly::DeviceType::CPU));
  float* p = t.mutable_data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i)
    p[i] = static_cast<float>((i * 7 + seed) % 17 - 8) * 0.25f;
  return t;
}

// Compares bytes over the element count of a, so b must hold at least as many floats.
bool same(const torch::stable::Tensor& a, const torch::stable::Tensor& b) {
  return std::memcmp(a.const_data_ptr<float>(), b.const_data_ptr<float>(),
                     sizeof(float) * a.numel()) == 0;
}
}  // namespace

int main() {
  const int64_t bad[][2] = {{3, 1}, {-1, 1}, {0, 3}, {1, 1}, {3, 3}, {2, 2}, {0, -1}};
  for (const auto& axes : bad) {
    auto field = filled({2, 2, 2}, 0);
    // A second identical fill, so unchanged=1 shows that the throw left the field's values as they
    // were.
    auto before = filled({2, 2, 2}, 0);
    try {
      add_source_patch_periodic_cuda(field, filled({1, 1, 1}, 1), 0, 0, 0, 1.0, axes[0], axes[1], 1,
                                     1);
      std::printf("axes %lld %lld: accepted\n", (long long)axes[0], (long long)axes[1]);
    } catch (const std::exception& e) {
      std::printf("axes %lld %lld: %s unchanged=%d\n", (long long)axes[0], (long long)axes[1],
                  e.what(), same(field, before) ? 1 : 0);
    }
  }
  const int64_t pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
  // With a 3x4x5 patch on a 4x5x6 field, the first start fits inside; the second spans -1 to 1, 2
  // to 5 and 3 to 7, crossing an edge on each axis.
  const int64_t placements[][3] = {{0, 0, 0}, {-1, 2, 3}, {2, -2, 1}};
  for (const auto& pair : pairs) {
    for (int wa = 0; wa < 2; ++wa) {
      for (int wb = 0; wb < 2; ++wb) {
        bool equal = true;
        bool changed = false;
        for (const auto& at : placements) {
          auto forward = filled({4, 5, 6}, 3);
          auto reverse = filled({4, 5, 6}, 3);
          auto patch = filled({3, 4, 5}, 5);
          add_source_patch_periodic_cuda(forward, patch, at[0], at[1], at[2], 0.5, pair[0], pair[1],
                                         wa, wb);
          // Axes and wrap flags swap together so each axis keeps its flag: pair 0 2 with wraps 1 0
          // becomes 2 0 with 0 1.
          add_source_patch_periodic_cuda(reverse, patch, at[0], at[1], at[2], 0.5, pair[1], pair[0],
                                         wb, wa);
          equal = equal && same(forward, reverse);
          // Without this, two calls that both wrote nothing would still count as equal.
          changed = changed || !same(forward, filled({4, 5, 6}, 3));
        }
        std::printf("pair %lld %lld wraps %d %d: equal=%d changed=%d\n", (long long)pair[0],
                    (long long)pair[1], wa, wb, equal ? 1 : 0, changed ? 1 : 0);
      }
    }
  }
  // The exit code is 0 even after equal=0, so results must be read from the printed lines.
  return 0;
}

// Calls the generic Kerr launcher, whose component check no operator reaches, with codes
// outside [0, 3) and with each valid code; prints one 'key: value' line per code.
#include "fdtd/cuda/kernels/dispersive.h"

#include <torch/csrc/stable/ops.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {
torch::stable::Tensor filled(std::vector<int64_t> sizes, float base) {
  auto t = torch::stable::empty(sizes, torch::headeronly::ScalarType::Float, std::nullopt,
                                torch::stable::Device(torch::headeronly::DeviceType::CPU));
  float* p = t.mutable_data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = base + static_cast<float>(i % 5) * 0.25f;
  return t;
}

bool same(const torch::stable::Tensor& a, const torch::stable::Tensor& b) {
  return std::memcmp(a.const_data_ptr<float>(), b.const_data_ptr<float>(),
                     sizeof(float) * a.numel()) == 0;
}
}  // namespace

int main() {
  // Every tensor has shape (2, 2, 2), so the own-shape check passes for any code.
  const std::vector<int64_t> shape{2, 2, 2};
  const int codes[] = {3, -1, 7, 0, 1, 2};
  for (int code : codes) {
    auto out = filled(shape, -3.0f);
    auto before = filled(shape, -3.0f);
    auto ex = filled(shape, 0.5f), ey = filled(shape, -0.25f), ez = filled(shape, 1.0f);
    auto lin = filled(shape, 1.0f), decay = filled(shape, 0.5f), chi3 = filled(shape, 0.125f);
    try {
      launch_kerr_curl(code, out, ex, ey, ez, lin, decay, chi3, 0.5, 1.0);
      auto reference = filled(shape, -3.0f);
      if (code == 0) update_kerr_ex_curl_cuda(reference, ex, ey, ez, lin, decay, chi3, 0.5, 1.0);
      if (code == 1) update_kerr_ey_curl_cuda(reference, ex, ey, ez, lin, decay, chi3, 0.5, 1.0);
      if (code == 2) update_kerr_ez_curl_cuda(reference, ex, ey, ez, lin, decay, chi3, 0.5, 1.0);
      std::printf("code %d: accepted equal=%d changed=%d\n", code, same(out, reference) ? 1 : 0,
                  same(out, before) ? 0 : 1);
    } catch (const std::exception& e) {
      std::printf("code %d: %s unchanged=%d\n", code, e.what(), same(out, before) ? 1 : 0);
    }
  }
  return 0;
}

// Launch-configuration limits of the GPUs the library targets. The runtime validates every
// launch against them, and the block loop tells the compiler they hold (see Note [Host vector
// lanes] in cuda_host.h): a hint beyond what validation guarantees would be undefined
// behaviour, so both read these values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_runtime {

inline constexpr unsigned int kMaxThreadsPerBlock = 1024;
inline constexpr unsigned int kMaxBlockX = 1024;
inline constexpr unsigned int kMaxBlockY = 1024;
inline constexpr unsigned int kMaxBlockZ = 64;
inline constexpr unsigned int kMaxGridX = 2147483647u;
inline constexpr unsigned int kMaxGridYZ = 65535;
inline constexpr std::size_t kMaxSharedBytes = 48 * 1024;

// Grids narrower than this along x keep blockIdx.x * blockDim.x + threadIdx.x below 2^32.
// The narrow-grid block loop masks blockIdx.x with kNonWrappingGridX - 1.
inline constexpr unsigned int kNonWrappingGridX = 1u << 21;

static_assert((kNonWrappingGridX & (kNonWrappingGridX - 1)) == 0,
              "the narrow-grid mask kNonWrappingGridX - 1 must keep every blockIdx.x below it");
static_assert(static_cast<std::uint64_t>(kNonWrappingGridX) * kMaxBlockX <= (1ull << 32),
              "a narrow grid's global x index must fit in 32 bits");
static_assert(kNonWrappingGridX <= kMaxGridX, "narrow grids must be valid grids");

}  // namespace host_runtime

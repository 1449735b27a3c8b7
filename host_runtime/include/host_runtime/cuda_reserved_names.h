// The type names that CUDA's headers declare as typedefs in the global namespace, declared
// here too, so that a kernel unit's parameter or variable that takes one of these names
// fails the host build as it fails nvcc's. The cuda build gives its host compiler -Wshadow
// with every warning an error, and a variable that shadows a global typedef is an error there
// (`half` in a kernel parameter is one; `adjoint.cu` names its parameter `half_loss` for
// that reason). The host build compiles the same sources under -Wshadow -Werror: with these
// declarations it refuses the same names. GCC warns for a variable that shadows a typedef,
// not a class or enum name, so the names that are classes or enums here (dim3, uint3,
// cudaError_t) and those that are structs in CUDA (__half, __nv_bfloat16, ...; reserved
// identifiers in any case) are declared as typedefs too. The half-precision and vector types
// stand for an incomplete type: the host build has no arithmetic of its own on them.
// Included at the end of cuda_host.h; host_runtime/tests/reserved_names.cpp shows the refusal.
#pragma once

namespace host_runtime {
struct cuda_type_not_on_the_host;
}  // namespace host_runtime

typedef uint3 uint3;
typedef dim3 dim3;
typedef cudaError_t cudaError_t;

#define HOST_RUNTIME_RESERVE(name) typedef ::host_runtime::cuda_type_not_on_the_host name;
#define HOST_RUNTIME_RESERVE_1_TO_4(name) \
  HOST_RUNTIME_RESERVE(name##1)           \
  HOST_RUNTIME_RESERVE(name##2)           \
  HOST_RUNTIME_RESERVE(name##3)           \
  HOST_RUNTIME_RESERVE(name##4)

// Half precision, bfloat16 and fp8 (cuda_fp16.h, cuda_bf16.h, cuda_fp8.h).
HOST_RUNTIME_RESERVE(half)
HOST_RUNTIME_RESERVE(half2)
HOST_RUNTIME_RESERVE(__half)
HOST_RUNTIME_RESERVE(__half2)
HOST_RUNTIME_RESERVE(__half_raw)
HOST_RUNTIME_RESERVE(__half2_raw)
HOST_RUNTIME_RESERVE(nv_bfloat16)
HOST_RUNTIME_RESERVE(nv_bfloat162)
HOST_RUNTIME_RESERVE(__nv_bfloat16)
HOST_RUNTIME_RESERVE(__nv_bfloat162)
HOST_RUNTIME_RESERVE(__nv_bfloat16_raw)
HOST_RUNTIME_RESERVE(__nv_bfloat162_raw)
HOST_RUNTIME_RESERVE(__nv_fp8_e4m3)
HOST_RUNTIME_RESERVE(__nv_fp8_e5m2)
HOST_RUNTIME_RESERVE(__nv_fp8x2_e4m3)
HOST_RUNTIME_RESERVE(__nv_fp8x2_e5m2)
HOST_RUNTIME_RESERVE(__nv_fp8x4_e4m3)
HOST_RUNTIME_RESERVE(__nv_fp8x4_e5m2)
HOST_RUNTIME_RESERVE(__nv_fp8_storage_t)
HOST_RUNTIME_RESERVE(__nv_fp8x2_storage_t)
HOST_RUNTIME_RESERVE(__nv_fp8x4_storage_t)

// The vector types (vector_types.h) besides uint3 and dim3.
HOST_RUNTIME_RESERVE_1_TO_4(char)
HOST_RUNTIME_RESERVE_1_TO_4(uchar)
HOST_RUNTIME_RESERVE_1_TO_4(short)
HOST_RUNTIME_RESERVE_1_TO_4(ushort)
HOST_RUNTIME_RESERVE_1_TO_4(long)
HOST_RUNTIME_RESERVE_1_TO_4(ulong)
HOST_RUNTIME_RESERVE_1_TO_4(longlong)
HOST_RUNTIME_RESERVE_1_TO_4(ulonglong)
HOST_RUNTIME_RESERVE_1_TO_4(float)
HOST_RUNTIME_RESERVE_1_TO_4(double)
HOST_RUNTIME_RESERVE(int1)
HOST_RUNTIME_RESERVE(int2)
HOST_RUNTIME_RESERVE(int3)
HOST_RUNTIME_RESERVE(int4)
HOST_RUNTIME_RESERVE(uint1)
HOST_RUNTIME_RESERVE(uint2)
HOST_RUNTIME_RESERVE(uint4)

// Runtime handles a kernel's launcher could shadow.
HOST_RUNTIME_RESERVE(cudaEvent_t)
HOST_RUNTIME_RESERVE(cudaArray_t)
HOST_RUNTIME_RESERVE(cudaTextureObject_t)
HOST_RUNTIME_RESERVE(cudaSurfaceObject_t)

#undef HOST_RUNTIME_RESERVE_1_TO_4
#undef HOST_RUNTIME_RESERVE

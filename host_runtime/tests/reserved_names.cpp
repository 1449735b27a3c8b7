// A kernel whose parameter is named RESERVED_NAME (set by the compile command). CTest
// compiles it under the host build's warning set with a name CUDA's headers declare as a
// type, which must fail as it fails nvcc's host compiler, and with an ordinary name, which
// must compile (see cuda_reserved_names.h).
#include "host_runtime/cuda_host.h"

__global__ void scale_kernel(float* out, float RESERVED_NAME) { out[threadIdx.x] *= RESERVED_NAME; }

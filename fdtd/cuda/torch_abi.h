// The stable ABI version the module declares to PyTorch: the one it targets (2.10), not the
// version of the headers it happens to be compiled with. PyTorch reads the declared version
// when it converts the arguments of a boxed call or of a dispatcher call, so it must match
// the TORCH_TARGET_VERSION the headers' conversion code was compiled for. Include this before
// any other PyTorch header in a file that binds operators or calls the dispatcher.
#pragma once

#include <torch/headeronly/version.h>

#ifndef TORCH_TARGET_VERSION
#error "the build defines TORCH_TARGET_VERSION (the stable ABI the module targets)"
#endif
#undef TORCH_ABI_VERSION
#define TORCH_ABI_VERSION TORCH_TARGET_VERSION

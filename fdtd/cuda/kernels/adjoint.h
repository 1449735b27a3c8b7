// Launchers of the reverse-mode operators: transposes of the forward sub-steps, the seeding of
// observer gradients and the accumulation of per-step gradients.
#pragma once

#include <torch/csrc/stable/tensor.h>

#include <cstdint>
#include <optional>

// ---- Curl, decay, line, collocation, seed and difference adjoints ----

// ---- Reverse CPML steps and dispersive recursions ----

"""CPML profiles: the (inv_kappa, b, c) vectors of the CPML operators along one axis.

The graded absorbing layer the examples and the slab layer use: cubic grading of the
conductivity (sigma_max = 0.8 (m + 1) / dx with m = 3) and of kappa (up to 5), and a
complex-frequency shift alpha falling from 0.05 at the inner edge to 0 at the outer one. The
recursion coefficients are b = exp(-(sigma / kappa + alpha) dt) and
c = sigma (b - 1) / (kappa (sigma + kappa alpha)), and (1, 0, 0) in the interior, where the
derivative is plain (docs/operators.md, "CPML").
"""
import numpy as np
import torch


def cpml_profile(x, start, end, dt, cells):
    """CPML vectors (inv_kappa, b, c) at positions x (float32 CPU tensors): graded from `start`
    down to x = 0 and from `end` up to the last node over `cells` cells, vacuum values
    (1, 0, 0) between. E nodes sit at integer x, H nodes at x + 0.5."""
    depth = np.clip(np.maximum(start - x, x - end) / cells, 0.0, 1.0)
    sigma = 0.8 * 4 * depth ** 3          # cubic grading, sigma_max = 0.8 (m + 1) / dx
    kappa = 1.0 + 4.0 * depth ** 3
    alpha = 0.05 * (1.0 - depth)
    b = np.where(depth > 0, np.exp(-(sigma / kappa + alpha) * dt), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.where(sigma > 0, sigma * (b - 1) / (kappa * (sigma + kappa * alpha)), 0.0)
    return [torch.from_numpy(v.astype(np.float32)) for v in (1 / kappa, b, c)]

"""Component layout, case builders and NumPy pieces of the H updates, shared by the standard
and CPML H-update tests."""
import numpy as np
import torch

from helpers import cpu_kernel, dyadic

# Per component: partner names (schema order), derivative axes (first = lower), spacing
# vector names, and whether the curl is (second-axis term - first-axis term).
COMPONENTS = {
    "hx": dict(partners=("ey", "ez"), axes=(1, 2), spacing=("inv_dy", "inv_dz"), flip=False),
    "hy": dict(partners=("ex", "ez"), axes=(0, 2), spacing=("inv_dx", "inv_dz"), flip=True),
    "hz": dict(partners=("ex", "ey"), axes=(0, 1), spacing=("inv_dx", "inv_dy"), flip=False),
}
SHAPE = (8, 5, 6)


def grown(shape, axis):
    s = list(shape)
    s[axis] += 1
    return tuple(s)


def random_data(shape, rng, exact):
    if exact:
        return dyadic(shape, rng)
    return torch.from_numpy(rng.uniform(-2.0, 2.0, size=shape).astype(np.float32))


def make_case(comp, shape=SHAPE, seed=0, exact=True):
    """Valid contiguous inputs of one H component: field, partners, decay, curl, spacing."""
    rng = np.random.default_rng(seed)
    fa, sa = COMPONENTS[comp]["axes"]
    sf, ss = COMPONENTS[comp]["spacing"]
    first, second = COMPONENTS[comp]["partners"]
    case = {
        "field": random_data(shape, rng, exact),
        first: random_data(grown(shape, sa), rng, exact),
        second: random_data(grown(shape, fa), rng, exact),
        "decay": random_data(shape, rng, exact),
        "curl": random_data(shape, rng, exact),
        sf: random_data((shape[fa],), rng, exact),
        ss: random_data((shape[sa],), rng, exact),
    }
    return case


def a32(t):
    return t.numpy().astype(np.float32)


def along(vector, axis):
    shape = [1, 1, 1]
    shape[axis] = -1
    return a32(vector).reshape(shape)


def differences(comp, case):
    """Forward differences along the first axis (second partner) and second axis (first)."""
    fa, sa = COMPONENTS[comp]["axes"]
    first, second = COMPONENTS[comp]["partners"]
    return np.diff(a32(case[second]), axis=fa), np.diff(a32(case[first]), axis=sa)


def coefficients(case, uniform_decay, uniform_curl, separately):
    """Decay and curl as the update reads them: scalars alone when `separately`."""
    d, c = a32(case["decay"]), a32(case["curl"])
    if separately:
        if uniform_decay is not None:
            d = np.float32(uniform_decay)
        if uniform_curl is not None:
            c = np.float32(uniform_curl)
    elif uniform_decay is not None and uniform_curl is not None:
        d, c = np.float32(uniform_decay), np.float32(uniform_curl)
    return d, c


def invoke(ops, name, *args):
    """Calls an operator; a call with a meta tensor goes straight to the device kernel, which
    the dispatcher would otherwise bypass for the (absent) Meta kernel."""
    op = getattr(ops, name)
    if any(isinstance(a, torch.Tensor) and a.is_meta for a in args):
        return cpu_kernel(op, *args)
    return op(*args)


def one_fewer_plane(t):
    return t[:-1].clone()

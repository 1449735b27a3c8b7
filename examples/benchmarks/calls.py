"""Valid arguments for any operator on an n^3 Yee grid, built from the schema's argument names,
and the bytes a call must move (its traffic), read from the schema and the tensors it gets."""
import re

import torch

from fdtd_operators.grid import yee_shapes

AXIS = {"x": 0, "y": 1, "z": 2}
COMPONENT = re.compile(r"(?:^|_)([eh][xyz])(?:_|$)")


def schema(ops, name):
    if isinstance(ops, Recorder):
        ops = ops.ops
    return getattr(ops, name).default._schema


class Grid:
    """Tensors of an n^3 grid. Fields are random (a fixed seed), coefficients constant: finite,
    never denormal, and bounded over the few hundred calls a row makes (decay <= 1, psi decays
    by b = 0.9). Every tensor is a fresh copy, so no two arguments alias."""

    def __init__(self, n, slab=10, entries=4, seed=0):
        self.n = n
        self.shapes = yee_shapes(n, n, n)
        self.slab = min(slab, n // 4)          # compact psi: a low and a high run per axis
        self.entries = entries                 # DFT frequencies, seed entries
        self.generator = torch.Generator().manual_seed(seed)
        self.random = {}

    def field(self, shape, scale=0.1):
        shape = tuple(shape)
        if shape not in self.random:
            self.random[shape] = torch.randn(shape, generator=self.generator) * 0.1
        return self.random[shape] * (scale / 0.1)

    def full(self, shape, value):
        return torch.full(tuple(shape), float(value))

    def plane_points(self, shape):
        """Every node of the x plane in the middle of `shape`: int32 index tensors."""
        j, k = torch.meshgrid(torch.arange(shape[1]), torch.arange(shape[2]), indexing="ij")
        i = torch.full_like(j, shape[0] // 2)
        return [t.reshape(-1).to(torch.int32).contiguous() for t in (i, j, k)]

    def call(self, ops, name, codes=(0, 0, 0, 0), **overrides):
        """Arguments of `name` in schema order. `codes` are the face codes in schema order;
        `overrides` replace values by argument name (passed as they are: a tensor given twice is
        shared by the calls that get it)."""
        own = COMPONENT.search(name)
        comp = own.group(1) if own else "ex"
        if name == "reverse_electric_component_cpml_nonlinear":
            comp = "ex"
        shape = self.shapes[comp]
        c = AXIS[comp[1]]
        pos, neg = (c + 1) % 3, (c + 2) % 3
        codes = list(codes)
        args = []
        for arg in schema(ops, name).arguments:
            if arg.name in overrides:
                args.append(overrides[arg.name])
                continue
            if str(arg.type) == "float":
                v = FLOATS[arg.name]
            else:
                v = self.value(name, arg.name, comp, shape, pos, neg, codes)
            args.append(v.clone() if isinstance(v, torch.Tensor) else v)
        return args

    def value(self, op, name, comp, shape, pos, neg, codes):
        n, shapes, slab, entries = self.n, self.shapes, self.slab, self.entries
        m = re.fullmatch(r"(e[xyz])_(real|imag)", name)
        if m and op == "accumulate_dft_batched":
            return self.field((entries,) + shapes[m.group(1)])
        m = re.fullmatch(r"h_(pos|neg)_mid", name)
        if m:   # the partner differenced along pos is the one named by the neg axis
            return self.field(shapes["h" + "xyz"[neg if m.group(1) == "pos" else pos]])
        m = re.fullmatch(r"(?:adj_|grad_eps_)?([eh][xyz])(?:_(?:mid|post|prev))?(?:_real|_imag)?",
                         name)
        if m:
            return self.field(shapes[m.group(1)])
        m = re.fullmatch(r"(?:eps|fsq|g|adj)_(e[xyz])", name)
        if m:
            return self.full(shapes[m.group(1)], 2.0) if name.startswith("eps") else \
                self.field(shapes[m.group(1)])
        m = re.fullmatch(r"([eh][xyz])_(decay|curl)", name)
        if m:
            return self.full(shapes[m.group(1)], 1.0 if m.group(2) == "decay" else 0.4)
        if name in ("decay", "external_decay", "dynamic_decay", "inv_permittivity"):
            return self.full(shape, 1.0)
        if name in ("curl", "dynamic_curl"):
            return self.full(shape, 0.4)
        if name in ("eps", "linear_permittivity"):
            return self.full(shape, 2.0)
        if name in ("mod_cos", "mod_sin", "chi2", "chi3", "tpa_sigma", "tpa", "sigma_static",
                    "drive", "half"):
            return self.full(shape, 0.05)
        if name == "mod_omega":
            return self.full(shape, 0.3)
        if name == "modulation_time":
            return torch.tensor([0.25, 0.5])
        m = re.fullmatch(r"coeff_([xyz])", name)
        if m:
            return self.full(shape, 0.1)
        m = re.fullmatch(r"psi_([xyz])", name)
        if m:
            s = list(shape)
            if op.endswith("_compressed"):
                s[AXIS[m.group(1)]] = 2 * slab
            return self.field(s, 0.01)
        if re.fullmatch(r"(adj|grad|g|e|psi)_\w+|fsq|adj_mid|adj_field|electric|polarization|"
                        r"current|adj_derivative", name):
            return self.field(shape)
        m = re.fullmatch(r"(inv_kappa|b|c|inv)_(pos|neg)", name)
        if m:
            length = shape[pos if m.group(2) == "pos" else neg]
            return self.full((length,), {"inv_kappa": 1.0, "b": 0.9, "c": -0.05, "inv": 1.0}[
                m.group(1)])
        m = re.fullmatch(r"inv_d([xyz])(_e|_h)?", name)
        if m:
            # E-node vectors for the transposes onto H and the anisotropic coupling; the
            # component's own extent otherwise.
            if m.group(2) == "_h":
                length = n - 1
            elif m.group(2) == "_e" or "adjoint_to_h" in op or "full_aniso" in op:
                length = n
            else:
                length = shape[AXIS[m.group(1)]]
            return self.full((length,), 1.0)
        m = re.fullmatch(r"(inv_kappa|b|c)_([xyz])", name)
        if m:
            return self.full((shape[AXIS[m.group(2)]],),
                             {"inv_kappa": 1.0, "b": 0.9, "c": -0.05}[m.group(1)])
        m = re.fullmatch(r"([xyz])_(low|high)_mode|(low|high)_mode_[ab]", name)
        if m:
            return codes.pop(0)
        m = re.fullmatch(r"([xyz])_(low_length|high_start|high_length)", name)
        if m:
            return shape[AXIS[m.group(1)]] - slab if m.group(2) == "high_start" else slab
        if name in ("local_x_end", "global_x_extent"):
            return shape[0]
        if name in ("local_x_begin", "global_x_offset"):
            return 0
        if name in ("uniform_decay", "uniform_curl"):
            return None
        if name.startswith("periodic_") or name == "component":
            return 0
        raise KeyError(f"no bench value for argument {name!r} of {op}")


# Scalars: a stable time step, the pole coefficients of a weak resonance, Bloch phases of
# modulus 1, DFT weights.
FLOATS = {"dt": 0.5, "eps0": 1.0, "decay": 0.9, "restoring": 0.01, "weighted_cos": 0.5,
          "weighted_sin": -0.25, **{f"phase_{t}_{a}": v for a in "xyz"
                                    for t, v in (("cos", 0.6), ("sin", 0.8))}}

# Outputs every element of which the call sets without reading it (the overwritten column of
# docs/operators.md); every other written tensor is read and written.
OVERWRITING = re.compile(r"reverse_electric_component|reverse_magnetic_component|"
                         r"reverse_cpml_correction|collocate_field_square|full_aniso_curl_adjoint|"
                         r"reverse_magnetic_adjoint_decay|reverse_\w+_adjoint_to_")
OVERWRITTEN = {"update_debye_current": {"current"},
               "update_nonlinear_coefficients": {"dynamic_decay", "dynamic_curl"},
               "reverse_dispersive_correction": {"adj_current_corrected"},
               **{f"update_kerr_e{c}_curl": {"dynamic_curl"} for c in "xyz"},
               "reverse_tfsf_auxiliary_magnetic": {"adj_magnetic_prev"}}
# Operators that touch a few elements of a large tensor: the tensor and how many of its elements
# they read (and write, if it is written) per call.
SPARSE = {
    "accumulate_point_observers": ("field", lambda a: a["point_i"].numel()),
    "seed_inject_point": ("adj_field", lambda a: a["point_i"].numel()),
    "accumulate_plane_observer": ("field", lambda a: a["real_accum"].numel()),
    "seed_inject_plane": ("adj_field", lambda a: a["grad_real"][0].numel()),
    "add_source_patch": ("field", lambda a: a["patch"].numel()),
    "add_scaled_slice_source_patch": ("field", lambda a: a["patch"].numel()),
}


# Bytes of a cache line, the least that memory moves for one element.
LINE_BYTES = 64


def sampled_bytes(name, values, tensor):
    """Bytes memory moves per element that `name` samples of `tensor`: its own size where the
    samples are contiguous; along a plane normal to z, whose neighbours lie a z row apart,
    the part of a line that row spans (the whole line from 16 float32 elements on)."""
    if values.get("axis") == 2 and "plane" in name:
        return min(LINE_BYTES, tensor.size(2) * tensor.element_size())
    return tensor.element_size()


def traffic(ops, name, args):
    """Bytes a call must move: every tensor argument read once (4 B an element) and each
    written one written once more, except that
    - an output the call overwrites (OVERWRITTEN, OVERWRITING) is not read;
    - the coefficient tensors are not read where uniform scalars replace them (both given for
      the standard and full-psi updates, each on its own for the compact ones);
    - a tensor the call only samples (SPARSE) counts the elements it touches, each at the
      bytes memory moves for it (`sampled_bytes`): a plane normal to z moves a 64-byte line
      for each of its elements, which lie a z row apart.
    Small vectors (spacing, CPML profiles, DFT weights) count too; they add under 1%."""
    values = {}
    total = 0
    arguments = schema(ops, name).arguments
    for arg, v in zip(arguments, args):
        values[arg.name] = v
    unread = set()
    if "uniform_decay" in values:
        given = [values[k] is not None for k in ("uniform_decay", "uniform_curl")]
        if name.endswith("_compressed"):
            unread |= {k for k, g in zip(("decay", "curl"), given) if g}
        elif all(given):
            unread |= {"decay", "curl"}
    sparse_name, touched = SPARSE.get(name, (None, None))
    for arg in arguments:
        v = values[arg.name]
        if not isinstance(v, torch.Tensor):
            continue
        count, size = v.numel(), v.element_size()
        written = arg.alias_info is not None and arg.alias_info.is_write
        if arg.name == sparse_name:
            count, size = touched(values), sampled_bytes(name, values, v)
        overwritten = written and (OVERWRITING.match(name) or
                                   arg.name in OVERWRITTEN.get(name, ()))
        if arg.name not in unread and not overwritten:
            total += count * size
        if written:
            total += count * size
    return total


class Recorder:
    """Stands in for the operator namespace of a step: while `counting`, each call goes through
    to the operator and adds its traffic to `bytes`; afterwards it hands out the operators."""

    def __init__(self, ops):
        self.ops, self.bytes, self.counting = ops, 0, True

    def __getattr__(self, name):
        op = getattr(self.ops, name)
        if not self.counting:
            return op

        def call(*args):
            self.bytes += traffic(self.ops, name, args)
            return op(*args)
        return call

"""Pole coefficients of the dispersive operators from physical parameters, and the
permittivity that their recursions realise on the grid.

Units as in the other examples (eps0 = 1, time dependence exp(i w t), so a lossy medium has
Im eps < 0). Each pole kind takes its usual parameters and returns the `drive`, `decay` and
`restoring` arguments of its operator; the coefficients are the centred (time-averaged)
differences of the continuous equations, so that with W = 2 sin(w dt / 2) / dt and
C = cos(w dt / 2) the realised permittivities are

    Debye    eps_inf + d_eps exp(-i w dt / 2) / (C + i W tau)
    Drude    eps_inf - wp^2 / (W^2 - i gamma W C)
    Lorentz  eps_inf + d_eps w0^2 / (w0^2 - W^2 + i gamma W C)

which tend to the continuous models as w dt -> 0. `realised_permittivity` evaluates the
recursions' permittivity for any coefficients (the float32 values the operators use, for
example), so a run can be compared with the medium the grid actually has.

    from fdtd_operators.poles import lorentz, realised_permittivity
    pole = lorentz(d_eps=2.0, w0=2 * math.pi * 0.05, gamma=2 * math.pi * 0.005, dt=0.5)
    ops.update_lorentz_current(e, p, j, drive, pole.decay, pole.restoring, 0.5)

`parameter_gradients` turns the gradients of an objective with respect to the coefficients
(docs/adjoint.md, "Gradients of pole parameters") into gradients with respect to the
parameters, through the derivatives of these coefficients (`coefficient_jacobian`).
"""
import cmath
import math
from typing import NamedTuple


class Pole(NamedTuple):
    """Arguments of one pole operator: `drive` (a tensor of the field's shape there, uniform
    here), `decay` and `restoring` (0 for Debye and Drude)."""
    kind: str
    drive: float
    decay: float
    restoring: float = 0.0


def debye(d_eps, tau, dt):
    """update_debye_current for eps = eps_inf + d_eps / (1 + i w tau)."""
    a = dt / (2 * tau)
    return Pole("debye", drive=d_eps * 2 * a / (1 + a), decay=(1 - a) / (1 + a))


def drude(wp, gamma, dt):
    """update_drude_current for eps = eps_inf - wp^2 / (w^2 - i gamma w)."""
    a = gamma * dt / 2
    return Pole("drude", drive=wp * wp * dt / (1 + a), decay=(1 - a) / (1 + a))


def lorentz(d_eps, w0, gamma, dt):
    """update_lorentz_current for eps = eps_inf + d_eps w0^2 / (w0^2 - w^2 + i gamma w)."""
    a = gamma * dt / 2
    return Pole("lorentz", drive=d_eps * w0 * w0 * dt / (1 + a), decay=(1 - a) / (1 + a),
                restoring=w0 * w0 * dt / (1 + a))


def realised_permittivity(pole, eps_inf, w, dt):
    """Permittivity of the grid's recursion at angular frequency w: the E update
    E <- E + dt/eps_inf (curl H - J), with J the current the pole operator produced from E
    before that update, in either call order (the pole before the E update, or after
    apply_polarization_current for the next step). With z = exp(i w dt):
    Debye eps_inf + drive / (z - decay); Drude and Lorentz
    eps_inf + drive / (i W (z^1/2 - decay z^-1/2) + restoring)."""
    z = cmath.exp(1j * w * dt)
    if pole.kind == "debye":
        return eps_inf + pole.drive / (z - pole.decay)
    big_w = 2 * math.sin(w * dt / 2) / dt
    half = cmath.sqrt(z)
    return eps_inf + pole.drive / (1j * big_w * (half - pole.decay / half) + pole.restoring)


def coefficient_jacobian(kind, dt, **params):
    """Derivatives of (drive, decay, restoring) of `debye`, `drude` or `lorentz` with respect
    to each parameter: {name: (d drive, d decay, d restoring)}."""
    if kind == "debye":
        d_eps, tau = params["d_eps"], params["tau"]
        a = dt / (2 * tau)
        da = -a / tau                                       # d a / d tau
        return {"d_eps": (2 * a / (1 + a), 0.0, 0.0),
                "tau": (2 * d_eps / (1 + a) ** 2 * da, -2 / (1 + a) ** 2 * da, 0.0)}
    pole = drude(dt=dt, **params) if kind == "drude" else lorentz(dt=dt, **params)
    a = params["gamma"] * dt / 2
    # gamma enters through a only, with d a / d gamma = dt / 2
    d_gamma = tuple(v * dt / 2 for v in (-pole.drive / (1 + a), -2 / (1 + a) ** 2,
                                         -pole.restoring / (1 + a)))
    if kind == "drude":
        return {"wp": (2 * pole.drive / params["wp"], 0.0, 0.0), "gamma": d_gamma}
    w0 = params["w0"]
    return {"d_eps": (pole.drive / params["d_eps"], 0.0, 0.0),
            "w0": (2 * pole.drive / w0, 0.0, 2 * pole.restoring / w0), "gamma": d_gamma}


def parameter_gradients(kind, dt, d_drive, d_decay, d_restoring=0.0, **params):
    """dJ/d(parameter) from dJ/d drive (summed over the cells where drive is the pole's
    value), dJ/d decay and dJ/d restoring: {name: gradient}."""
    return {name: d[0] * d_drive + d[1] * d_decay + d[2] * d_restoring
            for name, d in coefficient_jacobian(kind, dt, **params).items()}

"""The shared float32 reference fma32 against exact rational arithmetic: bit-exact tests
of every unit rest on it, so a double rounding in it would fail (or pass) them falsely."""
from fractions import Fraction

import numpy as np
import pytest

from helpers import fma32


def exact_fma32(a, b, c):
    """a*b + c in rationals, rounded to the nearest float32 (ties to even)."""
    value = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    guess = np.float32(float(value))
    best = None
    for cand in (np.nextafter(guess, np.float32(-np.inf)), guess,
                 np.nextafter(guess, np.float32(np.inf))):
        err = abs(Fraction(float(cand)) - value)
        even = (cand.view(np.uint32) & 1) == 0
        if best is None or err < best[0] or (err == best[0] and even):
            best = (err, cand)
    return best[1]


def random_operands(rng, n):
    a, b, c = (rng.standard_normal(n).astype(np.float32) for _ in range(3))
    return {
        "random": (a, b, c),
        # c cancels the product's leading bits: the result is the product's low part
        "cancelling": (a, b, (-(a.astype(np.float64) * b)).astype(np.float32)),
        # operands near 1 on a 2^-24 grid: many sums land on or next to float32 ties
        "near ties": (np.full(n, 1 + 2**-23, np.float32),
                      (1 + rng.integers(0, 2**23, n) * 2.0**-23).astype(np.float32),
                      (rng.integers(-2**20, 2**20, n) * 2.0**-24).astype(np.float32)),
        "subnormal": tuple((rng.standard_normal(n) * 1e-38).astype(np.float32) for _ in range(3)),
    }


@pytest.mark.parametrize("kind", ["random", "cancelling", "near ties", "subnormal"])
def test_fma32_is_correctly_rounded(kind):
    a, b, c = random_operands(np.random.default_rng(5), 3000)[kind]
    want = np.array([exact_fma32(x, y, z) for x, y, z in zip(a, b, c)], np.float32)
    np.testing.assert_array_equal(fma32(a, b, c).view(np.int32), want.view(np.int32))


def test_fma32_does_not_round_twice():
    # a*b + c = 1 + 2^-24 + 2^-70: float64 rounds it onto the float32 tie 1 + 2^-24, which
    # then rounds to even (1.0); the correctly rounded result is 1 + 2^-23.
    a, b, c = np.float32(1 + 2**-23), np.float32(1 - 2**-24), np.float32(2**-47 + 2**-70)
    assert np.float32(np.float64(a) * np.float64(b) + np.float64(c)) == np.float32(1.0)
    assert fma32(a, b, c) == np.float32(1 + 2**-23)


def test_fma32_passes_non_finite_values_through():
    got = fma32(np.float32([np.inf, np.nan, 3e38, -np.inf]), np.float32([1, 1, 2, 0]),
                np.float32([2, 2, 0, 1]))
    assert np.isposinf(got[0]) and np.isnan(got[1]) and np.isposinf(got[2]) and np.isnan(got[3])

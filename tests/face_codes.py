"""The face codes of the E updates as fdtd/cuda/face_codes.json lists them (the one list): each
code's rule for the NumPy references, and the codes the reference comparisons feed, so that a
code added to the list reaches every comparison."""
import json
import pathlib

PATH = pathlib.Path(__file__).resolve().parents[1] / "fdtd" / "cuda" / "face_codes.json"
DATA = json.loads(PATH.read_text())
ENTRIES = {entry["code"]: entry for entry in DATA["codes"]}
LISTED = sorted(ENTRIES)
UNLISTED_RULE = DATA["unlisted"]["rule"]

# Codes the list does not name: one below it, one above, one far above and one past 32 bits
# whose low 32 bits are unlisted too. (A code whose low 32 bits are listed acts as that code.)
UNLISTED = sorted({min(LISTED) - 1, max(LISTED) + 1, max(LISTED) + 95,
                   (1 << 32) + max(LISTED) + 1} - set(LISTED))
# Every listed code and the unlisted ones: what a comparison over face codes feeds.
EVERY = LISTED + UNLISTED


def narrowed(code):
    """The code as the kernels read it: its low 32 bits, signed."""
    low = int(code) & 0xFFFFFFFF
    return low - (1 << 32) if low >= 1 << 31 else low


def rule(code):
    """The rule of a face code: its low 32 bits' entry of the list, else the unlisted rule."""
    entry = ENTRIES.get(narrowed(code))
    return UNLISTED_RULE if entry is None else entry["rule"]


def codes_with_rule(*names):
    """The listed codes whose rule is one of `names`, each also as 2^32 above it (the kernels
    read the same code there)."""
    return [code + wide for code in LISTED if ENTRIES[code]["rule"] in names
            for wide in (0, 1 << 32)]


def rules():
    """Every rule the list names, the unlisted one included."""
    return {ENTRIES[c]["rule"] for c in LISTED} | {UNLISTED_RULE}


def mixes(count, seed, faces=4):
    """`count` tuples of `faces` codes drawn from EVERY, the same for a seed."""
    import numpy as np

    rng = np.random.default_rng(seed)
    return [tuple(int(c) for c in rng.choice(EVERY, size=faces)) for _ in range(count)]


def on_every_face(faces=4):
    """Each code of EVERY on all `faces` faces."""
    return [(code,) * faces for code in EVERY]


def with_every_code(sets, faces=4, count=4, seed=45):
    """A comparison's table of code tuples: `sets`, then those of on_every_face and `count`
    mixes that `sets` lacks."""
    sets = list(sets)
    return sets + [s for s in on_every_face(faces) + mixes(count, seed, faces) if s not in sets]

"""The one list of face codes (fdtd/cuda/face_codes.json) against what reads it or restates it:
the kernels' BoundaryMode (grid.h), the guide's face-code table, the NumPy references' rules and
the codes scripts/bit_compare.py feeds. A code added to the list and missing from one of them
fails here, naming it."""
import pathlib
import re

import electric_complex_reference
import electric_reference
import face_codes
from helpers import load_script

ROOT = pathlib.Path(__file__).resolve().parents[1]
GUIDE = ROOT / "docs" / "operators.md"


def boundary_mode_enum():
    """BoundaryMode's enumerators in grid.h: name -> value."""
    text = (ROOT / "fdtd" / "cuda" / "grid.h").read_text()
    body = re.search(r"enum BoundaryMode : int32_t \{(.*?)\};", text, re.S)
    assert body, "grid.h has no enum BoundaryMode"
    body = re.sub(r"//[^\n]*", "", body.group(1))
    return {name: int(value) for name, value in re.findall(r"(\w+)\s*=\s*(-?\d+)", body)}


def guide_table():
    """The guide's face-code table: (codes, face name, whether the row covers every other
    value) per row."""
    text = GUIDE.read_text()
    section = text.split("## Face codes of the E updates", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) != 3 or not re.match(r"-?\d", cells[0]):
            continue
        codes = [int(c) for c in re.findall(r"-?\d+", cells[0])]
        rows.append((codes, cells[1], "any other value" in cells[0]))
    return rows


def test_grid_h_names_the_listed_codes():
    listed = {entry["enum"]: code for code, entry in face_codes.ENTRIES.items()}
    assert boundary_mode_enum() == listed


def test_guide_table_is_the_list():
    rows = guide_table()
    table = {code: name for codes, name, _ in rows for code in codes}
    assert table == {code: e["name"] for code, e in face_codes.ENTRIES.items()}
    others = [name for _, name, other in rows if other]
    assert others == [face_codes.DATA["unlisted"]["name"]], \
        "the guide's table needs one row for the codes the list does not name"


def test_guide_says_only_the_low_32_bits_count():
    section = GUIDE.read_text().split("## Face codes of the E updates", 1)[1]
    assert "low 32 bits" in section.split("\n## ", 1)[0]


def test_references_know_every_rule():
    missing = face_codes.rules() - set(electric_reference.FACE_RULES)
    assert not missing, f"electric_reference.FACE_RULES has no entry for the rules {missing}"


def test_references_read_each_code_through_the_list():
    # A code's rule is its low 32 bits' entry; any other code takes the unlisted rule.
    for code in face_codes.LISTED:
        rule = face_codes.ENTRIES[code]["rule"]
        for wide in (code, code + (1 << 32), code - (1 << 32)):
            assert face_codes.rule(wide) == rule
    for code in face_codes.UNLISTED:
        assert face_codes.rule(code) == face_codes.UNLISTED_RULE
    assert set(face_codes.LISTED) <= {c[0] for c in face_codes.on_every_face()}
    # The complex references take the standard update's rules.
    assert electric_complex_reference.electric_reference is electric_reference




def test_bit_compare_feeds_every_listed_code():
    bit_compare = load_script("bit_compare")
    assert bit_compare.listed_face_codes() == face_codes.LISTED
    names = ["y_low_mode", "y_high_mode", "z_low_mode", "z_high_mode"]
    sets = bit_compare.code_sets(names, seed=7)
    alone = {s[names[0]] for s in sets if len(set(s.values())) == 1}
    assert set(face_codes.LISTED) <= alone
    unlisted = alone - set(face_codes.LISTED)
    assert unlisted and all(face_codes.rule(c) == face_codes.UNLISTED_RULE for c in unlisted)
    mixed = {c for s in sets for c in s.values()}
    assert mixed <= set(face_codes.EVERY)

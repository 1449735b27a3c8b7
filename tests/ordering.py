"""The order pytest-xdist's worksteal scheduler is handed the tests in (tests/conftest.py).

worksteal deals the collection out in contiguous chunks, one per worker, and each worker runs
its chunk from the front; an idle worker takes the back half of the longest queue. A long test
that sits deep in a chunk starts late and sets the run's end. So the known long tests (their
recorded seconds in tests/data/test_costs.json) are dealt longest first to the chunk with the
least recorded time, and each chunk starts with its own; the other tests follow in collection
order, which keeps each file's tests together. Only the order changes: every test runs.

The file is rewritten by a whole run with the option of tests/conftest.py, e.g.
`.venv/bin/python -m pytest -q -n 8 --dist worksteal --record-costs tests/data/test_costs.json
tests` (tests of at least 2 s; --record-costs-min sets another bound). A test missing from it
only loses its place at the front."""
import json
import pathlib

COSTS = pathlib.Path(__file__).resolve().parent / "data" / "test_costs.json"


def chunk_sizes(count, workers):
    """How many tests worksteal's first deal gives each of `workers`, in order: each takes the
    rest divided by the workers still to be served, rounded down."""
    sizes = []
    left = count
    for i in range(workers):
        sizes.append(left // (workers - i))
        left -= sizes[-1]
    return sizes


def order(ids, costs, workers):
    """The indices of `ids` in the order to hand out over `workers`. `costs` maps test ids to
    seconds; ids without one are short and keep their order behind the long ones."""
    if workers < 2 or not ids:
        return list(range(len(ids)))
    sizes = chunk_sizes(len(ids), workers)
    long_ones = sorted((i for i, t in enumerate(ids) if t in costs),
                       key=lambda i: (-costs[ids[i]], i))
    chunks = [[] for _ in sizes]
    load = [0.0] * len(sizes)
    for i in long_ones:
        open_chunks = [c for c in range(len(sizes)) if len(chunks[c]) < sizes[c]]
        c = min(open_chunks, key=lambda k: (load[k], k))
        chunks[c].append(i)
        load[c] += costs[ids[i]]
    taken = set(long_ones)
    rest = iter(i for i in range(len(ids)) if i not in taken)
    result = []
    for c, size in enumerate(sizes):
        result += chunks[c]
        result += [next(rest) for _ in range(size - len(chunks[c]))]
    return result


def load_costs(path=COSTS):
    """Recorded seconds by test id; none if the file is missing (the order is then unchanged)."""
    try:
        return json.loads(pathlib.Path(path).read_text())["seconds"]
    except FileNotFoundError:
        return {}


def write_costs(path, seconds):
    """Writes the recorded seconds (rounded to 0.1 s), longest first."""
    rows = sorted(seconds.items(), key=lambda row: (-row[1], row[0]))
    text = json.dumps({"seconds": {t: round(s, 1) for t, s in rows}}, indent=1)
    pathlib.Path(path).write_text(text + "\n")

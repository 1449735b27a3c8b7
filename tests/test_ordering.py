"""The worksteal order of tests/ordering.py: every test handed out once, the long ones at the
heads of the chunks that xdist's worksteal scheduler really deals."""
import types

import pytest
from xdist.scheduler.worksteal import WorkStealingScheduling

import ordering


class Node:
    """A worker as the scheduler sees it: what it was sent."""
    shutting_down = False

    def __init__(self, name):
        self.gateway = types.SimpleNamespace(id=name)
        self.sent = []

    def send_runtest_some(self, indices):
        self.sent.extend(indices)

    # With fewer than two tests each, the scheduler at once asks to steal or shuts nodes down.
    def send_steal(self, indices):
        pass

    def shutdown(self):
        pass


def dealt_chunks(count, workers):
    """The index ranges xdist's worksteal scheduler first sends to each of `workers` nodes."""
    sched = WorkStealingScheduling.__new__(WorkStealingScheduling)
    sched.numnodes = workers
    sched.node2collection, sched.node2pending = {}, {}
    sched.pending, sched.collection, sched.steal_requested_from_node = [], None, None
    sched.log = lambda *args: None
    nodes = []
    for _ in range(workers):
        node = Node(f"gw{len(nodes)}")
        sched.add_node(node)
        sched.add_node_collection(node, [f"t{i}" for i in range(count)])
        nodes.append(node)
    sched.schedule()
    return [node.sent for node in nodes]


@pytest.mark.parametrize("count, workers", [(10, 3), (5001, 8), (5001, 6), (7, 8), (16, 4)])
def test_the_chunk_sizes_are_those_worksteal_deals(count, workers):
    chunks = dealt_chunks(count, workers)
    assert [len(c) for c in chunks] == ordering.chunk_sizes(count, workers)
    assert [i for c in chunks for i in c] == list(range(count))


IDS = [f"t{i}" for i in range(12)]


@pytest.mark.parametrize("costs, workers, heads", [
    # Longest first, each to the chunk with the least recorded time so far.
    ({"t11": 10, "t10": 5, "t9": 4, "t8": 1}, 3, [["t11"], ["t10"], ["t9", "t8"]]),
    ({"t3": 9, "t4": 6, "t5": 4, "t6": 3, "t7": 2}, 2, [["t3", "t6"], ["t4", "t5", "t7"]]),
    # More long tests than a chunk holds: the rest go to the next chunk with room.
    ({t: 12 - i for i, t in enumerate(IDS)}, 4, [["t0", "t7", "t8"], ["t1", "t6", "t9"],
                                                 ["t2", "t5", "t10"], ["t3", "t4", "t11"]]),
    # Recorded tests that are not collected (renamed, deselected) are passed over.
    ({"gone": 50, "t2": 3}, 2, [["t2"], []]),
])
def test_long_tests_lead_the_chunks_and_every_test_runs_once(costs, workers, heads):
    picks = ordering.order(IDS, costs, workers)
    assert sorted(picks) == list(range(len(IDS)))
    start = 0
    for size, head in zip(ordering.chunk_sizes(len(IDS), workers), heads):
        chunk = [IDS[i] for i in picks[start:start + size]]
        start += size
        assert chunk[:len(head)] == head
        # Behind them, the short tests in collection order.
        rest = chunk[len(head):]
        assert not set(rest) & set(costs)
        assert rest == sorted(rest, key=IDS.index)


@pytest.mark.parametrize("ids, workers", [(IDS, 1), ([], 4)])
def test_one_worker_or_no_tests_keep_the_order(ids, workers):
    assert ordering.order(ids, {"t5": 30}, workers) == list(range(len(ids)))

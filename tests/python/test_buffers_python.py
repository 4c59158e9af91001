"""SignalFrameBuffer in a flow run by PyCorvane's Flow: an enable request published by a Python
node replays the held frames through the subgraph range, and the buffer's published flush time
reaches a subscribing Python node once the replay is done."""
import math
import os

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "flows", "integration", "buffers")
FLUSH_FLOW = os.path.join(FIXTURES, "flush.xml")
GENERATOR_ID = fnv1a32("generator.g")
COLLECTOR_ID = fnv1a32("corvane_flush_nodes.Collector")
FLUSH_SECTION = fnv1a32("SignalFrameBufferPublish")
ENABLE_SECTION = fnv1a32("enable")


@pytest.fixture
def flush_nodes(monkeypatch):
    monkeypatch.syspath_prepend(FIXTURES)
    import corvane_flush_nodes as module
    module.EVENTS.clear()
    yield module
    module.EVENTS.clear()


def plain(frame):
    """Sequence number, time stamp and every array of a tapped frame (copied: the views expire)."""
    arrays = {(signal_id, array_id): numpy.array(frame.signals[signal_id].arrays[array_id].array).tolist()
              for signal_id in frame.signals for array_id in frame.signals[signal_id].arrays}
    return frame.sequence_number, frame.timestamp, arrays


def run_flush_flow(size):
    """The tapped frames of the generator and of the collector, by node."""
    flow = PyCorvane.Flow()
    flow.load(FLUSH_FLOW, vars="size=%d" % size)
    taps = {GENERATOR_ID: [], COLLECTOR_ID: []}
    flow.set_output_tap(lambda node_id, frame: taps[node_id].append(plain(frame)) or True)
    assert flow.run() is None
    return taps


# size held, frames the collector sees (the replay, then the two enabled frames one call late)
REPLAYS = {
    "three frames, timed": (3, [2, 3, 4, 5, 6]),
    "one frame, not timed": (1, [4, 5, 6]),
}


@pytest.mark.parametrize("size, frames", REPLAYS.values(), ids=REPLAYS.keys())
def test_flush_time_reaches_a_subscribing_python_node_after_the_replay(flush_nodes, size, frames):
    taps = run_flush_flow(size)

    generated = taps[GENERATOR_ID]
    assert [frame[0] for frame in generated] == list(range(10))
    assert generated[0][2]  # the frames carry arrays
    # The held frames come back unchanged, oldest first, then the enabled frames one call late.
    assert taps[COLLECTOR_ID] == [generated[n] for n in frames]
    events = flush_nodes.EVENTS
    assert [event[1] for event in events if event[0] == "frame"] == frames

    # The enable request reaches the collector too (it subscribes to everything), before any replay.
    assert events[0][:2] == ("enable", flush_nodes.ENABLE_CALL)
    assert events[1][:2] == ("set", {ENABLE_SECTION: {fnv1a32("EnableForFrames"): ("int32", (1,), [2])}})

    flushes = [event for event in events[2:] if event[0] == "set"]
    if size == 1:
        assert flushes == []  # a single replayed frame is not timed
        return
    # One set: section SignalFrameBufferPublish with FlushTime = UInt32 [1], published once the replay
    # of the held frames is done, before the first enabled frame passes.
    assert len(flushes) == 1
    ((section, parameters),) = flushes[0][1].items()
    assert section == FLUSH_SECTION
    ((name, (dtype, shape, values)),) = parameters.items()
    assert (name, dtype, shape, len(values)) == (fnv1a32("FlushTime"), "uint32", (1,), 1)
    kinds = [event[0] if event[0] != "frame" else event[1] for event in events]
    assert kinds == ["enable", "set", 2, 3, 4, "set", 5, 6]
    # Milliseconds of the replay: no more than passed between the request and the set's arrival.
    elapsed_ms = (flushes[0][2] - events[0][2]) * 1000
    assert values[0] <= math.ceil(elapsed_ms)

"""The Python output tap: the callable a Flow's tapped frames go to."""
import numpy
import pytest

import _corvane_testing as testing
from frame_kit import FLOAT, ID_ABC, frame_of, numeric


FRAME = frame_of(numeric(FLOAT, [0.5, 1.5], shape=[1, 2]), sequence_number=4, timestamp=1234)


def test_tap_receives_node_id_and_frame():
    calls = []

    def tap(node_id, frame):
        calls.append((node_id, frame.sequence_number, frame.timestamp, numpy.asarray(frame[ID_ABC][5]).tolist()))
        return True

    assert testing.tap(FRAME, tap, 0x892E4CA0) is True
    assert calls == [(0x892E4CA0, 4, 1234, [[0.5, 1.5]])]


@pytest.mark.parametrize("answer, kept_going", [
    (True, True), (False, False), (None, False), (0, False), (1, True), (numpy.bool_(False), False)])
def test_tap_answer_follows_bool_rules(answer, kept_going):
    assert testing.tap(FRAME, lambda node_id, frame: answer, 1) is kept_going


def test_tap_answer_that_is_no_bool_is_an_error():
    with pytest.raises(RuntimeError):
        testing.tap(FRAME, lambda node_id, frame: "yes", 1)


def test_empty_frame_reaches_the_tap_as_none():
    seen = []
    assert testing.tap(None, lambda node_id, frame: seen.append(frame) or True, 2)
    assert seen == [None]


def test_exception_in_the_tap_propagates_unchanged():
    class Stop(Exception):
        pass

    def tap(node_id, frame):
        raise Stop("from the tap")

    with pytest.raises(Stop, match="from the tap"):
        testing.tap(FRAME, tap, 1)


def test_views_kept_from_the_tap_expire():
    kept = []
    testing.tap(FRAME, lambda node_id, frame: kept.append(frame[ID_ABC][5]) or True, 1)
    with pytest.raises(RuntimeError, match="after the call"):
        numpy.asarray(kept[0])


def test_views_expire_also_when_the_tap_raises():
    kept = []

    def tap(node_id, frame):
        kept.append(frame[ID_ABC][5])
        raise ValueError("no")

    with pytest.raises(ValueError):
        testing.tap(FRAME, tap, 1)
    with pytest.raises(RuntimeError, match="after the call"):
        memoryview(kept[0])

"""Frames of a running flow as Python objects: views into the flow's storage, valid during the tap call."""
import numpy
import pytest

import PyCorvane
from flow_kit import (FORWARDED_FLOW, GENERATED_SIGNAL, GENERATOR_FLOW, GENERATOR_ID, PASSTHROUGH_ID, RF_SAMPLES,
                      generator_samples, generator_vars)


def run_with_tap(flow_file, tap, length=3, frames=1):
    flow = PyCorvane.Flow()
    flow.load(flow_file, vars=generator_vars(length, frames))
    flow.set_output_tap(tap)
    flow.run()


def test_float_array_as_memoryview_and_numpy_without_copy():
    seen = {}

    def tap(node_id, frame):
        samples = frame[GENERATED_SIGNAL][RF_SAMPLES]
        view = memoryview(samples)
        seen["layout"] = (view.format, view.itemsize, view.shape, view.strides, view.readonly)
        seen["values"] = view.tolist()
        array = numpy.asarray(samples.array, copy=False)
        seen["shares"] = numpy.shares_memory(array, numpy.asarray(view))
        seen["dtype"] = array.dtype
        return True

    run_with_tap(GENERATOR_FLOW, tap)
    assert seen["layout"] == ("f", 4, (2, 3), (12, 4), False)
    assert seen["values"] == generator_samples(0, 3)
    assert seen["shares"] and seen["dtype"] == numpy.float32


def test_writes_through_a_view_change_the_frame_for_later_nodes():
    seen = []

    def tap(node_id, frame):
        samples = frame[GENERATED_SIGNAL][RF_SAMPLES]
        if node_id == GENERATOR_ID:
            view = memoryview(samples)
            view[0, 1] = 42.0
            numpy.asarray(samples)[1, 2] = -7.5
        seen.append((node_id, numpy.asarray(samples).tolist()))
        return True

    run_with_tap(FORWARDED_FLOW, tap)
    changed = generator_samples(0, 3)
    changed[0][1], changed[1][2] = 42.0, -7.5
    # The passthrough forwards the generator's frame as the tap left it.
    assert seen == [(GENERATOR_ID, changed), (PASSTHROUGH_ID, changed)]


def test_views_kept_after_the_run_raise_instead_of_reading_freed_memory():
    kept = []

    def tap(node_id, frame):
        kept.append(frame[GENERATED_SIGNAL][RF_SAMPLES].array)
        return True

    run_with_tap(GENERATOR_FLOW, tap, frames=2)
    assert len(kept) == 2
    for array in kept:
        with pytest.raises(RuntimeError):
            memoryview(array)
        with pytest.raises(RuntimeError):
            numpy.asarray(array)


def test_frame_fields_and_kept_copies():
    copies = []

    def tap(node_id, frame):
        copies.append((frame.sequence_number, numpy.array(frame[GENERATED_SIGNAL][RF_SAMPLES])))
        return True

    run_with_tap(GENERATOR_FLOW, tap, length=256, frames=3)
    assert [sequence for sequence, _ in copies] == [0, 0x10001, 0x20002]
    for n, (_, samples) in enumerate(copies):
        assert samples.shape == (2, 256) and samples.dtype == numpy.float32
        assert samples.tolist() == generator_samples(n, 256)

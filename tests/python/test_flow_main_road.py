"""The main road: an XML flow loaded with keyword arguments, parameters applied, an output tap, one run."""
import os
import time

import numpy
import pytest

import PyCorvane
from flow_kit import (FORWARDED_FLOW, GENERATED_SIGNAL, GENERATOR_FLOW, GENERATOR_ID, MAIN_FLOW, MAIN_SCOPE,
                      MAIN_VARS, PASSTHROUGH_ID, RF_SAMPLES, WAIT_ID, copy_flows, generator_samples, generator_vars)


class Recorder:
    """An output tap that records what it sees and answers False on call number `stop_at`."""

    def __init__(self, stop_at=None):
        self.stop_at = stop_at
        self.taps = []

    def __call__(self, node_id, frame):
        self.taps.append(self.record(node_id, frame))
        return self.stop_at is None or len(self.taps) < self.stop_at

    def record(self, node_id, frame):
        return node_id, frame.sequence_number, frame.timestamp


class SampleRecorder(Recorder):
    """Also copies the RF samples of generator frames (the views expire with the call)."""

    def record(self, node_id, frame):
        return node_id, frame.sequence_number, numpy.array(frame[GENERATED_SIGNAL][RF_SAMPLES]).tolist()


def run_main_road(flow, tap):
    flow.load(MAIN_FLOW, scope=MAIN_SCOPE, vars=MAIN_VARS)
    flow.set_output_tap(tap)
    return flow.run()


def test_main_road_taps_until_the_tap_says_stop():
    flow = PyCorvane.Flow()
    tap = Recorder(stop_at=5)
    before = time.time() * 1000
    assert run_main_road(flow, tap) is None
    after = time.time() * 1000

    assert [(node_id, sequence) for node_id, sequence, _ in tap.taps] == [(WAIT_ID, n) for n in range(5)]
    for _, _, timestamp in tap.taps:
        assert before - 1000 <= timestamp <= after + 1000
    stamps = [timestamp for _, _, timestamp in tap.taps]
    assert stamps == sorted(stamps)


def test_run_consumes_the_flow():
    flow = PyCorvane.Flow()
    run_main_road(flow, Recorder(stop_at=2))
    with pytest.raises(ValueError) as raised:
        flow.run()
    assert str(raised.value) == "flow must be loaded or specified to call run"
    with pytest.raises(RuntimeError, match="^flow must be loaded to set parameters$"):
        flow.set_parameters(parameter_string="[wait.w] WaitMS = 2;")
    with pytest.raises(RuntimeError, match="^flow must be loaded to set output tap$"):
        flow.set_output_tap(Recorder())


def test_run_with_a_graph_file_loads_and_runs_it_on_an_empty_flow():
    flow = PyCorvane.Flow()
    run_main_road(flow, Recorder(stop_at=1))
    # After a run the Flow is empty again: a graph file loads and runs the next flow, with no tap.
    assert flow.run(GENERATOR_FLOW, vars=generator_vars(3, 2)) is None


def test_run_of_a_loaded_flow_ignores_its_arguments():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW, vars=generator_vars(3, 3))
    tap = Recorder()
    flow.set_output_tap(tap)
    flow.run("no-such-flow.xml", vars="length=5 frames=9", scope="no-such-scope.xml")
    assert len(tap.taps) == 3


def test_generator_frames_reach_the_tap_with_their_samples():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW, vars=generator_vars(3, 2))
    tap = SampleRecorder()
    flow.set_output_tap(tap)
    flow.run()
    assert tap.taps == [(GENERATOR_ID, (n << 16) | n, generator_samples(n, 3)) for n in range(2)]


def test_tap_set_twice_keeps_the_second():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW, vars=generator_vars(3, 2))
    first, second = Recorder(), Recorder()
    flow.set_output_tap(first)
    flow.set_output_tap(second)
    flow.run()
    assert first.taps == [] and len(second.taps) == 2


def test_tap_set_to_none_removes_it():
    flow = PyCorvane.Flow()
    flow.load(GENERATOR_FLOW, vars=generator_vars(3, 3))
    tap = Recorder()
    flow.set_output_tap(tap)
    flow.set_output_tap(None)
    assert flow.run() is None
    assert tap.taps == []


def test_tapped_nodes_are_called_in_processing_order():
    flow = PyCorvane.Flow()
    flow.load(FORWARDED_FLOW, vars=generator_vars(3, 2))
    tap = Recorder()
    flow.set_output_tap(tap)
    flow.run()
    assert [node_id for node_id, _, _ in tap.taps] == [GENERATOR_ID, PASSTHROUGH_ID] * 2


class TestSetParameters:
    def load(self, frames=10):
        flow = PyCorvane.Flow()
        flow.load(GENERATOR_FLOW, vars=generator_vars(3, frames))
        tap = Recorder()
        flow.set_output_tap(tap)
        return flow, tap

    def test_parameter_string_reaches_the_node(self):
        flow, tap = self.load()
        flow.set_parameters(parameter_string="[generator.g] MaxFrameCount = 3;")
        flow.run()
        assert len(tap.taps) == 3

    def test_parameter_string_does_not_reach_a_running_node(self):
        # A running flow takes sets only as published sets: a node would meet a set half-way
        # through a pass with tables derived from the previous one (test_flow_errors.py).
        flow = PyCorvane.Flow()
        flow.load(GENERATOR_FLOW, vars=generator_vars(3, 0))  # without end
        seen = []

        def tap(node_id, frame):
            seen.append(frame.sequence_number)
            if len(seen) == 2:
                with pytest.raises(RuntimeError, match="cannot set parameters while the flow is running"):
                    flow.set_parameters(parameter_string="[generator.g] MaxFrameCount = 4;")
            return len(seen) < 10

        flow.set_output_tap(tap)
        flow.run()
        assert len(seen) == 10

    def test_single_positional_argument_is_a_parameter_file(self, tmp_path):
        flow, tap = self.load()
        path = tmp_path / "frames.par"
        path.write_text("[generator.g]\nMaxFrameCount = 2;\n")
        flow.set_parameters(str(path))
        flow.run()
        assert len(tap.taps) == 2

    def test_file_first_then_string(self, tmp_path):
        flow, tap = self.load()
        path = tmp_path / "frames.par"
        path.write_text("[generator.g] MaxFrameCount = 2;")
        flow.set_parameters(parameter_file=str(path), parameter_string="[generator.g] MaxFrameCount = 5;")
        flow.run()
        assert len(tap.taps) == 5

    @pytest.mark.parametrize("extension", [".parb", ".parfb"])
    def test_binary_parameter_file_is_delivered_as_it_is(self, tmp_path, extension):
        import _corvane_testing as testing
        flow, tap = self.load()
        path = tmp_path / ("frames" + extension)
        path.write_bytes(testing.parameter_text_bytes("[generator.g] MaxFrameCount = 4;"))
        flow.set_parameters(parameter_file=str(path))
        flow.run()
        assert len(tap.taps) == 4

    def test_binary_extension_is_case_sensitive(self, tmp_path):
        flow, tap = self.load()
        path = tmp_path / "frames.PARB"
        path.write_text("[generator.g] MaxFrameCount = 1;")  # parameter text, despite the name
        flow.set_parameters(str(path))
        flow.run()
        assert len(tap.taps) == 1


class TestLinearFlowOutput:
    def taps_of(self, flow_file, **kwargs):
        flow = PyCorvane.Flow()
        flow.load(flow_file, **kwargs)
        tap = SampleRecorder()
        flow.set_output_tap(tap)
        flow.run()
        return tap.taps

    def test_empty_output_cvl_writes_next_to_the_flow_and_loads_the_same(self, tmp_path):
        folder = copy_flows("generator", tmp_path)
        xml_taps = self.taps_of(os.path.join(folder, "forwarded.xml"), vars=generator_vars(4, 3), outputCVL="")
        cvl = os.path.join(folder, "forwarded.cvl")
        assert os.path.isfile(cvl)
        assert len(xml_taps) == 6
        assert self.taps_of(cvl) == xml_taps

    def test_output_cvl_path_with_capital_extension_loads_as_linear_flow(self, tmp_path):
        cvl = str(tmp_path / "saved.CVL")
        flow = PyCorvane.Flow()
        flow.load(MAIN_FLOW, scope=MAIN_SCOPE, vars=MAIN_VARS, outputCVL=cvl)
        assert os.path.isfile(cvl)
        recorder = Recorder(stop_at=3)
        flow.load(cvl)  # no scope or variables needed: the parameters are compiled in
        flow.set_output_tap(recorder)
        flow.run()
        assert [(node_id, sequence) for node_id, sequence, _ in recorder.taps] == [(WAIT_ID, n) for n in range(3)]

    def test_output_dot_is_written_beside_the_flow(self, tmp_path):
        folder = copy_flows("main", tmp_path)
        flow = PyCorvane.Flow()
        flow.load(os.path.join(folder, "flow.xml"), scope=os.path.join(folder, "scope.xml"), vars=MAIN_VARS,
                  outputDOT="")
        dot = os.path.join(folder, "flow.dot")
        assert os.path.isfile(dot)
        with open(dot) as text:
            assert "digraph" in text.read()

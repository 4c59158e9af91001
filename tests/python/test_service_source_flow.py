"""The three service source node types in XML flows through PyCorvane
(tests/data/flows/integration/service_source), each run in a child interpreter with a time limit
(service_source_runs.py): "serviceSourceSim" against the Python target peer of
examples/service_source/ on 127.0.0.1, which encodes QLRPC with struct and frames with the
hand-laid flatbuffer writer and checks every request it reads; "serviceSource" over the BA22
connection to the simulated Wren chip of CORVANE_SIM_BRIDGE; "serviceSourceUSB" on this machine,
which has no Corvane Service device."""
import os
import struct
import sys

import numpy
import pytest

from flatbuffers_frames import frame_file, overlapping_strings_frame, parameter_set, signal_frame
from flow_kit import named_runs_in_child
from frame_kit import BINARY, DOUBLE, FLOAT, INT32, fnv1a32

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "recordings"))
import make_recordings  # noqa: E402  (the hand-laid writer of the recordings)

SIM_SAMPLE_ID = 1659359474
TARGET = fnv1a32("Target")
# SET32 0x60000000 = 7 (program.json) as the target's byte code: header, opcode and fields, padding.
REPRO_CODE = bytes.fromhex("b4020000") + b"\x01" + struct.pack("<II", 0x60000000, 7) + bytes(3)


def child_runs(runs, **variables):
    results, child = named_runs_in_child("service_source_runs", "SERVICE_SOURCE_RUNS", runs, timeout=300,
                                         **variables)
    return results, child.stdout


@pytest.fixture(scope="module")
def sim():
    return child_runs(["sim", "sim-sample", "sim-inject", "sim-no-flow", "sim-unknown-flow", "sim-no-listener",
                       "sim-refused-set", "sim-run-internal", "sim-bad-frame"])[0]


def section_names(result):
    return [[name for name, _ in sections] for _, sections in result["sections"][:-1]]


def test_sim_loads_sends_the_target_sets_in_order_and_runs_three_frames(sim):
    run = sim["sim"]
    assert run["error"] == "", run
    assert run["problems"] == []
    assert run["loads"] == [fnv1a32("demo")]
    # a.par, then b.par, then b.par's register program; connection.par and here.par stay here.
    assert section_names(run) == [[fnv1a32("A")], [fnv1a32("B")]]
    program = bytes.fromhex(run["sets"][2])
    semantic, sections = run["sections"][2]
    assert (semantic, sections) == (TARGET, [[fnv1a32("RegisterProgrammer"), [fnv1a32("BinaryCode")]]])
    assert REPRO_CODE in program
    assert run["runs"] == 1
    assert [t["sequence"] for t in run["taps"]] == [s["sequence"] for s in run["sent"]] == [41, 42, 43]
    assert [t["timestamp"] for t in run["taps"]] == [1_000_000, 1_000_100, 1_000_200]


def test_sim_sections_of_the_sample_id_go_to_the_target_as_radar_source(sim):
    run = sim["sim-sample"]
    assert run["error"] == "" and run["problems"] == []
    # a.par, ab.par (sent whole, it holds B), then its two marked sections renamed, appended last.
    names = [sorted(name for name, _ in sections) for _, sections in run["sections"]]
    assert names == [[fnv1a32("A")], sorted([fnv1a32("B"), fnv1a32("Other")]), [0x7C83935E, 0x7C83935E]]
    assert len(run["taps"]) == 3


def test_sim_inject_local_time_stamps_frames_with_the_wall_clock(sim):
    run = sim["sim-inject"]
    assert run["error"] == ""
    assert [t["sequence"] for t in run["taps"]] == [41, 42, 43]
    for tap in run["taps"]:
        assert run["wall_ms"] - 1000 <= tap["timestamp"] <= run["wall_after_ms"] + 1000


@pytest.mark.parametrize("name, error", [
    ("sim-no-flow", "Invalid EmbeddedFlow: NOT PROVIDED"),
    ("sim-unknown-flow", "Invalid EmbeddedFlow: other"),
    ("sim-no-listener", "Error initialising connection to target: "),
    ("sim-refused-set", "Couldn't set parameters on target, status: INVALID_ARGUMENT"),
    ("sim-run-internal", "ServiceSource run error: INTERNAL"),
    ("sim-bad-frame", "ServiceSource: frame from the target does not verify ("),
])
def test_sim_failures_name_what_the_target_did(sim, name, error):
    run = sim[name]
    assert error in run["error"], run
    assert run.get("problems", []) == []


def test_sim_frames_before_a_failure_reach_the_tap(sim):
    assert [t["sequence"] for t in sim["sim-run-internal"]["taps"]] == [41, 42, 43]
    assert [t["sequence"] for t in sim["sim-bad-frame"]["taps"]] == [41]


@pytest.mark.parametrize("setup, run_name", [("wren-spi", "spi"), ("wren-qspi", "qspi"), ("wren-i2c", "i2c")])
def test_ba22_runs_three_frames_through_the_simulated_chip(setup, run_name):
    results, out = child_runs([run_name], CORVANE_SIM_BRIDGE=setup + ":flows=demo", CORVANE_REPORTING_LEVEL="Debug")
    run = results[run_name]
    # The bridge listing goes to the standard error stream too; nothing failed.
    assert "rror" not in run["error"] and "exception" not in run["error"], run
    assert [t["sequence"] for t in run["taps"]] == [1, 2, 3]
    # The bus speed is raised at the first Process (not over I2C), here a speed it refuses with a Debug line.
    expected = 0 if run_name == "i2c" else 1
    assert out.count("Requirements to update bus speed not met") == expected


def test_ba22_without_irq_pin_fails_before_any_bridge_access():
    results, _ = child_runs(["no-irq"], CORVANE_SIM_BRIDGE="wren-spi:flows=demo")
    assert "No IRQPin configured" in results["no-irq"]["error"]


def test_usb_without_a_device_fails_naming_it():
    results, _ = child_runs(["usb"])
    assert "USBConnection: Corvane Service device not found." in results["usb"]["error"]


# ---- frames as a target finishes them ------------------------------------------------------------

# Frames written by the flatbuffers package with Finish(): 8-byte fields aligned from the body's
# first byte, the nested state changes 8-aligned there. The last one is laid out the other way, for
# the size the host puts in front (hand-laid, its size cut off), as targets did so far.
STATE = parameter_set({fnv1a32("Mode"): {fnv1a32("gain"): (DOUBLE, [2], [0.25, -1.5e300]),
                                         fnv1a32("count"): (INT32, [1], [7])}}, semantic=5)
GIVEN = [
    {"sequence": 7, "timestamp": 0x0123456789ABCDEF, "tag": 3, "state_changes": STATE,
     "signals": [(11, [(1, (FLOAT, [2, 3], numpy.arange(6) * 0.5 - 1)),
                       (2, (DOUBLE, [4], [1e-300, -2.5, 3.0, 2.0 ** 60]))])]},
    {"sequence": 8, "timestamp": 1_700_000_000_123, "tag": 0,
     "signals": [(12, [(3, (DOUBLE, [1, 3], [0.1, 0.2, 0.3])), (4, (BINARY, [5], [1, 2, 3, 4, 5]))]),
                 (11, [(1, (FLOAT, [1], [2.5]))])]},
    {"sequence": 9, "timestamp": 2 ** 64 - 1, "tag": 0xFFFFFFFF, "state_changes": STATE,
     "signals": [(13, [(6, (DOUBLE, [3], [float("inf"), -0.0, 6.0]))])]},
]
DTYPE = {FLOAT: "<f4", DOUBLE: "<f8", INT32: "<i4", BINARY: "|u1"}


def expected_array(type_, shape, values):
    return [DTYPE[type_], list(shape), numpy.asarray(values, dtype=DTYPE[type_]).tolist()]


def expected_tap(frame):
    out = {"sequence": frame["sequence"], "timestamp": frame["timestamp"], "tag": frame["tag"],
           "signals": {str(s): {str(a): expected_array(*array) for a, array in arrays}
                       for s, arrays in frame["signals"]}}
    if "state_changes" in frame:
        out["state_changes"] = {str(fnv1a32("Mode")): {str(fnv1a32("gain")): expected_array(DOUBLE, [2], [0.25, -1.5e300]),
                                                       str(fnv1a32("count")): expected_array(INT32, [1], [7])}}
    return out


OLD_LAYOUT = make_recordings.signal_frame(10, timestamp=0xFEDCBA9876543210)[4:]
OLD_LAYOUT_TAP = {"sequence": 10, "timestamp": 0xFEDCBA9876543210, "tag": 0,
                  "signals": {str(0x5AF51478): {str(0x781AC48B): ["<f4", [2, 4], (1000 + 0.5 * numpy.arange(8)).tolist()]}}}


@pytest.fixture(scope="module")
def given_frames(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("frames") / "frames.bin")
    bodies = [signal_frame(f["sequence"], f["timestamp"], f["tag"], f.get("state_changes"), f["signals"])
              for f in GIVEN]
    # Finish() aligned the bodies from their first byte: behind a 4-byte size their 8-byte fields
    # would sit 4 bytes off.
    assert all(len(body) % 8 == 0 for body in bodies)
    frame_file(path, bodies + [OLD_LAYOUT])
    return path


@pytest.mark.parametrize("run_name", ["sim-given", "spi-given", "usb-given"])
def test_frames_finished_without_a_prefix_reach_the_tap_unchanged(given_frames, run_name):
    """Over TCP ("serviceSourceSim", the target peer), the simulated chip ("serviceSource" over
    "wren-spi") and the simulated USB bus ("serviceSourceUSB")."""
    select = "flows=demo,framefile=" + given_frames
    results, _ = child_runs([run_name], SERVICE_SOURCE_FRAME_FILE=given_frames,
                            CORVANE_SIM_BRIDGE="wren-spi:" + select, CORVANE_SIM_USB="qlrpc:" + select)
    run = results[run_name]
    assert "rror" not in run["error"] and "exception" not in run["error"], run
    assert run.get("problems", []) == []
    assert run["taps"] == [expected_tap(frame) for frame in GIVEN] + [OLD_LAYOUT_TAP]


def test_inject_local_time_stamps_frames_whose_writer_left_the_timestamp_out(tmp_path):
    """A target without a clock that leaves defaults out sends no timestamp field at all: the frames
    reach the tap with this host's wall clock all the same, among them one laid out for Finish() whose
    strings share their bytes (32 of them, so that each is UTF-8 text)."""
    path = str(tmp_path / "frames.bin")
    bodies = [signal_frame(sequence, signals=[(11, [(1, (FLOAT, [2], [0.5, sequence]))])]) for sequence in (3, 0)]
    bodies.append(overlapping_strings_frame(32, sequence=4, timestamp=0)[0])
    frame_file(path, bodies)
    results, _ = child_runs(["sim-given-inject"], SERVICE_SOURCE_FRAME_FILE=path)
    run = results["sim-given-inject"]
    assert "rror" not in run["error"] and "exception" not in run["error"], run
    assert [t["sequence"] for t in run["taps"]] == [3, 0, 4]
    for tap in run["taps"]:
        assert run["wall_ms"] - 1000 <= tap["timestamp"] <= run["wall_after_ms"] + 1000, tap

"""The presence-sensor sources through PyCorvane in XML flows: "TreviUsbFeed" over TarnBench and the
simulated presence sensor behind either simulated bridge (CORVANE_SIM_BRIDGE, real-time pacing: a
few frames only), into the Trevi detector and state machine; and "hubFeed" / "sfhSource" over the
SenseTap stand-in replaying records (CORVANE_SIM_SENSETAP). The sensor's frames are rebuilt here
from the simulation's formula; the replayed records are packed here with struct."""
import json
import os
import re
import shutil
import struct

import numpy as np
import pytest

from frame_kit import fnv1a32
from plugin_kit import plugin_folder, requires_plugins, run_with_plugins

pytestmark = requires_plugins

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BLOB = os.path.join(ROOT, "tests", "data", "tarnbench", "config_v004.bin")
TREVI_PARAMS = os.path.join(ROOT, "examples", "trevi", "params")

RADAR_TARN, BASEBAND, PRESENCE = 0x5AF51478, 0x38C49C98, 0xB8919167
TARN_SAMPLE_ID = 0xB87CDCBE
SAMPLE_ID = 0x123456
RECORD = struct.Struct("<dBIBI144hBBIBBIB")

FEED_FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <configuration>
    <parameters rootDir="%(root)s"/>
  </configuration>
  <processing defaultImpl="CPP">
    <TreviUsbFeed.feed tapOutput="true">
      <parameters><file>feed.par</file></parameters>
    </TreviUsbFeed.feed>
    <TreviDetectionNode.det subscribe="true"
        section="ClutterEstimation PNCorrection Precision RangeDecim Thresholding RangeDoppler Detector Sync">
      <parameters><file>%(params)s/detector.par</file></parameters>
    </TreviDetectionNode.det>
    <TreviStateMachineNode.sm tapOutput="true" section="StateMachine Derived ClutterEstimation Thresholding">
      <parameters><file>%(params)s/state_machine.par</file></parameters>
    </TreviStateMachineNode.sm>
  </processing>
  <connections>
    <TreviUsbFeed.feed to="TreviDetectionNode.det"/>
    <TreviDetectionNode.det to="TreviStateMachineNode.sm"/>
  </connections>
</graph>
"""

# Runs the flows named on the command line in turn; prints per flow what its taps saw as one JSON
# line or the load error. The tap ends the data after COUNT frames of node FEED (FEED 0: of any node).
RUN_FLOWS = """
import json, os, sys
import numpy
import PyCorvane

FEED, COUNT = %(feed)d, %(count)d

def changes(frame):
    given = getattr(frame, "state_changes", None)
    if given is None:
        return None
    out = {}
    for section in given.array:
        params = given.array[section].parameters
        out[str(section)] = [[int(key), params[key].values if isinstance(params[key].values, list)
                              else [numpy.array(params[key].values).dtype.name,
                                    list(numpy.array(params[key].values).shape),
                                    numpy.array(params[key].values).tolist()]] for key in params]
    return out

for path, env in json.loads(sys.argv[1]):
    os.environ.update(env)
    taps = []
    def tap(node, frame):
        arrays = {str(a): numpy.array(frame.signals[s].arrays[a].array).tolist()
                  for s in frame.signals for a in frame.signals[s].arrays}
        taps.append({"node": node, "sequence": frame.sequence_number, "changes": changes(frame), "arrays": arrays})
        return sum(FEED in (0, t["node"]) for t in taps) < COUNT
    flow = PyCorvane.Flow()
    try:
        flow.load(path)
    except RuntimeError as e:
        print(json.dumps({"load_error": str(e)}), flush=True)
        continue
    flow.set_output_tap(tap)
    try:
        flow.run()
    except PyCorvane.RunError as e:
        print(json.dumps({"taps": taps, "run_error": str(e)}), flush=True)
        continue
    print(json.dumps({"taps": taps}), flush=True)
"""


def run_flows(flows, feed, count, env=None):
    """Runs [(flow path, environment changes)] in one child interpreter with both plug-ins; gives the
    child's result line per flow and its standard error."""
    script = RUN_FLOWS % {"feed": feed, "count": count}
    folders = [plugin_folder("TreviUsbFeed"), plugin_folder("HubFeed")]
    environment = dict(os.environ if env is None else env)
    # Handed over as a command line argument: run_with_plugins runs `-c script`.
    script = "import sys; sys.argv[1:] = [%r]\n" % json.dumps(flows) + script
    child = run_with_plugins(script, folders, env=environment)
    return [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")], child.stderr


# --- the simulated sensor's frames --------------------------------------------------------------

MASK = 0xFFFFFFFF
COS = [600, 554, 424, 230, 0, -230, -424, -554, -600, -554, -424, -230, 0, 230, 424, 554]


def mix(x):
    x &= MASK
    x ^= x >> 16
    x = (x * 0x7FEB352D) & MASK
    x ^= x >> 15
    x = (x * 0x846CA68B) & MASK
    x ^= x >> 16
    return x


def spread(h, width):
    return h % (2 * width + 1) - width


def synthetic_iq(index):
    """[2, 18, 2]: the I/Q of both blocks of the simulated sensor's recorded frame `index`."""
    iq = np.zeros((2, 18, 2), dtype=np.int64)
    target = 5 + (index // 20) % 4
    for b in range(2):
        for k in range(18):
            key = 64 * b + 2 * k
            i = spread(mix(0x1000 + key), 800) + spread(mix((index << 8) ^ key), 20)
            q = spread(mix(0x1000 + key + 1), 800) + spread(mix((index << 8) ^ (key + 1)), 20)
            if k == target:
                phase = (3 * index + 5 * b) % 16
                i, q = i + COS[phase], q + COS[(phase + 12) % 16]
            iq[b, k] = (i, q)
    return iq


def write_feed_flow(folder, parameters):
    with open(os.path.join(folder, "flow.xml"), "w") as f:
        f.write(FEED_FLOW % {"params": TREVI_PARAMS, "root": folder})
    with open(os.path.join(folder, "feed.par"), "w") as f:
        f.write("[TreviUsbFeed.feed]\n" + parameters)
    return os.path.join(folder, "flow.xml")


@pytest.mark.parametrize("setup", ["presence-ft4222", "presence-ft232h"])
def test_trevi_usb_feed_frames_carry_the_sensor_records_into_the_trevi_nodes(setup, tmp_path):
    shutil.copy(BLOB, tmp_path / "sensor.bin")  # named relative to the flow's root folder
    flow = write_feed_flow(str(tmp_path), 'CalibrationFilePath = "sensor.bin";\n')
    env = dict(os.environ, CORVANE_SIM_BRIDGE="%s:sampleid=%d" % (setup, SAMPLE_ID))
    feed, sm = fnv1a32("TreviUsbFeed.feed"), fnv1a32("TreviStateMachineNode.sm")
    (result,), stderr = run_flows([[flow, {}]], feed, 3, env=env)
    taps = result["taps"]
    frames = [t for t in taps if t["node"] == feed]
    assert len(frames) == 3
    assert any(t["node"] == sm for t in taps), taps  # the Trevi nodes took the frames
    assert "rror" not in stderr.replace("Could not find FT4222 in mode 0.\n", ""), stderr

    # The first frame describes the sensor: four parameters sorted by key.
    (section, parameters), = frames[0]["changes"].items()
    assert int(section) == fnv1a32("FTDISource")
    keys = [key for key, _ in parameters]
    assert keys == sorted(keys)
    values = dict(parameters)
    subsystem = "ft4222" if setup == "presence-ft4222" else "ft232"
    assert values[fnv1a32("SensorSubSystem")] == [subsystem]
    assert values[fnv1a32("SensorSystem")] == ["TarnBench"]
    assert values[fnv1a32("uDriverVersion")] == ["v3_2_1"]
    assert values[TARN_SAMPLE_ID] == ["uint32", [1], [SAMPLE_ID]]
    assert [f["changes"] for f in frames[1:]] == [None, None]

    # The sequence number is the sensor's frame counter; frame c comes from recorded frame c - 1.
    counters = [f["sequence"] for f in frames]
    assert counters == list(range(counters[0], counters[0] + 3))
    for frame in frames:
        baseband = np.array(frame["arrays"][str(BASEBAND)])
        assert baseband.shape == (2, 36, 2)
        np.testing.assert_array_equal(baseband, np.repeat(synthetic_iq(frame["sequence"] - 1), 2, axis=1))
        words = frame["arrays"][str(PRESENCE)]
        assert np.array(words).shape == (1, 10)
        distance, presence, state, f1, b1, v1, f2, b2, v2, confidence = words[0]
        assert presence in (0, 1) and state <= 4 and confidence <= 100 and f1 in (0, 1) and f2 in (0, 1)


def test_trevi_usb_feed_errors_name_their_cause(tmp_path):
    flows = []
    for name, parameters in [("usb", 'Sources = {"usb"};\n'), ("none", ""), ("ft232", 'Sources = {"ft232"};\n')]:
        folder = tmp_path / name
        folder.mkdir()
        shutil.copy(BLOB, folder / "sensor.bin")
        flows.append([write_feed_flow(str(folder), 'CalibrationFilePath = "sensor.bin";\n' + parameters), {}])
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    missing = tmp_path / "missing.bin"
    for name, path in [("empty", empty), ("missing", missing)]:
        folder = tmp_path / name
        folder.mkdir()
        flows.append([write_feed_flow(str(folder), 'CalibrationFilePath = "%s";\n' % path),
                      {"CORVANE_SIM_BRIDGE": "presence-ft4222"}])
    env = {key: value for key, value in os.environ.items() if key != "CORVANE_SIM_BRIDGE"}
    # Without devices first: the bridge selection is read once per process, at the first bridge call.
    none_results, none_err = run_flows(flows[:3], fnv1a32("TreviUsbFeed.feed"), 1, env=env)
    assert "The value usb is not valid for the parameter TreviUsbFeed.Sources" in none_results[0]["load_error"]
    feed = "TreviUsbFeed node %d (TreviUsbFeed.feed) in BuildUp: " % fnv1a32("TreviUsbFeed.feed")
    no_device = "Configuration error: %sNeither FTDI FT4222 nor FT232 found. Check your hardware setup." % feed
    # Sources naming one kind of bridge: the refusal names it, not the kind it never tried.
    no_ft232 = ('Configuration error: %sNo FTDI FT232 found, and TreviUsbFeed.Sources = {"ft232"} tries no FT4222. '
                "Check your hardware setup." % feed)
    assert none_results[1:] == [{"taps": [], "run_error": no_device}, {"taps": [], "run_error": no_ft232}]
    lines = none_err.splitlines()
    assert lines.count(no_device) == 1 and lines.count(no_ft232) == 1
    # The default sources try the FT4222 and then the FT232H; ["ft232"] only the FT232H.
    assert lines.count("Could not find FT4222 in mode 0.") == 1
    assert lines.count("Error: Cannot open FT232H device! ") == 2

    results, err = run_flows([[path, {}] for path, _ in flows[3:]], fnv1a32("TreviUsbFeed.feed"), 1,
                             env=dict(env, CORVANE_SIM_BRIDGE="presence-ft4222"))
    assert [result["taps"] for result in results] == [[], []]
    lines = err.splitlines()
    expected = ["Configuration error: %sError when parsing the calibration data in %sSize: 0" % (feed, empty),
                # The failed build-up closed the bridge again: the second flow opened it.
                "Configuration error: %sError opening the calibration data file %s" % (feed, missing)]
    for result, line in zip(results, expected):
        assert line in lines and result["run_error"] == line, err


def records(counters):
    """Presence records packed with struct, one per frame counter."""
    out = b""
    for c in counters:
        values = [(7 * i + c) % 600 - 300 for i in range(144)]
        out += RECORD.pack(0.0, 1, 1200 + c, 88, c, *values, 1, 6, 50000 + c, 0, 2, 0, 4)
    return out


def test_hub_sources_replay_the_recorder_s_records_as_presence_frames(tmp_path):
    replay = tmp_path / "records.bin"
    replay.write_bytes(records([40, 41, 42]))
    partial = tmp_path / "partial.bin"
    partial.write_bytes(records([1])[:318])
    flows = []
    for node in ("hubFeed", "sfhSource", "hubFeed"):
        folder = tmp_path / ("%s%d" % (node, len(flows)))
        folder.mkdir()
        with open(folder / "flow.xml", "w") as f:
            f.write('<?xml version="1.0"?><graph><processing defaultImpl="CPP"><%s.src tapOutput="true"/>'
                    '</processing><connections/></graph>' % node)
        flows.append(str(folder / "flow.xml"))
    runs = [[flows[0], {"CORVANE_SIM_SENSETAP": str(replay)}], [flows[1], {}],
            [flows[2], {"CORVANE_SIM_SENSETAP": str(partial)}]]
    env = {key: value for key, value in os.environ.items() if key != "CORVANE_SIM_SENSETAP"}
    # The tap would end a run at the tenth frame: each replay ends by itself after its third record.
    results, err = run_flows(runs, 0, 10, env=env)
    for run in results[:2]:
        taps = run["taps"]
        assert [t["sequence"] for t in taps] == [40, 41, 42]
        for t, c in zip(taps, [40, 41, 42]):
            assert t["changes"] is None
            values = np.array([(7 * i + c) % 600 - 300 for i in range(144)], dtype=np.float32).reshape(2, 36, 2)
            np.testing.assert_array_equal(np.array(t["arrays"][str(BASEBAND)]), values)
            assert t["arrays"][str(PRESENCE)] == [[1200 + c, 1, 4, 1, 6, 50000 + c, 0, 2, 0, 88]]
    assert results[2]["taps"] == []
    reason = "CORVANE_SIM_SENSETAP=%s: 318 bytes are not whole records of 319 bytes" % partial
    assert "Error: " + reason in err, err
    # The failure names the node (its type, id and name in the flow) and carries the reason.
    assert re.search(r"HubFeed node \d+ \(hubFeed\.[^)]*\): no sensor hub recorder \(its creation failed at "
                     r"build-up: %s\)$" % re.escape(reason), results[2]["run_error"]), results[2]


# (what CORVANE_SIM_SENSETAP names, made in a folder; what the refusal says of it)
NO_RECORDS = [
    ("folder", lambda path: path.mkdir(), "a folder, not a file of records"),
    # Refused by its kind before it is opened: opening a FIFO without a writer would wait for one.
    ("fifo", lambda path: os.mkfifo(path), "not a regular file"),
    ("missing", lambda path: None, "no such file"),
]


@pytest.mark.parametrize("name, make, why", NO_RECORDS, ids=[case[0] for case in NO_RECORDS])
def test_a_replay_path_that_names_no_file_of_records_is_refused_naming_it(tmp_path, name, make, why):
    path = tmp_path / name
    make(path)
    flow = tmp_path / "flow.xml"
    flow.write_text('<?xml version="1.0"?><graph><processing defaultImpl="CPP"><hubFeed.src tapOutput="true"/>'
                    '</processing><connections/></graph>')
    env = dict(os.environ, CORVANE_SIM_SENSETAP=str(path))
    (result,), err = run_flows([[str(flow), {}]], 0, 10, env=env)
    reason = "CORVANE_SIM_SENSETAP=%s: %s" % (path, why)
    assert result["taps"] == [] and "Error: " + reason in err, (result, err)
    assert result["run_error"].endswith("(hubFeed.src): no sensor hub recorder (its creation failed at build-up: "
                                        "%s)" % reason), result


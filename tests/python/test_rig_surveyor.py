"""The "RigSurveyor" plug-in (plugins/RigSurveyor) and the calibration store it fills, behind
"depthFeed" on the simulated depth camera (CORVANE_SIM_K4A=board): the flows of
tests/data/flows/integration/rig_surveyor/ run one after the other in a child interpreter, each with
its parameter string, against a store directory of the test's own."""
import json
import os
import shutil

from plugin_kit import ROOT, plugin_folder, requires_plugins, run_with_plugins
from frame_kit import fnv1a32

pytestmark = requires_plugins

FLOW_DIR = os.path.join(ROOT, "tests", "data", "flows", "integration", "rig_surveyor")
CAPTURE, RAW_CALIBRATION = 0xF01924A9, 0xB6D2AF1E

# Runs each (flow, parameter string) of a JSON list in turn; every run's output on both streams
# starts with a line "=== <n>", and the raw calibration of the first tapped frame follows as a line
# "raw <hex>".
RUN_EACH = """
import json, sys
import numpy, PyCorvane
for n, (flow_path, parameters) in enumerate(json.loads(sys.argv[1])):
    print("=== %%d" %% n, flush=True)
    sys.stderr.write("=== %%d\\n" %% n)
    sys.stderr.flush()
    raw = []
    def tap(node_id, frame):
        if not raw:
            raw.append(bytes(numpy.array(frame[%d][%d])).hex())
        return True
    flow = PyCorvane.Flow()
    try:
        flow.load(flow_path)
    except RuntimeError as error:
        print("load refused: " + str(error), flush=True)
        continue
    if parameters.startswith("@"):
        flow.set_parameters(parameter_file=parameters[1:])
    else:
        flow.set_parameters(parameter_string=parameters)
    flow.set_output_tap(tap)
    try:
        flow.run()
    except PyCorvane.RunError as error:
        print("run failed: " + str(error), flush=True)
    print("raw " + (raw[0] if raw else ""), flush=True)
""" % (CAPTURE, RAW_CALIBRATION)


def run_each(cases, level=None):
    """Runs the (flow file, RigSurveyor section text) cases in one child; gives each run's
    (standard output, standard error). A section given as a path names a parameter file instead."""
    env = dict(os.environ)
    env["CORVANE_SIM_K4A"] = "board"
    listed = [[os.path.join(FLOW_DIR, flow),
               "@" + str(section) if isinstance(section, os.PathLike) else "[RigSurveyor.survey]\n" + section]
              for flow, section in cases]
    child = run_with_plugins(RUN_EACH, [plugin_folder("DepthFeed"), plugin_folder("RigSurveyor")], env=env,
                             level=level, args=[json.dumps(listed)])

    def split(text):
        return [part.split("\n", 1)[1] for part in text.split("=== ")[1:]]

    return list(zip(split(child.stdout), split(child.stderr)))


def make_store(tmp_path):
    store = tmp_path / "store"
    (store / "actualCalibrations").mkdir(parents=True)
    (store / "calibrationLookup.json").write_text("{}")
    return store


def section(store, color="COLOR_MODE_720P", depth="NFOV_UNBINNED", scratch=None):
    scratch = scratch if scratch is not None else store.parent / "scratch.txt"
    return ('CalibrationDirectory = "%s"; TempTestFile = "%s"; Path = "rig-A"; DepthInputMode = "%s"; '
            'ColorResolution = "%s";' % (store, scratch, depth, color))


def files_of(store):
    return {str(p.relative_to(store)): p.read_bytes() for p in sorted(store.rglob("*")) if p.is_file()}


def test_runs_store_new_calibrations_and_verify_stored_ones(tmp_path):
    store = make_store(tmp_path)
    archive = store / "actualCalibrations"
    runs = run_each([("rig_surveyor.xml", section(store)),
                     ("rig_surveyor.xml", section(store)),
                     ("rig_surveyor.xml", section(store, color="COLOR_MODE_1080P")),
                     ("rig_surveyor.xml", section(store, color="COLOR_MODE_FOO"))], level="Debug")
    assert all(stderr == "" for _, stderr in runs), runs
    raw = bytes.fromhex(runs[0][0].splitlines()[-1].split(" ", 1)[1])
    text = raw.split(b"\0")[0].decode()
    assert json.loads(text)["serial"] == "000000000001"

    # The index: raw text -> depth-mode text -> colour text -> archive, as Python's own writer lays
    # it out with 4-space indentation and sorted keys, without a final newline.
    names = {"COLOR_MODE_720P": "kinectCamCalib0.txt", "COLOR_MODE_1080P": "kinectCamCalib1.txt",
             "COLOR_MODE_FOO": "kinectCamCalib2.txt"}
    expected = {text: {"NFOV_UNBINNED": {color: "actualCalibrations/" + name for color, name in names.items()}}}
    assert (store / "calibrationLookup.json").read_text() == json.dumps(expected, indent=4, sort_keys=True)
    assert sorted(os.listdir(archive)) == sorted(names.values())
    # Each archive holds the calibration of its modes: its last two numbers are the depth mode and
    # the colour resolution (an unknown text decodes as 6).
    for color, resolution in (("COLOR_MODE_720P", 1), ("COLOR_MODE_1080P", 2), ("COLOR_MODE_FOO", 6)):
        content = (archive / names[color]).read_text()
        assert content.startswith("22 serialization::archive 18 ") and content.split()[-2:] == ["2", str(resolution)]

    log = (store / "log.txt").read_text()
    head = ("RigSurveyor in BuildUp\nFile: rig-A\nColor resolution: COLOR_MODE_720P\nDepth mode: NFOV_UNBINNED\n"
            "Raw Calibration extracted.\n")
    first = head + "NEW Calibration saved to file: %s\n\n\n" % (archive / "kinectCamCalib0.txt")
    second = head + ("Calibration already exists in json file. Loading it.\nCalibration file found.\n"
                     "Valid calibration found: actualCalibrations/kinectCamCalib0.txt\n"
                     "SIMPLELOADER: Calibration loaded from file is the same as the one extracted from the frame!\n\n\n")
    assert log.startswith(first + second)
    assert log.count("RigSurveyor in BuildUp") == 4
    # The same lines at Debug on standard output, after the parameters' line.
    assert "In set Params, RigSurveyor" in runs[0][0] and "NEW Calibration saved to file:" in runs[0][0]
    assert "SIMPLELOADER: Calibration loaded from file is the same" in runs[1][0]
    assert (tmp_path / "scratch.txt").is_file()


def test_failures_end_the_run_and_leave_the_store(tmp_path):
    first = make_store(tmp_path / "first")
    (tmp_path / "outside.txt").write_text("not an archive")
    # A first run stores archive 0; each case then starts from a copy of that store whose index
    # points elsewhere, or from an empty one.
    (run,) = run_each([("rig_surveyor.xml", section(first))])
    assert run[1] == ""
    raw_text = next(iter(json.loads((first / "calibrationLookup.json").read_text())))

    def pointing_to(value):
        return json.dumps({raw_text: {"NFOV_UNBINNED": {"COLOR_MODE_720P": value}}})

    cases = [
        (pointing_to("../outside.txt"), "rig_surveyor.xml",
         'Calibration path in calibrationLookup.json is not a relative path inside the store: "../outside.txt"'),
        (pointing_to(str(tmp_path / "outside.txt")), "rig_surveyor.xml",
         'not a relative path inside the store: "%s"' % (tmp_path / "outside.txt")),
        (pointing_to("actualCalibrations/kinectCamCalib7.txt"), "rig_surveyor.xml",
         "Lookup exists in json, but not reality!"),
        ("{}", "no_calibration.xml", "No calibration to extract!!!!!!!!!!!"),
    ]
    stores = []
    for n, (index, _, _) in enumerate(cases):
        store = tmp_path / ("case%d" % n)
        shutil.copytree(first, store)
        (store / "calibrationLookup.json").write_text(index)
        stores.append((store, files_of(store)))
    runs = run_each([(flow, section(store)) for (_, flow, _), (store, _) in zip(cases, stores)])
    for (index, flow, error), (store, before), (stdout, stderr) in zip(cases, stores, runs):
        assert error in stderr, (flow, index, stderr)
        assert "run failed: " in stdout and error in stdout, (flow, index, stdout)
        after = files_of(store)
        assert after.pop("log.txt").startswith(before.pop("log.txt"))
        assert after == before, (flow, index)


def test_a_node_without_a_parent_is_refused_at_load_and_leaves_the_store(tmp_path):
    store = make_store(tmp_path)
    before = files_of(store)
    ((stdout, _),) = run_each([("orphan.xml", section(store))])
    assert stdout.splitlines() == [
        "load refused: Flow file %s, line 5: node 'RigSurveyor.survey' has no parent and would run as a root fed by the tick "
        "(a RigSurveyor needs its parents' frames); the flow is not loaded" % os.path.join(FLOW_DIR, "orphan.xml")]
    assert files_of(store) == before


def test_a_mode_text_the_index_cannot_hold_is_refused_by_its_key_and_the_store_stays_whole(tmp_path):
    """Run 1 stores a calibration; run 2's ColorResolution is no UTF-8 text (bytes given through a
    parameter file), which no JSON index can hold as a key: it is refused naming the key, and the
    index and archives stay as they were; run 3 with a valid text adds its entry."""
    store = make_store(tmp_path)
    bad = tmp_path / "bad.par"
    bad.write_bytes(b"[RigSurveyor.survey]\n" + section(store, color="COLOR_\xff").encode("latin-1"))
    runs = run_each([("rig_surveyor.xml", section(store))])
    assert runs[0][1] == ""
    index = store / "calibrationLookup.json"
    before = files_of(store)
    assert len(index.read_bytes()) > 100

    runs = run_each([("rig_surveyor.xml", bad)])
    assert 'ColorResolution "COLOR_\\xFF" cannot be a key of calibrationLookup.json: it is not UTF-8 text' in runs[0][1]
    after = files_of(store)
    assert after.pop("log.txt").startswith(before.pop("log.txt"))
    assert after == before

    runs = run_each([("rig_surveyor.xml", section(store, color="COLOR_MODE_1080P"))])
    assert runs[0][1] == ""
    (entries,) = json.loads(index.read_text()).values()
    assert sorted(entries["NFOV_UNBINNED"]) == ["COLOR_MODE_1080P", "COLOR_MODE_720P"]
    assert sorted(os.listdir(store / "actualCalibrations")) == ["kinectCamCalib0.txt", "kinectCamCalib1.txt"]
    assert sorted(os.listdir(store)) == ["actualCalibrations", "calibrationLookup.json", "log.txt"]


def test_a_store_missing_its_index_or_archive_folder_names_what_is_missing(tmp_path):
    """Before, the first failed with the JSON library's "parse_error.101 ... unexpected end of input",
    the second with the archive library's "output stream error"."""
    no_index, no_folder = make_store(tmp_path / "a"), make_store(tmp_path / "b")
    (no_index / "calibrationLookup.json").unlink()
    (no_folder / "actualCalibrations").rmdir()
    runs = run_each([("rig_surveyor.xml", section(no_index)), ("rig_surveyor.xml", section(no_folder))])
    errors = ["The calibration store has no index: %s is missing (create it once with the text {} for an empty "
              "store)" % (no_index / "calibrationLookup.json"),
              "The calibration store has no archive folder: %s is missing (create it once, empty)"
              % (no_folder / "actualCalibrations")]
    for (stdout, stderr), error, store in zip(runs, errors, (no_index, no_folder)):
        assert error in stderr and "run failed: " in stdout and error in stdout, (stdout, stderr)
        assert "parse_error" not in stderr and "output stream error" not in stderr
        assert sorted(os.listdir(store)) in (["actualCalibrations", "log.txt"], ["calibrationLookup.json", "log.txt"])


def test_a_store_shared_through_links_keeps_receiving_entries(tmp_path):
    """The index and the archive folder are links into a shared store: each new entry reaches the
    shared index (before, the index was replaced by a file of its own at the link's place, and the
    shared one stopped receiving entries)."""
    shared = make_store(tmp_path / "shared")
    store = tmp_path / "rig"
    store.mkdir()
    (store / "calibrationLookup.json").symlink_to(shared / "calibrationLookup.json")
    (store / "actualCalibrations").symlink_to(shared / "actualCalibrations", target_is_directory=True)
    runs = run_each([("rig_surveyor.xml", section(store)),
                     ("rig_surveyor.xml", section(store, color="COLOR_MODE_1080P")),
                     ("rig_surveyor.xml", section(shared, color="COLOR_MODE_1080P"))])
    assert all(stderr == "" for _, stderr in runs), runs
    assert (store / "calibrationLookup.json").is_symlink()
    (entries,) = json.loads((shared / "calibrationLookup.json").read_text()).values()
    assert entries == {"NFOV_UNBINNED": {"COLOR_MODE_1080P": "actualCalibrations/kinectCamCalib1.txt",
                                         "COLOR_MODE_720P": "actualCalibrations/kinectCamCalib0.txt"}}
    assert sorted(os.listdir(shared)) == ["actualCalibrations", "calibrationLookup.json", "log.txt"]
    assert sorted(os.listdir(store)) == ["actualCalibrations", "calibrationLookup.json", "log.txt"]

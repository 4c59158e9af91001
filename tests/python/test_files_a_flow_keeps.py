"""No file a flow reads or writes is destroyed by one of its own sinks. Files are one file by their
identity, not by their spelling: a hard link, a symbolic link that dangles, the recording the
flow's own fileSource plays and the files the flow was loaded from are refused before any sink opens
a file, and the file is left as it was. A sink is judged by what it writes: a device keeps nothing
to overwrite, and a splitting sink writes only names it makes up while it runs (SplitName and the
time-stamped ones), which never truncate a file another sink of the process writes or a recording
a running flow plays: a counter keeps each stream."""
import os
import pathlib
import shutil
import socket
import tempfile

import pytest

import PyCorvane
from frame_kit import fnv1a32, records_of

HERE = pathlib.Path(__file__).resolve().parent
COMMANDER = HERE.parent / "data" / "flows" / "integration" / "recording_round_trip"
RECORDING = HERE.parent / "data" / "recordings" / "signalframe.bin"


def named(node):
    return "%s node %d (%s)" % (node.split(".")[0], fnv1a32(node), node)


def flow_text(sinks, commander=False):
    """fileSource.src playing into each of `sinks`; with `commander` the Python node that publishes
    the split commands its module holds, beside the sinks."""
    processing = '<fileSource.src tapOutput="true"/>'
    connections = ""
    if commander:
        processing += '<corvane_split_commander.Commander impl="PYTHON"/>'
        connections += '<fileSource.src to="corvane_split_commander.Commander"/>'
    for sink in sinks:
        processing += '<%s subscribe="true"/>' % sink
        connections += '<fileSource.src to="%s"/>' % sink
    return ('<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
            '<processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
            % (processing, connections))


def write_flow(folder, recording, paths, more="", commander=False):
    text = '[fileSource.src]\nPath = "%s";\n' % recording
    for sink, path in paths.items():
        text += '[%s]\nPath = "%s";\n%s' % (sink, path, more)
    (folder / "flow.par").write_text(text)
    (folder / "flow.xml").write_text(flow_text(list(paths), commander))
    return str(folder / "flow.xml")


def snapshot(folder):
    """Every entry below `folder`: a link as its target, a file as its bytes."""
    found = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_file():
            found[name] = path.read_bytes()
    return found


# (case, set-up of the folder, Path of fileSink.a, Path of fileSink.b, the file named, the node the
# second node shares it with, given as)
def hard_link(folder):
    (folder / "out.bin").write_bytes(b"kept by a hard link")
    os.link(folder / "out.bin", folder / "hard.bin")


def dangling_link(folder):
    os.symlink("out.bin", folder / "dangling.bin")


def dangling_chain(folder):
    (folder / "sub").mkdir()
    os.symlink("../out.bin", folder / "sub" / "first.bin")
    os.symlink("sub/first.bin", folder / "second.bin")


def recording_link(folder):
    os.link(folder / "rec.bin", folder / "hard-rec.bin")


def recording_folder_link(folder):
    os.symlink(str(folder), folder / "here")


def nothing(folder):
    pass


SHARED = [
    ("a hard link to the other sink's file", hard_link, "out.bin", "hard.bin", "out.bin", "fileSink.a", "hard.bin"),
    ("a dangling symbolic link to it", dangling_link, "out.bin", "dangling.bin", "out.bin", "fileSink.a", None),
    ("a chain of dangling links", dangling_chain, "out.bin", "second.bin", "out.bin", "fileSink.a", None),
    ("the flow's own recording", nothing, "a.bin", "rec.bin", "rec.bin", "fileSource.src", None),
    ("the recording by a hard link", recording_link, "a.bin", "hard-rec.bin", "rec.bin", "fileSource.src",
     "hard-rec.bin"),
    ("the recording through a linked folder", recording_folder_link, "a.bin", "here/./rec.bin", "rec.bin",
     "fileSource.src", None),
]


@pytest.mark.parametrize("case, prepare, a, b, file, other, given", SHARED, ids=[c[0] for c in SHARED])
def test_a_file_another_node_uses_is_refused_by_identity_and_left_unchanged(tmp_path, case, prepare, a, b, file,
                                                                            other, given):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    prepare(tmp_path)
    before = snapshot(tmp_path)
    flow_file = write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": tmp_path / a, "fileSink.b": tmp_path / b})
    with pytest.raises(RuntimeError) as raised:
        flow = PyCorvane.Flow()
        flow.load(flow_file)
        flow.run()
    if other == "fileSource.src":
        shown = str(tmp_path / file) + ("" if given is None else " (given as %s)" % (tmp_path / given))
        expected = ["%s would write the file %s, which %s reads: writing it would destroy what that node reads "
                    "(give the sink another Path)" % (named("fileSink.b"), shown, named(other))]
    else:
        # Named in the order the flow runs them, the first one's file first.
        files = [str(tmp_path / file), str(tmp_path / (given or file))]
        expected = ["%s and %s both write the file %s: the records of one would overwrite the other's (give each "
                    "its own Path)" % (named(first), named(second), shown + ("" if alias == shown else
                                                                             " (given as %s)" % alias))
                    for first, second, shown, alias in [("fileSink.a", "fileSink.b") + tuple(files),
                                                        ("fileSink.b", "fileSink.a") + tuple(reversed(files))]]
    assert str(raised.value) in expected
    assert not isinstance(raised.value, PyCorvane.RunError)  # refused by the load, before any file is opened
    after = snapshot(tmp_path)
    del after["flow.par"], after["flow.xml"]
    assert after == before


def test_files_of_their_own_beside_the_recording_are_recorded(tmp_path):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    dangling_link(tmp_path)  # a link to a file nobody else writes
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, tmp_path / "rec.bin",
                         {"fileSink.a": tmp_path / "a.bin", "fileSink.b": tmp_path / "dangling.bin"}))
    flow.run()
    recorded = RECORDING.read_bytes()
    assert (tmp_path / "rec.bin").read_bytes() == recorded
    assert (tmp_path / "a.bin").read_bytes() == recorded and (tmp_path / "out.bin").read_bytes() == recorded


@pytest.fixture
def commander(monkeypatch):
    monkeypatch.syspath_prepend(str(COMMANDER))
    import corvane_split_commander as module
    module.SCHEDULE.clear()
    module.CALLS.clear()
    yield module
    module.SCHEDULE.clear()
    module.CALLS.clear()


@pytest.mark.parametrize("writer", ["false", "true"], ids=["sync", "async"])
@pytest.mark.parametrize("recording_name", ["in/rec.bin", "out/take.bin"],
                         ids=["the recording elsewhere", "the recording named as the split"])
def test_a_split_name_two_sinks_are_given_keeps_both_streams_and_the_recording(tmp_path, commander, writer,
                                                                               recording_name):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    recording = tmp_path / recording_name
    shutil.copyfile(RECORDING, recording)
    records = records_of(RECORDING.read_bytes())
    assert len(records) > 3
    commander.SCHEDULE[2] = [{"commands": {"SplitName": ["take"], "SplitNow": [1]}}]
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, recording, {"fileSink.a": tmp_path / "out" / "a.bin",
                                               "fileSink.b": tmp_path / "out" / "b.bin"},
                         more='SplitManual = true;\nWriteAsync = %s;\nSplitTimeSource = "FrameTime";\n' % writer,
                         commander=True))
    flow.run()
    assert recording.read_bytes() == RECORDING.read_bytes()
    files = {path.name: path.read_bytes() for path in (tmp_path / "out").iterdir() if path != recording}
    taken = sorted(name for name in files if name.startswith("take"))
    # The first name free in the folder, then the next: neither sink truncates the other's file.
    assert taken == (["take_1.bin", "take_2.bin"] if recording.name == "take.bin" else ["take.bin", "take_1.bin"])
    firsts = sorted(name for name in files if not name.startswith("take"))
    assert [name[:2] for name in firsts] == ["a_", "b_"]
    # Each sink's stream whole, split at the command: the first file and one of the names.
    assert files[taken[0]] == files[taken[1]] and files[firsts[0]] == files[firsts[1]]
    assert files[firsts[0]] + files[taken[0]] == RECORDING.read_bytes()
    assert records_of(files[taken[0]]) == records[len(records_of(files[firsts[0]])):] != []


def test_sinks_on_a_device_record_as_the_device_takes_it(tmp_path):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": "/dev/null", "fileSink.b": "/dev/null"}))
    flow.run()
    assert (tmp_path / "rec.bin").read_bytes() == RECORDING.read_bytes()


def test_sinks_on_a_socket_end_the_run_naming_it_instead_of_waiting_as_for_a_fifo(tmp_path):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    with tempfile.TemporaryDirectory(prefix="cv") as folder:  # a socket's path is at most 107 bytes
        path = os.path.join(folder, "socket")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listening:
            listening.bind(path)
            flow = PyCorvane.Flow()
            flow.load(write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": path, "fileSink.b": path}))
            with pytest.raises(PyCorvane.RunError) as raised:
                flow.run()
    assert str(raised.value).startswith("File error: %s: No such device or address (Process of fileSink node "
                                        % path), str(raised.value)


SPLITS = {"by size": "SplitMinSize = 0;\n", "on command": "SplitManual = true;\n"}


@pytest.mark.parametrize("split", list(SPLITS), ids=list(SPLITS))
def test_split_sinks_given_one_path_or_the_recordings_write_names_of_their_own(tmp_path, split):
    (tmp_path / "out").mkdir()
    shutil.copyfile(RECORDING, tmp_path / "out" / "rec.bin")
    more = SPLITS[split] + 'SplitTimeSource = "FrameTime";\n'
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, tmp_path / "out" / "rec.bin",
                         {"fileSink.a": tmp_path / "out" / "take.bin", "fileSink.b": tmp_path / "out" / "take.bin",
                          "fileSink.c": tmp_path / "out" / "rec.bin"}, more=more))
    flow.run()
    recorded = RECORDING.read_bytes()
    assert (tmp_path / "out" / "rec.bin").read_bytes() == recorded
    files = sorted(path.name for path in (tmp_path / "out").iterdir() if path.name != "rec.bin")
    # One name each: the second sink's the first's with a counter.
    assert len(files) == 3 and files[0].startswith("rec_") and files[1].startswith("take_"), files
    assert files[2] == files[1][:-len(".bin")] + "_1.bin", files
    for name in files:
        assert (tmp_path / "out" / name).read_bytes() == recorded, name


# (case, what the file is to the load, the file the sink is given, the keyword arguments of the load)
def include_sink(folder):
    """The flow's sinks come from an include fragment, sink.xml."""
    text = (folder / "flow.xml").read_text()
    (folder / "sink.xml").write_text('<fileSink.a subscribe="true"/>')
    (folder / "flow.xml").write_text(text.replace('<fileSink.a subscribe="true"/>', "<?include sink.xml?>"))
    return {}


def augment(folder):
    """An augment file appends tail.xml, a Post flow of one passthrough node, to the source."""
    (folder / "aug.xml").write_text('<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0">'
                                    '<aug:append nodeId="fileSource.src">tail.xml</aug:append></graph>')
    (folder / "tail.xml").write_text('<graph type="Post"><processing defaultImpl="CPP"><passthrough.t/>'
                                     "</processing></graph>")
    return {"augment": str(folder / "aug.xml")}


def scope(folder):
    (folder / "scope.xml").write_text('<variables><scope name="lab"><variable name="x" value="1"/></scope></variables>')
    return {"scope": str(folder / "scope.xml")}


def hard_link_to_flow(folder):
    os.link(folder / "flow.xml", folder / "link.xml")
    return {}


LOADED = [
    ("the flow file", "flow file", "flow.xml", None, lambda folder: {}),
    ("a hard link to the flow file", "flow file", "flow.xml", "link.xml", hard_link_to_flow),
    ("the flow's parameter file", "parameter file", "flow.par", None, lambda folder: {}),
    ("an include fragment", "include flow fragment file", "sink.xml", None, include_sink),
    ("the augment file", "augment flow file", "aug.xml", None, augment),
    ("an augment flow", "flow file", "tail.xml", None, augment),
    ("the scope file", "scope file", "scope.xml", None, scope),
]


@pytest.mark.parametrize("case, what, file, given, prepare", LOADED, ids=[c[0] for c in LOADED])
def test_a_sink_on_a_file_the_flow_was_loaded_from_is_refused_and_the_file_kept(tmp_path, case, what, file, given,
                                                                             prepare):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    flow_file = write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": tmp_path / (given or file)})
    arguments = prepare(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(flow_file, **arguments)
    shown = str(tmp_path / file) + ("" if given is None else " (given as %s)" % (tmp_path / given))
    assert str(raised.value) == ("%s would write the file %s, which the flow was loaded from (its %s): writing it "
                                 "would destroy that file (give the sink another Path)" % (named("fileSink.a"), shown,
                                                                                           what))
    assert snapshot(tmp_path) == before


def test_a_sink_on_a_parameter_file_given_to_set_parameters_is_refused_and_the_file_kept(tmp_path):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    flow = PyCorvane.Flow()
    flow.load(write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": tmp_path / "a.bin"}))
    more = tmp_path / "more.par"
    more.write_text('[fileSink.a]\nPath = "%s";\n' % more)
    before = snapshot(tmp_path)
    refusal = ("%s would write the file %s, which the flow was loaded from (its parameter file): writing it would "
               "destroy that file (give the sink another Path)" % (named("fileSink.a"), more))
    with pytest.raises(RuntimeError) as raised:
        flow.set_parameters(str(more))
    assert str(raised.value) == refusal
    # A later run takes the file as the flow holds it now, and is refused alike.
    with pytest.raises(PyCorvane.RunError) as raised:
        flow.run()
    assert refusal in str(raised.value)
    assert snapshot(tmp_path) == before


def test_a_split_name_that_is_the_flow_files_name_gets_a_counter(tmp_path, commander):
    shutil.copyfile(RECORDING, tmp_path / "rec.bin")
    commander.SCHEDULE[2] = [{"commands": {"SplitName": ["flow"], "SplitNow": [1]}}]
    flow_file = write_flow(tmp_path, tmp_path / "rec.bin", {"fileSink.a": tmp_path / "a.xml"},
                           more='SplitManual = true;\nSplitTimeSource = "FrameTime";\n', commander=True)
    before = (tmp_path / "flow.xml").read_bytes()
    flow = PyCorvane.Flow()
    flow.load(flow_file)
    flow.run()
    assert (tmp_path / "flow.xml").read_bytes() == before
    first = [path for path in tmp_path.iterdir() if path.name.startswith("a_")]
    assert len(first) == 1
    taken = (tmp_path / "flow_1.xml").read_bytes()
    assert taken != b"" and first[0].read_bytes() + taken == RECORDING.read_bytes()

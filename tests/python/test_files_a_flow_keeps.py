"""No file a flow reads or writes is destroyed by one of its own sinks. Files are one file by their
identity, not by their spelling: a hard link, a symbolic link that dangles and the recording the
flow's own fileSource plays are refused before any sink opens a file, and the file is left as it
was. Split names that sinks make up while they run (SplitName) never truncate a file another sink
of the process writes or a recording a running flow plays: a counter keeps each stream."""
import os
import pathlib
import shutil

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

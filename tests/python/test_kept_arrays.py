"""Arrays kept after a call read the values of their own frame for as long as they live: a buffer
exported from a frame's view (numpy.asarray, memoryview) and still alive when the output tap or a
Python node returns keeps that frame's storage, and the record goes on in fresh storage. The views
themselves still expire with their RuntimeError."""
import json
import os
import re
import subprocess
import sys

import flatbuffers
import numpy
import pytest

import PyCorvane
from flatbuffers_frames import offsets_vector, signal_frame, table
from flow_kit import child_env, generator_samples
from frame_kit import fnv1a32
from pynodes import keepers

RF = fnv1a32("rf_float32")
GENERATED = fnv1a32("generated")
FRAMES = 5
LENGTH = 6

FLOW = """<graph>
  <processing defaultImpl="CPP">
    <generator.g section="gen"/>
    {middle}
  </processing>
  <connections>{connections}</connections>
</graph>
"""

PARAMETERS = ('[gen] ArraySemantic = "rf_float32"; NumChannels = 2; DataLength = %d; MaxFrameCount = %d;'
              % (LENGTH, FRAMES))

# The tapped node behind the generator, by how its record comes to be: a root's own record, a copy
# into a record of its own, the generator's record shared in place, a Python node's conversion.
TAPPED = {
    "generator": ("", "generator.g"),
    "passthrough": ('<passthrough.p/>', "passthrough.p"),
    "passthrough in place": ('<passthrough.p processInplace="true"/>', "passthrough.p"),
    "Python node": ('<pynodes.keepers.Copier impl="PYTHON"/>', "pynodes.keepers.Copier"),
}


def flow_file(tmp_path, middle, tapped):
    """The flow with `tapped` (the generator itself when there is no middle node) tapped."""
    if middle:
        text = FLOW.format(middle=middle.replace("/>", ' tapOutput="true"/>', 1),
                           connections='<generator.g to="%s"/>' % tapped)
    else:
        text = FLOW.format(middle="", connections="").replace('section="gen"/>', 'section="gen" tapOutput="true"/>')
    path = tmp_path / "flow.xml"
    path.write_text(text)
    return str(path), fnv1a32(tapped)


@pytest.mark.parametrize("name", sorted(TAPPED))
def test_arrays_kept_from_the_tap_hold_their_frames_values(tmp_path, name):
    middle, tapped = TAPPED[name]
    path, node_id = flow_file(tmp_path, middle, tapped)
    flow = PyCorvane.Flow()
    flow.load(path)
    flow.set_parameters(parameter_string=PARAMETERS)
    arrays, views, expected, kept_views = [], [], [], []

    def tap(tapped_id, frame):
        assert tapped_id == node_id
        view = frame.signals[GENERATED].arrays[RF].array
        arrays.append(numpy.asarray(view))        # shares the frame's storage
        views.append(memoryview(view))
        expected.append(numpy.array(view))        # a copy, for reference
        kept_views.append(view)
        return True

    flow.set_output_tap(tap)
    flow.run()
    del flow  # the records are gone with the flow

    assert len(arrays) == FRAMES
    for n in range(FRAMES):
        numpy.testing.assert_array_equal(expected[n], numpy.array(generator_samples(n, LENGTH), dtype=numpy.float32))
        assert arrays[n].tobytes() == expected[n].tobytes(), "array of frame %d" % n
        assert views[n].tobytes() == expected[n].tobytes(), "memoryview of frame %d" % n
        with pytest.raises(RuntimeError):
            memoryview(kept_views[n])  # the view itself expired
    for view in views:
        view.release()


def run_keeper(tmp_path, middle, connections):
    """Runs the generator into the flow's Keeper node; gives what the Keeper kept, one per frame."""
    path = tmp_path / "flow.xml"
    path.write_text(FLOW.format(middle=middle, connections=connections))
    keepers.KEPT.clear()
    flow = PyCorvane.Flow()
    flow.load(str(path))
    flow.set_parameters(parameter_string=PARAMETERS)
    flow.run()
    kept = list(keepers.KEPT)
    keepers.KEPT.clear()
    assert len(kept) == FRAMES
    return kept


def test_arrays_a_python_node_keeps_from_its_inputs_hold_their_values(tmp_path):
    kept = run_keeper(tmp_path, '<pynodes.keepers.Keeper impl="PYTHON"/>', '<generator.g to="pynodes.keepers.Keeper"/>')
    for n, (array, view, copy) in enumerate(kept):
        assert copy.tobytes() == numpy.array(generator_samples(n, LENGTH), dtype=numpy.float32).tobytes()
        assert array.tobytes() == copy.tobytes(), "array of frame %d" % n
        assert view.tobytes() == copy.tobytes(), "memoryview of frame %d" % n
        view.release()


def test_a_node_in_place_behind_a_python_node_does_not_touch_what_it_kept(tmp_path):
    # The Python node keeps its input's arrays; the node in place behind it rewrites that record
    # in the same pass, after the Python node's call has ended.
    kept = run_keeper(
        tmp_path, '<pynodes.keepers.Keeper impl="PYTHON" processInplace="true"/><passthrough.p processInplace="true"/>',
        '<generator.g to="pynodes.keepers.Keeper"/><pynodes.keepers.Keeper to="passthrough.p"/>')
    for n, (array, view, copy) in enumerate(kept):
        assert array.tobytes() == copy.tobytes(), "array of frame %d" % n
        view.release()


# A Python node keeps the array it wrote through (so that its frame's layout stays with the array and
# the record takes a copy of it), then leaves too little memory for that copy: the run ends naming it.
LOST_WRITE = r"""
import resource, sys
import flatbuffers, numpy
import PyCorvane
from PyCorvane import ProcessResult
from flatbuffers_frames import offsets_vector, table

class Keeper:
    def __init__(self, name):
        self.kept = None

    def process(self, frames):
        self.kept = numpy.asarray(frames[0].signals[1].arrays[10].array)
        self.kept[...] = 2
        with open("/proc/self/status") as status:
            size = [int(line.split()[1]) for line in status if line.startswith("VmSize:")][0] * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
        return None, ProcessResult.Break  # no frame of its own to make in that memory

# Arrays 10 and 11 on one vector of 32 MiB: 64 MiB laid out apart.
b = flatbuffers.Builder(0)
variant = table(b, 6, [(5, "offset", b.CreateNumpyVector(numpy.zeros(8 << 20, "<f4"))), (0, "u16", 3)])
arrays = [table(b, 2, [(1, "offset", variant), (0, "u32", key)]) for key in (10, 11)]
signal = table(b, 2, [(1, "offset", offsets_vector(b, arrays)), (0, "u32", 1)])
b.FinishSizePrefixed(table(b, 5, [(4, "offset", offsets_vector(b, [signal]))]))
folder = sys.argv[1]
with open(folder + "/in.bin", "wb") as file:
    file.write(b.Output())
with open(folder + "/flow.xml", "w") as file:
    file.write('<graph><processing defaultImpl="CPP"><fileSource.src section="src"/><__main__.Keeper impl="PYTHON"/>'
               '</processing><connections><fileSource.src to="__main__.Keeper"/></connections></graph>')
flow = PyCorvane.Flow()
flow.load(folder + "/flow.xml")
flow.set_parameters(parameter_string='[src] Path = "%s/in.bin"; Format = "signalframe";' % folder)
try:
    flow.run()
    print("ran to its end")
except PyCorvane.RunError as error:
    print("RunError: %s" % error)
"""


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED_RUN")),
                    reason="the sanitizer's shadow memory takes more address space than the limit leaves")
def test_a_change_through_views_that_cannot_reach_its_record_ends_the_run_naming_the_node(tmp_path):
    child = subprocess.run([sys.executable, "-c", LOST_WRITE, str(tmp_path)], capture_output=True, text=True,
                           timeout=120, env=child_env())
    assert child.returncode == 0, child.stderr
    laid_out = 8 * 4 + 2 * ((8 << 20) * 4 + 4 + 32)  # about: two arrays of 32 MiB each
    found = re.fullmatch(r"RunError: Unknown std::exception Python node __main__\.Keeper \(flow file %s/flow\.xml, "
                         r"node %d\): a change its process made through the views of its input frames is lost: out "
                         r"of memory copying the frame of (\d+) bytes laid out apart that a view changed into its "
                         r"record\n" % (re.escape(str(tmp_path)), fnv1a32("__main__.Keeper")), child.stdout)
    assert found, child.stdout
    assert abs(int(found.group(1)) - laid_out) < 1024


# Memory running out where frames of 32 MiB are read, kept or laid out: the run ends naming whose it
# was, and arrays kept beyond a call go on reading their own frame. `mode` (argv[2]) sets the flow
# over the recording in.bin: "node", a Python node W keeping its input's array, and R, both children
# of the source; "tap", the source tapped, the tap keeping the array, and R its child; "source", the
# source alone; "layout", the source tapped, the tap reading an array. The address space is limited
# to the process's size and argv[3] MiB just before run().
SHORT_OF_MEMORY = r"""
import json, resource, sys
import numpy
import PyCorvane
from PyCorvane import ProcessResult

folder, mode, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
KEPT, HANDED = [], []

def keep(frame):
    KEPT.append(numpy.asarray(frame.signals[1].arrays[10].array))

class W:
    def __init__(self, name):
        pass

    def process(self, frames):
        keep(frames[0])
        return None, ProcessResult.Break

class R:
    def __init__(self, name):
        pass

    def process(self, frames):
        HANDED.append(None if frames[0] is None else frames[0].sequence_number)
        return None, ProcessResult.Break

nodes = {"node": '<__main__.W impl="PYTHON"/><__main__.R impl="PYTHON"/>', "tap": '<__main__.R impl="PYTHON"/>'}
links = {"node": '<fileSource.src to="__main__.R"/><fileSource.src to="__main__.W"/>',
         "tap": '<fileSource.src to="__main__.R"/>'}
tapped = ' tapOutput="true"' if mode in ("tap", "layout") else ""
with open(folder + "/flow.xml", "w") as file:
    file.write('<graph><processing defaultImpl="CPP"><fileSource.src section="src"%s/>%s</processing>'
               '<connections>%s</connections></graph>' % (tapped, nodes.get(mode, ""), links.get(mode, "")))
flow = PyCorvane.Flow()
flow.load(folder + "/flow.xml")
flow.set_parameters(parameter_string='[src] Path = "%s/in.bin"; Format = "signalframe";' % folder)
flow.set_output_tap(lambda node_id, frame: keep(frame) or True)
with open("/proc/self/status") as status:
    size = [int(line.split()[1]) for line in status if line.startswith("VmSize:")][0] * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), resource.RLIM_INFINITY))
raised, said = None, None
try:
    flow.run()
except Exception as error:
    raised = type(error).__name__
    said = str(error) if isinstance(error, PyCorvane.RunError) else getattr(error, "__notes__", [None])[-1]
del flow
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps({"raised": raised, "said": said, "handed": HANDED,
                  "kept": [[float(array.min()), float(array.max())] for array in KEPT]}))
"""
VALUES = 8 << 20  # 32 MiB of floats


def write_short_of_memory_recording(path, mode):
    """Two frames, the values of array 10 of frame n all n; for "layout" one frame whose arrays 10
    and 11 share one vector of ones (64 MiB laid out apart)."""
    with open(path, "wb") as file:
        if mode == "layout":
            b = flatbuffers.Builder(0)
            variant = table(b, 6, [(5, "offset", b.CreateNumpyVector(numpy.ones(VALUES, "<f4"))), (0, "u16", 3)])
            arrays = [table(b, 2, [(1, "offset", variant), (0, "u32", key)]) for key in (10, 11)]
            signal = table(b, 2, [(1, "offset", offsets_vector(b, arrays)), (0, "u32", 1)])
            b.FinishSizePrefixed(table(b, 5, [(0, "u32", 1), (4, "offset", offsets_vector(b, [signal]))]))
            file.write(b.Output())
            return
        for n in (1, 2):
            values = numpy.full(VALUES, n, "<f4")
            file.write(signal_frame(n, signals=[(1, [(10, (3, [VALUES >> 15, 1 << 15], values))])],
                                    size_prefixed=True))


OUT_OF_MEMORY_COPYING = (r"out of memory copying a frame of (\d+) bytes into fresh storage, away from the arrays kept "
                         r"beyond the call \(numpy\.asarray or memoryview of its views\), which keep the storage it "
                         r"was in: the frame is lost to its readers after the call")
SOURCE = r"fileSource node %d \(fileSource\.src\)" % fnv1a32("fileSource.src")
# case: (the child's mode, its room in MiB, what run() raises, its text (a RunError's) or its last
# note, the arrays kept: [min, max] of each)
SHORT_OF_MEMORY_CASES = {
    "kept by a Python node": (
        "node", 48, "RunError",
        r"Unknown std::exception Python node __main__\.W \(flow file {folder}/flow\.xml, node %d\): "
        % fnv1a32("__main__.W") + OUT_OF_MEMORY_COPYING, [[1.0, 1.0]]),
    "kept by the output tap": (
        "tap", 48, "RunError", r"Unknown std::exception output tap of " + SOURCE + ": " + OUT_OF_MEMORY_COPYING,
        [[1.0, 1.0]]),
    "read by the file source": (
        "source", 16, "RunError",
        r"Unknown std::exception " + SOURCE + r": out of memory in Process \(std::bad_alloc\)", []),
    "laid out for the output tap": (
        "layout", 48, "MemoryError",
        r"output tap of " + SOURCE + r": out of memory laying its frame of (\d+) bytes out apart for the views \(each "
        r"array with values of its own, as the frame's layout shares them\)", []),
}


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED_RUN")),
                    reason="under AddressSanitizer an allocation beyond the memory raises no std::bad_alloc (its "
                           "operator new reports and aborts, allocator_may_return_null or not), and its shadow memory "
                           "takes more address space than the limit leaves; tests/cpp/test_storage_hand_over.cpp "
                           "fails the copy there instead")
@pytest.mark.parametrize("case", sorted(SHORT_OF_MEMORY_CASES))
def test_memory_running_out_ends_the_run_naming_whose_it_was(tmp_path, case):
    mode, room, raised, said, kept = SHORT_OF_MEMORY_CASES[case]
    # Written here: the child's heap holds no room freed by the writing, only what the run takes.
    write_short_of_memory_recording(str(tmp_path / "in.bin"), mode)
    child = subprocess.run([sys.executable, "-c", SHORT_OF_MEMORY, str(tmp_path), mode, str(room)],
                           capture_output=True, text=True, timeout=120, env=child_env())
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    assert result["raised"] == raised, result
    found = re.fullmatch(said.replace("{folder}", re.escape(str(tmp_path))), result["said"] or "")
    assert found, result["said"]
    if found.groups():
        assert abs(int(found.group(1)) - (32 << 20)) < 1024  # the frame of 32 MiB
    assert result["handed"] == []  # the run ended before the source's other child
    assert result["kept"] == kept  # what the arrays kept read is their frame's, never freed under them

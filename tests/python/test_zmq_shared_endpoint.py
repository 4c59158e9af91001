"""zmqSource with PubParamPullEP equal to StreamEP: one pyzmq peer sends frames and parameter sets,
written by the `flatbuffers` package, and the frames of each of the project's own writers, on one
endpoint. Each message is a frame or a set by its bytes alone, also when the writer leaves defaults
out (a set's sections and semantic sit where a frame's sequence number and timestamp do)."""
import json
import os
import struct
import subprocess
import sys

import numpy
import pytest

zmq = pytest.importorskip("zmq")
flatbuffers = pytest.importorskip("flatbuffers")

from flatbuffers_frames import signal_frame
from flow_kit import FLOWS, RESTORE_SIGINT, child_env, rest_of_output
from frame_kit import fnv1a32

SHARED_FLOW = os.path.join(FLOWS, "zmq", "shared.xml")
WRITERS_FLOW = os.path.join(FLOWS, "zmq", "writers.xml")
COUNT_FLOW = os.path.join(FLOWS, "zmq", "count.xml")
HANDSHAKE = getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED)
TIMEOUT_MS = 600_000  # guards against a hang only: a slow machine never reaches it
SIGNAL, ARRAY = 0x51, 0xA1

# Runs the flow; the tap collects (sequence number, timestamp, values of SIGNAL/ARRAY or None) of
# every frame, printed as the last line (JSON). The flow's SetLog node prints its lines meanwhile.
RUN = RESTORE_SIGINT + r"""
import json, sys
import numpy
import PyCorvane
frames = []
def tap(node_id, frame):
    try:
        values = numpy.asarray(frame[%d][%d]).tolist()
    except KeyError:
        values = None
    frames.append([frame.sequence_number, frame.timestamp, values])
    return True
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
flow.set_output_tap(tap)
flow.run()
print("TAPPED " + json.dumps(frames), flush=True)
""" % (SIGNAL, ARRAY)


# Runs the flow of argv[1] with the vars of argv[2].
SEND = RESTORE_SIGINT + r"""
import sys
import PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
flow.run()
"""

def frame(sequence=0, timestamp=0, values=None):
    """A size-prefixed SignalFrame; each field left out when it holds its default, as the package
    does. `values`: one Int32 array SIGNAL/ARRAY."""
    b = flatbuffers.Builder(0)
    signals = None
    if values is not None:
        data = b.CreateNumpyVector(numpy.asarray(values, dtype="<i4"))
        b.StartObject(5)  # VariantArray: type Int32 (2), data_int32 (slot 4)
        b.PrependUint16Slot(0, 2, 0)
        b.PrependUOffsetTRelativeSlot(4, data, 0)
        variant = b.EndObject()
        array = keyed(b, ARRAY, variant)
        signal = keyed(b, SIGNAL, offsets(b, [array]))
        signals = offsets(b, [signal])
    b.StartObject(5)
    b.PrependUint32Slot(0, sequence, 0)
    b.PrependUint64Slot(1, timestamp, 0)
    if signals is not None:
        b.PrependUOffsetTRelativeSlot(4, signals, 0)
    b.FinishSizePrefixed(b.EndObject())
    return bytes(b.Output())


def keyed(b, key, child):
    b.StartObject(2)
    b.PrependUint32Slot(0, key, 0)
    b.PrependUOffsetTRelativeSlot(1, child, 0)
    return b.EndObject()


def offsets(b, items):
    b.StartVector(4, len(items), 4)
    for item in reversed(items):
        b.PrependUOffsetTRelative(item)
    return b.EndVector()


def parameter_set(sections, semantic=0, with_sections=True):
    """A size-prefixed ParameterSet of `sections` [(name, V or None)] in the order given (a section
    with V holds {V: Int32 [V]}); without `with_sections` the table stores no sections field."""
    b = flatbuffers.Builder(0)
    written = []
    for name, value in sections:
        parameters = []
        if value is not None:
            data = b.CreateNumpyVector(numpy.asarray([value], dtype="<i4"))
            b.StartObject(5)
            b.PrependUint16Slot(0, 2, 0)
            b.PrependUOffsetTRelativeSlot(4, data, 0)
            parameters.append(keyed(b, fnv1a32("V"), b.EndObject()))
        written.append(keyed(b, fnv1a32(name), offsets(b, parameters)))
    array = offsets(b, written) if with_sections else None
    b.StartObject(2)
    if array is not None:
        b.PrependUOffsetTRelativeSlot(0, array, 0)
    b.PrependUint32Slot(1, semantic, 0)
    b.FinishSizePrefixed(b.EndObject())
    return bytes(b.Output())


def test_one_endpoint_takes_every_frame_once_and_every_set_and_refuses_the_set_out_of_order(tmp_path):
    stream = "ipc://" + str(tmp_path / "stream")
    # "mark" sorts after "zzz" by id, so [zzz, mark] is in order and [mark, zzz] is not.
    assert fnv1a32("zzz") < fnv1a32("mark")
    unsorted = parameter_set([("mark", 99), ("zzz", None)])
    messages = [  # (message, what the flow shows of it)
        (frame(0, 1000), "FRAME 0"),  # sequence number 0 left out: only a timestamp
        (parameter_set([("zzz", None), ("mark", 1)]), "SET 1"),
        (frame(4, 1004), "FRAME 4"),
        (unsorted, None),  # refused
        (frame(8, 1008), "FRAME 8"),
        (parameter_set([]), "SET -"),  # an empty sections vector
        (frame(12), "FRAME 12"),  # no timestamp either
        (parameter_set([], semantic=7, with_sections=False), "SET -"),  # no sections field
        (frame(5, 1005, [5, 6, 7]), "FRAME 5"),
        (parameter_set([("mark", 2)], semantic=3), "SET 2"),
        (frame(107, 1107), "FRAME 107"),
        (frame(), "FRAME 0"),  # no field at all: taken as a frame
    ]
    child = subprocess.Popen([sys.executable, "-c", RUN, SHARED_FLOW, "stream=%s" % stream],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    context = zmq.Context()
    try:
        push = context.socket(zmq.PUSH)
        monitor = push.get_monitor_socket(getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED))
        push.bind(stream)
        assert monitor.poll(TIMEOUT_MS, zmq.POLLIN), "the source never connected"
        push.disable_monitor()
        monitor.close(linger=0)
        for message, _ in messages:
            push.send(message)
        push.send(b"")  # the end of data
        out, err = rest_of_output(child, 120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        context.destroy(linger=0)
    assert (child.returncode, err) == (0, ""), (out, err)
    lines = out.splitlines()
    shown = [line for line in lines if line.startswith(("SET ", "FRAME "))]
    assert shown == [what for _, what in messages if what is not None], out
    tapped = json.loads([line for line in lines if line.startswith("TAPPED ")][-1][len("TAPPED "):])
    assert tapped == [[0, 1000, None], [4, 1004, None], [8, 1008, None], [12, 0, None], [5, 1005, [5, 6, 7]],
                      [107, 1107, None], [0, 0, None]]
    refusal = ("ZMQSource::Process dropped a parameter message: a message of %d bytes is no valid parameter set: "
               "section 0x%08X follows section 0x%08X (sections must ascend by id)"
               % (len(unsorted), fnv1a32("zzz"), fnv1a32("mark")))
    assert refusal in out, out


def vtable_reused(sequence):
    """A frame of a sequence number alone whose root reuses the vtable of a table written before it
    (so that the vtable lies behind the frame's table), as the package writes it."""
    b = flatbuffers.Builder(0)
    b.StartObject(2)
    b.PrependUint32Slot(0, 0x51, 0)
    b.EndObject()
    b.Prep(4, 0)  # the next table starts 4-aligned: same size, same vtable
    b.StartObject(5)
    b.PrependUint32Slot(0, sequence, 0)
    b.FinishSizePrefixed(b.EndObject())
    written = bytes(b.Output())
    table = 4 + struct.unpack_from("<I", written, 4)[0]
    assert struct.unpack_from("<i", written, table)[0] < 0  # the vtable behind the table
    return written


def records(recording):
    """The size-prefixed frames of a recording, each with its size prefix (as a zmqSink sends it)."""
    found, at = [], 0
    while at < len(recording):
        end = at + 4 + struct.unpack_from("<I", recording, at)[0]
        found.append(recording[at:end])
        at = end
    assert at == len(recording)
    return found


def test_every_frame_the_project_writes_is_a_frame_on_one_endpoint(tmp_path):
    """Frames of a sequence number alone (1 .. 40), the kind a set could be taken for, from each of
    the project's writers: a Python-class node writing them from dicts, a recording of those that a
    Python-class node passes on as replayed, a source stamping them with the local time (in place,
    or in a root of its own where they store no timestamp), a target's frame stored behind a size
    prefix as it came or laid out again; and frames of the package whose vtable lies behind their
    table. All are frames on an endpoint for both."""
    import _corvane_testing as testing
    import PyCorvane

    frames = range(1, 41)
    recording = tmp_path / "count.bin"
    flow = PyCorvane.Flow()
    flow.load(COUNT_FLOW, vars="out=%s" % recording)
    flow.run()

    endpoint = {name: "ipc://" + str(tmp_path / name) for name in ("feed", "stream")}
    files = {name: tmp_path / (name + ".bin") for name in ("own", "replayed", "stamped")}
    variables = "feed={} recording={}".format(endpoint["feed"], recording)
    variables += "".join(" {}={}".format(name, path) for name, path in files.items())
    sender = subprocess.Popen([sys.executable, "-c", SEND, WRITERS_FLOW, variables], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=child_env())
    receiver = None
    context = zmq.Context()
    try:
        # What each writer writes, as its fileSink records it: a zmqSink sends the same bytes, and a
        # recording keeps them all however long the reader takes to connect. The feed's sends wait
        # for the source to connect (a guard against a hang only).
        feed = context.socket(zmq.PUSH)
        feed.setsockopt(zmq.SNDTIMEO, TIMEOUT_MS)
        feed.bind(endpoint["feed"])
        for k in frames:  # stamped in a root of its own (no timestamp stored) and in place
            feed.send(frame(k, 0 if k % 2 else 1000 + k))
        feed.send(b"")
        out, err = rest_of_output(sender, TIMEOUT_MS // 1000)
        assert (sender.returncode, err) == (0, ""), out
        written = {name: records(path.read_bytes()) for name, path in files.items()}
        assert all(len(messages) == len(frames) for messages in written.values()), written
        # A target's frames: laid out for a size prefix (stored as they came), and finished without
        # one, their timestamp 8-aligned from their first byte (laid out again behind a size and a
        # root offset of their own).
        written["stored as it came"] = [testing.stored_frame(frame(k)[4:]) for k in frames]
        written["laid out again"] = [testing.stored_frame(signal_frame(k, 2000 + k)) for k in frames]
        assert all(len(message) == len(signal_frame(k, 2000 + k)) + 8
                   for k, message in zip(frames, written["laid out again"]))
        written["the package, a vtable reused"] = [vtable_reused(k) for k in frames]

        # Read on one endpoint for both.
        receiver = subprocess.Popen([sys.executable, "-c", RUN, SHARED_FLOW, "stream=%s" % endpoint["stream"]],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
        push = context.socket(zmq.PUSH)
        push.setsockopt(zmq.SNDTIMEO, TIMEOUT_MS)
        monitor = push.get_monitor_socket(HANDSHAKE)
        push.bind(endpoint["stream"])
        assert monitor.poll(TIMEOUT_MS, zmq.POLLIN), "the source never connected"
        push.disable_monitor()
        monitor.close(linger=0)
        for name in sorted(written):
            for message in written[name]:
                push.send(message)
        push.send(b"")
        out, err = rest_of_output(receiver, 120)
    finally:
        for child in (sender, receiver):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
        context.destroy(linger=0)
    assert (receiver.returncode, err) == (0, ""), out
    assert "dropped" not in out and "SET " not in out, out
    tapped = json.loads([line for line in out.splitlines() if line.startswith("TAPPED ")][-1][len("TAPPED "):])
    assert [sequence for sequence, _, _ in tapped] == list(frames) * len(written), sorted(written)
    stamps = [stamp for sequence, stamp, _ in tapped[40 * sorted(written).index("stamped"):][:40]]
    assert all(stamp > 1_600_000_000_000 for stamp in stamps), stamps

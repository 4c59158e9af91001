"""zmqSource with PubParamPullEP equal to StreamEP: one pyzmq peer sends frames and parameter sets,
written by the `flatbuffers` package, on one endpoint. Each message is a frame or a set by its bytes
alone, also when the writer leaves defaults out (a set's sections and semantic sit where a frame's
sequence number and timestamp do)."""
import json
import os
import subprocess
import sys

import numpy
import pytest

zmq = pytest.importorskip("zmq")
flatbuffers = pytest.importorskip("flatbuffers")

from flow_kit import FLOWS, RESTORE_SIGINT, child_env, rest_of_output
from frame_kit import fnv1a32

SHARED_FLOW = os.path.join(FLOWS, "zmq", "shared.xml")
TIMEOUT_MS = 60_000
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

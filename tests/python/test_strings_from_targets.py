"""String arrays as a target may send them: any bytes. A replayed recording whose frames were written
by the `flatbuffers` package (a writer that shares nothing with ours) reaches the tap whole, each
string that is not UTF-8 as bytes, and the run goes on to its last frame."""
import os

import flatbuffers

import PyCorvane
from frame_kit import STRING, fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
REPLAY_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "recordings_replay", "replay.xml")
SIGNAL, ARRAY = 0x5AF51478, 0x781AC48B


def string_frame(sequence, texts, shape):
    """A size-prefixed SignalFrame with one String array of `texts` (bytes, stored as they are)."""
    builder = flatbuffers.Builder(256)
    offsets = [builder.CreateString(text) for text in texts]
    builder.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    data = builder.EndVector()
    builder.StartVector(2, len(shape), 2)
    for extent in reversed(shape):
        builder.PrependUint16(extent)
    shape_at = builder.EndVector()
    builder.StartObject(STRING + 3)  # VariantArray: type, shape, the data vector of the type
    builder.PrependUint16Slot(0, STRING, 0)
    builder.PrependUOffsetTRelativeSlot(1, shape_at, 0)
    builder.PrependUOffsetTRelativeSlot(STRING + 2, data, 0)
    array = builder.EndObject()
    builder.StartObject(2)  # SignalArray
    builder.PrependUint32Slot(0, ARRAY, 0)
    builder.PrependUOffsetTRelativeSlot(1, array, 0)
    signal_array = builder.EndObject()
    builder.StartVector(4, 1, 4)
    builder.PrependUOffsetTRelative(signal_array)
    arrays = builder.EndVector()
    builder.StartObject(2)  # Signal
    builder.PrependUint32Slot(0, SIGNAL, 0)
    builder.PrependUOffsetTRelativeSlot(1, arrays, 0)
    signal = builder.EndObject()
    builder.StartVector(4, 1, 4)
    builder.PrependUOffsetTRelative(signal)
    signals = builder.EndVector()
    builder.StartObject(5)  # SignalFrame
    builder.PrependUint32Slot(0, sequence, 0)
    builder.PrependUint64Slot(1, 1000 + sequence, 0)
    builder.PrependUOffsetTRelativeSlot(4, signals, 0)
    builder.FinishSizePrefixed(builder.EndObject())
    return bytes(builder.Output())


# (texts as sent, shape, what the tap gets)
FRAMES = [
    ([b"before"], [1], ["before"]),
    ([b"\xff\xfe", b"ok"], [2], [b"\xff\xfe", "ok"]),
    ([b"caf\xe9"], [], b"caf\xe9"),                                 # Latin-1, not UTF-8
    ([b"\xc3", "\u00e9t\u00e9".encode(), b"\xed\xa0\x80", b"x\x00\xfe"], [2, 2],  # cut, valid, surrogate, zero
     [[b"\xc3", "\u00e9t\u00e9"], [b"\xed\xa0\x80", b"x\x00\xfe"]]),
    ([b"after"], [1], ["after"]),
]


def test_strings_that_are_not_utf8_reach_the_tap_as_bytes_and_the_run_goes_on(tmp_path):
    recording = tmp_path / "strings.bin"
    recording.write_bytes(b"".join(string_frame(i, texts, shape) for i, (texts, shape, _) in enumerate(FRAMES)))
    tapped = []

    def tap(node_id, frame):
        assert node_id == fnv1a32("fileSource.src")
        tapped.append((frame.sequence_number, frame.signals[SIGNAL].arrays[ARRAY].array))
        return True

    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=signalframe" % recording)
    flow.set_output_tap(tap)
    assert flow.run() is None
    assert tapped == [(i, expected) for i, (_, _, expected) in enumerate(FRAMES)]

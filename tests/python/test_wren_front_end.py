"""The multi-channel front end run from XML through PyCorvane: replayed RF recordings downconverted
against a numpy/scipy reference, and raw device buffers wrapped back into frames."""
import importlib.util
import os
import struct
import subprocess
import sys

import numpy

import PyCorvane
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
FLOWS = os.path.join(HERE, "..", "data", "flows", "integration", "wren_front_end")

WREN = 0x5DF51931
RF = 0x3E8DB7E1
BBIQ = 0x781AC48B
TX_MASK = 0x430CD721
RX_MASK = 0x17F316EF
CALIBRATION = 0x1DA26946
TAPS = [0.05, 0.12, 0.2, 0.26, 0.2, 0.12, 0.05]  # as in params/downconverter.par
FLOAT, UINT32 = 3, 1


def load_writer():
    path = os.path.join(HERE, "..", "data", "recordings", "make_recordings.py")
    desc = importlib.util.spec_from_file_location("make_recordings", path)
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


def byte_vector(fb, payload):
    """A [ubyte] whose data starts 8-aligned, as a nested flatbuffer needs."""
    fb.align(4)
    while (len(fb.b) + 4) % 8:
        fb.b.extend(b"\0\0\0\0")
    at = len(fb.b)
    fb.b.extend(struct.pack("<I", len(payload)) + payload)
    return at


def calibration_set(re, im):
    """A size-prefixed ParameterSet with section 0x1DA26946 holding the two Float arrays."""
    fb = WRITER.Flatbuffer()
    root, r = fb.table([(0, "off", None), (1, "I", 0)])
    sections, sslots = fb.offset_vector(1)
    fb.point(r[0], sections)
    section, s = fb.table([(0, "I", CALIBRATION), (1, "off", None)])
    fb.point(sslots[0], section)
    keyed = sorted([(fnv1a32("AmpPhase_Calib_Re"), re), (fnv1a32("AmpPhase_Calib_Im"), im)])
    parameters, pslots = fb.offset_vector(len(keyed))
    fb.point(s[1], parameters)
    for slot, (key, values) in zip(pslots, keyed):
        parameter, p = fb.table([(0, "I", key), (1, "off", None)])
        fb.point(slot, parameter)
        varray, va = fb.table([(0, "H", FLOAT), (1, "off", None), (5, "off", None)])
        fb.point(p[1], varray)
        fb.point(va[1], fb.vector("H", [len(values)]))
        fb.point(va[5], fb.vector("f", values))
    return fb.finish(root)


def rf_frame(i, rf, tx_mask, rx_mask, state_changes=None):
    """Frame i with RF Float [channels, samples] and the mask words; arrays ascending by id."""
    fb = WRITER.Flatbuffer()
    fields = [(0, "I", i), (1, "Q", 1000 + 10 * i), (4, "off", None)]
    if state_changes is not None:
        fields.insert(2, (3, "off", None))
    frame, f = fb.table(fields)
    signals, slots = fb.offset_vector(1)
    fb.point(f[4], signals)
    signal, s = fb.table([(0, "I", WREN), (1, "off", None)])
    fb.point(slots[0], signal)
    arrays, aslots = fb.offset_vector(3)
    fb.point(s[1], arrays)
    contents = [(RX_MASK, UINT32, 3, [rx_mask], [1]), (RF, FLOAT, 5, rf.ravel(), list(rf.shape)),
                (TX_MASK, UINT32, 3, [tx_mask], [1])]
    for slot, (array_id, type_, data_slot, values, shape) in zip(aslots, contents):
        sarray, sa = fb.table([(0, "I", array_id), (1, "off", None)])
        fb.point(slot, sarray)
        varray, va = fb.table([(0, "H", type_), (1, "off", None), (data_slot, "off", None)])
        fb.point(sa[1], varray)
        fb.point(va[1], fb.vector("H", shape))
        fb.point(va[data_slot], fb.vector("f" if type_ == FLOAT else "I", values))
    if state_changes is not None:
        fb.point(f[3], byte_vector(fb, state_changes))
    return fb.finish(frame)


class Taps:
    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        arrays = frame.signals[WREN].arrays
        self.frames.append({"sequence_number": frame.sequence_number,
                            "arrays": {a: numpy.array(arrays[a].array) for a in arrays}})
        return True


def run(flow_file, **variables):
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FLOWS, flow_file), vars=" ".join("%s=%s" % item for item in variables.items()))
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps.frames


# The scipy reference runs in a child interpreter: scipy keeps what its extension modules make at
# import, which a sanitizer run would count against this process.
REFERENCE_SCRIPT = """
import sys
import numpy
import scipy.signal
given = numpy.load(sys.argv[1])
rf, factors, taps = given["rf"], given["factors"], given["taps"]
n = numpy.arange(rf.shape[-1])
out = numpy.empty((rf.shape[0], rf.shape[1], 2, rf.shape[2]))
for f in range(rf.shape[0]):
    for c in range(rf.shape[1]):
        mixed = rf[f, c].astype(numpy.float64) * (1j ** n)  # x[n] j^n
        i = scipy.signal.lfilter(taps, [1.0], mixed.real)  # from zero state
        q = scipy.signal.lfilter(taps, [1.0], mixed.imag)
        z = (i + 1j * q) * factors[f, c]
        out[f, c] = numpy.stack([z.real, z.imag])
numpy.save(sys.argv[2], out)
"""


def downconvert(tmp_path, rf, factors):
    """[frames, K, 2, N]: per row the mixed samples filtered and times the row's complex factor."""
    given, result = tmp_path / "given.npz", tmp_path / "reference.npy"
    numpy.savez(given, rf=numpy.asarray(rf), factors=numpy.asarray(factors), taps=numpy.asarray(TAPS))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([sys.executable, "-c", REFERENCE_SCRIPT, str(given), str(result)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return numpy.load(result)


def test_downconverted_frames_match_the_numpy_reference(tmp_path):
    rng = numpy.random.default_rng(29)
    re = [1.0, 0.8, -0.5, 0.25]
    im = [0.0, 0.6, 0.9, -1.5]
    frames = [rng.standard_normal((2, 512)).astype(numpy.float32) for _ in range(4)]
    masks = [(1, 3), (2, 3), (1, 3), (2, 3)]  # TxRx set 0
    records = [rf_frame(k, frames[k], tx, rx, calibration_set(re, im) if k == 0 else None)
               for k, (tx, rx) in enumerate(masks)]
    path = tmp_path / "rf.bin"
    path.write_bytes(b"".join(records))

    tapped = run("downconverter.xml", recording=str(path))
    assert [f["sequence_number"] for f in tapped] == [0, 1, 2, 3]
    # The factor of (transmitter t, channel c) is entry t K + c of the calibration values.
    factors = [[complex(re[(1 if tx & 2 else 0) * 2 + c], im[(1 if tx & 2 else 0) * 2 + c]) for c in range(2)]
               for tx, _ in masks]
    want = downconvert(tmp_path, frames, factors)
    for k, (tx, rx) in enumerate(masks):
        got = tapped[k]["arrays"][BBIQ]
        assert got.dtype == numpy.float32 and got.shape == (2, 2, 512)
        numpy.testing.assert_allclose(got, want[k], rtol=1e-5, atol=1e-5, err_msg=str(k))
        assert tapped[k]["arrays"][TX_MASK].tolist() == [tx]
        assert tapped[k]["arrays"][RX_MASK].tolist() == [rx]


def test_raw_buffers_are_wrapped_back_into_the_recorded_frames(tmp_path):
    rng = numpy.random.default_rng(5)
    bits = [rng.integers(0, 2**32, 1024, dtype=numpy.uint32) for _ in range(2)]
    # Keep the bit patterns finite: NaN payloads would not compare equal.
    bits = [b & numpy.uint32(0xBFFFFFFF) for b in bits]
    masks = [(1, 3), (2, 1)]
    path = tmp_path / "wren.bin"
    path.write_bytes(b"".join(WRITER.wren_frame(k, bits[k], *masks[k]) for k in range(2)))

    tapped = run("raw_buffer.xml", recording=str(path))
    assert [f["sequence_number"] for f in tapped] == [0, 1]
    for k, (tx, rx) in enumerate(masks):
        rf = tapped[k]["arrays"][RF]
        assert rf.shape == (1, 1024)
        assert rf.view(numpy.uint32).ravel().tolist() == bits[k].tolist()
        assert tapped[k]["arrays"][TX_MASK].tolist() == [tx]
        assert tapped[k]["arrays"][RX_MASK].tolist() == [rx]

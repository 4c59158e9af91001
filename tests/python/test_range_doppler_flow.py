"""A replayed recording through in-place static removal, the slow-time buffer and the range-Doppler
node, run from XML through PyCorvane, against the numpy reference of the same chain."""
import importlib.util
import os

import numpy
import pytest

import PyCorvane
import range_doppler_reference as ref
from flow_kit import run_child
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
FLOWS = os.path.join(HERE, "..", "data", "flows", "integration", "range_doppler")
FLOW = os.path.join(FLOWS, "flow.xml")
RD_ID = fnv1a32("rangeDoppler_64.rd")

RANGEDOPPLER = 0xC48F65B2
RANGEBIN = 0x760084CC
RD_POWER = 0x28C9CB78
RD_COMPLEX = 0x6A85119F
NODE_ID = 0x070C2575
POWER_MAP = 0x1AD20433
COMPLEX_MAP = 0x787CD8E4
RANGE_SECTION = 0x5287C15A

BINS, FRAMES, FPS = 20, 256, 64.0
TONE_BIN, TONE_HZ = 7, 3.0


def load_writer():
    path = os.path.join(HERE, "..", "data", "recordings", "make_recordings.py")
    desc = importlib.util.spec_from_file_location("make_recordings", path)
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


def scene(seed=21):
    """[frames, 2, bins] float32: static clutter in every bin, noise, and a 3 Hz tone in bin 7."""
    rng = numpy.random.default_rng(seed)
    clutter = (rng.uniform(5, 50, BINS) * numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, BINS)))[None, :]
    t = numpy.arange(FRAMES)[:, None] / FPS
    signal = numpy.repeat(clutter, FRAMES, axis=0)
    signal = signal + 0.01 * (rng.standard_normal((FRAMES, BINS)) + 1j * rng.standard_normal((FRAMES, BINS)))
    signal[:, TONE_BIN] += 2.0 * numpy.exp(2j * numpy.pi * TONE_HZ * t[:, 0])
    return numpy.stack([signal.real, signal.imag], axis=1).astype(numpy.float32)


def write_recording(path, iq):
    path.write_bytes(b"".join(WRITER.baseband(True, r, BINS, iq[r].ravel()) for r in range(len(iq))))


class Taps:
    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        arrays = frame.signals[RANGEDOPPLER].arrays
        state_changes = getattr(frame, "state_changes", None)
        self.frames.append({
            "node": node_id,
            "sequence_number": frame.sequence_number,
            "arrays": {a: numpy.array(arrays[a].array) for a in arrays},
            "range_info": state_changes is not None and RANGE_SECTION in state_changes.array,
        })
        return True


def run(recording, **settings):
    values = dict(recording=recording, smooth=0.9, ramp=16, fps=FPS, frames_in_pd=64, between_updates=8,
                  before_start=0, fft_size=64, window=1, hannbox=0.0, dc_removal="false", normalization=1.0,
                  power="true")
    values.update(settings)
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars=" ".join("%s=%s" % item for item in values.items()))
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps.frames


def reference_maps(iq, smooth=0.9, ramp=16, p=64, u=8, fft_size=64, window=1, power=True, hannbox=0.0):
    filtered = ref.iir_static_removal(iq.reshape(len(iq), -1), smooth, ramp).reshape(iq.shape)
    w = ref.window(window, p, hannbox)
    maps = []
    for end in ref.emission_frames(len(iq), p, u):
        spectra = ref.doppler_rows(ref.slow_time(filtered, end, p), w, fft_size)
        maps.append(ref.power_map(spectra) if power else ref.complex_map(spectra))
    return maps


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    iq = scene()
    path = tmp_path_factory.mktemp("rd") / "scene.bin"
    write_recording(path, iq)
    return iq, str(path)


def test_every_tapped_map_equals_the_numpy_reference(recording):
    iq, path = recording
    frames = run(path)
    maps = [f for f in frames if POWER_MAP in f["arrays"]]
    expected = reference_maps(iq)
    assert len(maps) == len(expected) == 25
    # One row frame per range bin and pass; the last bin's frame carries the map instead.
    assert len(frames) == 25 * BINS
    assert all(f["node"] == RD_ID for f in frames)
    for k, (tapped, want) in enumerate(zip(maps, expected)):
        got = tapped["arrays"][POWER_MAP]
        assert got.dtype == numpy.float32 and got.shape == (BINS, 64), k
        numpy.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6 * want.max(), err_msg=str(k))
        row, column = numpy.unravel_index(numpy.argmax(got), got.shape)
        assert (row, column) == (TONE_BIN, 32 + 3), k  # 3 Hz at FPS 64 with 64 bins: bin 3
        assert tapped["arrays"][NODE_ID].tolist() == [RD_ID]
        assert tapped["arrays"][RANGEBIN].tolist() == [BINS - 1]
    # The input frame of map k is record 64 + 8k - 1, whose counter is 7 + its index.
    assert [m["sequence_number"] for m in maps] == [7 + 63 + 8 * k for k in range(25)]


def test_rows_are_the_unshifted_spectra_and_range_information_comes_once(recording):
    iq, path = recording
    frames = run(path)
    expected = reference_maps(iq)[0]
    for b in range(BINS):
        row = frames[b]["arrays"][RD_POWER]
        assert row.shape == (1, 64)
        assert frames[b]["arrays"][RANGEBIN].tolist() == [b]
        numpy.testing.assert_allclose(numpy.fft.fftshift(row[0]), expected[b], rtol=1e-4, atol=1e-6 * expected.max())
    with_range = [i for i, f in enumerate(frames) if f["range_info"]]
    assert with_range == [0, BINS - 1]  # the first row frame and the first map frame


def test_complex_maps_with_a_hann_box_window(recording):
    iq, path = recording
    frames = run(path, power="false", window=2, hannbox=25.0)
    maps = [f["arrays"][COMPLEX_MAP] for f in frames if COMPLEX_MAP in f["arrays"]]
    expected = reference_maps(iq, window=2, power=False, hannbox=25.0)
    assert len(maps) == 25
    for k, (got, want) in enumerate(zip(maps, expected)):
        assert got.shape == (BINS, 128)
        scale = numpy.abs(want).max()
        numpy.testing.assert_allclose(got, want, rtol=1e-4, atol=2e-6 * scale, err_msg=str(k))
    assert frames[0]["arrays"][RD_COMPLEX].shape == (1, 128)


def test_in_place_static_removal_needs_process_inplace(recording):
    _, path = recording
    child = run_child("import PyCorvane\n"
                      "try:\n"
                      "    PyCorvane.Flow().run(%r, vars=%r)\n"
                      "except PyCorvane.RunError as error:\n"
                      "    print('raised', repr(str(error)), flush=True)\n"
                      % (os.path.join(FLOWS, "not-in-place.xml"), "recording=" + path))
    assert child.returncode == 0, child.stderr
    line = ("Configuration error: StaticRemovalInplace_IIR node %d (StaticRemovalInplace_IIR.static) in BuildUp: "
            "StaticRemovalInplace_IIR processInplace=true not set in flow " % fnv1a32("StaticRemovalInplace_IIR.static"))
    assert child.stderr == line + "\n"
    assert "raised %r" % line in child.stdout

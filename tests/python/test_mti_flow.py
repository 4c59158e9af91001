"""MTI clutter removal from XML through PyCorvane: the two-pulse canceller in place on replayed
frames, the slow-time buffer, the range-Doppler node, and the post-scaling node that divides the
canceller's Doppler response back out. On a scene of static clutter and tones on the FFT grid, the
tapped maps equal the numpy power of the tones alone (the clutter cancelled), outside the capped
bins around zero Doppler."""
import os

import numpy

import PyCorvane
import range_doppler_reference as ref
from frame_kit import fnv1a32
from test_range_doppler_flow import BINS, FPS, RANGEDOPPLER, POWER_MAP, write_recording

HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "range_doppler", "mti.xml")
SCALE_ID = fnv1a32("mtiPostScaling_64.scale")
FRAMES = 192
TONES = [(7, 3.0, 2.0), (12, -10.0, 0.5)]  # (range bin, Hz, amplitude): FFT bins 3 and -10
CAPPED_COLUMNS = [31, 32, 33]  # bins 63, 0 and 1 after the shift


def scene():
    rng = numpy.random.default_rng(5)
    t = numpy.arange(FRAMES) / FPS
    clutter = rng.uniform(5, 50, BINS) * numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, BINS))
    tones = numpy.zeros((FRAMES, BINS), dtype=complex)
    for b, hz, amplitude in TONES:
        tones[:, b] += amplitude * numpy.exp(2j * numpy.pi * hz * t)
    signal = clutter[None, :] + tones
    pack = lambda s: numpy.stack([s.real, s.imag], axis=1).astype(numpy.float32)  # noqa: E731
    return pack(signal), pack(tones)


def test_post_scaling_restores_the_power_the_canceller_weighted(tmp_path):
    iq, tones = scene()
    path = tmp_path / "scene.bin"
    write_recording(path, iq)
    values = dict(recording=path, smooth=0.9, ramp=16, fps=FPS, frames_in_pd=64, between_updates=8,
                  before_start=0, fft_size=64, window=0, hannbox=0.0, dc_removal="false", normalization=1.0,
                  power="true")
    flow = PyCorvane.Flow()
    flow.load(FLOW, vars=" ".join("%s=%s" % item for item in values.items()))
    maps = []

    def tap(node_id, frame):
        assert node_id == SCALE_ID
        arrays = frame.signals[RANGEDOPPLER].arrays
        if POWER_MAP in arrays:
            maps.append(numpy.array(arrays[POWER_MAP].array))
        return True

    flow.set_output_tap(tap)
    assert flow.run() is None

    ends = list(ref.emission_frames(FRAMES, 64, 8))
    assert len(maps) == len(ends) > 2
    w = ref.window(0, 64)
    keep = [c for c in range(64) if c not in CAPPED_COLUMNS]
    # The first map's window starts with the canceller's first frame (no previous frame to subtract).
    for k, (got, end) in enumerate(zip(maps[1:], ends[1:]), start=1):
        want = ref.power_map(ref.doppler_rows(ref.slow_time(tones, end, 64), w, 64))
        numpy.testing.assert_allclose(got[:, keep], want[:, keep], rtol=1e-3, atol=1e-3 * want.max(),
                                      err_msg="map %d" % k)
        assert numpy.unravel_index(numpy.argmax(got[:, keep]), (BINS, len(keep))) == (7, keep.index(32 + 3))

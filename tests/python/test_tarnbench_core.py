"""TarnBench's core against independent references: the host detector of the presence core, run
against TarnSim on recorded frames, against the Trevi detector's Python model
(trevi_reference.py); the Doppler window bins against a float32 model of their edge rules; and the
blob readers on the hand-laid test blobs against the same blobs decoded and laid out anew by flatc
from a schema of the blob's field numbering (tests/data/tarnbench)."""
import json
import math
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import _tarnbench_testing as tarnbench
import trevi_reference as reference

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "tarnbench"


def data(name):
    return (DATA / name).read_bytes()


def test_outside_state_2_the_host_detector_gives_the_reference_models_triples():
    frames = data("frames.bin")
    sensor = tarnbench.Sensor(data("config_v004.bin"), frames)
    assert sensor.activate(), sensor.log()
    assert sensor.calibrate(), sensor.log()
    settings = sensor.detector_settings()
    assert settings["detectorType"] == [1, 1]  # time domain: no transform kernels involved
    model = reference.Detector(settings, kernels={})
    state_before, last_bins, compared = 0, [0, 0], 0
    for _ in range(60):
        assert sensor.frame(), sensor.log()
        (entry,) = sensor.take()
        if state_before == 2:
            break  # the controller detects in state 2
        record = frames[320 * (entry["frame_counter"] - 1):][:320]
        x = np.frombuffer(record, dtype="<i2", count=4 * 18, offset=172).reshape(18, 4)[:, :2]
        expected = model.step(x, state_before)["detections"]
        # The core reports an undetected class with its last detected bin and value 0.
        triples = []
        for k in range(2):
            flag, bin_, value = (int(v) for v in expected[k])
            if flag:
                last_bins[k] = bin_
            triples.append([flag, bin_ if flag else last_bins[k], value if flag else 0])
        assert [list(t) for t in entry["detections"]] == triples, "frame %d" % entry["frame_counter"]
        compared += 1
        state_before = entry["state"]
    assert compared >= 40
    assert any(t[0] for t in triples), "the recorded target was detected"


def doppler_bin(f, n, upper):
    """The edge rules in float32: frequencies in Hz at 4 frames per second."""
    f = np.float32(f)
    g = f + np.float32(4.0) if f < 0 else f
    scaled = g * np.float32(n) / np.float32(4.0)
    b = (math.floor(scaled) if upper else math.ceil(scaled)) % n
    half = n // 2
    if f >= 0 and b == half:
        b = half - 1
    if f < 0 and b == 0:
        b = n - 1
    if upper and b > half:
        b = half
    return b


@pytest.mark.parametrize("n", [16, 64])
def test_doppler_window_edges_become_the_bins_of_the_edge_rules(n):
    edges = [0.0, 0.03, 0.0625, 0.5, 1.0, 1.49, 1.5, 1.99, 2.0, 2.01, 2.5, 3.2, 3.99, -0.01, -0.25, -1.0, -1.99,
             -2.0, -2.5, -3.99, -4.0, -4.5, -6.0, 4.0, 5.0]
    for f in edges:
        for upper in (False, True):
            assert tarnbench.doppler_bin(f, n, upper) == doppler_bin(f, n, upper), (f, n, upper)


WELL_FORMED = ["config_v004.bin", "config_default_set5.bin", "config_ten_thresholds.bin", "config_register_mode0.bin",
               "config_filter.bin", "config_quiet.bin", "config_no_coefficients.bin", "config_four_tail.bin"]


@pytest.mark.skipif(shutil.which("flatc") is None, reason="flatc (the flatbuffers compiler) is not installed")
@pytest.mark.parametrize("name", WELL_FORMED)
def test_flatc_reads_the_hand_laid_blobs_and_its_own_layout_reads_the_same(name, tmp_path):
    schema = DATA / "tarn_configuration.fbs"
    subprocess.run(["flatc", "--json", "--strict-json", "-o", str(tmp_path), str(schema), "--", str(DATA / name)],
                   check=True, capture_output=True, timeout=60)
    decoded = tmp_path / (pathlib.Path(name).stem + ".json")
    fields = json.loads(decoded.read_text())
    assert fields["sensor"]["first_zone_bin"] == 2
    subprocess.run(["flatc", "--binary", "-o", str(tmp_path / "flatc"), str(schema), str(decoded)], check=True,
                   capture_output=True, timeout=60)
    relaid = (tmp_path / "flatc" / (pathlib.Path(name).stem + ".bin")).read_bytes()
    assert relaid[4:8] == b"v004"
    assert relaid != data(name), "flatc lays tables out its own way (back to front, shared field tables)"
    # repr: what a reader left unset (NaN) compares equal too.
    assert repr(tarnbench.read_configuration(relaid)) == repr(tarnbench.read_configuration(data(name)))

"""The example flows under examples/ run as a user runs them, so they cannot rot."""
import json
import os
import subprocess
import sys

import numpy
import pytest

from conftest import interpreter_env

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_record_and_replay_example(tmp_path):
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    out = tmp_path / "radar.bin"
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "record_and_replay", "run.py"), "--frames", "12",
         "--length", "64", "--out", str(out)],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "frames replayed: 12" in result.stdout
    assert "array shape: (2, 64) float32" in result.stdout
    assert "all frames match what was generated" in result.stdout
    # 12 size-prefixed frames, nothing else.
    data = out.read_bytes()
    offset, count = 0, 0
    while offset < len(data):
        offset += 4 + int.from_bytes(data[offset:offset + 4], "little")
        count += 1
    assert (offset, count) == (len(data), 12)


def test_main_road_example_clusters_every_mover_in_every_map_update(tmp_path):
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    out = tmp_path / "clusters.json"
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main_road", "run.py"), "--frames", "192",
                             "--json", str(out)], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "every one of the 5 cluster frames holds a cluster on each mover" in result.stdout

    # Checked here again from the rows themselves: one cluster frame per map once the noise map is
    # valid (1 s of updates every 16 frames, maps from frame 63 on), each with a cluster within one
    # range bin and one Doppler bin of every mover, speeds from Doppler, nothing but finite values.
    data = json.loads(out.read_text())
    frames, scale = data["frames"], 3e8 / (2 * data["carrier_hz"])
    assert [f["sequence"] for f in frames] == [127, 143, 159, 175, 191]
    assert [m["range_m"] for m in data["truth"]] == pytest.approx([1.5, 2.7])
    assert [m["doppler_hz"] for m in data["truth"]] == [5.0, -12.0]
    for frame in frames:
        rows = numpy.array(frame["clusters"], dtype=numpy.float32).reshape(-1, 10)
        detections = numpy.array(frame["detections"], dtype=numpy.float32).reshape(-1, 4)
        assert numpy.isfinite(rows).all() and numpy.isfinite(detections).all(), frame
        for mover in data["truth"]:
            near = (numpy.abs(rows[:, 1] - mover["range_m"]) <= data["bin_length"] * 1.0001) & \
                (numpy.abs(rows[:, 2] - mover["doppler_hz"]) <= data["doppler_bin_hz"] * 1.0001)
            assert near.any(), (frame["sequence"], mover, rows[:, :3])
        numpy.testing.assert_allclose(rows[:, 3], rows[:, 2] * -scale, rtol=1e-5)
        numpy.testing.assert_allclose(rows[:, 6], scale * scale * rows[:, 5], rtol=1e-5)
        assert (rows[:, 7] > rows[:, 8]).all() and (rows[:, 9] >= 1).all()

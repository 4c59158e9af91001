"""The example flows under examples/ run as a user runs them, so they cannot rot."""
import json
import math
import os
import shutil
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


def test_main_road_example_clusters_and_tracks_every_mover(tmp_path):
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    out = tmp_path / "road.json"
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main_road", "run.py"), "--frames", "384",
                             "--json", str(out)], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "each mover has an established track that follows it" in result.stdout

    # Checked here again from the rows themselves: one cluster frame and one tracker frame per map
    # once the noise map is valid (1 s of updates every 16 frames, maps from frame 63 on), the
    # tracker time from the frame counter, a cluster on each mover, nothing but finite values.
    data = json.loads(out.read_text())
    fps, dwell, bin_length = data["fps"], data["dwell"], data["bin_length"]
    sequences = list(range(127, 384, 16))
    assert [f["sequence"] for f in data["frames"]] == sequences
    assert [f["sequence"] for f in data["tracks"]] == sequences
    scale = 3e8 / (2 * data["carrier_hz"])
    # The movers: the scene's ranges at the middle of each map's dwell, Doppler from their speeds.
    movers = data["movers"]
    assert [(m["start_m"], m["speed_mps"]) for m in movers] == [(2.6, 0.4), (2.3, -0.32)]
    for mover in movers:
        assert mover["doppler_hz"] == pytest.approx(-mover["speed_mps"] / scale)

    def truth(mover, sequence):
        return mover["start_m"] + mover["speed_mps"] * (sequence - (dwell - 1) / 2.0) / fps

    for frame, tracked in zip(data["frames"], data["tracks"]):
        rows = numpy.array(frame["clusters"], dtype=numpy.float32).reshape(-1, 10)
        detections = numpy.array(frame["detections"], dtype=numpy.float32).reshape(-1, 4)
        tracks = numpy.array(tracked["rows"], dtype=numpy.float64).reshape(-1, 6)
        assert numpy.isfinite(rows).all() and numpy.isfinite(detections).all(), frame
        assert numpy.isfinite(tracks).all() and math.isfinite(tracked["time"]), tracked
        assert tracked["time"] == pytest.approx(tracked["sequence"] / fps, abs=1e-9)
        # A cluster on every mover: within the range it walks over the map (plus a bin) and one
        # Doppler bin of its speed; speeds from Doppler, power over the noise.
        for mover in movers:
            reach = abs(mover["speed_mps"]) * dwell / fps / 2 + bin_length
            near = (numpy.abs(rows[:, 1] - truth(mover, frame["sequence"])) <= reach * 1.0001) & \
                (numpy.abs(rows[:, 2] - mover["doppler_hz"]) <= data["doppler_bin_hz"] * 1.0001)
            assert near.any(), (frame["sequence"], mover, rows[:, :3])
        numpy.testing.assert_allclose(rows[:, 3], rows[:, 2] * -scale, rtol=1e-5)
        numpy.testing.assert_allclose(rows[:, 6], scale * scale * rows[:, 5], rtol=1e-5)
        assert (rows[:, 7] > rows[:, 8]).all() and (rows[:, 9] >= 1).all()

    # Each mover is followed by one established track: the established track nearest to it in the
    # last tracker frame keeps its id, stays established, within two range bins and 0.1 m/s of the
    # mover and alone on it from its first established frame on, and that frame comes early.
    last = data["tracks"][-1]
    ids = []
    for mover in movers:
        established = [r for r in last["rows"] if r[2] == 2]
        assert established, last
        row = min(established, key=lambda r: abs(r[4] - truth(mover, last["sequence"])))
        track_id = row[0]
        held = [next((r for r in f["rows"] if r[0] == track_id), None) for f in data["tracks"]]
        first = next(k for k, r in enumerate(held) if r is not None and r[2] == 2)
        assert first <= len(held) // 3, (mover, first)
        for frame, r in zip(data["tracks"][first:], held[first:]):
            assert r is not None and r[2] == 2, (mover, frame["sequence"], r)
            assert abs(r[4] - truth(mover, frame["sequence"])) <= 2 * bin_length, (mover, frame["sequence"], r)
            assert abs(r[5] - mover["speed_mps"]) <= 0.1, (mover, frame["sequence"], r)
            # No second established track on the same mover.
            near = [q[0] for q in frame["rows"]
                    if q[2] == 2 and abs(q[4] - truth(mover, frame["sequence"])) <= 2 * bin_length]
            assert near == [track_id], (mover, frame["sequence"], frame["rows"])
        ids.append(track_id)
    assert ids[0] != ids[1]

    # presence3 decides once per tracker frame: absent until the first established track, then
    # present, decided by the established track of smallest id, at its range, moving as it moves.
    decisions = data["presence"]
    assert [d["sequence"] for d in decisions] == sequences
    first = next(k for k, f in enumerate(data["tracks"]) if any(r[2] == 2 for r in f["rows"]))
    assert [d["present"] for d in decisions] == [0] * first + [1] * (len(decisions) - first)
    for decision, tracked in zip(decisions, data["tracks"]):
        if not decision["present"]:
            assert (decision["track"], decision["range_m"], decision["movement"], decision["level"]) == (0, 0.0, 0, 0)
            continue
        row = next(r for r in tracked["rows"] if r[0] == decision["track"])
        assert decision["track"] == min(r[0] for r in tracked["rows"] if r[2] == 2)
        assert decision["range_m"] == pytest.approx(row[4], abs=1e-6) and decision["level"] == 10
        assert decision["movement"] == (1 if row[5] < -0.2 else 2 if row[5] > 0.2 else 0)


def test_presence_example_decides_presence_from_the_main_roads_tracks():
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "presence", "run.py")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "presence rose with the first established track" in result.stdout
    assert "tracker frames: 17, presence decisions: 17" in result.stdout
    # One line per map from frame 127 on, every 16 frames: absent until a track is established, then
    # present with the deciding track's range near a mover.
    lines = [line.split() for line in result.stdout.splitlines() if line[:5].strip().isdigit()]
    assert [int(words[0]) for words in lines] == list(range(127, 384, 16))
    decisions = [words[6] for words in lines]
    first = decisions.index("present")
    assert first > 0 and set(decisions[:first]) == {"absent"} and set(decisions[first:]) == {"present"}
    for words in lines[first:]:
        truth = [float(words[2]), float(words[4])]
        assert min(abs(float(words[7]) - t) for t in truth) <= 0.15, words


def test_trevi_example_follows_the_person_through_the_recorded_loop(tmp_path):
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    out = tmp_path / "trevi.json"
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "trevi", "run.py"), "--dir",
                             str(tmp_path), "--json", str(out)], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    # The two recordings are there, and the states follow the person from the rows themselves:
    # start-up, searching, no presence before frame 20, presence while the person is there (with
    # the machine's M-of-N delays), no presence again at the end.
    assert (tmp_path / "low.bin").stat().st_size > 0 and (tmp_path / "high.bin").stat().st_size > 0
    data = json.loads(out.read_text())
    rows = data["output"]
    assert [r["sequence"] for r in rows] == list(range(1, data["frames"] + 1))
    start, end = data["person"]
    states = [r["state"] for r in rows]
    assert states[0] == 0 and 1 in states[:start] and states[start - 1] == 2
    present = [k for k, s in enumerate(states) if s in (3, 4)]
    assert present and start <= present[0] < start + 10 and end - 1 <= present[-1] < end + 20
    assert all(s in (3, 4) for s in states[present[0]:end])
    assert states[-1] == 2
    assert all(math.isfinite(r["distance_m"]) and math.isfinite(r["confidence"]) for r in rows)
    assert all(r["distance_m"] > 0 for r in rows if r["state"] in (3, 4))


def test_service_source_example_streams_every_frame_of_the_target_copied_out_of_the_checkout(tmp_path):
    # The folder alone, elsewhere, with only the module on the path: it needs nothing of the checkout.
    folder = tmp_path / "service_source"
    shutil.copytree(os.path.join(ROOT, "examples", "service_source"), folder)
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.path.abspath(module_dir)
    result = subprocess.run([sys.executable, str(folder / "run.py"), "--frames", "4"], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "frames received: 4 of 4 sent" in result.stdout
    assert "parameter sets the target received: 1" in result.stdout
    # The peer's frames (target_peer.signal_frame): sequence 41 on, values 100 i + 0.5 k.
    assert "frame 41 at 1000000 ms: array (2, 4), sum %g" % (8 * 4100 + 0.5 * 28) in result.stdout


def test_tracker_example_runs_from_its_folder_alone(tmp_path):
    # Only the module on the path: the scene's Python-class nodes come from the example's folder.
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.path.abspath(module_dir)
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "tracker", "run.py")], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "t =  5.00 s: " in result.stdout and "still" in result.stdout
    assert result.stdout.splitlines()[-1] == "established tracks: 1"

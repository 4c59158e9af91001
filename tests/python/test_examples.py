"""The example flows under examples/ run as a user runs them, so they cannot rot."""
import os
import subprocess
import sys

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


def test_main_road_example_finds_both_movers_in_every_settled_map():
    env = interpreter_env()
    module_dir = os.path.join(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(module_dir), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main_road", "run.py"), "--frames", "192"],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "range-Doppler maps: 9" in result.stdout
    assert "map shape: (48, 64)" in result.stdout
    assert "the 5 maps after settling show both movers where they are" in result.stdout

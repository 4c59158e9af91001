"""A range-Doppler chain replaying a recording of the simulated Tarn chip takes the frame rate and the
carrier from its own [ChipTarn], not from the recording: where the chip section of the recorded
frames gives another value, the first node that reads both says so, once per key, naming the key and
both values (a recording of 40 frames per second at 8.748 GHz, a chain set up for 64 and 7.29 GHz);
a chain set up as the chip ran says nothing."""
import os

from flow_kit import run_child
from frame_kit import fnv1a32
from test_range_info_late_joiner import CHAIN as LATE_JOINER_CHAIN, CHIP, RECORD, REPLAY

# The chain of test_range_info_late_joiner.py, with the chip's settings written by variables.
CHAIN = LATE_JOINER_CHAIN.replace("FPS = 64.0;\n", "FPS = ${fps};\n").replace(
    "PulseWidth = 1.0;\n", "PulseWidth = 1.0;\nEURegion = ${eu};\n")
assert "${fps}" in CHAIN and "${eu}" in CHAIN

# Records 70 frames at 40 per second on code 4, the chip section repeated every 0.25 s (10 frames),
# then replays them with each chain; "REPLAY <name>" before each replay.
SCRIPT = r"""
import os, PyCorvane
os.chdir(os.environ["CHIP_CHECK_DIR"])
count = []
def tap(node_id, frame):
    count.append(1)
    return len(count) < 70
flow = PyCorvane.Flow()
flow.load("record.xml", vars="recording=chip.bin interval=0.25")
flow.set_output_tap(tap)
flow.run()
for name, fps, eu in (("otherwise", "64.0", "true"), ("as recorded", "40.0", "false")):
    print("REPLAY " + name, flush=True)
    flow = PyCorvane.Flow()
    flow.load("replay.xml", vars="recording=chip.bin first=0 fps=%s eu=%s" % (fps, eu))
    flow.set_output_tap(lambda node_id, frame: True)
    flow.run()
"""


def test_a_chain_set_up_for_another_frame_rate_and_carrier_than_the_recording_says_so_once_per_key(tmp_path):
    chip = CHIP.replace("FPS = 64.0;", "FPS = 40.0;").replace("CenterFreq = 3;", "CenterFreq = 4;")
    assert chip != CHIP
    for name, text in (("record.xml", RECORD), ("chip.par", chip), ("replay.xml", REPLAY), ("chain.par", CHAIN)):
        (tmp_path / name).write_text(text)
    child = run_child(SCRIPT, timeout=300, CORVANE_SIM_BRIDGE="tarn-spi:pace=lockstep", CHIP_CHECK_DIR=str(tmp_path))
    assert child.returncode == 0 and "rror" not in child.stderr, child.stdout[-3000:] + child.stderr
    replays = {}
    for part in child.stdout.split("REPLAY ")[1:]:
        name, rest = part.split("\n", 1)
        replays[name] = [line for line in rest.splitlines() if "chip section" in line]
    who = "frameStorageBuffer node %d (frameStorageBuffer.slowtime): the frames' chip section gives ChipTarn." % (
        fnv1a32("frameStorageBuffer.slowtime"))
    assert replays["otherwise"] == [
        who + "FPS 40, the node's parameters 64; the node goes on with 64",
        who + "CenterFreq 4 (8.748 GHz), the node's parameters carrier 7.29 GHz (EURegion true); the node goes on with "
              "carrier 7.29 GHz (EURegion true)"], replays
    assert replays["as recorded"] == [], replays
    assert os.path.getsize(tmp_path / "chip.bin") > 0

"""A receiver that joins a stream late misses the range information, which the source writes into its
first frame: replaying a simulated chip's recording without its first record, the range-Doppler chain
makes no sweep and its first node says once what it waits for; a source that repeats the section
(tarnSource's StateChangeInterval) lets such a receiver start."""
import json
import os

from flow_kit import run_child
from frame_kit import fnv1a32

RECORD = """<graph>
  <processing defaultImpl="CPP">
    <tarnSource_spi.chip tapOutput="true" section="Tarn"><parameters><file>chip.par</file></parameters></tarnSource_spi.chip>
    <fileSink.rec><parameters><file>chip.par</file></parameters></fileSink.rec>
  </processing>
  <connections><tarnSource_spi.chip to="fileSink.rec"/></connections>
</graph>
"""

CHIP = """[Tarn]
Connection = "FT4222";
Interface = "SPI";
Address = 44;
SCLKSpeedHz = 5000000;
SensorModule = "TarnAlto";
NumberFormat = "Float";
StateChangeInterval = ${interval};
[ChipTarn]
CenterFreq = 3;
TXPower = 1;
PRFDivisor = 16;
DACRange = {100, 1900};
FrameArea = {0.5, 1.5};
Iterations = 8;
PulsesPerStep = 10;
DownConversion = 1;
BytesPerCounter = 6;
FPS = 64.0;
[fileSink.rec]
Path = "${recording}";
"""

# The start of the chain of docs/range-doppler.md: a sweep of 64 frames every 16.
REPLAY = """<graph>
  <configuration><parameters><file>chain.par</file></parameters></configuration>
  <processing defaultImpl="CPP">
    <fileSource.replay/>
    <StaticRemovalInplace_IIR.clutter processInplace="true"/>
    <frameStorageBuffer.slowtime subgraphBegin="doppler" section="rd_fast"/>
    <rangeDoppler_64.spectra subgraphEnd="doppler" tapOutput="true" section="rd_fast spectra"/>
  </processing>
  <connections>
    <fileSource.replay to="StaticRemovalInplace_IIR.clutter"/>
    <StaticRemovalInplace_IIR.clutter to="frameStorageBuffer.slowtime"/>
    <frameStorageBuffer.slowtime to="rangeDoppler_64.spectra"/>
  </connections>
</graph>
"""

CHAIN = """[ChipTarn]
FPS = 64.0;
PulseWidth = 1.0;
[rd_fast]
__semantic_rd = 0x21F989B2;
FPSDecim = 1;
NumFramesInPD = 64;
FramesBetweenUpdates = 16;
FramesBeforeStart = 0;
FFTSize = 64;
[fileSource.replay]
Path = "${recording}";
FrameRanges = ${first};
[StaticRemovalInplace_IIR.clutter]
DCEstimationSmoothCoeff = 0.95;
SmoothCoeff_SteadyStateCtr = 16;
[spectra]
FFTwinType = 1;
Convert2Pwr = true;
"""

# Records 112 chip frames twice (the range section on the first frame only, as within 1000 s, and
# again every 0.25 s = 16 frames), then replays each from its first record or from its second; before each
# replay a line "REPLAY <name>", after it "SWEEPS <json>" (the sequence numbers of the tapped rows).
SCRIPT = r"""
import json, os, PyCorvane
os.chdir(os.environ["LATE_JOINER_DIR"])
for recording, interval in (("once.bin", 1000.0), ("repeated.bin", 0.25)):
    count = []
    def tap(node_id, frame):
        count.append(1)
        return len(count) < 112
    flow = PyCorvane.Flow()
    flow.load("record.xml", vars="recording=%s interval=%r" % (recording, interval))
    flow.set_output_tap(tap)
    flow.run()
for name, recording, first in (("whole", "once.bin", 0), ("late", "once.bin", 1), ("repeated", "repeated.bin", 1)):
    print("REPLAY " + name, flush=True)
    sweeps = set()
    def tap(node_id, frame):
        sweeps.add(frame.sequence_number)
        return True
    flow = PyCorvane.Flow()
    flow.load("replay.xml", vars="recording=%s first=%d" % (recording, first))
    flow.set_output_tap(tap)
    flow.run()
    print("SWEEPS " + json.dumps(sorted(sweeps)), flush=True)
"""

NOTICE = ('StaticRemovalInplace_IIR node %d (StaticRemovalInplace_IIR.clutter): waits for the range information '
          '(the state-change section 0x5287C15A "DetectionZone": NumberOfBins, RangeOffset, BinLength) and passes '
          'nothing until a frame brings it. Its source writes it into its first frame: a receiver that joined a '
          'stream late, or a recording replayed without its first record, lacks it until the source repeats it (a '
          'tarnSource every StateChangeInterval; fileSource and multicastSource raw records at each change of the '
          'geometry)' % fnv1a32("StaticRemovalInplace_IIR.clutter"))


def test_a_replay_without_the_first_record_names_the_missing_range_information_once(tmp_path):
    for name, text in (("record.xml", RECORD), ("chip.par", CHIP), ("replay.xml", REPLAY), ("chain.par", CHAIN)):
        (tmp_path / name).write_text(text)
    child = run_child(SCRIPT, timeout=300, CORVANE_SIM_BRIDGE="tarn-spi:pace=lockstep", LATE_JOINER_DIR=str(tmp_path))
    # The simulated bridge lists itself on the standard error stream; nothing else goes there.
    assert child.returncode == 0 and "rror" not in child.stderr, child.stdout[-3000:] + child.stderr
    replays = {}
    for part in child.stdout.split("REPLAY ")[1:]:
        name, rest = part.split("\n", 1)
        sweeps = [json.loads(line[len("SWEEPS "):]) for line in rest.splitlines() if line.startswith("SWEEPS ")]
        replays[name] = {"sweeps": sweeps[0], "notices": rest.splitlines().count(NOTICE)}
    # The whole recording: a sweep at every 16th frame from the 64th on, and not a word.
    assert len(replays["whole"]["sweeps"]) == 3 and replays["whole"]["notices"] == 0, replays
    # Without its first record: nothing, said once.
    assert replays["late"] == {"sweeps": [], "notices": 1}, replays
    # The section repeated every 16 frames: the chain starts at the first repeat, after saying once
    # that it waited.
    assert len(replays["repeated"]["sweeps"]) == 2 and replays["repeated"]["notices"] == 1, replays
    assert os.path.getsize(tmp_path / "repeated.bin") > os.path.getsize(tmp_path / "once.bin")

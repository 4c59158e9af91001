"""Microseconds per frame of the copy-me plug-in's "exampleScale" node (examples/plugin), as built
into one or more plug-in folders, at Float [2, 256] and [2, 4096] frames: a flow of the built-in
"generator" alone (the yardstick) and the same generator feeding "exampleScale", timed over the
same frames; the node's share is the difference, given in microseconds per frame and as a ratio
to the generator's own time per frame.

Each folder is loaded by a child interpreter of its own (the module loads plug-ins at import, from
CORVANE_NODE_PATH); the children take turns, round after round, and each figure is the median of
the rounds. Build the folders as examples/plugin/README.md says (pin the run to one core:
taskset -c 2 ...):

    cmake --install build --component plugin_kit --prefix /tmp/kit
    cmake -S examples/plugin -B /tmp/plugin -DCorvanePluginKit_DIR=/tmp/kit/PyCorvane/PluginKit
    cmake --build /tmp/plugin
    CORVANE_BUILD_DIR=build python3 bench/bench_example_plugin.py documented=/tmp/plugin/Nodes [label=folder]...
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))

FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <generator.g><parameters><file>bench.par</file></parameters></generator.g>
    %s
  </processing>
  <connections>%s</connections>
</graph>
"""
SCALE = '<exampleScale.s><parameters><file>bench.par</file></parameters></exampleScale.s>'
PARAMETERS = """[generator.g]
ArraySemantic = "rf_float32";
NumChannels = 2;
DataLength = ${length};
MaxFrameCount = ${frames};

[exampleScale.s]
Gain = 2.5;
Offset = -0.25;
"""

# Runs in the child: seconds per run of each flow and length, one line of JSON.
CHILD = """
import json, sys, time
import PyCorvane
folder, frames = sys.argv[1], int(sys.argv[2])
times = {}
for length in (256, 4096):
    for name in ("yardstick", "scale"):
        flow = PyCorvane.Flow()
        flow.load(folder + "/" + name + ".xml", vars="length=%d frames=%d" % (length, frames))
        start = time.perf_counter()
        flow.run()
        times["%s %d" % (name, length)] = time.perf_counter() - start
print(json.dumps(times))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folders", nargs="+", help="label=plug-in folder")
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    variants = [entry.split("=", 1) for entry in args.folders]

    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "yardstick.xml"), "w") as f:
            f.write(FLOW % ("", ""))
        with open(os.path.join(work, "scale.xml"), "w") as f:
            f.write(FLOW % (SCALE, '<generator.g to="exampleScale.s"/>'))
        with open(os.path.join(work, "bench.par"), "w") as f:
            f.write(PARAMETERS)
        runs = {label: [] for label, _ in variants}
        for _ in range(args.rounds):
            for label, folder in variants:
                env = dict(os.environ, CORVANE_NODE_PATH=os.path.abspath(folder),
                           PYTHONPATH=os.path.join(os.path.abspath(BUILD_DIR), "python"))
                done = subprocess.run([sys.executable, "-c", CHILD, work, str(args.frames)], env=env,
                                      capture_output=True, text=True, check=True)
                runs[label].append(json.loads(done.stdout.splitlines()[-1]))

    print("exampleScale, us per frame (median of %d rounds of %d frames); ratio = node / generator alone"
          % (args.rounds, args.frames))
    for label, _ in variants:
        figures = []
        for length in (256, 4096):
            yardstick = statistics.median(run["yardstick %d" % length] for run in runs[label]) / args.frames * 1e6
            node = statistics.median((run["scale %d" % length] - run["yardstick %d" % length])
                                     for run in runs[label]) / args.frames * 1e6
            figures.append("[2,%d] %.2f us (generator %.2f us, ratio %.2f)" % (length, node, yardstick,
                                                                              node / yardstick))
        print("  %-12s %s" % (label, "; ".join(figures)))


if __name__ == "__main__":
    main()

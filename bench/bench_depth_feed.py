#!/usr/bin/env python3
"""The depth-camera source's copying cost: frames per second of "depthFeed" on the simulated camera
(CORVANE_SIM_K4A=board:color=bgra32) delivering 1280 x 720 BGRA32 colour and 512 x 512 depth as raw
arrays through a flow to the output tap, against memcpy of the same bytes (numpy.copyto into
preallocated arrays, one copy per array: what the node at best does). Marker detection and the IMU
are off; the tap only counts. Prints both rates and their ratio (1.0: the flow costs no more than
copying each array once).

    CORVANE_BUILD_DIR=build python3 bench/bench_depth_feed.py [frames]
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD_DIR = os.path.abspath(os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build")))
FLOW = os.path.join(ROOT, "tests", "data", "flows", "integration", "depth_feed", "depth_feed.xml")
PARAMETERS = ('[depthFeed.camera]\nRGBOutput = "Raw"; DepthOutput = "Raw"; EnableArUcoMarkerDetection = false;'
              ' CaptureTimeoutMS = 0;')

# Times the frames after the first (which carries the raw calibration and follows the build-up).
CHILD = """
import json, sys, time
import PyCorvane
frames = int(sys.argv[2])
stamps = []
def tap(node_id, frame):
    stamps.append(time.perf_counter())
    return len(stamps) < frames
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_parameters(parameter_string=sys.argv[3])
flow.set_output_tap(tap)
flow.run()
print(json.dumps({"frames": len(stamps) - 1, "seconds": stamps[-1] - stamps[0]}))
"""


def flow_rate(frames):
    env = dict(os.environ)
    env.update({"CORVANE_SIM_K4A": "board:color=bgra32", "PYTHONPATH": os.path.join(BUILD_DIR, "python"),
                "CORVANE_NODE_PATH": os.path.join(BUILD_DIR, "plugins", "DepthFeed")})
    env.pop("CORVANE_REPORTING_LEVEL", None)
    done = subprocess.run([sys.executable, "-c", CHILD, FLOW, str(frames), PARAMETERS], capture_output=True,
                          text=True, env=env, timeout=600)
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit(done.stdout + done.stderr)
    result = json.loads(done.stdout.splitlines()[-1])
    return result["frames"] / result["seconds"]


def memcpy_rate(frames):
    sources = [np.full((720, 1280), 0x80808080, np.uint32), np.full((512, 512), 2000, np.uint16)]
    targets = [np.empty_like(s) for s in sources]
    start = time.perf_counter()
    for _ in range(frames):
        for source, target in zip(sources, targets):
            np.copyto(target, source)
    return frames / (time.perf_counter() - start)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    flow = flow_rate(frames)
    copy = memcpy_rate(frames)
    print("frame: 1280 x 720 BGRA32 (%.1f MB) + 512 x 512 depth (%.1f MB)" % (1280 * 720 * 4 / 1e6, 512 * 512 * 2 / 1e6))
    print("depthFeed -> tap: %8.1f frames/s" % flow)
    print("memcpy:           %8.1f frames/s" % copy)
    print("ratio flow / memcpy: %.2f" % (flow / copy))


if __name__ == "__main__":
    main()

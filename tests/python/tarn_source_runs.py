"""Runs of the Tarn source flows (tests/data/flows/integration/tarn_source) for
test_tarn_source_flow.py. They run in a child interpreter whose CORVANE_SIM_BRIDGE names the
simulated chip, read once per process: `python -c "import tarn_source_runs; tarn_source_runs.main()"`
with the runs to do as arguments in TARN_RUNS. Each run prints one line "RUN <json>" with what the
taps saw."""
import json
import os
import sys

import numpy

import PyCorvane
from frame_kit import fnv1a32
from pynodes import tarn_source

FLOWS = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "data", "flows", "integration",
                                      "tarn_source"))
DEFAULTS = {"interface": "SPI", "format": "Float", "async": "false", "timeout": 2147483647, "us": "false",
            "interval": 1000.0, "dc": 0, "bpc": 3, "fps": 100.0, "extra": "none"}


def plain_frame(frame):
    """What the tests look at of one tapped frame."""
    signals = {}
    for signal in frame.signals:
        arrays = {}
        for array in frame.signals[signal].arrays:
            values = numpy.array(frame.signals[signal].arrays[array].array)
            arrays[str(array)] = {"shape": list(values.shape), "dtype": str(values.dtype),
                                  "values": values.reshape(-1).tolist()}
        signals[str(signal)] = arrays
    changes = {}
    if hasattr(frame, "state_changes"):
        for section in frame.state_changes.array:
            parameters = frame.state_changes.array[section].parameters
            changes[str(section)] = {str(key): numpy.array(parameters[key].values).reshape(-1).tolist()
                                     for key in parameters}
    return {"sequence": frame.sequence_number, "timestamp": frame.timestamp, "signals": signals,
            "changes": changes}


def run(name, flow, frames, stop_node=None, **variables):
    """Loads `flow` with the variables, runs it and prints what the taps saw. The tap ends the run
    after `frames` frames of `stop_node` (any node: None)."""
    values = dict(DEFAULTS, **variables)
    taps = []
    tarn_source.SAMPLE_IDS.clear()

    def tap(node_id, frame):
        taps.append({"node": node_id, **plain_frame(frame)})
        seen = [t for t in taps if stop_node is None or t["node"] == stop_node]
        return len(seen) < frames

    result = {"name": name}
    try:
        flow_object = PyCorvane.Flow()
        flow_object.load(os.path.join(FLOWS, flow), vars=" ".join("%s=%s" % kv for kv in values.items()))
        flow_object.set_output_tap(tap)
        flow_object.run()
        result["ran"] = True
    except Exception as error:  # a refused configuration or a failed run is what some runs look for
        result["error"] = str(error)
        result["error_type"] = type(error).__name__
    result["taps"] = taps
    result["sample_ids"] = list(tarn_source.SAMPLE_IDS)
    sys.stdout.flush()
    print("RUN " + json.dumps(result), flush=True)


RUNS = {
    "rf": lambda: run("rf", "tarnSource_spi.xml", 3),
    "iq": lambda: run("iq", "tarnSource_spi.xml", 2, dc=1, bpc=6),
    "raw": lambda: run("raw", "tarnSource_spi.xml", 2, format="RawBytes"),
    "raw-iq": lambda: run("raw-iq", "tarnSource_spi.xml", 2, format="RawBytes", dc=1, bpc=6),
    "us": lambda: run("us", "tarnSource_spi.xml", 2, us="true"),
    "cadence": lambda: run("cadence", "tarnSource_spi.xml", 45, interval=2.0, fps=10.0),
    "registers": lambda: run("registers", "tarnSource_spi.xml", 2, extra="registers"),
    "bad-registers": lambda: run("bad-registers", "tarnSource_spi.xml", 1, extra="bad-registers"),
    "generic-spi": lambda: run("generic-spi", "tarnSource.xml", 2),
    "async": lambda: run("async", "tarnSource_spi.xml", 5, **{"async": "true", "timeout": 10000}),
    "decimator": lambda: run("decimator", "decimator.xml", 3, stop_node=fnv1a32("TreviEmulationDecimator.dec"),
                             format="RawBytes", dc=1, bpc=6, fps=100.0),
    "i2c": lambda: run("i2c", "tarnSource_i2c.xml", 3, interface="I2C", fps=500.0),
    "i2c-async": lambda: run("i2c-async", "tarnSource_i2c.xml", 3, interface="I2C", fps=500.0,
                             **{"async": "true", "timeout": 10000}),
    "generic-i2c": lambda: run("generic-i2c", "tarnSource.xml", 2, interface="I2C", fps=500.0),
    "stopped-0": lambda: stopped(0, 20),
    "stopped-100": lambda: stopped(100, 5),
    "failed": lambda: run("failed", "tarnSource_spi.xml", 10, **{"async": "true"}),
}


def stopped(timeout, ticks):
    tarn_source.TICKS = ticks
    run("stopped-%d" % timeout, "deadline.xml", 100, **{"async": "true", "timeout": timeout})


def main():
    for name in os.environ["TARN_RUNS"].split():
        RUNS[name]()

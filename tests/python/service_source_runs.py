"""Runs of the service source flows (tests/data/flows/integration/service_source) for
test_service_source_flow.py, in a child interpreter: CORVANE_SIM_BRIDGE is read once per process,
and the simulator type waits hours for a silent target, so the test bounds each child instead.
`python -c "import service_source_runs; service_source_runs.main()"` with the runs in
SERVICE_SOURCE_RUNS; each prints one line "RUN <json>": what the taps saw, the error if any, and
what the target peer (for "serviceSourceSim") received."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy

import PyCorvane

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FLOWS = os.path.join(ROOT, "tests", "data", "flows", "integration", "service_source")
sys.path.insert(0, os.path.join(ROOT, "examples", "service_source"))
import target_peer  # noqa: E402

SIM_DEFAULTS = {"flow": "demo", "inject": "false", "device": 0, "second": "b", "connection": "connection",
                "repro": os.path.join(FLOWS, "program.json")}


def tapped(frame):
    return {"sequence": frame.sequence_number, "timestamp": frame.timestamp,
            "signals": sorted(int(signal) for signal in frame.signals)}


def _values(view):
    values = numpy.asarray(view)
    return [values.dtype.str, list(values.shape), values.ravel().tolist()]


def tapped_in_full(frame):
    """Every field of a tapped frame: arrays as [dtype, shape, values], state changes as
    {section: {parameter: [dtype, shape, values]}} (JSON keys are text)."""
    out = {"sequence": frame.sequence_number, "timestamp": frame.timestamp, "tag": frame.tag,
           "signals": {str(s): {str(a): _values(frame[s][a]) for a in frame[s].arrays} for s in frame.signals}}
    changes = getattr(frame, "state_changes", None)
    if changes is not None:
        out["state_changes"] = {str(s): {str(p): _values(changes[s][p]) for p in changes[s].parameters}
                                for s in changes.array}
    return out


def load_and_run(flow, variables, result, tap=tapped):
    """Loads and runs `flow`; a failure inside the run is printed on the standard error stream, which
    lands in result["error"] (as does an exception of load or run)."""
    taps = []
    errors = []
    with tempfile.TemporaryFile() as captured:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(captured.fileno(), 2)
        try:
            flow_object = PyCorvane.Flow()
            flow_object.load(os.path.join(FLOWS, flow), vars=" ".join("%s=%s" % kv for kv in variables.items()))
            flow_object.set_output_tap(lambda node_id, frame: taps.append(tap(frame)) or True)
            flow_object.run()
        except Exception as error:
            errors.append(str(error))
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
        captured.seek(0)
        errors.insert(0, captured.read().decode(errors="replace"))
    result["error"] = "".join(errors)
    result["taps"] = taps


class PeerProcess:
    """The target peer in a process of its own (a flow runs holding the interpreter lock)."""

    def __init__(self, options):
        self.process = subprocess.Popen([sys.executable, target_peer.__file__, json.dumps(options)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("the target peer did not start: %r" % line)
        self.port = int(line.split()[1])

    def finish(self):
        """Ends the peer; what it received."""
        out, _ = self.process.communicate("", timeout=120)
        records = [line[7:] for line in out.splitlines() if line.startswith("RECORD ")]
        return json.loads(records[-1])


def sim(name, listen=True, tap=tapped, **options):
    """"serviceSourceSim" against a fresh target peer (`options` split between peer and flow)."""
    peer_keys = {"frames", "run_status", "set_status", "bad_frame", "flows", "frame_file"}
    peer = PeerProcess({k: v for k, v in options.items() if k in peer_keys})
    variables = dict(SIM_DEFAULTS, **{k: v for k, v in options.items() if k not in peer_keys})
    variables["port"] = peer.port
    result = {"name": name}
    if not listen:
        result.update(peer.finish())  # the port is free again: nobody listens
    result["wall_ms"] = int(time.time() * 1000)
    load_and_run("serviceSourceSim.xml", variables, result, tap)
    result["wall_after_ms"] = int(time.time() * 1000)
    if listen:
        result.update(peer.finish())
    result["sections"] = [target_peer.parameter_set_sections(bytes.fromhex(s)) for s in result["sets"]]
    print("RUN " + json.dumps(result), flush=True)


def firmware_image(folder):
    """A current-format image of one 64-byte partition at the upper code region."""
    path = os.path.join(folder, "fw_ba22_v2.7.bin")
    code = bytes((0x5B + 7 * k) % 256 for k in range(64))
    with open(path, "wb") as out:
        out.write(struct.pack(">IIBBHII", 0xDEADCAFE, 0x12345678, 1, 1, 0, 0x10000000, len(code)) + code)
    return path


def ba22(name, interface, irq="irq", tap=tapped):
    with tempfile.TemporaryDirectory() as folder:
        result = {"name": name}
        load_and_run("serviceSource.xml", {"interface": interface, "irq": irq, "firmware": firmware_image(folder)},
                     result, tap)
    print("RUN " + json.dumps(result), flush=True)


def usb(name, tap=tapped):
    result = {"name": name}
    load_and_run("serviceSourceUSB.xml", {}, result, tap)
    print("RUN " + json.dumps(result), flush=True)


RUNS = {
    "sim": lambda: sim("sim"),
    "sim-sample": lambda: sim("sim-sample", second="ab"),
    "sim-inject": lambda: sim("sim-inject", inject="true"),
    "sim-no-flow": lambda: sim("sim-no-flow", connection="connection_noflow"),
    "sim-unknown-flow": lambda: sim("sim-unknown-flow", flow="other"),
    "sim-no-listener": lambda: sim("sim-no-listener", listen=False),
    "sim-refused-set": lambda: sim("sim-refused-set", set_status=target_peer.INVALID_ARGUMENT),
    "sim-run-internal": lambda: sim("sim-run-internal", run_status=target_peer.INTERNAL),
    "sim-bad-frame": lambda: sim("sim-bad-frame", bad_frame=2),
    "spi": lambda: ba22("spi", "SPI"),
    "qspi": lambda: ba22("qspi", "QSPI"),
    "i2c": lambda: ba22("i2c", "I2C"),
    "no-irq": lambda: ba22("no-irq", "SPI", irq="noirq"),
    "usb": lambda: usb("usb"),
    # Frames of the test's file (SERVICE_SOURCE_FRAME_FILE; CORVANE_SIM_BRIDGE and CORVANE_SIM_USB
    # name it to the simulated targets), tapped in full.
    "sim-given": lambda: sim("sim-given", tap=tapped_in_full, frame_file=os.environ["SERVICE_SOURCE_FRAME_FILE"]),
    "spi-given": lambda: ba22("spi-given", "SPI", tap=tapped_in_full),
    "usb-given": lambda: usb("usb-given", tap=tapped_in_full),
    # The same file's frames with InjectLocalTime set.
    "sim-given-inject": lambda: sim("sim-given-inject", inject="true",
                                    frame_file=os.environ["SERVICE_SOURCE_FRAME_FILE"]),
}


def main():
    for name in os.environ["SERVICE_SOURCE_RUNS"].split():
        RUNS[name]()

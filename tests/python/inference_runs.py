"""Runs InferenceStage flows inside a child interpreter whose module loaded the plug-in: each case is
one flow of generators feeding "onnxRuntime.o", written to its own folder. Prints one JSON line:
{case name: {"error": load error or None, "output": what the run printed (fd 1 and 2), "frames": the
onnxRuntime frames as {"sequence", "timestamp", "arrays": [[signal id, array id, shape, values]...]},
"parents": the tapped generator frames as {"node", "sequence", "timestamp", "shape", "samples"}}}
(a frame's signals as the tap lists them, its arrays in frame order)."""
import json
import os
import sys
import tempfile

import numpy

import PyCorvane

FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
%s    <onnxRuntime.o tapOutput="true"%s><parameters><file>flow.par</file></parameters></onnxRuntime.o>
  </processing>
  <connections>
%s  </connections>
</graph>
"""


class EmptyFrames:
    """A Python parent whose frames hold no signal ("....signal") or one signal without arrays."""

    def __init__(self, name):
        self.signals = {} if name.endswith(".signal") else {"s": {}}

    def process(self, frames):
        return {"sequence_number": 1, "timestamp": 2, "signals": self.signals}, PyCorvane.ProcessResult.Continue


def write_flow(folder, generators, parameters, policy=None):
    """generators: [(name, parameter text)], connected to onnxRuntime.o in this order; a dotted name
    is a Python node's instead (no parameters)."""
    def element(name):
        return name if "." in name else "generator." + name

    nodes = "".join('    <%s impl="PYTHON"/>\n' % name if "." in name else
                    '    <generator.%s tapOutput="true"><parameters><file>flow.par</file></parameters></generator.%s>\n'
                    % (name, name) for name, _ in generators)
    links = "".join('    <%s to="onnxRuntime.o"/>\n' % element(name) for name, _ in generators)
    attribute = ' processPolicy="%s"' % policy if policy else ""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "flow.xml"), "w") as xml:
        xml.write(FLOW % (nodes, attribute, links))
    with open(os.path.join(folder, "flow.par"), "w") as par:
        for name, text in [g for g in generators if "." not in g[0]]:
            par.write("[generator.%s]\n%s\n" % (name, text))
        par.write("[onnxRuntime.o]\n%s\n" % parameters)
    return os.path.join(folder, "flow.xml")


def run_flow(xml):
    frames, parents = [], []

    def tap(node_id, frame):
        signals = frame.signals
        if node_id == fnv1a32("onnxRuntime.o"):
            arrays = []
            for signal_id in signals:
                for array_id in signals[signal_id].arrays:
                    values = numpy.asarray(signals[signal_id].arrays[array_id])
                    arrays.append([signal_id, array_id, list(values.shape), values.ravel().tolist()])
            frames.append({"sequence": frame.sequence_number, "timestamp": frame.timestamp, "arrays": arrays})
        else:
            generated = signals[fnv1a32("generated")].arrays
            samples = [numpy.asarray(generated[a]) for a in generated]
            samples = [a for a in samples if a.dtype == numpy.float32][0]
            parents.append({"node": node_id, "sequence": frame.sequence_number, "timestamp": frame.timestamp,
                            "shape": list(samples.shape), "samples": samples.ravel().tolist()})
        return True

    error = None
    flow = PyCorvane.Flow()
    try:
        flow.load(xml)
        flow.set_output_tap(tap)
        flow.run()
    except Exception as e:  # a refused set-up: the module raises
        error = str(e)
    return error, frames, parents


def fnv1a32(name):
    h = 0x811C9DC5
    for byte in name.encode():
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h


def captured(function, *args):
    """function(*args) with file descriptors 1 and 2 written to a file; (its result, the text)."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:
            result = function(*args)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
        out.seek(0)
        return result, out.read().decode(errors="replace")


def main(cases_path):
    with open(cases_path) as listing:
        cases = json.load(listing)
    results = {}
    for name, case in cases.items():
        xml = write_flow(case["folder"], case["generators"], case["parameters"], case.get("policy"))
        (error, frames, parents), output = captured(run_flow, xml)
        results[name] = {"error": error, "output": output, "frames": frames, "parents": parents}
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1])

"""Multicast scenarios, run by test_multicast_flows.py inside a private network namespace (so no
datagram leaves it): `python3 multicast_scenarios.py <scenario>` prints one JSON line.

Flows run in interpreters of their own: a source blocks its run until data arrives, so the peer must
be another process. Each waits for the source's BuildUp trace before it sends."""
import json
import os
import signal
import socket
import subprocess
import sys
import time

from flow_kit import rest_of_output
from flatbuffers_frames import signal_frame
from frame_kit import FLOAT, fnv1a32, records_of

FLOWS = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "data", "flows", "python"))
RECEIVE_FLOW = os.path.join(FLOWS, "multicast", "receive.xml")
SEND_FLOW = os.path.join(FLOWS, "multicast", "send.xml")
RECORDINGS = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "data", "recordings"))
SOURCE_ID = fnv1a32("multicastSource.in")

# Runs a flow; the tap collects (sequence number, time stamp, values of one array) of each frame,
# printed as the last line (JSON). argv: flow, vars, signal id, array id.
RUN_FLOW = r"""
import json, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy
import PyCorvane
signal_id, array_id = int(sys.argv[3]), int(sys.argv[4])
frames = []
def tap(node_id, frame):
    frames.append([frame.sequence_number, frame.timestamp, numpy.asarray(frame[signal_id][array_id]).tolist()])
    return True
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
flow.set_output_tap(tap)
try:
    flow.run()
except KeyboardInterrupt:  # raised once the flow is torn down
    print("interrupted", flush=True)
except PyCorvane.RunError as error:
    print("raised: " + str(error), flush=True)
print("frames: " + json.dumps(frames), flush=True)
"""
GENERATED = (fnv1a32("generated"), fnv1a32("rf_float32"))
RECORDED = (0x5AF51478, 0x781AC48B)  # the frames of tests/data/recordings/signalframe.bin


def child_env():
    env = dict(os.environ)
    preload = env.pop("MULTICAST_CHILD_PRELOAD", "")
    if preload:
        env["LD_PRELOAD"] = preload
    env["CORVANE_REPORTING_LEVEL"] = "Debug3"
    return env


def start_flow(flow, variables, arrays=GENERATED):
    return subprocess.Popen([sys.executable, "-c", RUN_FLOW, flow, variables] + [str(i) for i in arrays],
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env())


def wait_for_buildup(child):
    """Reads the child's log until its source has built up (bound and joined); gives the lines read."""
    lines = []
    for line in child.stdout:
        lines.append(line)
        if line.strip() == "BuildUp END: %d" % SOURCE_ID:
            return lines
    raise AssertionError("the source never built up: %r %r" % (lines, child.stderr.read()))


def finish(child, timeout=120):
    out, err = rest_of_output(child, timeout)
    # Found by its prefix: with the log at Debug3, lines of the interpreter's exit may follow it.
    printed = [line[len("frames: "):] for line in out.splitlines() if line.startswith("frames: ")]
    try:
        frames = json.loads(printed[-1]) if printed else None
    except ValueError:
        frames = None
    return {"rc": child.returncode, "stderr": err, "frames": frames, "log": out}


def pair():
    """generator -> multicastSink in one process, multicastSource in another."""
    receiver = start_flow(RECEIVE_FLOW, "group=224.1.1.9 port=40000 eod=true inject=false")
    wait_for_buildup(receiver)
    sender = start_flow(SEND_FLOW, "length=64 frames=5 group=224.1.1.9 port=40000")
    result = {"sender": finish(sender), "receiver": finish(receiver)}
    for side in result.values():
        side.pop("log")
    return result


def send_to_receiver(frames, last, inject):
    """A plain socket sends `frames`, then the datagram `last`, to a receiving flow on 224.1.1.1:54321
    (InjectLocalTime as `inject`) once it is built up; the receiver's result when it has ended."""
    receiver = start_flow(RECEIVE_FLOW, "group=224.1.1.1 port=54321 eod=true inject=%s" % str(inject).lower(),
                          RECORDED)
    wait_for_buildup(receiver)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        for frame in frames:
            peer.sendto(frame, ("224.1.1.1", 54321))
        peer.sendto(last, ("224.1.1.1", 54321))
    return finish(receiver)


def python_peer():
    """A plain socket sends the frames of a recording, then the empty datagram, to 224.1.1.1:54321."""
    with open(os.path.join(RECORDINGS, "signalframe.bin"), "rb") as f:
        frames = records_of(f.read())
    result = {"sent": len(frames), "receiver": send_to_receiver(frames, b"", inject=False)}
    result["receiver"].pop("log")
    return result


def python_peer_stamped():
    """A plain socket sends frames of the `flatbuffers` package without a timestamp field (their
    writer left the 0 out) to a source with InjectLocalTime set, then the empty datagram."""
    frames = [signal_frame(sequence, signals=[(RECORDED[0], [(RECORDED[1], (FLOAT, [2], [sequence, 0.5]))])],
                           size_prefixed=True) for sequence in (4, 0, 8)]
    before_ms = int(time.time() * 1000)
    receiver = send_to_receiver(frames, b"", inject=True)
    result = {"receiver": receiver, "before_ms": before_ms, "after_ms": int(time.time() * 1000)}
    result["receiver"].pop("log")
    return result


def python_peer_failing():
    """A plain socket sends three frames of a recording, then a datagram that is no frame (a sender
    that failed half-way): the run fails naming the source, after the three frames."""
    with open(os.path.join(RECORDINGS, "signalframe.bin"), "rb") as f:
        frames = records_of(f.read())[:3]
    result = {"receiver": send_to_receiver(frames, b"\x01\x02\x03", inject=False)}
    log = result["receiver"].pop("log")
    result["raised"] = [line[len("raised: "):] for line in log.splitlines() if line.startswith("raised: ")]
    return result


def sender_failing(folder):
    """generator -> a Python node that gives up at its first frame -> multicastSink, in one process;
    multicastSource in another: the sender's run fails, and its tear-down tells the receiver so."""
    flow = os.path.join(folder, "failing.xml")
    with open(flow, "w") as out:
        out.write('<graph><processing defaultImpl="CPP"><generator.g><parameters><file>%s</file></parameters>'
                  '</generator.g><pynodes.nodes.Raising.r impl="PYTHON"/><multicastSink.out><parameters><file>%s'
                  '</file></parameters></multicastSink.out></processing><connections><generator.g '
                  'to="pynodes.nodes.Raising.r"/><pynodes.nodes.Raising.r to="multicastSink.out"/></connections>'
                  '</graph>' % (os.path.join(FLOWS, "generator", "params", "generator.par"),
                                os.path.join(FLOWS, "multicast", "params", "sink.par")))
    receiver = start_flow(RECEIVE_FLOW, "group=224.1.1.9 port=40000 eod=true inject=false")
    wait_for_buildup(receiver)
    sender = start_flow(flow, "length=4 frames=5 group=224.1.1.9 port=40000")
    result = {"sender": finish(sender), "receiver": finish(receiver)}
    for side in result.values():
        log = side.pop("log")
        side["raised"] = [line[len("raised: "):] for line in log.splitlines() if line.startswith("raised: ")]
    return result


def interrupt():
    """A source waiting for data is interrupted: the run ends, the nodes are torn down, then the run
    raises KeyboardInterrupt, which the script catches (exit 0)."""
    receiver = start_flow(RECEIVE_FLOW, "group=224.1.1.1 port=54321 eod=true inject=false")
    lines = wait_for_buildup(receiver)
    receiver.send_signal(signal.SIGINT)
    result = finish(receiver, timeout=60)
    log = "".join(lines) + result.pop("log")
    torn_down = "TearDown End: %d" % SOURCE_ID
    result["torn_down"] = torn_down in log
    result["interrupted_after_tear_down"] = torn_down in log and log.index(torn_down) < log.find("\ninterrupted\n")
    return result


if __name__ == "__main__":
    print(json.dumps({"pair": pair, "python_peer": python_peer, "python_peer_stamped": python_peer_stamped,
                      "python_peer_failing": python_peer_failing, "interrupt": interrupt,
                      "sender_failing": lambda: sender_failing(sys.argv[2])}[sys.argv[1]]()))

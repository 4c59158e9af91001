"""What a peer of the ZeroMQ nodes sees, and what the nodes say, when the peer is early, late or
missing: flows run in interpreters of their own, pyzmq sockets of this process are the peers.
Endpoints are ipc:// files in a temporary folder; the test waits on socket events, messages and
the flows' log lines, never on time."""
import os
import re
import struct
import subprocess
import sys
import time

import pytest

zmq = pytest.importorskip("zmq")

from flatbuffers_frames import read_parameter_set, signal_frame
from flow_kit import RESTORE_SIGINT, child_env, rest_of_output
from frame_kit import fnv1a32

TIMEOUT_MS = 60_000
HANDSHAKE = getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED)

RUN = RESTORE_SIGINT + """
import sys, PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
try:
    flow.run()
except PyCorvane.RunError:
    print("raised: RunError", flush=True)
"""


def write_flow(folder, processing, connections, parameters):
    with open(os.path.join(str(folder), "flow.par"), "w") as out:
        out.write(parameters)
    flow_file = os.path.join(str(folder), "flow.xml")
    with open(flow_file, "w") as out:
        out.write('<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
                  '<processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
                  % (processing, connections))
    return flow_file


def start(flow_file, variables="", level="Debug3"):
    return subprocess.Popen([sys.executable, "-c", RUN, flow_file, variables], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env(CORVANE_REPORTING_LEVEL=level))


def read_until(child, test, seen):
    """Reads the child's lines into `seen` until one passes `test`; fails when the child ends first."""
    for line in child.stdout:
        seen.append(line)
        if test(line):
            return line
    raise AssertionError("the flow ended first: %r %r" % (seen[-20:], child.stderr.read()))


def handshaken(socket, monitor, timeout_ms):
    """True once the socket's connection has passed the handshake, False after `timeout_ms`."""
    try:
        if not monitor.poll(timeout_ms, zmq.POLLIN):
            return False
        monitor.recv_multipart()
        return True
    finally:
        socket.disable_monitor()
        monitor.close(linger=0)


@pytest.fixture
def context():
    ctx = zmq.Context()
    yield ctx
    ctx.destroy(linger=0)


# The sink's flow: a gate holds the frames until the test opens it; the source's flow: frames come
# only when the test sends them.
PUBLISHERS = {
    "zmqSink": ('<generator.g/><zmqFlowControl.gate/><pynodes.relay.Milestones.m impl="PYTHON"/>'
                '<zmqSink.out subscribe="true"/>',
                '<generator.g to="zmqFlowControl.gate"/><zmqFlowControl.gate to="pynodes.relay.Milestones.m"/>'
                '<pynodes.relay.Milestones.m to="zmqSink.out"/>', """
[generator.g]
NumChannels = 1;
DataLength = 4;
MaxFrameCount = 50;
[zmqFlowControl.gate]
FlowControl = "Block";
ControlEP = "${control}";
[zmqSink.out]
StreamEP = "${stream}";
PubParamPushEP = "${push}";
EnableEndOfData = false;
""", "zmqSink.out"),
    "zmqSource": ('<zmqSource.in subscribe="true"/><pynodes.relay.Milestones.m impl="PYTHON"/>',
                  '<zmqSource.in to="pynodes.relay.Milestones.m"/>', """
[zmqSource.in]
StreamEP = "${stream}";
PubParamPushEP = "${push}";
""", "zmqSource.in"),
}


@pytest.mark.parametrize("node", sorted(PUBLISHERS))
def test_a_peer_connected_before_the_first_published_set_receives_every_set(tmp_path, context, node):
    """The flow publishes one set at frames 20, 30 and 40 and the node forwards each to its parameter
    push endpoint, where a peer connected before the flow started and waited for its connection to
    complete before any frame could pass."""
    endpoints = {name: "ipc://" + str(tmp_path / name) for name in ("control", "stream", "push")}
    processing, connections, parameters, built = PUBLISHERS[node]
    flow_file = write_flow(tmp_path, processing, connections, parameters)
    pull = context.socket(zmq.PULL)
    monitor = pull.get_monitor_socket(HANDSHAKE)
    pull.connect(endpoints["push"])
    frames = context.socket(zmq.PUSH)
    frames.bind(endpoints["stream"])
    child = start(flow_file, " ".join("%s=%s" % item for item in endpoints.items()))
    seen = []
    try:
        read_until(child, lambda line: line.strip() == "BuildUp END: %d" % fnv1a32(built), seen)
        # Built up: the endpoint is bound, so the connection completes (a bounded wait, which only a
        # node that binds later than its build-up outlasts).
        connected = handshaken(pull, monitor, 20_000)
        if node == "zmqSink":
            gate = context.socket(zmq.PUSH)
            gate.connect(endpoints["control"])
            gate.send(b"Run")
        else:
            for k in range(50):
                frames.send(signal_frame(k, 1000 + k, size_prefixed=True))
            frames.send(b"")
        sets = []
        while len(sets) < 3 and pull.poll(TIMEOUT_MS if connected else 2_000, zmq.POLLIN):
            sets.append(pull.recv())
        out, err = rest_of_output(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (0, ""), out[-2000:]
    assert connected, "the parameter push endpoint was not bound at build-up"
    # Each message is the set as published: its Frame value is the frame it was published at.
    assert [milestone(s) for s in sets] == [20.0, 30.0, 40.0]
    assert "Failed Sending Publish Parameters." not in out


def milestone(message):
    """The Frame value of a published {"milestone": {"Frame": [k]}} set, read from the message's
    bytes with the flatbuffers package."""
    read = read_parameter_set(message)
    [section] = read["sections"]
    [parameter] = section["content"]
    assert (section["id"], parameter["id"]) == (fnv1a32("milestone"), fnv1a32("Frame"))
    [values] = parameter["content"]["data"].values()
    return struct.unpack("<f", values)[0]


SINK_ALONE = ('<generator.g/><zmqSink.out/>', '<generator.g to="zmqSink.out"/>', """
[generator.g]
NumChannels = 1;
DataLength = 4;
MaxFrameCount = ${frames};
[zmqSink.out]
StreamEP = "${stream}";
""")
SINK_ID = fnv1a32("zmqSink.out")


def test_frames_dropped_without_a_peer_are_told_once_with_node_endpoint_and_reason_then_counted(tmp_path):
    """10,000 frames, no peer: a few lines, not one per frame; the first names the node, its bound
    endpoint and why, the later ones (a second apart at most, the last at the tear-down) count the
    rest."""
    stream = "ipc://" + str(tmp_path / "stream")
    flow_file = write_flow(tmp_path, *SINK_ALONE)
    began = time.monotonic()
    child = start(flow_file, "frames=10000 stream=%s" % stream, level="Warning")
    out, err = rest_of_output(child, timeout=120)
    seconds = time.monotonic() - began
    assert (child.returncode, err) == (0, ""), out[-2000:]
    who = "Failed sending SignalFrame. zmqSink node %d (zmqSink.out): StreamEP %s dropped " % (SINK_ID, stream)
    told = [line for line in out.splitlines() if "Failed sending SignalFrame." in line]
    assert told[0] == who + "a frame: no peer is connected", told[:3]
    assert 2 <= len(told) <= 2 + seconds, told
    counted = 1
    for line in told[1:]:
        n = int(re.match(re.escape(who) + r"(\d+) more frames? in the last [0-9.]+ s: (\d+) because no peer is "
                         r"connected$", line).group(1))
        counted += n
    assert counted == 10000, told


def test_the_end_of_data_reaches_a_receiver_that_connects_while_the_sink_tears_down(tmp_path, context):
    """The frames went before any receiver was there; the end of data waits for one within the
    second the tear-down gives, so a receiver that connects meanwhile ends."""
    stream = "ipc://" + str(tmp_path / "stream")
    flow_file = write_flow(tmp_path, *SINK_ALONE)
    child = start(flow_file, "frames=3 stream=%s" % stream)
    seen = []
    try:
        read_until(child, lambda line: "ZMQSink::TearDown waits up to 1000 ms for a peer to take the end of data "
                                       "(no peer is connected)" in line, seen)
        pull = context.socket(zmq.PULL)
        pull.connect(stream)
        assert pull.poll(TIMEOUT_MS, zmq.POLLIN), "the end of data never came"
        assert pull.recv() == b""
        out, err = rest_of_output(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (0, ""), out[-2000:]
    assert "Quillon::Corvane::ZMQSink::TearDown sent EOD" in out

"""zmqSink, zmqSource and zmqFlowControl in real flows, each in an interpreter of its own (a run
holds its thread), with pyzmq sockets of this process as peers. Endpoints are ipc:// files in a
temporary folder, or 127.0.0.1 with a port the sink takes where a plain TCP peer is needed; peers
wait on socket events and messages, never on time."""
import contextlib
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

zmq = pytest.importorskip("zmq")

from flow_kit import FLOWS, RESTORE_SIGINT, child_env, generator_samples, rest_of_output
from flatbuffers_frames import read_frame, read_parameter_set, signal_frame
from frame_kit import FLOAT, fnv1a32

SEND_FLOW = os.path.join(FLOWS, "zmq", "send.xml")
RECEIVE_FLOW = os.path.join(FLOWS, "zmq", "receive.xml")
BLOCK_FLOW = os.path.join(FLOWS, "zmq", "block.xml")
RECORDINGS = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "data", "recordings"))
GENERATED = (fnv1a32("generated"), fnv1a32("rf_float32"))
RECORDED = (0x5AF51478, 0x781AC48B)  # the frames of tests/data/recordings/signalframe.bin
TIMEOUT_MS = 60_000

# Runs a flow; the tap collects (sequence number, time stamp, values of one array) of the first
# `keep` frames, printed as the last line (JSON), and ends the data after `limit` frames (0: never).
# argv: flow, vars, signal id, array id, limit, keep.
RUN_FLOW = RESTORE_SIGINT + r"""
import json, sys
import numpy
import PyCorvane
signal_id, array_id, limit, keep = (int(a) for a in sys.argv[3:7])
frames = []
count = 0
def tap(node_id, frame):
    global count
    count += 1
    if len(frames) < keep:
        frames.append([frame.sequence_number, frame.timestamp, numpy.asarray(frame[signal_id][array_id]).tolist()])
    return limit == 0 or count < limit
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
flow.set_output_tap(tap)
try:
    flow.run()
except (PyCorvane.RunError, KeyboardInterrupt) as error:  # raised once the flow is torn down
    print("raised: " + type(error).__name__, flush=True)
print("frames: " + json.dumps(frames), flush=True)
"""


def start_flow(flow, variables, arrays=GENERATED, limit=0, keep=1000):
    return subprocess.Popen([sys.executable, "-c", RUN_FLOW, flow, variables] + [str(i) for i in arrays] +
                            [str(limit), str(keep)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(CORVANE_REPORTING_LEVEL="Debug3"))


def wait_for_buildup(child, node):
    """Reads the child's log until `node` has built up; gives the lines read."""
    lines = []
    for line in child.stdout:
        lines.append(line)
        if line.strip() == "BuildUp END: %d" % fnv1a32(node):
            return lines
    raise AssertionError("%s never built up: %r %r" % (node, lines, child.stderr.read()))


def finish(child, timeout=120):
    out, err = rest_of_output(child, timeout)
    # Found by its prefix: with the log at Debug3, lines of the interpreter's exit may follow it.
    printed = [line[len("frames: "):] for line in out.splitlines() if line.startswith("frames: ")]
    try:
        frames = json.loads(printed[-1]) if printed else None
    except ValueError:
        frames = None
    raised = [line[len("raised: "):] for line in out.splitlines() if line.startswith("raised: ")]
    return {"rc": child.returncode, "stderr": err, "frames": frames, "log": out,
            "raised": raised[-1] if raised else None}


def recorded_frames():
    with open(os.path.join(RECORDINGS, "signalframe.bin"), "rb") as f:
        data = f.read()
    frames, at = [], 0
    while at < len(data):
        length = struct.unpack_from("<I", data, at)[0]
        frames.append(data[at:at + 4 + length])
        at += 4 + length
    return frames


def receive(socket):
    assert socket.poll(TIMEOUT_MS, zmq.POLLIN), "no message arrived"
    return socket.recv()


def wait_for_event(socket, monitor):
    """Waits on the socket's monitor until its connection has passed the handshake."""
    try:
        assert monitor.poll(TIMEOUT_MS, zmq.POLLIN), "the peer never connected"
        monitor.recv_multipart()
    finally:
        socket.disable_monitor()
        monitor.close(linger=0)


@pytest.fixture
def context():
    ctx = zmq.Context()
    yield ctx
    ctx.destroy(linger=0)


@pytest.fixture
def endpoints(tmp_path):
    return lambda name: "ipc://" + str(tmp_path / name)


def test_sink_pushes_every_frame_with_its_size_prefix_then_the_empty_message(context, endpoints):
    control, stream = endpoints("control"), endpoints("stream")
    sender = start_flow(SEND_FLOW, "length=8 frames=5 control=%s stream=%s push=%s pull=%s" % (
        control, stream, endpoints("push"), endpoints("pull")))
    pull = context.socket(zmq.PULL)
    monitored = pull.get_monitor_socket(getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED))
    pull.connect(stream)
    wait_for_event(pull, monitored)
    command = context.socket(zmq.PUSH)
    command.connect(control)
    command.send(b"Run")
    messages = [receive(pull) for _ in range(6)]
    result = finish(sender)
    assert (result["rc"], result["stderr"]) == (0, "")
    assert messages[-1] == b"", "the end of data is the empty message"
    frames = messages[:-1]
    for message in frames:
        assert struct.unpack_from("<I", message)[0] == len(message) - 4
    # Each message carries the generator's samples [2, 8] as little-endian floats.
    for n, message in enumerate(frames):
        samples = struct.pack("<16f", *[v for row in generator_samples(n, 8) for v in row])
        assert samples in message
    assert len(result["frames"]) == 5


def test_source_takes_frames_byte_for_byte_drops_malformed_ones_and_ends_on_the_empty_message(context, endpoints):
    stream = endpoints("stream")
    push = context.socket(zmq.PUSH)
    push.bind(stream)
    receiver = start_flow(RECEIVE_FLOW, "stream=%s eod=true inject=false" % stream, RECORDED)
    wait_for_buildup(receiver, "zmqSource.in")
    frames = recorded_frames()
    garbage = struct.pack("<I", 60) + b"\xee" * 60
    bad_prefix = struct.pack("<I", len(frames[0]) - 3) + frames[0][4:]
    for message in [frames[0], b"\x01\x02\x03", frames[1], bad_prefix, frames[2], garbage] + frames[3:] + [b""]:
        push.send(message)
    result = finish(receiver)
    assert (result["rc"], result["stderr"]) == (0, "")
    # The recording's frames: sequence i, time stamp 1000 + 10 i, values 100 i + 0.5 k in [2, 4].
    expected = [[i, 1000 + 10 * i, [[100 * i + 0.5 * k for k in range(r * 4, r * 4 + 4)] for r in range(2)]]
                for i in range(5)]
    assert result["frames"] == expected
    for fault in ("a message of 3 bytes holds no size prefix", "does not match a message of",
                  "is no valid signal frame"):
        assert "ZMQSource::Process dropped a stream message: " in result["log"]
        assert fault in result["log"]


def test_inject_local_time_stamps_frames_whose_writer_left_the_timestamp_out(context, endpoints):
    """Frames of the `flatbuffers` package with timestamp 0 carry no timestamp field at all."""
    stream = endpoints("stream")
    push = context.socket(zmq.PUSH)
    push.bind(stream)
    before_ms = int(time.time() * 1000)
    receiver = start_flow(RECEIVE_FLOW, "stream=%s eod=true inject=true" % stream, RECORDED)
    wait_for_buildup(receiver, "zmqSource.in")
    for sequence in (4, 0, 8):
        push.send(signal_frame(sequence, signals=[(RECORDED[0], [(RECORDED[1], (FLOAT, [2], [sequence, 0.5]))])],
                               size_prefixed=True))
    push.send(b"")
    result = finish(receiver)
    after_ms = int(time.time() * 1000)
    assert (result["rc"], result["stderr"]) == (0, "")
    assert [[f[0], f[2]] for f in result["frames"]] == [[s, [s, 0.5]] for s in (4, 0, 8)]
    for _, stamp, _ in result["frames"]:
        assert before_ms - 1000 <= stamp <= after_ms + 1000


def test_two_flows_in_two_processes_pass_frames_from_sink_to_source(context, endpoints):
    control, stream = endpoints("control"), endpoints("stream")
    # The receiver takes five frames, then its tap ends its data; the sender generates without end
    # until its gate is stopped. Frames sent before the source has connected are dropped.
    receiver = start_flow(RECEIVE_FLOW, "stream=%s eod=true inject=false" % stream, limit=5)
    wait_for_buildup(receiver, "zmqSource.in")
    sender = start_flow(SEND_FLOW, "length=16 frames=1000000000 control=%s stream=%s push=%s pull=%s" % (
        control, stream, endpoints("push"), endpoints("pull")), keep=0)
    wait_for_buildup(sender, "zmqSink.out")
    command = context.socket(zmq.PUSH)
    command.connect(control)
    command.send(b"Run")
    received = finish(receiver)
    command.send(b"Stop")
    sent = finish(sender)
    assert (received["rc"], received["stderr"]) == (0, "")
    assert (sent["rc"], sent["stderr"]) == (0, "")
    frames = received["frames"]
    assert len(frames) == 5
    # Frame n holds (n + i) * 0.01: consecutive frames of the generator, exactly as generated.
    first = round(frames[0][2][0][0] / 0.01)
    assert [samples for _, _, samples in frames] == [generator_samples(n, 16) for n in range(first, first + 5)]


def test_flow_control_breaks_until_run_and_ends_on_stop(context, endpoints):
    control = endpoints("control")
    gate = start_flow(BLOCK_FLOW, "length=4 frames=1000000 control=%s" % control)
    wait_for_buildup(gate, "zmqFlowControl.gate")
    command = context.socket(zmq.PUSH)
    command.connect(control)
    for text in (b"Run", b"Break", b"Stop"):
        command.send(text)
    result = finish(gate)
    assert (result["rc"], result["stderr"]) == (0, "")
    assert "Received command: Run" in result["log"] and "Received command: Stop" in result["log"]


def test_flow_control_refuses_an_unknown_command(context, endpoints):
    control = endpoints("control")
    gate = start_flow(BLOCK_FLOW, "length=4 frames=10 control=%s" % control)
    wait_for_buildup(gate, "zmqFlowControl.gate")
    command = context.socket(zmq.PUSH)
    command.connect(control)
    command.send(b"run")
    result = finish(gate)
    # The run reports what ended it, naming the text received and the commands the node takes, and
    # tears down.
    assert ('Invalid flow control state: zmqFlowControl node %d (zmqFlowControl.gate): the command on ControlEP %s: '
            '"run"; the node takes Run, Break, Block and Stop, spelt so' % (fnv1a32("zmqFlowControl.gate"), control)
            in result["stderr"]), result
    assert "TearDown End: %d" % fnv1a32("zmqFlowControl.gate") in result["log"]
    assert result["frames"] == [] and result["raised"] == "RunError"


@pytest.mark.parametrize("flow, node, variables", [
    (RECEIVE_FLOW, "zmqSource.in", "stream={stream} eod=true inject=false"),
    (BLOCK_FLOW, "zmqFlowControl.gate", "length=4 frames=10 control={control}"),
])
def test_an_interrupt_ends_a_waiting_flow(endpoints, flow, node, variables):
    """Nothing else would end these waits (no peer sends, no command comes): the node is torn down
    and the run ends cleanly, without a frame, because of the interrupt alone."""
    child = start_flow(flow, variables.format(stream=endpoints("stream"), control=endpoints("control")))
    wait_for_buildup(child, node)
    child.send_signal(signal.SIGINT)
    result = finish(child, timeout=60)
    assert (result["rc"], result["stderr"]) == (0, "")
    assert "TearDown End: %d" % fnv1a32(node) in result["log"]
    assert result["frames"] == [] and result["raised"] == "KeyboardInterrupt"


SHARE_A = os.path.join(FLOWS, "zmq", "share-a.xml")
SHARE_B = os.path.join(FLOWS, "zmq", "share-b.xml")


def lines_of(child):
    """A queue that a thread fills with the child's output lines (None at the end)."""
    import queue
    import threading
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_for_match(lines, pattern, seen):
    """Reads `lines` (lines_of) until one matches `pattern`; gives the match."""
    deadline = time.monotonic() + TIMEOUT_MS / 1000
    while True:
        line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        assert line is not None, "the flow ended before printing a line of %r: %r" % (pattern, seen)
        seen.append(line)
        match = re.match(pattern, line.strip())
        if match:
            return match


def wait_for_line(lines, text, seen):
    wait_for_match(lines, re.escape(text) + "$", seen)


def test_published_sets_cross_between_two_flows_in_both_directions(context, endpoints):
    """Each side publishes a set on every frame; the sink forwards A's sets to B's source, which
    publishes them in B, and B's sets come back the other way. Sets sent before the other side has
    connected are dropped, so each side waits for the first that arrives."""
    variables = "fps=200 control=%s stream=%s a2b=%s b2a=%s" % (
        endpoints("control"), endpoints("stream"), endpoints("a2b"), endpoints("b2a"))
    env = child_env()
    run = RESTORE_SIGINT + "import sys, PyCorvane\nflow = PyCorvane.Flow()\nflow.load(sys.argv[1], vars=sys.argv[2])\nflow.run()\n"
    children = [subprocess.Popen([sys.executable, "-c", run, flow, variables], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env) for flow in (SHARE_B, SHARE_A)]
    b, a = children
    try:
        seen_a, seen_b = [], []
        wait_for_line(lines_of(a), "WITNESS pynodes.relay.Witness.a_b from_b", seen_a)
        wait_for_line(lines_of(b), "WITNESS pynodes.relay.Witness.b_a from_a", seen_b)
        command = context.socket(zmq.PUSH)
        command.connect(endpoints("control"))
        command.send(b"Stop")
        # The sink's end of data ends the other side too.
        for child in (a, b):
            child.wait(timeout=120)
            assert child.returncode == 0, child.stderr.read()
            assert child.stderr.read() == ""
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


# ---- parameter sets and frames from one peer ----

PAIRING_FLOW = os.path.join(FLOWS, "zmq", "pairing.xml")
HANDSHAKE = getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED)


def set_message(value):
    """A size-prefixed ParameterSet {mark: {V: Int32 [value]}}, laid out by the flatbuffers package."""
    flatbuffers = pytest.importorskip("flatbuffers")
    b = flatbuffers.Builder(0)
    b.StartVector(4, 1, 4)
    b.PrependInt32(value)
    data = b.EndVector()
    b.StartVector(2, 1, 2)
    b.PrependUint16(1)
    shape = b.EndVector()
    b.StartObject(12)  # VariantArray: type Int32 (2), shape, data_int32 (slot 4)
    b.PrependUint16Slot(0, 2, 0)
    b.PrependUOffsetTRelativeSlot(1, shape, 0)
    b.PrependUOffsetTRelativeSlot(4, data, 0)
    values = b.EndObject()
    b.StartObject(2)  # Parameter
    b.PrependUint32Slot(0, fnv1a32("V"), 0)
    b.PrependUOffsetTRelativeSlot(1, values, 0)
    parameter = b.EndObject()
    b.StartVector(4, 1, 4)
    b.PrependUOffsetTRelative(parameter)
    parameters = b.EndVector()
    b.StartObject(2)  # ParameterSection
    b.PrependUint32Slot(0, fnv1a32("mark"), 0)
    b.PrependUOffsetTRelativeSlot(1, parameters, 0)
    section = b.EndObject()
    b.StartVector(4, 1, 4)
    b.PrependUOffsetTRelative(section)
    sections = b.EndVector()
    b.StartObject(2)  # ParameterSet
    b.PrependUOffsetTRelativeSlot(0, sections, 0)
    b.FinishSizePrefixed(b.EndObject())
    return bytes(b.Output())


def frame_message(sequence):
    """A size-prefixed SignalFrame with its sequence number, a time stamp and no signals (frame 0
    leaves its sequence number out, as its default)."""
    flatbuffers = pytest.importorskip("flatbuffers")
    b = flatbuffers.Builder(0)
    b.StartVector(4, 0, 4)
    signals = b.EndVector()
    b.StartObject(5)
    b.PrependUint32Slot(0, sequence, 0)
    b.PrependUint64Slot(1, 1000 + sequence, 0)
    b.PrependUOffsetTRelativeSlot(4, signals, 0)
    b.FinishSizePrefixed(b.EndObject())
    return bytes(b.Output())


def bind_peers(context, endpoints):
    """A PUSH socket bound to each distinct endpoint, given once the source has connected to each."""
    peers = {}
    for endpoint in dict.fromkeys(endpoints):
        peer = context.socket(zmq.PUSH)
        monitor = peer.get_monitor_socket(HANDSHAKE)
        peer.bind(endpoint)
        wait_for_event(peer, monitor)
        peers[endpoint] = peer
    return peers


@pytest.mark.parametrize("shared", [False, True], ids=["two endpoints", "one endpoint"])
def test_a_backlog_keeps_each_parameter_set_with_the_frame_sent_after_it(endpoints, shared):
    """While the flow is held at frame 0, the peer sends set k ({mark: {V: k}}) and then frame k,
    k = 1..5, and the end of data: each frame meets its own set, on two endpoints as on one (where
    each message is a set or a frame by what it holds)."""
    stream = endpoints("stream")
    params = stream if shared else endpoints("params")
    script = RESTORE_SIGINT + ("import sys, PyCorvane\nflow = PyCorvane.Flow()\n"
                               "flow.load(sys.argv[1], vars=sys.argv[2])\nflow.run()\nprint('ENDED', flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", script, PAIRING_FLOW, "stream=%s params=%s" % (stream, params)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env())
    context = zmq.Context()
    try:
        lines, seen = lines_of(child), []
        peers = bind_peers(context, [stream, params])
        peers[stream].send(frame_message(0))
        wait_for_line(lines, "BUSY", seen)
        for k in range(1, 6):
            peers[params].send(set_message(k))
            peers[stream].send(frame_message(k))
        peers[stream].send(b"")
        # Two connections give no order between them: the flow goes on only once every message has
        # reached the source. A linger close hands them all to the connection ahead of its end;
        # the source reconnects once it has read that end, so a new handshake proves them read.
        for peer in peers.values():
            peer.close(linger=-1)
        context.term()
        context = zmq.Context()
        bind_peers(context, [stream, params])
        child.stdin.write("\n")
        child.stdin.flush()
        wait_for_line(lines, "ENDED", seen)
        child.wait(timeout=120)
        assert child.returncode == 0, child.stderr.read()
        assert child.stderr.read() == ""
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        context.destroy(linger=0)
    pairs = [line.strip() for line in seen if line.startswith("PAIR ")]
    assert pairs == ["PAIR 0 None"] + ["PAIR %d %d" % (k, k) for k in range(1, 6)], seen
    assert not any("dropped" in line for line in seen), seen


# ---- floods ----

def flood(push, message, stop):
    """Sends `message` on `push` until `stop` is set (from a thread of its own); gives the count sent."""
    sent = 0
    while not stop.is_set():
        if push.poll(100, zmq.POLLOUT):
            try:
                push.send(message, zmq.NOBLOCK)
                sent += 1
            except zmq.Again:
                pass
    return sent


def wait_for_lines(lines, test, count, seen):
    """Reads `lines` until `count` of them passed `test`."""
    deadline = time.monotonic() + TIMEOUT_MS / 1000
    found = 0
    while found < count:
        line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        assert line is not None, "the flow ended first: %r" % seen[-20:]
        seen.append(line)
        found += 1 if test(line) else 0


DROPPED = "Quillon::Corvane::ZMQSource::Process dropped "
DROPPED_FIRST = DROPPED + "a stream message: a message of 3 bytes holds no size prefix"


def dropped_more(line):
    """n of a line "... dropped <n> more stream messages in the last <t> s: <n> because <reason>", else None."""
    if not line.startswith(DROPPED) or " more stream message" not in line:
        return None
    return int(line[len(DROPPED):].split(" ", 1)[0])


def test_ctrl_c_ends_a_run_while_a_flood_of_dropped_messages_goes_on(context, endpoints):
    """The source takes the next message without a wait after it drops one, and that wait is what
    times out to ask for a stop: Ctrl-C ends the run all the same, while the peer floods on. A
    dropped message is told once, then counted: a line a second at most, the rest at tear-down."""
    import threading
    stream = endpoints("stream")
    push = context.socket(zmq.PUSH)
    push.bind(stream)
    child = start_flow(RECEIVE_FLOW, "stream=%s eod=true inject=false" % stream, RECORDED)
    stop = threading.Event()
    sent = []
    flooder = threading.Thread(target=lambda: sent.append(flood(push, b"\x01\x02\x03", stop)))
    began = time.monotonic()
    flooder.start()
    lines, seen = lines_of(child), []
    try:
        # The second line on them: the first count, a second into the flood.
        wait_for_lines(lines, lambda line: line.startswith(DROPPED), 2, seen)
        child.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        child.wait(timeout=TIMEOUT_MS / 1000)  # a guard only
        ended = time.monotonic()
        assert flooder.is_alive(), "the flood goes on until the run has ended"
    finally:
        stop.set()
        flooder.join()
        if child.poll() is None:
            child.kill()
            child.wait()
    for line in iter(lambda: lines.get(timeout=TIMEOUT_MS / 1000), None):
        seen.append(line)
    assert (child.returncode, child.stderr.read()) == (0, ""), seen[-20:]
    assert "raised: KeyboardInterrupt\n" in seen, seen[-20:]
    assert "TearDown End: %d\n" % fnv1a32("zmqSource.in") in seen, seen[-20:]
    assert sent[0] > 0
    first = [line for line in seen if line.strip() == DROPPED_FIRST]
    counted = [line for line in seen if dropped_more(line) is not None]
    assert counted
    for line in counted:
        assert line.strip().endswith(" s: %d because a message of 3 bytes holds no size prefix" % dropped_more(line)), line
    told = len(first) + sum(dropped_more(line) for line in counted)
    assert told > 10 * (len(first) + len(counted)), (first, counted)
    assert len(first) + len(counted) <= 3 + (ended - began), (first, counted)
    print("the run ended %.3f s after Ctrl-C" % (ended - signalled))


# ---- peers early, late or missing ----

RUN_WRITTEN = RESTORE_SIGINT + """
import sys, PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
flow.run()
"""


def write_flow(folder, processing, connections, parameters):
    """A flow of `processing` and `connections` whose global parameter file holds `parameters`."""
    with open(os.path.join(str(folder), "flow.par"), "w") as out:
        out.write(parameters)
    flow_file = os.path.join(str(folder), "flow.xml")
    with open(flow_file, "w") as out:
        out.write('<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
                  '<processing defaultImpl="CPP">%s</processing><connections>%s</connections></graph>'
                  % (processing, connections))
    return flow_file


@contextlib.contextmanager
def running(flow_file, variables, level="Debug3"):
    """The flow in an interpreter of its own, killed if it still runs when the block is left."""
    child = subprocess.Popen([sys.executable, "-c", RUN_WRITTEN, flow_file, variables], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env(CORVANE_REPORTING_LEVEL=level))
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def rest_of_lines(child, lines, seen):
    """What the child still writes, read from `lines` (lines_of), after `seen`: (out, err)."""
    for line in iter(lambda: lines.get(timeout=TIMEOUT_MS / 1000), None):
        seen.append(line)
    child.wait(timeout=TIMEOUT_MS / 1000)
    return "".join(seen), child.stderr.read()


def milestone(message):
    """The Frame value of a published {"milestone": {"Frame": [k]}} set, read from the message's
    bytes with the flatbuffers package."""
    [section] = read_parameter_set(message)["sections"]
    [parameter] = section["content"]
    assert (section["id"], parameter["id"]) == (fnv1a32("milestone"), fnv1a32("Frame"))
    [values] = parameter["content"]["data"].values()
    return struct.unpack("<f", values)[0]


# The sink's flow: a gate holds the frames until the test opens it; the source's flow: frames come
# only when the test sends them. Either publishes one set at its frames 20, 30 and 40.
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
def test_a_peer_connected_before_the_first_published_set_receives_every_set(tmp_path, context, endpoints, node):
    """The node forwards each set published in its flow to its parameter push endpoint, where a peer
    connected before the flow started and waited for its connection to complete before any frame
    could pass."""
    variables = {name: endpoints(name) for name in ("control", "stream", "push")}
    processing, connections, parameters, built = PUBLISHERS[node]
    pull = context.socket(zmq.PULL)
    monitor = pull.get_monitor_socket(HANDSHAKE)
    pull.connect(variables["push"])
    if node == "zmqSource":  # the sink binds the stream endpoint itself
        frames = context.socket(zmq.PUSH)
        frames.bind(variables["stream"])
    flow_file = write_flow(tmp_path, processing, connections, parameters)
    with running(flow_file, " ".join("%s=%s" % item for item in variables.items())) as child:
        lines, seen = lines_of(child), []
        wait_for_line(lines, "BuildUp END: %d" % fnv1a32(built), seen)
        wait_for_event(pull, monitor)  # bound at build-up: the connection completes
        if node == "zmqSink":
            gate = context.socket(zmq.PUSH)
            gate.connect(variables["control"])
            gate.send(b"Run")
        else:
            for k in range(50):
                frames.send(signal_frame(k, 1000 + k, size_prefixed=True))
            frames.send(b"")
        sets = [receive(pull) for _ in range(3)]
        out, err = rest_of_lines(child, lines, seen)
    assert (child.returncode, err) == (0, ""), out[-2000:]
    # Each message is the set as published: its Frame value is the frame it was published at.
    assert [milestone(s) for s in sets] == [20.0, 30.0, 40.0]
    assert "Failed Sending Publish Parameters." not in out


SINK_ALONE = ('<generator.g/><zmqSink.out/>', '<generator.g to="zmqSink.out"/>', """
[generator.g]
NumChannels = 1;
DataLength = 4;
MaxFrameCount = ${frames};
[zmqSink.out]
StreamEP = "${stream}";
""")


def test_frames_dropped_without_a_peer_are_told_once_with_node_endpoint_and_reason_then_counted(tmp_path, endpoints):
    """10,000 frames, no peer: a few lines, not one per frame; the first names the node, its bound
    endpoint and why, the later ones (a second apart at most, the last at the tear-down) count the
    rest."""
    stream = endpoints("stream")
    began = time.monotonic()
    with running(write_flow(tmp_path, *SINK_ALONE), "frames=10000 stream=%s" % stream, level="Warning") as child:
        out, err = rest_of_output(child, timeout=120)
    seconds = time.monotonic() - began
    assert (child.returncode, err) == (0, ""), out[-2000:]
    who = "Failed sending SignalFrame. zmqSink node %d (zmqSink.out): StreamEP %s dropped " % (
        fnv1a32("zmqSink.out"), stream)
    told = [line for line in out.splitlines() if "Failed sending SignalFrame." in line]
    assert told[0] == who + "a frame: no peer is connected", told[:3]
    assert 2 <= len(told) <= 2 + seconds, told
    counted = 1
    for line in told[1:]:
        counted += int(re.match(re.escape(who) + r"(\d+) more frames? in the last [0-9.]+ s: \1 because no peer is "
                                r"connected$", line).group(1))
    assert counted == 10000, told


def test_the_end_of_data_reaches_a_receiver_that_connects_while_the_sink_tears_down(tmp_path, context, endpoints):
    """The frames went before any receiver was there; the end of data waits for one within the
    second the tear-down gives, so a receiver that connects meanwhile ends."""
    stream = endpoints("stream")
    with running(write_flow(tmp_path, *SINK_ALONE), "frames=3 stream=%s" % stream) as child:
        lines, seen = lines_of(child), []
        wait_for_line(lines, "Quillon::Corvane::ZMQSink::TearDown waits up to 1000 ms for a peer to take the end "
                             "of data (no peer is connected)", seen)
        pull = context.socket(zmq.PULL)
        pull.connect(stream)
        assert receive(pull) == b""
        out, err = rest_of_lines(child, lines, seen)
    assert (child.returncode, err) == (0, ""), out[-2000:]
    assert "Quillon::Corvane::ZMQSink::TearDown sent EOD" in out


def test_a_sender_whose_run_fails_fails_the_receivers_run_naming_its_source(tmp_path, endpoints):
    """The sender's Python node gives up at its first frame: its run fails, and the tear-down tells
    the receiver so (the failure mark) instead of ending the receiver's data as if the stream were
    whole."""
    stream = endpoints("stream")
    receiver = start_flow(RECEIVE_FLOW, "stream=%s eod=true inject=false" % stream)
    wait_for_buildup(receiver, "zmqSource.in")
    failing = ('<generator.g/><pynodes.nodes.Raising.r impl="PYTHON"/><zmqSink.out/>',
               '<generator.g to="pynodes.nodes.Raising.r"/><pynodes.nodes.Raising.r to="zmqSink.out"/>',
               '[generator.g]\nNumChannels = 1;\nDataLength = 4;\n[zmqSink.out]\nStreamEP = "${stream}";\n')
    with running(write_flow(tmp_path, *failing), "stream=%s" % stream) as sender:
        out, err = rest_of_output(sender, timeout=120)
    assert sender.returncode != 0 and "ValueError: the node gave up" in err, err
    assert "Quillon::Corvane::ZMQSink::TearDown sent the failure mark: the run failed" in out
    received = finish(receiver)
    assert received["raised"] == "RunError" and received["frames"] == [], received
    assert ("zmqSource node %d (zmqSource.in): the sender's run failed: it ended the stream on StreamEP %s with the "
            "failure mark, not with the end of data" % (fnv1a32("zmqSource.in"), stream)) in received["stderr"], received


SINK_TAPPED = ('<generator.g tapOutput="true"/><zmqSink.out/>', '<generator.g to="zmqSink.out"/>', """
[generator.g]
NumChannels = 1;
DataLength = 4;
MaxFrameCount = 200;
FPS = 1000.0;
[zmqSink.out]
StreamEP = "tcp://127.0.0.1:*";
""")

# Runs the flow with a tap on its generator, whose frames the sink sends. The first tap reads the
# sink's port from stdin; after every `silent_every`-th frame (0: never) the tap opens a plain TCP
# connection to it that says nothing; at the `join_at`-th it prints "join <sequence number>" and
# waits for a line on stdin (the receiver is connected). Prints the last sequence number and the
# seconds from the first tap to the last, less the time waited for the test.
# argv: flow, silent_every, join_at.
RUN_WITH_PEERS = RESTORE_SIGINT + r"""
import socket, sys, time
import PyCorvane
silent_every, join_at = int(sys.argv[2]), int(sys.argv[3])
port, count, last, silent, first, waited = None, 0, None, [], None, 0.0
def tap(node_id, frame):
    global port, count, last, first, waited
    if port is None:
        port = int(sys.stdin.readline())
        first = time.monotonic()
    global tapped
    count += 1
    last = frame.sequence_number
    tapped = time.monotonic()
    if count == join_at:
        began = time.monotonic()
        print("join %d" % last, flush=True)
        sys.stdin.readline()
        waited += time.monotonic() - began
    if silent_every and count % silent_every == 0:
        silent.append(socket.create_connection(("127.0.0.1", port)))
    return True
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_output_tap(tap)
flow.run()
print("last %d" % last, flush=True)
print("loop %.6f" % (time.monotonic() - first - waited), flush=True)
print("tail %.6f" % (time.monotonic() - tapped), flush=True)
"""


def start_told_port(script, *arguments, level="Info"):
    """A child running `script` with `arguments` whose zmqSink "zmqSink.out" binds a port of the
    system's choice: once the sink tells it (Info; the child logs at `level`), the port is written to
    the child's standard input. Gives (child, its line reader, the lines seen, the port)."""
    child = subprocess.Popen([sys.executable, "-c", script, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env(CORVANE_REPORTING_LEVEL=level))
    try:
        lines, seen = lines_of(child), []
        port = wait_for_match(lines, r'zmqSink node \d+ \(zmqSink\.out\): StreamEP = "tcp://127\.0\.0\.1:\*" '
                                     r'bound to tcp://127\.0\.0\.1:(\d+)$', seen).group(1)
        child.stdin.write(port + "\n")
        child.stdin.flush()
    except BaseException:
        child.kill()
        child.wait()
        raise
    return child, lines, seen, port


def run_with_peers(folder, context, silent_every, join_at, flow=SINK_TAPPED):
    """The sequence numbers a pyzmq receiver joining at the `join_at`-th frame got, the sequence
    number of that frame and of the last, the seconds the run loop took and those from the last frame
    to the run's end (the tear-down). `join_at` 0: no receiver joins."""
    flow_file = write_flow(folder, *flow)
    child, lines, seen, port = start_told_port(RUN_WITH_PEERS, flow_file, str(silent_every), str(join_at))
    try:
        joined, messages = None, []
        if join_at:
            joined = int(wait_for_match(lines, r"join (\d+)$", seen).group(1))
            pull = context.socket(zmq.PULL)
            monitor = pull.get_monitor_socket(HANDSHAKE)
            pull.connect("tcp://127.0.0.1:" + port)
            wait_for_event(pull, monitor)
            child.stdin.write("\n")
            child.stdin.flush()
            messages = list(iter(lambda: receive(pull), b""))
        out, err = rest_of_lines(child, lines, seen)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (0, ""), out[-2000:]
    printed = dict(line.split() for line in out.splitlines() if line.startswith(("last ", "loop ", "tail ")))
    return ([read_frame(m)["sequence_number"] for m in messages], joined, int(printed["last"]), float(printed["loop"]),
            float(printed["tail"]))


def test_peers_that_never_speak_hold_no_run_up_and_a_receiver_gets_every_frame_after_it_joins(tmp_path, context):
    """A plain TCP connection opened to the sink after every 20th frame (a port scan, a client that
    is not ZeroMQ) never completes a handshake: the run loop goes on at its pace beside the same run
    without them. A receiver connected before the first frame gets every frame, one joining
    mid-run every frame from the one it joined at, in order and without a gap (and those held for a
    connection in its handshake before, which it is the first to take)."""
    runs = {}
    for silent_every in (0, 20):
        for join_at in (1, 100):
            folder = tmp_path / ("%d-%d" % (silent_every, join_at))
            folder.mkdir()
            runs[silent_every, join_at] = run_with_peers(folder, context, silent_every, join_at)
    for (silent_every, join_at), (received, joined, last, _, _) in runs.items():
        assert received and received[0] <= joined, (silent_every, join_at, received[:3], joined)
        assert received == list(range(received[0], last + 1)), (silent_every, join_at, received)
    for join_at in (1, 100):
        with_silent, alone = runs[20, join_at][3], runs[0, join_at][3]
        # Generous: each silent connection once cost the loop a second.
        assert with_silent < 2 * alone + 1.0, (join_at, with_silent, alone)


def test_without_the_end_of_data_a_peer_that_never_speaks_holds_no_tear_down_up(tmp_path, context):
    """Without the end of data the tear-down waits for no peer: what is held for a connection that
    never completes its handshake is dropped and told then, not kept for the second the hold allows
    (a silent connection opened 20 frames before the end once made every such run a second longer)."""
    no_end = (SINK_TAPPED[0], SINK_TAPPED[1], SINK_TAPPED[2] + "EnableEndOfData = false;\n")
    _, _, last, _, tail = run_with_peers(tmp_path, context, 20, 0, no_end)
    assert last == 199, last
    # Generous: the wait it no longer makes is a second.
    assert tail < 0.5, tail


# Runs the flow with a tap on its generator, whose frames the sink sends, and pyzmq receivers of its
# own: the first tap reads the sink's port from stdin and connects receiver a (its handshake
# through); at frame `silent_at` a plain TCP connection that says nothing is opened, at `leave_at`
# receiver a closes, at `join_at` receiver b connects (its handshake through). After the run prints
# the sequence numbers b received before the end of data (JSON).
# argv: flow, silent_at, leave_at, join_at.
RUN_LEAVE_AND_JOIN = RESTORE_SIGINT + r"""
import json, socket, sys
import zmq
import PyCorvane
from flatbuffers_frames import read_frame
silent_at, leave_at, join_at = (int(a) for a in sys.argv[2:5])
context = zmq.Context()
endpoint, a, b, silent = None, None, None, None
def connected():
    pull = context.socket(zmq.PULL)
    pull.setsockopt(zmq.RCVHWM, 0)
    monitor = pull.get_monitor_socket(getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED))
    pull.connect(endpoint)
    assert monitor.poll(60000), "the receiver never connected"
    pull.disable_monitor()
    monitor.close(linger=0)
    return pull
def tap(node_id, frame):
    global endpoint, a, b, silent
    n = frame.sequence_number
    if endpoint is None:
        endpoint = "tcp://127.0.0.1:" + sys.stdin.readline().strip()
        a = connected()
    if n == silent_at:
        silent = socket.create_connection(("127.0.0.1", int(endpoint.rsplit(":", 1)[1])))
    if n == leave_at:
        a.close(linger=0)
    if n == join_at:
        b = connected()
    return True
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_output_tap(tap)
flow.run()
received = []
while b.poll(60000):
    message = b.recv()
    if not message:
        break
    received.append(read_frame(message)["sequence_number"])
else:
    print("no end of data", flush=True)
print("received " + json.dumps(received), flush=True)
"""


def test_a_receiver_joining_after_another_left_gets_no_frame_held_for_a_peer_accepted_long_before(tmp_path):
    """1,000 frames a second: receiver a from the start, a connection that never speaks from frame
    10, a leaves at frame 1,500, b joins at frame 2,000. The silent connection was accepted long
    before a left: nothing is held for it, the frames between are dropped and told, and b's first
    frame is the one it joined at (it once got frames held since a left, half a second old, as if
    fresh, and no drop was told)."""
    frames = SINK_TAPPED[2].replace("MaxFrameCount = 200;", "MaxFrameCount = 2500;")
    assert frames != SINK_TAPPED[2]
    flow_file = write_flow(tmp_path, SINK_TAPPED[0], SINK_TAPPED[1], frames)
    child, lines, seen, _ = start_told_port(RUN_LEAVE_AND_JOIN, flow_file, "10", "1500", "2000")
    try:
        out, err = rest_of_lines(child, lines, seen)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (0, ""), out[-2000:]
    assert "no end of data" not in out
    [received] = [json.loads(line[len("received "):]) for line in out.splitlines() if line.startswith("received ")]
    assert received == list(range(2000, 2500)), received[:5]
    told = sum(int(more) if more else 1 for more in re.findall(
        r"Failed sending SignalFrame\. .* dropped (?:a frame|(\d+) more frames?)", out))
    # About 500: those that left for a's connection before the sink saw it close were not dropped.
    assert told >= 400, out[-2000:]


# ---- connections that come and go by the thousand ----

ZMTP_GREETING = b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL" + b"\x00" * 16 + b"\x00" + b"\x00" * 31
ZMTP_READY_PULL = b"\x04\x1a\x05READY\x0bSocket-Type\x00\x00\x00\x04PULL"
ZMTP_PING = b"\x04\x07\x04PING\x00\x00"  # TTL 0; answered PONG once the handshake is through


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        more = connection.recv(count - len(data))
        assert more, "the sink closed the connection after %d of %d bytes" % (len(data), count)
        data += more
    return data


def zmtp_greeted(port):
    """A plain TCP connection to the sink that has sent its ZMTP 3 greeting and read the sink's
    greeting and READY: accepted, and in its handshake until it sends READY (ZMTP_READY_PULL)."""
    import socket
    connection = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_MS / 1000)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.sendall(ZMTP_GREETING)
    read_exactly(connection, 64)
    flags, size = read_exactly(connection, 2)
    assert flags == 0x04, "a command, READY, after the greeting"
    read_exactly(connection, size)
    return connection


def zmtp_frame(connection):
    """(is a command, body) of the next frame on a connection past its greeting."""
    flags, size = read_exactly(connection, 2)
    if flags & 0x02:
        size = struct.unpack(">Q", bytes([size]) + read_exactly(connection, 7))[0]
    return bool(flags & 0x04), read_exactly(connection, size)


def zmtp_message(connection):
    """The body of the next message on a connection past its handshake."""
    command, body = zmtp_frame(connection)
    return zmtp_message(connection) if command else body


def churn(port, cycles, threads=4):
    """`cycles` connections to the sink, each through its handshake (as a PULL) and then reset."""
    import socket
    import threading
    linger = struct.pack("ii", 1, 0)

    def cycle(count):
        for _ in range(count):
            connection = zmtp_greeted(port)
            connection.sendall(ZMTP_READY_PULL)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            connection.close()
    workers = [threading.Thread(target=cycle, args=(cycles // threads + (i < cycles % threads),))
               for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


# Runs the flow with a tap on its generator, whose frames the sink sends; commands come on stdin.
# The first tap reads the sink's port and connects receiver a (its handshake through), then prints
# "ready". On "leave" a tap closes a and prints "left <n>"; `join_after` frames later a tap prints
# "join <n>" and waits for "joined" (the test's receiver b is accepted, its handshake open); the next
# tap prints "next <n>" and waits for "go" (b's handshake is through); two frames later the tap ends
# the data.
# argv: flow, join_after.
RUN_CHURNED = RESTORE_SIGINT + r"""
import queue, sys, threading
import zmq
import PyCorvane
join_after = int(sys.argv[2])
commands = queue.Queue()
threading.Thread(target=lambda: [commands.put(line.strip()) for line in sys.stdin], daemon=True).start()
context = zmq.Context()
a, left, joined = None, None, None
def tap(node_id, frame):
    global a, left, joined
    n = frame.sequence_number
    if a is None:
        a = context.socket(zmq.PULL)
        a.setsockopt(zmq.RCVHWM, 0)
        monitor = a.get_monitor_socket(getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED))
        a.connect("tcp://127.0.0.1:" + commands.get())
        assert monitor.poll(60000), "receiver a never connected"
        a.disable_monitor()
        monitor.close(linger=0)
        print("ready", flush=True)
    if left is None and not commands.empty():
        assert commands.get() == "leave"
        a.close(linger=0)
        left = n
        print("left %d" % n, flush=True)
    elif left is not None and n == left + join_after:
        print("join %d" % n, flush=True)
        assert commands.get(timeout=60) == "joined"
        joined = n
    elif joined is not None and n == joined + 1:
        print("next %d" % n, flush=True)
        assert commands.get(timeout=60) == "go"
    return joined is None or n < joined + 3
flow = PyCorvane.Flow()
flow.load(sys.argv[1])
flow.set_output_tap(tap)
flow.run()
print("end", flush=True)
"""


def drops_by_reason(out):
    """{reason: frames} of the sink's drop lines in `out`."""
    dropped = {}
    for line in out.splitlines():
        first = re.search(r"Failed sending SignalFrame\. .* dropped a frame: (.*)$", line)
        more = re.search(r"Failed sending SignalFrame\. .* dropped \d+ more frames? in the last [0-9.]+ s: (.*)$", line)
        counted = [(1, first.group(1))] if first else []
        if more:
            counted = [(int(n), reason) for n, reason in re.findall(
                r"(\d+) because (.*?)(?=, \d+ because |, \d+ for other reasons|$)", more.group(1))]
        for n, reason in counted:
            dropped[reason] = dropped.get(reason, 0) + n
    return dropped


@pytest.mark.parametrize("fps", [10, 2])
def test_after_thousands_of_connections_come_and_go_the_sink_knows_its_peers_at_once(tmp_path, fps):
    """While frames go to receiver a, 20,000 connections complete their handshake and are reset;
    then a leaves. The sink's drop lines say "no peer is connected" within a second (once they said
    for 22 s that peers were connected: the sink read its connection reports a few hundred a frame
    while tens of thousands came), and receiver b, connecting a second later, has the frame sent
    during its handshake held for it and gets it first (once it was dropped: b's accept was not read
    yet)."""
    flow = (SINK_TAPPED[0], SINK_TAPPED[1],
            SINK_TAPPED[2].replace("MaxFrameCount = 200;\nFPS = 1000.0;", "FPS = %d.0;" % fps)
            + "EnableEndOfData = false;\n")
    assert flow[2] != SINK_TAPPED[2]
    join_after = fps + 2
    child, lines, seen, port = start_told_port(RUN_CHURNED, write_flow(tmp_path, *flow), str(join_after),
                                               level="Debug")
    b = None
    try:
        wait_for_line(lines, "ready", seen)
        churn(int(port), 20000)
        child.stdin.write("leave\n")
        child.stdin.flush()
        left = int(wait_for_match(lines, r"left (\d+)$", seen).group(1))
        joined = int(wait_for_match(lines, r"join (\d+)$", seen).group(1))
        b = zmtp_greeted(int(port))
        child.stdin.write("joined\n")
        child.stdin.flush()
        hold = wait_for_match(lines, r"(next \d+)$|zmqSink node \d+ \(zmqSink\.out\): StreamEP tcp://127\.0\.0\.1:"
                                     r"\d+ (holds what it cannot queue), up to 1000 ms, for a connection still "
                                     r"completing its handshake$", seen).group(2)
        if hold:
            # The sink answers the PING once its side of the handshake is through: the connection
            # is then the socket's to take up, and the held frame goes at the next frame's send.
            b.sendall(ZMTP_READY_PULL + ZMTP_PING)
            assert zmtp_frame(b) == (True, b"\x04PONG")
        child.stdin.write("go\n")
        child.stdin.flush()
        received = [read_frame(zmtp_message(b))["sequence_number"] for _ in range(2)] if hold else []
        out, err = rest_of_lines(child, lines, seen)
    finally:
        if b is not None:
            b.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (0, ""), out[-2000:]
    assert joined == left + join_after
    # Every drop came after a left; those told with a connected peer came within its first second.
    dropped = drops_by_reason(out)
    stale = sum(n for reason, n in dropped.items() if "connected peer" in reason)
    assert stale <= fps and dropped.get("no peer is connected", 0) >= join_after - fps, dropped
    assert hold, "no frame was held for b: %s" % out[-2000:]
    assert received == [joined, joined + 1], received

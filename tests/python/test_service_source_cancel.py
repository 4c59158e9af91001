"""A tap that stops a "serviceSourceSim" run: the host cancels the run stream, then closes, and every
cancel the host hands its connection reaches the target ahead of the close, however far the host
got with the frames the target sent.

The target is a plain socket in this process, written from the message layout (24-bit length L,
type, call id, L body bytes): it answers the load call, answers the run with frames (from the
Python `flatbuffers` package) and reads whatever the host sends until the host closes. Two kinds of
target: one streams frames until something comes back; one sends three frames and ends its side of
the stream (its reading goes on). The host's end of reading fails the connection then, which may
come before, during or after the tear-down's cancel: before it, no cancel is sent (the client is
closed); during it, the wait for the cancel ends early, and the cancel must still go out before the
close. The child's log (level Debug2, in a file) tells how many cancels it handed over. The flow
runs many rounds in one child process, a fresh flow each round, its tap stopping the run at the
first frame.
"""
import errno
import select
import socket
import struct

import pytest

from conftest import SANITIZED_RUN
from flatbuffers_frames import signal_frame
from flow_kit import rest_of_output, start_child

# The lost cancel was a race that showed in a few rounds of a thousand: the plain pass runs them all.
# Under the sanitizers, which look for memory faults on the same paths, a fifth keeps the pass short.
ROUNDS = {"streams until the cancel": 100, "ends its side after three frames": 200 if SANITIZED_RUN else 1000}
REQUEST, DATA, CANCEL, END_OK = 0, 1, 3, 4
RUN = 0x2F6775DF
SAFETY_NET_S = 60  # a bound only: every wait below ends on bytes or a close

FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <serviceSourceSim.src tapOutput="true">
      <parameters>
        <file>conn.par</file>
      </parameters>
      <sections>
        <section name="Conn" semantic="Connection"/>
      </sections>
    </serviceSourceSim.src>
  </processing>
</graph>
"""

CHILD = """import gc
import os
log = os.open(%r, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(log, 1)
import PyCorvane
for round in range(%d):
    flow = PyCorvane.Flow()
    flow.load(%r)
    flow.set_output_tap(lambda node_id, frame: False)
    flow.run()
    del flow
    gc.collect()
os.write(2, b"rounds done")
"""
# A cancel handed to the connection (the only message sent in one piece).
HANDED = "Quillon::CorvaneSimConnection::Send header_len: 8\n"


def message(kind, call_id, body=b""):
    return struct.pack("<I", len(body))[:3] + struct.pack("<BI", kind, call_id) + body


class Received:
    """The host's messages as they arrive, and whether the host has closed."""

    def __init__(self, connection):
        self.connection = connection
        self.pending = b""
        self.messages = []
        self.closed = False

    def take(self):
        """Reads what is there (the socket is readable): False once the host has closed."""
        try:
            chunk = self.connection.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.pending += chunk
        while len(self.pending) >= 8:
            length = int.from_bytes(self.pending[:3], "little")
            if len(self.pending) < 8 + length:
                break
            self.messages.append(self.pending[:8 + length])
            self.pending = self.pending[8 + length:]
        return True

    def next_message(self):
        while not self.messages:
            readable, _, _ = select.select([self.connection], [], [], SAFETY_NET_S)
            assert readable, "the host sent nothing"
            assert self.take(), "the host closed the connection early"
        return self.messages.pop(0)


def serve_round(listener, frames):
    """One round: what the target received after the run request (`frames` frames sent, then its
    side ended; None: frames until something comes back)."""
    connection, _ = listener.accept()
    with connection:
        received = Received(connection)
        load = received.next_message()
        connection.sendall(message(END_OK, struct.unpack_from("<I", load, 4)[0]))
        run = received.next_message()
        assert run[3] == REQUEST and struct.unpack_from("<I", run, 8)[0] == RUN, run.hex()
        run_call = struct.unpack_from("<I", run, 4)[0]
        # Frames for as long as the host takes them and nothing came back; the host's bytes are
        # read first, so a close cannot hide what came before it.
        connection.setblocking(False)
        outgoing = b""
        sequence = 1
        ended = False  # the target's side of the stream
        while not received.closed:
            if frames is not None and sequence > frames and not outgoing and not ended:
                try:
                    connection.shutdown(socket.SHUT_WR)
                except OSError as error:  # the host reset the connection already: its close is read below
                    if error.errno != errno.ENOTCONN:
                        raise
                ended = True
            sending = not ended and not received.messages
            readable, writable, _ = select.select([connection], [connection] if sending else [], [], SAFETY_NET_S)
            assert readable or writable, "the host neither closed nor took frames"
            if readable:
                received.take()
                continue
            if not outgoing:
                outgoing = message(DATA, run_call, signal_frame(sequence=sequence, timestamp=1000 + sequence))
                sequence += 1
            try:
                outgoing = outgoing[connection.send(outgoing):]
            except (BrokenPipeError, ConnectionResetError, BlockingIOError):
                pass  # closing: what it sent is read above
        return run_call, received.messages, received.pending


@pytest.mark.parametrize("target", sorted(ROUNDS))
def test_every_cancel_handed_over_reaches_the_target_ahead_of_the_close(tmp_path, target):
    rounds = ROUNDS[target]
    frames = None if target == "streams until the cancel" else 3
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(SAFETY_NET_S)
    (tmp_path / "flow.xml").write_text(FLOW)
    (tmp_path / "conn.par").write_text('[Conn]\nSimPort = %d;\nEmbeddedFlow = "demo";\n' % listener.getsockname()[1])
    log = tmp_path / "child.log"
    child = start_child(CHILD % (str(log), rounds, str(tmp_path / "flow.xml")), CORVANE_REPORTING_LEVEL="Debug2")
    got = []
    try:
        for _ in range(rounds):
            run_call, messages, rest = serve_round(listener, frames)
            assert messages in ([], [message(CANCEL, run_call)]) and not rest, ([m.hex() for m in messages], rest.hex())
            got.append(bool(messages))
        out, err = rest_of_output(child, timeout=SAFETY_NET_S)
    finally:
        listener.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert "rounds done" in err, err
    handed = log.read_text().count(HANDED)
    assert sum(got) == handed, "%d cancels handed over, %d reached the target" % (handed, sum(got))
    if frames is None:
        assert handed == rounds

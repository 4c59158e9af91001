"""A "serviceSourceSim" whose target stops reading: the target answers the flow's load call, then
reads nothing more, so a large parameter set for it can never be sent. An interrupt still ends the
run: the send is given up, the set's call ends CANCELLED and build-up fails with the node's usual
error.

The target is a plain socket in this process that reads the load request and answers it by hand;
its small receive buffer (and the sender's, at most a few MiB) cannot take the 12 MiB set. The run
is a child process, interrupted once the set's bytes have started to arrive. The set is a binary
parameter file written with the `flatbuffers` package: a 12 MiB text would mostly time the text
parser (a minute in the sanitizer build).
"""
import signal
import socket
import struct

import numpy

from flatbuffers_frames import parameter_set
from flow_kit import rest_of_output, start_child
from frame_kit import fnv1a32

SET_SHAPE = (192, 65535)  # 12 MiB: more than both socket buffers hold, less than a QLRPC payload may be
BINARY = 6
END_OK = 4

FLOW = """<?xml version="1.0" encoding="utf-8"?>
<graph>
  <processing defaultImpl="CPP">
    <serviceSourceSim.src>
      <parameters>
        <file>conn.par</file>
        <file>big.parb</file>
      </parameters>
      <sections>
        <section name="Conn" semantic="Connection"/>
        <section name="Big" semantic="Target"/>
      </sections>
    </serviceSourceSim.src>
  </processing>
</graph>
"""


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        assert chunk, "the host closed the connection early"
        data += chunk
    return data


def write_flow(folder, port):
    (folder / "flow.xml").write_text(FLOW)
    (folder / "conn.par").write_text('[Conn]\nSimPort = %d;\nEmbeddedFlow = "demo";\n' % port)
    blob = numpy.full(SET_SHAPE[0] * SET_SHAPE[1], ord("x"), dtype="u1")
    (folder / "big.parb").write_bytes(parameter_set({fnv1a32("Big"): {fnv1a32("Blob"): (BINARY, SET_SHAPE, blob)}}))
    return folder / "flow.xml"


def test_an_interrupt_ends_a_parameter_set_send_to_a_target_that_stopped_reading(tmp_path):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before listening: the accepted socket keeps the small buffer (no growth by the kernel).
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)  # safety net only
    flow = write_flow(tmp_path, listener.getsockname()[1])
    script = ("import PyCorvane\n"
              "try:\n"
              "    print('after run', PyCorvane.Flow().run(%r), flush=True)\n"
              "except KeyboardInterrupt:\n"
              "    print('run interrupted', flush=True)\n" % str(flow))
    child = start_child(script)
    try:
        target, _ = listener.accept()
        with target:
            target.settimeout(120)  # safety net only
            # The load request: 24-bit length L, then L + 5 bytes. Answered with an end-OK.
            length = int.from_bytes(read_exactly(target, 3), "little")
            request = read_exactly(target, length + 5)
            call_id = struct.unpack_from("<I", request, 1)[0]
            target.sendall(bytes([0, 0, 0, END_OK]) + struct.pack("<I", call_id))
            # The set's request starts to arrive; from now on nothing is read.
            assert target.recv(1, socket.MSG_PEEK)
            child.send_signal(signal.SIGINT)
            out, err = rest_of_output(child, timeout=60)  # ends within a stop check; the bound is a guard
    finally:
        listener.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert "Couldn't set parameters on target, status: CANCELLED" in err, (out, err)
    # Torn down, then the interrupt reaches the script.
    assert "run interrupted" in out, (out, err)

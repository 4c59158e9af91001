"""Every endpoint key of the ZeroMQ and multicast nodes is checked when the flow loads: a slip is
refused naming the node, the key, the text and what was expected, and what libzmq or the system
would take is loaded as it stands (tests/cpp/networkio/test_zmq_endpoints.cpp tries each shape on
libzmq itself). A host name with an underscore, as a hosts file may hold one, carries a frame."""
import ctypes
import os
import shutil
import socket
import subprocess
import sys

import pytest
import zmq

import PyCorvane
from conftest import interpreter_env
from flatbuffers_frames import signal_frame
from flow_kit import FLOWS, module_dir
from frame_kit import fnv1a32

# (node type, key, what the node does with it)
ZMQ_KEYS = [
    ("zmqSink", "StreamEP", "bind"),
    ("zmqSink", "PubParamPushEP", "bind"),
    ("zmqSink", "PubParamPullEP", "connect"),
    ("zmqSource", "StreamEP", "connect"),
    ("zmqSource", "PubParamPushEP", "bind"),
    ("zmqSource", "PubParamPullEP", "connect"),
    ("zmqFlowControl", "ControlEP", "bind"),
    ("zmqFlowControl", "RemoteControlEP", "connect"),
]

# (slip, uses it is a slip for, what the refusal says of it)
ZMQ_SLIPS = [
    ("tcp://127.0.0.1:55x", {"bind", "connect"}, 'port "55x" is not a number; expected a port 1..65535'),
    ("tcp://127.0.0.1:99999", {"bind", "connect"}, "port 99999 is out of range; expected a port 1..65535"),
    ("tcp://127.0.0.1", {"bind", "connect"}, "no :PORT after the host; expected tcp://HOST:PORT"),
    ("tcp://::1:5555", {"bind", "connect"}, 'host "::1" holds a colon (an IPv6 address goes in brackets)'),
    ("tcp://[::1:5555", {"bind", "connect"}, "IPv6 host without its closing ]"),
    ("tpc://127.0.0.1:5555", {"bind", "connect"}, 'unknown transport "tpc"; expected tcp://HOST:PORT or ipc://PATH'),
    ("127.0.0.1:5555", {"bind", "connect"}, "no transport; expected tcp://HOST:PORT or ipc://PATH"),
    ("inproc://stream", {"bind", "connect"}, "inproc reaches only the sockets of the node's own ZeroMQ context"),
    ("ipc://", {"bind", "connect"}, "no path; expected ipc://PATH"),
    ("ipc://" + "x" * 108, {"bind", "connect"}, "a path of 108 bytes; expected at most 107"),
    ("tcp://[::1%nosuchif0]:5555", {"bind", "connect"},
     'zone "nosuchif0" of host [::1%nosuchif0] is no interface of this host'),
    ("tcp://my__host..:5555", {"connect"}, 'host "my__host.." is no host name or address'),
    ("tcp://*:5555", {"connect"}, 'host "*" is no host name or address'),
    ("tcp://127.0.0.1:*", {"connect"}, 'port "*" is not a number; expected a port 1..65535'),
    ("tcp://127.0.0.1:0", {"connect"}, "port 0 is out of range; expected a port 1..65535"),
    ("ipc://*", {"connect"}, "* names no file to connect to"),
    ("tcp://127.0.0.1:x;127.0.0.1:5555", {"connect"}, 'source address: port "x" is not a number'),
]

# What the nodes take (each loads without a word).
ZMQ_TAKEN = {
    "bind": ["tcp://127.0.0.1:*", "tcp://127.0.0.1:0", "tcp://*:5555", "tcp://lo:*", "tcp://[::1]:*",
             "tcp://[::1%lo]:*", "tcp://[*]:*", "ipc:///tmp/corvane-stream", "ipc://@corvane-stream", "ipc://*"],
    "connect": ["tcp://127.0.0.1:1", "tcp://radar-host.example:5555", "tcp://my_host:5555", "tcp://localhost.:5555",
                "tcp://[::1]:5555", "tcp://[::1%lo]:5555", "ipc:///tmp/corvane-stream",
                "tcp://127.0.0.1:0;127.0.0.1:5555"],
}

MULTICAST_TYPES = ["multicastSource", "multicastSink"]
# (key, parameter text, types it is a slip for, what the refusal says)
MULTICAST_SLIPS = [
    ("SenderMulticastAddress", '"224.1.1"', MULTICAST_TYPES,
     'SenderMulticastAddress = "224.1.1" refused: expected an IPv4 address (224.1.1.1) or an IPv6 one'),
    ("ReceiverListenAddress", '"0.0.0"', MULTICAST_TYPES, 'ReceiverListenAddress = "0.0.0" refused'),
    ("ReceiverListenAddress", '"192.0.2.254"', MULTICAST_TYPES,
     'ReceiverListenAddress = "192.0.2.254" refused: no interface of this host has that address'),
    ("ReceiverListenAddress", '"::1"', MULTICAST_TYPES,
     'ReceiverListenAddress = "::1" refused: an interface is named for an IPv4 group only'),
    ("ReceiverListenAddress", '"::"', MULTICAST_TYPES,
     'ReceiverListenAddress = "::" and ReceiverMulticastAddress = "224.1.1.1" refused: one is IPv4, the other IPv6'),
    ("ReceiverMulticastAddress", '"10.1.1.1"', MULTICAST_TYPES,
     'ReceiverMulticastAddress = "10.1.1.1" refused: no multicast group; expected 224.0.0.0..239.255.255.255'),
    ("ReceiverMulticastAddress", '"ff02::1"', MULTICAST_TYPES,
     'ReceiverListenAddress = "0.0.0.0" and ReceiverMulticastAddress = "ff02::1" refused: one is IPv4, the other'),
    ("SenderMulticastPort", "70000", MULTICAST_TYPES, "SenderMulticastPort = 70000 refused, expected a port 0..65535"),
    ("ReceiverMulticastPort", "-1", MULTICAST_TYPES, "ReceiverMulticastPort = -1 refused, expected a port 0..65535"),
    ("SenderMulticastPort", "0", ["multicastSink"],
     "SenderMulticastPort = 0 refused: no datagram can be sent there; expected a port 1..65535"),
]


def load_one(folder, type_name, text):
    """Loads a flow of one node `<type>.n` (a sink fed by a generator) whose own section holds `text`."""
    folder = str(folder)
    with open(os.path.join(folder, "own.par"), "w") as out:
        out.write("[%s.n]\n%s\n" % (type_name, text))
    # The sinks need a parent to load.
    parent = type_name.endswith("Sink")
    flow_file = os.path.join(folder, "flow.xml")
    with open(flow_file, "w") as out:
        out.write('<graph><processing defaultImpl="CPP">%s<%s.n><parameters><file>own.par</file></parameters></%s.n>'
                  "</processing><connections>%s</connections></graph>"
                  % ("<generator.g/>" if parent else "", type_name, type_name,
                     '<generator.g to="%s.n"/>' % type_name if parent else ""))
    PyCorvane.Flow().load(flow_file)


def named(type_name):
    return "%s node %d (%s.n): " % (type_name, fnv1a32(type_name + ".n"), type_name)


def linked_libzmq_version():
    """The version of the libzmq the module is linked to (pyzmq brings a libzmq of its own)."""
    for line in open("/proc/self/maps"):
        path = line.split()[-1]
        if os.path.basename(path).startswith("libzmq.so."):
            numbers = [ctypes.c_int(), ctypes.c_int(), ctypes.c_int()]
            ctypes.CDLL(path).zmq_version(*[ctypes.byref(n) for n in numbers])
            return tuple(n.value for n in numbers)
    raise AssertionError("the module's libzmq is not mapped")


# Where a node binds, libzmq before 4.3.5 takes no host name: such a name is refused at load.
if linked_libzmq_version() < (4, 3, 5):
    ZMQ_SLIPS += [(host, {"bind"}, 'host "%s" is neither an address nor an interface of this host (libzmq %s binds no '
                   "host names)" % (host[6:-5], ".".join(map(str, linked_libzmq_version()))))
                  for host in ("tcp://nosuchif0:5555", "tcp://localhost:5555")]

ZMQ_CASES = [(t, k, slip, said) for t, k, use in ZMQ_KEYS for slip, uses, said in ZMQ_SLIPS if use in uses]


@pytest.mark.parametrize("type_name, key, slip, said", ZMQ_CASES,
                         ids=["%s.%s=%s" % (t, k, s[:40]) for t, k, s, _ in ZMQ_CASES])
def test_a_zeromq_endpoint_slip_is_refused_at_load_naming_node_key_and_text(tmp_path, type_name, key, slip, said):
    with pytest.raises(RuntimeError) as raised:
        load_one(tmp_path, type_name, '%s = "%s";' % (key, slip))
    assert '%s%s = "%s" refused: %s' % (named(type_name), key, slip, said) in str(raised.value), str(raised.value)


@pytest.mark.parametrize("type_name, key, use", ZMQ_KEYS, ids=["%s.%s" % k[:2] for k in ZMQ_KEYS])
def test_the_endpoints_libzmq_takes_load_without_a_word(tmp_path, capfd, type_name, key, use):
    for endpoint in ZMQ_TAKEN[use]:
        capfd.readouterr()
        load_one(tmp_path, type_name, '%s = "%s";' % (key, endpoint))
        assert "refused" not in capfd.readouterr().out, endpoint


def run_sinks(folder, stream_endpoints):
    """Runs a flow of a generator (3 frames) feeding a zmqSink per endpoint, s0, s1, ..."""
    sinks = ["zmqSink.s%d" % i for i in range(len(stream_endpoints))]
    with open(os.path.join(str(folder), "sinks.par"), "w") as out:
        out.write("[generator.g]\nMaxFrameCount = 3;\n")
        for sink, endpoint in zip(sinks, stream_endpoints):
            out.write('[%s]\nStreamEP = "%s";\nEnableEndOfData = false;\n' % (sink, endpoint))
    flow_file = os.path.join(str(folder), "sinks.xml")
    with open(flow_file, "w") as out:
        out.write('<graph><configuration><parameters><file>sinks.par</file></parameters></configuration>'
                  '<processing defaultImpl="CPP"><generator.g/>%s</processing><connections>%s</connections></graph>'
                  % ("".join("<%s/>" % s for s in sinks), "".join('<generator.g to="%s"/>' % s for s in sinks)))
    PyCorvane.Flow().run(flow_file)


def test_an_ipc_path_a_live_socket_holds_is_refused_and_the_holder_keeps_it(tmp_path):
    held = "ipc://%s/held" % tmp_path
    in_use = ': bind failed: Address already in use (a live socket listens on %s/held); expected an endpoint no ' \
             'other socket is bound to' % tmp_path
    # Another program's socket: libzmq would remove its file and bind again, cutting it off.
    context = zmq.Context()
    try:
        holder = context.socket(zmq.PULL)
        holder.bind(held)
        with pytest.raises(RuntimeError) as raised:
            run_sinks(tmp_path, [held])
        said = 'zmqSink node %d (zmqSink.s0): StreamEP = "%s"%s' % (fnv1a32("zmqSink.s0"), held, in_use)
        assert said in str(raised.value), str(raised.value)
        sender = context.socket(zmq.PUSH)
        sender.connect(held)
        sender.send(b"still here")
        assert holder.poll(10000) and holder.recv() == b"still here"
    finally:
        context.destroy(linger=0)
    # Two sinks of one flow: the second finds the first's socket live.
    shared = "ipc://%s/shared" % tmp_path
    with pytest.raises(RuntimeError) as raised:
        run_sinks(tmp_path, [shared, shared])
    assert "StreamEP = \"%s\": bind failed: Address already in use (a live socket listens on %s/shared)" \
        % (shared, tmp_path) in str(raised.value), str(raised.value)


def test_an_ipc_path_left_by_a_closed_socket_is_bound(tmp_path):
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(str(tmp_path / "stale"))
    left.close()  # the file stays, no one listens
    assert (tmp_path / "stale").is_socket()
    run_sinks(tmp_path, ["ipc://%s/stale" % tmp_path])


MULTICAST_CASES = [(t, k, v, said) for k, v, types, said in MULTICAST_SLIPS for t in types]


@pytest.mark.parametrize("type_name, key, value, said", MULTICAST_CASES,
                         ids=["%s.%s=%s" % c[:3] for c in MULTICAST_CASES])
def test_a_multicast_address_or_port_slip_is_refused_at_load_naming_node_key_and_text(tmp_path, type_name, key, value,
                                                                                       said):
    with pytest.raises(RuntimeError) as raised:
        load_one(tmp_path, type_name, "%s = %s;" % (key, value))
    assert named(type_name) + said in str(raised.value), str(raised.value)


def test_the_multicast_addresses_of_the_docs_load_without_a_word(tmp_path):
    for type_name in MULTICAST_TYPES:
        load_one(tmp_path, type_name, 'SenderMulticastAddress = "239.255.0.1";\nSenderMulticastPort = 40001;\n'
                                      'ReceiverListenAddress = "127.0.0.1";\nReceiverMulticastAddress = "239.255.0.1";\n'
                                      'ReceiverMulticastPort = 40001;')
        load_one(tmp_path, type_name, 'ReceiverListenAddress = "::";\nReceiverMulticastAddress = "ff02::1:1";')


# In a namespace of its own (no network but its loopback, its own /etc/hosts naming my_host): a
# plain pyzmq sender, and a flow whose zmqSource connects to the sender by that name.
SEND_BY_NAME = r"""
import sys, zmq
context = zmq.Context()
push = context.socket(zmq.PUSH)
push.bind("tcp://127.0.0.1:5555")
push.send(bytes.fromhex(sys.argv[1]))  # waits for the receiver's connection
push.send(b"")
push.close(linger=60000)
context.term()
"""
RECEIVE_BY_NAME = r"""
import sys, PyCorvane
frames = []
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars="stream=tcp://my_host:5555 eod=true inject=false")
flow.set_output_tap(lambda node_id, frame: frames.append(frame.sequence_number) or True)
flow.run()
print(frames)
"""


def test_a_host_name_with_an_underscore_from_the_hosts_file_carries_a_frame(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-rmn", "true"]).returncode != 0:
        pytest.skip("no user, mount and network namespace can be made here")
    (tmp_path / "hosts").write_text("127.0.0.1 localhost\n127.0.0.1 my_host\n")
    frame = signal_frame(7, 1000, size_prefixed=True)
    env = interpreter_env()
    env["PYTHONPATH"] = os.pathsep.join([module_dir()] + [p for p in [env.get("PYTHONPATH")] if p])
    # unshare, sh and ip are not built for the sanitizers: only the interpreters get their runtimes.
    preload = env.pop("LD_PRELOAD", "")
    script = ('ip link set lo up && mount --bind "$1" /etc/hosts && '
              '(LD_PRELOAD="$7" "$2" -c "$3" "$4" & LD_PRELOAD="$7" "$2" -c "$5" "$6"; wait)')
    done = subprocess.run(["unshare", "-rmn", "sh", "-c", script, "sh", str(tmp_path / "hosts"), sys.executable,
                           SEND_BY_NAME, frame.hex(), RECEIVE_BY_NAME, os.path.join(FLOWS, "zmq", "receive.xml"),
                           preload], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[7]", done.stdout + done.stderr

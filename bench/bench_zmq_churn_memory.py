#!/usr/bin/env python3
"""What a flood of connections costs a "zmqSink": its process's resident memory after each round of
connections that complete their ZeroMQ handshake and are reset at once.

The sender: a flow of its own process, a "generator" at FPS frames a second through a
"zmqFlowControl" gate to a "zmqSink" bound on 127.0.0.1, with a pyzmq receiver of this process taking
every frame. "gated" closes the gate first (Block): the sink gets no call while the connections come.
A round: CYCLES plain TCP connections, made by WORKERS processes, each sending its ZMTP 3 greeting
and READY (as a PULL), reading the sink's, then reset (SO_LINGER 0). The sender's resident memory
(VmRSS) is read 2 s after each round; the first round is shown apart (the allocator's and libzmq's
first growth), then each later round's change, and the processor time the sender spent in the later
rounds. Several build trees alternate per rate, in one run.

    python3 bench/bench_zmq_churn_memory.py [--rounds 4] [--cycles 20000] [--rates 2,10,100,gated]
        BUILD_DIR [BUILD_DIR ...]
"""
import argparse
import multiprocessing
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import zmq

GREETING = b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL" + b"\x00" * 16 + b"\x00" + b"\x00" * 31
READY_PULL = b"\x04\x1a\x05READY\x0bSocket-Type\x00\x00\x00\x04PULL"
RESET = struct.pack("ii", 1, 0)

SENDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[2])
flow.run()
"""


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        more = connection.recv(count - len(data))
        if not more:
            raise ConnectionError("closed")
        data += more
    return data


def cycles(port, count):
    failed = 0
    for _ in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            connection.connect(("127.0.0.1", port))
            connection.sendall(GREETING + READY_PULL)
            read_exactly(connection, 64)
            size = read_exactly(connection, 2)[1]
            read_exactly(connection, size)
        except OSError:
            failed += 1
        finally:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            connection.close()
    return failed


def churn(pool, workers, port, count):
    shares = [count // workers + (1 if i < count % workers else 0) for i in range(workers)]
    return sum(pool.starmap(cycles, [(port, n) for n in shares]))


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_flow(folder, fps, control):
    with open(os.path.join(folder, "flow.par"), "w") as out:
        out.write('[generator.g]\nNumChannels = 1;\nDataLength = 4;\nFPS = %s;\n'
                  '[zmqFlowControl.gate]\nFlowControl = "Run";\nControlEP = "%s";\n'
                  '[zmqSink.out]\nStreamEP = "tcp://127.0.0.1:*";\nEnableEndOfData = false;\n' % (float(fps), control))
    flow = os.path.join(folder, "flow.xml")
    with open(flow, "w") as out:
        out.write('<graph><configuration><parameters><file>flow.par</file></parameters></configuration>'
                  '<processing defaultImpl="CPP"><generator.g/><zmqFlowControl.gate/><zmqSink.out/></processing>'
                  '<connections><generator.g to="zmqFlowControl.gate"/><zmqFlowControl.gate to="zmqSink.out"/>'
                  '</connections></graph>')
    return flow


def measure(build, rate, rounds, count, pool, workers):
    """[first round's MB, later rounds' MB...], the processor seconds of the later rounds, frames
    received, open descriptors at the end."""
    gated = rate == "gated"
    with tempfile.TemporaryDirectory() as folder:
        control = "ipc://" + os.path.join(folder, "control")
        flow = write_flow(folder, 10 if gated else rate, control)
        child = subprocess.Popen([sys.executable, "-c", SENDER, os.path.join(build, "python"), flow],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=dict(os.environ, CORVANE_REPORTING_LEVEL="Info"))
        context = zmq.Context()
        try:
            port = None
            for line in child.stdout:
                found = re.search(r"StreamEP = \S+ bound to tcp://127\.0\.0\.1:(\d+)$", line.strip())
                if found:
                    port = int(found.group(1))
                    break
            if port is None:
                raise RuntimeError("the sender never bound its stream")
            threading.Thread(target=lambda: [None for _ in child.stdout], daemon=True).start()
            receiver = context.socket(zmq.PULL)
            receiver.connect("tcp://127.0.0.1:%d" % port)
            received, stop = [0], threading.Event()

            def take():
                while not stop.is_set():
                    if receiver.poll(100):
                        receiver.recv()
                        received[0] += 1
            taker = threading.Thread(target=take, daemon=True)
            taker.start()
            time.sleep(2)
            if gated:
                gate = context.socket(zmq.PUSH)
                gate.connect(control)
                gate.send(b"Block")
                time.sleep(1)
            grown, before, churning = [], status(child.pid, "VmRSS"), 0.0
            for round in range(rounds + 1):
                if round == 1:
                    cpu = cpu_seconds(child.pid)
                began = time.monotonic()
                churn(pool, workers, port, count)
                churning += time.monotonic() - began
                time.sleep(2)
                now = status(child.pid, "VmRSS")
                grown.append((now - before) / 1024.0)
                before = now
            cpu = cpu_seconds(child.pid) - cpu
            descriptors = len(os.listdir("/proc/%d/fd" % child.pid))
            stop.set()
            taker.join()
            receiver.close(linger=0)
            return grown, cpu, (rounds + 1) * count / churning, received[0], descriptors
        finally:
            child.kill()
            child.wait()
            context.destroy(linger=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--cycles", type=int, default=20000)
    parser.add_argument("--rates", default="2,10,100,gated")
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    rates = [r if r == "gated" else float(r) for r in args.rates.split(",")]
    print("sender's resident memory per round of %d connect/handshake/reset cycles, read 2 s after the round"
          % args.cycles, flush=True)
    with multiprocessing.Pool(args.workers) as pool:
        for rate in rates:
            for build in args.builds:
                began = time.monotonic()
                grown, cpu, rate_, frames, descriptors = measure(build, rate, args.rounds, args.cycles, pool,
                                                                 args.workers)
                print("%-8s %-28s first %+7.1f MB, then %s MB; %.1f CPU s in those (%.0f cycles/s, %d frames "
                      "received, %d descriptors, %.0f s)" % ("gated" if rate == "gated" else "%g FPS" % rate, build,
                                                             grown[0], " ".join("%+6.1f" % g for g in grown[1:]), cpu,
                                                             rate_, frames, descriptors, time.monotonic() - began),
                      flush=True)


if __name__ == "__main__":
    main()

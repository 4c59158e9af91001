"""multicastSource and multicastSink in real flows, in processes of their own inside a private
network namespace (unshare): no datagram can leave the machine. The scenarios themselves are in
multicast_scenarios.py; the C++ tests cover the datagram formats case by case."""
import json
import os
import subprocess
import sys

import pytest

from conftest import interpreter_env
from flow_kit import module_dir
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
NAMESPACE_SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec \"$@\""


def run_scenario(name, *arguments):
    env = interpreter_env()
    # unshare, sh and ip are not built for the sanitizers: only the interpreters get the runtimes.
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        env["MULTICAST_CHILD_PRELOAD"] = preload
    env["PYTHONPATH"] = os.pathsep.join([module_dir(), HERE] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run(["unshare", "-rn", "sh", "-c", NAMESPACE_SETUP, "sh", sys.executable,
                           os.path.join(HERE, "multicast_scenarios.py"), name] + list(arguments),
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_sink_frames_reach_a_paired_source_and_end_its_data():
    result = run_scenario("pair")
    sender, receiver = result["sender"], result["receiver"]
    assert (sender["rc"], sender["stderr"]) == (0, "")
    assert (receiver["rc"], receiver["stderr"]) == (0, "")
    assert len(sender["frames"]) == 5
    # Sequence numbers, time stamps and samples as the generator made them; the run ended on the
    # sink's end-of-data datagram.
    assert receiver["frames"] == sender["frames"]


def test_frames_from_a_plain_socket_come_out_of_the_source_unchanged():
    result = run_scenario("python_peer")
    receiver = result["receiver"]
    assert (receiver["rc"], receiver["stderr"]) == (0, "")
    assert result["sent"] == 5
    # The recording's frames: sequence i, time stamp 1000 + 10 i, values 100 i + 0.5 k in [2, 4].
    expected = [[i, 1000 + 10 * i, [[100 * i + 0.5 * k for k in range(r * 4, r * 4 + 4)] for r in range(2)]]
                for i in range(5)]
    assert receiver["frames"] == expected


def test_a_datagram_that_is_no_frame_fails_the_run_naming_the_source_after_the_frames_before_it():
    result = run_scenario("python_peer_failing")
    receiver = result["receiver"]
    assert receiver["rc"] == 0
    assert [frame[0] for frame in receiver["frames"]] == [0, 1, 2]  # the recording's first three
    assert result["raised"] == ["Unknown std::exception multicastSource node %d (multicastSource.in): invalid buffer "
                                "size: 3 (a datagram of 1 to 4 bytes holds no frame; the end of data is the empty "
                                "datagram)" % fnv1a32("multicastSource.in")], receiver


def test_a_sender_whose_run_fails_fails_the_receivers_run_naming_its_source(tmp_path):
    result = run_scenario("sender_failing", str(tmp_path))
    sender, receiver = result["sender"], result["receiver"]
    assert sender["rc"] != 0 and "ValueError: the node gave up" in sender["stderr"], sender
    assert receiver["rc"] == 0 and receiver["frames"] == []
    assert receiver["raised"] == ["Unknown std::exception multicastSource node %d (multicastSource.in): the sender's run "
                                  "failed: it ended its datagrams with the failure mark, not with the end of data (the "
                                  "frames before it were taken)" % fnv1a32("multicastSource.in")], receiver


def test_inject_local_time_stamps_frames_whose_writer_left_the_timestamp_out():
    result = run_scenario("python_peer_stamped")
    receiver = result["receiver"]
    assert (receiver["rc"], receiver["stderr"]) == (0, "")
    assert [[f[0], f[2]] for f in receiver["frames"]] == [[s, [s, 0.5]] for s in (4, 0, 8)]
    for _, stamp, _ in receiver["frames"]:
        assert result["before_ms"] - 1000 <= stamp <= result["after_ms"] + 1000


def test_an_interrupt_ends_a_source_waiting_for_data():
    result = run_scenario("interrupt")
    assert (result["rc"], result["stderr"]) == (0, "")
    assert result["torn_down"] and result["interrupted_after_tear_down"]
    assert result["frames"] == []

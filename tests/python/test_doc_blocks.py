"""The code of README.md and docs/ runs as written (the markers: tests/python/doc_blocks.py)."""
import contextlib
import fcntl
import os
import re
import subprocess
import sys
import tempfile

import pytest

from conftest import BUILD_DIR, interpreter_env
from doc_blocks import ROOT, blocks, examples, markdown_files, write_files
from plugin_kit import requires_plugins

LANGUAGES = {"python": [sys.executable], "sh": ["bash", "-euo", "pipefail"]}


def test_every_block_says_whether_and_how_it_runs():
    unmarked, bad = [], []
    for path in markdown_files():
        for block in blocks(path):
            if block.kind is None:
                unmarked.append(block.where())
            elif block.kind == "not run" and not block.arg:
                bad.append(f"{block.where()}: 'not run' without its reason")
            elif block.kind == "file" and not block.arg:
                bad.append(f"{block.where()}: 'file' without a path")
            elif block.kind == "run" and block.lang not in LANGUAGES:
                bad.append(f"{block.where()}: a run block in {block.lang or 'no language'}")
            elif block.kind == "run" and block.arg not in (None, "installed", "plugins", "private network"):
                bad.append(f"{block.where()}: unknown run kind {block.arg}")
    assert not unmarked, "fenced blocks without a marker (tests/python/doc_blocks.py): " + ", ".join(unmarked)
    assert not bad, "; ".join(bad)


RUNS = [(path, run, files, output) for path in markdown_files() for run, files, output in examples(path)
        if run.arg in (None, "plugins", "private network")]


def private_network_refused():
    """Why this machine gives an unprivileged process no network namespace of its own (unshare -rn),
    or None when it does."""
    try:
        done = subprocess.run(["unshare", "-rn", "sh", "-c", "ip link set lo up && ip route add 224.0.0.0/4 dev lo"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "unshare -rn: %s" % error
    return None if done.returncode == 0 else "unshare -rn: %s" % (done.stderr.strip() or done.returncode)


PRIVATE_NETWORK_REFUSED = private_network_refused()
requires_private_network = pytest.mark.skipif(PRIVATE_NETWORK_REFUSED is not None,
                                              reason="no private network namespace: %s" % PRIVATE_NETWORK_REFUSED)


def marks(run):
    return {"plugins": [requires_plugins], "private network": [requires_private_network]}.get(run.arg, [])


def run_example(run, files, folder, python_path):
    write_files(files, str(folder))
    env = interpreter_env()
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [python_path, env.get("PYTHONPATH")]))
    env["CORVANE_CHECKOUT"] = ROOT
    # The build tree, for examples that name its programs (the module's plug-ins are found from the
    # module's folder).
    env["CORVANE_BUILD"] = os.path.abspath(BUILD_DIR)
    with tempfile.TemporaryDirectory() as programs:
        if run.lang == "sh" and "LD_PRELOAD" in env:
            # Sanitizer run: the shell and the programs it starts are not built for the runtimes (they
            # would report their own leaks), so only the interpreter of this run gets them, as the
            # block's python3.
            wrapper = os.path.join(programs, "python3")
            with open(wrapper, "w") as script:
                script.write('#!/bin/sh\nLD_PRELOAD="%s" exec "%s" "$@"\n' % (env.pop("LD_PRELOAD"), sys.executable))
            os.chmod(wrapper, 0o755)
            env["PATH"] = os.pathsep.join([programs, env.get("PATH", "")])
        return subprocess.run(LANGUAGES[run.lang] + ["-c", run.text], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=300)


FIXED_TCP_PORT = re.compile(r"tcp://[^\s\"'/]+:[0-9]+")


@contextlib.contextmanager
def fixed_ports_held(run, files):
    """An example that names TCP ports of its own runs while no other does, in any test process of this
    machine: the suite under the sanitizers runs beside the plain one, and two runs of one example at
    once would find its ports taken."""
    if not any(FIXED_TCP_PORT.search(text) for text in [run.text] + [f.text for f in files]):
        yield
        return
    # Opened to read only, so that a lock file another user made serves too (the ports are the machine's).
    lock = os.open(os.path.join(tempfile.gettempdir(), "corvane-doc-examples-tcp.lock"), os.O_RDONLY | os.O_CREAT,
                   0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


@pytest.mark.parametrize("path,run,files,output", [pytest.param(*case, marks=marks(case[1])) for case in RUNS],
                         ids=[run.where() for _, run, _, _ in RUNS])
def test_example_runs_as_written(path, run, files, output, tmp_path):
    with fixed_ports_held(run, files):
        result = run_example(run, files, tmp_path, os.path.join(BUILD_DIR, "python"))
    assert result.returncode == 0, f"{run.where()}:\n{result.stdout}\n{result.stderr}"
    if output is not None:
        assert result.stdout == output.text, f"{run.where()} printed otherwise than {output.where()} says"
    else:
        assert result.stdout.strip(), f"{run.where()} printed nothing"


def test_readme_example_is_found():
    # The README's Python example is one of them: an empty list would pass everything above.
    assert any(path == "README.md" and run.lang == "python" for path, run, _, _ in RUNS)


def test_the_format_of_an_augment_file_is_shown_by_an_example_that_runs():
    # docs/flows.md shows an augment= file in a run example: a file of the example that binds the
    # augment namespace and holds no node, passed as augment= by the run.
    def augment_files(files):
        return [f.arg for f in files
                if "urn:quillon:corvane:graph:augment:1.0" in f.text and "<processing" not in f.text]

    shown = [(run, augment_files(files)) for path, run, files, _ in RUNS if path == os.path.join("docs", "flows.md")]
    assert any(names and any('augment="%s"' % name in run.text for name in names) for run, names in shown), \
        "docs/flows.md has no run example with an augment= file"

"""Failures inside a run and interrupts: printed, every built node torn down, then raised, so that a
script run from the command line ends with a non-zero status.

The runner traces build-up and tear-down at level Debug3; the reporting level is read once per
process, so these flows run in child processes that set it.
"""
import contextlib
import re
import signal

import pytest

import PyCorvane
from flow_kit import (BUILDUP_FAILURE_FLOW, MAIN_FLOW, MAIN_SCOPE, MISSING_RECORDING_FLOW, fnv1a32, interrupt_at,
                      run_child, start_child)

TRACE = {"CORVANE_REPORTING_LEVEL": "Debug3"}


def traced(text, step):
    """Node ids of the trace lines of one step ("BuildUp BEGIN", "TearDown End", ...), in order."""
    return [int(n) for n in re.findall(r"^%s: (\d+)$" % step, text, re.MULTILINE)]


def run_flow_script(flow_file, kwargs=""):
    return ("import PyCorvane\n"
            "flow = PyCorvane.Flow()\n"
            "result = flow.run(%r%s)\n"
            "print('after run', result, flush=True)\n" % (flow_file, kwargs))


def test_build_up_failure_is_printed_then_raised_after_the_tear_down():
    child = run_child(run_flow_script(BUILDUP_FAILURE_FLOW), **TRACE)
    line = ("Configuration error: CorvaneSource::No source files (fileSource node %d (fileSource.src): no Path in "
            "section [fileSource.src], expected a recording or a folder of recordings)" % fnv1a32("fileSource.src"))
    assert child.returncode == 1, child.stderr
    assert child.stderr.startswith(line + "\n")
    assert child.stderr.splitlines()[-1] == "PyCorvane.RunError: " + line
    first, source = fnv1a32("wait.first"), fnv1a32("fileSource.src")
    assert traced(child.stdout, "BuildUp END") == [first]
    assert traced(child.stdout, "BuildUp BEGIN") == [first, source]
    assert traced(child.stdout, "TearDown BEGIN") == [first]
    assert traced(child.stdout, "TearDown End") == [first]
    assert "after run" not in child.stdout


def test_file_error_in_build_up_prints_the_file_name_twice_and_raises():
    child = run_child(run_flow_script(MISSING_RECORDING_FLOW))
    assert child.returncode == 1, child.stderr
    line = child.stderr.splitlines()[0]
    assert line.startswith("File error: ") and line.endswith("no-such-recording.bin")
    assert line.count("no-such-recording.bin") == 2
    # The node whose recording it is.
    assert "(BuildUp of fileSource node %d (fileSource.src)): " % fnv1a32("fileSource.src") in line, line
    assert child.stderr.splitlines()[-1] == "PyCorvane.RunError: " + line
    assert "after run" not in child.stdout


def test_run_error_is_a_runtime_error_of_the_module_carrying_the_printed_text(capfd):
    flow = PyCorvane.Flow()
    with pytest.raises(PyCorvane.RunError) as caught:
        flow.run(MISSING_RECORDING_FLOW)
    assert isinstance(caught.value, RuntimeError) and PyCorvane.RunError.__module__ == "PyCorvane"
    assert str(caught.value) + "\n" == capfd.readouterr().err
    # The flow was consumed as after any run.
    with pytest.raises(ValueError, match="flow must be loaded or specified to call run"):
        flow.run()


def test_flow_dropped_without_a_run_is_not_torn_down():
    child = run_child("import PyCorvane\n"
                      "flow = PyCorvane.Flow()\n"
                      "flow.load(%r, scope=%r, vars='mode=Continue wait=1')\n"
                      "del flow\n"
                      "print('dropped', flush=True)\n" % (MAIN_FLOW, MAIN_SCOPE), **TRACE)
    assert child.returncode == 0, child.stderr
    assert "dropped" in child.stdout
    assert "BuildUp" not in child.stdout and "TearDown" not in child.stdout


@contextlib.contextmanager
def sigint_disposition(handler):
    """SIGINT set to `handler` in this process for the block: what children started in it inherit."""
    before = signal.signal(signal.SIGINT, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


# A suite started as a background job of a non-interactive shell runs with SIGINT ignored.
@pytest.mark.parametrize("inherited", [signal.SIG_DFL, signal.SIG_IGN], ids=["SIGINT default", "SIGINT ignored"])
def test_interrupt_tears_the_flow_down_then_raises_keyboard_interrupt(inherited):
    # No tap: no Python code runs during the run, so the interrupt is seen by the run's own check
    # between ticks. A script looping over flows stops at the interrupted one.
    wait = fnv1a32("wait.w")
    script = ("import PyCorvane\n"
              "for k in range(2):\n"
              "    print('run', k, flush=True)\n"
              "    try:\n"
              "        PyCorvane.Flow().run(%r, scope=%r, vars='mode=Continue wait=20')\n"
              "    except KeyboardInterrupt:\n"
              "        print('interrupted', flush=True)\n"
              "        raise\n" % (MAIN_FLOW, MAIN_SCOPE))
    with sigint_disposition(inherited):
        child = start_child(script, **TRACE)
    out, err = interrupt_at(child, "BuildUp END: %d" % wait, "the flow never built up")
    # An interpreter ended by KeyboardInterrupt ends itself with SIGINT.
    assert child.returncode == -signal.SIGINT, err
    assert err.splitlines()[-1] == "KeyboardInterrupt"
    assert "Unknown" not in err  # nothing printed as a failure of the run
    assert traced(out, "TearDown End") == [wait]
    assert out.index("TearDown End") < out.index("interrupted")
    assert "run 1" not in out


def test_flow_held_until_interpreter_exit_is_released_quietly():
    child = run_child("import PyCorvane\n"
                      "flow = PyCorvane.Flow()\n"
                      "flow.load(%r, scope=%r, vars='mode=Continue wait=1')\n"
                      "flow.set_output_tap(lambda node_id, frame: True)\n"
                      "print('exiting', flush=True)\n" % (MAIN_FLOW, MAIN_SCOPE), **TRACE)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.endswith("exiting\n") and "TearDown" not in child.stdout

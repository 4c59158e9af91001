"""A fileSource with OutputRawBuffer leaves raw RF bytes (samples, Tx mask, Rx mask) in its record,
no frame. Readers of frames (the output tap, a Python node's inputs) refuse them with an error
that names the reader; the interpreter lives on.

The recording's first sample is the word 8 and the second 0x7F000000: read as a frame, the bytes
would pass for a 12-byte frame whose root table lies 2 GiB away. The flows run in child
processes, so that a crash fails the test instead of ending the suite.
"""
import importlib.util
import os

from flow_kit import fnv1a32, run_child

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = [8, 0x7F000000, 0x3F800000]  # bit patterns of the RF samples
RAW_BYTES = 4 * len(SAMPLES) + 8


def load_writer():
    path = os.path.join(HERE, "..", "data", "recordings", "make_recordings.py")
    desc = importlib.util.spec_from_file_location("make_recordings", path)
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


def write_flow(tmp_path, body, connections=""):
    recording = tmp_path / "wren.bin"
    recording.write_bytes(WRITER.wren_frame(0, SAMPLES, 1, 3) + WRITER.wren_frame(1, SAMPLES, 1, 3))
    (tmp_path / "source.par").write_text('[fileSource.src]\nPath = "%s";\nOutputRawBuffer = true;\n' % recording)
    flow = tmp_path / "flow.xml"
    flow.write_text('<?xml version="1.0" encoding="utf-8"?>\n<graph>\n  <processing defaultImpl="CPP">\n'
                    '    <fileSource.src%s>\n      <parameters><file>source.par</file></parameters>\n'
                    '    </fileSource.src>\n%s  </processing>\n%s</graph>\n' % (body[0], body[1], connections))
    return str(flow)


def run_script(flow, tap):
    return ("import PyCorvane\n"
            "flow = PyCorvane.Flow()\n"
            "flow.load(%r)\n"
            "tapped = []\n"
            "%s"
            "try:\n"
            "    result = flow.run()\n"
            "except RuntimeError as error:\n"
            "    result = type(error).__name__\n"
            "print('after run', result, len(tapped), flush=True)\n" % (flow, tap))


def test_a_tapped_raw_buffer_source_is_an_error_naming_the_node(tmp_path):
    flow = write_flow(tmp_path, (' tapOutput="true"', ""))
    child = run_child(run_script(flow, "flow.set_output_tap(lambda node, frame: tapped.append(frame) or True)\n"))
    assert child.returncode == 0, (child.returncode, child.stderr)
    assert "output tap of node %d (fileSource.src): data slot 1 holds a raw buffer of %d bytes, not a SignalFrame" % (
        fnv1a32("fileSource.src"), RAW_BYTES) in child.stderr
    assert child.stdout.strip().endswith("after run RunError 0")


def test_a_python_node_reading_a_raw_buffer_gets_an_error_naming_it(tmp_path):
    flow = write_flow(tmp_path, ("", '    <pynodes.nodes.Echo.sink impl="PYTHON"/>\n'),
                      '  <connections>\n    <fileSource.src to="pynodes.nodes.Echo.sink"/>\n  </connections>\n')
    child = run_child(run_script(flow, ""))
    assert child.returncode == 0, (child.returncode, child.stderr)
    assert ("Python node pynodes.nodes.Echo.sink (flow file %s, node %d): SignalFrameBuffers item 0 holds a raw buffer "
            "of %d bytes, not a SignalFrame" % (flow, fnv1a32("pynodes.nodes.Echo.sink"), RAW_BYTES)) in child.stderr
    # Raised in the node's own Python code (its item read), so the run raises that RuntimeError.
    assert "after run RuntimeError" in child.stdout


def test_without_the_raw_mode_the_same_recording_reaches_the_tap_as_frames(tmp_path):
    flow = write_flow(tmp_path, (' tapOutput="true"', ""))
    (tmp_path / "source.par").write_text((tmp_path / "source.par").read_text().replace("true", "false"))
    child = run_child(run_script(flow, "import numpy\nflow.set_output_tap(lambda node, frame: tapped.append("
                                       "numpy.array(frame[0x5DF51931][0x3E8DB7E1]).view(numpy.uint32).ravel().tolist()) "
                                       "or True)\n") + "print(tapped)\n")
    assert child.returncode == 0, child.stderr
    assert "after run None 2" in child.stdout
    assert "[%s, %s]" % (SAMPLES, SAMPLES) in child.stdout

"""EndOfSubgraphData and SubgraphBreak outside a subgraph (docs/flows.md, "Subgraphs"): the pass goes
on past the node, but its children do not run on its record in that pass, so that no child is handed
a frame twice, or one its parent did not write in that pass, whatever the child (C++ or Python-class,
in place or not, tapped or not) and whether the answer came with a frame."""
import numpy
import pytest

import PyCorvane
from flow_kit import graph_text
from frame_kit import fnv1a32
from pynodes import answers, feeders


def run(tmp_path, nodes, connections, parameters=""):
    """Runs the flow; gives the tapped sequence numbers by node name and the frames Keeps nodes were
    handed, as (node name, sequence number, range bin)."""
    path = tmp_path / "flow.xml"
    path.write_text(graph_text(nodes, connections))
    names = [node.split()[0].lstrip("<").rstrip("/>") for node in nodes]
    names = {fnv1a32(name): name for name in names}
    flow = PyCorvane.Flow()
    flow.load(str(path))
    if parameters:
        flow.set_parameters(parameter_string=parameters)
    taps = {}
    flow.set_output_tap(lambda node_id, frame: taps.setdefault(names[node_id], []).append(
        (frame.sequence_number, answers.range_bin(frame))) is None)
    answers.HANDED.clear()
    try:
        assert flow.run() is None
        return taps, list(answers.HANDED)
    finally:
        answers.HANDED.clear()


CHILDREN = {
    "passthrough": "passthrough.x",
    "passthrough in place": 'passthrough.x processInplace="true"',
    "Python": 'pynodes.answers.Keeps.x impl="PYTHON"',
    "Python in place": 'pynodes.answers.Keeps.x impl="PYTHON" processInplace="true"',
}


# A root answers EndOfSubgraphData or SubgraphBreak at its first or its third call, with a frame or
# without, to a child (tapped or not) whose own child keeps what it is handed: each of them sees the
# root's four Continue frames, once each, in order, and the run ends without an error.
@pytest.mark.parametrize("tapped", [False, True], ids=["untapped", "tapped"])
@pytest.mark.parametrize("child", sorted(CHILDREN))
@pytest.mark.parametrize("root", sorted(answers.ROOTS))
def test_a_child_runs_only_on_frames_its_parent_wrote_in_the_pass(tmp_path, root, child, tapped):
    _, call, _ = answers.ROOTS[root]
    root_name = "pynodes.answers." + root
    child_name = CHILDREN[child].split()[0]
    nodes = ['<%s impl="PYTHON"/>' % root_name,
             '<%s%s/>' % (CHILDREN[child], ' tapOutput="true"' if tapped else ""),
             '<pynodes.answers.Keeps.after impl="PYTHON"/>']
    connections = '<%s to="%s"/><%s to="pynodes.answers.Keeps.after"/>' % (root_name, child_name, child_name)
    taps, handed = run(tmp_path, nodes, connections)
    continued = [100 + k for k in range(1, answers.FRAMES + 1) if k != call]
    by_node = {}
    for name, sequence, _ in handed:
        by_node.setdefault(name, []).append(sequence)
    assert by_node.get("pynodes.answers.Keeps.after") == continued
    if child.startswith("Python"):
        assert by_node.get(child_name) == continued
    assert [sequence for sequence, _ in taps.get(child_name, [])] == (continued if tapped else [])


FSB_PARAMETERS = """[ChipTarn]
FPS = 64.0;
PulseWidth = 1.0;
[frameStorageBuffer.slowtime]
__semantic_rd = 0x21F989B2;
FPSDecim = 1;
NumFramesInPD = 4;
FramesBetweenUpdates = 6;
FramesBeforeStart = 0;
FFTSize = 16;
"""


# A frameStorageBuffer without a subgraph emits one range bin per tick and answers EndOfSubgraphData
# in the tick after a sweep's last bin: its child (Python-class, tapped) is handed each bin of each
# sweep once.
def test_a_frame_storage_buffer_without_a_subgraph_hands_each_bin_once(tmp_path):
    # Single-channel baseband frames [2, 4 bins], the range section on the first.
    baseband = [{"sequence_number": k, "timestamp": 16 * k, "signals": {0x5AF51478: {0x781AC48B: (  # RADAR_TARN, BBIQ
        numpy.random.default_rng(k).standard_normal((2, 4)).astype(numpy.float32))}}} for k in range(1, 21)]
    baseband[0]["state_changes"] = {"DetectionZone": {
        "NumberOfBins": numpy.uint32([4]), "RangeOffset": numpy.float32([0.3]), "BinLength": numpy.float32([0.075]),
        "DecimationFactor": numpy.int32([1])}}
    feeders.FIRST[:] = baseband
    nodes = ['<pynodes.feeders.First impl="PYTHON"/>', "<frameStorageBuffer.slowtime/>",
             '<pynodes.answers.Keeps.bins impl="PYTHON" tapOutput="true"/>']
    connections = ('<pynodes.feeders.First to="frameStorageBuffer.slowtime"/>'
                   '<frameStorageBuffer.slowtime to="pynodes.answers.Keeps.bins"/>')
    try:
        taps, handed = run(tmp_path, nodes, connections, FSB_PARAMETERS)
    finally:
        feeders.FIRST.clear()
    bins = [bin_ for _, _, bin_ in handed]
    assert len(bins) >= 8 and bins == [0, 1, 2, 3] * (len(bins) // 4)
    frames = [(sequence, bin_) for _, sequence, bin_ in handed]
    assert len(set(frames)) == len(frames)
    assert taps["pynodes.answers.Keeps.bins"] == frames


BUFFER_PARAMETERS = """[generator.g]
MaxFrameCount = 14;
[SignalFrameBuffer.buf]
BufferSizeFrames = 3;
"""

# A SignalFrameBuffer without a subgraph ends an enable period with EndOfSubgraphData, writing no frame
# with it: its (tapped) child is handed each frame it flushed once. Enabled by its configuration, or
# by a set another node publishes with the generator's 7th frame.
BUFFER_ENABLES = {
    "configured": ([], "EnableForFrames = 2;\n", [0, 2]),
    "published": (['<pynodes.answers.EnablesAtSeventh impl="PYTHON"/>'], "", [3, 4, 5, 9, 11]),
}


@pytest.mark.parametrize("enabler, enable, expected", BUFFER_ENABLES.values(), ids=BUFFER_ENABLES.keys())
def test_a_signal_frame_buffer_without_a_subgraph_hands_each_flushed_frame_once(tmp_path, enabler, enable,
                                                                               expected):
    nodes = ["<generator.g/>"] + enabler + ['<SignalFrameBuffer.buf subscribe="true"/>',
                                            '<pynodes.answers.Keeps.flushed impl="PYTHON" tapOutput="true"/>']
    connections = '<generator.g to="SignalFrameBuffer.buf"/><SignalFrameBuffer.buf to="pynodes.answers.Keeps.flushed"/>'
    if enabler:
        connections += '<generator.g to="pynodes.answers.EnablesAtSeventh"/>'
    taps, handed = run(tmp_path, nodes, connections, BUFFER_PARAMETERS + enable)
    assert [sequence for _, sequence, _ in handed] == expected
    assert [sequence for sequence, _ in taps["pynodes.answers.Keeps.flushed"]] == expected


# A first sweep may hold 65,536 frames; a node that answers Continue to a 65,537th pass is taken for
# one that never ends a sweep, and the run fails naming it.
@pytest.mark.parametrize("frames, fails", [(65536, False), (65537, True)])
def test_a_first_sweep_holds_at_most_65536_frames(tmp_path, frames, fails):
    answers.SWEEP[0] = frames
    nodes = ["<generator.g/>", '<pynodes.answers.Sweeps impl="PYTHON" subgraphBegin="s"/>',
             '<passthrough.end subgraphEnd="s"/>']
    connections = '<generator.g to="pynodes.answers.Sweeps"/><pynodes.answers.Sweeps to="passthrough.end"/>'
    if not fails:
        run(tmp_path, nodes, connections, "[generator.g]\nMaxFrameCount = 2;\n")
        return
    with pytest.raises(PyCorvane.RunError, match="The subgraph that pynodes.answers.Sweeps node %d "
                       r"\(pynodes.answers.Sweeps\) begins repeated 65537 passes within one tick, more than "
                       "the 65536 frames a first sweep may hold" % fnv1a32("pynodes.answers.Sweeps")):
        run(tmp_path, nodes, connections, "[generator.g]\nMaxFrameCount = 2;\n")

"""A node's own parameter files beside a file many nodes list: each node reads the flow's global sets
first, then its files in the order it lists them, a later set's key replacing an earlier one's, from
the flow file, from its compiled .cvl file and under Flow.set_parameters alike; and a file that many
nodes list beside a file of their own is held once in the compiled flow, not once per node."""
import os

import numpy
import pytest

import PyCorvane
from frame_kit import fnv1a32


def write(folder, name, text):
    path = os.path.join(str(folder), name)
    with open(path, "w") as out:
        out.write(text)
    return path


def own_files(name, files, attributes=""):
    listed = "".join("<file>%s</file>" % file for file in files)
    return "<%s%s>%s</%s>" % (name, attributes, "<parameters>%s</parameters>" % listed if files else "", name)


def flow_file(folder, processing, configuration=""):
    return write(folder, "flow.xml", "<graph>%s<processing defaultImpl=\"CPP\">%s</processing></graph>"
                 % (configuration, processing))


GLOBAL = "<configuration><parameters><file>chain.par</file></parameters></configuration>"
# Each generator of the section [chain]: the files it lists, in order, and the shape of its frame.
GENERATORS = [
    ("generator.a", ["common.par"], (2, 6)),             # the common file over the global one
    ("generator.b", ["common.par", "b.par"], (2, 4)),    # its own file after the common one
    ("generator.c", ["c.par", "common.par"], (1, 6)),    # the common file after its own
    ("generator.d", [], (2, 8)),                         # the global file alone
]


def shapes(flow):
    names = {fnv1a32(name): name for name, _, _ in GENERATORS}
    seen = {}

    def tap(node_id, frame):
        seen[names[node_id]] = numpy.asarray(frame["generated"]["rf_float32"]).shape
        return True

    flow.set_output_tap(tap)
    flow.run()
    return seen


@pytest.fixture
def generators(tmp_path):
    write(tmp_path, "chain.par",
          "[chain]\nArraySemantic = \"rf_float32\";\nNumChannels = 2;\nDataLength = 8;\nMaxFrameCount = 1;\n")
    write(tmp_path, "common.par", "[chain]\nDataLength = 6;\n")
    write(tmp_path, "b.par", "[chain]\nDataLength = 4;\n")
    write(tmp_path, "c.par", "[chain]\nDataLength = 5;\nNumChannels = 1;\n")
    return flow_file(tmp_path, "".join(own_files(name, files, ' tapOutput="true" section="chain"')
                                       for name, files, _ in GENERATORS), GLOBAL)


@pytest.mark.parametrize("road", ["flow file", "compiled flow"])
def test_a_node_reads_the_global_sets_then_its_files_in_order(tmp_path, capfd, generators, road):
    flow = PyCorvane.Flow()
    capfd.readouterr()
    if road == "flow file":
        flow.load(generators)
    else:
        PyCorvane.Flow().load(generators, outputCVL=str(tmp_path / "flow.cvl"))
        flow.load(str(tmp_path / "flow.cvl"))
    assert capfd.readouterr().out == ""
    assert shapes(flow) == {name: shape for name, _, shape in GENERATORS}


def test_a_set_given_after_the_load_comes_after_every_file_of_every_node(generators):
    flow = PyCorvane.Flow()
    flow.load(generators)
    flow.set_parameters(parameter_string="[chain]\nDataLength = 3;\n")
    assert shapes(flow) == {name: (shape[0], 3) for name, _, shape in GENERATORS}


def test_a_section_a_node_lists_is_found_in_any_of_its_files(tmp_path, capfd):
    # generator.b's [extra] is in its second file only: it receives it, and nothing is said.
    write(tmp_path, "common.par", "[chain]\nArraySemantic = \"rf_float32\";\nNumChannels = 2;\nDataLength = 6;\n")
    write(tmp_path, "b.par", "[extra]\nMaxFrameCount = 1;\n")
    flow = flow_file(tmp_path, own_files("generator.b", ["common.par", "b.par"], ' section="chain extra"'))
    capfd.readouterr()
    loaded = PyCorvane.Flow()
    loaded.load(flow)
    assert capfd.readouterr().out == ""
    loaded.run()  # ends after its one frame: MaxFrameCount came from the second file


def test_a_file_many_nodes_list_beside_their_own_is_held_once_in_the_compiled_flow(tmp_path):
    # A chain of 40 nodes, each listing a common file of 300 sections: compiled, the flow where each
    # also lists a file of its own is hardly larger than the one where each lists the common file
    # alone (held once there already), where a copy of the common file per node would make it 40
    # times as large.
    write(tmp_path, "common.par", "[generator.g]\nMaxFrameCount = 1;\n" +
          "".join("[shared%d]\nKey%d = 1;\n" % (i, i) for i in range(300)))
    names = ["generator.g"] + ["checkSequenceNumber.c%d" % i for i in range(1, 40)]
    for name in names:
        write(tmp_path, name + ".par", "[%s]\n%s;\n" % (
            name, "MaxFrameCount = 1" if name == names[0] else "ThrowExceptionOnMissing = false"))
    connections = "".join("<%s to=\"%s\"/>" % pair for pair in zip(names, names[1:]))
    sizes = {}
    for own in (False, True):
        processing = "".join(own_files(name, ["common.par"] + ([name + ".par"] if own else [])) for name in names)
        path = write(tmp_path, "flow.xml", "<graph><processing defaultImpl=\"CPP\">%s</processing>"
                     "<connections>%s</connections></graph>" % (processing, connections))
        compiled = str(tmp_path / ("own.cvl" if own else "common.cvl"))
        PyCorvane.Flow().load(path, outputCVL=compiled)
        sizes[own] = os.path.getsize(compiled)
    common = os.path.getsize(str(tmp_path / "common.par"))
    assert sizes[False] > common  # the common file's sets, once
    assert sizes[True] < sizes[False] + 40 * 400, sizes

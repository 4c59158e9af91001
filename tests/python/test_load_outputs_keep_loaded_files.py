"""The load's own outputs (outputDOT=, outputCVL= and the flow's <outputDotFile>) never overwrite a
file the flow was loaded from: one that is such a file by identity (its path, a symbolic link, a
hard link) is refused naming both before anything is written, and every file keeps its bytes. An
output to a file of its own is still written."""
import os

import pytest

import PyCorvane

FLOW = """<graph>
  <configuration><parameters><file>flow.par</file></parameters></configuration>
  %s
  <processing defaultImpl="CPP">
    <generator.g tapOutput="true"/>
    <?include part.xml?>
  </processing>
  <connections><generator.g to="passthrough.p"/></connections>
</graph>
"""
PARAMETERS = """[generator.g]
ArraySemantic = "rf_float32";
NumChannels = 1;
DataLength = ${length};
MaxFrameCount = 2;
"""


def write_load(folder, dot_file=None):
    """A flow of every kind of file a load reads: flow file, include fragment, parameter file, scope
    file, augment file and the augment flow it appends; `dot_file` goes into its <outputDotFile>.
    Gives the keyword arguments that load all of them."""
    options = "" if dot_file is None else "<options><outputDotFile>%s</outputDotFile></options>" % dot_file
    (folder / "flow.xml").write_text(FLOW % options)
    (folder / "part.xml").write_text("<passthrough.p/>")
    (folder / "flow.par").write_text(PARAMETERS)
    (folder / "scope.xml").write_text('<variables><scope><variable name="length" value="4"/></scope></variables>')
    (folder / "aug.xml").write_text('<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0">'
                                    '<aug:append nodeId="generator.g">tail.xml</aug:append></graph>')
    (folder / "tail.xml").write_text('<graph type="Post"><processing defaultImpl="CPP"><passthrough.t/>'
                                     "</processing></graph>")
    return {"scope": str(folder / "scope.xml"), "augment": str(folder / "aug.xml")}


def snapshot(folder):
    """Every entry of `folder`: a link as its target, a file as its bytes."""
    return {path.name: ("link", os.readlink(path)) if path.is_symlink() else path.read_bytes()
            for path in sorted(folder.iterdir())}


# (file, what it is to the load)
LOADED = [
    ("flow.xml", "flow file"),
    ("part.xml", "include flow fragment file"),
    ("aug.xml", "augment flow file"),
    ("tail.xml", "flow file"),
    ("flow.par", "parameter file"),
    ("scope.xml", "scope file"),
]
OUTPUTS = ["outputDOT", "outputCVL", "outputDotFile"]
SPELLINGS = ["path", "symbolic link", "hard link"]


@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize("file, what", LOADED, ids=[case[0] for case in LOADED])
@pytest.mark.parametrize("output", OUTPUTS)
def test_an_output_of_the_load_onto_a_file_it_read_is_refused_naming_both_and_every_file_kept(tmp_path, output, file,
                                                                                             what, spelling):
    target = tmp_path / file
    given = target
    if spelling == "symbolic link":
        given = tmp_path / ("sym-" + file)
    elif spelling == "hard link":
        given = tmp_path / ("hard-" + file)
    arguments = write_load(tmp_path, given if output == "outputDotFile" else None)
    if spelling == "symbolic link":
        os.symlink(file, given)
    elif spelling == "hard link":
        os.link(target, given)
    if output != "outputDotFile":
        arguments[output] = str(given)
    before = snapshot(tmp_path)
    name = "the flow's outputDotFile" if output == "outputDotFile" else output
    # The flow's own option is named where it is written (line 3 of FLOW).
    writer = name + (" (flow file %s, line 3)" % (tmp_path / "flow.xml") if output == "outputDotFile" else "")
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(str(tmp_path / "flow.xml"), **arguments)
    shown = str(target) + (" (given as %s)" % given if spelling == "hard link" else "")
    assert str(raised.value) == ("%s would write the file %s, which the flow was loaded from (its %s): writing it "
                                 "would destroy that file (give %s another path)" % (writer, shown, what, name))
    assert snapshot(tmp_path) == before


def test_the_flow_path_with_dot_is_refused_when_it_is_the_flow_file(tmp_path):
    arguments = write_load(tmp_path)
    os.rename(tmp_path / "flow.xml", tmp_path / "flow.dot")
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match=r"^outputDOT would write the file %s, which the flow was loaded from "
                                           r"\(its flow file\)" % str(tmp_path / "flow.dot")):
        PyCorvane.Flow().load(str(tmp_path / "flow.dot"), outputDOT="", **arguments)
    assert snapshot(tmp_path) == before


def test_outputs_to_files_of_their_own_are_written_and_a_compiled_flow_keeps_its_file(tmp_path, capfd):
    arguments = write_load(tmp_path, tmp_path / "option.dot")
    read = snapshot(tmp_path)
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"), outputCVL=str(tmp_path / "flow.cvl"), **arguments)
    # The keyword's drawing replaces the option's.
    PyCorvane.Flow().load(str(tmp_path / "flow.xml"), outputDOT=str(tmp_path / "keyword.dot"), **arguments)
    assert capfd.readouterr().out == ""
    written = snapshot(tmp_path)
    for name, content in read.items():
        assert written.pop(name) == content, name
    assert sorted(written) == ["flow.cvl", "keyword.dot", "option.dot"]
    assert written["keyword.dot"].startswith(b"digraph G {") and written["option.dot"] == written["keyword.dot"]
    # A compiled flow takes no outputs: given its own file, it is left as it is.
    compiled = snapshot(tmp_path)
    os.symlink("flow.cvl", tmp_path / "sym.cvl")
    flow = PyCorvane.Flow()
    flow.load(str(tmp_path / "flow.cvl"), outputCVL=str(tmp_path / "flow.cvl"), outputDOT=str(tmp_path / "sym.cvl"))
    assert "outputCVL, outputDOT do not apply to it and are ignored" in capfd.readouterr().out
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    assert len(taps) == 2  # the generator's MaxFrameCount
    del (after := snapshot(tmp_path))["sym.cvl"]
    assert after == compiled

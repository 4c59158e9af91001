"""Keyword arguments of a load as a command line, and how parse failures reach Python."""
import pytest

import _corvane_testing as testing


def test_keywords_become_tokens_after_the_graph_file():
    assert testing.arguments_from_kwargs(
        "f.xml", vars="a=1  b=2", outputDOT="", includeFlows="pre.xml post.xml", scope="s.xml",
        augment="aug.xml", outputCVL="o.cvl", includeFlowIds="n1") == [
        "f.xml", "s.xml", "--include-flows", "pre.xml", "post.xml", "--include-flow-ids", "n1",
        "--augment", "aug.xml", "--output-cvl", "o.cvl", "--output-dot", "", "--", "a=1  b=2"]
    assert testing.arguments_from_kwargs("f.xml") == ["f.xml"]


def test_unknown_keywords_are_never_converted():
    assert testing.arguments_from_kwargs("f.xml", other=[1, 2], Scope=3, scope="s") == ["f.xml", "s"]


@pytest.mark.parametrize("value, given", [(5, "int"), (["a"], "list"), (None, "None"), (1.5, "float")])
def test_recognised_keyword_that_is_not_text_is_a_type_error_naming_it(value, given):
    with pytest.raises(TypeError, match=r"^arguments_from_kwargs\(\): vars must be str, not %s$" % given):
        testing.arguments_from_kwargs("f.xml", vars=value)


def test_parse_of_the_keyword_road():
    options = testing.parse_arguments(testing.arguments_from_kwargs(
        "dir/flow.xml", scope="s.xml", vars="mode=Continue wait=1", outputCVL="", includeFlows="a.xml  b.xml"))
    assert options["flow"] == "dir/flow.xml" and not options["isLinearFlow"]
    assert options["scope"] == "s.xml"
    assert options["vars"] == ["mode=Continue", "wait=1"]
    assert options["outputCVL"] == "dir/flow.cvl" and options["outputDOT"] is None
    assert options["includeFlows"] == ["a.xml", "", "b.xml"]


@pytest.mark.parametrize("arguments, error, text", [
    (["f.xml", "--include-flows", "a", "b", "--include-flow-ids", "1", "2", "3"], ValueError,
     "Invalid arguments. IDs do not match with the flows provided."),
    (["f.xml", "--include-flows", "a", "--augment", "x"], ValueError,
     "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment."),
    (["f.xml", "--number-of-runs", "2", "--dont-run"], ValueError,
     "Invalid arguments. --number-of-runs cannot be used with --dont-run."),
    (["f.xml", "--bogus"], RuntimeError, None),
    (["f.xml", "s.xml", "extra.xml"], RuntimeError, None),
])
def test_parse_failures_map_to_value_or_runtime_errors(arguments, error, text):
    with pytest.raises(error) as raised:
        testing.parse_arguments(arguments)
    if text is not None:
        assert str(raised.value) == text
    assert type(raised.value) is error


@pytest.mark.parametrize("graph_file, printed", [("--help", "Corvane CLI"), ("-v", "Corvane 6.4.139\n")])
def test_help_and_version_are_printed_then_refused(capfd, graph_file, printed):
    with pytest.raises(ValueError, match="^argument parser error$"):
        testing.parse_arguments([graph_file])
    out = capfd.readouterr().out
    assert printed in out

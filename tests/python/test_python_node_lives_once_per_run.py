"""A Python-class node lives once per run: its class is made once, built up once and torn down once,
also when another node publishes a set from its own teardown. Such a set reaches the subscribers not
yet torn down and no other."""
import sys

import pytest

import PyCorvane

NODES = '''
import numpy
from PyCorvane import ProcessResult

EVENTS = []


class Subscriber:
    def __init__(self, name):
        EVENTS.append(("Subscriber", "__init__"))

    def set_parameters(self, context, parameter_set, section_ids):
        EVENTS.append(("Subscriber", "set_parameters", "published" if not section_ids else "own"))

    def buildup(self):
        EVENTS.append(("Subscriber", "buildup"))

    def process(self, frames):
        return None, ProcessResult.Continue

    def teardown(self):
        EVENTS.append(("Subscriber", "teardown"))


class Publisher:
    def __init__(self, name):
        EVENTS.append(("Publisher", "__init__"))

    def process(self, frames):
        return None, ProcessResult.Continue

    def teardown(self):
        EVENTS.append(("Publisher", "teardown"))
        self.publish_parameters({"control": {"Gain": numpy.float32([2.0])}})
'''

MODULE = "corvane_teardown_publishing"
SUBSCRIBER = '<%s.Subscriber impl="PYTHON" subscribe="true"/>' % MODULE
PUBLISHER = '<%s.Publisher impl="PYTHON"/>' % MODULE


@pytest.fixture
def nodes(tmp_path, monkeypatch):
    (tmp_path / (MODULE + ".py")).write_text(NODES)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop(MODULE, None)
    yield
    sys.modules.pop(MODULE, None)


@pytest.mark.parametrize("subscriber_first", [True, False], ids=["subscriber first", "publisher first"])
def test_a_set_published_from_a_teardown_reaches_only_the_nodes_not_yet_torn_down(tmp_path, nodes,
                                                                                  subscriber_first):
    # A parent's children run in the reverse order of their connections, and are torn down in the
    # reverse order of that.
    children = ["Publisher", "Subscriber"] if subscriber_first else ["Subscriber", "Publisher"]
    (tmp_path / "g.par").write_text("[generator.g]\nMaxFrameCount = 3;\n")
    flow = tmp_path / "flow.xml"
    flow.write_text(
        '<graph><configuration><parameters><file>g.par</file></parameters></configuration>'
        '<processing defaultImpl="CPP"><generator.g/>%s%s</processing><connections>%s</connections></graph>'
        % (SUBSCRIBER, PUBLISHER, "".join('<generator.g to="%s.%s"/>' % (MODULE, child) for child in children)))
    assert PyCorvane.Flow().run(str(flow)) is None
    events = sys.modules[MODULE].EVENTS
    subscriber = [event[1:] for event in events if event[0] == "Subscriber"]
    # Torn down in reverse: a subscriber before the publisher is still there when the set comes.
    published = [("set_parameters", "published")] if subscriber_first else []
    assert subscriber == [("__init__",), ("set_parameters", "own"), ("buildup",)] + published + [("teardown",)]
    assert [event[1] for event in events if event[0] == "Publisher"] == ["__init__", "teardown"]

"""The zone-presence and simple M-of-N presence nodes: the zone test against numpy, and a flow from
XML in which a Python source walks a person through the zone while a subscriber counts the events."""
import math
import os

import numpy
import pytest

import PyCorvane
import _corvane_presence_testing as presence_testing
from pynodes import nodes, presence

FLOWS = os.path.join(os.path.dirname(__file__), "..", "data", "flows", "pynodes")
ZONE_POSITIONS = 0x2BFEBE3C
HUMAN_PRESENCE = 0xFA107E6E
APP_LOGIC_STATE = 0xB1533373

# A concave "U": a notch cut from the top of a 4 m x 3 m rectangle.
U_SHAPE = numpy.array([(0, 0), (4, 0), (4, 3), (3, 3), (3, 1), (1, 1), (1, 3), (0, 3)], dtype=numpy.float64)


def even_odd(polygon, x, y):
    """Crossing-number test in float64, vectorised over the points."""
    inside = numpy.zeros(x.shape, dtype=bool)
    previous = polygon[-1]
    for vertex in polygon:
        (xj, yj), (xp, yp) = vertex, previous
        straddles = (y < yj) != (y < yp)
        with numpy.errstate(divide="ignore", invalid="ignore"):
            crossing = (xp - xj) * (y - yj) / (yp - yj) + xj
        inside ^= straddles & (x < crossing)
        previous = vertex
    return inside


def distance_to_edges(polygon, x, y):
    best = numpy.full(x.shape, numpy.inf)
    for a, b in zip(polygon, numpy.roll(polygon, -1, axis=0)):
        d = b - a
        t = numpy.clip(((x - a[0]) * d[0] + (y - a[1]) * d[1]) / (d @ d), 0.0, 1.0)
        best = numpy.minimum(best, numpy.hypot(x - (a[0] + t * d[0]), y - (a[1] + t * d[1])))
    return best


def test_concave_zone_agrees_with_numpy_even_odd_rule():
    rng = numpy.random.default_rng(20240613)
    x = rng.uniform(-1.0, 5.0, 10_000).astype(numpy.float32)
    y = rng.uniform(-1.0, 4.0, 10_000).astype(numpy.float32)
    x64, y64 = x.astype(numpy.float64), y.astype(numpy.float64)
    keep = distance_to_edges(U_SHAPE, x64, y64) > 1e-4
    expected = even_odd(U_SHAPE, x64, y64)
    got = presence_testing.is_in_zone(U_SHAPE.astype(numpy.float32).ravel(), x, y)
    assert keep.sum() > 9_900
    assert expected[keep].sum() > 2_000  # both answers well represented
    mismatches = numpy.flatnonzero((got != expected) & keep)
    assert mismatches.size == 0, [(float(x[i]), float(y[i])) for i in mismatches[:5]]


@pytest.mark.parametrize("r, theta", [(1.414, 0.785), (1.414, -0.785), (2.5, 3.1), (0.7, -2.0), (12.0, 1.2),
                                      (5.0, 100.0), (3.0, -50.5)])
def test_positions_follow_the_table_sine_and_truncate_to_centimetres(r, theta):
    x, y, x_cm, y_cm = presence_testing.position_row(r, theta)
    # The 512-entry table with linear interpolation is within 1e-5 of the true value.
    assert x == pytest.approx(r * math.cos(theta), abs=r * 2e-5 + 1e-5)
    assert y == pytest.approx(r * math.sin(theta), abs=r * 2e-5 + 1e-5)
    assert (x_cm, y_cm) == (int(numpy.float32(100) * numpy.float32(x)), int(numpy.float32(100) * numpy.float32(y)))


def simple_rule_states(flags, m=(3, 2), n=(5, 4), history=16):
    """The M-of-N rule written out plainly: the ring starts full of empty frames."""
    ring, state, states = [0] * history, 0, []
    for flag in flags:
        ring = (ring + [flag])[-history:]
        window = n[state]
        count = sum(1 for f in ring[-window:] if f == flag) if 0 < window <= len(ring) else 0
        if flag != state and count >= m[state]:
            state = flag
        states.append(state)
    return states


def zone_rule_marks(inside, m_n=((3, 5), (4, 6)), history=50):
    """Presence marks of the two-kind zone rule written out plainly: even frames are fast, odd
    frames slow; each pass evaluates both kinds on their last detection."""
    rings = [[0] * history, [0] * history]
    latest = [False, False]
    present = [False, False]
    marks = []
    for k, now in enumerate(inside):
        latest[k % 2] = now
        for kind in (0, 1):
            ins = latest[kind]
            rings[kind] = (rings[kind] + [int(ins)])[-history:]
            m, n = m_n[0] if ins else m_n[1]
            if present[kind]:
                present[kind] = ins or sum(1 for f in rings[kind][-n:] if f == 0) < m
            else:
                present[kind] = ins and sum(1 for f in rings[kind][-n:] if f == 1) >= m
        marks.append(1 if present[0] or present[1] else 0)
    return marks


def test_a_person_walking_through_the_zone_gives_one_event_in_and_one_out():
    presence.reset()
    flow = PyCorvane.Flow()
    tapped = []
    flow.load(os.path.join(FLOWS, "presence.xml"))
    flow.set_output_tap(lambda node_id, frame: tapped.append((node_id, nodes.frame_plain(frame))) or True)
    flow.run()

    def of(name):
        return [frame for node_id, frame in tapped if node_id == nodes.fnv1a32(name)]

    zone = of("ULPP_Basic.zone")
    assert len(zone) == len(presence.WALK)
    marks = []
    for k, frame in enumerate(zone):
        assert frame["sequence_number"] == k + 1 and frame["timestamp"] == 10_000 + k
        table = frame["signals"][HUMAN_PRESENCE][ZONE_POSITIONS]
        assert table.dtype == numpy.int16 and table.shape == (1, 4)
        marks.append(int(table[0, 0]))
        assert abs(int(table[0, 2]) - 100) <= 1  # every position of the walk has y = 1 m
    expected = zone_rule_marks([0.0 < x < 2.0 for x, _ in presence.WALK])
    assert marks == expected
    entered = expected.index(1)
    left = entered + expected[entered:].index(0)

    # Exactly one event on entering and one on leaving, each in the pass that changed the state.
    assert presence.EVENTS == [(entered, "PresenceState", [1]), (left, "PresenceState", [1])]

    flags = [1 if presence.cluster_present(k) else 0 for k in range(len(presence.WALK))]
    app = [frame["signals"][HUMAN_PRESENCE][APP_LOGIC_STATE] for frame in of("AppLogicSimpleNode.app")]
    assert [int(block[0, 0]) for block in app] == simple_rule_states(flags)
    for k, block in enumerate(app):
        if block[0, 0] == 1 and flags[k]:
            assert block[0].tolist() == [1, int(numpy.float32(100) * numpy.float32(math.hypot(1.0, 1.0))), 0, 500 + k, 0]

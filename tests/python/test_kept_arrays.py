"""Arrays kept after a call read the values of their own frame for as long as they live: a buffer
exported from a frame's view (numpy.asarray, memoryview) and still alive when the output tap or a
Python node returns keeps that frame's storage, and the record goes on in fresh storage. The views
themselves still expire with their RuntimeError."""
import numpy
import pytest

import PyCorvane
from flow_kit import generator_samples
from frame_kit import fnv1a32
from pynodes import keepers

RF = fnv1a32("rf_float32")
GENERATED = fnv1a32("generated")
FRAMES = 5
LENGTH = 6

FLOW = """<graph>
  <processing defaultImpl="CPP">
    <generator.g section="gen"/>
    {middle}
  </processing>
  <connections>{connections}</connections>
</graph>
"""

PARAMETERS = ('[gen] ArraySemantic = "rf_float32"; NumChannels = 2; DataLength = %d; MaxFrameCount = %d;'
              % (LENGTH, FRAMES))

# The tapped node behind the generator, by how its record comes to be: a root's own record, a copy
# into a record of its own, the generator's record shared in place, a Python node's conversion.
TAPPED = {
    "generator": ("", "generator.g"),
    "passthrough": ('<passthrough.p/>', "passthrough.p"),
    "passthrough in place": ('<passthrough.p processInplace="true"/>', "passthrough.p"),
    "Python node": ('<pynodes.keepers.Copier impl="PYTHON"/>', "pynodes.keepers.Copier"),
}


def flow_file(tmp_path, middle, tapped):
    """The flow with `tapped` (the generator itself when there is no middle node) tapped."""
    if middle:
        text = FLOW.format(middle=middle.replace("/>", ' tapOutput="true"/>', 1),
                           connections='<generator.g to="%s"/>' % tapped)
    else:
        text = FLOW.format(middle="", connections="").replace('section="gen"/>', 'section="gen" tapOutput="true"/>')
    path = tmp_path / "flow.xml"
    path.write_text(text)
    return str(path), fnv1a32(tapped)


@pytest.mark.parametrize("name", sorted(TAPPED))
def test_arrays_kept_from_the_tap_hold_their_frames_values(tmp_path, name):
    middle, tapped = TAPPED[name]
    path, node_id = flow_file(tmp_path, middle, tapped)
    flow = PyCorvane.Flow()
    flow.load(path)
    flow.set_parameters(parameter_string=PARAMETERS)
    arrays, views, expected, kept_views = [], [], [], []

    def tap(tapped_id, frame):
        assert tapped_id == node_id
        view = frame.signals[GENERATED].arrays[RF].array
        arrays.append(numpy.asarray(view))        # shares the frame's storage
        views.append(memoryview(view))
        expected.append(numpy.array(view))        # a copy, for reference
        kept_views.append(view)
        return True

    flow.set_output_tap(tap)
    flow.run()
    del flow  # the records are gone with the flow

    assert len(arrays) == FRAMES
    for n in range(FRAMES):
        numpy.testing.assert_array_equal(expected[n], numpy.array(generator_samples(n, LENGTH), dtype=numpy.float32))
        assert arrays[n].tobytes() == expected[n].tobytes(), "array of frame %d" % n
        assert views[n].tobytes() == expected[n].tobytes(), "memoryview of frame %d" % n
        with pytest.raises(RuntimeError):
            memoryview(kept_views[n])  # the view itself expired
    for view in views:
        view.release()


def run_keeper(tmp_path, middle, connections):
    """Runs the generator into the flow's Keeper node; gives what the Keeper kept, one per frame."""
    path = tmp_path / "flow.xml"
    path.write_text(FLOW.format(middle=middle, connections=connections))
    keepers.KEPT.clear()
    flow = PyCorvane.Flow()
    flow.load(str(path))
    flow.set_parameters(parameter_string=PARAMETERS)
    flow.run()
    kept = list(keepers.KEPT)
    keepers.KEPT.clear()
    assert len(kept) == FRAMES
    return kept


def test_arrays_a_python_node_keeps_from_its_inputs_hold_their_values(tmp_path):
    kept = run_keeper(tmp_path, '<pynodes.keepers.Keeper impl="PYTHON"/>', '<generator.g to="pynodes.keepers.Keeper"/>')
    for n, (array, view, copy) in enumerate(kept):
        assert copy.tobytes() == numpy.array(generator_samples(n, LENGTH), dtype=numpy.float32).tobytes()
        assert array.tobytes() == copy.tobytes(), "array of frame %d" % n
        assert view.tobytes() == copy.tobytes(), "memoryview of frame %d" % n
        view.release()


def test_a_node_in_place_behind_a_python_node_does_not_touch_what_it_kept(tmp_path):
    # The Python node keeps its input's arrays; the node in place behind it rewrites that record
    # in the same pass, after the Python node's call has ended.
    kept = run_keeper(
        tmp_path, '<pynodes.keepers.Keeper impl="PYTHON" processInplace="true"/><passthrough.p processInplace="true"/>',
        '<generator.g to="pynodes.keepers.Keeper"/><pynodes.keepers.Keeper to="passthrough.p"/>')
    for n, (array, view, copy) in enumerate(kept):
        assert array.tobytes() == copy.tobytes(), "array of frame %d" % n
        view.release()

"""Python nodes and a tap that write through the writable views of their input frame, and a Python
node that reads its input after them (tests/python/test_in_place_layouts.py)."""
import numpy

from PyCorvane import ProcessResult

SIGNAL, ARRAY = 0x5AF51478, 0x781AC48B  # radar frame, BBIQ
RANGE_SECTION = 0x5287C15A
TARGET, TWIN, VTABLE = 0xA01, 0xA02, 0xA03  # parameters of the range section the tests add

READ = []  # what Reader saw, one snapshot per call


def write(frame):
    """Doubles the BBIQ array and, where the frame carries the range section, sets TARGET and VTABLE."""
    values = numpy.asarray(frame.signals[SIGNAL].arrays[ARRAY].array)
    values *= 2
    if hasattr(frame, "state_changes"):
        section = frame.state_changes[RANGE_SECTION]
        numpy.asarray(section[TARGET].values)[:] = 1073741568
        numpy.asarray(section[VTABLE].values)[:] = 0


def snapshot(frame):
    """Every array and parameter of a frame, as bytes."""
    signals = {signal_id: {array_id: numpy.array(frame.signals[signal_id].arrays[array_id].array).tobytes()
                           for array_id in frame.signals[signal_id].arrays}
               for signal_id in frame.signals}
    changes = None
    if hasattr(frame, "state_changes"):
        changes = {}
        for section_id in frame.state_changes.array:
            section = frame.state_changes[section_id]
            changes[section_id] = {key: numpy.array(section[key].values).tobytes() for key in section.parameters}
    return {"sequence_number": frame.sequence_number, "signals": signals, "state_changes": changes}


class Writer:
    def __init__(self, name):
        pass

    def process(self, frames):
        write(frames[0])
        return None, ProcessResult.Break


class Reader:
    def __init__(self, name):
        pass

    def process(self, frames):
        READ.append(snapshot(frames[0]))
        return None, ProcessResult.Break

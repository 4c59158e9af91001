"""Python nodes of the closed mode loop: one publishes the downconverter's calibration at build-up
(a section named by id, which a parameter text cannot name), one logs the presence toggles it
receives into LOG, which a test's tap shares to see where in a tick each toggle arrived."""
import numpy

from PyCorvane import ProcessResult

CALIBRATION = 0x1DA26946
PRESENCE_STATE = 0xF06A2259  # "PresenceState"
PRESENCE_TOGGLE = 0x0CBE12F9  # "PresenceStateToggle"

LOG = []


def reset():
    LOG.clear()


class Calibration:
    """Root: publishes unit calibration factors for both transmitters and receivers, then ends."""

    def __init__(self, name):
        self.name = name

    def buildup(self):
        self.publish_parameters({CALIBRATION: {"AmpPhase_Calib_Re": [1.0, 1.0, 1.0, 1.0],
                                               "AmpPhase_Calib_Im": [0.0, 0.0, 0.0, 0.0]}})

    def process(self, frames):
        return None, ProcessResult.EndOfData


class ToggleLog:
    """Subscriber: appends ("toggle", value) for every presence toggle; emits nothing."""

    def __init__(self, name):
        self.name = name

    def set_parameters(self, context, parameter_set, sections):
        try:
            toggle = numpy.asarray(parameter_set[PRESENCE_STATE][PRESENCE_TOGGLE]).tolist()
        except (KeyError, AttributeError, IndexError, TypeError):
            return
        LOG.append(("toggle", toggle))

    def process(self, frames):
        return None, ProcessResult.Break

"""A second fast-map cluster source for the tracker scene (tracker_scene.py): the scene's fast rows
0.5 m further and its sequence numbers 5000 higher, so that a tracker reading it beside the scene's
own fast map would give other frames than with that map alone."""
import numpy

import tracker_scene as scene
from PyCorvane import ProcessResult


class FarFastClusters(scene.FastClusters):
    def process(self, frames):
        frame, result = super().process(frames)
        if frame is not None:
            rows = numpy.array(frame["signals"][scene.CLUSTER]["arrays"][scene.PD1], copy=True)
            rows[:, 1] += 0.5
            frame["signals"][scene.CLUSTER]["arrays"][scene.PD1] = rows
            frame["sequence_number"] += 5000
        return frame, result

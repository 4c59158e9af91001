"""A scene of cluster rows for the tracker flows, written from the clustering nodes' row layout
(id, range m, Doppler Hz, radial speed m/s, range variance, Doppler variance, speed variance,
power, noise, members), and the Python source nodes that emit it.

The scene, at 20 fast frames per second: a person walks in from 6 m to 2.5 m at 1 m/s, stands for
3 s (breathing: a few hundredths of a metre per second), walks out again and is gone; a static
reflector at 4.2 m shows up in most frames; a mirror ghost of the walking person, 1.8 m behind
it, shows up every fourth frame. Fast-map frames come every tick, slow-map frames every 8th tick
(the slow map sees the reflector and, while standing, the person). The first fast frame carries
the range geometry in its state changes.
"""
import numpy

from PyCorvane import ProcessResult

CARRIER = 7.29e9  # EURegion carrier of the chip section
FPS = 20.0
SLOW_EVERY = 8
CLUSTER = 0xBFC1474D
PD0, PD1 = 0x5FE47036, 0x60E471C9
RANGE_SECTION = 0x5287C15A
BINS, BIN_LENGTH, RANGE_OFFSET = 96, 0.075, 0.0

WALK_IN, STAND, WALK_OUT, GONE = 80, 60, 70, 60
WALK_SPEED = 1.0
TICKS = WALK_IN + STAND + WALK_OUT + GONE
START = 6.0
STOP = START - WALK_SPEED * (WALK_IN - FPS) / FPS - 0.5 * WALK_SPEED
DOPPLER_VARIANCE = 0.5
CLUTTER_RANGE = 4.2
GHOST_OFFSET = 1.8


def doppler_of(speed):
    """Doppler in Hz of a radial speed (m/s, receding positive): approaching targets have positive Doppler."""
    return -speed * 2.0 * CARRIER / 3e8


def person(tick):
    """(range, speed) of the person at a fast tick, None once gone."""
    if tick < WALK_IN:
        # Full speed, then slowing down over the last second.
        t = tick / FPS
        if tick < WALK_IN - FPS:
            return START - WALK_SPEED * t, -WALK_SPEED
        t_slow = (tick - (WALK_IN - FPS)) / FPS
        r0 = START - WALK_SPEED * (WALK_IN - FPS) / FPS
        return r0 - WALK_SPEED * (t_slow - 0.5 * t_slow * t_slow), -WALK_SPEED * (1.0 - t_slow)
    tick -= WALK_IN
    if tick < STAND:
        return STOP, 0.03 * numpy.sin(2 * numpy.pi * 0.3 * tick / FPS)
    tick -= STAND
    if tick < WALK_OUT:
        # Speeding up over the first second, then full speed.
        t = tick / FPS
        if t < 1.0:
            return STOP + 0.5 * WALK_SPEED * t * t, WALK_SPEED * t
        return STOP + 0.5 * WALK_SPEED + WALK_SPEED * (t - 1.0), WALK_SPEED
    return None


def row(cluster_id, rng, speed, power, noise=1.0, members=4):
    doppler = doppler_of(speed)
    doppler_variance = DOPPLER_VARIANCE
    speed_variance = doppler_variance * (3e8 / (2.0 * CARRIER)) ** 2
    return [cluster_id, rng, doppler, speed, 0.01, doppler_variance, speed_variance, power, noise, members]


class Scene:
    """The rows of every fast and slow frame, with a fixed seed."""

    def __init__(self, seed=3, noise=0.02):
        rng = numpy.random.default_rng(seed)
        self.fast, self.slow = [], []
        next_id = 1
        for tick in range(TICKS):
            rows = []
            p = person(tick)
            if p is not None:
                r, v = p
                rows.append(row(next_id, r + rng.normal(0, noise), v + rng.normal(0, noise), 200.0))
                next_id += 1
                walking = abs(v) > 0.2
                if walking and tick % 4 == 0:
                    rows.append(row(next_id, r + GHOST_OFFSET, v, 20.0))
                    next_id += 1
            if rng.random() < 0.7:
                rows.append(row(next_id, CLUTTER_RANGE + rng.normal(0, 0.01), rng.normal(0, 0.01), 50.0))
                next_id += 1
            self.fast.append(numpy.array(rows, dtype=numpy.float32).reshape(-1, 10))
            slow_rows = []
            if tick % SLOW_EVERY == 0:
                slow_rows.append(row(next_id, CLUTTER_RANGE, 0.0, 80.0))
                next_id += 1
                if p is not None and abs(p[1]) <= 0.2:
                    slow_rows.append(row(next_id, p[0], p[1], 150.0))
                    next_id += 1
            self.slow.append(numpy.array(slow_rows, dtype=numpy.float32).reshape(-1, 10))


SCENE = Scene()


def range_info():
    return {RANGE_SECTION: {"NumberOfBins": numpy.array([BINS], dtype=numpy.uint32),
                            "RangeOffset": numpy.array([RANGE_OFFSET], dtype=numpy.float32),
                            "BinLength": numpy.array([BIN_LENGTH], dtype=numpy.float32),
                            "DecimationFactor": numpy.array([1], dtype=numpy.int32)}}


class FastClusters:
    """Root: one fast-map cluster frame per tick; the sequence number counts fast frames."""

    def __init__(self, name):
        self.tick = 0

    def process(self, frames):
        if self.tick == TICKS:
            return None, ProcessResult.EndOfData
        frame = {"sequence_number": self.tick + 1, "timestamp": 1000 + 50 * self.tick, "tag": 0,
                 "signals": {CLUSTER: {"arrays": {PD1: SCENE.fast[self.tick]}}}}
        if self.tick == 0:
            frame["state_changes"] = range_info()
        self.tick += 1
        return frame, ProcessResult.Continue


class SlowClusters:
    """Root: a slow-map cluster frame every SLOW_EVERY ticks, nothing in between."""

    def __init__(self, name):
        self.tick = 0

    def process(self, frames):
        if self.tick == TICKS:
            return None, ProcessResult.EndOfData
        tick = self.tick
        self.tick += 1
        if tick % SLOW_EVERY != 0:
            return None, ProcessResult.Break
        return ({"sequence_number": tick + 1, "timestamp": 1000 + 50 * tick, "tag": 0,
                 "signals": {CLUSTER: {"arrays": {PD0: SCENE.slow[tick]}}}}, ProcessResult.Continue)

"""Node classes for the Python-class node tests, with what they saw kept for the tests.

Each class is named by a flow as pynodes.nodes.<Class>[.<instance>]. The nodes record their calls
in EVENTS (tuples, the node's name first), keep their injected callables in KEPT and themselves in
INSTANCES; reset() empties all three. frame_plain() turns a frame as the flow hands it to Python (a tap, SignalFrameBuffers) into
plain values, source_plain() gives what a source frame must look like after that trip.
"""
import inspect
import threading

import numpy

from PyCorvane import ProcessResult

EVENTS = []
KEPT = {}
INSTANCES = {}  # every Node instance by its name
FRAMES = 4  # frames a source emits before it returns end of data
SEED = threading.local()  # SEED.value: what SeededSource mixes into its frames on this thread


def reset():
    EVENTS.clear()
    KEPT.clear()
    INSTANCES.clear()


def events(kind):
    return [event[1:] for event in EVENTS if event[1] == kind]


def fnv1a32(text):
    """FNV-1a over the UTF-8 bytes, each taken as a signed byte (the flow's id function)."""
    h = 0x811C9DC5
    for byte in text.encode("utf-8"):
        h ^= (byte - 256 if byte >= 128 else byte) & 0xFFFFFFFF
        h = (h * 16777619) & 0xFFFFFFFF
    return h


# ---- frames ------------------------------------------------------------------------------------


def source_arrays(k, seed=0):
    """The arrays of the k-th source frame, keyed by name."""
    samples = numpy.arange(512, dtype=numpy.float32).reshape(2, 256) + numpy.float32(k + 1000 * seed)
    return {
        "samples": samples,
        "flags": numpy.array([True, False, k % 2 == 0]),
        "iq": numpy.array([1 + 2j, k - 1j], dtype=numpy.complex64),
        "counts": (numpy.arange(6, dtype=numpy.int16).reshape(2, 3) * (k + 1)).T,  # transposed
        "every_other": numpy.arange(10, dtype=numpy.float64)[::2] + seed,  # strided
        "labels": ["a", "b" * (k + 1)],
        "level": 0.5 * k,
    }


def source_frame(k, seed=0, arrays_type=dict):
    return {
        "sequence_number": k + 1,
        "timestamp": 1000 + k,
        "tag": 7,
        "signals": {"radar": {"arrays": arrays_type(source_arrays(k, seed))}},
    }


def source_plain(k, seed=0):
    """source_frame(k, seed) as frame_plain gives it back: ids for names, Bool as uint8, row-major."""
    arrays = {}
    for name, value in source_arrays(k, seed).items():
        if isinstance(value, numpy.ndarray):
            value = numpy.ascontiguousarray(value.astype(numpy.uint8) if value.dtype == bool else value)
        elif isinstance(value, float):
            value = numpy.array(value, dtype=numpy.float32)
        arrays[fnv1a32(name)] = value
    return {"sequence_number": k + 1, "timestamp": 1000 + k, "tag": 7, "signals": {fnv1a32("radar"): arrays}}


def _plain_array(pointed):
    value = pointed.array  # a VariantArray view, or a list of str
    return value if isinstance(value, list) else numpy.array(value)  # a copy: views expire


def frame_plain(frame):
    if frame is None:
        return None
    signals = {}
    keyed = getattr(frame, "signals", None)  # a Pointed: its dict's entries are its attributes
    if keyed is not None:
        for signal_id in keyed:
            signal = keyed[signal_id]
            arrays = {}
            for array_id in signal.arrays:
                arrays[array_id] = _plain_array(signal.arrays[array_id])
            signals[signal_id] = arrays
    return {"sequence_number": frame.sequence_number, "timestamp": frame.timestamp, "tag": frame.tag,
            "signals": signals}


def differences(got, expected):
    """Texts naming where two plain frames differ; empty when they are the same."""
    found = []
    for field in ("sequence_number", "timestamp", "tag"):
        if got[field] != expected[field]:
            found.append("%s: %r != %r" % (field, got[field], expected[field]))
    if set(got["signals"]) != set(expected["signals"]):
        return found + ["signals %r != %r" % (sorted(got["signals"]), sorted(expected["signals"]))]
    for signal_id, arrays in expected["signals"].items():
        got_arrays = got["signals"][signal_id]
        if set(got_arrays) != set(arrays):
            found.append("arrays of %d: %r != %r" % (signal_id, sorted(got_arrays), sorted(arrays)))
            continue
        for array_id, value in arrays.items():
            other = got_arrays[array_id]
            if isinstance(value, list):
                same = other == value
            else:
                same = (isinstance(other, numpy.ndarray) and other.dtype == value.dtype
                        and other.shape == value.shape and numpy.array_equal(other, value))
            if not same:
                found.append("array %d of %d: %r != %r" % (array_id, signal_id, other, value))
    return found


def gain_of(parameter_set, section="control", name="Gain"):
    return float(numpy.array(parameter_set[section][name].values)[0])


# ---- nodes -------------------------------------------------------------------------------------


class Node:
    """Keeps its name; records build-up and tear-down."""

    def __init__(self, name):
        self.name = name
        EVENTS.append((name, "init"))
        INSTANCES[name] = self

    def buildup(self):
        EVENTS.append((self.name, "buildup"))

    def teardown(self):
        EVENTS.append((self.name, "teardown"))


class DictSource(Node):
    """Root: FRAMES dict frames with NumPy arrays (source_frame), then end of data."""

    arrays_type = dict

    def __init__(self, name):
        super().__init__(name)
        self.k = 0
        self.seed = getattr(SEED, "value", 0)

    def process(self, frames):
        if self.k == FRAMES:
            return None, ProcessResult.EndOfData
        frame = source_frame(self.k, self.seed, self.arrays_type)
        self.k += 1
        return frame, ProcessResult.Continue


class SlowDict(dict):
    """A dict whose item reads run Python code, so that other threads get the lock meanwhile."""

    def __getitem__(self, key):
        total = 0
        for i in range(200):
            total += i
        return dict.__getitem__(self, key)


class SeededSource(DictSource):
    arrays_type = SlowDict


class Echo(Node):
    """Returns its first input frame as it came."""

    def process(self, frames):
        return frames[0], ProcessResult.Continue


class Recorder(Node):
    """Records its parameter sets; emits nothing and ends at once."""

    def set_parameters(self, context, parameter_set, sections):
        EVENTS.append((self.name, "set_parameters", context.rootdir, sections))

    def process(self, frames):
        EVENTS.append((self.name, "process"))
        return None, ProcessResult.EndOfData


class OnlyProcess:
    """Nothing but process."""

    def __init__(self, name):
        self.name = name

    def process(self, frames):
        EVENTS.append((self.name, "process"))
        return None, ProcessResult.EndOfData


class NoProcess(Node):
    pass


class Publisher(Node):
    """Root: publishes Gain = 1.5 * k in the section control, then emits its tick k."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k == FRAMES:
            return None, ProcessResult.EndOfData
        self.publish_parameters({"control": {"Gain": [1.5 * self.k]}})
        frame = {"signals": {"tick": {"arrays": {"k": [self.k]}}}}
        self.k += 1
        return frame, ProcessResult.Continue


class Subscriber(Node):
    """Records every set it receives; emits the last Gain it received."""

    gain = -1.0

    def set_parameters(self, context, parameter_set, sections):
        try:
            self.gain = gain_of(parameter_set)
        except KeyError:
            pass
        EVENTS.append((self.name, "set_parameters", context.rootdir, sections, self.gain))

    def process(self, frames):
        return {"signals": {"seen": {"arrays": {"gain": [self.gain]}}}}, ProcessResult.Continue


class SyncPoints(Node):
    """Root: adds the sync points 5000 and 2**64 - 1 in its first call and tries refused arguments;
    emits the tick frame's timestamp; keeps its injected callables in KEPT."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k == 3:
            return None, ProcessResult.EndOfData
        if self.k == 0:
            KEPT["publish_parameters"] = self.publish_parameters
            KEPT["add_syncpoint"] = self.add_syncpoint
            self.add_syncpoint(5000)
            for bad in ((-1,), (1.5,), (numpy.float32(5.5),), (2 ** 64,), ("5",), (), (1, 2)):
                try:
                    self.add_syncpoint(*bad)
                    EVENTS.append((self.name, "accepted", bad))
                except TypeError:
                    EVENTS.append((self.name, "TypeError", bad))
            for bad in ((), ({}, {})):
                try:
                    self.publish_parameters(*bad)
                    EVENTS.append((self.name, "accepted", bad))
                except TypeError:
                    EVENTS.append((self.name, "TypeError", bad))
            self.add_syncpoint(2 ** 64 - 1)
        self.k += 1
        return {"timestamp": frames[0].timestamp, "sequence_number": frames[0].sequence_number}, ProcessResult.Continue


class OwnPublish(Node):
    """Defines a publish_parameters of its own, which the injected callable replaces."""

    def publish_parameters(self, parameter_set):
        raise AssertionError("the class's own publish_parameters was called")

    def process(self, frames):
        EVENTS.append((self.name, "injected", not inspect.ismethod(self.publish_parameters)))
        self.publish_parameters({"control": {"Gain": [2.0]}})
        return None, ProcessResult.EndOfData


class PublishingDict(dict):
    """A dict that publishes a parameter set through `node` whenever an item is read."""

    def __init__(self, node, content, gain):
        super().__init__(content)
        self.node = node
        self.gain = gain

    def __getitem__(self, key):
        self.node.publish_parameters({"control": {"Gain": [self.gain]}})
        return dict.__getitem__(self, key)


class ReentrantSource(Node):
    """Root: every frame's array container and every published section container publish a set of
    their own while they are converted."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k == FRAMES:
            return None, ProcessResult.EndOfData
        k = self.k
        self.k += 1
        # A set whose section container publishes another set (Gain 100 + k) while it is read.
        self.publish_parameters({"array": {"control": PublishingDict(self, {"Gain": [200.0 + k]}, 100.0 + k)}})
        arrays = PublishingDict(self, source_arrays(k), 300.0 + k)
        return {"sequence_number": k + 1, "timestamp": 1000 + k, "tag": 7,
                "signals": {"radar": {"arrays": arrays}}}, ProcessResult.Continue


class SyncPointsPastTheLimit(Node):
    """Root: adds the sync points 1000 to 32000 in its first call, then 1000 again, one past what the
    flow clock holds (its RuntimeError kept in EVENTS); emits the tick frame's timestamp."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k == 33:
            return None, ProcessResult.EndOfData
        if self.k == 0:
            for k in range(32):
                self.add_syncpoint(1000 * (k + 1))
            try:
                self.add_syncpoint(1000)
            except RuntimeError as error:
                EVENTS.append((self.name, "RuntimeError", str(error)))
        self.k += 1
        return {"timestamp": frames[0].timestamp}, ProcessResult.Continue


class BadResult(Node):
    """Returns a malformed result chosen by its instance name (.swapped, .int, .none, .short,
    .no_member)."""

    def process(self, frames):
        kind = self.name.rsplit(".", 1)[1]
        if events("process"):  # a malformed result must end the run: a root called again would run forever
            raise AssertionError("%s called again after its malformed result" % self.name)
        EVENTS.append((self.name, "process"))
        if kind == "swapped":
            return ProcessResult.Continue, {}
        if kind == "no_member":
            result = ProcessResult.__new__(ProcessResult)  # as unpickling makes one
            result.__setstate__(99)
            return {}, result
        if kind == "int":
            return {}, 0
        if kind == "none":
            return {}, None
        return ({},)


class Raising(Node):
    """Raises a ValueError of its own from process."""

    def process(self, frames):
        raise ValueError("the node gave up")


class BadFrame(Node):
    """Returns a frame that does not convert."""

    def process(self, frames):
        return {"signals": 5}, ProcessResult.Continue


GENERATED = fnv1a32("generated")  # the generator's signal

def changed_input(frames):
    """The input frame, changed through separate reads of frames[0]: each read gives the same frame."""
    assert frames[0] is frames[0] is next(iter(frames))
    frames[0].sequence_number = 7
    frames[0].tag = 3
    del frames[0][GENERATED]
    return frames[0]


# What Returned returns with Continue, by its instance name: the frames given and its call count.
RETURNED = {
    "dict": lambda frames, k: {"sequence_number": k, "signals": {"s": {"arrays": {"a": numpy.float32([k, 2])}}}},
    "flat": lambda frames, k: {"sequence_number": k, "signals": {"s": {"a": numpy.float32([k, 2])}}},
    "input": lambda frames, k: frames[0],
    "none": lambda frames, k: None,
    "empty": lambda frames, k: {},
    "extra": lambda frames, k: {"sequence_number": k, "signal": {"s": {"a": [1.0]}}},
    "list": lambda frames, k: [{"s": {"a": numpy.float32([k])}}],
    "tuple": lambda frames, k: ({"sequence_number": k},),
    "array": lambda frames, k: numpy.float32([k]),
    "signals": lambda frames, k: {"s": {"a": numpy.float32([k])}},
    "signal_view": lambda frames, k: frames[0][GENERATED],
    "changed": lambda frames, k: changed_input(frames),
    "int64": lambda frames, k: {"signals": {"s": {"arrays": {"a": numpy.int64([k])}}}},
}


class Returned(Node):
    """Returns the frame form RETURNED gives for its instance name, with Continue."""

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        self.k += 1
        return RETURNED[self.name.rsplit(".", 1)[1]](frames, self.k), ProcessResult.Continue


class RaisingIn(Node):
    """Raises a ValueError from the method its instance name gives."""

    def _raise(self, method):
        if self.name.endswith("." + method):
            raise ValueError("refused in " + method)

    def set_parameters(self, context, parameter_set, sections):
        self._raise("set_parameters")

    def buildup(self):
        self._raise("buildup")

    def process(self, frames):
        self._raise("process")
        if self.name.endswith(".undecodable"):
            # A file name that is not UTF-8, as os.listdir gives it: its text holds a lone surrogate.
            raise ValueError("cannot replay %s" % b"rec\xff.bin".decode("utf-8", "surrogateescape"))
        return None, ProcessResult.EndOfData

    def teardown(self):
        self._raise("teardown")


class FreezePublisher(Node):
    """After the noise map: counts the rows it sees and, after row n, publishes PLAN[n] (a dict
    set); emits its count."""

    PLAN = {}

    def __init__(self, name):
        super().__init__(name)
        self.k = 0

    def process(self, frames):
        if self.k in self.PLAN:
            self.publish_parameters(self.PLAN[self.k])
            EVENTS.append((self.name, "published", self.k))
        self.k += 1
        return {"signals": {"freeze": {"arrays": {"k": [self.k]}}}}, ProcessResult.Continue


class BlockOutTrigger(Node):
    """After the detection node: with its first cluster frame, publishes a block-out trigger
    (TriggerState 0); emits nothing."""

    def __init__(self, name):
        super().__init__(name)
        self.sent = False

    def process(self, frames):
        if not self.sent:
            self.sent = True
            self.publish_parameters({"TransientBlockOutMsg": {
                "TriggerState": numpy.array([0], dtype=numpy.uint8),
                "TriggerTime": numpy.array([1.5], dtype=numpy.float32),
                "TransientBlockOutSender": numpy.array([7], dtype=numpy.int32)}})
            EVENTS.append((self.name, "triggered"))
        return None, ProcessResult.Break


class EventListener(Node):
    """Records the Event value of every frame-transient event it receives."""

    def set_parameters(self, context, parameter_set, sections):
        try:
            value = numpy.array(parameter_set["FrameTransientEvent"]["Event"].values).tolist()
        except KeyError:
            value = None
        EVENTS.append((self.name, "set_parameters", sections, value))

    def process(self, frames):
        return None, ProcessResult.Break


class Counting(Node):
    """Root: by its instance name one frame (.short: sequence number 101) or three (.long: 201 to
    203), then end of data on every pass."""

    def __init__(self, name):
        super().__init__(name)
        self.base, self.left = (100, 1) if name.endswith(".short") else (200, 3)
        self.k = 0

    def process(self, frames):
        if self.k == self.left:
            return None, ProcessResult.EndOfData
        self.k += 1
        return {"sequence_number": self.base + self.k}, ProcessResult.Continue


class ParentsSeen(Node):
    """Records, per pass, the sequence number of each parent's frame (None for a parent whose frame
    it was not given), by index and by iteration."""

    def process(self, frames):
        by_index = tuple(None if frames[i] is None else frames[i].sequence_number for i in range(len(frames)))
        by_iteration = tuple(None if frame is None else frame.sequence_number for frame in frames)
        EVENTS.append((self.name, "seen", by_index, by_iteration))
        return None, ProcessResult.Break

"""Keys a node keeps in a narrower integer type than the value it is given (a 16-bit threshold, an
8-bit bin, register or address), loaded as a user loads them: a value just inside the kept range
loads without a line, one just outside it, at either end, fails the load naming the node, the key,
the value and the range (cut to the type it would act as another value: 65537 kept in 16 bits is 1).
The published-set side of the same table: tests/cpp/trevi/test_trevi_narrowed_keys.cpp and
tests/cpp/presence_feeds."""
import json
import subprocess
import sys

from flow_kit import child_env
from frame_kit import fnv1a32
from plugin_kit import plugin_folder, requires_plugins, run_with_plugins

U8, U16 = (0, 255), (0, 65535)

# The detector and the state machine need a parent's frames: a generator feeds them.
FED = ('<graph><processing defaultImpl="CPP"><generator.g/><{node}{attributes}><parameters><file>own.par</file>'
       '</parameters></{node}></processing><connections><generator.g to="{node}"/></connections></graph>')
ROOT = ('<graph><processing defaultImpl="CPP"><{node}{attributes}><parameters><file>own.par</file></parameters>'
        '{sections}</{node}></processing></graph>')


def thresholds(key, value):
    """The detector's six threshold rows of one value each, `key`'s set to `value`."""
    rows = ["Tvec_np_min", "Tvec_np_maj", "Tvec_min_min", "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"]
    return "[Thresholding]\n" + "".join("%s = {%d};\n" % (row, value if row == key else 100) for row in rows)


def detector(key):
    if key.startswith("Tvec_"):
        return lambda value: thresholds(key, value)
    return lambda value: "[Thresholding]\n%s = %d;\n" % (key, value)


def state_machine(key):
    other = "N" if key == "M" else "M"
    return lambda value: "[StateMachine]\n%s = {%s};\n%s = {%s};\n" % (
        key, ", ".join([str(value)] + ["1"] * 24), other, ", ".join(["1"] * 25))


# (type, node element's attributes, flow, parameter text of a value, key as the refusal names it,
# the range kept)
BUILT_IN = [("TreviDetectionNode", ' section="Thresholding"', FED, detector(key), "Thresholding." + key + suffix,
             kept)
            for key, suffix, kept in [("Tvec_np_min", "[0]", U16), ("Tvec_np_maj", "[0]", U16),
                                      ("Tvec_min_min", "[0]", U16), ("Tvec_min_maj", "[0]", U16),
                                      ("Tvec_maj_min", "[0]", U16), ("Tvec_maj_maj", "[0]", U16),
                                      ("NSkipbinsToDetZone", "", U8), ("NBinsInDetZoneDefault", "", U8)]]
BUILT_IN += [("TreviStateMachineNode", ' section="StateMachine"', FED, state_machine(key),
              "StateMachine.%s[0]" % key, U16) for key in ("M", "N")]
BUILT_IN += [
    ("tarnSource", ' section="Tarn"', ROOT, lambda value: "[Tarn]\nInterface = \"SPI\";\n[ChipTarn]\n"
     "Iterations = %d;\n" % value, "ChipTarn.Iterations", U8),
    ("serviceSource", "", ROOT, lambda value: "[Conn]\nI2cTargetAddress = %d;\n" % value, "I2cTargetAddress", U8),
]
SECTIONS = {"serviceSource": '<sections><section name="Conn" semantic="Connection"/></sections>'}

HUB_KEYS = [("SensorType", U16), ("VendorId", U16), ("SensorSubType", U16), ("InstanceId", U8), ("Flags", U8),
            ("Uid", U8)]


def identity(kind, key):
    return lambda value: "[%s.n]\n%s = {0x%X};\n" % (kind, key, value)


PLUGIN = [(kind, "", ROOT, identity(kind, prefix + key), prefix + key + ("[0]" if key == "Uid" else ""), kept)
          for kind, prefix in [("hubFeed", ""), ("hubFeed", "Recording"), ("sfhSource", "Virtual")]
          for key, kept in HUB_KEYS]

LOAD_EACH = r"""
import json, os, sys
import PyCorvane
for name, folder in json.load(open(sys.argv[1])):
    print("=== " + name, flush=True)
    try:
        PyCorvane.Flow().load(os.path.join(folder, "flow.xml"))
        print("--- loaded", flush=True)
    except Exception as error:
        print("--- refused: " + str(error).replace("\n", " "), flush=True)
"""


def cases(table, tmp_path):
    """The load of each row's values at both ends of its range: [(name, folder, value, inside)]."""
    loads = []
    for type_name, attributes, flow, text, key, (low, high) in table:
        node = type_name + ".n"
        for value, inside in [(low, True), (low - 1, False), (high, True), (high + 1, False)]:
            if value < 0 and type_name in ("hubFeed", "sfhSource"):
                continue  # a UInt32 key takes no negative value: the parameter text has none
            name = "%s %s %d" % (type_name, key, value)
            folder = tmp_path / ("case%d" % len(loads))
            folder.mkdir()
            (folder / "flow.xml").write_text(flow.format(node=node, attributes=attributes,
                                                         sections=SECTIONS.get(type_name, "")))
            (folder / "own.par").write_text(text(value))
            loads.append((name, str(folder), type_name, key, value, inside, (low, high)))
    return loads


def outcomes(stdout):
    said, name = {}, None
    for line in stdout.splitlines():
        if line.startswith("=== "):
            name = line[4:]
            said[name] = []
        elif name is not None:
            said[name].append(line)
    return said


def check(loads, said):
    for name, _, type_name, key, value, inside, (low, high) in loads:
        lines = said[name]
        if inside:
            assert lines == ["--- loaded"], (name, lines)
            continue
        kept = value % (high + 1)  # what the value would act as, cut to the type
        assert len(lines) == 1 and lines[0].startswith("--- refused: "), (name, lines)
        assert ("%s node %d" % (type_name, fnv1a32(type_name + ".n")) in lines[0]
                or "'%s.n'" % type_name in lines[0]), (name, lines)
        assert "%s %d is outside %d .. %d, the range the node keeps (in %d bits it would act as %d)" % (
            key, value, low, high, 16 if high == 65535 else 8, kept) in lines[0], (name, lines)


def test_built_in_narrowed_keys_load_inside_their_range_and_are_refused_just_outside(tmp_path):
    loads = cases(BUILT_IN, tmp_path)
    listing = tmp_path / "loads.json"
    listing.write_text(json.dumps([(name, folder) for name, folder, *_ in loads]))
    child = subprocess.run([sys.executable, "-c", LOAD_EACH, str(listing)], capture_output=True, text=True,
                           timeout=300, env=child_env())
    assert child.returncode == 0, child.stdout + child.stderr
    check(loads, outcomes(child.stdout))


@requires_plugins
def test_sensor_hub_identity_keys_load_inside_their_range_and_are_refused_just_outside(tmp_path):
    loads = cases(PLUGIN, tmp_path)
    listing = tmp_path / "loads.json"
    listing.write_text(json.dumps([(name, folder) for name, folder, *_ in loads]))
    child = run_with_plugins(LOAD_EACH, [plugin_folder("HubFeed")], args=[str(listing)])
    check(loads, outcomes(child.stdout))

#!/usr/bin/env python3
"""Fails when an include line points from a lower layer into a higher one, or across node families.

The layers, lowest first, and what each may include besides itself:

    Common
    Core (with Core/Serialization)        Common
    device access, between the core and the node layer:
      Platform                            Common
      ChipInterface                       Common, Core, Platform
      Service (Service/Connection)        Common, Core, Platform, ChipInterface
      ReproCompiler                       Common, Core
      TarnDriver                          Common, Core, Platform, ChipInterface
    node libraries: Nodes/<Library>       Common, Core, the device access it links, the node
                                          libraries listed before it (CORVANE_NODE_LIBRARIES in
                                          cmake/CorvaneNodeFamily.cmake, lowest first)
    node families: Nodes/<Family>         Common, Core, the device access it links, every node
                                          library; never another family
    Serializer                            Common, Core
    flowfile                              Common, Core, Serializer
    python                                everything above

A node folder links device access by naming one of its targets (DEVICE_ACCESS_TARGETS) in its
CMakeLists.txt; with it come the folders that one builds on (TarnDriver brings ChipInterface and
Platform).

Deliverables of their own:

    tarnbench                             Common, Platform
    plugins/<Name>                        Common, Core, Platform, tarnbench, node libraries, the
                                          libraries several plug-ins link (plugins/PluginKit,
                                          plugins/ArUcoCommon, plugins/CalibrationStore) and the
                                          frame layouts of the plug-ins whose frames they read;
                                          never another plug-in

The CMake targets follow the same order (CMakeLists.txt; a family that links another family fails
at configure time). Only quoted includes of these folders count; tests, benchmarks and examples sit
on top and may include anything.

    scripts/check_layers.py [--root DIR]
"""
import argparse
import pathlib
import re
import sys

# The device-access folders, each with the folders of its layer it builds on. The platform layer
# takes nothing of the core: TarnBench and the plug-ins build on it without one.
DEVICE_ACCESS_BUILDS_ON = {
    "Platform": set(),
    "ChipInterface": {"Platform"},
    "Service": {"Platform", "ChipInterface"},
    "ReproCompiler": set(),
    "TarnDriver": {"Platform", "ChipInterface"},
}
DEVICE_ACCESS = tuple(DEVICE_ACCESS_BUILDS_ON)
DEVICE_ACCESS_WITHOUT_CORE = {"Platform"}

# The device-access libraries a node folder may link, by target, with the folder of each.
DEVICE_ACCESS_TARGETS = {
    "corvane_platform": "Platform",
    "corvane_simulated": "Platform",
    "corvane_chipinterface": "ChipInterface",
    "corvane_connection": "Service",
    "corvane_wren_driver": "Service",
    "corvane_repro": "ReproCompiler",
    "corvane_tarndriver": "TarnDriver",
}

# What each layer may include besides itself. "NodeLibraries" and "NodeFamilies" are the two kinds
# of folder under Nodes/; the rules between units of one layer are in `check`.
MAY_INCLUDE = {
    "Common": set(),
    "Core": {"Common"},
    "DeviceAccess": {"Common", "Core"},
    "NodeLibraries": {"Common", "Core", "DeviceAccess"},
    "NodeFamilies": {"Common", "Core", "DeviceAccess", "NodeLibraries"},
    "Serializer": {"Common", "Core"},
    "flowfile": {"Common", "Core", "Serializer"},
    "python": {"Common", "Core", "DeviceAccess", "NodeLibraries", "NodeFamilies", "Serializer", "flowfile"},
    "tarnbench": {"Common", "DeviceAccess:Platform"},
    "plugins": {"Common", "Core", "DeviceAccess:Platform", "NodeLibraries", "tarnbench"},
}

# The folders whose sources are read, each with the layer it belongs to.
SOURCE_FOLDERS = ("Common", "Core", "Nodes", "Serializer", "flowfile", "python", "tarnbench", "plugins") + DEVICE_ACCESS

# The folders under plugins/ that are libraries several plug-ins link, not plug-ins: the kit every
# plug-in builds on, the marker code and the calibration store of the depth-camera plug-ins.
PLUGIN_LIBRARIES = {"PluginKit", "ArUcoCommon", "CalibrationStore"}
# A plug-in's frame layout (the stored ids of the frames it writes), for the plug-ins that read them.
PLUGIN_FRAME_LAYOUTS = {"plugins/DepthFeed/DepthFeedFrame.hpp"}

# Includes that still point up, each to be pointed down (then removed from here). A listed file
# that no longer has its include is reported, so that the list only ever shrinks.
KNOWN_UPWARD = set()

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".hh", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NODE_LIBRARY_LIST = re.compile(r"set\(\s*CORVANE_NODE_LIBRARIES\s+([^)]*)\)")
TARGET_NAME = re.compile(r"\bcorvane_\w+")


def node_libraries(root):
    """The node library folders, lowest first, as cmake/CorvaneNodeFamily.cmake lists them."""
    listing = root / "cmake" / "CorvaneNodeFamily.cmake"
    if not listing.is_file():
        return []
    text = re.sub(r"#.*", "", listing.read_text(encoding="utf-8", errors="replace"))
    match = NODE_LIBRARY_LIST.search(text)
    return match.group(1).split() if match else []


def device_access_linked(root, node_folder):
    """The device-access folders a node folder reaches through the targets its CMakeLists.txt names."""
    listing = root / "Nodes" / node_folder / "CMakeLists.txt"
    if not listing.is_file():
        return set()
    text = re.sub(r"#.*", "", listing.read_text(encoding="utf-8", errors="replace"))
    reached = set()
    for target in TARGET_NAME.findall(text):
        folder = DEVICE_ACCESS_TARGETS.get(target)
        if folder is not None:
            reached |= {folder} | DEVICE_ACCESS_BUILDS_ON[folder]
    return reached


def unit_of(path, libraries):
    """(layer, unit) of a root-relative path; unit names the node folder, the device-access folder
    or the plug-in; (None, None) outside the layers."""
    parts = path.split("/")
    top = parts[0]
    if len(parts) < 2 or top not in SOURCE_FOLDERS:
        return None, None
    if top in DEVICE_ACCESS:
        return "DeviceAccess", top
    if top == "Nodes":
        if len(parts) < 3:
            return None, None
        return ("NodeLibraries" if parts[1] in libraries else "NodeFamilies"), parts[1]
    if top == "plugins":
        return "plugins", parts[1] if len(parts) > 2 else None
    return top, None


def verdict(layer, unit, target, target_unit, included, libraries, linked):
    """None when the include is allowed, else the reason it is not. `linked`: the device-access
    folders a node folder links."""
    if layer == "DeviceAccess":
        if target == layer and (target_unit == unit or target_unit in DEVICE_ACCESS_BUILDS_ON[unit]):
            return None
        if target in ("Common", "Core") and not (target == "Core" and unit in DEVICE_ACCESS_WITHOUT_CORE):
            return None
        return f"{unit} may not include {shown(target, target_unit)} ({included})"
    if layer in ("NodeLibraries", "NodeFamilies") and target == "DeviceAccess" and target_unit not in linked:
        return (f"{shown(layer, unit, own=True)} includes {target_unit} without linking its library "
                f"({included}; scripts/check_layers.py DEVICE_ACCESS_TARGETS)")
    if target == layer:
        if layer == "NodeFamilies" and unit != target_unit:
            if unit is None or target_unit is None:
                return f"Nodes may not include {included} across node folders"
            return (f"node family {unit} includes family {target_unit}; what families share belongs in a "
                    f"node library (CORVANE_NODE_LIBRARIES, cmake/CorvaneNodeFamily.cmake)")
        if layer == "NodeLibraries" and unit != target_unit:
            if libraries.index(target_unit) > libraries.index(unit):
                return (f"node library {unit} includes {target_unit}, which CORVANE_NODE_LIBRARIES lists above "
                        f"it")
        if (layer == "plugins" and unit != target_unit and target_unit not in PLUGIN_LIBRARIES
                and included not in PLUGIN_FRAME_LAYOUTS):
            return (f"plug-in {unit} includes plug-in {target_unit}; plug-ins share only the libraries of "
                    f"PLUGIN_LIBRARIES and the frame layouts of PLUGIN_FRAME_LAYOUTS")
        return None
    allowed = MAY_INCLUDE[layer]
    if target in allowed or f"{target}:{target_unit}" in allowed:
        return None
    return f"{shown(layer, unit)} may not include {shown(target, target_unit)} ({included})"


def shown(layer, unit, own=False):
    """How a text names a layer: by its folder (a node library by its own; a node family by its own
    when it is the one that includes)."""
    if layer == "NodeLibraries":
        return f"node library {unit}"
    if layer == "NodeFamilies":
        return f"node family {unit}" if own else "Nodes"
    if layer == "DeviceAccess":
        return unit
    return layer


def check(root):
    problems = []
    seen_known = set()
    libraries = node_libraries(root)
    linked = {}
    for folder in SOURCE_FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for file in sorted(base.rglob("*")):
            if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
                continue
            relative = file.relative_to(root).as_posix()
            layer, unit = unit_of(relative, libraries)
            if layer is None:
                continue
            lines = file.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                target, target_unit = unit_of(included, libraries)
                if target is None:
                    continue
                if unit not in linked and layer in ("NodeLibraries", "NodeFamilies"):
                    linked[unit] = device_access_linked(root, unit)
                reason = verdict(layer, unit, target, target_unit, included, libraries, linked.get(unit, set()))
                if reason is None:
                    continue
                if (relative, included) in KNOWN_UPWARD:
                    seen_known.add((relative, included))
                    continue
                problems.append(f"{relative}:{number}: {reason}")
    for source, included in sorted(KNOWN_UPWARD - seen_known):
        if (root / source).exists():
            problems.append(f"{source}: no longer includes {included}; remove it from KNOWN_UPWARD "
                            f"in scripts/check_layers.py")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path,
                        help="the source tree (default: this checkout)")
    args = parser.parse_args()
    problems = check(args.root.resolve())
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"== layering check: {len(problems)} include(s) point up or across", file=sys.stderr)
        return 1
    print("== layering check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

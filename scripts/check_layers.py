#!/usr/bin/env python3
"""Fails when an include line points from a lower layer into a higher one, or across node families.

The layers, lowest first, and what each may include besides itself:

    Common
    Core (with Core/Serialization)        Common
    device access: Platform, ChipInterface, Service (Service/Connection), ReproCompiler, TarnDriver
                                          Common, Core, one another
    node libraries: Nodes/<Library>       Common, Core, device access, the node libraries listed
                                          before it (CORVANE_NODE_LIBRARIES in
                                          cmake/CorvaneNodeFamily.cmake, lowest first)
    node families: Nodes/<Family>         Common, Core, device access, every node library; never
                                          another family
    Serializer                            Common, Core
    flowfile                              Common, Core, Serializer
    python                                everything above

Deliverables of their own:

    tarnbench                             Common, Platform
    plugins/<Name>                        Common, Core, plugins/PluginKit, tarnbench, node libraries;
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

DEVICE_ACCESS = ("Platform", "ChipInterface", "Service", "ReproCompiler", "TarnDriver")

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
    "plugins": {"Common", "Core", "NodeLibraries", "tarnbench"},
}

# The folders whose sources are read, each with the layer it belongs to.
SOURCE_FOLDERS = ("Common", "Core", "Nodes", "Serializer", "flowfile", "python", "tarnbench", "plugins") + DEVICE_ACCESS

# The plug-in kit every plug-in builds on.
PLUGIN_KIT = "PluginKit"

# Includes that still point up, each to be pointed down (then removed from here). A listed file
# that no longer has its include is reported, so that the list only ever shrinks.
KNOWN_UPWARD = set()

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".hh", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NODE_LIBRARY_LIST = re.compile(r"set\(\s*CORVANE_NODE_LIBRARIES\s+([^)]*)\)")


def node_libraries(root):
    """The node library folders, lowest first, as cmake/CorvaneNodeFamily.cmake lists them."""
    listing = root / "cmake" / "CorvaneNodeFamily.cmake"
    if not listing.is_file():
        return []
    text = re.sub(r"#.*", "", listing.read_text(encoding="utf-8", errors="replace"))
    match = NODE_LIBRARY_LIST.search(text)
    return match.group(1).split() if match else []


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


def verdict(layer, unit, target, target_unit, included, libraries):
    """None when the include is allowed, else the reason it is not."""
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
        if layer == "plugins" and unit != target_unit and target_unit != PLUGIN_KIT:
            return f"plug-in {unit} includes plug-in {target_unit}; plug-ins share only the plug-in kit"
        return None
    allowed = MAY_INCLUDE[layer]
    if target in allowed or f"{target}:{target_unit}" in allowed:
        return None
    return f"{shown(layer, unit)} may not include {shown(target, target_unit)} ({included})"


def shown(layer, unit):
    """How a text names a layer: by its folder (a node library by its own)."""
    if layer == "NodeLibraries":
        return f"node library {unit}"
    if layer == "NodeFamilies":
        return "Nodes"
    if layer == "DeviceAccess":
        return unit
    return layer


def check(root):
    problems = []
    seen_known = set()
    libraries = node_libraries(root)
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
                reason = verdict(layer, unit, target, target_unit, included, libraries)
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

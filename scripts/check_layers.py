#!/usr/bin/env python3
"""Fails when an include line points from a lower layer into a higher one.

The layers, lowest first, and what each may include besides itself:

    Common
    Core (with Core/Serialization)     Common
    Nodes/<Family>                     Common, Core, and the families its CMakeLists.txt LINKs
    Serializer                         Common, Core
    flowfile                           Common, Core, Serializer
    python                             everything above
    plugins/<Kit>                      Common, Core, tarnbench (and Platform, not checked here)
    tarnbench                          nothing (plain C over the Trevi core, whose headers it
                                       includes by name through its include path); its bridge
                                       layer also Platform and ChipInterface (not checked here)
    Service (Service/Connection)       Common, Core (and ChipInterface, Platform)

The CMake targets follow the same order (CMakeLists.txt). Only quoted includes of these folders
count; tests, benchmarks and examples sit on top and may include anything.

    scripts/check_layers.py [--root DIR]
"""
import argparse
import pathlib
import re
import sys

MAY_INCLUDE = {
    "Common": set(),
    "Core": {"Common"},
    "Nodes": {"Common", "Core"},
    "Serializer": {"Common", "Core"},
    "flowfile": {"Common", "Core", "Serializer"},
    "python": {"Common", "Core", "Nodes", "Serializer", "flowfile"},
    "plugins": {"Common", "Core", "tarnbench"},
    "tarnbench": set(),
    "Service": {"Common", "Core"},  # and ChipInterface, Platform (not checked here)
}

# Includes that still point up, each to be pointed down (then removed from here). A listed file
# that no longer has its include is reported, so that the list only ever shrinks.
KNOWN_UPWARD = set()

SOURCE_SUFFIXES = {".c", ".cpp", ".hpp", ".h", ".cc", ".hh"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FAMILY_LINK = re.compile(r"\bcorvane_node_(\w+)")
# Folders under Nodes/ that hold a library rather than a node family, by their target.
NODE_LIBRARIES = {"corvane_radardsp": "RadarDSP_Legacy"}


def layer_of(path):
    """The layer a root-relative path belongs to, and for node families the family; None if none."""
    parts = path.split("/")
    top = parts[0]
    if top not in MAY_INCLUDE or len(parts) < 2:
        return None, None
    if top == "Nodes" and len(parts) > 2:
        return "Nodes", parts[1]
    return top, None


def family_links(root, family):
    """The families Nodes/<family>/CMakeLists.txt links (corvane_node_<Other>)."""
    listing = root / "Nodes" / family / "CMakeLists.txt"
    if not listing.is_file():
        return set()
    text = re.sub(r"#.*", "", listing.read_text(encoding="utf-8", errors="replace"))
    linked = {name for name in FAMILY_LINK.findall(text) if not name.endswith("_archive")}
    linked |= {folder for target, folder in NODE_LIBRARIES.items() if re.search(r"\b%s\b" % target, text)}
    return linked - {family}


def check(root):
    problems = []
    seen_known = set()
    links = {}
    for folder in MAY_INCLUDE:
        base = root / folder
        if not base.is_dir():
            continue
        for file in sorted(base.rglob("*")):
            if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
                continue
            relative = file.relative_to(root).as_posix()
            layer, family = layer_of(relative)
            if layer is None:
                continue
            lines = file.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                target, target_family = layer_of(included)
                if target is None:
                    continue
                if target == layer:
                    if layer != "Nodes" or family == target_family:
                        continue
                    if family is not None and target_family is not None:
                        if family not in links:
                            links[family] = family_links(root, family)
                        if target_family in links[family]:
                            continue
                        reason = (f"node family {family} includes family {target_family} without linking "
                                  f"corvane_node_{target_family} in Nodes/{family}/CMakeLists.txt")
                    else:
                        reason = f"Nodes may not include {included} across node folders"
                elif target in MAY_INCLUDE[layer]:
                    continue
                else:
                    reason = f"{layer} may not include {target} ({included})"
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
        print(f"== layering check: {len(problems)} include(s) point up", file=sys.stderr)
        return 1
    print("== layering check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""What every node plug-in build gives: a size marker per registered node type in the library, for
the plug-ins of the build tree (plugins/<Name>/) and the copy-me example; and a configure step that
names the Debian package a plug-in misses."""
import glob
import os
import re
import subprocess

import pytest

from plugin_kit import (EXAMPLE_LIBRARY, EXAMPLE_NODES_DIR, EXAMPLE_PLUGIN, ROOT, requires_example_plugin,
                        requires_plugins, tree_plugins)

pytestmark = [requires_plugins, requires_example_plugin]

REGISTRATION = re.compile(r'^\s*CORVANE_PLUGIN_NODE\(\s*"([^"]+)"', re.MULTILINE)
MARKER = re.compile(r"\{SizeInfo:([0-9]{7}):([^}]+)\}")


def registered_types(source_folder):
    """The type names the plug-in's sources register, from their CORVANE_PLUGIN_NODE lines."""
    names = []
    for path in sorted(glob.glob(os.path.join(source_folder, "**", "*.cpp"), recursive=True)):
        with open(path, encoding="utf-8") as source:
            names += REGISTRATION.findall(source.read())
    return names


def libraries():
    built = [(name, entry["library"], entry["source"]) for name, entry in sorted(tree_plugins().items())]
    return built + [("examples/plugin", os.path.join(EXAMPLE_NODES_DIR, EXAMPLE_LIBRARY), EXAMPLE_PLUGIN)]


@pytest.mark.parametrize("name, library, source", libraries(), ids=[entry[0] for entry in libraries()])
def test_strings_shows_one_size_marker_per_registered_type(name, library, source):
    types = registered_types(source)
    assert types, "no CORVANE_PLUGIN_NODE in " + source
    shown = subprocess.run(["strings", "-a", library], capture_output=True, text=True, check=True).stdout
    markers = [match.groups() for line in shown.splitlines() for match in [MARKER.fullmatch(line)] if match]
    assert sorted(type_name for _, type_name in markers) == sorted(types)
    assert all(int(size) > 0 for size, _ in markers)


MISSING_DEPENDENCY = """cmake_minimum_required(VERSION 3.24)
project(MissingDependency LANGUAGES NONE)
include("%s")
corvane_plugin_dependency(Absentee libcorvane-absent-dev %s)
"""


@pytest.mark.parametrize("lookup", ["FIND_PACKAGE CorvaneAbsentPackage 2 COMPONENTS part",
                                    "PKG_CONFIG ABSENT corvane-absent-module>=1.0"])
def test_a_missing_package_fails_configure_naming_it_and_the_switch(tmp_path, lookup):
    functions = os.path.join(ROOT, "plugins", "PluginKit", "cmake", "CorvanePluginKit.cmake")
    (tmp_path / "CMakeLists.txt").write_text(MISSING_DEPENDENCY % (functions, lookup))
    failed = subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "a")], capture_output=True, text=True,
                            timeout=120)
    assert failed.returncode != 0
    message = " ".join(failed.stderr.split())
    assert "Plug-in Absentee needs the Debian package libcorvane-absent-dev" in message, failed.stderr
    assert "-DCORVANE_PLUGINS=OFF" in message, failed.stderr
    # Without plug-ins nothing is looked for.
    off = subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "b"), "-DCORVANE_PLUGINS=OFF"],
                         capture_output=True, text=True, timeout=120)
    assert off.returncode == 0, off.stderr

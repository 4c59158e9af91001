#!/usr/bin/env python3
"""The node catalogue docs/nodes.md against the node sources.

Reads, for every node type a source under Nodes/ registers (CORVANE_REGISTER_NODE) and every type a
plug-in under plugins/ registers (CORVANE_PLUGIN_NODE), the parameter table atop the node's header
(and of the files named in SOURCES_OF_KEYS), and the catalogue's entry of the type; prints what the
catalogue lacks or states otherwise. tests/python/test_node_catalogue.py runs the same comparison
against the types the built module registers and the types the built plug-ins register.

A parameter table is a block of comment lines under a column line whose first column is `key`
(or `section.key`, or `section` then `key`) and which has the columns `type` and `default`; each
row starts in the key column, a line starting further right continues the row above, and a blank
comment line or any line starting further left ends the table. A header without such a table says
"No parameters" or "Parameters: none". Every entry also names the signals and arrays the type reads
and writes (an id, or that it takes any signal or none).

    scripts/node_catalogue.py [--root DIR]     # lists the differences; exit 1 when there are any
    scripts/node_catalogue.py --emit-keys FILE  # writes the C++ table of the keys each type reads
    scripts/node_catalogue.py --check-keys      # lists keys the code reads that the tables lack

The key table (python/NodeKeyTables.hpp) lets a flow load name a key that no node reading its
section knows. A type is listed with its keys only when its tables name every key plainly: rows of
named sections, patterns ("<state>", "A/B", "..Weight0") or odd names leave the type unlisted, and an
unlisted type is not checked. A listed type also holds every key of the parameter helpers its code
uses (HELPER_FILES: the keys their code reads and their section tags, such as "__semantic_rd"),
and the keys of KEYS_BEYOND_TABLES. tests/python/test_node_key_tables.py holds the table to the
code: every key the type's own sources read (code_keys) must be in it.
"""
import argparse
import pathlib
import re
import sys

# Node types whose keys are tabled in more files than the header beside the registering source.
SOURCES_OF_KEYS = {
    "tracker": ["Nodes/Tracker/TrackerParameters.cpp"],
    "depthFeed": ["plugins/DepthFeed/DepthFeedConfig.hpp"],
    "MarkerAnchor": ["plugins/MarkerAnchor/MarkerAnchorCore.hpp"],
    "DepthReproject": ["plugins/DepthReproject/DepthReproject.hpp"],
    "videoFeed": ["plugins/VideoFeed/VideoFeedSettings.hpp"],
    "TreviUsbFeed": ["plugins/TreviUsbFeed/TreviUsbFeed.hpp"],
    "hubFeed": ["plugins/HubFeed/HubFeed.hpp"],
    "sfhSource": ["plugins/HubFeed/HubFeed.hpp"],
}

# Node types the Python module registers itself (python/), beside those of the node families. The
# plug-in ScriptHost registers the same type for C++ hosts.
MODULE_TYPES = ["pythonNodeHost"]

REGISTRATION = re.compile(r'CORVANE_REGISTER_NODE\w*\(\s*"([^"]+)"')
PLUGIN_REGISTRATION = re.compile(r'^\s*CORVANE_PLUGIN_NODE\(\s*"([^"]+)"', re.MULTILINE)
COLUMN_LINE = re.compile(r"^//(\s+)(key\b|section\.key\b|section\s+key\b)")
NO_PARAMETERS = re.compile(r"no parameters|parameters: none", re.IGNORECASE)


def normalised(text):
    return " ".join(text.split())


def parameter_tables(text, misaligned=None):
    """[(key, type, default)] of every parameter table in a source text, in order. A row whose key
    runs into the type column is left out and, given a list, noted in `misaligned`."""
    lines = text.splitlines()
    rows = []
    i = 0
    while i < len(lines):
        line = lines[i]
        match = COLUMN_LINE.match(line)
        columns = {m.group(0): m.start() for m in re.finditer(r"\S+", line)}
        if not match or "type" not in columns or "default" not in columns:
            i += 1
            continue
        starts = sorted(columns.values())
        first = 2 + len(match.group(1))  # where every row starts
        sectioned = match.group(2).startswith("section") and "key" in columns and columns["key"] > first
        key_start = columns["key"] if sectioned else first
        type_start, default_start = columns["type"], columns["default"]
        type_end = min(c for c in starts if c > type_start)
        default_end = min([c for c in starts if c > default_start], default=None)
        section = ""
        i += 1
        while i < len(lines):
            row = lines[i]
            if not row.startswith("//") or not row[2:].strip():
                break
            lead = len(row) - len(row[2:].lstrip())
            if lead < first:
                break
            if lead == first or (sectioned and lead == key_start):
                if sectioned and lead == first:
                    section = row[first:key_start].strip()
                key = row[key_start:type_start].strip()
                if len(row) <= type_start or row[type_start - 1] != " " or not key:
                    if misaligned is not None:
                        misaligned.append(row)
                else:
                    if sectioned:
                        key = f"{section}.{key}"
                    type_text = row[type_start:type_end].strip()
                    default_text = row[default_start:default_end].strip() if default_end else row[default_start:]
                    rows.append((normalised(key), normalised(type_text), normalised(default_text)))
            i += 1
    return rows


def registered_in_sources(root):
    """{type name: registering source} of every node type under Nodes/."""
    types = {}
    for source in sorted((root / "Nodes").rglob("*.cpp")):
        for name in REGISTRATION.findall(source.read_text(encoding="utf-8", errors="replace")):
            types[name] = source
    return types


def registered_in_plugins(root):
    """{type name: registering source} of every node type a plug-in under plugins/ registers."""
    types = {}
    for source in sorted((root / "plugins").rglob("*.cpp")):
        for name in PLUGIN_REGISTRATION.findall(source.read_text(encoding="utf-8", errors="replace")):
            types[name] = source
    return types


def header_keys(root, type_name, source, misaligned=None):
    """(rows, says_none) of a node type's parameter tables."""
    files = [source.with_suffix(".hpp"), source] + [root / extra for extra in SOURCES_OF_KEYS.get(type_name, [])]
    rows, says_none = [], False
    for file in files:
        if file.is_file():
            text = file.read_text(encoding="utf-8", errors="replace")
            rows += parameter_tables(text, misaligned)
            says_none = says_none or bool(NO_PARAMETERS.search(text))
    return rows, says_none


def catalogue(root):
    """{type name: {key: (type, default)}} of docs/nodes.md: every `### ` heading names its types in
    backticks, and the table under it lists | key | type | default | ... rows."""
    entries = {}
    current = []
    text = (root / "docs" / "nodes.md").read_text(encoding="utf-8")
    for line in text.splitlines():
        if line.startswith("### "):
            current = re.findall(r"`([^`]+)`", line)
            for name in current:
                entries[name] = {}
            continue
        if line.startswith("#"):
            current = []
            continue
        if current and line.startswith("| ") and not line.startswith("| key ") and not line.startswith("|---"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) >= 3:
                key = normalised(cells[0].strip("`"))
                for name in current:
                    entries[name][key] = (normalised(cells[1]), normalised(cells[2]))
    return entries


# What an entry must say about the frames: an id it reads or writes, that the ids are the FNV-1a-32
# of names its keys give, or that it takes any signal or none.
STATES_SIGNALS = re.compile(r"\b0x[0-9A-Fa-f]{8}\b|FNV-1a-32|any signals|no signal", re.IGNORECASE)


def entry_texts(root):
    """{type name: the text of its docs/nodes.md entry, from its heading to the next heading}."""
    texts = {}
    current = []
    for line in (root / "docs" / "nodes.md").read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            current = re.findall(r"`([^`]+)`", line) if line.startswith("### ") else []
            for name in current:
                texts[name] = ""
            continue
        for name in current:
            texts[name] += line + "\n"
    return texts


def differences(root, types=None):
    """What docs/nodes.md lacks or states otherwise, one line each; `types`: the registered types
    (default: those the sources register, built-in and plug-in)."""
    sources = {**registered_in_plugins(root), **registered_in_sources(root)}
    types = sorted(set(types if types is not None else list(sources) + MODULE_TYPES))
    documented = catalogue(root)
    texts = entry_texts(root)
    problems = []
    for name in types:
        if name not in documented:
            problems.append(f"{name}: no entry in docs/nodes.md")
            continue
        if name not in sources or name in MODULE_TYPES:
            continue  # the module's Python-class node: its keys and signals are its class's
        if not STATES_SIGNALS.search(texts[name]):
            problems.append(f"{name}: docs/nodes.md names no signal or array it reads or writes")
        misaligned = []
        rows, says_none = header_keys(root, name, sources[name], misaligned)
        for row in misaligned:
            problems.append(f"{name}: a parameter table row of {sources[name].stem} does not keep the columns: {row}")
        if not rows and not says_none and not misaligned:
            header = sources[name].with_suffix(".hpp")
            shown = (header if header.is_file() else sources[name]).relative_to(root)
            problems.append(f"{name}: {shown} has no parameter table and does not say \"No parameters\"")
        for key, type_text, default in rows:
            entry = documented[name].get(key)
            if entry is None:
                problems.append(f"{name}: key {key} missing from docs/nodes.md")
            elif entry != (type_text, default):
                problems.append(f"{name}: key {key} is {type_text}, default {default} in the header, "
                                f"{entry[0]}, default {entry[1]} in docs/nodes.md")
    for name in sorted(set(documented) - set(types)):
        problems.append(f"{name}: in docs/nodes.md but not registered")
    return problems


# Keys a type reads besides those its table lists: from any section of a set (commands that usually
# come in published sets), or from a section of a fixed name ("ModeChange"); a flow's parameter text
# may carry them too.
KEYS_BEYOND_TABLES = {
    "fileSink": ["SplitName", "SplitNow"],
    "Detector1D_Wren": ["ModePresetIndex"],
    "IF_DownConv_Node_ulpp": ["ModePresetIndex"],
    "SingleFrequencyEstimatorDiffPhase": ["ModePresetIndex"],
    "TxRxReconfigurator": ["ModePresetIndex"],
    "TxRxReconfigurator_IF": ["ModePresetIndex"],
    "ModeController_Host": ["PresenceStateToggle"],
}

# The parameter helpers node types share (without the suffix): each class of these files that reads
# keys, or owns a class that does, is a helper. A type whose sources name a helper class reads the
# helper's keys: those its member functions read and its section tag (`TagKey = "__semantic_rd"`).
HELPER_FILES = ["Nodes/RadarSupport/Parameter2DHelperBase", "Nodes/RadarSupport/ClusterListAdapter"]

_LITERAL = r'"([A-Za-z_][A-Za-z0-9_]*)"'
# The calls that read a key by its name: FindParameterValue(section, "Key"), the helpers' and nodes'
# Read...(section, "Key", ...), the lambdas value("Key"), FindParameterValueById(section, Fnv1a32("Key")).
KEY_READS = [re.compile(pattern) for pattern in [
    r"FindParameterValue\s*\(\s*[^,()]*,\s*" + _LITERAL,
    r"\bvalue\s*\(\s*" + _LITERAL + r"\s*\)",
    r'\bRead\w*\s*\(\s*[^,()"]*,\s*' + _LITERAL,
    r"FindParameterValueById\s*\(\s*[^,()]*,\s*(?:ser::|Serialization::)?Fnv1a32\s*\(\s*" + _LITERAL,
]]
_MEMBER_FUNCTION = re.compile(r"^[\w:<>,\s\*&]*?\b(\w+)::~?\w+\s*\([^;{]*?\)\s*(?:const\s*)?\{", re.MULTILINE)
_CLASS = re.compile(r"^(?:class|struct)\s+(\w+)\b[^;{]*\{", re.MULTILINE)
_TAG_KEY = re.compile(r'TagKey\s*=\s*"([^"]+)"')


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def code_keys(text):
    """The key names a C++ source reads through the calls of KEY_READS (comments left out)."""
    text = without_comments(text)
    keys = set()
    for pattern in KEY_READS:
        keys.update(pattern.findall(text))
    return keys


def _bodies(text, pattern):
    """{name: the text of every block `pattern` opens, joined} (group 1 is the name)."""
    bodies = {}
    for match in pattern.finditer(text):
        depth, i = 0, match.end() - 1
        while i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        bodies[match.group(1)] = bodies.get(match.group(1), "") + text[match.end():i]
    return bodies


def helper_keys(root):
    """{helper class: sorted keys it reads, its tag key and those of the helpers it owns}."""
    code, declarations = {}, {}
    for stem in HELPER_FILES:
        for suffix, into, pattern in ((".cpp", code, _MEMBER_FUNCTION), (".hpp", declarations, _CLASS)):
            path = root / (stem + suffix)
            if path.is_file():
                for name, body in _bodies(without_comments(path.read_text(encoding="utf-8")), pattern).items():
                    into[name] = into.get(name, "") + body
    names = set(code) | set(declarations)
    own = {}
    for name in names:
        keys = code_keys(code.get(name, ""))
        keys.update(_TAG_KEY.findall(declarations.get(name, "")))
        own[name] = keys
    helpers = {}
    for name in names:
        text = code.get(name, "") + declarations.get(name, "")
        owned = {other for other in names if other != name and re.search(r"\b%s\b" % other, text)}
        keys = set(own[name]).union(*(own[other] for other in owned))
        if keys:
            helpers[name] = sorted(keys)
    return helpers


def type_files(root, type_name, source):
    """The sources of a node type: the registering source, its header and SOURCES_OF_KEYS."""
    files = [source.with_suffix(".hpp"), source] + [root / extra for extra in SOURCES_OF_KEYS.get(type_name, [])]
    return [file for file in files if file.is_file()]


def helpers_of(root, type_name, source, helpers):
    """The helper classes a node type's sources name in code."""
    text = "".join(without_comments(file.read_text(encoding="utf-8", errors="replace"))
                   for file in type_files(root, type_name, source))
    return sorted(name for name in helpers if re.search(r"\b%s\b" % name, text))


def key_tables(root):
    """{type name: sorted keys} of every listed built-in type: its tables' plain keys, the keys of
    its helpers and of KEYS_BEYOND_TABLES."""
    helpers = helper_keys(root)
    tables = {}
    for name, source in sorted(registered_in_sources(root).items()):
        keys = plain_keys(*header_keys(root, name, source))
        if keys is None or name in TYPES_WITH_OPEN_KEYS:
            continue
        keys = set(keys + KEYS_BEYOND_TABLES.get(name, []))
        for helper in helpers_of(root, name, source, helpers):
            keys.update(helpers[helper])
        tables[name] = sorted(keys)
    return tables

# Types that read an open set of keys besides their table (the connection settings of the
# service sources, Service/Connection/Settings/ConnectionParameters.hpp, with chip-numbered keys):
# not checked.
TYPES_WITH_OPEN_KEYS = {"serviceSource", "serviceSourceSim", "serviceSourceUSB"}

PLAIN_KEY = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def plain_keys(rows, says_none):
    """The key names a type's table rows give, or None when a row is no plain list of names."""
    if not rows and not says_none:
        return None
    keys = []
    for key, _, _ in rows:
        key = re.sub(r"\s*\([^)]*\)$", "", key)  # "RangeDecimFactor (own section)"
        pieces = [piece.strip() for piece in key.split(",")]
        for piece in pieces:
            if piece.startswith("_") and "_" in pieces[0]:  # "AmpPhase_Calib_Re, _Im"
                piece = pieces[0][:pieces[0].rfind("_")] + piece
            if not PLAIN_KEY.match(piece):
                return None
            keys.append(piece)
    return sorted(set(keys))


def table_gaps(root):
    """One line per key a listed type's own sources read (code_keys) that its key table lacks."""
    gaps = []
    tables = key_tables(root)
    for name, source in sorted(registered_in_sources(root).items()):
        if name not in tables:
            continue
        read = set()
        for file in type_files(root, name, source):
            read |= code_keys(file.read_text(encoding="utf-8", errors="replace"))
        for key in sorted(read - set(tables[name])):
            gaps.append(f"{name}: its code reads key {key}, which its key table lacks "
                        f"(add it to the parameter table of {source.with_suffix('.hpp').relative_to(root)})")
    return gaps


def emit_keys(root, output):
    """Writes the C++ source of python/NodeKeyTables.hpp; unchanged files are left alone."""
    lines = ["// Generated by scripts/node_catalogue.py --emit-keys from the parameter tables of the node headers.",
             '#include "python/NodeKeyTables.hpp"', "", "namespace Quillon::Corvane::Python {", "",
             "const std::vector<NodeKeyTable>& NodeKeyTables() {",
             "  static const std::vector<NodeKeyTable> tables = {"]
    for name, keys in key_tables(root).items():
        lines.append('      {"%s", {%s}},' % (name, ", ".join('"%s"' % key for key in keys)))
    lines += ["  };", "  return tables;", "}", "", "}  // namespace Quillon::Corvane::Python", ""]
    text = "\n".join(lines)
    output = pathlib.Path(output)
    if not output.is_file() or output.read_text(encoding="utf-8") != text:
        output.write_text(text, encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    parser.add_argument("--tables", action="store_true", help="print the parsed tables of every type instead")
    parser.add_argument("--emit-keys", metavar="FILE", help="write the C++ table of the keys each type reads")
    parser.add_argument("--check-keys", action="store_true",
                        help="list the keys the node sources read that their key tables lack instead")
    args = parser.parse_args()
    root = args.root.resolve()
    if args.check_keys:
        gaps = table_gaps(root)
        for gap in gaps:
            print(gap, file=sys.stderr)
        return 1 if gaps else 0
    if args.emit_keys:
        emit_keys(root, args.emit_keys)
        return 0
    if args.tables:
        for name, source in sorted({**registered_in_plugins(root), **registered_in_sources(root)}.items()):
            rows, says_none = header_keys(root, name, source)
            print(f"{name} ({source.relative_to(root)}){' no parameters' if says_none and not rows else ''}")
            for row in rows:
                print("   | `%s` | %s | %s |" % row)
        return 0
    problems = differences(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

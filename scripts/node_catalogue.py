#!/usr/bin/env python3
"""The node catalogue docs/nodes.md against the node sources.

Reads, for every node type a source under Nodes/ registers (CORVANE_REGISTER_NODE) and every type a
plug-in under plugins/ registers (CORVANE_PLUGIN_NODE), the parameter table atop the node's header
(and of the files named in SOURCES_OF_KEYS), and the catalogue's entry of the type; prints what the
catalogue lacks or states otherwise. tests/python/test_node_catalogue.py runs the same comparison
against the types the built module registers and the types the built plug-ins register.

A parameter table is a block of comment lines under a column line whose first column is `key`
(or `section.key`, `listed.key`, `semantic.key`, or `section` then `key`) and which has the columns
`type` and `default`; each row starts in the key column, a line starting further right continues
the row above, and a blank comment line or any line starting further left ends the table. A header
without such a table says "No parameters" or "Parameters: none". Every entry also names the signals
and arrays the type reads and writes (an id, or that it takes any signal or none).

    scripts/node_catalogue.py [--root DIR]     # lists the differences; exit 1 when there are any
    scripts/node_catalogue.py --emit-keys FILE  # writes the C++ source of the built-in key tables
    scripts/node_catalogue.py --emit-plugin-keys FILE --plugin-dir DIR
                                                # the same for the types of one plug-in's sources
    scripts/node_catalogue.py --check-keys      # lists keys the code reads that the tables lack

The key tables (Core/NodeKeyTable.hpp gives their text form) let a flow load name a section no node
reads and a key no node reading its section knows. Every registered type has one, made from its
parameter table rows: a plain key is read in every section the node lists (`any`); `Section.Key`
(in a `key` or `section.key` table) in the section of that fixed name, whether the node lists it or
not; in a `listed.key` table in the section of that name when the node lists it; in a
`semantic.key` table in the sections the node lists with that semantic; in a `holding.key` table
(`Key.*`) in every section that holds the key `Key`; a `published.key` table (or `published` then
`key`) lists keys read from published sets only (`Section.Key`, or `Key` of any section): they are
known to the check of the code's reads but not in the key table, since no parameter text sets them. A key `*` is any key. Rows
may list keys (`A, B`, `A_B, _C` for A_C), alternatives (`Weight{,0}`), number ranges
(`Filter<1..10>`, zero-padded as written) and placeholders (`TrProb_<state>`: any letters, digits
and '_'); a trailing remark in parentheses is left out. A row that is none of these is reported, and
the type then has no table. A table also holds the keys of the parameter helpers the type's code
uses (HELPER_FILES: the keys their code reads, the sections of fixed names they read, and their
section tags, such as "__semantic_rd"), and those of KEYS_BEYOND_TABLES. A header line
"Sources, which make frames of their own: <type>, ..." (or "Source, which makes frames of its own:
<type>") marks the types that need no parent's frame; "Passes its input on: <type>" a type that
passes on what it is fed (as a root, the tick frame); "Needs its parents' frames: <type>" a type that
needs them, and "Needs its parents' frames and forwards published sets: <type>" one that forwards
published sets besides; "Frames: unknown" a type whose frames nobody knows beforehand; "Fixed section read as its own: <section>" a section of a fixed name the type reads
with the keys of its own sections. tests/python/test_node_key_tables.py holds the tables to the code: every key the
type's own sources read (code_keys) must be in its table.
"""
import argparse
import functools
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
    "pythonNodeHost": ["python/PythonNode.hpp"],
    "serviceSource": ["Service/Connection/Settings/ConnectionParameters.hpp"],
    "serviceSourceSim": ["Service/Connection/Settings/ConnectionParameters.hpp"],
    "serviceSourceUSB": ["Service/Connection/Settings/ConnectionParameters.hpp"],
}

# Node types the Python module registers itself (python/), beside those of the node families, with
# the header that holds their table. The plug-in ScriptHost registers the same type for C++ hosts.
MODULE_TYPES = ["pythonNodeHost"]

REGISTRATION = re.compile(r'CORVANE_REGISTER_NODE\w*\(\s*"([^"]+)"')
PLUGIN_REGISTRATION = re.compile(r'^\s*CORVANE_PLUGIN_NODE\(\s*"([^"]+)"', re.MULTILINE)
COLUMN_LINE = re.compile(r"^//(\s+)(key\b|section\.key\b|listed\.key\b|semantic\.key\b|holding\.key\b|section\s+key\b|"
                         r"published\.key\b|published\s+key\b)")
NO_PARAMETERS = re.compile(r"no parameters|parameters: none", re.IGNORECASE)


def normalised(text):
    return " ".join(text.split())


def parameter_tables(text, misaligned=None):
    """[(key, type, default)] of every parameter table in a source text, in order. A row whose key
    runs into the type column is left out and, given a list, noted in `misaligned`."""
    return [row[1:] for row in parameter_table_rows(text, misaligned)]


TABLE_KINDS = {"key": "key", "section.key": "section", "section": "section", "listed.key": "listed",
               "semantic.key": "semantic", "holding.key": "holding", "published.key": "published",
               "published": "published"}


def parameter_table_rows(text, misaligned=None, type_name=None):
    """[(kind, key, type, default)] of every parameter table in a source text, in order; kind is the
    table's: "key", "section" (`section.key` or `section` then `key`), "listed", "semantic",
    "holding" or "published" (`published.key` or `published` then `key`). A table shared by several types may have a column `node`: a row whose cell is not
    "both" is a row of the types whose names end in that word alone ("sink": zmqSink), and is left
    out for any other `type_name`."""
    rows, left_out = _table_rows(text, type_name)
    if misaligned is not None:
        misaligned += left_out
    return list(rows)


# A comparison reads each header once per type that names it and per question asked of it: the
# texts' rows are kept, keyed on the text itself (a test edits the files between two comparisons).
@functools.lru_cache(maxsize=None)
def _table_rows(text, type_name):
    """(rows, misaligned rows) of parameter_table_rows, as tuples."""
    lines = text.splitlines()
    rows, misaligned = [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        match = COLUMN_LINE.match(line)
        columns = {m.group(0): m.start() for m in re.finditer(r"\S+", line)} if match else {}
        if not match or "type" not in columns or "default" not in columns:
            i += 1
            continue
        starts = sorted(columns.values())
        first = 2 + len(match.group(1))  # where every row starts
        kind = TABLE_KINDS[match.group(2).split()[0]]
        sectioned = (match.group(2).split()[0] in ("section", "published") and "key" in columns
                     and columns["key"] > first)
        key_start = columns["key"] if sectioned else first
        type_start, default_start = columns["type"], columns["default"]
        type_end = min(c for c in starts if c > type_start)
        default_end = min([c for c in starts if c > default_start], default=None)
        node_start = columns.get("node")
        node_end = min([c for c in starts if node_start is not None and c > node_start], default=None)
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
                    misaligned.append(row)
                else:
                    if sectioned:
                        key = f"{section}.{key}"
                    node = row[node_start:node_end].strip() if node_start is not None else "both"
                    if type_name is not None and node != "both" and not type_name.lower().endswith(node.lower()):
                        i += 1
                        continue
                    type_text = row[type_start:type_end].strip()
                    default_text = row[default_start:default_end].strip() if default_end else row[default_start:]
                    rows.append((kind, normalised(key), normalised(type_text), normalised(default_text)))
            i += 1
    return tuple(rows), tuple(misaligned)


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
    rows, says_none = header_rows(root, type_name, source, misaligned)
    return [row[1:] for row in rows], says_none


def header_rows(root, type_name, source, misaligned=None):
    """(rows with their table kind, says_none) of a node type's parameter tables."""
    rows, says_none = [], False
    for file in type_files(root, type_name, source):
        text = file.read_text(encoding="utf-8", errors="replace")
        rows += parameter_table_rows(text, misaligned, type_name)
        says_none = says_none or _says_no_parameters(text)
    return rows, says_none


@functools.lru_cache(maxsize=None)
def _says_no_parameters(text):
    return bool(NO_PARAMETERS.search(text))


def keys_of_other_types(root, type_name, source):
    """The keys that the rows of a table shared with other types give to those types alone (its
    column `node`): code in the files the types share reads them, for the other types."""
    every, own = set(), set()
    for file in type_files(root, type_name, source):
        text = file.read_text(encoding="utf-8", errors="replace")
        every |= {row[1] for row in parameter_table_rows(text)}
        own |= {row[1] for row in parameter_table_rows(text, type_name=type_name)}
    return every - own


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
    helpers = helper_clauses(root)
    problems = []
    for name in types:
        if name not in documented:
            problems.append(f"{name}: no entry in docs/nodes.md")
            continue
        if name not in sources or name in MODULE_TYPES:
            # The module's Python-class node: its keys and signals are its class's; its table says so.
            problems += type_key_table(root, name, sources.get(name), helpers)[1]
            continue
        if not STATES_SIGNALS.search(texts[name]):
            problems.append(f"{name}: docs/nodes.md names no signal or array it reads or writes")
        misaligned = []
        rows, says_none = header_keys(root, name, sources[name], misaligned)
        for row in misaligned:
            problems.append(f"{name}: a parameter table row of {sources[name].stem} does not keep the columns: {row}")
        if not rows and not says_none and not misaligned:
            header = sources[name].with_suffix(".hpp")
            shown = (header if header.is_file() else sources[name]).relative_to(root)
            problems.append(f"{name}: {shown} has no parameter table and does not say \"No parameters\": the "
                            "type has no key table")
        elif rows:
            problems += type_key_table(root, name, sources[name], helpers)[1]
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


# Keys a type reads besides those its table lists, by section (None: every section the node lists;
# a name: the section of that fixed name): from a section of a fixed name ("ModeChange") of any set
# it is handed, a flow's parameter text included. (Keys read from published sets only are in the
# headers' `published.key` tables and not in the key tables: a parameter text never sets them.)
KEYS_BEYOND_TABLES = {
    "Detector1D_Wren": {"ModeChange": ["ModePresetIndex"]},
    "IF_DownConv_Node_ulpp": {"ModeChange": ["ModePresetIndex"]},
    "SingleFrequencyEstimatorDiffPhase": {"ModeChange": ["ModePresetIndex"]},
    "TxRxReconfigurator": {"ModeChange": ["ModePresetIndex"]},
    "TxRxReconfigurator_IF": {"ModeChange": ["ModePresetIndex"]},
    "ModeController_Host": {"PresenceState": ["PresenceStateToggle"]},
}

# The parameter helpers node types share (without the suffix): each class of these files that reads
# keys, or owns a class that does, is a helper. A type whose sources name a helper class reads the
# helper's keys: those its member functions read, in the sections of fixed names they look up
# (`FindStoredSection(set, "ChipTarn")`) or else in the node's sections, and its section tag
# (`TagKey = "__semantic_rd"`).
HELPER_FILES = ["Nodes/RadarSupport/Parameter2DHelperBase", "Nodes/RadarSupport/ClusterListAdapter"]

_LITERAL = r'"([A-Za-z_][A-Za-z0-9_]*)"'
# The calls that read a key by its name: FindParameterValue(section, "Key"), the helpers' and nodes'
# Read...(section, "Key", ...), the lambdas value("Key"), FindParameterValueById(section, Fnv1a32("Key")),
# the adapter's getVector(section, "Key", ...) and registerParameter("Section.Key", ...) (the key of a
# dotted key is the part after its last dot).
KEY_READS = [re.compile(pattern) for pattern in [
    r"FindParameterValue\s*\(\s*[^,()]*,\s*" + _LITERAL,
    r"\bvalue\s*\(\s*" + _LITERAL + r"\s*\)",
    r'\bRead\w*\s*\(\s*[^,()"]*,\s*' + _LITERAL,
    r"FindParameterValueById\s*\(\s*[^,()]*,\s*(?:ser::|Serialization::)?Fnv1a32\s*\(\s*" + _LITERAL,
    r"\bgetVector\s*<[^>]*>\s*\(\s*[^,()]*,\s*" + _LITERAL,
    r'\bregisterParameter\s*(?:<[^>]*>)?\s*\(\s*"[A-Za-z0-9_.]*\.([A-Za-z0-9_]+)"',
    r"\bregisterParameter\s*(?:<[^>]*>)?\s*\(\s*\w+\s*,\s*" + _LITERAL,
]]
# A section of a fixed name bound to a variable, and the keys read from that variable.
_FIXED_SECTION = re.compile(
    r"\b(\w+)\s*=\s*(?:ser::|Serialization::)?(?:FindStoredSection|FindSectionByName)\s*\(\s*\w+\s*,\s*"
    r'"([A-Za-z0-9_.]+)"\s*\)')
_MEMBER_FUNCTION = re.compile(r"^[\w:<>,\s\*&]*?\b(\w+)::~?\w+\s*\([^;{]*?\)\s*(?:const\s*)?\{", re.MULTILINE)
_CLASS = re.compile(r"^(?:class|struct)\s+(\w+)\b[^;{]*\{", re.MULTILINE)
_TAG_KEY = re.compile(r'TagKey\s*=\s*"([^"]+)"')
# A key read through a local reader that takes the key first (readInt("MaxNumClusters", member)).
_LOCAL_READ = re.compile(r'\bread\w*\s*\(\s*' + _LITERAL)


@functools.lru_cache(maxsize=None)
def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def code_keys(text):
    """The key names a C++ source reads through the calls of KEY_READS (comments left out)."""
    return set(_code_keys(text))


@functools.lru_cache(maxsize=None)
def _code_keys(text):
    text = without_comments(text)
    keys = set()
    for pattern in KEY_READS:
        keys.update(pattern.findall(text))
    return frozenset(keys)


def code_fixed_sections(text):
    """{section: keys} a C++ source reads from sections it looks up by a fixed name (a variable bound
    to FindStoredSection or FindSectionByName of a literal, then read through KEY_READS)."""
    text = without_comments(text)
    sections = {}
    for match in _FIXED_SECTION.finditer(text):
        variable, section = match.groups()
        read = r'(?:FindParameterValue|\bRead\w*)\s*\(\s*%s\s*,\s*' % re.escape(variable) + _LITERAL
        sections.setdefault(section, set()).update(re.findall(read, text[match.end():]))
    return {section: keys for section, keys in sections.items() if keys}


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
    return {name: sorted(set().union(*clauses.values())) for name, clauses in helper_clauses(root).items()}


def helper_clauses(root):
    """{helper class: {("tagged", tag): keys of the node's sections that hold its tag key (the tag
    among them), or None: keys of every section of the node for a helper without a tag; section: keys
    of that fixed section}}, with those of the helpers it owns."""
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
        fixed = code_fixed_sections(code.get(name, ""))
        listed = code_keys(code.get(name, "")) - set().union(*fixed.values())
        tags = _TAG_KEY.findall(declarations.get(name, ""))
        listed.update(tags)
        # A helper with a tag reads the node's sections that hold it, and no other.
        own[name] = {("tagged", tags[0]) if len(tags) == 1 else None: listed, **fixed}
    helpers = {}
    for name in names:
        text = code.get(name, "") + declarations.get(name, "")
        owned = {other for other in names if other != name and re.search(r"\b%s\b" % other, text)}
        clauses = {}
        for part in [own[name]] + [own[other] for other in sorted(owned)]:
            for section, keys in part.items():
                clauses.setdefault(section, set()).update(keys)
        if any(clauses.values()):
            helpers[name] = {section: keys for section, keys in clauses.items() if keys}
    return helpers


def type_files(root, type_name, source):
    """The sources of a node type: the registering source, its header and SOURCES_OF_KEYS (a type
    the module registers itself has no registering source: `source` None)."""
    files = [] if source is None else [source.with_suffix(".hpp"), source]
    files += [root / extra for extra in SOURCES_OF_KEYS.get(type_name, [])]
    return [file for file in files if file.is_file()]


def helpers_of(root, type_name, source, helpers):
    """The helper classes a node type's sources name in code."""
    text = "".join(without_comments(file.read_text(encoding="utf-8", errors="replace"))
                   for file in type_files(root, type_name, source))
    if not helpers:
        return []
    # One pass for all the names: each is a word of its own, so no occurrence of one hides another.
    named = set(re.findall(r"\b(%s)\b" % "|".join(map(re.escape, helpers)), text))
    return sorted(name for name in helpers if name in named)


# --- key tables ------------------------------------------------------------------------------------

_PLACEHOLDER = r"<[A-Za-z0-9_]+>"
_KEY_NAME = re.compile(r"^(?:[A-Za-z0-9_]|%s)+$" % _PLACEHOLDER)
_SECTION_NAME = re.compile(r"^(?:[A-Za-z0-9_]|{0})+(?:\.(?:[A-Za-z0-9_]|{0})+)*$".format(_PLACEHOLDER))
# The lines that say what a type does fed by the tick alone, each followed by the types it names
# (a list ending in "," goes on in the next comment line) and an optional remark in parentheses:
# frames of its own, its input passed on (as a root, the tick frame), the need for its parents'
# frames, that need with published sets forwarded besides.
_FRAMES_LINES = {
    "own": re.compile(r"^//\s*Sources?, which makes? frames of (?:its|their) own:"),
    "tick": re.compile(r"^//\s*Pass(?:es)? (?:its|their) input on:"),
    "parents": re.compile(r"^//\s*Needs? (?:its|their) parents' frames:"),
    "sets": re.compile(r"^//\s*Needs? (?:its|their) parents' frames and forwards? published sets:"),
}
_FRAMES_UNKNOWN = re.compile(r"^//\s*Frames: unknown\b", re.MULTILINE)
_READ_AS_OWN = re.compile(r"^//\s*Fixed sections? read as (?:its|their) own:\s*([A-Za-z0-9_., ]+?)\.?\s*(?:\(|$)",
                          re.MULTILINE)
_FIRST_SECTION_ONLY = re.compile(r"^//\s*Reads? (?:its|their) first listed section only:")


@functools.lru_cache(maxsize=None)
def _named_types(pattern, text):
    """The type names the lines of `pattern` (a line's start) in a text list (a tuple)."""
    names = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        start = pattern.match(line)
        if not start:
            continue
        listed = line[start.end():].split("(")[0].strip()
        while listed.endswith(",") and i + 1 < len(lines) and lines[i + 1].startswith("//"):
            i += 1
            listed += " " + lines[i][2:].split("(")[0].strip()
        names += [name.strip().strip('"') for name in listed.rstrip(".").split(",") if name.strip()]
    return tuple(names)


def _split_outside(text, separator):
    """`text` split at each `separator` that stands outside <...> and {...}."""
    pieces, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "<{":
            depth += 1
        elif c in ">}":
            depth -= 1
        elif c == separator and depth == 0:
            pieces.append(text[start:i])
            start = i + 1
    pieces.append(text[start:])
    return pieces


def expand_names(text):
    """The names a written name stands for: each {a,b} gives its alternatives, each <m..n> the numbers
    m to n (as wide as m is written: <000..009> gives 000 to 009); <word> stays (a placeholder)."""
    braces = re.search(r"\{([^{}]*)\}", text)
    if braces:
        return [name for choice in braces.group(1).split(",")
                for name in expand_names(text[:braces.start()] + choice.strip() + text[braces.end():])]
    numbers = re.search(r"<(\d+)\.\.(\d+)>", text)
    if numbers:
        width = len(numbers.group(1)) if numbers.group(1).startswith("0") else 0
        return [name for number in range(int(numbers.group(1)), int(numbers.group(2)) + 1)
                for name in expand_names(text[:numbers.start()] + str(number).zfill(width) + text[numbers.end():])]
    return [text]


def row_clauses(kind, key):
    """[(selector, section, keys)] a table row gives: selector "any" (section None), "fixed",
    "listed", "semantic", "holding" (section: the key a section must hold) or "published" (keys read
    from published sets only, section None for any section of the set). Raises ValueError saying
    why a row gives none."""
    key = re.sub(r"\s*\([^)]*\)$", "", key)
    section = None
    first_name = None
    clauses = []
    for index, piece in enumerate(_split_outside(key, ",")):
        piece = piece.strip()
        parts = _split_outside(piece, ".")
        if len(parts) > 1:  # Section.Key: the key is the part after the last dot
            section, piece = ".".join(parts[:-1]), parts[-1]
        elif kind not in ("key", "published") and section is None:
            raise ValueError("'%s' names no section (a %s.key table row is Section.Key)" % (key, kind))
        if index == 0:
            first_name = piece
        elif piece.startswith("_") and "_" in first_name:  # "AmpPhase_Calib_Re, _Im"
            piece = first_name[:first_name.rfind("_")] + piece
        if kind == "published":
            selector = "published"
        else:
            selector = {"key": "fixed", "section": "fixed"}.get(kind, kind) if section is not None else "any"
        sections = expand_names(section) if section is not None else [None]
        for name in sections:
            if name is not None and not _SECTION_NAME.match(name):
                raise ValueError("'%s' is no section name (letters, digits, '_', '.' and <word>)" % name)
        keys = expand_names(piece)
        for name in keys:
            if name != "*" and not _KEY_NAME.match(name):
                raise ValueError("'%s' is no key (letters, digits, '_', <word> or *)" % name)
        for name in sections:
            clauses.append((selector, name, keys))
    return clauses


def table_frames(root, type_name, source):
    """"own", "tick", "parents", "sets" or "unknown": what the type's header says it does fed by the
    tick alone (frames of its own, its input passed on, nothing without its parents' frames, only
    the published sets it forwards, or not known beforehand); None when it says nothing, or more
    than one."""
    said = set()
    for file in type_files(root, type_name, source):
        text = file.read_text(encoding="utf-8", errors="replace")
        said.update(kind for kind, pattern in _FRAMES_LINES.items() if type_name in _named_types(pattern, text))
        if _FRAMES_UNKNOWN.search(text):
            said.add("unknown")
    return said.pop() if len(said) == 1 else None


def reads_first_section_only(root, type_name, source):
    """Whether the type's header says it reads its first listed section only."""
    return any(type_name in _named_types(_FIRST_SECTION_ONLY, file.read_text(encoding="utf-8", errors="replace"))
               for file in type_files(root, type_name, source))


def type_key_table(root, type_name, source, helpers):
    """(table, problems) of one type: table {"frames": ..., "clauses": {(selector, section): set of
    keys}} or None when its rows give none, problems one line each."""
    rows, says_none = header_rows(root, type_name, source)
    shown = type_files(root, type_name, source)
    where = shown[0].relative_to(root) if shown else type_name
    if not rows and not says_none:
        return None, ["%s: %s has no parameter table and does not say \"No parameters\": the type has no key "
                      "table" % (type_name, where)]
    clauses, published, problems = {}, set(), []
    for kind, key, _, _ in rows:
        try:
            for selector, section, keys in row_clauses(kind, key):
                if selector == "published":
                    published.update(keys)  # never read from a parameter text: not in the key table
                else:
                    clauses.setdefault((selector, section), set()).update(keys)
        except ValueError as error:
            problems.append("%s: the parameter table row `%s` of %s gives no key table entry: %s"
                            % (type_name, key, where, error))
    if problems:
        return None, problems
    # A type that reads its first listed section only knows its keys there alone.
    own = ("first", None) if reads_first_section_only(root, type_name, source) else ("any", None)
    if own != ("any", None) and ("any", None) in clauses:
        clauses[own] = clauses.pop(("any", None))
    # Sections of fixed names the type reads as one of its own: they hold the same keys.
    for file in type_files(root, type_name, source):
        for listed in _READ_AS_OWN.findall(file.read_text(encoding="utf-8", errors="replace")):
            for section in (name.strip() for name in listed.split(",")):
                clauses.setdefault(("fixed", section), set()).update(clauses.get(own, set()))
    for section, keys in KEYS_BEYOND_TABLES.get(type_name, {}).items():
        clauses.setdefault(("any", None) if section is None else ("fixed", section), set()).update(keys)
    # The helpers' keys: a helper with a tag reads them in the node's sections that hold the tag
    # alone. A table row of such a key (tables list the helper keys a type takes) counts as the
    # helper's unless the type's own code reads the key too.
    own_reads = set()
    for file in type_files(root, type_name, source):
        text = without_comments(file.read_text(encoding="utf-8", errors="replace"))
        own_reads |= code_keys(text) | set(_LOCAL_READ.findall(text))
    for helper in helpers_of(root, type_name, source, helpers) if source is not None else []:
        for section, keys in helpers[helper].items():
            if isinstance(section, tuple):
                clauses.setdefault(section, set()).update(keys)
                for own in (("any", None), ("first", None)):
                    clauses.get(own, set()).difference_update(keys - own_reads)
            else:
                clauses.setdefault(("any", None) if section is None else ("fixed", section), set()).update(keys)
    for own in (("any", None), ("first", None)):
        if clauses.get(own) == set():
            del clauses[own]
    frames = table_frames(root, type_name, source)
    if frames is None:
        return None, ["%s: %s says neither that the type makes frames of its own (\"Source, which makes "
                      "frames of its own: %s\") or passes its input on (\"Passes its input on: %s\") nor that it "
                      "needs its parents' frames (\"Needs its parents' frames: %s\"), or says more than one: the "
                      "type has no key table" % (type_name, where, type_name, type_name, type_name)]
    return {"frames": frames, "clauses": clauses, "published": published}, []


def key_tables_and_problems(root, plugin_dir=None):
    """({type: table}, problems) of every built-in type (those of Nodes/ and MODULE_TYPES), or with
    `plugin_dir` of the types the plug-in sources under that folder register."""
    helpers = helper_clauses(root)
    if plugin_dir is not None:
        folder = pathlib.Path(plugin_dir).resolve()
        types = {name: source for name, source in registered_in_plugins(root).items()
                 if folder == source.parent or folder in source.parents}
    else:
        types = {**{name: None for name in MODULE_TYPES}, **registered_in_sources(root)}
    tables, problems = {}, []
    for name, source in sorted(types.items()):
        table, found = type_key_table(root, name, source, helpers)
        problems += found
        if table is not None:
            tables[name] = table
    return tables, problems


def key_tables(root, plugin_dir=None):
    """{type: sorted keys} of every key table (key_tables_and_problems): all the keys of each, and
    those it reads from published sets only."""
    tables, _ = key_tables_and_problems(root, plugin_dir)
    return {name: sorted(set().union(table["published"], *table["clauses"].values()))
            for name, table in tables.items()}


def pattern_regex(name):
    """The regular expression of a name whose <word> parts stand for one or more letters, digits or '_'."""
    return "[A-Za-z0-9_]+".join(re.escape(part) for part in re.split(_PLACEHOLDER, name))


def knows(keys, key):
    """Whether `key` is among `keys` or matches one of their placeholders, or they hold *."""
    return any(known == key or known == "*" or ("<" in known and re.fullmatch(pattern_regex(known), key))
               for known in keys)


def table_gaps(root):
    """One line per key a type's own sources read (code_keys) that its key table lacks."""
    gaps = []
    tables = key_tables(root)
    for name, source in sorted(registered_in_sources(root).items()):
        if name not in tables:
            continue
        read = set()
        for file in type_files(root, name, source):
            read |= code_keys(file.read_text(encoding="utf-8", errors="replace"))
        read -= keys_of_other_types(root, name, source)
        for key in sorted(key for key in read if not knows(tables[name], key)):
            gaps.append(f"{name}: its code reads key {key}, which its key table lacks "
                        f"(add it to the parameter table of {source.with_suffix('.hpp').relative_to(root)})")
    return gaps


def key_table_text(tables):
    """The text form (Core/NodeKeyTable.hpp) of {type: table}."""
    lines = []
    for name, table in sorted(tables.items()):
        lines += ["type %s" % name, "frames %s" % table["frames"]]
        for (selector, section), keys in sorted(table["clauses"].items(), key=lambda c: (c[0][0], c[0][1] or "")):
            head = selector if section is None else "%s %s" % (selector, section)
            lines.append("%s: %s" % (head, " ".join(sorted(keys))))
    return "\n".join(lines) + "\n"


def parse_key_table_text(text):
    """{type: {"frames": ..., "clauses": {(selector, section): set of keys}}} of a text in the form
    key_table_text writes."""
    tables, current = {}, None
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "type":
            current = tables.setdefault(words[1], {"frames": "parents", "clauses": {}})
        elif words[0] == "frames":
            current["frames"] = words[1]
        else:
            head, _, keys = line.partition(":")
            head = head.split()
            selector = (head[0], head[1] if len(head) > 1 else None)
            current["clauses"].setdefault(selector, set()).update(keys.split())
    return tables


_TEXT_LITERAL = re.compile(r'R"keys\((.*?)\)keys"', re.DOTALL)


def emitted_key_table_text(source):
    """The table text a source written by --emit-keys or --emit-plugin-keys holds."""
    return "".join(_TEXT_LITERAL.findall(source))


def _write_if_changed(output, text):
    output = pathlib.Path(output)
    if not output.is_file() or output.read_text(encoding="utf-8") != text:
        output.write_text(text, encoding="utf-8")


def emit_keys(root, output):
    """Writes the C++ source of the built-in types' key tables (python/NodeKeyTables.hpp); an
    unchanged file is left alone. Fails (SystemExit) when a type has no table."""
    tables, problems = key_tables_and_problems(root)
    if problems:
        sys.exit("\n".join(problems))
    _write_if_changed(output, "\n".join([
        "// Generated by scripts/node_catalogue.py --emit-keys from the parameter tables of the node headers.",
        '#include "python/NodeKeyTables.hpp"', "", "namespace Quillon::Corvane::Python {", "",
        'const char* BuiltInNodeKeyTableText() {', '  return R"keys(' + key_table_text(tables) + ')keys";', "}", "",
        "}  // namespace Quillon::Corvane::Python", ""]))


def emit_plugin_keys(root, plugin_dir, output):
    """Writes the C++ source that declares the key tables of one plug-in's types (CORVANE_PLUGIN_KEY_TABLES).
    Fails (SystemExit) when a type has no table."""
    tables, problems = key_tables_and_problems(root, plugin_dir)
    if problems:
        sys.exit("\n".join(problems))
    _write_if_changed(output, "\n".join([
        "// Generated by scripts/node_catalogue.py --emit-plugin-keys from the parameter tables of the plug-in's",
        "// headers.", '#include "plugins/PluginKit/PluginKit.hpp"', "",
        'CORVANE_PLUGIN_KEY_TABLES(R"keys(' + key_table_text(tables) + ')keys")', ""]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    parser.add_argument("--tables", action="store_true", help="print the parsed tables of every type instead")
    parser.add_argument("--emit-keys", metavar="FILE", help="write the C++ source of the built-in types' key tables")
    parser.add_argument("--emit-plugin-keys", metavar="FILE",
                        help="write the C++ source that declares the key tables of the types of --plugin-dir")
    parser.add_argument("--plugin-dir", metavar="DIR", help="the plug-in's source folder (with --emit-plugin-keys)")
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
    if args.emit_plugin_keys:
        if not args.plugin_dir:
            parser.error("--emit-plugin-keys needs --plugin-dir")
        emit_plugin_keys(root, args.plugin_dir, args.emit_plugin_keys)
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

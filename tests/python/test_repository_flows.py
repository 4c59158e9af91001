"""Every flow of the repository (examples/, tests/data/ and the flows of the docs' examples) loads
without a Warning of the parameter-name check, nor a line naming a part of the flow that is not
read: the key tables know every key the nodes read, and the reader every part of the format.

Each flow is loaded in one child interpreter as it stands; a flow that needs variables (`${name}`
in it or in a parameter file it lists) is loaded with a made-up value for each, and then only the
name check's lines count (a made-up value may have another type than the key's). Loads that fail later (plug-in nodes, files
and devices a test provides) still run the check, which comes before the nodes are made. A parameter
file named by a variable is tried with each file of its folder; one that gives the flow nothing is
another flow's, and the lines naming its sections are not counted."""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

from doc_blocks import ROOT, examples, markdown_files, write_files
from flow_kit import child_env

# Flows that hold a mistake on purpose, with what they are for.
MISTAKES = {
    "tests/data/flows/graphviz/two-subgraphs.xml": "a node of an unknown implementation, drawn by the Graphviz tests",
    "tests/data/flows/augment/augment-wrong-namespace.xml":
        "an augment namespace of another version, for the augment tests",
    "tests/data/flows/augment/augment-empty.xml":
        "an augment file whose one element of the augment namespace is no augment element, for the augment tests",
    "tests/data/flows/integration/service_source/serviceSourceSim.xml":
        "a section referenced without the Target semantic, whose key nobody reads: it must not reach the target",
}

# The lines of the name check (python/ParameterNameCheck.cpp) and of what the flow reader does not read.
NAME_CHECK = re.compile(r"is read by no node|is not read|Flow file .*: (parameter file|element|node) ")

LOAD_ALL = r"""
import json, sys
import PyCorvane
for flow_file, variables in json.loads(sys.argv[1] if len(sys.argv) > 1 else open(%r).read()):
    print("=== " + flow_file, flush=True)
    try:
        PyCorvane.Flow().load(flow_file, vars=variables)
    except Exception as error:
        print("--- failed: %%s" %% str(error).splitlines()[:1], flush=True)
    print("--- end", flush=True)
"""

VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


def repository_flows():
    flows = []
    for pattern in ("examples/**/*.xml", "tests/data/**/*.xml"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
            with open(path, encoding="utf-8", errors="replace") as f:
                if re.search(r"<graph\b", f.read()) and os.path.relpath(path, ROOT) not in MISTAKES:
                    flows.append(path)
    return flows


def doc_flows(folder):
    """The flows of the docs' examples, each written with the files of its example."""
    flows = []
    for path in markdown_files():
        for index, (run, files, _) in enumerate(examples(path)):
            if not any("<graph" in block.text for block in files):
                continue
            target = os.path.join(folder, "%s-%d" % (path.replace("/", "_"), index))
            write_files(files, target)
            flows += [os.path.join(target, block.arg) for block in files if "<graph" in block.text]
    return flows


def variable_names():
    names = set()
    for pattern in ("examples/**/*", "tests/data/**/*", "docs/*.md", "README.md"):
        for path in glob.glob(os.path.join(ROOT, pattern), recursive=True):
            if path.endswith((".xml", ".par", ".md")) and os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    names.update(VARIABLE.findall(f.read()))
    return sorted(names)


def needs_variables(flow):
    """Whether the flow or a parameter file it lists names a variable."""
    with open(flow, encoding="utf-8", errors="replace") as f:
        text = f.read()
    texts = [text]
    for listed in re.findall(r"<file>\s*([^<]+?)\s*</file>", text):
        path = os.path.join(os.path.dirname(flow), listed)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    return any("${" in text for text in texts)


FILE_VARIABLE = re.compile(r"<file>\s*\$\{([A-Za-z_][A-Za-z0-9_]*)\}\.par\s*</file>")


def variable_loads(flow, names):
    """(flow, vars) for each load of a flow that needs variables: one with every variable 1, and
    where the flow names a parameter file by a variable (`${extra}.par`), one per file of its folder."""
    with open(flow, encoding="utf-8", errors="replace") as f:
        chosen = sorted(set(FILE_VARIABLE.findall(f.read())))
    if not chosen:
        return [(flow, " ".join("%s=1" % name for name in names))]
    loads = []
    for par in sorted(glob.glob(os.path.join(os.path.dirname(flow), "*.par"))):
        stem = os.path.splitext(os.path.basename(par))[0]
        loads.append((flow, " ".join("%s=%s" % (name, stem if name in chosen else "1") for name in names)))
    return loads


UNREAD_SECTION = re.compile(r"parameter file (.+?) \(the own file of [^)]*\): section \[(.*?)\] is read by no node of "
                            r"the flow")


def meant_for_another_flow(flow, variables, lines):
    """The lines of a load with a file of the folder tried for a variable (`${extra}.par`) that name
    the sections of a tried file that gives the flow nothing: such a file belongs to another flow of
    the folder, and a node's own file that gives it nothing has each of its sections named."""
    tried = set()
    for name, value in (pair.split("=", 1) for pair in variables.split()):
        if value != "1":
            tried.add(os.path.join(os.path.dirname(flow), value + ".par"))
    named = {}
    for line in lines:
        found = UNREAD_SECTION.search(line)
        if found and found.group(1) in tried:
            named.setdefault(found.group(1), set()).add(found.group(2))
    excused = []
    for file, sections in named.items():
        with open(file, encoding="utf-8", errors="replace") as f:
            written = set(re.findall(r"^\s*\[([^\]]*)\]", f.read(), re.MULTILINE))
        if sections == written:
            excused += [line for line in lines if UNREAD_SECTION.search(line) and file in line]
    return excused


def load_all(loads, folder):
    """[(flow file, output lines, failure or None)] of loading each (flow, vars) in one child, in order."""
    listing = os.path.join(folder, "loads.json")
    with open(listing, "w") as out:
        json.dump(loads, out)
    # In a folder of its own: flows may write Graphviz files relative to it.
    child = subprocess.run([sys.executable, "-c", LOAD_ALL % listing], capture_output=True, text=True, timeout=600,
                           env=child_env(), cwd=folder)
    assert child.returncode == 0, child.stdout[-3000:] + child.stderr[-3000:]
    results = []
    for line in child.stdout.splitlines():
        if line.startswith("=== "):
            results.append((line[4:], [], None))
        elif line.startswith("--- failed: "):
            results[-1] = (results[-1][0], results[-1][1], line[12:])
        elif line != "--- end" and results:
            results[-1][1].append(line)
    assert [flow for flow, _, _ in results] == [flow for flow, _ in loads], child.stdout[-3000:]
    return results


def test_every_flow_of_the_repository_loads_without_a_warning():
    with tempfile.TemporaryDirectory() as folder:
        flows = repository_flows() + doc_flows(folder)
        assert len(flows) > 100
        names = variable_names()
        plain = load_all([(flow, "") for flow in flows if not needs_variables(flow)], folder)
        variable_load_list = [load for flow in flows if needs_variables(flow) for load in variable_loads(flow, names)]
        with_variables = load_all(variable_load_list, folder)
    said = []
    for flow, lines, failure in plain:
        if failure is None:
            said += ["%s: %s" % (os.path.relpath(flow, ROOT), line) for line in lines]
        else:
            said += ["%s: %s" % (os.path.relpath(flow, ROOT), line) for line in lines if NAME_CHECK.search(line)]
    for (flow, lines, _), (_, variables) in zip(with_variables, variable_load_list):
        excused = meant_for_another_flow(flow, variables, lines)
        said += ["%s (vars): %s" % (os.path.relpath(flow, ROOT), line) for line in lines
                 if NAME_CHECK.search(line) and line not in excused]
    assert said == []
    # The range-Doppler flows whose helper keys used to be named as unread are among those checked.
    checked = [os.path.relpath(flow, ROOT) for flow, _, _ in plain + with_variables]
    assert "tests/data/flows/integration/range_doppler/mti.xml" in checked
    assert "tests/data/flows/integration/range_doppler/flow.xml" in checked
    # A parameter file named by a variable is tried in turn.
    tarn = [failure for flow, _, failure in with_variables if flow.endswith("tarn_source/tarnSource.xml")]
    assert len(tarn) >= 3 and None in tarn, tarn

#!/usr/bin/env python3
"""Flow.load from Python against the size of the flow, for builds side by side.

Shapes of a chain of n nodes, a "generator" and n - 1 "wait" nodes:
  plain    no parameter files
  own      each node lists a parameter file of its own (its section, one key)
  shared   every node lists one parameter file that holds the sections of all of them
  global   the flow's own parameter file holds the sections of all of them (every node is handed it)
  foreign  as global, and the file also holds n sections without a dot that no node of the flow
           reads (a file shared with other flows): each is looked up among the names of the flow
  skipped  no parameter files; every tenth node also has a connection to a node that does not exist
           (an Error line each, with the closest node names)
  section  every node lists the one section [common] that the flow's own parameter file holds
  missing  as section, but every node lists a section that no parameter file holds (one Warning
           naming them)
  unread   as plain, and every node element has an attribute the reader does not read (a Warning
           each, with its line and the closest name)
  others   a chain of checkSequenceNumber nodes (in place of the wait nodes) with no parameter files of
           their own, and the flow's own parameter file holds the generator's section and n sections
           of other flows (without a dot, a key each that nothing reads: a file shared by many
           flows); every node is handed that one large set
  lead     as others, after a small file of one section first: the large set follows it, and
           starts where that set's length puts it (4 bytes off the 8-byte boundary, as printed)
  include  as plain, and every node element comes from a fragment of its own (<?include?>)
  subgraph as plain, and the wait nodes two by two are subgraphs (subgraphBegin, subgraphEnd)
  augment  the first half of the chain in the flow file, the second half in a Post augment flow its
           declaration appends behind the first half's last node
  cvl      the others flow compiled by the build measured (outputCVL), loaded from its .cvl file
  common   a chain of checkSequenceNumber nodes (as others), each listing one parameter file of its
           own that holds the generator's section and n sections of other flows (a file shared by
           every node, as a user shares settings across a large flow)
  common+own
           as common, and each node lists a one-section file of its own after it: the common file
           should cost what it costs under common, held once whatever else each node lists
  fanin    not a chain: the generator feeds n - 2 wait nodes, which all feed the last one (a node of
           n - 2 parents, processPolicy="AnyParent")
Under others and lead, a line gives for each build how far past an 8-byte boundary the large set
lies in memory, at each size (from the compiled flow that build writes, outputCVL): a set that does
not start on it is handed to the nodes from an aligned copy, which must be made once per load.
Each load runs in a child process of its own; its time is the best of `repeats` loads there (the
wall time, and the processor time, which other work on a shared machine disturbs less), its memory
the child's peak resident size; "per node" is the wall time divided by n. The child's lines
(Warnings, Errors) go to a file. A build is skipped at the larger sizes of a shape once one load
took longer than --limit seconds. Load time should grow linearly with n in every shape (the time per
node stays flat: the last line of a shape gives the time per node at its largest size over that at
its smallest), "shared" and "global" should cost about what "own" costs, and "common+own" about what
"common" costs (within 1.5 times, in time and in memory, at every size). Under "own", the line
after it gives the system's own time to open, fstat, read and close that many files, one by one
(bench_read_files of the first build, made by `--target bench`): the system's cost per file grows
with the number of files, and a load that reads them pays that growth; the line after it gives
each build's growth with that reading taken out of its time per node. Under every shape, a line
gives the time per node of pugixml parsing the flow file alone, with a walk that copies the node
names and connection targets (bench_parse_flow, the same three times in one process): the memory
system's own growth with the flow's size, which a load's passes over the nodes meet as well.

    python3 bench/bench_flow_load.py [--build DIR]... [--sizes 250,500,1000,2000] [--repeats 3] [--rounds 1]
                                     [--instructions]

Without --build: $CORVANE_BUILD_DIR, else build/. Give several builds (e.g. the commit before a
change and after) to see them in one table. On a shared machine pin it to one core (taskset -c N
python3 ...) and give --rounds: each round measures every shape, size and build once (the builds taking
turns), and each cell keeps its best round; the table is printed when the last round is done. Where the machine is too busy for times to compare, --instructions
counts what each load executes instead (valgrind's callgrind, the loads alone): per node, those of a
load after the first (the first also sets up what every later load finds made) at sizes below 10,000,
of the one load at larger sizes, where that setup is a few instructions per node.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The shapes whose every node lists a parameter file of its own: the system's own cost of reading
# that many files is their yardstick.
FILE_PER_NODE = ("own", "common+own")
SHAPES = ("plain", "own", "shared", "global", "foreign", "skipped", "section", "missing", "unread", "others", "lead",
          "include", "subgraph", "augment", "cvl", "fanin", "common", "common+own")
# The shapes whose flow file lists other flows' sections in one global file.
OTHER_FLOWS = ("others", "lead", "cvl")
# The shapes whose every node lists one common file of other flows' sections as a file of its own.
COMMON_FILE = ("common", "common+own")

CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import PyCorvane
flow_file, repeats = sys.argv[2], int(sys.argv[3])
best = cpu = None
for _ in range(repeats):
    flow = PyCorvane.Flow()
    start, start_cpu = time.perf_counter(), time.process_time()
    flow.load(flow_file)
    elapsed, elapsed_cpu = time.perf_counter() - start, time.process_time() - start_cpu
    best = elapsed if best is None else min(best, elapsed)
    cpu = elapsed_cpu if cpu is None else min(cpu, elapsed_cpu)
    del flow
# The child's own high-water mark: ru_maxrss would also count the parent's size at the fork.
with open("/proc/self/status") as status:
    peak_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
with open(sys.argv[4], "w") as result:
    result.write("%r %r %d" % (best, cpu, peak_kb))
"""


def write_flow(folder, shape, count):
    """Writes the flow (and its parameter files) of one shape and size; returns the flow's path."""
    # The shapes of other flows' sections chain checkSequenceNumber nodes, as the flow this shape was
    # found in: with names as short as "wait.w12" each unread section "other12" would also walk the
    # closest-name search up to its bound (ClosestNameIndex::kWalked), which "skipped" measures.
    node = "checkSequenceNumber.c%d" if shape in OTHER_FLOWS + COMMON_FILE else "wait.w%d"
    names = ["generator.gen"] + [node % i for i in range(1, count)]
    processing = []
    if shape in ("shared", "global", "foreign"):
        with open(os.path.join(folder, "all.par"), "w") as out:
            for name in names[1:]:
                out.write("[%s]\nWaitMS = 1;\nMode = Continue;\n" % name)
            if shape == "foreign":
                for i in range(count):
                    out.write("[other_flow_rd_%d]\nFFTSize = 64;\n" % i)
    if shape in OTHER_FLOWS:
        with open(os.path.join(folder, "others.par"), "w") as out:
            out.write("[generator.gen]\nFPS = 1000.0;\n")
            for i in range(count):
                out.write("[other%d]\nKey%d = 1;\n" % (i, i))
        with open(os.path.join(folder, "lead.par"), "w") as out:
            out.write("[lead]\nPad = {1, 2};\n")
    if shape in COMMON_FILE:
        with open(os.path.join(folder, "common.par"), "w") as out:
            out.write("[generator.gen]\nFPS = 1000.0;\n")
            for i in range(count):
                out.write("[shared%d]\nKey%d = 1;\n" % (i, i))
    if shape in ("section", "missing"):
        with open(os.path.join(folder, "all.par"), "w") as out:
            out.write("[common]\nWaitMS = 1;\nMode = Continue;\n")
    if shape == "augment":
        return write_augmented_flow(folder, names)
    if shape == "fanin":
        return write_fanin_flow(folder, names)
    if shape == "include":
        os.mkdir(os.path.join(folder, "nodes"))
    for k, name in enumerate(names):
        if shape == "include":
            with open(os.path.join(folder, "nodes", name + ".xml"), "w") as out:
                out.write("<%s/>\n" % name)
            processing.append("    <?include nodes/%s.xml?>" % name)
            continue
        if shape == "subgraph" and k > 0:
            edge = ("subgraphBegin", "subgraphEnd")[(k - 1) % 2]
            if k % 2 == 1 and k == count - 1:
                edge = None  # an odd last node stays outside
            processing.append("    <%s%s/>" % (name, ' %s="s%d"' % (edge, (k + 1) // 2) if edge else ""))
            continue
        if shape == "section" and name != names[0]:
            processing.append("    <%s section=\"common\"/>" % name)
            continue
        if shape == "missing" and name != names[0]:
            processing.append("    <%s section=\"absent\"/>" % name)
            continue
        if shape == "unread":
            processing.append("    <%s tapOuput=\"false\"/>" % name)
            continue
        if shape in ("plain", "global", "foreign", "skipped", "missing", "subgraph") + OTHER_FLOWS or (
                name == names[0] and shape not in COMMON_FILE):
            processing.append("    <%s/>" % name)
            continue
        if shape == "own":
            files = [name + ".par"]
            with open(os.path.join(folder, files[0]), "w") as out:
                out.write("[%s]\nWaitMS = 1;\nMode = Continue;\n" % name)
        elif shape in COMMON_FILE:
            files = ["common.par"]
            if shape == "common+own":
                files.append(name + ".par")
                with open(os.path.join(folder, files[1]), "w") as out:
                    out.write("[%s]\n%s;\n" % (name, "MaxFrameCount = 0" if name == names[0]
                                                 else "ThrowExceptionOnMissing = false"))
        else:
            files = ["all.par"]
        processing.append("    <%s>\n      <parameters>%s</parameters>\n    </%s>"
                          % (name, "".join("<file>%s</file>" % file for file in files), name))
    connections = [chain(names)]
    if shape == "skipped":
        connections += ["    <%s to=\"sink.s%d\"/>" % (name, i) for i, name in enumerate(names) if i % 10 == 5]
    configuration = ""
    if shape in ("global", "foreign", "section", "missing"):
        configuration = "  <configuration><parameters><file>all.par</file></parameters></configuration>\n"
    if shape in OTHER_FLOWS:
        files = ("lead.par", "others.par") if shape == "lead" else ("others.par",)
        configuration = "  <configuration><parameters>%s</parameters></configuration>\n" % "".join(
            "<file>%s</file>" % file for file in files)
    path = os.path.join(folder, "flow.xml")
    with open(path, "w") as out:
        out.write("<graph>\n%s  <processing defaultImpl=\"CPP\">\n%s\n  </processing>\n  <connections>\n%s\n"
                  "  </connections>\n</graph>\n" % (configuration, "\n".join(processing), "\n".join(connections)))
    return path


def chain(names):
    """The connections of a chain of `names`, one element per line."""
    return "\n".join("    <%s to=\"%s\"/>" % (a, b) for a, b in zip(names, names[1:]))


def write_augmented_flow(folder, names):
    """The augment shape: the first half of `names` in the flow file, the rest in a Post flow
    appended behind the first half's last node; returns the flow file's path."""
    half = max(1, len(names) // 2)
    head, tail = names[:half], names[half:]
    with open(os.path.join(folder, "tail.xml"), "w") as out:
        out.write("<graph type=\"Post\">\n  <processing defaultImpl=\"CPP\">\n%s\n  </processing>\n"
                  "  <connections>\n%s\n  </connections>\n</graph>\n"
                  % ("\n".join("    <%s/>" % name for name in tail), chain(tail)))
    path = os.path.join(folder, "flow.xml")
    with open(path, "w") as out:
        out.write("<graph xmlns:aug=\"urn:quillon:corvane:graph:augment:1.0\">\n"
                  "  <aug:append nodeId=\"%s\">tail.xml</aug:append>\n"
                  "  <processing defaultImpl=\"CPP\">\n%s\n  </processing>\n  <connections>\n%s\n"
                  "  </connections>\n</graph>\n"
                  % (head[-1], "\n".join("    <%s/>" % name for name in head), chain(head)))
    return path


def write_fanin_flow(folder, names):
    """The fanin shape; returns the flow file's path."""
    middle, last = names[1:-1], names[-1]
    connections = ["    <%s to=\"%s\"/>\n    <%s to=\"%s\"/>" % (names[0], name, name, last) for name in middle]
    path = os.path.join(folder, "flow.xml")
    with open(path, "w") as out:
        out.write("<graph>\n  <processing defaultImpl=\"CPP\">\n%s\n    <%s processPolicy=\"AnyParent\"/>\n"
                  "  </processing>\n  <connections>\n%s\n  </connections>\n</graph>\n"
                  % ("\n".join("    <%s/>" % name for name in names[:-1]), last, "\n".join(connections)))
    return path


COMPILE = r"""
import sys
sys.path.insert(0, sys.argv[1])
import PyCorvane
PyCorvane.Flow().load(sys.argv[2], outputCVL=sys.argv[3])
"""


def compiled(build, flow, index):
    """`flow` compiled by `build` into a .cvl file beside it (the index tells builds apart)."""
    path = os.path.splitext(flow)[0] + "-%d.cvl" % index
    subprocess.check_call([sys.executable, "-c", COMPILE, os.path.join(build, "python"), flow, path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def measure(build, flow, repeats):
    """(seconds, processor seconds, peak MB) of the child's best load; Nones when the load failed."""
    # The child's lines go to a file, not a pipe: pinned to this process's core, a child that fills
    # a pipe (64 KiB) waits for this process to read it, and that reading would count as its load
    # time at the sizes whose lines overflow the pipe only.
    with tempfile.TemporaryDirectory(prefix="corvane-bench-child-") as folder:
        lines, result = os.path.join(folder, "lines"), os.path.join(folder, "result")
        with open(lines, "w") as out:
            code = subprocess.call([sys.executable, "-c", CHILD, os.path.join(build, "python"), flow, str(repeats),
                                    result], stdout=out, stderr=subprocess.STDOUT)
        if code != 0:
            with open(lines, errors="replace") as out:
                sys.stderr.write("%s: load failed:\n%s\n" % (build, out.read()[-2000:]))
            return None, None, None
        with open(result) as out:
            seconds, cpu, peak_kb = out.read().split()
    return float(seconds), float(cpu), int(peak_kb) / 1024.0


def yardstick(build, program, *arguments):
    """The microseconds a yardstick program of `build` (made by `--target bench`) prints after its
    count; None without that program or when it failed."""
    path = os.path.join(build, "bench", program)
    if not os.access(path, os.X_OK):
        return None
    child = subprocess.run([path, *arguments], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return float(child.stdout.split()[1]) if child.returncode == 0 else None


def parse_flow(build, flow):
    """Microseconds per node pugixml takes to parse `flow` and a walk to copy its node names and
    connection targets (bench_parse_flow); None without that program."""
    return yardstick(build, "bench_parse_flow", flow)


def read_files(build, folder):
    """Microseconds per file the system takes to open, fstat, read and close the parameter files of
    `folder` one by one (bench_read_files); None without that program."""
    return yardstick(build, "bench_read_files", folder, ".par")


OFFSET = r"""
import struct, sys
sys.path.insert(0, sys.argv[1])
import PyCorvane
PyCorvane.Flow().load(sys.argv[2], outputCVL=sys.argv[3])
data = open(sys.argv[3], "rb").read()
def field(table, slot):  # the position of a table's field, None when absent
    vtable = table - struct.unpack_from("<i", data, table)[0]
    size = struct.unpack_from("<H", data, vtable)[0]
    at = struct.unpack_from("<H", data, vtable + 4 + 2 * slot)[0] if 4 + 2 * slot < size else 0
    return table + at if at else None
root = struct.unpack_from("<I", data, 0)[0]
place = field(root, 5)  # global_parameters
vector = place + struct.unpack_from("<I", data, place)[0]
count, start, largest = struct.unpack_from("<I", data, vector)[0], vector + 4, (0, 0)
at = start
while at + 4 <= start + count:  # the largest set of the flow's parameters, and where it lies
    size = struct.unpack_from("<I", data, at)[0] + 4
    largest = max(largest, (size, at))
    at += size
# The buffer is held where its builder left it, whose end is 8-aligned: the file's bytes lie
# (position - file size) mod 8 past the boundary.
print((largest[1] - len(data)) % 8)
"""


def set_offset(build, flow):
    """How many bytes past an 8-byte boundary the largest set of `flow`'s own parameters lies when
    `build` loads it; None when that failed."""
    with tempfile.TemporaryDirectory(prefix="corvane-bench-cvl-") as folder:
        child = subprocess.run([sys.executable, "-c", OFFSET, os.path.join(build, "python"), flow,
                                os.path.join(folder, "flow.cvl")], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    return int(child.stdout.split()[-1]) if child.returncode == 0 and child.stdout.strip() else None


def keep_best(table, key, value):
    """Keeps the smaller of `value` and what `table` holds at `key`; a None value changes nothing."""
    if value is not None:
        table[key] = min(value, table.get(key, value))


COUNTED = r"""
import sys
sys.path.insert(0, sys.argv[1])
import PyCorvane
for _ in range(int(sys.argv[3])):
    flow = PyCorvane.Flow()
    flow.load(sys.argv[2])
    del flow
"""


def instructions(build, flow, loads):
    """Instructions callgrind counts in `loads` loads of `flow` (Flow.load alone); None when it failed."""
    with tempfile.TemporaryDirectory(prefix="corvane-bench-callgrind-") as folder:
        child = subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=PyFlow::Load(*",
                                "--callgrind-out-file=" + os.path.join(folder, "out"), sys.executable, "-c", COUNTED,
                                os.path.join(build, "python"), flow, str(loads)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r"Collected : (\d+)", child.stderr)
    if child.returncode != 0 or found is None:
        sys.stderr.write("%s: callgrind failed:\n%s\n" % (build, child.stderr[-2000:]))
        return None
    return int(found.group(1))


def instructions_per_node(build, flow, count):
    """Instructions per node of one load: a later load's below 10,000 nodes, else the one load's."""
    if count >= 10000:
        total = instructions(build, flow, 1)
        return None if total is None else total / count
    one, three = instructions(build, flow, 1), instructions(build, flow, 3)
    return None if one is None or three is None else (three - one) / 2 / count


def label(build):
    """The worktree of a build folder, which says what it was built from."""
    build = os.path.abspath(build)
    return os.path.basename(os.path.dirname(build)) + "/" + os.path.basename(build)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", help="a build folder holding python/PyCorvane*.so")
    parser.add_argument("--sizes", default="250,500,1000,2000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--limit", type=float, default=20.0, help="seconds after which larger sizes are skipped")
    parser.add_argument("--rounds", type=int, default=1, help="measurements of each size, the builds taking turns")
    parser.add_argument("--instructions", action="store_true",
                        help="instructions per node (callgrind) in place of times")
    args = parser.parse_args()
    if args.instructions:
        return count_instructions(args)
    builds = args.build or [os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build"))]
    sizes = sorted(int(size) for size in args.sizes.split(","))
    shapes = args.shapes.split(",")
    print("Flow.load, best of %d in each of %d rounds, peak resident size of the loading process"
          % (args.repeats, args.rounds))
    # Each round measures every shape, size and build once: the rounds of one cell lie as far apart
    # as the run allows, so that a slow spell of a shared machine (seconds long) spoils one of them
    # at most, and a cell keeps its best.
    best = {}  # (shape, count, build): (seconds, cpu, peak), or None when a load failed
    slowFrom = {}  # (shape, build): the size above which that build is skipped
    files = {}  # (shape, count): µs per file of reading the shape's files alone, the best round
    parses = {}  # (shape, count): µs per node of parsing the shape's flow file alone, the best round
    with tempfile.TemporaryDirectory(prefix="corvane-bench-load-") as root:
        flows = {}
        for shape in shapes:
            for count in sizes:
                folder = os.path.join(root, "%s-%d" % (shape, count))
                os.mkdir(folder)
                flows[shape, count] = write_flow(folder, shape, count)
                if shape == "cvl":
                    for index, build in enumerate(builds):
                        flows[shape, count, build] = compiled(build, flows[shape, count], index)
        for turn in range(args.rounds):
            for shape in shapes:
                for count in sizes:
                    keep_best(parses, (shape, count), parse_flow(builds[0], flows[shape, count]))
                    if shape in FILE_PER_NODE:
                        keep_best(files, (shape, count), read_files(builds[0], os.path.dirname(flows[shape, count])))
                    # Each round starts with another build, so that none always runs first.
                    for build in builds[turn % len(builds):] + builds[:turn % len(builds)]:
                        if count > slowFrom.get((shape, build), count):
                            continue
                        key = (shape, count, build)
                        if key in best and best[key] is None:
                            continue
                        seconds, cpu, peak = measure(build, flows.get((shape, count, build), flows[shape, count]),
                                                     args.repeats)
                        if seconds is None:
                            best[key] = None
                            continue
                        if seconds > args.limit:
                            slowFrom[shape, build] = min(count, slowFrom.get((shape, build), count))
                        kept = best.get(key)
                        best[key] = (seconds, cpu, peak) if kept is None else (
                            min(kept[0], seconds), min(kept[1], cpu), min(kept[2], peak))
            sys.stderr.write("round %d of %d measured\n" % (turn + 1, args.rounds))
        offsets = {(shape, count, build): set_offset(build, flows[shape, count])
                   for shape in shapes if shape in OTHER_FLOWS for count in sizes for build in builds}
    print("%-7s %6s" % ("shape", "nodes") + "".join("  %54s" % label(build) for build in builds))
    for shape in shapes:
        perNode = {build: {} for build in builds}
        cpuPerNode = {build: {} for build in builds}
        for count in sizes:
            cells = []
            for build in builds:
                key = (shape, count, build)
                if key not in best:
                    cells.append("%54s" % "skipped")
                elif best[key] is None:
                    cells.append("%54s" % "failed")
                else:
                    seconds, cpu, peak = best[key]
                    perNode[build][count] = seconds / count
                    cpuPerNode[build][count] = cpu / count
                    cells.append("%10.1f ms %7.4f ms/node %8.1f cpu ms %6.0f MB"
                                 % (seconds * 1e3, seconds * 1e3 / count, cpu * 1e3, peak))
            print("%-7s %6d" % (shape, count) + "".join("  " + cell for cell in cells), flush=True)
        print_growth(shape, builds, perNode)
        # Processor time, which other work on a shared machine disturbs less than the wall time.
        print_growth(shape, builds, cpuPerNode, "cpu ")
        if shape in OTHER_FLOWS:
            print("%-7s %6s" % (shape, "") + "".join(
                "  %54s" % ("the large set lies off 8 by " + ", ".join(
                    "%s at %d" % (offsets[shape, count, build], count) for count in sizes))
                for build in builds), flush=True)
        print_yardstick(shape, "the flow file's parse alone (bench_parse_flow)", "node", "%.3f",
                        {count: parses[shape, count] for count in sizes if (shape, count) in parses})
        read = {count: files[shape, count] for count in sizes if (shape, count) in files}
        if print_yardstick(shape, "the system alone reading its files (bench_read_files)", "file", "%.2f", read):
            # The loads with that reading taken out: what the loader itself adds per node.
            print_growth(shape, builds, {build: {count: perNode[build][count] - read[count] * 1e-6
                                                 for count in perNode[build] if count in read} for build in builds},
                         "less the reading, ")
    return 0


def print_yardstick(shape, what, per, digits, values):
    """A yardstick's line under a shape: its microseconds per `per` at each size (`values`, by size)
    and its growth from the smallest size to the largest; whether there were two sizes to print."""
    if len(values) < 2:
        return False
    print("%-7s %6s  %s: %s; per %s, %d over %d: %.2fx"
          % (shape, "", what, ", ".join((digits + " us at %d") % (values[count], count) for count in sorted(values)),
             per, max(values), min(values), values[max(values)] / values[min(values)]), flush=True)
    return True


def print_growth(shape, builds, per_node, what=""):
    """A shape's last line: per build, its figure per node at the largest size over that at the smallest."""
    growth = []
    for build in builds:
        values = per_node[build]
        ratio = "%.2fx" % (values[max(values)] / values[min(values)]) if len(values) > 1 else "-"
        growth.append("%54s" % ("%sper node, %d over %d nodes: %s" % (what, max(values), min(values), ratio)
                                if values else "-"))
    print("%-7s %6s" % (shape, "") + "".join("  " + cell for cell in growth), flush=True)


def count_instructions(args):
    """The --instructions table: per shape and size, each build's instructions per node."""
    builds = args.build or [os.environ.get("CORVANE_BUILD_DIR", os.path.join(ROOT, "build"))]
    sizes = [int(size) for size in args.sizes.split(",")]
    print("Flow.load, instructions per node (callgrind)")
    print("%-7s %6s" % ("shape", "nodes") + "".join("  %54s" % label(build) for build in builds))
    for shape in args.shapes.split(","):
        perNode = {build: {} for build in builds}
        for count in sizes:
            with tempfile.TemporaryDirectory(prefix="corvane-bench-load-") as folder:
                flow = write_flow(folder, shape, count)
                cells = []
                for index, build in enumerate(builds):
                    value = instructions_per_node(build, compiled(build, flow, index) if shape == "cvl" else flow, count)
                    if value is not None:
                        perNode[build][count] = value
                    cells.append("%54s" % ("failed" if value is None else "%.0f instructions/node" % value))
                print("%-7s %6d" % (shape, count) + "".join("  " + cell for cell in cells), flush=True)
        print_growth(shape, builds, perNode)
    return 0


if __name__ == "__main__":
    sys.exit(main())

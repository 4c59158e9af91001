"""The fenced code blocks of the project's Markdown, each with what the line before it says of it.

Every block is preceded by one HTML comment:
  <!-- file: PATH -->        the block is a file of the example that follows (PATH relative to the
                             example's folder)
  <!-- run -->               a Python or shell block run in that folder once its files are written
  <!-- run: installed -->    the same, against a `pip install .` of the module (tests/python/test_packaging.py)
  <!-- run: plugins -->      the same, needing the build tree's node plug-ins (<build>/plugins/);
                             skipped where the tree has none (-DCORVANE_PLUGINS=OFF)
  <!-- run: private network -->  the same, starting a network namespace of its own (unshare -rn);
                             skipped, with the reason, where the machine allows none
  <!-- output -->            what the run before it prints, exactly
  <!-- not run: WHY -->      a block that is not meant to run as it stands, and why
so a block cannot drift from the code without a test noticing.
"""
import glob
import os
import re

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))

MARKDOWN = ["README.md", "docs/*.md", "examples/*/README.md", "plugins/*/README.md", "tarnbench/README.md"]

_FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
_MARKER = re.compile(r"^\s*<!--\s*(file|run|output|not run)\s*(?::\s*(.*?))?\s*-->\s*$")


class Block:
    def __init__(self, path, line, lang, kind, arg, text):
        self.path, self.line, self.lang, self.kind, self.arg, self.text = path, line, lang, kind, arg, text

    def where(self):
        return f"{self.path}:{self.line}"


def markdown_files():
    files = []
    for pattern in MARKDOWN:
        files += sorted(glob.glob(os.path.join(ROOT, pattern)))
    return [os.path.relpath(f, ROOT) for f in files]


def blocks(path):
    """The fenced blocks of one Markdown file (relative to the checkout), in order. A block without
    a marker has kind None."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    result, i = [], 0
    while i < len(lines):
        fence = _FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        indent, lang, start = fence.group(1), fence.group(2), i
        i += 1
        body = []
        while i < len(lines) and not _FENCE.match(lines[i]):
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        i += 1
        before = start - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = _MARKER.match(lines[before]) if before >= 0 else None
        kind, arg = (marker.group(1), marker.group(2)) if marker else (None, None)
        result.append(Block(path, start + 1, lang, kind, arg, "\n".join(body) + "\n"))
    return result


def examples(path):
    """The runnable examples of one Markdown file: each a run block (kind "run") with the files
    written before it since the previous run and the output block that follows it (or None)."""
    result, files = [], []
    all_blocks = blocks(path)
    for index, block in enumerate(all_blocks):
        if block.kind == "file":
            files.append(block)
        elif block.kind == "run":
            following = all_blocks[index + 1] if index + 1 < len(all_blocks) else None
            output = following if following is not None and following.kind == "output" else None
            result.append((block, files, output))
            files = []
    return result


def write_files(files, folder):
    for block in files:
        target = os.path.normpath(os.path.join(folder, block.arg))
        assert target.startswith(os.path.normpath(folder) + os.sep), f"{block.where()}: {block.arg} leaves the folder"
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(block.text)

"""The bound surface of PyCorvane: names, version, ProcessResult, constructors, interpreter check."""
import glob
import os
import pickle
import re
import subprocess
import sys

import pytest

import PyCorvane
import _corvane_testing as testing
from conftest import interpreter_env


def test_module_offers_exactly_its_names():
    public = {name for name in dir(PyCorvane) if not name.startswith("__")}
    assert public == {"Flow", "RunError", "VariantArray", "IDDict", "Pointed", "SignalFrameBuffers", "FlowContext",
                      "ProcessResult", "Continue", "Break", "EndOfData", "EndOfSubgraphData", "SubgraphBreak",
                      "corvane_get_version"}


def test_flow_has_exactly_its_methods():
    members = {name for name in vars(PyCorvane.Flow) if not name.startswith("_")}
    assert members == {"load", "set_parameters", "set_output_tap", "run"}


@pytest.mark.parametrize("method, signature", [
    ("load", "load(self: PyCorvane.Flow, graph_file: str, **kwargs) -> None"),
    ("set_parameters",
     "set_parameters(self: PyCorvane.Flow, parameter_file: str = '', parameter_string: str = '', **kwargs) -> None"),
    ("run", "run(self: PyCorvane.Flow, graph_file: str = '', **kwargs) -> None"),
])
def test_flow_method_signatures(method, signature):
    assert getattr(PyCorvane.Flow, method).__doc__.strip().splitlines()[0] == signature


def test_output_tap_signature_names_the_frame():
    line = PyCorvane.Flow.set_output_tap.__doc__.strip().splitlines()[0]
    assert line.startswith("set_output_tap(self: PyCorvane.Flow, callback: ")
    assert "Callable[[int, SignalFrame], bool]" in line and line.endswith(") -> None")


def test_version():
    assert PyCorvane.__version__ == "6.4.139"
    assert PyCorvane.corvane_get_version() == (6, 4, 139)
    assert isinstance(PyCorvane.corvane_get_version(), tuple)


def test_process_result_members_and_comparisons():
    R = PyCorvane.ProcessResult
    assert [(name, int(member)) for name, member in R.__members__.items()] == [
        ("Continue", 0), ("Break", 1), ("EndOfData", 2), ("EndOfSubgraphData", 3), ("SubgraphBreak", 4)]
    assert R(0) == R.Continue
    assert R.Continue != 0 and not (R.Continue == 0)
    assert R.Break != R.Continue
    assert int(PyCorvane.EndOfData) == 2
    assert PyCorvane.SubgraphBreak is R.SubgraphBreak
    assert R.EndOfSubgraphData.value == 3 and R.EndOfSubgraphData.name == "EndOfSubgraphData"
    assert [0, 1, 2][R.EndOfData] == 2  # __index__
    assert pickle.loads(pickle.dumps(R.Break)) == R.Break
    assert len({R.Continue, R(0), R.Break}) == 2


@pytest.mark.parametrize("cls", [PyCorvane.VariantArray, PyCorvane.SignalFrameBuffers, PyCorvane.FlowContext])
def test_classes_without_constructor_refuse_construction(cls):
    with pytest.raises(TypeError):
        cls()


def test_scriptable_classes_check_their_arguments():
    with pytest.raises(TypeError):
        PyCorvane.IDDict([1, 2])
    with pytest.raises(TypeError):
        PyCorvane.IDDict()
    with pytest.raises(TypeError):
        PyCorvane.Pointed(5, {})
    with pytest.raises(TypeError):
        PyCorvane.Pointed("x", [1])


MISMATCH = "Python version mismatch: module was compiled for Python {}, but the interpreter version is incompatible: {}."


@pytest.mark.parametrize("text, accepted", [
    ("3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11.0rc1", True),
    ("3.11+", True),
    ("3.1", False),
    ("3.1.4", False),
    ("3.9.1", False),
    ("3.10.4", False),
    ("3.110", False),
    ("3.12.1", False),
    ("4.11.1", False),
    ("", False),
])
def test_version_rule_accepts_only_the_build_release(text, accepted):
    error = testing.interpreter_version_error("3.11", text)
    if accepted:
        assert error is None
    else:
        assert error == MISMATCH.format("3.11", text)


def test_version_rule_with_other_build_release():
    assert testing.interpreter_version_error("3.10", "3.10.4") is None
    assert testing.interpreter_version_error("3.10", "3.100.1") == MISMATCH.format("3.10", "3.100.1")


def test_module_accepts_the_running_interpreter():
    assert testing.built_for_python() == "%d.%d" % sys.version_info[:2]
    assert testing.interpreter_version_error(testing.built_for_python(), sys.version) is None


def _other_interpreters():
    found = []
    for path in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3.*"))) + [
            "/usr/bin/python3.10", "/usr/bin/python3.12", "/usr/bin/python3.13"]:
        release = re.fullmatch(r"python(3\.\d+)", os.path.basename(path))
        if release and release.group(1) != testing.built_for_python() and os.access(path, os.X_OK) \
                and path not in found:
            found.append(path)
    return found


def test_other_interpreter_gets_the_mismatch_import_error():
    """Loaded by file name into CPython of another release, the module refuses before anything else.

    The dynamic loader may refuse first (a C-API symbol that release lacks); such runs say nothing
    about our check. Any run that gets further must end in the mismatch error.
    """
    interpreters = _other_interpreters()
    if not interpreters:
        pytest.skip("no CPython of another release installed")
    script = (
        "import importlib.util, sys\n"
        "desc = importlib.util.spec_from_file_location('PyCorvane', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(desc)\n"
        "    print('imported')\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n")
    expected = ("ImportError: Python version mismatch: module was compiled for Python %s, "
                "but the interpreter version is incompatible: " % testing.built_for_python())
    checked = 0
    for interpreter in interpreters:
        # Another release's own leaks at exit are not this module's (the sanitizer run knows only
        # those of the release the module is built for).
        result = subprocess.run([interpreter, "-c", script, PyCorvane.__file__], capture_output=True, text=True,
                                timeout=60, env=interpreter_env(leak_check=False))
        assert result.returncode == 0, (interpreter, result.stderr)
        line = result.stdout.strip()
        if "undefined symbol" in line:
            continue
        assert line.startswith(expected), (interpreter, line)
        assert line.endswith(".")
        checked += 1
    if checked == 0:
        pytest.skip("every other CPython release refused the module in the dynamic loader")

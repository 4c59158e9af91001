"""The module explains itself: docstrings on the module and its classes and methods, and type stubs
(python/package/PyCorvane/__init__.pyi, installed with py.typed) that name exactly the module's
members."""
import ast
import builtins
import inspect
import os

import pytest

import PyCorvane

PACKAGE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "python", "package", "PyCorvane"))
STUBS = os.path.join(PACKAGE, "__init__.pyi")
LOAD_KEYWORDS = ["scope", "vars", "includeFlows", "includeFlowIds", "augment", "outputCVL", "outputDOT"]

# What every class has without binding it itself.
IMPLICIT = {"__doc__", "__module__", "__dict__", "__weakref__", "__new__", "__entries"}
# Types with the buffer protocol: from Python 3.12 on it shows as __buffer__, as the stubs say it.
BUFFER_TYPES = {"VariantArray", "Pointed"}


def stub_tree():
    with open(STUBS, encoding="utf-8") as stubs:
        return ast.parse(stubs.read(), STUBS)


def defined_names(body):
    """The names a stub body defines: functions, classes and (annotated) assignments."""
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
    return names


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def constructible(cls):
    """False for a bound class without a constructor (its __init__ only refuses)."""
    try:
        cls()
    except TypeError as error:
        return "No constructor defined" not in str(error)
    except Exception:  # a constructor that wants arguments
        pass
    return True


def bound_members(name):
    """What the class binds itself, private helpers (one leading underscore) left out."""
    cls = getattr(PyCorvane, name)
    members = {member for member in vars(cls)
               if member not in IMPLICIT and not (member.startswith("_") and not member.startswith("__"))}
    if not constructible(cls):
        members.discard("__init__")
    if name in BUFFER_TYPES:
        members.add("__buffer__")
    return members


def test_stubs_and_marker_lie_in_the_package_folder():
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))
    assert ast.get_docstring(stub_tree())


def test_stubs_lie_beside_the_module_that_is_imported():
    # Where a type checker given the module's folder looks: a package folder holds them as its
    # __init__.pyi (an installed module), a build tree's folder as PyCorvane.pyi beside the module.
    folder = os.path.dirname(os.path.abspath(PyCorvane.__file__))
    package = os.path.isfile(os.path.join(folder, "__init__.py"))
    beside = os.path.join(folder, "__init__.pyi" if package else "PyCorvane.pyi")
    assert os.path.isfile(beside), "no type stubs beside " + PyCorvane.__file__
    with open(beside, encoding="utf-8") as found, open(STUBS, encoding="utf-8") as source:
        assert found.read() == source.read()


def test_stubs_name_exactly_the_module_members():
    stubbed = {name for name in defined_names(stub_tree().body) if not name.startswith("_") or name == "__version__"}
    public = {name for name in dir(PyCorvane) if not name.startswith("_")} | {"__version__"}
    assert stubbed == public


@pytest.mark.parametrize("name", sorted(stub_classes()))
def test_stub_classes_name_exactly_the_bound_members(name):
    stubbed = defined_names(stub_classes()[name].body)
    assert stubbed == bound_members(name)


def argument_names(arguments):
    """The names in a generated argument list: "a: int, b: Callable[[int, X], bool] = ..." gives a, b."""
    names, depth, start = [], 0, 0
    for i, c in enumerate(arguments + ","):
        depth += c == "["
        depth -= c == "]"
        if c == "," and depth == 0:
            names.append(arguments[start:i].split(":")[0].split("=")[0].strip())
            start = i + 1
    return names


def test_stub_signatures_of_flow_match_the_bound_arguments():
    methods = {node.name: node for node in stub_classes()["Flow"].body if isinstance(node, ast.FunctionDef)}
    for name in ("load", "set_parameters", "set_output_tap", "run"):
        line = getattr(PyCorvane.Flow, name).__doc__.strip().splitlines()[0]
        bound = argument_names(line[line.index("(") + 1:line.rindex(") ->")])
        stub = methods[name].args
        assert [arg.arg for arg in stub.args] == [arg for arg in bound if arg != "**kwargs"], name
        if "**kwargs" in bound and name in ("load", "run"):
            assert [arg.arg for arg in stub.kwonlyargs] == LOAD_KEYWORDS, name


def explanation(doc):
    """A pybind11 docstring without its generated signature line."""
    lines = (doc or "").strip().splitlines()
    if lines and "(" in lines[0] and lines[0].split("(")[0].isidentifier():
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_module_and_classes_have_docstrings():
    assert "Flow" in PyCorvane.__doc__ and "RunError" in PyCorvane.__doc__
    for name in ("Flow", "RunError", "VariantArray", "IDDict", "Pointed", "SignalFrameBuffers", "FlowContext",
                 "ProcessResult"):
        assert explanation(getattr(PyCorvane, name).__doc__), name
    assert explanation(PyCorvane.corvane_get_version.__doc__)
    assert explanation(inspect.getattr_static(PyCorvane.FlowContext, "rootdir").__doc__)


@pytest.mark.parametrize("method", ["__init__", "load", "set_parameters", "set_output_tap", "run"])
def test_flow_methods_have_docstrings(method):
    assert explanation(getattr(PyCorvane.Flow, method).__doc__)


def test_run_docstring_says_a_run_on_a_worker_thread_holds_the_lock_and_how_to_stop_it():
    text = " ".join(explanation(PyCorvane.Flow.run.__doc__).split())
    for words in ("keeps the interpreter lock", "worker thread", "Ctrl-C", "tap that answers False",
                  "zmqFlowControl", '"Stop"'):
        assert words in text, words


def test_load_docstring_names_every_keyword():
    text = explanation(PyCorvane.Flow.load.__doc__)
    assert [keyword for keyword in LOAD_KEYWORDS if keyword not in text] == []
    assert "TypeError" in text


def test_run_docstring_says_how_a_run_fails():
    text = explanation(PyCorvane.Flow.run.__doc__)
    assert "RunError" in text and "KeyboardInterrupt" in text


def stub_annotation_names():
    """Every name the stubs' annotations use, forward references ("Pointed") included."""
    names = set()

    def collect(node):
        for part in ast.walk(node):
            if isinstance(part, ast.Name):
                names.add(part.id)
            elif isinstance(part, ast.Constant) and isinstance(part.value, str):
                collect(ast.parse(part.value, mode="eval"))

    for node in ast.walk(stub_tree()):
        if isinstance(node, ast.arg) and node.annotation is not None:
            collect(node.annotation)
        elif isinstance(node, ast.FunctionDef) and node.returns is not None:
            collect(node.returns)
        elif isinstance(node, ast.AnnAssign):
            collect(node.annotation)
            if node.value is not None:
                collect(node.value)
    return names


def stub_imports():
    return {alias.asname or alias.name for node in stub_tree().body if isinstance(node, ast.ImportFrom)
            for alias in node.names}


def test_the_stubs_name_only_types_that_exist_at_run_time():
    # A type an annotation names must be one a user can import: the module's own, a builtin or one
    # of typing. No alias of the stubs' own: a "_SignalFrame" reads as a class of the module (as the
    # generated signatures' "SignalFrame" does), and the tap's frame is a Pointed or None.
    known = stub_imports() | set(dir(builtins)) | set(dir(PyCorvane))
    assert sorted(stub_annotation_names() - known) == []
    flow = stub_classes()["Flow"]
    tap = next(node for node in flow.body if isinstance(node, ast.FunctionDef) and node.name == "set_output_tap")
    assert ast.unparse(tap.args.args[1].annotation) == "Optional[Callable[[int, Optional[Pointed]], bool]]"

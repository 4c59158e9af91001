"""Corvane: dataflow flows for pulsed radar sensing, driven from Python.

Type stubs of the extension module PyCorvane (tests/python/test_module_stubs.py keeps them in step
with the module's members).
"""
from typing import Any, Callable, ClassVar, Dict, Iterator, Optional, Tuple, Union

__version__: str

# A String array's strings come as str, nested in lists by the array's shape; a string whose
# bytes are not UTF-8 (a target may send any bytes) comes as bytes.

class RunError(RuntimeError):
    """A flow run failed; the text is the line the run printed."""


class Flow:
    """One flow, loaded from a flow file and run once."""

    def __init__(self) -> None: ...

    def load(self, graph_file: str, *, scope: str = ..., vars: str = ..., includeFlows: str = ...,
             includeFlowIds: str = ..., augment: str = ..., outputCVL: str = ..., outputDOT: str = ...) -> None:
        """Loads a flow file (XML or ".cvl"), replacing the flow this Flow held."""

    def set_parameters(self, parameter_file: str = '', parameter_string: str = '') -> None:
        """Hands parameter sets (a file, then parameter text) to the loaded flow's nodes; both are
        read as written, without ${name} variables substituted."""

    def set_output_tap(self, callback: Optional[Callable[[int, Optional[Pointed]], bool]]) -> None:
        """Sets the callable that receives the frames of tapped nodes; None removes it. A frame is a
        Pointed (the module's signature calls it SignalFrame), or None for an empty record."""

    def run(self, graph_file: str = '', *, scope: str = ..., vars: str = ..., includeFlows: str = ...,
            includeFlowIds: str = ..., augment: str = ..., outputCVL: str = ..., outputDOT: str = ...) -> None:
        """Runs the flow once and drops it; a failed run raises (RunError, a tap's or node's own
        exception, or KeyboardInterrupt after the tear-down). It keeps the interpreter lock to the
        end: on a worker thread Ctrl-C does not stop it; a tap answering False or a zmqFlowControl
        sent "Stop" does."""


class VariantArray:
    """An array of a frame or parameter set, seen in place through the buffer protocol."""

    @property
    def __array_interface__(self) -> Dict[str, Any]: ...

    def __buffer__(self, flags: int) -> memoryview: ...


class IDDict:
    """A dict keyed by 32-bit ids; a str key stands for its Fnv1a32 id."""

    def __init__(self, dict: Dict[Any, Any], /) -> None: ...
    def __repr__(self) -> str: ...
    def __bool__(self) -> bool: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __getitem__(self, key: Union[str, int], /) -> Any: ...
    def __setitem__(self, key: Union[str, int], value: Any, /) -> None: ...
    def __delitem__(self, key: Union[str, int], /) -> None: ...


class Pointed:
    """A frame element: a dict of its fields, the entry under `key` held."""

    def __init__(self, key: str, dict: Dict[Any, Any], /) -> None: ...
    def __repr__(self) -> str: ...
    # Fields of the dict, read and written as attributes; deleting one raises AttributeError.
    def __getattribute__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
    def __delattr__(self, name: str) -> None: ...
    def __contains__(self, item: object, /) -> bool: ...
    def __getitem__(self, item: Any, /) -> Any: ...
    def __setitem__(self, item: Any, value: Any, /) -> None: ...
    def __delitem__(self, item: Any, /) -> None: ...
    def __buffer__(self, flags: int) -> memoryview: ...


class SignalFrameBuffers:
    """The input frames of a Python-class node's process call, one per parent."""

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Optional[Pointed]]: ...
    def __getitem__(self, index: int, /) -> Optional[Pointed]: ...


class FlowContext:
    """The flow context a Python-class node's set_parameters receives."""

    @property
    def rootdir(self) -> str: ...


class ProcessResult:
    """What a node's pass gives its children."""

    Continue: ClassVar["ProcessResult"]
    Break: ClassVar["ProcessResult"]
    EndOfData: ClassVar["ProcessResult"]
    EndOfSubgraphData: ClassVar["ProcessResult"]
    SubgraphBreak: ClassVar["ProcessResult"]
    __members__: ClassVar[Dict[str, "ProcessResult"]]

    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...


Continue: ProcessResult
Break: ProcessResult
EndOfData: ProcessResult
EndOfSubgraphData: ProcessResult
SubgraphBreak: ProcessResult


def corvane_get_version() -> Tuple[int, int, int]:
    """The module's version as (major, minor, patch)."""

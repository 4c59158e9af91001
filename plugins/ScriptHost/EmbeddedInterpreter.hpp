#pragma once
// The interpreter ScriptHost starts inside a host program that runs no Python of its own: once per
// process, kept until the process ends.

namespace Quillon::Corvane::EmbeddedInterpreter {

// Starts the interpreter unless it already runs from here; once it has, does nothing. Threads that
// come in while a start runs wait for it; a refused or failed start leaves it not started, and the
// next call tries again. The start gives the interpreter lock back: every call into Python takes
// it for itself. At process exit, the thread that ends the process finalises the interpreter.
// Throws std::runtime_error "The interpreter is already running" in a process whose interpreter
// was started by another party (a Python process loading this plug-in), "Failed to prepare CPython",
// "Failed to init CPython" or the interpreter's own status message.
void Start();

}  // namespace Quillon::Corvane::EmbeddedInterpreter

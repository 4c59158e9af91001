#pragma once
// Runs an attached flow from build-up to tear-down: stamps the tick frame with the clock's time
// and sequence number before every tick, runs ticks until the flow's data ends or a stop is
// requested, and always tears down the nodes that were built up. Failures are printed, never
// thrown: a run reports through RunState.
//
// The Python layer wraps this with its signal check as the StopCheck:
//
//   RunState state;
//   RunFlow(runner, state, [] { /* take the GIL; PyErr_CheckSignals() != 0: clear, return true */ });
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <string>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class FlowRunner;

// Asked before every tick and between repeated passes of a subgraph range; true stops the run
// (the stop is consumed: the run then tears down and returns normally).
using StopCheck = std::function<bool()>;

struct RunState {
  bool stop = false;                                   // a stop was requested; read before every tick
  bool failed = false;                                 // set by ReportFlowException
  ProcessResult lastResult = ProcessResult::Continue;  // of the previous tick
  uint64_t ticks = 0;                                  // ticks run
  // The first failure reported: what a caller raises once the run is over (the lines printed after
  // it come from the tear-down it caused).
  std::exception_ptr firstError;
  std::string firstErrorText;  // its text as printed, line end included
};

// Prints the exception being handled to `err` and sets `failed`; call it only from inside a catch
// handler (outside one it does nothing). The texts:
//   FlowConfigurationError  "Configuration error: <text>\n"
//   FileError               "File error: <file name>: <text>\n" (the text already ends in the name)
//   FlowLoadError           "Flow load error: <text>\n"
//   other std::exception    "Unknown std::exception <text>\n"
//   anything else           "Unknown error" (no line end)
// Every line end is followed by a flush.
void ReportFlowException(bool& failed, std::ostream& err);
void ReportFlowException(bool& failed);  // to standard error
// The same, and keeps the first failure of the run in `state`.
void ReportFlowException(RunState& state, std::ostream& err);

// The whole run: GuardedBuildUp, ProcessLoop when build-up succeeded, GuardedTearDown always.
void RunFlow(FlowRunner& runner, RunState& state, const StopCheck& checkStop = {});
void RunFlow(FlowRunner& runner, RunState& state, const StopCheck& checkStop, std::ostream& err);

// False at once when no flow is attached (no frame records). Otherwise resets the clock's first
// tick and sequence number, writes the placeholder tick frame and builds the nodes up; a failure
// is printed and gives false.
bool GuardedBuildUp(FlowRunner& runner, RunState& state, std::ostream& err);
// Ticks until a stop is requested or a tick returns EndOfData. Throws what the tick throws.
void ProcessLoop(FlowRunner& runner, RunState& state, const StopCheck& checkStop);
// Tears down every node built up, printing each failure and going on past it.
void GuardedTearDown(FlowRunner& runner, RunState& state, std::ostream& err);

}  // namespace Quillon::Corvane

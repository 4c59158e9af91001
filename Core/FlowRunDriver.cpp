#include "Core/FlowRunDriver.hpp"

#include <exception>
#include <iostream>
#include <sstream>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeNames.hpp"
#include "Core/SyncPointFlowClock.hpp"

namespace Quillon::Corvane {

CORVANE_CATCHES_FORCED_UNWIND void ReportFlowException(bool& failed, std::ostream& err) {
  if (!std::current_exception()) return;
  failed = true;
  try {
    throw;
  } catch (const FlowConfigurationError& e) {
    err << "Configuration error: " << WithNodeName(e.what()) << std::endl;
  } catch (const FileError& e) {
    err << "File error: " << e.GetFileName() << ": " << e.what() << std::endl;
  } catch (const FlowLoadError& e) {
    err << "Flow load error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    err << "Unknown std::exception " << WithNodeName(e.what()) << std::endl;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    err << "Unknown error" << std::flush;
  }
}

void ReportFlowException(bool& failed) { ReportFlowException(failed, std::cerr); }

void ReportFlowException(RunState& state, std::ostream& err) {
  if (!std::current_exception()) return;
  std::ostringstream text;
  ReportFlowException(state.failed, text);
  if (!state.firstError) {
    state.firstError = std::current_exception();
    state.firstErrorText = text.str();
  }
  err << text.str() << std::flush;
}

CORVANE_CATCHES_FORCED_UNWIND bool GuardedBuildUp(FlowRunner& runner, RunState& state, std::ostream& err) {
  if (runner.Records().empty()) return false;
  try {
    SyncPointFlowClock& clock = runner.Clock();
    clock.SetFirstTick(true);
    clock.SetSequenceNumber(0);
    runner.ClearStopRequest();
    runner.ResetTickFrame();
    runner.BuildUp();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: nothing may stop that, and no node is torn down on it
  } catch (...) {
    ReportFlowException(state, err);
    return false;
  }
}

namespace {

// The tick frame's stamp. While record 0 holds the placeholder as the runner wrote it, both fields
// are written where the runner found them: the record's setters would find and check them again
// every tick. Any other frame there (an in-place root node may leave its own, a node may have
// stamped or handed over the placeholder) goes through the setters, which write in place where a
// field's bytes are its own and give the frame a root table of its own otherwise; a field missing
// from the frame is skipped.
void StampTickFrame(FlowRunner& runner, uint64_t timestamp, uint32_t sequenceNumber) {
  FrameRecord& tick = runner.Records()[0];
  const FlowRunner::TickFields& placeholder = runner.PlaceholderFields();
  if (tick.revision == placeholder.revision && tick.builder.IsFinished() &&
      tick.builder.GetBufferPointer() == placeholder.frame) {
    flatbuffers::WriteScalar<uint64_t>(placeholder.timestamp, timestamp);
    flatbuffers::WriteScalar<uint32_t>(placeholder.sequenceNumber, sequenceNumber);
    return;
  }
  tick.SetTimestamp(timestamp);
  tick.SetSequenceNumber(sequenceNumber);
}

}  // namespace

void ProcessLoop(FlowRunner& runner, RunState& state, const StopCheck& checkStop) {
  if (runner.Records().empty()) return;
  SyncPointFlowClock& clock = runner.Clock();
  for (;;) {
    if (checkStop && checkStop()) {
      state.stop = true;
      runner.RequestStop();  // the check consumed the interrupt; tear-down must still see it
    }
    if (runner.StopRequested()) state.stop = true;
    if (state.stop || state.lastResult == ProcessResult::EndOfData) return;

    clock.SetCurrentTime(CurrentTimeMs());
    clock.AdvanceTick();
    StampTickFrame(runner, clock.Now(), clock.SequenceNumber());
    runner.Records()[0].lastResult = static_cast<uint32_t>(ProcessResult::Continue);

    state.lastResult = runner.Process({}, {}, 0);
    ++state.ticks;
  }
}

CORVANE_CATCHES_FORCED_UNWIND void GuardedTearDown(FlowRunner& runner, RunState& state, std::ostream& err) {
  try {
    runner.TearDownEach([&](const FlowNode&) { ReportFlowException(state, err); });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ReportFlowException(state, err);
  }
}

CORVANE_CATCHES_FORCED_UNWIND void RunFlow(FlowRunner& runner, RunState& state, const StopCheck& checkStop,
                                           std::ostream& err) {
  // What the run prints and logs names this flow's nodes, whatever other flows hold the same ids.
  const NodeNames::FlowScope scope(&runner);
  // The runner asks the same check between repeated passes of a subgraph range.
  runner.SetStopCheck(checkStop);
  if (GuardedBuildUp(runner, state, err)) {
    try {
      ProcessLoop(runner, state, checkStop);
    } catch (abi::__forced_unwind&) {
      // A daemon thread ended at interpreter exit: the nodes are not torn down (that could call
      // into the interpreter); the flow's owner destroys them, which writes out what they hold.
      runner.SetStopCheck({});
      throw;
    } catch (...) {
      ReportFlowException(state, err);
    }
  }
  if (state.failed) runner.NoteRunFailed();  // the tear-down tells peers so, not an end of data
  GuardedTearDown(runner, state, err);
  runner.SetStopCheck({});
}

void RunFlow(FlowRunner& runner, RunState& state, const StopCheck& checkStop) {
  RunFlow(runner, state, checkStop, std::cerr);
}

}  // namespace Quillon::Corvane

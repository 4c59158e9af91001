#pragma once
// Callbacks and completions that a connection runs on a thread of its own: an exception they throw
// is logged and goes no further (it would end the process there).
#include <exception>

#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"

namespace Quillon {

// Calls `call`; an exception is logged at Error as "<what> failed: <text>". A thread being
// cancelled unwinds on.
template <class Call>
CORVANE_CATCHES_FORCED_UNWIND void GuardedCall(const char* what, Call&& call) {
  try {
    call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << what << " failed: " << e.what();
  } catch (...) {
    CVLOG(LogLevel::Error) << what << " failed";
  }
}

}  // namespace Quillon

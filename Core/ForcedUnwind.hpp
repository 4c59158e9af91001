#pragma once
// A thread ended by pthread_exit or cancellation (CPython ends its daemon threads so at interpreter
// exit) unwinds with abi::__forced_unwind. A catch-all must let that go first:
//
//   } catch (abi::__forced_unwind&) {
//     throw;
//   } catch (...) {
//
// otherwise the process aborts ("FATAL: exception not rethrown"). The unwind carries no object, so
// the handler binds its reference to null, which UBSan's null check would take for a fault; a
// function holding such a handler is marked CORVANE_CATCHES_FORCED_UNWIND.
#include <cxxabi.h>

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define CORVANE_CATCHES_FORCED_UNWIND
#endif

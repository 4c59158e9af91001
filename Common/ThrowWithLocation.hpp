#pragma once
// Throwing with the source location kept beside (not inside) the exception text.
#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>
#include <source_location>

namespace Quillon {

inline boost::source_location ToBoostLocation(const std::source_location& loc) {
  return boost::source_location(loc.file_name(), loc.line(), loc.function_name(), loc.column());
}

// Throws `error` wrapped with `location`; handlers catching the error's own type (or any of its
// bases) receive it with its text unchanged.
template <class E>
[[noreturn]] void ThrowWithLocation(const E& error, const boost::source_location& location) {
  boost::throw_exception(error, location);
}

template <class E>
[[noreturn]] void ThrowWithLocation(const E& error,
                                    const std::source_location& location = std::source_location::current()) {
  boost::throw_exception(error, ToBoostLocation(location));
}

}  // namespace Quillon

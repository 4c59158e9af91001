#pragma once
// An exception thrown again with another text, of the kind it was, from where it was thrown: for the
// layers that name what failed (the node, the flow file) in front of a text that does not.
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <exception>
#include <string>

#include "Common/ThrowWithLocation.hpp"

namespace Quillon::Corvane {

// `renamed`, thrown with the source location `original` was thrown with, where it has one.
template <class E>
[[noreturn]] void ThrowInPlaceOf(const std::exception& original, const E& renamed) {
  if (const auto* located = dynamic_cast<const boost::exception*>(&original)) {
    const char* const* file = boost::get_error_info<boost::throw_file>(*located);
    const int* line = boost::get_error_info<boost::throw_line>(*located);
    const char* const* function = boost::get_error_info<boost::throw_function>(*located);
    if (file != nullptr && line != nullptr)
      ThrowWithLocation(renamed, boost::source_location(*file, static_cast<boost::uint_least32_t>(*line),
                                                        function != nullptr ? *function : ""));
  }
  throw renamed;
}

// Throws `error` again, in place of it (ThrowInPlaceOf), as an exception of its kind whose text is
// `text`. Its kind is what handlers and the Python module tell apart: the framework's exceptions and
// the standard exceptions Python raises as classes of their own keep their type; any other becomes
// a std::runtime_error (which Python raises as RuntimeError, as it did the original). A FileError
// (a text and a file name) and memory running out are named by their callers in their own way.
[[noreturn]] void ThrowOfItsKind(const std::exception& error, const std::string& text);

}  // namespace Quillon::Corvane

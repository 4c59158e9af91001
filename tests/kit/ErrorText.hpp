#pragma once
// The message of what `f` throws, for comparing error texts whole.
#include <exception>
#include <string>

namespace Quillon::Corvane::TestKit {

template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace Quillon::Corvane::TestKit

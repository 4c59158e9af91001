#include "Common/Log.hpp"

#include <iostream>

namespace Quillon {

std::ostream& LogOutputter::Stream() {
  static std::ostream* stream = &std::cout;
  return *stream;
}

bool LogOutputter::IsEnabled() { return Stream().good(); }

void LogOutputter::Output(uint32_t /*level*/, const std::string& text) {
  std::ostream& out = Stream();
  if (!out.good()) return;
  out << text;
  out.flush();
}

}  // namespace Quillon

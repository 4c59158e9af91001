#pragma once
// What the host thread that reads a Tarn chip holds while it runs: the finest timer resolution and
// a high scheduling priority (Platform/Priority.hpp), both given back when the scope ends, also by
// an exception. Threads started while it lives inherit the priority.
#include <string_view>

#include "Platform/Priority.hpp"

namespace Quillon {

class TarnHostPacing {
 public:
  // `refusedWarning` is logged at Warning when the system refuses the priority.
  explicit TarnHostPacing(std::string_view refusedWarning) : priority_(refusedWarning) {}
  TarnHostPacing(const TarnHostPacing&) = delete;
  TarnHostPacing& operator=(const TarnHostPacing&) = delete;

 private:
  Platform::TimerResolutionScope resolution_;
  Platform::HighPriorityScope priority_;
};

}  // namespace Quillon

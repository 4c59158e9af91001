#include "ChipInterface/ChipInterface.hpp"

#include <utility>

namespace Quillon {
namespace {

template <class Callback>
void Install(std::mutex* lock, Callback& field, Callback callback) {
  if (lock == nullptr) {
    field = std::move(callback);
    return;
  }
  // The old callback dies outside the lock: its captures may be anything.
  Callback old;
  {
    std::lock_guard guard(*lock);
    old = std::exchange(field, std::move(callback));
  }
}

}  // namespace

void ChipInterface::SetInterruptCallback(std::function<void()> callback) {
  Install(callbackLock_, interruptCallback, std::move(callback));
}

void ChipInterface::SetInterruptFailureCallback(std::function<void(const std::string&)> callback) {
  Install(callbackLock_, interruptFailureCallback, std::move(callback));
}

}  // namespace Quillon

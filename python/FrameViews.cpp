#include "python/FrameViews.hpp"

#include <Python.h>

#include <limits>
#include <stdexcept>

#include "python/InterpreterState.hpp"

namespace Quillon::Corvane::Python {

namespace {
// A destroyed source parks its counter here; no token is ever issued with this value.
constexpr uint64_t kRetired = std::numeric_limits<uint64_t>::max();
}  // namespace

const char* const kExpiredViewText =
    "frame view used after the call that handed it out returned; copy the data during the call "
    "(numpy.array) to keep it";

bool ViewToken::IsValid() const noexcept {
  return state_ != nullptr && state_->generation.load(std::memory_order_acquire) == issued_;
}

void ViewToken::Check() const {
  if (!IsValid()) throw std::runtime_error(kExpiredViewText);
}

bool ViewToken::Defer(_object* object) const {
  if (!IsValid()) return false;
  state_->deferred.push_back(object);
  Py_INCREF(object);
  return true;
}

ViewSource::ViewSource() : state_(std::make_shared<detail::ViewState>()) {}

ViewSource::~ViewSource() {
  state_->generation.store(kRetired, std::memory_order_release);
  if (state_->deferred.empty()) return;
  // Only when a token was used without a ViewCall: nothing is settled any more, the references go.
  std::vector<_object*> deferred;
  deferred.swap(state_->deferred);
  if (!InterpreterAlive()) return;  // no interpreter to take them back
  const PyGILState_STATE gil = PyGILState_Ensure();
  for (_object* object : deferred) Py_DECREF(object);
  PyGILState_Release(gil);
}

void ViewSource::Abandon() noexcept {
  state_->deferred.clear();
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
}

ViewToken ViewSource::Issue() const { return ViewToken(state_, state_->generation.load(std::memory_order_relaxed)); }

void ViewSource::Expire() noexcept {
  // In creation order, parents before their parts: an object let go frees the parts it built, so
  // that they count as unreachable when their turn comes. Settling may defer more objects.
  auto& deferred = state_->deferred;
  for (size_t i = 0; i < deferred.size(); ++i) {
    _object* object = deferred[i];
    if (Py_REFCNT(object) > 1) SettleDeferred(object);
    Py_DECREF(object);
  }
  deferred.clear();
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Quillon::Corvane::Python

#include "python/FrameViews.hpp"

#include <Python.h>

#include <limits>
#include <stdexcept>

#include "Core/FrameRecord.hpp"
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

void ViewToken::Hold(std::shared_ptr<const void> storage) const {
  Check();
  state_->held.push_back(std::move(storage));
}

bool ViewToken::Defer(_object* object) const {
  if (!IsValid()) return false;
  state_->deferred.push_back(object);
  Py_INCREF(object);
  return true;
}

bool ViewToken::Writable(const void* values) const {
  const auto* at = static_cast<const uint8_t*>(values);
  for (FrameRecord* record : state_->records) {
    const std::span<const uint8_t> bytes = record->GetBufferBytes();
    if (at >= bytes.data() && at < bytes.data() + bytes.size())
      return (record->KnownLayout() & FrameRecord::kValuesApart) != 0;
  }
  return true;
}

std::shared_ptr<detail::ExportedStorage> ViewToken::Export() const {
  auto& exported = state_->exported;
  if (!exported) exported = std::make_shared<detail::ExportedStorage>();
  ++exported->exports;
  return exported;
}

ViewSource::ViewSource() : state_(std::make_shared<detail::ViewState>()) {}

void ViewSource::Cover(FrameRecord& record) { state_->records.push_back(&record); }

void ViewSource::Hold(std::shared_ptr<const void> storage) { state_->held.push_back(std::move(storage)); }

void ViewSource::HandOver() noexcept {
  detail::ViewState& state = *state_;
  if (state.exported && state.exported->exports > 0) {
    try {
      for (FrameRecord* record : state.records) {
        if (auto kept = record->HandOverStorage()) state.exported->kept.push_back(std::move(kept));
      }
      for (auto& held : state.held) state.exported->kept.push_back(std::move(held));
    } catch (...) {
      // Out of memory while copying a frame: the record keeps its storage, a kept buffer then
      // reads what the record holds later, as before buffers were counted.
    }
    state.exported.reset();  // the views still exporting hold it; the next call counts anew
  }
  state.records.clear();
  state.held.clear();
}

ViewSource::~ViewSource() {
  HandOver();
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
  HandOver();  // no Python involved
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
  HandOver();
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Quillon::Corvane::Python

#include "python/FrameViews.hpp"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/VariantData.hpp"
#include "python/InterpreterState.hpp"

namespace Quillon::Corvane::Python {

namespace {
// A destroyed source parks its counter here; no token is ever issued with this value.
constexpr uint64_t kRetired = std::numeric_limits<uint64_t>::max();

bool Inside(const void* at, std::span<const uint8_t> bytes) {
  const auto* p = static_cast<const uint8_t*>(at);
  return !bytes.empty() && p >= bytes.data() && p < bytes.data() + bytes.size();
}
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

void ViewToken::Hold(std::shared_ptr<const void> storage, std::span<const uint8_t> bytes, bool readOnly) const {
  Hold(std::move(storage));
  state_->heldBytes.push_back({bytes, true, readOnly});
}

const Serialization::SignalFrame* ViewToken::FrameForViews(FrameRecord& record) const {
  Check();
  if (record.GetFrameBytes().empty() || record.ValuesApart()) return record.GetSignalFrame();
  for (const detail::ApartCopy& copy : state_->copies) {
    if (copy.record == &record && copy.revision == record.revision)
      return flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(copy.bytes.data());
  }
  detail::ApartCopy copy;
  copy.storage = std::make_shared<RecordBuilder>();
  if (!Serialization::LayOutApart(record.GetFrameBytes(), *copy.storage, &copy.origins))
    return record.GetSignalFrame();  // too large: its views are read-only
  copy.record = &record;
  copy.revision = record.revision;
  copy.bytes = {copy.storage->GetBufferPointer(), copy.storage->GetSize()};
  std::sort(copy.origins.begin(), copy.origins.end(),
            [](const Serialization::ArrayOrigin& a, const Serialization::ArrayOrigin& b) { return a.at < b.at; });
  state_->copies.push_back(std::move(copy));
  return flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(state_->copies.back().bytes.data());
}

bool ViewToken::Defer(_object* object) const {
  if (!IsValid()) return false;
  state_->deferred.push_back(object);
  Py_INCREF(object);
  return true;
}

bool ViewToken::WritableExport(const void* values) const {
  for (FrameRecord* record : state_->records) {
    if (!Inside(values, record->GetBufferBytes())) continue;
    if (!record->ValuesApart()) return false;
    record->MarkWrittenInPlace();
    auto& written = state_->written;
    if (std::find(written.begin(), written.end(), record) == written.end()) written.push_back(record);
    return true;
  }
  for (detail::ApartCopy& copy : state_->copies) {
    if (!Inside(values, copy.bytes)) continue;
    if (copy.pristine.empty()) copy.pristine.assign(copy.bytes.begin(), copy.bytes.end());
    return true;
  }
  for (const detail::HeldBytes& held : state_->heldBytes) {
    if (Inside(values, held.bytes)) return !held.readOnly;
  }
  return true;
}

std::span<const uint8_t> ViewToken::SourceOf(const void* at, bool& parameterSet) const {
  parameterSet = false;
  for (FrameRecord* record : state_->records) {
    const std::span<const uint8_t> bytes = record->GetFrameBytes();
    if (Inside(at, bytes)) return bytes;
  }
  for (const detail::ApartCopy& copy : state_->copies) {
    if (Inside(at, copy.bytes)) return copy.bytes;
  }
  for (const detail::HeldBytes& held : state_->heldBytes) {
    if (Inside(at, held.bytes)) {
      parameterSet = held.parameterSet;
      return held.bytes;
    }
  }
  return {};
}

const void* ViewToken::OriginalOf(const void* table) const {
  for (const detail::ApartCopy& copy : state_->copies) {
    if (!Inside(table, copy.bytes)) continue;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(table) - copy.bytes.data());
    const auto found = std::lower_bound(copy.origins.begin(), copy.origins.end(), at,
                                        [](const Serialization::ArrayOrigin& o, size_t place) { return o.at < place; });
    if (found == copy.origins.end() || found->at != at) return table;
    if (copy.pristine.empty()) return found->from;  // never written
    const auto own = Serialization::VariantValuesOf(*static_cast<const Serialization::VariantArray*>(table));
    const auto old = Serialization::VariantValuesOf(*static_cast<const Serialization::VariantArray*>(found->from));
    const size_t bytes = own.count * own.itemSize;
    if (bytes != old.count * old.itemSize || (bytes != 0 && std::memcmp(own.data, old.data, bytes) != 0)) return table;
    return found->from;
  }
  return table;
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

void ViewSource::Hold(std::shared_ptr<std::vector<uint8_t>> set) {
  state_->heldBytes.push_back({{set->data(), set->size()}, true, false});
  state_->held.push_back(std::move(set));
}

void ViewSource::HandOver() noexcept {
  detail::ViewState& state = *state_;
  // Frames laid out apart for the call whose values a view changed, for records that hold the frame
  // they were laid out from.
  std::vector<const detail::ApartCopy*> changed;
  for (const detail::ApartCopy& copy : state.copies) {
    if (!copy.pristine.empty() && copy.record->revision == copy.revision &&
        std::memcmp(copy.pristine.data(), copy.bytes.data(), copy.bytes.size()) != 0)
      changed.push_back(&copy);
  }
  if (state.exported && state.exported->exports > 0) {
    try {
      for (FrameRecord* record : state.records) {
        if (auto kept = record->HandOverStorage()) state.exported->kept.push_back(std::move(kept));
      }
      for (auto& held : state.held) state.exported->kept.push_back(std::move(held));
      for (auto& copy : state.copies) state.exported->kept.push_back(std::move(copy.storage));
    } catch (...) {
      // Out of memory while copying a frame: the record keeps its storage, a kept buffer then
      // reads what the record holds later, as before buffers were counted.
    }
    state.exported.reset();  // the views still exporting hold it; the next call counts anew
  }
  try {
    for (const detail::ApartCopy* copy : changed) copy->record->Assign(copy->bytes, FrameRecord::kBuiltLayout);
  } catch (...) {
    // Out of memory copying the frame in: the record keeps its frame, without the change.
  }
  for (FrameRecord* record : state.written) record->MarkWrittenInPlace();  // written until the call ended
  state.records.clear();
  state.held.clear();
  state.heldBytes.clear();
  state.copies.clear();
  state.written.clear();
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

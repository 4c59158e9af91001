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

namespace {

// The frames laid out apart that calls may share: those a source still holds (ViewState::copies,
// ViewState::recent), looked up by record. Used on the run thread, with the interpreter lock held;
// never destroyed (a flow may go at exit).
std::vector<std::weak_ptr<detail::ApartCopy>>& SharedCopies() {
  static auto* const copies = new std::vector<std::weak_ptr<detail::ApartCopy>>;
  return *copies;
}

// Whether `copy` is of the frame `record` holds as it stands. Root fields written without a count
// (a restamp) are compared too.
bool CopyOf(const detail::ApartCopy& copy, FrameRecord& record, std::span<const uint8_t> frame) {
  if (copy.record != &record || copy.revision != record.revision || copy.frame != frame.data() ||
      copy.frameSize != frame.size())
    return false;
  if (!copy.storage) return true;
  const auto* own = flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(frame.data());
  const auto* laid = flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(copy.bytes.data());
  return own->sequence_number() == laid->sequence_number() && own->timestamp() == laid->timestamp() &&
         own->tag() == laid->tag();
}

// Whether the values of an array of `copy` differ from those of the record's table it copies (the
// record's values, which no view writes, stand for the values before the call).
bool ValuesChanged(const detail::ApartCopy& copy) {
  for (const Serialization::ArrayOrigin& origin : copy.origins) {
    const auto own = Serialization::VariantValuesOf(
        *reinterpret_cast<const Serialization::VariantArray*>(copy.bytes.data() + origin.at));
    const auto old = Serialization::VariantValuesOf(*static_cast<const Serialization::VariantArray*>(origin.from));
    const size_t bytes = own.count * own.itemSize;
    if (own.data == nullptr || old.data == nullptr || bytes != old.count * old.itemSize) continue;
    if (bytes != 0 && std::memcmp(own.data, old.data, bytes) != 0) return true;
  }
  return false;
}

std::string ReadOnlyText(size_t frameBytes) {
  return "the arrays of its frame of " + std::to_string(frameBytes) +
         " bytes are read-only: the frame lets arrays share their values or lie over its other parts, and laid "
         "out apart (each array its own values, so that a write changes that array alone) it would take more "
         "than " +
         std::to_string(Serialization::ApartLayoutLimit(frameBytes)) + " bytes";
}

// The frame `record` holds, `bytes`, laid out apart for views (into the source's spare storage
// when it has one), or refused as too large (no storage).
std::shared_ptr<detail::ApartCopy> LayOutForViews(detail::ViewState& state, FrameRecord& record,
                                                  std::span<const uint8_t> bytes) {
  auto found = std::make_shared<detail::ApartCopy>();
  found->record = &record;
  found->revision = record.revision;
  found->frame = bytes.data();
  found->frameSize = bytes.size();
  auto storage = state.spare ? std::move(state.spare) : std::make_shared<RecordBuilder>();
  if (Serialization::LayOutApart(bytes, *storage, &found->origins)) {
    found->storage = std::move(storage);
    found->bytes = {found->storage->GetBufferPointer(), found->storage->GetSize()};
    std::sort(found->origins.begin(), found->origins.end(),
              [](const Serialization::ArrayOrigin& a, const Serialization::ArrayOrigin& b) { return a.at < b.at; });
  } else {
    found->origins.clear();  // refused: remembered, so that the next call does not try again
    state.spare = std::move(storage);
  }
  return found;
}

}  // namespace

const Serialization::SignalFrame* ViewToken::ViewedFrame(const Serialization::SignalFrame* frame) const {
  if (!IsValid()) return frame;  // a conversion outside a call: no record of it is covered
  detail::ViewState& state = *state_;
  FrameRecord* record = nullptr;
  std::span<const uint8_t> bytes;
  for (FrameRecord* covered : state.records) {
    bytes = covered->GetFrameBytes();
    if (!bytes.empty() && reinterpret_cast<const uint8_t*>(frame) ==
                              reinterpret_cast<const uint8_t*>(
                                  flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(bytes.data()))) {
      record = covered;
      break;
    }
  }
  if (record == nullptr || record->ValuesApart()) return frame;
  const auto viewed = [&](const detail::ApartCopy& copy) {
    if (copy.storage) return flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(copy.bytes.data());
    if (state.readOnly.empty()) state.readOnly = ReadOnlyText(bytes.size());
    return frame;  // too large: its views are read-only
  };
  for (const auto& copy : state.copies) {
    if (CopyOf(*copy, *record, bytes)) return viewed(*copy);
  }
  auto& shared = SharedCopies();
  std::shared_ptr<detail::ApartCopy> found;
  for (size_t i = 0; i < shared.size();) {
    auto copy = shared[i].lock();
    if (!copy || !copy->shared) {
      shared[i] = std::move(shared.back());
      shared.pop_back();
      continue;
    }
    if (CopyOf(*copy, *record, bytes)) found = std::move(copy);
    ++i;
  }
  try {
    if (!found) {
      found = LayOutForViews(state, *record, bytes);
      shared.push_back(found);
    }
    state.copies.push_back(found);
  } catch (const std::bad_alloc&) {
    // Raised as MemoryError where Python reads the frame: whoever handed the views out says whose.
    state.failedLayoutBytes = bytes.size();
    throw;
  }
  return viewed(*found);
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
    if (!record->ValuesApart()) return false;  // laid out apart it would take too much (ViewedFrame)
    record->MarkWrittenInPlace();
    auto& written = state_->written;
    if (std::find(written.begin(), written.end(), record) == written.end()) written.push_back(record);
    return true;
  }
  for (const auto& copy : state_->copies) {
    if (!Inside(values, copy->bytes)) continue;
    copy->exported = true;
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
  for (const auto& copy : state_->copies) {
    if (Inside(at, copy->bytes)) return copy->bytes;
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
  for (const auto& held : state_->copies) {
    const detail::ApartCopy& copy = *held;
    if (!Inside(table, copy.bytes)) continue;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(table) - copy.bytes.data());
    const auto found = std::lower_bound(copy.origins.begin(), copy.origins.end(), at,
                                        [](const Serialization::ArrayOrigin& o, size_t place) { return o.at < place; });
    if (found == copy.origins.end() || found->at != at) return table;
    if (!copy.exported) return found->from;  // no view could have written it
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
  // Room for the storage of every record the call covers, which HandOver hands to the buffers
  // without an allocation of its own.
  exported->kept.reserve(state_->records.size());
  ++exported->exports;
  return exported;
}

ViewSource::ViewSource() : state_(std::make_shared<detail::ViewState>()) {}

void ViewSource::Cover(FrameRecord& record) {
  state_->records.push_back(&record);
  // Room for its storage, made while a failure can still be raised (HandOver may not allocate).
  if (state_->exported) state_->exported->kept.reserve(state_->records.size());
}

void ViewSource::Hold(std::shared_ptr<const void> storage) { state_->held.push_back(std::move(storage)); }

void ViewSource::Hold(std::shared_ptr<std::vector<uint8_t>> set) {
  state_->heldBytes.push_back({{set->data(), set->size()}, true, false});
  state_->held.push_back(std::move(set));
}

void ViewSource::Begin() noexcept {
  // The frames of the last call have been read by the other readers since. The storage of one that
  // nobody else holds lays out the next frame: a frame each pass, laid out into fresh memory every
  // time, would cost as much again in page faults.
  for (auto& copy : state_->recent) {
    if (copy.use_count() == 1 && copy->storage && copy->storage.use_count() == 1 &&
        (!state_->spare || state_->spare->GetSize() < copy->storage->GetSize()))
      state_->spare = std::move(copy->storage);
  }
  state_->recent.clear();
  state_->readOnly.clear();
  state_->lostWrite = false;
  state_->lostWriteBytes = 0;
  state_->lostFrameBytes = 0;
  state_->failedLayoutBytes = 0;
}

std::string ViewSource::FailedLayout() const {
  if (state_->failedLayoutBytes == 0) return {};
  return "out of memory laying its frame of " + std::to_string(state_->failedLayoutBytes) +
         " bytes out apart for the views (each array with values of its own, as the frame's layout shares them)";
}

std::string ViewSource::LostWrite() const {
  if (!state_->lostWrite) return {};
  if (state_->lostWriteBytes == 0) return "out of memory";
  return "out of memory copying the frame of " + std::to_string(state_->lostWriteBytes) +
         " bytes laid out apart that a view changed into its record";
}

std::string ViewSource::LostFrame() const {
  if (state_->lostFrameBytes == 0) return {};
  return "out of memory copying a frame of " + std::to_string(state_->lostFrameBytes) +
         " bytes into fresh storage, away from the arrays kept beyond the call (numpy.asarray or memoryview of its "
         "views), which keep the storage it was in: the frame is lost to its readers after the call";
}

void ViewSource::HandOver() noexcept {
  detail::ViewState& state = *state_;
  // Frames laid out apart whose values a view changed, for records that hold the frame they were
  // laid out from. Asked before the records' storage moves below.
  std::vector<detail::ApartCopy*> changed;
  for (const auto& copy : state.copies) {
    if (!copy->exported) continue;
    const std::span<const uint8_t> frame = copy->record->GetFrameBytes();
    const bool holds = copy->revision == copy->record->revision && frame.data() == copy->frame;
    if (holds && ValuesChanged(*copy)) {
      try {
        changed.push_back(copy.get());
      } catch (...) {
        state.lostWrite = true;
      }
    }
    copy->exported = false;  // unchanged: its values are the record's again
    if (!holds) copy->shared = false;
  }
  const bool exporting = state.exported && state.exported->exports > 0;
  if (exporting) {
    // Everything the buffers may read goes to them, and nothing is freed on the way: the call's own
    // storage and its frames laid out apart move over whole, and the records' storage takes the
    // room Export and Cover made for it.
    detail::ExportedStorage& exported = *state.exported;
    exported.held.swap(state.held);
    for (auto& copy : state.copies) copy->shared = false;  // buffers that outlive the call may write it
    exported.copies.swap(state.copies);
    for (FrameRecord* record : state.records) {
      std::shared_ptr<const void> kept;
      try {
        kept = record->HandOverStorage();
      } catch (...) {
        // No memory for the copy (the record as it was): the buffers keep the storage itself, and
        // the record's frame is lost to its readers after the call, which fails.
        state.lostFrameBytes = std::max(state.lostFrameBytes, record->GetBufferBytes().size());
        kept = record->GiveUpStorage();
      }
      if (kept) exported.kept.push_back(std::move(kept));
    }
    state.exported.reset();  // the views still exporting hold it; the next call counts anew
  }
  for (detail::ApartCopy* copy : changed) {
    copy->shared = false;
    if (!exporting) {
      copy->record->TakeApartLayout(*copy->storage);  // no copy: the layout becomes the record's frame
      if (copy->storage.use_count() == 1) state.spare = std::move(copy->storage);  // now the record's old
      continue;
    }
    try {
      copy->record->Assign(copy->bytes, FrameRecord::kBuiltLayout);  // its storage stays with the buffers
    } catch (...) {
      state.lostWrite = true;
      state.lostWriteBytes = copy->bytes.size();
    }
  }
  for (FrameRecord* record : state.written) record->MarkWrittenInPlace();  // written until the call ended
  state.records.clear();
  state.held.clear();
  state.heldBytes.clear();
  // Left for the other readers of the same frames in this pass, until this source's next call.
  state.recent.clear();
  for (auto& copy : state.copies) {
    if (copy->shared) state.recent.push_back(std::move(copy));
  }
  state.copies.clear();
  state.written.clear();
}

ViewSource::~ViewSource() {
  HandOver();
  state_->recent.clear();  // views kept by Python may hold the state: not what they no longer read
  state_->spare.reset();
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

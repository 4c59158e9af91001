#include "Core/FrameRecord.hpp"

#include <array>
#include <new>

#include "Core/BuilderRoom.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ApartLayout.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace {

// Root fields of SignalFrame by their index, and their vtable slots.
constexpr uint16_t kSequenceNumberId = 0;
constexpr uint16_t kTimestampId = 1;
constexpr uint16_t kTagId = 2;

constexpr flatbuffers::voffset_t Slot(uint16_t id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

}  // namespace

// A failed allocation (std::bad_alloc) leaves the record as it was.
void FrameRecord::Assign(std::span<const uint8_t> finishedFrame, uint8_t knownLayout) {
  // The builder fills back to front: pad first so the copied frame starts 8-aligned (its doubles
  // and nested tables stay aligned); the padding ends up behind the frame and is never read.
  const auto fill = [&](RecordBuilder& target) {
    target.PreAlign(finishedFrame.size(), 8);
    target.PushFlatBuffer(finishedFrame.data(), finishedFrame.size());
  };
  const size_t padded = (finishedFrame.size() + 7) / 8 * 8;
  if (BuilderRoom(builder) + builder.GetSize() < padded) {
    // Grown aside, so that a failed allocation leaves the last frame.
    RecordBuilder grown;
    fill(grown);
    builder.Swap(grown);
  } else {
    builder.Clear();
    fill(builder);
  }
  MarkWritten();
  // The copy is the frame where its prefix says so (else no frame: ask).
  if (knownLayout == 0 || finishedFrame.size() < 8 ||
      flatbuffers::ReadScalar<uint32_t>(finishedFrame.data()) + size_t{4} != finishedFrame.size())
    return;
  const uint8_t* data = builder.GetBufferPointer();
  factsFrame_ = data;
  factsSize_ = finishedFrame.size();
  factsRevision_ = revision;
  factsAsked_ = factsHeld_ = knownLayout;
  // Where the root fields known to be alone lie, so that the setters write there straight away (a
  // copy restamped, as a syncBuffer's).
  const auto* root = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(data);
  const auto at = [&](uint16_t id) -> uint32_t {
    const auto field = root->GetOptionalFieldOffset(Slot(id));
    if ((knownLayout & AloneBit(Slot(id))) == 0 || field == 0) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(root) + field - data);
  };
  fieldAt_[kSequenceNumberId] = at(kSequenceNumberId);
  fieldAt_[kTimestampId] = at(kTimestampId);
}

std::optional<uint8_t> FrameRecord::CheckIncoming(std::span<const uint8_t> frame, bool restamp) {
  // One walk for a frame whose timestamp is its own (what writers lay out), two for any other.
  if (restamp && Serialization::RootFieldStandsAlone(frame, Serialization::SignalFrame::VT_TIMESTAMP))
    return kTimestampAlone;
  if (Serialization::VerifySizePrefixedSignalFrame(frame)) return uint8_t{0};
  return std::nullopt;
}

void FrameRecord::MarkBuilt() {
  MarkWritten();
  builtRevision_ = revision;
}

void FrameRecord::SetDownBuiltFacts() const {
  builtRevision_ = 0;
  const uint8_t* data = builder.GetBufferPointer();
  if (!builder.IsFinished() || builder.GetSize() < 8) return;
  factsFrame_ = data;
  factsSize_ = size_t{flatbuffers::ReadScalar<uint32_t>(data)} + 4;
  factsRevision_ = revision;
  factsAsked_ = factsHeld_ = kBuiltLayout;
  fieldAt_[0] = fieldAt_[1] = 0;
}

uint8_t FrameRecord::KnownLayout() const {
  if (rawBuffer_ || !builder.IsFinished() || builder.GetSize() < 8) return 0;
  const uint8_t* data = builder.GetBufferPointer();
  const size_t framed = size_t{flatbuffers::ReadScalar<uint32_t>(data)} + 4;
  if (!FactsHold({data, framed})) return 0;
  return factsAsked_ & factsHeld_;
}

void FrameRecord::SetFacts(std::span<const uint8_t> frame, uint8_t asked, uint8_t held) {
  if (!FactsHold(frame)) fieldAt_[0] = fieldAt_[1] = 0;
  factsFrame_ = frame.data();
  factsSize_ = frame.size();
  factsRevision_ = revision;
  factsAsked_ = asked;
  factsHeld_ = held & asked;
}

void FrameRecord::MoveFacts(std::span<const uint8_t> from, std::span<const uint8_t> frame) {
  if (FactsHold(from)) {
    SetFacts(frame, factsAsked_, factsHeld_);
  } else {
    SetFacts(frame, 0, 0);
  }
}

void FrameRecord::PrepareInPlaceWrite(std::string_view writerType, uint32_t writerId) {
  if (!MakeValuesApart())
    ThrowFlowProcessError(NodeErrorPrefix(writerType, writerId) + ApartRefusal(GetFrameBytes().size()));
  MarkWrittenInPlace();
}

void FrameRecord::MarkWrittenInPlace() {
  const std::span<const uint8_t> frame = GetFrameBytes();
  if (frame.empty()) return;  // no values to write
  const bool known = FactsHold(frame);
  ++revision;
  flatbufferRevision = revision;
  if (known) factsRevision_ = revision;
}

std::string FrameRecord::ApartRefusal(size_t frameBytes) {
  return "a frame of " + std::to_string(frameBytes) +
         " bytes whose arrays share their values or lie over its other parts refused before a write in place: "
         "laid out apart it would take more than " +
         std::to_string(Serialization::ApartLayoutLimit(frameBytes)) + " bytes";
}

bool FrameRecord::ValuesApart() {
  const std::span<const uint8_t> frame = GetFrameBytes();
  if (frame.empty()) return true;
  if (FactsHold(frame) && (factsAsked_ & kValuesApart) != 0) return (factsHeld_ & kValuesApart) != 0;
  const bool apart = Serialization::ArrayValuesApart(frame);
  const uint8_t asked = FactsHold(frame) ? factsAsked_ : 0;
  const uint8_t held = FactsHold(frame) ? factsHeld_ : 0;
  SetFacts(frame, asked | kValuesApart, apart ? held | kValuesApart : held & ~kValuesApart);
  return apart;
}

bool FrameRecord::MakeValuesApart() {
  if (ValuesApart()) return true;
  // Built aside, so that a failed allocation or a refusal leaves the frame as it was.
  RecordBuilder apart;
  if (!Serialization::LayOutApart(GetFrameBytes(), apart)) return false;
  builder.Swap(apart);
  SetFacts(GetFrameBytes(), kBuiltLayout, kBuiltLayout);
  return true;
}

void FrameRecord::TakeApartLayout(RecordBuilder& apart) {
  builder.Swap(apart);
  MarkWritten();
  SetFacts(GetFrameBytes(), kBuiltLayout, kBuiltLayout);
}

void FrameRecord::AssignRaw(std::span<const uint8_t> bytes) {
  builder.Clear();
  // No padding: a raw reader takes the builder's whole content as the bytes.
  builder.PushFlatBuffer(bytes.data(), bytes.size());
  MarkWrittenRaw();
}

FrameRecord& InPlaceWorkRecord(std::span<FrameRecord> records, uint32_t parentSlot, uint32_t ownSlot) {
  FrameRecord& own = records[ownSlot];
  if (parentSlot == ownSlot) return own;
  FrameRecord& parent = records[parentSlot];
  const std::span<const uint8_t> frame = parent.GetFrameBytes();
  if (frame.empty()) {
    own.Clear();  // no frame to work on: readers of the own record find none either
  } else {
    own.Assign(frame, parent.KnownLayout());
  }
  return own;
}

std::shared_ptr<const void> FrameRecord::HandOverStorage() {
  if (!builder.IsFinished()) return nullptr;
  const std::span<const uint8_t> old = rawBuffer_ ? std::span<const uint8_t>{} : GetFrameBytes();
  // All that may fail comes first, the copy last: the storage readers point into stays the record's
  // until the fresh one holds the content.
  auto kept = std::make_shared<flatbuffers::DetachedBuffer>();
  RecordBuilder fresh;
  // Frames start 8-aligned as Assign leaves them; raw bytes stay exactly the bytes.
  if (!rawBuffer_) fresh.PreAlign(builder.GetSize(), 8);
  fresh.PushFlatBuffer(builder.GetBufferPointer(), builder.GetSize());
  *kept = builder.Release();
  builder.Swap(fresh);
  if (!old.empty()) MoveFacts(old, GetFrameBytes());
  return kept;
}

std::shared_ptr<const void> FrameRecord::GiveUpStorage() noexcept {
  if (!builder.IsFinished()) return nullptr;
  std::shared_ptr<flatbuffers::DetachedBuffer> kept;
  try {
    kept = std::make_shared<flatbuffers::DetachedBuffer>();
  } catch (const std::bad_alloc&) {
    // No holder either: the storage stays allocated for good rather than freed under its readers.
  }
  if (kept) {
    *kept = builder.Release();
  } else {
    size_t reserved = 0;
    size_t offset = 0;
    (void)builder.ReleaseRaw(reserved, offset);
  }
  builder.Clear();
  rawBuffer_ = false;
  ++revision;  // the frame is gone: what readers cached of it goes too
  flatbufferRevision = revision;
  return kept;
}

void FrameRecord::ThrowRawBufferRead(const std::string& where, size_t rawBytes) {
  ThrowFlowProcessError(where + " holds a raw buffer of " + std::to_string(rawBytes) +
                        " bytes, not a SignalFrame; only a raw-buffer reader can take it");
}

void FrameRecord::ApplyConsistencyRule() {
  if (revision != flatbufferRevision && revision == nativeRevision) {
    flatbufferRevision = nativeRevision;
    rawBuffer_ = false;  // the converter leaves a frame
    SignalFrameConverterRegistry::Get(1).toFlatbuffer(&nativeHandle, *this);
  }
}

std::span<const uint8_t> FrameRecord::GetFrameBytes() {
  ApplyConsistencyRule();
  if (rawBuffer_ || !builder.IsFinished()) return {};
  const size_t size = builder.GetSize();
  if (size < 8) return {};
  const uint8_t* data = builder.GetBufferPointer();
  // The frame is exactly prefix + 4 bytes; anything behind it is alignment padding.
  const uint64_t framed = uint64_t{flatbuffers::ReadScalar<uint32_t>(data)} + 4;
  if (framed > size) return {};
  return {data, static_cast<size_t>(framed)};
}

const Serialization::SignalFrame* FrameRecord::GetSignalFrame() {
  auto bytes = GetFrameBytes();
  if (bytes.empty()) return nullptr;
  return flatbuffers::GetSizePrefixedRoot<Serialization::SignalFrame>(bytes.data());
}

uint32_t FrameRecord::GetSequenceNumber() {
  const auto* frame = GetSignalFrame();
  return frame ? frame->sequence_number() : 0;
}

uint64_t FrameRecord::GetTimestamp() {
  const auto* frame = GetSignalFrame();
  return frame ? frame->timestamp() : 0;
}

namespace {

// The root table a stamp puts in front of a frame whose field it cannot write in place, laid out by
// hand: size, root offset, the vtable of the five fields of SignalFrame, then the table with the
// timestamp 8-aligned, the fields the old root held and the offsets into the old frame, which
// follows unchanged (8-aligned, so its fields keep their alignment). The tag is stored whatever it
// holds: a root with a tag is a frame by its bytes alone where frames and parameter sets share an
// endpoint, however the old frame's bytes behind it read (ClassifySharedMessage).
constexpr size_t kStampVtable = 8;
constexpr size_t kStampTable = 28;
constexpr size_t kStampHead = 56;
// Field ids of SignalFrame and their places in the new table.
constexpr uint16_t kStampFieldAt[5] = {12, 4, 16, 20, 24};  // sequence_number, timestamp, tag, state_changes, signals
constexpr bool kStampFieldIsOffset[5] = {false, false, false, true, true};

}  // namespace

bool FrameRecord::AskFieldStandsAlone(std::span<const uint8_t> frame, uint16_t field) {
  const uint8_t asked = FactsHold(frame) ? factsAsked_ : 0;
  const uint8_t held = FactsHold(frame) ? factsHeld_ : 0;
  const uint8_t bit = AloneBit(field);
  const bool alone = Serialization::RootFieldStandsAlone(frame, field);
  SetFacts(frame, asked | bit, alone ? held | bit : held & ~bit);
  return alone;
}

const Serialization::ParameterSet* FrameRecord::CheckedStateChanges(const std::string*& fault) {
  const std::span<const uint8_t> frame = GetFrameBytes();
  if (frame.data() != changesFrame_ || frame.size() != changesSize_ || revision != changesRevision_) {
    changesFault_ = Serialization::CheckStateChanges(GetSignalFrame(), alignedStateChanges, changesSet_);
    changesFrame_ = frame.data();
    changesSize_ = frame.size();
    changesRevision_ = revision;
  }
  fault = &changesFault_;
  return changesSet_;
}

void FrameRecord::StoreRootScalar(uint16_t id, uint64_t value, bool addAbsent) {
  const std::span<const uint8_t> old = GetFrameBytes();
  if (old.empty()) return;
  auto* root = flatbuffers::GetMutableSizePrefixedRoot<flatbuffers::Table>(const_cast<uint8_t*>(old.data()));
  const auto stored = root->GetOptionalFieldOffset(Slot(id));
  if (stored == 0 && !addAbsent) return;
  // In place only where the stored field's bytes are its own: a writer may let another field, an
  // offset or a vector share them, which the write would change too.
  if (stored != 0 && FieldStandsAlone(old, Slot(id))) {
    uint8_t* at = reinterpret_cast<uint8_t*>(root) + stored;
    if (id == kTimestampId)
      flatbuffers::WriteScalar<uint64_t>(at, value);
    else
      flatbuffers::WriteScalar<uint32_t>(at, static_cast<uint32_t>(value));
    // The next write of this field, until the frame changes, goes straight there (the facts are
    // of this frame now).
    if (id <= kTimestampId) fieldAt_[id] = static_cast<uint32_t>(at - old.data());
    return;
  }
  StoreInRootOfItsOwn(old, id, value);
}

void FrameRecord::StoreInRootOfItsOwn(std::span<const uint8_t> old, uint16_t id, uint64_t value) {
  if (old.size() > FLATBUFFERS_MAX_BUFFER_SIZE - kStampHead - 8) return;  // no frame is that large
  const auto* root = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(old.data());
  std::array<uint8_t, kStampHead> head{};
  flatbuffers::WriteScalar<uint32_t>(head.data(), static_cast<uint32_t>(kStampHead + old.size() - 4));
  flatbuffers::WriteScalar<uint32_t>(head.data() + 4, static_cast<uint32_t>(kStampTable - 4));
  uint8_t* vtable = head.data() + kStampVtable;
  flatbuffers::WriteScalar<uint16_t>(vtable, 4 + 2 * 5);
  flatbuffers::WriteScalar<uint16_t>(vtable + 2, static_cast<uint16_t>(kStampHead - kStampTable));
  uint8_t* table = head.data() + kStampTable;
  flatbuffers::WriteScalar<int32_t>(table, static_cast<int32_t>(kStampTable - kStampVtable));
  const auto* oldTable = reinterpret_cast<const uint8_t*>(root);
  for (uint16_t i = 0; i < 5; ++i) {
    const uint16_t at = kStampFieldAt[i];
    const auto field = root->GetOptionalFieldOffset(Slot(i));
    if (i == id) {
      if (i == kTimestampId)
        flatbuffers::WriteScalar<uint64_t>(table + at, value);
      else
        flatbuffers::WriteScalar<uint32_t>(table + at, static_cast<uint32_t>(value));
    } else if (field != 0 && i == kTimestampId) {
      flatbuffers::WriteScalar<uint64_t>(table + at, flatbuffers::ReadScalar<uint64_t>(oldTable + field));
    } else if (field != 0) {
      const uint32_t word = flatbuffers::ReadScalar<uint32_t>(oldTable + field);
      if (kStampFieldIsOffset[i]) {
        // Where it pointed in the old frame, seen from the field's new place.
        const size_t target = kStampHead + static_cast<size_t>(oldTable + field - old.data()) + word;
        flatbuffers::WriteScalar<uint32_t>(table + at, static_cast<uint32_t>(target - kStampTable - at));
      } else {
        flatbuffers::WriteScalar<uint32_t>(table + at, word);
      }
    } else if (i != kTagId) {
      continue;  // absent stays absent; an absent tag is stored as its default, 0
    }
    flatbuffers::WriteScalar<uint16_t>(vtable + 4 + 2 * i, at);
  }
  // The new root's fields are its own; what the old frame's arrays were, they stay.
  const uint8_t apart = KnownLayout() & kValuesApart;
  constexpr uint8_t kRootFields = kSequenceNumberAlone | kTimestampAlone | kTagAlone;
  if (BuilderRoom(builder) >= head.size()) {
    builder.PushBytes(head.data(), head.size());  // the frame is the builder's front
  } else {
    RecordBuilder grown;  // built aside, so that a failed allocation leaves the frame as it was
    grown.PreAlign(kStampHead + old.size(), 8);
    grown.PushBytes(old.data(), old.size());
    grown.PushFlatBuffer(head.data(), head.size());
    builder.Swap(grown);
  }
  SetFacts(GetFrameBytes(), kRootFields | apart, kRootFields | apart);
}

void FrameRecord::StampTimestamp(uint64_t timestamp) { StoreRootScalar(kTimestampId, timestamp, true); }

}  // namespace Quillon::Corvane

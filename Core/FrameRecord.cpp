#include "Core/FrameRecord.hpp"

#include <array>

#include "Core/BuilderRoom.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

// A failed allocation (std::bad_alloc) leaves the record as it was.
void FrameRecord::Assign(std::span<const uint8_t> finishedFrame) {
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
}

void FrameRecord::AssignWithTimestampAlone(std::span<const uint8_t> finishedFrame) {
  Assign(finishedFrame);
  const std::span<const uint8_t> copy = GetFrameBytes();
  if (copy.size() != finishedFrame.size()) return;  // not a frame after all: the setters ask
  constexpr uint8_t bit = AloneBit(Serialization::SignalFrame::VT_TIMESTAMP);
  aloneFrame_ = copy.data();
  aloneSize_ = copy.size();
  aloneRevision_ = revision;
  aloneAsked_ = bit;
  aloneFields_ = bit;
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
  const std::span<const uint8_t> frame = records[parentSlot].GetFrameBytes();
  if (frame.empty()) {
    own.Clear();  // no frame to work on: readers of the own record find none either
  } else {
    own.Assign(frame);
  }
  return own;
}

std::shared_ptr<const void> FrameRecord::HandOverStorage() {
  if (!builder.IsFinished()) return nullptr;
  auto kept = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  // Frames start 8-aligned as Assign leaves them; raw bytes stay exactly the bytes.
  if (!rawBuffer_) builder.PreAlign(kept->size(), 8);
  builder.PushFlatBuffer(kept->data(), kept->size());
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
constexpr uint16_t kSequenceNumberId = 0;
constexpr uint16_t kTimestampId = 1;
constexpr uint16_t kTagId = 2;

constexpr flatbuffers::voffset_t Slot(uint16_t id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

}  // namespace

bool FrameRecord::AskFieldStandsAlone(std::span<const uint8_t> frame, uint16_t field) {
  if (frame.data() != aloneFrame_ || frame.size() != aloneSize_ || revision != aloneRevision_) {
    aloneFrame_ = frame.data();
    aloneSize_ = frame.size();
    aloneRevision_ = revision;
    aloneAsked_ = 0;
    aloneFields_ = 0;
  }
  const uint8_t bit = AloneBit(field);
  aloneAsked_ |= bit;
  if (Serialization::RootFieldStandsAlone(frame, field)) aloneFields_ |= bit;
  return (aloneFields_ & bit) != 0;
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
  if (BuilderRoom(builder) >= head.size()) {
    builder.PushBytes(head.data(), head.size());  // the frame is the builder's front
    return;
  }
  RecordBuilder grown;  // built aside, so that a failed allocation leaves the frame as it was
  grown.PreAlign(kStampHead + old.size(), 8);
  grown.PushBytes(old.data(), old.size());
  grown.PushFlatBuffer(head.data(), head.size());
  builder.Swap(grown);
}

void FrameRecord::SetTimestamp(uint64_t timestamp) { StoreRootScalar(kTimestampId, timestamp, false); }

void FrameRecord::SetSequenceNumber(uint32_t sequenceNumber) {
  StoreRootScalar(kSequenceNumberId, sequenceNumber, false);
}

void FrameRecord::StampTimestamp(uint64_t timestamp) { StoreRootScalar(kTimestampId, timestamp, true); }

}  // namespace Quillon::Corvane

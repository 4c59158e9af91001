#include "Core/FrameRecord.hpp"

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

Serialization::SignalFrame* FrameRecord::MutableFrame() {
  auto bytes = GetFrameBytes();
  if (bytes.empty()) return nullptr;
  return flatbuffers::GetMutableSizePrefixedRoot<Serialization::SignalFrame>(const_cast<uint8_t*>(bytes.data()));
}

void FrameRecord::SetTimestamp(uint64_t timestamp) {
  if (auto* frame = MutableFrame()) frame->mutate_timestamp(timestamp);  // false when not stored
}

void FrameRecord::SetSequenceNumber(uint32_t sequenceNumber) {
  if (auto* frame = MutableFrame()) frame->mutate_sequence_number(sequenceNumber);
}

}  // namespace Quillon::Corvane

#pragma once
// One frame record per data slot: the latest finished size-prefixed SignalFrame written to the
// slot, with revision counters and the writer's last result. Slot 0 is the tick frame.
// A record may instead hold raw bytes that are no frame (a raw RF buffer, a device buffer); it
// knows so, and then shows frame readers no frame at all: such bytes can look like a size prefix
// and a root offset, and a reader following them would leave the buffer.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Serialization {
struct SignalFrame;
}

namespace Quillon::Corvane {

// A frame held in native (non-flatbuffer) form; converted on demand by converter id 1.
class NativeFrame {
 public:
  virtual ~NativeFrame() = default;
};

// Exposes whether the builder holds a finished buffer, so that a record whose writer failed
// half-way is read as empty rather than as garbage.
class RecordBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  // 1024 bytes initially, 8-byte buffer alignment, shared identical vtables (the defaults).
  RecordBuilder() : flatbuffers::FlatBufferBuilder(1024) {}
  bool IsFinished() const { return finished; }
};

class FrameRecord {
 public:
  FrameRecord() = default;
  FrameRecord(const FrameRecord&) = delete;
  FrameRecord& operator=(const FrameRecord&) = delete;
  FrameRecord(FrameRecord&&) = default;
  FrameRecord& operator=(FrameRecord&&) = default;

  // Writer protocol: Clear, build with `builder`, FinishSizePrefixed, MarkWritten.
  void Clear() {
    builder.Clear();
    rawBuffer_ = false;
  }
  void MarkWritten() {
    ++revision;
    flatbufferRevision = revision;
    rawBuffer_ = false;
  }
  // Copies a complete finished size-prefixed frame in and counts the write.
  void Assign(std::span<const uint8_t> finishedFrame);

  // Raw writer protocol: Clear, push the bytes with `builder` (PushFlatBuffer for the last, so
  // the builder counts as finished), MarkWrittenRaw. Frame readers then see no frame.
  void MarkWrittenRaw() {
    MarkWritten();
    rawBuffer_ = true;
  }
  // Copies raw bytes in and counts the write as MarkWrittenRaw does.
  void AssignRaw(std::span<const uint8_t> bytes);
  bool HoldsRawBuffer() const { return rawBuffer_; }
  // For a reader that needs a frame: a record holding raw bytes is a FlowProcessError naming the
  // reader ("<readerType> node <readerId>") and the slot.
  void RefuseRawBuffer(std::string_view readerType, uint32_t readerId, uint32_t slot) const {
    if (rawBuffer_) [[unlikely]]
      ThrowRawBufferRead(NodeErrorPrefix(readerType, readerId) + "data slot " + std::to_string(slot),
                         builder.GetSize());
  }
  [[noreturn]] static void ThrowRawBufferRead(const std::string& where, size_t rawBytes);

  // Finished frame bytes after the consistency rule; empty when no finished frame is held,
  // including when the record holds raw bytes.
  std::span<const uint8_t> GetFrameBytes();
  // The builder's whole finished content: the raw bytes of a raw record, for raw-buffer readers.
  std::span<const uint8_t> GetBufferBytes() {
    if (!builder.IsFinished()) return {};
    return {builder.GetBufferPointer(), builder.GetSize()};
  }
  const Serialization::SignalFrame* GetSignalFrame();  // null when empty or raw
  uint32_t GetSequenceNumber();                        // 0 when empty, raw or absent
  uint64_t GetTimestamp();                             // 0 when empty, raw or absent
  // Overwrites the timestamp in place when the field is stored; nothing otherwise.
  void SetTimestamp(uint64_t timestamp);
  // Same for the sequence number (the run loop stamps the tick frame with both).
  void SetSequenceNumber(uint32_t sequenceNumber);
  // Gives away the builder's storage, which keeps the bytes it holds for as long as the result
  // lives, and goes on with the same content in fresh storage: for readers that cannot let go of
  // the bytes when the record is next rewritten (buffers exported to Python). Revisions unchanged;
  // null, and nothing changed, when the builder holds no finished content.
  std::shared_ptr<const void> HandOverStorage();

  RecordBuilder builder;
  uint32_t revision = 1;
  uint32_t flatbufferRevision = 0;
  std::unique_ptr<NativeFrame> nativeHandle;
  uint32_t nativeRevision = 0;
  uint32_t lastResult = static_cast<uint32_t>(ProcessResult::Break);
  // Where the frame's state changes are read from when they lie off an 8-byte boundary
  // (Serialization::GetStateChanges of a record).
  std::vector<uint64_t> alignedStateChanges;

 private:
  void ApplyConsistencyRule();
  Serialization::SignalFrame* MutableFrame();

  bool rawBuffer_ = false;  // the last write left raw bytes, not a frame
};

// The record a node that works on its parent's frame in place rewrites: its own record, which is
// its parent's when it runs in place. Run with a record of its own, the node gets a copy of the
// parent's frame there first, so the parent's frame stays as its writer left it.
FrameRecord& InPlaceWorkRecord(std::span<FrameRecord> records, uint32_t parentSlot, uint32_t ownSlot);

using SignalFrameToFlatbuffer = void (*)(std::unique_ptr<NativeFrame>* nativeHandle, FrameRecord& record);
// Stored and handed back, never called by the host.
using SignalFrameFromFlatbuffer = void (*)(const FrameRecord& record, std::unique_ptr<NativeFrame>* nativeHandle);

struct SignalFrameConverter {
  SignalFrameToFlatbuffer toFlatbuffer = nullptr;
  SignalFrameFromFlatbuffer fromFlatbuffer = nullptr;
};

// Process-wide, sorted by id; the last registration of an id wins.
class SignalFrameConverterRegistry {
 public:
  static void Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer, SignalFrameFromFlatbuffer fromFlatbuffer);
  // Throws std::runtime_error "No SignalFrame converter for NodeImpl" for an unknown id.
  static SignalFrameConverter Get(int32_t id);
};

}  // namespace Quillon::Corvane

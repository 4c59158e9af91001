#pragma once
// One frame record per data slot: the latest finished size-prefixed SignalFrame written to the
// slot, with revision counters and the writer's last result. Slot 0 is the tick frame.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <span>

#include "Core/Corvane.hpp"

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
  void Clear() { builder.Clear(); }
  void MarkWritten() {
    ++revision;
    flatbufferRevision = revision;
  }
  // Copies a complete finished size-prefixed frame in and counts the write.
  void Assign(std::span<const uint8_t> finishedFrame);

  // Finished frame bytes after the consistency rule; empty when no finished frame is held.
  std::span<const uint8_t> GetFrameBytes();
  // The builder's whole finished content, for records that hold raw (non-frame) bytes.
  std::span<const uint8_t> GetBufferBytes() {
    if (!builder.IsFinished()) return {};
    return {builder.GetBufferPointer(), builder.GetSize()};
  }
  const Serialization::SignalFrame* GetSignalFrame();  // null when empty
  uint32_t GetSequenceNumber();                        // 0 when empty or absent
  uint64_t GetTimestamp();                             // 0 when empty or absent
  // Overwrites the timestamp in place when the field is stored; nothing otherwise.
  void SetTimestamp(uint64_t timestamp);
  // Same for the sequence number (the run loop stamps the tick frame with both).
  void SetSequenceNumber(uint32_t sequenceNumber);

  RecordBuilder builder;
  uint32_t revision = 1;
  uint32_t flatbufferRevision = 0;
  std::unique_ptr<NativeFrame> nativeHandle;
  uint32_t nativeRevision = 0;
  uint32_t lastResult = static_cast<uint32_t>(ProcessResult::Break);

 private:
  void ApplyConsistencyRule();
  Serialization::SignalFrame* MutableFrame();
};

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

#pragma once
// One frame record per data slot: the latest finished size-prefixed SignalFrame written to the
// slot, with revision counters and the writer's last result. Slot 0 is the tick frame.
// A record may instead hold raw bytes that are no frame (a raw RF buffer, a device buffer); it
// knows so, and then shows frame readers no frame at all: such bytes can look like a size prefix
// and a root offset, and a reader following them would leave the buffer.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Serialization {
struct SignalFrame;
struct ParameterSet;
}  // namespace Quillon::Serialization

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
    builtRevision_ = 0;
  }
  // MarkWritten for a frame that `builder` laid out itself, part by part, giving no data vector to
  // two arrays (no offset of one used for another), with state changes that are none or a set its
  // writer built the same way (not bytes carried over from another frame): its parts lie apart, so
  // its root fields stand alone and its arrays' and parameters' values are their own, and the
  // setters and a write in place need not look (KnownLayout). Not for bytes pushed in whole,
  // received into the builder's storage or written over in place: those are MarkWritten.
  void MarkBuilt();

  // What is known of the layout of the frame as it stands: bits of LayoutFact that hold for it,
  // from its writer (MarkBuilt), the copy it came from (Assign) or a look at it. A copy of the bytes
  // carries them to its record.
  enum LayoutFact : uint8_t {
    kSequenceNumberAlone = 1,  // Serialization::RootFieldStandsAlone of each root field
    kTimestampAlone = 2,
    kTagAlone = 4,
    kValuesApart = 8,  // Serialization::ArrayValuesApart (the nested set's parameters too)
    kBuiltLayout = 15,
  };
  uint8_t KnownLayout() const;

  // Copies a complete finished size-prefixed frame in and counts the write; `knownLayout`: the
  // LayoutFact bits known of those bytes (KnownLayout of the record they came from, or the bits a
  // check of them found), which the copy holds too.
  void Assign(std::span<const uint8_t> finishedFrame, uint8_t knownLayout = 0);
  // MarkWritten for a frame checked where it was received into the builder, with the LayoutFact
  // bits that check found (CheckIncoming).
  void MarkWritten(uint8_t knownLayout) {
    MarkWritten();
    if (knownLayout != 0) SetFacts(GetFrameBytes(), knownLayout, knownLayout);
  }
  // The check of a size-prefixed frame from outside (Serialization::VerifySizePrefixedSignalFrame)
  // with the LayoutFact bits its walk finds, for the record it is copied into (Assign, MarkWritten).
  // With `restamp` (the caller stamps the frame itself: a source injecting local time, sync mode;
  // or a reader of the record restamps its copies: RestampedByReader) the walk also tells
  // kTimestampAlone where the timestamp lies in bytes of its own, so that the stamp writes it in
  // place without a walk of its own; without it, the plain check alone, which every other received
  // frame pays (the guarded walk costs a sixth more). nullopt: refused.
  static std::optional<uint8_t> CheckIncoming(std::span<const uint8_t> frame, bool restamp);
  // Said by a reader that restamps copies of this record's frame (a syncBuffer), at every call: the
  // record's writer then checks bytes from outside with `restamp` (CheckIncoming), and the copies
  // carry what that walk found instead of each walking the frame again. Tells what to work out,
  // never what the frame holds.
  void NoteRestampingReader() { restampedByReader_ = true; }
  bool RestampedByReader() const { return restampedByReader_; }

  // Before the first write in place into the values of any array of the record's frame: makes sure
  // those values lie in bytes of their own (Serialization::ArrayValuesApart), laying the frame out
  // again apart where they do not (Serialization::LayOutApart: the same frame, each path to an
  // array, or to a parameter of the nested set, its own values), so that a write changes nothing
  // but the written array's values, and counts the write (MarkWrittenInPlace). Look up the arrays
  // after this call: a new layout moves them. Nothing for an empty or raw record. A frame that
  // would take more than Serialization::ApartLayoutLimit laid out apart is a FlowProcessError
  // naming the writing node (`writerType` node `writerId`). Known apart (KnownLayout), nothing is
  // walked.
  void PrepareInPlaceWrite(std::string_view writerType, uint32_t writerId);
  // The look and the layout of PrepareInPlaceWrite, without its refusal and without counting a
  // write: false, and the frame as it was, where it would refuse (ApartRefusal(size) gives the
  // reason).
  bool MakeValuesApart();
  // The look alone: whether the values of every path lie apart (remembered for the frame as it
  // stands, as KnownLayout tells); true for an empty or raw record, which has none.
  bool ValuesApart();
  // Counts a write into values of the frame that lie apart (after MakeValuesApart, or into a frame
  // known apart), made or about to be made by a writer in place or through a view: the revision
  // moves, so every answer a reader cached for the frame as it stood (the nested set's check here,
  // a node's own) is asked again. What is known of the layout stays: the write changes values that
  // nothing else reads, never where a part lies or what shares its bytes.
  void MarkWrittenInPlace();
  static std::string ApartRefusal(size_t frameBytes);
  // Takes the frame that `apart` holds, finished size-prefixed, in place of its own, which `apart`
  // holds afterwards: the record's frame as Serialization::LayOutApart laid it out, its values
  // changed at most (a write through views of the layout). Counts the write; no copy is made.
  void TakeApartLayout(RecordBuilder& apart);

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
  // Overwrites the timestamp when the field is stored; nothing otherwise. In place where its 8 bytes
  // are its own; where another part of the frame shares them (a writer may lay parts over one
  // another; the verifier lets it), the frame gets a root table of its own holding it, as
  // StampTimestamp puts it in front, so that every other field reads as it did.
  void SetTimestamp(uint64_t timestamp) {
    if (!WriteKnownField(1, timestamp)) StoreRootScalar(1, timestamp, false);
  }
  // Same for the sequence number (the run loop stamps the tick frame with both).
  void SetSequenceNumber(uint32_t sequenceNumber) {
    if (!WriteKnownField(0, sequenceNumber)) StoreRootScalar(0, sequenceNumber, false);
  }
  // Stores `timestamp` whether or not the frame holds the field (a writer that leaves default values
  // out stores none for 0): in place when stored in bytes of its own (Serialization::
  // RootFieldStandsAlone), otherwise the frame gets a root table of its own with the field in front
  // of its bytes, which stay as they are (56 bytes more). That root stores the tag too, 0 when the
  // frame held none, so that it reads as a frame where frames and parameter sets share an endpoint.
  // Root fields this build's schema does not know stay behind in the old root. Nothing for an empty
  // or raw record; a failed allocation leaves the record as it was. No setter counts the revision.
  void StampTimestamp(uint64_t timestamp);
  // Gives away the builder's storage, which keeps the bytes it holds for as long as the result
  // lives, and goes on with the same content in fresh storage: for readers that cannot let go of
  // the bytes when the record is next rewritten (buffers exported to Python). Revisions unchanged;
  // null, and nothing changed, when the builder holds no finished content. A failed allocation
  // (std::bad_alloc) leaves the record and its storage as they were.
  std::shared_ptr<const void> HandOverStorage();
  // What is left where HandOverStorage failed: gives away the storage itself, and the record holds
  // nothing from then on (its frame is lost; the write is counted). Should no holder for the
  // storage be had either, the result is null and the storage stays allocated for good: it is never
  // freed under the readers that point into it. Null, and nothing changed, without finished content.
  std::shared_ptr<const void> GiveUpStorage() noexcept;

  RecordBuilder builder;
  uint32_t revision = 1;
  uint32_t flatbufferRevision = 0;
  std::unique_ptr<NativeFrame> nativeHandle;
  uint32_t nativeRevision = 0;
  uint32_t lastResult = static_cast<uint32_t>(ProcessResult::Break);
  // Whether the record's writer produced its frame in this pass, as the run gate counts it: its last
  // result is Continue. Any other (Break, a node that did not run, EndOfData on every pass once its
  // data ended) leaves the frame of an earlier pass, which a node of several parents, run when any
  // of them produced, must not read again.
  bool Produced() const { return lastResult == static_cast<uint32_t>(ProcessResult::Continue); }
  // Where the frame's state changes are read from when their Double values lie off their boundary
  // (Serialization::GetStateChanges of a record).
  std::vector<uint64_t> alignedStateChanges;

  // Serialization::CheckStateChanges of the record's frame, checked once for the frame as it stands
  // (until the record is written, in place too) however many readers ask: the nested set (null when
  // none or faulty) and the fault ("" when none).
  const Serialization::ParameterSet* CheckedStateChanges(const std::string*& fault);

 private:
  void ApplyConsistencyRule();
  // Root field `id` (0 the sequence number, 1 the timestamp) set to `value`, a field the frame does
  // not store only when `addAbsent`.
  void StoreRootScalar(uint16_t id, uint64_t value, bool addAbsent);
  // Serialization::RootFieldStandsAlone for `frame`, this record's frame bytes, remembered for the
  // frame as it stands (with what its writer told, KnownLayout), so that the tick frame stamped
  // every tick is checked once: writing a field in place that stands alone changes nothing else, so
  // the answer holds until the record is written again (its revision counts) or its frame moves.
  bool FieldStandsAlone(std::span<const uint8_t> frame, uint16_t field) {
    const uint8_t bit = AloneBit(field);
    if (FactsHold(frame) && (factsAsked_ & bit) != 0) return (factsHeld_ & bit) != 0;
    return AskFieldStandsAlone(frame, field);
  }
  bool AskFieldStandsAlone(std::span<const uint8_t> frame, uint16_t field);
  // The bit of `field`, a root vtable slot, in the LayoutFact bits.
  static constexpr uint8_t AloneBit(uint16_t field) { return static_cast<uint8_t>(1u << ((field - 4) / 2)); }
  // Root field `id` written where an earlier write in place found it (fieldAt_), for the frame as
  // it stands: false, and nothing written, where none did.
  template <class T>
  bool WriteKnownField(uint16_t id, T value) {
    // The facts are of the frame as it stands while the revision (which every write, raw or native,
    // counts) and the place of the frame are theirs.
    const uint32_t at = fieldAt_[id];
    if (at == 0 || revision != factsRevision_ || !builder.IsFinished() || builder.GetBufferPointer() != factsFrame_)
      return false;
    flatbuffers::WriteScalar<T>(const_cast<uint8_t*>(factsFrame_) + at, value);
    return true;
  }
  // Whether the facts below are of `frame`, the frame as it stands (those MarkBuilt left to be set
  // down are, from here on).
  bool FactsHold(std::span<const uint8_t> frame) const {
    if (builtRevision_ == revision) SetDownBuiltFacts();
    return frame.data() == factsFrame_ && frame.size() == factsSize_ && revision == factsRevision_;
  }
  // The facts of kBuiltLayout for the frame MarkBuilt counted, which it only noted (most frames a
  // builder lays out are never asked about: setting them down on every frame cost more than the
  // questions).
  void SetDownBuiltFacts() const;
  // The facts of `frame` from now on: the bits of `asked` that were looked at, `held` those that hold.
  void SetFacts(std::span<const uint8_t> frame, uint8_t asked, uint8_t held);
  // Facts kept where the record goes on with the same frame at `frame`.
  void MoveFacts(std::span<const uint8_t> from, std::span<const uint8_t> frame);
  // The root table of its own that StoreRootScalar puts in front of `old`, the frame's bytes.
  [[gnu::noinline]] void StoreInRootOfItsOwn(std::span<const uint8_t> old, uint16_t id, uint64_t value);

  // These two and builtRevision_ fill the bytes the alignment of what follows leaves: a record
  // stays 256 bytes, so that the run loop, which steps through the records at every node, finds
  // one with a shift (at 264 bytes with multiplies: 7 % more instructions in the loop).
  bool rawBuffer_ = false;          // the last write left raw bytes, not a frame
  bool restampedByReader_ = false;  // NoteRestampingReader
  // The revision whose frame its builder laid out (MarkBuilt), its facts not set down yet.
  mutable uint32_t builtRevision_ = 0;
  // What is known of the layout of the frame at `factsFrame_`, of `factsSize_` bytes, as revision
  // `factsRevision_` left it: LayoutFact bits looked at and those that hold. Mutable: a cache of
  // answers about the bytes, set down on first use (SetDownBuiltFacts).
  mutable const uint8_t* factsFrame_ = nullptr;
  mutable size_t factsSize_ = 0;
  mutable uint32_t factsRevision_ = 0;
  mutable uint8_t factsAsked_ = 0;
  mutable uint8_t factsHeld_ = 0;
  // Where in that frame its sequence number and timestamp lie, stored alone (0: not known).
  mutable uint32_t fieldAt_[2] = {0, 0};
  // CheckedStateChanges' answer for the frame at `changesFrame_`, as revision `changesRevision_`
  // left it.
  const uint8_t* changesFrame_ = nullptr;
  size_t changesSize_ = 0;
  uint32_t changesRevision_ = 0;
  const Serialization::ParameterSet* changesSet_ = nullptr;
  std::string changesFault_;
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

// Every source that reads or writes frame records records their layout, for the plug-in loader
// (Core/PluginNotes.hpp).
CORVANE_PLUGIN_NOTE(Frames, ::Quillon::Corvane::PluginNotes::FramesFacts<::Quillon::Corvane::FrameRecord,
                                                                         ::Quillon::Corvane::SignalFrameConverter>())

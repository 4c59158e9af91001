#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "kit/OverlaidFrames.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

TEST(FrameRecord, FreshRecordState) {
  FrameRecord r;
  EXPECT_EQ(r.revision, 1u);
  EXPECT_EQ(r.flatbufferRevision, 0u);
  EXPECT_EQ(r.nativeRevision, 0u);
  EXPECT_EQ(r.lastResult, static_cast<uint32_t>(ProcessResult::Break));
  EXPECT_EQ(r.nativeHandle, nullptr);
  // Holds no finished frame: reads as empty, never as garbage, and needs no converter.
  EXPECT_TRUE(r.GetFrameBytes().empty());
  EXPECT_EQ(r.GetSignalFrame(), nullptr);
  EXPECT_EQ(r.GetSequenceNumber(), 0u);
  EXPECT_EQ(r.GetTimestamp(), 0u);
  r.SetTimestamp(5);  // no frame: nothing to change, no crash
}

// A flow's records lie side by side, and the run loop finds a node's record at every node: at a size
// that is a power of two, with a shift (at 264 bytes, a member placed where alignment left no room,
// with multiplies: 7 % more instructions in the loop).
TEST(FrameRecord, SizeIsAPowerOfTwo) { EXPECT_TRUE(std::has_single_bit(sizeof(FrameRecord))) << sizeof(FrameRecord); }

TEST(FrameRecord, UnfinishedOrClearedBuilderReadsAsEmpty) {
  FrameRecord r;
  TestKit::WriteCountingFrame(r, 3, 4, 5);
  ASSERT_NE(r.GetSignalFrame(), nullptr);
  // A writer that failed half-way: cleared and partly built, never finished.
  r.Clear();
  r.builder.CreateString("half a frame");
  EXPECT_TRUE(r.GetFrameBytes().empty());
  EXPECT_EQ(r.GetSignalFrame(), nullptr);
  EXPECT_EQ(r.GetSequenceNumber(), 0u);
}

TEST(FrameRecord, WriterProtocolCountsRevisions) {
  FrameRecord r;
  TestKit::WriteCountingFrame(r, 7, 1234, 99);
  EXPECT_EQ(r.revision, 2u);
  EXPECT_EQ(r.flatbufferRevision, r.revision);
  EXPECT_EQ(r.GetSequenceNumber(), 7u);
  EXPECT_EQ(r.GetTimestamp(), 1234u);
  EXPECT_EQ(TestKit::ReadCountingValue(r), 99);
  EXPECT_TRUE(ser::VerifySizePrefixedSignalFrame(r.GetFrameBytes()));
  TestKit::WriteCountingFrame(r, 8, 1235, 100);
  EXPECT_EQ(r.revision, 3u);
  EXPECT_EQ(r.flatbufferRevision, 3u);
}

TEST(FrameRecord, TimestampIsStampedInPlaceOnlyWhenStored) {
  FrameRecord r;
  TestKit::WriteCountingFrame(r, 1, 1000, 1);
  r.SetTimestamp(0xDEADBEEFCAFEull);
  r.SetSequenceNumber(77);
  EXPECT_EQ(r.GetTimestamp(), 0xDEADBEEFCAFEull);
  EXPECT_EQ(r.GetSequenceNumber(), 77u);

  TestKit::WriteCountingFrame(r, 1, 0, 1);  // timestamp 0 is not stored
  const auto before = std::vector<uint8_t>(r.GetFrameBytes().begin(), r.GetFrameBytes().end());
  r.SetTimestamp(555);
  const auto after = r.GetFrameBytes();
  EXPECT_EQ(before, std::vector<uint8_t>(after.begin(), after.end()));
  EXPECT_EQ(r.GetTimestamp(), 0u);
}

TEST(FrameRecord, AssignCopiesAFinishedFrameAligned) {
  FrameRecord source;
  TestKit::WriteCountingFrame(source, 11, 22, 33);
  const auto bytes = source.GetFrameBytes();
  for (size_t pad : {0, 1, 3, 5}) {
    FrameRecord r;
    r.builder.PreAlign(pad, 1);  // leftovers of an earlier frame must not matter
    r.builder.PushBytes(reinterpret_cast<const uint8_t*>("xxxxx"), pad);
    r.Assign(bytes);
    EXPECT_EQ(r.revision, 2u);
    EXPECT_EQ(r.flatbufferRevision, 2u);
    const auto copy = r.GetFrameBytes();
    ASSERT_EQ(copy.size(), bytes.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % 8, 0u);
    EXPECT_EQ(TestKit::ReadCountingValue(r), 33);
  }
  // A frame whose length is not a multiple of 8 keeps its exact bytes too.
  std::vector<uint8_t> odd(bytes.begin(), bytes.end());
  odd.push_back(0);
  odd.push_back(0);
  const uint32_t p = static_cast<uint32_t>(odd.size() - 4);
  std::memcpy(odd.data(), &p, 4);
  FrameRecord r;
  r.Assign(odd);
  EXPECT_EQ(r.GetFrameBytes().size(), odd.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.GetFrameBytes().data()) % 8, 0u);
}

namespace {
int g_firstCalls = 0;
int g_secondCalls = 0;
struct FakeNative : NativeFrame {
  int32_t value = 0;
};
void ConvertFirst(std::unique_ptr<NativeFrame>*, FrameRecord&) { ++g_firstCalls; }
void ConvertSecond(std::unique_ptr<NativeFrame>* handle, FrameRecord& record) {
  ++g_secondCalls;
  auto* native = static_cast<FakeNative*>(handle->get());
  TestKit::WriteCountingFrame(record, 1, 2, native->value);
  // Writing the flatbuffer form is not a new revision of the frame.
  record.revision = record.nativeRevision;
  record.flatbufferRevision = record.nativeRevision;
}
}  // namespace

TEST(ConverterRegistry, LastRegistrationWinsAndUnknownIdFails) {
  SignalFrameConverterRegistry::Register(1, ConvertFirst, nullptr);
  SignalFrameConverterRegistry::Register(1, ConvertSecond, nullptr);
  SignalFrameConverterRegistry::Register(-4, ConvertFirst, nullptr);
  EXPECT_EQ(SignalFrameConverterRegistry::Get(1).toFlatbuffer, &ConvertSecond);
  EXPECT_EQ(SignalFrameConverterRegistry::Get(-4).toFlatbuffer, &ConvertFirst);
  try {
    SignalFrameConverterRegistry::Get(2);
    FAIL() << "expected a runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No SignalFrame converter for NodeImpl");
  }

  // A record whose current form is native is converted once, through id 1, before reading.
  FrameRecord r;
  auto native = std::make_unique<FakeNative>();
  native->value = 4242;
  r.nativeHandle = std::move(native);
  r.revision = 5;
  r.nativeRevision = 5;
  EXPECT_EQ(TestKit::ReadCountingValue(r), 4242);
  EXPECT_EQ(TestKit::ReadCountingValue(r), 4242);
  EXPECT_EQ(g_secondCalls, 1);
  EXPECT_EQ(g_firstCalls, 0);
}

namespace {

// A frame with the root fields `present` names stored (bit 0 sequence number, 2 tag, 3 state
// changes, 4 signals; no timestamp), `floats` values in its one array, size-prefixed.
std::vector<uint8_t> FrameWithout(unsigned present, size_t floats) {
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes;
  if (present & 8) {
    flatbuffers::FlatBufferBuilder set;
    const auto value = ser::CreateVariantArray(set, ser::VariantType::Double, 0, 0, 0, 0, 0,
                                               set.CreateVector(std::vector<double>{0.5, -2.0e300}));
    const auto parameter = ser::CreateParameter(set, 3, value);
    const auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
    set.FinishSizePrefixed(ser::CreateParameterSet(set, set.CreateVector(&section, 1), 4));
    changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
  }
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::Signal>>> signals;
  if (present & 16) {
    std::vector<float> values(floats);
    for (size_t i = 0; i < floats; ++i) values[i] = 0.25f * static_cast<float>(i);
    const auto array = ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(values));
    const auto arrays = b.CreateVector(std::vector{ser::CreateSignalArray(b, 7, array)});
    signals = b.CreateVector(std::vector{ser::CreateSignal(b, 6, arrays, b.CreateVector<uint8_t>({1, 2}))});
  }
  ser::SignalFrameBuilder frame(b);
  if (present & 1) frame.add_sequence_number(41);
  if (present & 4) frame.add_tag(0xFFFFFFFF);
  if (present & 8) frame.add_state_changes(changes);
  if (present & 16) frame.add_signals(signals);
  b.FinishSizePrefixed(frame.Finish());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The object form of a frame, packed again without its timestamp.
using TestKit::ObjectBytes;

}  // namespace

TEST(StampTimestamp, AddsTheFieldToAFrameWithoutOne) {
  // Every combination of the other root fields; small frames (room in front) and large ones (the
  // record grows).
  for (const size_t floats : {size_t{1}, size_t{4000}}) {
    for (unsigned present = 0; present < 32; ++present) {
      if (present & 2) continue;  // bit 1 is the timestamp, never stored here
      SCOPED_TRACE(std::to_string(present) + " " + std::to_string(floats));
      const auto given = FrameWithout(present, floats);
      FrameRecord r;
      r.Assign(given);
      const uint32_t revision = r.revision;
      ser::StampTimestamp(r, 0xFEDCBA9876543210ull);
      const auto held = r.GetFrameBytes();
      ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(held.data()) % 8, 0u);
      EXPECT_EQ(held.size(), given.size() + 56);
      EXPECT_EQ(r.revision, revision);
      const ser::SignalFrame* frame = r.GetSignalFrame();
      EXPECT_EQ(frame->timestamp(), 0xFEDCBA9876543210ull);
      const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
      EXPECT_EQ(ObjectBytes(*frame), ObjectBytes(*original));
      // Absent fields stay absent, but for the tag: stored, 0 when the frame held none.
      const auto& table = *reinterpret_cast<const flatbuffers::Table*>(frame);
      EXPECT_EQ(table.GetOptionalFieldOffset(ser::SignalFrame::VT_SEQUENCE_NUMBER) != 0, (present & 1) != 0);
      EXPECT_NE(table.GetOptionalFieldOffset(ser::SignalFrame::VT_TAG), 0);
      EXPECT_EQ(frame->tag(), original->tag());
      EXPECT_EQ(frame->state_changes() != nullptr, (present & 8) != 0);
      EXPECT_EQ(frame->signals() != nullptr, (present & 16) != 0);
      if (present & 8) {
        const ser::ParameterSet* set = ser::GetStateChanges(frame);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->array()->Get(0)->parameters()->Get(0)->values()->data_double()->Get(1), -2.0e300);
      }
      // Stamped again: now in place.
      ser::StampTimestamp(r, 7);
      EXPECT_EQ(r.GetFrameBytes().size(), given.size() + 56);
      EXPECT_EQ(r.GetTimestamp(), 7u);
    }
  }
}

TEST(StampTimestamp, LeavesAnEmptyOrRawRecordAlone) {
  FrameRecord empty;
  ser::StampTimestamp(empty, 5);
  EXPECT_TRUE(empty.GetFrameBytes().empty());
  FrameRecord raw;
  const std::vector<uint8_t> bytes{8, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  raw.AssignRaw(bytes);
  ser::StampTimestamp(raw, 5);
  const auto held = raw.GetBufferBytes();
  EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), bytes);
}

TEST(StampTimestamp, ATimestampWhoseBytesHoldAnOffsetIsStampedInARootOfItsOwn) {
  // The timestamp field is made to cover the signals' offset (a writer may let fields share bytes;
  // the verifier passes it): written in place, the stamp would send the offset out of the frame.
  auto bytes = FrameWithout(16 | 1, 3);
  std::vector<uint64_t> storage(bytes.size() / 8 + 1);
  auto* frame = reinterpret_cast<uint8_t*>(storage.data());
  std::copy(bytes.begin(), bytes.end(), frame);
  const uint8_t* table = frame + 4 + flatbuffers::ReadScalar<uint32_t>(frame + 4);
  uint8_t* vtable = const_cast<uint8_t*>(table - flatbuffers::ReadScalar<int32_t>(table));
  const uint16_t signalsAt = flatbuffers::ReadScalar<uint16_t>(vtable + ser::SignalFrame::VT_SIGNALS);
  const size_t signalsPlace = static_cast<size_t>(table - frame) + signalsAt;
  // 8-aligned bytes that hold the offset.
  const auto timestampAt = static_cast<uint16_t>(signalsAt - signalsPlace % 8);
  ASSERT_GE(flatbuffers::ReadScalar<uint16_t>(vtable + 2), timestampAt + 8);
  flatbuffers::WriteScalar<uint16_t>(vtable + ser::SignalFrame::VT_TIMESTAMP, timestampAt);
  const std::span<const uint8_t> shared(frame, bytes.size());
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(shared));
  FrameRecord r;
  r.Assign(shared);
  ser::StampTimestamp(r, 0xFFFFFFFFFFFFFFFFull);
  const auto held = r.GetFrameBytes();
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
  EXPECT_EQ(held.size(), shared.size() + 56);
  EXPECT_EQ(r.GetTimestamp(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ObjectBytes(*r.GetSignalFrame()), ObjectBytes(*flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame)));
}

// A writer may lay fields over one another (the verifier lets it): where anything else the frame's
// readers read shares the stored timestamp's bytes, writing the stamp there would change it too, so
// the stamp takes a root of its own; only a timestamp in bytes of its own is written in place.
TEST(StampTimestamp, InPlaceOnlyWhereTheTimestampsBytesAreItsOwn) {
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> given = c.Bytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(given));
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    if (!TestKit::StoresField(*original, ser::SignalFrame::VT_TIMESTAMP)) continue;
    ASSERT_NE(original->timestamp(), 0u);
    EXPECT_EQ(ser::RootFieldStandsAlone(given, ser::SignalFrame::VT_TIMESTAMP), c.timestampAlone);
    FrameRecord r;
    r.Assign(given);
    ser::StampTimestamp(r, 0x0123456789ABCDEFull);
    const auto held = r.GetFrameBytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
    EXPECT_EQ(held.size(), given.size() + (c.timestampAlone ? 0 : 56));
    EXPECT_EQ(r.GetTimestamp(), 0x0123456789ABCDEFull);
    EXPECT_EQ(r.GetSignalFrame()->sequence_number(), original->sequence_number());
    EXPECT_EQ(r.GetSignalFrame()->tag(), original->tag());
    EXPECT_EQ(ObjectBytes(*r.GetSignalFrame()), ObjectBytes(*original));
  }
}

// The record's own setters (the run loop's tick stamp, a fileSource in sync mode, a syncBuffer)
// hold to the same rule for a stored timestamp or sequence number: in place where its bytes are
// its own, otherwise in a root of its own, and every other field reads as it did. A field the
// frame does not store stays absent, the frame as it was.
TEST(FrameRecord, SettersChangeTheStoredFieldAndNothingElse) {
  using TestKit::OverlaidFrame;
  struct Setter {
    const char* name;
    flatbuffers::voffset_t field;
    bool OverlaidFrame::*alone;
    TestKit::Leave leave;
  };
  const Setter setters[] = {
      {"SetTimestamp", ser::SignalFrame::VT_TIMESTAMP, &OverlaidFrame::timestampAlone, TestKit::Leave::Timestamp},
      {"SetSequenceNumber", ser::SignalFrame::VT_SEQUENCE_NUMBER, &OverlaidFrame::sequenceAlone,
       TestKit::Leave::SequenceNumber},
  };
  constexpr uint64_t kTimestamp = 0x0123456789ABCDEFull;
  constexpr uint32_t kSequence = 0x5EC0u;
  for (const Setter& setter : setters) {
    for (const OverlaidFrame& c : TestKit::OverlaidFrames()) {
      SCOPED_TRACE(std::string(setter.name) + ": " + c.what);
      const std::vector<uint8_t> given = c.Bytes();
      ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(given));
      const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
      const bool stored = TestKit::StoresField(*original, setter.field);
      EXPECT_EQ(ser::RootFieldStandsAlone(given, setter.field), c.*setter.alone);
      FrameRecord r;
      r.Assign(given);
      const uint32_t revision = r.revision;
      if (setter.field == ser::SignalFrame::VT_TIMESTAMP)
        r.SetTimestamp(kTimestamp);
      else
        r.SetSequenceNumber(kSequence);
      EXPECT_EQ(r.revision, revision);
      const auto held = r.GetFrameBytes();
      ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
      if (!stored) {
        EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), given);
        continue;
      }
      EXPECT_EQ(held.size(), given.size() + (c.*setter.alone ? 0 : 56));
      const ser::SignalFrame* frame = r.GetSignalFrame();
      if (setter.field == ser::SignalFrame::VT_TIMESTAMP) {
        EXPECT_EQ(frame->timestamp(), kTimestamp);
        EXPECT_EQ(frame->sequence_number(), original->sequence_number());
      } else {
        EXPECT_EQ(frame->sequence_number(), kSequence);
        EXPECT_EQ(frame->timestamp(), original->timestamp());
        EXPECT_EQ(TestKit::StoresField(*frame, ser::SignalFrame::VT_TIMESTAMP),
                  TestKit::StoresField(*original, ser::SignalFrame::VT_TIMESTAMP));
      }
      EXPECT_EQ(frame->tag(), original->tag());
      EXPECT_EQ(TestKit::ObjectBytes(*frame, setter.leave), TestKit::ObjectBytes(*original, setter.leave));
      // Set again: now in bytes of its own, in place.
      const size_t size = held.size();
      if (setter.field == ser::SignalFrame::VT_TIMESTAMP) {
        r.SetTimestamp(kTimestamp + 1);
        EXPECT_EQ(r.GetTimestamp(), kTimestamp + 1);
      } else {
        r.SetSequenceNumber(kSequence + 1);
        EXPECT_EQ(r.GetSequenceNumber(), kSequence + 1);
      }
      EXPECT_EQ(r.GetFrameBytes().size(), size);
      EXPECT_EQ(TestKit::ObjectBytes(*r.GetSignalFrame(), setter.leave), TestKit::ObjectBytes(*original, setter.leave));
    }
  }
}

// Whether a field's bytes are its own is remembered for the frame as it stands (the tick frame is
// stamped every tick), also where the frame was assigned with that answer (a file source's sync
// replay): a frame written over it, even of the same size in the same place, is asked again.
TEST(FrameRecord, SettersAskAgainForAFrameWrittenOverTheLast) {
  const auto& frames = TestKit::OverlaidFrames();
  const std::vector<uint8_t> own = frames[0].Bytes(), shared = frames[1].Bytes();
  ASSERT_TRUE(frames[0].timestampAlone);
  ASSERT_FALSE(frames[1].timestampAlone);
  ASSERT_EQ(own.size(), shared.size());
  ASSERT_TRUE(ser::RootFieldStandsAlone(own, ser::SignalFrame::VT_TIMESTAMP));
  for (const bool knownAlone : {false, true}) {
    SCOPED_TRACE(knownAlone ? "Assign, the timestamp known alone" : "Assign");
    FrameRecord r;
    r.Assign(own, knownAlone ? FrameRecord::kTimestampAlone : 0);
    r.SetTimestamp(11);
    r.SetTimestamp(12);
    EXPECT_EQ(r.GetTimestamp(), 12u);
    EXPECT_EQ(r.GetSequenceNumber(), 9u);
    EXPECT_EQ(r.GetFrameBytes().size(), own.size());  // in place
    const uint8_t* at = r.GetFrameBytes().data();
    r.Assign(shared);
    ASSERT_EQ(r.GetFrameBytes().data(), at);
    r.SetTimestamp(13);
    EXPECT_EQ(r.GetTimestamp(), 13u);
    EXPECT_EQ(r.GetSequenceNumber(), 7u);
    EXPECT_EQ(r.GetFrameBytes().size(), shared.size() + 56);
  }
}

// A frame's nested set is checked once for the frame as it stands, however many readers ask, and
// again once the record's frame is written or replaced.
TEST(FrameRecord, AFramesStateChangesAreCheckedOncePerFrame) {
  const auto frameWithSection = [](uint32_t section) {
    flatbuffers::FlatBufferBuilder set;
    const auto sections = set.CreateVector(
        std::vector<flatbuffers::Offset<ser::ParameterSection>>{ser::CreateParameterSection(set, section)});
    set.FinishSizePrefixed(ser::CreateParameterSet(set, sections));
    flatbuffers::FlatBufferBuilder b;
    const auto changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes));
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  };
  FrameRecord record;
  record.Assign(frameWithSection(3));
  const std::string* fault = nullptr;
  const ser::ParameterSet* first = record.CheckedStateChanges(fault);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*fault, "");
  EXPECT_EQ(record.CheckedStateChanges(fault), first);
  EXPECT_EQ(ser::GetStateChanges(record), first);
  // The set's size prefix broken behind the record's back: readers of the frame as it stands get
  // the answer of its one check; once the write is counted, the set is checked again and refused.
  auto* changes = const_cast<uint8_t*>(record.GetSignalFrame()->state_changes()->data());
  flatbuffers::WriteScalar<uint32_t>(changes, 0xFFFFu);
  EXPECT_EQ(record.CheckedStateChanges(fault), first);
  EXPECT_EQ(ser::GetStateChanges(record), first);
  record.MarkWritten();
  EXPECT_EQ(record.CheckedStateChanges(fault), nullptr);
  EXPECT_NE(*fault, "");
  record.Assign(frameWithSection(4));
  const ser::ParameterSet* second = record.CheckedStateChanges(fault);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->array()->Get(0)->name(), 4u);
}

// What a record knows of its frame's layout: everything where its builder laid the frame out, what
// the source knew where the frame was copied in, nothing after a write it was not told about; a
// stamp in a root of its own makes the root's fields the record's own.
TEST(FrameRecord, ARecordKnowsTheLayoutItsWriterOrItsSourceTold) {
  FrameRecord built;
  built.Clear();
  built.builder.FinishSizePrefixed(ser::CreateSignalFrame(built.builder, 1, 2, 3));
  built.MarkBuilt();
  EXPECT_EQ(built.KnownLayout(), FrameRecord::kBuiltLayout);
  FrameRecord copy;
  copy.Assign(built.GetFrameBytes(), built.KnownLayout());
  EXPECT_EQ(copy.KnownLayout(), FrameRecord::kBuiltLayout);
  copy.SetTimestamp(9);
  EXPECT_EQ(copy.GetTimestamp(), 9u);
  EXPECT_EQ(copy.KnownLayout(), FrameRecord::kBuiltLayout);
  copy.MarkWritten();
  EXPECT_EQ(copy.KnownLayout(), 0);
  copy.Assign(built.GetFrameBytes());
  EXPECT_EQ(copy.KnownLayout(), 0);
  FrameRecord stamped;
  stamped.Assign(TestKit::OverlaidFrames()[1].Bytes());
  stamped.StampTimestamp(77);
  EXPECT_EQ(stamped.GetTimestamp(), 77u);
  constexpr uint8_t kRootFields =
      FrameRecord::kSequenceNumberAlone | FrameRecord::kTimestampAlone | FrameRecord::kTagAlone;
  EXPECT_EQ(stamped.KnownLayout(), kRootFields);
}

// The check of a frame from outside tells its copy whether the timestamp is its own, so that a
// restamp after it (a syncBuffer, a source injecting local time) need not walk the frame again; a
// frame received in place is told the same. The restamp gives what it gives without that answer.
TEST(FrameRecord, TheCheckOfAFrameFromOutsideTellsItsCopyWhetherTheTimestampIsItsOwn) {
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> given = c.Bytes();
    const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(given, true);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(*facts, c.timestampAlone ? FrameRecord::kTimestampAlone : 0);
    EXPECT_EQ(FrameRecord::CheckIncoming(given, false), std::optional<uint8_t>(0));  // the plain check alone
    FrameRecord told, asked, inPlace;
    told.Assign(given, *facts);
    asked.Assign(given);
    EXPECT_EQ(told.KnownLayout(), *facts);
    inPlace.Clear();
    inPlace.builder.PreAlign(given.size(), 8);
    inPlace.builder.PushFlatBuffer(given.data(), given.size());
    inPlace.MarkWritten(*facts);
    EXPECT_EQ(inPlace.KnownLayout(), *facts);
    for (FrameRecord* r : {&told, &asked, &inPlace}) r->SetTimestamp(4242);
    EXPECT_EQ(told.GetFrameBytes().size(), asked.GetFrameBytes().size());
    EXPECT_TRUE(std::ranges::equal(told.GetFrameBytes(), asked.GetFrameBytes()));
    EXPECT_TRUE(std::ranges::equal(inPlace.GetFrameBytes(), asked.GetFrameBytes()));
  }
  std::vector<uint8_t> broken = TestKit::OverlaidFrames()[0].Bytes();
  flatbuffers::WriteScalar<uint32_t>(broken.data() + 4, 0x7FFFFFF0u);  // root offset outside
  for (const bool restamp : {true, false}) {
    EXPECT_FALSE(FrameRecord::CheckIncoming(broken, restamp).has_value());
    EXPECT_FALSE(FrameRecord::CheckIncoming(std::vector<uint8_t>(3, 0), restamp).has_value());
  }
}

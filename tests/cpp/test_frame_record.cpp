#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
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

// The object form of a frame, packed again: equal for frames that hold the same values.
std::vector<uint8_t> Repacked(const ser::SignalFrame& frame) {
  const std::unique_ptr<ser::SignalFrameT> unpacked(frame.UnPack());
  unpacked->timestamp = 0;
  flatbuffers::FlatBufferBuilder b;
  b.Finish(ser::SignalFrame::Pack(b, unpacked.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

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
      EXPECT_EQ(Repacked(*frame), Repacked(*original));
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
  EXPECT_EQ(Repacked(*r.GetSignalFrame()), Repacked(*flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame)));
}

namespace {

// One little-endian word of a frame laid out by hand: `bytes` bytes of `value` at `at`.
struct Word {
  size_t at;
  size_t bytes;
  int64_t value;
};

}  // namespace

// A writer may lay fields over one another (the verifier lets it): where anything else the frame's
// readers read shares the stored timestamp's bytes, writing the stamp there would change it too, so
// the stamp takes a root of its own; only a timestamp in bytes of its own is written in place.
TEST(StampTimestamp, InPlaceOnlyWhereTheTimestampsBytesAreItsOwn) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<Word> words;  // after the size prefix: root offset, vtable (its size, the table's
                              // size, field offsets), table (offset to the vtable, fields)
    bool inPlace;
  };
  const std::vector<Case> cases{
      {"bytes of its own",
       32,
       {{4, 4, 12}, {8, 2, 8}, {10, 2, 16}, {12, 2, 4}, {14, 2, 8}, {16, 4, 8}, {20, 4, 9}, {24, 4, 5}},
       true},
      // Sequence number 7 in the timestamp's low half.
      {"the sequence number's",
       32,
       {{4, 4, 12}, {8, 2, 8}, {10, 2, 16}, {12, 2, 8}, {14, 2, 8}, {16, 4, 8}, {24, 4, 7}},
       false},
      // The tag in the timestamp's high half.
      {"the tag's",
       40,
       {{4, 4, 20},
        {8, 2, 10},
        {10, 2, 16},
        {12, 2, 4},
        {14, 2, 8},
        {16, 2, 12},
        {24, 4, 16},
        {28, 4, 41},
        {36, 4, 0xABCD}},
       false},
      // The vtable behind the table, the timestamp on it.
      {"the root's vtable",
       24,
       {{4, 4, 4}, {8, 4, -8}, {12, 4, 5}, {16, 2, 8}, {18, 2, 8}, {20, 2, 4}, {22, 2, 8}},
       false},
      // A byte vector of state changes whose length is the timestamp's high half.
      {"the state changes' length",
       40,
       {{4, 4, 4},
        {8, 4, -20},
        {12, 4, 8},
        {20, 4, 4},
        {24, 4, 0x04030201},
        {28, 2, 12},
        {30, 2, 16},
        {34, 2, 8},
        {38, 2, 4}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> storage(c.size / 8 + 1);  // 8-aligned, as a record holds a frame
    auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
    flatbuffers::WriteScalar<uint32_t>(bytes, static_cast<uint32_t>(c.size - 4));
    for (const Word& word : c.words) std::memcpy(bytes + word.at, &word.value, word.bytes);
    const std::span<const uint8_t> given(bytes, c.size);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(given));
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    ASSERT_NE(original->timestamp(), 0u);
    EXPECT_EQ(ser::TimestampStandsAlone(given), c.inPlace);
    FrameRecord r;
    r.Assign(given);
    ser::StampTimestamp(r, 0x0123456789ABCDEFull);
    const auto held = r.GetFrameBytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
    EXPECT_EQ(held.size(), given.size() + (c.inPlace ? 0 : 56));
    EXPECT_EQ(r.GetTimestamp(), 0x0123456789ABCDEFull);
    EXPECT_EQ(r.GetSignalFrame()->sequence_number(), original->sequence_number());
    EXPECT_EQ(r.GetSignalFrame()->tag(), original->tag());
    EXPECT_EQ(Repacked(*r.GetSignalFrame()), Repacked(*original));
  }
}

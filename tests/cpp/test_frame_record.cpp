#include <gtest/gtest.h>

#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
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

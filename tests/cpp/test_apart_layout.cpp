// A write in place into an array's values changes nothing else of the frame: a frame whose arrays'
// values share bytes with another part, or with each other, is laid out again apart first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ApartLayout.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/Serialization/VariantData.hpp"
#include "fuzz/CraftedFrames.hpp"
#include "fuzz/RelayoutFrames.hpp"
#include "kit/OverlaidFrames.hpp"
#include "kit/SharedValueFrames.hpp"

namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;
using Quillon::Corvane::FrameRecord;
namespace TestKit = Quillon::Corvane::TestKit;

namespace {

constexpr uint32_t kSignal = 5, kWritten = 1, kTwin = 2, kOther = 3;

// `count` offsets of one signal without arrays (semantic 1, in front of kSignal): a vector of signals
// that a look at the values walks past size / 4 steps from about a hundred on, before the signal
// behind them.
std::vector<fb::Offset<ser::Signal>> LeadingSignals(fb::FlatBufferBuilder& b, size_t count) {
  if (count == 0) return {};
  return std::vector<fb::Offset<ser::Signal>>(count, ser::CreateSignal(b, 1));
}

// One signal: the written array (Float [2, 4]), an Int32 array written before it and its twin (the
// same values) written after it, so that the twin's table lies in front of the written array's
// values, behind `more` Int32 arrays, and behind `leading` LeadingSignals; the frame's state changes
// hold one section. `values` are the written array's.
std::vector<uint8_t> ThreeArrays(const std::vector<float>& values, size_t more, size_t leading) {
  fb::FlatBufferBuilder b;
  fb::FlatBufferBuilder set;
  set.FinishSizePrefixed(ser::CreateParameterSet(
      set, set.CreateVector(std::vector<fb::Offset<ser::ParameterSection>>{ser::CreateParameterSection(set, 3)})));
  const auto changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
  const uint16_t shape[] = {2, 4};
  const int32_t ints[] = {-1, 2, -3};
  const auto other = ser::CreateSignalArray(
      b, kOther, ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(ints, 3)));
  const auto written = ser::CreateSignalArray(
      b, kWritten,
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape, 2), 0, 0, 0, b.CreateVector(values)));
  const auto twin = ser::CreateSignalArray(
      b, kTwin,
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape, 2), 0, 0, 0, b.CreateVector(values)));
  std::vector<fb::Offset<ser::SignalArray>> all;
  for (size_t i = 0; i < more; ++i) {
    const int32_t value[] = {static_cast<int32_t>(i)};
    all.push_back(
        ser::CreateSignalArray(b, static_cast<uint32_t>(kOther + 1 + i),
                               ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(value, 1))));
  }
  all.insert(all.end(), {other, written, twin});
  const auto arrays = b.CreateVector(all);
  std::vector<fb::Offset<ser::Signal>> signals = LeadingSignals(b, leading);
  signals.push_back(ser::CreateSignal(b, kSignal, arrays));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 9, 1234, 0, changes, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

const ser::VariantArray* Array(std::span<const uint8_t> frame, uint32_t semantic) {
  return ser::FindSignalArray(fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data()), kSignal, semantic);
}
size_t At(std::span<const uint8_t> frame, const void* part) {
  return static_cast<size_t>(static_cast<const uint8_t*>(part) - frame.data());
}

// The same logical frame in three layouts: apart; the written array's vtable read from its first
// values (which hold the vtable's bytes); the twin's data field on the written array's vector.
struct Layouts {
  std::vector<uint8_t> apart, vtableInValues, sharedVector;
};

Layouts MakeLayouts(size_t more = 0, size_t leading = 0) {
  std::vector<float> values{0.5f, -1.5f, 2.5f, 3.0f, -4.0f, 5.5f, 6.0f, -7.5f};
  const std::vector<uint8_t> first = ThreeArrays(values, more, leading);
  const auto* table = reinterpret_cast<const uint8_t*>(Array(first, kWritten));
  const uint8_t* vtable = table - fb::ReadScalar<int32_t>(table);
  const uint16_t vtableBytes = fb::ReadScalar<uint16_t>(vtable);
  EXPECT_LE(vtableBytes, values.size() * sizeof(float));
  std::memcpy(values.data(), vtable, vtableBytes);
  Layouts layouts;
  layouts.apart = ThreeArrays(values, more, leading);
  const std::span<const uint8_t> apart = layouts.apart;
  const size_t tableAt = At(apart, Array(apart, kWritten));
  const size_t valuesAt = At(apart, Array(apart, kWritten)->data_float()->data());
  layouts.vtableInValues = layouts.apart;
  fb::WriteScalar<int32_t>(layouts.vtableInValues.data() + tableAt,
                           static_cast<int32_t>(tableAt) - static_cast<int32_t>(valuesAt));
  layouts.sharedVector = layouts.apart;
  const auto* twin = reinterpret_cast<const fb::Table*>(Array(apart, kTwin));
  const size_t fieldAt = At(
      apart, reinterpret_cast<const uint8_t*>(twin) + twin->GetOptionalFieldOffset(ser::VariantArray::VT_DATA_FLOAT));
  const size_t vectorAt = valuesAt - 4;
  EXPECT_GT(vectorAt, fieldAt);
  fb::WriteScalar<uint32_t>(layouts.sharedVector.data() + fieldAt, static_cast<uint32_t>(vectorAt - fieldAt));
  return layouts;
}

// The frame's object form packed again: equal for the same logical frame in any layout.
std::vector<uint8_t> Logical(std::span<const uint8_t> frame) {
  const std::unique_ptr<ser::SignalFrameT> unpacked(fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->UnPack());
  fb::FlatBufferBuilder b;
  b.Finish(ser::SignalFrame::Pack(b, unpacked.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

// With a few arrays, with more than the few whose values the look keeps in place, and behind parts
// that many offsets lead to (each visited once).
TEST(ApartLayout, ArrayValuesApartTellsWhereAWriteWouldReachAnotherPart) {
  for (const auto& [more, leading] : {std::pair<size_t, size_t>{0, 0}, {12, 0}, {0, 300}}) {
    SCOPED_TRACE(std::to_string(more) + " more arrays, " + std::to_string(leading) + " leading signals");
    const Layouts layouts = MakeLayouts(more, leading);
    for (const auto* frame : {&layouts.apart, &layouts.vtableInValues, &layouts.sharedVector}) {
      ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(*frame));
      EXPECT_EQ(Logical(*frame), Logical(layouts.apart));
    }
    EXPECT_TRUE(ser::ArrayValuesApart(layouts.apart));
    EXPECT_FALSE(ser::ArrayValuesApart(layouts.vtableInValues));
    EXPECT_FALSE(ser::ArrayValuesApart(layouts.sharedVector));
    // A table that two offsets lead to holds two arrays on the same values: a write into one would
    // change the other.
    fb::FlatBufferBuilder b;
    const float one[] = {1.0f};
    const auto shared = ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(one, 1));
    std::vector<fb::Offset<ser::SignalArray>> all{ser::CreateSignalArray(b, 1, shared)};
    for (size_t i = 0; i < more; ++i) {
      const float value[] = {static_cast<float>(i)};
      all.push_back(ser::CreateSignalArray(
          b, static_cast<uint32_t>(3 + i),
          ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(value, 1))));
    }
    all.push_back(ser::CreateSignalArray(b, 2, shared));
    std::vector<fb::Offset<ser::Signal>> signals = LeadingSignals(b, leading);
    signals.push_back(ser::CreateSignal(b, kSignal, b.CreateVector(all)));
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
    EXPECT_FALSE(ser::ArrayValuesApart({b.GetBufferPointer(), b.GetSize()}));
  }
  // Parts that offsets lead to again and again, each looked at once: String arrays hold no values,
  // whatever leads to them; an Int32 value that many slots lead to is shared.
  EXPECT_TRUE(ser::ArrayValuesApart(Quillon::Corvane::Fuzz::NestedSharingFrame(64)));
  EXPECT_FALSE(ser::ArrayValuesApart(Quillon::Corvane::Fuzz::StringsSharedByTablesFrame(32, 32)));
}

TEST(ApartLayout, LayOutApartGivesTheSameFrameWithEachArraysValuesItsOwn) {
  const Layouts layouts = MakeLayouts();
  const Layouts behindSignals = MakeLayouts(0, 300);
  for (const auto* frame :
       {&layouts.apart, &layouts.vtableInValues, &layouts.sharedVector, &behindSignals.sharedVector}) {
    fb::FlatBufferBuilder b;
    ASSERT_TRUE(ser::LayOutApart(*frame, b));
    const std::span<const uint8_t> laid(b.GetBufferPointer(), b.GetSize());
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(laid));
    EXPECT_TRUE(ser::ArrayValuesApart(laid));
    EXPECT_EQ(Logical(laid), Logical(frame == &behindSignals.sharedVector ? behindSignals.apart : layouts.apart));
    const auto* root = fb::GetSizePrefixedRoot<ser::SignalFrame>(laid.data());
    EXPECT_EQ(root->sequence_number(), 9u);
    EXPECT_EQ(root->timestamp(), 1234u);
    EXPECT_FALSE(TestKit::StoresField(*root, ser::SignalFrame::VT_TAG));  // absent stays absent
    std::vector<uint64_t> aligned;
    const ser::ParameterSet* nested = nullptr;
    EXPECT_EQ(ser::CheckStateChanges(root, aligned, nested), "");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->array()->Get(0)->name(), 3u);
  }
  // A stored default stays stored; a table that two offsets lead to becomes two, each with its own
  // values.
  fb::FlatBufferBuilder b;
  b.ForceDefaults(true);
  const float one[] = {1.0f};
  const auto shared = ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(one, 1));
  const auto arrays = b.CreateVector(std::vector<fb::Offset<ser::SignalArray>>{ser::CreateSignalArray(b, 1, shared),
                                                                               ser::CreateSignalArray(b, 2, shared)});
  const auto signals = b.CreateVector(std::vector<fb::Offset<ser::Signal>>{ser::CreateSignal(b, kSignal, arrays)});
  ser::SignalFrameBuilder frame(b);
  frame.add_sequence_number(0);
  frame.add_signals(signals);
  b.FinishSizePrefixed(frame.Finish());
  fb::FlatBufferBuilder laid;
  ASSERT_TRUE(ser::LayOutApart({b.GetBufferPointer(), b.GetSize()}, laid));
  const auto* root = fb::GetSizePrefixedRoot<ser::SignalFrame>(laid.GetBufferPointer());
  EXPECT_TRUE(TestKit::StoresField(*root, ser::SignalFrame::VT_SEQUENCE_NUMBER));
  EXPECT_FALSE(TestKit::StoresField(*root, ser::SignalFrame::VT_TIMESTAMP));
  const auto* laidArrays = root->signals()->Get(0)->arrays();
  EXPECT_NE(laidArrays->Get(0)->array(), laidArrays->Get(1)->array());
  EXPECT_NE(laidArrays->Get(0)->array()->data_float()->data(), laidArrays->Get(1)->array()->data_float()->data());
  EXPECT_TRUE(ser::ArrayValuesApart({laid.GetBufferPointer(), laid.GetSize()}));
}

// Whatever the layout, a writer that prepares its record first changes only the written array's
// values: the twin keeps its values and every table reads as it did.
TEST(ApartLayout, AWriteInPlaceChangesOnlyTheWrittenArraysValuesInEveryLayout) {
  const Layouts layouts = MakeLayouts();
  std::vector<std::vector<uint8_t>> results;
  for (const auto* frame : {&layouts.apart, &layouts.vtableInValues, &layouts.sharedVector}) {
    FrameRecord record;
    record.Assign(*frame);
    const uint8_t* before = record.GetFrameBytes().data();
    record.PrepareInPlaceWrite("StaticRemovalInplace_IIR", 7);
    EXPECT_NE(record.KnownLayout() & FrameRecord::kValuesApart, 0);
    EXPECT_EQ(record.GetFrameBytes().data() == before, frame == &layouts.apart);  // laid out again if not apart
    const auto values = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), kSignal, kWritten);
    ASSERT_EQ(values.data.size(), 8u);
    auto* data = const_cast<float*>(values.data.data());
    for (size_t i = 0; i < values.data.size(); ++i) data[i] = static_cast<float>(i) + 100.0f;
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()));
    const auto twin = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), kSignal, kTwin);
    const auto* original = Array(layouts.apart, kTwin)->data_float();
    ASSERT_EQ(twin.data.size(), original->size());
    EXPECT_EQ(std::memcmp(twin.data.data(), original->data(), twin.data.size_bytes()), 0);
    results.push_back(Logical(record.GetFrameBytes()));
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  EXPECT_NE(results[0], Logical(layouts.apart));
}

TEST(ApartLayout, APreparedRecordKnowsItsArraysValuesApartAndACopyCarriesIt) {
  const Layouts layouts = MakeLayouts();
  FrameRecord record;
  record.Assign(layouts.apart);
  EXPECT_EQ(record.KnownLayout(), 0);
  record.PrepareInPlaceWrite("pnCorrInplace", 3);
  EXPECT_EQ(record.KnownLayout(), FrameRecord::kValuesApart);
  FrameRecord copy;
  copy.Assign(record.GetFrameBytes(), record.KnownLayout());
  EXPECT_EQ(copy.KnownLayout(), FrameRecord::kValuesApart);
  // A stamp in a root of its own keeps what was known of the arrays.
  FrameRecord stamped;
  stamped.Assign(TestKit::OverlaidFrames()[1].Bytes());
  stamped.PrepareInPlaceWrite("pnCorrInplace", 3);
  stamped.StampTimestamp(77);
  EXPECT_EQ(stamped.GetTimestamp(), 77u);
  EXPECT_EQ(stamped.KnownLayout(), FrameRecord::kBuiltLayout);
}

// A frame whose arrays share one long data vector would take far more than its size laid out
// apart: refused, naming the writer, and the record keeps its frame.
TEST(ApartLayout, AFrameThatLaidOutApartWouldPassItsLimitIsRefusedNamingTheWriter) {
  fb::FlatBufferBuilder b;
  const std::vector<float> values(16384, 1.0f);
  const auto data = b.CreateVector(values);
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  for (uint32_t i = 0; i < 400; ++i)
    arrays.push_back(
        ser::CreateSignalArray(b, i, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, data)));
  const auto signals =
      b.CreateVector(std::vector<fb::Offset<ser::Signal>>{ser::CreateSignal(b, kSignal, b.CreateVector(arrays))});
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
  const std::vector<uint8_t> frame(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  ASSERT_GT(400 * values.size() * sizeof(float), ser::ApartLayoutLimit(frame.size()));
  FrameRecord record;
  record.Assign(frame);
  try {
    record.PrepareInPlaceWrite("mtiPostScaling", 12);
    FAIL() << "no refusal";
  } catch (const Quillon::Corvane::FlowProcessError& error) {
    EXPECT_EQ(std::string(error.what()),
              "mtiPostScaling node 12: a frame of " + std::to_string(frame.size()) +
                  " bytes whose arrays share their values or lie over its other parts refused before a write in "
                  "place: laid out apart it would take more than " +
                  std::to_string(ser::ApartLayoutLimit(frame.size())) + " bytes");
  }
  const std::span<const uint8_t> kept = record.GetFrameBytes();
  EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), frame);
  fb::FlatBufferBuilder laid;
  EXPECT_FALSE(ser::LayOutApart(frame, laid));
}

namespace {

std::string Named(TestKit::SharedLayout layout) {
  switch (layout) {
    case TestKit::SharedLayout::Apart:
      return "apart";
    case TestKit::SharedLayout::TwoPathsToOneTable:
      return "two paths to one table";
    case TestKit::SharedLayout::TwoParametersOnOneVector:
      return "two parameters on one vector";
    case TestKit::SharedLayout::ParameterVtablesInValues:
      return "parameter vtables in values";
  }
  return {};
}

const ser::ParameterSet* NestedSet(std::span<const uint8_t> frame) {
  const auto* changes = fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->state_changes();
  return fb::GetSizePrefixedRoot<ser::ParameterSet>(changes->data());
}

const ser::VariantArray* NestedValues(std::span<const uint8_t> frame, uint32_t key) {
  return ser::FindParameterValueById(NestedSet(frame)->array()->Get(0), key);
}

}  // namespace

// The nested set's parameters and tables that two paths lead to fall under the same rule as the
// frame's arrays: values that anything else reads are not apart; laid out apart, each path has its
// own, the frame reads as it did, and the old table each new one copies is told.
TEST(ApartLayout, NestedParametersAndTablesTwoPathsLeadToAreLaidOutApart) {
  const std::vector<uint8_t> apart = TestKit::SharedValueFrame(TestKit::SharedLayout::Apart);
  EXPECT_TRUE(ser::ArrayValuesApart(apart));
  for (const TestKit::SharedLayout layout : TestKit::kSharedLayouts) {
    SCOPED_TRACE(Named(layout));
    const std::vector<uint8_t> frame = TestKit::SharedValueFrame(layout);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(frame));
    std::vector<uint64_t> aligned;
    const ser::ParameterSet* set = nullptr;
    ASSERT_EQ(ser::CheckStateChanges(fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data()), aligned, set), "");
    EXPECT_EQ(TestKit::LogicalFrame(frame), TestKit::LogicalFrame(apart));
    EXPECT_EQ(ser::ArrayValuesApart(frame), layout == TestKit::SharedLayout::Apart);
    fb::FlatBufferBuilder b;
    std::vector<ser::ArrayOrigin> origins;
    ASSERT_TRUE(ser::LayOutApart(frame, b, &origins));
    const std::span<const uint8_t> laid(b.GetBufferPointer(), b.GetSize());
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(laid));
    EXPECT_TRUE(ser::ArrayValuesApart(laid));
    EXPECT_EQ(TestKit::LogicalFrame(laid), TestKit::LogicalFrame(apart));
    // Two arrays and three parameters, each a copy of the table it came from.
    ASSERT_EQ(origins.size(), 5u);
    for (const ser::ArrayOrigin& origin : origins) {
      const auto* copy = reinterpret_cast<const ser::VariantArray*>(laid.data() + origin.at);
      const auto* from = static_cast<const ser::VariantArray*>(origin.from);
      const ser::VariantValues got = ser::VariantValuesOf(*copy), had = ser::VariantValuesOf(*from);
      EXPECT_GE(static_cast<const uint8_t*>(origin.from), frame.data());
      EXPECT_LT(static_cast<const uint8_t*>(origin.from), frame.data() + frame.size());
      ASSERT_EQ(got.count * got.itemSize, had.count * had.itemSize);
      EXPECT_EQ(std::memcmp(got.data, had.data, got.count * got.itemSize), 0);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(NestedSet(laid)) % 4, 0u);
  }
}

// A writer in place, and a write into a nested parameter's values after the record made them apart,
// change only the path written, in every layout; the write counts, so that the nested set is checked
// again (a check of the bytes as they stood is not trusted), while what is known of the layout stays.
TEST(ApartLayout, AWriteInPlaceChangesOnlyThePathWrittenNestedSetIncluded) {
  std::vector<std::vector<uint8_t>> results;
  for (const TestKit::SharedLayout layout : TestKit::kSharedLayouts) {
    SCOPED_TRACE(Named(layout));
    FrameRecord record;
    record.Assign(TestKit::SharedValueFrame(layout));
    const std::string* fault = nullptr;
    ASSERT_NE(record.CheckedStateChanges(fault), nullptr);
    const uint32_t revision = record.revision;
    record.PrepareInPlaceWrite("StaticRemovalInplace_IIR", 7);
    EXPECT_NE(record.revision, revision);
    EXPECT_EQ(record.KnownLayout() & FrameRecord::kValuesApart, FrameRecord::kValuesApart);
    auto* written = const_cast<float*>(ser::GetSignalHelper<ser::VariantType::Float>(
                                           record.GetSignalFrame(), TestKit::kSharedSignal, TestKit::kWrittenArray)
                                           .data.data());
    written[0] = 100.0f;
    const std::span<const uint8_t> bytes = record.GetFrameBytes();
    const ser::VariantArray* target = NestedValues(bytes, TestKit::kTargetKey);
    auto* targetValues = const_cast<uint32_t*>(target->data_uint32()->data());
    targetValues[0] = targetValues[1] = 1073741568u;
    const ser::VariantArray* vtable = NestedValues(bytes, TestKit::kVtableKey);
    const_cast<uint32_t*>(vtable->data_uint32()->data())[0] = 0xFFFFFFFFu;
    const uint32_t before = record.revision;
    record.MarkWrittenInPlace();
    EXPECT_NE(record.revision, before);
    EXPECT_EQ(record.KnownLayout() & FrameRecord::kValuesApart, FrameRecord::kValuesApart);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()));
    const ser::ParameterSet* set = record.CheckedStateChanges(fault);
    ASSERT_NE(set, nullptr) << *fault;
    const auto* twin = ser::FindParameterValueById(set->array()->Get(0), TestKit::kTwinKey);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->data_uint32()->Get(0), 7u);
    EXPECT_EQ(twin->data_uint32()->Get(1), 7u);
    const auto twinArray = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(),
                                                                         TestKit::kSharedSignal, TestKit::kTwinArray);
    EXPECT_EQ(twinArray.data[0], 0.5f);
    results.push_back(TestKit::LogicalFrame(record.GetFrameBytes()));
  }
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]);
}

// A vector of arrays that several signals lead to is one part, as the Python form holds it as one
// IDDict: its slots' values are theirs however many signals lead there, and laid out apart it stays
// one vector.
TEST(ApartLayout, AVectorOfArraysThatSignalsShareStaysOnePart) {
  fb::FlatBufferBuilder b;
  const float one[] = {1.0f, 2.0f};
  const auto array = ser::CreateSignalArray(
      b, 1, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(one, 2)));
  const auto arrays = b.CreateVector(&array, 1);
  const auto signals = b.CreateVector(
      std::vector<fb::Offset<ser::Signal>>{ser::CreateSignal(b, 1, arrays), ser::CreateSignal(b, 2, arrays)});
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
  const std::span<const uint8_t> frame(b.GetBufferPointer(), b.GetSize());
  EXPECT_TRUE(ser::ArrayValuesApart(frame));
  fb::FlatBufferBuilder laid;
  ASSERT_TRUE(ser::LayOutApart(frame, laid));
  const auto* root = fb::GetSizePrefixedRoot<ser::SignalFrame>(laid.GetBufferPointer());
  EXPECT_EQ(root->signals()->Get(0)->arrays(), root->signals()->Get(1)->arrays());
  EXPECT_TRUE(ser::ArrayValuesApart({laid.GetBufferPointer(), laid.GetSize()}));
}

// A nested set whose Double values lie off their boundary is laid out apart 8-aligned, and each
// parameter laid out is told as a copy of the frame's own table (not of a copy made to read it).
TEST(ApartLayout, ANestedSetOffItsBoundaryIsLaidOutAlignedAndToldAsTheFramesTables) {
  fb::FlatBufferBuilder set;
  const double values[] = {0.25, -1.5};
  const auto parameter = ser::CreateParameter(
      set, 3, ser::CreateVariantArray(set, ser::VariantType::Double, 0, 0, 0, 0, 0, set.CreateVector(values, 2)));
  const auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
  set.FinishSizePrefixed(ser::CreateParameterSet(set, set.CreateVector(&section, 1)));
  std::vector<uint8_t> frame;
  for (uint32_t pad = 0; pad < 4; ++pad) {  // until the set lies 4 bytes off the boundary
    fb::FlatBufferBuilder b;
    for (uint32_t i = 0; i < pad; ++i) b.PushElement<uint32_t>(0);
    const auto changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()}, 4);
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes));
    frame.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    std::vector<uint64_t> aligned(frame.size() / 8 + 1);
    std::memcpy(aligned.data(), frame.data(), frame.size());
    const std::span<const uint8_t> at(reinterpret_cast<const uint8_t*>(aligned.data()), frame.size());
    const auto* nested = fb::GetSizePrefixedRoot<ser::SignalFrame>(at.data())->state_changes();
    if (ser::CheckSizePrefixedParameterSet({nested->data(), nested->size()}).verdict ==
        ser::FrameVerdict::MisalignedDoubles)
      break;
  }
  std::vector<uint64_t> storage(frame.size() / 8 + 1);
  std::memcpy(storage.data(), frame.data(), frame.size());
  const std::span<const uint8_t> held(reinterpret_cast<const uint8_t*>(storage.data()), frame.size());
  const auto* changes = fb::GetSizePrefixedRoot<ser::SignalFrame>(held.data())->state_changes();
  ASSERT_EQ(ser::CheckSizePrefixedParameterSet({changes->data(), changes->size()}).verdict,
            ser::FrameVerdict::MisalignedDoubles);
  EXPECT_FALSE(ser::ArrayValuesApart(held));
  fb::FlatBufferBuilder b;
  std::vector<ser::ArrayOrigin> origins;
  ASSERT_TRUE(ser::LayOutApart(held, b, &origins));
  const std::span<const uint8_t> laid(b.GetBufferPointer(), b.GetSize());
  EXPECT_TRUE(ser::ArrayValuesApart(laid));
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_GE(static_cast<const uint8_t*>(origins[0].from), held.data());
  EXPECT_LT(static_cast<const uint8_t*>(origins[0].from), held.data() + held.size());
  const auto* from = static_cast<const ser::VariantArray*>(origins[0].from);
  ASSERT_NE(from->data_double(), nullptr);
  EXPECT_EQ(std::memcmp(from->data_double()->Data(), values, sizeof values), 0);
}

// A vector of arrays is known by where it starts: one that starts inside another (its slots are
// some of the other's) is a second path to each array it holds, not the same path read again.
// Laid out apart, a write into the outer signal's array leaves the inner signal's as it was.
TEST(ApartLayout, ASlotThatTwoVectorsOfArraysHoldIsTwoPaths) {
  namespace fuzz = Quillon::Corvane::Fuzz;
  struct Case {
    const char* name;
    uint32_t m;
    bool allValued;
    uint32_t repeats;
  };
  for (const Case& c : {Case{"4 slots", 1, true, 1}, Case{"8 slots", 2, true, 1}, Case{"the last valued", 1, false, 1},
                        Case{"behind 200 offsets of the outer signal", 1, true, 200}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> frame = fuzz::OverlappingArrayVectorsFrame(c.m, c.allValued, c.repeats);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(frame));
    const uint32_t last = fuzz::kFirstArray + 4 * c.m - 1;
    const auto* root = fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data());
    ASSERT_NE(ser::FindSignalArray(root, fuzz::kOuterSignal, last), nullptr);
    EXPECT_EQ(ser::FindSignalArray(root, fuzz::kOuterSignal, last),
              ser::FindSignalArray(root, fuzz::kInnerSignal, last));
    EXPECT_FALSE(ser::ArrayValuesApart(frame));
    FrameRecord record;
    record.Assign(frame);
    record.PrepareInPlaceWrite("pnCorrInplace", 3);
    const std::span<const uint8_t> laid = record.GetFrameBytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(laid));
    EXPECT_TRUE(ser::ArrayValuesApart(laid));
    EXPECT_EQ(TestKit::LogicalFrame(laid), TestKit::LogicalFrame(frame));
    const auto written =
        ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), fuzz::kOuterSignal, last);
    ASSERT_EQ(written.data.size(), 2u);
    const std::vector<float> was(written.data.begin(), written.data.end());
    std::fill_n(const_cast<float*>(written.data.data()), 2, 99.0f);
    const auto inner = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), fuzz::kInnerSignal, last);
    EXPECT_EQ(std::vector<float>(inner.data.begin(), inner.data.end()), was);
  }
}

namespace {

// Whether the frame (8-aligned, sound) laid out apart verifies and is apart by ArrayValuesApart;
// true too for a frame that would pass its limit.
::testing::AssertionResult ApartOnceLaidOutApart(std::span<const uint8_t> frame) {
  fb::FlatBufferBuilder b;
  if (!ser::LayOutApart(frame, b)) return ::testing::AssertionSuccess() << "past its limit";
  const std::span<const uint8_t> laid(b.GetBufferPointer(), b.GetSize());
  if (!ser::VerifySizePrefixedSignalFrame(laid)) return ::testing::AssertionFailure() << "laid out, it does not verify";
  if (!ser::ArrayValuesApart(laid)) return ::testing::AssertionFailure() << "laid out apart, its values are not apart";
  return ::testing::AssertionSuccess();
}

std::vector<std::filesystem::path> CorpusFiles(const char* harness) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(CORVANE_FUZZ_DIR) / "corpus" / harness))
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
  return files;
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Whatever parts a frame lets several offsets reach, laid out apart it is apart by the look's own
// rule, also where the look's first walk passes size / 4 steps (shared vectors of arrays, strings or
// sections): the frames found so, and every frame of the relayout and frame check harnesses'
// corpora. A nested set whose Double values lie off their boundary in the set itself is read nowhere,
// wherever it lies: apart.
TEST(ApartLayout, EveryFrameLaidOutApartIsApartByTheLooksRule) {
  namespace fuzz = Quillon::Corvane::Fuzz;
  for (const fuzz::NamedFrame& named : fuzz::RelayoutFrames()) {
    SCOPED_TRACE(named.name);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(named.frame));
    const bool shared = named.name.rfind("inner-array-vector", 0) == 0 || named.name == "strings-shared-by-tables";
    EXPECT_EQ(ser::ArrayValuesApart(named.frame), !shared);
    EXPECT_TRUE(ApartOnceLaidOutApart(named.frame));
  }
  // The same set where its values lie on their boundary: read in place.
  const std::vector<uint8_t> readInPlace = fuzz::NestedDoublesOffInTheSetFrame(4);
  EXPECT_TRUE(ser::ArrayValuesApart(readInPlace));
  EXPECT_TRUE(ApartOnceLaidOutApart(readInPlace));
  const std::vector<uint8_t> offInSet = fuzz::NestedDoublesOffInTheSetFrame(0);
  std::vector<uint64_t> aligned;
  const ser::ParameterSet* set = nullptr;
  EXPECT_EQ(ser::CheckStateChanges(fb::GetSizePrefixedRoot<ser::SignalFrame>(offInSet.data()), aligned, set),
            ser::kMisalignedDoubles);
  EXPECT_EQ(set, nullptr);
  size_t stored = 0;
  for (const char* harness : {"fuzz_frame_relayout", "fuzz_frame_verifier"}) {
    for (const std::filesystem::path& file : CorpusFiles(harness)) {
      SCOPED_TRACE(file.string());
      std::vector<uint8_t> bytes = FileBytes(file);
      // The check harness's inputs begin with a mode byte; bit 0: no size prefix.
      const bool prefixed = harness == std::string("fuzz_frame_verifier") && !bytes.empty() && (bytes[0] & 1) == 0;
      if (harness == std::string("fuzz_frame_verifier") && !bytes.empty()) bytes.erase(bytes.begin());
      FrameRecord record;
      std::vector<uint64_t> scratch;
      if (prefixed) {
        if (!ser::VerifySizePrefixedSignalFrame(bytes)) continue;
        record.Assign(bytes);
      } else if (!ser::AssignUnprefixedFrame(record, bytes, scratch)) {
        continue;
      }
      ++stored;
      EXPECT_TRUE(ApartOnceLaidOutApart(record.GetFrameBytes()));
    }
  }
  EXPECT_GT(stored, 10u);  // the corpora were read
}

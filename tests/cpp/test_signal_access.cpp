/*
 * Tests for the FlatBuffers helpers around signal frames. They cover finding a VariantArray by
 * signal and array semantic, typed read views over it, builders that check data against a shape,
 * FrameRecord access to a frame's nested state changes, and AssignUnprefixedFrame, which stores a
 * frame that arrived without a size prefix. Local helpers write frames field by field with the
 * generated Create functions. That lets a frame hold absent fields, repeated semantics, parts
 * shared by several references, overlapping strings and data placed 4 bytes off an 8-byte
 * boundary. Reads go through GetSizePrefixedRoot or a FrameRecord, and verification is called only
 * where a test needs it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "ParameterTestSupport.hpp"

using namespace ParameterTest;
using Quillon::Corvane::FrameRecord;
using ser::VariantType;

namespace {

// Signals and arrays written field by field with the generated builders, in the order given.
struct RawArray {
  uint32_t semantic = 0;
  ArrayMaker values;  // empty: the SignalArray has no `array` table
};
// The order of `arrays` is the stored order, which is what FindSignalArray searches in.
struct RawSignal {
  uint32_t semantic = 0;
  std::optional<std::vector<RawArray>> arrays;  // nullopt: no `arrays` vector
};

// Builds each signal's arrays before the signal table, since a FlatBuffers table can only refer to
// objects already finished in the builder.
std::vector<uint8_t> BuildFrame(const std::vector<RawSignal>& signals) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::Signal>> signalOffsets;
  for (const auto& s : signals) {
    // An offset of 0 leaves the field out of the table.
    fb::Offset<fb::Vector<fb::Offset<ser::SignalArray>>> arrays = 0;
    if (s.arrays) {
      std::vector<fb::Offset<ser::SignalArray>> offsets;
      for (const auto& a : *s.arrays)
        offsets.push_back(ser::CreateSignalArray(b, a.semantic, a.values ? a.values(b) : 0));
      arrays = b.CreateVector(offsets);
    }
    // Signals are stored in the order given, so a test can place several signals with the same
    // semantic.
    signalOffsets.push_back(ser::CreateSignal(b, s.semantic, arrays));
  }
  // The frame has sequence number 1, timestamp 2, no tag and no state changes.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signalOffsets)));
  // The bytes are copied out, because the buffer belongs to the builder, which is destroyed on
  // return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Reads the root without any verification, so it is only for frames the tests have just built.
const ser::SignalFrame* FrameOf(const std::vector<uint8_t>& bytes) {
  return fb::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
}

// Finishes `b` around one SignalArray and returns the frame bytes.
std::vector<uint8_t> FinishWithArray(fb::FlatBufferBuilder& b, fb::Offset<ser::SignalArray> array,
                                     uint32_t signal = 1) {
  auto arrays = b.CreateVector(&array, 1);
  auto s = ser::CreateSignal(b, signal, arrays);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 0, 0, 0, 0, b.CreateVector(&s, 1)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Catches std::runtime_error only. A std::length_error or std::bad_alloc passes through and fails
// the test, so the expected errors below must derive from runtime_error.
std::string RuntimeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// --- lookup ----------------------------------------------------------------------------------

TEST(FindSignalArray, FirstMatchInStoredOrderAcrossSignalsOfOneSemantic) {
  // For (5, 10) the signal without arrays and the one holding only array 11 are passed over, and
  // the first array 10 of the next signal gives 2, ahead of the second array (3) and the later
  // signal (4).
  auto bytes = BuildFrame({
      RawSignal{1, std::vector<RawArray>{{10, Int32s({100})}}},
      RawSignal{5, std::nullopt},                              // no arrays vector: skipped
      RawSignal{5, std::vector<RawArray>{{11, Int32s({1})}}},  // same semantic, other array
      RawSignal{5, std::vector<RawArray>{{10, Int32s({2})}, {10, Int32s({3})}}},
      RawSignal{5, std::vector<RawArray>{{10, Int32s({4})}}},
  });
  EXPECT_EQ(ser::GetInt32At(ser::FindSignalArray(FrameOf(bytes), 5, 10), 0), 2);
  EXPECT_EQ(ser::GetInt32At(ser::FindSignalArray(FrameOf(bytes), 5, 11), 0), 1);
  EXPECT_EQ(ser::GetInt32At(ser::FindSignalArray(FrameOf(bytes), 1, 10), 0), 100);
  // A missing array semantic and a missing signal semantic both give nullptr.
  EXPECT_EQ(ser::FindSignalArray(FrameOf(bytes), 5, 12), nullptr);
  EXPECT_EQ(ser::FindSignalArray(FrameOf(bytes), 2, 10), nullptr);
}

TEST(FindSignalArray, MatchWithoutArrayTableEndsTheSearch) {
  auto bytes = BuildFrame({
      RawSignal{5, std::vector<RawArray>{{10, nullptr}}},
      RawSignal{5, std::vector<RawArray>{{10, Int32s({2})}}},
  });
  // The first signal matches but has no VariantArray, and the search returns nullptr there without
  // going on to the later signal that holds data.
  EXPECT_EQ(ser::FindSignalArray(FrameOf(bytes), 5, 10), nullptr);
  // GetSignalHelper turns that nullptr into a view with empty shape and data instead of throwing.
  auto view = ser::GetSignalHelper<VariantType::Int32>(FrameOf(bytes), 5, 10);
  EXPECT_TRUE(view.shape.empty());
  EXPECT_TRUE(view.data.empty());
}

TEST(FindSignalArray, AbsentKeysMatchZeroAndNullFramesFindNothing) {
  auto bytes = BuildFrame({RawSignal{0, std::vector<RawArray>{{0, Floats({0.5f})}}}});
  // Semantics of 0 equal the FlatBuffers default and are not stored, yet they still read back as 0
  // and match a lookup of (0, 0).
  EXPECT_EQ(ser::GetFloatAt(ser::FindSignalArray(FrameOf(bytes), 0, 0), 0), 0.5f);
  EXPECT_EQ(ser::FindSignalArray(nullptr, 0, 0), nullptr);

  fb::FlatBufferBuilder b;
  // A frame with no signals vector gives nullptr rather than failing.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2));  // no signals vector
  EXPECT_EQ(ser::FindSignalArray(fb::GetSizePrefixedRoot<ser::SignalFrame>(b.GetBufferPointer()), 0, 0), nullptr);
}

// --- typed views -------------------------------------------------------------------------------

namespace {

// Pairs a VariantType with its element type, so that one typed test covers all seven types listed
// below.
template <VariantType T>
struct Tag {
  static constexpr VariantType type = T;
  using Element = ser::VariantElement<T>;
};

template <class TagT>
class TypedArrays : public ::testing::Test {};

using AllTypes = ::testing::Types<Tag<VariantType::Float>, Tag<VariantType::UInt32>, Tag<VariantType::Int32>,
                                  Tag<VariantType::Double>, Tag<VariantType::Int16>, Tag<VariantType::Binary>,
                                  Tag<VariantType::Bool>>;
TYPED_TEST_SUITE(TypedArrays, AllTypes);

template <class E>
std::vector<E> Ramp(size_t n) {
  std::vector<E> v(n);
  // Elements of type uint8_t get 0, 1, 0, 1 …, values a bool array can hold, and other types get
  // 1, 2, …, n; 64 elements fit every type listed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<E>(std::is_same_v<E, uint8_t> ? (i % 2) : i + 1);
  return v;
}

// A view of another type than the array's throws, naming the array, its signal and both types;
// nothing is read.
template <VariantType Wrong>
void ExpectBadDatatype(const ser::SignalFrame* frame, VariantType given) {
  // Reads signal 1, array 7 as the wrong type. The message gives both ids as eight hex digits,
  // then the stored type name and the expected type name.
  EXPECT_EQ(RuntimeErrorOf([&] { ser::GetSignalHelper<Wrong>(frame, 1, 7); }),
            std::string("Semantic has bad datatype. (array 0x00000007 of signal 0x00000001) ") +
                ser::EnumNameVariantType(given) + " values given, " + ser::EnumNameVariantType(Wrong) + " expected");
}

}  // namespace

TYPED_TEST(TypedArrays, WrittenArrayReadsBackWithItsShape) {
  using E = typename TypeParam::Element;
  constexpr VariantType T = TypeParam::type;
  const std::vector<uint16_t> shape = {2, 3};
  // A 2 × 3 shape takes 6 elements.
  const std::vector<E> data = Ramp<E>(6);

  fb::FlatBufferBuilder b;
  auto bytes = FinishWithArray(b, ser::CreateVariantArrayFromData<T>(b, ser::ArraySpec<E>{7, shape, data}));
  // A verifier run on the finished frame shows the builder's output is a valid size-prefixed
  // frame.
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(bytes));

  const auto* array = ser::FindSignalArray(FrameOf(bytes), 1, 7);
  ASSERT_NE(array, nullptr);
  // Bool is the default type and is not stored.
  EXPECT_EQ(HasField(array, ser::VariantArray::VT_TYPE), T != VariantType::Bool);

  auto view = ser::GetSignalHelper<T>(FrameOf(bytes), 1, 7);
  EXPECT_EQ(std::vector<uint16_t>(view.shape.begin(), view.shape.end()), shape);
  EXPECT_EQ(std::vector<E>(view.data.begin(), view.data.end()), data);
  // The view points into the frame, and FlatBuffers alignment keeps it on a multiple of the
  // element's alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.data.data()) % alignof(E), 0u);

  // The wrong type is Float unless the array is Float, and Bool unless it is Bool, so each type is
  // checked against two other types, never itself.
  if constexpr (T != VariantType::Float)
    ExpectBadDatatype<VariantType::Float>(FrameOf(bytes), T);
  else
    ExpectBadDatatype<VariantType::UInt32>(FrameOf(bytes), T);
  if constexpr (T != VariantType::Bool)
    ExpectBadDatatype<VariantType::Bool>(FrameOf(bytes), T);
  else
    ExpectBadDatatype<VariantType::Binary>(FrameOf(bytes), T);

  // An array id the signal lacks gives an empty view, not an error.
  auto missing = ser::GetSignalHelper<T>(FrameOf(bytes), 1, 8);
  EXPECT_TRUE(missing.shape.empty());
  EXPECT_TRUE(missing.data.empty());
}

TYPED_TEST(TypedArrays, LongerSpanCopiesOnlyTheShapesCountShorterIsRefused) {
  using E = typename TypeParam::Element;
  constexpr VariantType T = TypeParam::type;
  const std::vector<uint16_t> shape = {4};
  // 64 values against a shape of 4 elements.
  const std::vector<E> data = Ramp<E>(64);

  fb::FlatBufferBuilder b;
  auto bytes = FinishWithArray(b, ser::CreateVariantArrayFromData<T>(b, ser::ArraySpec<E>{7, shape, data}));
  auto view = ser::GetSignalHelper<T>(FrameOf(bytes), 1, 7);
  // Only the shape's 4 elements are written, so the view holds just the first 4 values.
  EXPECT_EQ(std::vector<E>(view.data.begin(), view.data.end()), std::vector<E>(data.begin(), data.begin() + 4));

  fb::FlatBufferBuilder shortBuilder;
  // Three values for a 4-element shape throw before anything is written.
  EXPECT_EQ(RuntimeErrorOf([&] {
              ser::CreateVariantArrayFromData<T>(shortBuilder, ser::ArraySpec<E>{7, shape, std::span(data).first(3)});
            }),
            "shape > size");
}

TEST(GetSignalHelper, UInt16ViewAndDatalessArray) {
  // Array 7 has UInt16 data but no shape, and array 8 names Double as its type but carries no
  // data.
  auto bytes = BuildFrame({RawSignal{1, std::vector<RawArray>{
                                            {7,
                                             [](fb::FlatBufferBuilder& b) {
                                               const uint16_t v[] = {5, 65535};
                                               auto d = b.CreateVector(v, 2);
                                               return ser::CreateVariantArray(b, VariantType::UInt16, 0, 0, 0, 0, 0, 0,
                                                                              0, 0, 0, d);
                                             }},
                                            {8, TypeOnly(uint16_t(VariantType::Double))},
                                        }}});
  // No shape gives an empty shape span, while the data is still returned: 5 and 65535, the
  // uint16_t maximum.
  auto view = ser::GetSignalHelper<VariantType::UInt16>(FrameOf(bytes), 1, 7);
  EXPECT_TRUE(view.shape.empty());
  EXPECT_EQ(std::vector<uint16_t>(view.data.begin(), view.data.end()), (std::vector<uint16_t>{5, 65535}));
  auto dataless = ser::GetSignalHelper<VariantType::Double>(FrameOf(bytes), 1, 8);
  EXPECT_TRUE(dataless.data.empty());
}

TEST(GetSignalHelper, BoolViewOfBitPackedArray) {
  fb::FlatBufferBuilder b;
  // With std::nullopt the shape is left out.
  auto array = ser::CreateBoolVariantArray(b, std::nullopt, std::vector<bool>{true, false, true});
  auto bytes = FinishWithArray(b, ser::CreateSignalArray(b, 7, array));
  const auto* raw = ser::FindSignalArray(FrameOf(bytes), 1, 7);
  EXPECT_EQ(raw->shape(), nullptr);
  auto view = ser::GetSignalHelper<VariantType::Bool>(FrameOf(bytes), 1, 7);
  // Bool data is stored one byte per value, 1 or 0, and read back as uint8_t.
  EXPECT_EQ(std::vector<uint8_t>(view.data.begin(), view.data.end()), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_TRUE(view.shape.empty());
}

// --- builders ----------------------------------------------------------------------------------

TEST(BuildShape, CountsElementsAndWritesShape) {
  struct Case {
    std::vector<uint16_t> dims;
    uint64_t count;
  };
  // The count is the product of the dims. No dims gives 1 and no shape vector, and any 0 dim gives
  // 0. 46340 · 46340 = 2147395600.
  const std::vector<Case> cases = {
      {{}, 1},
      {{5}, 5},
      {{2, 3, 4}, 24},
      {{1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {{65535, 0}, 0},
      {{0, 65535, 65535, 65535, 65535, 65535, 65535, 65535}, 0},
      {{46340, 46340}, 2147395600ull},  // beyond int32 arithmetic, within a frame
  };
  for (const auto& c : cases) {
    fb::FlatBufferBuilder b;
    auto [count, offset] = ser::BuildShape(b, c.dims);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(offset.IsNull(), c.dims.empty());
    if (!c.dims.empty()) {
      // GetTemporaryPointer reads the shape vector out of the unfinished builder.
      const auto* v = fb::GetTemporaryPointer(b, offset);
      EXPECT_EQ(ToVector(v), c.dims);
    }
  }
}

TEST(BuildShape, RefusesMoreThanEightDimsAndCountsNoFrameCanHold) {
  fb::FlatBufferBuilder b;
  const std::vector<uint16_t> nine(9, 1);
  EXPECT_THROW(ser::BuildShape(b, nine), std::bad_alloc);
  // 65535² and 65535⁸ are too large, and 2048 · 1024 · 1024 = 2^31 is too. Since 2147395600 above
  // is accepted, the element limit lies between the two.
  for (const std::vector<uint16_t>& dims :
       {std::vector<uint16_t>{65535, 65535}, std::vector<uint16_t>(8, 65535),  // beyond even 64 bits
        std::vector<uint16_t>{2048, 1024, 1024}}) {
    EXPECT_THROW(ser::BuildShape(b, dims), std::length_error);
  }
  const std::vector<uint16_t> nineForBool(9, 1);
  EXPECT_THROW(ser::CreateBoolVariantArray(b, std::span<const uint16_t>(nineForBool), {}), std::bad_alloc);
}

TEST(BuildVariantArray, ChecksDataAgainstShapeKeepsExtraValues) {
  const std::vector<uint16_t> shape = {2, 3};
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7};
  {
    fb::FlatBufferBuilder b;
    // 5 values for a 2 × 3 shape are refused with the same message as CreateVariantArrayFromData.
    EXPECT_EQ(RuntimeErrorOf([&] { ser::BuildVariantArray<VariantType::Float>(b, shape, std::span(values).first(5)); }),
              "shape > size");
  }
  fb::FlatBufferBuilder b;
  b.Finish(ser::BuildVariantArray<VariantType::Float>(b, shape, values));
  const auto* array = fb::GetRoot<ser::VariantArray>(b.GetBufferPointer());
  EXPECT_EQ(array->type(), VariantType::Float);
  EXPECT_EQ(ToVector(array->shape()), shape);
  // All 7 values are stored, one more than the shape's 6, where CreateVariantArrayFromData and
  // BuildBinaryVariantArray stop at the shape's count.
  EXPECT_EQ(ToVector(array->data_float()), values);

  fb::FlatBufferBuilder ints, uints;
  const int32_t i[] = {-1};
  const uint32_t u[] = {4000000000u};
  ints.Finish(ser::BuildVariantArray<VariantType::Int32>(ints, {}, i));
  uints.Finish(ser::BuildVariantArray<VariantType::UInt32>(uints, {}, u));
  EXPECT_EQ(ToVector(fb::GetRoot<ser::VariantArray>(ints.GetBufferPointer())->data_int32()),
            (std::vector<int32_t>{-1}));
  // 4000000000 lies above INT32_MAX, so reading it back unchanged shows the UInt32 path keeps it
  // unsigned.
  EXPECT_EQ(fb::GetRoot<ser::VariantArray>(uints.GetBufferPointer())->data_uint32()->Get(0), 4000000000u);
  EXPECT_EQ(fb::GetRoot<ser::VariantArray>(uints.GetBufferPointer())->shape(), nullptr);
}

TEST(CreateBoolVariantArray, ShapeWrittenOnlyWhenGiven) {
  struct Case {
    std::optional<std::vector<uint16_t>> shape;
    std::vector<bool> bits;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {true, false, true}},
      {std::vector<uint16_t>{}, {true}},  // an empty range writes an empty shape vector
      {std::vector<uint16_t>{3}, {false, false, true}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    fb::FlatBufferBuilder b;
    std::optional<ser::ShapeRange> range;
    // An empty vector still makes a ShapeRange, so "given but empty" differs from std::nullopt.
    if (c.shape) range = ser::ShapeRange(*c.shape);
    b.Finish(ser::CreateBoolVariantArray(b, range, c.bits));
    const auto* array = fb::GetRoot<ser::VariantArray>(b.GetBufferPointer());
    // The type field is never written for Bool, since Bool is the default.
    EXPECT_FALSE(HasField(array, ser::VariantArray::VT_TYPE));
    EXPECT_EQ(array->shape() != nullptr, c.shape.has_value());
    if (c.shape) EXPECT_EQ(ToVector(array->shape()), *c.shape);
    // data_bool is present even for zero bits.
    ASSERT_NE(array->data_bool(), nullptr);
    std::vector<uint8_t> expected(c.bits.begin(), c.bits.end());
    EXPECT_EQ(ToVector(array->data_bool()), expected);
  }
}

TEST(MakeScalar, OneElementOfShapeOne) {
  fb::FlatBufferBuilder b;
  // Each scalar is written as a one-element array with shape {1}, here with the extreme values of
  // each type.
  auto u = ser::MakeScalarUInt32(b, 0xFFFFFFFFu);
  auto f = ser::MakeScalarFloat(b, -1.25f);
  auto i = ser::MakeScalarInt32(b, INT32_MIN);
  b.Finish(b.CreateVector(std::vector<fb::Offset<ser::VariantArray>>{u, f, i}));
  const auto* arrays = fb::GetRoot<fb::Vector<fb::Offset<ser::VariantArray>>>(b.GetBufferPointer());
  for (const auto* a : *arrays) EXPECT_EQ(ToVector(a->shape()), (std::vector<uint16_t>{1}));
  EXPECT_EQ(arrays->Get(0)->type(), VariantType::UInt32);
  EXPECT_EQ(ToVector(arrays->Get(0)->data_uint32()), (std::vector<uint32_t>{0xFFFFFFFFu}));
  EXPECT_EQ(arrays->Get(1)->type(), VariantType::Float);
  EXPECT_EQ(ToVector(arrays->Get(1)->data_float()), (std::vector<float>{-1.25f}));
  EXPECT_EQ(arrays->Get(2)->type(), VariantType::Int32);
  EXPECT_EQ(ToVector(arrays->Get(2)->data_int32()), (std::vector<int32_t>{INT32_MIN}));
}

TEST(BuildBinaryVariantArray, KeepsExactlyTheBytesOfTheShape) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint16_t> shape = {3, 2};
  {
    fb::FlatBufferBuilder b;
    // 5 bytes for a 3 × 2 shape are refused.
    EXPECT_EQ(RuntimeErrorOf([&] { ser::BuildBinaryVariantArray(b, shape, std::span(bytes).first(5)); }),
              "shape > size");
  }
  fb::FlatBufferBuilder b;
  b.Finish(ser::BuildBinaryVariantArray(b, shape, bytes));
  const auto* array = fb::GetRoot<ser::VariantArray>(b.GetBufferPointer());
  EXPECT_EQ(array->type(), VariantType::Binary);
  EXPECT_EQ(ToVector(array->shape()), shape);
  // Of the 7 bytes given, only the shape's 6 are kept.
  EXPECT_EQ(ToVector(array->data_binary()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(CreateUInt32VectorFromFiller, CallsTheGeneratorForEachIndexInOrder) {
  fb::FlatBufferBuilder b;
  std::vector<size_t> asked;
  // The generator runs once for each index from 0 to 3, in order, and value i is 10 · i + 1.
  b.Finish(ser::CreateUInt32VectorFromFiller(b, 4, [&](size_t i) {
    asked.push_back(i);
    return static_cast<uint32_t>(10 * i + 1);
  }));
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(ToVector(fb::GetRoot<fb::Vector<uint32_t>>(b.GetBufferPointer())), (std::vector<uint32_t>{1, 11, 21, 31}));
}

TEST(CreateSortedTableVector, WritesTheGeneratedSectionsInTheGivenOrder) {
  fb::FlatBufferBuilder b;
  const uint32_t ids[] = {0x10, 0x20};  // ascending, as a set's readers need them
  const uint32_t values[] = {7, 8, 9, 10};
  const uint16_t pair[] = {1, 2};
  // Sections are made in the order of `ids`, which must already ascend because FindSection below
  // relies on that order.
  const auto sections = ser::CreateSortedTableVector(b, 2, [&](size_t i) {
    // Section i takes values[2i] and values[2i + 1] under key 0xABC: section 0x10 gets 7 and 8,
    // and section 0x20 gets 9 and 10.
    return ser::MakeUInt32ParameterSection(b, ids[i], 0xABC, std::span(values).subspan(2 * i, 2), pair);
  });
  // The third argument is the set's semantic, read back as 5.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sections, 5));
  const auto* set = fb::GetSizePrefixedRoot<ser::ParameterSet>(b.GetBufferPointer());
  EXPECT_EQ(set->semantic(), 5u);
  ASSERT_EQ(set->array()->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* value = ser::FindParameterValueById(ser::FindSection(set, ids[i]), 0xABC);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(ToVector(value->shape()), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(ToVector(value->data_uint32()), (std::vector<uint32_t>{values[2 * i], values[2 * i + 1]}));
  }
}

TEST(CreateSignalFrameWithSignal, OneSignalOneFloatArray) {
  const std::vector<uint16_t> shape = {2, 2};
  const std::vector<float> data = {1, 2, 3, 4};
  FrameRecord record;
  // ClearFrameRecord empties the record and returns the builder the frame is written into.
  auto& b = ser::ClearFrameRecord(record);
  const uint8_t nested[] = {4, 0, 0, 0, 9, 9, 9, 9};  // carried as bytes, not read here
  // The vector is created before the frame table, which refers to it by offset.
  auto changes = b.CreateVector(nested, sizeof nested);
  b.FinishSizePrefixed(
      ser::CreateSignalFrameWithSignal(b, 17, 0x123456789ull, changes, 99, ser::ArraySpec<float>{5, shape, data}));
  // Called after the frame is finished and before any read through the record.
  record.MarkWritten();

  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()));
  const auto* frame = record.GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 17u);
  EXPECT_EQ(frame->timestamp(), 0x123456789ull);
  // No tag is passed, so tag reads 0, and no reserved bytes are written for the signal.
  EXPECT_EQ(frame->tag(), 0u);
  ASSERT_EQ(frame->signals()->size(), 1u);
  EXPECT_EQ(frame->signals()->Get(0)->signal_semantic(), 99u);
  EXPECT_EQ(frame->signals()->Get(0)->reserved(), nullptr);
  ASSERT_EQ(frame->signals()->Get(0)->arrays()->size(), 1u);
  auto view = ser::GetSignalHelper<VariantType::Float>(frame, 99, 5);
  EXPECT_EQ(std::vector<float>(view.data.begin(), view.data.end()), data);
  // The state-change bytes come back exactly as written, whether or not they hold a parameter set.
  auto raw = ser::GetStateChangeBytes(record);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), std::vector<uint8_t>(std::begin(nested), std::end(nested)));
  // Not a valid nested set: read as absent rather than trusted.
  EXPECT_EQ(ser::GetStateChanges(record), nullptr);
}

// --- records -------------------------------------------------------------------------------------

namespace {

// A set of two sections, each with a Double and an Int32 key, stored in the order given (the
// builders' unsorted vectors).
std::vector<uint8_t> TwoSectionSet(uint32_t first, uint32_t second, uint32_t firstKey, uint32_t secondKey) {
  // Both sections get the same two parameters, firstKey holding Doubles 1.5 and -2.25 and
  // secondKey holding Int32 7. CreateVector keeps the given order, so out-of-order ids can be
  // built.
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::ParameterSection>> sections;
  for (const uint32_t section : {first, second}) {
    const double values[] = {1.5, -2.25};
    auto doubles = ser::CreateVariantArray(b, VariantType::Double, 0, 0, 0, 0, 0, b.CreateVector(values, 2));
    auto ints = Int32s({7})(b);
    std::vector<fb::Offset<ser::Parameter>> parameters{ser::CreateParameter(b, firstKey, doubles),
                                                       ser::CreateParameter(b, secondKey, ints)};
    sections.push_back(ser::CreateParameterSection(b, section, b.CreateVector(parameters)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A frame whose state changes hold `set` at an offset of `mod8` (0 or 4) mod 8 from its start: a
// byte vector aligned to 4 only, as other writers place it.
std::vector<uint8_t> FrameWithStateChangesAt(const std::vector<uint8_t>& set, size_t mod8) {
  // The first try uses no pad and the second pushes a 4-byte pad first, which moves the
  // state-change data 4 bytes against the buffer start. One of the two tries lands on each value
  // of mod8.
  for (int pad = 0; pad < 2; ++pad) {
    fb::FlatBufferBuilder b;
    if (pad != 0) b.PushElement<uint32_t>(0);
    auto changes = ser::CreateStateChanges(b, set, 4);
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes));
    const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(b.GetBufferPointer());
    if (static_cast<size_t>(frame->state_changes()->data() - b.GetBufferPointer()) % 8 == mod8)
      return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }
  // Reached only if neither try produced the wanted position.
  ADD_FAILURE() << "no frame with the state changes at " << mod8 << " mod 8";
  return {};
}

}  // namespace

TEST(FrameRecordAccess, StateChangesOffAnEightByteBoundaryAreReadFromAnAlignedCopy) {
  const auto set = TwoSectionSet(10, 20, 1, 2);
  // 0 puts the nested Doubles on an 8-byte boundary, and 4 puts them 4 bytes off.
  for (const size_t mod8 : {0u, 4u}) {
    SCOPED_TRACE(mod8);
    FrameRecord record;
    record.Assign(FrameWithStateChangesAt(set, mod8));
    const auto* nested = record.GetSignalFrame()->state_changes();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(nested->data()) % 8, mod8);
    // Where they lie, the Double values of the second placement cannot be read.
    EXPECT_EQ(ser::GetStateChanges(record.GetSignalFrame()) != nullptr, mod8 == 0);

    // The record overload reads from an aligned copy where needed, so both placements give the
    // set.
    const ser::ParameterSet* changes = ser::GetStateChanges(record);
    ASSERT_NE(changes, nullptr);
    for (const uint32_t section : {10u, 20u}) {
      const auto* doubles = ser::FindParameterValueById(ser::FindSection(changes, section), 1);
      ASSERT_NE(doubles, nullptr);
      EXPECT_EQ(std::vector<double>(doubles->data_double()->begin(), doubles->data_double()->end()),
                (std::vector<double>{1.5, -2.25}));
      EXPECT_EQ(ser::FindParameterValueById(ser::FindSection(changes, section), 2)->data_int32()->Get(0), 7);
    }
  }
}

TEST(FrameRecordAccess, StateChangesOutOfIdOrderAreRefusedNamingTheFirst) {
  // A section out of order is reported by section ids, and a key out of order within section 10 by
  // key ids and the section. Only the first fault is named.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {TwoSectionSet(20, 10, 1, 2), "section 0x0000000A follows section 0x00000014 (sections must ascend by id)"},
      {TwoSectionSet(10, 20, 0xF0000000u, 2),
       "key 0x00000002 follows key 0xF0000000 in section 0x0000000A (keys must ascend by id)"},
  };
  for (const auto& [set, fault] : cases) {
    // An empty string from ParameterSetFault means the set is in order.
    EXPECT_EQ(ser::ParameterSetFault(set), fault);
    EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(set));
    FrameRecord record;
    record.Assign(FrameWithStateChangesAt(set, 0));
    // GetStateChanges must throw FlowProcessError with the fault text after a fixed prefix.
    // Returning normally counts as a failure.
    try {
      ser::GetStateChanges(record);
      ADD_FAILURE() << "read as if sorted: " << fault;
    } catch (const Quillon::Corvane::FlowProcessError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("frame state changes hold a parameter set out of id order: ") + fault);
    }
  }
  // Equal ids are kept, not merged: they are in order.
  EXPECT_EQ(ser::ParameterSetFault(TwoSectionSet(10, 10, 3, 3)), "");
}

TEST(FrameRecordAccess, FramesWithoutStateChangesAndEmptyRecords) {
  FrameRecord record;
  // A record that was never written has no state changes and no state-change bytes.
  EXPECT_EQ(ser::GetStateChanges(record), nullptr);  // never written
  EXPECT_TRUE(ser::GetStateChangeBytes(record).empty());

  // The returned builder is the record's own `builder` member.
  auto& b = ser::ClearFrameRecord(record);
  EXPECT_EQ(&b, static_cast<fb::FlatBufferBuilder*>(&record.builder));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 3, 4));
  record.MarkWritten();
  EXPECT_EQ(ser::GetStateChanges(record), nullptr);
  EXPECT_TRUE(ser::GetStateChangeBytes(record).empty());

  // Clearing again leaves no frame and an empty builder.
  ser::ClearFrameRecord(record);
  EXPECT_EQ(record.GetSignalFrame(), nullptr);
  EXPECT_EQ(record.builder.GetSize(), 0u);
}

// --- frames that arrive without a size prefix ----------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

// A frame holding every kind of field: a time stamp, Double and Float arrays, complex values,
// strings, bools, a present but empty vector, an array without a table, a signal's reserved bytes
// and state changes whose set holds a Double. `prefixed`: finished for a size prefix, else with
// Finish() (aligned from the body's first byte).
Bytes RichFrame(bool prefixed) {
  fb::FlatBufferBuilder nested;
  // -2.0e300 and 1e-300 lie near the ends of the double range, so any narrowing to float on the
  // copy would change them.
  const double gains[] = {0.5, -2.0e300};
  auto values = ser::CreateVariantArray(nested, VariantType::Double, 0, 0, 0, 0, 0, nested.CreateVector(gains, 2));
  auto parameter = ser::CreateParameter(nested, 7, values);
  auto section = ser::CreateParameterSection(nested, 9, nested.CreateVector(&parameter, 1));
  // The nested set has semantic 4 and one section 9 with key 7.
  nested.FinishSizePrefixed(ser::CreateParameterSet(nested, nested.CreateVector(&section, 1), 4));

  fb::FlatBufferBuilder b;
  auto changes = ser::CreateStateChanges(b, {nested.GetBufferPointer(), nested.GetSize()});
  const double doubles[] = {1e-300, -2.5, 3.0};
  const float floats[] = {1.5f, -0.25f};
  const uint16_t shape[] = {1, 3};
  const ser::Complex complex[] = {{1.0f, 2.0f}, {-3.0f, 4.5f}};
  const uint8_t bools[] = {1, 0, 1};
  const uint8_t reserved[] = {9, 8};
  // Arrays 1 to 7: Doubles with shape {1, 3}, Floats without shape, complex floats, strings
  // including an empty one, bools, a present but empty Int32 vector, and array 7 with no
  // VariantArray.
  std::vector<fb::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(b, 1,
                             ser::CreateVariantArray(b, VariantType::Double, b.CreateVector(shape, 2), 0, 0, 0, 0,
                                                     b.CreateVector(doubles, 3))),
      ser::CreateSignalArray(b, 2,
                             ser::CreateVariantArray(b, VariantType::Float, 0, 0, 0, 0, b.CreateVector(floats, 2))),
      ser::CreateSignalArray(
          b, 3,
          ser::CreateVariantArray(b, VariantType::ComplexFloat, 0, 0, 0, 0, 0, 0, b.CreateVectorOfStructs(complex, 2))),
      ser::CreateSignalArray(b, 4,
                             ser::CreateVariantArray(b, VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     b.CreateVectorOfStrings({"one", "", "three"}))),
      ser::CreateSignalArray(b, 5, ser::CreateVariantArray(b, VariantType::Bool, 0, b.CreateVector(bools, 3))),
      ser::CreateSignalArray(b, 6,
                             ser::CreateVariantArray(b, VariantType::Int32, 0, 0, 0, b.CreateVector<int32_t>({}))),
      ser::CreateSignalArray(b, 7, 0)};
  // Signal 12 carries two reserved bytes, and signal 11 has no arrays vector.
  std::vector<fb::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, 12, b.CreateVector(arrays), b.CreateVector(reserved, 2)), ser::CreateSignal(b, 11)};
  // Sequence number 7, a full 64-bit timestamp and tag 3.
  auto frame = ser::CreateSignalFrame(b, 7, 0x0123456789ABCDEFull, 3, changes, b.CreateVector(signals));
  if (prefixed) {
    b.FinishSizePrefixed(frame);
    return {b.GetBufferPointer() + 4, b.GetBufferPointer() + b.GetSize()};  // the size cut off
  }
  // Finish aligns from the body's first byte, so behind a 4-byte prefix every 8-byte field sits 4
  // bytes off.
  b.Finish(frame);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The object form of a frame packed again: equal for frames that hold the same values.
Bytes Repacked(const ser::SignalFrame& frame) {
  // Packing the unpacked object form drops layout differences, so frames with equal values give
  // equal bytes.
  const std::unique_ptr<ser::SignalFrameT> unpacked(frame.UnPack());
  fb::FlatBufferBuilder b;
  b.Finish(ser::SignalFrame::Pack(b, unpacked.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

Bytes Prefixed(const Bytes& body) {
  Bytes framed(4 + body.size());
  // The body length is written as a little-endian uint32_t ahead of the body.
  fb::WriteScalar<uint32_t>(framed.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), framed.begin() + 4);
  return framed;
}

}  // namespace

TEST(AssignUnprefixedFrame, AFrameFinishedWithoutAPrefixIsLaidOutAgainAlignedWithItsValues) {
  const Bytes body = RichFrame(false);
  // Behind the 4-byte size its time stamp and doubles sit 4 bytes off: no frame as it stands.
  EXPECT_FALSE(ser::VerifySizePrefixedSignalFrame(Prefixed(body)));
  FrameRecord record;
  std::vector<uint64_t> scratch;
  // The body is refused as it stands, so AssignUnprefixedFrame lays it out again and returns true.
  ASSERT_TRUE(ser::AssignUnprefixedFrame(record, body, scratch));
  const auto held = record.GetFrameBytes();
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
  const ser::SignalFrame* frame = record.GetSignalFrame();
  EXPECT_EQ(frame->timestamp(), 0x0123456789ABCDEFull);
  // The repacked values of the stored frame and the given body match.
  EXPECT_EQ(Repacked(*frame), Repacked(*fb::GetRoot<ser::SignalFrame>(body.data())));
  // What the object form does not tell: presence, order, the reserved bytes, the nested set.
  const auto* arrays = frame->signals()->Get(0)->arrays();
  // Array 6 keeps its present but empty Int32 vector, array 2 keeps its missing shape, and array 7
  // keeps its missing VariantArray.
  ASSERT_NE(arrays->Get(5)->array()->data_int32(), nullptr);
  EXPECT_EQ(arrays->Get(5)->array()->data_int32()->size(), 0u);
  EXPECT_EQ(arrays->Get(1)->array()->shape(), nullptr);
  EXPECT_EQ(arrays->Get(6)->array(), nullptr);
  EXPECT_EQ(frame->signals()->Get(1)->signal_semantic(), 11u);
  EXPECT_EQ(frame->signals()->Get(1)->arrays(), nullptr);
  EXPECT_EQ(frame->signals()->Get(0)->reserved()->size(), 2u);
  const ser::ParameterSet* changes = ser::GetStateChanges(record);
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->semantic(), 4u);
  EXPECT_EQ(changes->array()->Get(0)->parameters()->Get(0)->values()->data_double()->Get(1), -2.0e300);
}

TEST(AssignUnprefixedFrame, BytesLaidOutForThePrefixAreStoredAsTheyCame) {
  const Bytes body = RichFrame(true);
  FrameRecord record;
  std::vector<uint64_t> scratch;
  ASSERT_TRUE(ser::AssignUnprefixedFrame(record, body, scratch));
  const auto held = record.GetFrameBytes();
  // A body already laid out for a prefix is stored as the 4-byte length plus the body, byte for
  // byte.
  EXPECT_EQ(Bytes(held.begin(), held.end()), Prefixed(body));
  EXPECT_NE(ser::GetStateChanges(record), nullptr);
}

TEST(AssignUnprefixedFrame, WhatIsNoFrameIsRefusedAndTheRecordKeepsItsFrame) {
  Bytes outside = RichFrame(false);
  // The root offset becomes 0xFFFFFFF0 read as little-endian, far past the end of the buffer.
  outside[0] = 0xF0;
  outside[1] = outside[2] = outside[3] = 0xFF;
  Bytes cut = RichFrame(false);
  cut.resize(cut.size() / 2);
  // An empty input, one shorter than a root offset, a root out of range and a cut frame.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"nothing", {}}, {"three bytes", {4, 0, 0}}, {"a root offset outside", outside}, {"half a frame", cut}};
  FrameRecord record;
  std::vector<uint64_t> scratch;
  ASSERT_TRUE(ser::AssignUnprefixedFrame(record, RichFrame(false), scratch));
  const auto before = record.GetFrameBytes();
  const Bytes kept(before.begin(), before.end());
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Each refusal returns false and leaves the record's earlier frame byte for byte.
    EXPECT_FALSE(ser::AssignUnprefixedFrame(record, bytes, scratch));
    const auto after = record.GetFrameBytes();
    EXPECT_EQ(Bytes(after.begin(), after.end()), kept);
  }
}

TEST(AssignUnprefixedFrame, PartsThatReferencesShareStaySharedAndReadAsEachType) {
  fb::FlatBufferBuilder b;
  // 100000 doubles, 800000 bytes, referred to by 1000 arrays, so copying each reference apart
  // would need about 800 MB.
  const std::vector<double> many(100000, 0.5);
  auto shared = ser::CreateVariantArray(b, VariantType::Double, 0, 0, 0, 0, 0, b.CreateVector(many));
  // One float vector read as bytes too: the same bytes, two parts.
  const float floats[] = {1.5f, 2.5f, -3.0f};
  auto vector = b.CreateVector(floats, 3);
  // The float vector's offset is also cast to a byte vector for data_binary, where its element
  // count of 3 reads as 3 bytes.
  auto twoViews = ser::CreateVariantArray(b, VariantType::Float, 0, 0, 0, 0, vector, 0, 0,
                                          fb::Offset<fb::Vector<uint8_t>>(vector.o));
  std::vector<fb::Offset<ser::SignalArray>> arrays(1000);
  for (uint32_t i = 0; i < arrays.size(); ++i) arrays[i] = ser::CreateSignalArray(b, i, shared);
  arrays.push_back(ser::CreateSignalArray(b, 5000, twoViews));
  auto signal = ser::CreateSignal(b, 1, b.CreateVector(arrays));
  b.Finish(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(&signal, 1)));
  const Bytes body(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());

  FrameRecord record;
  std::vector<uint64_t> scratch;
  ASSERT_TRUE(ser::AssignUnprefixedFrame(record, body, scratch));
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()));
  // Stored within 16 bytes of the body, so the shared double vector and the float vector read as
  // bytes are each stored once.
  EXPECT_LE(record.GetFrameBytes().size(), body.size() + 16);
  const auto* copied = record.GetSignalFrame()->signals()->Get(0)->arrays();
  ASSERT_EQ(copied->size(), 1001u);
  EXPECT_EQ(copied->Get(999)->array()->data_double()->size(), many.size());
  const auto* views = copied->Get(1000)->array();
  EXPECT_EQ(std::vector<float>(views->data_float()->begin(), views->data_float()->end()),
            std::vector<float>(std::begin(floats), std::end(floats)));
  // The binary view still reads the shared vector's count, 3.
  EXPECT_EQ(views->data_binary()->size(), 3u);
}

namespace {

// A frame finished without a prefix whose String array holds `count` strings that all lie in one
// region: string i starts 4 i bytes in and runs to the region's one final zero byte (each length
// field is the previous string's content), so the strings' bytes overlap count / 2 times on
// average. Its timestamp is 8-aligned from the body's first byte, so behind a 4-byte size it
// would not verify. `terminator` gets the place of the region's final zero byte.
Bytes OverlappingStringsFrame(uint32_t count, size_t* terminator = nullptr) {
  fb::FlatBufferBuilder b;
  std::vector<uint32_t> words(count);  // word i: the length of string i
  // For count 3 the words are 8, 4, 0, so string 0 has 8 content bytes, string 1 has 4 and string
  // 2 is empty.
  for (uint32_t i = 0; i < count; ++i) words[i] = 4 * (count - 1 - i);
  // Stored as one string: its length field is word 0, its content words 1 .. count - 1.
  const auto region = b.CreateString(reinterpret_cast<const char*>(words.data() + 1), sizeof(uint32_t) * (count - 1));
  // The length field of the string that CreateString writes is word 0, and it is followed by the
  // content words and one zero byte.
  b.StartVector(count, sizeof(fb::uoffset_t));
  // Pushed from the last string to the first, since FlatBuffers vectors are built back to front.
  // String i's offset lies 4 · i bytes past the region's start, on word i.
  for (uint32_t i = count; i-- > 0;) b.PushElement(fb::Offset<fb::String>(region.o - 4 * i));
  const auto strings = fb::Offset<fb::Vector<fb::Offset<fb::String>>>(b.EndVector(count));
  const auto array = ser::CreateVariantArray(b, VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, strings);
  const auto arrays = b.CreateVector(std::vector{ser::CreateSignalArray(b, 9, array)});
  const auto signals = b.CreateVector(std::vector{ser::CreateSignal(b, 8, arrays)});
  b.Finish(ser::CreateSignalFrame(b, 5, 0x1122334455667788ull, 6, 0, signals));
  // size - region.o is the region's position from the buffer start. Past the 4-byte length and the
  // 4 · (count - 1) content bytes, 4 · count bytes in, lies the terminator.
  if (terminator != nullptr) *terminator = b.GetSize() - region.o + sizeof(uint32_t) * count;
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

TEST(AssignUnprefixedFrame, StringsThatShareTheirBytesAreStoredWithinAConstantOfTheBody) {
  // At 32768 strings the string lengths add up to 2 · 32768 · 32767 = 2147352576 bytes, so copying
  // each string apart would exceed the bound below by far.
  for (const uint32_t count : {2u, 64u, 4096u, 32768u}) {
    SCOPED_TRACE(count);
    const Bytes body = OverlappingStringsFrame(count);
    ASSERT_TRUE(ser::VerifySignalFrame(body));
    ASSERT_FALSE(ser::VerifySizePrefixedSignalFrame(Prefixed(body)));  // the re-layout runs
    FrameRecord record;
    std::vector<uint64_t> scratch;
    ASSERT_TRUE(ser::AssignUnprefixedFrame(record, body, scratch));
    const auto held = record.GetFrameBytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
    // Within 16 bytes of the body, so the overlapping string bytes are stored once.
    EXPECT_LE(held.size(), body.size() + 16);
    // The stored bytes start on an 8-byte boundary, and the root table on a 4-byte one.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held.data()) % 8, 0u);
    const ser::SignalFrame* frame = record.GetSignalFrame();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame) % 4, 0u);
    EXPECT_EQ(frame->sequence_number(), 5u);
    EXPECT_EQ(frame->timestamp(), 0x1122334455667788ull);
    EXPECT_EQ(frame->tag(), 6u);
    // Each string reads back equal to the one in the given body, so the overlap is kept as it was,
    // not collapsed.
    const auto* strings = frame->signals()->Get(0)->arrays()->Get(0)->array()->data_string();
    ASSERT_EQ(strings->size(), count);
    const auto* given = fb::GetRoot<ser::SignalFrame>(body.data())->signals()->Get(0)->arrays()->Get(0)->array();
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(strings->Get(i)->string_view(), given->data_string()->Get(i)->string_view()) << i;
    }
  }
}

TEST(AssignUnprefixedFrame, AFrameThatCannotBeStoredLeavesTheRecordWithItsLastFrame) {
  FrameRecord record;
  std::vector<uint64_t> scratch;
  // A small valid frame is stored first, so that what a failed call leaves behind can be checked.
  ASSERT_TRUE(ser::AssignUnprefixedFrame(record, OverlappingStringsFrame(3), scratch));
  const auto before = record.GetFrameBytes();
  const Bytes kept(before.begin(), before.end());
  const uint32_t revision = record.revision;
  size_t terminator = 0;
  // Without the final zero byte no string in the region is terminated, so the frame can no longer
  // be verified.
  Bytes broken = OverlappingStringsFrame(1000, &terminator);
  ASSERT_EQ(broken.at(terminator), 0);
  broken[terminator] = 0xFF;  // the region's final zero byte, which every string needs
  // The call returns false, and the record keeps both its bytes and its revision, so readers see
  // no change.
  EXPECT_FALSE(ser::AssignUnprefixedFrame(record, broken, scratch));
  const auto after = record.GetFrameBytes();
  EXPECT_EQ(Bytes(after.begin(), after.end()), kept);
  EXPECT_EQ(record.revision, revision);
}

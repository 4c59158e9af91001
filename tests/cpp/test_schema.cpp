#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;

namespace {

std::vector<uint8_t> Bytes(const fb::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A parameter set with one section holding a Double matrix and a Bool value.
std::vector<uint8_t> MakeParameterSet() {
  fb::FlatBufferBuilder b;
  const double matrix[] = {1.5, -2.0, 3.25, 4.0};
  const uint16_t shape[] = {2, 2};
  auto doubles = ser::CreateVariantArray(b, ser::VariantType::Double, b.CreateVector(shape, 2), 0, 0, 0, 0,
                                         b.CreateVector(matrix, 4));
  const uint8_t flag = 1;
  auto boolArray = ser::CreateVariantArray(b, ser::VariantType::Bool, 0, b.CreateVector(&flag, 1));
  std::vector<fb::Offset<ser::Parameter>> params{ser::CreateParameter(b, ser::Fnv1a32("Gain"), doubles),
                                                 ser::CreateParameter(b, ser::Fnv1a32("Enabled"), boolArray)};
  auto section = ser::CreateParameterSection(b, ser::Fnv1a32("Detector"), b.CreateVectorOfSortedTables(&params));
  std::vector<fb::Offset<ser::ParameterSection>> sections{section};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections)));
  return Bytes(b);
}

std::vector<uint8_t> MakeFrame(const std::vector<uint8_t>& nestedSet) {
  fb::FlatBufferBuilder b;
  const float samples[] = {0.5f, 1.5f, 2.5f};
  const uint32_t counts[] = {7, 8};
  auto a1 = ser::CreateSignalArray(
      b, 20, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(samples, 3)));
  auto a2 = ser::CreateSignalArray(
      b, 10, ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, b.CreateVector(counts, 2)));
  std::vector<fb::Offset<ser::SignalArray>> arrays{a1, a2};
  auto s1 = ser::CreateSignal(b, 0xF0000000u, b.CreateVectorOfSortedTables(&arrays));
  std::vector<fb::Offset<ser::SignalArray>> none;
  auto s2 = ser::CreateSignal(b, 5, b.CreateVectorOfSortedTables(&none));
  std::vector<fb::Offset<ser::Signal>> signals{s1, s2};
  auto sigs = b.CreateVectorOfSortedTables(&signals);
  auto changes = ser::CreateStateChanges(b, nestedSet);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 42, 1700000000123ull, 9, changes, sigs));
  return Bytes(b);
}

}  // namespace

TEST(Schema, SizePrefixedFrameWithTwoSignalsAndNestedStateChanges) {
  const auto set = MakeParameterSet();
  const auto frame = MakeFrame(set);

  uint32_t prefix;
  std::memcpy(&prefix, frame.data(), 4);
  EXPECT_EQ(prefix, frame.size() - 4);  // little-endian size of the rest
  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(frame));

  const auto* f = ser::GetSizePrefixedRoot<ser::SignalFrame>(frame.data());
  EXPECT_EQ(f->sequence_number(), 42u);
  EXPECT_EQ(f->timestamp(), 1700000000123ull);
  EXPECT_EQ(f->tag(), 9u);
  ASSERT_EQ(f->signals()->size(), 2u);
  EXPECT_EQ(f->signals()->Get(0)->signal_semantic(), 5u);  // sorted ascending, unsigned
  EXPECT_EQ(f->signals()->Get(1)->signal_semantic(), 0xF0000000u);
  EXPECT_EQ(f->signals()->Get(1)->arrays()->Get(0)->array_semantic(), 10u);

  // The nested set sits at data + 4 + u32(data + 4), aligned, and verifies on its own.
  const auto* nested = f->state_changes();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(nested->data()) % 8, 0u);
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet({nested->data(), nested->size()}));
  const ser::ParameterSet* changes = ser::GetStateChanges(f);
  ASSERT_NE(changes, nullptr);
  const auto* section = changes->array()->LookupByKey(ser::Fnv1a32("Detector"));
  ASSERT_NE(section, nullptr);
  const auto* gain = section->parameters()->LookupByKey(ser::Fnv1a32("Gain"));
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->values()->type(), ser::VariantType::Double);
  EXPECT_DOUBLE_EQ(gain->values()->data_double()->Get(2), 3.25);
}

TEST(Schema, BoolArrayStoresNoTypeFieldAndReadsAsBool) {
  const auto set = MakeParameterSet();
  const auto* ps = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  const auto* enabled = ps->array()->Get(0)->parameters()->LookupByKey(ser::Fnv1a32("Enabled"));
  ASSERT_NE(enabled, nullptr);
  EXPECT_FALSE(reinterpret_cast<const fb::Table*>(enabled->values())->CheckField(ser::VariantArray::VT_TYPE));
  EXPECT_EQ(enabled->values()->type(), ser::VariantType::Bool);
  EXPECT_EQ(enabled->values()->data_bool()->Get(0), 1);
}

TEST(Schema, VerifierRefusesTruncatedAndCorruptedBuffers) {
  const auto set = MakeParameterSet();
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(set));

  // Truncations at every length, including ones that keep a consistent prefix.
  for (size_t n = 0; n < set.size(); ++n) {
    std::vector<uint8_t> cut(set.begin(), set.begin() + n);
    EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(cut)) << "length " << n;
    if (n >= 4) {
      const uint32_t p = static_cast<uint32_t>(n - 4);
      std::memcpy(cut.data(), &p, 4);
      EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(cut)) << "re-prefixed length " << n;
    }
  }
  auto badPrefix = set;
  badPrefix[0] ^= 1;
  EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(badPrefix));
  auto zeroRoot = set;
  std::memset(zeroRoot.data() + 4, 0, 4);
  EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(zeroRoot));
  auto hugeRoot = set;
  hugeRoot[7] = 0x80;
  EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(hugeRoot));
}

TEST(Schema, CorruptNestedStateChangesAreNotHandedOut) {
  auto set = MakeParameterSet();
  const uint32_t outside = static_cast<uint32_t>(set.size());  // root offset past the end
  std::memcpy(set.data() + 4, &outside, 4);
  auto frame = MakeFrame(set);
  const auto* f = ser::GetSizePrefixedRoot<ser::SignalFrame>(frame.data());
  ASSERT_NE(f->state_changes(), nullptr);
  EXPECT_EQ(ser::GetStateChanges(f), nullptr);

  // A nested buffer shorter than its prefix claims.
  fb::FlatBufferBuilder b;
  const uint8_t junk[] = {200, 0, 0, 0, 8, 0, 0, 0, 1, 2};
  auto changes = b.CreateVector(junk, sizeof junk);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 1, 0, changes));
  EXPECT_EQ(ser::GetStateChanges(ser::GetSizePrefixedRoot<ser::SignalFrame>(b.GetBufferPointer())), nullptr);
  EXPECT_EQ(ser::GetStateChanges(nullptr), nullptr);
}

TEST(Schema, VariantTypeNames) {
  const char* names[] = {"Bool",         "UInt32", "Int32",  "Float",  "Double",
                         "ComplexFloat", "Binary", "String", "UInt16", "Int16"};
  for (uint32_t t = 0; t < 10; ++t) EXPECT_STREQ(ser::VariantTypeName(t), names[t]);
  EXPECT_STREQ(ser::VariantTypeName(10), "");
  EXPECT_STREQ(ser::VariantTypeName(0xFFFF), "");
}

TEST(Schema, SectionWithoutNameSortsAsKeyZero) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::ParameterSection>> sections;
  sections.push_back(ser::CreateParameterSection(b, 7u));
  sections.push_back(ser::CreateParameterSection(b, 0u));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections)));
  const auto* ps = ser::GetSizePrefixedRoot<ser::ParameterSet>(b.GetBufferPointer());
  EXPECT_FALSE(reinterpret_cast<const fb::Table*>(ps->array()->Get(0))->CheckField(ser::ParameterSection::VT_NAME));
  EXPECT_NE(ps->array()->LookupByKey(0u), nullptr);
  EXPECT_EQ(ps->array()->Get(1)->name(), 7u);
}

// The builder does not align an empty vector: an empty double vector may stand at any 4-byte
// boundary, and with no values to read it is no misaligned data. Found by fuzz_node_inputs.
TEST(Schema, AnEmptyDoubleVectorVerifiesWhereverItStands) {
  for (uint8_t padding = 0; padding < 8; ++padding) {
    flatbuffers::FlatBufferBuilder b(256);
    const std::vector<uint8_t> bytes(padding, 0);
    const auto pad = b.CreateVector(bytes);
    const auto empty = b.CreateVector(std::vector<double>{});
    Quillon::Serialization::VariantArrayBuilder array(b);
    array.add_type(Quillon::Serialization::VariantType::Double);
    array.add_data_double(empty);
    array.add_data_binary(pad);
    const auto value = array.Finish();
    std::vector<flatbuffers::Offset<Quillon::Serialization::SignalArray>> arrays{
        Quillon::Serialization::CreateSignalArray(b, 1, value)};
    const auto arrayVector = b.CreateVector(arrays);
    std::vector<flatbuffers::Offset<Quillon::Serialization::Signal>> signals{
        Quillon::Serialization::CreateSignal(b, 2, arrayVector)};
    b.FinishSizePrefixed(Quillon::Serialization::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
    // Copied to an 8-aligned place, as a record holds a frame.
    std::vector<uint64_t> aligned((b.GetSize() + 7) / 8);
    std::memcpy(aligned.data(), b.GetBufferPointer(), b.GetSize());
    EXPECT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(
        {reinterpret_cast<const uint8_t*>(aligned.data()), b.GetSize()}))
        << "padding " << int(padding);
  }
}

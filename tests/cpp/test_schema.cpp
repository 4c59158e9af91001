#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "fuzz/CraftedFrames.hpp"
#include "fuzz/SetReference.hpp"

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

// A set of `count` sections of one Int32 key each, in the order a text lays them out: their
// tables lie apart from the order of the vector, which holds them by id.
std::vector<uint8_t> MakeParameterSetOf(int count) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::ParameterSection>> sections;
  for (int i = 0; i < count; ++i) {
    const int32_t value = i;
    auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(&value, 1));
    std::vector<fb::Offset<ser::Parameter>> params{ser::CreateParameter(b, ser::Fnv1a32("Key"), values)};
    sections.push_back(ser::CreateParameterSection(b, ser::Fnv1a32("S" + std::to_string(i)), b.CreateVector(params)));
  }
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

namespace {

// The generated verifier with the walk over the Double arrays: what the one-pass frame check of
// VerifySizePrefixedSignalFrame and VerifySignalFrame must agree with on every input. It reads the
// bytes as its types: they lie at an 8-byte boundary, and the Double values are checked as if they
// lay `shift` bytes above it.
bool GeneratedVerdict(std::span<const uint8_t> bytes, bool prefixed, size_t shift = 0) {
  const size_t n = bytes.size();
  const size_t rootAt = prefixed ? 4 : 0;
  if (n < rootAt + 4 || (prefixed && fb::ReadScalar<uint32_t>(bytes.data()) != n - 4)) return false;
  const uint32_t root = fb::ReadScalar<uint32_t>(bytes.data() + rootAt);
  if (root == 0 || root >= 0x80000000u || root >= n - rootAt) return false;
  fb::Verifier verifier(bytes.data(), n, 64, 1000000, true);
  if (!(prefixed ? verifier.VerifySizePrefixedBuffer<ser::SignalFrame>(nullptr)
                 : verifier.VerifyBuffer<ser::SignalFrame>(nullptr)))
    return false;
  const auto* frame =
      prefixed ? fb::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data()) : fb::GetRoot<ser::SignalFrame>(bytes.data());
  if (frame->signals() == nullptr) return true;
  for (const ser::Signal* signal : *frame->signals()) {
    if (signal->arrays() == nullptr) continue;
    for (const ser::SignalArray* array : *signal->arrays()) {
      const auto* values = array->array() != nullptr ? array->array()->data_double() : nullptr;
      if (values != nullptr && values->size() != 0 && (shift + (values->Data() - bytes.data())) % 8 != 0) return false;
    }
  }
  return true;
}

bool OnePassVerdict(std::span<const uint8_t> bytes, bool prefixed) {
  return prefixed ? ser::VerifySizePrefixedSignalFrame(bytes) : ser::VerifySignalFrame(bytes);
}

// A frame with every array type, strings, a Double array and a second signal sharing the first's arrays.
std::vector<uint8_t> MakeEveryTypeFrame(bool prefixed) {
  fb::FlatBufferBuilder b;
  const uint16_t shape[] = {1, 2};
  const uint8_t bytes[] = {1, 0};
  const uint32_t words[] = {7, 8};
  const double doubles[] = {0.25, -1.5};
  const ser::Complex complexes[] = {ser::Complex(1.0f, -1.0f)};
  const int16_t shorts[] = {-3, 4};
  std::vector<fb::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(
          b, 1, ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(shape, 2), b.CreateVector(bytes, 2))),
      ser::CreateSignalArray(b, 2,
                             ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, b.CreateVector(words, 2))),
      ser::CreateSignalArray(
          b, 3, ser::CreateVariantArray(b, ser::VariantType::Double, 0, 0, 0, 0, 0, b.CreateVector(doubles, 2))),
      ser::CreateSignalArray(b, 4,
                             ser::CreateVariantArray(b, ser::VariantType::ComplexFloat, 0, 0, 0, 0, 0, 0,
                                                     b.CreateVectorOfStructs(complexes, 1))),
      ser::CreateSignalArray(b, 5,
                             ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     b.CreateVectorOfStrings({"ab", ""}))),
      ser::CreateSignalArray(
          b, 6,
          ser::CreateVariantArray(b, ser::VariantType::Int16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(shorts, 2))),
      ser::CreateSignalArray(b, 7, 0)};
  const auto arrayVector = b.CreateVector(arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, 8, arrayVector),
                                               ser::CreateSignal(b, 9, arrayVector, b.CreateVector(bytes, 1))};
  const auto root =
      ser::CreateSignalFrame(b, 5, 0x1122334455667788ull, 9, b.CreateVector(bytes, 2), b.CreateVector(signals));
  if (prefixed)
    b.FinishSizePrefixed(root);
  else
    b.Finish(root);
  return Bytes(b);
}

}  // namespace

// Every single-byte change of a frame (to 0, 0xFF, +1, +4 and a flipped top bit), every cut and
// every placement above an 8-byte boundary: the one-pass check gives the generated verifier's verdict.
TEST(Schema, OnePassFrameCheckAgreesWithTheGeneratedVerifier) {
  for (const bool prefixed : {true, false}) {
    const std::vector<uint8_t> frame = MakeEveryTypeFrame(prefixed);
    std::vector<uint64_t> storage(frame.size() / 8 + 2), aligned(frame.size() / 8 + 2);
    size_t accepted = 0, refused = 0;
    const auto compare = [&](const std::vector<uint8_t>& input, size_t shift, const std::string& what) {
      uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
      if (!input.empty()) {
        std::memcpy(at, input.data(), input.size());
        std::memcpy(aligned.data(), input.data(), input.size());
      }
      const std::span<const uint8_t> bytes(at, input.size());
      const bool expected =
          GeneratedVerdict({reinterpret_cast<const uint8_t*>(aligned.data()), input.size()}, prefixed, shift);
      ASSERT_EQ(OnePassVerdict(bytes, prefixed), expected) << what << (prefixed ? ", size-prefixed" : ", no prefix");
      ++(expected ? accepted : refused);
    };
    for (size_t shift = 0; shift < 8; ++shift) compare(frame, shift, "placed " + std::to_string(shift) + " above");
    for (size_t cut = 0; cut < frame.size(); ++cut) {
      std::vector<uint8_t> shorter(frame.begin(), frame.begin() + cut);
      // A size-prefixed frame cut short with its prefix mended, so that the cut reaches the tables.
      if (prefixed && cut >= 4) fb::WriteScalar<uint32_t>(shorter.data(), static_cast<uint32_t>(cut - 4));
      compare(shorter, 0, "cut to " + std::to_string(cut));
    }
    for (size_t i = 0; i < frame.size(); ++i) {
      for (const int change : {0, 1, 2, 3, 4}) {
        std::vector<uint8_t> changed = frame;
        const uint8_t was = changed[i];
        changed[i] = change == 0 ? 0 : change == 1 ? 0xFF : change == 2 ? was + 1 : change == 3 ? was + 4 : was ^ 0x80;
        compare(changed, 0, "byte " + std::to_string(i) + " changed to " + std::to_string(changed[i]));
      }
    }
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(refused, 1000u);
  }
}

namespace {

// The generated verifier's verdict on a size-prefixed ParameterSet with DoublesAligned and the id
// order, as sets were checked before the one-pass check ran first.
bool GeneratedSetVerdict(std::span<const uint8_t> bytes) {
  return Quillon::Corvane::Fuzz::ReferenceSetVerdict(bytes, reinterpret_cast<uintptr_t>(bytes.data()) % 8);
}

}  // namespace

// A table reached through several offsets is checked once: a frame whose signals name one table a
// million times passes in fewer than two steps per byte, though the generated verifier, which
// counts a table once per offset, refuses it at 1,000,000 tables.
TEST(Schema, OnePassFrameCheckCountsASharedTableOnce) {
  for (const uint32_t count : {999999u, 1000000u}) {
    fb::FlatBufferBuilder b(8 * size_t{count});
    const auto signal = ser::CreateSignal(b, 1);
    b.StartVector(count, sizeof(fb::uoffset_t));
    for (uint32_t i = 0; i < count; ++i) b.PushElement(signal);
    const fb::Offset<fb::Vector<fb::Offset<ser::Signal>>> signals(b.EndVector(count));
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
    const std::span<const uint8_t> bytes(b.GetBufferPointer(), b.GetSize());
    EXPECT_EQ(GeneratedVerdict(bytes, true), count < 1000000u) << count;
    const ser::FrameCheck check = ser::CheckSizePrefixedSignalFrame(bytes);
    EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound) << count;
    EXPECT_TRUE(check.shared) << count;
    EXPECT_LE(check.steps, ser::kCheckStepsPerByte * bytes.size()) << count;
    EXPECT_TRUE(ser::VerifySizePrefixedSignalFrame(bytes)) << count;
  }
}

namespace {

// A size-prefixed frame of one signal holding `tables` arrays, in which every array's table leads
// to one vector of `strings` one-letter strings (when `shareStrings`), or of `tables` signals that
// all lead to one vector of `strings` arrays without values: the offset of the shared vector
// written again and again, as no builder does unless told to.
std::vector<uint8_t> MakeSharingFrame(bool shareStrings, uint32_t tables, uint32_t strings) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::Signal>> signals;
  if (shareStrings) {
    const auto shared = b.CreateVectorOfStrings(std::vector<std::string>(strings, "s"));
    std::vector<fb::Offset<ser::SignalArray>> arrays;
    for (uint32_t i = 0; i < tables; ++i)
      arrays.push_back(ser::CreateSignalArray(
          b, i, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, shared)));
    signals.push_back(ser::CreateSignal(b, 1, b.CreateVector(arrays)));
  } else {
    std::vector<fb::Offset<ser::SignalArray>> arrays;
    for (uint32_t i = 0; i < strings; ++i) arrays.push_back(ser::CreateSignalArray(b, i, 0));
    const auto shared = b.CreateVector(arrays);
    for (uint32_t i = 0; i < tables; ++i) signals.push_back(ser::CreateSignal(b, i, shared));
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
  return Bytes(b);
}

// The steps of a full check of MakeSharingFrame's frame: tables entered and offsets followed.
size_t SharingFrameSteps(bool shareStrings, size_t tables, size_t strings) {
  // root, signal offset, signal; per array its offset, table, VariantArray and the string offsets
  if (shareStrings) return 3 + tables * (3 + strings);
  // root; per signal its offset and table, then per array its offset and table
  return 1 + tables * (2 + 2 * strings);
}

}  // namespace

// Tables that all lead to one vector of strings or of tables cost (tables x vector length) steps
// checked once per offset; the check does so while that stays under size / 4 steps, then visits
// each table and each element once: every such frame passes, in fewer than two steps per byte,
// and a small one takes exactly the steps of the walk once per offset.
TEST(Schema, OnePassFrameCheckVisitsSharedVectorsOnce) {
  const struct {
    bool shareStrings;
    uint32_t tables, length;
  } cases[] = {
      {true, 1, 100},  {true, 8, 100},   {true, 30, 100},    {true, 200, 2000},
      {false, 1, 100}, {false, 10, 100}, {false, 400, 1000}, {true, 5000, 5000},
  };
  size_t once = 0, perOffset = 0;
  for (const auto& c : cases) {
    const std::vector<uint8_t> frame = MakeSharingFrame(c.shareStrings, c.tables, c.length);
    const size_t steps = SharingFrameSteps(c.shareStrings, c.tables, c.length);
    const std::string what = std::string(c.shareStrings ? "strings" : "tables") + ", " + std::to_string(c.tables) +
                             " x " + std::to_string(c.length) + ", " + std::to_string(frame.size()) + " bytes";
    const ser::FrameCheck check = ser::CheckSizePrefixedSignalFrame(frame);
    EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound) << what;
    EXPECT_TRUE(ser::VerifySizePrefixedSignalFrame(frame)) << what;
    EXPECT_EQ(ser::SignalFrameAlignmentFault(frame), "") << what;
    EXPECT_EQ(check.bound, ser::kCheckStepsPerByte * frame.size()) << what;
    EXPECT_LE(check.steps, check.bound) << what;
    if (4 * steps <= frame.size()) {
      EXPECT_FALSE(check.shared) << what;
      EXPECT_EQ(check.steps, steps) << what;
      ++perOffset;
    } else {
      EXPECT_TRUE(check.shared) << what;
      // Each part once after the first walk's size / 4 steps: the root, the signal offsets and
      // tables, the array offsets and tables, the VariantArrays and the string offsets.
      const size_t distinct =
          c.shareStrings ? 3 + 3 * size_t{c.tables} + c.length : 1 + 2 * size_t{c.tables} + 2 * size_t{c.length};
      EXPECT_LE(check.steps, frame.size() / 4 + distinct) << what;
      ++once;
    }
    // The frames are sound: the generated verifier accepts them (the small ones: it walks the
    // shared vectors once per table).
    if (steps < 100000) {
      EXPECT_TRUE(GeneratedVerdict(frame, true)) << what;
    }
  }
  EXPECT_GE(perOffset, 2u);
  EXPECT_GE(once, 4u);
  // Bytes refused before any table is read report the same bound.
  const std::vector<uint8_t> cut{8, 0, 0, 0, 4, 0, 0};
  EXPECT_EQ(ser::CheckSizePrefixedSignalFrame(cut).bound, ser::kCheckStepsPerByte * cut.size());
  EXPECT_EQ(ser::CheckSignalFrame(cut).bound, ser::kCheckStepsPerByte * cut.size());
  EXPECT_EQ(ser::CheckSizePrefixedParameterSet(cut).bound, ser::kCheckStepsPerByte * cut.size());
}

// Offsets reused three vectors deep make the costliest frames and sets checked once per offset
// (about L^3 steps from 12 L bytes): they pass as the generated verifier passes them, in fewer than
// two steps per byte at any size.
TEST(Schema, FramesAndSetsThatShareThreeVectorsDeepAreCheckedInLinearWork) {
  using Quillon::Corvane::Fuzz::NestedSharingFrame;
  using Quillon::Corvane::Fuzz::NestedSharingSet;
  for (const uint32_t n : {100u, 238u, 20000u}) {
    const std::vector<uint8_t> frame = NestedSharingFrame(n);
    const std::vector<uint8_t> set = NestedSharingSet(n);
    const std::string what = std::to_string(n) + ", " + std::to_string(frame.size()) + " bytes";
    const ser::FrameCheck frameCheck = ser::CheckSizePrefixedSignalFrame(frame);
    EXPECT_EQ(frameCheck.verdict, ser::FrameVerdict::Sound) << what;
    EXPECT_TRUE(frameCheck.shared) << what;
    EXPECT_LE(frameCheck.steps, ser::kCheckStepsPerByte * frame.size()) << what;
    const ser::FrameCheck setCheck = ser::CheckSizePrefixedParameterSet(set);
    EXPECT_EQ(setCheck.verdict, ser::FrameVerdict::Sound) << what;
    EXPECT_LE(setCheck.steps, ser::kCheckStepsPerByte * set.size()) << what;
    EXPECT_EQ(ser::ParameterSetFault(set), "") << what;
  }
  EXPECT_TRUE(GeneratedVerdict(Quillon::Corvane::Fuzz::NestedSharingFrame(100), true));
  EXPECT_TRUE(GeneratedSetVerdict(Quillon::Corvane::Fuzz::NestedSharingSet(100)));
}

// Vectors that overlap are no shared offsets, yet walked once per vector they cost (vectors x
// length): the check follows each 4-byte slot of a vector of offsets once, whichever vector holds
// it, and gives the generated verifier's verdict on every change of a small such frame.
TEST(Schema, OnePassFrameCheckFollowsTheSlotsOfOverlappingVectorsOnce) {
  using Quillon::Corvane::Fuzz::OverlappingVectorsFrame;
  for (const uint32_t arrays : {4u, 64u, 4000u}) {
    const std::vector<uint8_t> frame = OverlappingVectorsFrame(arrays, 512);
    const std::string what = std::to_string(arrays) + " arrays, " + std::to_string(frame.size()) + " bytes";
    const ser::FrameCheck check = ser::CheckSizePrefixedSignalFrame(frame);
    EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound) << what;
    EXPECT_LE(check.steps, ser::kCheckStepsPerByte * frame.size()) << what;
    if (arrays < 100) {
      EXPECT_TRUE(GeneratedVerdict(frame, true)) << what;
    }
  }
  const std::vector<uint8_t> frame = OverlappingVectorsFrame(16, 256);
  ASSERT_TRUE(ser::CheckSizePrefixedSignalFrame(frame).shared);
  size_t accepted = 0, refused = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    for (const uint8_t change : {0x01, 0x04, 0x80}) {
      std::vector<uint8_t> changed = frame;
      changed[i] ^= change;
      const bool expected = GeneratedVerdict(changed, true);
      ASSERT_EQ(ser::VerifySizePrefixedSignalFrame(changed), expected) << "byte " << i << " ^ " << int{change};
      ++(expected ? accepted : refused);
    }
  }
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

// Frames without a shared offset never pass the first walk: each step of their check owns four bytes
// of its own. Many long vectors of empty strings (the fewest bytes per step) and of tables pass, in
// fewer than size / 4 steps, each part checked once per offset as the generated verifier does.
TEST(Schema, OnePassFrameCheckAcceptsLongVectorsThatAreNotShared) {
  for (const uint32_t count : {1u, 16u, 64u}) {
    fb::FlatBufferBuilder b;
    std::vector<fb::Offset<ser::Signal>> signals;
    size_t steps = 1 + count;  // the root, the signal offsets
    for (uint32_t s = 0; s < count; ++s) {
      std::vector<fb::Offset<ser::SignalArray>> arrays;
      for (uint32_t a = 0; a < count; ++a) {
        const auto strings = b.CreateVectorOfStrings(std::vector<std::string>(count, ""));
        arrays.push_back(ser::CreateSignalArray(
            b, a, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, strings)));
        arrays.push_back(ser::CreateSignalArray(b, a, 0));
      }
      signals.push_back(ser::CreateSignal(b, s, b.CreateVector(arrays)));
      steps += 1 + 2 * count * 2 + count * (1 + count);
    }
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
    const std::vector<uint8_t> frame = Bytes(b);
    const ser::FrameCheck check = ser::CheckSizePrefixedSignalFrame(frame);
    EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound) << count;
    EXPECT_EQ(check.steps, steps) << count;
    EXPECT_FALSE(check.shared) << count;
    EXPECT_LT(4 * check.steps, frame.size()) << count;
    EXPECT_TRUE(GeneratedVerdict(frame, true)) << count;
  }
}

// Sets come from peers too, and their tables may lead to one long vector of strings or of
// parameters as a frame's do: the set check visits each part once past size / 4 steps, wherever the
// set arrives (alone or as a frame's state changes), and every such set passes.
TEST(Schema, ParameterSetCheckVisitsSharedVectorsOnce) {
  const struct {
    bool shareStrings;
    uint32_t tables, length;
  } cases[] = {
      {true, 1, 100},  {true, 8, 100},   {true, 30, 100},    {true, 200, 2000},
      {false, 1, 100}, {false, 10, 100}, {false, 400, 1000}, {true, 5000, 5000},
  };
  size_t once = 0;
  for (const auto& c : cases) {
    const std::vector<uint8_t> set = Quillon::Corvane::Fuzz::SharingSet(c.shareStrings, c.tables, c.length);
    // The same shapes as MakeSharingFrame's: root, section offset and table (or per section its
    // offset and table), then per parameter its offset, table and VariantArray and the strings.
    const size_t steps = SharingFrameSteps(c.shareStrings, c.tables, c.length);
    const std::string what = std::string(c.shareStrings ? "strings" : "parameters") + ", " + std::to_string(c.tables) +
                             " x " + std::to_string(c.length) + ", " + std::to_string(set.size()) + " bytes";
    const ser::FrameCheck check = ser::CheckSizePrefixedParameterSet(set);
    EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound) << what;
    EXPECT_LE(check.steps, ser::kCheckStepsPerByte * set.size()) << what;
    EXPECT_EQ(check.shared, 4 * steps > set.size()) << what;
    if (!check.shared) {
      EXPECT_EQ(check.steps, steps) << what;
    }
    once += check.shared;
    std::vector<uint64_t> aligned;
    const ser::ParameterSet* nested = nullptr;
    const std::vector<uint8_t> frame = MakeFrame(set);
    EXPECT_EQ(ser::CheckStateChanges(fb::GetSizePrefixedRoot<ser::SignalFrame>(frame.data()), aligned, nested), "")
        << what;
    EXPECT_NE(nested, nullptr) << what;
    EXPECT_TRUE(ser::VerifySizePrefixedParameterSet(set)) << what;
    EXPECT_EQ(ser::ParameterSetFault(set), "") << what;
    if (steps < 100000) {
      EXPECT_TRUE(GeneratedSetVerdict(set)) << what;
    }
  }
  EXPECT_GE(once, 4u);
}

// A set is bounded by its size, a table per 4 bytes, where the generated verifier stops at 1,000,000
// tables: a legal parameter file of more tables (77,000 sections of 6 keys are 1,001,001) is held.
TEST(Schema, ASetHoldsATablePerFourBytes) {
  constexpr uint32_t kSections = 1000000;  // with the root, 1,000,001 tables, none shared
  const std::vector<uint8_t> set = Quillon::Corvane::Fuzz::ManySectionsSet(kSections);
  EXPECT_EQ(ser::ParameterSetTableBound(set.size()), set.size() / 4);
  EXPECT_EQ(ser::ParameterSetTableBound(4000000), 1000000u);
  const ser::FrameCheck check = ser::CheckSizePrefixedParameterSet(set);
  EXPECT_EQ(check.verdict, ser::FrameVerdict::Sound);
  EXPECT_FALSE(check.shared);
  EXPECT_EQ(check.steps, 1 + 2 * size_t{kSections});  // the root, then each section's offset and table
  EXPECT_FALSE(Quillon::Corvane::Fuzz::ReferenceSetVerdict(set, 0, 1000000));
  EXPECT_TRUE(Quillon::Corvane::Fuzz::ReferenceSetVerdict(set, 0));  // the same bound
}

// A set whose sections share one vector of parameters is searched for keys out of order once per
// section table and pair of neighbouring slots, and names the same first break as a search once per
// offset: sections in order, each section's keys in order.
TEST(Schema, TheOrderFaultOfASharedSetIsTheFirstBreakInOrder) {
  for (const bool keyOutOfOrder : {false, true}) {
    fb::FlatBufferBuilder b;
    std::vector<fb::Offset<ser::Parameter>> parameters;
    for (uint32_t i = 0; i < 3000; ++i)
      parameters.push_back(ser::CreateParameter(b, keyOutOfOrder && i == 2500 ? 7 : 10 + i, 0));
    const auto shared = b.CreateVector(parameters);
    std::vector<fb::Offset<ser::ParameterSection>> sections;
    // Sections 1 .. 600, then one that breaks their order.
    for (uint32_t i = 0; i < 600; ++i) sections.push_back(ser::CreateParameterSection(b, 1 + i, shared));
    sections.push_back(ser::CreateParameterSection(b, 0, shared));
    b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections)));
    const std::vector<uint8_t> set = Bytes(b);
    ASSERT_TRUE(ser::CheckSizePrefixedParameterSet(set).shared);
    const std::string expected =
        keyOutOfOrder ? "key 0x00000007 follows key 0x000009CD in section 0x00000001 (keys must ascend by id)"
                      : "section 0x00000000 follows section 0x00000258 (sections must ascend by id)";
    EXPECT_EQ(ser::ParameterSetFault(set), expected);
    EXPECT_FALSE(ser::VerifySizePrefixedParameterSet(set));
    EXPECT_TRUE(ser::IsOrderFault(ser::ParameterSetFault(set)));
  }
}

// The set check gives the generated verifier's verdict: on every cut of a set and
// on every byte of it changed.
TEST(Schema, ParameterSetCheckAgreesWithTheGeneratedVerifier) {
  // One section, and more than the walk of a set's sections asks for ahead of the one it checks.
  for (const std::vector<uint8_t>& set : {MakeParameterSet(), MakeParameterSetOf(12)}) {
    SCOPED_TRACE(set.size());
    size_t accepted = 0, refused = 0;
    const auto compare = [&](const std::vector<uint8_t>& input, const std::string& what) {
      std::vector<uint64_t> aligned(input.size() / 8 + 1);
      if (!input.empty()) std::memcpy(aligned.data(), input.data(), input.size());
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(aligned.data()), input.size());
      const ser::FrameCheck check = ser::CheckSizePrefixedParameterSet(bytes);
      ASSERT_LE(check.steps, check.bound) << what;
      const bool expected = GeneratedSetVerdict(bytes);
      ASSERT_EQ(ser::VerifySizePrefixedParameterSet(bytes), expected) << what;
      ASSERT_EQ(ser::ParameterSetFault(bytes).empty(), expected) << what;
      ++(expected ? accepted : refused);
    };
    for (size_t cut = 0; cut <= set.size(); ++cut)
      compare({set.begin(), set.begin() + static_cast<std::ptrdiff_t>(cut)}, "cut at " + std::to_string(cut));
    for (size_t at = 0; at < set.size(); ++at) {
      for (const uint8_t value : {0x00, 0x01, 0x04, 0x7F, 0x80, 0xFF}) {
        std::vector<uint8_t> changed = set;
        changed[at] = static_cast<uint8_t>(changed[at] ^ value);
        compare(changed, "byte " + std::to_string(at) + " ^ " + std::to_string(value));
      }
    }
    EXPECT_GT(accepted, 10u);
    EXPECT_GT(refused, 10u);
  }
}

/*
 * Exercises the write side of parameter sets and the readers built on it. It covers builders that
 * sort parameters by id, range information written into a signal frame's state changes and read
 * back with validation, and the parameter text parser with its grammar and dimension errors. It
 * also covers 2D variant arrays, parameter files loaded by extension, and the reporting of
 * sections and keys given twice. Sets are built on a FlatBufferBuilder or by ParseParameterText,
 * copied to a byte vector, verified and then inspected through the lookup helpers, so each builder
 * is judged by what the readers find. Errors are checked by their exact exception text and log
 * lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "ParameterTestSupport.hpp"
#include "flowfile/ParameterText.hpp"

using namespace ParameterTest;
using namespace Quillon::Corvane;
using ser::VariantType;

namespace {

// Collects a section's parameter ids in stored order. It dereferences the parameters vector, so
// callers pass only sections that have one.
std::vector<uint32_t> ParameterIds(const ser::ParameterSection* section) {
  std::vector<uint32_t> ids;
  for (const auto* p : *section->parameters()) ids.push_back(p->name());
  return ids;
}

// ParseParameterText appends to its output, so a fresh vector ends up holding exactly one
// size-prefixed set.
std::vector<uint8_t> Parse(const std::string& text) {
  std::vector<uint8_t> out;
  ser::ParseParameterText(out, text);
  return out;
}

// Looks up by hashed section and key names; a null at either step comes through as null.
const ser::VariantArray* ValueOf(const std::vector<uint8_t>& set, const char* section, const char* key) {
  return ser::FindParameterValue(ser::FindSectionByName(RootOf(set), section), key);
}

// Returns the FlowConfigurationError text, or "(no error)" so that a missing throw fails the
// string comparison instead of passing. Other exception types propagate.
std::string ConfigurationErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FlowConfigurationError& e) {
    return e.what();
  }
  return "(no error)";
}

// A finished frame whose state changes are `changes` (offset into the same builder).
template <class MakeChanges>
FrameRecord FrameWithStateChanges(MakeChanges makeChanges) {
  // ClearFrameRecord hands back the record's own builder. The state-change offset is made in that
  // builder first, so that CreateSignalFrame can reference it. MarkWritten comes only after the
  // frame is finished.
  FrameRecord record;
  auto& b = ser::ClearFrameRecord(record);
  auto changes = makeChanges(b);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes, 0));
  record.MarkWritten();
  return record;
}

}  // namespace

// --- section and set builders ------------------------------------------------------------------

TEST(ParameterSectionBuilders, SectionSortsParametersById) {
  // Ids given out of order, one of them above 2^31, should come back in unsigned ascending order:
  // 3, 5, 7, 0xFFFFFFF0.
  fb::FlatBufferBuilder b;
  std::vector<ser::ParameterOffset> params;
  for (uint32_t id : {7u, 0xFFFFFFF0u, 3u, 5u})
    params.push_back(ser::CreateParameter(b, id, ser::MakeScalarInt32(b, int32_t(id))));
  auto section = ser::MakeParameterSection(b, 42, std::move(params));
  auto sections = b.CreateVector(&section, 1);
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sections, 0));
  // Copies the finished bytes, size prefix included, so the set can be verified and read from a
  // plain vector.
  std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());

  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
  const auto* s = ser::FindSection(RootOf(bytes), 42);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ParameterIds(s), (std::vector<uint32_t>{3, 5, 7, 0xFFFFFFF0u}));
  EXPECT_EQ(ser::GetInt32At(ser::FindParameterValueById(s, 5), 0), 5);
}

// The generator is called once per index, and each call builds a new section from the same
// parameter offsets. Both resulting sections carry id 11 and list ids 2 and 9 in order.
TEST(ParameterSectionBuilders, GeneratorCanBeCalledRepeatedly) {
  fb::FlatBufferBuilder b;
  std::vector<ser::ParameterOffset> params{ser::CreateParameter(b, 9, ser::MakeScalarFloat(b, 1.5f)),
                                           ser::CreateParameter(b, 2, ser::MakeScalarFloat(b, 2.5f))};
  ser::SectionGenerator generator(b, 11, params);
  auto sections = b.CreateVector<ser::SectionOffset>(2, std::function<ser::SectionOffset(size_t)>(generator));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sections, 0));
  std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());

  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
  ASSERT_EQ(RootOf(bytes)->array()->size(), 2u);
  for (const auto* s : *RootOf(bytes)->array()) {
    EXPECT_EQ(s->name(), 11u);
    EXPECT_EQ(ParameterIds(s), (std::vector<uint32_t>{2, 9}));
  }
}

// Values and dims are stored exactly as passed: five floats under shape [2, 2] is accepted
// although 2 x 2 is 4.
TEST(ParameterSectionBuilders, FloatSectionStoresValuesAndDimsAsPassed) {
  fb::FlatBufferBuilder b;
  const float values[] = {1, 2, 3, 4, 5};
  const uint16_t dims[] = {2, 2};  // not checked against the count
  auto section = ser::MakeFloatParameterSection(b, 3, 4, values, dims);
  auto sections = b.CreateVector(&section, 1);
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sections, 0));
  std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());

  const auto* value = ser::FindParameterValueById(ser::FindSection(RootOf(bytes), 3), 4);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type(), VariantType::Float);
  EXPECT_EQ(ToVector(value->shape()), (std::vector<uint16_t>{2, 2}));
  EXPECT_EQ(ToVector(value->data_float()), (std::vector<float>{1, 2, 3, 4, 5}));
}

// BuildBoolParameterSet finishes the builder itself, so the bytes are ready to verify. The bool
// value carries no type field, which reads as Bool, has shape [1], and the set's semantic is 0.
TEST(ParameterSectionBuilders, BoolSetIsFinishedAndVerifies) {
  for (bool flag : {false, true}) {
    fb::FlatBufferBuilder b;
    ser::BuildBoolParameterSet(b, 0xABCDu, {0x1234u, flag});
    std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
    EXPECT_EQ(RootOf(bytes)->semantic(), 0u);
    const auto* value = ser::FindParameterValueById(ser::FindSection(RootOf(bytes), 0xABCDu), 0x1234u);
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(HasField(value, ser::VariantArray::VT_TYPE));
    EXPECT_EQ(ToVector(value->shape()), (std::vector<uint16_t>{1}));
    EXPECT_EQ(ser::GetBoolAt(value, 0), flag);
  }
}

// --- range info ----------------------------------------------------------------------------

TEST(RangeInfo, RoundTripsThroughFrameStateChanges) {
  // These values are exact in binary floating point (0.046875 is 3/64), so equality after the
  // round trip is exact.
  RangeInfo written;
  written.NumberOfBins = 256;
  written.RangeOffset = -0.75f;
  written.BinLength = 0.046875f;
  written.DecimationFactor = 4;
  auto record = FrameWithStateChanges([&](fb::FlatBufferBuilder& b) { return WriteRangeInfo(b, written); });

  ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()));
  // GetStateChanges gives the parameter set nested in the frame, or null when the frame has none,
  // as a later test shows.
  const ser::ParameterSet* set = ser::GetStateChanges(record);
  ASSERT_NE(set, nullptr);
  RangeInfo read = ReadRangeInfo(set);
  EXPECT_TRUE(read.valid);
  EXPECT_EQ(read.NumberOfBins, 256u);
  EXPECT_EQ(read.RangeOffset, -0.75f);
  EXPECT_EQ(read.BinLength, 0.046875f);
  EXPECT_EQ(read.DecimationFactor, 4);

  // Stored in id order, each a one-element array of shape [1] of its own type.
  const auto* section = ser::FindSection(set, 0x5287C15Au);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(ParameterIds(section),
            (std::vector<uint32_t>{ser::Fnv1a32("DecimationFactor"), ser::Fnv1a32("NumberOfBins"),
                                   ser::Fnv1a32("BinLength"), ser::Fnv1a32("RangeOffset")}));
  // Types in that same id order: DecimationFactor Int32, NumberOfBins UInt32, then the two lengths
  // as Float.
  const VariantType types[] = {VariantType::Int32, VariantType::UInt32, VariantType::Float, VariantType::Float};
  for (uint32_t i = 0; i < 4; ++i) {
    const auto* v = section->parameters()->Get(i)->values();
    EXPECT_EQ(v->type(), types[i]);
    EXPECT_EQ(ToVector(v->shape()), (std::vector<uint16_t>{1}));
  }
  EXPECT_EQ(set->semantic(), 0u);
  EXPECT_EQ(set->array()->size(), 1u);
}

TEST(RangeInfo, NestedSetIsAlignedAfterOtherFrameContent) {
  // Odd-sized content written before the nested bytes must not misalign them.
  auto record = FrameWithStateChanges([](fb::FlatBufferBuilder& b) {
    b.CreateString("xyz");
    return WriteRangeInfo(b, RangeInfo{});
  });
  auto bytes = ser::GetStateChangeBytes(record);
  ASSERT_FALSE(bytes.empty());
  // After the 3-character string and its terminator, the nested set still starts on a 4-byte
  // boundary and verifies on its own.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 4, 0u);
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
}

// The defaults are valid false, zero bins and geometry, and DecimationFactor 1. A null set, a set
// without the range-info section and a frame without state changes all give them.
TEST(RangeInfo, MissingSetOrSectionGivesDefaults) {
  RangeInfo none = ReadRangeInfo(nullptr);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.NumberOfBins, 0u);
  EXPECT_EQ(none.RangeOffset, 0.0f);
  EXPECT_EQ(none.BinLength, 0.0f);
  EXPECT_EQ(none.DecimationFactor, 1);

  // The right parameter id under another section id does not make the info valid.
  auto other = OneParameter(0x1234, RangeInfoIds::NumberOfBins, UInt32s({5}));
  EXPECT_FALSE(ReadRangeInfo(RootOf(other)).valid);

  FrameRecord plain;
  auto& b = ser::ClearFrameRecord(plain);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2));
  plain.MarkWritten();
  EXPECT_EQ(ser::GetStateChanges(plain), nullptr);
  EXPECT_FALSE(ReadRangeInfo(ser::GetStateChanges(plain)).valid);
}

TEST(RangeInfo, MistypedOrMissingFieldsKeepDefaultsSilently) {
  // Sorted by id: DecimationFactor, NumberOfBins, BinLength, RangeOffset.
  auto mistyped =
      BuildSet({Section{RangeInfoIds::Section, std::vector<Param>{Param{RangeInfoIds::NumberOfBins, Int32s({99})},
                                                                  Param{RangeInfoIds::BinLength, Floats({0.5f})},
                                                                  Param{RangeInfoIds::RangeOffset, Floats({2.0f})}}}});
  // NumberOfBins stored as Int32 is skipped with no log line and stays 0. The other fields are
  // read, and valid is true because the section exists.
  LogCapture log;
  RangeInfo info = ReadRangeInfo(RootOf(mistyped));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 0u);
  EXPECT_EQ(info.BinLength, 0.5f);
  EXPECT_EQ(info.RangeOffset, 2.0f);
  EXPECT_EQ(info.DecimationFactor, 1);

  auto onlyFactor = OneParameter(RangeInfoIds::Section, RangeInfoIds::DecimationFactor, Int32s({8}));
  info = ReadRangeInfo(RootOf(onlyFactor));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 0u);
  EXPECT_EQ(info.DecimationFactor, 8);

  // An empty UInt32 array leaves NumberOfBins at its default 0.
  auto emptyBins = OneParameter(RangeInfoIds::Section, RangeInfoIds::NumberOfBins, UInt32s({}));
  EXPECT_EQ(ReadRangeInfo(RootOf(emptyBins)).NumberOfBins, 0u);
  EXPECT_EQ(log.Text(), "");
}

// --- parameter text to parameter sets ----------------------------------------------------------

TEST(ParseParameterText, OneSectionOneScalar) {
  // The size prefix equals the number of bytes after it. An unset semantic is left out of the
  // table, and a scalar becomes an Int32 array of shape [1].
  auto set = Parse("[A] x = 5;");
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(set));
  EXPECT_EQ(flatbuffers::ReadScalar<uint32_t>(set.data()), set.size() - 4);
  const auto* root = RootOf(set);
  EXPECT_FALSE(HasField(root, ser::ParameterSet::VT_SEMANTIC));
  ASSERT_EQ(root->array()->size(), 1u);
  const auto* section = root->array()->Get(0);
  EXPECT_EQ(section->name(), ser::Fnv1a32("A"));
  ASSERT_EQ(section->parameters()->size(), 1u);
  const auto* p = section->parameters()->Get(0);
  EXPECT_EQ(p->name(), ser::Fnv1a32("x"));
  EXPECT_EQ(p->values()->type(), VariantType::Int32);
  EXPECT_EQ(ToVector(p->values()->shape()), (std::vector<uint16_t>{1}));
  EXPECT_EQ(ToVector(p->values()->data_int32()), (std::vector<int32_t>{5}));
}

// Braces give a row of shape [n], bare commas give a column [n, 1], and brace groups give [rows,
// columns] stored row by row. A 0x literal becomes UInt32, a decimal point Float and a d suffix
// Double. "true" and "False" both parse as Bool, and the unquoted c loses its surrounding blanks.
TEST(ParseParameterText, ValueShapesTypesAndData) {
  auto set = Parse(
      "[S]\n"
      "row = {1, 2, 3};\n"
      "column = 1, 2, 3;\n"
      "matrix = {1, 2}, {3, 4};\n"
      "flags = {true, False};\n"
      "names = {\"a b\", c };\n"
      "hex = 0x1F;\n"
      "real = {1.5, 2.5};\n"
      "precise = 0.1d;\n");
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(set));
  struct Case {
    const char* key;
    VariantType type;
    std::vector<uint16_t> shape;
  };
  const std::vector<Case> cases = {
      {"row", VariantType::Int32, {3}},  {"column", VariantType::Int32, {3, 1}}, {"matrix", VariantType::Int32, {2, 2}},
      {"flags", VariantType::Bool, {2}}, {"names", VariantType::String, {2}},    {"hex", VariantType::UInt32, {1}},
      {"real", VariantType::Float, {2}}, {"precise", VariantType::Double, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto* v = ValueOf(set, "S", c.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(ToVector(v->shape()), c.shape);
  }
  EXPECT_EQ(ToVector(ValueOf(set, "S", "matrix")->data_int32()), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ToVector(ValueOf(set, "S", "column")->data_int32()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ToVector(ValueOf(set, "S", "flags")->data_bool()), (std::vector<uint8_t>{1, 0}));
  EXPECT_FALSE(HasField(ValueOf(set, "S", "flags"), ser::VariantArray::VT_TYPE));
  EXPECT_EQ(ValueOf(set, "S", "hex")->data_uint32()->Get(0), 31u);
  EXPECT_EQ(ValueOf(set, "S", "precise")->data_double()->Get(0), 0.1);
  const auto* names = ValueOf(set, "S", "names")->data_string();
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ(names->Get(0)->str(), "a b");
  EXPECT_EQ(names->Get(1)->str(), "c");
}

// Sections and parameters are stored ascending by hashed id whatever the text order, as the
// binary-search lookups need; each key is then found by name.
TEST(ParseParameterText, SectionsAndKeysAscendByIdAndAreFoundByBinarySearch) {
  // Text order differs from id order; unsigned ids above 2^31 included.
  auto set = Parse("[Zeta] b = 1; a = 2; key.with.dots = 3; Z9 = 4;\n[Alpha] q = 5;\n[m] r = 6;");
  const auto* root = RootOf(set);
  std::vector<uint32_t> sectionIds;
  for (const auto* s : *root->array()) sectionIds.push_back(s->name());
  EXPECT_TRUE(std::is_sorted(sectionIds.begin(), sectionIds.end()));
  const auto* zeta = ser::FindSectionByName(root, "Zeta");
  ASSERT_NE(zeta, nullptr);
  auto ids = ParameterIds(zeta);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const std::pair<const char*, int32_t> expected[] = {{"b", 1}, {"a", 2}, {"key.with.dots", 3}, {"Z9", 4}};
  for (const auto& [key, value] : expected)
    EXPECT_EQ(ser::GetInt32At(ser::FindParameterValue(zeta, key), 0), value) << key;
  EXPECT_EQ(ser::GetInt32At(ValueOf(set, "Alpha", "q"), 0), 5);
  EXPECT_EQ(ser::GetInt32At(ValueOf(set, "m", "r"), 0), 6);
}

// The two [A] headers stay separate sections. Sorting the two id lists by length tells them apart
// whatever their stored order.
TEST(ParseParameterText, DuplicateSectionsAreKeptApart) {
  auto set = Parse("[A] x = 1;\n[B] y = 2;\n[A] z = 3; z = 4;");
  const auto* root = RootOf(set);
  ASSERT_EQ(root->array()->size(), 3u);
  std::vector<std::vector<uint32_t>> sectionsNamedA;
  for (const auto* s : *root->array())
    if (s->name() == ser::Fnv1a32("A")) sectionsNamedA.push_back(ParameterIds(s));
  ASSERT_EQ(sectionsNamedA.size(), 2u);
  std::sort(sectionsNamedA.begin(), sectionsNamedA.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(sectionsNamedA[0], (std::vector<uint32_t>{ser::Fnv1a32("x")}));
  EXPECT_EQ(sectionsNamedA[1], (std::vector<uint32_t>{ser::Fnv1a32("z"), ser::Fnv1a32("z")}));
  // A lookup by name finds the later of the two, wherever either lies in the set's bytes.
  EXPECT_EQ(ParameterIds(ser::FindSectionByName(root, "A")),
            (std::vector<uint32_t>{ser::Fnv1a32("z"), ser::Fnv1a32("z")}));
  // Within the later [A], z is stored twice, and the lookup gives the later value, 4.
  EXPECT_EQ(ser::GetInt32At(ValueOf(set, "A", "z"), 0), 4);
  // A section without pairs gets an empty (present) vector.
  auto empty = Parse("[E]");
  ASSERT_NE(RootOf(empty)->array()->Get(0)->parameters(), nullptr);
  EXPECT_EQ(RootOf(empty)->array()->Get(0)->parameters()->size(), 0u);
}

// Each parse appends one complete size-prefixed set after the previous one. The first set's prefix
// plus 4 equals its length, so each set can be found by walking the prefixes.
TEST(ParseParameterText, TextsAppendBackToBackAndFailuresLeaveOutputAlone) {
  std::vector<uint8_t> out;
  ser::ParseParameterText(out, "[A] x = 1;");
  const size_t first = out.size();
  ser::ParseParameterText(out, "[B] y = {1.5, 2.5};");
  const uint32_t firstLength = flatbuffers::ReadScalar<uint32_t>(out.data());
  ASSERT_EQ(firstLength + 4u, first);
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet({out.data(), first}));
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet({out.data() + first, out.size() - first}));

  // Empty text, ragged rows and an unknown token each throw before anything is appended, so the
  // buffer stays byte-identical.
  const std::vector<uint8_t> before = out;
  for (const char* bad : {"", "[C] z = {1, 2}, {3};", "[C] z = ?;"}) {
    EXPECT_THROW(ser::ParseParameterText(out, bad), FlowConfigurationError) << bad;
    EXPECT_EQ(out, before) << bad;
  }
}

// Error texts are compared verbatim. A syntax error gives line:column, the line itself and a
// caret, and the uppercase D suffix is not accepted.
TEST(ParseParameterText, GrammarErrorsPassThroughUnchanged) {
  EXPECT_EQ(ConfigurationErrorOf([] { Parse(""); }),
            "parameter text holds no section: it is empty or only blanks and comments, where a [section] header and "
            "its \"key = value;\" pairs are expected");
  EXPECT_EQ(ConfigurationErrorOf([] { Parse("[A]\nx = 1.5D;"); }), "syntax error in line 2:1\nx = 1.5D;\n^- here");
  EXPECT_EQ(ConfigurationErrorOf([] { Parse("[A] x = {1, 2}, {3};"); }), "bad parameter dimensions");
}

// --- matrices ------------------------------------------------------------------------------------

namespace {

// Finishes b with the array as root and returns a pointer into b's buffer, which stays usable only
// while b lives and is not reused.
template <class T>
const ser::VariantArray* BuildMatrix(fb::FlatBufferBuilder& b, const std::vector<std::vector<T>>& m) {
  auto offset = ser::CreateVariant2DArray(b, m);
  b.Finish(offset);
  return fb::GetRoot<ser::VariantArray>(b.GetBufferPointer());
}

}  // namespace

// One row gives shape [columns] and more rows give [rows, columns]. No rows give [0, 0] and one
// empty row gives [0]. Data is flattened row by row.
TEST(CreateVariant2DArray, ShapeIsColumnsForOneRowElseRowsByColumns) {
  struct Case {
    std::vector<std::vector<int32_t>> matrix;
    std::vector<uint16_t> shape;
    std::vector<int32_t> data;
  };
  const std::vector<Case> cases = {
      {{{7}}, {1}, {7}},
      {{{1, 2, 3}}, {3}, {1, 2, 3}},
      {{{1}, {2}, {3}}, {3, 1}, {1, 2, 3}},
      {{{1, 2}, {3, 4}}, {2, 2}, {1, 2, 3, 4}},
      {{}, {0, 0}, {}},  // no rows
      {{{}}, {0}, {}},   // one empty row
      {{{}, {}}, {2, 0}, {}},
  };
  for (const auto& c : cases) {
    fb::FlatBufferBuilder b;
    const auto* v = BuildMatrix(b, c.matrix);
    EXPECT_EQ(v->type(), VariantType::Int32);
    EXPECT_EQ(ToVector(v->shape()), c.shape);
    EXPECT_EQ(ToVector(v->data_int32()), c.data);
  }
}

TEST(CreateVariant2DArray, EveryElementTypeGoesToItsField) {
  // A separate builder for each matrix, because each returned pointer points into its own
  // builder's buffer.
  fb::FlatBufferBuilder b1, b2, b3, b4, b5;
  EXPECT_EQ(ToVector(BuildMatrix(b1, std::vector<std::vector<uint8_t>>{{1, 255}})->data_binary()),
            (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(BuildMatrix(b2, std::vector<std::vector<uint8_t>>{{1}})->type(), VariantType::Binary);
  EXPECT_EQ(ToVector(BuildMatrix(b3, std::vector<std::vector<double>>{{0.5}, {1.5}})->data_double()),
            (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(ToVector(BuildMatrix(b4, std::vector<std::vector<uint32_t>>{{0xFFFFFFFFu}})->data_uint32()),
            (std::vector<uint32_t>{0xFFFFFFFFu}));
  const auto* strings = BuildMatrix(b5, std::vector<std::vector<std::string>>{{"p", ""}, {"q", "rs"}});
  EXPECT_EQ(strings->type(), VariantType::String);
  ASSERT_EQ(strings->data_string()->size(), 4u);
  EXPECT_EQ(strings->data_string()->Get(3)->str(), "rs");
}

// Every row must match the first row's length, and both counts must fit in uint16. 65535 rows is
// accepted, while 65536 rows or columns is refused.
TEST(CreateVariant2DArray, RefusesUnequalRowsAndSixteenBitOverflow) {
  using M = std::vector<std::vector<uint8_t>>;
  const std::vector<std::pair<const char*, M>> refused = {
      {"unequal rows", M{{1, 2}, {3}}},
      {"longer later row", M{{1}, {2, 3}}},
      {"65536 rows", M(65536, std::vector<uint8_t>{1})},
      {"65536 columns", M{std::vector<uint8_t>(65536, 1)}},
  };
  for (const auto& [what, matrix] : refused) {
    fb::FlatBufferBuilder b;
    EXPECT_EQ(ConfigurationErrorOf([&] { ser::CreateVariant2DArray(b, matrix); }), "bad parameter dimensions") << what;
  }
  fb::FlatBufferBuilder b;
  const auto* tall = BuildMatrix(b, M(65535, std::vector<uint8_t>{1}));
  EXPECT_EQ(ToVector(tall->shape()), (std::vector<uint16_t>{65535, 1}));
}

// The thrown error carries boost throw-location and throw-function info. The test pins both to the
// throw site inside CreateVariant2DArray.
TEST(CreateVariant2DArray, DimensionErrorCarriesItsFixedLocation) {
  fb::FlatBufferBuilder b;
  try {
    ser::CreateVariant2DArray(b, std::vector<std::vector<float>>{{1.0f}, {}});
    FAIL();
  } catch (const FlowConfigurationError& e) {
    const auto* line = boost::get_error_info<boost::throw_line>(e);
    const auto* function = boost::get_error_info<boost::throw_function>(e);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line, 78);
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(*function, "CreateVariant2DArray");
  }
}

// A bare comma list of 65536 values is a column of 65536 rows, one more than a 16-bit shape entry
// holds, so the parser refuses it.
TEST(ParseParameterText, TooManyRowsAreRefused) {
  std::string text = "[A] x = 0";
  for (int i = 1; i < 65536; ++i) text += ", 0";
  text += ";";
  EXPECT_EQ(ConfigurationErrorOf([&] { Parse(text); }), "bad parameter dimensions");
}

// --- parameter files -----------------------------------------------------------------------------

class ParameterFiles : public ::testing::Test {
 protected:
  // A directory per process keeps concurrent test runs apart; TearDown removes it along with every
  // file written.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane_parfiles_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // Binary mode, so the bytes of a serialized set are written unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// A .par file is parsed as text, while .parb and .parfb files are appended byte for byte, even
// when they hold two sets back to back.
TEST_F(ParameterFiles, TextIsParsedBinaryIsAppendedUnchanged) {
  auto text = Write("a.par", "[A] x = 5;");
  const std::vector<uint8_t> expectedText = Parse("[A] x = 5;");

  std::vector<uint8_t> blob = Parse("[B] y = 1;");
  const std::vector<uint8_t> secondSet = Parse("[C] z = 2;");
  blob.insert(blob.end(), secondSet.begin(), secondSet.end());
  auto parb = Write("b.parb", std::string(blob.begin(), blob.end()));
  auto parfb = Write("c.parfb", std::string(blob.begin(), blob.end()));

  std::vector<uint8_t> out;
  ser::AppendParameterFile(out, text);
  EXPECT_EQ(out, expectedText);
  ser::AppendParameterFile(out, parb);
  ser::AppendParameterFile(out, parfb);
  std::vector<uint8_t> expected = expectedText;
  expected.insert(expected.end(), blob.begin(), blob.end());
  expected.insert(expected.end(), blob.begin(), blob.end());
  EXPECT_EQ(out, expected);
}

// Extension matching is case-sensitive. .PARB is taken as text, the binary bytes fail to parse and
// throw, and out stays empty.
TEST_F(ParameterFiles, ExtensionCaseMattersCapitalsAreText) {
  std::vector<uint8_t> set = Parse("[B] y = 1;");
  auto path = Write("d.PARB", std::string(set.begin(), set.end()));
  std::vector<uint8_t> out;
  EXPECT_THROW(ser::AppendParameterFile(out, path), FlowConfigurationError);
  EXPECT_TRUE(out.empty());
}

// A missing file (ENOENT) and a directory (EISDIR) each throw FileError carrying the path and the
// strerror text, and the bytes already in out stay as they were.
TEST_F(ParameterFiles, UnreadableFilesNameThemselves) {
  for (const auto& [path, error] : {std::pair{dir_ / "missing.par", ENOENT}, std::pair{dir_, EISDIR}}) {
    std::vector<uint8_t> out{1, 2, 3};
    try {
      ser::AppendParameterFile(out, path);
      FAIL() << path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.GetFileName(), path.string());
      EXPECT_EQ(std::string(e.what()), std::string(std::strerror(error)) + ": " + path.string());
    }
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

// For a text file, the error is prefixed with the file path, and the line is counted from the
// start of the file.
TEST_F(ParameterFiles, SyntaxErrorsNameTheLine) {
  auto path = Write("bad.par", "[A]\nx = 1;\ny = 1.5D;\n");
  std::vector<uint8_t> out;
  EXPECT_EQ(ConfigurationErrorOf([&] { ser::AppendParameterFile(out, path); }),
            "parameter file " + path.string() + ": syntax error in line 3:1\ny = 1.5D;\n^- here");
  EXPECT_TRUE(out.empty());
}

// Both sections of a name given twice are stored, but readers find one of them: said at load.
TEST(ParameterText, ASectionGivenTwiceIsNamedInAWarning) {
  // All four sections are stored, but only one warning line names [a], though [a] appears three
  // times.
  LogCapture log;
  const auto set = Parse("[a] x = 1; [b] y = 2; [a] z = 3; [a] w = 4;");
  EXPECT_EQ(RootOf(set)->array()->size(), 4u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Parameter section [a] appears more than once in one parameter "
                                                   "set; readers see only one of them (merge the sections)"}));
}

// A key given again in one section: each is stored in the text's order, whatever the number of
// other keys, and a lookup finds the last one; the names of the text say the key once, with how
// often, its first values and the last one.
TEST(ParameterText, AKeyGivenTwiceIsReadAsItsLaterValueAndNamedWithBoth) {
  // Gain's two values sit among 0 to 200 other keys on each side, and the later value 5 must win
  // at every section size.
  for (const int others : {0, 5, 40, 200}) {
    std::string text = "[s]\n";
    for (int i = 0; i < others; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    text += "Gain = 2;\n";
    for (int i = 0; i < others; ++i) text += "m" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    text += "Gain = 5;\n";
    const auto set = Parse(text);
    EXPECT_EQ(ser::GetInt32At(ValueOf(set, "s", "Gain"), 0), 5) << others << " other keys";
  }
  const auto names = ser::ParameterNamesOfText(
      "[a]\nx = 1;\nx = {1.5, 2.25};\ny = \"on\";\n[b]\nx = 3;\ny = \"off\";\ny = 0x1F;\ny = {1, 2}, {3, 4};\n",
      "text");
  // Renders a RepeatedKey as "section key xcount: earlier / ... / last", where the earlier values
  // are shown first and last is the value that is read.
  const auto said = [](const ser::ParameterTextNames::RepeatedKey& r) {
    std::string text = r.section + " " + r.key + " x" + std::to_string(r.count) + ": ";
    for (const std::string& value : r.values) text += value + " / ";
    return text + r.last;
  };
  ASSERT_EQ(names.Repeated().size(), 2u);
  // x in [a] given twice keeps 1 as its earlier value and the braces as last. Repeated lists the
  // keys in the order each is first repeated.
  EXPECT_EQ(said(names.Repeated()[0]), "a x x2: 1 / {1.5, 2.25}");
  EXPECT_EQ(said(names.Repeated()[1]), "b y x3: \"off\" / 0x1F / {1, 2}, {3, 4}");
  // Given often: the first few values are kept, and the last, which is the one read.
  std::string often = "[c]\n";
  for (int i = 1; i <= 9; ++i) often += "n = " + std::to_string(i) + ";\n";
  const auto set = Parse(often);
  EXPECT_EQ(ser::GetInt32At(ValueOf(set, "c", "n"), 0), 9);
  const auto oftenNames = ser::ParameterNamesOfText(often, "text");
  ASSERT_EQ(oftenNames.Repeated().size(), 1u);
  // Nine values of n keep the first three, 1, 2 and 3, then the last, 9, which is also the value
  // read.
  EXPECT_EQ(said(oftenNames.Repeated()[0]), "c n x9: 1 / 2 / 3 / 9");
  // A long value is cut: naming a key given many times stays a few dozen bytes per naming.
  std::string list = "{0";
  for (int i = 1; i < 1000; ++i) list += ", " + std::to_string(i);
  const auto longer = ser::ParameterNamesOfText("[c]\nz = " + list + "};\nz = 1;\n", "text");
  ASSERT_EQ(longer.Repeated().size(), 1u);
  // The 1000-element list is cut to its first 15 numbers, an ellipsis and the count of values.
  EXPECT_EQ(longer.Repeated()[0].values.front(), "{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 ... (1000 values)");
}

// Which keys are named as given again, how often, and with which values, whatever the section's
// size: sections of a few keys and of many (searched apart), against a count kept in a map.
TEST(ParameterText, EveryKeyGivenAgainIsNamedOnceInTheOrderItIsRepeatedAtAnySectionSize) {
  // Fixed seed 29 makes every generated text repeatable from run to run.
  std::mt19937 random(29);
  for (const size_t pairs : {1u, 2u, 5u, 15u, 16u, 17u, 18u, 40u, 300u}) {
    for (int round = 0; round < 6; ++round) {
      // A pool of 1 to pairs+2 key names, so some texts repeat keys heavily and others hardly at
      // all.
      const size_t keys = 1 + random() % (pairs + 2);
      std::string text = "[s]\n";
      std::vector<std::string> given;
      for (size_t i = 0; i < pairs; ++i) {
        given.push_back("k" + std::to_string(random() % keys));
        text += given.back() + " = " + std::to_string(i) + ";\n";
      }
      // The reference: each key's values in order, and the order in which keys are first given again.
      std::map<std::string, std::vector<size_t>> valuesOf;
      std::vector<std::string> repeatedInOrder;
      for (size_t i = 0; i < pairs; ++i) {
        std::vector<size_t>& values = valuesOf[given[i]];
        values.push_back(i);
        // A key joins the reference order on its second occurrence, which is when it first counts
        // as given again.
        if (values.size() == 2) repeatedInOrder.push_back(given[i]);
      }
      const auto names = ser::ParameterNamesOfText(text, "text");
      ASSERT_EQ(names.Repeated().size(), repeatedInOrder.size()) << text;
      ASSERT_EQ(names.Sections().size(), 1u);
      const auto written = names.Sections().begin()->keys;
      EXPECT_EQ(std::vector<std::string>(written.begin(), written.end()), given);
      for (size_t r = 0; r < repeatedInOrder.size(); ++r) {
        const auto& said = names.Repeated()[r];
        const std::vector<size_t>& values = valuesOf[repeatedInOrder[r]];
        EXPECT_EQ(said.key, repeatedInOrder[r]) << text;
        EXPECT_EQ(said.count, values.size()) << text;
        std::vector<std::string> shown;
        // The expected shown values are the earlier occurrences, at most kShownValues of them,
        // never including the last.
        for (size_t v = 0; v + 1 < values.size() && v < ser::ParameterTextNames::RepeatedKey::kShownValues; ++v)
          shown.push_back(std::to_string(values[v]));
        EXPECT_EQ(said.values, shown) << text;
        EXPECT_EQ(said.last, std::to_string(values.back())) << text;
      }
    }
  }
}

// Range information from a frame sizes every reader's buffers: a bin count beyond what a 16-bit
// shape holds, or a geometry that is no number, is refused naming the values (found by
// fuzz_node_inputs: a tracker sized three profiles of 2^31 floats from it).
TEST(RangeInfo, ABinCountBeyondSixteenBitsOrAGeometryThatIsNoNumberIsRefused) {
  // Each case writes one bad range-info field and expects ReadRangeInfo to throw FlowProcessError
  // whose text contains the given fragment.
  struct Case {
    uint32_t bins;
    float offset;
    float length;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 65536 is one past the uint16 maximum, 4294967295 is the uint32 maximum, and a NaN offset and
  // an infinite length are not numbers.
  for (const Case& c : {Case{65536, 0.0f, 0.25f, "range information of 65536 bins"},
                        Case{4294967295u, 0.0f, 0.25f, "range information of 4294967295 bins"},
                        Case{16, nan, 0.25f, "from nan m refused"}, Case{16, 0.0f, inf, "bins of inf m"}}) {
    RangeInfo written;
    written.NumberOfBins = c.bins;
    written.RangeOffset = c.offset;
    written.BinLength = c.length;
    auto record = FrameWithStateChanges([&](fb::FlatBufferBuilder& b) { return WriteRangeInfo(b, written); });
    try {
      ReadRangeInfo(ser::GetStateChanges(record));
      ADD_FAILURE() << c.text;
    } catch (const FlowProcessError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // 65535 bins, the largest 16-bit shape entry, is read back unchanged.
  RangeInfo largest;
  largest.NumberOfBins = 65535;
  largest.BinLength = 0.25f;
  auto record = FrameWithStateChanges([&](fb::FlatBufferBuilder& b) { return WriteRangeInfo(b, largest); });
  EXPECT_EQ(ReadRangeInfo(ser::GetStateChanges(record)).NumberOfBins, 65535u);
}

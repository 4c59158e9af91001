/*
 * Exercises the read side of serialized parameter sets. It covers section and parameter lookup by
 * numeric id or by Fnv1a32-hashed name, typed value spans and single-element reads, shape queries,
 * and a checked narrowing into unsigned fields. Each test builds a size-prefixed set through the
 * ParameterTestSupport helpers (BuildSet, OneParameter and the array makers), takes the root or
 * the sole value, and checks the getters' results against what LogCapture recorded. A type
 * mismatch is expected to give an empty or absent result plus one log line. A null or data-less
 * value gives an empty result silently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "ParameterTestSupport.hpp"

using namespace ParameterTest;
using Quillon::Corvane::FlowConfigurationError;
using ser::VariantType;

namespace {

// Unsigned ids around the signed boundary: a signed comparison would misplace the upper half.
const std::vector<uint32_t> kSortedIds = {0u, 1u, 7u, 0x7FFFFFFFu, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu};

// Builds a set with one section per id, each holding one Int32 parameter with the section's id.
// Its value is the low 16 bits of that id, so 0xC0000000 stores 0 and 0xFFFFFFFF stores 65535.
std::vector<uint8_t> SetWithSections(const std::vector<uint32_t>& ids) {
  std::vector<Section> sections;
  for (uint32_t id : ids)
    sections.push_back(Section{id, std::vector<Param>{Param{id, Int32s({int32_t(id & 0xFFFF)})}}});
  return BuildSet(sections);
}

}  // namespace

// Every lookup takes a null parent and answers null, so one lookup's result can be passed straight
// into the next without a check, as the chained call further down does.
TEST(ParameterLookup, NullAndMissingVectorsGiveNull) {
  EXPECT_EQ(ser::FindSection(nullptr, 1), nullptr);
  EXPECT_EQ(ser::FindSectionByName(nullptr, "A"), nullptr);
  EXPECT_EQ(ser::FindParameterValue(nullptr, "x"), nullptr);
  EXPECT_EQ(ser::FindParameterValueById(nullptr, 1), nullptr);

  // withArray=false leaves the set's section vector absent, not merely empty; FindSection still
  // has to answer null for it.
  auto noArray = BuildSet({}, /*withArray=*/false);
  EXPECT_EQ(ser::FindSection(RootOf(noArray), 0), nullptr);

  // The section exists but has no parameters vector, so both the id lookup and the name lookup
  // inside it give null.
  auto noParameters = BuildSet({Section{5, std::nullopt}});
  const auto* section = ser::FindSection(RootOf(noParameters), 5);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(ser::FindParameterValueById(section, 0), nullptr);
  EXPECT_EQ(ser::FindParameterValue(section, "x"), nullptr);

  // A parameter without a values table reads as missing.
  auto noValues = BuildSet({Section{5, std::vector<Param>{Param{9, nullptr}}}});
  EXPECT_EQ(ser::FindParameterValueById(ser::FindSection(RootOf(noValues), 5), 9), nullptr);
}

// Grows the set one id at a time from kSortedIds, so the search runs at every length from 1 to 7,
// odd and even, with ids on both sides of 0x80000000.
TEST(ParameterLookup, BinarySearchFindsEveryUnsignedIdAndNothingElse) {
  for (size_t count = 1; count <= kSortedIds.size(); ++count) {
    std::vector<uint32_t> ids(kSortedIds.begin(), kSortedIds.begin() + count);
    auto bytes = SetWithSections(ids);
    for (uint32_t id : ids) {
      const auto* section = ser::FindSection(RootOf(bytes), id);
      ASSERT_NE(section, nullptr) << "id " << id << " among " << count;
      EXPECT_EQ(section->name(), id);
      auto value = ser::GetInt32At(ser::FindParameterValueById(section, id), 0);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, int32_t(id & 0xFFFF));
    }
    // Each missing id sits right beside a stored one, on both sides of the signed boundary, so a
    // search that stopped one slot off would land on a neighbour and fail here.
    for (uint32_t missing : {2u, 0x7FFFFFFEu, 0x80000001u, 0xFFFFFFFEu})
      EXPECT_EQ(ser::FindSection(RootOf(bytes), missing), nullptr) << missing;
  }
}

TEST(ParameterLookup, AbsentKeyMatchesIdZero) {
  // name 0 is not stored by the builder: the table has no key field and still matches 0.
  auto bytes = BuildSet({Section{0, std::vector<Param>{Param{0, Int32s({42})}}}});
  const auto* section = ser::FindSection(RootOf(bytes), 0);
  ASSERT_NE(section, nullptr);
  // VT_NAME is absent, so the match on id 0 depends on the reader taking an absent key as 0.
  EXPECT_FALSE(HasField(section, ser::ParameterSection::VT_NAME));
  EXPECT_EQ(ser::GetInt32At(ser::FindParameterValueById(section, 0), 0), 42);
}

// Name lookups hash the given string with Fnv1a32 and then search by that id. The lowercase key
// hashes to another id, so no case folding happens.
TEST(ParameterLookup, ByNameHashesWithFnv1a32) {
  const uint32_t sectionId = ser::Fnv1a32("Tracker");
  const uint32_t keyId = ser::Fnv1a32("TrackSortWeightTent");
  auto bytes = OneParameter(sectionId, keyId, Floats({0.25f}));
  const auto* section = ser::FindSectionByName(RootOf(bytes), "Tracker");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(ser::GetFloatAt(ser::FindParameterValue(section, "TrackSortWeightTent"), 0), 0.25f);
  EXPECT_EQ(ser::FindParameterValue(section, "tracksortweighttent"), nullptr);
}

namespace {

// Names the four typed span getters, so one loop can try each getter against each stored type.
enum class Getter { UInt32, Int32, Float, Bool };

// Spells each type the way the mismatch message prints it, so the expected log text can be put
// together from these names.
const char* GetterTypeName(Getter g) {
  switch (g) {
    case Getter::UInt32:
      return "UInt32";
    case Getter::Int32:
      return "Int32";
    case Getter::Float:
      return "Float";
    case Getter::Bool:
      return "Bool";
  }
  // Reached only for a value outside the four enumerators; it keeps every path returning.
  return "";
}

// Number of elements the getter sees, -1 when it yields the empty span.
size_t Read(Getter g, const ser::VariantArray* v) {
  // Each span getter gives an empty span on a mismatch or when data is missing, so both cases
  // count as 0 here.
  switch (g) {
    case Getter::UInt32:
      return ser::GetUInt32Values(v).size();
    case Getter::Int32:
      return ser::GetInt32Values(v).size();
    case Getter::Float:
      return ser::GetFloatValues(v).size();
    case Getter::Bool:
      return ser::GetBoolValues(v).size();
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

// One stored array kind together with the only getter expected to accept it; the other three
// getters should refuse it.
struct StoredArray {
  const char* typeName;  // as the mismatch message prints it
  ArrayMaker make;
  Getter matching;  // the getter that reads it
};

}  // namespace

// Four stored types times four getters gives 16 reads. The 4 matching reads return all 3 elements
// and log nothing. The 12 others return 0 and log exactly one "stored != requested" line.
TEST(TypedValues, MatchingTypeGivesSpanOtherTypeLogsMismatch) {
  const std::vector<StoredArray> stored = {
      {"UInt32", UInt32s({1, 2, 3}), Getter::UInt32},
      {"Int32", Int32s({-1, 2, 3}), Getter::Int32},
      {"Float", Floats({1.5f, 2.5f, 3.5f}), Getter::Float},
      {"Bool", Bools({1, 0, 1}), Getter::Bool},  // no type field: reads and prints as Bool
  };
  for (const auto& s : stored) {
    auto bytes = OneParameter(1, 1, s.make);
    for (Getter g : {Getter::UInt32, Getter::Int32, Getter::Float, Getter::Bool}) {
      // A fresh capture for each read, so each expected text holds only that read's line.
      LogCapture log;
      const size_t n = Read(g, OnlyValue(bytes));
      if (g == s.matching) {
        EXPECT_EQ(n, 3u) << s.typeName;
        EXPECT_EQ(log.Text(), "");
      } else {
        EXPECT_EQ(n, 0u) << s.typeName << " read as " << GetterTypeName(g);
        EXPECT_EQ(log.Text(),
                  std::string("Parameter type mismatch: ") + s.typeName + " != " + GetterTypeName(g) + "\n");
      }
    }
  }
}

// The span's data pointer must lie within [bytes.data(), bytes.data() + size), which shows the
// getter returns a view into the serialized buffer.
TEST(TypedValues, SpansPointIntoTheBuffer) {
  auto bytes = OneParameter(1, 1, Floats({1.5f, -2.0f}));
  auto span = ser::GetFloatValues(OnlyValue(bytes));
  ASSERT_EQ(span.size(), 2u);
  EXPECT_GE(reinterpret_cast<const uint8_t*>(span.data()), bytes.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(span.data()), bytes.data() + bytes.size());
  EXPECT_EQ(span[0], 1.5f);
  EXPECT_EQ(span[1], -2.0f);
}

// TypeOnly(12) stores a type code that has no printed name, and no data. The stored side of the
// message is therefore empty, leaving a space on each side of nothing before "!=".
TEST(TypedValues, UnnamedTypeLeavesTwoBlanks) {
  auto bytes = OneParameter(1, 1, TypeOnly(12));
  LogCapture log;
  EXPECT_TRUE(ser::GetFloatValues(OnlyValue(bytes)).empty());
  EXPECT_EQ(log.Text(), "Parameter type mismatch:  != Float\n");
}

// A null value and a value of the right type without data both read as empty with no log line;
// only a type mismatch is reported.
TEST(TypedValues, NullOrDatalessValueIsEmptyWithoutMessage) {
  LogCapture log;
  EXPECT_TRUE(ser::GetUInt32Values(nullptr).empty());
  EXPECT_EQ(ser::GetUInt32Values(nullptr).data(), nullptr);
  auto bytes = OneParameter(1, 1, TypeOnly(uint16_t(VariantType::Int32)));
  EXPECT_TRUE(ser::GetInt32Values(OnlyValue(bytes)).empty());
  EXPECT_EQ(log.Text(), "");
}

// With the reporting level raised to Error, the mismatch line does not appear, so that line is
// logged below Error.
TEST(TypedValues, MismatchIsSilentBelowWarningLevel) {
  auto bytes = OneParameter(1, 1, Floats({1.0f}));
  LogCapture log;
  Quillon::ReportingLevel() = Quillon::LogLevel::Error;
  EXPECT_TRUE(ser::GetInt32Values(OnlyValue(bytes)).empty());
  EXPECT_EQ(log.Text(), "");
}

// Each At getter gives nullopt for a null value, a data-less value or any index at or past the
// length, UINT32_MAX included. Matching reads must not log.
TEST(ElementAccess, PresentOnlyForMatchingTypeAndIndexInRange) {
  auto ints = OneParameter(1, 1, Int32s({10, -20}));
  auto floats = OneParameter(1, 1, Floats({0.5f, 1.5f}));
  auto bools = OneParameter(1, 1, Bools({0, 2}));  // any non-zero byte is true
  LogCapture log;

  EXPECT_EQ(ser::GetInt32At(OnlyValue(ints), 0), 10);
  EXPECT_EQ(ser::GetInt32At(OnlyValue(ints), 1), -20);
  EXPECT_EQ(ser::GetInt32At(OnlyValue(ints), 2), std::nullopt);
  EXPECT_EQ(ser::GetInt32At(nullptr, 0), std::nullopt);

  EXPECT_EQ(ser::GetFloatAt(OnlyValue(floats), 1), 1.5f);
  EXPECT_EQ(ser::GetFloatAt(OnlyValue(floats), 2), std::nullopt);  // index equal to the length
  EXPECT_EQ(ser::GetFloatAt(OnlyValue(floats), std::numeric_limits<uint32_t>::max()), std::nullopt);

  // Bools are bytes: 0 reads as false, and the stored 2 reads as true.
  EXPECT_EQ(ser::GetBoolAt(OnlyValue(bools), 0), false);
  EXPECT_EQ(ser::GetBoolAt(OnlyValue(bools), 1), true);
  EXPECT_EQ(ser::GetBoolAt(OnlyValue(bools), 2), std::nullopt);

  auto dataless = OneParameter(1, 1, TypeOnly(uint16_t(VariantType::Int32)));
  EXPECT_EQ(ser::GetInt32At(OnlyValue(dataless), 0), std::nullopt);
  EXPECT_EQ(log.Text(), "") << "reads of the matching type never log";
}

// Strings follow the same rules. An empty string inside the range is a present value, unlike the
// nullopt given for an empty vector, absent data, a null value or an index past the end.
TEST(ElementAccess, StringPresentOnlyForStringTypeAndIndexInRange) {
  auto texts = OneParameter(1, 1, Strings({"first", ""}));
  auto none = OneParameter(1, 1, Strings({}));
  auto dataless = OneParameter(1, 1, TypeOnly(uint16_t(VariantType::String)));
  LogCapture log;

  EXPECT_EQ(ser::GetStringAt(OnlyValue(texts), 0), "first");
  EXPECT_EQ(ser::GetStringAt(OnlyValue(texts), 1), "");  // present, though empty
  EXPECT_EQ(ser::GetStringAt(OnlyValue(texts), 2), std::nullopt);
  EXPECT_EQ(ser::GetStringAt(OnlyValue(none), 0), std::nullopt);
  EXPECT_EQ(ser::GetStringAt(OnlyValue(dataless), 0), std::nullopt);
  EXPECT_EQ(ser::GetStringAt(nullptr, 0), std::nullopt);
  EXPECT_EQ(log.Text(), "") << "reads of the matching type never log";
}

// A setting of another type is not dropped without a word: an integer is taken by a numeric key
// that holds it exactly (FPS = 10; for a Float key), anything else is ignored with a Warning that
// names the node, the key and both types.
TEST(ElementAccess, AnotherTypeConvertsExactIntegersAndWarnsOtherwise) {
  // The parameter is stored under the hash of "FPS", so the name lookup below finds it.
  const uint32_t key = ser::Fnv1a32("FPS");
  struct Case {
    const char* what;
    ArrayMaker stored;
    std::function<bool(const ser::VariantArray*)> read;  // the read gave what it should
    const char* warning;                                 // empty: converted, nothing logged
  };
  // A conversion succeeds only when the integer is held exactly. 16777217 is 2^24 + 1, the first
  // integer a float cannot hold, so it is refused, while 2147483647 fits a double exactly. -1
  // cannot become UInt32 and 0x80000000 is past INT32_MAX. A Float never becomes an integer, and
  // nothing converts to Bool or String.
  const Case cases[] = {
      {"Int32 for Float", Int32s({10}), [](auto v) { return ser::GetFloatAt(v, 0) == 10.0f; }, ""},
      {"negative Int32 for Float", Int32s({-7}), [](auto v) { return ser::GetFloatAt(v, 0) == -7.0f; }, ""},
      {"UInt32 for Float", UInt32s({0x1Fu}), [](auto v) { return ser::GetFloatAt(v, 0) == 31.0f; }, ""},
      {"Int32 for Double", Int32s({2147483647}),
       [](auto v) { return ser::detail::GetAt<VariantType::Double>(v, 0) == 2147483647.0; }, ""},
      {"Int32 for UInt32", Int32s({42}), [](auto v) { return ser::detail::GetAt<VariantType::UInt32>(v, 0) == 42u; },
       ""},
      {"UInt32 for Int32", UInt32s({7u}), [](auto v) { return ser::GetInt32At(v, 0) == 7; }, ""},
      {"Int32 beyond Float's 24 bits", Int32s({16777217}), [](auto v) { return ser::GetFloatAt(v, 0) == std::nullopt; },
       "Int32 given, Float expected"},
      {"negative Int32 for UInt32", Int32s({-1}),
       [](auto v) { return ser::detail::GetAt<VariantType::UInt32>(v, 0) == std::nullopt; },
       "Int32 given, UInt32 expected"},
      {"UInt32 beyond Int32", UInt32s({0x80000000u}), [](auto v) { return ser::GetInt32At(v, 0) == std::nullopt; },
       "UInt32 given, Int32 expected"},
      {"Float for Int32", Floats({10.0f}), [](auto v) { return ser::GetInt32At(v, 0) == std::nullopt; },
       "Float given, Int32 expected"},
      {"Int32 for Bool", Int32s({1}), [](auto v) { return ser::GetBoolAt(v, 0) == std::nullopt; },
       "Int32 given, Bool expected"},
      {"Float for String", Floats({1.0f}), [](auto v) { return ser::GetStringAt(v, 0) == std::nullopt; },
       "Float given, String expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = OneParameter(9, key, c.stored);
    const auto* section = ser::FindSection(ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data()), 9);
    LogCapture log;
    // The reader is never passed to the reads, yet while it exists its description appears in the
    // warning ahead of the key name.
    const ser::ParameterReader reader("generator node 7 (generator.radar)");
    EXPECT_TRUE(c.read(ser::FindParameterValue(section, "FPS")));
    // An empty warning string selects the silent-conversion branch.
    if (*c.warning == '\0') {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(log.Text(), std::string("Parameter type mismatch: generator node 7 (generator.radar), key FPS: ") +
                                c.warning + "; the value is ignored\n");
    }
  }
}

// An absent or empty shape counts as one dimension with no entries. Otherwise the dimension count
// is the shape's length, and the entries come back as stored. Shape {6} over one element shows the
// shape is not checked against the data.
TEST(ParameterShape, DimsAndEntries) {
  struct Case {
    std::optional<std::vector<uint16_t>> shape;
    uint32_t dims;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1},
      {std::vector<uint16_t>{}, 1},
      {std::vector<uint16_t>{6}, 1},
      {std::vector<uint16_t>{3, 4}, 2},
      {std::vector<uint16_t>{2, 3, 4}, 3},
  };
  for (const auto& c : cases) {
    auto bytes = OneParameter(1, 1, Int32s({1}, c.shape));
    EXPECT_EQ(ser::GetParameterNumDims(OnlyValue(bytes)), c.dims);
    auto entries = ser::GetParameterShape(OnlyValue(bytes));
    EXPECT_EQ(std::vector<uint16_t>(entries.begin(), entries.end()), c.shape.value_or(std::vector<uint16_t>{}));
  }
}

namespace {

// One narrowing case: whether the target is uint16 or uint32, the int32 source, and the expected
// conversion text.
struct ConversionCase {
  bool toUInt16;
  int32_t value;
  const char* error;  // nullptr: stored
};

}  // namespace

// The target is written only when the value fits, 0..65535 for uint16 and 0..INT32_MAX for uint32
// from an int32. Otherwise one line is logged and FlowConfigurationError is thrown with the
// conversion text plus the value, and the target keeps its old value.
TEST(CheckedUnsignedParameter, StoresInRangeRefusesOthersWithConversionText) {
  const char* negative = "bad numeric conversion: negative overflow";
  const char* positive = "bad numeric conversion: positive overflow";
  const std::vector<ConversionCase> cases = {
      {true, 0, nullptr},          {true, 65535, nullptr},       {true, 65536, positive}, {true, -1, negative},
      {true, INT32_MAX, positive}, {true, INT32_MIN, negative},  {false, 0, nullptr},     {false, INT32_MAX, nullptr},
      {false, -1, negative},       {false, INT32_MIN, negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.toUInt16 ? "uint16 " : "uint32 ") + std::to_string(c.value));
    // Both targets start at 7, so a target left untouched can be told apart from one written with
    // 0.
    uint16_t small = 7;
    uint32_t large = 7;
    LogCapture log;
    try {
      if (c.toUInt16)
        ser::CheckedUnsignedParameter(small, c.value);
      else
        ser::CheckedUnsignedParameter(large, c.value);
      EXPECT_EQ(c.error, nullptr);
      if (c.toUInt16)
        EXPECT_EQ(small, uint16_t(c.value));
      else
        EXPECT_EQ(large, uint32_t(c.value));
      EXPECT_EQ(log.Text(), "");
    } catch (const FlowConfigurationError& e) {
      // A case that expected success fails here if it throws, and the exception text is printed.
      ASSERT_NE(c.error, nullptr) << e.what();
      // The conversion's text, then the value (and, within a delivery, the node and key).
      EXPECT_EQ(std::string(e.what()), std::string(c.error) + " (value " + std::to_string(c.value) + ")");
      EXPECT_EQ(log.Text(), "Parameter with value " + std::to_string(c.value) +
                                " is out of range for target type: " + c.error + "\n");
      EXPECT_EQ(small, 7);
      EXPECT_EQ(large, 7u);
    }
  }
}

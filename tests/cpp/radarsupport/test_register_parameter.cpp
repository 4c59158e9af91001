/*
 * Tests the adapter that copies values from a serialized parameter set into caller memory by
 * dotted key. The key splits at its first dot into section and name, and both are hashed with
 * Fnv1a32 to find the parameter. Fixture builds a set holding one parameter under kTracker and
 * assigns it to adapter.parameterSet before any registerParameter call. LogCapture collects the
 * adapter's warnings so each test can compare them line by line. The cases cover overflow
 * warnings, matrix rows, row reads of non-2D data that throw, missing and mistyped parameters, the
 * 1000-value cap, bool conversion, callback order and column warnings enriched with delivery
 * names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../ParameterTestSupport.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

using namespace ParameterTest;
using namespace Quillon::Corvane;
using RegisterParameter::Adapter;
using RegisterParameter::paramObj;

namespace {

// Every fixture files its parameter under this hashed section id, and Prefix prints it in decimal,
// so expected warnings carry the number rather than the word Tracker.
const uint32_t kTracker = ser::Fnv1a32("Tracker");

// An adapter applying one set that holds `values` as Tracker.<key>.
struct Fixture {
  // The set bytes are built first in the initializer list, and only then does the body hand them
  // to the adapter, so the adapter never sees an unbuilt set.
  Fixture(const char* key, ArrayMaker values) : bytes(OneParameter(kTracker, ser::Fnv1a32(key), std::move(values))) {
    adapter.parameterSet = bytes;
  }
  std::vector<uint8_t> bytes;
  Adapter adapter;
};

// Counts callback runs and checks the pointer handed over.
struct CallbackCounter {
  int calls = 0;
  // The lambda captures this, so the counter must outlive every adapter call that holds the
  // callback; each run also checks that the adapter passes a null paramObj.
  RegisterParameter::Callback Get() {
    return [this](paramObj* obj) {
      EXPECT_EQ(obj, nullptr);
      ++calls;
    };
  }
};

// Builds the common start of warning lines, for example "Parameter <decimal kTracker>.Gates".
std::string Prefix(const char* key) { return "Parameter " + std::to_string(kTracker) + "." + key; }

}  // namespace

// Trace: "S.P.Q" splits only at the first dot, giving section "S" and name "P.Q"; a key without a
// dot, and the empty key, give empty name and section.
TEST(SplitParameterKey, SectionBeforeFirstDotNameAfter) {
  struct Case {
    const char* key;
    const char* name;
    const char* section;
  };
  const std::vector<Case> cases = {
      {"Tracker.TrackSortWeightTent", "TrackSortWeightTent", "Tracker"},
      {"S.P.Q", "P.Q", "S"},
      {".x", "x", ""},
      {"x.", "", "x"},
      {"NoDot", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The pair comes back name first, section second.
    auto [name, section] = SplitParameterKey(c.key);
    EXPECT_EQ(name, c.name) << c.key;
    EXPECT_EQ(section, c.section) << c.key;
  }
}

TEST(RegisterParameterAdapter, DottedKeyReadsElementZeroOfItsSection) {
  // Shape {2} holds two values, but the target has one column, so 0.75 is stored and 9.0 is
  // dropped with one warning.
  Fixture f("TrackSortWeightTent", Floats({0.75f, 9.0f}, std::vector<uint16_t>{2}));
  float weight = -1.0f;
  LogCapture log;
  f.adapter.registerParameter("Tracker.TrackSortWeightTent", 5, "i", 1, &weight, "sort weight");
  EXPECT_EQ(weight, 0.75f);
  // The following value does not fit the one column.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{Prefix("TrackSortWeightTent") +
                                                   " has more columns than target, ignoring overflow."}));
}

TEST(RegisterParameterAdapter, FurtherDotsBelongToTheName) {
  // The name is hashed whole, "P.Q", to match what the split yields for "S.P.Q".
  auto bytes = OneParameter(ser::Fnv1a32("S"), ser::Fnv1a32("P.Q"), Int32s({12}));
  Adapter adapter;
  adapter.parameterSet = bytes;
  int32_t value = 0;
  adapter.registerParameter("S.P.Q", 3, "i", 1, &value, "");
  EXPECT_EQ(value, 12);
}

TEST(RegisterParameterAdapter, ExtraValuesAreDroppedWithOneWarningEach) {
  Fixture f("Gates", Int32s({1, 2, 3, 4, 5}));
  int32_t target[3] = {};
  LogCapture log;
  // Five values into three targets: 1, 2 and 3 are stored, and 4 and 5 each produce the same
  // warning, giving two log lines.
  f.adapter.registerParameter("Tracker.Gates", 3, "i", 3, target, "");
  EXPECT_EQ(std::vector<int32_t>(target, target + 3), (std::vector<int32_t>{1, 2, 3}));
  const std::string warning = Prefix("Gates") + " has more columns than target, ignoring overflow.";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{warning, warning}));
}

TEST(RegisterParameterAdapter, MatrixRowsFillTargetsRowsBeyondReadNothing) {
  // Shape {3, 2} is three rows of two; with four target rows, rows 0 to 2 are filled, row 3 keeps
  // its -1s, and the callback still runs once per target row, four times.
  Fixture f("Zones", Floats({1, 2, 3, 4, 5, 6}, std::vector<uint16_t>{3, 2}));
  float rows[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  CallbackCounter counter;
  f.adapter.registerParameter<float>("Tracker.Zones", 5, "i", 4, 2, {rows[0], rows[1], rows[2], rows[3]}, "",
                                     counter.Get());
  EXPECT_EQ(std::vector<float>(rows[0], rows[0] + 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(std::vector<float>(rows[1], rows[1] + 2), (std::vector<float>{3, 4}));
  EXPECT_EQ(std::vector<float>(rows[2], rows[2] + 2), (std::vector<float>{5, 6}));
  EXPECT_EQ(std::vector<float>(rows[3], rows[3] + 2), (std::vector<float>{-1, -1}));
  EXPECT_EQ(counter.calls, 4);
}

// For every shape that is not 2D, row 0 receives all six values, and asking for row 1 logs one
// line and throws. The callback count of 1 shows it ran for row 0 only, before the throw.
TEST(RegisterParameterAdapter, LaterRowOfNonMatrixStoresRowZeroThenThrows) {
  struct Case {
    const char* key;
    std::optional<std::vector<uint16_t>> shape;
    const char* logged;
    const char* thrown;
  };
  const std::vector<Case> cases = {
      {"OneDim", std::vector<uint16_t>{6}, ": expected 2D.", "Tried to get row > 0 of non-2D parameter"},
      {"ThreeDims", std::vector<uint16_t>{1, 2, 3}, ": expected 2D.", "Tried to get row > 0 of non-2D parameter"},
      {"NoShape", std::nullopt, ": has no shape.", "Tried to get row > 1 of non-shaped parameter."},
      {"EmptyShape", std::vector<uint16_t>{}, ": has no shape.", "Tried to get row > 1 of non-shaped parameter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Fixture f(c.key, Int32s({1, 2, 3, 4, 5, 6}, c.shape));
    int32_t row0[6] = {}, row1[6] = {};
    CallbackCounter counter;
    LogCapture log;
    try {
      f.adapter.registerParameter<int32_t>(std::string("Tracker.") + c.key, 3, "i", 2, 6, {row0, row1}, "",
                                           counter.Get());
      // Reaching this line means the row 1 read did not throw.
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.thrown);
    }
    EXPECT_EQ(std::vector<int32_t>(row0, row0 + 6), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    // Row 1 stays zero because the throw happens before anything is stored into it.
    EXPECT_EQ(std::vector<int32_t>(row1, row1 + 6), std::vector<int32_t>(6, 0));
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{Prefix(c.key) + c.logged}));
  }
}

TEST(RegisterParameterAdapter, MissingOrMistypedParameterLeavesMemberAndSkipsCallback) {
  // The set stores Int32 while the bool target asks for Bool, so the read is refused, both type
  // names are logged and the member keeps false.
  Fixture f("Enabled", Int32s({1}));  // stored as Int32, not Bool
  CallbackCounter counter;
  LogCapture log;

  bool enabled = false;
  f.adapter.registerParameter("Tracker.Enabled", 2, "i", &enabled, "enable");
  EXPECT_FALSE(enabled);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Parameter type mismatch: Int32 != Bool"}));
  log.Clear();

  float weight = 3.0f;
  // An unknown name, an unknown section and a key without a dot all leave weight at 3.0, skip the
  // callback and log nothing.
  f.adapter.registerParameter<float>("Tracker.Other", 5, "i", 1, 1, {&weight}, "", counter.Get());
  f.adapter.registerParameter<float>("Elsewhere.Enabled", 5, "i", 1, 1, {&weight}, "", counter.Get());
  f.adapter.registerParameter<float>("NoDot", 5, "i", 1, 1, {&weight}, "", counter.Get());
  EXPECT_EQ(weight, 3.0f);
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(log.Text(), "");

  // A default adapter has no set, and a read through it likewise skips the callback.
  Adapter unset;  // no set assigned yet
  unset.registerParameter<float>("Tracker.Enabled", 5, "i", 1, 1, {&weight}, "", counter.Get());
  EXPECT_EQ(counter.calls, 0);
}

// Without a shape, at most 1000 of the 1200 values are stored. The remaining 200 targets keep -1,
// and unlike the column overflow case nothing is logged.
TEST(RegisterParameterAdapter, UnshapedParameterFillsAtMostAThousand) {
  std::vector<float> values(1200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i + 1);
  Fixture f("Long", Floats(values));
  std::vector<float> target(1200, -1.0f);
  LogCapture log;
  f.adapter.registerParameter("Tracker.Long", 5, "i", 1200, target.data(), "");
  EXPECT_EQ(std::vector<float>(target.begin(), target.begin() + 1000),
            std::vector<float>(values.begin(), values.begin() + 1000));
  EXPECT_EQ(std::vector<float>(target.begin() + 1000, target.end()), std::vector<float>(200, -1.0f));
  EXPECT_EQ(log.Text(), "");
}

TEST(RegisterParameterAdapter, BoolTargetsTakeAnyNonZeroByte) {
  // Byte 0 becomes false, and both 1 and 7 become true.
  Fixture f("Flags", Bools({0, 1, 7}, std::vector<uint16_t>{3}));
  bool flags[3] = {true, false, false};
  f.adapter.registerParameter("Tracker.Flags", 2, "i", 3, flags, "");
  EXPECT_FALSE(flags[0]);
  EXPECT_TRUE(flags[1]);
  EXPECT_TRUE(flags[2]);

  bool single = true;
  LogCapture log;
  // The single-bool overload reads one value, so the two extra values give two warning lines.
  f.adapter.registerParameter("Tracker.Flags", 2, "i", &single, "");  // one value, extras dropped
  EXPECT_FALSE(single);
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(RegisterParameterAdapter, SectionIdFormReadsRowZero) {
  Fixture f("Thresholds", Int32s({4, 5, 6, 7}, std::vector<uint16_t>{2, 2}));
  int32_t row[2] = {};
  // This form takes the section id directly plus the bare name; with shape {2, 2} it reads row 0,
  // which is 4 and 5.
  f.adapter.registerParameter(kTracker, "Thresholds", 3, "i", 2, row);
  EXPECT_EQ(row[0], 4);
  EXPECT_EQ(row[1], 5);
}

TEST(RegisterParameterAdapter, CallbackRunsWhenDataFoundEvenBeyondTheRows) {
  Fixture f("Pair", Int32s({1, 2}, std::vector<uint16_t>{1, 2}));
  int32_t row[2] = {9, 9};
  CallbackCounter counter;
  // Row 5 lies beyond the single row of shape {1, 2}, so nothing is stored and row[0] stays 9, yet
  // the callback runs because the parameter was found.
  f.adapter.getVector(kTracker, "Pair", row, 5, 2, counter.Get());
  EXPECT_EQ(row[0], 9);
  EXPECT_EQ(counter.calls, 1);
  // An empty callback object fails when it would run.
  EXPECT_THROW(f.adapter.getVector(kTracker, "Pair", row, 0, 2, RegisterParameter::Callback{}), std::bad_function_call);
  // The row 0 read stored 1 before the empty std::function threw bad_function_call on being
  // called.
  EXPECT_EQ(row[0], 1) << "values are stored before the callback runs";
}

TEST(RegisterParameterAdapter, RefusesFewerTargetsThanRows) {
  Fixture f("Zones", Floats({1, 2}, std::vector<uint16_t>{2, 1}));
  float row = 0;
  // Shape {2, 1} asks for two rows but only one target pointer is given, so the call is refused
  // with invalid_argument.
  EXPECT_THROW(f.adapter.registerParameter<float>("Tracker.Zones", 5, "i", 2, 1, {&row}, "", [](paramObj*) {}),
               std::invalid_argument);
}

// An unbraced list "a, b, c" in parameter text is a column [n, 1]: a key read through the adapter
// takes its first value only, and says so.
TEST(RegisterParameterAdapter, AColumnReadsItsFirstValueWithAWarningNamingKeyAndShape) {
  // Shape {2, 1} is a column, so only -2.0 is read and target[1] keeps 9.0. The warning names the
  // shape, suggests the braced row syntax and ends with the section id.
  Fixture f("DopplerMinMax", Floats({-2.0f, 3.0f}, std::vector<uint16_t>{2, 1}));
  float target[2] = {9.0f, 9.0f};
  LogCapture log;
  f.adapter.registerParameter("Tracker.DopplerMinMax", 5, "f", 2, target, "");
  EXPECT_EQ(target[0], -2.0f);
  EXPECT_EQ(target[1], 9.0f);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{Prefix("DopplerMinMax") +
                                                   " has shape [2, 1] (a column: an unbraced list a, b, c), so only "
                                                   "its first value is read; write a row {a, b, c} for 2 values "
                                                   "(section " +
                                                   std::to_string(kTracker) + ")"}));
}

// Where the delivery knows who reads the set and what it was made of, the warning says so.
TEST(RegisterParameterAdapter, AColumnsWarningNamesTheNodeSectionAndFileTheDeliveryKnows) {
  // This override returns text only for the kTracker section of a set longer than 8 bytes, and an
  // empty string otherwise.
  struct Names : ser::ParameterSetNames {
    std::string SectionText(std::span<const uint8_t> set, uint32_t sectionId) const override {
      return sectionId == kTracker && set.size() > 8 ? "section [Tracker] of parameter file /p/tracker.par" : "";
    }
  } names;
  Fixture f("DopplerMinMax", Floats({-2.0f, 3.0f}, std::vector<uint16_t>{2, 1}));
  // Both objects stay alive through the read, and the expected warning ends with the reader's node
  // text followed by the section text from Names.
  const ser::ParameterSetNaming naming(&names);
  const ser::ParameterReader reader("Node 'tracker.t' (id 7)");
  // The section lookup receives the set through this namespace-level variable, so it is set for
  // the read and cleared afterwards, leaving later tests without a reading set.
  ser::detail::readingSet = f.bytes;  // as the delivery of the set does
  float target[2] = {9.0f, 9.0f};
  LogCapture log;
  f.adapter.registerParameter("Tracker.DopplerMinMax", 5, "f", 2, target, "");
  ser::detail::readingSet = {};
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{Prefix("DopplerMinMax") +
                                                   " has shape [2, 1] (a column: an unbraced list a, b, c), so only "
                                                   "its first value is read; write a row {a, b, c} for 2 values (Node "
                                                   "'tracker.t' (id 7), section [Tracker] of parameter file "
                                                   "/p/tracker.par)"}));
}

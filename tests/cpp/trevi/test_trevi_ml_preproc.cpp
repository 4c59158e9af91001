// The classifier pre-processing node: range decimation and interval selection checked against
// plain [N][M][B][K] indexing, the row normalisation, signal and array choice, parameters and
// every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/TreviMLPreProc.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

using Setting = std::variant<int32_t, std::vector<int32_t>, std::string, float>;
using Settings = std::vector<std::pair<std::string, Setting>>;

// The node's own section "pre" (strings included, which the shared kit does not write).
Bytes OwnSet(const Settings& settings) {
  // Builds a size-prefixed ParameterSet with a single section keyed by Fnv1a32("pre"), turning
  // each setting into a Parameter keyed by the hash of its name, so Rig can point the node at it
  // with one SectionRef.
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::Parameter>> parameters;
  for (const auto& [key, value] : settings) {
    fb::Offset<ser::VariantArray> array;
    // A string becomes a String VariantArray of shape [1] holding that one string; the zeros fill
    // the positional arguments between the shape and the string vector.
    if (auto* text = std::get_if<std::string>(&value)) {
      const uint16_t one = 1;
      auto shape = b.CreateVector(&one, 1);
      auto strings = b.CreateVectorOfStrings(std::vector<std::string>{*text});
      array = ser::CreateVariantArray(b, ser::VariantType::String, shape, 0, 0, 0, 0, 0, 0, 0, strings);
    } else if (auto* i = std::get_if<int32_t>(&value)) {
      array = ValueArray(b, *i);
    } else if (auto* f = std::get_if<float>(&value)) {
      array = ValueArray(b, *f);
    } else {
      array = ValueArray(b, std::get<std::vector<int32_t>>(value));
    }
    parameters.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), array));
  }
  std::vector<fb::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("pre"), b.CreateVectorOfSortedTables(&parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  // The builder is a local that dies on return, so its finished bytes, size prefix included, are
  // copied out into the returned Bytes.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Decimation by 2 with interval [1, 2] over decimated bins, plus the output names; Rig uses these
// by default and several tests add keys on top of them.
Settings Standard() {
  return {{"RangeDecimFactor", 2},
          {"RangeInterval", std::vector<int32_t>{1, 2}},
          {"OutputSignalSemantic", std::string("features")},
          {"OutputHighPwrArraySemantic", std::string("high")},
          {"OutputLowPwrArraySemantic", std::string("low")}};
}

// Frames with several signals, each holding Float arrays (both sorted by id, as frames are).
struct SignalSpec {
  uint32_t id;
  std::vector<FloatArray> arrays;
};
// Replaces whatever the record held with one SignalFrame; arrays and signals both go through
// sorted vectors, so specs may be given in any order, and MarkWritten comes last so the record
// counts as filled only once the buffer is finished.
void WriteSignals(FrameRecord& record, uint32_t sequence, uint64_t timestamp, std::vector<SignalSpec> specs) {
  record.Clear();
  auto& b = record.builder;
  std::vector<fb::Offset<ser::Signal>> signals;
  for (const auto& spec : specs) {
    std::vector<fb::Offset<ser::SignalArray>> arrays;
    for (const auto& a : spec.arrays) {
      auto shape = b.CreateVector(a.shape);
      auto data = b.CreateVector(a.values);
      // Every array is written as a Float VariantArray with the spec's shape and values under the
      // spec's semantic.
      arrays.push_back(ser::CreateSignalArray(
          b, a.semantic, ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
    }
    signals.push_back(ser::CreateSignal(b, spec.id, b.CreateVectorOfSortedTables(&arrays)));
  }
  // The two zeros after the timestamp leave those frame fields unset; only sequence, timestamp and
  // signals are filled.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVectorOfSortedTables(&signals)));
  record.MarkWritten();
}

// x[n][m][b][k] = 1000 n + 100 m + 10 b + k: every value names its place.
std::vector<float> Block(int n, int m, int bins, int k) {
  // Values are laid out row-major with k fastest, index ((a * m + c) * bins + d) * k + e; in
  // Block(4, 2, 8, 2) the value at n 1, m 1, b 2, k 0 is 1120, and the digits stay apart only
  // while bins and k stay below 10.
  std::vector<float> x;
  for (int a = 0; a < n; ++a)
    for (int c = 0; c < m; ++c)
      for (int d = 0; d < bins; ++d)
        for (int e = 0; e < k; ++e) x.push_back(static_cast<float>(1000 * a + 100 * c + 10 * d + e));
  return x;
}

// Run passes parent 0 and 1 to Process and Out reads record 1, so record 0 is the node's input and
// record 1 the frame it writes; the node is built with 6.
struct Rig {
  TreviMLPreProc node{6};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parents{0};

  // Every Rig applies its settings once on construction, so a bare Rig already holds Standard().
  explicit Rig(const Settings& settings = Standard()) { Set(settings); }
  void Set(const Settings& settings) {
    // The SectionRef names section "pre" of set 0; without it the set is ignored, as
    // IgnoresSetsWithoutSectionsAndMisfitIntervals checks.
    node.SetParameters(FlowContext{}, OwnSet(settings), std::vector<SectionRef>{{0, ser::Fnv1a32("pre")}});
  }
  void Feed(std::vector<uint16_t> shape, std::vector<float> values, uint32_t signal = 0x1234, uint32_t sequence = 2) {
    // One signal holding a single array with semantic 0x55; the timestamp is 40 + sequence, so
    // sequence 31 gives the 71 checked later.
    WriteSignals(records[0], sequence, 40 + sequence, {{signal, {{0x55, shape, values}}}});
  }
  ProcessResult Run() { return node.Process(records, parents, 1); }
  ArrayView Out(const char* array, const char* signal = "features") {
    // Looks the output array up by the hashes of the given signal and array names.
    return ReadArray(records[1], ser::Fnv1a32(signal), ser::Fnv1a32(array));
  }
};

}  // namespace

TEST(TreviMLPreProc, IsRegisteredUnderItsStoredIdAndItsNameHash) {
  // The name hash is pinned so the second registry lookup below uses a checked value.
  EXPECT_EQ(ser::Fnv1a32("trevimlpreProc"), 0xA192FFC7u);
  // The node must be found both under this id and under its name hash.
  EXPECT_TRUE(NodeRegistry::Instance().Find(0x7B7725BDu));
  EXPECT_TRUE(NodeRegistry::Instance().Find(0xA192FFC7u));
}

TEST(TreviMLPreProc, KeepsEveryFactorthBinAndSelectsTheIntervalPerChannel) {
  Rig rig;
  // Shape [N 4, M 2, B 8, K 2] with sequence 31; every value encodes its own indices.
  rig.Feed({4, 2, 8, 2}, Block(4, 2, 8, 2), 0x1234, 31);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto high = rig.Out("high"), low = rig.Out("low");
  // Two selected bins times two components give 4 rows and the 4 blocks give 4 columns, behind a
  // leading 1.
  EXPECT_EQ(high.shape, (std::vector<uint16_t>{1, 4, 4}));
  EXPECT_EQ(low.shape, (std::vector<uint16_t>{1, 4, 4}));
  // Kept bins 0, 2, 4, 6; interval [1, 2] -> input bins 2 and 4; rows (bin, component), columns n.
  std::vector<float> wantHigh, wantLow;
  for (int bin : {2, 4})
    for (int k = 0; k < 2; ++k)
      for (int n = 0; n < 4; ++n) {
        // High takes channel 1 and low channel 0; for example n 2, bin 4, k 1 gives 2141 in high
        // and 2041 in low.
        wantHigh.push_back(static_cast<float>(1000 * n + 100 * 1 + 10 * bin + k));
        wantLow.push_back(static_cast<float>(1000 * n + 100 * 0 + 10 * bin + k));
      }
  EXPECT_EQ(high.floats, wantHigh);
  EXPECT_EQ(low.floats, wantLow);
  EXPECT_EQ((std::vector<float>(high.floats.begin(), high.floats.begin() + 4)),
            (std::vector<float>{120, 1120, 2120, 3120}));  // row 0: channel 1, bin 2, component 0
  const auto* frame = rig.records[1].GetSignalFrame();
  // The output frame carries the input's sequence and timestamp unchanged and holds a single
  // signal.
  EXPECT_EQ(frame->sequence_number(), 31u);
  EXPECT_EQ(frame->timestamp(), 71u);
  EXPECT_EQ(frame->signals()->size(), 1u);
  std::vector<uint32_t> ids{ser::Fnv1a32("high"), ser::Fnv1a32("low")};
  // Sorted so the comparison does not depend on which of the two name hashes is lower.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ArraySemantics(rig.records[1]), ids);
}

TEST(TreviMLPreProc, NormalisedRowsHaveMeanZeroAndUnitLengthAndAConstantRowIsNaN) {
  Settings settings = Standard();
  // Switches on the row normalisation on top of the standard layout.
  settings.push_back({"PreProcessMode", std::string("zscore")});
  Rig rig(settings);
  std::vector<float> x = Block(5, 2, 8, 2);
  // Scaling and a small repeating offset keep the rows from being plain arithmetic runs of the
  // block index, so normalisation has real work to do.
  for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] * 0.37f + static_cast<float>((i * 7919) % 13);
  // Input bin 4, component 1 of channel 0 is the same in every block: low row 3 is constant.
  for (int n = 0; n < 5; ++n) x[((n * 2 + 0) * 8 + 4) * 2 + 1] = 2.5f;
  rig.Feed({5, 2, 8, 2}, x);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  for (const char* name : {"high", "low"}) {
    const auto out = rig.Out(name);
    for (size_t row = 0; row < 4; ++row) {
      // Sums are taken in double over the 5 columns of each row to keep rounding out of the
      // checks.
      double sum = 0.0, squares = 0.0;
      for (size_t n = 0; n < 5; ++n) {
        const float v = out.floats[row * 5 + n];
        sum += v;
        squares += double{v} * v;
      }
      // A constant row has no spread, and the node must give NaN in every column of it rather than
      // zeros.
      if (std::string(name) == "low" && row == 3) {
        for (size_t n = 0; n < 5; ++n) EXPECT_TRUE(std::isnan(out.floats[row * 5 + n]));
        continue;
      }
      EXPECT_NEAR(sum / 5.0, 0.0, 1e-6) << name << " row " << row;
      // The sum of squares, not the variance, must be 1: rows are scaled to unit length.
      EXPECT_NEAR(squares, 1.0, 1e-5) << name << " row " << row;
    }
  }
}

TEST(TreviMLPreProc, ReadsTheNamedSignalAndArrayOrElseTheFirstOnes) {
  const uint32_t wanted = ser::Fnv1a32("baseband"), other = 0x10u;  // 0x10 sorts first
  // The other signal is filled with -1, so reading it shows at once which signal the node took.
  std::vector<float> a = Block(2, 2, 4, 2), c(a.size(), -1.0f);
  const auto feed = [&](Rig& rig) {
    // The other signal is listed first, but WriteSignals sorts by id, so it is first in the frame
    // anyway.
    WriteSignals(rig.records[0], 1, 1, {{other, {{0x99, {2, 2, 4, 2}, c}}}, {wanted, {{0x98, {2, 2, 4, 2}, a}}}});
  };
  // Factor 1 with interval [0, 0] keeps only bin 0, so the output is just bin 0 of each block.
  Settings base{{"RangeDecimFactor", 1}, {"RangeInterval", std::vector<int32_t>{0, 0}}};
  {
    Rig rig(base);  // neither named: the first signal, whatever its id
    feed(rig);
    ASSERT_EQ(rig.Run(), ProcessResult::Continue);
    // -1 can only come from the other signal, the one that sorts first.
    EXPECT_EQ(ReadArray(rig.records[1], 0, 0).floats.at(0), -1.0f);
  }
  Settings named = base;
  named.push_back({"InputSignalSemantic", std::string("baseband")});
  char hex[16];
  // "0x" plus eight hex digits and the terminator take 11 bytes, which fits in 16.
  std::snprintf(hex, sizeof hex, "0x%08X", wanted);
  Settings byId = base;  // the id itself, as the other Trevi glue nodes take it
  byId.push_back({"InputSignalSemantic", std::string(hex)});
  for (const Settings& settings : {named, byId}) {
    Rig rig(settings);
    feed(rig);
    ASSERT_EQ(rig.Run(), ProcessResult::Continue);
    // Block 1 of channel 0 at bin 0, component 0 is 1000 * 1, proving the wanted signal was read
    // by name or by id.
    EXPECT_EQ(ReadArray(rig.records[1], 0, 0).floats.at(1), 1000.0f);  // channel 0, bin 0, block 1
  }
  {
    Settings missing = base;
    missing.push_back({"InputSignalSemantic", std::string("elsewhere")});
    Rig rig(missing);
    feed(rig);
    // A name that no signal carries is refused by exact text.
    EXPECT_EQ(ErrorText([&] { rig.Run(); }), "TreviMLPreProc: Signal not found");
  }
  {
    Settings missing = named;
    // The signal is found by name, but no array in it carries this semantic.
    missing.push_back({"InputArraySemantic", std::string("nothing")});
    Rig rig(missing);
    feed(rig);
    EXPECT_EQ(ErrorText([&] { rig.Run(); }), "TreviMLPreProc: Array not found");
  }
}

TEST(TreviMLPreProc, IgnoresSetsWithoutSectionsAndMisfitIntervals) {
  Rig rig;
  // Without section refs the set is not read, so the factor stays at Standard's 2.
  rig.node.SetParameters(FlowContext{}, OwnSet({{"RangeDecimFactor", 5}}), {});
  EXPECT_EQ(rig.node.RangeDecimFactor, 2);
  TestKit::LogCapture log;
  // A three-element interval for a two-element key is logged as a size mismatch, and the node
  // keeps [1, 2].
  rig.Set({{"RangeInterval", std::vector<int32_t>{0, 1, 2}}, {"PreProcessMode", std::string("None")}});
  EXPECT_TRUE(log.Contains("Parameter size mismatch: 2 3")) << log.Text();
  EXPECT_EQ(rig.node.RangeInterval[0], 1);
  EXPECT_EQ(rig.node.RangeInterval[1], 2);
  rig.Set({{"RangeDecimFactor", 2.0f}, {"OutputSignalSemantic", 7}});  // other types: ignored
  EXPECT_EQ(rig.node.RangeDecimFactor, 2);
  // The name hash from Standard survives an int32 given for a string key.
  EXPECT_EQ(rig.node.OutputSignalSemantic, ser::Fnv1a32("features"));
}

TEST(TreviMLPreProc, RefusesInputsAndSettingsOutsideItsLayout) {
  struct Case {
    const char* what;
    Settings extra;
    std::vector<uint16_t> shape;
    // The number of floats fed, which may differ from what the shape implies.
    size_t values;
    const char* text;
  } cases[] = {
      {"factor 0", {{"RangeDecimFactor", 0}}, {4, 2, 8, 2}, 128, "RangeDecimFactor 0 is unset or below 1"},
      {"factor not dividing B", {{"RangeDecimFactor", 3}}, {4, 2, 8, 2}, 128, "RangeDecimFactor 3 does not divide"},
      {"interval outside", {{"RangeInterval", std::vector<int32_t>{2, 4}}}, {4, 2, 8, 2}, 128, "not within the 4"},
      {"interval reversed", {{"RangeInterval", std::vector<int32_t>{2, 1}}}, {4, 2, 8, 2}, 128, "RangeInterval [2, 1]"},
      {"one channel", {}, {4, 1, 8, 2}, 64, "at least 2 power channels"},
      {"three components", {}, {4, 2, 8, 3}, 192, "need 2 components (K), got 3"},
      {"three dimensions", {}, {2, 8, 2}, 32, "has 3 dimensions"},
      {"short data", {}, {4, 2, 8, 2}, 127, "holds 127 values, fewer than its shape"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Each case starts from Standard() and lays only its own keys over it.
    if (!c.extra.empty()) rig.Set(c.extra);
    rig.Feed(c.shape, std::vector<float>(c.values, 1.0f));
    const std::string text = ErrorText([&] { rig.Run(); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    // A second run must refuse again, and with FlowProcessError, so a refusal does not carry over
    // into later runs.
    EXPECT_THROW(rig.Run(), FlowProcessError) << c.what;
  }
}

TEST(TreviMLPreProc, RefusesChangesAfterTheFirstFrameAndOtherFrames) {
  Rig rig;
  // The first frame fixes the layout [4, 2, 8, 2] and factor 2 for the node's lifetime.
  rig.Feed({4, 2, 8, 2}, Block(4, 2, 8, 2));
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  rig.Feed({4, 2, 16, 2}, Block(4, 2, 16, 2));
  // Doubling B after the first frame is refused, naming the first frame's shape.
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("differs from the first frame's [4, 2, 8, 2]"), std::string::npos);
  rig.Feed({4, 2, 8, 2}, Block(4, 2, 8, 2));
  rig.Set({{"RangeDecimFactor", 4}});
  // A new factor is refused after the first frame, naming the old and new values.
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("RangeDecimFactor changed from 2 to 4"), std::string::npos);
  rig.Set({{"RangeDecimFactor", 2}, {"RangeInterval", std::vector<int32_t>{0, 0}}});  // only the first frame's counts
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // The test requires the output to keep the first frame's [1, 4, 4].
  EXPECT_EQ(rig.Out("high").shape, (std::vector<uint16_t>{1, 4, 4}));

  // An Int32 array with a valid shape is refused for its element type alone.
  WriteFrame(rig.records[0], 1, 1, 0x1234, {}, {}, {{0x55, {4, 2, 8, 2}, std::vector<int32_t>(128, 1)}});
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("the input array is Int32; need Float"), std::string::npos);
  // A frame with no signals is refused outright.
  WriteSignals(rig.records[0], 1, 1, {});
  EXPECT_EQ(ErrorText([&] { rig.Run(); }), "TreviMLPreProc: Signal not found");
  // A signal with no arrays is refused.
  WriteSignals(rig.records[0], 1, 1, {{0x1234, {}}});
  EXPECT_EQ(ErrorText([&] { rig.Run(); }), "TreviMLPreProc: Array not found");
  std::vector<uint32_t> two{0, 0};
  // Two parents are refused, whatever records they name.
  EXPECT_EQ(ErrorText([&] { rig.node.Process(rig.records, two, 1); }),
            "TreviMLPreProc node accepts exactly one signal frame.");
}

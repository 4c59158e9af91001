// The Trevi state-machine node: its parameters and build-up refusals, the published state set,
// the state frame, the ill-formed inputs and the report hold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"
#include "Nodes/Trevi/TreviStateMachineNode.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;

namespace {

using Quillon::Corvane::TestKit::CapturingServices;

// Section names that Refs turns into lookup entries; a set may leave some out, and Valid supplies
// neither Playback nor Thresholding.
const std::vector<std::string> kSectionNames = {"StateMachine", "Playback", "Derived", "ClutterEstimation",
                                                "Thresholding"};

// One SectionRef per name, with a zero first field and the FNV-1a 32 hash of the name second;
// every SetParameters call in this file passes this list.
std::vector<SectionRef> Refs() {
  std::vector<SectionRef> refs;
  for (const auto& name : kSectionNames) refs.push_back({0, ser::Fnv1a32(name.c_str())});
  return refs;
}

// All transitions 1 of 1; W3 [w3min, w3max], W4 [w4min, w4max] in every row.
Parameters Machine(float w3min, float w3max, float w4min, float w4max, size_t mCount = 25) {
  // The 25 entries form a 5 by 5 row-major matrix, so index r * 5 + 3 is column 3 of row r (row 2
  // gives 13 and 14 for W3 and W4); every other window bound stays 0.
  std::vector<float> low(25, 0.0f), high(25, 0.0f);
  for (size_t r = 0; r < 5; ++r) {
    low[r * 5 + 3] = w3min;
    high[r * 5 + 3] = w3max;
    low[r * 5 + 4] = w4min;
    high[r * 5 + 4] = w4max;
  }
  // M gets mCount ones against N's 25, so mCount 24 gives matrices of unequal size, which BuildUp
  // refuses in the test below.
  return {{"M", std::vector<int32_t>(mCount, 1)},
          {"N", std::vector<int32_t>(25, 1)},
          {"dR_min", low},
          {"dR_max", high},
          {"trackFilterCoeffs", std::vector<float>{0, 0, 0, 1.0f, 1.0f}}};
}

// The section order matters: tests reach StateMachine as sections[0] and ClutterEstimation's
// initTime_samples as sections[2].second[0] by position. RangeOffset 0 and RangeBinLength 10 are
// read as centimetres, giving 0.1 m bins and a 0.025 m offset.
Sections Valid(Parameters machine = Machine(0.0f, 10.0f, 20.0f, 100.0f)) {
  return {{"StateMachine", machine},
          {"Derived", {{"RangeOffset", int32_t{0}}, {"RangeBinLength", 10.0f}}},
          {"ClutterEstimation", {{"initTime_samples", int32_t{0}}}}};
}

// A detector frame: TreviDetections [1, width] (values as given) and optionally debug_FW_data.
void WriteDetections(FrameRecord& record, uint32_t sequence, uint64_t timestamp, std::vector<uint32_t> row,
                     std::vector<uint16_t> shape = {}, std::vector<uint32_t> firmware = {}) {
  // An explicit shape lets a test write data that disagrees with its shape; the default is one row
  // as wide as the data.
  if (shape.empty()) shape = {1, static_cast<uint16_t>(row.size())};
  // Clearing first means the new frame replaces the record's previous one instead of adding to it.
  record.Clear();
  auto& b = record.builder;
  // Builds one UInt32 SignalArray. The shape and data vectors are created before the tables that
  // point at them, because FlatBuffers needs child objects finished before a parent table starts.
  const auto array = [&](uint32_t semantic, const std::vector<uint16_t>& s, const std::vector<uint32_t>& v) {
    const auto sv = b.CreateVector(s);
    const auto dv = b.CreateVector(v);
    return ser::CreateSignalArray(b, semantic, ser::CreateVariantArray(b, ser::VariantType::UInt32, sv, 0, dv));
  };
  std::vector<fb::Offset<ser::SignalArray>> production{array(TreviIds::kArrayDetections, shape, row)};
  std::vector<fb::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, TreviIds::kSignalProduction, b.CreateVector(production))};
  // The debug signal exists only when firmware words are given, so a frame without it tests what
  // the node keeps from earlier frames.
  if (!firmware.empty()) {
    std::vector<fb::Offset<ser::SignalArray>> debug{
        array(ser::Fnv1a32("debug_FW_data"), {1, static_cast<uint16_t>(firmware.size())}, firmware)};
    signals.push_back(ser::CreateSignal(b, TreviIds::kSignalDebug, b.CreateVector(debug)));
  }
  // Finishes the frame with the given header, a zero tag and no state-change bytes.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
}

// The detector's row: element 0, major valid, minor valid, values, major bin, minor bin (1-based).
std::vector<uint32_t> Row(uint32_t element0, bool major, bool minor, uint32_t majorBin, uint32_t minorBin) {
  // Nine words: the two flags become 0 or 1, and the two zero pairs fill the unused positions. The
  // width of 9 matters, because a width of 8 is treated as ill-formed.
  return {element0, major, minor, 0, 0, majorBin, minorBin, 0, 0};
}

// One node with id 42. records[0] is the parent detector record, records[1] is the node's own
// output, and parent {0} points Process at records[0].
struct Rig {
  CapturingServices services;
  TreviStateMachineNode node{42};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{0};

  // Services are attached before parameters and build-up, which use Valid() unless a test passes
  // its own sections.
  explicit Rig(const Sections& sections = Valid()) {
    node.services = &services;
    node.SetParameters(FlowContext{}, MakeSet(sections), Refs());
    node.BuildUp();
  }
  // Header fields plus the two output arrays: element0 and state come from SequenceAndState,
  // distance and confidence from DistanceAndConfidence.
  struct Out {
    uint32_t sequence;
    uint64_t timestamp;
    uint32_t element0, state;
    float distance, confidence;
  };
  // The timestamp is 500 + sequence, so frame 3 must come out stamped 503 when the header is
  // carried through.
  Out Frame(uint32_t sequence, std::vector<uint32_t> row, std::vector<uint32_t> firmware = {}) {
    WriteDetections(records[0], sequence, 500 + sequence, std::move(row), {}, std::move(firmware));
    return Run();
  }
  // Expects Continue and two entries in each array. Using at() makes a short array fail the test
  // instead of reading past the end.
  Out Run() {
    EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Continue);
    const auto* frame = records[1].GetSignalFrame();
    const auto a = ReadArray(records[1], TreviStateIds::kSignalState, TreviStateIds::kArraySequenceAndState);
    const auto f = ReadArray(records[1], TreviStateIds::kSignalState, TreviStateIds::kArrayDistanceAndConfidence);
    EXPECT_EQ(a.uints.size(), 2u);
    EXPECT_EQ(f.floats.size(), 2u);
    return {frame->sequence_number(), frame->timestamp(), a.uints.at(0), a.uints.at(1), f.floats.at(0), f.floats.at(1)};
  }
  // The published sets as (node id, DecimationFactor, state_M).
  std::vector<std::array<uint32_t, 3>> Published() const {
    // Decodes each captured set. It checks the set semantic, that there is exactly one section
    // with the given name hash, and that the three UInt32 parameters match the key hashes in this
    // fixed position order. It keeps the first value of each.
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& bytes : services.events.sets) {
      const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
      EXPECT_EQ(set->semantic(), 0xC9CFB025u);
      EXPECT_EQ(set->array()->size(), 1u);
      const auto* section = set->array()->Get(0);
      EXPECT_EQ(section->name(), 0xC62E0F84u);
      std::array<uint32_t, 3> keys{0x0148F554u, 0x3C0107C5u, 0x74A4AE32u}, values{};
      EXPECT_EQ(section->parameters()->size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        const auto* p = section->parameters()->Get(static_cast<fb::uoffset_t>(i));
        EXPECT_EQ(p->name(), keys[i]);
        EXPECT_EQ(p->values()->type(), ser::VariantType::UInt32);
        EXPECT_EQ(p->values()->shape()->size(), 1u);
        values[i] = p->values()->data_uint32()->Get(0);
      }
      out.push_back(values);
    }
    return out;
  }
};

// Both the stored id and the hash of the type name must find a factory. The test also pins that
// name hash and the DecimationFactor key hash.
TEST(TreviStateMachineNode, IsRegisteredUnderItsStoredIdAndItsNameHash) {
  EXPECT_TRUE(NodeRegistry::Instance().Find(0xE1F6BFE3u));
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("TreviStateMachineNode")));
  EXPECT_EQ(ser::Fnv1a32("TreviStateMachineNode"), 0xAED0665Du);
  EXPECT_EQ(ser::Fnv1a32("DecimationFactor"), TreviStateIds::kKeyDecimationFactor);
}

// A freshly built node's config is all zero except the five decimation factors, which default to
// 1.
TEST(TreviStateMachineNode, EveryFieldStartsAtZeroButTheDecimationFactors) {
  TreviStateMachineNode node(1);
  const TreviStateMachineConfig& c = node.Config();
  EXPECT_EQ(c.startupCountdown, 0);
  for (const auto& e : c.mOfN) EXPECT_EQ(e.M + e.N, 0);
  for (const auto& w : c.windows) EXPECT_EQ(w.min == 0.0f && w.max == 0.0f, true);
  EXPECT_EQ(c.updateOrder, (std::array<int32_t, 5>{}));
  EXPECT_EQ(c.trackFilterCoeffs, (std::array<float, 5>{}));
  EXPECT_EQ(c.decimateSlowTimeFactor, (std::array<int32_t, 5>{1, 1, 1, 1, 1}));
  EXPECT_EQ(c.rangeOffset, 0.0f);
  EXPECT_EQ(c.binLength, 0.0f);
  EXPECT_EQ(c.NSkipbinsToDetZone + c.NBinsInDetZoneDefault, 0);
  EXPECT_FALSE(c.reportMaxDistanceInNoPresence || c.enableReportThresholding);
  EXPECT_EQ(c.reportThresholdDistance_m, 0.0f);
  for (const auto* r : {&c.previous, &c.lastReported, &c.current})
    EXPECT_TRUE(r->presence == 0 && r->distance == 0.0f && r->confidence == 0);
}

// Each case must fail BuildUp with FlowConfigurationError and the exact text. With no sections, M
// and N are missing. With M of 24 against N of 25, a size mismatch is logged before the same
// refusal. With M and N present but no dR_min/dR_max, the range matrix is reported missing.
TEST(TreviStateMachineNode, BuildUpNeedsBothMatrixPairs) {
  struct Case {
    Sections sections;
    const char* text;
    const char* warning;
  } cases[] = {
      {{}, "MN matrix not found during pararmeter parsing", nullptr},
      {Valid(Machine(0, 1, 2, 3, 24)), "MN matrix not found during pararmeter parsing",
       "Parameter size mismatch: 25 24"},
      {{{"StateMachine", {{"M", std::vector<int32_t>(25, 1)}, {"N", std::vector<int32_t>(25, 1)}}}},
       "Range matrix not found during parameter parsing",
       nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's log lines from satisfying the next case's
    // checks.
    TestKit::LogCapture log;
    TreviStateMachineNode node(3);
    node.SetParameters(FlowContext{}, MakeSet(c.sections), Refs());
    EXPECT_THROW(node.BuildUp(), FlowConfigurationError);
    // BuildUp runs a second time here, so the refusal must repeat with the same text.
    EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), c.text);
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    }
    EXPECT_TRUE(log.Contains("TreviStateMachine::SetParameters()"));
    EXPECT_TRUE(log.Contains("TreviStateMachine::BuildUp()"));
  }
}

TEST(TreviStateMachineNode, RangeScaleIsReadInCentimetresWithAQuarterBin) {
  TreviStateMachineNode node(3);
  node.SetParameters(FlowContext{}, MakeSet({{"Derived", {{"RangeOffset", int32_t{20}}, {"RangeBinLength", 10.0f}}}}),
                     Refs());
  // 20 cm becomes 0.2 m, plus a quarter of the 0.1 m bin (0.025 m).
  EXPECT_EQ(node.Config().rangeOffset, 0.2f + 0.025f);
  EXPECT_EQ(node.Config().binLength, 0.1f);
  // Each read of the bin length adds its quarter to whatever offset is held.
  node.SetParameters(FlowContext{}, MakeSet({{"Derived", {{"RangeBinLength", 10.0f}}}}), Refs());
  EXPECT_EQ(node.Config().rangeOffset, 0.2f + 0.025f + 0.025f);
}

// Runs with a startup countdown of 0 and of 2. Playback sets factor 6 at index 3 only. Frames 1 to
// 4 carry no detection, and frames 5 and 6 carry a minor one.
TEST(TreviStateMachineNode, PublishesTheFirstStateAndThenOnlyChanges) {
  for (int32_t countdown : {0, 2}) {
    Sections sections = Valid();
    // Replaces initTime_samples by position, which relies on Valid's section order.
    sections[2].second[0].second = countdown;
    sections.push_back({"Playback", {{"decimateSlowTimeFactor", std::vector<int32_t>{1, 1, 1, 6, 1}}}});
    Rig rig(sections);
    std::vector<uint32_t> states;
    for (uint32_t frame = 1; frame <= 6; ++frame) {
      // 1-based bin 6 is core bin 5: 5 * 0.1 + 0.025 = 0.525 m, inside W3's [0, 10].
      const bool present = frame >= 5;  // minor detection at 1-based bin 6 (0.525 m), in W3
      const auto out = rig.Frame(frame, Row(100 + frame, false, present, 0, present ? 6 : 0));
      EXPECT_EQ(out.sequence, frame);
      EXPECT_EQ(out.element0, 100 + frame);
      EXPECT_EQ(out.timestamp, 500u + frame);
      states.push_back(out.state);
    }
    const auto published = rig.Published();
    if (countdown == 0) {
      // States 1, 2 and 3 each appear first at frames 1, 2 and 5, giving three sets. The published
      // factor follows decimateSlowTimeFactor indexed by state: 1 for states 1 and 2, and 6 for
      // state 3.
      EXPECT_EQ(states, (std::vector<uint32_t>{1, 2, 2, 2, 3, 3}));
      ASSERT_EQ(published.size(), 3u);
      EXPECT_EQ(published[0], (std::array<uint32_t, 3>{42, 1, 1}));
      EXPECT_EQ(published[1], (std::array<uint32_t, 3>{42, 1, 2}));
      EXPECT_EQ(published[2], (std::array<uint32_t, 3>{42, 6, 3}));
    } else {
      // The countdown holds state 0 for two frames, so four distinct states appear and four sets
      // are published, the first for state 0.
      EXPECT_EQ(states, (std::vector<uint32_t>{0, 0, 1, 2, 3, 3}));
      ASSERT_EQ(published.size(), 4u);
      EXPECT_EQ(published[0], (std::array<uint32_t, 3>{42, 1, 0}));
    }
  }
}

// The cases are a width of 8, data shorter than its shape, a two-row shape with one row of data,
// and a one-dimensional shape. Each must be logged and run as a frame with no detections. The
// output then has sequence and element0 at 0 but keeps the parent's timestamp, state 1 and
// distance 0.
TEST(TreviStateMachineNode, IllFormedDetectionsRunAsAFrameWithoutDetections) {
  struct Case {
    const char* what;
    std::vector<uint32_t> row;
    std::vector<uint16_t> shape;
  } cases[] = {
      {"width 8", {7, 1, 1, 0, 0, 6, 6, 0}, {1, 8}},
      {"shorter than its shape", {7, 1, 1, 0, 0}, {1, 9}},
      {"a second row missing", Row(7, true, true, 6, 6), {2, 9}},
      {"one dimension", Row(7, true, true, 6, 6), {9}},
  };
  for (const auto& c : cases) {
    Rig rig;
    TestKit::LogCapture log;
    WriteDetections(rig.records[0], 9, 1234, c.row, c.shape);
    const auto out = rig.Run();
    EXPECT_TRUE(log.Contains("State machine input ill formed")) << c.what;
    EXPECT_EQ(out.sequence, 0u) << c.what;
    EXPECT_EQ(out.element0, 0u) << c.what;
    EXPECT_EQ(out.timestamp, 1234u) << c.what;
    EXPECT_EQ(out.state, 1u);
    EXPECT_EQ(out.distance, 0.0f);
  }
  {
    // Missing detections, and a parent whose record never held a frame.
    Rig rig;
    TestKit::LogCapture log;
    // A production signal whose only array has another semantic gives a frame with no detection
    // array.
    WriteFrame(rig.records[0], 5, 66, TreviIds::kSignalProduction, {}, {{0x1234u, {1, 2}}});
    EXPECT_EQ(rig.Run().sequence, 0u);
    rig.records[0].Clear();
    // A cleared parent record gives a timestamp of 0, and each of the two runs logs one "ill
    // formed" line.
    EXPECT_EQ(rig.Run().timestamp, 0u);
    const std::string text = log.Text();
    size_t count = 0;
    // Counts every occurrence by restarting the search one character past each hit.
    for (size_t at = text.find("ill formed"); at != std::string::npos; at = text.find("ill formed", at + 1)) ++count;
    EXPECT_EQ(count, 2u) << text;
  }
  Rig rig;
  std::vector<uint32_t> none;
  // An empty parent list is a process error here, not a quiet pass.
  EXPECT_THROW(rig.node.Process(rig.records, none, 1), FlowProcessError);
}

// Frame 1 has no firmware, so the debug array comes out with shape {1, 0}. Frame 2 supplies ten
// words. Frame 3 supplies five, which are rejected and logged, and the ten-word row is output
// again.
TEST(TreviStateMachineNode, KeepsTheLastWellFormedFirmwareRow) {
  Rig rig;
  TestKit::LogCapture log;
  const std::vector<uint32_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  rig.Frame(1, Row(1, false, false, 0, 0));
  EXPECT_EQ(ReadArray(rig.records[1], TreviStateIds::kSignalStateDebug, ser::Fnv1a32("debug_FW_data")).shape,
            (std::vector<uint16_t>{1, 0}));
  rig.Frame(2, Row(2, false, false, 0, 0), ten);
  rig.Frame(3, Row(3, false, false, 0, 0), {9, 9, 9, 9, 9});
  EXPECT_TRUE(log.Contains("Firmware detection input ill-formed: 5 9 10")) << log.Text();
  const auto fw = ReadArray(rig.records[1], TreviStateIds::kSignalStateDebug, ser::Fnv1a32("debug_FW_data"));
  EXPECT_EQ(fw.shape, (std::vector<uint16_t>{1, 10}));
  EXPECT_EQ(fw.uints, ten);
  const auto debug = ReadArray(rig.records[1], TreviStateIds::kSignalStateDebug, ser::Fnv1a32("StatesDebug"));
  EXPECT_EQ(debug.shape, (std::vector<uint16_t>{1, 4}));
  // The first listed array semantic must be the smaller of the two hashes, which pins the output's
  // array order.
  EXPECT_EQ(ArraySemantics(rig.records[1]).front(),
            std::min(ser::Fnv1a32("StatesDebug"), ser::Fnv1a32("debug_FW_data")));
}

TEST(TreviStateMachineNode, BinZeroReachesTheCoreAsBin255) {
  // Only bin 255 (25.525 m) lies beyond W4's 20 m.
  Rig rig;
  // A first frame without detections comes before the frame under test.
  rig.Frame(1, Row(1, false, false, 0, 0));
  const auto out = rig.Frame(2, Row(2, true, false, 0, 0));
  EXPECT_EQ(out.state, 4u);
  // Core bin 255 gives 255 * 0.1 + 0.025 = 25.525 m, past W4's minimum of 20 m, and the distance
  // is rounded to millimetres.
  EXPECT_EQ(out.distance, std::roundf((255.0f * 0.1f + 0.025f) * 1000.0f) / 1000.0f);
}

TEST(TreviStateMachineNode, ReportThresholdingHoldsSmallMoves) {
  // W3 spans [-100, 100], so it takes any minor detection. W4's minimum of 1000 is above its
  // maximum of 100.
  Sections sections = Valid(Machine(-100.0f, 100.0f, 1000.0f, 100.0f));
  sections[0].second.push_back({"enableReportThresholding", true});
  sections[0].second.push_back({"reportThresholdDistance_m", 0.5f});
  Rig rig(sections);
  rig.Frame(1, Row(1, false, false, 0, 0));
  // 1-based bin 11 is core bin 10: 10 * 0.1 + 0.025 = 1.025 m.
  const auto entered = rig.Frame(2, Row(2, false, true, 0, 11));  // 1.025 m
  ASSERT_EQ(entered.state, 3u);
  EXPECT_EQ(entered.distance, 1.025f);
  const auto held = rig.Frame(3, Row(3, false, true, 0, 14));  // 1.325 m: a move of 0.3 m
  EXPECT_EQ(held.distance, entered.distance);
  // A held report keeps the last distance, and the confidence it gives equals the entered
  // confidence rounded.
  EXPECT_EQ(held.confidence, std::roundf(entered.confidence));
  const auto moved = rig.Frame(4, Row(4, false, true, 0, 21));  // 2.025 m: 1 m from the last report
  EXPECT_EQ(moved.distance, 2.025f);
  EXPECT_NE(moved.confidence, held.confidence);
}

TEST(TreviStateMachineNode, HoldingWithoutAReportedDistanceKeepsTheFreshValues) {
  Sections sections = Valid(Machine(-100.0f, 100.0f, 1000.0f, 100.0f));
  sections[0].second.push_back({"enableReportThresholding", true});
  sections[0].second.push_back({"reportThresholdDistance_m", 0.5f});
  Rig rig(sections);
  rig.Frame(1, Row(1, false, false, 0, 0));
  // 1-based bin 1 is core bin 0: the state-3 acquisition leaves nothing held, the default is 0.
  const auto entered = rig.Frame(2, Row(2, false, true, 0, 1));
  ASSERT_EQ(entered.state, 3u);
  EXPECT_EQ(entered.distance, 0.0f);
  // 1-based bin 5 is core bin 4, giving 0.425 m. That is less than 0.5 m from 0, but with nothing
  // held the fresh value is reported.
  const auto fresh = rig.Frame(3, Row(3, false, true, 0, 5));  // 0.425 m, within the threshold
  EXPECT_EQ(fresh.distance, 0.425f);
}

TEST(TreviStateMachineNode, FarZoneDefaultSaturatesInTheReportStep) {
  Sections sections = Valid();
  sections[0].second.push_back({"reportMaxDistanceInNoPresence", true});
  sections[0].second.push_back({"enableReportThresholding", true});
  // With thresholding on, the default 0.5 m threshold is not set either; only the two flags are
  // added to Valid.
  Rig rig(sections);  // zone unset: the far edge is bin 2^32 - 1
  rig.Frame(1, Row(1, false, false, 0, 0));
  // Two frames with no detection put the node in state 2, where the far-zone default is reported.
  const auto out = rig.Frame(2, Row(2, false, false, 0, 0));
  EXPECT_EQ(out.state, 2u);
  // In float, 4294967295 rounds to 2^32, and the expectation recomputes the edge with the same
  // float steps before rounding to millimetres.
  const float edge = 4294967295.0f * 0.1f + 0.025f;
  EXPECT_EQ(out.distance, std::roundf(edge * 1000.0f) / 1000.0f);
  EXPECT_EQ(out.confidence, 100.0f);
}

}  // namespace

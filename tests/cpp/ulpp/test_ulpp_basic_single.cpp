// "ULPP_Basic_Single": a smoothed confidence enters and leaves presence at two thresholds; only
// entering publishes the presence event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/ULPP/ULPP_Basic_Single.hpp"
#include "cpp/ulpp/PresenceTestSupport.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::presence;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// Detections as (range, angle in rad) pairs: the zone test shows DetectionPosition maps them to (r
// cos θ, r sin θ), so kInside lands near (1.0, 1.0) inside the 2 x 2 square, and kOutside near
// (1.0, -1.0), below it.
constexpr std::pair<float, float> kInside{1.414f, 0.785f};
constexpr std::pair<float, float> kOutside{1.414f, -0.785f};
// Entry 0 refers to the section hashed from "single", the same name that MakeSet is given in each
// test, so SetParameters finds the parameters there.
const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("single")}};

// A square with corners (0,0), (2,0), (2,2) and (0,2). The one-entry index buffer starts one zone
// at vertex 0; leaving it out is refused in the second test.
Parameters Zone() {
  return {{"DetectionZoneXYPoints", std::vector<float>{0, 0, 2, 0, 2, 2, 0, 2}},
          {"DetectionZoneXYIndexBuffer", std::vector<int32_t>{0}}};
}

}  // namespace

TEST(ULPP_Basic_Single, ConfidenceBuildsUpEntersWithOneEventAndLeavesSilently) {
  RecordingServices services;
  ULPP_Basic_Single node(3);
  // Services are attached before BuildUp and Process, so the presence event has somewhere to go;
  // the test reads it back from services.published.
  node.services = &services;
  Parameters parameters = Zone();
  parameters.push_back({"ConfidenceValues", std::vector<int32_t>{80, 90, 50, 20}});
  node.SetParameters({}, MakeSet({{"single", parameters}}), kSections);
  node.BuildUp();
  // Slot 0 holds the input, slot 1 the output, matching inputs {0} and the output index 1 passed
  // to Process.
  std::vector<FrameRecord> records(2);
  const std::vector<uint32_t> inputs{0};
  uint32_t sequence = 0;
  // Writes one detection with the next sequence number, runs Process, and checks that the output
  // is a single 1 x 4 row carrying that sequence number. row[0] tracks Present() and row[3] the
  // truncated confidence.
  auto step = [&](std::pair<float, float> detection) {
    WriteDetections(records[0], ++sequence, 0, {detection});
    EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
    const Int16Table out = ReadPositions(records[1]);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(records[1].GetSequenceNumber(), sequence);
    return out.values;
  };

  // 19, not 20: 100 x 0.2 formed in single precision.
  const std::vector<int16_t> building{19, 36, 48};
  // Three inside frames raise the confidence without reaching the point where presence is entered.
  for (const int16_t c : building) {
    const auto row = step(kInside);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[3], c);
    EXPECT_FALSE(node.Present());
  }
  // The fourth inside frame (59) crosses it: presence turns on, and exactly one presence event is
  // published.
  auto row = step(kInside);
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(row[3], 59);
  EXPECT_TRUE(node.Present());
  ASSERT_EQ(services.published.size(), 1u);
  EXPECT_TRUE(IsPresenceEvent(services.published[0]));

  // Outside: 53, 47, 43, 38, 34, 31, 28, 25, 22, 20 stay present, 18 leaves.
  for (const int16_t c : {53, 47, 43, 38, 34, 31, 28, 25, 22, 20}) {
    // While the confidence decays, presence holds down to 20, because leaving uses the lower
    // threshold.
    row = step(kOutside);
    EXPECT_EQ(row[0], 1) << c;
    EXPECT_EQ(row[3], c);
    EXPECT_TRUE(node.Present());
  }
  // The next, lower value drops below the leaving threshold. The row then reports presence 0 and
  // confidence 0, but still carries the position.
  row = step(kOutside);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[3], 0);
  EXPECT_LT(row[2], 0);  // the outside position row
  EXPECT_FALSE(node.Present());
  EXPECT_EQ(services.published.size(), 1u);  // leaving publishes nothing
}

// Each node is built twice: once to get the message and once to check that the exception type is
// FlowConfigurationError.
TEST(ULPP_Basic_Single, BuildUpRefusesMissingZoneAndConfidenceValues) {
  struct Case {
    const char* what;
    Parameters parameters;
    std::string text;
  };
  Parameters noConfidence = Zone();
  Parameters wrongCount = Zone();
  wrongCount.push_back({"ConfidenceValues", std::vector<int32_t>{80, 90, 50}});  // ignored
  // An index buffer that is absent is reported as a zone-count problem. Two vertices fail the
  // three-point minimum. Missing confidence values and a wrong count give the same message.
  const std::vector<Case> cases{
      {"no index buffer",
       {{"DetectionZoneXYPoints", std::vector<float>{0, 0, 2, 0, 2, 2}},
        {"ConfidenceValues", std::vector<int32_t>{80, 90, 50, 20}}},
       "ULPP_Basic node only supports one detection zone"},
      {"two vertices",
       {{"DetectionZoneXYPoints", std::vector<float>{0, 0, 2, 0}},
        {"DetectionZoneXYIndexBuffer", std::vector<int32_t>{0}},
        {"ConfidenceValues", std::vector<int32_t>{80, 90, 50, 20}}},
       "ULPP_Basic node needs atleast 3 points for  coverage zone "},
      {"no ConfidenceValues", noConfidence, "Missing ConfidenceValues parameter set for ULPP_Basic_Single node"},
      {"three ConfidenceValues", wrongCount, "Missing ConfidenceValues parameter set for ULPP_Basic_Single node"},
  };
  for (const Case& c : cases) {
    ULPP_Basic_Single node(3);
    node.SetParameters({}, MakeSet({{"single", c.parameters}}), kSections);
    EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), c.text) << c.what;
    EXPECT_THROW(node.BuildUp(), FlowConfigurationError) << c.what;
  }
}

// Process throws FlowProcessError in two cases: the frame holds no detection table, or the
// detection table has rows of two values, which ReadDetectionInput refuses.
TEST(ULPP_Basic_Single, AnInputWithoutTheDetectionTableIsAProcessError) {
  ULPP_Basic_Single node(3);
  Parameters parameters = Zone();
  parameters.push_back({"ConfidenceValues", std::vector<int32_t>{80, 90, 50, 20}});
  node.SetParameters({}, MakeSet({{"single", parameters}}), kSections);
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  WriteClusterFrame(records[0], 1, 0, {{kClusterPd1, {1, 10}, std::vector<float>(10, 1.0f)}});
  EXPECT_THROW(node.Process(records, std::vector<uint32_t>{0}, 1), FlowProcessError);
  WriteClusterFrame(records[0], 1, 0, {{kDetection2D, {1, 2}, {1, 2}}});
  EXPECT_THROW(node.Process(records, std::vector<uint32_t>{0}, 1), FlowProcessError);
}

// The MTI static removal nodes: a FIR of up to four taps along slow time per lane, and the
// two-pulse canceller of multi-channel frames.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_MTI.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_MTIsimple_Wren.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = ::Quillon::Serialization;

namespace {

const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("mti")}};

// A set with one section "mti" holding MTIFilterCoeffsVec.
Bytes TapsSet(const std::vector<float>& taps) { return MakeSet({{"mti", {{"MTIFilterCoeffsVec", taps}}}}); }

struct Slot {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{1};
  ProcessResult Run(FlowNode& node) { return node.Process(records, parent, 1); }
  std::vector<float> Values(uint32_t signal = kTarn) { return ReadArray(records[1], signal, kBbiq).floats; }
};

// y_t = sum_i b_i x_(t-i) on one lane, history zero.
std::vector<float> Reference(const std::vector<float>& taps, const std::vector<float>& x) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < taps.size() && i <= t; ++i) y[t] += taps[i] * x[t - i];
  return y;
}

}  // namespace

// Every lane follows the stated formula, whatever the taps' symmetry: [1, -1] gives the input first,
// then differences; [1, -2, 1] cancels a ramp from the third frame; an asymmetric filter shows the
// tap order.
TEST(StaticRemovalMTI, LanesFollowTheStatedFilter) {
  const std::vector<std::vector<float>> tapLists{{1.0f, -1.0f}, {1.0f, -2.0f, 1.0f}, {0.5f, 0.25f, -0.75f, 2.0f}};
  for (const auto& taps : tapLists) {
    StaticRemovalInplace_MTI node(3);
    node.SetParameters(FlowContext{}, TapsSet(taps), kSections);
    Slot s;
    std::vector<std::vector<float>> lanes(6);  // input history per lane: [2, 3]
    for (uint32_t t = 0; t < 6; ++t) {
      std::vector<float> frame(6);
      for (size_t i = 0; i < 6; ++i) frame[i] = static_cast<float>(t) * (1.0f + static_cast<float>(i)) + 0.5f;
      for (size_t i = 0; i < 6; ++i) lanes[i].push_back(frame[i]);
      WriteTarnFrame(s.records[1], t, frame, RangeInfoSet(3));
      ASSERT_EQ(s.Run(node), ProcessResult::Continue);
      const auto y = s.Values();
      for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(y[i], Reference(taps, lanes[i])[t], 1e-5f) << t << " lane " << i;
      if (taps.size() == 3 && t >= 2)
        for (float v : y) EXPECT_NEAR(v, 0.0f, 1e-5f);  // a ramp cancels
    }
    EXPECT_EQ(node.LaneCount(), 6u);
  }
}

TEST(StaticRemovalMTI, WaitsForRangeInformationAndRefusesBadSetups) {
  StaticRemovalInplace_MTI node(3);
  node.SetParameters(FlowContext{}, TapsSet({1.0f, -1.0f}), kSections);
  Slot s;
  WriteTarnFrame(s.records[1], 0, {1, 2, 3, 4});
  EXPECT_EQ(s.Run(node), ProcessResult::Break);
  EXPECT_EQ(s.Values(), (std::vector<float>{1, 2, 3, 4}));  // untouched
  EXPECT_FALSE(node.IsInitialised());

  // More bins than the range information announced.
  WriteTarnFrame(s.records[1], 1, {1, 2, 3, 4}, RangeInfoSet(2));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  WriteTarnFrame(s.records[1], 2, {1, 2, 3, 4, 5, 6});
  EXPECT_NE(ErrorText([&] { s.Run(node); }).find("expected [2, 2]"), std::string::npos);

  for (const std::vector<float>& taps : {std::vector<float>{1, 2, 3, 4, 5}, std::vector<float>{}}) {
    StaticRemovalInplace_MTI bad(4);
    if (!taps.empty()) bad.SetParameters(FlowContext{}, TapsSet(taps), kSections);
    Slot t;
    WriteTarnFrame(t.records[1], 0, {1, 2, 3, 4}, RangeInfoSet(2));
    const std::string text = ErrorText([&] { t.Run(bad); });
    EXPECT_NE(text.find("MTIFilterCoeffsVec holds " + std::to_string(taps.size()) + " taps"), std::string::npos)
        << text;
  }
  Slot none;
  WriteFrame(none.records[1], 0, 0, kTarn, {});
  EXPECT_NE(ErrorText([&] { none.Run(node); }).find("StaticRemoval_IIR expected SIGNAL_SEMANTIC_RADAR_FRAME"),
            std::string::npos);
}

TEST(StaticRemovalMTIsimpleWren, TwoPulseCancellerOnEveryLane) {
  StaticRemovalInplace_MTIsimple_Wren node(8);
  EXPECT_NE(ErrorText([&] {
              node.BuildUp();
            }).find("staticRemovalInplace_MTIsimple_Wren processInplace=true not set in flow "),
            std::string::npos);
  node.flags = NodeFlags::InPlace;
  node.BuildUp();
  Slot s;
  std::vector<float> first(400), second(400);
  for (size_t i = 0; i < 400; ++i) {
    first[i] = static_cast<float>(i);
    second[i] = 3.0f * static_cast<float>(i) + 1.0f;
  }
  WriteWrenFrame(s.records[1], 0, 2, first, 1, 3);
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // no range information yet
  WriteWrenFrame(s.records[1], 1, 2, first, 1, 3, RangeInfoSet(100));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(node.LaneCount(), 400u);
  EXPECT_EQ(s.Values(kWren), first);  // the first output equals the input
  WriteWrenFrame(s.records[1], 2, 2, second, 2, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto y = s.Values(kWren);
  for (size_t i = 0; i < 400; ++i) EXPECT_EQ(y[i], second[i] - first[i]) << i;

  WriteWrenFrame(s.records[1], 3, 1, std::vector<float>(200, 1.0f), 1, 1);  // one channel: 200 lanes
  EXPECT_NE(ErrorText([&] { s.Run(node); }).find("set up for 400"), std::string::npos);
}

// The chip settings a node holds against the chip section a frame's state changes carry: each key
// given otherwise is named once, with both values; a custom carrier is held against the codes whose
// frequency is known; what either side leaves out is not compared; a frame without state changes,
// or one read again, is not looked into.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;

namespace {

using Quillon::Corvane::TestKit::radar::Bytes;
using Quillon::Corvane::TestKit::radar::MakeSet;
using Quillon::Corvane::TestKit::radar::Parameters;
using Quillon::Corvane::TestKit::radar::Sections;
using Quillon::Corvane::TestKit::radar::WriteTarnFrame;

constexpr uint32_t kNode = 9;

// A frame with the chip section of `chip` (under its stored id, as tarnSource writes it).
void Feed(FrameRecord& record, const Parameters& chip) {
  WriteTarnFrame(record, 1, std::vector<float>(8, 0.0f), MakeSet({{"#1CA267B3", chip}}));
}

HeldChipSettings Held(float fps, int32_t code, float custom = 0.0f) {
  HeldChipSettings held;
  held.fps = fps;
  held.carrierCode = code;
  held.customFrequency = custom;
  return held;
}

TEST(ChipSettingsCheck, NamesEachKeyGivenOtherwiseOnceWithBothValues) {
  struct Case {
    const char* what;
    HeldChipSettings held;
    Parameters chip;
    std::vector<std::string> lines;  // the Warnings, in order
  };
  const std::string who = "rangeDoppler node 9: the frames' chip section gives ChipTarn.";
  HeldChipSettings counters;
  counters.bytesPerCounter = 6;
  counters.iterations = 8;
  counters.pulsesPerStep = 10;
  const std::vector<Case> cases = {
      {"the same run", Held(64.0f, 3), {{"FPS", 64.0f}, {"CenterFreq", int32_t{3}}}, {}},
      {"another frame rate",
       Held(64.0f, 3),
       {{"FPS", 40.0f}, {"CenterFreq", int32_t{3}}},
       {who + "FPS 40, the node's parameters 64; the node goes on with 64"}},
      {"another carrier",
       Held(40.0f, 3),
       {{"FPS", 40.0f}, {"CenterFreq", int32_t{4}}},
       {who + "CenterFreq 4 (8.748 GHz), the node's parameters carrier 7.29 GHz (EURegion true); the node goes on "
              "with carrier 7.29 GHz (EURegion true)"}},
      {"a code of another frequency",
       Held(40.0f, 4),
       {{"CenterFreq", int32_t{6}}},
       {who + "CenterFreq 6, the node's parameters carrier 8.748 GHz (EURegion false); the node goes on with carrier "
              "8.748 GHz (EURegion false)"}},
      {"a custom carrier of the frames' frequency", Held(40.0f, 10, 7.29e9f), {{"CenterFreq", int32_t{3}}}, {}},
      {"a custom carrier of another",
       Held(40.0f, 10, 7.3e9f),
       {{"CenterFreq", int32_t{4}}},
       {who + "CenterFreq 4 (8.748 GHz), the node's parameters carrier 7.3e+09 Hz (UseCustomFrequency, "
              "CustomFrequency); the node goes on with carrier 7.3e+09 Hz (UseCustomFrequency, CustomFrequency)"}},
      {"a custom carrier against a code of unknown frequency",
       Held(40.0f, 10, 7.3e9f),
       {{"CenterFreq", int32_t{7}}},
       {}},
      {"an FPS the node does not hold", HeldChipSettings{}, {{"FPS", 40.0f}, {"CenterFreq", int32_t{4}}}, {}},
      {"keys the frames leave out", Held(64.0f, 3), {{"TXPower", int32_t{1}}}, {}},
      {"counters",
       counters,
       {{"BytesPerCounter", int32_t{4}}, {"Iterations", int32_t{8}}, {"PulsesPerStep", int32_t{9}}},
       {who + "BytesPerCounter 4, the node's parameters 6; the node goes on with 6",
        who + "PulsesPerStep 9, the node's parameters 10; the node goes on with 10"}},
  };
  for (const Case& c : cases) {
    std::vector<FrameRecord> records(2);
    const std::vector<uint32_t> inputs{1};
    ChipSettingsCheck check;
    TestKit::LogCapture log;
    // Three frames of the same section, as a source repeats it: named once.
    for (int n = 0; n < 3; ++n) {
      Feed(records[1], c.chip);
      check.Check(records, inputs, "rangeDoppler", kNode, [&] { return c.held; });
    }
    EXPECT_EQ(log.Lines(), c.lines) << c.what;
  }
}

TEST(ChipSettingsCheck, LooksOnlyIntoNewFramesThatCarryStateChanges) {
  std::vector<FrameRecord> records(2);
  const std::vector<uint32_t> inputs{1};
  ChipSettingsCheck check;
  int asked = 0;
  const auto held = [&] {
    ++asked;
    return Held(64.0f, 3);
  };
  WriteTarnFrame(records[1], 1, std::vector<float>(8, 0.0f));
  check.Check(records, inputs, "n", kNode, held);
  EXPECT_EQ(asked, 0);  // no state changes
  Feed(records[1], {{"FPS", 64.0f}});
  for (int pass = 0; pass < 4; ++pass) check.Check(records, inputs, "n", kNode, held);
  EXPECT_EQ(asked, 1);  // a subgraph's passes over one frame: looked into once
  Feed(records[1], {{"FPS", 64.0f}});
  check.Check(records, inputs, "n", kNode, held);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(check.Warned(), 0u);
}

TEST(ChipSettingsCheck, ARangeDopplerHelperHoldsItsFrameRateAndCarrier) {
  RangeDopplerHelper helper;
  EXPECT_FALSE(HeldChipSettingsOf(helper).fps);  // 0: not configured
  EXPECT_EQ(HeldChipSettingsOf(helper).carrierCode, CarrierCodes::EURegion);
  helper.FPS = 40.0f;
  helper.EURegion = false;
  const HeldChipSettings held = HeldChipSettingsOf(helper);
  EXPECT_EQ(held.fps, 40.0f);
  EXPECT_EQ(held.carrierCode, CarrierCodes::OtherRegion);
}

}  // namespace

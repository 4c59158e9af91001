// "Detector1D_Wren": per-bin tables, the first local peak in bins 1 .. bins - 2, the M-of-N
// presence state, the output frame, the published presence toggle, idling outside its mode preset,
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Detector1D/Detector1DWren.hpp"
#include "cpp/ulpp/PresenceTestSupport.hpp"
#include "cpp/wren/WrenNodeTesting.hpp"
#include "kit/SemanticIds.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::presence::RecordingServices;
using Quillon::Corvane::TestKit::radar::kWren;
using Quillon::Corvane::TestKit::radar::ReadArray;
using Quillon::Corvane::TestKit::radar::WriteWrenFrame;

namespace {

// The array semantic under which the node writes its 6-float detection row.
constexpr uint32_t kDetection1D = 0x9D5BDDA4;
constexpr uint32_t kProfile = TestKit::radar::kProfile;
constexpr uint32_t kPowerPerBin = TestKit::radar::kPowerPerBin;

// A frame of two channels whose channel 0 has the given power per bin (I = sqrt(power), Q = 0);
// channel 1 holds large values the node must not read.
std::vector<float> FrameWithPower(const std::vector<float>& power) {
  const size_t bins = power.size();
  std::vector<float> v(4 * bins, 1000.0f);
  for (size_t i = 0; i < bins; ++i) {
    v[i] = std::sqrt(power[i]);
    v[bins + i] = 0.0f;
  }
  return v;
}

// Threshold factor 10 at every range over a noise floor of 1: a peak needs power >= 10.
Parameters Flat(Parameters extra = {}) {
  // BinLength 1 m makes bin i lie at i metres. The 0 dB noise floor is power 1, and 10 dB over it
  // is the linear threshold 10.
  Parameters p{{"ThrRangeVec", std::vector<float>{0.0f, 10.0f}},
               {"ThrSNR_dB", std::vector<float>{10.0f, 10.0f}},
               {"BinLength", 1.0f},
               {"MaxAbsNoiseFloorVal_dB", 0.0f}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

struct Detector {
  // Node 21 records its published sets in `services`; it is configured and built up before any
  // frame.
  explicit Detector(const Parameters& parameters) : node(21) {
    node.services = &services;
    Configure(node, parameters);
    node.BuildUp();
  }
  // One frame; the first carries the mode change that wakes the node.
  ProcessResult Frame(const std::vector<float>& power) {
    // Sequence numbers start at 0 and only frame 0 carries ModeChange(1), so every later frame
    // runs in the preset that frame selected.
    WriteWrenFrame(s.records[1], sequence, 2, FrameWithPower(power), 1, 1, sequence == 0 ? ModeChange(1) : Bytes{});
    ++sequence;
    return s.Run(node);
  }
  // Detection row: [0] the 0/1 hit flag, [1] the bin, [2] the range, [3] 0, [4] the power, [5] 1.
  std::vector<float> Detection() { return ReadArray(s.Out(), kAppOutput, kDetection1D).floats; }
  // The state row of 5 ints; element 0 is the presence state.
  std::vector<int32_t> State() { return ReadArray(s.Out(), kAppOutput, kAppState).ints; }

  RecordingServices services;
  Detector1D_Wren node;
  Slots s;
  uint32_t sequence = 0;
};

// A floor of power 1 with one bin at `power`; the default of 50 is above the 10 a peak needs.
std::vector<float> PeakAt(size_t bin, size_t bins = 8, float power = 50.0f) {
  std::vector<float> p(bins, 1.0f);
  p[bin] = power;
  return p;
}

}  // namespace

TEST(Detector1D_Wren, IdlesUntilItsModePresetAndProcessesTheFrameThatSwitches) {
  Detector d(Flat());
  for (uint32_t f = 0; f < 3; ++f) {
    // Frames without a mode change leave the node in preset 0, where it returns Break and stays
    // uninitialised.
    WriteWrenFrame(d.s.records[1], f, 2, FrameWithPower(PeakAt(3)), 1, 1);
    EXPECT_EQ(d.s.Run(d.node), ProcessResult::Break) << f;
  }
  EXPECT_FALSE(d.node.Initialised());
  // Even a frame the helper would refuse is not read while idle.
  Quillon::Corvane::TestKit::radar::WriteFrame(d.s.records[1], 3, 0, kWren, {});
  EXPECT_EQ(d.s.Run(d.node), ProcessResult::Break);
  const Bytes change = ModeChange(1);
  // The frame that carries ModeChange(1) is itself processed, and its change bytes are forwarded
  // unchanged. The output sequence 4 and timestamp 1004 come from this frame.
  WriteWrenFrame(d.s.records[1], 4, 2, FrameWithPower(PeakAt(3)), 1, 1, change);
  ASSERT_EQ(d.s.Run(d.node), ProcessResult::Continue);
  const auto forwarded = Quillon::Serialization::GetStateChangeBytes(d.s.Out());
  EXPECT_EQ(Bytes(forwarded.begin(), forwarded.end()), change);
  EXPECT_EQ(d.s.Out().GetSequenceNumber(), 4u);
  EXPECT_EQ(d.s.Out().GetTimestamp(), 1004u);
  // Back in preset 0 through a published set: idle again.
  d.node.SetParameters(FlowContext{}, ModeChange(0), {});
  WriteWrenFrame(d.s.records[1], 5, 2, FrameWithPower(PeakAt(3)), 1, 1);
  EXPECT_EQ(d.s.Run(d.node), ProcessResult::Break);
}

TEST(Detector1D_Wren, TheFirstQualifyingPeakInTheInnerBinsWins) {
  struct Case {
    const char* what;
    std::vector<float> power;
    bool detected;
    int32_t bin;
  };
  std::vector<float> twoEqual(8, 1.0f);
  twoEqual[2] = twoEqual[5] = 40.0f;
  std::vector<float> plateau(8, 1.0f);
  plateau[3] = plateau[4] = 40.0f;  // >= both neighbours: the lower bin of a plateau qualifies
  std::vector<float> edges(8, 1.0f);
  edges[0] = edges[7] = 90.0f;
  std::vector<float> weakThenStrong(8, 1.0f);
  weakThenStrong[2] = 9.9f;
  weakThenStrong[5] = 10.0f;
  // Bins 0 and 7 are never searched, so edge peaks give no hit. With two equal peaks the first
  // (bin 2) wins. Bin 2's 9.9 is below 10, so bin 5's 10.0 qualifies, since reaching the threshold
  // is enough. Bin 6 is the last searched bin of 8.
  for (const Case& k : {Case{"bin 0 only", PeakAt(0), false, 0}, Case{"last bin only", PeakAt(7), false, 0},
                        Case{"both ends", edges, false, 0}, Case{"two equal peaks", twoEqual, true, 2},
                        Case{"plateau", plateau, true, 3}, Case{"below the threshold first", weakThenStrong, true, 5},
                        Case{"inner peak", PeakAt(6), true, 6}}) {
    // M and N of {0, 0}: each frame's decision is read directly, with no history.
    Detector d(Flat({{"M", std::vector<int32_t>{0, 0}}, {"N", std::vector<int32_t>{0, 0}}}));
    ASSERT_EQ(d.Frame(k.power), ProcessResult::Continue) << k.what;
    const auto det = d.Detection();
    ASSERT_EQ(det.size(), 6u);
    EXPECT_EQ(det[0], k.detected ? 1.0f : 0.0f) << k.what;
    if (k.detected) {
      EXPECT_EQ(det[1], static_cast<float>(k.bin)) << k.what;
      EXPECT_EQ(det[2], static_cast<float>(k.bin)) << k.what;  // range: bin x 1 m
      EXPECT_EQ(det[3], 0.0f);
      EXPECT_NEAR(det[4], k.power[static_cast<size_t>(k.bin)], 1e-4) << k.what;
      EXPECT_EQ(det[5], 1.0f);
    }
  }
}

TEST(Detector1D_Wren, BinsAtNegativeRangeAreNotSearched) {
  // RangeOffset -3: bins 1 and 2 lie at -2 m and -1 m.
  Detector d(Flat({{"RangeOffset", -3.0f}}));
  std::vector<float> p(8, 1.0f);
  p[2] = 80.0f;
  p[5] = 20.0f;
  ASSERT_EQ(d.Frame(p), ProcessResult::Continue);
  EXPECT_EQ(d.Detection()[1], 5.0f);
  EXPECT_EQ(d.Detection()[2], 2.0f);
}

TEST(Detector1D_Wren, PresenceFollowsAnMOfNRuleOfTheCurrentState) {
  // From absent, a switch needs 3 hits among the last 4 frames; from present, 5 misses among the
  // last 8. Frame 2 brings the third hit. Frame 12 brings the fifth miss. Frame 15 brings three
  // hits among frames 12 to 15. Frame 16 finds misses at frames 9 to 12 and 16, five among the
  // last 8, and goes absent again.
  Detector d(Flat({{"M", std::vector<int32_t>{3, 5}}, {"N", std::vector<int32_t>{4, 8}}}));
  const std::vector<int> decisions{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0};
  // From absent: 3 hits among the last 4; from present: 5 misses among the last 8.
  const std::vector<int> states{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0};
  size_t presentFrames = 0;
  for (size_t f = 0; f < decisions.size(); ++f) {
    ASSERT_EQ(d.Frame(decisions[f] ? PeakAt(4) : std::vector<float>(8, 1.0f)), ProcessResult::Continue);
    EXPECT_EQ(d.State()[0], states[f]) << "frame " << f;
    EXPECT_EQ(d.node.PresenceState(), states[f]) << "frame " << f;
    presentFrames += static_cast<size_t>(states[f]);
    // One toggle for every frame processed while present.
    EXPECT_EQ(d.services.published.size(), presentFrames) << "frame " << f;
  }
}

TEST(Detector1D_Wren, WithMAndNZeroThePresenceFollowsEachFrame) {
  // Flat() sets no M or N, and the state matches each frame's decision.
  Detector d(Flat());
  for (int decision : {1, 0, 0, 1, 0, 1, 1}) {
    ASSERT_EQ(d.Frame(decision ? PeakAt(3) : std::vector<float>(8, 1.0f)), ProcessResult::Continue);
    EXPECT_EQ(d.State()[0], decision);
  }
}

TEST(Detector1D_Wren, AMissKeepsThePreviousDetectionInTheRecords) {
  Detector d(Flat());
  ASSERT_EQ(d.Frame(PeakAt(3, 8, 64.0f)), ProcessResult::Continue);
  // Power 64 at bin 3 gives flag 1, bin 3, range 3 m, and power 64.
  EXPECT_EQ(d.Detection(), (std::vector<float>{1.0f, 3.0f, 3.0f, 0.0f, 64.0f, 1.0f}));
  EXPECT_EQ(d.State(), (std::vector<int32_t>{1, 3, 100, 64, 0}));
  // A miss clears only the flag in the detection row and element 0 of the state row; every other
  // value is kept from the last hit.
  ASSERT_EQ(d.Frame(std::vector<float>(8, 1.0f)), ProcessResult::Continue);
  EXPECT_EQ(d.Detection(), (std::vector<float>{0.0f, 3.0f, 3.0f, 0.0f, 64.0f, 1.0f}));
  EXPECT_EQ(d.State(), (std::vector<int32_t>{0, 3, 100, 64, 0}));
}

// The table x is range minus the 0.5 m offset, so bin 4 (d_m = 2 m) is at 2 x (2 - 0.5) = 3 dB,
// about 2.0 linear. Row 2 of the profile is the 3 dB floor, 10^0.3. Row 3 also starts at 10^0.3,
// not at the 77 given for MaxAbsNoiseFloorVal.
TEST(Detector1D_Wren, WritesItsTablesAndThePowerInAscendingArrayOrder) {
  // Thresholds over range: 0 dB at 1 m, 8 dB at 5 m; bin i lies at 0.5 + 0.5 i metres.
  Detector d({{"ThrRangeVec", std::vector<float>{1.0f, 5.0f}},
              {"ThrSNR_dB", std::vector<float>{0.0f, 8.0f}},
              {"RangeOffset", 0.5f},
              {"BinLength", 0.5f},
              {"MaxAbsNoiseFloorVal_dB", 3.0f},
              {"MaxAbsNoiseFloorVal", 77.0f}});
  const size_t bins = 12;
  std::vector<float> power(bins);
  // A pattern of repeating small powers (0 to 1.5 in steps of 0.25), so the power array can be
  // checked bin by bin.
  for (size_t i = 0; i < bins; ++i) power[i] = 0.25f * static_cast<float>(i * i % 7);
  ASSERT_EQ(d.Frame(power), ProcessResult::Continue);
  // Arrays appear in this order: detection, state, the 4-row profile, then the power per bin.
  EXPECT_EQ(Quillon::Corvane::TestKit::radar::ArraySemantics(d.s.Out()),
            (std::vector<uint32_t>{kDetection1D, kAppState, kProfile, kPowerPerBin}));
  const auto profile = ReadArray(d.s.Out(), kAppOutput, kProfile);
  ASSERT_EQ(profile.shape, (std::vector<uint16_t>{4, static_cast<uint16_t>(bins)}));
  const double noise = std::pow(10.0, 0.3);
  for (size_t i = 0; i < bins; ++i) {
    const double d_m = 0.5 * static_cast<double>(i);          // distance from bin 0; the table's x is range - 0.5
    const double db = 0.0 + (8.0 - 0.0) / 4.0 * (d_m - 0.5);  // one segment, extended at both ends
    EXPECT_NEAR(profile.floats[i], d_m + 0.5, 1e-6) << i;
    EXPECT_NEAR(profile.floats[bins + i], std::pow(10.0, db / 10.0), 1e-5 * std::pow(10.0, db / 10.0)) << i;
    EXPECT_NEAR(profile.floats[2 * bins + i], noise, 1e-5) << i;
    EXPECT_NEAR(profile.floats[3 * bins + i], noise, 1e-5) << i;
  }
  const auto powerOut = ReadArray(d.s.Out(), kAppOutput, kPowerPerBin);
  EXPECT_EQ(powerOut.shape, (std::vector<uint16_t>{1, static_cast<uint16_t>(bins)}));
  for (size_t i = 0; i < bins; ++i) EXPECT_NEAR(powerOut.floats[i], power[i], 1e-6) << i;
  EXPECT_EQ(ReadArray(d.s.Out(), kAppOutput, kDetection1D).shape, (std::vector<uint16_t>{1, 6}));
  EXPECT_EQ(ReadArray(d.s.Out(), kAppOutput, kAppState).shape, (std::vector<uint16_t>{1, 5}));

  // Later values reach only row 3; the tables are built once.
  d.node.SetParameters(FlowContext{},
                       MakeSet({{"node",
                                 {{"MaxAbsNoiseFloorVal", 5.0f},
                                  {"MaxAbsNoiseFloorVal_dB", 10.0f},
                                  {"ThrSNR_dB", std::vector<float>{20.0f, 20.0f}}}}}),
                       kNodeSection);
  ASSERT_EQ(d.Frame(power), ProcessResult::Continue);
  const auto later = ReadArray(d.s.Out(), kAppOutput, kProfile).floats;
  for (size_t i = 0; i < bins; ++i) {
    EXPECT_NEAR(later[2 * bins + i], noise, 1e-5) << i;
    EXPECT_EQ(later[3 * bins + i], 5.0f) << i;
    EXPECT_EQ(later[bins + i], profile.floats[bins + i]) << i;
  }
}

TEST(Detector1D_Wren, PublishesTheToggleBeforeWritingItsFrame) {
  // Records which frame the node's record held when each toggle was published.
  struct Services : RecordingServices {
    std::function<void()> onPublish;
    void Publish(FlowNode* sender, std::span<const uint8_t> set) override {
      RecordingServices::Publish(sender, set);
      onPublish();
    }
  };
  Services services;
  Detector d(Flat());
  // Replaces the Detector's own recorder after construction; from here on, toggles reach only
  // `services`.
  d.node.services = &services;
  std::vector<uint32_t> heldAtPublish;
  services.onPublish = [&] { heldAtPublish.push_back(d.s.Out().GetSequenceNumber()); };
  ASSERT_EQ(d.Frame(std::vector<float>(8, 1.0f)), ProcessResult::Continue);  // frame 0: absent
  for (int f = 1; f <= 3; ++f) ASSERT_EQ(d.Frame(PeakAt(2)), ProcessResult::Continue);
  // Frames 1 to 3 are present. At each publish the output still holds the previous frame, with
  // sequence 0, 1 or 2, so the toggle goes out before the new frame is written.
  EXPECT_EQ(heldAtPublish, (std::vector<uint32_t>{0, 1, 2}));  // the previous frame each time
  ASSERT_EQ(services.published.size(), 3u);
  EXPECT_EQ(services.senders[0], &d.node);
  const auto& bytes = services.published[0];
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
  const auto* set = flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  EXPECT_EQ(set->semantic(), 0u);
  ASSERT_EQ(set->array()->size(), 1u);
  // The set has one section, "PresenceState", holding a one-element Bool "PresenceStateToggle"
  // that is true.
  const auto* value = ser::FindParameterValue(ser::FindSectionByName(set, "PresenceState"), "PresenceStateToggle");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type(), ser::VariantType::Bool);
  EXPECT_EQ(std::vector<uint16_t>(value->shape()->begin(), value->shape()->end()), std::vector<uint16_t>{1});
  EXPECT_EQ(ser::GetBoolAt(value, 0), std::optional<bool>(true));
}

TEST(Detector1D_Wren, RefusesWhatItsTablesCannotHold) {
  {
    Detector1D_Wren node(21);
    // The accepted set leaves M = {1, 2} and BinLength 1 on the node.
    Configure(node, Flat({{"M", std::vector<int32_t>{1, 2}}}));
    const std::string text = Thrown<FlowConfigurationError>([&] {
      // The five-value M makes the whole set fail, so the BinLength of 9 is not applied either.
      Configure(node, {{"M", std::vector<int32_t>{1, 2, 3, 4, 5}}, {"BinLength", 9.0f}});
    });
    EXPECT_NE(text.find("M of 5 values refused"), std::string::npos) << text;
    EXPECT_EQ(node.GetSettings().M[0], 1u);
    EXPECT_EQ(node.GetSettings().BinLength, 1.0f);  // the whole set was refused
    EXPECT_NE(Thrown<FlowConfigurationError>([&] {
                Configure(node, {{"N", std::vector<int32_t>{1, -1}}});
              }).find("N value -1 refused"),
              std::string::npos);
  }
  struct Case {
    Parameters parameters;
    const char* text;
  };
  // Table refusals happen at BuildUp, not while parameters are set: no points at all, a single
  // point, and 3 ranges against 2 SNR values.
  for (const Case& k :
       {Case{{}, "ThrRangeVec of 0 points refused"},
        Case{{{"ThrRangeVec", std::vector<float>{1.0f}}, {"ThrSNR_dB", std::vector<float>{1.0f}}},
             "ThrRangeVec of 1 points refused"},
        Case{{{"ThrRangeVec", std::vector<float>{1.0f, 2.0f, 3.0f}}, {"ThrSNR_dB", std::vector<float>{1.0f, 2.0f}}},
             "ThrSNR_dB of 2 values refused"}}) {
    Detector1D_Wren node(21);
    Configure(node, k.parameters);
    const std::string text = Thrown<FlowConfigurationError>([&] { node.BuildUp(); });
    EXPECT_NE(text.find(k.text), std::string::npos) << text;
  }
}

TEST(Detector1D_Wren, RefusesFramesOfAnotherBinCount) {
  Detector d(Flat());
  ASSERT_EQ(d.Frame(PeakAt(3, 8)), ProcessResult::Continue);
  const std::string text = Thrown<FlowProcessError>([&] { d.Frame(PeakAt(3, 9)); });
  EXPECT_NE(text.find("number of rangebins has changed from 8 to 9"), std::string::npos) << text;
  // The first frame's 8 bins stay the reference; a refused frame does not replace it, so an 8-bin
  // frame is accepted again afterwards.
  EXPECT_NE(Thrown<FlowProcessError>([&] { d.Frame(PeakAt(3, 4)); }).find("from 8 to 4"), std::string::npos);
  ASSERT_EQ(d.Frame(PeakAt(3, 8)), ProcessResult::Continue);
  // A frame without the baseband array.
  WriteRfFrame(d.s.records[1], 9, 1, std::vector<float>(8, 1.0f), 1, 1);
  // Only requires that something be thrown; the returned text must differ from Thrown's
  // no-exception text.
  EXPECT_NE(Thrown<FlowProcessError>([&] { d.s.Run(d.node); }), "<no exception>");
}

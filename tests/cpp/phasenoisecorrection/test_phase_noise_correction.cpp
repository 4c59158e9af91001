// The phase-noise correction nodes: reference bin choice, rotation and scaling against the
// reference bin, input refusals, and the multi-channel node's reference frames and tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrection.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrectionInplace.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrectionInplaceWren.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// The in-place nodes read their keys from "pn" through these sections; pnCorr reads from
// "AmpPhaseCorrection" whatever sections it is given.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("pn")}};
// With offset 0.5 m and bin length 0.25 m, the eight bins span 0.5 m to 2.25 m.
constexpr uint32_t kBins = 8;

// Record 1 is the parent; "pnCorr" writes record 2, the in-place nodes work on record 1.
using Slots = TestKit::radar::OneParentSlots;

// Configures either Tarn node with the same settings (pnCorr through its dotted keys).
void ConfigureTarn(FlowNode& node, bool phase, bool amplitude, float referenceRange) {
  // pnCorr is configured through "AmpPhaseCorrection" with no node sections; the in-place node
  // takes the same keys from "pn".
  if (dynamic_cast<PhaseNoiseCorrection*>(&node)) {
    node.SetParameters(FlowContext{},
                       MakeSet({{"AmpPhaseCorrection",
                                 {{"EnablePhaseCorr", phase},
                                  {"EnableAmpCorr", amplitude},
                                  {"ReferenceRangePhaseCorrection", referenceRange}}}}),
                       {});
  } else {
    node.SetParameters(FlowContext{},
                       MakeSet({{"pn",
                                 {{"EnablePhaseCorr", phase},
                                  {"EnableAmpCorr", amplitude},
                                  {"ReferenceRangePhaseCorrection", referenceRange}}}}),
                       kSections);
  }
}

// Builds one channel as [2, bins]: real parts in the first half, imaginary parts in the second.
// Amplitudes are scale * (1 + 0.5k), never 0, and the phase 0.3k² + phase differs from bin to bin,
// so a rotation or rescaling shows across the bins.
std::vector<float> Profile(uint32_t bins, float phase, float scale) {
  std::vector<float> iq(2 * bins);
  for (uint32_t k = 0; k < bins; ++k) {
    const std::complex<float> x = std::polar(scale * (1.0f + 0.5f * k), 0.3f * k * k + phase);
    iq[k] = x.real();
    iq[bins + k] = x.imag();
  }
  return iq;
}

// Reads bin k back as a complex number from that layout; n is the bin count.
std::complex<double> Bin(const std::vector<float>& iq, uint32_t k) {
  const size_t n = iq.size() / 2;
  return {iq[k], iq[n + k]};
}

// Runs one node of each Tarn kind through `body` (the node, its output slot).
template <class Body>
void ForBothTarnNodes(Body body) {
  {
    // pnCorr writes its result to record 2, while the in-place node overwrites record 1, so body
    // gets the slot to read.
    SCOPED_TRACE("pnCorr");
    PhaseNoiseCorrection node(7);
    body(static_cast<FlowNode&>(node), 2u);
  }
  {
    SCOPED_TRACE("pnCorrInplace");
    PhaseNoiseCorrectionInplace node(7);
    body(static_cast<FlowNode&>(node), 1u);
  }
}

}  // namespace

TEST(PhaseNoiseCorrection, ReferenceBinIsTheNearestToTheReferenceRange) {
  struct Case {
    float reference;
    int32_t bin;
  };
  // RangeOffset 0.5, BinLength 0.25: 1.125 is bin 2.5 and rounds away from zero; 0.4 rounds to 0.
  for (const Case c : {Case{1.125f, 3}, Case{0.4f, 0}, Case{0.5f, 0}, Case{2.2f, 7}}) {
    // 0.5 m is the range offset itself, so bin 0. 2.2 m gives (2.2 - 0.5) / 0.25 = 6.8, rounded to
    // 7, the last of the eight bins. Both node kinds must pick the same bin.
    SCOPED_TRACE(c.reference);
    PhaseNoiseCorrection copy(7);
    ConfigureTarn(copy, true, false, c.reference);
    PhaseNoiseCorrectionInplace inplace(8);
    ConfigureTarn(inplace, true, false, c.reference);
    Slots s;
    WriteTarnFrame(s.records[1], 0, Profile(kBins, 0, 1), RangeInfoSet(kBins, 0.5f, 0.25f));
    ASSERT_EQ(s.Run(copy, 2), ProcessResult::Continue);
    ASSERT_EQ(s.Run(inplace, 1), ProcessResult::Continue);
    EXPECT_EQ(copy.State().corrector->referenceBin, c.bin);
    EXPECT_EQ(inplace.State().corrector->referenceBin, c.bin);
  }
}

TEST(PhaseNoiseCorrection, DefaultReferenceRangeIsRefusedAtTheFirstRangeInformation) {
  // Unconfigured nodes keep the default reference range of -10000 m. The first frame has no range
  // information and returns Break. The next one brings it, and the reference, lying before the 0.5
  // m offset, is refused, again on a repeated run.
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    Slots s;
    WriteTarnFrame(s.records[1], 0, Profile(kBins, 0, 1));
    EXPECT_EQ(s.Run(node, own), ProcessResult::Break);  // no range information yet
    WriteTarnFrame(s.records[1], 1, Profile(kBins, 0, 1), RangeInfoSet(kBins, 0.5f, 0.25f));
    EXPECT_EQ(ErrorText([&] { s.Run(node, own); }), "Phase-noise reference is before range offset.");
    EXPECT_THROW(s.Run(node, own), FlowConfigurationError);
  });
}

TEST(PhaseNoiseCorrection, ReferenceBeyondTheFrameCorrectsNothing) {
  // 2.5 m gives bin (2.5 - 0.5) / 0.25 = 8, one past the last bin, and 1e12 lies far beyond. Even
  // with both corrections on, the output must equal the input value for value.
  for (const float reference : {2.5f, 1e12f}) {
    ForBothTarnNodes([&](FlowNode& node, uint32_t own) {
      ConfigureTarn(node, true, true, reference);
      Slots s;
      const auto in = Profile(kBins, 0.3f, 1.0f);
      WriteTarnFrame(s.records[1], 0, in, RangeInfoSet(kBins, 0.5f, 0.25f));
      ASSERT_EQ(s.Run(node, own), ProcessResult::Continue);
      EXPECT_EQ(ReadArray(s.records[own], kTarn, kBbiq).floats, in) << reference;
    });
  }
}

TEST(PhaseNoiseCorrection, ZeroBinLengthIsRefused) {
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    ConfigureTarn(node, true, false, 1.0f);
    Slots s;
    WriteTarnFrame(s.records[1], 0, Profile(kBins, 0, 1), RangeInfoSet(kBins, 0.5f, 0.0f));
    // Both node kinds refuse a zero bin length in the range information; the test checks the error
    // text.
    const std::string text = ErrorText([&] { s.Run(node, own); });
    EXPECT_NE(text.find("BinLength 0 of the range information refused"), std::string::npos) << text;
  });
}

TEST(PhaseNoiseCorrection, PhaseCorrectionTurnsTheReferenceToPhaseZeroAndKeepsRelativePhases) {
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    // 1.125 m is bin 3. Each frame has its own common phase and amplitude, and only frame 0
    // carries range information, so frames 1 and 2 rely on the state set up then.
    ConfigureTarn(node, true, false, 1.125f);
    Slots s;
    for (uint32_t frame = 0; frame < 3; ++frame) {
      const auto in = Profile(kBins, 0.7f * frame - 1.0f, 1.0f + frame);
      WriteTarnFrame(s.records[1], frame, in, frame == 0 ? RangeInfoSet(kBins, 0.5f, 0.25f) : Bytes{});
      ASSERT_EQ(s.Run(node, own), ProcessResult::Continue);
      const auto out = ReadArray(s.records[own], kTarn, kBbiq).floats;
      ASSERT_EQ(out.size(), in.size());
      // Bin 3 comes out real and positive with its magnitude unchanged: its phase is turned to 0,
      // and with amplitude correction off nothing is rescaled.
      EXPECT_NEAR(Bin(out, 3).imag(), 0.0, 1e-6 * std::abs(Bin(in, 3)));
      EXPECT_NEAR(Bin(out, 3).real(), std::abs(Bin(in, 3)), 1e-6 * std::abs(Bin(in, 3)));
      for (uint32_t k = 0; k < kBins; ++k) {
        // x_k times the conjugate of x_3 keeps both the phase difference and the product of
        // magnitudes. It stays the same only if every bin turns by one common angle and none is
        // rescaled.
        const auto before = Bin(in, k) * std::conj(Bin(in, 3));
        const auto after = Bin(out, k) * std::conj(Bin(out, 3));
        EXPECT_NEAR(std::abs(after - before), 0.0, 1e-5 * std::abs(before)) << frame << " " << k;
      }
    }
  });
}

TEST(PhaseNoiseCorrection, AmplitudeCorrectionKeepsTheFirstReferenceAmplitude) {
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    // Amplitude only: the first frame sets the reference amplitude and comes out unchanged, its
    // phase of 0.2 included. A second frame at twice the size is scaled back to the first, value
    // for value.
    ConfigureTarn(node, false, true, 1.125f);
    Slots s;
    const auto first = Profile(kBins, 0.2f, 1.0f);
    WriteTarnFrame(s.records[1], 0, first, RangeInfoSet(kBins, 0.5f, 0.25f));
    s.Run(node, own);
    EXPECT_EQ(ReadArray(s.records[own], kTarn, kBbiq).floats, first);
    auto doubled = first;
    for (float& v : doubled) v *= 2.0f;
    WriteTarnFrame(s.records[1], 1, doubled);
    s.Run(node, own);
    const auto out = ReadArray(s.records[own], kTarn, kBbiq).floats;
    for (size_t k = 0; k < out.size(); ++k) EXPECT_FLOAT_EQ(out[k], first[k]) << k;
  });
}

TEST(PhaseNoiseCorrection, ZeroAmplitudeReferenceLeavesTheFrameFinite) {
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    // Frame 0 stores a silent reference bin, frame 1 has a normal one and frame 2 a silent one
    // again. The outputs must stay finite whether the stored or the current reference amplitude is
    // zero.
    ConfigureTarn(node, true, true, 1.125f);
    Slots s;
    for (uint32_t frame = 0; frame < 3; ++frame) {
      auto in = Profile(kBins, 0.1f, 1.0f);
      if (frame != 1) in[3] = in[kBins + 3] = 0.0f;  // the reference bin is silent in frames 0 and 2
      WriteTarnFrame(s.records[1], frame, in, frame == 0 ? RangeInfoSet(kBins, 0.5f, 0.25f) : Bytes{});
      s.Run(node, own);
      for (float v : ReadArray(s.records[own], kTarn, kBbiq).floats) EXPECT_TRUE(std::isfinite(v)) << frame;
    }
  });
}

TEST(PhaseNoiseCorrection, BothCorrectionsOffPassTheDataAndSayItOnce) {
  ForBothTarnNodes([](FlowNode& node, uint32_t own) {
    // With both corrections off every frame passes unchanged, and the log line saying so appears
    // once over three frames, not once per frame.
    ConfigureTarn(node, false, false, 1.125f);
    LogCapture log;
    Slots s;
    for (uint32_t frame = 0; frame < 3; ++frame) {
      const auto in = Profile(kBins, 0.4f * frame, 1.0f);
      WriteTarnFrame(s.records[1], frame, in, frame == 0 ? RangeInfoSet(kBins, 0.5f, 0.25f) : Bytes{});
      ASSERT_EQ(s.Run(node, own), ProcessResult::Continue);
      EXPECT_EQ(ReadArray(s.records[own], kTarn, kBbiq).floats, in);
    }
    // Counting exact matches keeps other log lines out of the check.
    size_t lines = 0;
    for (const auto& line : log.Lines())
      lines += line ==
               "phasenoisecorrection: Both phase and amplitude correction turned off, this node not needed or not "
               "configured";
    EXPECT_EQ(lines, 1u);
  });
}

TEST(PhaseNoiseCorrection, RefusesArraysOfTheWrongShape) {
  struct Case {
    uint16_t rows;
    uint16_t bins;
    const char* text;
  };
  // The texts after the node's name (each type names itself).
  const Case cases[] = {
      {2, 301, "way too much float data: 301 range bins refused, at most 300"},
      {3, 100,
       "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [3, 100] with 300 values refused, expected [2, range bins]"},
      {2, 99,
       " node 7: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 99] with 198 values refused, expected [2, 100] (NumberOfBins of the "
       "range information)"}};
  ForBothTarnNodes([&](FlowNode& node, uint32_t own) {
    ConfigureTarn(node, true, false, 1.125f);
    Slots s;
    WriteTarnFrame(s.records[1], 0, std::vector<float>(200, 1.0f), RangeInfoSet(100, 0.5f, 0.25f));
    ASSERT_EQ(s.Run(node, own), ProcessResult::Continue);
    for (const Case& c : cases) {
      WriteFrame(s.records[1], 1, 1, kTarn,
                 {{kBbiq, {c.rows, c.bins}, std::vector<float>(size_t{c.rows} * c.bins, 1.0f)}});
      const std::string text = ErrorText([&] { s.Run(node, own); });
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_THROW(s.Run(node, own), FlowProcessError);
    }
    // A frame whose only array has a semantic other than BBIQ gets the message naming the expected
    // signal and array.
    WriteFrame(s.records[1], 1, 1, kTarn, {{0x1234, {2, 100}, std::vector<float>(200, 1.0f)}});
    EXPECT_EQ(ErrorText([&] { s.Run(node, own); }),
              "PNCORR expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  });
}

TEST(PhaseNoiseCorrection, OnlyTheFirstOutputCarriesTheRangeInformation) {
  // Every input carries range information, but only the first output passes it on as a state
  // change, and each output keeps its input's sequence number.
  PhaseNoiseCorrection node(7);
  ConfigureTarn(node, true, false, 1.125f);
  Slots s;
  for (uint32_t frame = 0; frame < 3; ++frame) {
    // Every input carries range information; the node passes it on once.
    WriteTarnFrame(s.records[1], 40 + frame, Profile(kBins, 0, 1), RangeInfoSet(kBins, 0.5f, 0.25f));
    ASSERT_EQ(s.Run(node, 2), ProcessResult::Continue);
    EXPECT_EQ(HasStateChanges(s.records[2]), frame == 0) << frame;
    EXPECT_EQ(s.records[2].GetSequenceNumber(), 40 + frame);
    EXPECT_EQ(s.records[2].GetTimestamp(), 1040u + frame);
    EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).shape, (std::vector<uint16_t>{2, kBins}));
  }
  std::vector<FrameRecord> none(2);
  // Records with nothing in them return Break.
  EXPECT_EQ(node.Process(none, {}, 1), ProcessResult::Break);
}

TEST(PhaseNoiseCorrection, DottedKeysComeFromTheirSectionWhateverTheNodeSections) {
  PhaseNoiseCorrection node(7);
  // The defaults: phase correction on, amplitude correction off, and a reference range of -10000
  // m, which the first range information refuses.
  EXPECT_TRUE(node.Settings().EnablePhaseCorr);
  EXPECT_FALSE(node.Settings().EnableAmpCorr);
  EXPECT_EQ(node.Settings().ReferenceRangePhaseCorrection, -10000.0f);
  // kSections names "pn", yet only the keys under "AmpPhaseCorrection" take effect.
  node.SetParameters(
      FlowContext{},
      MakeSet({{"AmpPhaseCorrection", {{"EnableAmpCorr", true}, {"ReferenceRangePhaseCorrection", 3.5f}}},
               {"pn", {{"EnablePhaseCorr", false}}}}),
      kSections);
  EXPECT_TRUE(node.Settings().EnablePhaseCorr);  // a plain key of the node's section is not one of its keys
  EXPECT_TRUE(node.Settings().EnableAmpCorr);
  EXPECT_EQ(node.Settings().ReferenceRangePhaseCorrection, 3.5f);
}

// --- multi-channel node ---------------------------------------------------------------------------

namespace {

// channel_count sets up one corrector set per Tx index, and the reference is bin 2.
// FrameCtrStoreReferenceFrame numbers the reference frame for Tx index 0, and the next frame
// number is the one for Tx index 1. iir switches on tracking with the IIR keys that follow.
Parameters WrenParameters(int32_t store, bool iir = false) {
  return {{"channel_count", int32_t{2}},
          {"ReferenceRangeBinPhaseCorrection", int32_t{2}},
          {"FrameCtrStoreReferenceFrame", store},
          {"EnablePhaseCorrIIR", iir},
          {"ReferenceRangeBinIIRPhaseCorrection", int32_t{1}},
          {"StartBinIIRPhaseCorrection", int32_t{3}},
          {"PhaseCorrIIRWeight", 0.5f},
          {"PhaseCorrFastIIRWeight", 0.25f}};
}

// Two receive channels of [2, bins] each, one after the other. The second has phase + 0.5 and
// twice the amplitude, so the channels cannot be mistaken for each other.
std::vector<float> WrenProfile(uint32_t bins, float phase) {
  auto iq = Profile(bins, phase, 1.0f);
  auto second = Profile(bins, phase + 0.5f, 2.0f);
  iq.insert(iq.end(), second.begin(), second.end());
  return iq;
}

// Even sequence numbers carry Tx mask 1 (Tx index 0), odd ones mask 2 (Tx index 1).
uint32_t TxMaskOf(uint32_t sequence) { return sequence % 2 == 0 ? 1u : 2u; }

}  // namespace

TEST(PhaseNoiseCorrectionWren, FramesBeforeTheReferenceNumberPassAndTheNextTwoAreStoredPerTx) {
  PhaseNoiseCorrectionInplaceWren node(9);
  // Reference number 10: frame 10 is even and carries Tx index 0, and frame 11 carries Tx index 1,
  // so each Tx gets its reference frame.
  node.SetParameters(FlowContext{}, MakeSet({{"pn", WrenParameters(10)}}), kSections);
  Slots s;
  for (uint32_t q = 0; q < 14; ++q) {
    const auto in = WrenProfile(kBins, 0.3f * q);
    WriteWrenFrame(s.records[1], q, 2, in, TxMaskOf(q), 3, q == 0 ? RangeInfoSet(kBins) : Bytes{});
    ASSERT_EQ(s.Run(node, 1), ProcessResult::Continue) << q;
    const auto out = ReadArray(s.records[1], kWren, kBbiq).floats;
    if (q < 10) {
      EXPECT_EQ(out, in) << q;
      // Before frame 10, no corrector holds a reference frame.
      for (const auto& corrector : node.Correctors()) EXPECT_TRUE(corrector.referenceFrame.empty());
    } else {
      // Corrected: the reference bin of each channel has phase 0.
      EXPECT_NEAR(out[kBins + 2], 0.0f, 1e-5f) << q;
      EXPECT_NEAR(out[3 * kBins + 2], 0.0f, 1e-5f) << q;
    }
    if (q == 10 || q == 11) {
      const size_t tx = q - 10;
      for (size_t channel = 0; channel < 2; ++channel) {
        const std::vector<float> channelIn(in.begin() + channel * 2 * kBins, in.begin() + (channel + 1) * 2 * kBins);
        // Correctors are indexed Tx first, then receive channel, as tx * 2 + channel, and each
        // stores only its own channel's 2 * kBins values.
        EXPECT_EQ(node.Correctors()[tx * 2 + channel].referenceFrame, channelIn) << q << " " << channel;
      }
    }
  }
}

TEST(PhaseNoiseCorrectionWren, TrackingIsSkippedForATxWithoutReferenceFrame) {
  // Reference numbers 3 (Tx index 0) and 4 (Tx index 1): frame 3 carries Tx 2 and frame 4 Tx 1, so
  // neither transmitter gets a reference frame and nothing but the common rotation happens.
  PhaseNoiseCorrectionInplaceWren tracked(9);
  tracked.SetParameters(FlowContext{}, MakeSet({{"pn", WrenParameters(3, true)}}), kSections);
  PhaseNoiseCorrectionInplaceWren plain(10);
  plain.SetParameters(FlowContext{}, MakeSet({{"pn", WrenParameters(3, false)}}), kSections);
  Slots a;
  Slots b;
  for (uint32_t q = 0; q < 8; ++q) {
    const auto in = WrenProfile(kBins, 0.2f * q);
    const uint32_t tx = q % 2 == 0 ? 1u : 2u;
    WriteWrenFrame(a.records[1], q, 2, in, tx, 3, q == 0 ? RangeInfoSet(kBins) : Bytes{});
    WriteWrenFrame(b.records[1], q, 2, in, tx, 3, q == 0 ? RangeInfoSet(kBins) : Bytes{});
    ASSERT_EQ(a.Run(tracked, 1), ProcessResult::Continue);
    ASSERT_EQ(b.Run(plain, 1), ProcessResult::Continue);
    // Frame by frame, the tracked node gives exactly the plain node's output.
    EXPECT_EQ(ReadArray(a.records[1], kWren, kBbiq).floats, ReadArray(b.records[1], kWren, kBbiq).floats) << q;
  }
  for (const auto& corrector : tracked.Correctors()) EXPECT_TRUE(corrector.referenceFrame.empty());
}

TEST(PhaseNoiseCorrectionWren, RefusalsNameWhatWasWrong) {
  struct Case {
    const char* name;
    Parameters parameters;
    uint16_t channels;
    uint32_t bins;
    uint32_t txMask;
    bool masks;
    const char* text;
  };
  // Each case runs on a fresh node and compares the whole error text. The data always fills its
  // shape, 2 * channels * bins values, so only the named setting or array is wrong.
  const std::vector<Case> cases{
      {"no transmitters", {{"channel_count", int32_t{0}}}, 2, kBins, 1, true, "number of tx channels=0"},
      {"one receive channel",
       {{"channel_count", int32_t{2}}},
       1,
       kBins,
       1,
       true,
       "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [1, 2, 8] with 16 values refused, expected [2, 2, range bins]"},
      {"too many bins",
       {{"channel_count", int32_t{2}}},
       2,
       301,
       1,
       true,
       "way too much float data: 301 range bins refused, at most 300"},
      {"no active Tx",
       {{"channel_count", int32_t{2}}},
       2,
       kBins,
       4,
       true,
       "No active Tx channel in tx_mask in downconverter node"},
      {"Tx index beyond channel_count",
       {{"channel_count", int32_t{1}}},
       2,
       kBins,
       2,
       true,
       "phaseNoiseCorrectionInplaceWren node 9: Tx index 1 refused, channel_count 1 sets up correctors for Tx "
       "indices below it"},
      {"negative reference bin",
       {{"channel_count", int32_t{2}}, {"ReferenceRangeBinPhaseCorrection", int32_t{-1}}},
       2,
       kBins,
       1,
       true,
       "Phase-noise reference is before range offset."},
      {"masks missing",
       {{"channel_count", int32_t{2}}},
       2,
       kBins,
       1,
       false,
       "phaseNoiseCorrectionInplaceWren node 9: ARRAY_SEMANTIC_TX_MASK missing or empty, expected UInt32 [1] on "
       "every frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseNoiseCorrectionInplaceWren node(9);
    node.SetParameters(FlowContext{}, MakeSet({{"pn", c.parameters}}), kSections);
    Slots s;
    const std::vector<float> data(size_t{2} * c.channels * c.bins, 1.0f);
    // Without masks the frame is written by WriteFrame: it has the data and the range information
    // but no Tx mask array.
    if (c.masks) {
      WriteWrenFrame(s.records[1], 0, c.channels, data, c.txMask, 3, RangeInfoSet(c.bins));
    } else {
      WriteFrame(s.records[1], 0, 0, kWren, {{kBbiq, {c.channels, 2, static_cast<uint16_t>(c.bins)}, data}}, {}, {},
                 RangeInfoSet(c.bins));
    }
    EXPECT_EQ(ErrorText([&] { s.Run(node, 1); }), c.text);
  }
  // A later frame with another bin count.
  PhaseNoiseCorrectionInplaceWren node(9);
  // Reference number 0 makes the first frame a reference. The next frame has 7 bins, which no
  // longer match the 8 of the range information from the first frame.
  node.SetParameters(FlowContext{}, MakeSet({{"pn", WrenParameters(0)}}), kSections);
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, WrenProfile(kBins, 0), 1, 3, RangeInfoSet(kBins));
  ASSERT_EQ(s.Run(node, 1), ProcessResult::Continue);
  WriteWrenFrame(s.records[1], 1, 2, WrenProfile(kBins - 1, 0), 1, 3);
  EXPECT_EQ(ErrorText([&] { s.Run(node, 1); }),
            "phaseNoiseCorrectionInplaceWren node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2, 7] with 28 values refused, "
            "expected [2, 2, 8] (NumberOfBins of the range information)");
}

TEST(PhaseNoiseCorrection, TypeNamesCreateTheirClasses) {
  // Looks each type name up by its FNV-1a hash and builds node 31. An unknown name returns
  // nullptr, so the casts below fail the test instead of crashing it.
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<PhaseNoiseCorrection*>(make("pnCorr").get()), nullptr);
  EXPECT_NE(dynamic_cast<PhaseNoiseCorrectionInplace*>(make("pnCorrInplace").get()), nullptr);
  EXPECT_NE(dynamic_cast<PhaseNoiseCorrectionInplaceWren*>(make("phaseNoiseCorrectionInplaceWren").get()), nullptr);
  // The factory's argument becomes the node's id.
  EXPECT_EQ(make("pnCorr")->id, 31u);
}

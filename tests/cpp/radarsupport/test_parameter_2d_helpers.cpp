// The fast/slow parameter helpers: section choice by tag, key reading, validity, the radar and
// range-Doppler records, and the chip section found in binary sets and in text files.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <string>
#include <vector>

#include "../ParameterTestSupport.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/SemanticIds.hpp"

namespace {

using namespace ParameterTest;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Serialization::Fnv1a32;

// These are the slow and fast tag values from the test kit that the range-Doppler tag is compared
// against.
constexpr uint32_t kFast = TestKit::radar::kFast;
constexpr uint32_t kSlow = TestKit::radar::kSlow;
// The chip section is stored under this id in a binary set. A text file names it ChipTarn instead.
constexpr uint32_t kChipStoredId = 0x1CA267B3u;

// These ids only need to differ and to sort A < B < C.
constexpr uint32_t kSectionA = 0x100u;
constexpr uint32_t kSectionB = 0x200u;
constexpr uint32_t kSectionC = 0x300u;

// A key is stored by its Fnv1a32 hash, never by its text.
Param P(const char* key, ArrayMaker values) { return Param{Fnv1a32(key), std::move(values)}; }

// Sections and parameters sorted by id, as every stored set is.
std::vector<uint8_t> Set(std::vector<Section> sections) {
  for (Section& s : sections)
    if (s.parameters)
      std::sort(s.parameters->begin(), s.parameters->end(), [](const Param& a, const Param& b) { return a.id < b.id; });
  std::sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.id < b.id; });
  return BuildSet(sections);
}

// The tag is appended to the section's keys as a one-element UInt32 array under tagKey.
Section Tagged(uint32_t id, const char* tagKey, uint32_t tag, std::vector<Param> more = {}) {
  more.push_back(P(tagKey, UInt32s({tag}, std::vector<uint16_t>{1})));
  return Section{id, more};
}

// These are the node's section references in order, A before B.
const std::vector<SectionRef> kRefsAB{{0, kSectionA}, {0, kSectionB}};

// Chip section and a complete tagged section for a valid range-Doppler helper.
std::vector<Param> Chip(bool euRegion = true) {
  return {P("FPS", Floats({20.0f})), P("PulseWidth", Floats({1.5f})), P("EURegion", Bools({euRegion}))};
}
// These five counts make a valid helper together with the chip keys. Leaving out FramesBeforeStart
// lets a test see its default of -1.
std::vector<Param> RdKeys(int32_t fftSize, bool withFramesBeforeStart = true) {
  std::vector<Param> p{P("FPSDecim", Int32s({2})), P("NumFramesInPD", Int32s({64})),
                       P("FramesBetweenUpdates", Int32s({8})), P("FFTSize", Int32s({fftSize}))};
  if (withFramesBeforeStart) p.push_back(P("FramesBeforeStart", Int32s({3})));
  return p;
}

// --- section choice ----------------------------------------------------------------------------

TEST(Parameter2DHelpers, FirstValidTakesTheFirstTaggedSectionForGood) {
  // A wanted semantic of 0 selects the first section with a usable tag.
  RangeDopplerHelper helper(kRefsAB, 0);
  EXPECT_EQ(helper.selectionMode, Parameter2DHelperBase::SelectFirstValid);

  helper.SetParameters(Set(
      {Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64)), Tagged(kSectionB, "__semantic_rd", kFast, RdKeys(128))}));
  // Slow is in A, the first accepted section, so it becomes the chosen semantic and the mode
  // changes to SelectChosen.
  EXPECT_EQ(helper.chosenSemantic, kSlow);
  EXPECT_EQ(helper.selectionMode, Parameter2DHelperBase::SelectChosen);
  EXPECT_EQ(helper.FFTSize, 64);

  // Later sets: the fast section is still ignored, wherever it stands.
  helper.SetParameters(Set(
      {Tagged(kSectionA, "__semantic_rd", kFast, RdKeys(256)), Tagged(kSectionB, "__semantic_rd", kSlow, RdKeys(32))}));
  // The helper is now fixed on slow: in a later set it reads slow from B and ignores the fast
  // section in A.
  EXPECT_EQ(helper.chosenSemantic, kSlow);
  EXPECT_EQ(helper.FFTSize, 32);
  helper.SetParameters(Set({Tagged(kSectionA, "__semantic_rd", kFast, RdKeys(512))}));
  // A set with only a fast section changes nothing, so FFTSize stays 32.
  EXPECT_EQ(helper.FFTSize, 32);
}

TEST(Parameter2DHelpers, FixedTakesOnlyTheWantedTag) {
  // A non-zero wanted semantic selects fixed mode, which takes only a section tagged with that
  // value.
  RangeDopplerHelper helper(kRefsAB, kFast);
  EXPECT_EQ(helper.selectionMode, Parameter2DHelperBase::SelectFixed);
  helper.SetParameters(Set(
      {Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64)), Tagged(kSectionB, "__semantic_rd", kFast, RdKeys(128))}));
  // Fixed mode reaches past A, the first section, to B, whose tag matches.
  EXPECT_EQ(helper.chosenSemantic, kFast);
  EXPECT_EQ(helper.selectionMode, Parameter2DHelperBase::SelectChosen);
  EXPECT_EQ(helper.FFTSize, 128);
}

TEST(Parameter2DHelpers, EveryAcceptedSectionIsReadInOrder) {
  const std::vector<SectionRef> refs{{0, kSectionB}, {0, kSectionA}};
  RangeDopplerHelper helper(refs, 0);
  helper.SetParameters(Set({Tagged(kSectionA, "__semantic_rd", kSlow, {P("FFTSize", Int32s({256}))}),
                            Tagged(kSectionB, "__semantic_rd", kSlow, RdKeys(64))}));
  // Both sections are accepted and read in the refs order, B then A. A overwrites FFTSize, and
  // keys A lacks keep B's values.
  EXPECT_EQ(helper.FFTSize, 256);  // section A comes second in the node's order
  EXPECT_EQ(helper.NumFramesInPD, 64);
}

TEST(Parameter2DHelpers, SectionsWithoutAUsableTagAreSkippedInEveryMode) {
  struct Case {
    const char* name;
    Section section;
  };
  const std::vector<Case> cases{
      {"no tag", Section{kSectionA, RdKeys(64)}},
      {"unknown tag value", Tagged(kSectionA, "__semantic_rd", 0x12345678u, RdKeys(64))},
      {"tag of another helper", Tagged(kSectionA, "__semantic_cluster", kSlow, RdKeys(64))},
      {"Int32 tag", Section{kSectionA,
                            [] {
                              auto p = RdKeys(64);
                              p.push_back(P("__semantic_rd", Int32s({static_cast<int32_t>(kSlow)})));
                              return p;
                            }()}},
      {"empty UInt32 tag", Section{kSectionA,
                                   [] {
                                     auto p = RdKeys(64);
                                     p.push_back(P("__semantic_rd", UInt32s({})));
                                     return p;
                                   }()}},
      {"section absent", Section{kSectionC, RdKeys(64)}},
  };
  // Only A is referenced, so the section with id C is never looked at.
  const std::vector<SectionRef> refs{{0, kSectionA}};
  for (const Case& c : cases) {
    // Each case runs in first-valid mode, in fixed mode with a known tag and in fixed mode with an
    // unknown one.
    for (uint32_t wanted : {0u, kSlow, 0x12345678u}) {
      SCOPED_TRACE(std::string(c.name) + ", wanted " + std::to_string(wanted));
      RangeDopplerHelper helper(refs, wanted);
      const int32_t mode = helper.selectionMode;
      helper.SetParameters(Set({c.section}));
      EXPECT_EQ(helper.chosenSemantic, 0u);
      EXPECT_EQ(helper.selectionMode, mode);
      EXPECT_EQ(helper.FFTSize, 0);
      // Nothing is read, so every field keeps its default: FFTSize 0, FramesBeforeStart -1 and no
      // chosen semantic.
      EXPECT_EQ(helper.FramesBeforeStart, -1);
    }
  }
}

TEST(Parameter2DHelpers, AnUnknownModeIsRefusedAtAValidTag) {
  RangeDopplerHelper helper(kRefsAB, 0);
  // 3 is none of the selection modes the helper defines.
  helper.selectionMode = 3;
  // No valid tag: nothing reaches the mode.
  EXPECT_NO_THROW(helper.SetParameters(Set({Section{kSectionA, RdKeys(64)}})));
  const auto set = Set({Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64))});
  // The refusal is raised only once a section with a valid tag reaches the mode switch.
  EXPECT_EQ(ErrorText([&] { helper.SetParameters(set); }), "Not implemented");
  EXPECT_THROW(helper.SetParameters(set), std::runtime_error);
}

TEST(Parameter2DHelpers, EmbeddedHelpersTakeTheNodeSectionsOnce) {
  ThresholdParamHelper helper;
  // A default-constructed helper has no sections until the node hands over its own.
  EXPECT_TRUE(helper.sections.empty());
  helper.selectionMode = Parameter2DHelperBase::SelectFixed;
  helper.wantedSemantic = kFast;
  helper.UseNodeSections(kRefsAB);
  // The helper shares the node's vector, which the same data pointer shows, and goes back to
  // first-valid mode with no wanted semantic.
  EXPECT_EQ(helper.sections.data(), kRefsAB.data());
  EXPECT_EQ(helper.wantedSemantic, 0u);
  EXPECT_EQ(helper.selectionMode, Parameter2DHelperBase::SelectFirstValid);

  const std::vector<SectionRef> other{{0, kSectionC}};
  // A second hand-over is ignored, because the helper already has sections.
  helper.UseNodeSections(other);
  EXPECT_EQ(helper.sections.data(), kRefsAB.data());
}

// --- range-Doppler helper ------------------------------------------------------------------------

TEST(Parameter2DHelpers, CarrierCodeFollowsRegionAndCustomFrequency) {
  struct Case {
    bool euRegion;
    bool useCustom;
    int32_t code;
    float frequency;
  };
  const std::vector<Case> cases{
      {true, false, 3, 7.29e9f},
      {false, false, 4, 8.748e9f},
      {true, true, 10, 5.8e9f},
      {false, true, 10, 5.8e9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.euRegion) + std::to_string(c.useCustom));
    RangeDopplerHelper helper(kRefsAB, 0);
    // The chip section needs no section reference; the helper finds it by its stored id.
    helper.SetParameters(Set({Section{kChipStoredId, std::vector<Param>{P("EURegion", Bools({c.euRegion})),
                                                                        P("UseCustomFrequency", Bools({c.useCustom})),
                                                                        P("CustomFrequency", Floats({5.8e9f}))}}}));
    const RadarConfig radar = helper.GetRadarConfig();
    // EURegion alone gives code 3 (7.29 GHz) and its absence gives code 4 (8.748 GHz).
    // UseCustomFrequency gives code 10 whatever the region, with the custom 5.8 GHz.
    EXPECT_EQ(radar.CarrierCode, c.code);
    // CustomFrequency is carried over even when the code does not use it.
    EXPECT_EQ(radar.CustomFrequency, 5.8e9f);
    EXPECT_EQ(CarrierFrequency(radar.CarrierCode, radar.CustomFrequency), c.frequency);
  }
  // Codes outside the ones CarrierFrequency knows, such as 0 and 11, give 0.
  EXPECT_EQ(CarrierFrequency(0, 5.8e9f), 0.0f);
  EXPECT_EQ(CarrierFrequency(11, 5.8e9f), 0.0f);
}

TEST(Parameter2DHelpers, RangeDopplerSettingsOfAValidHelper) {
  RangeDopplerHelper helper(kRefsAB, 0);
  helper.SetParameters(
      Set({Section{kChipStoredId, Chip(false)}, Tagged(kSectionB, "__semantic_rd", kFast, RdKeys(128))}));
  ASSERT_TRUE(helper.IsValid());
  const RangeDopplerSettings s = helper.GetRangeDopplerConfig();
  EXPECT_EQ(s.FPS, 20.0f);
  EXPECT_EQ(s.PulseWidth, 1.5f);
  EXPECT_EQ(s.CarrierCode, 4);
  EXPECT_EQ(s.CustomFrequency, 0.0f);
  // The chosen tag is widened to 64 bits in the settings.
  EXPECT_EQ(s.Semantic, uint64_t{kFast});
  EXPECT_EQ(s.NumFramesInPD, 64u);
  EXPECT_EQ(s.FPSDecim, 2u);
  EXPECT_EQ(s.FramesBetweenUpdates, 8u);
  EXPECT_EQ(s.FFTSize, 128u);
  EXPECT_EQ(s.FramesBeforeStart, 3u);
  EXPECT_EQ(CarrierFrequency(s), 8.748e9f);
}

TEST(Parameter2DHelpers, RangeDopplerValidityNeedsEveryCount) {
  struct Case {
    const char* key;
    ArrayMaker value;
  };
  const std::vector<Case> cases{
      {"FPSDecim", Int32s({0})}, {"NumFramesInPD", Int32s({0})},      {"FramesBetweenUpdates", Int32s({0})},
      {"FFTSize", Int32s({0})},  {"FramesBeforeStart", Int32s({-2})},
  };
  // Each case starts valid, then a later set carries only the one bad key. The other keys keep
  // their earlier values, so that key alone makes the helper invalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RangeDopplerHelper helper(kRefsAB, 0);
    helper.SetParameters(Set({Section{kChipStoredId, Chip()}, Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64))}));
    ASSERT_TRUE(helper.IsValid());
    helper.SetParameters(Set({Tagged(kSectionA, "__semantic_rd", kSlow, {P(c.key, c.value)})}));
    EXPECT_FALSE(helper.IsValid());
  }
  for (const char* chipKey : {"FPS", "PulseWidth"}) {
    SCOPED_TRACE(chipKey);
    RangeDopplerHelper helper(kRefsAB, 0);
    helper.SetParameters(Set({Section{kChipStoredId, Chip()}, Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64))}));
    // A chip FPS or PulseWidth of 0 makes the helper invalid in the same way.
    helper.SetParameters(Set({Section{kChipStoredId, std::vector<Param>{P(chipKey, Floats({0.0f}))}}}));
    EXPECT_FALSE(helper.IsValid());
  }
}

TEST(Parameter2DHelpers, WithoutFramesBeforeStartNotValidAndNoSettings) {
  RangeDopplerHelper helper(kRefsAB, 0);
  helper.SetParameters(
      Set({Section{kChipStoredId, Chip()}, Tagged(kSectionA, "__semantic_rd", kSlow, RdKeys(64, false))}));
  EXPECT_FALSE(helper.IsValid());
  // FramesBeforeStart stays at its default of -1, and turning it into an unsigned setting throws
  // an error naming the key and the value.
  EXPECT_EQ(ErrorText([&] { helper.GetRangeDopplerConfig(); }),
            "bad numeric conversion: negative overflow (key FramesBeforeStart, value -1)");
  EXPECT_THROW(helper.GetRangeDopplerConfig(), boost::numeric::negative_overflow);
}

TEST(Parameter2DHelpers, EveryNegativeCountStopsTheSettings) {
  // A pointer to member lets one loop drive each count to -1 in turn.
  for (int32_t RangeDopplerHelper::*count :
       {&RangeDopplerHelper::NumFramesInPD, &RangeDopplerHelper::FPSDecim, &RangeDopplerHelper::FramesBetweenUpdates,
        &RangeDopplerHelper::FFTSize, &RangeDopplerHelper::FramesBeforeStart}) {
    RangeDopplerHelper helper;
    helper.FramesBeforeStart = 0;
    // A default helper with FramesBeforeStart set to 0 converts without error, even though it is
    // not valid.
    EXPECT_NO_THROW(helper.GetRangeDopplerConfig());
    helper.*count = -1;
    EXPECT_THROW(helper.GetRangeDopplerConfig(), boost::numeric::negative_overflow);
  }
}

TEST(Parameter2DHelpers, InvalidChosenSemanticIsLoggedOnlyWhenNonZero) {
  RangeDopplerHelper rd;
  NoiseMapControllerHelper noiseMap;
  FPSDecimHelper decim;
  // The three helpers are checked through base pointers, so all three go through the same validity
  // check.
  for (Parameter2DHelperBase* helper : std::vector<Parameter2DHelperBase*>{&rd, &noiseMap, &decim}) {
    {
      LogCapture log;
      helper->chosenSemantic = 0;
      EXPECT_FALSE(helper->IsValid());
      EXPECT_EQ(log.Text(), "");
    }
    LogCapture log;
    // 4660 is a non-zero id that none of the tables knows, so it is logged. 0 stays silent.
    helper->chosenSemantic = 4660;
    EXPECT_FALSE(helper->IsValid());
    EXPECT_TRUE(log.Contains("__semantic = 4660 is invalid value")) << log.Text();
  }
}

// An integer is taken by a numeric key that holds it exactly (FPS = 20;), anything else of another
// type is ignored with a Warning naming the key and both types.
TEST(Parameter2DHelpers, ScalarOfAnotherTypeIsConvertedWhenExactElseIgnoredWithAWarning) {
  RangeDopplerHelper helper(kRefsAB, 0);
  LogCapture log;
  helper.SetParameters(
      Set({Section{kChipStoredId, std::vector<Param>{P("FPS", Int32s({20})), P("EURegion", Int32s({0}))}},
           Tagged(kSectionA, "__semantic_rd", kSlow, {P("FFTSize", Floats({64.0f}))})}));
  // The Int32 20 becomes exactly 20.0f and is accepted.
  EXPECT_EQ(helper.FPS, 20.0f);
  // EURegion given as Int32 is ignored, so it keeps its default of true.
  EXPECT_TRUE(helper.EURegion);
  // FFTSize given as Float is ignored even though 64.0 is whole, so it stays 0. The tag is still
  // honoured.
  EXPECT_EQ(helper.FFTSize, 0);
  EXPECT_EQ(helper.chosenSemantic, kSlow);
  EXPECT_EQ(log.Text(),
            "Parameter type mismatch: a node, key EURegion: Int32 given, Bool expected; the value is ignored\n"
            "Parameter type mismatch: a node, key FFTSize: Float given, Int32 expected; the value is ignored\n");
}

// The chip section of a binary set carries its stored id; a text file names it "ChipTarn".
TEST(Parameter2DHelpers, ChipSectionFromBinarySetsAndTextFiles) {
  Quillon::Corvane::TestKit::ScratchFolder folder;
  Quillon::Corvane::TestKit::WriteBytes(folder.Path() / "chip.parb",
                                        Set({Section{kChipStoredId, std::vector<Param>{P("FPS", Floats({25.0f}))}}}));
  // The text file holds both the chip section and a tagged rd section.
  folder.Write("chip.par",
               "[ChipTarn]\nFPS = 30.0;\nEURegion = false;\n[rd]\n__semantic_rd = 0xE9F6F7E1;\nFFTSize = 64;\n");
  // Both ids present: the stored one is read.
  Quillon::Corvane::TestKit::WriteBytes(
      folder.Path() / "both.parb", Set({Section{kChipStoredId, std::vector<Param>{P("FPS", Floats({25.0f}))}},
                                        Section{Fnv1a32("ChipTarn"), std::vector<Param>{P("FPS", Floats({30.0f}))}}}));
  struct Case {
    const char* file;
    float fps;
    bool euRegion;
  };
  // Only rd is referenced, yet the chip section is found in every file.
  const std::vector<SectionRef> refs{{0, Fnv1a32("rd")}};
  for (const Case& c :
       {Case{"chip.parb", 25.0f, true}, Case{"chip.par", 30.0f, false}, Case{"both.parb", 25.0f, true}}) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> set;
    Quillon::Serialization::AppendParameterFile(set, folder.Path() / c.file);
    RangeDopplerHelper helper(refs, 0);
    helper.SetParameters(set);
    EXPECT_EQ(helper.FPS, c.fps);
    EXPECT_EQ(helper.EURegion, c.euRegion);
  }
  std::vector<uint8_t> set;
  Quillon::Serialization::AppendParameterFile(set, folder.Path() / "chip.par");
  RangeDopplerHelper helper(refs, 0);
  helper.SetParameters(set);
  // The tag value written in the text file is read as kSlow, and the rd section's FFTSize is
  // taken.
  EXPECT_EQ(helper.chosenSemantic, kSlow);
  EXPECT_EQ(helper.FFTSize, 64);
}

// --- the other helpers ---------------------------------------------------------------------------

TEST(Parameter2DHelpers, ThresholdVectorsAndValidity) {
  const std::vector<SectionRef> refs{{0, kSectionA}};
  // Each set tags section A for thresholding and carries both vectors and a debug flag.
  auto with = [](ArrayMaker snr, ArrayMaker range) {
    return Set(
        {Tagged(kSectionA, "__semantic_thresholding", kFast,
                {P("ThSNR_dB", std::move(snr)), P("RangeVec", std::move(range)), P("EnableDebug", Bools({1}))})});
  };
  ThresholdParamHelper helper(refs, 0);
  // Before any set, both vectors are empty and the helper is invalid.
  EXPECT_FALSE(helper.IsValid());
  // A vector holding just 0 makes the helper invalid, as the comments below name for each vector.
  helper.SetParameters(with(Floats({0.0f}), Floats({1.0f, 2.0f})));
  EXPECT_TRUE(helper.EnableDebug);
  EXPECT_FALSE(helper.IsValid());  // ThSNR_dB [0]
  helper.SetParameters(with(Floats({0.0f, 12.5f}), Floats({0.0f})));
  EXPECT_FALSE(helper.IsValid());  // RangeVec [0]
  helper.SetParameters(with(Floats({12.5f, 9.0f, 6.0f}), Floats({1.0f, 2.0f, 3.0f})));
  EXPECT_TRUE(helper.IsValid());
  EXPECT_EQ(helper.ThSNR_dB, (std::vector<float>{12.5f, 9.0f, 6.0f}));

  // An empty Float value keeps the vector; an Int32 one keeps it and is reported.
  LogCapture log;
  // An empty Float array leaves ThSNR_dB untouched. An Int32 array leaves RangeVec untouched and
  // is logged.
  helper.SetParameters(with(Floats({}), Int32s({1, 2})));
  EXPECT_EQ(helper.ThSNR_dB, (std::vector<float>{12.5f, 9.0f, 6.0f}));
  EXPECT_EQ(helper.RangeVec, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_TRUE(log.Contains("Parameter type mismatch: Int32 != Float")) << log.Text();
  log.Clear();
  helper.SetParameters(with(Int32s({7}), Floats({4.0f})));
  EXPECT_TRUE(log.Contains("Parameter type mismatch: Int32 != Float")) << log.Text();
  EXPECT_EQ(helper.ThSNR_dB, (std::vector<float>{12.5f, 9.0f, 6.0f}));
  EXPECT_EQ(helper.RangeVec, (std::vector<float>{4.0f}));
  log.Clear();
  // The array's type has no name, so the message shows an empty type before the separator.
  helper.SetParameters(with(TypeOnly(42), Floats({4.0f})));
  EXPECT_TRUE(log.Contains("Parameter type mismatch:  != Float")) << log.Text();
}

TEST(Parameter2DHelpers, ClusteringLimitsAndClusterCount) {
  const std::vector<SectionRef> refs{{0, kSectionA}};
  ClusteringParameterHelper helper(refs, 0);
  EXPECT_FALSE(helper.IsValid());
  helper.SetParameters(Set(
      {Tagged(kSectionA, "__semantic_cluster", kSlow,
              {P("MaxNumClusters", Int32s({20})), P("VarRange_Min", Floats({0.0f})), P("VarRange_Max", Floats({2.0f})),
               P("VarDoppler_Min", Floats({0.5f})), P("VarDoppler_Max", Floats({4.0f}))})}));
  EXPECT_EQ(helper.MaxNumClusters, 20u);
  EXPECT_EQ(helper.VarDoppler_Min, 0.5f);
  EXPECT_TRUE(helper.IsValid());
  for (float ClusteringParameterHelper::*limit :
       {&ClusteringParameterHelper::VarRange_Min, &ClusteringParameterHelper::VarRange_Max,
        &ClusteringParameterHelper::VarDoppler_Min, &ClusteringParameterHelper::VarDoppler_Max}) {
    // Each limit is set negative on its own copy, so only that limit makes the helper invalid.
    ClusteringParameterHelper copy = helper;
    copy.*limit = -0.5f;
    EXPECT_FALSE(copy.IsValid());
  }

  LogCapture log;
  const auto negative = Set({Tagged(kSectionA, "__semantic_cluster", kSlow, {P("MaxNumClusters", Int32s({-1}))})});
  // A count of -1 cannot become unsigned. SetParameters throws FlowConfigurationError and logs the
  // range error.
  EXPECT_EQ(ErrorText([&] { helper.SetParameters(negative); }), "bad numeric conversion: negative overflow (value -1)");
  EXPECT_THROW(helper.SetParameters(negative), FlowConfigurationError);
  EXPECT_TRUE(log.Contains(
      "Parameter with value -1 is out of range for target type: bad numeric conversion: negative overflow"))
      << log.Text();
  // The refused value is not stored, so MaxNumClusters keeps 20.
  EXPECT_EQ(helper.MaxNumClusters, 20u);
}

TEST(Parameter2DHelpers, NoiseMapControlKeys) {
  const std::vector<SectionRef> refs{{0, kSectionA}, {0, kSectionB}};
  // Wanting fast fixes the helper on B, so A's timeout of 99 is never read.
  NoiseMapControllerHelper helper(refs, kFast);
  // EnableSectionizedCtrl defaults to true and stays so until a set turns it off.
  EXPECT_TRUE(helper.EnableSectionizedCtrl);
  EXPECT_FALSE(helper.IsValid());
  helper.SetParameters(Set({Tagged(kSectionA, "__semantic_nmapCtrl", kSlow, {P("NMapCtrlTimeout", Int32s({99}))}),
                            Tagged(kSectionB, "__semantic_nmapCtrl", kFast,
                                   {P("EnableDetectorNMapCtrl", Bools({1})), P("EnableSectionizedCtrl", Bools({0})),
                                    P("NMapCtrlTimeout", Int32s({40})), P("MaxRangeIntervals", Int32s({3})),
                                    P("RangeSectorFreeze", Floats({1.25f}))})}));
  EXPECT_TRUE(helper.IsValid());
  EXPECT_TRUE(helper.EnableDetectorNMapCtrl);
  EXPECT_FALSE(helper.EnableSectionizedCtrl);
  EXPECT_EQ(helper.NMapCtrlTimeout, 40);
  EXPECT_EQ(helper.MaxRangeIntervals, 3);
  EXPECT_EQ(helper.RangeSectorFreeze, 1.25f);
}

TEST(Parameter2DHelpers, FrameRateDecimationKeysAndValidity) {
  const std::vector<SectionRef> refs{{0, kSectionA}};
  FPSDecimHelper helper(refs, 0);
  helper.SetParameters(Set(
      {Tagged(kSectionA, "__semantic_fpsdecim", kSlow,
              {P("UseFrameCtrAtOutputRate", Bools({1})), P("WindowType", Int32s({2})), P("FPSDecimFactor", Int32s({4})),
               P("HannboxPercent", Floats({0.25f})), P("GausswinAlphaFactor", Floats({2.5f}))})}));
  // The first set leaves NumFramesToDecimate at 0, and that alone keeps the helper invalid.
  EXPECT_FALSE(helper.IsValid());  // NumFramesToDecimate still 0
  // The second set carries only NumFramesToDecimate. The keys of the first set are kept and the
  // helper becomes valid.
  helper.SetParameters(Set({Tagged(kSectionA, "__semantic_fpsdecim", kSlow, {P("NumFramesToDecimate", Int32s({8}))})}));
  EXPECT_TRUE(helper.IsValid());
  EXPECT_TRUE(helper.UseFrameCtrAtOutputRate);
  EXPECT_EQ(helper.WindowType, 2);
  EXPECT_EQ(helper.FPSDecimFactor, 4);
  EXPECT_EQ(helper.NumFramesToDecimate, 8);
  EXPECT_EQ(helper.HannboxPercent, 0.25f);
  EXPECT_EQ(helper.GausswinAlphaFactor, 2.5f);
}

}  // namespace

/*
 * Checks how ClusteringParameterHelper::BuildRangeDopplerConfig turns a map index, a RangeInfo and
 * RangeDopplerSettings into a RangeDopplerConfig. The range geometry is copied from the RangeInfo,
 * and the timing, carrier and FFT fields are derived from the settings. The variance limits come
 * from the helper's own fields. The helper is built over an empty section span, so only the fields
 * each test sets take part.
 */
#include <gtest/gtest.h>

#include <span>

#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

using namespace Quillon::Corvane;

namespace {

// FPS 1000 and FPSDecim 4 are fixed, so the Doppler sample rate is 1000 / 4 = 250 in every case;
// only the carrier code, frame count and FFT size vary.
RangeDopplerSettings Settings(int32_t carrierCode, uint32_t framesInPd, uint32_t fftSize) {
  RangeDopplerSettings s;
  s.FPS = 1000.0f;
  s.PulseWidth = 4e-9f;
  s.CarrierCode = carrierCode;
  s.CustomFrequency = 6.5e9f;
  s.NumFramesInPD = framesInPd;
  s.FPSDecim = 4;
  s.FFTSize = fftSize;
  return s;
}

}  // namespace

TEST(RangeDopplerConfigBuilder, fills_the_geometry_from_range_info_settings_and_limits) {
  ClusteringParameterHelper helper(std::span<const SectionRef>{}, 0);
  helper.VarRange_Min = 0.1f;
  helper.VarRange_Max = 0.9f;
  helper.VarDoppler_Min = 0.2f;
  helper.VarDoppler_Max = 2.5f;
  RangeInfo info;
  info.NumberOfBins = 300;
  info.RangeOffset = 0.75f;
  info.BinLength = 0.05f;
  info.DecimationFactor = 2;

  const RangeDopplerConfig config = helper.BuildRangeDopplerConfig(1, info, Settings(3, 33, 64));
  EXPECT_EQ(config.mapIndex, 1);
  EXPECT_EQ(config.rangeOffset, 0.75f);
  EXPECT_EQ(config.binLength, 0.05f);
  EXPECT_EQ(config.carrierFrequency, 7.29e9f);
  EXPECT_FLOAT_EQ(config.dopplerSampleRate, 250.0f);
  // 33 frames give 33 - 1 = 32 sample intervals at 250 per second.
  EXPECT_FLOAT_EQ(config.integrationTime, 32.0f / 250.0f);
  EXPECT_EQ(config.pulseWidth, 4e-9f);
  EXPECT_EQ(config.dopplerFftSize, 64u);
  EXPECT_EQ(config.dopplerFftLog2, 6);
  EXPECT_EQ(config.rangeBinCount, 300);
  EXPECT_EQ(config.frameSequence, 0);
  EXPECT_EQ(config.decimationFactor, 2);
  EXPECT_EQ(config.rangeVarianceMin, 0.1f);
  EXPECT_EQ(config.rangeVarianceMax, 0.9f);
  EXPECT_EQ(config.dopplerVarianceMin, 0.2f);
  EXPECT_EQ(config.dopplerVarianceMax, 2.5f);
  // The expected value works out to 1.2.
  EXPECT_FLOAT_EQ(config.GetRangeResolution(), 2.0f * 3e8f * 4e-9f * 0.5f);
}

TEST(RangeDopplerConfigBuilder, carrier_codes_fft_sizes_and_the_unsigned_frame_count) {
  ClusteringParameterHelper helper(std::span<const SectionRef>{}, 0);
  const RangeInfo info;
  struct Case {
    int32_t code;
    float carrier;
  } carriers[] = {{3, 7.29e9f}, {4, 8.748e9f}, {10, 6.5e9f}, {7, 0.0f}};
  for (const Case& c : carriers) {
    EXPECT_EQ(helper.BuildRangeDopplerConfig(0, info, Settings(c.code, 16, 32)).carrierFrequency, c.carrier) << c.code;
  }
  struct FftCase {
    uint32_t size;
    int32_t log2;
  } ffts[] = {{1, 0}, {100, 6}, {128, 7}, {4096, 12}, {0, 0}};
  for (const FftCase& c : ffts) {
    EXPECT_EQ(helper.BuildRangeDopplerConfig(0, info, Settings(3, 16, c.size)).dopplerFftLog2, c.log2) << c.size;
  }
  // No frames: the count less one wraps before the division.
  EXPECT_FLOAT_EQ(helper.BuildRangeDopplerConfig(0, info, Settings(3, 0, 64)).integrationTime, 4294967295.0f / 250.0f);
  const RangeDopplerConfig unset = helper.BuildRangeDopplerConfig(0, info, Settings(3, 16, 64));
  EXPECT_EQ(unset.rangeVarianceMin, -1.0f);  // the helper's limits as they are, unset included
  EXPECT_EQ(unset.decimationFactor, 1);
}

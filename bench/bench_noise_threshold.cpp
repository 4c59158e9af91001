// The detection step behind the range-Doppler maps: per map update, B power rows of N Doppler bins
// pass "noisemap" (the noise map updated every U-th map) and "thresholdAndCluster2D" (each row
// tested against the noise map; the map's detections clustered with the last row, one cluster
// frame built), as the flow calls them: one call of each node per range bin.
// For B in {64, 188}, N in {64, 256}, U in {1, 8}: ms per map update (p50, p99 over the timed
// maps) and heap allocations per map update after the first maps (operator new counted).
//
//   build/bench/bench_noise_threshold [--json]   (python3 bench/bench_noise_threshold.py adds numpy)
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../tests/kit/AllocationCounter.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/NoiseMap2D/NoiseMapNode.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/Thresholding2D/CombinedThresholdingClustering2DNode.hpp"
#include "bench/BenchSupport.hpp"

// Counts every allocation of the process.
std::atomic<uint64_t>& allocations = Quillon::Corvane::TestKit::allocationCount;

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;
using Bench::Clock;

constexpr float kFps = 64.0f;
// Length of one range bin in the range info that the rows of scene 0 carry.
constexpr float kBinLength = 0.075f;
// The records hold kScenes * B rows, and map m reads scene m % 4, so successive timed maps see
// different power.
constexpr uint32_t kScenes = 4;  // distinct maps, fed in turn

// The keys of both nodes; every section is read by both (each takes the keys it knows).
std::vector<uint8_t> ParameterSet(uint32_t fftSize, int32_t updateFrequency) {
  // A single builder holds every parameter, and each section's offsets are collected before the
  // sections and the set are created, because FlatBuffers needs children finished before their
  // parent.
  fb::FlatBufferBuilder b;
  // The one-element shape used by every scalar value.
  const uint16_t one = 1;
  // Each helper passes the shape and then puts its value vector in the slot of its type, with the
  // slots before it set to 0. Bool takes the first slot, UInt32 the second, Int32 the third and
  // Float the fourth.
  auto i32 = [&](const char* key, int32_t v) {
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, b.CreateVector(&v, 1)));
  };
  auto u32 = [&](const char* key, uint32_t v) {
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&v, 1)));
  };
  // The vector is taken by value, and its length becomes the shape, so {13.0f, 13.0f} gives shape
  // {2}. A length above 65535 would not fit the uint16_t.
  auto f32 = [&](const char* key, std::vector<float> v) {
    const auto n = static_cast<uint16_t>(v.size());
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(v)));
  };
  auto flag = [&](const char* key, bool v) {
    // A bool is stored as one byte, 0 or 1.
    const uint8_t byte = v;
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(&one, 1), b.CreateVector(&byte, 1)));
  };
  // N is used as both NumFramesInPD and FFTSize.
  const auto n = static_cast<int32_t>(fftSize);
  std::vector<fb::Offset<ser::Parameter>> chip{f32("FPS", {kFps}), f32("PulseWidth", {1.0f})};
  // Both nodes read the shared "rd" section, as the SectionRefs in Run show.
  std::vector<fb::Offset<ser::Parameter>> rd{u32("__semantic_rd", 0xE9F6F7E1),
                                             u32("__semantic_thresholding", 0xE9F6F7E1),
                                             u32("__semantic_cluster", 0xE9F6F7E1),
                                             i32("FPSDecim", 1),
                                             i32("NumFramesInPD", n),
                                             i32("FramesBetweenUpdates", 1),
                                             i32("FramesBeforeStart", 0),
                                             i32("FFTSize", n),
                                             flag("EnableDebug", false),
                                             f32("ThSNR_dB", {13.0f, 13.0f}),
                                             f32("RangeVec", {0.0f, 100.0f}),
                                             i32("MaxNumClusters", 32)};
  // The benchmark's U is set here; the remaining noise-map limits and IIR weights are fixed across
  // all configurations.
  std::vector<fb::Offset<ser::Parameter>> noise{i32("UpdateFrequency", updateFrequency),
                                                f32("MaxAbsNoiseFloorVal_dB", {0.0f}),
                                                f32("MaxRelNoiseFloorVal_dB", {3.0f}),
                                                f32("MinRelNoiseFloorVal_dB", {-3.0f}),
                                                f32("MaxRelNoiseMapVal_dB", {10.0f}),
                                                f32("MinRelNoiseMapVal_dB", {-3.0f}),
                                                f32("NoiseMap_SatRatioLim_Up_dB", {3.0f}),
                                                f32("NoiseMap_SatRatioLim_Down_dB", {-3.0f}),
                                                f32("NoiseFloor_SatRatioLim_Up_dB", {3.0f}),
                                                f32("NoiseFloor_SatRatioLim_Down_dB", {-3.0f}),
                                                i32("IIR_NoiseMapSteadyStateCnt", 4),
                                                f32("IIR_NoiseMapWeight", {0.1f}),
                                                f32("IIR_NoiseMapWeight0", {0.5f}),
                                                i32("IIR_NoiseFloorSteadyStateCnt", 4),
                                                f32("IIR_NoiseFloorWeight", {0.2f}),
                                                f32("IIR_NoiseFloorWeight0", {0.6f}),
                                                f32("NoiseFloorDopplerPerc", {10.0f, 90.0f}),
                                                f32("NoiseFloorRange", {0.0f, 100.0f}),
                                                f32("DopplerVec_Hz", {-32.0f, -2.0f, 2.0f, 31.0f})};
  // Thresholding and clustering are both enabled, so each map yields a cluster frame. EPSDoppler
  // tracks N through kFps.
  std::vector<fb::Offset<ser::Parameter>> detect{flag("EnableThresholding", true),
                                                 i32("MemoryModel", 2),
                                                 f32("DopplerMinMax", {-32.0f, -2.0f, 2.0f, 31.0f}),
                                                 i32("MaxNumDetsPerRangeBin", 8),
                                                 i32("MaxNumDetections", 400),
                                                 i32("NumPts", 2),
                                                 flag("EnableClustering", true),
                                                 f32("EPSRange", {0.15f}),
                                                 f32("EPSDoppler", {2.0f * kFps / static_cast<float>(fftSize)}),
                                                 f32("Pfa_max", {1e-3f}),
                                                 i32("PFA_method", 1),
                                                 f32("MaxRegion_RangeDiff", {0.3f}),
                                                 f32("MaxRegion_DopplerDiff", {4.0f})};
  // Sections and parameters are keyed by the Fnv1a32 of their name, and CreateVectorOfSortedTables
  // orders them by that key, as FlatBuffers lookup by key requires.
  std::vector<fb::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("ChipTarn"), b.CreateVectorOfSortedTables(&chip)),
      ser::CreateParameterSection(b, ser::Fnv1a32("rd"), b.CreateVectorOfSortedTables(&rd)),
      ser::CreateParameterSection(b, ser::Fnv1a32("noise"), b.CreateVectorOfSortedTables(&noise)),
      ser::CreateParameterSection(b, ser::Fnv1a32("detect"), b.CreateVectorOfSortedTables(&detect))};
  // The buffer is finished size-prefixed, the same way the frames are.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  // The bytes are copied out because the builder that owns them is destroyed on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Power in FFT order: exponential background of mean 1 and a few 3 x 3 blocks of 1e3 (targets).
std::vector<float> Scene(uint32_t bins, uint32_t fftSize, uint32_t seed) {
  // A fixed seed makes each scene reproducible, and seeds 1 to 4 give the four distinct maps.
  std::mt19937 rng(seed);
  std::exponential_distribution<float> background(1.0f);
  std::vector<float> power(size_t{bins} * fftSize);
  for (float& p : power) p = background(rng);
  // Six targets are placed per scene.
  for (uint32_t t = 0; t < 6; ++t) {
    // r falls between 2 and B - 3, so the 3 x 3 block from r - 1 to r + 1 stays inside the rows.
    // With t = 1, seed = 1 and B = 64: 2 + (37 + 11) % 60 = 50. This needs B > 4.
    const uint32_t r = 2 + (t * 37 + seed * 11) % (bins - 4);
    // Even t lands in the first half of the FFT order and odd t is shifted by N / 2. With t = 1,
    // seed = 1 and N = 64: 4 + (13 + 5) % 24 + 32 = 54, so the block covers bins 53 to 55. This
    // needs N / 2 > 8.
    const uint32_t d = 4 + (t * 13 + seed * 5) % (fftSize / 2 - 8) + (t % 2 ? fftSize / 2 : 0);
    for (uint32_t dr = 0; dr < 3; ++dr)
      for (uint32_t dd = 0; dd < 3; ++dd) power[size_t{r + dr - 1} * fftSize + d + dd - 1] = 1e3f;
  }
  return power;
}

// One range-Doppler row frame (range bin, power row), with the range information when asked.
void WriteRow(FrameRecord& record, uint32_t sequence, int32_t bin, std::span<const float> row, const RangeInfo* info) {
  using namespace RadarSemantics;
  // The record's builder is cleared and reused, so rewriting a slot does not discard its memory.
  fb::FlatBufferBuilder& b = ser::ClearFrameRecord(record);
  // A null info gives offset 0, meaning the frame carries no state changes; only the rows of scene
  // 0 pass one.
  const fb::Offset<fb::Vector<uint8_t>> changes = info ? WriteRangeInfo(b, *info) : 0;
  const uint16_t one = 1;
  // The power is written as a 1 x N matrix.
  const std::array<uint16_t, 2> shape{1, static_cast<uint16_t>(row.size())};
  std::vector<fb::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(
          b, kArrayRangeBin,
          ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, b.CreateVector(&bin, 1))),
      ser::CreateSignalArray(b, kArrayRdPower,
                             ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape.data(), 2), 0, 0,
                                                     0, b.CreateVector(row.data(), row.size())))};
  // Arrays are sorted by their key, just as the parameter tables are.
  auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kSignalRangeDoppler, arrayVector)};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, sequence, 0, changes, b.CreateVector(signals)));
  // The record is marked written only after FinishSizePrefixed, once the frame is complete.
  record.MarkWritten();
}

// One output row, holding the configuration and its measured p50, p99, allocations and clusters
// per map update.
struct Result {
  uint32_t bins, fftSize;
  int32_t updateFrequency;
  double p50Ms, p99Ms, allocationsPerUpdate, clustersPerUpdate;
};

// All rows are built before timing starts, so each timed map costs only B calls of each node's
// Process.
Result Run(uint32_t bins, uint32_t fftSize, int32_t updateFrequency, uint32_t maps) {
  const auto set = ParameterSet(fftSize, updateFrequency);
  NoiseMapNode noise(1);
  CombinedThresholdingClustering2DNode detect(2);
  // Each node is given the shared "rd" section plus its own section from the same set.
  noise.SetParameters(FlowContext{}, set, std::vector<SectionRef>{{0, ser::Fnv1a32("rd")}, {0, ser::Fnv1a32("noise")}});
  detect.SetParameters(FlowContext{}, set,
                       std::vector<SectionRef>{{0, ser::Fnv1a32("rd")}, {0, ser::Fnv1a32("detect")}});

  // Slots: the rows of every scene, then the noise map's and the detection node's own.
  const RangeInfo info{true, bins, 0.0f, kBinLength, 1};
  // Scene s, row r sits in slot s * B + r, followed by the two output slots. For B = 64, rows fill
  // slots 0 to 255, noise writes to 256 and detect to 257.
  std::vector<FrameRecord> records(size_t{kScenes} * bins + 2);
  const uint32_t noiseSlot = kScenes * bins, detectSlot = noiseSlot + 1;
  // Rows are written once here, never inside the timed loop.
  for (uint32_t s = 0; s < kScenes; ++s) {
    const std::vector<float> power = Scene(bins, fftSize, s + 1);
    for (uint32_t r = 0; r < bins; ++r)
      WriteRow(records[s * bins + r], s * bins + r, static_cast<int32_t>(r),
               std::span<const float>(power).subspan(size_t{r} * fftSize, fftSize), s == 0 ? &info : nullptr);
  }

  std::vector<double> ms;
  ms.reserve(maps);
  uint64_t countedAllocations = 0;
  double clusters = 0;
  // Warm-up maps are run but neither timed nor counted: 10 maps for U = 1 and 66 for U = 8, so
  // several noise-map updates happen first.
  const uint32_t warmUp = 8 * static_cast<uint32_t>(updateFrequency) + 2;
  for (uint32_t m = 0; m < warmUp + maps; ++m) {
    const uint32_t scene = m % kScenes;
    // The allocation counter is read before and after the whole map, so the delta covers every row
    // of both nodes.
    const uint64_t before = allocations.load();
    const auto start = Clock::now();
    for (uint32_t r = 0; r < bins; ++r) {
      const uint32_t rowSlot = scene * bins + r;
      // Noise reads only the row, while detect reads the row and then the noise slot that noise
      // has just written.
      const uint32_t noiseInputs[] = {rowSlot};
      const uint32_t detectInputs[] = {rowSlot, noiseSlot};
      // When noise does not return Continue, detect is skipped for that row.
      if (noise.Process(records, noiseInputs, noiseSlot) != ProcessResult::Continue) continue;
      detect.Process(records, detectInputs, detectSlot);
    }
    const double elapsed = Bench::Seconds(start) * 1e3;
    // The time is taken before this check, so warm-up maps follow the same path as timed ones.
    if (m < warmUp) continue;
    countedAllocations += allocations.load() - before;
    ms.push_back(elapsed);
    // After a map's last row, the detect slot holds the map's cluster frame. The first dimension
    // of its Float array is summed as the cluster count, and an empty shape counts as 0.
    const auto rows =
        ser::GetSignalHelper<ser::VariantType::Float>(records[detectSlot].GetSignalFrame(), 0xBFC1474D, 0x5FE47036);
    clusters += rows.shape.empty() ? 0 : rows.shape[0];
  }
  // The times are sorted so the percentiles can be read by index.
  std::sort(ms.begin(), ms.end());
  // The index is floor(q * size), clamped to size - 1. With 400 timed maps, p50 reads index 200
  // and p99 reads index 396.
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  // Allocation and cluster totals are divided by the timed maps only.
  return {bins,           fftSize, updateFrequency, at(0.5), at(0.99), static_cast<double>(countedAllocations) / maps,
          clusters / maps};
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is checked; anything other than "--json" prints text.
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  std::vector<Result> results;
  // Eight configurations are run, each with 400 timed maps.
  for (uint32_t bins : {64u, 188u})
    for (uint32_t fftSize : {64u, 256u})
      for (int32_t u : {1, 8}) results.push_back(Run(bins, fftSize, u, 400));
  // In JSON mode, results are printed as one array, with ", " before every element except the
  // first.
  if (json) std::printf("[");
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    if (json)
      std::printf(
          "%s{\"B\": %u, \"N\": %u, \"U\": %d, \"p50_ms\": %.5f, \"p99_ms\": %.5f, "
          "\"allocations_per_update\": %.3f, \"clusters_per_update\": %.2f}",
          i ? ", " : "", r.bins, r.fftSize, r.updateFrequency, r.p50Ms, r.p99Ms, r.allocationsPerUpdate,
          r.clustersPerUpdate);
    else
      std::printf(
          "B %3u N %3u U %d: %.4f ms p50, %.4f ms p99 per map update, %.2f allocations per update, "
          "%.1f clusters\n",
          r.bins, r.fftSize, r.updateFrequency, r.p50Ms, r.p99Ms, r.allocationsPerUpdate, r.clustersPerUpdate);
  }
  if (json) std::printf("]\n");
  return 0;
}

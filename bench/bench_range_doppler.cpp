// One range-Doppler map of 256 range bins x 64 chirps (Hann window, FFT, power, fft-shift):
//   kernel  the range-Doppler nodes' row steps over the 256 rows (CMSIS FFT)
//   fftwf   the same steps around one fftwf_plan_many_dft of 256 x 64 (FFTW_MEASURE)
//   node    "frameStorageBuffer" -> "rangeDoppler_64" with OutputRangeDoppler2D: one input frame of
//           256 bins, 256 passes of the range-Doppler node and the closing call, frames built
//   node_chip  the same with every input frame carrying a tarnSource's state changes (the range and
//           the chip section, as its frames every StateChangeInterval), which the nodes hold against
//           their [ChipTarn]: the frame path's worst case for that check
// Median ns per map, the heap allocations per map after the first (operator new counted), and the
// maximum difference of kernel and node maps against the FFTW map relative to its peak.
//
//   build/bench/bench_range_doppler [--json]   (python3 bench/bench_range_doppler.py adds numpy)
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

#include "../tests/kit/AllocationCounter.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FrameStorageBuffer/FrameStorageBufferNode.hpp"
#include "Nodes/RadarSupport/Windows.hpp"
#include "Nodes/RangeDoppler/RangeDopplerKernel.hpp"
#include "Nodes/RangeDoppler/RangeDopplerNode.hpp"
#include "bench/BenchSupport.hpp"

// Counts every allocation of the process.
std::atomic<uint64_t>& allocations = Quillon::Corvane::TestKit::allocationCount;

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using Bench::Clock;
using Bench::Keep;

// These two sizes fix every map at 256 x 64 = 16384 floats and set the FFT length that the kernel,
// the FFTW plan and the range-Doppler node all use.
constexpr uint32_t kBins = 256;
constexpr uint32_t kChirps = 64;

template <class F>
double MedianNs(F&& call, int repeats = 101) {
  std::vector<double> ns(repeats);
  for (double& t : ns) {
    const auto start = Clock::now();
    call();
    t = Bench::Seconds(start) * 1e9;
  }
  std::nth_element(ns.begin(), ns.begin() + repeats / 2, ns.end());
  return ns[repeats / 2];
}

// Takes the largest absolute difference over the reference's length and divides it by the largest
// reference magnitude. Example: a peak of 4.0 and a worst difference of 0.0002 give 5e-5. `got`
// must hold at least as many values as `reference`.
double MaxRelativeDifference(std::span<const float> got, std::span<const float> reference) {
  double peak = 0, worst = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    peak = std::max(peak, std::fabs(double(reference[i])));
    worst = std::max(worst, std::fabs(double(got[i]) - reference[i]));
  }
  return worst / peak;
}

// Builds a size-prefixed flatbuffer parameter set with a ChipTarn section and an rd section. Each
// parameter is a one-element VariantArray of shape {1}. The four lambdas differ only in which
// argument slot of CreateVariantArray takes the data vector: after the shape, the slots go bool,
// uint32, int32, float, and 0 fills each unused slot.
std::vector<uint8_t> ParameterSet() {
  flatbuffers::FlatBufferBuilder b;
  const uint16_t one = 1;
  auto scalarI = [&](const char* key, int32_t v) {
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, b.CreateVector(&v, 1)));
  };
  auto scalarU = [&](const char* key, uint32_t v) {
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&v, 1)));
  };
  auto scalarF = [&](const char* key, float v) {
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0, b.CreateVector(&v, 1)));
  };
  auto scalarB = [&](const char* key, bool v) {
    // A Bool array takes a vector of uint8, so the flag is widened to one byte.
    const uint8_t byte = v;
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(&one, 1), b.CreateVector(&byte, 1)));
  };
  std::vector<flatbuffers::Offset<ser::Parameter>> chip{scalarF("FPS", 64.0f), scalarF("PulseWidth", 1.0f)};
  // NumFramesInPD and FFTSize are both kChirps, so the node's FFT length matches the 64-point
  // kernel and FFTW transforms it is compared with.
  std::vector<flatbuffers::Offset<ser::Parameter>> rd{scalarU("__semantic_rd", 0xE9F6F7E1),
                                                      scalarI("FPSDecim", 1),
                                                      scalarI("NumFramesInPD", kChirps),
                                                      scalarI("FramesBetweenUpdates", 1),
                                                      scalarI("FramesBeforeStart", 0),
                                                      scalarI("FFTSize", kChirps),
                                                      scalarI("FFTwinType", 1),
                                                      scalarB("OutputRangeDoppler2D", true)};
  // CreateVectorOfSortedTables orders the sections and parameters by their key field, which
  // flatbuffers' lookup by key relies on.
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("ChipTarn"), b.CreateVectorOfSortedTables(&chip)),
      ser::CreateParameterSection(b, ser::Fnv1a32("rd"), b.CreateVectorOfSortedTables(&rd))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  // The finished bytes are copied out because the builder owns its buffer and frees it when `b`
  // goes out of scope.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A tarnSource's state changes: the range section and the chip section (stored id), FPS and carrier
// code as the chain's [ChipTarn] says, so that every key is compared and none named.
std::vector<uint8_t> ChipStateChanges() {
  flatbuffers::FlatBufferBuilder b;
  // `pair` is the shape {2} of the two-element DACRange array.
  const uint16_t one = 1, pair = 2;
  // The data slot is chosen from the argument's type at compile time. kBins is a uint32_t, so
  // NumberOfBins goes to the UInt32 slot. Any type other than float or uint32_t, here int32_t,
  // goes to the Int32 slot.
  const auto scalar = [&](const char* key, auto v) {
    using T = decltype(v);
    const auto data = b.CreateVector(&v, 1);
    const auto shape = b.CreateVector(&one, 1);
    if constexpr (std::is_same_v<T, float>)
      return ser::CreateParameter(b, ser::Fnv1a32(key),
                                  ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data));
    else if constexpr (std::is_same_v<T, uint32_t>)
      return ser::CreateParameter(b, ser::Fnv1a32(key),
                                  ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, data));
    else
      return ser::CreateParameter(b, ser::Fnv1a32(key),
                                  ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data));
  };
  const std::array<int32_t, 2> dac{100, 1900};
  std::vector<flatbuffers::Offset<ser::Parameter>> range{scalar("NumberOfBins", kBins), scalar("RangeOffset", 0.3f),
                                                         scalar("BinLength", 0.075f)};
  std::vector<flatbuffers::Offset<ser::Parameter>> chip{
      scalar("SampleID", uint32_t{7}),
      scalar("CenterFreq", int32_t{3}),
      scalar("TXPower", int32_t{1}),
      scalar("PRFDivisor", int32_t{16}),
      scalar("FPS", 64.0f),
      scalar("Iterations", int32_t{8}),
      scalar("PulsesPerStep", int32_t{10}),
      scalar("DownConversion", int32_t{1}),
      scalar("BytesPerCounter", int32_t{6}),
      ser::CreateParameter(b, ser::Fnv1a32("DACRange"),
                           ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&pair, 1), 0, 0,
                                                   b.CreateVector(dac.data(), dac.size())))};
  // These two section ids are passed as fixed numbers, not computed with Fnv1a32 from a name as
  // the rd and ChipTarn sections are.
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, 0x5287C15Au, b.CreateVectorOfSortedTables(&range)),
      ser::CreateParameterSection(b, 0x1CA267B3u, b.CreateVectorOfSortedTables(&chip))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is checked; anything after it is ignored.
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;

  // The slow-time data: [bins][chirps] complex, I and Q apart, as a stored ring delivers them.
  std::mt19937 rng(21);
  // With a fixed seed of 21, every run maps the same samples, so the error figures can be compared
  // across runs.
  std::normal_distribution<float> normal;
  std::vector<float> sampleI(kBins * kChirps), sampleQ(kBins * kChirps);
  for (size_t i = 0; i < sampleI.size(); ++i) {
    sampleI[i] = normal(rng);
    sampleQ[i] = normal(rng);
  }
  std::vector<float> window(kChirps);
  HanningWindow(window);
  // The window is scaled by the reciprocal of WindowSum's result. Both the kernel and FFTW use
  // this same scaled window, so the comparison between them does not depend on the scale.
  const float gain = 1.0f / WindowSum(window);
  for (float& w : window) w *= gain;

  // --- kernel ---
  std::vector<float> spectrum(2 * kChirps), kernelMap(kBins * kChirps);
  auto kernel = [&] {
    for (uint32_t b = 0; b < kBins; ++b) {
      RangeDopplerKernel::WindowInterleave({&sampleI[b * kChirps], kChirps}, {&sampleQ[b * kChirps], kChirps}, window,
                                           spectrum.data());
      RangeDopplerKernel::ForwardFft<kChirps>(kChirps, spectrum.data());
      RangeDopplerKernel::MagSquaredInPlace(spectrum.data(), kChirps);
      RangeDopplerKernel::FftShiftRow(spectrum.data(), kChirps, &kernelMap[b * kChirps]);
    }
    Keep(kernelMap[0]);
  };

  // --- FFTW: one plan over all rows ---
  auto* work = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kBins * kChirps));
  const int n = kChirps;
  // A single plan covers all 256 rows: each transform has stride 1 and starts kChirps values after
  // the previous one. FFTW_MEASURE overwrites the array while it plans, which is why `work` is
  // filled only inside the lambda, after planning.
  fftwf_plan plan = fftwf_plan_many_dft(1, &n, kBins, work, nullptr, 1, kChirps, work, nullptr, 1, kChirps,
                                        FFTW_FORWARD, FFTW_MEASURE);
  std::vector<float> fftwMap(kBins * kChirps);
  auto fftw = [&] {
    for (uint32_t b = 0; b < kBins; ++b)
      for (uint32_t k = 0; k < kChirps; ++k) {
        work[b * kChirps + k][0] = sampleI[b * kChirps + k] * window[k];
        work[b * kChirps + k][1] = sampleQ[b * kChirps + k] * window[k];
      }
    fftwf_execute(plan);
    for (uint32_t b = 0; b < kBins; ++b)
      for (uint32_t k = 0; k < kChirps; ++k) {
        // The read index rotates by half a row. Output k = 0 reads bin 32 and output k = 32 reads
        // bin 0, which puts the zero-frequency bin at the middle of the row.
        const float* x = work[b * kChirps + (k + kChirps / 2) % kChirps];
        fftwMap[b * kChirps + k] = x[0] * x[0] + x[1] * x[1];
      }
    Keep(fftwMap[0]);
  };

  // --- node path ---
  std::vector<FrameRecord> records(3);  // 1: input frame, 2: buffer's bin frame, 0: the range-Doppler output
  const std::vector<SectionRef> sections{{0, ser::Fnv1a32("rd")}};
  FrameStorageBufferNode buffer(1);
  RangeDopplerNode<kChirps> rangeDoppler(2);
  const auto set = ParameterSet();
  buffer.SetParameters(FlowContext{}, set, sections);
  rangeDoppler.SetParameters(FlowContext{}, set, sections);
  const std::vector<uint32_t> bufferInputs{1}, rdInputs{2};
  std::vector<std::vector<uint8_t>> inputFrames;
  for (uint32_t f = 0; f < kChirps; ++f) {
    std::vector<float> iq(2 * kBins);
    for (uint32_t b = 0; b < kBins; ++b) {
      iq[b] = sampleI[b * kChirps + f];
      iq[kBins + b] = sampleQ[b * kChirps + f];
    }
    inputFrames.push_back(Bench::TarnFloatFrame(f, f, 2, kBins, iq));
  }
  uint32_t next = 0;
  std::vector<float> nodeMap;
  // Feeds one frame, then calls the buffer until it returns something other than Continue. Each
  // Continue lets the range-Doppler node run once on the buffer's output.
  auto nodeMapPass = [&] {
    // The modulo cycles through frames 0..63, so once the ring is full the same data keeps
    // repeating.
    records[1].Assign(inputFrames[next++ % kChirps]);
    for (;;) {
      const ProcessResult r = buffer.Process(records, bufferInputs, 2);
      if (r != ProcessResult::Continue) break;
      rangeDoppler.Process(records, rdInputs, 0);
    }
  };
  // Fill the ring: the 64th frame emits the first map, from frames 0..63 as the kernel sees them.
  for (uint32_t f = 0; f < kChirps; ++f) nodeMapPass();

  // --- node path, every input frame with a tarnSource's state changes ---
  std::vector<FrameRecord> chipRecords(3);
  FrameStorageBufferNode chipBuffer(1);
  RangeDopplerNode<kChirps> chipRangeDoppler(2);
  chipBuffer.SetParameters(FlowContext{}, set, sections);
  chipRangeDoppler.SetParameters(FlowContext{}, set, sections);
  // The state changes are built once and attached to every frame. The chip path's timing therefore
  // includes the nodes' check of them but not the building.
  const std::vector<uint8_t> changes = ChipStateChanges();
  std::vector<std::vector<uint8_t>> chipFrames;
  for (uint32_t f = 0; f < kChirps; ++f) {
    std::vector<float> iq(2 * kBins);
    for (uint32_t b = 0; b < kBins; ++b) {
      iq[b] = sampleI[b * kChirps + f];
      iq[kBins + b] = sampleQ[b * kChirps + f];
    }
    chipFrames.push_back(Bench::TarnFloatFrame(f, f, 2, kBins, iq, changes));
  }
  uint32_t nextChip = 0;
  auto chipMapPass = [&] {
    chipRecords[1].Assign(chipFrames[nextChip++ % kChirps]);
    for (;;) {
      const ProcessResult r = chipBuffer.Process(chipRecords, bufferInputs, 2);
      if (r != ProcessResult::Continue) break;
      chipRangeDoppler.Process(chipRecords, rdInputs, 0);
    }
  };
  // Fills the chip path's ring the same way as the plain path's.
  for (uint32_t f = 0; f < kChirps; ++f) chipMapPass();
  {
    // Only the plain path's output, records[0], is read for the error figure; the chip path's map
    // is not compared with anything.
    const auto view =
        ser::GetSignalHelper<ser::VariantType::Float>(records[0].GetSignalFrame(), 0xC48F65B2, 0x1AD20433);
    nodeMap.assign(view.data.begin(), view.data.end());
  }

  // Each of kernel and fftw runs once before the error figures are taken, so both maps come from
  // the same samples as the node map.
  kernel();
  fftw();
  const double kernelError = MaxRelativeDifference(kernelMap, fftwMap);
  const double nodeError = MaxRelativeDifference(nodeMap, fftwMap);

  const double kernelNs = MedianNs(kernel);
  const double fftwNs = MedianNs(fftw);
  // Each timed call feeds one input frame into an already full ring.
  const double nodeNs = MedianNs(nodeMapPass);
  const double nodeChipNs = MedianNs(chipMapPass);
  const int passes = 100;
  // The count is taken after the timed passes, so first-use allocations have already happened.
  // Only the plain node path is counted. The counter covers the whole process, but only
  // nodeMapPass runs between the two loads.
  const uint64_t before = allocations.load();
  for (int i = 0; i < passes; ++i) nodeMapPass();
  const double allocationsPerMap = double(allocations.load() - before) / passes;

  // Both branches print the same figures. The text form divides nanoseconds by 1e3 to print
  // microseconds and adds each path's ratio to FFTW.
  if (json)
    std::printf(
        "{\"kernel_ns\": %.1f, \"fftwf_ns\": %.1f, \"node_ns\": %.1f, \"node_chip_ns\": %.1f, "
        "\"node_allocations_per_map\": %.2f, \"kernel_error\": %.3e, \"node_error\": %.3e}\n",
        kernelNs, fftwNs, nodeNs, nodeChipNs, allocationsPerMap, kernelError, nodeError);
  else
    std::printf(
        "map 256 x 64: kernel %.1f us, fftwf %.1f us (kernel/fftwf %.2f), node path %.1f us (node/fftwf %.2f), with "
        "state changes on every frame %.1f us (node_chip/fftwf %.2f), %.2f allocations per map; max |map - fftwf "
        "map| / peak: kernel %.2e, node %.2e\n",
        kernelNs / 1e3, fftwNs / 1e3, kernelNs / fftwNs, nodeNs / 1e3, nodeNs / fftwNs, nodeChipNs / 1e3,
        nodeChipNs / fftwNs, allocationsPerMap, kernelError, nodeError);
  // The plan is destroyed before the array it was made for is freed. fftwf_cleanup then releases
  // FFTW's remaining planner state.
  fftwf_destroy_plan(plan);
  fftwf_free(work);
  fftwf_cleanup();
  return 0;
}

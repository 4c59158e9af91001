// Frames per second of the Trevi detector: the core alone (update + process) and the node with its
// output frame, for the time-domain, Doppler-float and Doppler-fixed detectors, on a synthetic
// recording of static clutter, a walking target and phase noise. Prints one line per variant:
//   <variant> core <frames/s> node <frames/s> node/core <ratio of the per-frame times>
// bench/bench_trevi_detector.py runs this and the Python reference model and reports the ratios.
//
//   bench_trevi_detector [frames]
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"
#include "trevi_detector.h"

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;

namespace {

// [frames][2 planes][36 bins][I, Q]
std::vector<float> Recording(size_t frames) {
  // The fixed seed gives every run and every variant the same recording. Each of the 72 clutter
  // values (2 planes × 36 bins) gets a magnitude from 300 to 2300 and a phase anywhere in one
  // turn.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 5.0f);
  std::vector<std::complex<float>> clutter(72);
  for (auto& c : clutter) c = std::polar(300.0f + 2000.0f * uniform(rng), 6.2832f * uniform(rng));
  std::vector<float> out;
  // Each frame adds 144 floats: 2 planes × 36 bins × (I, Q).
  out.reserve(frames * 144);
  float theta = 0.0f;
  for (size_t t = 0; t < frames; ++t) {
    // The noise has a standard deviation of 5, so dividing by 5 gives a unit normal. Theta
    // therefore walks by a step with a standard deviation of 0.04 rad per frame, a phase shared by
    // every bin of the frame.
    theta += 0.04f * noise(rng) / 5.0f;
    for (size_t p = 0; p < 2; ++p)
      for (size_t i = 0; i < 36; ++i) {
        std::complex<float> x = clutter[p * 36 + i];
        // The target sits on bin 2 * (6 + (t / 10) % 6) and moves every 10 frames through the even
        // bins 12 to 22. For example, t = 0..9 gives bin 12, t = 50..59 gives bin 22, and t = 60
        // wraps back to 12. Its phasor has amplitude 300 and turns 0.13 of a cycle per frame.
        if (i == 2 * (6 + (t / 10) % 6)) x += std::polar(300.0f, 6.2832f * 0.13f * static_cast<float>(t));
        x *= std::polar(1.0f, theta);
        // Values are rounded to whole numbers, so the core loop's int16 casts below only change
        // the type. The largest magnitude, about 2300 + 300 plus noise, fits easily in int16.
        out.push_back(std::round(x.real() + noise(rng)));
        out.push_back(std::round(x.imag() + noise(rng)));
      }
  }
  return out;
}

// detectorType is written twice into the Detector section's detectorType values, and fixed becomes
// its useFixedPointFFT flag.
struct Variant {
  const char* name;
  int32_t detectorType;
  bool fixed;
};

// Builds a size-prefixed parameter set with five sections. The parameter and section vectors are
// written with CreateVectorOfSortedTables, so they are sorted by key id whatever order they are
// listed in.
std::vector<uint8_t> Set(const Variant& v) {
  flatbuffers::FlatBufferBuilder b;
  const auto ints = [&](const char* key, std::vector<int32_t> values) {
    // Each value carries a one-element shape holding its length as uint16.
    const uint16_t n = static_cast<uint16_t>(values.size());
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&n, 1), 0, 0, b.CreateVector(values)));
  };
  const auto floats = [&](const char* key, std::vector<float> values) {
    const uint16_t n = static_cast<uint16_t>(values.size());
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(values)));
  };
  const auto flag = [&](const char* key, bool value) {
    const uint16_t n = 1;
    // A bool value is stored as a single byte in the Bool slot.
    const uint8_t byte = value;
    return ser::CreateParameter(
        b, ser::Fnv1a32(key),
        ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(&n, 1), b.CreateVector(&byte, 1)));
  };
  const auto section = [&](const char* name, std::vector<flatbuffers::Offset<ser::Parameter>> p) {
    return ser::CreateParameterSection(b, ser::Fnv1a32(name), b.CreateVectorOfSortedTables(&p));
  };
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      section("ClutterEstimation", {floats("coeffs", {0.0f, 0.5f, 0.75f, 0.875f, 0.9375f})}),
      section("RangeDecim", {ints("factor", {2}), ints("refBin", {2})}),
      section(
          "Thresholding",
          {ints("NSkipbinsToDetZone", {3}), ints("NBinsInDetZoneDefault", {12}), ints("NBins", {36}),
           ints("Tvec_np_min", std::vector<int32_t>(12, 4000)), ints("Tvec_np_maj", std::vector<int32_t>(12, 9000)),
           ints("Tvec_min_min", std::vector<int32_t>(12, 3000)), ints("Tvec_min_maj", std::vector<int32_t>(12, 20000)),
           ints("Tvec_maj_min", std::vector<int32_t>(12, 1500)),
           ints("Tvec_maj_maj", std::vector<int32_t>(12, 60000))}),
      section("RangeDoppler", {ints("fftlength", {64})}),
      section("Detector", {ints("detectorType", {v.detectorType, v.detectorType}), flag("useFixedPointFFT", v.fixed),
                           flag("useTDUntilFrameBufferFilled", false), floats("min_DopplerFreq", {0.1f, 0.5f}),
                           floats("max_DopplerFreq", {0.5f, 1.9f})})};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Lists the same five section ids that Set writes, each with a first field of 0, so the node reads
// every section of the set.
std::vector<SectionRef> Refs() {
  std::vector<SectionRef> refs;
  for (const char* name : {"ClutterEstimation", "RangeDecim", "Thresholding", "RangeDoppler", "Detector"})
    refs.push_back({0, ser::Fnv1a32(name)});
  return refs;
}

// Wraps one recorded frame's 144 floats as a Float array shaped {2, 36, 2}, the same
// [plane][bin][I, Q] order Recording writes. The sequence number fills both of the frame's first
// two numeric fields.
std::vector<uint8_t> ZorbFrame(uint32_t sequence, const float* values) {
  flatbuffers::FlatBufferBuilder b(2048);
  const uint16_t dims[] = {2, 36, 2};
  auto array = ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(dims, 3), 0, 0, 0,
                                       b.CreateVector(values, 144));
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, TreviIds::kArrayBbiqZorb, array)};
  std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, TreviIds::kSignalRadarTarn, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, sequence, 0, 0, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the benchmark runs 20000 frames per variant.
  const size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  // Only 256 frames are generated and reused cyclically, so setup costs the same whatever the
  // frame count. Their sequence numbers run 1..256 and repeat.
  const std::vector<float> recording = Recording(256);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t f = 0; f < 256; ++f) inputs.push_back(ZorbFrame(static_cast<uint32_t>(f + 1), &recording[f * 144]));

  for (const Variant& v :
       {Variant{"time_domain", 1, false}, Variant{"doppler_float", 2, false}, Variant{"doppler_fixed", 2, true}}) {
    // The node with its output frame.
    TreviDetector node(1);
    node.SetParameters(FlowContext{}, Set(v), Refs());
    node.BuildUp();
    // Record 0 holds the input frame. Record 1 is the node's own slot, passed as dataSlot 1 with
    // parent list {0}.
    std::vector<FrameRecord> records(2);
    const std::vector<uint32_t> parent{0};
    auto start = Bench::Clock::now();
    for (size_t f = 0; f < frames; ++f) {
      // The same 256 prepared frames are cycled into record 0, one before each Process call.
      records[0].Assign(inputs[f % inputs.size()]);
      node.Process(records, parent, 1);
    }
    const double nodeSeconds = Bench::Seconds(start);

    // The core alone, configured as the node configured its own.
    auto config = std::make_unique<TreviDetectorConfig>(node.Config());
    auto core = std::make_unique<TreviDetectorCore>(node.Core());
    core->config = config.get();
    // trevi_detector_init runs once, before timing starts.
    trevi_detector_init(core.get());
    start = Bench::Clock::now();
    for (size_t f = 0; f < frames; ++f) {
      // The offset of 72 skips plane 0 (36 bins × I, Q), so only plane 1 feeds the core.
      const float* x = &recording[(f % 256) * 144 + 72];  // plane 1
      for (int k = 0; k < 18; ++k) {
        core->input[k].I = static_cast<int16_t>(x[4 * k]);
        core->input[k].Q = static_cast<int16_t>(x[4 * k + 1]);
      }
      // state and mode are set on every frame, before update_iq, so each iteration begins with the
      // same values whatever process left behind.
      core->state = 3;
      core->mode = 1;
      trevi_detector_update_iq(core.get());
      trevi_detector_process(core.get());
    }
    const double coreSeconds = Bench::Seconds(start);
    // The ratio divides the node's time by the core's time for the same frame count. For example,
    // 2.0 s against 0.5 s prints 4.00, meaning the node takes four times as long per frame.
    std::printf("%s core %.0f node %.0f node/core %.2f\n", v.name, frames / coreSeconds, frames / nodeSeconds,
                nodeSeconds / coreSeconds);
  }
  return 0;
}

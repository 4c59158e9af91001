// The downconverter's hot path: the low-pass FIR over one row (10 taps, blocks of 64 then the
// rest) against a plain direct-form loop, and a whole [2, 512] RF frame through
// "IF_DownConv_Node_ulpp" against copying the frame. Median ns per call and the ratios.
//
//   build/bench/bench_downconverter
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Wren/Downconverter/Downconverter.hpp"
#include "Nodes/Wren/Downconverter/FirFilter.hpp"
#include "bench/BenchSupport.hpp"

namespace {

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using Bench::Clock;
using Bench::Keep;

// Times `call` through Bench::MedianBatchedNs, with 101 repeats unless another count is given.
template <class F>
double MedianNs(F&& call, int repeats = 101) {
  return Bench::MedianBatchedNs(call, repeats);
}

// y[n] = sum_k taps[k] x[n - k], x = 0 before the row.
void DirectForm(const std::vector<float>& taps, const float* x, float* y, size_t n) {
  // Each output costs up to taps.size() multiply-adds. The bound k <= i stops at the start of the
  // row, so for i = 3 with 10 taps only k = 0..3 are summed and nothing before x[0] is read.
  for (size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (size_t k = 0; k < taps.size() && k <= i; ++k) sum += taps[k] * x[i - k];
    y[i] = sum;
  }
}

// Builds a size-prefixed parameter set with one section keyed by Fnv1a32("dc"). It holds the
// parameter Fnv1a32("LP_filter"), a float array of shape {taps.size()} with the taps as its
// values.
std::vector<uint8_t> ParameterSet(const std::vector<float>& taps) {
  flatbuffers::FlatBufferBuilder b;
  // The shape is stored as uint16, so the tap count must fit in 16 bits; here it is 10.
  const uint16_t n = static_cast<uint16_t>(taps.size());
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{ser::CreateParameter(
      b, ser::Fnv1a32("LP_filter"),
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(taps)))};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("dc"), b.CreateVectorOfSortedTables(&parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Four complex calibration values, split into Re and Im float arrays of shape {4} under
// WrenCalibration::Section: 1+0i, 0.8+0.6i, -0.5+0.9i and 0.25-1.5i.
std::vector<uint8_t> CalibrationSet() {
  flatbuffers::FlatBufferBuilder b;
  const std::vector<float> re{1.0f, 0.8f, -0.5f, 0.25f};
  const std::vector<float> im{0.0f, 0.6f, 0.9f, -1.5f};
  const uint16_t n = 4;
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{
      ser::CreateParameter(
          b, WrenCalibration::Re,
          ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(re))),
      ser::CreateParameter(
          b, WrenCalibration::Im,
          ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(im)))};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, WrenCalibration::Section, b.CreateVectorOfSortedTables(&parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Rebuilds `record` as a size-prefixed SignalFrame with one signal of three arrays: two single
// uint32 values, 3 and 1, and the RF samples as floats shaped [channels, rf.size() / channels].
// MarkWritten comes only after Finish has completed the buffer.
void WriteRfFrame(FrameRecord& record, const std::vector<float>& rf, uint16_t channels) {
  record.Clear();
  auto& b = record.builder;
  // For 1024 samples on 2 channels the shape is {2, 512}. rf.size() must be a multiple of
  // channels, and the per-channel count must fit in 16 bits.
  const uint16_t dims[] = {channels, static_cast<uint16_t>(rf.size() / channels)};
  const uint16_t one = 1;
  const uint32_t tx = 1, rx = 3;
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(
          b, 0x17F316EFu,
          ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&rx, 1))),
      ser::CreateSignalArray(
          b, 0x3E8DB7E1u,
          ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(dims, 2), 0, 0, 0, b.CreateVector(rf))),
      ser::CreateSignalArray(
          b, 0x430CD721u,
          ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&tx, 1)))};
  auto arrayVector = b.CreateVector(arrays);
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5DF51931u, arrayVector)};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 0, 0, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
}

}  // namespace

int main() {
  constexpr size_t kSamples = 512;
  // A fixed seed, so the taps, the row and the frame repeat from run to run.
  std::mt19937 rng(29);
  std::normal_distribution<float> normal;
  std::vector<float> taps(10);
  for (float& t : taps) t = normal(rng) * 0.1f;
  std::vector<float> x(kSamples);
  for (float& v : x) v = normal(rng);
  std::vector<float> row(kSamples), y(kSamples);

  FirFilter filter;
  filter.initialise(taps);
  // filter() works in place on `row`, so each timed call first restores it from `x`. Timing that
  // copy alone lets the FIR time be reported without it.
  const double copyNs = MedianNs([&] {
    std::memcpy(row.data(), x.data(), kSamples * sizeof(float));
    Keep(row[0]);
  });
  const double firNs = MedianNs([&] {
    std::memcpy(row.data(), x.data(), kSamples * sizeof(float));
    filter.filter(row);
    Keep(row[0]);
  });
  // The direct form reads `x` and writes `y`, so it needs no copy and is compared with the FIR
  // time minus the copy.
  const double directNs = MedianNs([&] {
    DirectForm(taps, x.data(), y.data(), kSamples);
    Keep(y[0]);
  });
  std::printf(
      "FIR, 10 taps, %zu samples: copy %.0f ns, FirFilter %.0f ns (%.0f without the copy), direct form %.0f ns,"
      " FirFilter / direct form %.2f\n",
      kSamples, copyNs, firNs, firNs - copyNs, directNs, (firNs - copyNs) / directNs);

  // Record 0 holds the input frame; record 1 takes what the node writes.
  std::vector<FrameRecord> records(2);
  std::vector<float> rf(2 * kSamples);
  for (float& v : rf) v = normal(rng);
  WriteRfFrame(records[0], rf, 2);
  Downconverter node(1);
  // The section key is the same Fnv1a32("dc") that ParameterSet gives its only section.
  const SectionRef section{0, ser::Fnv1a32("dc")};
  node.SetParameters(FlowContext{}, ParameterSet(taps), {&section, 1});
  // The calibration set is passed with an empty section list.
  node.SetParameters(FlowContext{}, CalibrationSet(), {});
  // BuildUp runs once, after both parameter sets are in.
  node.BuildUp();
  const uint32_t parent = 0;
  // `parent` names record 0 as the input and slot 1 takes the output, so every timed call
  // processes the same frame.
  const double frameNs = MedianNs([&] {
    node.Process(records, {&parent, 1}, 1);
    Keep(records[1].builder.GetSize());
  });
  // The baseline copies the input frame's finished buffer, size prefix included.
  std::vector<uint8_t> copy(records[0].builder.GetSize());
  const double frameCopyNs = MedianNs([&] {
    std::memcpy(copy.data(), records[0].builder.GetBufferPointer(), copy.size());
    Keep(copy[0]);
  });
  std::printf("IF_DownConv_Node_ulpp, [2, %zu] RF frame: %.0f ns per frame, copying the frame %.0f ns, ratio %.1f\n",
              kSamples, frameNs, frameCopyNs, frameNs / frameCopyNs);
  return 0;
}

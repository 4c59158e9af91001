// Two Trevi detector flows on two threads of one program share no scratch: each gives, frame by
// frame, the arrays it gives alone. (The range information that the first frame after a build-up
// carries is shared by every detector of the process by design, so only one of the two flows gets
// it.) Built once more under ThreadSanitizer (tests/CMakeLists.txt), where any state that the
// detectors share without synchronisation is reported as a race.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"
#include "cpp/trevi/TreviDetectorTestSupport.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
namespace ser = Quillon::Serialization;

namespace {

constexpr int kFrames = 48;  // past the 32-row history, so both the filling and the Doppler pass run

// A detector in the Doppler mode in every state, with low thresholds so that detections come and go.
void Configure(TreviDetector& node) {
  Sections sections = TreviDetectorTest::Valid();
  sections.push_back({"RangeDoppler", {{"fftlength", int32_t{64}}, {"integration_samples", int32_t{32}}}});
  sections.push_back({"Detector", {{"detectorType", std::vector<int32_t>{2, 2}}}});
  node.SetParameters(FlowContext{}, MakeSet(sections), TreviDetectorTest::Refs());
}

// Frame k: [2, 36, 2] planes, a target moving through the bins over a static background.
std::vector<float> Planes(int k, uint32_t seed) {
  std::vector<float> x;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 36; ++i) {
      const bool target = i == 6 + (k / 3) % 12;
      const float wobble = static_cast<float>((k * 37 + i * 11 + static_cast<int>(seed)) % 23) - 11.0f;
      x.push_back(static_cast<float>(500 * p + 20 * i) + (target ? 900.0f : 0.0f) + wobble);
      x.push_back(-static_cast<float>(500 * p + 15 * i) + (target ? -700.0f : 0.0f) - wobble);
    }
  return x;
}

// The sequence number and every array of a frame (semantics, shape, type and data bytes).
std::vector<uint8_t> Content(const ser::SignalFrame& frame) {
  std::vector<uint8_t> out;
  auto put = [&out](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
  };
  const uint32_t sequence = frame.sequence_number();
  put(&sequence, sizeof sequence);
  if (frame.signals() == nullptr) return out;
  for (const auto* signal : *frame.signals()) {
    const uint32_t semantic = signal->signal_semantic();
    put(&semantic, sizeof semantic);
    if (signal->arrays() == nullptr) continue;
    for (const auto* array : *signal->arrays()) {
      const uint32_t id = array->array_semantic();
      put(&id, sizeof id);
      const auto* value = array->array();
      if (value == nullptr) continue;
      const auto type = static_cast<uint8_t>(value->type());
      put(&type, 1);
      if (value->shape()) put(value->shape()->data(), value->shape()->size() * sizeof(uint16_t));
      if (value->data_float()) put(value->data_float()->data(), value->data_float()->size() * sizeof(float));
      if (value->data_uint32()) put(value->data_uint32()->data(), value->data_uint32()->size() * sizeof(uint32_t));
      if (value->data_int32()) put(value->data_int32()->data(), value->data_int32()->size() * sizeof(int32_t));
    }
  }
  return out;
}

// One flow: a source record feeding the detector; the detector's frames in order.
std::vector<std::vector<uint8_t>> RunFlow(uint32_t seed) {
  TreviDetector node(5);
  Configure(node);
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  const std::vector<uint32_t> parent{0};
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < kFrames; ++k) {
    WriteFrame(records[0], static_cast<uint32_t>(k), 77, TreviIds::kSignalRadarTarn,
               {{TreviIds::kArrayBbiqZorb, {2, 36, 2}, Planes(k, seed)}});
    if (node.Process(records, parent, 1) != ProcessResult::Continue) continue;
    out.push_back(Content(*records[1].GetSignalFrame()));
  }
  node.TearDown();
  return out;
}

}  // namespace

TEST(TreviDetectorThreads, TwoFlowsOnTwoThreadsGiveWhatEachGivesAlone) {
  const auto aloneA = RunFlow(1);
  const auto aloneB = RunFlow(2);
  ASSERT_EQ(aloneA.size(), static_cast<size_t>(kFrames));
  ASSERT_NE(aloneA, aloneB);  // the two flows see different scenes

  std::vector<std::vector<uint8_t>> a;
  std::vector<std::vector<uint8_t>> b;
  std::thread first([&a] { a = RunFlow(1); });
  std::thread second([&b] { b = RunFlow(2); });
  first.join();
  second.join();
  EXPECT_EQ(a, aloneA);
  EXPECT_EQ(b, aloneB);
}

#pragma once
// Small nodes for testing flows: a counting source, a recorder, a node that throws on demand.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

// Writes a frame {sequence, timestamp, one Int32 signal [value]} into `record`.
inline void WriteCountingFrame(FrameRecord& record, uint32_t sequence, uint64_t timestamp, int32_t value,
                               uint32_t signalSemantic = 1, uint32_t arraySemantic = 1) {
  record.Clear();
  auto& b = record.builder;
  auto data = b.CreateVector(&value, 1);
  auto arr = ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data);
  // One-element vectors from the offset itself: runner tests write this frame hundreds of thousands
  // of times, where two heap allocations a frame were most of the cost under the sanitizers.
  const fb::Offset<ser::SignalArray> array = ser::CreateSignalArray(b, arraySemantic, arr);
  auto arraysVec = b.CreateVector(&array, 1);
  const fb::Offset<ser::Signal> signal = ser::CreateSignal(b, signalSemantic, arraysVec);
  auto signalsVec = b.CreateVector(&signal, 1);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, signalsVec));
  record.MarkWritten();
}

// Reads back the Int32 value WriteCountingFrame stored; -1 when absent.
inline int32_t ReadCountingValue(FrameRecord& record) {
  const auto* frame = record.GetSignalFrame();
  if (!frame || !frame->signals() || frame->signals()->size() == 0) return -1;
  const auto* arrays = frame->signals()->Get(0)->arrays();
  if (!arrays || arrays->size() == 0) return -1;
  const auto* data = arrays->Get(0)->array()->data_int32();
  return data && data->size() > 0 ? data->Get(0) : -1;
}

// Produces frames with values 0, 1, 2, ... (sequence and timestamp copied from the tick frame);
// after `count` frames returns EndOfData.
class CountingSource : public FlowNode {
 public:
  CountingSource(uint32_t id, uint32_t count) : FlowNode(id), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t slot) override {
    if (produced_ >= count_) return ProcessResult::EndOfData;
    FrameRecord& tick = records[inputs.empty() ? 0 : inputs[0]];
    WriteCountingFrame(records[slot], tick.GetSequenceNumber(), tick.GetTimestamp(), static_cast<int32_t>(produced_));
    ++produced_;
    return ProcessResult::Continue;
  }
  uint32_t produced() const { return produced_; }

 private:
  uint32_t count_ = 0;
  uint32_t produced_ = 0;
};

// Records every call; returns the scripted results in order (then `fallback`).
class Recorder : public FlowNode {
 public:
  explicit Recorder(uint32_t id, std::vector<ProcessResult> script = {},
                    ProcessResult fallback = ProcessResult::Continue)
      : FlowNode(id), script_(std::move(script)), fallback_(fallback) {}

  void BuildUp() override { calls.push_back("BuildUp"); }
  void TearDown() override { calls.push_back("TearDown"); }
  void SetParameters(const FlowContext& context, std::span<const uint8_t> set,
                     std::span<const SectionRef> sectionRefs) override {
    calls.push_back("SetParameters");
    parameterSets.emplace_back(set.begin(), set.end());
    contexts.push_back(context);
    (void)sectionRefs;
  }
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t slot) override {
    ++processCount;
    std::vector<int32_t> seen;
    for (uint32_t in : inputs) seen.push_back(ReadCountingValue(records[in]));
    inputValues.push_back(std::move(seen));
    const ProcessResult r = next_ < script_.size() ? script_[next_++] : fallback_;
    if (r == ProcessResult::Continue || r == ProcessResult::EndOfSubgraphData) {
      const int32_t v = inputs.empty() ? static_cast<int32_t>(processCount) : ReadCountingValue(records[inputs[0]]);
      if (!(flags & 0x04)) WriteCountingFrame(records[slot], processCount, 0, v);
    }
    return r;
  }

  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> parameterSets;
  std::vector<FlowContext> contexts;
  std::vector<std::vector<int32_t>> inputValues;  // per Process call: the value read from each input
  uint32_t processCount = 0;

 private:
  std::vector<ProcessResult> script_;
  ProcessResult fallback_ = ProcessResult::Continue;
  size_t next_ = 0;
};

// Throws a FlowConfigurationError (or FlowProcessError in Process) in the chosen phase.
class Thrower : public FlowNode {
 public:
  enum class Phase { BuildUp, SetParameters, Process, TearDown };
  Thrower(uint32_t id, Phase phase, std::string text = "thrower failed")
      : FlowNode(id), phase_(phase), text_(std::move(text)) {}
  void BuildUp() override {
    if (phase_ == Phase::BuildUp) ThrowFlowConfigurationError(text_);
  }
  void SetParameters(const FlowContext&, std::span<const uint8_t>, std::span<const SectionRef>) override {
    if (phase_ == Phase::SetParameters) ThrowFlowConfigurationError(text_);
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    if (phase_ == Phase::Process) ThrowFlowProcessError(text_);
    return ProcessResult::Continue;
  }
  void TearDown() override {
    if (phase_ == Phase::TearDown) ThrowFlowConfigurationError(text_);
  }

 private:
  Phase phase_;
  std::string text_;
};

}  // namespace Quillon::Corvane::TestKit

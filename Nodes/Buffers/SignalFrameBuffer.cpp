/*
 * Implements the SignalFrameBuffer node, which keeps copies of its input frames and replays them
 * on request. SetParameters with the node's own section builds a Buffer strategy that bounds the
 * history either by frame count (BufferFrames) or by a time window (BufferTime). A published set
 * without section refs only starts or extends an enable period through that strategy. While no
 * period is pending, Process stores each frame and answers SubgraphBreak. Once a period is
 * pending, it emits stored frames oldest first, publishes how long that flush took, and lets
 * IsActive decide when the period ends with EndOfSubgraphData.
 */
#include "Nodes/Buffers/SignalFrameBuffer.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Owns a copy of the frame bytes, so a stored frame outlives the parent record it came from.
struct StoredFrame {
  std::vector<uint8_t> bytes;  // size-prefixed
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
};

// Int32 frame counts; a negative one throws boost's negative_overflow.
std::optional<uint64_t> ReadFrames(const ser::ParameterSection* section, const char* key) {
  const auto value = ser::GetInt32At(ser::FindParameterValue(section, key), 0);
  if (!value) return std::nullopt;
  return boost::numeric_cast<uint64_t>(*value);
}

// Float seconds as whole milliseconds (truncated). A negative or non-finite time would turn into a
// window that never closes (or into undefined behaviour): refused.
std::optional<int64_t> ReadMilliseconds(const ser::ParameterSection* section, const char* key) {
  const auto seconds = ser::GetFloatAt(ser::FindParameterValue(section, key), 0);
  if (!seconds) return std::nullopt;
  // Example: 1.5 s gives 1500 ms, and 0.0004 s gives 0.4, which is truncated to 0. The product is
  // formed in double.
  const double milliseconds = static_cast<double>(*seconds) * 1000.0;
  if (!std::isfinite(milliseconds) || milliseconds < 0.0) {
    ThrowFlowConfigurationError(std::string("SignalFrameBuffer: ") + key + " = " + std::to_string(*seconds) +
                                " refused, expected a finite number of seconds >= 0");
  }
  // A value beyond the int64 range still throws boost's positive_overflow.
  return boost::numeric_cast<int64_t>(std::trunc(milliseconds));
}

}  // namespace

// The history and the pending enable period; the bound (frames or time) is the strategy's.
class SignalFrameBufferNode::Buffer {
 public:
  // Virtual so that the node's unique_ptr<Buffer> destroys the concrete strategy.
  virtual ~Buffer() = default;
  // Starts an enable period when the section holds the strategy's enable key.
  virtual bool Enable(const ser::ParameterSection* section) = 0;
  virtual void Push(StoredFrame frame) = 0;
  // Whether the pending enable period goes on for a frame with this timestamp.
  virtual bool IsActive(std::optional<uint64_t>& reference, uint64_t timestamp) = 0;
  virtual bool EnablePending() const = 0;
  virtual void ClearEnable() = 0;
  virtual std::string EnableText() const = 0;

  std::deque<StoredFrame> frames;  // newest at the front, oldest at the back
};

namespace {

// Bounds the history by count. framesToPass_ is both the pending flag and the number of frames
// left in the period.
class BufferFrames final : public SignalFrameBufferNode::Buffer {
 public:
  BufferFrames(uint64_t capacity, std::optional<uint64_t> enable) : capacity_(capacity), framesToPass_(enable) {}

  bool Enable(const ser::ParameterSection* section) override {
    const auto frames = ReadFrames(section, "EnableForFrames");
    if (!frames) return false;
    framesToPass_ = frames;
    return true;
  }
  // Drops frames from the back until fewer than capacity remain, then adds the new one at the
  // front. Example: capacity 3 with three stored frames drops the oldest. Capacity 0 drops them
  // all, so only the newest frame is held.
  void Push(StoredFrame frame) override {
    while (!frames.empty() && frames.size() >= capacity_) frames.pop_back();
    frames.push_front(std::move(frame));
  }
  bool IsActive(std::optional<uint64_t>& /*reference*/, uint64_t /*timestamp*/) override {
    // Only called while a period is pending, so the optional is set. Example: EnableForFrames 2
    // gives true, true, and then false on the third call.
    if (*framesToPass_ == 0) return false;
    --*framesToPass_;
    return true;
  }
  bool EnablePending() const override { return framesToPass_.has_value(); }
  void ClearEnable() override { framesToPass_.reset(); }
  // Meaningful only while pending; it shows the remaining frame count.
  std::string EnableText() const override { return std::to_string(*framesToPass_); }

 private:
  uint64_t capacity_ = 0;
  std::optional<uint64_t> framesToPass_;
};

// Bounds the history by a time window in milliseconds, compared against the frames' timestamps.
class BufferTime final : public SignalFrameBufferNode::Buffer {
 public:
  BufferTime(int64_t windowMs, std::optional<int64_t> enableMs) : windowMs_(windowMs), enableMs_(enableMs) {}

  bool Enable(const ser::ParameterSection* section) override {
    const auto milliseconds = ReadMilliseconds(section, "EnableForTime");
    if (!milliseconds) return false;
    enableMs_ = milliseconds;
    return true;
  }
  // Example with windowMs 1000 and newest 5000: stored frames stamped 4000 or earlier are dropped.
  // With windowMs 0 even the new frame is dropped, so the history stays empty.
  void Push(StoredFrame frame) override {
    const uint64_t newest = frame.timestamp;
    frames.push_front(std::move(frame));
    if (enableMs_) return;  // the history is replayed in full
    while (!frames.empty() && newest - frames.back().timestamp >= static_cast<uint64_t>(windowMs_)) frames.pop_back();
  }
  bool IsActive(std::optional<uint64_t>& reference, uint64_t timestamp) override {
    // reference_ has three states: unset before the first check, 0 after it, and a timestamp from
    // the second check on. The first check always reports active, and the second measures zero
    // time passed.
    if (!reference) {
      reference = 0;
      return true;
    }
    if (*reference == 0) {
      reference = timestamp;
      CVLOG(LogLevel::Debug2) << "Setting reference timestamp to " << timestamp;
    }
    const uint64_t passed = timestamp - *reference;
    CVLOG(LogLevel::Debug2) << "Time passed: " << passed << " ms";
    // Example: EnableForTime 0.5 s is 500 ms. With reference 1000, a frame at 1400 is active and a
    // frame at 1500 ends the period.
    return passed < static_cast<uint64_t>(*enableMs_);
  }
  bool EnablePending() const override { return enableMs_.has_value(); }
  void ClearEnable() override { enableMs_.reset(); }
  std::string EnableText() const override { return std::to_string(*enableMs_); }

 private:
  int64_t windowMs_ = 0;
  std::optional<int64_t> enableMs_;
};

// Either frame key makes a BufferFrames and either time key makes a BufferTime; a missing size
// reads as 0. A section with both kinds, or with neither, throws.
std::unique_ptr<SignalFrameBufferNode::Buffer> MakeStrategy(const ser::ParameterSection* section) {
  std::unique_ptr<SignalFrameBufferNode::Buffer> made;
  const auto sizeFrames = ReadFrames(section, "BufferSizeFrames");
  const auto enableFrames = ReadFrames(section, "EnableForFrames");
  if (sizeFrames || enableFrames) made = std::make_unique<BufferFrames>(sizeFrames.value_or(0), enableFrames);

  const auto sizeTime = ReadMilliseconds(section, "BufferSizeTime");
  const auto enableTime = ReadMilliseconds(section, "EnableForTime");
  if (sizeTime || enableTime) {
    if (made) ThrowFlowProcessError("Cannot mix Frames and Time settings in SignalFrameBuffer");
    made = std::make_unique<BufferTime>(sizeTime.value_or(0), enableTime);
  }
  if (!made) ThrowFlowProcessError("Must configure SignalFrameBuffer for Frames or Time");
  return made;
}

// Ids computed at compile time from the names; they key the published flush-time set.
constexpr uint32_t kPublishSection = ser::Fnv1a32("SignalFrameBufferPublish");
constexpr uint32_t kFlushTime = ser::Fnv1a32("FlushTime");

}  // namespace

SignalFrameBufferNode::SignalFrameBufferNode(uint32_t nodeId) : FlowNode(nodeId) {}

SignalFrameBufferNode::~SignalFrameBufferNode() = default;

// Throws while no section has configured a strategy.
void SignalFrameBufferNode::RequireConfigured() const {
  if (strategy_) return;
  ThrowFlowConfigurationError("SignalFrameBuffer not configured (node " + std::to_string(id) +
                              "): its parameter section needs BufferSizeFrames/EnableForFrames or "
                              "BufferSizeTime/EnableForTime");
}

// Build up fails unless the node's own section arrived first.
void SignalFrameBufferNode::BuildUp() { RequireConfigured(); }

void SignalFrameBufferNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                          std::span<const SectionRef> sections) {
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  if (!sections.empty()) {
    // The global set reaches every node; only the set that holds this node's section configures it.
    const ser::ParameterSection* section = ser::FindSection(set, sections[0].section);
    // A new strategy replaces the old one and drops its history and any pending period. A set
    // without this node's section changes nothing.
    if (section != nullptr) strategy_ = MakeStrategy(section);
    return;
  }
  // For published sets, every section is offered to the strategy. Each section holding the enable
  // key overwrites the pending period, so the last such section wins.
  RequireConfigured();
  if (set == nullptr || set->array() == nullptr) return;
  for (const ser::ParameterSection* section : *set->array()) {
    const bool wasPending = strategy_->EnablePending();
    if (!strategy_->Enable(section)) continue;
    if (wasPending) {
      CVLOG(LogLevel::Warning) << "Enabling requested while already enabled (extending it)!";
    }
    CVLOG(LogLevel::Info) << "CorvaneBuffer enabling for " << strategy_->EnableText();
  }
}

ProcessResult SignalFrameBufferNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                             uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowProcessError("SignalFrameBuffer requires exactly one input.");
  RequireConfigured();
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("SignalFrameBuffer", id, inputs[0]);
  // The frame is copied from the parent's bytes; an empty record throws, since there would be
  // nothing to store.
  const auto bytes = parent.GetFrameBytes();
  if (bytes.empty()) {
    ThrowFlowProcessError("SignalFrameBuffer node " + std::to_string(id) + ": input record " +
                          std::to_string(inputs[0]) + " holds no frame");
  }
  const uint32_t sequenceNumber = parent.GetSequenceNumber();
  const uint64_t timestamp = parent.GetTimestamp();
  Buffer& buffer = *strategy_;

  // With no period pending, the frame is only stored and the node answers SubgraphBreak.
  if (!buffer.EnablePending()) {
    CVLOG(LogLevel::Debug3) << "Buffering frame " << sequenceNumber;
    buffer.Push({{bytes.begin(), bytes.end()}, sequenceNumber, timestamp});
    return ProcessResult::SubgraphBreak;
  }

  if (!buffer.frames.empty()) {
    // Timing starts at the first flush step, and only when more than one frame is waiting; a
    // history of a single frame is flushed untimed.
    if (!flushing_ && buffer.frames.size() > 1) {
      flushStart_ = std::chrono::steady_clock::now();
      flushing_ = true;
    }
    const StoredFrame& oldest = buffer.frames.back();
    // The oldest stored frame goes out in this node's record in place of the current input, which
    // this call does not store.
    records[dataSlot].Assign(oldest.bytes);
    CVLOG(LogLevel::Debug3) << "Flushing frame " << oldest.sequenceNumber << " with size " << oldest.bytes.size();
    buffer.frames.pop_back();
    return ProcessResult::Continue;
  }

  CVLOG(LogLevel::Debug3) << "Enabled for frame " << sequenceNumber << " with timestamp " << timestamp;
  // The history has run empty, so the flush time is published once, before the period itself is
  // checked.
  if (flushing_) {
    PublishFlushTime();
    flushing_ = false;
  }
  // When the strategy reports the period over, the pending state and the reference are reset, so
  // the next period starts afresh.
  if (!buffer.IsActive(reference_, timestamp)) {
    CVLOG(LogLevel::Info) << "Flush and enabling done";
    buffer.ClearEnable();
    reference_.reset();
    return ProcessResult::EndOfSubgraphData;
  }
  // While the period is active, frames are stored again and go out through the flush branch on
  // later calls.
  buffer.Push({{bytes.begin(), bytes.end()}, sequenceNumber, timestamp});
  return ProcessResult::SubgraphBreak;
}

void SignalFrameBufferNode::PublishFlushTime() {
  CVLOG(LogLevel::Debug2) << "Publish flush time";
  // A steady clock: a step of the wall clock must not make the time negative (and end the run).
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flushStart_);
  // numeric_cast throws if the elapsed milliseconds do not fit in 32 bits.
  const uint32_t milliseconds = boost::numeric_cast<uint32_t>(elapsed.count());

  // builder_ is reused for each publication; the set holds one section with one UInt32 scalar.
  builder_.Clear();
  const flatbuffers::Offset<ser::Parameter> parameters[1] = {
      ser::CreateParameter(builder_, kFlushTime, ser::MakeScalarUInt32(builder_, milliseconds))};
  const auto parameterVector = builder_.CreateVector(parameters, 1);
  const flatbuffers::Offset<ser::ParameterSection> sections[1] = {
      ser::CreateParameterSection(builder_, kPublishSection, parameterVector)};
  const auto sectionVector = builder_.CreateVector(sections, 1);
  builder_.FinishSizePrefixed(ser::CreateParameterSet(builder_, sectionVector, 0));

  // Publishing needs the flow's services; without them the call throws.
  if (services == nullptr)
    ThrowFlowProcessError("SignalFrameBuffer node " + std::to_string(id) + " runs without a flow");
  services->GetEvents().Publish(this, {builder_.GetBufferPointer(), builder_.GetSize()});
}

}  // namespace Quillon::Corvane

// Registered as "SignalFrameBuffer" with in-place work refused.
CORVANE_REGISTER_NODE("SignalFrameBuffer", InPlace::Refused, Quillon::Corvane::SignalFrameBufferNode)

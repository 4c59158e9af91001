/*
 * Implements the frameBuffer node. SetParameters validates and stores the window length and the
 * four semantic ids. Process copies the Float values of each input frame into a boost circular
 * buffer sized for FrameBufferLength frames, then serialises the whole ring as one SignalFrame in
 * the node's own record. The first accepted frame fixes the per-frame extents and sizes the ring;
 * before that, a length change is only stored, and afterwards it resizes the ring at once.
 * framesSeen_ and ring_.full() together decide between output (Continue) and Break.
 */
#include "Nodes/Buffers/FrameBuffer.hpp"

#include <algorithm>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Lengths above this are refused in SetParameters, which also keeps the uint16_t cast of the
// length in the output shape exact.
constexpr int32_t kMaxFrameBufferLength = 65535;  // the output's first extent is 16 bits
// The window goes into one flatbuffer, which stays below 2 GiB; leave room for the frame around it.
constexpr uint64_t kMaxWindowValues = (FLATBUFFERS_MAX_BUFFER_SIZE - 65536) / sizeof(float);

// Semantic id of the first text of a String value; absent for any other value (nothing logged).
std::optional<uint32_t> SemanticOf(const ser::VariantArray* value) {
  // Any non-String value yields no semantic, so SetParameters keeps whatever semantic it already
  // had.
  if (value == nullptr || value->type() != ser::VariantType::String) return std::nullopt;
  const auto* texts = value->data_string();
  if (texts == nullptr || texts->size() == 0 || texts->Get(0) == nullptr) return std::nullopt;
  // The text is hashed with Fnv1a32 into the same id that FindSignal and FindArray use as a lookup
  // key.
  return ser::Fnv1a32(texts->Get(0)->string_view());
}

// The window's size in values; absent when it cannot be held.
std::optional<uint32_t> WindowValues(uint32_t valuesPerFrame, int32_t length) {
  // Computed in 64 bits: at most 2^32-1 values per frame times 65535 frames cannot overflow, so
  // only kMaxWindowValues can reject the window.
  const uint64_t values = uint64_t{valuesPerFrame} * static_cast<uint64_t>(length);
  if (values > kMaxWindowValues) return std::nullopt;
  return static_cast<uint32_t>(values);
}

std::string WindowTooLarge(uint32_t valuesPerFrame, int32_t length) {
  return "FrameBuffer: a window of " + std::to_string(length) + " frames of " + std::to_string(valuesPerFrame) +
         " values exceeds " + std::to_string(kMaxWindowValues) + " values";
}

const ser::Signal* FindSignal(const ser::SignalFrame* frame, const std::optional<uint32_t>& semantic) {
  const auto* signals = frame ? frame->signals() : nullptr;
  if (signals == nullptr || signals->size() == 0) return nullptr;
  // With a semantic set, the signal is found by key; without one, the first signal is taken. A
  // missing or empty vector gives nullptr, which Process turns into an error.
  return semantic ? signals->LookupByKey(*semantic) : signals->Get(0);
}

const ser::VariantArray* FindArray(const ser::Signal* signal, const std::optional<uint32_t>& semantic) {
  const auto* arrays = signal->arrays();
  if (arrays == nullptr || arrays->size() == 0) return nullptr;
  // The same rule for the array inside the chosen signal: by key when a semantic is set, otherwise
  // the first one.
  const ser::SignalArray* array = semantic ? arrays->LookupByKey(*semantic) : arrays->Get(0);
  return array ? array->array() : nullptr;
}

}  // namespace

void FrameBuffer::BuildUp() { CVLOG(LogLevel::Debug) << "FrameBuffer waits for late build up"; }

void FrameBuffer::TearDown() { CVLOG(LogLevel::Debug) << "FrameBuffer TearDown!"; }

void FrameBuffer::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                std::span<const SectionRef> sectionRefs) {
  // When RequireOwnSections refuses, nothing is read and nothing changes.
  if (!RequireOwnSections(*this, sectionRefs, "frameBuffer")) return;
  const ser::ParameterSection* section = ser::FindSection(ParameterSetOf(parameterSet), sectionRefs[0].section);
  if (section == nullptr) return;

  // Starts from the current length, so a section without an Int32 FrameBufferLength keeps it.
  int32_t length = frameBufferLength_;
  if (auto value = ser::GetInt32At(ser::FindParameterValue(section, "FrameBufferLength"), 0)) length = *value;
  if (length < 0 || length > kMaxFrameBufferLength) {
    ThrowFlowConfigurationError("frameBuffer node " + std::to_string(id) +
                                ": FrameBufferLength = " + std::to_string(length) + " refused, expected 0.." +
                                std::to_string(kMaxFrameBufferLength));
  }
  // All checks run before any member changes, so a refused call leaves the node as it was. Before
  // the first frame the frame size is unknown, so the window is checked in Process instead.
  if (shapeTaken_ && length != frameBufferLength_) {
    if (!WindowValues(valuesPerFrame_, length))
      ThrowFlowConfigurationError("frameBuffer node " + std::to_string(id) + ": " +
                                  WindowTooLarge(valuesPerFrame_, length));
  }

  if (auto value = SemanticOf(ser::FindParameterValue(section, "InputSignalSemantic"))) inputSignalSemantic_ = *value;
  if (auto value = SemanticOf(ser::FindParameterValue(section, "InputArraySemantic"))) inputArraySemantic_ = *value;
  if (auto value = SemanticOf(ser::FindParameterValue(section, "OutputSignalSemantic"))) outputSignalSemantic_ = *value;
  if (auto value = SemanticOf(ser::FindParameterValue(section, "OutputArraySemantic"))) outputArraySemantic_ = *value;
  // The output's first extent is the length: a window of another size would not match it.
  if (shapeTaken_ && length != frameBufferLength_) SizeRing(length);
  frameBufferLength_ = length;
}

void FrameBuffer::SizeRing(int32_t length) {
  // Dereferences without a check because callers have already validated the length with
  // WindowValues. Example: 6 values per frame and length 4 give a capacity of 24.
  capacity_ = *WindowValues(valuesPerFrame_, length);
  ring_.rset_capacity(capacity_);  // drops the oldest values when it shrinks
}

ProcessResult FrameBuffer::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                   uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowProcessError("FrameBuffer node accepts exactly one signal frame.");
  FrameRecord& own = records[dataSlot];
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("FrameBuffer", id, inputs[0]);

  // The input is read before the own record is cleared, so that a node working in place (own slot
  // = parent slot) still finds it; a failing call leaves the record cleared all the same.
  const ser::VariantArray* array = nullptr;
  // Starts from the stored frame size. Before the first frame it is recomputed from the shape
  // below and committed only after every check has passed.
  uint32_t valuesPerFrame = valuesPerFrame_;
  try {
    const ser::Signal* signal = FindSignal(parent.GetSignalFrame(), inputSignalSemantic_);
    if (signal == nullptr) ThrowFlowProcessError("FrameBuffer: Signal not found");
    array = FindArray(signal, inputArraySemantic_);
    if (array == nullptr) ThrowFlowProcessError("FrameBuffer: Array not found");
    if (array->type() != ser::VariantType::Float) {
      ThrowFlowProcessError(std::string("FrameBuffer: input array must be Float, got ") +
                            ser::VariantTypeName(static_cast<uint32_t>(array->type())));
    }
    if (!shapeTaken_) {
      const auto shape = ser::GetParameterShape(array);
      if (shape.size() < 3) {
        ThrowFlowProcessError("FrameBuffer: input array needs at least 3 dimensions, got " +
                              std::to_string(shape.size()));
      }
      // Example: shape [2, 3, 4, 7] gives 24 values per frame. Extents past the third do not
      // count.
      const uint64_t wide = uint64_t{shape[0]} * shape[1] * shape[2];  // up to 2^48
      if (wide > kMaxWindowValues) {
        ThrowFlowProcessError("FrameBuffer: input frames of " + std::to_string(wide) + " values exceed " +
                              std::to_string(kMaxWindowValues) + " values");
      }
      valuesPerFrame = static_cast<uint32_t>(wide);
      if (!WindowValues(valuesPerFrame, frameBufferLength_))
        ThrowFlowProcessError(WindowTooLarge(valuesPerFrame, frameBufferLength_));
    }
    const auto* data = array->data_float();
    const uint32_t held = data ? data->size() : 0;
    // Longer arrays are accepted; only their first valuesPerFrame values are pushed.
    if (held < valuesPerFrame) {
      ThrowFlowProcessError("FrameBuffer: input array too short: " + std::to_string(held) + " values, a frame needs " +
                            std::to_string(valuesPerFrame));
    }
  } catch (...) {
    own.Clear();
    throw;
  }

  // Stored only after the input passed every check, so the output carries the stamp of the latest
  // accepted frame.
  sequenceNumber_ = parent.GetSequenceNumber();
  timestamp_ = parent.GetTimestamp();
  if (!shapeTaken_) {
    const auto shape = ser::GetParameterShape(array);
    extent0_ = shape[0];
    extent1_ = shape[1];
    extent2_ = shape[2];
    valuesPerFrame_ = valuesPerFrame;
    // The ring is sized only here, since its capacity depends on valuesPerFrame_. A length set
    // before the first frame takes effect at this point.
    SizeRing(frameBufferLength_);
    shapeTaken_ = true;
  }
  // A zero capacity (length 0) or a zero-sized frame pushes nothing.
  if (valuesPerFrame_ != 0 && capacity_ != 0) {
    const float* values = array->data_float()->data();
    // If the ring were smaller than one frame, only the last count values would be pushed, the
    // ones that would survive anyway. Example: a frame of 6 with capacity 4 pushes values 2 to 5.
    const uint32_t count = std::min(valuesPerFrame_, capacity_);
    for (const float* value = values + (valuesPerFrame_ - count); value != values + valuesPerFrame_; ++value)
      ring_.push_back(*value);  // a full ring drops its oldest value
  }
  // Cleared on every frame, so a Break leaves an empty record.
  own.Clear();

  // With length 0 the ring has capacity 0 and counts as full, so every frame writes an empty
  // window of shape [0, e0, e1, e2].
  if (framesSeen_ < frameBufferLength_) ++framesSeen_;
  // Full as well: after the window grew, older frames are needed before it is complete again.
  if (framesSeen_ < frameBufferLength_ || !ring_.full()) return ProcessResult::Break;

  auto& b = own.builder;
  float* window = nullptr;
  // The vector is reserved in the builder and filled in place. array_one and then array_two are
  // the ring's two contiguous runs, oldest values first.
  const auto data = b.CreateUninitializedVector(ring_.size(), &window);
  for (const auto& part : {ring_.array_one(), ring_.array_two()}) window = std::copy_n(part.first, part.second, window);
  const uint16_t shape[4] = {static_cast<uint16_t>(frameBufferLength_), extent0_, extent1_, extent2_};
  const auto shapeVector = b.CreateVector(shape, 4);
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Float, shapeVector, 0, 0, 0, data);
  const flatbuffers::Offset<ser::SignalArray> arrays[1] = {ser::CreateSignalArray(b, outputArraySemantic_, values)};
  const auto arrayVector = b.CreateVector(arrays, 1);
  const flatbuffers::Offset<ser::Signal> signals[1] = {ser::CreateSignal(b, outputSignalSemantic_, arrayVector)};
  const auto signalVector = b.CreateVector(signals, 1);
  // The frame is finished size-prefixed, carrying the sequence number and timestamp of the latest
  // input.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber_, timestamp_, 0, 0, signalVector));
  own.MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as "frameBuffer" with in-place work allowed.
CORVANE_REGISTER_NODE("frameBuffer", InPlace::Supported, Quillon::Corvane::FrameBuffer)

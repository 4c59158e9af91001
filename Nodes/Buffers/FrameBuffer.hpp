#pragma once
// "frameBuffer": a sliding window over the Float values of one array of its input frames. It keeps
// the values of the last FrameBufferLength frames in a ring and, once that many frames have
// arrived, writes them on every frame as one Float array [FrameBufferLength, e0, e1, e2], oldest
// frame first, stamped with the current input's sequence number and timestamp. Until then it
// answers Break and leaves its record empty. e0, e1, e2 are the first three extents of the first
// input array; later frames are read with them, whatever their own shape.
// Needs its parents' frames: frameBuffer.
// Reads its first listed section only: frameBuffer.
//
// Parameters, read from the section of the node's first section reference; each key takes the first
// value of its array, only when the array has the listed type (otherwise the earlier value stays):
//   key                   type    default        valid
//   FrameBufferLength     Int32   0              0..65535: frames in the window
//   InputSignalSemantic   String  (first signal) semantic name of the signal to read
//   InputArraySemantic    String  (first array)  semantic name of the array to read
//   OutputSignalSemantic  String  (id 0)         semantic name of the output signal
//   OutputArraySemantic   String  (id 0)         semantic name of the output array
//
// Input: exactly one parent whose array is Float, has at least three extents and holds at least
// e0*e1*e2 values in every frame. The signal and the array are found by binary search of their
// semantic (the frame's keyed vectors are sorted).
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class FrameBuffer : public FlowNode {
 public:
  explicit FrameBuffer(uint32_t nodeId) : FlowNode(nodeId) {}

  void BuildUp() override;
  // Refuses a FrameBufferLength outside 0..65535 and a node without sections; ignores published
  // sets. A new length after the first frame resizes the window, keeping its newest values.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  int32_t FrameBufferLength() const { return frameBufferLength_; }

 private:
  // Sets the window to `length` frames of valuesPerFrame_ values, keeping the newest values.
  void SizeRing(int32_t length);

  bool shapeTaken_ = false;
  uint32_t sequenceNumber_ = 0;
  uint64_t timestamp_ = 0;
  uint16_t extent0_ = 0;
  uint16_t extent1_ = 0;
  uint16_t extent2_ = 0;
  int32_t frameBufferLength_ = 0;
  int32_t framesSeen_ = 0;  // counts up to the window length only
  uint32_t valuesPerFrame_ = 0;
  uint32_t capacity_ = 0;
  boost::circular_buffer<float> ring_;
  uint32_t outputSignalSemantic_ = 0;
  uint32_t outputArraySemantic_ = 0;
  std::optional<uint32_t> inputSignalSemantic_;
  std::optional<uint32_t> inputArraySemantic_;
};

}  // namespace Quillon::Corvane

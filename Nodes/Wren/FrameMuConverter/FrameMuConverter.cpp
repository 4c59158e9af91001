/*
 * Wraps a parent's raw device buffer into a frame. SetParameters picks the layout id, and Process
 * checks that id on every frame. When in place, Process first copies the bytes out, then checks
 * the length against the layout. For the multi-channel layout it splits off the two trailing mask
 * words. It writes a frame whose sequence number comes from a counter that only BuildUp resets.
 */
#include "Nodes/Wren/FrameMuConverter/FrameMuConverter.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {

constexpr const char* kNodeName = "frameMuConverter";

// Any text other than the two multi-channel names is hashed with FNV-1a; a name whose hash is
// neither supported id is stored anyway and only refused later, by Process.
uint32_t SemanticId(const std::string& text) {
  // The multi-channel signal's stored id is not the hash of either of its names.
  if (text == "radar_wren" || text == "SIGNAL_SEMANTIC_RADAR_WREN") return SIGNAL_SEMANTIC_RADAR_WREN;
  return ser::Fnv1a32(text.c_str());
}

uint64_t WallClockMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

uint32_t WordAt(std::span<const uint8_t> bytes, size_t at) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + at, sizeof word);  // little-endian host; may be unaligned
  return word;
}

}  // namespace

void FrameMuConverter::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                     std::span<const SectionRef> sections) {
  // A section that has no SignalSemantic string leaves the stored id as it was.
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    if (auto v = ser::GetStringAt(ser::FindParameterValue(section, "SignalSemantic"), 0))
      signalSemantic_ = SemanticId(*v);
  });
}

ProcessResult FrameMuConverter::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                        uint32_t dataSlot) {
  // Without a parent nothing is written and the frame counter does not advance.
  if (inputs.empty()) return ProcessResult::Break;
  std::span<const uint8_t> bytes = records[inputs[0]].GetBufferBytes();
  // In place the own record is the parent's: keep the bytes before the new frame overwrites them.
  std::vector<uint8_t> kept;
  if (dataSlot == inputs[0]) {
    kept.assign(bytes.begin(), bytes.end());
    bytes = kept;
  }
  // The id is checked here on each frame, not when it is set, so a bad SignalSemantic only shows
  // up at the first Process.
  const bool wren = signalSemantic_ == SIGNAL_SEMANTIC_RADAR_WREN;
  if (!wren && signalSemantic_ != MuSemantics::SIGNAL_SEMANTIC_APP_OUTPUT)
    ThrowFlowConfigurationError("FrameMuConverter: Unsupported signal semantic");
  const size_t length = bytes.size();
  if (length % 4 != 0 || (wren && length < 8))
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "buffer of " + std::to_string(length) +
                          " bytes refused, expected a multiple of 4" +
                          (wren ? " and at least 8 (the mask words)" : ""));
  // For example, a multi-channel buffer of 808 bytes holds 202 words: 200 RF floats, then the Tx
  // mask at byte 800 and the Rx mask at byte 804.
  const size_t values = wren ? length / 4 - 2 : length / 4;
  const uint16_t extent = WrenNodes::Extent(values, "sample count", kNodeName, id);
  // fill copies the leading values floats from the kept or parent bytes; for the multi-channel
  // layout, values already leaves out the two mask words.
  auto fill = [&](float* out) {
    if (values > 0) std::memcpy(out, bytes.data(), values * sizeof(float));
  };

  // The number is read before the counter is incremented, so the first frame after BuildUp is 0. A
  // throw from WriteFrame leaves the counter unchanged.
  const uint32_t sequenceNumber = frameCounter_;
  std::vector<WrenNodes::OutputArray> arrays;
  uint32_t tx = 0;
  uint32_t rx = 0;
  if (wren) {
    tx = WordAt(bytes, length - 8);
    rx = WordAt(bytes, length - 4);
    arrays.resize(3);
    // The mask entries point at the local words rx and tx, which stay alive until WriteFrame
    // returns in this scope.
    arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rx, 1}, {}, 0, {}};
    arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&tx, 1}, {}, 0, {}};
    arrays[2] = {ARRAY_SEMANTIC_RF_FLOAT32, WrenNodes::OutputArray::Kind::Float, {1, extent}, {}, {}, values, fill};
  } else {
    arrays.resize(1);
    arrays[0] = {
        MuSemantics::ARRAY_SEMANTIC_APP_STATE, WrenNodes::OutputArray::Kind::Float, {extent}, {}, {}, values, fill};
  }
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, WallClockMs(), signalSemantic_, std::move(arrays));
  ++frameCounter_;
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as in-place capable, which is why Process copies the parent's bytes when dataSlot is
// the input's slot.
CORVANE_REGISTER_NODE("frameMuConverter", InPlace::Supported, Quillon::Corvane::FrameMuConverter)

#pragma once
// The chip settings a node takes from its own parameters (section [ChipTarn]: the frame rate, the
// carrier, the counter width, ...) held against the chip section the frames of a Tarn source carry
// in their state changes (tarnSource writes it into its first frame and every StateChangeInterval;
// a recording keeps it). A node set up for another run than the one it reads computes wrong
// results without a word (speeds scale with FPS x wavelength: a chain set up for 64 FPS on a
// recording of 40 reports them 1.6 times too high), so where a frame's chip section gives a key
// another value than the node holds, one Warning names the node, the key and both values. Once per
// key and node: the node goes on with its own value.
//
// Compared, where both sides give them: FPS; the carrier (the frames' CenterFreq code against the
// node's carrier: code 3 is 7.29 GHz, EURegion; 4 is 8.748 GHz; a custom carrier is held against
// codes 3 and 4 only, whose frequencies are known); BytesPerCounter, Iterations and PulsesPerStep.
// A key the node does not hold (an FPS of 0: not configured) is not compared.
//
// The check sits on the frame path: a frame without state changes costs a field test; one with
// them a binary search for the section and a few key lookups, once however often it is read again
// (a subgraph's passes over one input frame).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

class RangeDopplerHelper;

// What a node holds of the chip's settings; unset: not held, not compared.
struct HeldChipSettings {
  std::optional<float> fps;
  std::optional<int32_t> carrierCode;  // CarrierCodes (Parameter2DHelperBase.hpp): 3, 4 or 10
  float customFrequency = 0.0f;        // Hz, with carrier code 10
  std::optional<int32_t> bytesPerCounter;
  std::optional<int32_t> iterations;
  std::optional<int32_t> pulsesPerStep;
};

// The frame rate (when not 0) and the carrier of a node's range-Doppler helper.
HeldChipSettings HeldChipSettingsOf(const RangeDopplerHelper& helper);

class ChipSettingsCheck {
 public:
  // Checks `frame`, the frame of `record` as the node reads it (null: none), when it carries state
  // changes; a Warning names the node as NodeErrorPrefix(typeName, nodeId) does. `held()` gives what
  // the node holds, asked for only then.
  template <class Held>
  void Check(FrameRecord& record, const Serialization::SignalFrame* frame, std::string_view typeName, uint32_t nodeId,
             Held&& held) {
    if (frame == nullptr || frame->state_changes() == nullptr) [[likely]]
      return;
    if (!FirstLook(record)) return;
    Compare(record, typeName, nodeId, held());
  }

  // The same for the frames of every parent slot in `inputs`.
  template <class Held>
  void Check(std::span<FrameRecord> records, std::span<const uint32_t> inputs, std::string_view typeName,
             uint32_t nodeId, Held&& held) {
    for (const uint32_t slot : inputs)
      if (slot < records.size()) Check(records[slot], records[slot].GetSignalFrame(), typeName, nodeId, held);
  }

  // The keys warned about so far (for tests): bits in the order FPS, carrier, BytesPerCounter,
  // Iterations, PulsesPerStep.
  uint32_t Warned() const { return warned_; }

  // The same for one frame's state changes (null: none), for readers that hold them already.
  void Compare(const Serialization::ParameterSet* stateChanges, std::string_view typeName, uint32_t nodeId,
               const HeldChipSettings& held);

 private:
  enum Key : uint32_t { Fps = 1, Carrier = 2, BytesPerCounter = 4, Iterations = 8, PulsesPerStep = 16 };

  void Compare(FrameRecord& record, std::string_view typeName, uint32_t nodeId, const HeldChipSettings& held);
  // False when the record's frame, as it stands, was looked into already (a subgraph's passes over
  // one input frame read it again); remembers it otherwise.
  bool FirstLook(const FrameRecord& record);

  uint32_t warned_ = 0;  // Key bits
  struct Seen {
    const FrameRecord* record = nullptr;
    uint32_t revision = 0;
  };
  std::array<Seen, 4> seen_{};  // the frames looked into last, one per record
  size_t nextSeen_ = 0;
};

}  // namespace Quillon::Corvane

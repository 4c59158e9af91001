#pragma once
// "FrameImputation": guards a single-channel baseband stream against damaged frames. A row ending
// in near-zero data (tearing) or in implausibly large values (garbage) marks a frame bad; an
// overflow in the first Q values is repaired from the next Q values. From update StartAtUpdateNumber
// on, a bad frame is replaced by the last good one. Every frame is passed on, repaired or not.
// Passes its input on: FrameImputation (as a root, the tick frame; enabled, the first one fails,
// being no baseband frame).
//
//   key                 type   unit  default      valid
//   Enable              Bool   -     false        switch the checks and repairs on
//   EnablePrints        Bool   -     false        also log the repair lines
//   StartAtUpdateNumber Int32  -     -1 (unset)   set when enabled
//   GarbageThreshold    Float  -     -1 (unset)   set when enabled; magnitude above it is garbage
//   ZeroDataThreshold   Float  -     -1 (unset)   set when enabled; magnitude below it is missing
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [Q, P] (Q rows of P bins).
// Repairs are written into the parent's frame itself (its other readers see them too); the own
// record gets a byte copy of it. Log lines: "  <sequence>, <timestamp>: <what>".
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class FrameImputation : public FlowNode {
 public:
  explicit FrameImputation(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameImputation() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t UpdateCounter() const { return updateCounter_; }
  std::span<const float> StoredFrame() const { return lastGood_; }

 private:
  void CheckAndRepair(FrameRecord& input);
  void Log(uint32_t level, const char* what) const;

  std::vector<float> lastGood_;
  int32_t updateCounter_ = 0;
  bool storeFrame_ = false;
  bool badFrame_ = false;
  uint32_t sequenceNumber_ = 0;
  uint64_t timestamp_ = 0;
  uint64_t count_ = 0;
  uint64_t p_ = 0;
  uint64_t q_ = 0;

  bool Enable = false;
  bool EnablePrints = false;
  int32_t StartAtUpdateNumber = -1;
  float GarbageThreshold = -1.0f;
  float ZeroDataThreshold = -1.0f;
};

}  // namespace Quillon::Corvane

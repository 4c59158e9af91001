#pragma once
// "MLClassifier": turns the class probabilities a model node wrote into a classification. Each
// frame's most probable class (the lowest index among equal maxima) is written as Int32 [1]; the
// classification in force switches to it only when its probability reaches its class's threshold,
// and each switch can be published as a parameter set. The first WarmupCount frames are answered
// with Break, unread.
// Needs its parents' frames: MLClassifier.
// Reads its first listed section only: MLClassifier.
//
//   key                        type        default  valid
//   InputSignalSemantic        String      (id 0)   its Fnv1a32, or "0x..." the id itself
//   InputArraySemantic         String      (id 0)   likewise
//   WarmupCount                Int32       0        >= 0
//   PublishClassification      Bool        false    publish each switch
//   SendClassificationAsArray  Bool        true     false: the own record stays empty
//   ClassificationThresholds   Float list  -        one per class; needed before the first frame
//
// Settings come from the node's first section; a key of another type is ignored. Output: signal
// 0x5C1EEE69, array 0xEF39AA23. Published set: semantic 0x08FF7C89, section 0x7CB8F834, key
// 0xDED095CC = the new class. Refused (FlowProcessError): no signal or array, probabilities not
// Float, no class configured, or a count other than the number of thresholds.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

namespace MLClassifierIds {
constexpr uint32_t kNodeType = 0x08FF7C89u;  // Fnv1a32("MLClassifier"), also the published set's semantic
constexpr uint32_t kSignal = 0x5C1EEE69u;
constexpr uint32_t kArray = 0xEF39AA23u;
constexpr uint32_t kSection = 0x7CB8F834u;
constexpr uint32_t kKeyClass = 0xDED095CCu;
}  // namespace MLClassifierIds

class MLClassifier : public FlowNode {
 public:
  explicit MLClassifier(uint32_t nodeId);
  ~MLClassifier() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  struct Settings {
    uint32_t inputSignal = 0;
    uint32_t inputArray = 0;
    std::vector<float> thresholds;
    bool publishClassification = false;
    bool sendClassificationAsArray = true;
    uint32_t warmupCount = 0;
  };
  const Settings& Configuration() const { return settings_; }
  int32_t CurrentClass() const { return currentClass_; }

 private:
  uint32_t sequenceNumber_ = 0;
  uint64_t timestamp_ = 0;
  std::vector<int32_t> outputValue_{-1};
  int32_t currentClass_ = -1;
  uint32_t warmupSeen_ = 0;
  Settings settings_;
};

}  // namespace Quillon::Corvane

#pragma once
// "generator": a test source that emits one synthetic frame per pass, no recording or device needed.
// Source, which makes frames of its own: generator.
//
// Parameters (element 0 of each; absent, empty or of another type: unchanged). Read from a
// section named "Generator" (deprecated, with a Warning) and then from the node's sections in
// order, later ones winning.
// Fixed section read as its own: Generator.
//
//   key                type    unit  default      valid
//   DataType           String  -     "float"      "float", "rf_float32", "int", "bool"
//   ArraySemantic      String  -     "float"      as DataType; read after it, so it wins
//   SignalSemantic     String  -     "generated"  any name (the signal id is its Fnv1a32; "radar_wren"
//                                                 and "SIGNAL_SEMANTIC_RADAR_WREN" give 0x5DF51931)
//   StateChanges       Bool    -     false        attach a parameter change to frames
//   StateChangeValue   Int32   -     42           the value the change carries (as UInt32)
//   SingleStateChange  Bool    -     false        attach it to the first such frame only
//   FPS                Float   1/s   none         > 0; sets ProcessDelayMS := trunc(1000 / FPS)
//   BuildUpDelayMS     Int32   ms    none         >= 0; sleep in BuildUp
//   ProcessDelayMS     Int32   ms    none         >= 0; sleep after each frame (wins over FPS)
//   TearDownDelayMS    Int32   ms    none         >= 0; sleep in TearDown
//   MaxFrameCount      Int32   -     none         >= 0; frames before EndOfData, 0: unlimited
//   DataLength         Int32   -     16           0..65535 samples per row ("int", "bool", "rf_float32")
//   NumChannels        Int32   -     1            0..65535 when set; BuildUp accepts 1 or 2 ("rf_float32")
//
// Frames: one signal (SignalSemantic) with, by data type and n = frames emitted since BuildUp,
//   "float"       Float [10, 2], element i = float(n + i) * 0.01
//   "int"         Int32 [DataLength, 2], element i = i + 100 n (wrapping)
//   "bool"        Bool  [DataLength, 2], element i = (i even)
//   "rf_float32"  RX mask UInt32 [1] (3 for two channels, else 1), RF samples Float
//                 [NumChannels, DataLength] as "float", TX mask UInt32 [1] (two channels: 1 for
//                 even n, 2 for odd n; else 1); sequence number (n << 16) | (n & 0xFFFF)
// Other data types: sequence number n. Time stamps are steady-clock microseconds.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

// Where the generator takes its time stamps from and how it waits. Replaceable so that a test can
// observe the pacing without waiting for it.
class GeneratorTiming {
 public:
  virtual ~GeneratorTiming() = default;
  virtual uint64_t NowMicroseconds();  // steady clock
  virtual void SleepMilliseconds(uint32_t milliseconds);
};

class Generator : public FlowNode {
 public:
  enum class DataType : uint32_t { Bool = 0, Float = 1, Int32 = 2 };

  // Fnv1a32 of the name -> data type; any other id throws std::runtime_error
  // "Generator node: Unsupported array semantic".
  static DataType arraySemanticToDataType(uint32_t arraySemantic);

  explicit Generator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~Generator() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  void SetTiming(std::shared_ptr<GeneratorTiming> timing);

  // What the parameters set; exposed for inspection.
  struct Settings {
    bool stateChanges = false;
    int32_t stateChangeValue = 42;
    bool singleStateChange = false;
    std::optional<int32_t> buildUpDelayMs;
    std::optional<int32_t> processDelayMs;
    std::optional<int32_t> tearDownDelayMs;
    std::optional<int32_t> maxFrameCount;
    uint32_t signalSemantic = 0x7CDD4142;  // Fnv1a32("generated")
    uint32_t arraySemantic = 0xA6C45D85;   // Fnv1a32("float")
    uint16_t dataLength = 16;
    uint16_t numChannels = 1;
    DataType dataType = DataType::Float;
  };
  const Settings& GetSettings() const { return settings_; }
  uint32_t FrameIndex() const { return frameIndex_; }

 private:
  void ReadSection(Settings& settings, const Serialization::ParameterSection* section) const;
  void Sleep(const std::optional<int32_t>& milliseconds);

  Settings settings_;
  uint32_t frameIndex_ = 0;
  bool stateChangesSent_ = false;  // survives BuildUp: with SingleStateChange one change per node
  std::shared_ptr<GeneratorTiming> timing_ = std::make_shared<GeneratorTiming>();
};

}  // namespace Quillon::Corvane

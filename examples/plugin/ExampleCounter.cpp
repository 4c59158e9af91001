// "exampleCounter": a node plug-in's source node. Emits Count frames n = 0, 1, ..., each with
// sequence number n and one signal "counter" holding the Int32 array "count" [n], then EndOfData.
//
//   key    type   unit  default  range
//   Count  Int32  -     3        1 .. 1000000
//
// A plug-in is built with the kit only: the node base, the exceptions and the schema readers and
// builders come as headers, and everything it calls must be inline or compiled into the plug-in
// (it is linked with --no-undefined; the host exports nothing).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace ExamplePlugin {

using namespace Quillon::Corvane;
namespace ser = ::Quillon::Serialization;

class ExampleCounter : public FlowNode {
 public:
  explicit ExampleCounter(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext&, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override {
    if (parameterSet.size() < 8 || sections.empty()) return;  // published sets carry nothing for it
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    int32_t count = count_;
    for (const SectionRef& ref : sections) {
      const ser::VariantArray* value = ser::FindParameterValue(ser::FindSection(set, ref.section), "Count");
      if (value == nullptr) continue;
      const auto got = ser::GetInt32At(value, 0);
      if (!got || *got < 1 || *got > 1000000)
        ThrowFlowConfigurationError(Prefix() + "Count refused, expected an Int32 within 1 .. 1000000");
      count = *got;
    }
    count_ = count;
  }

  void BuildUp() override {
    produced_ = 0;
    // Logged through the host's outputter, which the host injected at load.
    CVLOG(Quillon::LogLevel::Info) << Prefix() << "counting to " << count_;
  }

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t dataSlot) override {
    if (produced_ >= count_) return ProcessResult::EndOfData;
    const int32_t n = produced_++;
    FrameRecord& own = records[dataSlot];  // the only record a node writes
    own.Clear();
    auto& b = own.builder;
    auto data = b.CreateVector(&n, 1);
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(
        b, ser::Fnv1a32("count"), ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data))};
    std::vector<flatbuffers::Offset<ser::Signal>> signals{
        ser::CreateSignal(b, ser::Fnv1a32("counter"), b.CreateVector(arrays))};
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, static_cast<uint32_t>(n), 0, 0, 0, b.CreateVector(signals)));
    own.MarkWritten();
    return ProcessResult::Continue;
  }

 private:
  std::string Prefix() const { return "exampleCounter node " + std::to_string(id) + ": "; }

  int32_t count_ = 3;
  int32_t produced_ = 0;
};

}  // namespace ExamplePlugin

// Registration: the last lines of the node's source file. Its key table (the text form of
// Core/NodeKeyTable.hpp) lets a flow load name a misspelled key of its nodes: a source (it needs no
// parent's frame) reading Count from every section the node lists.
CORVANE_PLUGIN_NODE("exampleCounter", ExamplePlugin::ExampleCounter)
CORVANE_PLUGIN_KEY_TABLES("type exampleCounter\nframes own\nany: Count\n")

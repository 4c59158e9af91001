// Test plug-in "first" (a/first.so): all the kit's exports, with the key tables of "testSource" (a
// source) and "sharedType". Its types: "testSource", "sharedType"
// (also in the second plug-in), "pythonNodeHost" (also built into the host), "pluginThrower"
// (logs through the host, then refuses to build up), "converterProbe" (round trip through the
// host's converter table), "parentReader" and "levelProbe" (tests/plugins/ProbeNodes.hpp) and
// "sizedNode" (a class of 568 bytes, for its size marker).
#include <array>
#include <memory>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "plugins/PluginKit/PluginKit.hpp"
#include "tests/plugins/ProbeNodes.hpp"

namespace FirstPlugin {

using namespace Quillon::Corvane;

class TestSource : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::EndOfData;
  }
};

class SharedType : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

class ScriptHostStandIn : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

class PluginThrower : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void BuildUp() override {
    CVLOG(Quillon::LogLevel::Info) << "PluginThrower::BuildUp() of node " << id << " logs through the host";
    ThrowFlowConfigurationError("plug-in node " + std::to_string(id) + " refuses to build up");
  }
};

void ToFlatbuffer(std::unique_ptr<NativeFrame>*, FrameRecord&) {}
void FromFlatbuffer(const FrameRecord&, std::unique_ptr<NativeFrame>*) {}

class ConverterProbe : public FlowNode {
 public:
  static constexpr int32_t kConverterId = 4711;
  using FlowNode::FlowNode;
  void BuildUp() override {
    SignalFrameConverterRegistry::Register(kConverterId, &ToFlatbuffer, &FromFlatbuffer);
    if (SignalFrameConverterRegistry::Get(kConverterId).toFlatbuffer != &ToFlatbuffer)
      throw std::runtime_error("converter lookup through the host returned another converter");
  }
};

class SizedNode : public FlowNode {
 public:
  using FlowNode::FlowNode;

 private:
  [[maybe_unused]] std::array<uint8_t, 568 - sizeof(FlowNode)> payload_{};
};
static_assert(sizeof(SizedNode) == 568);

}  // namespace FirstPlugin

CORVANE_PLUGIN_NODE("testSource", FirstPlugin::TestSource)
CORVANE_PLUGIN_NODE("sharedType", FirstPlugin::SharedType)
CORVANE_PLUGIN_NODE("pythonNodeHost", FirstPlugin::ScriptHostStandIn)
CORVANE_PLUGIN_NODE("pluginThrower", FirstPlugin::PluginThrower)
CORVANE_PLUGIN_NODE("converterProbe", FirstPlugin::ConverterProbe)
CORVANE_PLUGIN_NODE("parentReader", TestPlugins::ParentReader)
CORVANE_PLUGIN_NODE("levelProbe", TestPlugins::LevelProbe)
CORVANE_PLUGIN_NODE("sizedNode", FirstPlugin::SizedNode)

CORVANE_PLUGIN_KEY_TABLES("type testSource\nframes own\nany: Rate Count\nfixed TestChip: Gain\n")
CORVANE_PLUGIN_KEY_TABLES("type sharedType\nany: FirstKey\n")

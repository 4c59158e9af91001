// Test plug-in "first" (a/first.so): all three exports. Its types: "testSource", "sharedType"
// (also in the second plug-in), "pythonNodeHost" (also built into the host), "pluginThrower"
// (logs through the host, then refuses to build up) and "converterProbe" (round trip through the
// host's converter table).
#include <memory>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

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
    PluginKit::RegisterSignalFrameConverter(kConverterId, &ToFlatbuffer, &FromFlatbuffer);
    if (PluginKit::GetSignalFrameConverter(kConverterId).toFlatbuffer != &ToFlatbuffer)
      throw std::runtime_error("converter lookup through the host returned another converter");
  }
};

}  // namespace FirstPlugin

CORVANE_PLUGIN_NODE("testSource", FirstPlugin::TestSource)
CORVANE_PLUGIN_NODE("sharedType", FirstPlugin::SharedType)
CORVANE_PLUGIN_NODE("pythonNodeHost", FirstPlugin::ScriptHostStandIn)
CORVANE_PLUGIN_NODE("pluginThrower", FirstPlugin::PluginThrower)
CORVANE_PLUGIN_NODE("converterProbe", FirstPlugin::ConverterProbe)

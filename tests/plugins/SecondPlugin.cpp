// Test plug-in "second" (b/nested/second.so): no inject exports, so it writes no log lines and has
// no converter table; it declares a key table for "sharedType" only (the first plug-in's stays).
// Its types: "sharedType" (the first plug-in's wins), "secondOnly", "frameBuffer" (replaces the
// built-in type), "secondProbe" and "secondReader" (tests/plugins/ProbeNodes.hpp's ParentReader).
#include "Common/Log.hpp"
#include "plugins/PluginKit/PluginKit.hpp"
#include "tests/plugins/ProbeNodes.hpp"

namespace SecondPlugin {

using namespace Quillon::Corvane;

class SharedType : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

class SecondOnly : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void BuildUp() override { CVLOG(Quillon::LogLevel::Error) << "SecondOnly::BuildUp() has no logger"; }
};

class FrameBufferReplacement : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

class SecondProbe : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void BuildUp() override { SignalFrameConverterRegistry::Get(4711); }
};

}  // namespace SecondPlugin

CORVANE_PLUGIN_NODE("sharedType", SecondPlugin::SharedType)
CORVANE_PLUGIN_NODE("secondOnly", SecondPlugin::SecondOnly)
CORVANE_PLUGIN_NODE("frameBuffer", SecondPlugin::FrameBufferReplacement)
CORVANE_PLUGIN_NODE("secondProbe", SecondPlugin::SecondProbe)
CORVANE_PLUGIN_NODE("secondReader", TestPlugins::ParentReader)

// A table for a type the first plug-in registers first: the first plug-in's stays.
CORVANE_PLUGIN_KEY_TABLES("type sharedType\nany: SecondKey\n")

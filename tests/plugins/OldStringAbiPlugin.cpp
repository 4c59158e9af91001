// A node plug-in source that test_plugin_flags.py compiles with the old string ABI
// (-D_GLIBCXX_USE_CXX11_ABI=0) against a kit built with the new one: it passes no string to the kit,
// so it links, and its notes record the standard library it was compiled with.
#include "plugins/PluginKit/PluginKit.hpp"

namespace OldStringAbiPlugin {

class Node : public Quillon::Corvane::FlowNode {
 public:
  using FlowNode::FlowNode;
};

}  // namespace OldStringAbiPlugin

CORVANE_PLUGIN_NODE("oldStringAbiNode", OldStringAbiPlugin::Node)

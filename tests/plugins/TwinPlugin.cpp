// Test plug-ins "one" and "two" of one folder (d/one.so, d/two.so), built from this file with
// TWIN=one and TWIN=two: both register "twinType", each with a class of its own (Twin_one,
// Twin_two), so the winner shows which library was loaded first.
#include "plugins/PluginKit/PluginKit.hpp"

#define TWIN_CLASS_(name) Twin_##name
#define TWIN_CLASS(name) TWIN_CLASS_(name)

namespace TwinPlugin {

class TWIN_CLASS(TWIN) : public Quillon::Corvane::FlowNode {
 public:
  using FlowNode::FlowNode;
};

}  // namespace TwinPlugin

CORVANE_PLUGIN_NODE("twinType", TwinPlugin::TWIN_CLASS(TWIN))

// Test plug-in "olderkit" (f/olderkit.so), built against a copy of the kit's headers whose node
// base has one virtual function less and whose interface mark says so (tests/CMakeLists.txt makes
// the copy), standing in for a plug-in of an older kit. Its type "olderKitType" overrides the
// functions after the missing slot: called through the host's slots, the calls would land in the
// wrong ones.
#include "plugins/PluginKit/PluginKit.hpp"

namespace OlderKitPlugin {

using namespace Quillon::Corvane;

class OlderKitType : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::EndOfData;
  }
  bool Interrupt() override { return true; }
};

}  // namespace OlderKitPlugin

CORVANE_PLUGIN_NODE("olderKitType", OlderKitPlugin::OlderKitType)

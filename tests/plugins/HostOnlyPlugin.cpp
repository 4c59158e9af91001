// A plug-in for host programs only (g/hostonly.so), as ScriptHost is: its type "hostOnlyType" is
// made in a program, the Python module refuses the library unloaded. Its initialiser prints a line.
#include <cstdio>

#include "plugins/PluginKit/PluginKit.hpp"

namespace HostOnlyPlugin {

class HostOnlyType : public Quillon::Corvane::FlowNode {
 public:
  using FlowNode::FlowNode;
};

int Initialise() {
  std::puts("hostonly.so initialiser ran");
  std::fflush(stdout);
  return 1;
}
[[maybe_unused]] const int initialised = Initialise();

}  // namespace HostOnlyPlugin

CORVANE_PLUGIN_NODE("hostOnlyType", HostOnlyPlugin::HostOnlyType)
CORVANE_PLUGIN_FOR_HOST_PROGRAMS_ONLY()

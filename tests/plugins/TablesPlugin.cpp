// Test plug-in "tables" (e/tables.so): key tables that do not match the types it registers.
//   "scaleNode"   its table's type line is misspelt ("scaleNod"): the type has no table
//   "twiceNode"   two tables (the second one a source's): their keys add up, the frames line of
//                 the two disagreeing becomes unknown
#include "plugins/PluginKit/PluginKit.hpp"

namespace TablesPlugin {

class Plain : public Quillon::Corvane::FlowNode {
 public:
  using FlowNode::FlowNode;
};

}  // namespace TablesPlugin

CORVANE_PLUGIN_NODE("scaleNode", TablesPlugin::Plain)
CORVANE_PLUGIN_NODE("twiceNode", TablesPlugin::Plain)

CORVANE_PLUGIN_KEY_TABLES("type scaleNod\nany: Gain\n")
CORVANE_PLUGIN_KEY_TABLES("type twiceNode\nframes parents\nany: Alpha\nfixed Chip: Address\n")
CORVANE_PLUGIN_KEY_TABLES("type twiceNode\nframes own\nany: Beta\n")

// The TreviUsbFeed plug-in: its one node type.
#include "plugins/PluginKit/PluginKit.hpp"
#include "plugins/TreviUsbFeed/TreviUsbFeed.hpp"

CORVANE_PLUGIN_NODE("TreviUsbFeed", Quillon::Corvane::TreviUsbFeed)

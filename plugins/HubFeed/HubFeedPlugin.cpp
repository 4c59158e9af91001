// The HubFeed plug-in: one node over two kinds of sensor hub.
#include "plugins/HubFeed/HubFeed.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

CORVANE_PLUGIN_NODE("hubFeed", Quillon::Corvane::HubFeed)
CORVANE_PLUGIN_NODE("sfhSource", Quillon::Corvane::SFHSource)

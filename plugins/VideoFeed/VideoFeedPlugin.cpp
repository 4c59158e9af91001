// The plug-in VideoFeed.so: the node of library corvane_videofeed (VideoFeed.hpp).
#include "plugins/PluginKit/PluginKit.hpp"
#include "plugins/VideoFeed/VideoFeed.hpp"

CORVANE_PLUGIN_NODE("videoFeed", Quillon::Corvane::VideoFeed)

// The plug-in DepthReproject.so: the node of library corvane_depthreproject (DepthReproject.hpp).
#include "plugins/DepthReproject/DepthReproject.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

CORVANE_PLUGIN_NODE("DepthReproject", Quillon::Corvane::DepthReproject)

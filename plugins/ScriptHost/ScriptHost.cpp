// "pythonNodeHost": a node whose behaviour is a Python class, for host programs that run no
// interpreter of their own. The node is the module's Python-class node (python/PythonNode.hpp),
// linked in; this plug-in adds the start of an interpreter in the process before a node first
// touches Python. The host names each node through PythonNodeInterface::SetName and makes the
// module PyCorvane importable (a node's module importing it suffices): the objects handed to
// Python are its types.
#include <cstdint>
#include <memory>

#include "plugins/PluginKit/PluginKit.hpp"
#include "plugins/ScriptHost/EmbeddedInterpreter.hpp"
#include "python/PythonNode.hpp"

namespace Quillon::Corvane {
namespace {

// Installed while the plug-in is loaded, before the host can make a node.
const bool g_interpreterStartInstalled = [] {
  PythonNode::SetInterpreterStart(&EmbeddedInterpreter::Start);
  return true;
}();

}  // namespace
}  // namespace Quillon::Corvane

CORVANE_PLUGIN_NODE("pythonNodeHost", Quillon::Corvane::PythonNode)
// The module runs inside an interpreter already: it never loads this plug-in, wherever it lies.
CORVANE_PLUGIN_FOR_HOST_PROGRAMS_ONLY()

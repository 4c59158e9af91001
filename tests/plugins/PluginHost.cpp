// The program the plug-in loader tests run as a child process: it starts up the node types as the
// module does at import (plug-ins, built-in types, "pythonNodeHost" last), then runs the commands
// of its command line in order and prints what it finds.
//
//   corvane_plugin_host [--python-module] <module folder, or - for unknown> [command]...
//     --python-module   loads the plug-ins as the Python module does (PluginHost::PythonModule)
//     type=<name>       "<name> -> <class the registered factory makes>" or "<name> -> absent"
//     buildup=<name>    makes the node and builds it up: "buildup <name>: ok" or "buildup <name>: <error>"
//     run=<name>        runs a flow of one root node of that type: "run <name>: ok" or "run <name>: failed"
//     loaded=<path>     "<path> loaded" or "<path> not loaded"
//     converter=<id>    "converter <id> registered" or "converter <id>: <error>"
//     unlog=<path>      calls the loaded library's InjectLogOutputter export with null: "<path> unlogged"
//     keys=<name>       the key table the plug-in that registered the type declared for it:
//                       "keys <name>: frames own; any: A B; fixed S: C" (its lines, joined by "; "),
//                       "keys <name>: none" (it declared none) or "keys <name>: no plug-in type"
//     unknown=<name>    makes a node of that type through the node factory, as a flow's record:
//                       "unknown <name>: <the factory's refusal>" or "unknown <name>: made"
//     readnative=<name> makes the node and runs its Process twice over a parent record whose native
//                       form is newer than its frame (sequence number 77), with the host's converter 1
//                       registered: "readnative <name>: converter calls <n>, own sequence <s>" or
//                       "readnative <name>: <error>"
// Log lines go to standard output, as in the module; failures of a run to standard error.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeKeyTable.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/PluginProxies.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"

namespace PluginHost {

using namespace Quillon::Corvane;

// Stands in for the module's own "pythonNodeHost" type.
class HostPythonNodeHost : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

std::shared_ptr<FlowNode> MakeHostPythonNodeHost(uint32_t nodeId) {
  return std::make_shared<HostPythonNodeHost>(nodeId);
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::shared_ptr<FlowNode> Make(const std::string& typeName, uint32_t nodeId) {
  const NodeFactory factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(typeName));
  return factory ? factory(nodeId) : nullptr;
}

void Type(const std::string& name) {
  const auto node = Make(name, 1);
  std::cout << name << " -> " << (node ? Demangled(typeid(*node).name()) : std::string("absent")) << std::endl;
}

void BuildUp(const std::string& name) {
  std::string outcome = "ok";
  try {
    const auto node = Make(name, 2);
    if (!node) throw std::runtime_error("absent");
    node->BuildUp();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::cout << "buildup " << name << ": " << outcome << std::endl;
}

void Run(const std::string& name) {
  auto node = Make(name, 3);
  if (!node) {
    std::cout << "run " << name << ": absent" << std::endl;
    return;
  }
  std::vector<FrameRecord> records(2);
  const std::vector<std::shared_ptr<FlowNode>> nodes{node};
  const uint32_t inputs[1] = {0};
  const SectionRef sections[1] = {{0, 1}};
  node->inputs = inputs;
  node->sections = sections;
  node->dataSlot = 1;
  node->flags = NodeFlags::Root;
  const std::vector<RuntimeRange> ranges{{0, 1, false}};
  FlowSharedMemoryImpl memory;
  FlowRunner runner;
  runner.Attach({records, nodes, ranges, &memory});
  RunState state;
  RunFlow(runner, state);
  std::cout << "run " << name << (state.failed ? ": failed" : ": ok") << std::endl;
}

void Loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  std::cout << path << (handle ? " loaded" : " not loaded") << std::endl;
  if (handle) dlclose(handle);
}

void Converter(const std::string& idText) {
  try {
    SignalFrameConverterRegistry::Get(std::stoi(idText));
    std::cout << "converter " << idText << " registered" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "converter " << idText << ": " << e.what() << std::endl;
  }
}

void Unlog(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* symbol = handle ? dlsym(handle, kInjectLogOutputterExport) : nullptr;
  if (symbol == nullptr) {
    std::cout << path << " has no InjectLogOutputter" << std::endl;
  } else {
    (*static_cast<const PluginInjectLogOutputterFn*>(symbol))(nullptr);
    std::cout << path << " unlogged" << std::endl;
  }
  if (handle) dlclose(handle);
}

// A frame held in native form: only its sequence number.
class HostNativeFrame : public NativeFrame {
 public:
  explicit HostNativeFrame(uint32_t sequenceNumber) : sequenceNumber(sequenceNumber) {}
  uint32_t sequenceNumber;
};

int g_converterCalls = 0;

// The host's converter 1: writes the native frame into the record's builder.
void HostToFlatbuffer(std::unique_ptr<NativeFrame>* nativeHandle, FrameRecord& record) {
  ++g_converterCalls;
  const auto* native = dynamic_cast<const HostNativeFrame*>(nativeHandle->get());
  record.builder.Clear();
  record.builder.FinishSizePrefixed(
      Quillon::Serialization::CreateSignalFrame(record.builder, native ? native->sequenceNumber : 0, 0));
}

void ReadNative(const std::string& name) {
  std::string outcome;
  try {
    SignalFrameConverterRegistry::Register(1, &HostToFlatbuffer, nullptr);
    g_converterCalls = 0;
    const auto node = Make(name, 4);
    if (!node) throw std::runtime_error("absent");
    std::vector<FrameRecord> records(3);
    FrameRecord& parent = records[1];
    parent.nativeHandle = std::make_unique<HostNativeFrame>(77);
    parent.revision = 5;
    parent.flatbufferRevision = 4;
    parent.nativeRevision = 5;
    const uint32_t inputs[1] = {1};
    for (int pass = 0; pass < 2; ++pass) node->Process(records, inputs, 2);
    outcome = "converter calls " + std::to_string(g_converterCalls) + ", own sequence " +
              std::to_string(records[2].GetSequenceNumber());
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::cout << "readnative " << name << ": " << outcome << std::endl;
}

void Unknown(const std::string& name) {
  flatbuffers::FlatBufferBuilder builder;
  const auto type = builder.CreateString(name);
  const auto nodeName = builder.CreateString(name + ".n");
  Quillon::Serialization::NodeModelBuilder record(builder);
  record.add_id(5);
  record.add_name(nodeName);
  record.add_type(type);
  builder.Finish(record.Finish());
  std::string outcome = "made";
  try {
    NodeFactoryNative factory;
    factory.Create(*flatbuffers::GetRoot<Quillon::Serialization::NodeModel>(builder.GetBufferPointer()));
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::cout << "unknown " << name << ": " << outcome << std::endl;
}

void Keys(const std::string& name) {
  const NodeRegistry& registry = NodeRegistry::Instance();
  const auto found = registry.pluginKeyTables.find(Quillon::Serialization::Fnv1a32(name));
  std::string text;
  if (found == registry.pluginKeyTables.end()) {
    text = "no plug-in type";
  } else if (found->second == nullptr) {
    text = "none";
  } else {
    const NodeKeyTable& table = *found->second;
    text = std::string("frames ") + (table.frames == NodeFrames::Own       ? "own"
                                     : table.frames == NodeFrames::Unknown ? "unknown"
                                                                           : "parents");
    for (const SectionKeys& keys : table.sections) {
      static const char* const kSelectors[] = {"any", "listed", "semantic", "fixed", "holding"};
      text += std::string("; ") + kSelectors[static_cast<int>(keys.selector)] +
              (keys.name.empty() ? "" : " " + keys.name) + ":";
      if (keys.anyKey) text += " *";
      for (const auto* list : {&keys.keys, &keys.patterns})
        for (const std::string& key : *list) text += " " + key;
    }
  }
  std::cout << "keys " << name << ": " << text << std::endl;
}

}  // namespace PluginHost

int main(int argc, char** argv) {
  using namespace PluginHost;
  int first = 1;
  auto host = Quillon::Corvane::PluginHost::Program;
  if (argc > 1 && std::string_view(argv[1]) == "--python-module") {
    host = Quillon::Corvane::PluginHost::PythonModule;
    ++first;
  }
  if (argc <= first) {
    std::cerr << "usage: corvane_plugin_host [--python-module] <module folder | -> [command]...\n";
    return 2;
  }
  const std::string_view folder = argv[first];
  SetPythonNodeHostFactory(&MakeHostPythonNodeHost);
  StartUpNodeTypes(folder == "-" ? std::filesystem::path() : std::filesystem::path(folder), host);

  for (int i = first + 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto equals = command.find('=');
    const std::string verb = command.substr(0, equals);
    const std::string argument = equals == std::string::npos ? std::string() : command.substr(equals + 1);
    if (verb == "type") {
      Type(argument);
    } else if (verb == "buildup") {
      BuildUp(argument);
    } else if (verb == "run") {
      Run(argument);
    } else if (verb == "loaded") {
      Loaded(argument);
    } else if (verb == "converter") {
      Converter(argument);
    } else if (verb == "unlog") {
      Unlog(argument);
    } else if (verb == "unknown") {
      Unknown(argument);
    } else if (verb == "keys") {
      Keys(argument);
    } else if (verb == "readnative") {
      ReadNative(argument);
    } else {
      std::cerr << "unknown command " << command << "\n";
      return 2;
    }
  }
  return 0;
}

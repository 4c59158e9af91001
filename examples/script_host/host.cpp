// A host program without a Python interpreter of its own that runs a Python class as a node, through
// the ScriptHost plug-in ("pythonNodeHost", plugins/ScriptHost/README.md): the class named on the
// command line is the root of a two-node flow whose C++ sink prints every frame it gets.
//
//   script_host_example <module.Class.instance>
//
// The plug-in's folder goes on CORVANE_NODE_PATH, PyCorvane's on PYTHONPATH; the class's module is
// looked for there and in the working directory. docs/devices.md runs it.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/PluginLoader.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/PythonNodeInterface.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

// Prints "frame <sequence> <time stamp>" and the float values of the frame's first array.
class PrintingSink : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    const ser::SignalFrame* frame = records[inputs[0]].GetSignalFrame();
    if (frame == nullptr) return ProcessResult::Continue;
    std::cout << "frame " << frame->sequence_number() << " " << frame->timestamp();
    const auto* signals = frame->signals();
    const auto* arrays = signals && signals->size() > 0 ? signals->Get(0)->arrays() : nullptr;
    const auto* values = arrays && arrays->size() > 0 ? arrays->Get(0)->array()->data_float() : nullptr;
    if (values != nullptr)
      for (float v : *values) std::cout << " " << v;
    std::cout << std::endl;
    return ProcessResult::Continue;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: script_host_example <module.Class.instance>" << std::endl;
    return 2;
  }
  const std::string name = argv[1];
  // Plug-ins first (relative CORVANE_NODE_PATH parts are taken from this program's folder).
  StartUpNodeTypes(ModuleFolderOf(reinterpret_cast<const void*>(&main)));
  const NodeFactory factory = NodeRegistry::Instance().Find(ser::Fnv1a32("pythonNodeHost"));
  if (!factory) {
    std::cerr << "no node type pythonNodeHost: is the ScriptHost plug-in on CORVANE_NODE_PATH?" << std::endl;
    return 1;
  }
  std::shared_ptr<FlowNode> source = factory(ser::Fnv1a32(name));
  auto* python = dynamic_cast<PythonNodeInterface*>(source.get());
  if (python == nullptr) {
    std::cerr << "this pythonNodeHost takes no class name (not the ScriptHost plug-in's)" << std::endl;
    return 1;
  }
  try {
    python->SetName(name);  // before the node's first SetParameters or BuildUp
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  // The flow: record 0 empty, record 1 the source's, record 2 the sink's; the source is the root.
  auto sink = std::make_shared<PrintingSink>(ser::Fnv1a32("sink"));
  std::vector<FrameRecord> records(3);
  const uint32_t sourceInputs[1] = {0};
  const uint32_t sinkInputs[1] = {1};
  const SectionRef sections[1] = {{0, 1}};
  source->inputs = sourceInputs;
  source->sections = sections;
  source->dataSlot = 1;
  source->flags = NodeFlags::Root;
  sink->inputs = sinkInputs;
  sink->dataSlot = 2;
  const std::vector<std::shared_ptr<FlowNode>> nodes{source, sink};
  const std::vector<RuntimeRange> ranges{{0, 2, false}};
  FlowSharedMemoryImpl memory;
  FlowRunner runner;
  runner.Attach({records, nodes, ranges, &memory});
  RunState state;
  RunFlow(runner, state);  // builds the nodes up, runs until the data ends, tears them down
  std::cout << (state.failed ? "failed" : "done") << std::endl;
  return state.failed ? 1 : 0;
}

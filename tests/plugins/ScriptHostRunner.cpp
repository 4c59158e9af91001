// A host program without an interpreter of its own, as ScriptHost is made for: the Python tests
// run it as a child process with the plug-in on CORVANE_NODE_PATH. It starts up the node types,
// then runs the commands of its command line in order, each on the node of the given name (its id
// the name's Fnv1a32), and prints what happened.
//
//   corvane_script_host [command]...
//     name=<node>      makes a "pythonNodeHost" node and names it: "name <node>: ok" or ": <error>"
//     set=<node>       SetParameters (an empty parameter set, one section reference)
//     buildup=<node>   BuildUp
//     teardown=<node>  TearDown
//     flow=<node>      runs a flow of the node (a root) feeding a C++ sink until the data ends; the
//                      sink prints "sink <sequence> <timestamp> <values of the first array>" per
//                      frame; then "flow <node>: ok" or "flow <node>: failed"
//     drop=<node>      destroys the node
//     exit             destroys every node, prints "exit" and ends the process with std::exit(0)
//                      (the exit clean-up runs on the calling thread)
//     side:<command>   runs <command> on the host's second thread (made at its first use) while
//                      the main thread waits for it: calls from two threads, or all Python work
//                      on a worker thread
// Node code prints to standard output too; every line is flushed.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/PythonNodeInterface.hpp"

namespace ScriptHostRunner {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

class Sink : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    const ser::SignalFrame* frame = records[inputs[0]].GetSignalFrame();
    std::cout << "sink";
    if (frame != nullptr) {
      std::cout << " " << frame->sequence_number() << " " << frame->timestamp();
      const auto* signals = frame->signals();
      const auto* arrays = signals && signals->size() > 0 ? signals->Get(0)->arrays() : nullptr;
      const auto* values = arrays && arrays->size() > 0 ? arrays->Get(0)->array()->data_float() : nullptr;
      if (values != nullptr)
        for (float v : *values) std::cout << " " << v;
    }
    std::cout << std::endl;
    return ProcessResult::Continue;
  }
};

std::map<std::string, std::shared_ptr<FlowNode>> g_nodes;

std::vector<uint8_t> EmptyParameterSet() {
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(ser::CreateParameterSet(b));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

FlowNode& Node(const std::string& name) {
  const auto found = g_nodes.find(name);
  if (found == g_nodes.end()) throw std::runtime_error("no node " + name);
  return *found->second;
}

void Name(const std::string& name) {
  const NodeFactory factory = NodeRegistry::Instance().Find(ser::Fnv1a32("pythonNodeHost"));
  if (!factory) throw std::runtime_error("no pythonNodeHost type");
  auto node = factory(ser::Fnv1a32(name));
  g_nodes[name] = node;
  auto* named = dynamic_cast<PythonNodeInterface*>(node.get());
  if (named == nullptr) throw std::runtime_error("the pythonNodeHost node takes no name");
  named->SetName(name);
}

void Flow(const std::string& name) {
  const std::shared_ptr<FlowNode> source = g_nodes.at(name);
  auto sink = std::make_shared<Sink>(1);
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
  RunFlow(runner, state);
  std::cout << "flow " << name << (state.failed ? ": failed" : ": ok") << std::endl;
}

void Run(const std::string& verb, const std::string& name) {
  static const std::vector<uint8_t> parameters = EmptyParameterSet();
  const SectionRef sections[1] = {{0, ser::Fnv1a32(name)}};
  if (verb == "flow") return Flow(name);
  if (verb == "exit") {
    // As main's end: the nodes go first, while their plug-in is loaded.
    g_nodes.clear();
    std::cout << "exit" << std::endl;
    std::exit(0);
  }
  std::string outcome = "ok";
  try {
    if (verb == "name") {
      Name(name);
    } else if (verb == "set") {
      Node(name).SetParameters(FlowContext{"/flows", "f"}, parameters, sections);
    } else if (verb == "buildup") {
      Node(name).BuildUp();
    } else if (verb == "teardown") {
      Node(name).TearDown();
    } else if (verb == "drop") {
      g_nodes.erase(name);
    } else {
      outcome = "unknown command";
    }
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::cout << verb << " " << name << ": " << outcome << std::endl;
}

// The second thread: runs one job at a time for the main thread, which waits for its end. Never
// destroyed, so that an exit from either thread leaves the other's wait alone.
class SideThread {
 public:
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_) {
      thread_ = true;
      std::thread([this] { Serve(); }).detach();
    }
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return static_cast<bool>(job_); });
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool thread_ = false;
};

void Command(const std::string& command) {
  static constexpr std::string_view kSide = "side:";
  if (command.rfind(kSide, 0) == 0) {
    static SideThread* const side = new SideThread;
    const std::string rest = command.substr(kSide.size());
    side->Run([rest] { Command(rest); });
    return;
  }
  const auto equals = command.find('=');
  Run(command.substr(0, equals), equals == std::string::npos ? "" : command.substr(equals + 1));
}

}  // namespace ScriptHostRunner

int main(int argc, char** argv) {
  Quillon::Corvane::StartUpNodeTypes({});
  for (int i = 1; i < argc; ++i) ScriptHostRunner::Command(argv[i]);
  // Nodes still bound hold Python references: they go while the interpreter runs, each taking
  // the interpreter lock for itself.
  ScriptHostRunner::g_nodes.clear();
  return 0;
}

#pragma once
// The built-in node whose behaviour is a Python class.
//
// A flow names the class by the node name "[moduleN.]module.class[.instance]" (implementation
// PYTHON). At the node's first parameter set, or else at its build-up, the node imports the module,
// constructs the class with the full node name and injects two callables into the instance:
//
//   publish_parameters(set)   converts `set` (see python/FromPython.hpp) and publishes it to the
//                             flow's subscribers, which receive it before the call returns
//   add_syncpoint(time_ms)    adds a sync point (an unsigned 64-bit int) to the flow clock
//
// The instance's methods:
//
//   set_parameters(context, parameter_set, section_ids)   optional; every set the node receives
//   buildup()                                             optional
//   process(frames) -> (frame, ProcessResult)             required; `frames` is a
//                                                         SignalFrameBuffers of the node's inputs
//   teardown()                                            optional
//
// Every call into Python takes the interpreter lock. The injected callables may be kept by a
// script: once the node is torn down or destroyed they raise RuntimeError.
//
// What the node reads of its sections is the class's to say, so a flow load checks none of their
// keys ("pythonNodeHost", and every node of implementation PYTHON):
//   key  type  default  meaning
//   *    -     -        any key of the sections the node lists, as the class reads them
// Frames: unknown (the class decides whether the node needs a parent's frame).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Core/Corvane.hpp"
#include "python/FrameViews.hpp"
#include "python/PythonNodeInterface.hpp"

namespace Quillon::Corvane {

struct PythonNodeBinding;

class PythonNode : public FlowNode, public PythonNodeInterface {
 public:
  // The "pythonNodeHost" node: no name, so it can bind no class.
  explicit PythonNode(uint32_t nodeId);
  // A node named by the flow (the factory has checked the name).
  PythonNode(uint32_t nodeId, std::string name);
  ~PythonNode() override;
  PythonNode(const PythonNode&) = delete;
  PythonNode& operator=(const PythonNode&) = delete;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  void SetName(const std::string& name) override;

  // Run at the start of every SetParameters and BuildUp, before the binding is made: a host that
  // runs no interpreter of its own starts one here (ScriptHost). Process-wide (per copy of this
  // code); none by default.
  static void SetInterpreterStart(void (*start)());

  const std::string& Name() const noexcept { return name_; }
  bool IsBound() const noexcept { return binding_ != nullptr; }

  // What the injected callables do; with the interpreter lock held.
  void PublishParameters(pybind11::handle parameterSet);
  void AddSyncPoint(uint64_t timeMs);

 private:
  void EnsureBinding();
  void LoadBinding(PythonNodeBinding& binding) const;
  void ReleaseBinding() noexcept;

  std::string logPrefix_;  // never set; printed in front of the missing-process log line
  std::string name_;
  std::unique_ptr<PythonNodeBinding> binding_;
  std::string reader_;  // how the node names itself to its input frames; made at its first Process
  Python::ViewSource processViews_;
};

}  // namespace Quillon::Corvane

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
// The instance's methods (docs/python-nodes.md):
//
//   set_parameters(context, parameter_set, section_ids)   optional; every set the node receives
//   buildup()                                             optional
//   process(frames) -> (frame, ProcessResult)             required; `frames` is a
//                                                         SignalFrameBuffers of the node's inputs
//   teardown()                                            optional
//
// The frame returned with Continue is a dict, a frame the node was given (changed or not) or None
// (a frame without signals); any other object is refused, as is a dict none of whose entries is a
// frame's (a dict of signals returned as the frame). A dict entry no frame has is named in a
// Warning, once per node. A class whose method names come close to a called one it lacks
// (build_up, setParameters) is named in a Warning when the node binds it.
//
// Failures name the node and its flow file: in the text of the node's own errors, and in a note
// (BaseException.add_note) on a Python exception raised through the node, whose type and text stay.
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
#include <tuple>

#include "Core/Corvane.hpp"
#include "python/FrameViews.hpp"
#include "python/PythonNodeInterface.hpp"

namespace Quillon::Corvane {

struct PythonNodeBinding;

class PythonNode : public FlowNode, public PythonNodeInterface {
 public:
  // The "pythonNodeHost" node: no name, so it can bind no class.
  explicit PythonNode(uint32_t nodeId);
  // A node named by the flow (the factory has checked the name's form); `flowFile` is named by its
  // messages (empty: none). A name Python cannot read (not UTF-8, or holding a NUL) is refused here,
  // FlowConfigurationError naming the node, the flow file and the byte, not at the first import.
  PythonNode(uint32_t nodeId, std::string name, std::string flowFile = {});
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
  // Raises the AttributeError `error` of an instance that takes no injected callable again, saying
  // why and what to do (a function named where a class belongs, a class with __slots__).
  [[noreturn]] void RefuseInstance(pybind11::error_already_set& error, const PythonNodeBinding& binding) const;
  // "Python node a.B (flow file f.xml, node 7)": how the node's messages name it.
  std::string Described() const;
  // Adds the note `where` + Described() to a Python exception leaving the node ("raised in process
  // of "), unless it names the node already.
  void NoteOn(pybind11::error_already_set& error, const char* where) const;
  // The frame and result of what `process` returned; refused, naming what it got, when that is no
  // sequence (frame, ProcessResult).
  std::tuple<pybind11::object, ProcessResult> ReadResult(const pybind11::object& result) const;
  // The frame `process` returned with Continue, refused when it cannot be one.
  void CheckReturnedFrame(pybind11::handle frame);
  // The calls of set_parameters and process, with the interpreter lock held.
  void CallSetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                         std::span<const SectionRef> sections);
  ProcessResult CallProcess(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot);
  // Ends the views of a process call (their changes reach the records); a change that could not be
  // made is a FlowProcessError naming the node.
  void EndViews(Python::ViewCall& call) const;

  std::string name_;
  std::string flowFile_;
  bool warnedOfEntries_ = false;  // a returned frame's unknown entries are named once
  std::unique_ptr<PythonNodeBinding> binding_;
  std::string reader_;  // how the node names itself to its input frames; made at its first Process
  Python::ViewSource processViews_;
};

}  // namespace Quillon::Corvane

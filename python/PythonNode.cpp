#include "python/PythonNode.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/PythonNodeName.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/FrameConversions.hpp"
#include "python/FromPython.hpp"
#include "python/InterpreterState.hpp"
#include "python/ValueClasses.hpp"

namespace py = pybind11;

namespace Quillon::Corvane {

namespace {

constexpr const char* kNameEmpty = "could not assign python module and/or class from flow node name (empty)";
constexpr const char* kNameNotLoaded = "could not assign python module and/or class from flow node name (not loaded)";
constexpr int kImportAttempts = 2;

void (*g_interpreterStart)() = nullptr;

// What the injected callables hold of their node: cleared when the binding is released, so that a
// callable kept by a script cannot reach a node that is torn down or gone. Read and written with
// the interpreter lock held.
struct NodeLink {
  PythonNode* node = nullptr;
  std::string name;
};

PythonNode& LinkedNode(const NodeLink& link, const char* callable) {
  if (link.node == nullptr) {
    throw std::runtime_error(std::string(callable) + ": Python node " + link.name +
                             " no longer available (its flow was torn down or destroyed)");
  }
  return *link.node;
}

// Calls `callable` with `arguments`. A thread that the interpreter ends at exit (a daemon thread)
// unwinds from inside the call while the interpreter tears itself down: the references of the call
// are then let go without touching Python, as the output tap lets go of its frame, and `views` (the
// views handed out by the call, if any) are abandoned.
CORVANE_CATCHES_FORCED_UNWIND py::object CallPython(py::object& callable, std::span<py::object> arguments,
                                                    Python::ViewCall* views = nullptr) {
  std::array<PyObject*, 3> raw{};
  for (size_t i = 0; i < arguments.size() && i < raw.size(); ++i) raw[i] = arguments[i].ptr();
  try {
    PyObject* result = PyObject_Vectorcall(callable.ptr(), raw.data(), std::min(arguments.size(), raw.size()), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  } catch (abi::__forced_unwind&) {
    callable.release();
    for (py::object& argument : arguments) argument.release();
    if (views != nullptr) views->Abandon();
    throw;
  }
}

// The attribute `name` of `object`, or null when it has none.
py::object OptionalAttribute(const py::object& object, const char* name) {
  if (PyObject* attribute = PyObject_GetAttrString(object.ptr(), name)) {
    return py::reinterpret_steal<py::object>(attribute);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return {};
}

// "ModuleNotFoundError: No module named 'x'": the type and text of the error, without a traceback.
std::string ImportErrorText(const py::error_already_set& error) {
  std::string type = "ImportError";
  std::string text;
  try {
    type = py::str(error.type().attr("__name__")).cast<std::string>();
    text = py::str(error.value()).cast<std::string>();
  } catch (const py::error_already_set&) {
    text = error.what();
  }
  return text.empty() ? type : type + ": " + text;
}

}  // namespace

struct PythonNodeBinding {
  PythonNode* node = nullptr;
  py::object module;
  py::object instance;
  py::object set_parameters;
  py::object buildup;
  py::object process;
  py::object teardown;
  std::shared_ptr<NodeLink> link;

  // For an interpreter that is gone: the references cannot be given back.
  void Abandon() noexcept {
    for (py::object* object : {&module, &instance, &set_parameters, &buildup, &process, &teardown}) {
      object->release();
    }
  }
};

PythonNode::PythonNode(uint32_t nodeId) : FlowNode(nodeId) {}

PythonNode::PythonNode(uint32_t nodeId, std::string name) : FlowNode(nodeId), name_(std::move(name)) {}

PythonNode::~PythonNode() {
  if (!binding_) return;
  if (!Python::InterpreterAlive()) {
    binding_->link->node = nullptr;
    binding_->Abandon();
    binding_.reset();
    return;
  }
  // Flows may be destroyed on a thread without the lock (or by the collector at any time).
  py::gil_scoped_acquire gil;
  ReleaseBinding();
}

void PythonNode::SetName(const std::string& name) {
  name_ = name;
  CheckPythonNodeName(name_);
}

void PythonNode::LoadBinding(PythonNodeBinding& binding) const {
  std::string path = name_;
  std::string className;
  std::string importErrors;  // what each attempt's import raised, for the refusal
  for (int attempt = 1;; ++attempt) {
    const auto dot = path.rfind('.');
    const std::string moduleName = dot == std::string::npos ? path : path.substr(0, dot);
    className = dot == std::string::npos ? path : path.substr(dot + 1);
    CVLOG(LogLevel::Debug3) << "Trying to load module " << moduleName << " and classname " << className;
    if (moduleName.empty() || className.empty()) {
      CVLOG(LogLevel::Error) << name_ << " - " << kNameEmpty;
      throw std::runtime_error(kNameEmpty);
    }
    try {
      binding.module = py::module_::import(moduleName.c_str());
      break;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ModuleNotFoundError)) throw;
      CVLOG(LogLevel::Debug3) << "Pybind11::error when loading module " << moduleName << " and classname " << className
                              << ":\n"
                              << error.what();
      const std::string failure = "import " + moduleName + ": " + ImportErrorText(error);
      if (importErrors != failure) importErrors += std::string(importErrors.empty() ? "" : "; ") + failure;
      if (attempt == kImportAttempts) {
        CVLOG(LogLevel::Error) << name_ << " - " << kNameNotLoaded;
        // Which module is missing, the node's or one it imports, only the interpreter's text says.
        throw std::runtime_error(std::string(kNameNotLoaded) + " (node '" + name_ + "': " + importErrors + ")");
      }
      path = moduleName;
    }
  }
  binding.instance = binding.module.attr(className.c_str())(py::str(name_));
  binding.set_parameters = OptionalAttribute(binding.instance, "set_parameters");
  binding.buildup = OptionalAttribute(binding.instance, "buildup");
  binding.process = OptionalAttribute(binding.instance, "process");
  binding.teardown = OptionalAttribute(binding.instance, "teardown");
}

void PythonNode::SetInterpreterStart(void (*start)()) { g_interpreterStart = start; }

void PythonNode::EnsureBinding() {
  if (g_interpreterStart != nullptr) g_interpreterStart();
  if (binding_) return;
  py::gil_scoped_acquire gil;
  auto binding = std::make_unique<PythonNodeBinding>();
  binding->node = this;
  binding->link = std::make_shared<NodeLink>(NodeLink{this, name_});
  try {
    LoadBinding(*binding);
    const std::shared_ptr<NodeLink> link = binding->link;
    binding->instance.attr("publish_parameters") = py::cpp_function(
        [link](py::object parameterSet) { LinkedNode(*link, "publish_parameters").PublishParameters(parameterSet); },
        py::name("publish_parameters"));
    binding->instance.attr("add_syncpoint") =
        py::cpp_function([link](uint64_t timeMs) { LinkedNode(*link, "add_syncpoint").AddSyncPoint(timeMs); },
                         py::name("add_syncpoint"));
    if (!binding->process) {
      CVLOG(LogLevel::Error) << logPrefix_ << " python node class has no process method";
      throw std::runtime_error("Python node class must have process method");
    }
  } catch (...) {
    // The instance may have been kept by the script; its callables must not reach an unbound node.
    binding->link->node = nullptr;
    throw;
  }
  binding_ = std::move(binding);
}

void PythonNode::ReleaseBinding() noexcept {
  if (!binding_) return;
  binding_->link->node = nullptr;
  binding_.reset();
}

void PythonNode::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> sections) {
  EnsureBinding();
  if (!binding_->set_parameters) return;
  const Python::InterpreterLock lock;
  py::object setParameters = binding_->set_parameters;
  // A source of its own: a set published from inside this call may reach this node again, and the
  // nested call must not expire the views of the outer one.
  Python::ViewSource views;
  Python::ViewCall call(views);
  py::object contextObject = py::cast(context);
  // The set's bytes belong to the caller: the views get a copy that buffers kept beyond the call
  // may hold on to.
  const Serialization::ParameterSet* set = nullptr;
  if (parameterSet.size() >= 8) {
    auto copy = std::make_shared<std::vector<uint8_t>>(parameterSet.begin(), parameterSet.end());
    set = Serialization::GetSizePrefixedRoot<Serialization::ParameterSet>(copy->data());
    call.Hold(std::move(copy));
  }
  py::object setObject;
  try {
    setObject = Python::ParameterSetToDict(set, parameterSet, call.Token());
  } catch (const Python::TextBoundError& error) {
    throw Python::TextBoundError("Python node " + name_ + " (node " + std::to_string(id) +
                                 "): set_parameters: " + error.what());
  }
  py::list sectionIds;
  for (const SectionRef& section : sections) sectionIds.append(py::int_(section.section));
  std::array<py::object, 3> arguments{std::move(contextObject), std::move(setObject), std::move(sectionIds)};
  CallPython(setParameters, arguments, &call);
}

void PythonNode::BuildUp() {
  EnsureBinding();
  if (!binding_->buildup) return;
  const Python::InterpreterLock lock;
  py::object buildup = binding_->buildup;
  CallPython(buildup, {});
}

ProcessResult PythonNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (!binding_) throw std::runtime_error("Python node " + name_ + " runs without a bound class");
  std::vector<FrameRecord*> parents;
  parents.reserve(inputs.size());
  for (uint32_t slot : inputs) parents.push_back(&records[slot]);

  const Python::InterpreterLock lock;
  Python::ViewCall call(processViews_);
  for (FrameRecord* parent : parents) call.Cover(*parent);
  py::object process = binding_->process;
  if (reader_.empty()) reader_ = "Python node " + name_ + " (node " + std::to_string(id) + ")";
  std::array<py::object, 1> arguments{
      py::cast(Python::PySignalFrameBuffers(std::move(parents), call.Token(), reader_))};
  const py::object result = CallPython(process, arguments, &call);

  std::tuple<py::object, ProcessResult> returned;
  try {
    returned = result.cast<std::tuple<py::object, ProcessResult>>();
  } catch (const py::reference_cast_error&) {
    throw py::reference_cast_error("Python node " + name_ + ": process returned " + std::string(py::repr(result)) +
                                   "; its second item must be a ProcessResult");
  } catch (const py::cast_error&) {
    throw py::cast_error("Python node " + name_ + ": process returned " + std::string(py::repr(result)) +
                         "; expected a sequence (frame, ProcessResult)");
  }
  const ProcessResult processResult = std::get<1>(returned);
  if (processResult != ProcessResult::Continue) return processResult;

  // An input frame returned untouched goes on as the bytes it came in: its conversion would give
  // the same frame.
  if (const auto input = Python::ForwardableFrameBytes(std::get<0>(returned)); !input.empty()) {
    FrameRecord& own = records[dataSlot];
    if (input.data() != own.GetBufferBytes().data()) {
      own.Assign(input);
    } else {
      own.MarkWritten();  // already there (the node writes in place)
    }
    return ProcessResult::Continue;
  }
  // Converted while the input views are valid: the frame may hold arrays of the input frames.
  Python::ConversionBuilder builder;
  const auto converted = builder.Finish(Python::DictToSignalFrame(builder.Get(), std::get<0>(returned)));
  // In place the own record is a parent's: buffers kept from it get its storage before it is rewritten.
  call.End();
  records[dataSlot].Assign(converted);
  return ProcessResult::Continue;
}

void PythonNode::TearDown() {
  if (!binding_) return;
  const Python::InterpreterLock lock;
  if (binding_->teardown) {
    py::object teardown = binding_->teardown;
    CallPython(teardown, {});  // a failure keeps the binding until the node is destroyed
  }
  ReleaseBinding();
}

void PythonNode::PublishParameters(py::handle parameterSet) {
  if (services == nullptr) throw std::runtime_error("Python node " + name_ + " is not attached to a flow");
  Python::ConversionBuilder builder;
  const auto bytes = builder.Finish(Python::DictToParameterSet(builder.Get(), parameterSet));
  services->GetEvents().Publish(this, bytes);
}

void PythonNode::AddSyncPoint(uint64_t timeMs) {
  if (services == nullptr) throw std::runtime_error("Python node " + name_ + " is not attached to a flow");
  services->GetClock().AddSyncPoint(timeMs);
}

}  // namespace Quillon::Corvane

#include "python/PythonNode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/PythonNodeName.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "python/FrameConversions.hpp"
#include "python/FromPython.hpp"
#include "python/InterpreterState.hpp"
#include "python/PythonNodeSupport.hpp"
#include "python/ValueClasses.hpp"

namespace py = pybind11;

namespace Quillon::Corvane {

namespace {

constexpr const char* kNameEmpty = "could not assign python module and/or class from flow node name (empty)";
constexpr const char* kNameNotLoaded = "could not assign python module and/or class from flow node name (not loaded)";
constexpr const char* kNoProcess = "Python node class must have process method";
constexpr int kImportAttempts = 2;
constexpr size_t kListedClasses = 8;  // classes a missing one's message lists when none is close

// The optional methods the node calls, and when.
struct CalledMethod {
  const char* name;
  const char* when;
};
constexpr CalledMethod kOptionalMethods[] = {
    {"set_parameters", "for every parameter set"}, {"buildup", "at build-up"}, {"teardown", "at tear-down"}};

void (*g_interpreterStart)() = nullptr;

// Where the first byte of `name` lies that Python cannot read: one that is no part of a UTF-8
// character (the name is decoded to import the module and construct the class) or a NUL (the import
// would end the name there and load another module); npos when there is none.
size_t UnreadableByte(std::string_view name) {
  const auto byte = [&name](size_t at) { return static_cast<unsigned char>(name[at]); };
  for (size_t at = 0; at < name.size();) {
    const unsigned char lead = byte(at);
    if (lead == 0) return at;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    // The continuation bytes the lead byte takes, and the range of the first of them (the others
    // lie in 0x80-0xBF): overlong forms, surrogates and points past U+10FFFF are left out.
    size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return at;
    }
    for (size_t k = 1; k <= more; ++k) {
      if (at + k >= name.size()) return at + k;
      const unsigned char next = byte(at + k);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return at + k;
    }
    at += more + 1;
  }
  return std::string_view::npos;
}

// A name Python cannot read refused at once, when the node is made from its flow, rather than when
// it first imports its module: FlowConfigurationError naming the node (its name's bytes outside
// printable ASCII as \xNN), `where` it is and the byte.
void RefuseUnreadableName(const std::string& name, const std::string& where) {
  const size_t at = UnreadableByte(name);
  if (at == std::string_view::npos) return;
  std::string shown;
  char escaped[8];
  for (const char c : name) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 0x20 && code < 0x7F) {
      shown += c;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
      shown += escaped;
    }
  }
  char found[48];
  if (at < name.size()) {
    std::snprintf(found, sizeof found, "the byte 0x%02X at position %zu",
                  static_cast<unsigned>(static_cast<unsigned char>(name[at])), at);
  } else {
    std::snprintf(found, sizeof found, "a character cut off at its end");
  }
  throw FlowConfigurationError(std::string(kPythonNodeNameRule) + ", in UTF-8 without NUL: node '" + shown + "'" +
                               (where.empty() ? std::string() : " " + where) + " has " + found);
}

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

// The UTF-8 of the str `text`. A lone surrogate (a file name that is not UTF-8, as os.listdir gives
// it) has none: it is written as its escape, \udcff, as a traceback shows it.
std::string Utf8(py::handle text) {
  const auto bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (!bytes) throw py::error_already_set();
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// str(object) as UTF-8 (Utf8); "?" when str() fails.
std::string Text(py::handle object) {
  try {
    return Utf8(py::str(object));
  } catch (const py::error_already_set&) {
    return "?";
  }
}

// Adds the note `text` to the exception of `error`, once (Python 3.11 on; a help only).
void AddNote(py::error_already_set& error, const std::string& text) {
  try {
    const py::object& value = error.value();
    if (!value) return;
    if (const py::object notes = OptionalAttribute(value, "__notes__")) {
      for (const py::handle note : notes) {
        if (Text(note) == text) return;
      }
    }
    if (const py::object addNote = OptionalAttribute(value, "add_note")) addNote(text);
  } catch (const py::error_already_set&) {
    // The exception goes on as it came.
  }
}

// "ModuleNotFoundError: No module named 'x'": the type and text of the error, without a traceback.
std::string ImportErrorText(const py::error_already_set& error) {
  std::string type = "ImportError";
  std::string text;
  try {
    type = Utf8(py::str(error.type().attr("__name__")));
    text = Utf8(py::str(error.value()));
  } catch (const py::error_already_set&) {
    text = error.what();
  }
  return text.empty() ? type : type + ": " + text;
}

// "module.Qualname" of a class.
std::string ClassText(py::handle type) {
  const py::object module = OptionalAttribute(py::reinterpret_borrow<py::object>(type), "__module__");
  const py::object name = OptionalAttribute(py::reinterpret_borrow<py::object>(type), "__qualname__");
  if (!name) return reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  return (module ? Text(module) + "." : std::string()) + Text(name);
}

// The names of the callables the class of `instance` offers (inherited ones included), dunders
// aside: the methods a misspelled called one may be among. Read from the class, so that no
// property of the instance runs.
std::vector<std::string> MethodNames(const py::object& instance) {
  std::vector<std::string> names;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr()));
  const auto listed = py::reinterpret_steal<py::object>(PyObject_Dir(type));
  if (!listed) {
    PyErr_Clear();  // a class that cannot list itself: no names to offer
    return names;
  }
  for (const py::handle name : listed) {
    if (!PyUnicode_Check(name.ptr())) continue;
    std::string text = Utf8(name);
    if (text.starts_with("__")) continue;
    PyObject* attribute = PyObject_GetAttr(type, name.ptr());
    if (attribute == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (PyCallable_Check(attribute) != 0) names.push_back(std::move(text));
    Py_DECREF(attribute);
  }
  return names;
}

// A name without its underscores, in lower case: build_up, buildUp and BuildUp are all "buildup".
std::string Folded(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded;
}

// A method whose name is a slip of `called` (the case, the underscores, one letter), so that it was
// meant to be called: stricter than the closest-name rule, since a class may well hold a method of
// a related name (reset_parameters) that it calls itself.
std::string MisspeltMethod(const char* called, const std::vector<std::string>& methods) {
  const std::string target = Folded(called);
  for (const std::string& method : methods) {
    if (NameDistance(Folded(method), target) <= 1) return method;
  }
  return {};
}

// "'a', 'b'" for up to `count` names.
std::string QuotedList(const std::vector<std::string>& names, size_t count) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < count; ++i) text += (i == 0 ? "" : ", ") + Quoted(names[i]);
  if (names.size() > count) text += ", ...";
  return text;
}

// The classes `module` defines or imports, by name.
std::vector<std::string> ClassNames(const py::module_& module) {
  std::vector<std::string> names;
  const py::object dict = OptionalAttribute(module, "__dict__");
  if (!dict || !PyDict_Check(dict.ptr())) return names;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
    if (PyUnicode_Check(key) && PyType_Check(value)) names.push_back(Utf8(key));
  }
  return names;
}

// "'a', 'b'" for the keys of a dict, up to four.
std::string KeysText(py::handle dict) {
  std::string text;
  size_t listed = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
    if (listed++ == 4) return text + ", ...";
    text += (text.empty() ? "" : ", ") + std::string(py::repr(key));
  }
  return text;
}

// What a part of a frame handed to Python stands for.
const char* PartName(Python::TableKind kind) {
  switch (kind) {
    case Python::TableKind::Signal:
      return "a signal";
    case Python::TableKind::SignalArray:
      return "an array";
    case Python::TableKind::ParameterSet:
      return "a parameter set";
    case Python::TableKind::Section:
      return "a parameter section";
    case Python::TableKind::Parameter:
      return "a parameter";
    case Python::TableKind::None:
    case Python::TableKind::Frame:
      break;
  }
  return "a frame";
}

// Whether `key` names an entry of a frame. Every returned frame is asked, so keys written as
// literals, which are interned, are found by their address first.
bool IsFrameField(PyObject* key) {
  static const std::array<PyObject*, 5> kFields{
      // never released
      PyUnicode_InternFromString("signals"), PyUnicode_InternFromString("sequence_number"),
      PyUnicode_InternFromString("timestamp"), PyUnicode_InternFromString("tag"),
      PyUnicode_InternFromString("state_changes")};
  for (PyObject* field : kFields) {
    if (key == field) return true;
  }
  if (!PyUnicode_Check(key)) return false;
  for (PyObject* field : kFields) {
    if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(field) && PyUnicode_Compare(key, field) == 0) return true;
  }
  return false;
}

constexpr const char* kFrameForms =
    "a frame is a dict with the entries sequence_number, timestamp, tag, state_changes and signals, a frame the "
    "node was given, or None (a frame without signals)";

constexpr const char* kReturnPair =
    "end process with return frame, ProcessResult.Continue (or return None, ProcessResult.Break for no frame)";

// Throws the refusal `error` of a conversion being handled again with `suffix` after its text, as
// an exception of the same Python type. An empty list's is the interpreter's IndexError, which a run
// raises as itself.
[[noreturn]] void RethrowWith(const std::runtime_error& error, const std::string& suffix) {
  const std::string text = error.what() + suffix;
  if (dynamic_cast<const py::index_error*>(&error) != nullptr) {
    PyErr_SetString(PyExc_IndexError, text.c_str());
    throw py::error_already_set();
  }
  if (dynamic_cast<const py::cast_error*>(&error) != nullptr) throw py::cast_error(text);
  if (dynamic_cast<const py::builtin_exception*>(&error) != nullptr) throw;  // no refusal of the conversions
  throw std::runtime_error(text);
}

std::string WithArticle(const char* name) {
  const bool vowel = name[0] != '\0' && std::strchr("aeiouAEIOU", name[0]) != nullptr;
  return (vowel ? "an " : "a ") + std::string(name);
}

// How a message names an object a node handed back: briefly, never by its whole repr (a frame's
// spells out every array).
std::string ShortText(py::handle object) {
  PyObject* raw = object.ptr();
  if (raw == Py_None || PyBool_Check(raw)) return Text(object);
  if (py::isinstance<ProcessResult>(object)) return "ProcessResult." + Text(object.attr("name"));
  if (PyLong_CheckExact(raw) || PyFloat_CheckExact(raw)) {
    if (std::string text = Text(object); text.size() <= 24) return text;
  }
  if (Python::IsPointed(object)) {
    return std::string(PartName(Python::OriginOf(object).kind)) + " (" + Py_TYPE(raw)->tp_name + ")";
  }
  const Py_ssize_t size = PyTuple_Check(raw) || PyList_Check(raw) || PyDict_Check(raw) ? PyObject_Size(raw) : -1;
  return WithArticle(Py_TYPE(raw)->tp_name) +
         (size < 0 ? std::string() : " of " + std::to_string(size) + (size == 1 ? " item" : " items"));
}

}  // namespace

struct PythonNodeBinding {
  PythonNode* node = nullptr;
  py::object module;
  py::object maker;  // what the node name names and the node called: a class, or a slip for one
  py::object instance;
  py::object set_parameters;
  py::object buildup;
  py::object process;
  py::object teardown;
  std::shared_ptr<NodeLink> link;

  // For an interpreter that is gone: the references cannot be given back.
  void Abandon() noexcept {
    for (py::object* object : {&module, &maker, &instance, &set_parameters, &buildup, &process, &teardown}) {
      object->release();
    }
  }
};

PythonNode::PythonNode(uint32_t nodeId) : FlowNode(nodeId) {}

PythonNode::PythonNode(uint32_t nodeId, std::string name, std::string flowFile)
    : FlowNode(nodeId), name_(std::move(name)), flowFile_(std::move(flowFile)) {
  RefuseUnreadableName(name_, flowFile_.empty() ? std::string() : "in flow file " + flowFile_);
}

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
  RefuseUnreadableName(name_, {});
}

std::string PythonNode::Described() const {
  // " node <id>" as the runner looks for it: a text that names the node gets no second line.
  return "Python node " + (name_.empty() ? std::string("without a name") : name_) + " (" +
         (flowFile_.empty() ? std::string() : "flow file " + flowFile_ + ", ") + "node " + std::to_string(id) + ")";
}

void PythonNode::NoteOn(py::error_already_set& error, const char* where) const {
  const std::string described = Described();
  try {
    const py::object& value = error.value();
    if (!value) return;
    // Once, by the node the exception left first (it may pass through nodes publishing to others).
    if (Text(value).find(described) != std::string::npos) return;
    if (const py::object notes = OptionalAttribute(value, "__notes__")) {
      for (const py::handle note : notes) {
        if (Text(note).find(described) != std::string::npos) return;
      }
    }
    const py::object addNote = OptionalAttribute(value, "add_note");  // Python 3.11 on
    if (addNote) addNote(std::string(where) + described);
  } catch (const py::error_already_set&) {
    // The note is a help only: the exception goes on as it came.
  }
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
      throw std::runtime_error(std::string(kNameEmpty) + " (" + Described() + ")");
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
        throw std::runtime_error(std::string(kNameNotLoaded) + " (" + Described() + ": " + importErrors + ")");
      }
      path = moduleName;
    }
  }
  PyObject* found = PyObject_GetAttrString(binding.module.ptr(), className.c_str());
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set missing;
    // The interpreter's text first, then which node asked and what the module offers.
    const std::vector<std::string> classes = ClassNames(binding.module);
    std::string closest = ClosestNamesText(className, classes);
    if (closest.empty() && !classes.empty()) closest = "; its classes: " + QuotedList(classes, kListedClasses);
    const std::string text = Text(missing.value()) + " (" + Described() + closest +
                             (importErrors.empty() ? std::string() : "; tried first: " + importErrors) + ")";
    // A class the flow file names wrongly is a fault of the flow, not an error the script raised:
    // it fails the load as every other fault of the set-up does.
    ThrowFlowConfigurationError(text);
  }
  binding.maker = py::reinterpret_steal<py::object>(found);
  binding.instance = binding.maker(py::str(name_));
  binding.set_parameters = OptionalAttribute(binding.instance, "set_parameters");
  binding.buildup = OptionalAttribute(binding.instance, "buildup");
  binding.process = OptionalAttribute(binding.instance, "process");
  binding.teardown = OptionalAttribute(binding.instance, "teardown");
}

void PythonNode::RefuseInstance(py::error_already_set& error, const PythonNodeBinding& binding) const {
  // The interpreter's text first, then which node asked and what to do.
  PyObject* maker = binding.maker.ptr();
  std::string help;
  if (PyType_Check(maker)) {
    help = "the node sets publish_parameters and add_syncpoint on the instance of class " + ClassText(maker) +
           ": give its __slots__ these two names as well";
  } else {
    const py::object module = OptionalAttribute(binding.maker, "__module__");
    const py::object name = OptionalAttribute(binding.maker, "__qualname__");
    const std::string named = module && name ? Text(module) + "." + Text(name) : "what it names";
    help = named + " is " + WithArticle(Py_TYPE(maker)->tp_name) + ", not a class, and returned " +
           ShortText(binding.instance) +
           " when called with the node's name; the flow must name a class, one with __init__(self, name) and "
           "process(self, frames)";
  }
  const std::string text = Text(error.value()) + " (" + Described() + ": " + help + ")";
  py::raise_from(error, PyExc_AttributeError, text.c_str());
  throw py::error_already_set();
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
    try {
      binding->instance.attr("publish_parameters") = py::cpp_function(
          [link](py::object parameterSet) { LinkedNode(*link, "publish_parameters").PublishParameters(parameterSet); },
          py::name("publish_parameters"));
      // Taken as an object: the binding layer would take int() of a NumPy float, dropping its fraction.
      binding->instance.attr("add_syncpoint") = py::cpp_function(
          [link](py::handle time) {
            const py::object number = Python::IntOf(time);
            py::detail::make_caster<uint64_t> timeMs;
            if (!number || !timeMs.load(number, false)) {
              throw py::type_error(
                  "add_syncpoint(): incompatible function arguments: time_ms is an int in 0 .. 18446744073709551615 "
                  "(ms), not " +
                  std::string(py::repr(time)) + " (" + Py_TYPE(time.ptr())->tp_name + ")");
            }
            LinkedNode(*link, "add_syncpoint").AddSyncPoint(static_cast<uint64_t>(timeMs));
          },
          py::name("add_syncpoint"), py::arg("time_ms"));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_AttributeError)) throw;
      RefuseInstance(error, *binding);
    }
    const std::vector<std::string> methods = MethodNames(binding->instance);
    const std::string className = ClassText(reinterpret_cast<PyObject*>(Py_TYPE(binding->instance.ptr())));
    if (!binding->process) {
      const std::string details = ": class " + className + " of " + Described() + " has no method 'process'" +
                                  ClosestNamesText("process", methods);
      CVLOG(LogLevel::Error) << name_ << " python node class has no process method" << details;
      throw std::runtime_error(kNoProcess + details);
    }
    // A method meant to be called but misspelt would never be called, silently: say so.
    const std::array<const py::object*, 3> present{&binding->set_parameters, &binding->buildup, &binding->teardown};
    for (size_t i = 0; i < present.size(); ++i) {
      const CalledMethod& called = kOptionalMethods[i];
      if (*present[i]) continue;
      const std::string misspelt = MisspeltMethod(called.name, methods);
      if (misspelt.empty()) continue;
      CVLOG(LogLevel::Warning) << Described() << ": class " << className << " has no method " << Quoted(called.name)
                               << " (called " << called.when << "); closest: " << Quoted(misspelt)
                               << ", which is never called";
    }
  } catch (py::error_already_set& error) {
    binding->link->node = nullptr;
    NoteOn(error, "raised while binding the class of ");
    throw;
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
  try {
    CallSetParameters(context, parameterSet, sections);
  } catch (py::error_already_set& error) {
    NoteOn(error, "raised in set_parameters of ");
    throw;
  }
}

void PythonNode::CallSetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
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
    throw Python::TextBoundError(Described() + ": set_parameters: " + error.what());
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
  try {
    CallPython(buildup, {});
  } catch (py::error_already_set& error) {
    NoteOn(error, "raised in buildup of ");
    throw;
  }
}

ProcessResult PythonNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (!binding_) throw std::runtime_error(Described() + " runs without a bound class");
  const Python::InterpreterLock lock;
  try {
    return CallProcess(records, inputs, dataSlot);
  } catch (py::error_already_set& error) {
    NoteOn(error, "raised in process of ");
    // A write into a read-only view fails with NumPy's words alone: say why the views were so.
    if (const std::string& reason = processViews_.ReadOnlyReason(); !reason.empty())
      AddNote(error, Described() + ": " + reason);
    if (const std::string failed = processViews_.FailedLayout(); !failed.empty())
      AddNote(error, Described() + ": " + failed);
    throw;
  }
}

void PythonNode::EndViews(Python::ViewCall& call) const {
  call.End();
  if (const std::string lost = processViews_.LostFrame(); !lost.empty())
    ThrowFlowProcessError(Described() + ": " + lost);
  if (const std::string lost = processViews_.LostWrite(); !lost.empty())
    ThrowFlowProcessError(Described() +
                          ": a change its process made through the views of its input frames is lost: " + lost);
}

ProcessResult PythonNode::CallProcess(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  std::vector<FrameRecord*> parents;
  parents.reserve(inputs.size());
  for (uint32_t slot : inputs) parents.push_back(&records[slot]);

  Python::ViewCall call(processViews_);
  for (FrameRecord* parent : parents) call.Cover(*parent);
  py::object process = binding_->process;
  if (reader_.empty()) reader_ = Described();
  std::array<py::object, 1> arguments{
      py::cast(Python::PySignalFrameBuffers(std::move(parents), call.Token(), reader_))};
  py::object result = CallPython(process, arguments, &call);

  std::tuple<py::object, ProcessResult> returned = ReadResult(result);
  // What is not held further is not settled when the call ends (python/FrameViews.hpp).
  result = py::object();
  const ProcessResult processResult = std::get<1>(returned);
  if (processResult != ProcessResult::Continue) {
    std::get<0>(returned) = py::object();
    EndViews(call);
    return processResult;
  }

  // An input frame returned untouched goes on as its record holds it once the call has ended: its
  // conversion would give the same frame, with what the node wrote through the views of it (which
  // may have read it laid out apart, a layout its record takes only then).
  if (const auto input = Python::ForwardableFrameBytes(std::get<0>(returned)); !input.empty()) {
    FrameRecord* from = nullptr;
    for (const uint32_t slot : inputs) {
      if (records[slot].GetFrameBytes().data() == input.data()) from = &records[slot];
    }
    FrameRecord& own = records[dataSlot];
    if (from == nullptr) own.Assign(input);  // no record of the call holds it: the bytes as they came
    std::get<0>(returned) = py::object();
    EndViews(call);
    if (from == &own) {
      own.MarkWritten();  // already there (the node writes in place)
    } else if (from != nullptr) {
      own.Assign(from->GetFrameBytes());
    }
    return ProcessResult::Continue;
  }
  CheckReturnedFrame(std::get<0>(returned));
  // Converted while the input views are valid: the frame may hold arrays of the input frames.
  Python::ConversionBuilder builder;
  std::span<const uint8_t> converted;
  try {
    converted = builder.Finish(Python::DictToSignalFrame(builder.Get(), std::get<0>(returned)));
  } catch (py::error_already_set& error) {
    NoteOn(error, "raised while converting the frame returned by ");  // not by process itself
    throw;
  } catch (const std::runtime_error& error) {
    RethrowWith(error, " (in the frame returned by " + Described() + ")");
  }
  // In place the own record is a parent's: buffers kept from it get its storage, and it takes the
  // changes made through the views, before it is rewritten.
  EndViews(call);
  records[dataSlot].Assign(converted);
  return ProcessResult::Continue;
}

std::tuple<py::object, ProcessResult> PythonNode::ReadResult(const py::object& result) const {
  PyObject* raw = result.ptr();
  Py_ssize_t size = -1;
  if (PyTuple_Check(raw) || PyList_Check(raw)) {
    size = Py_SIZE(raw);
  } else if (PySequence_Check(raw) && !PyUnicode_Check(raw) && !PyBytes_Check(raw)) {
    size = PySequence_Size(raw);  // a frame offers items but no length
    if (size < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  if (size != 2) {
    // The frame alone is the likely slip: named as what it is, and never blamed on process itself.
    const bool frameAlone = Python::IsPointed(result) || PyDict_Check(raw);
    throw py::cast_error(Described() + ": process returned " + ShortText(result) + (frameAlone ? " alone" : "") +
                         "; expected a sequence (frame, ProcessResult): " + kReturnPair);
  }
  const auto item = [&](Py_ssize_t i) {
    if (PyTuple_Check(raw)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, i));
    if (PyList_Check(raw)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(raw, i));
    PyObject* got = PySequence_GetItem(raw, i);
    if (got == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(got);
  };
  py::object frame = item(0);
  const py::object second = item(1);
  // The bound type looked up once per call (isinstance and a cast after it took two look-ups); no
  // conversion: a ProcessResult or nothing, as isinstance tells.
  py::detail::make_caster<ProcessResult> caster;
  if (!caster.load(second, false)) {
    const std::string text = Described() + ": process returned (" + ShortText(frame) + ", " + ShortText(second) +
                             "); its second item must be a ProcessResult, not " +
                             (second.is_none() ? "None" : Py_TYPE(second.ptr())->tp_name) +
                             (py::isinstance<ProcessResult>(frame) ? "; the frame comes first" : "") + ": " +
                             kReturnPair;
    if (second.is_none()) throw py::reference_cast_error(text);
    throw py::cast_error(text);
  }
  const auto processResult = py::detail::cast_op<ProcessResult>(caster);
  if (const auto value = static_cast<std::underlying_type_t<ProcessResult>>(processResult);
      !Python::IsProcessResult(value)) {
    // One made without the constructor's check (unpickled): the run would take it for some other result.
    throw std::runtime_error(Described() + ": process returned ProcessResult " + std::to_string(value) +
                             ", which is no member of ProcessResult (" + Python::kProcessResultMembers +
                             "): " + kReturnPair);
  }
  return {std::move(frame), processResult};
}

void PythonNode::TearDown() {
  if (!binding_) return;
  const Python::InterpreterLock lock;
  if (binding_->teardown) {
    py::object teardown = binding_->teardown;
    try {
      CallPython(teardown, {});  // a failure keeps the binding until the node is destroyed
    } catch (py::error_already_set& error) {
      NoteOn(error, "raised in teardown of ");
      throw;
    }
  }
  ReleaseBinding();
}

void PythonNode::CheckReturnedFrame(py::handle frame) {
  PyObject* raw = frame.ptr();
  if (raw == Py_None) return;
  if (Python::IsPointed(frame)) {
    // A frame handed in (or a Pointed the script made); a part of a frame is no frame.
    const Python::TableKind kind = Python::OriginOf(frame).kind;
    if (kind == Python::TableKind::None || kind == Python::TableKind::Frame) return;
    throw std::runtime_error(Described() + ": process returned a view of " + PartName(kind) + " as its frame; " +
                             kFrameForms);
  }
  if (!PyDict_Check(raw)) {
    // Named by its type and size: the repr of a large object would cost more than the run.
    const Py_ssize_t size = PyObject_Size(raw);
    if (size < 0) PyErr_Clear();
    throw std::runtime_error(
        Described() + ": process returned " + Py_TYPE(raw)->tp_name +
        (size < 0 ? std::string() : " of " + std::to_string(size) + (size == 1 ? " item" : " items")) +
        " as its frame; " + kFrameForms);
  }
  if (PyDict_GET_SIZE(raw) == 0) return;
  size_t known = 0;
  PyObject* unknown = nullptr;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(raw, &position, &key, &value)) {
    if (IsFrameField(key)) {
      ++known;
    } else if (unknown == nullptr) {
      unknown = key;
    }
  }
  if (known == 0) {
    // All of it would be lost: most likely the signals, given without "signals" around them.
    throw std::runtime_error(Described() + ": process returned a dict with no entry of a frame (" + KeysText(frame) +
                             ") as its frame; " + kFrameForms + "; signals go under 'signals'");
  }
  if (unknown != nullptr && !warnedOfEntries_) {
    warnedOfEntries_ = true;
    const std::string name = PyUnicode_Check(unknown) ? Utf8(unknown) : std::string();
    CVLOG(LogLevel::Warning) << Described() << ": the frame process returned has the entry "
                             << std::string(py::repr(unknown)) << ", which a frame does not have and which is dropped"
                             << ClosestNamesText(name,
                                                 {"sequence_number", "timestamp", "tag", "state_changes", "signals"});
  }
}

void PythonNode::PublishParameters(py::handle parameterSet) {
  if (services == nullptr) throw std::runtime_error(Described() + " is not attached to a flow");
  Python::ConversionBuilder builder;
  std::span<const uint8_t> bytes;
  try {
    bytes = builder.Finish(Python::DictToParameterSet(builder.Get(), parameterSet));
  } catch (const std::runtime_error& error) {
    RethrowWith(error, " (in the parameter set published by " + Described() + ")");
  }
  services->GetEvents().Publish(this, bytes);
}

void PythonNode::AddSyncPoint(uint64_t timeMs) {
  if (services == nullptr) throw std::runtime_error(Described() + " is not attached to a flow");
  try {
    services->GetClock().AddSyncPoint(timeMs);
  } catch (const std::bad_alloc&) {
    // The flow clock holds its pending points in place: it refuses one more when full, allocating
    // nothing, so this is that refusal and no lack of memory.
    throw std::runtime_error("add_syncpoint(" + std::to_string(timeMs) + ") of " + Described() + ": at most " +
                             std::to_string(SyncPointFlowClock::MaxSyncPoints) +
                             " sync points may be pending, and that many are; each is taken by the tick it times");
  }
}

}  // namespace Quillon::Corvane

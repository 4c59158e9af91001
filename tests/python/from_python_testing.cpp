// _corvane_pynode_testing: test-only companion of PyCorvane for the conversions from Python and the
// Python-class node. Runs the conversions alone (bytes out), reads frames and parameter sets back
// into plain Python values with the generated accessors, and drives whole flows with `MiniFlow`
// (load an XML or .cvl flow, set an output tap, run) the way PyCorvane's Flow does; times the
// conversions for the benchmark.
//
// `returned_by_node` hands a frame to a Python callable as a Python-class node's input and gives
// back what the node would write of the frame it returns.
//
// Plain forms returned by the readers:
//   variant:   {"type": type name, "shape": [int] | None (absent), "values": [...],
//               "vectors": [names of the data vectors present]}
//   frame:     {"sequence_number", "timestamp", "tag": int, "state_changes": set | None,
//               "signals": [{"id": int, "arrays": [{"id": int, **variant}] | None}] | None}
//   set:       {"semantic": int, "sections": [{"id": int, "parameters": [{"id": int,
//               "has_name": bool, **variant}] | None}] | None}
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <complex>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "python/CommandRunner.hpp"
#include "python/FrameConversions.hpp"
#include "python/FrameViews.hpp"
#include "python/FromPython.hpp"
#include "python/OutputTap.hpp"
#include "python/PythonNodeSupport.hpp"

namespace Quillon::Corvane::PyNodeTesting {
// from_python_testing_xml.cpp
void LoadXmlFlow(LinearFlowSerializer& serializer, const std::string& path,
                 std::function<std::string(uint32_t id)>& nodePlaces);
}  // namespace Quillon::Corvane::PyNodeTesting

namespace py = pybind11;
namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using namespace Quillon::Corvane::Python;

namespace {

py::bytes AsBytes(std::span<const uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string_view View(const py::bytes& bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

template <class Vector, class Convert>
py::list ListOf(const Vector* vector, Convert convert) {
  py::list list;
  for (auto element : *vector) list.append(convert(element));
  return list;
}

py::dict ReadVariant(const ser::VariantArray* array) {
  py::dict plain;
  if (array == nullptr) return plain;
  plain["type"] = ser::VariantTypeName(static_cast<uint32_t>(array->type()));
  plain["shape"] = array->shape() ? py::object(ListOf(array->shape(), [](uint16_t e) { return py::int_(e); }))
                                  : py::object(py::none());
  py::list vectors;
  py::object values = py::none();
  auto take = [&](const char* name, const auto* vector, auto convert) {
    if (vector == nullptr) return;
    vectors.append(name);
    values = ListOf(vector, convert);
  };
  auto number = [](auto v) { return py::cast(v); };
  take("data_bool", array->data_bool(), [](uint8_t v) { return py::int_(v); });
  take("data_uint32", array->data_uint32(), number);
  take("data_int32", array->data_int32(), number);
  take("data_float", array->data_float(), number);
  take("data_double", array->data_double(), number);
  take("data_complex_float", array->data_complex_float(),
       [](const ser::Complex* c) { return py::cast(std::complex<double>(c->real(), c->imaginary())); });
  take("data_binary", array->data_binary(), [](uint8_t v) { return py::int_(v); });
  take("data_string", array->data_string(), [](const flatbuffers::String* s) { return py::str(s->str()); });
  take("data_uint16", array->data_uint16(), number);
  take("data_int16", array->data_int16(), number);
  plain["values"] = values;
  plain["vectors"] = vectors;
  return plain;
}

py::object ReadSet(const ser::ParameterSet* set) {
  if (set == nullptr) return py::none();
  py::dict plain;
  plain["semantic"] = set->semantic();
  plain["sections"] = py::none();
  if (const auto* sections = set->array()) {
    plain["sections"] = ListOf(sections, [](const ser::ParameterSection* section) {
      py::dict s;
      s["id"] = section->name();
      s["parameters"] = py::none();
      if (const auto* parameters = section->parameters()) {
        s["parameters"] = ListOf(parameters, [](const ser::Parameter* parameter) {
          py::dict p = ReadVariant(parameter->values());
          p["id"] = parameter->name();
          p["has_name"] = reinterpret_cast<const flatbuffers::Table*>(parameter)->CheckField(ser::Parameter::VT_NAME);
          return p;
        });
      }
      return s;
    });
  }
  return plain;
}

py::object ReadParameterSet(const py::bytes& bytes) {
  const std::string_view data = View(bytes);
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!ser::VerifySizePrefixedParameterSet(span)) throw std::runtime_error("not a valid size-prefixed ParameterSet");
  return ReadSet(ser::GetSizePrefixedRoot<ser::ParameterSet>(span.data()));
}

py::object ReadFrame(const py::bytes& bytes) {
  const std::string_view data = View(bytes);
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!ser::VerifySizePrefixedSignalFrame(span)) throw std::runtime_error("not a valid size-prefixed SignalFrame");
  const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(span.data());
  py::dict plain;
  plain["sequence_number"] = frame->sequence_number();
  plain["timestamp"] = frame->timestamp();
  plain["tag"] = frame->tag();
  plain["state_changes"] = py::none();
  if (frame->state_changes() != nullptr) {
    const auto* set = ser::GetStateChanges(frame);
    if (set == nullptr) throw std::runtime_error("state_changes do not verify");
    plain["state_changes"] = ReadSet(set);
  }
  plain["signals"] = py::none();
  if (const auto* signals = frame->signals()) {
    plain["signals"] = ListOf(signals, [](const ser::Signal* signal) {
      py::dict s;
      s["id"] = signal->signal_semantic();
      s["arrays"] = py::none();
      if (const auto* arrays = signal->arrays()) {
        s["arrays"] = ListOf(arrays, [](const ser::SignalArray* array) {
          py::dict a = ReadVariant(array->array());
          a["id"] = array->array_semantic();
          return a;
        });
      }
      return s;
    });
  }
  return plain;
}

// Seconds per conversion, each run `repeats` times: "from_python" converts `frame` as given,
// "to_python" makes the Python form of the resulting frame (what a node's `process` receives),
// "received_from_python" converts that received form back (a node returning its input frame).
py::dict TimeConversions(py::object frame, int repeats) {
  using Clock = std::chrono::steady_clock;
  auto perCall = [repeats](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
  };
  py::dict seconds;
  auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    ConversionBuilder builder;
    builder.Finish(DictToSignalFrame(builder.Get(), frame));
  }
  seconds["from_python"] = perCall(start);

  std::vector<uint8_t> bytes;
  {
    ConversionBuilder builder;
    const auto finished = builder.Finish(DictToSignalFrame(builder.Get(), frame));
    bytes.assign(finished.begin(), finished.end());
  }
  const auto* root = ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
  ViewSource views;
  start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    ViewCall call(views);
    const py::object received = SignalFrameToDict(root, bytes, call.Token());
  }
  seconds["to_python"] = perCall(start);

  ViewCall call(views);
  const py::object received = SignalFrameToDict(root, bytes, call.Token());
  start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    ConversionBuilder builder;
    builder.Finish(DictToSignalFrame(builder.Get(), received));
  }
  seconds["received_from_python"] = perCall(start);
  return seconds;
}

// What a Python-class node writes when its `process` gets the size-prefixed frame `frame` as its
// one input and returns `process(frames)[0]` with Continue: the input's bytes when the returned
// object is the input frame untouched, else the conversion of it, made while the input's views
// are valid (as PythonNode::Process does).
py::bytes ReturnedByNode(const py::bytes& frame, py::object process) {
  const std::string_view given = View(frame);
  FrameRecord record;
  record.Assign({reinterpret_cast<const uint8_t*>(given.data()), given.size()});
  record.lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  ViewSource views;
  ViewCall call(views);
  call.Cover(record);
  const py::object returned = process(py::cast(PySignalFrameBuffers({&record}, call.Token())));
  if (const auto input = ForwardableFrameBytes(returned); !input.empty()) return AsBytes(input);
  ConversionBuilder builder;
  return AsBytes(builder.Finish(DictToSignalFrame(builder.Get(), returned)));
}

// Whether the frame check accepts the size-prefixed frame `frame` (VerifySizePrefixedSignalFrame).
bool FrameCheckAccepts(const py::bytes& frame) {
  const std::string_view data = View(frame);
  return ser::VerifySizePrefixedSignalFrame({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

// Whether the set check accepts the size-prefixed parameter set `set` (VerifySizePrefixedParameterSet).
bool SetCheckAccepts(const py::bytes& set) {
  const std::string_view data = View(set);
  return ser::VerifySizePrefixedParameterSet({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

// One VariantArray alone: written as the root of its own buffer, verified, read back.
py::dict ConvertVariant(py::handle object) {
  ConversionBuilder builder;
  const auto bytes = builder.Finish(NumpyToVariantArray(builder.Get(), object));
  flatbuffers::Verifier verifier(bytes.data() + 4, bytes.size() - 4);
  if (!verifier.VerifyBuffer<ser::VariantArray>(nullptr)) throw std::runtime_error("VariantArray does not verify");
  return ReadVariant(flatbuffers::GetRoot<ser::VariantArray>(bytes.data() + 4));
}

// A flow loaded and run as PyCorvane's Flow does, without its keyword arguments.
class MiniFlow {
 public:
  ~MiniFlow() { Reset(); }

  void Load(const std::string& path) {
    Reset();
    serializer_ = std::make_unique<LinearFlowSerializer>(&factory_);
    factory_.SetFlowFile(path);
    if (IsLinearFlowPath(path)) {
      serializer_->Load(path);
    } else {
      std::function<std::string(uint32_t id)> nodePlaces;
      PyNodeTesting::LoadXmlFlow(*serializer_, path, nodePlaces);
      factory_.SetNodePlaces(std::move(nodePlaces));
    }
    runner_ = std::make_unique<FlowRunner>();
    serializer_->SetupRunner(*runner_);
    if (tap_) runner_->SetOutputTap(tap_);
  }

  void SetOutputTap(py::object callable) {
    tap_ = MakePythonOutputTap(std::move(callable));
    if (runner_) runner_->SetOutputTap(tap_);
  }

  // Prints failures to standard error, then raises the first one, much as Flow.run does: a Python
  // error as itself, anything else as RuntimeError with the printed text.
  void Run() {
    if (!runner_) throw std::runtime_error("no flow loaded");
    RunState state;
    RunFlow(*runner_, state, [] {
      if (PyErr_CheckSignals() == 0) return false;
      PyErr_Clear();
      return true;
    });
    std::cerr.flush();
    if (!state.firstError) return;
    try {
      std::rethrow_exception(state.firstError);
    } catch (const py::error_already_set&) {
      throw;
    } catch (...) {
      // Not rethrown as it is: pybind11 takes a reference_cast_error for a refused argument.
    }
    throw std::runtime_error(state.firstErrorText);
  }

  // Destroys the loaded flow (its nodes, their Python instances).
  void Reset() {
    runner_.reset();
    serializer_.reset();
  }

 private:
  NodeFactoryPython factory_;
  std::unique_ptr<LinearFlowSerializer> serializer_;
  std::unique_ptr<FlowRunner> runner_;
  OutputTap tap_;
};

}  // namespace

PYBIND11_MODULE(_corvane_pynode_testing, m) {
  // PyCorvane registers the classes the conversions read and make; this module has its own copy of
  // the node factory and registry, started as PyCorvane starts its own, from the same folder.
  const py::module_ corvane = py::module_::import("PyCorvane");
  InstallPythonNodeFactories();
  StartUpNodeTypes(std::filesystem::path(corvane.attr("__file__").cast<std::string>()).parent_path());

  m.def("signal_frame_bytes", [](py::object object) {
    ConversionBuilder builder;
    return AsBytes(builder.Finish(DictToSignalFrame(builder.Get(), object)));
  });
  m.def("parameter_set_bytes", [](py::object object) {
    ConversionBuilder builder;
    return AsBytes(builder.Finish(DictToParameterSet(builder.Get(), object)));
  });
  m.def("variant_array", &ConvertVariant);
  m.def("read_frame", &ReadFrame);
  m.def("read_parameter_set", &ReadParameterSet);
  m.def("time_conversions", &TimeConversions);
  m.def("returned_by_node", &ReturnedByNode);
  m.def("frame_check_accepts", &FrameCheckAccepts);
  m.def("set_check_accepts", &SetCheckAccepts);

  py::class_<MiniFlow>(m, "MiniFlow")
      .def(py::init<>())
      .def("load", &MiniFlow::Load)
      .def("set_output_tap", &MiniFlow::SetOutputTap)
      .def("run", &MiniFlow::Run)
      .def("reset", &MiniFlow::Reset);
}

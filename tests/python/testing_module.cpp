// _corvane_testing: test-only companion of PyCorvane. Builds frames and parameter sets in C++ from
// small Python descriptions (so that tests can make shapes no writer of the system would), hands
// them to a Python callable through the module's own conversions and expires the views when the
// callable returns, as the output tap and Python-class nodes do.
//
// Descriptions (every key optional; an absent key leaves the field or vector out of the table):
//   frame:     {"sequence_number", "timestamp", "tag": int, "signals": [signal],
//               "state_changes": parameter set | bytes (stored as given)}
//   signal:    {"semantic": int, "arrays": [{"semantic": int, "array": variant}]}
//   variant:   {"type": int, "shape": [int], "data": bytes (numeric) | [bytes] (strings),
//               "field": int (the type whose data vector receives "data"; default "type")}
//   parameter set: {"semantic": int, "sections": [{"name": int, "parameters": [{"name": int,
//               "values": variant}]}]}
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "flowfile/ParameterText.hpp"
#include "python/CommandRunner.hpp"
#include "python/FlowArguments.hpp"
#include "python/FrameConversions.hpp"
#include "python/FrameViews.hpp"
#include "python/NodeKeyTables.hpp"
#include "python/OutputTap.hpp"
#include "python/ValueClasses.hpp"
#include "python/VersionCheck.hpp"

namespace py = pybind11;
namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using namespace Quillon::Corvane::Python;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

namespace {

bool Has(const py::dict& d, const char* key) { return d.contains(key); }

template <class T>
T Get(const py::dict& d, const char* key) {
  return d[key].cast<T>();
}

template <class T>
Offset<flatbuffers::Vector<T>> BytesAsVector(FlatBufferBuilder& b, const std::string& bytes) {
  if (bytes.size() % sizeof(T) != 0) throw std::invalid_argument("data is not a whole number of elements");
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return b.CreateVector(values);
}

Offset<ser::VariantArray> BuildVariant(FlatBufferBuilder& b, const py::dict& desc) {
  Offset<flatbuffers::Vector<uint16_t>> shape;
  if (Has(desc, "shape")) shape = b.CreateVector(Get<std::vector<uint16_t>>(desc, "shape"));
  const int type = Has(desc, "type") ? Get<int>(desc, "type") : 0;
  const int field = Has(desc, "field") ? Get<int>(desc, "field") : type;

  flatbuffers::uoffset_t data = 0;
  if (Has(desc, "data")) {
    if (field == static_cast<int>(ser::VariantType::String)) {
      std::vector<std::string> texts = Get<std::vector<std::string>>(desc, "data");
      data = b.CreateVectorOfStrings(texts).o;
    } else {
      const std::string bytes = py::bytes(desc["data"]).cast<std::string>();
      switch (static_cast<ser::VariantType>(field)) {
        case ser::VariantType::Bool:
        case ser::VariantType::Binary:
          data = BytesAsVector<uint8_t>(b, bytes).o;
          break;
        case ser::VariantType::UInt32:
          data = BytesAsVector<uint32_t>(b, bytes).o;
          break;
        case ser::VariantType::Int32:
          data = BytesAsVector<int32_t>(b, bytes).o;
          break;
        case ser::VariantType::Float:
          data = BytesAsVector<float>(b, bytes).o;
          break;
        case ser::VariantType::Double:
          data = BytesAsVector<double>(b, bytes).o;
          break;
        case ser::VariantType::ComplexFloat: {
          if (bytes.size() % sizeof(ser::Complex) != 0) throw std::invalid_argument("complex data size");
          std::vector<ser::Complex> values(bytes.size() / sizeof(ser::Complex));
          if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
          data = b.CreateVectorOfStructs(values).o;
          break;
        }
        case ser::VariantType::UInt16:
          data = BytesAsVector<uint16_t>(b, bytes).o;
          break;
        case ser::VariantType::Int16:
          data = BytesAsVector<int16_t>(b, bytes).o;
          break;
        default:
          throw std::invalid_argument("no data vector for field " + std::to_string(field));
      }
    }
  }

  ser::VariantArrayBuilder vb(b);
  if (Has(desc, "type")) vb.add_type(static_cast<ser::VariantType>(type));
  if (!shape.IsNull()) vb.add_shape(shape);
  if (data != 0) {
    // Field ids follow the type: data of type t sits in field t + 2 (vtable slot 4 + 2 (t + 2)).
    b.AddOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * (field + 2)), Offset<void>(data));
  }
  return vb.Finish();
}

Offset<ser::ParameterSet> BuildParameterSet(FlatBufferBuilder& b, const py::dict& desc) {
  Offset<flatbuffers::Vector<Offset<ser::ParameterSection>>> sections;
  if (Has(desc, "sections")) {
    std::vector<Offset<ser::ParameterSection>> built;
    for (auto sectionHandle : desc["sections"]) {
      const auto section = sectionHandle.cast<py::dict>();
      Offset<flatbuffers::Vector<Offset<ser::Parameter>>> parameters;
      if (Has(section, "parameters")) {
        std::vector<Offset<ser::Parameter>> builtParameters;
        for (auto parameterHandle : section["parameters"]) {
          const auto parameter = parameterHandle.cast<py::dict>();
          Offset<ser::VariantArray> values;
          if (Has(parameter, "values")) values = BuildVariant(b, parameter["values"].cast<py::dict>());
          ser::ParameterBuilder pb(b);
          if (Has(parameter, "name")) pb.add_name(Get<uint32_t>(parameter, "name"));
          if (!values.IsNull()) pb.add_values(values);
          builtParameters.push_back(pb.Finish());
        }
        parameters = b.CreateVector(builtParameters);
      }
      ser::ParameterSectionBuilder sb(b);
      if (Has(section, "name")) sb.add_name(Get<uint32_t>(section, "name"));
      if (!parameters.IsNull()) sb.add_parameters(parameters);
      built.push_back(sb.Finish());
    }
    sections = b.CreateVector(built);
  }
  ser::ParameterSetBuilder psb(b);
  if (!sections.IsNull()) psb.add_array(sections);
  if (Has(desc, "semantic")) psb.add_semantic(Get<uint32_t>(desc, "semantic"));
  return psb.Finish();
}

std::vector<uint8_t> SizePrefixedParameterSet(const py::dict& desc) {
  FlatBufferBuilder b;
  b.FinishSizePrefixed(BuildParameterSet(b, desc));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

Offset<ser::SignalFrame> BuildFrame(FlatBufferBuilder& b, const py::dict& desc) {
  Offset<flatbuffers::Vector<uint8_t>> stateChanges;
  if (Has(desc, "state_changes")) {
    py::object changes = desc["state_changes"];
    if (py::isinstance<py::bytes>(changes)) {
      const std::string raw = changes.cast<std::string>();
      stateChanges = b.CreateVector(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    } else {
      const auto nested = SizePrefixedParameterSet(changes.cast<py::dict>());
      stateChanges = ser::CreateStateChanges(b, nested);
    }
  }
  Offset<flatbuffers::Vector<Offset<ser::Signal>>> signals;
  if (Has(desc, "signals")) {
    std::vector<Offset<ser::Signal>> built;
    for (auto signalHandle : desc["signals"]) {
      const auto signal = signalHandle.cast<py::dict>();
      Offset<flatbuffers::Vector<Offset<ser::SignalArray>>> arrays;
      if (Has(signal, "arrays")) {
        std::vector<Offset<ser::SignalArray>> builtArrays;
        for (auto arrayHandle : signal["arrays"]) {
          const auto array = arrayHandle.cast<py::dict>();
          Offset<ser::VariantArray> values;
          if (Has(array, "array")) values = BuildVariant(b, array["array"].cast<py::dict>());
          ser::SignalArrayBuilder ab(b);
          if (Has(array, "semantic")) ab.add_array_semantic(Get<uint32_t>(array, "semantic"));
          if (!values.IsNull()) ab.add_array(values);
          builtArrays.push_back(ab.Finish());
        }
        arrays = b.CreateVector(builtArrays);
      }
      ser::SignalBuilder sb(b);
      if (Has(signal, "semantic")) sb.add_signal_semantic(Get<uint32_t>(signal, "semantic"));
      if (!arrays.IsNull()) sb.add_arrays(arrays);
      built.push_back(sb.Finish());
    }
    signals = b.CreateVector(built);
  }
  ser::SignalFrameBuilder fb(b);
  if (Has(desc, "sequence_number")) fb.add_sequence_number(Get<uint32_t>(desc, "sequence_number"));
  if (Has(desc, "timestamp")) fb.add_timestamp(Get<uint64_t>(desc, "timestamp"));
  if (Has(desc, "tag")) fb.add_tag(Get<uint32_t>(desc, "tag"));
  if (!stateChanges.IsNull()) fb.add_state_changes(stateChanges);
  if (!signals.IsNull()) fb.add_signals(signals);
  return fb.Finish();
}

void WriteFrame(FrameRecord& record, const py::dict& desc) {
  record.Clear();
  record.builder.FinishSizePrefixed(BuildFrame(record.builder, desc));
  record.MarkWritten();
  record.lastResult = static_cast<uint32_t>(ProcessResult::Continue);
}

py::bytes FrameBytes(FrameRecord& record) {
  const auto bytes = record.GetFrameBytes();
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Calls `callback(frame)` with the frame's Python form; returns (callback's result, the frame's
// bytes after the call). The record is freed on return.
py::tuple WithFrame(py::object desc, py::object callback) {
  FrameRecord record;
  if (!desc.is_none()) WriteFrame(record, desc.cast<py::dict>());
  ViewSource views;
  py::object result;
  {
    ViewCall call(views);
    result = callback(SignalFrameToDict(record.GetSignalFrame(), record.GetFrameBytes(), call.Token()));
  }
  return py::make_tuple(result, FrameBytes(record));
}

// Calls `callback(parameter_set)`; returns (result, the set's bytes after the call).
py::tuple WithParameterSet(py::dict desc, py::object callback) {
  std::vector<uint8_t> bytes = SizePrefixedParameterSet(desc);
  ViewSource views;
  py::object result;
  {
    ViewCall call(views);
    result =
        callback(ParameterSetToDict(ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data()), bytes, call.Token()));
  }
  return py::make_tuple(result, py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One record per entry: a frame description, None (its producer returned Break) or "unwritten"
// (Continue, but no finished frame in the record).
py::object WithFrameBuffers(py::list specs, py::object callback) {
  std::vector<FrameRecord> records(specs.size());
  std::vector<FrameRecord*> pointers;
  for (size_t i = 0; i < specs.size(); ++i) {
    py::object desc = specs[i];
    if (py::isinstance<py::dict>(desc)) {
      WriteFrame(records[i], desc.cast<py::dict>());
    } else if (py::isinstance<py::str>(desc) && desc.cast<std::string>() == "unwritten") {
      records[i].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
    } else if (!desc.is_none()) {
      throw std::invalid_argument("frame buffer entry must be a dict, None or 'unwritten'");
    }
    pointers.push_back(&records[i]);
  }
  ViewSource views;
  ViewCall call(views);
  return callback(py::cast(PySignalFrameBuffers(std::move(pointers), call.Token())));
}

py::object WithFlowContext(py::bytes rootdir, py::object callback) {
  FlowContext context{rootdir.cast<std::string>(), "flow name Python never sees"};
  return callback(py::cast(context));
}

// Runs the Python output tap once on the described frame (None: empty bytes).
bool Tap(py::object desc, py::object callable, uint32_t nodeId) {
  FrameRecord record;
  if (!desc.is_none()) WriteFrame(record, desc.cast<py::dict>());
  OutputTap tap = MakePythonOutputTap(std::move(callable));
  return tap(nodeId, record.GetFrameBytes());
}

// Validity of tokens through the life of a source: (step, valid) pairs in the order observed.
std::vector<std::pair<std::string, bool>> ViewTokenLifecycle() {
  std::vector<std::pair<std::string, bool>> seen;
  seen.emplace_back("default token", ViewToken().IsValid());
  ViewToken survivor;
  {
    ViewSource source;
    ViewToken first;
    {
      ViewCall call(source);
      first = call.Token();
      seen.emplace_back("during the call", first.IsValid());
      {
        ViewCall inner(source);
        seen.emplace_back("inner call", inner.Token().IsValid());
      }
      seen.emplace_back("outer after inner call", first.IsValid());
    }
    seen.emplace_back("after the call", first.IsValid());
    survivor = source.Issue();
    seen.emplace_back("issued after", survivor.IsValid());
  }
  seen.emplace_back("source destroyed", survivor.IsValid());
  try {
    survivor.Check();
    seen.emplace_back("check throws", false);
  } catch (const std::runtime_error&) {
    seen.emplace_back("check throws", true);
  }
  return seen;
}

py::dict ParseArgumentsToDict(const std::vector<std::string>& arguments) {
  const RunnerOptions o = ParseRunnerArguments(arguments);
  py::dict d;
  d["isLinearFlow"] = o.isLinearFlow;
  d["flow"] = o.flow;
  d["scope"] = o.scope;
  d["vars"] = o.vars;
  d["includeFlows"] = o.includeFlows;
  d["includeFlowIds"] = o.includeFlowIds;
  d["augment"] = o.augment;
  d["outputCVL"] = o.outputCvl;
  d["outputDOT"] = o.outputDot;
  return d;
}

// Bytes the interpreter's object and memory allocators hand out while `callable` runs, counted by
// wrapping them (as tracemalloc does, but summing every allocation instead of keeping a peak: work
// that makes text and lets it go again counts too). Both domains are used with the interpreter lock
// held only, on whichever thread. Gives (the callable's result, bytes).
struct AllocationCount {
  PyMemAllocatorEx object{};
  PyMemAllocatorEx memory{};
  uint64_t bytes = 0;
};

template <PyMemAllocatorEx AllocationCount::*Original>
void WrapAllocator(PyMemAllocatorDomain domain, AllocationCount& count) {
  PyMem_GetAllocator(domain, &(count.*Original));
  PyMemAllocatorEx wrapped{&count,
                           [](void* context, size_t size) {
                             auto& c = *static_cast<AllocationCount*>(context);
                             c.bytes += size;
                             return (c.*Original).malloc((c.*Original).ctx, size);
                           },
                           [](void* context, size_t elements, size_t size) {
                             auto& c = *static_cast<AllocationCount*>(context);
                             c.bytes += elements * size;
                             return (c.*Original).calloc((c.*Original).ctx, elements, size);
                           },
                           [](void* context, void* pointer, size_t size) {
                             auto& c = *static_cast<AllocationCount*>(context);
                             c.bytes += size;
                             return (c.*Original).realloc((c.*Original).ctx, pointer, size);
                           },
                           [](void* context, void* pointer) {
                             auto& c = *static_cast<AllocationCount*>(context);
                             (c.*Original).free((c.*Original).ctx, pointer);
                           }};
  PyMem_SetAllocator(domain, &wrapped);
}

py::tuple AllocatedDuring(py::object callable) {
  AllocationCount count;
  WrapAllocator<&AllocationCount::object>(PYMEM_DOMAIN_OBJ, count);
  WrapAllocator<&AllocationCount::memory>(PYMEM_DOMAIN_MEM, count);
  struct Restore {
    AllocationCount& count;
    ~Restore() {
      PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &count.object);
      PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &count.memory);
    }
  };
  py::object result;
  {
    const Restore restore{count};
    result = callable();
  }
  return py::make_tuple(result, count.bytes);
}

}  // namespace

PYBIND11_MODULE(_corvane_testing, m) {
  py::module_::import("PyCorvane");  // registers the classes the conversions make
  m.def("interpreter_version_error", [](const std::string& builtFor, const std::string& text) {
    return InterpreterVersionMismatch(builtFor, text);
  });
  m.def("with_frame", &WithFrame);
  m.def("allocated_during", &AllocatedDuring);
  m.def("with_parameter_set", &WithParameterSet);
  m.def("with_frame_buffers", &WithFrameBuffers);
  m.def("with_flow_context", &WithFlowContext);
  m.def("tap", &Tap);
  m.def("arguments_from_kwargs", [](const std::string& graphFile, py::kwargs kwargs) {
    return ArgumentsFromKwargs("arguments_from_kwargs", graphFile, kwargs);
  });
  m.def("parse_arguments", &ParseArgumentsToDict);
  m.def("view_token_lifecycle", &ViewTokenLifecycle);
  // What a record holds after a service source stored the frame body `body` of its run stream
  // (its size-prefixed frame bytes), None when refused.
  m.def("stored_frame", [](const py::bytes& body) -> py::object {
    const std::string_view given = body;
    FrameRecord record;
    std::vector<uint64_t> scratch;
    if (!ser::AssignUnprefixedFrame(record, {reinterpret_cast<const uint8_t*>(given.data()), given.size()}, scratch))
      return py::none();
    const auto held = record.GetFrameBytes();
    return py::bytes(reinterpret_cast<const char*>(held.data()), held.size());
  });
  // The size-prefixed parameter set of a parameter text: the content of a binary parameter file.
  m.def("parameter_text_bytes", [](const std::string& text) {
    std::vector<uint8_t> bytes;
    ser::ParseParameterText(bytes, text);
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  // The node types the families linked into the module queued for registration.
  m.def("built_in_node_types", [] {
    std::vector<std::string> names;
    for (const auto& entry : QueuedBuiltInNodeTypes()) names.emplace_back(entry.typeName);
    return names;
  });
  // What a node type's table says of its frames (python/NodeKeyTables.hpp): "own", "tick", "parents",
  // "sets" or "unknown"; None for a type no table names.
  m.def("node_type_frames", [](const std::string& type) -> std::optional<std::string> {
    const auto frames = NodeTypeFrames(type);
    if (!frames) return std::nullopt;
    switch (*frames) {
      case NodeFrames::Own:
        return "own";
      case NodeFrames::Tick:
        return "tick";
      case NodeFrames::Parents:
        return "parents";
      case NodeFrames::Sets:
        return "sets";
      case NodeFrames::Unknown:
        break;
    }
    return "unknown";
  });
  // What a built-in node of `type` looks up while it is handed the size-prefixed parameter set `set`
  // with the section references `sections` ((semantic, section id) pairs), as its configuration is:
  // ([(section id, key id)] of every lookup by id, the text of what it raised or None).
  m.def("keys_looked_up",
        [](const std::string& type, const py::bytes& set, const std::vector<std::pair<uint32_t, uint32_t>>& sections) {
          std::shared_ptr<FlowNode> node;
          for (const auto& entry : QueuedBuiltInNodeTypes()) {
            if (type == entry.typeName) node = entry.factory(ser::Fnv1a32(type + ".n"));
          }
          if (!node) throw std::invalid_argument("no built-in node type " + type);
          std::vector<SectionRef> refs;
          for (const auto& [semantic, section] : sections) refs.push_back({semantic, section});
          node->sections = refs;
          const std::string_view bytes = set;
          std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
          std::memcpy(aligned.data(), bytes.data(), bytes.size());
          std::optional<std::string> raised;
          ser::KeyLookupRecording recording;
          try {
            node->SetParameters(FlowContext{}, {reinterpret_cast<const uint8_t*>(aligned.data()), bytes.size()}, refs);
          } catch (const std::exception& error) {
            raised = error.what();
          }
          return std::make_pair(recording.Lookups(), raised);
        });
  // Starts this module's copy of the node registry as PyCorvane starts its own: the plug-ins of
  // CORVANE_NODE_PATH (relative parts against `folder`), then the built-in types.
  m.def("start_node_types", [](const std::string& folder) { StartUpNodeTypes(std::filesystem::path(folder)); });
  m.def("built_for_python",
        [] { return std::string(PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)); });
}

#include "python/TopLevelFlow.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ErrorOfItsKind.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/NodeNames.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "flowfile/ParameterText.hpp"
#include "python/CommandRunner.hpp"
#include "python/OutputTap.hpp"
#include "python/ParameterNameCheck.hpp"
#include "python/TickFedNodes.hpp"
#include "python/XmlFlowLoad.hpp"

namespace py = pybind11;

namespace Quillon::Corvane::Python {

namespace {

bool IsBinaryParameterFile(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  return extension == ".parb" || extension == ".parfb";
}

// Every set of a binary parameter file is checked before any node sees the bytes: nodes read them
// in place, without a check of their own.
void VerifyParameterBlob(std::span<const uint8_t> bytes, const std::string& path) {
  if (bytes.empty()) return;
  size_t sets = 0;
  FBEnumerator enumerator(bytes, "'" + path + "'");
  enumerator.MoveNext([&sets](std::span<const uint8_t>) { ++sets; });
  if (sets == 0) throw std::runtime_error("FB buffer is incomplete");
}

// A compiled flow holds its values: the keywords that feed the XML loader do nothing to it, which a
// caller passing them would not guess. One Warning names them, and a scope file that is not there.
void WarnOfOptionsACompiledFlowIgnores(const RunnerOptions& options) {
  std::vector<std::string> given;
  if (options.scope) given.emplace_back("scope");
  if (!options.vars.empty()) given.emplace_back("vars");
  if (!options.includeFlows.empty()) given.emplace_back("includeFlows");
  if (!options.includeFlowIds.empty()) given.emplace_back("includeFlowIds");
  if (options.augment) given.emplace_back("augment");
  if (options.outputCvl) given.emplace_back("outputCVL");
  if (options.outputDot) given.emplace_back("outputDOT");
  if (given.empty()) return;
  std::string names;
  for (const std::string& name : given) names += (names.empty() ? "" : ", ") + name;
  std::string missingScope;
  if (options.scope) {
    std::error_code error;
    const std::filesystem::path scope =
        options.scope->empty() ? std::filesystem::path() : std::filesystem::absolute(*options.scope, error);
    if (!std::filesystem::exists(scope, error)) missingScope = "; the scope file " + scope.string() + " does not exist";
  }
  CVLOG(LogLevel::Warning) << "Flow file " << options.flow
                           << " is a compiled flow, which holds its variables, parameters and graph: " << names
                           << (given.size() == 1 ? " does" : " do") << " not apply to it and "
                           << (given.size() == 1 ? "is" : "are") << " ignored" << missingScope;
}

// The sets a load made of parameter texts, found by their bytes (ParameterSetKey): a set keeps the
// ids of its sections alone. Indexed at the first question: most loads ask none, and a flow that
// lists a file per node would otherwise make and free an entry per node for nothing.
class TextSetNames final : public Serialization::ParameterSetNames {
 public:
  explicit TextSetNames(std::vector<Serialization::ParameterTextNames> texts) : texts_(std::move(texts)) {}

  std::string SectionText(std::span<const uint8_t> set, uint32_t sectionId) const override {
    std::call_once(indexed_, [this] {
      for (const auto& text : texts_) {
        if (text.setKey != 0) byKey_.emplace(text.setKey, &text);
      }
    });
    if (byKey_.empty()) return "";
    const auto found = byKey_.find(Serialization::ParameterSetKey(set));
    if (found == byKey_.end()) return "";
    const Serialization::ParameterTextNames& text = *found->second;
    for (const auto& [name, keys] : text.Sections()) {
      if (Serialization::Fnv1a32(name) == sectionId)
        return "section [" + std::string(name) + "] of " + std::string(text.Source());
    }
    return "section " + std::to_string(sectionId) + " of " + std::string(text.Source());
  }

 private:
  std::vector<Serialization::ParameterTextNames> texts_;
  mutable std::once_flag indexed_;
  mutable std::unordered_map<uint64_t, const Serialization::ParameterTextNames*> byKey_;
};

// Holds an exception that may carry Python objects past the interpreter's end, never released.
void KeepForGood(std::exception_ptr error) {
  if (!error) return;
  static auto* const kept = new std::vector<std::exception_ptr>;
  static auto* const mutex = new std::mutex;
  const std::lock_guard lock(*mutex);
  kept->push_back(std::move(error));
}

// Whether `text` names the file at `path`, as given or made absolute.
bool NamesFile(std::string_view text, const std::string& path) {
  if (text.find(path) != std::string_view::npos) return true;
  std::error_code error;
  const std::string absolute = std::filesystem::absolute(path, error).lexically_normal().string();
  return !error && text.find(absolute) != std::string_view::npos;
}

// A note on a Python exception naming the compiled flow file at `path`, unless it names it already.
void NoteFile(const py::error_already_set& error, const std::string& path) {
  try {
    const py::object& value = error.value();
    if (!value) return;
    if (NamesFile(py::str(value).cast<std::string>(), path)) return;
    if (const py::object notes = py::getattr(value, "__notes__", py::none()); !notes.is_none()) {
      for (const py::handle note : notes) {
        if (NamesFile(py::str(note).cast<std::string>(), path)) return;
      }
    }
    if (py::hasattr(value, "add_note")) value.attr("add_note")("raised loading flow file " + path);
  } catch (const py::error_already_set&) {
    // The note is a help only: the exception goes on as it came.
  }
}

// Rethrows `error`, the exception being handled, led by "Flow file <path>: " as a flow file's
// refusals are, unless its text names the file already: every refusal of a compiled flow names it,
// whichever part of the load refused. Its kind stays (ThrowOfItsKind: and with it the Python
// exception it is raised as), and so does the text after the lead. A Python exception keeps its text
// and gets a note naming the file.
[[noreturn]] void RethrowNamingFile(const std::exception& error, const std::string& path) {
  const std::string text = error.what();
  const std::string lead = "Flow file " + path + ": ";
  if (const auto* python = dynamic_cast<const py::error_already_set*>(&error)) {
    NoteFile(*python, path);
    throw;
  }
  if (const auto* builtin = dynamic_cast<const py::builtin_exception*>(&error)) {
    builtin->set_error();  // its Python type and text, to note the file on
    py::error_already_set raised;
    NoteFile(raised, path);
    throw raised;
  }
  if (NamesFile(text, path)) throw;
  if (const auto* file = dynamic_cast<const FileError*>(&error)) {
    // Its text is message + ": " + file name, the name readable on its own: the lead goes first.
    const std::string& name = file->GetFileName();
    const std::string message = text.substr(0, text.size() - std::min(text.size(), name.size() + 2));
    ThrowInPlaceOf(error, FileError(lead + message, name));
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) ThrowInPlaceOf(error, NamedBadAlloc(lead + text));
  ThrowOfItsKind(error, lead + text);
}

void BuildFlow(TopLevelFlow& flow, const RunnerOptions& options) {
  const NodeNames::FlowScope scope(&flow.runner);  // refusals below name this flow's nodes
  flow.factory.SetFlowFile(options.flow);
  LoadedFileRecorder loaded;  // the files the load reads, which no sink of the flow may write
  std::vector<Serialization::ParameterTextNames> texts;
  if (options.isLinearFlow) {
    WarnOfOptionsACompiledFlowIgnores(options);
    flow.serializer.Load(options.flow);
    NoteLoadedFile(options.flow, "flow file");
    // Ordered when it was written, it is judged as the XML loader judges a flow it orders.
    if (const Serialization::LinearFlow* linear = flow.serializer.GetLinearFlow()) {
      JudgeTickFedNodes(*linear, "Flow file " + options.flow);
    }
  } else {
    std::function<std::string(uint32_t id)> nodePlaces;
    texts = LoadXmlFlow(flow.serializer, options, nodePlaces);
    flow.factory.SetNodePlaces(std::move(nodePlaces));
  }
  // Where each node is written serves the refusals of making the nodes alone: let go of it once they
  // are made, so that a loaded flow holds no list per node it never reads again.
  struct PlacesReleased {
    NodeFactoryNative& factory;
    ~PlacesReleased() { factory.SetNodePlaces({}); }
  } placesReleased{flow.factory};
  // Messages about the values of the sets name their sections and files as written.
  const TextSetNames setNames(std::move(texts));
  const Serialization::ParameterSetNaming naming(&setNames);
  try {
    flow.serializer.SetupRunner(flow.runner);
    flow.runner.SetLoadedFiles(loaded.Take());
  } catch (const FlowConfigurationError& error) {
    // A node's refusal names it by type and id: add the name the flow file gives it.
    const std::string text = WithNodeName(error.what());
    if (text == error.what()) throw;
    throw FlowConfigurationError(text);
  }
}

}  // namespace

void BuildTopLevelFlow(TopLevelFlow& flow, const RunnerOptions& options) {
  if (!options.isLinearFlow) {
    BuildFlow(flow, options);
    return;
  }
  try {
    BuildFlow(flow, options);
  } catch (const std::exception& error) {
    RethrowNamingFile(error, options.flow);
  }
}

std::vector<uint8_t> ReadParameterFile(const std::string& path) { return LinearFlowSerializer::ReadAll(path); }

std::vector<uint8_t> ParameterFileSets(const std::string& path, std::span<const uint8_t> content) {
  if (IsBinaryParameterFile(path)) {
    VerifyParameterBlob(content, path);
    return {content.begin(), content.end()};
  }
  std::vector<uint8_t> bytes;
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  Serialization::ParseParameterText(bytes, text, "parameter file " + path);
  return bytes;
}

std::vector<uint8_t> ParameterStringBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  Serialization::ParseParameterText(bytes, text);
  return bytes;
}

void WarnOfUnknownParameterNames(const TopLevelFlow& flow, const std::string& parameterFile,
                                 std::span<const uint8_t> fileContent, const std::string& parameterString) {
  const Serialization::LinearFlow* linearFlow = flow.serializer.GetLinearFlow();
  if (linearFlow == nullptr) return;
  std::vector<Serialization::ParameterTextNames> texts;
  try {
    if (!parameterFile.empty() && !IsBinaryParameterFile(parameterFile)) {
      texts.push_back(Serialization::ParameterNamesOfText(
          std::string_view(reinterpret_cast<const char*>(fileContent.data()), fileContent.size()),
          "parameter file " + parameterFile));
    }
  } catch (const std::exception&) {
    // Malformed: the delivery raises.
  }
  try {
    if (!parameterString.empty()) {
      texts.push_back(Serialization::ParameterNamesOfText(parameterString, "parameter text"));
    }
  } catch (const std::exception&) {
  }
  WarnOfUnknownParameterNames(*linearFlow, "Flow.set_parameters", texts);
}

void DeliverParameters(TopLevelFlow& flow, std::span<const uint8_t> parameterBytes) {
  flow.runner.SetParameters(flow.serializer.Context(), parameterBytes, {});
}

void DeliverParameterFile(TopLevelFlow& flow, const std::string& path, std::span<const uint8_t> content) {
  const std::vector<uint8_t> bytes = ParameterFileSets(path, content);
  // Given to the flow as its listed parameter files are: no sink of the flow may write it either.
  flow.runner.AddLoadedFile({std::filesystem::absolute(path).string(), "parameter file"});
  DeliverParameters(flow, bytes);
}

CORVANE_CATCHES_FORCED_UNWIND RunOutcome RunTopLevelFlow(TopLevelFlow& flow) {
  RunOutcome outcome;
  RunState state;
  // The interpreter's signal check: a handler that raised (KeyboardInterrupt from Ctrl-C) stops the
  // run, and its error waits in the outcome until the nodes are torn down.
  auto signalPending = [&outcome, &flow] {
    py::gil_scoped_acquire gil;  // already held by the thread that runs the flow: a no-op
    if (std::exception_ptr interrupt = TakeTapInterrupt(&flow.runner)) {
      if (!outcome.interrupt) outcome.interrupt = std::move(interrupt);
      return true;
    }
    if (PyErr_CheckSignals() == 0) return false;
    if (outcome.interrupt) {
      PyErr_Clear();
    } else {
      outcome.interrupt = std::make_exception_ptr(py::error_already_set());
    }
    return true;
  };
  try {
    RunFlow(flow.runner, state, signalPending);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread at exit, without its lock: Python errors kept so far cannot
    // be released now, so they are kept for good.
    KeepForGood(std::move(state.firstError));
    KeepForGood(std::move(outcome.interrupt));
    throw;
  }
  outcome.error = std::move(state.firstError);
  outcome.errorText = std::move(state.firstErrorText);
  while (!outcome.errorText.empty() && outcome.errorText.back() == '\n') outcome.errorText.pop_back();
  return outcome;
}

}  // namespace Quillon::Corvane::Python

#include "python/TopLevelFlow.hpp"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <stdexcept>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/NodeNames.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "flowfile/ParameterText.hpp"
#include "python/CommandRunner.hpp"
#include "python/ParameterNameCheck.hpp"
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
void VerifyParameterBlob(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_t sets = 0;
  FBEnumerator enumerator(bytes);
  enumerator.MoveNext([&sets](std::span<const uint8_t>) { ++sets; });
  if (sets == 0) throw std::runtime_error("FB buffer is incomplete");
}

// The interpreter's signal check between ticks. A handler that raised (KeyboardInterrupt from
// Ctrl-C) stops the run; its error is consumed here, so the run ends normally.
bool PythonSignalPending() {
  py::gil_scoped_acquire gil;  // already held by the thread that runs the flow: a no-op
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Clear();
  return true;
}

}  // namespace

void BuildTopLevelFlow(TopLevelFlow& flow, const RunnerOptions& options) {
  flow.factory.SetFlowFile(options.flow);
  if (options.isLinearFlow) {
    flow.serializer.Load(options.flow);
  } else {
    LoadXmlFlow(flow.serializer, options);
  }
  try {
    flow.serializer.SetupRunner(flow.runner);
  } catch (const FlowConfigurationError& error) {
    // A node's refusal names it by type and id: add the name the flow file gives it.
    const std::string text = WithNodeName(error.what());
    if (text == error.what()) throw;
    throw FlowConfigurationError(text);
  }
}

std::vector<uint8_t> ReadParameterFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes = LinearFlowSerializer::ReadAll(path);
  if (IsBinaryParameterFile(path)) {
    VerifyParameterBlob(bytes);
    return bytes;
  }
  return ParameterStringBytes(std::string(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> ParameterStringBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  Serialization::ParseParameterText(bytes, text);
  return bytes;
}

void WarnOfUnknownParameterNames(const TopLevelFlow& flow, const std::string& parameterFile,
                                 const std::string& parameterString) {
  const Serialization::LinearFlow* linearFlow = flow.serializer.GetLinearFlow();
  if (linearFlow == nullptr) return;
  std::vector<Serialization::ParameterTextNames> texts;
  try {
    if (!parameterFile.empty() && !IsBinaryParameterFile(parameterFile)) {
      const std::vector<uint8_t> bytes = LinearFlowSerializer::ReadAll(parameterFile);
      texts.push_back(Serialization::ParameterNamesOfText(std::string(bytes.begin(), bytes.end()),
                                                          "parameter file " + parameterFile));
    }
  } catch (const std::exception&) {
    // Unreadable or malformed: the delivery raises.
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

bool RunTopLevelFlow(TopLevelFlow& flow) {
  RunState state;
  RunFlow(flow.runner, state, &PythonSignalPending);
  return state.failed;
}

}  // namespace Quillon::Corvane::Python

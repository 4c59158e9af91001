#pragma once
// The top-level flow object behind a Python `Flow`: the node factory, the serializer that owns the
// nodes, records and shared memory of the loaded flow, and the runner with its clock and tap.
//
// Members are destroyed in reverse order: the runner (and with it its output tap) first, then the
// serializer with every node, record and shared-memory block, then the factory. Destroying the
// object never tears nodes down; only a run does (RunTopLevelFlow).
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "Core/FlowRunner.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Serializer/LinearFlowSerializer.hpp"

namespace Quillon::Corvane {
struct RunnerOptions;
}

namespace Quillon::Corvane::Python {

struct TopLevelFlow {
  TopLevelFlow() = default;
  TopLevelFlow(const TopLevelFlow&) = delete;
  TopLevelFlow& operator=(const TopLevelFlow&) = delete;

  NodeFactoryPython factory;
  LinearFlowSerializer serializer{&factory};
  FlowRunner runner;
};

// Reads the flow the options name into `flow` and attaches its runner: a ".cvl" file (any letter
// case) as a linear flow; any other file as an XML flow with the options' scope file, variables,
// include flows and augment file, compiled into the serializer, then drawn as Graphviz (to the
// output-dot option, else to the flow document's own output file) and saved as ".cvl" when the
// output-cvl option says so. Then the nodes are created, the runner attached and the flow's
// parameters delivered. Throws whatever the reading, compiling, writing or set-up throws; `flow`
// is then in a partial state and must be discarded. Every refusal of a ".cvl" file names it: a
// text that does not is led by "Flow file <path>: " (its type kept), and a Python exception gets a
// note naming it.
void BuildTopLevelFlow(TopLevelFlow& flow, const RunnerOptions& options);

// The content of a parameter file Flow.set_parameters is given, read once for the check of its names
// and the delivery (LinearFlowSerializer::ReadAll: FileError when it cannot be read or is no
// regular file).
std::vector<uint8_t> ReadParameterFile(const std::string& path);

// Parameter bytes for Flow.set_parameters from the `content` of the file at `path`: ".parb" and
// ".parfb" (exact letter case) are size-prefixed parameter sets, taken as they are once every set
// verifies (std::runtime_error "FB buffer verify failed" / "FB buffer is incomplete" otherwise, a
// set out of id order named with the file as FBEnumerator describes); any other file is parameter
// text, parsed into one size-prefixed set (FlowConfigurationError naming the file otherwise).
std::vector<uint8_t> ParameterFileSets(const std::string& path, std::span<const uint8_t> content);

// Parameter text as one size-prefixed parameter set (FlowConfigurationError on syntax errors).
std::vector<uint8_t> ParameterStringBytes(const std::string& text);

// Flow.set_parameters' Warnings for the sections and keys of a parameter text file and of a
// parameter text that no node of the flow reads (ParameterNameCheck.hpp); binary files are not
// checked, and a text that does not parse is left to the delivery to refuse.
void WarnOfUnknownParameterNames(const TopLevelFlow& flow, const std::string& parameterFile,
                                 std::span<const uint8_t> fileContent, const std::string& parameterString);

// Hands every set of `parameterBytes`, in order, to each node of the flow with its own sections.
void DeliverParameters(TopLevelFlow& flow, std::span<const uint8_t> parameterBytes);
// The same with the sets of the parameter file at `path` of `content` (ParameterFileSets), which
// becomes one of the files the flow was loaded from (FlowRunner::SetLoadedFiles).
void DeliverParameterFile(TopLevelFlow& flow, const std::string& path, std::span<const uint8_t> content);

// What a run leaves for its caller to raise once the flow is destroyed. All empty for a run that
// ended by its data or by a tap answering false.
struct RunOutcome {
  std::exception_ptr error;      // the first failure printed (a build-up, tick or tear-down failure)
  std::string errorText;         // its printed text, without the line end
  std::exception_ptr interrupt;  // the pybind11::error_already_set of a signal handler that raised
};

// Runs the attached flow once, from build-up to tear-down, on the calling thread, which holds the
// interpreter lock. Pending Python signals are handled before every tick and between repeated
// passes of a subgraph range; one whose handler raised (Ctrl-C) stops the run cleanly and its error
// is kept in the outcome. Failures are printed to standard error and kept in the outcome, never
// thrown.
RunOutcome RunTopLevelFlow(TopLevelFlow& flow);

}  // namespace Quillon::Corvane::Python

#pragma once
// The command-line form of a flow load. Flow.load (and a loading Flow.run) turn the graph file and
// their keyword arguments into tokens; the "Corvane CLI" application parses them into the options
// that the build reads. CLI11 stays inside CommandRunner.cpp.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Corvane {

struct RunnerOptions {
  bool isLinearFlow = false;  // the flow path ends in ".cvl", any letter case
  std::string flow;
  std::string flowReference;                // parsed, not used by the build
  std::vector<std::string> parameterFiles;  // parsed, not used by the build
  std::optional<std::string> scope;         // scope file of the XML loader
  std::vector<std::string> vars;            // command-line flow variables
  std::vector<std::string> includeFlows;
  std::vector<std::string> includeFlowIds;
  std::optional<std::string> augment;
  std::optional<std::string> outputCvl;  // given empty: the flow path with ".cvl"
  std::optional<std::string> outputDot;  // given empty: the flow path with ".dot"
  std::optional<std::string> logFile;    // parsed, not used by the build
  std::optional<uint64_t> numberOfRuns;  // parsed, not used by the build; --dont-run gives 0
};

bool IsLinearFlowPath(std::string_view path);

// Splits at every space without merging neighbours: "a  b" gives "a", "", "b"; "" gives "".
std::vector<std::string> SplitAtSpaces(std::string_view text);

// The tokens after "--", each split at every space, in order: the flow variables.
std::vector<std::string> SplitVarArguments(const std::vector<std::string>& tokens);

// Looks up one keyword argument by name and gives its value as text, or nothing when absent. The
// binding supplies it (its string conversion may throw for values that are not text).
using KwargLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Appends the tokens of the recognised keywords, looked up in this order: scope (the value alone,
// the second positional), includeFlows and includeFlowIds (the option, then the value split at
// every space), augment, outputCVL, outputDOT (the option, then the value), vars ("--", then the
// value). Other keywords are never looked up. Values beginning with '-' are taken by the parser as
// options: paths must not start with '-'.
void KwargsToArguments(const KwargLookup& lookup, std::vector<std::string>& arguments);

// Parses `arguments` (the flow first, no program name) into `options`. Returns 0 on success and
// nonzero when a help or version request was answered on `out`. Parse errors of the application
// throw (std::runtime_error), and so do the invalid combinations (std::invalid_argument).
int ParseArguments(const std::vector<std::string>& arguments, RunnerOptions& options, std::ostream& out,
                   std::ostream& err);
int ParseArguments(const std::vector<std::string>& arguments, RunnerOptions& options);

// ParseArguments for a load: after a help or version request throws std::invalid_argument
// "argument parser error".
RunnerOptions ParseRunnerArguments(const std::vector<std::string>& arguments);

}  // namespace Quillon::Corvane

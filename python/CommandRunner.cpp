/*
 * Turns a token list into RunnerOptions by building a fresh CLI11 application for each parse,
 * whose option callbacks write straight into the caller's options and refuse invalid combinations
 * as they run. ParseArguments first takes everything after the first "--" as flow variables and
 * hands only the tokens before it to CLI11. It answers help and version requests on the given
 * streams, then derives default .cvl and .dot output names from the flow path. KwargsToArguments
 * builds such token lists from keyword values fetched through a lookup callback.
 */
#include "python/CommandRunner.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "python/Version.hpp"

namespace Quillon::Corvane {

namespace {

// The version flag ends the parse through CLI::Success, which ParseArguments catches and answers.
void AddVersionAndLogOptions(CLI::App& app, RunnerOptions& options) {
  app.set_version_flag("-v,--version", std::string(kCliVersionText), "Display program version information and exit");
  app.add_option_function<std::string>(
      "--log-file", [&options](const std::string& value) { options.logFile = value; }, "Output log filename.");
}

void AddRunOptions(CLI::App& app, RunnerOptions& options) {
  // One message for both callbacks, since either one may be the one that sees the other option
  // given.
  static const char* const kExclusive = "Invalid arguments. --number-of-runs cannot be used with --dont-run.";
  app.add_option_function<uint64_t>(
         "--number-of-runs",
         [&app, &options](uint64_t runs) {
           // A count above zero means --dont-run was given as well, so the pair is refused
           // whichever comes first among the tokens.
           if (app.count("--dont-run") > 0) throw std::invalid_argument(kExclusive);
           options.numberOfRuns = runs;
         },
         "Number of times to run the flow.")
      ->check(CLI::NonNegativeNumber)  // CLI11 would wrap "-1" to 2^64 - 1 silently
      ->group("Run");
  app.add_flag_callback(
         "--dont-run",
         [&app, &options] {
           if (app.count("--number-of-runs") > 0) throw std::invalid_argument(kExclusive);
           // Zero runs is how --dont-run is recorded, so numberOfRuns holds 0 rather than staying
           // empty.
           options.numberOfRuns = 0;
         },
         "Do not run the flow")
      ->group("Run");
}

// Option callbacks run in the order the options are defined, so the include checks below see the
// include flows already stored.
void AddLoadOptions(CLI::App& app, RunnerOptions& options) {
  app.add_option_function<std::string>(
         "flow,--flow,-f",
         [&options](const std::string& value) {
           options.flow = value;
           // Decided once here from the extension: "graphs/main.CVL" gives true and "main.xml"
           // false.
           options.isLinearFlow = IsLinearFlowPath(value);
         },
         "Input signal main flow file name.")
      ->group("Load");
  app.add_option_function<std::string>(
         "--flow_reference,-r", [&options](const std::string& value) { options.flowReference = value; },
         "Input signal main flow reference.")
      ->group("Load");
  app.add_option_function<std::vector<std::string>>(
         "--include-flows,--if,-i",
         [&options](const std::vector<std::string>& values) { options.includeFlows = values; },
         "Input signal pre/post flow file names.")
      ->group("Load");
  app.add_option_function<std::vector<std::string>>(
         "--include-flow-ids,--ifid",
         [&options](const std::vector<std::string>& values) {
           options.includeFlowIds = values;
           // This relies on --include-flows having stored its list first: "-i a.xml --ifid 1 2"
           // gives one flow for two IDs and throws, while fewer IDs than flows are accepted.
           if (options.includeFlows.size() < values.size()) {
             throw std::invalid_argument("Invalid arguments. IDs do not match with the flows provided.");
           }
         },
         "Input signal flow node IDs to connect to.")
      ->group("Load");
  app.add_option_function<std::string>(
         "--augment,-a",
         [&options](const std::string& value) {
           options.augment = value;
           // Any include flow or include ID already stored is refused once an augment is given.
           if (!options.includeFlows.empty() || !options.includeFlowIds.empty()) {
             throw std::invalid_argument(
                 "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment.");
           }
         },
         "Graph augment file name.")
      ->group("Load");
  // Zero or one value lets a bare --output-cvl store an empty string, which ParseArguments
  // replaces with the flow path ending in .cvl; when the option is absent, outputCvl stays unset.
  app.add_option_function<std::string>(
         "--output-cvl,-l", [&options](const std::string& value) { options.outputCvl = value; },
         "save output signal flow linear to a file. If value is not provided, it will be saved with the input "
         "signal flow file name with a .cvl extension.")
      ->expected(0, 1)
      ->group("Load");
  app.add_option_function<std::string>(
         "--output-dot,-d", [&options](const std::string& value) { options.outputDot = value; },
         "Save output graphviz to a file. If value is not provided, it will be saved with the input signal flow "
         "file name with a .dot extension.")
      ->expected(0, 1)
      ->group("Load");
}

void AddParameterOptions(CLI::App& app, RunnerOptions& options) {
  app.add_option_function<std::vector<std::string>>(
         "--parb-file,--parb-files,--pf,-p",
         [&options](const std::vector<std::string>& values) { options.parameterFiles = values; },
         "Parameter override file name.")
      ->group("Set parameters");
  // Also positional, so a bare second token after the flow is the scope file; KwargsToArguments
  // pushes the scope value with no option name for this reason.
  app.add_option_function<std::string>(
         "scope,--scope,-s", [&options](const std::string& value) { options.scope = value; },
         "Input variables scope file name.")
      ->group("Set parameters");
}

std::string WithExtension(const std::string& path, const char* extension) {
  // replace_extension swaps the last extension or adds one: "dir/main.xml" gives "dir/main.cvl"
  // and "main" gives "main.cvl".
  return std::filesystem::path(path).replace_extension(extension).string();
}

}  // namespace

bool IsLinearFlowPath(std::string_view path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  // The size check keeps std::equal within the four characters of ".cvl"; only the path's
  // characters are lowered, so "x.CvL" matches and "x.cvlx" fails on size.
  return extension.size() == 4 && std::equal(extension.begin(), extension.end(), ".cvl", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<std::string> SplitAtSpaces(std::string_view text) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (;;) {
    const size_t space = text.find(' ', begin);
    // With no space left, substr runs to the end, so a last piece is always pushed, even an empty
    // one after a trailing space ("a " gives "a" and "").
    pieces.emplace_back(text.substr(begin, space == std::string_view::npos ? std::string_view::npos : space - begin));
    if (space == std::string_view::npos) break;
    begin = space + 1;
  }
  return pieces;
}

std::vector<std::string> SplitVarArguments(const std::vector<std::string>& tokens) {
  std::vector<std::string> vars;
  for (const auto& token : tokens) {
    auto pieces = SplitAtSpaces(token);
    vars.insert(vars.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return vars;
}

void KwargsToArguments(const KwargLookup& lookup, std::vector<std::string>& arguments) {
  // One value such as "a.xml b.xml" becomes "--include-flows", "a.xml", "b.xml": the option once,
  // then every piece.
  auto appendSplit = [&arguments](const char* option, const std::string& value) {
    arguments.emplace_back(option);
    auto pieces = SplitAtSpaces(value);
    arguments.insert(arguments.end(), pieces.begin(), pieces.end());
  };
  if (auto value = lookup("scope")) arguments.push_back(*value);
  if (auto value = lookup("includeFlows")) appendSplit("--include-flows", *value);
  if (auto value = lookup("includeFlowIds")) appendSplit("--include-flow-ids", *value);
  if (auto value = lookup("augment")) arguments.insert(arguments.end(), {"--augment", *value});
  if (auto value = lookup("outputCVL")) arguments.insert(arguments.end(), {"--output-cvl", *value});
  if (auto value = lookup("outputDOT")) arguments.insert(arguments.end(), {"--output-dot", *value});
  // The vars value goes after "--" unsplit; ParseArguments splits it at spaces when it takes the
  // tokens after the marker.
  if (auto value = lookup("vars")) arguments.insert(arguments.end(), {"--", *value});
}

int ParseArguments(const std::vector<std::string>& arguments, RunnerOptions& options, std::ostream& out,
                   std::ostream& err) {
  // Only the first "--" counts: every token after it, including any later "--", becomes a flow
  // variable and is never seen by CLI11.
  const auto marker = std::find(arguments.begin(), arguments.end(), "--");
  if (marker != arguments.end()) {
    auto vars = SplitVarArguments(std::vector<std::string>(marker + 1, arguments.end()));
    // Appended, not assigned: variables already held in options stay ahead of the new ones.
    options.vars.insert(options.vars.end(), vars.begin(), vars.end());
  }

  // A fresh app on each call, since its callbacks hold references to this call's options and to
  // the app itself.
  CLI::App app{std::string(kCliTitle)};
  AddVersionAndLogOptions(app, options);
  AddRunOptions(app, options);
  AddLoadOptions(app, options);
  AddParameterOptions(app, options);

  // CLI11 takes the tokens last-first.
  std::vector<std::string> tokens(std::make_reverse_iterator(marker), arguments.rend());
  try {
    app.parse(tokens);
  } catch (const CLI::Success& request) {  // help or version: printed, not an error of the parse
    // The help or version text is written on out; returning 1 tells the caller that a request was
    // answered instead of options being filled.
    app.exit(request, out, err);
    out.flush();
    return 1;
  }

  // An empty value means the option was given bare: flow "dir/main.xml" with a bare -l gives
  // "dir/main.cvl". This runs after the parse, so the flow is known whatever the token order.
  if (options.outputCvl && options.outputCvl->empty()) options.outputCvl = WithExtension(options.flow, ".cvl");
  if (options.outputDot && options.outputDot->empty()) options.outputDot = WithExtension(options.flow, ".dot");
  return 0;
}

int ParseArguments(const std::vector<std::string>& arguments, RunnerOptions& options) {
  return ParseArguments(arguments, options, std::cout, std::cerr);
}

RunnerOptions ParseRunnerArguments(const std::vector<std::string>& arguments) {
  RunnerOptions options;
  // After a help or version answer the options are not fit for a load, so a nonzero result becomes
  // an exception.
  if (ParseArguments(arguments, options) != 0) throw std::invalid_argument("argument parser error");
  return options;
}

}  // namespace Quillon::Corvane

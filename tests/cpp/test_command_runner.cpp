/*
 * Tests the path from Python-style keywords to runner options: KwargsToArguments turns keyword
 * lookups into command-line tokens, and ParseArguments parses those tokens into RunnerOptions.
 * FakeKwargs answers the lookups from a map and records every name asked for. Parse expects
 * parsing to succeed, while InvalidArgumentText captures the message of the table's own checks.
 * Errors raised by the parser itself are runtime_error rather than invalid_argument. The last test
 * chains both halves, so a token order KwargsToArguments emits must still be one ParseArguments
 * accepts.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/CommandRunner.hpp"

using namespace Quillon::Corvane;
using Tokens = std::vector<std::string>;

namespace {

// Keyword lookup over a fixed map that records which names were asked for.
struct FakeKwargs {
  // A key missing from the map reads as a keyword not given, so the lookup returns nullopt. An
  // empty string is a value that was given, which is why "outputDOT" mapped to "" still yields
  // "--output-dot" followed by "".
  std::map<std::string, std::string> values;
  // Each name is looked up in turn, with repeats and misses kept, so a test can check both which
  // keywords are read and in what order.
  std::vector<std::string> asked;

  // The graph file is always the first token, and KwargsToArguments only appends after it. With an
  // empty map the result is just {graphFile}.
  Tokens Arguments(const std::string& graphFile) {
    Tokens arguments{graphFile};
    KwargsToArguments(
        [this](std::string_view name) -> std::optional<std::string> {
          // The name is recorded before the lookup, so keywords that are not in the map are listed
          // too.
          asked.emplace_back(name);
          auto it = values.find(std::string(name));
          if (it == values.end()) return std::nullopt;
          return it->second;
        },
        arguments);
    return arguments;
  }
};

// Parsing must return 0 (not help or version). On failure the captured out and err text is shown.
// An exception is not caught here, so it fails the calling test.
RunnerOptions Parse(const Tokens& arguments) {
  RunnerOptions options;
  std::ostringstream out, err;
  EXPECT_EQ(ParseArguments(arguments, options, out, err), 0) << out.str() << err.str();
  return options;
}

// Only invalid_argument is caught, and any other exception escapes. When parsing succeeds, a
// marker text is returned that cannot equal any expected message, so the comparison fails visibly.
std::string InvalidArgumentText(const Tokens& arguments) {
  RunnerOptions options;
  std::ostringstream out, err;
  try {
    ParseArguments(arguments, options, out, err);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no invalid_argument>";
}

}  // namespace

// N spaces give N+1 pieces: consecutive, leading or trailing spaces each leave an empty piece, and
// "" is one empty piece.
TEST(CommandRunner, SplitAtSpacesKeepsEveryEmptyPiece) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"", {""}},        {"a", {"a"}},      {"a=1 b=2", {"a=1", "b=2"}}, {"a=1  b=2", {"a=1", "", "b=2"}},
      {" a", {"", "a"}}, {"a ", {"a", ""}}, {"a\tb", {"a\tb"}},  // only the space character splits
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(SplitAtSpaces(text), pieces) << '"' << text << '"';
}

TEST(CommandRunner, KeywordsBecomeTokensInTheFixedOrder) {
  FakeKwargs kwargs;
  // Map order (alphabetical) differs from the token order on purpose.
  kwargs.values = {{"vars", "mode=Continue wait=1"}, {"outputDOT", ""},           {"outputCVL", "out.cvl"},
                   {"augment", "aug.xml"},           {"includeFlowIds", "n1"},    {"includeFlows", "pre.xml  post.xml"},
                   {"scope", "scope.xml"},           {"somethingElse", "--bogus"}};
  // The scope is emitted as a bare positional token. "pre.xml  post.xml" splits at each space into
  // pre.xml, "", post.xml. The vars text stays one unsplit token after "--", because splitting
  // happens only on parsing. The unknown keyword leaves no trace.
  const Tokens expected = {"flow.xml",
                           "scope.xml",
                           "--include-flows",
                           "pre.xml",
                           "",
                           "post.xml",
                           "--include-flow-ids",
                           "n1",
                           "--augment",
                           "aug.xml",
                           "--output-cvl",
                           "out.cvl",
                           "--output-dot",
                           "",
                           "--",
                           "mode=Continue wait=1"};
  EXPECT_EQ(kwargs.Arguments("flow.xml"), expected);
  // Only the seven keywords are ever looked up, so other keywords cannot matter.
  EXPECT_EQ(kwargs.asked,
            (Tokens{"scope", "includeFlows", "includeFlowIds", "augment", "outputCVL", "outputDOT", "vars"}));
}

TEST(CommandRunner, NoKeywordsGiveTheGraphFileAlone) {
  FakeKwargs kwargs;
  EXPECT_EQ(kwargs.Arguments("g.xml"), Tokens{"g.xml"});
}

TEST(CommandRunner, PositionalsAreFlowThenScope) {
  // With only flow and scope given, every optional stays unset and vars stays empty.
  const auto options = Parse({"dir/flow.xml", "dir/scope.xml"});
  EXPECT_EQ(options.flow, "dir/flow.xml");
  EXPECT_EQ(options.scope, "dir/scope.xml");
  EXPECT_FALSE(options.isLinearFlow);
  EXPECT_TRUE(options.vars.empty());
  EXPECT_FALSE(options.augment.has_value());
  EXPECT_FALSE(options.outputCvl.has_value());
  EXPECT_FALSE(options.outputDot.has_value());
  EXPECT_FALSE(options.numberOfRuns.has_value());

  const auto named = Parse({"--flow", "a.xml", "-s", "b.xml"});
  EXPECT_EQ(named.flow, "a.xml");
  EXPECT_EQ(named.scope, "b.xml");
}

TEST(CommandRunner, LinearFlowIsRecognisedByExtensionIgnoringCase) {
  const std::vector<std::pair<std::string, bool>> cases = {{"f.cvl", true},  {"dir/F.CVL", true},  {"x.Cvl", true},
                                                           {"f.xml", false}, {"f.cvl.xml", false}, {"cvl", false},
                                                           {"f.cv", false},  {"f.cvlx", false}};
  // Only a final ".cvl" counts, in any letter case. "f.cvl.xml" and "f.cvlx" do not match, and
  // neither does "cvl", which has no dot. The helper and the parsed flag must agree.
  for (const auto& [path, linear] : cases) {
    EXPECT_EQ(IsLinearFlowPath(path), linear) << path;
    EXPECT_EQ(Parse({path}).isLinearFlow, linear) << path;
  }
}

TEST(CommandRunner, VarsAreTheTokensAfterTheMarkerSplitAtSpaces) {
  // The single token after the marker is split at spaces, just as SplitAtSpaces does, so the empty
  // piece between two spaces survives.
  EXPECT_EQ(Parse({"f.xml", "--", "mode=Continue wait=1"}).vars, (Tokens{"mode=Continue", "wait=1"}));
  EXPECT_EQ(Parse({"f.xml", "--", "a=1  b=2"}).vars, (Tokens{"a=1", "", "b=2"}));
  // Everything behind the first marker is a variable, even what looks like an option.
  EXPECT_EQ(Parse({"f.xml", "--", "a=1", "--help"}).vars, (Tokens{"a=1", "--help"}));
}

TEST(CommandRunner, IncludeFlowsTakeEveryValueAndIdsMayNotOutnumberThem) {
  const auto options = Parse({"f.xml", "--include-flows", "pre.xml", "post.xml", "--include-flow-ids", "n1"});
  EXPECT_EQ(options.includeFlows, (Tokens{"pre.xml", "post.xml"}));
  EXPECT_EQ(options.includeFlowIds, (Tokens{"n1"}));

  // Three IDs for two flows are refused, and so is one ID with no flows at all. Fewer IDs than
  // flows, as in the first parse, is accepted.
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--include-flows", "a.xml", "b.xml", "--include-flow-ids", "1", "2", "3"}),
            "Invalid arguments. IDs do not match with the flows provided.");
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--include-flow-ids", "1"}),
            "Invalid arguments. IDs do not match with the flows provided.");
}

TEST(CommandRunner, AugmentRefusesIncludeFlows) {
  const char* text = "Invalid arguments. include-flows & include-flow-ids not supported, provided graph augment.";
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--include-flows", "a.xml", "--augment", "aug.xml"}), text);
  // The refusal does not depend on which of the two options comes first. "--if" is accepted as a
  // name for the include-flows option.
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--augment", "aug.xml", "--if", "a.xml"}), text);  // order of tokens
  EXPECT_EQ(Parse({"f.xml", "-a", "aug.xml"}).augment, "aug.xml");
}

TEST(CommandRunner, EmptyOutputNamesFollowTheFlowPath) {
  // The output stem is the flow path with its last extension removed, but only if that dot comes
  // after the last slash. So "dir.d/flow" stays whole and "a.b.xml" becomes "a.b", which gives
  // "a.b.cvl" and "a.b.dot".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/flow.xml", "dir/flow"}, {"dir/flow", "dir/flow"}, {"dir.d/flow", "dir.d/flow"}, {"a.b.xml", "a.b"}};
  for (const auto& [flow, stem] : cases) {
    const auto options = Parse({flow, "--output-cvl", "", "--output-dot", ""});
    EXPECT_EQ(options.outputCvl, stem + ".cvl") << flow;
    EXPECT_EQ(options.outputDot, stem + ".dot") << flow;
  }
  // Without any value at all (the option last), and with a value.
  EXPECT_EQ(Parse({"f.xml", "--output-dot"}).outputDot, "f.dot");
  const auto named = Parse({"f.xml", "-l", "x/out.cvl", "-d", "x/out.dot"});
  EXPECT_EQ(named.outputCvl, "x/out.cvl");
  EXPECT_EQ(named.outputDot, "x/out.dot");
}

TEST(CommandRunner, RunOptionsExcludeEachOther) {
  // --dont-run is stored as zero runs. Combining it with an explicit count is refused whichever
  // comes first.
  EXPECT_EQ(Parse({"f.xml", "--number-of-runs", "3"}).numberOfRuns, 3u);
  EXPECT_EQ(Parse({"f.xml", "--dont-run"}).numberOfRuns, 0u);
  const char* text = "Invalid arguments. --number-of-runs cannot be used with --dont-run.";
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--number-of-runs", "3", "--dont-run"}), text);
  EXPECT_EQ(InvalidArgumentText({"f.xml", "--dont-run", "--number-of-runs", "3"}), text);
}

TEST(CommandRunner, StoresTheOptionsTheBuildDoesNotRead) {
  const auto options =
      Parse({"f.xml", "--log-file", "log.txt", "-r", "ref", "--pf", "a.parb", "b.parb", "--number-of-runs", "2"});
  EXPECT_EQ(options.logFile, "log.txt");
  EXPECT_EQ(options.flowReference, "ref");
  EXPECT_EQ(options.parameterFiles, (Tokens{"a.parb", "b.parb"}));
}

TEST(CommandRunner, HelpAndVersionArePrintedAndReportedNonzero) {
  RunnerOptions options;
  std::ostringstream out, err;
  // Version and help return nonzero, so the Parse helper, which expects 0, cannot be used here.
  // The version line goes to out, not err.
  EXPECT_NE(ParseArguments({"-v"}, options, out, err), 0);
  EXPECT_EQ(out.str(), "Corvane 6.4.139\n");

  std::ostringstream helpOut;
  EXPECT_NE(ParseArguments({"--help"}, options, helpOut, err), 0);
  // The layout is CLI11's; only check that it is the help of this application.
  EXPECT_NE(helpOut.str().find("Corvane CLI"), std::string::npos);
  EXPECT_NE(helpOut.str().find("--include-flows"), std::string::npos);
}

TEST(CommandRunner, LoadRefusesHelpAsArgumentParserError) {
  // ParseRunnerArguments writes help to the process's standard output rather than to a given
  // stream, so stdout is captured to check that help text.
  testing::internal::CaptureStdout();
  try {
    ParseRunnerArguments({"--help"});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "argument parser error");
  }
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Corvane CLI"), std::string::npos);
}

TEST(CommandRunner, ParserErrorsAreRuntimeErrorsNotInvalidArguments) {
  // Python sees these as RuntimeError; only the table's own checks are ValueError.
  const std::vector<Tokens> cases = {{"f.xml", "--bogus"},
                                     {"f.xml", "s.xml", "third.xml"},
                                     {"f.xml", "--number-of-runs", "-1"},
                                     {"f.xml", "--augment"}};
  // Each case fails inside the parser: an unknown option, a third positional, a negative run
  // count, and an option missing its required value. Both flags are tracked, so an
  // invalid_argument would show as a failure here.
  for (const auto& arguments : cases) {
    RunnerOptions options;
    std::ostringstream out, err;
    bool runtime = false, invalid = false;
    try {
      ParseArguments(arguments, options, out, err);
    } catch (const std::invalid_argument&) {
      invalid = true;
    } catch (const std::runtime_error&) {
      runtime = true;
    }
    // The last token identifies the failing case in the message.
    EXPECT_TRUE(runtime && !invalid) << arguments.back();
  }
}

TEST(CommandRunner, KeywordRoadEndsInTheOptionsOfTheBuild) {
  // Parsing "dir/flow.XML" shows the extension is removed whatever its letter case: an empty
  // outputCVL becomes "dir/flow" plus ".cvl". The two IDs match the two flows split from "a.xml
  // b.xml", so the ID count check passes.
  FakeKwargs kwargs;
  kwargs.values = {{"scope", "s.xml"},
                   {"includeFlows", "a.xml b.xml"},
                   {"includeFlowIds", "n1 n2"},
                   {"outputCVL", ""},
                   {"vars", "x=1 y=2"}};
  const auto options = Parse(kwargs.Arguments("dir/flow.XML"));
  EXPECT_EQ(options.flow, "dir/flow.XML");
  EXPECT_EQ(options.scope, "s.xml");
  EXPECT_EQ(options.includeFlows, (Tokens{"a.xml", "b.xml"}));
  EXPECT_EQ(options.includeFlowIds, (Tokens{"n1", "n2"}));
  EXPECT_EQ(options.outputCvl, "dir/flow.cvl");
  EXPECT_EQ(options.vars, (Tokens{"x=1", "y=2"}));
}

// Flow variables: command-line tokens, scope documents, the environment and ${...} substitution.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "FlowTestSupport.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowVariables.hpp"

namespace {

using namespace Quillon::Corvane;
using FlowTest::LogCapture;
using FlowTest::ScopedEnvironment;

// Runs a fresh VariablePattern on a copy of text and returns the result; with check set, the
// substitution also applies the parameter-file check that refuses values holding quotes,
// semicolons or braces.
std::string Substituted(const VariableEnvironments& variables, std::string text, bool check = false) {
  VariablePattern().Substitute(variables, text, check);
  return text;
}

// What the variables hold, as "scope/name=value" lines in scope order.
std::vector<std::string> Contents(const VariableEnvironments& variables) {
  // Scopes come out in the order they were first given. Within a scope, names come out in the
  // order the scope keeps them, which puts the empty name ahead of x and y in the next test, so
  // the expected lists are exact.
  std::vector<std::string> lines;
  for (const auto& scope : variables.Scopes()) {
    for (const auto& [name, value] : scope.variables) lines.push_back(scope.name + "/" + name + "=" + value);
  }
  return lines;
}

TEST(FlowVariables, CommandLineTokensSplitAtTheFirstEqualsAndTheFirstDot) {
  VariableEnvironments variables;
  // novalue has no '=' and adds nothing. =empty stores an empty name and y= an empty value, both
  // in scope "scope", where tokens without a dot go. cam.rate=10=20 splits at the first '=', so
  // the value keeps its second one. a.b.c=1 splits at the first dot into scope a and name b.c.
  AddCommandLineVariables(variables, {"x=1", "cam.rate=10=20", "a.b.c=1", "novalue", "=empty", "y="});
  EXPECT_EQ(Contents(variables),
            (std::vector<std::string>{"scope/=empty", "scope/x=1", "scope/y=", "cam/rate=10=20", "a/b.c=1"}));
  // b.c is stored but no reference can reach it: "${a.b.c}" is not a reference.
  EXPECT_EQ(Substituted(variables, "${a.b.c}"), "${a.b.c}");
}

TEST(FlowVariables, InsertReplacesAndKeepsScopeOrder) {
  VariableEnvironments variables;
  variables.Insert("cam", "rate", "1");
  // An empty scope name stores into scope "scope".
  variables.Insert("", "xx", "2");
  // Replaces rate's value 1 with 3; cam keeps its first place ahead of scope.
  variables.Insert("cam", "rate", "3");
  variables.Insert("scope", "yy", "4");
  EXPECT_EQ(Contents(variables), (std::vector<std::string>{"cam/rate=3", "scope/xx=2", "scope/yy=4"}));
}

TEST(FlowVariables, SubstitutionTable) {
  // These are the two environment entries the env cases read: one set to /home/tester, and one
  // that the case expecting [] needs to be unset.
  const ScopedEnvironment home("CORVANE_TEST_HOME", "/home/tester");
  const ScopedEnvironment unset("CORVANE_TEST_UNSET", nullptr);
  VariableEnvironments variables;
  // Values are stored as given: aa keeps ${bb} unexpanded, and xy and zz hold pieces that only
  // form a reference once joined with the text around them.
  AddCommandLineVariables(variables, {"ab=AB", "cam.rate=10", "aa=${bb}", "bb=5", "semi=a;b", "xy={ab}", "zz=b}",
                                      "env.CORVANE_TEST_HOME=shadowed"});
  struct Case {
    std::string text;
    std::string expected;
  };
  // A reference is ${, word characters with at most one dot between two runs of them, then }. A
  // reference without a dot looks in scope "scope", and one that resolves to nothing is replaced
  // by nothing.
  const std::vector<Case> cases = {
      {"${ab}", "AB"},
      {"${scope.ab}", "AB"},
      {"${a}", "${a}"},          // one word character is no reference
      {"${a.b.c}", "${a.b.c}"},  // two dots neither
      {"${ab.}", "${ab.}"},
      {"${.ab}", "${.ab}"},
      {"$ab", "$ab"},
      {"x${cam.rate}y${ab}", "x10yAB"},
      {"[${cam.missing}]", "[]"},  // existing scope, missing name: joined
      {"[${nosuch.name}]", "[]"},  // no such scope
      {"n=${aa};", "n=5;"},        // a value holding a reference is expanded by a later pass
      {"$${xy}", "AB"},            // "$" + "{ab}" becomes ${ab}
      {"${a${zz}", "AB"},          // "${a" + "b}" becomes ${ab}
      {"${env.CORVANE_TEST_HOME}/data", "/home/tester/data"},  // the environment wins over a scope "env"
      {"[${env.CORVANE_TEST_UNSET}]", "[]"},
      {"${semi}", "a;b"},  // no check outside parameter files
  };
  // Captures the Warnings the missing-name cases log.
  const LogCapture quiet;
  // The streamed text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(Substituted(variables, c.text), c.expected) << c.text;
}

TEST(FlowVariables, MissingNameInExistingScopeIsAWarning) {
  VariableEnvironments variables;
  variables.Insert("cam", "rate", "1");
  const LogCapture log;
  // The reference is replaced by nothing, and the logged text ends in the bare name gain, with no
  // scope attached.
  EXPECT_EQ(Substituted(variables, "<${cam.gain}>"), "<>");
  EXPECT_TRUE(log.Contains("Could not find variable substitution value for; gain\n"));
}

TEST(FlowVariables, ParameterFileCheckRefusesQuotesSemicolonsAndBraces) {
  VariableEnvironments variables;
  AddCommandLineVariables(variables,
                          {"semi=a;b", "quote=\"q\"", "brace=x{", "close=}", "plain=7", "aa=${bb}", "bb=5", "empty="});
  // aa is refused although it would expand to 5: the check looks at the value as stored, and ${bb}
  // holds braces.
  for (const std::string name : {"semi", "quote", "brace", "close", "aa"}) {
    try {
      Substituted(variables, "[s]\nk = ${" + name + "};", true);
      ADD_FAILURE() << name << " passed the check";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Variable " + name +
                                               " used in parameter file contained one of \";{}. We're trying to "
                                               "protect you from yourself.");
    }
  }
  // An empty value passes the check and leaves nothing, and the scope-qualified form of a name
  // gets the same check and value.
  EXPECT_EQ(Substituted(variables, "k = ${plain};${empty}", true), "k = 7;");
  EXPECT_EQ(Substituted(variables, "k = ${scope.plain};", true), "k = 7;");
}

TEST(FlowVariables, UndefinedReferencesInParameterTextBecomeEmptyAndAreListedWithTheirLines) {
  const ScopedEnvironment unset("CORVANE_TEST_UNSET", nullptr);
  VariableEnvironments variables;
  AddCommandLineVariables(variables, {"frame=3", "cam.gain=2"});
  std::string text =
      "[s]\nNote = \"${missing}\";\n\nMaxFrameCount = ${frames};\nPath = \"${env.CORVANE_TEST_UNSET}\";\n"
      "Rate = ${cam.rate}; Bins = ${rd.bins};\nGain = ${cam.gain};\n";
  std::vector<UndefinedReference> undefined;
  const LogCapture log;
  // With a list given, each reference that resolves to nothing is appended in text order with its
  // line and a reason, while its place in the text is still emptied, inside quotes too.
  VariablePattern().Substitute(variables, text, true, &undefined);
  EXPECT_EQ(text, "[s]\nNote = \"\";\n\nMaxFrameCount = ;\nPath = \"\";\nRate = ; Bins = ;\nGain = 2;\n");
  struct Expected {
    std::string reference;
    size_t line;
    std::string reason;
  };
  // The reasons differ by case: a name missing from a given scope, with a close given name
  // suggested (frame for frames); an environment variable neither set nor given as env.NAME; and a
  // scope with no variables at all. ${cam.gain} resolves and is not listed.
  const std::vector<Expected> expected = {
      {"${missing}", 2, "it is not defined among the variables of scope 'scope'"},
      {"${frames}", 4, "it is not defined among the variables of scope 'scope'; closest: 'frame'"},
      {"${env.CORVANE_TEST_UNSET}", 5,
       "the environment variable CORVANE_TEST_UNSET is not set (nor a variable env.CORVANE_TEST_UNSET given)"},
      {"${cam.rate}", 6, "it is not defined among the variables of scope 'cam'"},
      {"${rd.bins}", 6, "no variable of scope 'rd' is given (vars=\"rd.bins=...\" or the scope file)"},
  };
  ASSERT_EQ(undefined.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(undefined[i].reference, expected[i].reference);
    EXPECT_EQ(undefined[i].line, expected[i].line) << expected[i].reference;
    EXPECT_EQ(undefined[i].reason, expected[i].reason) << expected[i].reference;
  }
  // A Warning where the scope exists but lacks the name; the environment's only at level Debug.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Could not find variable substitution value for; missing",
                                                   "Could not find variable substitution value for; frames",
                                                   "System variable not found",
                                                   "Could not find variable substitution value for; rate"}));
  // Each entry becomes a newline followed by the given path, its line, the reference and its
  // reason; here only the entry for ${frames} is formatted.
  EXPECT_EQ(UndefinedReferencesText({undefined[1]}, "/p/gen.par"),
            "\n/p/gen.par, line 4: ${frames} was replaced by nothing, it is not defined among the variables of "
            "scope 'scope'; closest: 'frame'");
}

// With a place, the refusals and the Warning of a reference name the line of the text that holds it
// (for a reference a value held, the line of the reference that led to it); without one, their texts
// stand alone.
TEST(FlowVariables, ErrorsAndWarningsNameTheLineOfTheReference) {
  VariableEnvironments variables;
  // loop's value is a reference to itself, and aa's semicolon fails the parameter-file check.
  AddCommandLineVariables(variables, {"aa=x;y", "loop=${loop}", "cam.rate=1"});
  // The place turns a line number into text that the messages append in parentheses.
  const SubstitutionPlace place = [](size_t line) { return "file F, line " + std::to_string(line); };
  struct Case {
    std::string text;
    bool check;
    std::string error;
    size_t line;
  };
  // 5000 word characters exceed the 4096-character limit; the message quotes only the first 40
  // characters of the reference and adds "...".
  const std::string tooLong = "${" + std::string(5000, 'a') + "}";
  const std::vector<Case> cases = {
      {"[s]\n\nk = ${aa};\n", true,
       "Variable aa used in parameter file contained one of \";{}. We're trying to protect you from yourself.", 3},
      {"a\r\nb\n<${loop}>", false,
       "Variable substitution does not terminate: ${loop} leads back to itself (more than 256 nested expansions)", 3},
      {"x\n\n\n" + tooLong, false, "Variable reference longer than 4096 characters: " + tooLong.substr(0, 40) + "...",
       4},
  };
  for (const Case& c : cases) {
    // Each case runs with and without a place: unplaced, the message has no suffix, but Line()
    // still reports the line.
    for (const bool placed : {true, false}) {
      SCOPED_TRACE(c.error + (placed ? " (placed)" : ""));
      std::string text = c.text;
      try {
        // A default-constructed SubstitutionPlace means no place.
        VariablePattern().Substitute(variables, text, c.check, nullptr, placed ? place : SubstitutionPlace());
        ADD_FAILURE() << "substituted";
      } catch (const VariableSubstitutionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  c.error + (placed ? " (file F, line " + std::to_string(c.line) + ")" : std::string()));
        EXPECT_EQ(error.Line(), c.line);
      }
    }
  }
  // With the check on, only the two names missing from scope cam log Warnings, each with its own
  // line, 1 and 3; rate resolves to 1 and passes the check.
  std::string text = "${cam.gain}\n\n${cam.rate} ${cam.x}\n";
  const LogCapture log;
  VariablePattern().Substitute(variables, text, true, nullptr, place);
  EXPECT_EQ(text, "\n\n1 \n");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Could not find variable substitution value for; gain (file F, line 1)",
                                      "Could not find variable substitution value for; x (file F, line 3)"}));
}

TEST(FlowVariables, SelfReferenceEndsWithAnErrorInsteadOfLooping) {
  struct Case {
    std::vector<std::string> tokens;
    std::string text;
  };
  // In every case expansion never runs out of references, so only the limit on nested expansions
  // ends it.
  const std::vector<Case> loops = {
      {{"ab=${ab}"}, "<${ab}>"},              // directly
      {{"ab=${cd}", "cd=${ab}"}, "<${ab}>"},  // through another variable
      {{"ab=x${ab}"}, "<${ab}>"},             // growing
      {{"ab=${ab}${ab}"}, "<${ab}>"},         // doubling
      {{"aa=${a", "ac=${aa}c}"}, "${aa}c}"},  // rebuilt from pieces: "${a" + "c}" -> ${ac} -> ...
  };
  for (const auto& c : loops) {
    // A fresh set of variables for each case, so one case's tokens cannot feed another's loop.
    VariableEnvironments variables;
    AddCommandLineVariables(variables, c.tokens);
    try {
      Substituted(variables, c.text);
      ADD_FAILURE() << c.tokens[0] << " terminated";
    } catch (const std::runtime_error& error) {
      // Only the start of the message is checked, since the rest names the reference that loops.
      EXPECT_NE(std::string(error.what()).find("Variable substitution does not terminate"), std::string::npos)
          << error.what();
    }
  }
}

TEST(FlowVariables, DeepButFiniteChainsExpand) {
  VariableEnvironments variables;
  // v0 refers to v1 and so on up to v199, which refers to v200, which holds end: 200 nested
  // expansions, fewer than the 256 the non-termination message gives as its limit.
  for (int i = 0; i < 200; ++i) variables.Insert("", "v" + std::to_string(i), "${v" + std::to_string(i + 1) + "}");
  variables.Insert("", "v200", "end");
  EXPECT_EQ(Substituted(variables, "<${v0}>"), "<end>");
}

TEST(FlowVariables, ManyReferencesInALongText) {
  VariableEnvironments variables;
  variables.Insert("", "ab", "xyz");
  std::string text;
  std::string expected;
  // 20000 references make a 140000-character text, each replaced by xyz, so the expected text has
  // 100000 characters.
  for (int i = 0; i < 20000; ++i) {
    text += "k${ab};";
    expected += "kxyz;";
  }
  EXPECT_EQ(Substituted(variables, text), expected);
}

// The substitution as plainly described: replace the leftmost match, then search the whole new
// text again. Returns false when it needs more than `maxPasses` passes.
bool ReferenceSubstitute(const VariableEnvironments& variables, std::string& text, int maxPasses) {
  // \w+? on each side of an optional dot needs at least two word characters. regex_search returns
  // the leftmost match, the order the real substitution must agree with.
  static const std::regex pattern(R"(\$\{[\w]+?[.]{0,1}[\w]+?\})", std::regex::ECMAScript);
  for (int pass = 0; pass < maxPasses; ++pass) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return true;
    std::string reference;
    // Drops every $, { and } from the match, leaving name or scope.name.
    for (char c : match.str()) {
      if (c != '$' && c != '{' && c != '}') reference += c;
    }
    const auto dot = reference.find('.');
    std::string value;
    // Without a dot the name is looked up in scope "scope"; otherwise the text before the dot is
    // the scope and the rest the name.
    variables.Lookup(dot == std::string::npos ? "scope" : reference.substr(0, dot),
                     dot == std::string::npos ? reference : reference.substr(dot + 1), value);
    // The match is replaced by whatever Lookup left in value, which starts empty. The next pass
    // searches the whole new text from the start, so a reference formed across the joint, as "$" +
    // "{ab}", is found.
    text = match.prefix().str() + value + match.suffix().str();
  }
  // Every one of maxPasses passes found a match, so the text is taken as not terminating.
  return false;
}

TEST(FlowVariables, AgreesWithPassByPassSubstitutionOnRandomTexts) {
  VariableEnvironments variables;
  // The values build references from pieces: xx holds ${aa}xx}, and aa's value ${ turns that into
  // ${xx} again, so an inserted ${xx} loops. zz, yy and b.a add further partial pieces.
  AddCommandLineVariables(variables, {"ab=${ba}", "ba=x}", "aa=${", "bb=ab}", "xy={ab}", "a.b=${xy}", "yy=$", "b.a={a.",
                                      "zz=${aa", "xx=${aa}xx}"});
  // Letters, the reference characters and a space, so random texts hold references, near misses
  // and pieces that join into references.
  const std::string alphabet = "${}ab.xyz ";
  // A fixed seed gives the same 1500 texts on every run.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
  // Each text starts as 0 to 24 random characters.
  std::uniform_int_distribution<int> length(0, 24);
  const LogCapture quiet;  // missing variables log warnings
  int compared = 0;
  int endless = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += alphabet[letter(random)];
    // Whole references are inserted in rounds divisible by 3, 5 and 7: into the middle, at the
    // start, and a third of the way in.
    if (round % 3 == 0) text.insert(text.size() / 2, "${ab}");
    if (round % 5 == 0) text.insert(0, "${a.b}");
    if (round % 7 == 0) text.insert(text.size() / 3, "${xx}");
    std::string expected = text;
    // 1000 passes is the model's cutoff; a text it cannot finish must make the real substitution
    // throw rather than return.
    if (!ReferenceSubstitute(variables, expected, 1000)) {
      EXPECT_THROW(Substituted(variables, text), std::runtime_error) << text;
      ++endless;
      continue;
    }
    EXPECT_EQ(Substituted(variables, text), expected) << text;
    ++compared;
  }
  // At least 1100 of the 1500 rounds must end in a comparison, so loops do not crowd out the
  // check.
  EXPECT_GT(compared, 1100);
  EXPECT_GT(endless, 0);  // the table of values does hold loops built from pieces
}

TEST(FlowVariables, ScopeDocumentVariablesReplaceCommandLineValues) {
  FlowBuildContext context;
  // Command-line tokens come first, then the scope document, whose values replace them name by
  // name.
  context.AddCommandLineVariables({"x1=1", "cam.rate=10", "only.cli=c"});
  pugi::xml_document scope;
  // Each child of the root is a scope named by its name attribute, whatever the element is called.
  // The unnamed <scope> fills scope "scope", and a v without a value leaves ${cam.gain} expanding
  // to nothing.
  FlowTest::ParseDocument(scope, R"(<variables>
      <scope><var name="x1" value="2"/></scope>
      <anything name="cam"><v name="rate" value="20"/><v name="gain"/><v value="7"/></anything>
      <s name="fresh"><v name="a1" value="new"/></s>
    </variables>)");
  context.ParseVariables(scope);
  std::string text = "${x1} ${scope.x1} ${cam.rate} ${only.cli} ${fresh.a1} [${cam.gain}]";
  const LogCapture quiet;
  context.SubstituteVariables(text, false);
  // only.cli survives because the document gives no scope only, and fresh.a1 comes from a scope
  // the command line never named.
  EXPECT_EQ(text, "2 2 20 c new []");
}

}  // namespace

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "flowfile/ParameterGrammar.hpp"
#include "fuzz/ParameterOutcome.hpp"

using namespace Quillon::Parameters;
using Quillon::Corvane::FlowConfigurationError;

namespace {

// The one value of "[S]\nx = <value>;\n".
ParameterValue ParseValue(const std::string& value) {
  auto sections = ParseParameterSections("[S]\nx = " + value + ";\n");
  EXPECT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections.at(0).pairs.size(), 1u);
  return sections.at(0).pairs.at(0).second;
}

std::string ErrorOf(const std::string& text) {
  try {
    ParseParameterSections(text);
  } catch (const FlowConfigurationError& e) {
    return e.what();
  }
  return "(parsed)";
}

const char* TypeName(const ParameterValue& v) {
  static const char* const names[] = {"float", "double", "string", "bool", "int32", "uint32"};
  return names[v.index()];
}

}  // namespace

// --- value forms and their types -------------------------------------------------------------------

TEST(ParameterGrammar, FirstElementDecidesTheType) {
  struct Case {
    const char* value;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"1.5d", "double"},
      {"-2.5e-3d", "double"},
      {"1.5", "float"},
      {"1e3", "float"},
      {"1.", "float"},
      {".5", "float"},
      {"-1E+2", "float"},
      {"inf", "float"},
      {"Infinity", "float"},
      {"NaN", "float"},
      {"-INF", "float"},
      {"nan(x1)", "float"},
      {"0x1F", "uint32"},
      {"0xffffffff", "uint32"},
      {"0x80000000", "uint32"},
      {"-7", "int32"},
      {"+7", "int32"},
      {"0", "int32"},
      {"2147483647", "int32"},
      {"-2147483648", "int32"},
      {"true", "bool"},
      {"True", "bool"},
      {"false", "bool"},
      {"False", "bool"},
      {"\"\"", "string"},
      {"abc", "string"},
      {"a_1", "string"},
      {"${width}", "string"},
      {"\\\\server", "string"},
      {"\"info\"", "string"},
      {"\"a b # ; {x}\"", "string"},
      {"{}", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(TypeName(ParseValue(c.value)), c.type);
  }
}

TEST(ParameterGrammar, ScalarValuesAreExact) {
  EXPECT_EQ(std::get<Matrix<double>>(ParseValue("1.5d")), (Matrix<double>{{1.5}}));
  EXPECT_EQ(std::get<Matrix<float>>(ParseValue("1e3")), (Matrix<float>{{1000.0f}}));
  EXPECT_EQ(std::get<Matrix<float>>(ParseValue(".5")), (Matrix<float>{{0.5f}}));
  EXPECT_EQ(std::get<Matrix<uint32_t>>(ParseValue("0x1F")), (Matrix<uint32_t>{{31u}}));
  EXPECT_EQ(std::get<Matrix<uint32_t>>(ParseValue("0x80000000")), (Matrix<uint32_t>{{2147483648u}}));
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("-7")), (Matrix<int32_t>{{-7}}));
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("-2147483648")), (Matrix<int32_t>{{INT32_MIN}}));
  EXPECT_EQ(std::get<Matrix<bool>>(ParseValue("{true, False}")), (Matrix<bool>{{true, false}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("\"\"")), (Matrix<std::string>{{""}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("${width}")), (Matrix<std::string>{{"${width}"}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("\"a b # ; {x}\"")), (Matrix<std::string>{{"a b # ; {x}"}}));

  const auto inf = std::get<Matrix<float>>(ParseValue("Infinity")).at(0).at(0);
  EXPECT_TRUE(std::isinf(inf) && inf > 0);
  EXPECT_TRUE(std::isinf(std::get<Matrix<float>>(ParseValue("-inf")).at(0).at(0)));
  EXPECT_TRUE(std::isnan(std::get<Matrix<float>>(ParseValue("NaN")).at(0).at(0)));
}

TEST(ParameterGrammar, RowsAndBracesMakeMatrices) {
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("1, 2, 3")), (Matrix<int32_t>{{1}, {2}, {3}}));
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("{1, 2, 3}")), (Matrix<int32_t>{{1, 2, 3}}));
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("{1,2},{3,4}")), (Matrix<int32_t>{{1, 2}, {3, 4}}));
  // Unequal rows are fine here; turning them into a parameter set refuses them.
  EXPECT_EQ(std::get<Matrix<int32_t>>(ParseValue("{1, 2}, {3}")), (Matrix<int32_t>{{1, 2}, {3}}));
  EXPECT_EQ(std::get<Matrix<float>>(ParseValue("{ 1.5 , 2.5 } , 3.5")), (Matrix<float>{{1.5f, 2.5f}, {3.5f}}));
  EXPECT_EQ(std::get<Matrix<double>>(ParseValue("{1.0d,2.0d}")), (Matrix<double>{{1.0, 2.0}}));
  EXPECT_EQ(std::get<Matrix<uint32_t>>(ParseValue("{0x1, 0x2}")), (Matrix<uint32_t>{{1u, 2u}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("{\"a b\", c }")), (Matrix<std::string>{{"a b", "c"}}));
}

TEST(ParameterGrammar, BracesBelongToBareStrings) {
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("{a , b }")), (Matrix<std::string>{{"a", "b"}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("{a, b}")), (Matrix<std::string>{{"{a"}, {"b}"}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("{}")), (Matrix<std::string>{{"{}"}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(ParseValue("{ x }")), (Matrix<std::string>{{"x"}}));
}

TEST(ParameterGrammar, BlanksAndCommentsBetweenTokens) {
  const std::string text =
      "# leading comment\n"
      "  \t\r\n"
      "[Sec.1]   # after the header\n"
      "key_1 # before '='\n"
      "  =  # after '='\n"
      " { 1 , # between elements\n"
      "   2 } ;# after ';'\n"
      "2nd.key=\"# not a comment\";\n"
      "multi = \"line one\nline two\";\n";
  auto sections = ParseParameterSections(text);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].name, "Sec.1");
  ASSERT_EQ(sections[0].pairs.size(), 3u);
  EXPECT_EQ(sections[0].pairs[0].first, "key_1");
  EXPECT_EQ(std::get<Matrix<int32_t>>(sections[0].pairs[0].second), (Matrix<int32_t>{{1, 2}}));
  EXPECT_EQ(sections[0].pairs[1].first, "2nd.key");
  EXPECT_EQ(std::get<Matrix<std::string>>(sections[0].pairs[1].second), (Matrix<std::string>{{"# not a comment"}}));
  EXPECT_EQ(std::get<Matrix<std::string>>(sections[0].pairs[2].second), (Matrix<std::string>{{"line one\nline two"}}));
}

TEST(ParameterGrammar, SectionsAndKeysKeptInTextOrderWithDuplicates) {
  auto sections = ParseParameterSections("[B] y = 1; y = 2;\n[A]\n[B] z = 3;");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "B");
  ASSERT_EQ(sections[0].pairs.size(), 2u);
  EXPECT_EQ(sections[0].pairs[0].first, "y");
  EXPECT_EQ(sections[0].pairs[1].first, "y");
  EXPECT_EQ(std::get<Matrix<int32_t>>(sections[0].pairs[1].second), (Matrix<int32_t>{{2}}));
  EXPECT_EQ(sections[1].name, "A");
  EXPECT_TRUE(sections[1].pairs.empty());  // a header alone is a section without pairs
  EXPECT_EQ(sections[2].name, "B");
  EXPECT_EQ(sections[2].pairs.at(0).first, "z");
}

// --- failures --------------------------------------------------------------------------------

TEST(ParameterGrammar, TextWithoutASectionSaysSo) {
  constexpr const char* kNoSection =
      " holds no section: it is empty or only blanks and comments, where a [section] header and its \"key = "
      "value;\" pairs are expected";
  for (const char* text : {"", "   \n\t\r\n", "# only a comment", "# one\n\n  # two\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(text), std::string("parameter text") + kNoSection);
  }
  struct Case {
    std::string text;
    std::string error;
  };
  // Anything else first is a syntax error where it stands: no header can begin there.
  const std::vector<Case> cases = {
      {"x = 1;", "syntax error in line 1:1: expected a [section] header\nx = 1;\n^- here"},
      {"[ A]\nx = 1;", "syntax error in line 1:1: expected a [section] header\n[ A]\n^- here"},
      {"[A ]", "syntax error in line 1:1: expected a [section] header\n[A ]\n^- here"},
      {"[]", "syntax error in line 1:1: expected a [section] header\n[]\n^- here"},
      {"[A", "syntax error in line 1:1: expected a [section] header\n[A\n^- here"},
      {"# a comment\n\t A]", "syntax error in line 2:6: expected a [section] header\n\t A]\n     ^- here"},
      {"x = 99999999999;", "syntax error in line 1:1: expected a [section] header\nx = 99999999999;\n^- here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(c.text), c.error);
  }
}

TEST(ParameterGrammar, RefusalsNameTheSourceGiven) {
  const auto errorOf = [](std::string_view text) {
    try {
      ParseParameterSections(text, "parameter file /p/x.par");
    } catch (const FlowConfigurationError& e) {
      return std::string(e.what());
    }
    return std::string("(parsed)");
  };
  EXPECT_EQ(errorOf(" # nothing\n"),
            "parameter file /p/x.par holds no section: it is empty or only blanks and comments, where a [section] "
            "header and its \"key = value;\" pairs are expected");
  EXPECT_EQ(errorOf("[A]\nx = ;"), "parameter file /p/x.par: syntax error in line 2:1\nx = ;\n^- here");
  EXPECT_EQ(errorOf("x = 1;"),
            "parameter file /p/x.par: syntax error in line 1:1: expected a [section] header\nx = 1;\n^- here");
  EXPECT_EQ(errorOf("[A]\nx = 4294967296;"),
            "parameter file /p/x.par: syntax error in line 2:5: 4294967296 is out of range: a decimal integer is an "
            "Int32 (-2147483648 to 2147483647), and beyond UInt32 (0xFFFFFFFF) too\nx = 4294967296;\n    ^- here");
}

TEST(ParameterGrammar, MalformedValuesStopAtTheirPairsKey) {
  // Each value fails, so the parse stops at the start of its pair: line 2, column 1.
  std::vector<std::string> values = {
      "1.5D", "0X1F",  "info",  "nano",           "1, 2.5", "true1",  "{true, 1}",
      "1 2",  "{1, 2", "1.5dd", "${scope.width}", "truex",  "\"open",
  };
  // An integer beyond its form is named only when nothing before it fails the value: an element of
  // another form, a missing comma, a letter after it.
  for (const char* value : {"0x1, 3000000000", "1, 0x100000000", "1 3000000000", "3000000000x", "1, 2.5, 3000000000",
                            "abc, 3000000000", "{1, 2} 3000000000", "-0x100000000", "0X100000000"}) {
    values.emplace_back(value);
  }
  // So is a real beyond its type: after a real of the other type or an integer, with a letter after it.
  for (const char* value : {"1.5, 1e39d", "1.5d, 1e39", "1e39d, 1e39", "1, 1e39", "0x1, 1e39", "1e39x", "1e39dd",
                            "abc, 1e39", "{1.5, 2.5} 1e39", "1.8e308D", "nano, 1e39"}) {
    values.emplace_back(value);
  }
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const std::string line = "x = " + value + ";";
    EXPECT_EQ(ErrorOf("[S]\n" + line + "\n"), "syntax error in line 2:1\n" + line + "\n^- here");
  }
  // Quoted, the same words are strings.
  for (const char* quoted : {"\"info\"", "\"nano\"", "\"${scope.width}\"", "\"true1\""}) {
    EXPECT_EQ(ParseValue(quoted).index(), 2u) << quoted;
  }
}

TEST(ParameterGrammar, IntegersBeyondTheirFormAreNamedAtTheirPlace) {
  const std::string int32 = " is out of range: a decimal integer is an Int32 (-2147483648 to 2147483647)";
  const std::string beyond = ", and beyond UInt32 (0xFFFFFFFF) too";
  const std::string uint32 = " is beyond UInt32 (a hex integer is at most 0xFFFFFFFF)";
  const std::string long1001 = "1" + std::string(1000, '0');
  // The text after "[S]\n"; the number stands on its last line, which the message shows.
  struct Case {
    std::string pairs;
    int line;
    int column;
    std::string reason;
  };
  const auto hex = [](const std::string& digits) { return "; write it as 0x" + digits + " for a UInt32 key"; };
  const std::vector<Case> cases = {
      {"x = 2147483648;", 2, 5, "2147483648" + int32 + hex("80000000")},
      {"ApproxBufferSize = 3000000000;", 2, 20, "3000000000" + int32 + hex("B2D05E00")},
      {"x = +4294967295;", 2, 5, "+4294967295" + int32 + hex("FFFFFFFF")},
      {"x = 0004294967295;", 2, 5, "0004294967295" + int32 + hex("FFFFFFFF")},
      {"x = 4294967296;", 2, 5, "4294967296" + int32 + beyond},
      {"x = -2147483649;", 2, 5, "-2147483649" + int32},
      {"x = -3000000000;", 2, 5, "-3000000000" + int32},
      {"x = 0x100000000;", 2, 5, "0x100000000" + uint32},
      {"x = 0xfffffffff;", 2, 5, "0xfffffffff" + uint32},
      // In a row or a later row, after elements of its form that fit, and with no ';' after it.
      {"x = {1, -2, 3000000000};", 2, 13, "3000000000" + int32 + hex("B2D05E00")},
      {"x = {1, 2}, { 3 ,2147483648}", 2, 18, "2147483648" + int32 + hex("80000000")},
      {"x = 0x1, 0xFFFFFFFF, 0x100000000;", 2, 22, "0x100000000" + uint32},
      // The line and column are the number's, past comments, line breaks and tab stops.
      {"y = 1;\nx = 1, # first\n\t2147483648;", 4, 5, "2147483648" + int32 + hex("80000000")},
      // A long number is cut in the reason; its line shows it whole.
      {"x = " + long1001 + ";", 2, 5, long1001.substr(0, 24) + "... (1001 characters)" + int32 + beyond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs.substr(0, 60));
    const std::string shown = c.pairs.substr(c.pairs.rfind('\n') + 1);
    EXPECT_EQ(ErrorOf("[S]\n" + c.pairs), "syntax error in line " + std::to_string(c.line) + ":" +
                                              std::to_string(c.column) + ": " + c.reason + "\n" + shown + "\n" +
                                              std::string(c.column - 1, ' ') + "^- here");
  }

  // The limits of both forms still parse.
  auto sections = ParseParameterSections("[S]\nmin_max = {2147483647, -2147483648};\nall = 0xFFFFFFFF;\n");
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].pairs.size(), 2u);
  EXPECT_EQ(std::get<Matrix<int32_t>>(sections[0].pairs[0].second), (Matrix<int32_t>{{INT32_MAX, INT32_MIN}}));
  EXPECT_EQ(std::get<Matrix<uint32_t>>(sections[0].pairs[1].second), (Matrix<uint32_t>{{UINT32_MAX}}));
}

TEST(ParameterGrammar, RealsBeyondTheirTypeAreNamedAtTheirPlace) {
  const std::string float32 = " is out of range: a real is a Float (-3.4028235e38 to 3.4028235e38)";
  const std::string float64 =
      " is out of range: a real ending in d is a Double (-1.7976931348623157e308 to 1.7976931348623157e308)";
  const std::string beyond = ", and beyond Double (-1.7976931348623157e308 to 1.7976931348623157e308) too";
  const auto asDouble = [](const std::string& number) { return "; write it as " + number + "d for a Double key"; };
  const std::string e40 = "1" + std::string(40, '0') + ".0";  // 43 characters, fits a Double
  const std::string e400 = "1" + std::string(400, '0') + ".0";
  struct Case {
    std::string pairs;  // after "[S]\n"
    int line;
    int column;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Gain = 1e39;", 2, 8, "1e39" + float32 + asDouble("1e39")},
      {"Gain = 1e308;", 2, 8, "1e308" + float32 + asDouble("1e308")},
      {"Gain = -3.5e38;", 2, 8, "-3.5e38" + float32 + asDouble("-3.5e38")},
      {"Gain = 1.8e308d;", 2, 8, "1.8e308d" + float64},
      {"Gain = -1.8e308d;", 2, 8, "-1.8e308d" + float64},
      // Rounded to a Float, the first text past the largest one's rounding range.
      {"x = 3.40282357e38;", 2, 5, "3.40282357e38" + float32 + asDouble("3.40282357e38")},
      {"x = +1E+39;", 2, 5, "+1E+39" + float32 + asDouble("+1E+39")},
      {"x = .5e39;", 2, 5, ".5e39" + float32 + asDouble(".5e39")},
      {"x = 1.e39;", 2, 5, "1.e39" + float32 + asDouble("1.e39")},
      {"x = 1e400;", 2, 5, "1e400" + float32 + beyond},
      {"x = 1e99999999999999999999;", 2, 5, "1e99999999999999999999" + float32 + beyond},
      // In a row or a later row, after elements of its type that fit (infinities and NaNs among
      // them), and with no ';' after it.
      {"x = {1.5, -2.5, 1e39};", 2, 17, "1e39" + float32 + asDouble("1e39")},
      {"x = 1.5d, {2.5d , 1e309d}", 2, 19, "1e309d" + float64},
      {"x = {inf, -Infinity, nan(7), 1e-50, 4e38}", 2, 37, "4e38" + float32 + asDouble("4e38")},
      // The line and column are the number's, past comments, line breaks and tab stops.
      {"y = 1.5;\nx = 1.5, # first\n\t1e39;", 4, 5, "1e39" + float32 + asDouble("1e39")},
      {"x =\n-3.5e38;", 3, 1, "-3.5e38" + float32 + asDouble("-3.5e38")},
      // A long number is cut in the reason, and the advice then names the d alone.
      {"x = " + e40 + ";", 2, 5,
       e40.substr(0, 24) + "... (43 characters)" + float32 + "; write it with a d after it for a Double key"},
      {"x = " + e400 + ";", 2, 5, e400.substr(0, 24) + "... (403 characters)" + float32 + beyond},
      {"x = " + e400 + "d;", 2, 5, e400.substr(0, 24) + "... (404 characters)" + float64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs.substr(0, 60));
    const std::string text = "[S]\n" + c.pairs;
    const std::string shown = c.pairs.substr(c.pairs.rfind('\n') + 1);
    const std::string expected = "syntax error in line " + std::to_string(c.line) + ":" + std::to_string(c.column) +
                                 ": " + c.reason + "\n" + shown + "\n" + std::string(c.column - 1, ' ') + "^- here";
    EXPECT_EQ(ErrorOf(text), expected);
    // The rules alone say the same (the direct read leaves such a text to them).
    EXPECT_EQ(Quillon::Corvane::Fuzz::ParameterOutcome(ParseParameterSectionsByRules, text), "refused: " + expected);
  }
}

TEST(ParameterGrammar, RealsAtTheEdgesOfTheirTypeRead) {
  // The compiler's reading of each literal is the reference.
  const auto floatOf = [](const std::string& value) { return std::get<Matrix<float>>(ParseValue(value)).at(0).at(0); };
  const auto doubleOf = [](const std::string& value) {
    return std::get<Matrix<double>>(ParseValue(value)).at(0).at(0);
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(floatOf("3.4028235e38"), kMax);
  EXPECT_EQ(floatOf("-3.4028235e38"), -kMax);
  EXPECT_EQ(floatOf("3.4028235677973362e38"), kMax);  // below the rounding boundary to infinity
  EXPECT_EQ(floatOf("1e-40"), 1e-40f);                // subnormal
  EXPECT_EQ(floatOf("1.4e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(doubleOf("1.7976931348623157e308d"), std::numeric_limits<double>::max());
  EXPECT_EQ(doubleOf("1e39d"), 1e39);
  EXPECT_EQ(doubleOf("4.9e-324d"), std::numeric_limits<double>::denorm_min());
  // Too small for its type: a zero of its sign, as the nearest value of the type.
  for (const auto& [value, negative] : {std::pair{"1e-50", false}, std::pair{"-1e-50", true}, std::pair{"7e-46", false},
                                        std::pair{"0.0e-999", false}}) {
    SCOPED_TRACE(value);
    const float read = floatOf(value);
    EXPECT_EQ(read, 0.0f);
    EXPECT_EQ(std::signbit(read), negative);
  }
  EXPECT_EQ(doubleOf("-1e-400d"), 0.0);
  EXPECT_TRUE(std::signbit(doubleOf("-1e-400d")));
}

// A failed value of many elements is searched to its end in one pass (a search that went back over
// the elements read before each one would take minutes here).
TEST(ParameterGrammar, AnIntegerOutOfRangeIsFoundAfterManyElements) {
  constexpr size_t kElements = 200000;
  for (const std::string& element : {std::string("7"), std::string("# c\n1"), std::string("{1}")}) {
    std::string value;
    for (size_t i = 0; i < kElements; ++i) value += element + ", ";
    const std::string text = "[S]\nx = " + value + "3000000000;";
    const std::string error = ErrorOf(text);
    EXPECT_NE(error.find(": 3000000000 is out of range"), std::string::npos) << error.substr(0, 200);
  }
}

TEST(ParameterGrammar, ErrorReportsLineColumnTextAndCaret) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A missing ';' after the last value points at that pair's key.
      {"[A]\nx = 1;\n    y = 2", "syntax error in line 3:5\n    y = 2\n    ^- here"},
      // Tabs move to the next stop of 4 (1, 5, 9, ...).
      {"[A]\n\ty = 1.5D;", "syntax error in line 2:5\n\ty = 1.5D;\n    ^- here"},
      {"[A]\nx = 1; \ty = 1.5D;", "syntax error in line 2:9\nx = 1; \ty = 1.5D;\n        ^- here"},
      {"[A]\n  \t\tz = ?;", "syntax error in line 2:9\n  \t\tz = ?;\n        ^- here"},
      // A blank after '[' in a later header is reported at the '['.
      {"[A]\nx = 1;\n[ B]\ny = 2;", "syntax error in line 3:1\n[ B]\n^- here"},
      // CR LF, lone CR and LF all end a line; the line text stops before them.
      {"[A]\r\nx = 1;\r\ny = ?;\r\nz = 1;", "syntax error in line 3:1\ny = ?;\n^- here"},
      {"[A]\rx = 1;\ry = ?;\rz = 1;", "syntax error in line 3:1\ny = ?;\n^- here"},
      {"[A] x = 1; y = ?;", "syntax error in line 1:12\n[A] x = 1; y = ?;\n           ^- here"},
      // Text after the last section that is no pair: stops there.
      {"[A]\nx = 1;\n=", "syntax error in line 3:1\n=\n^- here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(c.text), c.message);
  }
}

// The caret stands under the column the message names, counted with tab stops every 4 columns.
TEST(ParameterGrammar, CaretStandsUnderTheColumnNamed) {
  struct Case {
    std::string text;
    int line;
    int column;
  };
  const std::vector<Case> cases = {
      {"x = 1;", 1, 1},
      {" x = 1;", 1, 2},
      {"\tx = 1;", 1, 5},
      {"[A]\n=", 2, 1},
      {"[A]\n y = ?;", 2, 2},
      {"[A]\n   y = ?;", 2, 4},
      {"[A] x = 1; y = ?;", 1, 12},
      {"[A]\n\ty = ?;", 2, 5},
      {"[A]\n \ty = ?;", 2, 5},
      {"[A]\n   \ty = ?;", 2, 5},
      {"[A]\n    \ty = ?;", 2, 9},
      {"[A]\n \t y = ?;", 2, 6},
      {"[A]\nx = 1;\ty = ?;", 2, 9},
      {"[A]\nx =\n2147483648;", 3, 1},
      {"[A]\nx =\n -2147483649;", 3, 2},
      {"[A]\nx =\t0x100000000;", 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = ErrorOf(c.text);
    const std::string place = "line " + std::to_string(c.line) + ":" + std::to_string(c.column);
    EXPECT_TRUE(error.find(place + ":") != std::string::npos || error.find(place + "\n") != std::string::npos) << error;
    const std::string caretLine = error.substr(error.rfind('\n') + 1);
    EXPECT_EQ(caretLine, std::string(c.column - 1, ' ') + "^- here");
  }
}

TEST(ParameterGrammar, ErrorsCarryNoSourceLocation) {
  // Thrown as the plain exception type, not wrapped with a throw location.
  try {
    ParseParameterSections("[A]\nx = ?;");
    FAIL() << "parsed";
  } catch (const FlowConfigurationError& e) {
    EXPECT_EQ(dynamic_cast<const boost::exception*>(&e), nullptr);
  }
}

TEST(ParameterGrammar, LongRunsOfCommentLinesDoNotExhaustTheStack) {
  std::string text = "[A]\n";
  for (int i = 0; i < 50000; ++i) text += "# comment line\n";
  text += "x = 1; # trailing\n# and more\n";
  auto sections = ParseParameterSections(text);
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].pairs.size(), 1u);
  EXPECT_EQ(ErrorOf(text + "y = ?;"), "syntax error in line 50004:1\ny = ?;\n^- here");
}

// The rules are made once and shared: parses on several threads at once read what each alone reads.
TEST(ParameterGrammar, ParsesOnSeveralThreadsAtOnceAsOnOne) {
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    std::string text;
    for (int s = 0; s < 50; ++s) {
      text += "[S" + std::to_string(i) + "_" + std::to_string(s) +
              "]\n# a comment\nA = {1, 2}, {3, 4};\nB = " + std::to_string(s) + ".5d;\nC = \"text " +
              std::to_string(i) + "\";\nD = 0x" + std::to_string(s) + ";\nE = true;\n";
    }
    texts.push_back(text);
  }
  texts.push_back("[S]\nx = 1;\n y = ;\n");  // a syntax error, with its line and column
  std::vector<std::string> expected;
  const auto describe = [](const std::string& text) {
    std::string out;
    try {
      for (const section& s : ParseParameterSections(text)) {
        out += s.name + ":";
        for (const auto& [key, value] : s.pairs) out += key + "/" + std::to_string(value.index()) + ",";
      }
    } catch (const FlowConfigurationError& e) {
      out = e.what();
    }
    return out;
  };
  for (const std::string& text : texts) expected.push_back(describe(text));
  std::vector<std::vector<std::string>> got(texts.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 20; ++repeat) got[t].push_back(describe(texts[t]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < texts.size(); ++t) {
    for (const std::string& one : got[t]) EXPECT_EQ(one, expected[t]);
  }
  EXPECT_NE(expected.back().find("syntax error in line 3"), std::string::npos) << expected.back();
}

// --- texts read without the rules ----------------------------------------------------------------

namespace {

// Both reads of one text, as a failure shows them.
std::string Outcome(std::vector<section> (*parse)(std::string_view, std::string_view), const std::string& text) {
  return Quillon::Corvane::Fuzz::ParameterOutcome(parse, text, "parameter file /p/x.par");
}

}  // namespace

// Most texts are read without the grammar's rules (a flow may list a file per node): every text,
// plain or not, reads as the rules alone read it, to the bits of each value and the words of each
// refusal. Values of every form and their near misses, alone and in texts made at random of them.
TEST(ParameterGrammar, TextsReadWithoutTheRulesReadAsTheRulesReadThem) {
  // Between '|'.
  const std::string joined =
      "true|True|false|False|TRUE|true1|truex|True |false#c\n|trueish|Falsey|0|-0|+0|7|-7|+7|007|-007|2147483647|"
      "2147483648|-2147483648|-2147483649|99999999999999999999|4294967295|5d|5e|5e3|5E+3|5e-3|-5e3d|5x|5 6|5,6|1.5|"
      "-1.5|+1.5|1.|-1.|.5|-.5|+.5|.|-.|+|-|1.5d|1.5dd|1.5D|1.5e|1.5e+|1.5e-2|1.5e-2d|1e39|1e39d|1e-50|1e-50d|"
      "1e-400d|1e999d|3.4028235e38|3.40282357e38|-3.5e38|1e308|1.8e308d|1.7976931348623157e308d|1e-40|7e-46|"
      "{1.5, 1e39}|1.5d, 1e309d|0.1|0.1d|0000000001.5|0.000000000000000000000000000000000000000000001|1.5f|0.0|"
      "-0.0|-0.0d|0x0|0x1F|0x1f|0xffffffff|0x100000000|0x|0xg|0X1F|-0x1|0x1.5|0x1e5|inf|-inf|+inf|Infinity|INF|nan|"
      "NaN|nan(x1)|info|nano|Inform|in|na|name|abc|a_1|a.b|a-b|Continue|_a|A1_b|\\\\server|$x|${x}|${scope.width}|"
      "a{b|a}|{a}|{1, 2}|1, 2|{}|\"\"|\"info\"|\"a b # ; {x}\"|\"line one\nline two\"|\"open|\"a\"b|\"a\" |'a'|| "
      "|?|d|e5|x1";
  std::vector<std::string> values;
  for (size_t at = 0;;) {
    const size_t bar = joined.find('|', at);
    values.push_back(joined.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  for (const std::string& value : values) {
    for (const std::string& text : {"[S]\nx = " + value + ";\n", "[S]x=" + value + ";", "[S]\nx = " + value}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(Outcome(ParseParameterSections, text), Outcome(ParseParameterSectionsByRules, text));
    }
  }
  // Texts of pieces at random: headers, keys, blanks and comments, values and their ends, right and
  // wrong. A few thousand here; the parameter-text fuzz harness compares the two on every input.
  const std::vector<std::string> blanks = {"", "", " ", "\t", "\n", "\r\n", "\r", "  # a comment\n", "#c", "\v"};
  const std::vector<std::string> headers = {"[A]", "[a.b_1]", "[S]", "[ A]", "[A ]", "[]", "[A", "A]", "[[A]]"};
  const std::vector<std::string> keys = {"x", "k_1", "a.b", "1", "X9", "", "x y", "-x"};
  const std::vector<std::string> equals = {"=", "=", "=", "", "=="};
  const std::vector<std::string> ends = {";", ";", ";", "", ",", ";;"};
  std::mt19937 random(41);
  const auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 4000; ++round) {
    std::string text = pick(blanks);
    const int parts = 1 + static_cast<int>(random() % 8);
    for (int part = 0; part < parts; ++part) {
      if (part == 0 || random() % 4 == 0) {
        text += pick(headers) + pick(blanks);
        if (random() % 8 == 0) continue;
      }
      text += pick(keys) + pick(blanks) + pick(equals) + pick(blanks) + pick(values) + pick(blanks) + pick(ends) +
              pick(blanks);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(Outcome(ParseParameterSections, text), Outcome(ParseParameterSectionsByRules, text));
  }
}

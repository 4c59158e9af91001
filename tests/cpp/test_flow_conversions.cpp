// Attribute texts of flow files to numbers, types and queries.
#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <pugixml.hpp>

#include "flowfile/FlowReaderConversions.hpp"

namespace {

using namespace Quillon::Corvane;

// The match is exact and case-sensitive: a different case, a trailing space, an empty text or a
// prefix such as "C" each give -1 instead of a nearby type.
TEST(FlowReaderConversions, ImplementationTypesMatchExactly) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"CPP", 0},  {"MATLAB", 1}, {"PYTHON", 2}, {"JULIA", 3}, {"Cpp", -1},
      {"cpp", -1}, {"CPP ", -1},  {"", -1},      {"C", -1},
  };
  for (const auto& [text, expected] : cases) {
    // The text goes into the failure message in quotes, so a trailing space or an empty text shows
    // up in the failed case.
    EXPECT_EQ(ParseImplementationType(text), expected) << "'" << text << "'";
  }
}

// Only the three exact spellings map to 0, 1 and 2. Lowercase "main" and the longer "Posts" give
// -1, so neither case folding nor a prefix match is accepted.
TEST(FlowReaderConversions, FlowTypesMatchExactly) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"Main", 0}, {"Pre", 1}, {"Post", 2}, {"main", -1}, {"", -1}, {"Posts", -1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseFlowType(text), expected) << "'" << text << "'";
}

// An unknown sample type gives 0, not -1 as the other parsers give. "float32", "Int32", "bool" and
// "" all land on that same 0.
TEST(FlowReaderConversions, SampleTypesGiveVariantTypeNumbersAndBoolOtherwise) {
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"int32", 2},  {"uint32", 1},  {"float", 3}, {"double", 4}, {"int16", 9},
      {"uint16", 8}, {"float32", 0}, {"Int32", 0}, {"bool", 0},   {"", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseSampleType(text), expected) << "'" << text << "'";
}

// Words are matched case-sensitively, with surrounding spaces allowed, and numbers are tried after
// them. "01" and "1x" still give true, while "2" and "-1" throw.
TEST(FlowReaderConversions, BooleanAttributesReadWordsThenNumbers) {
  const std::vector<std::pair<std::string, bool>> accepted = {
      {"true", true}, {" true", true}, {"true ", true}, {"false", false}, {"1", true},
      {"01", true},   {"0", false},    {" 0", false},   {"1x", true},
  };
  for (const auto& [text, expected] : accepted) EXPECT_EQ(ParseBoolAttribute(text), expected) << "'" << text << "'";
  // Every refused text must throw boost::bad_lexical_cast, so a caller can catch one exception
  // type for all bad boolean texts.
  for (const std::string text : {"TRUE", "yes", "2", "", "-1", "True", "on"}) {
    EXPECT_THROW(ParseBoolAttribute(text), boost::bad_lexical_cast) << "'" << text << "'";
  }
}

// For every implementation except Python, including the unknown one, the type is the name cut at
// its last dot: "a.b.c" gives "a.b" and "trailing." gives "trailing". A Python name is kept whole.
TEST(FlowReaderConversions, NodeTypeIsTheNameUpToItsLastDotExceptForPython) {
  struct Case {
    std::string name;
    int32_t implementation;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"rangeDoppler_256.fast", ImplementationCPP, "rangeDoppler_256"},
      {"a.b.c", ImplementationCPP, "a.b"},
      {"passthrough", ImplementationCPP, "passthrough"},
      {"rangeDoppler.left", ImplementationUnknown, "rangeDoppler"},
      {"pkg.mod.Cls.inst", ImplementationPYTHON, "pkg.mod.Cls.inst"},
      {"a.b", ImplementationJULIA, "a"},
      {"trailing.", ImplementationCPP, "trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeTypeFromName(c.name, c.implementation), c.type) << c.name;
}

TEST(FlowReaderConversions, AugmentQueryFollowsTheNamespaceDeclaration) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<graph xmlns:aug="urn:quillon:corvane:graph:augment:1.0"/>)", "graph/aug:*"},
      {R"(<graph xmlns="urn:quillon:corvane:graph:augment:1.0"/>)", "/graph/*"},
      {R"(<graph xmlns:aug="urn:other"/>)", ""},
      {R"(<graph/>)", ""},
      // The first attribute with the value decides, whatever its name.
      {R"(<graph type="Pre" x:y:z="urn:quillon:corvane:graph:augment:1.0" xmlns="urn:quillon:corvane:graph:augment:1.0"/>)",
       "graph/y:z:*"},
  };
  for (const auto& [xml, expected] : cases) {
    pugi::xml_document document;
    // Parsing must succeed before the query is checked, so a malformed literal fails here instead
    // of passing for an empty query.
    ASSERT_TRUE(document.load_string(xml.c_str()));
    EXPECT_EQ(AugmentElementsPath(document.child("graph"), AugmentNamespace), expected) << xml;
  }
}

// The record keeps name, section and description as given. It stores "double" as 4, the number
// ParseSampleType gives for it, and starts with an all-zero integer range whatever its type.
TEST(FlowReaderConversions, NewPublicParameterRecordHoldsAnEmptyIntegerRange) {
  const PublicParameterRecord record("gain", "frontEnd", "double", "the gain");
  EXPECT_EQ(record.name, "gain");
  EXPECT_EQ(record.section, "frontEnd");
  EXPECT_EQ(record.type, 4);
  EXPECT_EQ(record.description, "the gain");
  const auto* range = std::get_if<PublicParameterIntRange>(&record.info);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->min, 0);
  EXPECT_EQ(range->max, 0);
  EXPECT_EQ(range->stride, 0);
}

}  // namespace

// The text form of the node key tables (Core/NodeKeyTable.hpp): what each line gives, how keys and
// section names with <word> placeholders match, and the lines that are refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Core/NodeKeyTable.hpp"

using namespace Quillon::Corvane;
using Selector = SectionKeys::Selector;

TEST(NodeKeyTable, ReadsEveryKindOfLineAndAddsUpLinesThatComeAgain) {
  // Lines are read one at a time, so the "\r\n" ending, the blank line and the comment line are
  // all taken here; each `type` line starts a new table and closes the one before.
  const auto tables = ParseNodeKeyTables(
      "# a comment\n"
      "type tracker\n"
      "frames parents\n"
      "any: FFTSize __semantic_rd\n"
      "fixed Tracker: MaxTracksVec EnableTracking\n"
      "fixed TrellisRadar: TrProb_<state>\n"
      "fixed Tracker: MaxTracksVec SendTrackerStats\n"
      "\n"
      "type serviceSourceSim\r\n"
      "frames own\n"
      "listed ClutterEstimation: coeffs\n"
      "semantic Target: *\n"
      "holding deviceID: *\n"
      "type pythonNodeHost\n"
      "frames unknown\n"
      "any: *\n");
  // Three tables follow from three `type` lines; the sections of a table come in the order their
  // selector and name first appear.
  ASSERT_EQ(tables.size(), 3u);
  const NodeKeyTable& tracker = tables[0];
  EXPECT_EQ(tracker.type, "tracker");
  EXPECT_EQ(tracker.frames, NodeFrames::Parents);
  // Only three sections: the second `fixed Tracker:` line adds to the section already opened, not
  // to a new one.
  ASSERT_EQ(tracker.sections.size(), 3u);
  EXPECT_EQ(tracker.sections[0].selector, Selector::Any);
  EXPECT_EQ(tracker.sections[0].keys, (std::vector<std::string>{"FFTSize", "__semantic_rd"}));
  EXPECT_EQ(tracker.sections[1].selector, Selector::Fixed);
  EXPECT_EQ(tracker.sections[1].name, "Tracker");
  // The keys come back sorted with each held once: MaxTracksVec given twice is kept once, and
  // EnableTracking moves ahead of it.
  EXPECT_EQ(tracker.sections[1].keys, (std::vector<std::string>{"EnableTracking", "MaxTracksVec", "SendTrackerStats"}));
  // A key holding a <word> placeholder goes to patterns, not keys.
  EXPECT_EQ(tracker.sections[2].patterns, (std::vector<std::string>{"TrProb_<state>"}));
  EXPECT_TRUE(tracker.sections[2].Knows("TrProb_UnA_M0"));
  // "TrProb_" fails because the placeholder needs at least one character, and "TrProb_UnA.M0"
  // fails because '.' is not a word character.
  EXPECT_FALSE(tracker.sections[2].Knows("TrProb_"));
  EXPECT_FALSE(tracker.sections[2].Knows("TrProb_UnA.M0"));
  // A key one letter short of a listed one is not known; there is no loose matching.
  EXPECT_FALSE(tracker.sections[1].Knows("MaxTrackVec"));

  EXPECT_EQ(tables[1].frames, NodeFrames::Own);
  EXPECT_EQ(tables[1].sections[0].selector, Selector::Listed);
  EXPECT_EQ(tables[1].sections[1].selector, Selector::Semantic);
  // A "*" in place of keys sets anyKey, and then Knows takes every name.
  EXPECT_TRUE(tables[1].sections[1].anyKey);
  EXPECT_TRUE(tables[1].sections[1].Knows("anything"));
  EXPECT_EQ(tables[1].sections[2].selector, Selector::Holding);
  EXPECT_EQ(tables[1].sections[2].name, "deviceID");
  EXPECT_EQ(tables[2].frames, NodeFrames::Unknown);

  EXPECT_EQ(ParseNodeKeyTables("type zmqSink\nframes sets\n").front().frames, NodeFrames::Sets);
  // A table that does not say whether its type is a source leaves it open: no load is refused for it.
  EXPECT_EQ(ParseNodeKeyTables("type pluginNode\nany: Rate\n").front().frames, NodeFrames::Unknown);
}

// `first:` and `any:` give sections with no name, while `tagged` takes the key after it as the
// section's name.
TEST(NodeKeyTable, ReadsTheTickTypesTheFirstSectionKeysAndTheTaggedKeys) {
  const auto tables = ParseNodeKeyTables(
      "type wait\n"
      "frames tick\n"
      "first: Mode WaitMS\n"
      "type rangeDoppler\n"
      "frames parents\n"
      "any: FFTwinType\n"
      "tagged __semantic_rd: FFTSize __semantic_rd\n");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].frames, NodeFrames::Tick);
  ASSERT_EQ(tables[0].sections.size(), 1u);
  EXPECT_EQ(tables[0].sections[0].selector, Selector::First);
  EXPECT_EQ(tables[0].sections[0].keys, (std::vector<std::string>{"Mode", "WaitMS"}));
  ASSERT_EQ(tables[1].sections.size(), 2u);
  EXPECT_EQ(tables[1].sections[1].selector, Selector::Tagged);
  EXPECT_EQ(tables[1].sections[1].name, "__semantic_rd");
  EXPECT_TRUE(tables[1].sections[1].Knows("FFTSize"));
}

TEST(NodeKeyTable, PlaceholdersStandForOneOrMoreWordCharacters) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"GenAppFilter<n>", "GenAppFilter10", true},
      {"GenAppFilter<n>", "GenAppFilter", false},
      {"GenAppFilter<n>", "GenAppFilter1.x", false},
      {"<a>_<b>", "x_y_z", true},
      {"<a>_<b>", "_y", false},
      {"A.<x>.B", "A.fast.B", true},
      {"Plain", "Plain", true},
      {"Plain", "Plainer", false},
      {"<not a placeholder", "<not a placeholder", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesKeyPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  SectionKeys section;
  section.name = "GenAppFilter<n>";
  // Section names use the same placeholder matching as keys, and the comparison is case-sensitive.
  EXPECT_TRUE(section.NameMatches("GenAppFilter3"));
  section.name = "Tracker";
  EXPECT_FALSE(section.NameMatches("tracker"));
}

TEST(NodeKeyTable, RefusesLinesThatAreNotOfTheFormNamingTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"any: Key\n", "key table line 1: expected `type <name>` before `any:`"},
      {"type a b\n", "key table line 1: expected `type <name>`"},
      {"type a\nframes sometimes\n",
       "key table line 2: frames 'sometimes', expected own, tick, parents, sets or unknown"},
      {"type a\nany Key\n", "key table line 2: expected `<selector> [<name>]: <key>...`, found no ':'"},
      {"type a\nfixed: Key\n",
       "key table line 2: expected `any:`, `first:`, `listed <section>:`, `semantic <name>:`, `tagged <key>:`, "
       "`fixed <section>:` or `holding <key>:`"},
      {"type a\nfirst Path: Key\n",
       "key table line 2: expected `any:`, `first:`, `listed <section>:`, `semantic <name>:`, `tagged <key>:`, "
       "`fixed <section>:` or `holding <key>:`"},
      {"type a\nfixed [Bad]: Key\n", "key table line 2: '[Bad]' is no section name"},
      {"type a\nany: Key=1\n", "key table line 2: 'Key=1' is no key"},
  };
  for (const auto& [text, expected] : cases) {
    // Only std::invalid_argument is caught, so any other exception type fails the test as well.
    try {
      ParseNodeKeyTables(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), expected) << text;
    }
  }
}

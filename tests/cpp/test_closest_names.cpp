#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Common/ClosestNames.hpp"

using namespace Quillon;

namespace {

using Names = std::vector<std::string>;

// "wait.w0" .. "wait.w<count-1>": names alike but for their numbers, as in a big flow.
Names Numbered(const std::string& stem, int count) {
  Names names;
  for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

}  // namespace

TEST(ClosestNameIndex, AnswersAsTheWholeMeasureUpToItsMeasuredCount) {
  const Names known = {"MaxFrameCount", "maxframecount", "FPS",         "DataLength", "DataType",
                       "wait.w",        "Wait_w",        "generator.g", "Generator",  "MaxFrameCount"};
  const ClosestNameIndex index(known);
  EXPECT_EQ(index.size(), known.size() - 1);  // the repeated name once
  for (const std::string name : {"MaxFrameCont", "maxFrameCount", "fps", "DataLenght", "DataTyp", "wiat.w",
                                 "generatr.g", "settings", "", "Kalmanfilter", "wait_w"}) {
    EXPECT_EQ(index.Closest(name), ClosestNames(name, known)) << name;
    EXPECT_EQ(index.ClosestText(name), ClosestNamesText(name, known)) << name;
  }
}

TEST(ClosestNameIndex, FindsTheNearestAmongManyAlikeNames) {
  // (asked, the nearest expected first): a letter more, one changed, two swapped, a case changed.
  const Names known = Numbered("wait.w", 10000);
  const ClosestNameIndex index(known);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wait.w1234x", "wait.w1234"}, {"wait.x567", "wait.w567"},    {"wiat.w4711", "wait.w4711"},
      {"WAIT.W9999", "wait.w9999"},  {"wait.w10000", "wait.w1000"}, {"ait.w42", "wait.w42"},
  };
  for (const auto& [asked, nearest] : cases) {
    const Names closest = index.Closest(asked);
    ASSERT_FALSE(closest.empty()) << asked;
    EXPECT_EQ(closest.front(), nearest) << asked;
    EXPECT_LE(closest.size(), 3u);
    // Whatever the index found is close by the whole measure's rule, nearest first.
    for (size_t i = 0; i < closest.size(); ++i) {
      EXPECT_EQ(ClosestNames(asked, {closest[i]}), Names{closest[i]}) << asked << " " << closest[i];
      if (i > 0) EXPECT_LE(NameDistance(asked, closest[i - 1]), NameDistance(asked, closest[i])) << asked;
    }
  }
  // A name far from all of them has none.
  EXPECT_TRUE(index.Closest("other_flow_rd_17").empty());
  EXPECT_EQ(index.ClosestText("other_flow_rd_17"), "");
}

TEST(ClosestNameIndex, TiesKeepTheGivenOrderAndNamesAddedLaterCount) {
  Names known = Numbered("sink.s", 200);
  known.insert(known.begin() + 50, "source.b");
  known.push_back("source.a");
  ClosestNameIndex index(known);
  EXPECT_EQ(index.Closest("source.c"), (Names{"source.b", "source.a"}));
  index.Add("source.d");
  index.Add("source.b");  // already there
  EXPECT_EQ(index.Closest("source.c"), (Names{"source.b", "source.a", "source.d"}));
  EXPECT_EQ(index.Closest("source.c", 1), (Names{"source.b"}));
}

TEST(ClosestNameIndex, FindsAsNearAsTheWholeMeasureForAlmostEveryMistakeOfOneOrTwoEdits) {
  // Node and section names of a big flow of many types; each asked name is one of them with one or
  // two letters changed, left out or added.
  const std::vector<std::string> stems = {"fileSource.src", "rangeDoppler_64.rd", "tracker.t", "rd_fast", "wait.w",
                                          "Kalman",         "generator.gen"};
  Names known;
  for (int i = 0; i < 1400; ++i) known.push_back(stems[i % stems.size()] + std::to_string(i / stems.size()));
  const ClosestNameIndex index(known);
  std::mt19937 random(86);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789_.";
  int close = 0;
  int asNear = 0;
  for (int k = 0; k < 250; ++k) {
    std::string asked = known[random() % known.size()];
    for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
      const size_t at = random() % (asked.size() + 1);
      const char letter = letters[random() % letters.size()];
      switch (random() % 3) {
        case 0:
          if (at < asked.size()) asked[at] = letter;
          break;
        case 1:
          if (at < asked.size()) asked.erase(at, 1);
          break;
        default:
          asked.insert(at, 1, letter);
      }
    }
    const Names whole = ClosestNames(asked, known);
    const Names found = index.Closest(asked);
    if (whole.empty()) {
      EXPECT_TRUE(found.empty()) << asked;
      continue;
    }
    ++close;
    if (!found.empty() && NameDistance(asked, found.front()) == NameDistance(asked, whole.front())) ++asNear;
  }
  // A mistake that changes the few letters that tell a name from its neighbours ("Kalmat5m" for
  // "Kalman5") shares no rare run with it: such may be missed, the great majority is not.
  EXPECT_GT(close, 200);
  EXPECT_GE(asNear * 100, close * 98) << asNear << " of " << close;
}

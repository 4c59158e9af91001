#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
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

// Up to `longest` - 1 letters drawn from `letters`; half the time a name alike to `like` instead
// (its tail and a few letters more), when given.
std::string RandomName(std::mt19937& random, const std::string& letters, size_t longest, const std::string& like = {}) {
  std::string name(random() % longest, ' ');
  for (char& c : name) c = letters[random() % letters.size()];
  if (!like.empty() && random() % 2) name = like.substr(random() % like.size()) + name.substr(0, random() % 3);
  return name;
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
      if (i > 0) {
        EXPECT_LE(NameDistance(asked, closest[i - 1]), NameDistance(asked, closest[i])) << asked;
      }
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

namespace {

// The index as it measured before names too far in length were passed over where they are walked,
// and with every distance measured whole: its answers must not change.
class ReferenceIndex {
 public:
  explicit ReferenceIndex(const Names& known) {
    std::unordered_map<std::string, bool> taken;
    for (const std::string& candidate : known) {
      if (taken.emplace(candidate, true).second) names_.push_back(candidate);
    }
    for (uint32_t i = 0; i < names_.size(); ++i) {
      for (const uint32_t run : Runs(names_[i])) byRun_[run].push_back(i);
    }
  }

  Names Closest(const std::string& name, size_t count = 3) const {
    if (names_.size() <= ClosestNameIndex::kMeasured) return ClosestNames(name, names_, count);
    auto limit = [](size_t a, size_t b) { return std::max<size_t>(2, std::max(a, b) / 3); };
    std::vector<const std::vector<uint32_t>*> lists;
    for (const uint32_t run : Runs(name)) {
      if (const auto found = byRun_.find(run); found != byRun_.end()) lists.push_back(&found->second);
    }
    std::sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
    std::map<uint32_t, uint32_t> shared;
    size_t walked = 0;
    for (const auto* list : lists) {
      if (walked > 0 && walked + list->size() > ClosestNameIndex::kWalked) break;
      for (size_t i = 0; i < list->size() && walked < ClosestNameIndex::kWalked; ++i, ++walked) ++shared[(*list)[i]];
    }
    std::vector<std::tuple<int64_t, size_t, uint32_t>> ranked;  // -shared, gap, index
    for (const auto& [index, runs] : shared) {
      const size_t length = names_[index].size();
      const size_t gap = length > name.size() ? length - name.size() : name.size() - length;
      if (gap <= limit(name.size(), length)) ranked.emplace_back(-int64_t{runs}, gap, index);
    }
    std::sort(ranked.begin(), ranked.end());
    if (ranked.size() > ClosestNameIndex::kMeasured) ranked.resize(ClosestNameIndex::kMeasured);
    std::vector<std::pair<size_t, uint32_t>> measured;
    for (const auto& [minusShared, gap, index] : ranked) {
      if (names_[index] == name) continue;
      const size_t distance = NameDistance(name, names_[index]);
      if (distance <= limit(name.size(), names_[index].size())) measured.emplace_back(distance, index);
    }
    std::sort(measured.begin(), measured.end());
    Names closest;
    for (size_t i = 0; i < measured.size() && closest.size() < count; ++i) {
      closest.push_back(names_[measured[i].second]);
    }
    return closest;
  }

 private:
  static std::vector<uint32_t> Runs(const std::string& text) {
    std::vector<uint32_t> found;
    uint32_t window = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      const uint32_t letter = i < text.size() ? std::tolower(static_cast<unsigned char>(text[i])) : 0;
      if (i > 0 || text.empty()) found.push_back(window << 8 | letter);
      window = (window << 8 | letter) & 0xFFFF;
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  Names names_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> byRun_;
};

}  // namespace

// The fold skips the library for bytes no locale folds: every byte must still come out as the
// library folds it, in each locale of those tried that the machine has (one where 'I' folds to a
// dotless i among them, where installed).
TEST(FoldedLetter, FoldsEveryByteAsTheLibraryDoesInEveryLocaleAtHand) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  size_t tried = 0;
  for (const char* locale : {"C", "POSIX", "C.UTF-8", "en_US.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1",
                             "tr_TR.ISO-8859-9", "tr_TR.UTF-8", "el_GR.ISO-8859-7", "ru_RU.KOI8-R"}) {
    if (std::setlocale(LC_CTYPE, locale) == nullptr) continue;
    ++tried;
    for (int letter = 0; letter < 256; ++letter) {
      EXPECT_EQ(FoldedLetter(static_cast<unsigned char>(letter)), std::tolower(letter)) << locale << " " << letter;
    }
  }
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_GE(tried, 2u);
}

TEST(NameDistanceWithin, IsTheDistanceUpToItsLimitAndBeyondItAbove) {
  std::mt19937 random(7);
  for (int k = 0; k < 20000; ++k) {
    // Few letters (names alike) and many (names whose letters differ, which the letters alone
    // may tell apart); mostly short names, some past the lengths measured without allocating.
    const std::string letters = k % 3 == 0 ? "abcdefghijklmnopqrstuvwxyzABC0123456789._" : "aAbBc.1_";
    const size_t longest = k % 10 == 9 ? 150 : 14;
    const std::string a = RandomName(random, letters, longest);
    // One name measured against several in turn, as a mistake is against the names it may have
    // meant: no answer may depend on what was measured before it.
    NameDistanceFrom from(a);
    for (int n = 0; n < 3; ++n) {
      const std::string b = RandomName(random, letters, longest, a);
      const size_t whole = NameDistance(a, b);
      for (const size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{20}}) {
        EXPECT_EQ(NameDistanceWithin(a, b, limit), std::min(whole, limit + 1)) << a << " " << b << " " << limit;
        EXPECT_EQ(from.Within(b, limit), std::min(whole, limit + 1)) << a << " " << b << " " << limit << " after " << n;
      }
    }
  }
}

TEST(ClosestNameIndex, AnswersAsItsRuleMeasuredWhole) {
  // Names of a big flow (many alike but for their numbers, of several lengths) and a shared file's
  // sections; asked: mistakes of one to three edits, names far in length, names of other flows.
  Names known = Numbered("wait.w", 3000);
  for (const std::string& name : Numbered("rangeDoppler_64.rd", 400)) known.push_back(name);
  for (const std::string& name : Numbered("gen.g", 300)) known.push_back(name);
  known.push_back("Kalman");
  known.push_back("wait.w17");  // again
  const ClosestNameIndex index(known);
  const ReferenceIndex reference(known);
  std::mt19937 random(101);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789_.W";
  std::vector<std::string> asked = {"sink.s15", "other_flow_rd_17", "sink.s5", "wait.w", "w", "", "kalmann"};
  for (int k = 0; k < 600; ++k) {
    std::string name = k % 5 == 4 ? "other_flow_rd_" + std::to_string(random() % 5000) : known[random() % known.size()];
    for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
      const size_t at = random() % (name.size() + 1);
      const char letter = letters[random() % letters.size()];
      if (random() % 3 == 0 && at < name.size()) {
        name[at] = letter;
      } else if (random() % 2 == 0 && at < name.size()) {
        name.erase(at, 1);
      } else {
        name.insert(at, 1, letter);
      }
    }
    asked.push_back(name);
  }
  for (const std::string& name : asked) {
    EXPECT_EQ(index.Closest(name), reference.Closest(name)) << name;
    EXPECT_EQ(index.Closest(name, 1), reference.Closest(name, 1)) << name;
  }
  // Names that share every run (letter case aside), more than are walked: of the rarest list only
  // its first kWalked names are, here the longest ones.
  Names alike;
  for (size_t length = 10; length >= 6; --length) {
    for (uint32_t cases = 0; cases < (1u << length); ++cases) {
      std::string name(length, 'a');
      for (size_t i = 0; i < length; ++i) name[i] = (cases >> i) & 1 ? 'A' : 'a';
      alike.push_back(name);
    }
  }
  const ClosestNameIndex alikeIndex(alike);
  const ReferenceIndex alikeReference(alike);
  for (const std::string name : {"aaaaaaaa", "AAAAAAA", "aaaaaaaaa", "aaaaaaaaaaaa", "aaaa"}) {
    EXPECT_EQ(alikeIndex.Closest(name), alikeReference.Closest(name)) << name;
  }
  // The last name walked is the only one close in length.
  const Names lastWalked(alike.begin() + 1, alike.end());
  const ClosestNameIndex lastIndex(lastWalked);
  const ReferenceIndex lastReference(lastWalked);
  for (const std::string name : {"aaaaaa", "AAAAAA"}) {
    EXPECT_EQ(lastIndex.Closest(name), lastReference.Closest(name)) << name;
    EXPECT_EQ(lastIndex.Closest(name), Names{lastWalked[ClosestNameIndex::kWalked - 1]}) << name;
  }
}

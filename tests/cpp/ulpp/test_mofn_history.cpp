// The ring of per-frame flags behind the M-of-N rules, for the two lengths the nodes use.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "Nodes/RadarSupport/PresenceCommon.hpp"

using namespace Quillon::Corvane;

namespace {

// n is how many of the newest entries are counted, flag is the value counted in them, and expected
// is the resulting count.
struct Case {
  const char* what;
  std::vector<uint8_t> pushes;  // in order, oldest first
  bool fillFirst;               // Fill(0) before the pushes
  uint64_t n;
  uint8_t flag;
  uint32_t expected;
};

// A fresh history for each case, so cases never share state.
template <size_t K>
uint32_t CountAfter(const Case& c) {
  MofNHistory<K> history;
  if (c.fillFirst) history.Fill(0);
  for (uint8_t f : c.pushes) history.Push(f);
  return history.CountLast(c.n, c.flag);
}

// Concatenates the pattern the given number of times, for example {1, 1, 0} 13 times gives 39
// flags.
std::vector<uint8_t> Repeat(std::vector<uint8_t> pattern, size_t times) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

}  // namespace

// These cases pin the rules. n of 0, or n above the number of entries held, counts 0 rather than a
// partial count. Fill(0) counts as K held zeros, so n up to K is allowed after it.
TEST(MofNHistory, CountsTheLastEntriesForBothLengths) {
  // Pattern 1,1,0 repeated: after 3k pushes the newest are ..., 1, 1, 0.
  const std::vector<Case> cases16{
      {"empty, n 0", {}, false, 0, 0, 0},
      {"empty, n 1", {}, false, 1, 0, 0},
      {"n above count", {1, 1, 1}, false, 4, 1, 0},
      {"n equal to count", {1, 0, 1}, false, 3, 1, 2},
      {"n 0 after pushes", {1, 1}, false, 0, 1, 0},
      {"last one", {0, 0, 1}, false, 1, 1, 1},
      {"fill counts as zeros", {1, 1, 1}, true, 5, 0, 2},
      {"fill alone is K zeros", {}, true, 16, 0, 16},
      {"fill, n above K", {}, true, 17, 0, 0},
      {"wrap: 39 pushes, last 16", Repeat({1, 1, 0}, 13), false, 16, 1, 10},
      {"wrap: last 5 across the seam", Repeat({1, 1, 0}, 13), false, 5, 0, 2},
      {"wrap: whole ring of ones", Repeat({1}, 33), false, 16, 1, 16},
  };
  for (const Case& c : cases16) EXPECT_EQ(CountAfter<16>(c), c.expected) << "K 16: " << c.what;

  const std::vector<Case> cases50{
      {"empty, n 0", {}, false, 0, 1, 0},
      {"n above count", {1, 1}, false, 3, 1, 0},
      {"fill then three ones, last 5", {1, 1, 1}, true, 5, 1, 3},
      {"fill then three ones, last 6 zeros", {1, 1, 1}, true, 6, 0, 3},
      {"fill alone is K zeros", {}, true, 50, 0, 50},
      {"fill, n above K", {}, true, 51, 0, 0},
      {"wrap: 120 pushes, last 50", Repeat({1, 1, 0}, 40), false, 50, 1, 33},
      {"wrap: last 7", Repeat({1, 1, 0}, 40), false, 7, 0, 3},
  };
  for (const Case& c : cases50) EXPECT_EQ(CountAfter<50>(c), c.expected) << "K 50: " << c.what;
}

TEST(MofNHistory, PushesPastTheLengthKeepTheNewestAgainstAPlainQueue) {
  // A fixed seed makes any failure repeat at the same step.
  std::mt19937 random(12345);
  MofNHistory<16> short_;
  MofNHistory<50> long_;
  std::deque<uint8_t> model;  // newest at the back
  // 400 steps wrap both rings many times, and n up to 59 goes past both lengths.
  for (int step = 0; step < 400; ++step) {
    const uint8_t flag = static_cast<uint8_t>(random() % 2);
    short_.Push(flag);
    long_.Push(flag);
    model.push_back(flag);
    const uint64_t n = random() % 60;
    for (uint8_t f : {uint8_t{0}, uint8_t{1}}) {
      // Reference count: the ring holds at most k of the newest flags, and n of 0 or n above that
      // gives 0; otherwise the last n flags of the queue are counted.
      auto expected = [&](size_t k) {
        const size_t held = std::min(model.size(), k);
        if (n == 0 || n > held) return 0u;
        uint32_t count = 0;
        for (size_t i = model.size() - n; i < model.size(); ++i) count += model[i] == f;
        return count;
      };
      ASSERT_EQ(short_.CountLast(n, f), expected(16)) << "step " << step << " n " << n;
      ASSERT_EQ(long_.CountLast(n, f), expected(50)) << "step " << step << " n " << n;
    }
  }
  // Count saturates at the ring length once more than K flags have been pushed.
  EXPECT_EQ(short_.Count(), 16u);
  EXPECT_EQ(long_.Count(), 50u);
}

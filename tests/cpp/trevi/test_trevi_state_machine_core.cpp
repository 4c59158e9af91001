// The Trevi state-machine core on hand-made cases: the M-of-N corners, the start-up countdown,
// the confidence ramp, the window corners and the distance acquisition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "trevi_state_machine.h"

namespace {

// Holds the tables that Start hands to trevi_sm_init; table is indexed current * 5 + target, as
// Entry does.
struct Machine {
  TreviStateMachineCore core{};
  TreviMofN table[25]{};
  TreviWindow windows[5][5]{};
  int32_t order[5]{};
  float coefficients[2]{0.5f, 0.5f};

  Machine() {
    // Every transition defaults to 1 of 1; tests override single entries with Entry before Start.
    for (auto& e : table) e = {1, 1};
    for (auto& row : windows) {
      // Each row gets W3 as 0 .. 2 m and W4 as 1 .. 1.5 m.
      row[3] = {0.0f, 2.0f};
      row[4] = {1.0f, 1.5f};
    }
  }
  void Start(int32_t countdown = 0, float offset = 0.0f, float binLength = 0.1f) {
    // The core is zeroed before init so no state from an earlier Start survives.
    std::memset(&core, 0, sizeof core);
    trevi_sm_init(&core, countdown, table, windows, order, offset, binLength);
    // The range scale is set right after init with the same offset and bin length.
    trevi_sm_set_range_scale(&core, coefficients, offset, binLength);
  }
  struct Out {
    int32_t state;
    float confidence;
    float distance;
  };
  Out Step(uint8_t majorValid, uint8_t minorValid, uint8_t minorBin, uint8_t majorBin, float fallback = 9.0f) {
    Out out{};
    trevi_sm_step(&core, majorValid, minorValid, minorBin, majorBin, &out.state, &out.confidence);
    const float returned =
        trevi_sm_distance(&core, static_cast<uint32_t>(out.state), majorBin, minorBin, fallback, &out.distance);
    // The distance is both returned and written through the pointer, and the two must agree.
    EXPECT_EQ(returned, out.distance);
    return out;
  }
  TreviMofN& Entry(int current, int target) { return table[current * 5 + target]; }
};

TEST(TreviStateMachineCore, MofNCornersDecideTheTransitionTest) {
  struct Case {
    uint16_t M, N;
    int pushes;  // set entries pushed into history 1
    bool allowed;
  } cases[] = {{0, 0, 3, false}, {0, 1, 0, true},   {3, 2, 5, false}, {2, 2, 2, true},
               {3, 4, 2, false}, {1, 700, 1, true}, {2, 600, 1, true}};
  for (const auto& c : cases) {
    Machine m;
    m.Start();
    m.core.state = 2;
    // Writes the core's own table entry for state 2 to state 3, after init.
    m.core.mOfN[2 * 5 + 3] = {c.M, c.N};
    for (int i = 0; i < c.pushes; ++i) history_push(&m.core.histories[1], 1);
    EXPECT_EQ(trevi_sm_transition_ok(&m.core, 3), c.allowed) << c.M << " of " << c.N;
  }
}

TEST(TreviStateMachineCore, WalksLongerThanTheRingCountEntriesAgain) {
  DetectionHistory h{};
  history_clear(&h);
  // Ten pushes, only the first three set.
  for (int i = 0; i < 10; ++i) history_push(&h, i < 3);
  EXPECT_EQ(history_count(&h, 0), 0);
  EXPECT_EQ(history_count(&h, 10), 3);
  EXPECT_EQ(history_count(&h, 512), 3);
  EXPECT_EQ(history_count(&h, 513), 3);
  // 512 + 10 walks the whole ring and then the newest ten again, counting the three set entries
  // twice.
  EXPECT_EQ(history_count(&h, 512 + 10), 6);
  EXPECT_EQ(history_count(&h, 65535), 3 * 127 + 3);  // 127 whole rings, then 511 entries more
  // The three set entries are the low three bits of the first byte.
  EXPECT_EQ(h.bits[0], 0x07);
  EXPECT_EQ(h.writeIndex, 10);
}

TEST(TreviStateMachineCore, CountdownZeroEntersSearchingWithConfidenceOne) {
  Machine m;
  m.Start(0);
  // With countdown 0 the first step already searches; with no detection the fallback 9 is reported
  // as distance.
  const auto out = m.Step(0, 0, 0, 0);
  EXPECT_EQ(out.state, 1);
  EXPECT_EQ(out.confidence, 1.0f);
  EXPECT_EQ(out.distance, 9.0f);

  m.Start(3);
  // Countdown 3 holds state 0 for three frames; the fourth searches.
  for (int frame = 1; frame <= 3; ++frame) EXPECT_EQ(m.Step(0, 0, 0, 0).state, 0) << frame;
  EXPECT_EQ(m.Step(0, 0, 0, 0).state, 1);
}

TEST(TreviStateMachineCore, NoPresenceReportsExactlyAHundredAndClearsAllHistories) {
  Machine m;
  m.Start(0);
  m.Step(0, 0, 0, 0);  // searching
  // One set entry in history 1 before an empty frame.
  history_push(&m.core.histories[1], 1);
  const auto out = m.Step(0, 0, 0, 0);
  EXPECT_EQ(out.state, 2);
  EXPECT_EQ(out.confidence, 100.0f);
  // Every history is empty afterwards, even counted over the whole ring.
  for (const auto& h : m.core.histories) EXPECT_EQ(history_count(&h, 512), 0);
}

TEST(TreviStateMachineCore, PresenceConfidenceRampsFromTheEntryConfidence) {
  Machine m;
  m.Entry(3, 2) = {4, 4};  // M 4 of absence, never reached here
  m.Start(0);
  ASSERT_EQ(m.Step(0, 0, 0, 0).state, 1);  // reports 1.0, which becomes the entry confidence
  // A minor detection at bin 5 (0.5 m) lies in the absolute W3 window.
  auto out = m.Step(0, 1, 5, 0);
  ASSERT_EQ(out.state, 3);
  const float ramp = 1.0f / 20.0f;
  // With the ramp 1/20 and an entry confidence of 1: (1 - 0 / 4) * 0.05 * 100 + 0.95 * 1 = 5.95.
  const float first = (1.0f - 0.0f / 4.0f) * ramp * 100.0f + (1.0f - ramp) * 1.0f;
  EXPECT_EQ(out.confidence, first);
  EXPECT_EQ(out.distance, 0.5f);
  for (int frame = 2; frame < 20; ++frame) EXPECT_LT(m.Step(0, 1, 5, 0).confidence, 100.0f) << frame;
  // The twentieth frame in presence reaches exactly 100.
  out = m.Step(0, 1, 5, 0);
  EXPECT_EQ(out.state, 3);
  EXPECT_EQ(out.confidence, 100.0f);
}

TEST(TreviStateMachineCore, ConfidenceHasNoLowerClamp) {
  Machine m;
  m.Entry(2, 4) = {1, 1};
  m.Entry(4, 4) = {1, 1};
  m.Entry(4, 3) = {0, 0};
  m.Entry(4, 2) = {1, 8};  // M 1 of 8: a count of 6 gives 1 - 6 = -5
  m.Entry(2, 3) = {0, 0};
  m.Start(0);
  m.Step(0, 0, 0, 0);
  m.Step(0, 0, 0, 0);
  ASSERT_EQ(m.Step(1, 0, 0, 12).state, 4);  // 1.2 m in W4
  // From here state 4 always holds (M 0 of 1) while every frame without a detection is an absence.
  m.core.mOfN[4 * 5 + 4] = {0, 1};
  Machine::Out out{};
  // Six empty frames in state 4 make six absences.
  for (int frame = 0; frame < 6; ++frame) out = m.Step(0, 0, 0, 0);
  EXPECT_EQ(out.state, 4);
  EXPECT_EQ(m.core.absenceCount, 6);
  EXPECT_LT(out.confidence, 0.0f);
}

TEST(TreviStateMachineCore, AbsoluteW4HasNoUpperBound) {
  Machine m;
  m.Start(0);
  m.core.state = 2;
  // Bin 250 at 0.1 m a bin is 25 m.
  trevi_sm_update_histories(&m.core, 0, 1, 0, 250);  // 25 m, far beyond W4.max
  // The hit lands in W4's counter and history 2, not history 0.
  EXPECT_EQ(m.core.windowHits[2], 1);
  EXPECT_EQ(history_count(&m.core.histories[2], 1), 1);
  EXPECT_EQ(history_count(&m.core.histories[0], 1), 0);
}

TEST(TreviStateMachineCore, RelativeTieSmoothsWithTheMajorDetection) {
  Machine m;
  // W3 becomes relative, ±0.5 m around the held distance.
  for (auto& row : m.windows) row[3] = {-0.5f, 0.5f};
  m.Start(0, 0.0f, 0.25f);
  m.core.state = 3;
  m.core.heldDistance = 1.0f;  // bins 3 and 5 are 0.25 m either side
  // Minor bin 3 is 0.75 m and major bin 5 is 1.25 m, both within 0.5 m of 1.0 m, and the tie
  // counts once, as a W3 hit.
  trevi_sm_update_histories(&m.core, 1, 1, 3, 5);
  EXPECT_EQ(m.core.windowHits[1], 1);
  EXPECT_EQ(m.core.windowHits[0], 0);
  EXPECT_EQ(history_count(&m.core.histories[1], 1), 1);
  float distance = 0;
  trevi_sm_distance(&m.core, 3, 5, 3, 9.0f, &distance);
  // Coefficients 0.5 and 0.5 blend the held 1.0 m with the major 1.25 m into 1.125, kept to three
  // decimals.
  EXPECT_EQ(distance, std::roundf((0.5f * 1.0f + 0.5f * 1.25f) * 1000.0f) / 1000.0f);
}

TEST(TreviStateMachineCore, BinZeroWithoutHeldDistanceReportsTheDefault) {
  Machine m;
  m.Start(0);
  m.core.state = 4;
  m.core.stateChanged = 1;
  float distance = 0;
  // In state 4 the major bin is used; bin 0 with no held distance gives the fallback 3.25.
  EXPECT_EQ(trevi_sm_distance(&m.core, 4, 0, 7, 3.25f, &distance), 3.25f);
  EXPECT_EQ(m.core.heldDistance, 0.0f);
  EXPECT_EQ(trevi_sm_distance(&m.core, 3, 7, 0, 3.25f, &distance), 3.25f);
  // In state 3 the minor bin is used: bin 7 is 0.7 m, while minor bin 0 gives the fallback.
  EXPECT_EQ(trevi_sm_distance(&m.core, 3, 0, 7, 3.25f, &distance), 0.7f);
}

TEST(TreviStateMachineCore, RangeScaleHoldsTheDistanceOfBinZero) {
  Machine m;
  m.Start(0, 0.75f, 0.1f);
  // After init the held distance is the offset, the distance of bin 0, and the state is 0.
  EXPECT_EQ(m.core.heldDistance, 0.75f);
  EXPECT_EQ(m.core.state, 0);
}

}  // namespace

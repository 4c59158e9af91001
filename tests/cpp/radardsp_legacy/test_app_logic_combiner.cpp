// The presence decision record and the combiner that picks one of three decisions.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <string>

#include "Nodes/RadarDSP_Legacy/AppLogicCombiner.hpp"

namespace {

// Builds a decision through its setters so a test varies only the frame and present flag while the
// other fields default to zero. It returns by value, so each caller owns its variable and address
// checks refer to that variable.
steadfastOutputImpl Decision(uint32_t frame, uint32_t present, float range = 0.0f, uint8_t direction = 0,
                             uint32_t level = 0) {
  steadfastOutputImpl d;
  d.SetFrameCounter(frame);
  d.SetPresent(present);
  d.SetRange(range);
  d.SetDirection(direction);
  d.SetConfidence(level);
  return d;
}

}  // namespace

// Values are set and read back through a steadfastOutput reference, so the accessors work through
// the base type. The copy taken before SetRange(3.0f) still reads 1.5, so a copy does not follow
// later changes to the original.
TEST(SteadfastOutput, starts_zero_and_returns_what_was_set) {
  steadfastOutputImpl d;
  EXPECT_EQ(d.GetFrameCounter(), 0u);
  EXPECT_EQ(d.GetPresent(), 0u);
  EXPECT_EQ(d.GetDirection(), 0u);
  EXPECT_EQ(d.GetRange(), 0.0f);
  EXPECT_EQ(d.GetConfidence(), 0u);
  steadfastOutput& s = d;
  s.SetFrameCounter(0xFFFFFFF0u);
  s.SetPresent(7);
  s.SetDirection(2);
  s.SetRange(1.5f);
  s.SetConfidence(10);
  EXPECT_EQ(s.GetFrameCounter(), 0xFFFFFFF0u);
  EXPECT_EQ(s.GetPresent(), 7u);
  EXPECT_EQ(s.GetDirection(), 2u);
  EXPECT_EQ(s.GetRange(), 1.5f);
  EXPECT_EQ(s.GetConfidence(), 10u);
  steadfastOutputImpl copy = d;
  d.SetRange(3.0f);
  EXPECT_EQ(copy.GetRange(), 1.5f);
}

// The combiner returns a reference to one of its arguments or to its own noneOutput, so each case
// compares addresses. In mode 0 a present a wins, then a present c, then a present b. The last
// case shows that any nonzero present value counts, here 7.
TEST(AppLogicCombiner, mode_zero_prefers_a_then_c_then_b) {
  struct Case {
    uint32_t a, b, c;
    char expected;  // 'a', 'b', 'c' or 'n' (none)
  };
  const Case cases[] = {
      {1, 1, 1, 'a'}, {0, 1, 1, 'c'}, {0, 1, 0, 'b'}, {0, 0, 1, 'c'}, {1, 0, 0, 'a'}, {0, 0, 0, 'n'}, {7, 0, 0, 'a'},
  };
  for (const Case& k : cases) {
    AppLogicCombiner comb;
    comb.combineMode = 0;
    steadfastOutputImpl a = Decision(1, k.a), b = Decision(2, k.b), c = Decision(3, k.c);
    steadfastOutput& got = comb.combineSteadfastOutputs(9, a, b, c);
    // Casting one branch to the base pointer gives the nested conditional one common pointer type
    // with the address of noneOutput.
    const steadfastOutput* want = k.expected == 'a'   ? &a
                                  : k.expected == 'b' ? &b
                                  : k.expected == 'c' ? static_cast<steadfastOutput*>(&c)
                                                      : &comb.noneOutput;
    // Streaming the three flags names the failing case, for example "010".
    EXPECT_EQ(&got, want) << k.a << k.b << k.c;
  }
}

// With nothing present, noneOutput comes back stamped with the frame counter passed in and every
// other field zero. A later call that picks an input leaves noneOutput alone: it still reads frame
// 42, not 43.
TEST(AppLogicCombiner, none_present_stamps_the_frame_counter_and_stays_untouched_later) {
  AppLogicCombiner comb;
  comb.combineMode = 0;
  steadfastOutputImpl a, b, c;
  steadfastOutput& none = comb.combineSteadfastOutputs(42, a, b, c);
  EXPECT_EQ(&none, &comb.noneOutput);
  EXPECT_EQ(none.GetFrameCounter(), 42u);
  EXPECT_EQ(none.GetPresent(), 0u);
  EXPECT_EQ(none.GetDirection(), 0u);
  EXPECT_EQ(none.GetRange(), 0.0f);
  EXPECT_EQ(none.GetConfidence(), 0u);

  steadfastOutputImpl present = Decision(43, 1, 2.5f, 1, 10);
  steadfastOutput& got = comb.combineSteadfastOutputs(43, present, b, c);
  EXPECT_EQ(&got, &present);
  EXPECT_EQ(comb.noneOutput.GetFrameCounter(), 42u);
  EXPECT_EQ(comb.noneOutput.GetPresent(), 0u);
}

// The default combineMode is 1. Modes 1, 2 and 3 return a, b and c whatever their present flags,
// since a and b are absent here. noneOutput keeps frame counter 0 because it is never stamped on
// these paths.
TEST(AppLogicCombiner, fixed_modes_return_their_input_present_or_not) {
  steadfastOutputImpl a = Decision(1, 0), b = Decision(2, 0), c = Decision(3, 1, 1.5f, 2, 7);
  AppLogicCombiner comb;
  EXPECT_EQ(comb.combineMode, 1);
  EXPECT_EQ(&comb.combineSteadfastOutputs(5, a, b, c), &a);
  comb.combineMode = 2;
  EXPECT_EQ(&comb.combineSteadfastOutputs(5, a, b, c), &b);
  comb.combineMode = 3;
  steadfastOutput& got = comb.combineSteadfastOutputs(5, a, b, c);
  EXPECT_EQ(&got, &c);
  EXPECT_EQ(got.GetDirection(), 2u);
  EXPECT_EQ(got.GetRange(), 1.5f);
  EXPECT_EQ(got.GetConfidence(), 7u);
  EXPECT_EQ(comb.noneOutput.GetFrameCounter(), 0u);
}

// Each mode outside 0..3 throws std::runtime_error with the text "Not implemented". The exception
// carries Boost throw location and function info, which the test reads back with get_error_info.
TEST(AppLogicCombiner, other_modes_are_not_implemented_and_change_nothing) {
  for (int32_t mode : {-1, 4, 7}) {
    AppLogicCombiner comb;
    comb.combineMode = mode;
    EXPECT_FALSE(AppLogicCombiner::IsSupportedMode(mode));
    steadfastOutputImpl a, b, c;
    try {
      comb.combineSteadfastOutputs(42, a, b, c);
      // Reached only when the call returns normally, which counts as a failure for an unsupported
      // mode.
      FAIL() << "mode " << mode;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not implemented");
      const auto* line = boost::get_error_info<boost::throw_line>(e);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(*line, 49);
      const auto* function = boost::get_error_info<boost::throw_function>(e);
      ASSERT_NE(function, nullptr);
      EXPECT_STREQ(*function, "combineSteadfastOutputs");
    }
    // A frame counter of 0 shows that the mode is rejected before noneOutput is stamped.
    EXPECT_EQ(comb.noneOutput.GetFrameCounter(), 0u);
  }
  for (int32_t mode : {0, 1, 2, 3}) EXPECT_TRUE(AppLogicCombiner::IsSupportedMode(mode));
}

// The check of a key kept in a narrower integer type: the range is the type's own, every value of it
// passes unchanged, one past either end is refused naming who, the key, the value, the range and
// what the value would act as once cut; a list is taken whole or not at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "kit/ErrorText.hpp"

namespace ser = Quillon::Serialization;
using Quillon::Corvane::FlowConfigurationError;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

// The type's ends pass; one past each end is refused, with the value the cut would give.
template <class T>
void ChecksTheEndsOf(const char* bits) {
  const int64_t low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
  EXPECT_EQ(ser::Narrowed<T>(low, "n: ", "K"), static_cast<T>(low));
  EXPECT_EQ(ser::Narrowed<T>(high, "n: ", "K"), static_cast<T>(high));
  for (const int64_t outside : {low - 1, high + 1}) {
    const std::string text = ErrorText([&] { ser::Narrowed<T>(outside, "node 7: ", "Section.Key"); });
    EXPECT_EQ(text, "node 7: Section.Key " + std::to_string(outside) + " is outside " + std::to_string(low) + " .. " +
                        std::to_string(high) + ", the range the node keeps (in " + bits + " bits it would act as " +
                        std::to_string(static_cast<int64_t>(static_cast<T>(outside))) + ")");
  }
  EXPECT_THROW(ser::Narrowed<T>(high + 1, "", ""), FlowConfigurationError);
}

TEST(NarrowedParameter, EveryIntegerTypeTakesItsRangeAndRefusesOnePastEitherEnd) {
  ChecksTheEndsOf<uint8_t>("8");
  ChecksTheEndsOf<int8_t>("8");
  ChecksTheEndsOf<uint16_t>("16");
  ChecksTheEndsOf<int16_t>("16");
  ChecksTheEndsOf<uint32_t>("32");
  ChecksTheEndsOf<int32_t>("32");
  EXPECT_EQ(ErrorText([] { ser::Narrowed<uint16_t>(65537, "", "Tvec"); }),
            "Tvec 65537 is outside 0 .. 65535, the range the node keeps (in 16 bits it would act as 1)");
}

TEST(NarrowedParameter, AListIsTakenWholeOrNotAtAllNamingTheElement) {
  std::array<uint16_t, 3> out{9, 9, 9};
  const std::vector<int32_t> good{0, 65535, 7}, bad{1, 2, 70000};
  ser::NarrowedEach(std::span<const int32_t>(good), std::span<uint16_t>(out), "", "M");
  EXPECT_EQ(out, (std::array<uint16_t, 3>{0, 65535, 7}));
  EXPECT_EQ(ErrorText([&] { ser::NarrowedEach(std::span<const int32_t>(bad), std::span<uint16_t>(out), "n: ", "M"); }),
            "n: M[2] 70000 is outside 0 .. 65535, the range the node keeps (in 16 bits it would act as 4464)");
  EXPECT_EQ(out, (std::array<uint16_t, 3>{0, 65535, 7}));
  // A shorter destination takes the values it has room for.
  std::array<uint8_t, 1> one{};
  ser::NarrowedEach(std::span<const int32_t>(good).first(1), std::span<uint8_t>(one), "", "B");
  EXPECT_EQ(one[0], 0);
}

}  // namespace

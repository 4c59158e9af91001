/*
 * Checks the 32-bit FNV-1a string hash against fixed ids in which bytes count as signed char
 * values, and checks that the build's char signedness matches what it declares. The std::string
 * and C-string forms must agree, hashing stops at the first zero byte, and a null pointer hashes
 * like an empty string. The hash is also usable in a static_assert.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "Core/Serialization/Fnv1a32.hpp"

using Quillon::Serialization::Fnv1a32;

TEST(Fnv1a32, BuildIsTheCharSignednessItClaims) {
#ifdef CORVANE_EXPECT_UNSIGNED_CHAR
  EXPECT_FALSE(std::is_signed_v<char>);
#else
  EXPECT_TRUE(std::is_signed_v<char>);
#endif
}

TEST(Fnv1a32, KnownIdsWithSignedBytes) {
  struct Case {
    std::string text;
    uint32_t id;
  };
  const Case cases[] = {
      {"", 0x811C9DC5u},          {"a", 0xE40C292Cu},    {"abc", 0x1A47E90Bu},          {"rangedoppler", 0xC48F65B2u},
      {"\xE9", 0xEBF38B44u},      // unsigned bytes would give 0x6C0B6C44
      {"\xC3\xA9", 0x3CFA68C1u},  // UTF-8 e-acute
      {"SyncPoint", 0xA0FBEA0Cu}, {"Time", 0xDFE4E404u}, {"bbiq_float32", 2015020171u}, {"rf_float32", 1049475041u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1a32(c.text), c.id) << "text: " << c.text;
    EXPECT_EQ(Fnv1a32(c.text.c_str()), c.id) << "text: " << c.text;
  }
}

TEST(Fnv1a32, StopsAtTheFirstZeroByteAndIsConstexpr) {
  EXPECT_EQ(Fnv1a32(std::string("a\0b", 3)), Fnv1a32("a"));
  static_assert(Fnv1a32("a") == 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32(static_cast<const char*>(nullptr)), 0x811C9DC5u);
}

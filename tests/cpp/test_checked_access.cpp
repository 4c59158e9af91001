// Checked access refuses with the same texts on every standard library.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/CheckedAccess.hpp"
#include "kit/ErrorText.hpp"

namespace {

using Quillon::CheckedAt;
using Quillon::CheckedBitTest;
using Quillon::CheckedMapAt;
using Quillon::Corvane::TestKit::ErrorText;

// Valid indices return a reference to the element; indices from just past the end up to SIZE_MAX
// must all be refused, for the vector with its text and for the span with the exception type only.
TEST(CheckedAccess, SubscriptsInRangeAndBeyond) {
  std::vector<int> vector{10, 20, 30};
  std::array<int, 2> array{1, 2};
  const std::span<const int> span(vector);
  EXPECT_EQ(CheckedAt(vector, 2), 30);
  CheckedAt(vector, 0) = 11;  // a reference into the container
  EXPECT_EQ(vector[0], 11);
  EXPECT_EQ(CheckedAt(array, 1), 2);
  EXPECT_EQ(CheckedAt(span, 1), 20);
  for (size_t index : {size_t{3}, size_t{1000}, SIZE_MAX}) {
    EXPECT_EQ(ErrorText([&] { CheckedAt(vector, index); }), "invalid vector subscript");
    EXPECT_THROW(CheckedAt(span, index), std::out_of_range);
  }
  std::vector<int> empty;
  // An empty vector refuses index 0 with the same text.
  EXPECT_EQ(ErrorText([&] { CheckedAt(empty, 0); }), "invalid vector subscript");
}

TEST(CheckedAccess, BitPositions) {
  struct Case {
    uint32_t word;
    size_t position;
    bool set;
  };
  // With width 2 only bits 0 and 1 count: 2 is binary 10, so position 0 is false and position 1
  // true, and 0xFFFFFFFC has both low bits clear despite its high bits.
  for (const Case& c : {Case{2, 0, false}, Case{2, 1, true}, Case{3, 0, true}, Case{0xFFFFFFFCu, 1, false}}) {
    EXPECT_EQ(CheckedBitTest<2>(c.word, c.position), c.set) << c.word << " " << c.position;
  }
  EXPECT_TRUE(CheckedBitTest<32>(0x80000000u, 31));
  // Positions at or beyond the width are refused even where the word has that bit set: 7 has bit 2
  // set, yet position 2 throws.
  for (size_t position : {size_t{2}, size_t{31}, SIZE_MAX}) {
    EXPECT_EQ(ErrorText([&] { CheckedBitTest<2>(7u, position); }), "invalid bitset position");
    EXPECT_THROW(CheckedBitTest<2>(7u, position), std::out_of_range);
  }
}

TEST(CheckedAccess, MapKeys) {
  std::map<int, std::string> ordered{{1, "one"}};
  std::unordered_map<uint32_t, bool> hashed{{7u, true}};
  EXPECT_EQ(CheckedMapAt(ordered, 1), "one");
  CheckedMapAt(hashed, 7u) = false;
  EXPECT_FALSE(hashed.at(7u));
  // A missing key is refused; the ordered map is checked for its text, the hashed one for its
  // exception type.
  EXPECT_EQ(ErrorText([&] { CheckedMapAt(ordered, 2); }), "invalid map<K, T> key");
  EXPECT_THROW(CheckedMapAt(hashed, 8u), std::out_of_range);
  EXPECT_EQ(ordered.size(), 1u);  // a lookup never inserts
}

}  // namespace

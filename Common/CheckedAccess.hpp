#pragma once
// Checked element access that refuses with fixed texts ("invalid vector subscript", "invalid
// bitset position", "invalid map<K, T> key"), the texts stored logs and callers already know,
// whatever standard library the build uses (each library words its own checks differently).
#include <cstddef>
#include <iterator>
#include <stdexcept>

namespace Quillon {

[[noreturn]] inline void ThrowInvalidVectorSubscript() { throw std::out_of_range("invalid vector subscript"); }
[[noreturn]] inline void ThrowInvalidBitsetPosition() { throw std::out_of_range("invalid bitset position"); }
[[noreturn]] inline void ThrowInvalidMapKey() { throw std::out_of_range("invalid map<K, T> key"); }

// container[index] of any sized, indexable container (vector, array, span, static_vector).
template <class Container>
constexpr decltype(auto) CheckedAt(Container& container, size_t index) {
  if (index >= std::size(container)) ThrowInvalidVectorSubscript();
  return container[index];
}

// Bit `position` of a `Bits`-bit set holding the low bits of `word`.
template <size_t Bits, class Word>
constexpr bool CheckedBitTest(Word word, size_t position) {
  static_assert(Bits <= sizeof(Word) * 8);
  if (position >= Bits) ThrowInvalidBitsetPosition();
  return ((word >> position) & Word{1}) != 0;
}

// map.at(key) for any map with find/end (std::map, std::unordered_map, flat maps).
template <class Map, class Key>
decltype(auto) CheckedMapAt(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) ThrowInvalidMapKey();
  return (it->second);
}

}  // namespace Quillon

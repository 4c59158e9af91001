#pragma once
// The two range-Doppler map kinds (the fast and the slow map) with the tables the radar nodes look
// them up in: by the id of their "__semantic_..." section tag, by name, by their per-kind slot,
// and the noise-map controller section of each.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "Common/CheckedAccess.hpp"

namespace Quillon::Corvane {

// A fixed map with ascending keys, usable at compile time. `at` throws std::out_of_range for a
// missing key; `find` returns end() instead.
template <class Key, class Value, size_t N>
class ConstantMap {
 public:
  using value_type = std::pair<Key, Value>;
  using const_iterator = const value_type*;

  constexpr explicit ConstantMap(std::array<value_type, N> entries) : entries_(entries) {
    for (size_t i = 1; i < N; ++i)
      if (!(entries_[i - 1].first < entries_[i].first)) throw std::logic_error("ConstantMap keys must ascend");
  }

  constexpr const_iterator begin() const { return entries_.data(); }
  constexpr const_iterator end() const { return entries_.data() + N; }
  constexpr size_t size() const { return N; }

  constexpr const_iterator find(const Key& key) const {
    const_iterator it =
        std::lower_bound(begin(), end(), key, [](const value_type& entry, const Key& k) { return entry.first < k; });
    return it != end() && it->first == key ? it : end();
  }
  constexpr bool contains(const Key& key) const { return find(key) != end(); }

  constexpr const Value& at(const Key& key) const {
    const_iterator it = find(key);
    if (it == end()) ThrowInvalidMapKey();
    return it->second;
  }

 private:
  std::array<value_type, N> entries_;
};

enum RangeDopplerKind : uint8_t {
  RD_FAST = 0,
  RD_SLOW = 1,
};

// Ids are Fnv1a32 of "rangedoppler.fast" and "rangedoppler.slow".
inline constexpr ConstantMap<uint32_t, RangeDopplerKind, 2> RangeDopplerKindById{{{
    {0x21F989B2u, RD_FAST},
    {0xE9F6F7E1u, RD_SLOW},
}}};

inline constexpr ConstantMap<RangeDopplerKind, const char*, 2> RangeDopplerKindNames{{{
    {RD_FAST, "RD_FAST"},
    {RD_SLOW, "RD_SLOW"},
}}};

// Per-kind slots are ordered slow first: index them through this table, not by the enumerator.
inline constexpr ConstantMap<RangeDopplerKind, int32_t, 2> RangeDopplerKindIndex{{{
    {RD_FAST, 1},
    {RD_SLOW, 0},
}}};

inline constexpr ConstantMap<RangeDopplerKind, const char*, 2> NoiseMapCtrlSectionNames{{{
    {RD_FAST, "NoiseMapCtrl.fast"},
    {RD_SLOW, "NoiseMapCtrl.slow"},
}}};

// The check the 2-D parameter helpers apply to their "__semantic_..." value: 0 is invalid
// silently; an id that names no range-Doppler kind is invalid and logged at level Error
// ("__semantic = <id> is invalid value"); any other id is valid.
bool IsValidRangeDopplerSemantic(uint32_t id);

}  // namespace Quillon::Corvane

#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Quillon::Corvane {

// Values by a path (or any string), each entered once, kept in the order entered and at their
// addresses. A flow may list a file per node, and each node looks its files up: the paths' hashes
// lie in one array probed linearly (at most half full), where a table of linked nodes costs a cache
// miss per link once it is larger than the cache. A path is compared only where its hash is found.
template <class T>
class PathTable {
 public:
  // The value of `path` and true when it was entered now (a T made by default).
  std::pair<T*, bool> Enter(std::string path) {
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow(std::max<size_t>(64, slots_.size() * 2));
    const uint32_t hash = Hash(path);
    const size_t mask = slots_.size() - 1;
    size_t at = Home(hash);
    for (; slots_[at] != 0; at = (at + 1) & mask) {
      if (slots_[at] >> 32 != hash) continue;
      auto& [known, value] = entries_[(slots_[at] & kIndex) - 1];
      if (known == path) return {&value, false};
    }
    if (entries_.size() >= kIndex) throw std::length_error("too many paths");
    entries_.emplace_back(std::move(path), T{});
    slots_[at] = uint64_t{hash} << 32 | entries_.size();
    return {&entries_.back().second, true};
  }

  // Takes back the path entered last (one whose file could not be read).
  void EraseLast() {
    if (entries_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t hole = Home(Hash(entries_.back().first));
    while ((slots_[hole] & kIndex) != entries_.size()) hole = (hole + 1) & mask;
    // Backward shift: each later slot of the run moves into the hole unless its home lies
    // cyclically after the hole, so that every other path stays where its probe finds it.
    for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
      const size_t home = Home(static_cast<uint32_t>(slots_[next] >> 32));
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = 0;
    entries_.pop_back();
  }

  // Room for `paths` paths in all without growing the table.
  void Reserve(size_t paths) {
    if (paths * 2 > slots_.size()) Grow(std::bit_ceil(std::max<size_t>(64, paths * 2)));
  }

  size_t size() const { return entries_.size(); }

 private:
  static constexpr uint64_t kIndex = 0xFFFFFFFFu;  // the low half of a slot: entry + 1 (0: free)

  static uint32_t Hash(const std::string& path) { return static_cast<uint32_t>(std::hash<std::string>()(path)); }
  size_t Home(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void Grow(size_t size) {
    std::vector<uint64_t> old(size, 0);
    old.swap(slots_);
    const size_t mask = size - 1;
    for (const uint64_t slot : old) {
      if (slot == 0) continue;
      size_t at = Home(static_cast<uint32_t>(slot >> 32));
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::deque<std::pair<std::string, T>> entries_;
  std::vector<uint64_t> slots_;  // the path's hash << 32 | its entry + 1
};

}  // namespace Quillon::Corvane

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Prefetch.hpp"

namespace Quillon {

// Values by key, each entered once, kept in the order entered and at their addresses. A flow may
// give each node a file, a set and a section of its own, and its load looks each up: the keys'
// hashes lie in one array probed linearly (at most half full), where a table of linked nodes costs
// a cache miss per link once it is larger than the cache. A key is compared only where its hash is
// found. It grows as keys come: many lookups of a few keys (every node listing one file) would
// leave room reserved for a key per lookup unused.
template <class Key, class T, class Hash = std::hash<Key>>
class KeyTable {
 public:
  // The value of `key` and true when it was entered now (a T made by default); the key is copied
  // (or moved) only then.
  std::pair<T*, bool> Enter(const Key& key) { return EnterKey(key); }
  std::pair<T*, bool> Enter(Key&& key) { return EnterKey(std::move(key)); }

  // The value of `key`; null when it was not entered.
  const T* Find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    const size_t at = SlotOf(key, HashOf(key));
    return slots_[at] != 0 ? &entries_[(slots_[at] & kIndex) - 1].second : nullptr;
  }
  T* Find(const Key& key) { return const_cast<T*>(std::as_const(*this).Find(key)); }

  // Takes back the key entered last (one whose file could not be read).
  void EraseLast() {
    if (entries_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t hole = Home(HashOf(entries_.back().first));
    while ((slots_[hole] & kIndex) != entries_.size()) hole = (hole + 1) & mask;
    // Backward shift: each later slot of the run moves into the hole unless its home lies
    // cyclically after the hole, so that every other key stays where its probe finds it.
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

  // Starts bringing the slot where `key` is looked for into the cache: a loop of Finds over a table
  // larger than the cache asks for a key some Finds before its own, which then waits no more.
  void Prefetch(const Key& key) const {
    if (!slots_.empty()) Corvane::PrefetchForRead(&slots_[Home(HashOf(key))]);
  }

  size_t size() const { return entries_.size(); }

  // Every key with its value, in the order entered.
  const std::deque<std::pair<Key, T>>& Entries() const { return entries_; }

  // Every key with its value, in the order entered; the table is empty afterwards.
  std::deque<std::pair<Key, T>> Take() {
    slots_.clear();
    return std::exchange(entries_, {});
  }

 private:
  static constexpr uint64_t kIndex = 0xFFFFFFFFu;  // the low half of a slot: entry + 1 (0: free)

  template <class K>
  std::pair<T*, bool> EnterKey(K&& key) {
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow(std::max<size_t>(64, slots_.size() * 2));
    const uint32_t hash = HashOf(key);
    const size_t at = SlotOf(key, hash);
    if (slots_[at] != 0) return {&entries_[(slots_[at] & kIndex) - 1].second, false};
    if (entries_.size() >= kIndex) throw std::length_error("too many keys");
    entries_.emplace_back(std::forward<K>(key), T{});
    slots_[at] = uint64_t{hash} << 32 | entries_.size();
    return {&entries_.back().second, true};
  }

  static uint32_t HashOf(const Key& key) { return static_cast<uint32_t>(Hash()(key)); }
  size_t Home(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  // The slot holding `key`, or the free one where it would go.
  size_t SlotOf(const Key& key, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t at = Home(hash);
    while (slots_[at] != 0 && (slots_[at] >> 32 != hash || !(entries_[(slots_[at] & kIndex) - 1].first == key)))
      at = (at + 1) & mask;
    return at;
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

  std::deque<std::pair<Key, T>> entries_;
  std::vector<uint64_t> slots_;  // the key's hash << 32 | its entry + 1
};

// Values by path.
template <class T>
using PathTable = KeyTable<std::string, T>;

}  // namespace Quillon

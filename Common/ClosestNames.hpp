#pragma once
// The known names closest to a mistyped one, for messages that name what was meant:
//   "... 'MaxFrameCont' ...; closest: 'MaxFrameCount'"
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Quillon {

// A name as messages show it: 'name'.
inline std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A letter with its case ignored, as std::tolower folds it. The library is asked only for bytes
// that may be capitals: a byte below 0x80 other than A-Z is a digit, a mark or a small letter in
// every locale, which no locale folds; names are mostly made of those.
inline unsigned char FoldedLetter(unsigned char letter) {
  if (letter < 0x80 && (letter < 'A' || letter > 'Z')) return letter;
  return static_cast<unsigned char>(std::tolower(letter));
}

// Edit distance (insertions, deletions, substitutions), letter case ignored.
inline std::size_t NameDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same =
          FoldedLetter(static_cast<unsigned char>(a[i - 1])) == FoldedLetter(static_cast<unsigned char>(b[j - 1]));
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// NameDistance(a, b) when it is at most `limit`, else limit + 1, for one name `a` measured against
// many: its letters are folded and counted once. Only the cells within `limit` of the diagonal are
// measured, and the measure stops at the first row of them all beyond `limit`: a cell on the way to
// a distance within `limit` is itself within it (the distance never falls along the way), and lies
// no farther from the diagonal than its value.
class NameDistanceFrom {
 public:
  explicit NameDistanceFrom(std::string_view a) : size_(a.size()) {
    if (size_ > kOnStack) heap_.resize(size_);
    char* const folded = Folded();
    for (std::size_t i = 0; i < size_; ++i) {
      folded[i] = static_cast<char>(FoldedLetter(static_cast<unsigned char>(a[i])));
      ++counts_[static_cast<unsigned char>(folded[i])];
    }
  }
  NameDistanceFrom(const NameDistanceFrom&) = delete;
  NameDistanceFrom& operator=(const NameDistanceFrom&) = delete;

  std::size_t Within(std::string_view b, std::size_t limit) {
    const std::size_t beyond = limit + 1;
    if ((size_ > b.size() ? size_ - b.size() : b.size() - size_) > limit) return beyond;
    // Names of usual length take no allocation: a big flow's mistakes each measure many.
    char foldedOnStack[kOnStack];
    std::size_t rowOnStack[kOnStack + 1];
    std::vector<char> foldedOnHeap;
    std::vector<std::size_t> rowOnHeap;
    char* foldedB = foldedOnStack;
    std::size_t* row = rowOnStack;
    if (b.size() > kOnStack) {
      foldedOnHeap.resize(b.size());
      foldedB = foldedOnHeap.data();
      rowOnHeap.resize(b.size() + 1);
      row = rowOnHeap.data();
    }
    // A bound first, from the letters alone: an edit leaves unmatched at most one letter of each
    // name, so a name holding more than `limit` letters the other lacks (counted with repeats) is
    // farther than that. Most names a big flow's mistake is measured against end here.
    std::size_t common = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      foldedB[j] = static_cast<char>(FoldedLetter(static_cast<unsigned char>(b[j])));
      const auto letter = static_cast<unsigned char>(foldedB[j]);
      if (matched_[letter] < counts_[letter]) {
        ++matched_[letter];
        ++common;
      }
    }
    for (std::size_t j = 0; j < b.size(); ++j) matched_[static_cast<unsigned char>(foldedB[j])] = 0;
    if (std::max(size_, b.size()) - common > limit) return beyond;
    return Banded(foldedB, b.size(), limit, row);
  }

 private:
  static constexpr std::size_t kOnStack = 64;

  char* Folded() { return size_ > kOnStack ? heap_.data() : onStack_; }

  std::size_t Banded(const char* foldedB, std::size_t sizeB, std::size_t limit, std::size_t* row) {
    const char* const foldedA = Folded();
    const std::size_t beyond = limit + 1;
    // row[j] for j in the band of row i; cells outside it count as beyond.
    std::fill(row, row + sizeB + 1, beyond);
    for (std::size_t j = 0; j <= std::min(sizeB, limit); ++j) row[j] = j;
    for (std::size_t i = 1; i <= size_; ++i) {
      const std::size_t first = i > limit ? i - limit : 1;
      const std::size_t last = std::min(sizeB, i + limit);
      std::size_t diagonal = row[first - 1];  // row i - 1, column first - 1
      row[first - 1] = first == 1 && i <= limit ? i : beyond;
      std::size_t lowest = row[first - 1];
      for (std::size_t j = first; j <= last; ++j) {
        const std::size_t cost = foldedA[i - 1] == foldedB[j - 1] ? 0 : 1;
        const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost, beyond});
        diagonal = row[j];
        row[j] = next;
        lowest = std::min(lowest, next);
      }
      if (lowest > limit) return beyond;
    }
    return std::min(row[sizeB], beyond);
  }

  std::size_t size_;
  char onStack_[kOnStack];
  std::vector<char> heap_;
  uint32_t counts_[256] = {};   // of each letter of `a`
  uint32_t matched_[256] = {};  // of each letter of `b` so far, up to its count in `a`; 0 between uses
};

// NameDistance(a, b) when it is at most `limit`, else limit + 1.
inline std::size_t NameDistanceWithin(std::string_view a, std::string_view b, std::size_t limit) {
  return NameDistanceFrom(a).Within(b, limit);
}

// Up to `count` of `known` nearest to `name` (nearest first, ties in the given order), only those
// within a third of the longer name's length (at least 2 edits).
inline std::vector<std::string> ClosestNames(std::string_view name, const std::vector<std::string>& known,
                                             std::size_t count = 3) {
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, index
  NameDistanceFrom from(name);
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == name) continue;
    const std::size_t limit = std::max<std::size_t>(2, std::max(name.size(), known[i].size()) / 3);
    const std::size_t distance = from.Within(known[i], limit);
    if (distance <= limit) ranked.emplace_back(distance, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> closest;
  for (const auto& [distance, index] : ranked) {
    if (closest.size() == count) break;
    if (std::find(closest.begin(), closest.end(), known[index]) == closest.end()) closest.push_back(known[index]);
  }
  return closest;
}

// "; closest: 'a', 'b'" for the given names, or "" for none.
inline std::string ClosestText(const std::vector<std::string>& closest) {
  std::string text;
  for (const std::string& candidate : closest) {
    text += text.empty() ? "; closest: '" : ", '";
    text += candidate;
    text += "'";
  }
  return text;
}

// "; closest: 'a', 'b'" or "" when none is close.
inline std::string ClosestNamesText(std::string_view name, const std::vector<std::string>& known) {
  return ClosestText(ClosestNames(name, known));
}

// ClosestNames over a set of names that may be large (the nodes or sections of a big flow), asked
// once per mistake: measuring every name for every mistake would make a load with many of both
// quadratic. A set of up to kMeasured names is measured whole, with ClosestNames's answer. In a
// larger set a name is found through the runs of three letters (case ignored, each end counted as
// a letter) it shares with the one asked for, the rarest runs first: the lists of runs are walked
// whole while they fit into kWalked entries (the rarest one always, up to that many), and of the
// names sharing the most runs, at most kMeasured are measured, those of the nearest length first.
// The answer is the closest of those, nearest first, ties in the given order; a name a few edits
// away keeps most of its rare runs, so it is among them. The names of each run are kept by their
// length, so that those too long or too short to be close are passed over unread: in a big flow most
// of the names walked are. Not for concurrent questions (one scratch table).
class ClosestNameIndex {
 public:
  static constexpr std::size_t kMeasured = 32;
  static constexpr std::size_t kWalked = 1024;

  ClosestNameIndex() = default;
  explicit ClosestNameIndex(const std::vector<std::string>& known) {
    for (const std::string& name : known) Add(name);
  }

  // Adds `name` after those given so far; a name already there is not added again.
  void Add(std::string_view name) {
    if (!Enter(name)) return;
    const auto index = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    for (const uint32_t run : Runs(name)) {
      RunList& list = byRun_[run];
      ++list.size;
      auto group = std::lower_bound(list.byLength.begin(), list.byLength.end(), name.size(),
                                    [](const auto& entry, std::size_t length) { return entry.first < length; });
      if (group == list.byLength.end() || group->first != name.size())
        group = list.byLength.insert(group, {name.size(), {}});
      group->second.push_back(index);
    }
    placeOf_.push_back(0);
  }

  std::size_t size() const { return names_.size(); }

  std::vector<std::string> Closest(std::string_view name, std::size_t count = 3) const {
    if (names_.size() <= kMeasured) return ClosestNames(name, names_, count);
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, index
    NameDistanceFrom from(name);
    for (const uint32_t index : Candidates(name)) {
      const std::string& known = names_[index];
      if (known == name) continue;
      const std::size_t limit = Limit(name.size(), known.size());
      const std::size_t distance = from.Within(known, limit);
      if (distance <= limit) ranked.emplace_back(distance, index);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> closest;
    for (std::size_t i = 0; i < ranked.size() && closest.size() < count; ++i)
      closest.push_back(names_[ranked[i].second]);
    return closest;
  }

  // "; closest: 'a', 'b'" or "" when none is close.
  std::string ClosestText(std::string_view name) const { return Quillon::ClosestText(Closest(name)); }

 private:
  // Edits a name may be from another and still count as close (as ClosestNames).
  static std::size_t Limit(std::size_t a, std::size_t b) { return std::max<std::size_t>(2, std::max(a, b) / 3); }

  static std::size_t Gap(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

  // The runs of three letters of a name, lower case, with each end as a 0: "Ab" gives 0ab, ab0;
  // each once.
  static std::vector<uint32_t> Runs(std::string_view name) {
    std::vector<uint32_t> runs;
    runs.reserve(name.size());
    uint32_t window = 0;  // the last two letters
    for (std::size_t i = 0; i <= name.size(); ++i) {
      const uint32_t letter = i < name.size() ? FoldedLetter(static_cast<unsigned char>(name[i])) : 0;
      if (i > 0 || name.empty()) runs.push_back(window << 8 | letter);
      window = (window << 8 | letter) & 0xFFFF;
    }
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    return runs;
  }

  // The names holding a run, by their length: each length's ascending.
  struct RunList {
    std::size_t size = 0;
    std::vector<std::pair<std::size_t, std::vector<uint32_t>>> byLength;  // ascending by length
  };

  // The last of the first `count` names of `list` (ascending), merged from its lengths.
  static uint32_t LastOfFirst(const RunList& list, std::size_t count) {
    using Next = std::pair<uint32_t, std::pair<std::size_t, std::size_t>>;  // index, (group, position)
    std::vector<Next> heap;
    for (std::size_t g = 0; g < list.byLength.size(); ++g) heap.push_back({list.byLength[g].second.front(), {g, 0}});
    const auto later = [](const Next& a, const Next& b) { return a.first > b.first; };
    std::make_heap(heap.begin(), heap.end(), later);
    uint32_t last = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
      std::pop_heap(heap.begin(), heap.end(), later);
      auto [index, at] = heap.back();
      last = index;
      const std::vector<uint32_t>& group = list.byLength[at.first].second;
      if (++at.second < group.size()) {
        heap.back() = {group[at.second], at};
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
    return last;
  }

  // Up to kMeasured names that share the most runs with `name` and whose length could be close.
  std::vector<uint32_t> Candidates(std::string_view name) const {
    std::vector<const RunList*> lists;
    for (const uint32_t run : Runs(name)) {
      if (const auto found = byRun_.find(run); found != byRun_.end()) lists.push_back(&found->second);
    }
    std::sort(lists.begin(), lists.end(), [](const RunList* a, const RunList* b) { return a->size < b->size; });
    // Which names are walked follows from the lists' sizes alone; of those, the names too long or
    // too short to be close to `name` would be ranked out below, and are passed over here: the
    // lengths close to it are one stretch (a longer name may differ by a third of its length).
    const auto close = [&name](std::size_t length) { return Gap(length, name.size()) <= Limit(name.size(), length); };
    const std::size_t shortest = name.size() - std::min(name.size(), Limit(name.size(), name.size()));
    // The lists walked hold at most kWalked names in all, none twice: room for each name walked is
    // made once, and it is written without a check per name.
    if (touched_.size() < kWalked) touched_.resize(kWalked);
    Walked* const touched = touched_.data();
    std::size_t count = 0;
    uint32_t* const place = placeOf_.data();
    std::size_t walked = 0;
    for (const RunList* list : lists) {
      if (walked > 0 && walked + list->size > kWalked) break;  // the later lists are longer still
      // Of a list longer than that (only the first), its first kWalked names.
      const uint32_t last = list->size > kWalked ? LastOfFirst(*list, kWalked) : UINT32_MAX;
      auto group = std::lower_bound(list->byLength.begin(), list->byLength.end(), shortest,
                                    [](const auto& entry, std::size_t length) { return entry.first < length; });
      for (; group != list->byLength.end() && (group->first <= name.size() || close(group->first)); ++group) {
        if (!close(group->first)) continue;
        const auto gap = static_cast<uint32_t>(Gap(group->first, name.size()));
        for (const uint32_t index : group->second) {
          if (index > last) break;
          if (place[index] == 0) {
            touched[count] = {index, gap, 1};
            place[index] = static_cast<uint32_t>(++count);
          } else {
            ++touched[place[index] - 1].shared;
          }
        }
      }
      walked += std::min(list->size, kWalked - walked);
    }
    // The first kMeasured in the order: most runs shared, then the nearest length, then the
    // earliest entered. Those of the fewest runs shared that still count are cut by length and
    // entry alone; every name walked is read a fixed number of times. Names walked one after the
    // other mostly share as many runs: counted in two tallies by turns, so that no count waits for
    // the one before it.
    const std::size_t levels = lists.size() + 1;
    std::vector<uint32_t> sharing(2 * levels, 0);  // names walked, by runs shared: the first half sums both
    for (std::size_t i = 0; i < count; ++i) {
      place[touched[i].index] = 0;
      ++sharing[(i & 1) * levels + touched[i].shared];
    }
    for (std::size_t runs = 0; runs < levels; ++runs) sharing[runs] += sharing[levels + runs];
    uint32_t cut = 0;  // the fewest runs shared of a candidate
    std::size_t above = 0;
    if (count > kMeasured) {
      for (cut = static_cast<uint32_t>(levels - 1); above + sharing[cut] < kMeasured; --cut) above += sharing[cut];
    }
    std::vector<uint32_t> candidates;
    candidates.reserve(std::min(count, kMeasured));
    std::vector<uint64_t> tied;  // gap, index
    tied.reserve(sharing[cut]);  // none share no run
    for (std::size_t i = 0; i < count; ++i) {
      const Walked& entry = touched[i];
      if (entry.shared > cut) {
        candidates.push_back(entry.index);
      } else if (entry.shared == cut) {
        tied.push_back(uint64_t{entry.gap} << 32 | entry.index);
      }
    }
    const std::size_t wanted = std::min(tied.size(), kMeasured - above);
    std::nth_element(tied.begin(), tied.begin() + wanted, tied.end());
    for (std::size_t i = 0; i < wanted; ++i) candidates.push_back(static_cast<uint32_t>(tied[i]));
    return candidates;
  }

  // Enters the next name into the table of the names held, unless it holds it: open addressing,
  // each slot the name's hash beside its index (0: free), at most half full.
  bool Enter(std::string_view name) {
    if ((names_.size() + 1) * 2 > taken_.size()) {
      std::vector<uint64_t> old(std::max<std::size_t>(64, taken_.size() * 2), 0);
      old.swap(taken_);
      for (const uint64_t slot : old) {
        if (slot != 0) taken_[Free(slot >> 32)] = slot;
      }
    }
    const uint64_t hash = std::hash<std::string_view>()(name) & 0xFFFFFFFFu;
    const std::size_t mask = taken_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash * 0x9E3779B97F4A7C15ull >> 32) & mask;
    for (; taken_[at] != 0; at = (at + 1) & mask) {
      if (taken_[at] >> 32 == hash && names_[(taken_[at] & 0xFFFFFFFFu) - 1] == name) return false;
    }
    taken_[at] = hash << 32 | (names_.size() + 1);
    return true;
  }
  std::size_t Free(uint64_t hash) const {
    const std::size_t mask = taken_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash * 0x9E3779B97F4A7C15ull >> 32) & mask;
    while (taken_[at] != 0) at = (at + 1) & mask;
    return at;
  }

  std::vector<std::string> names_;
  std::vector<uint64_t> taken_;
  std::unordered_map<uint32_t, RunList> byRun_;
  mutable std::vector<uint32_t> placeOf_;  // scratch, per name: 0, or 1 + where Candidates keeps it
  // A name walked: its gap in length to the name asked for, and the runs it shares with it.
  struct Walked {
    uint32_t index;
    uint32_t gap;
    uint32_t shared;
  };
  mutable std::vector<Walked> touched_;  // scratch: the names walked, each once (room for kWalked)
};

}  // namespace Quillon

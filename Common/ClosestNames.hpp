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
#include <unordered_set>
#include <utility>
#include <vector>

namespace Quillon {

// A name as messages show it: 'name'.
inline std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Edit distance (insertions, deletions, substitutions), letter case ignored.
inline std::size_t NameDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// Up to `count` of `known` nearest to `name` (nearest first, ties in the given order), only those
// within a third of the longer name's length (at least 2 edits).
inline std::vector<std::string> ClosestNames(std::string_view name, const std::vector<std::string>& known,
                                             std::size_t count = 3) {
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, index
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == name) continue;
    const std::size_t distance = NameDistance(name, known[i]);
    const std::size_t limit = std::max<std::size_t>(2, std::max(name.size(), known[i].size()) / 3);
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
// away keeps most of its rare runs, so it is among them. Not for concurrent questions (one scratch
// table).
class ClosestNameIndex {
 public:
  static constexpr std::size_t kMeasured = 32;
  static constexpr std::size_t kWalked = 1024;

  ClosestNameIndex() = default;
  explicit ClosestNameIndex(const std::vector<std::string>& known) {
    for (const std::string& name : known) Add(name);
  }

  // Adds `name` after those given so far; a name already there is not added again.
  void Add(const std::string& name) {
    if (!taken_.insert(name).second) return;
    const auto index = static_cast<uint32_t>(names_.size());
    names_.push_back(name);
    for (const uint32_t run : Runs(name)) byRun_[run].push_back(index);
    shared_.push_back(0);
  }

  std::size_t size() const { return names_.size(); }

  std::vector<std::string> Closest(std::string_view name, std::size_t count = 3) const {
    if (names_.size() <= kMeasured) return ClosestNames(name, names_, count);
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, index
    for (const uint32_t index : Candidates(name)) {
      const std::string& known = names_[index];
      if (known == name) continue;
      const std::size_t distance = NameDistance(name, known);
      if (distance <= Limit(name.size(), known.size())) ranked.emplace_back(distance, index);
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
      const uint32_t letter = i < name.size() ? std::tolower(static_cast<unsigned char>(name[i])) : 0;
      if (i > 0 || name.empty()) runs.push_back(window << 8 | letter);
      window = (window << 8 | letter) & 0xFFFF;
    }
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    return runs;
  }

  // Up to kMeasured names that share the most runs with `name` and whose length could be close.
  std::vector<uint32_t> Candidates(std::string_view name) const {
    std::vector<const std::vector<uint32_t>*> lists;
    for (const uint32_t run : Runs(name)) {
      if (const auto found = byRun_.find(run); found != byRun_.end()) lists.push_back(&found->second);
    }
    std::sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
    std::vector<uint32_t> touched;
    std::size_t walked = 0;
    for (const std::vector<uint32_t>* list : lists) {
      if (walked > 0 && walked + list->size() > kWalked) break;  // the later lists are longer still
      for (std::size_t i = 0; i < list->size() && walked < kWalked; ++i, ++walked) {
        const uint32_t index = (*list)[i];
        if (shared_[index]++ == 0) touched.push_back(index);
      }
    }
    struct Rank {
      uint32_t shared;
      std::size_t gap;
      uint32_t index;
      bool operator<(const Rank& other) const {
        if (shared != other.shared) return shared > other.shared;
        if (gap != other.gap) return gap < other.gap;
        return index < other.index;
      }
    };
    std::vector<Rank> ranked;
    ranked.reserve(touched.size());
    for (const uint32_t index : touched) {
      const std::size_t length = names_[index].size();
      const std::size_t gap = Gap(length, name.size());
      if (gap <= Limit(name.size(), length)) ranked.push_back({shared_[index], gap, index});
      shared_[index] = 0;
    }
    const std::size_t kept = std::min(ranked.size(), kMeasured);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end());
    std::vector<uint32_t> candidates;
    candidates.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) candidates.push_back(ranked[i].index);
    return candidates;
  }

  std::vector<std::string> names_;
  std::unordered_set<std::string> taken_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> byRun_;  // the names holding a run, ascending
  mutable std::vector<uint32_t> shared_;                       // scratch: runs shared, per name
};

}  // namespace Quillon

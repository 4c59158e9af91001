#pragma once
// The known names closest to a mistyped one, for messages that name what was meant:
//   "... 'MaxFrameCont' ...; closest: 'MaxFrameCount'"
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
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

// "; closest: 'a', 'b'" or "" when none is close.
inline std::string ClosestNamesText(std::string_view name, const std::vector<std::string>& known) {
  std::string text;
  for (const std::string& candidate : ClosestNames(name, known)) {
    text += text.empty() ? "; closest: '" : ", '";
    text += candidate;
    text += "'";
  }
  return text;
}

}  // namespace Quillon

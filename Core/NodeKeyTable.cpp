#include "Core/NodeKeyTable.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace Quillon::Corvane {

namespace {

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The end of a <word> part that starts at `at` ('<'), or npos when there is none.
size_t PlaceholderEnd(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '<') return std::string_view::npos;
  const size_t close = text.find('>', at + 1);
  if (close == std::string_view::npos || close == at + 1) return std::string_view::npos;
  for (size_t i = at + 1; i < close; ++i) {
    if (!IsWordCharacter(text[i])) return std::string_view::npos;
  }
  return close + 1;
}

// Glob matching over tokens: a literal character, or one <word> part, taken as one word character
// followed by any number of them. Time and memory grow with the product of the two lengths.
bool Match(std::string_view pattern, std::string_view name) {
  enum class Token : uint8_t { Literal, Word, Words };
  std::vector<std::pair<Token, char>> tokens;
  for (size_t i = 0; i < pattern.size();) {
    const size_t end = PlaceholderEnd(pattern, i);
    if (end == std::string_view::npos) {
      tokens.emplace_back(Token::Literal, pattern[i++]);
    } else {
      tokens.emplace_back(Token::Word, '\0');
      tokens.emplace_back(Token::Words, '\0');
      i = end;
    }
  }
  // reached[j]: the tokens so far can take the first j characters of the name.
  std::vector<uint8_t> reached(name.size() + 1, 0);
  reached[0] = 1;
  for (const auto& [token, literal] : tokens) {
    std::vector<uint8_t> next(name.size() + 1, 0);
    for (size_t j = 0; j <= name.size(); ++j) {
      if (token == Token::Words) {
        next[j] = reached[j] || (j > 0 && next[j - 1] && IsWordCharacter(name[j - 1]));
      } else if (j > 0 && reached[j - 1]) {
        next[j] = token == Token::Literal ? name[j - 1] == literal : IsWordCharacter(name[j - 1]);
      }
    }
    reached = std::move(next);
  }
  return reached[name.size()] != 0;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

[[noreturn]] void Refuse(size_t line, const std::string& what) {
  throw std::invalid_argument("key table line " + std::to_string(line) + ": " + what);
}

// Letters, digits, '_', '.' and <word> parts: what a section name or a key may hold here.
bool IsNameText(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      const size_t end = PlaceholderEnd(text, i);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (IsWordCharacter(text[i]) || text[i] == '.') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsKeyPattern(std::string_view text) {
  for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (PlaceholderEnd(text, i) != std::string_view::npos) return true;
  }
  return false;
}

bool MatchesKeyPattern(std::string_view pattern, std::string_view name) { return Match(pattern, name); }

bool SectionKeys::Knows(std::string_view key) const {
  if (anyKey) return true;
  if (std::binary_search(keys.begin(), keys.end(), key)) return true;
  return std::any_of(patterns.begin(), patterns.end(),
                     [key](const std::string& pattern) { return MatchesKeyPattern(pattern, key); });
}

bool SectionKeys::NameMatches(std::string_view section) const {
  return IsKeyPattern(name) ? MatchesKeyPattern(name, section) : name == section;
}

std::vector<NodeKeyTable> ParseNodeKeyTables(std::string_view text) {
  std::vector<NodeKeyTable> tables;
  size_t lineNumber = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> words = Words(line);
    if (words.empty() || words.front().front() == '#') continue;

    if (words.front() == "type") {
      if (words.size() != 2) Refuse(lineNumber, "expected `type <name>`");
      tables.push_back({std::string(words[1]), NodeFrames::Unknown, {}});
      continue;
    }
    if (tables.empty()) Refuse(lineNumber, "expected `type <name>` before `" + std::string(words.front()) + "`");
    NodeKeyTable& table = tables.back();
    if (words.front() == "frames") {
      if (words.size() != 2) {
        Refuse(lineNumber, "expected `frames own`, `frames tick`, `frames parents`, `frames sets` or `frames unknown`");
      }
      if (words[1] == "own") {
        table.frames = NodeFrames::Own;
      } else if (words[1] == "tick") {
        table.frames = NodeFrames::Tick;
      } else if (words[1] == "parents") {
        table.frames = NodeFrames::Parents;
      } else if (words[1] == "sets") {
        table.frames = NodeFrames::Sets;
      } else if (words[1] == "unknown") {
        table.frames = NodeFrames::Unknown;
      } else {
        Refuse(lineNumber, "frames '" + std::string(words[1]) + "', expected own, tick, parents, sets or unknown");
      }
      continue;
    }

    // <selector> [<name>]: <key>...  (the colon ends the selector's last word)
    size_t keysFrom = 0;
    while (keysFrom < words.size() && words[keysFrom].back() != ':') ++keysFrom;
    if (keysFrom == words.size()) Refuse(lineNumber, "expected `<selector> [<name>]: <key>...`, found no ':'");
    std::vector<std::string_view> head(words.begin(), words.begin() + static_cast<ptrdiff_t>(keysFrom) + 1);
    head.back().remove_suffix(1);
    if (head.back().empty()) head.pop_back();
    SectionKeys section;
    if (head.size() == 1 && (head[0] == "any" || head[0] == "first")) {
      section.selector = head[0] == "any" ? SectionKeys::Selector::Any : SectionKeys::Selector::First;
    } else if (head.size() == 2 && (head[0] == "listed" || head[0] == "semantic" || head[0] == "fixed" ||
                                    head[0] == "holding" || head[0] == "tagged")) {
      section.selector = head[0] == "listed"     ? SectionKeys::Selector::Listed
                         : head[0] == "semantic" ? SectionKeys::Selector::Semantic
                         : head[0] == "fixed"    ? SectionKeys::Selector::Fixed
                         : head[0] == "tagged"   ? SectionKeys::Selector::Tagged
                                                 : SectionKeys::Selector::Holding;
      if (!IsNameText(head[1])) Refuse(lineNumber, "'" + std::string(head[1]) + "' is no section name");
      section.name = std::string(head[1]);
    } else {
      Refuse(lineNumber,
             "expected `any:`, `first:`, `listed <section>:`, `semantic <name>:`, `tagged <key>:`, `fixed <section>:` "
             "or `holding <key>:`");
    }
    for (size_t i = keysFrom + 1; i < words.size(); ++i) {
      const std::string_view key = words[i];
      if (key == "*") {
        section.anyKey = true;
      } else if (!IsNameText(key)) {
        Refuse(lineNumber, "'" + std::string(key) + "' is no key");
      } else if (IsKeyPattern(key)) {
        section.patterns.emplace_back(key);
      } else {
        section.keys.emplace_back(key);
      }
    }
    // A line that comes again adds its keys to the first.
    auto same = std::find_if(table.sections.begin(), table.sections.end(), [&](const SectionKeys& s) {
      return s.selector == section.selector && s.name == section.name;
    });
    if (same == table.sections.end()) {
      table.sections.push_back(std::move(section));
      same = table.sections.end() - 1;
    } else {
      same->anyKey = same->anyKey || section.anyKey;
      same->keys.insert(same->keys.end(), section.keys.begin(), section.keys.end());
      same->patterns.insert(same->patterns.end(), section.patterns.begin(), section.patterns.end());
    }
    std::sort(same->keys.begin(), same->keys.end());
    same->keys.erase(std::unique(same->keys.begin(), same->keys.end()), same->keys.end());
  }
  return tables;
}

}  // namespace Quillon::Corvane

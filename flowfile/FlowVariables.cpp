#include "flowfile/FlowVariables.hpp"

#include <algorithm>
#include <optional>
#include <regex>
#include <stdexcept>

#include "Common/ClosestNames.hpp"
#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

constexpr const char* DefaultScope = "scope";
constexpr const char* EnvironmentScope = "env";

// Matches of the pattern are never longer than this in any sensible flow; longer candidates are
// refused rather than handed to the recursive regex executor, whose stack use grows with the match.
constexpr size_t MaxReferenceLength = 4096;

// Undefined references of one text whose reason (with the closest names) is worked out.
constexpr size_t MaxExplainedReferences = 64;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Match {
  size_t begin = 0;
  size_t end = 0;
  bool tooLong = false;  // a candidate longer than MaxReferenceLength, not handed to the regex
};

// The one span at `p` (which starts with "${") that the pattern could match: "${", word characters,
// at most one '.', word characters, "}". Returns its end, or 0 when the pattern cannot match at p.
size_t CandidateEnd(std::string_view text, size_t p) {
  size_t i = p + 2;
  size_t firstWord = 0;
  while (i < text.size() && IsWordChar(text[i])) ++i, ++firstWord;
  if (i < text.size() && text[i] == '}' && firstWord >= 2) return i + 1;
  if (i < text.size() && text[i] == '.' && firstWord >= 1) {
    ++i;
    size_t secondWord = 0;
    while (i < text.size() && IsWordChar(text[i])) ++i, ++secondWord;
    if (i < text.size() && text[i] == '}' && secondWord >= 1) return i + 1;
  }
  return 0;
}

// Text between the pattern's braces, e.g. "scope.name" for "${scope.name}".
std::string ReferenceText(std::string_view match) {
  std::string reference;
  reference.reserve(match.size());
  for (char c : match) {
    if (c != '$' && c != '{' && c != '}') reference.push_back(c);
  }
  return reference;
}

// Start of the tail of `text` that a value appended to it could complete into a reference:
// a lone "$", or "${" followed by word characters and dots. text.size() when there is none.
size_t OpenReferenceStart(std::string_view text) {
  size_t i = text.size();
  const size_t limit = text.size() > MaxReferenceLength ? text.size() - MaxReferenceLength : 0;
  while (i > limit && (IsWordChar(text[i - 1]) || text[i - 1] == '.')) --i;
  if (i >= 2 && text[i - 2] == '$' && text[i - 1] == '{') return i - 2;
  if (i == text.size() && i >= 1 && text[i - 1] == '$') return i - 1;
  return text.size();
}

// Length of the part of `text` from `pos` that could finish a reference opened before `pos`.
size_t ReferenceContinuation(std::string_view text, size_t pos) {
  size_t j = pos;
  if (j < text.size() && text[j] == '{') ++j;
  const size_t limit = std::min(text.size(), pos + MaxReferenceLength);
  while (j < limit && (IsWordChar(text[j]) || text[j] == '.')) ++j;
  if (j < text.size()) ++j;  // the closing brace, if it is one
  return j - pos;
}

// Why a reference is empty: the scope it names, and what that scope holds instead.
std::string UndefinedReason(const VariableEnvironments& environments, const std::string& scope,
                            const std::string& name) {
  std::vector<std::string> known;
  bool scopeExists = false;
  for (const VariableEnvironments::Scope& existing : environments.Scopes()) {
    if (existing.name != scope) continue;
    scopeExists = true;
    for (const auto& [variable, value] : existing.variables) known.push_back(variable);
  }
  if (scope == EnvironmentScope) {
    return "the environment variable " + name + " is not set (nor a variable env." + name + " given)";
  }
  if (!scopeExists) {
    return "no variable of scope '" + scope + "' is given (vars=\"" +
           (scope == DefaultScope ? std::string() : scope + ".") + name + "=...\" or the scope file)";
  }
  return "it is not defined among the variables of scope '" + scope + "'" + ClosestNamesText(name, known);
}

}  // namespace

void VariableEnvironments::Insert(const std::string& scope, const std::string& name, const std::string& value) {
  const std::string& scopeName = scope.empty() ? std::string(DefaultScope) : scope;
  for (Scope& existing : scopes_) {
    if (existing.name == scopeName) {
      existing.variables[name] = value;
      return;
    }
  }
  scopes_.push_back(Scope{scopeName, {{name, value}}});
}

bool VariableEnvironments::Lookup(const std::string& scope, const std::string& name, std::string& value,
                                  const std::function<std::string()>& place) const {
  bool found = false;
  for (const Scope& existing : scopes_) {
    if (existing.name != scope) continue;
    if (auto it = existing.variables.find(name); it != existing.variables.end()) {
      value = it->second;
      found = true;
    } else {
      CVLOG(LogLevel::Warning) << "Could not find variable substitution value for; " << name
                               << (place ? " (" + place() + ")" : std::string());
      value.clear();
    }
    break;
  }
  if (scope == EnvironmentScope) {
    if (auto fromEnvironment = Environment::Get(name)) {
      value = *fromEnvironment;
      found = true;
    } else {
      CVLOG(LogLevel::Debug) << "System variable not found";
    }
  }
  if (!found) value.clear();
  return found;
}

std::string UndefinedReferencesText(const std::vector<UndefinedReference>& undefined, const std::string& source) {
  constexpr size_t MaxNamed = 8;
  std::string text;
  for (size_t i = 0; i < undefined.size() && i < MaxNamed; ++i) {
    const UndefinedReference& reference = undefined[i];
    text += "\n" + source + ", line " + std::to_string(reference.line) + ": " + reference.reference +
            " was replaced by nothing, " + reference.reason;
  }
  if (undefined.size() > MaxNamed) {
    text += "\n(and " + std::to_string(undefined.size() - MaxNamed) + " more references replaced by nothing)";
  }
  return text;
}

void AddCommandLineVariables(VariableEnvironments& environments, const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    const auto equals = token.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = token.substr(0, equals);
    const std::string value = token.substr(equals + 1);
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      environments.Insert("", key, value);
    } else {
      environments.Insert(key.substr(0, dot), key.substr(dot + 1), value);
    }
  }
}

struct VariablePattern::Impl {
  std::regex pattern;

  Impl() {
    pattern.imbue(std::locale::classic());  // \w is ASCII whatever the process locale
    pattern.assign(R"(\$\{[\w]+?[.]{0,1}[\w]+?\})", std::regex::ECMAScript);
  }

  // Leftmost match of the pattern in `text`, or the candidate before it that is too long to be read.
  std::optional<Match> Find(std::string_view text) const {
    size_t p = 0;
    while ((p = text.find("${", p)) != std::string_view::npos) {
      if (const size_t end = CandidateEnd(text, p); end != 0) {
        if (end - p > MaxReferenceLength) return Match{p, end, true};
        if (std::regex_match(text.begin() + p, text.begin() + end, pattern)) return Match{p, end};
      }
      ++p;
    }
    return std::nullopt;
  }
};

VariablePattern::VariablePattern() : impl_(std::make_unique<Impl>()) {}
VariablePattern::~VariablePattern() = default;
VariablePattern::VariablePattern(VariablePattern&&) noexcept = default;
VariablePattern& VariablePattern::operator=(VariablePattern&&) noexcept = default;

// The result is the same as replacing the leftmost reference of the whole text and searching the
// whole new text again, pass after pass, but each part of the text is looked at a bounded number of
// times. Committed output never holds the start of a reference; `work` holds the text produced by
// the last replacement (plus any open reference before it), which is searched again; `source` is the
// untouched rest. Every character carries the number of replacements it came through, so a value
// that leads back to itself is caught once that number passes MaxExpansionDepth.
void VariablePattern::Substitute(const VariableEnvironments& environments, std::string& text, bool checkValues,
                                 std::vector<UndefinedReference>* undefined, const SubstitutionPlace& place) const {
  // Every reference begins so: most texts (a parameter file per node, a node's attributes) hold none.
  if (text.find("${") == std::string::npos) return;
  const std::string source = std::move(text);
  // The line of `source` at an offset, counted on from the last one asked for: the references are
  // read left to right.
  size_t lineAtCounted = 1;
  size_t lineCountedTo = 0;
  auto lineAt = [&](size_t at) {
    if (at < lineCountedTo) lineAtCounted = 1, lineCountedTo = 0;
    lineAtCounted += static_cast<size_t>(std::count(source.begin() + lineCountedTo, source.begin() + at, '\n'));
    lineCountedTo = at;
    return lineAtCounted;
  };
  auto fail = [&](const std::string& reason, size_t at) {
    const size_t line = lineAt(at);
    ThrowWithLocation(VariableSubstitutionError(place ? reason + " (" + place(line) + ")" : reason, line));
  };
  auto tooLong = [&](std::string_view candidate, size_t at) {
    fail("Variable reference longer than " + std::to_string(MaxReferenceLength) +
             " characters: " + std::string(candidate.substr(0, 40)) + "...",
         at);
  };
  size_t pos = 0;
  std::string out;
  std::vector<uint16_t> outDepth;
  std::string work;
  std::vector<uint16_t> workDepth;
  size_t referenceAt = 0;  // in `source`: the last reference read from it, which nested ones come from
  std::vector<size_t> undefinedAt;  // in `source`, one per entry this call adds to `undefined`
  // Where the reference being looked up stands, for Lookup's Warning (held by reference: no copy
  // of the lambda is made per call).
  const auto placeOfReference = [&] { return place(lineAt(referenceAt)); };
  std::function<std::string()> referencePlace;
  if (place) referencePlace = std::ref(placeOfReference);
  out.reserve(source.size());

  for (;;) {
    std::string matched;
    uint16_t depth = 0;
    std::string tail;
    std::vector<uint16_t> tailDepth;
    if (work.empty()) {
      const std::string_view rest = std::string_view(source).substr(pos);
      const auto match = impl_->Find(rest);
      if (!match) {
        out.append(rest);
        break;
      }
      if (match->tooLong) tooLong(rest.substr(match->begin), pos + match->begin);
      out.append(rest.substr(0, match->begin));
      outDepth.resize(out.size(), 0);
      matched = std::string(rest.substr(match->begin, match->end - match->begin));
      referenceAt = pos + match->begin;
      pos += match->end;
    } else {
      const std::string window = work + source.substr(pos, ReferenceContinuation(source, pos));
      const auto match = impl_->Find(window);
      if (match && match->tooLong) {
        // Beyond the replacement's text it stands in the source as written.
        tooLong(std::string_view(window).substr(match->begin),
                match->begin < work.size() ? referenceAt : pos + (match->begin - work.size()));
      }
      if (!match || match->begin >= work.size()) {
        out += work;
        outDepth.insert(outDepth.end(), workDepth.begin(), workDepth.end());
        work.clear();
        workDepth.clear();
        continue;
      }
      out.append(window, 0, match->begin);
      outDepth.insert(outDepth.end(), workDepth.begin(), workDepth.begin() + match->begin);
      const size_t endInWork = std::min(match->end, work.size());
      depth = *std::max_element(workDepth.begin() + match->begin, workDepth.begin() + endInWork);
      if (match->end <= work.size()) {
        tail = work.substr(match->end);
        tailDepth.assign(workDepth.begin() + match->end, workDepth.end());
      } else {
        pos += match->end - work.size();
      }
      matched = window.substr(match->begin, match->end - match->begin);
    }

    const std::string reference = ReferenceText(matched);
    const auto dot = reference.find('.');
    const std::string scope = dot == std::string::npos ? std::string(DefaultScope) : reference.substr(0, dot);
    const std::string name = dot == std::string::npos ? reference : reference.substr(dot + 1);
    std::string value;
    if (!environments.Lookup(scope, name, value, referencePlace) && undefined != nullptr) {
      // The reasons compare names with every variable of the scope: only so many, whatever the text.
      undefined->push_back({matched, 0,
                            undefinedAt.size() < MaxExplainedReferences ? UndefinedReason(environments, scope, name)
                                                                        : std::string("it is not defined")});
      undefinedAt.push_back(referenceAt);
    }
    if (checkValues && !value.empty() && value.find_first_of("\";{}") != std::string::npos) {
      fail("Variable " + reference + " used in parameter file contained one of \";{}. We're trying to " +
               "protect you from yourself.",
           referenceAt);
    }
    if (depth >= MaxExpansionDepth) {
      fail("Variable substitution does not terminate: " + matched + " leads back to itself (more than " +
               std::to_string(MaxExpansionDepth) + " nested expansions)",
           referenceAt);
    }

    const size_t open = OpenReferenceStart(out);
    std::string next = out.substr(open);
    std::vector<uint16_t> nextDepth(outDepth.begin() + open, outDepth.end());
    out.resize(open);
    outDepth.resize(open);
    next += value;
    nextDepth.resize(next.size(), static_cast<uint16_t>(depth + 1));
    next += tail;
    nextDepth.insert(nextDepth.end(), tailDepth.begin(), tailDepth.end());
    work = std::move(next);
    workDepth = std::move(nextDepth);
    if (out.size() + work.size() + (source.size() - pos) > MaxResultSize) {
      fail("Variable substitution does not terminate: " + matched + " grows the text beyond " +
               std::to_string(MaxResultSize) + " bytes",
           referenceAt);
    }
  }
  if (!undefinedAt.empty()) {
    // References are read from the text left to right: their lines are counted in one walk.
    const size_t first = undefined->size() - undefinedAt.size();
    size_t line = 1;
    size_t counted = 0;
    for (size_t i = 0; i < undefinedAt.size(); ++i) {
      line += static_cast<size_t>(std::count(source.begin() + counted, source.begin() + undefinedAt[i], '\n'));
      counted = undefinedAt[i];
      (*undefined)[first + i].line = line;
    }
  }
  text = std::move(out);
}

}  // namespace Quillon::Corvane

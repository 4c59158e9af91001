#pragma once
// Flow variables: named scopes of text variables filled from command-line tokens and scope files,
// and the substitution of ${name} and ${scope.name} references in flow texts. The scope "env" is
// the process environment, read at each lookup.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Corvane {

class VariableEnvironments {
 public:
  struct Scope {
    std::string name;
    std::map<std::string, std::string> variables;
  };

  // An empty scope name means "scope". Replaces an earlier value of the same scope and name.
  void Insert(const std::string& scope, const std::string& name, const std::string& value);

  // Sets `value` from the scope's variable (a Warning and empty when the scope exists but lacks the
  // name; `place`, when given, says where the reference stands, "(<place>)" behind the Warning's
  // text) and, for the scope "env", from the environment when the variable is set there (a Debug
  // line when it is not). False when neither gave a value: `value` is then empty.
  bool Lookup(const std::string& scope, const std::string& name, std::string& value,
              const std::function<std::string()>& place = {}) const;

  const std::vector<Scope>& Scopes() const { return scopes_; }

 private:
  std::vector<Scope> scopes_;  // in order of creation
};

// Splits command-line tokens "[scope.]name=value" (value may hold further '=' and '.') and
// inserts them; tokens without '=' are ignored.
void AddCommandLineVariables(VariableEnvironments& environments, const std::vector<std::string>& tokens);

// A reference that no variable defines, replaced by nothing: where it stands and why it is empty,
// for the error of a text that then no longer parses ("MaxFrameCount = ;").
struct UndefinedReference {
  std::string reference;  // as written, "${frames}"; one that a value held, as the value held it
  size_t line = 0;        // 1-based line of the substituted text holding it (or the reference that led to it)
  std::string reason;     // "not defined among the variables of scope 'scope'; closest: 'frame'"
};

// "\n<source>, line <n>: ${x} was replaced by nothing, <reason>" for each reference (a bounded
// number of them), to follow the text of an error of the substituted text.
std::string UndefinedReferencesText(const std::vector<UndefinedReference>& undefined, const std::string& source);

// How a message names where a substituted text stands, given the line of that text (from 1) that a
// reference stands on: "parameter file F, line 3", or for the text of a flow document's element or
// attribute the place of that element ("flow file F, line 7"), whatever the line.
using SubstitutionPlace = std::function<std::string(size_t line)>;

// A substitution that cannot be made: a value refused in a parameter file, a reference that leads
// back to itself or grows the text without end, a reference too long to be read. A std::runtime_error;
// `Line()` is the line of the substituted text (from 1) that holds the reference (or the reference
// that led to it).
class VariableSubstitutionError : public std::runtime_error {
 public:
  VariableSubstitutionError(const std::string& text, size_t line) : std::runtime_error(text), line_(line) {}
  size_t Line() const { return line_; }

 private:
  size_t line_ = 0;
};

// The compiled reference pattern; one per flow-build context, reused for every substitution.
class VariablePattern {
 public:
  VariablePattern();
  ~VariablePattern();
  VariablePattern(VariablePattern&&) noexcept;
  VariablePattern& operator=(VariablePattern&&) noexcept;

  // Replaces the leftmost reference by its value until no reference is left; a value may itself
  // hold references, which are expanded in turn. A reference no variable defines becomes empty (see
  // Lookup) and, when `undefined` is given, is listed there. With `checkValues` (texts of parameter
  // files) a non-empty value holding '"', ';', '{' or '}' throws VariableSubstitutionError. A reference
  // that leads back to itself throws VariableSubstitutionError instead of expanding without end.
  // `place`, when given, names where the text stands in Lookup's Warning and, "(<place>)" behind the
  // reason, in the error; it is asked only for those.
  void Substitute(const VariableEnvironments& environments, std::string& text, bool checkValues,
                  std::vector<UndefinedReference>* undefined = nullptr, const SubstitutionPlace& place = {}) const;

  // Nested expansions allowed below one reference of the original text, and the largest text a
  // substitution may produce; beyond either the substitution cannot terminate sensibly.
  static constexpr unsigned MaxExpansionDepth = 256;
  static constexpr size_t MaxResultSize = size_t{256} << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Corvane

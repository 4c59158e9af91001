// The parameter-text grammar (Boost.Spirit Qi). Kept in this one translation unit: nothing else
// includes Spirit.
//
// No skipper is used: blanks and comments are consumed by `skip_` at fixed places, so none may
// stand inside a token, between '[' and a section name, or between the name and ']'.
#include "flowfile/ParameterGrammar.hpp"

#include <algorithm>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/fusion/include/at_c.hpp>
#include <boost/fusion/include/std_pair.hpp>
#include <boost/spirit/home/classic/iterator/position_iterator.hpp>
#include <boost/spirit/include/qi.hpp>
#include <boost/variant.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Parameters::grammar {

// Qi fills a boost::variant; the result is moved into the public std::variant afterwards.
using QiValue =
    boost::variant<Matrix<bool>, Matrix<double>, Matrix<float>, Matrix<uint32_t>, Matrix<int32_t>, Matrix<std::string>>;

struct QiSection {
  std::string name;
  std::vector<std::pair<std::string, QiValue>> pairs;
};

}  // namespace Quillon::Parameters::grammar

BOOST_FUSION_ADAPT_STRUCT(Quillon::Parameters::grammar::QiSection, name, pairs)

namespace Quillon::Parameters::grammar {

namespace qi = boost::spirit::qi;
namespace classic = boost::spirit::classic;

using Position = classic::file_position_base<std::string>;
using Iterator = classic::position_iterator<const char*, Position>;

// Reals are matched by their text and converted by std::from_chars (correctly rounded, independent
// of the process locale). The library's own real parser (Boost 1.74) counts leading zeros against
// the digits a float can hold and drops the digits after them ("0000000001.5" read as 0), and
// leaves a value below the smallest exponent half scaled ("0.<80 zeros>1" read as 1e-37).

// True when a real text too large or too small for its type stands for a value below the smallest
// one, that is when its first non-zero digit lies before the decimal point's position 0 after the
// exponent is applied.
bool IsUnderflow(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int64_t integerDigits = 0;  // from the first non-zero digit to the point
  int64_t fractionZeros = 0;  // zeros after the point before the first non-zero digit
  bool nonZero = false;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      fraction = true;
    } else if (!fraction) {
      if (nonZero || c != '0') {
        nonZero = true;
        ++integerDigits;
      }
    } else if (!nonZero) {
      if (c == '0') {
        ++fractionZeros;
      } else {
        nonZero = true;
      }
    }
  }
  if (!nonZero) return true;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  const int64_t leading = integerDigits > 0 ? integerDigits - 1 : -(fractionZeros + 1);
  return leading + exponent < 0;
}

const char* DigitsEnd(const char* at, const char* end) {
  while (at != end && *at >= '0' && *at <= '9') ++at;
  return at;
}

// The end of an exponent's text from `at` (exponent_); null when none is there.
const char* ExponentEnd(const char* at, const char* end) {
  if (at == end || (*at != 'e' && *at != 'E')) return nullptr;
  ++at;
  if (at != end && (*at == '+' || *at == '-')) ++at;
  const char* digits = DigitsEnd(at, end);
  return digits == at ? nullptr : digits;
}

// The end of a finite real's text from `at` (realSyntax_ but infinity and nan); null when none is
// there.
const char* FiniteRealEnd(const char* at, const char* end) {
  if (at != end && (*at == '+' || *at == '-')) ++at;
  const char* digits = DigitsEnd(at, end);
  if (digits != at && digits != end && *digits == '.') {
    const char* fraction = DigitsEnd(digits + 1, end);
    const char* exponent = ExponentEnd(fraction, end);
    return exponent ? exponent : fraction;
  }
  if (digits == at && at != end && *at == '.') {
    const char* fraction = DigitsEnd(at + 1, end);
    if (fraction == at + 1) return nullptr;
    const char* exponent = ExponentEnd(fraction, end);
    return exponent ? exponent : fraction;
  }
  return digits != at ? ExponentEnd(digits, end) : nullptr;
}

// Whether the text at `at` begins with `word` (lower case), letter case ignored.
bool BeginsAnyCase(const char* at, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - at) < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = at[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The end of an infinity's or a NaN's text from `at` (the rest of realSyntax_); null when none is
// there.
const char* InfinityOrNanEnd(const char* at, const char* end) {
  if (at != end && (*at == '+' || *at == '-')) ++at;
  for (const std::string_view word : {"infinity", "inf"}) {
    if (BeginsAnyCase(at, end, word)) return at + word.size();
  }
  if (!BeginsAnyCase(at, end, "nan")) return nullptr;
  at += 3;
  if (at != end && *at == '(') {
    const char* close = std::find(at + 1, end, ')');
    if (close != end) return close + 1;
  }
  return at;
}

// Semantic action: converts the matched text into the rule's attribute; a value too large for the
// type does not match (as with the library's parser), one too small becomes a zero of its sign.
template <class T>
struct ConvertReal {
  template <class Context>
  void operator()(const std::string& text, Context& context, bool& pass) const {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;  // from_chars takes no plus sign
    T value{};
    const auto [ptr, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range && IsUnderflow(text)) {
      value = std::copysign(T(0), text.front() == '-' ? T(-1) : T(1));
    } else if (error != std::errc() || ptr != end) {
      pass = false;
      return;
    }
    boost::fusion::at_c<0>(context.attributes) = value;
  }
};

template <class It>
struct ParameterGrammar : qi::grammar<It, std::vector<QiSection>()> {
  ParameterGrammar() : ParameterGrammar::base_type(sections_) {
    using qi::attr;
    using qi::char_;
    using qi::hold;
    using qi::lit;
    using qi::repeat;

    // Strict reals need a '.' or an exponent (or are nan/inf in any letter case), so a plain 1
    // stays an integer. Out-of-range integers do not match at all.
    const qi::uint_parser<uint32_t, 16, 1, -1> hex32;
    const qi::int_parser<int32_t, 10, 1, -1> int32;

    // Blanks and comments in any order. Written as a loop rather than as blanks followed by an
    // optional comment that again ends in blanks and comments: that recursion grew the stack by
    // one frame per comment line, and a long run of comment lines overflowed it.
    comment_ = lit('#') >> *(char_ - '\n');
    skip_ = *(char_(" \t\r\n") | comment_);

    key_ = +char_("a-zA-Z_0-9.");

    digits_ = +char_("0-9");
    exponent_ = char_("eE") >> -char_("+-") >> digits_;
    realSyntax_ =
        -char_("+-") >> ((digits_ >> lit('.') >> -digits_ >> -exponent_) | (lit('.') >> digits_ >> -exponent_) |
                         (digits_ >> exponent_) | qi::no_case["infinity"] | qi::no_case["inf"] |
                         (qi::no_case["nan"] >> -(lit('(') >> *(char_ - ')') >> lit(')'))));
    realText_ = qi::raw[realSyntax_];

    bval_ = ((lit("true") | lit("True")) >> attr(true) | (lit("false") | lit("False")) >> attr(false)) >> skip_;
    dval_ = qi::omit[realText_[ConvertReal<double>()]] >> lit('d') >> skip_;
    fval_ = qi::omit[realText_[ConvertReal<float>()]] >> skip_;
    uval_ = lit("0x") >> hex32 >> skip_;
    ival_ = int32 >> skip_;
    sval_ = (lit('"') >> *(char_ - '"') >> lit('"') | char_("a-zA-Z\\${}") >> *char_("a-zA-Z0-9_\\${}")) >> skip_;

    // A row is a braced list or a lone element. hold[] drops what a failed braced attempt had
    // collected before the lone-element alternative runs ("{a, b}" is two rows: "{a" and "b}").
#define CORVANE_ROW_AND_MATRIX(X)                                                                                 \
  X##vec_ = hold[lit('{') >> skip_ >> (X##val_ % (lit(',') >> skip_)) >> lit('}') >> skip_] | repeat(1)[X##val_]; \
  X##mat_ = X##vec_ % (lit(',') >> skip_);
    CORVANE_ROW_AND_MATRIX(b)
    CORVANE_ROW_AND_MATRIX(d)
    CORVANE_ROW_AND_MATRIX(f)
    CORVANE_ROW_AND_MATRIX(u)
    CORVANE_ROW_AND_MATRIX(i)
    CORVANE_ROW_AND_MATRIX(s)
#undef CORVANE_ROW_AND_MATRIX

    // The first alternative that matches decides the type and is never given up for a later one,
    // so every element of a value must have the form of the first.
    value_ = (bmat_ | dmat_ | fmat_ | umat_ | imat_ | smat_) >> lit(';') >> skip_;
    pair_ = key_ >> skip_ >> lit('=') >> skip_ >> value_;
    section_ = lit('[') >> key_ >> lit(']') >> skip_ >> *pair_;
    sections_ = skip_ >> +section_;
  }

  qi::rule<It> skip_, comment_, digits_, exponent_, realSyntax_;
  qi::rule<It, std::string()> key_, realText_;
  qi::rule<It, bool()> bval_;
  qi::rule<It, double()> dval_;
  qi::rule<It, float()> fval_;
  qi::rule<It, uint32_t()> uval_;
  qi::rule<It, int32_t()> ival_;
  qi::rule<It, std::string()> sval_;
  qi::rule<It, std::vector<bool>()> bvec_;
  qi::rule<It, std::vector<double>()> dvec_;
  qi::rule<It, std::vector<float>()> fvec_;
  qi::rule<It, std::vector<uint32_t>()> uvec_;
  qi::rule<It, std::vector<int32_t>()> ivec_;
  qi::rule<It, std::vector<std::string>()> svec_;
  qi::rule<It, Matrix<bool>()> bmat_;
  qi::rule<It, Matrix<double>()> dmat_;
  qi::rule<It, Matrix<float>()> fmat_;
  qi::rule<It, Matrix<uint32_t>()> umat_;
  qi::rule<It, Matrix<int32_t>()> imat_;
  qi::rule<It, Matrix<std::string>()> smat_;
  qi::rule<It, QiValue()> value_;
  qi::rule<It, std::pair<std::string, QiValue>()> pair_;
  qi::rule<It, QiSection()> section_;
  qi::rule<It, std::vector<QiSection>()> sections_;
};

struct ToParameterValue : boost::static_visitor<ParameterValue> {
  template <class M>
  ParameterValue operator()(M& matrix) const {
    return ParameterValue(std::move(matrix));
  }
};

// A number of a failed pair's value that its form cannot hold, and why, when that is what failed
// the pair: the grammar refuses it without a word (no form matches). Looked for on the failure path
// only, from `at`, where the parse stopped (the start of a pair when its value failed). Elements are
// read while they are numbers of the first one's form (decimal or hex integer, real, real ending in
// d) that fit it; anything else ends the search, so a value that fails for another reason keeps the
// plain message. One pass over the value's text.
struct OutOfRange {
  const char* begin = nullptr;
  const char* end = nullptr;
  std::string reason;
};

// The characters of a number a refusal shows: a long one is cut, the line below it shows it whole.
constexpr size_t kShownNumber = 24;

// The forms of number an element may take, as the rules try them: a real ending in d (Double), a
// real (Float), a hex integer (UInt32), a decimal integer (Int32).
enum class NumberForm { kDouble, kFloat, kHex, kDecimal };

// Why a real text of `form` (its 'd' left off) is beyond its type; empty when it fits, or when it
// is too small and so reads as a zero of its sign.
std::string RealBeyondItsType(std::string_view real, NumberForm form) {
  constexpr std::string_view kFloatRange = "(-3.4028235e38 to 3.4028235e38)";
  constexpr std::string_view kDoubleRange = "(-1.7976931348623157e308 to 1.7976931348623157e308)";
  const auto beyond = [real]<class T>(T) {
    const char* begin = real.data() + (real.front() == '+' ? 1 : 0);  // from_chars takes no plus sign
    T value{};
    return std::from_chars(begin, real.data() + real.size(), value, std::chars_format::general).ec ==
               std::errc::result_out_of_range &&
           !IsUnderflow(real);
  };
  if (form == NumberForm::kDouble) {
    if (!beyond(double{})) return {};
    return " is out of range: a real ending in d is a Double " + std::string(kDoubleRange);
  }
  if (!beyond(float{})) return {};
  std::string reason = " is out of range: a real is a Float " + std::string(kFloatRange);
  if (beyond(double{})) return reason + ", and beyond Double " + std::string(kDoubleRange) + " too";
  // A number shown cut: the advice names the 'd' alone.
  if (real.size() <= kShownNumber) return reason + "; write it as " + std::string(real) + "d for a Double key";
  return reason + "; write it with a d after it for a Double key";
}

std::optional<OutOfRange> FindOutOfRangeNumber(const char* at, const char* end) {
  const auto blanks = [end](const char* p) {
    while (p != end) {
      if (*p == '#') {
        p = std::find(p, end, '\n');
      } else if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
        ++p;
      } else {
        break;
      }
    }
    return p;
  };
  const auto isKey = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  const auto endsToken = [end](const char* p) {
    return p == end || std::string_view(" \t\r\n#,};").find(*p) != std::string_view::npos;
  };

  const char* p = at;
  while (p != end && isKey(*p)) ++p;
  if (p == at) return std::nullopt;
  p = blanks(p);
  if (p == end || *p != '=') return std::nullopt;
  bool braced = false;
  std::optional<NumberForm> rowForm;
  for (p = blanks(p + 1);;) {
    if (!braced && p != end && *p == '{') {
      braced = true;
      p = blanks(p + 1);
    }
    const char* begin = p;
    std::string reason;
    const char* finite = FiniteRealEnd(p, end);
    if (const char* real = finite ? finite : InfinityOrNanEnd(p, end)) {
      const NumberForm form = real != end && *real == 'd' ? NumberForm::kDouble : NumberForm::kFloat;
      if (rowForm.value_or(form) != form) return std::nullopt;
      rowForm = form;
      p = form == NumberForm::kDouble ? real + 1 : real;
      if (!endsToken(p)) return std::nullopt;
      // Infinities and NaNs fit either type.
      if (finite) reason = RealBeyondItsType(std::string_view(begin, static_cast<size_t>(real - begin)), form);
    } else {
      const bool hex = end - p > 2 && p[0] == '0' && p[1] == 'x';
      const NumberForm form = hex ? NumberForm::kHex : NumberForm::kDecimal;
      if (rowForm.value_or(form) != form) return std::nullopt;
      rowForm = form;
      bool negative = false;
      if (hex) {
        p += 2;
      } else if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
      }
      // Saturates above the largest value of either form: beyond that, only "too large" matters.
      constexpr uint64_t kCap = uint64_t{1} << 33;
      uint64_t value = 0;
      const char* digits = p;
      for (; p != end; ++p) {
        const char c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          break;
        }
        value = std::min(value * (hex ? 16 : 10) + static_cast<uint64_t>(digit), kCap);
      }
      if (p == digits || !endsToken(p)) return std::nullopt;

      if (hex && value > UINT32_MAX) {
        reason = " is beyond UInt32 (a hex integer is at most 0xFFFFFFFF)";
      } else if (!hex && (negative ? value > uint64_t{1} << 31 : value > INT32_MAX)) {
        reason = " is out of range: a decimal integer is an Int32 (-2147483648 to 2147483647)";
        if (!negative && value <= UINT32_MAX) {
          char hexForm[16];
          std::snprintf(hexForm, sizeof hexForm, "0x%X", static_cast<unsigned>(value));
          reason += std::string("; write it as ") + hexForm + " for a UInt32 key";
        } else if (!negative) {
          reason += ", and beyond UInt32 (0xFFFFFFFF) too";
        }
      }
    }
    if (!reason.empty()) return OutOfRange{begin, p, std::move(reason)};

    p = blanks(p);
    if (braced && p != end && *p == '}') {
      braced = false;
      p = blanks(p + 1);
    }
    if (p == end || *p != ',') return std::nullopt;
    p = blanks(p + 1);
  }
}

// The first character of `text` at or after `at` that is neither blank nor part of a comment; the
// end when there is none.
const char* PastBlanks(const char* at, const char* end) {
  while (at != end) {
    if (*at == '#') {
      at = std::find(at, end, '\n');
    } else if (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n') {
      ++at;
    } else {
      break;
    }
  }
  return at;
}

[[noreturn]] void ThrowSyntaxError(std::string_view text, Iterator where, std::string_view source,
                                   std::string reason = {}) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!reason.empty()) {
    // Said by the caller.
  } else if (std::optional<OutOfRange> found = FindOutOfRangeNumber(where.base(), end)) {
    const std::string_view number(found->begin, static_cast<size_t>(found->end - found->begin));
    reason = ": " + std::string(number.substr(0, kShownNumber));
    if (number.size() > kShownNumber) reason += "... (" + std::to_string(number.size()) + " characters)";
    reason += found->reason;
    while (where.base() != found->begin) ++where;  // counts lines and tab stops as the parse does
  }

  const Position& position = where.get_position();
  const char* at = where.base();
  const char* lineBegin = at;
  while (lineBegin != begin && lineBegin[-1] != '\n' && lineBegin[-1] != '\r') --lineBegin;
  const char* lineEnd = std::find_if(at, end, [](char c) { return c == '\n' || c == '\r'; });

  std::string message = (source.empty() ? std::string() : std::string(source) + ": ") + "syntax error in line " +
                        std::to_string(position.line) + ":" + std::to_string(position.column) + reason + "\n";
  message.append(lineBegin, lineEnd);
  message += "\n";
  message.append(static_cast<size_t>(std::max(position.column - 1, 0)), ' ');
  message += "^- here";
  throw Corvane::FlowConfigurationError(message);
}

// The common plain texts read directly, for a flow may list a parameter file per node and the
// rules above cost some thousand instructions and a dozen allocations for a section of one key.
// Read here: sections of keys whose value each is one element (no braces, no commas) of a finite
// real, a decimal or hex integer that its form holds, true or false, a quoted string, or a bare
// string that no other form begins. Whatever else a text holds, and any text that fails, is left to
// the rules (nullopt): they decide it and name what is wrong. What is read here is what the rules
// read, by the same order of forms: the first form that matches decides the type.
class PlainText {
 public:
  explicit PlainText(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::vector<section>> Read() {
    std::vector<section> sections;
    Skip();
    if (!Is('[')) return std::nullopt;
    while (at_ != end_) {
      if (Is('[')) {
        ++at_;
        const std::string_view name = Key();
        if (name.empty() || !Is(']')) return std::nullopt;
        ++at_;
        sections.push_back({std::string(name), {}});
        Skip();
        continue;
      }
      const std::string_view key = Key();
      if (key.empty()) return std::nullopt;
      Skip();
      if (!Is('=')) return std::nullopt;
      ++at_;
      Skip();
      std::optional<ParameterValue> value = Value();
      if (!value) return std::nullopt;
      Skip();
      if (!Is(';')) return std::nullopt;
      ++at_;
      Skip();
      sections.back().pairs.emplace_back(std::string(key), std::move(*value));
    }
    return sections;
  }

 private:
  static bool IsKey(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  // The characters of a bare string: its first, and those after it.
  static bool IsBareFirst(char c) { return IsLetter(c) || c == '\\' || c == '$' || c == '{' || c == '}'; }
  static bool IsBare(char c) { return IsBareFirst(c) || IsDigit(c) || c == '_'; }

  bool Is(char c) const { return at_ != end_ && *at_ == c; }
  // Whether the text at `at` begins with `word`, letter case ignored when `anyCase`.
  bool Begins(const char* at, std::string_view word, bool anyCase = false) const {
    if (static_cast<size_t>(end_ - at) < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = at[i];
      if (anyCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  }
  const char* Digits(const char* at) const { return DigitsEnd(at, end_); }
  // Blanks and comments (skip_).
  void Skip() {
    while (at_ != end_) {
      if (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n') {
        ++at_;
      } else if (*at_ == '#') {
        while (at_ != end_ && *at_ != '\n') ++at_;
      } else {
        break;
      }
    }
  }
  std::string_view Key() {
    const char* begin = at_;
    while (at_ != end_ && IsKey(*at_)) ++at_;
    return {begin, static_cast<size_t>(at_ - begin)};
  }
  // A real's text converted as ConvertReal does; nullopt for one it takes otherwise (out of range).
  template <class T>
  static std::optional<T> Converted(const char* begin, const char* end) {
    if (*begin == '+') ++begin;
    T value{};
    const auto [ptr, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
  }
  // A value of one element: one row of it (made in place, not copied from a list).
  template <class T>
  static ParameterValue One(T value) {
    Matrix<T> rows(1);
    rows.front().push_back(std::move(value));
    return ParameterValue(std::move(rows));
  }

  std::optional<ParameterValue> Value() {
    if (at_ == end_) return std::nullopt;
    // bval_: the letters alone, whatever follows them.
    for (const auto& [word, value] :
         {std::pair{"true", true}, std::pair{"True", true}, std::pair{"false", false}, std::pair{"False", false}}) {
      if (Begins(at_, word)) {
        at_ += std::strlen(word);
        return One(value);
      }
    }
    // dval_, then fval_.
    if (const char* end = FiniteRealEnd(at_, end_)) {
      if (end != end_ && *end == 'd') {
        const std::optional<double> value = Converted<double>(at_, end);
        if (!value) return std::nullopt;
        at_ = end + 1;
        return One(*value);
      }
      const std::optional<float> value = Converted<float>(at_, end);
      if (!value) return std::nullopt;
      at_ = end;
      return One(*value);
    }
    // Infinities and NaNs, and the words they begin, are left to the rules.
    const char* magnitude = at_ + (*at_ == '+' || *at_ == '-' ? 1 : 0);
    if (Begins(magnitude, "inf", true) || Begins(magnitude, "nan", true)) return std::nullopt;
    // uval_: "0x" and hex digits that a UInt32 holds.
    if (Begins(at_, "0x")) {
      const char* digits = at_ + 2;
      uint64_t value = 0;
      const char* at = digits;
      for (; at != end_; ++at) {
        int digit = -1;
        if (IsDigit(*at)) {
          digit = *at - '0';
        } else if (*at >= 'a' && *at <= 'f') {
          digit = *at - 'a' + 10;
        } else if (*at >= 'A' && *at <= 'F') {
          digit = *at - 'A' + 10;
        } else {
          break;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) return std::nullopt;
      }
      if (at == digits) return std::nullopt;
      at_ = at;
      return One(static_cast<uint32_t>(value));
    }
    // ival_: a sign and decimal digits that an Int32 holds.
    {
      const char* at = at_;
      const bool negative = *at == '-';
      if (*at == '+' || *at == '-') ++at;
      const char* digits = Digits(at);
      if (digits != at) {
        int64_t value = 0;
        for (; at != digits; ++at) {
          value = value * 10 + (*at - '0');
          if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
        }
        if (negative) value = -value;
        if (value > INT32_MAX) return std::nullopt;
        at_ = digits;
        return One(static_cast<int32_t>(value));
      }
    }
    // sval_: quoted, or bare.
    if (*at_ == '"') {
      const char* end = std::find(at_ + 1, end_, '"');
      if (end == end_) return std::nullopt;
      std::string value(at_ + 1, end);
      at_ = end + 1;
      return One(std::move(value));
    }
    if (IsBareFirst(*at_) && *at_ != '{' && *at_ != '}') {
      const char* end = at_ + 1;
      while (end != end_ && IsBare(*end)) ++end;
      // A brace in it is left to the rules, which read one as a row's.
      if (std::find_if(at_, end, [](char c) { return c == '{' || c == '}'; }) != end) return std::nullopt;
      std::string value(at_, end);
      at_ = end;
      return One(std::move(value));
    }
    return std::nullopt;
  }

  const char* at_;
  const char* end_;
};

}  // namespace Quillon::Parameters::grammar

namespace Quillon::Parameters {

std::vector<section> ParseParameterSections(std::string_view text, std::string_view source) {
  if (std::optional<std::vector<section>> read = ReadPlainParameterSections(text)) return std::move(*read);
  return ParseParameterSectionsByRules(text, source);
}

std::optional<std::vector<section>> ReadPlainParameterSections(std::string_view text) {
  return grammar::PlainText(text).Read();
}

std::vector<section> ParseParameterSectionsByRules(std::string_view text, std::string_view source) {
  using namespace grammar;
  // Made once: building the rules allocates a parser object per rule, more than a small file's
  // parse costs (flows list a parameter file per node). Parsing only reads them, from any thread.
  static const ParameterGrammar<Iterator> rules;

  Iterator first(text.data(), text.data() + text.size());
  first.set_tabchars(4);
  const Iterator last;

  std::vector<QiSection> parsed;
  if (!qi::parse(first, last, rules, parsed)) {
    // No section begins the text: nothing at all, or something else first.
    const char* const end = text.data() + text.size();
    const char* const at = PastBlanks(text.data(), end);
    if (at == end) {
      throw Corvane::FlowConfigurationError(
          (source.empty() ? std::string("parameter text") : std::string(source)) +
          " holds no section: it is empty or only blanks and comments, where a [section] header and its \"key = "
          "value;\" pairs are expected");
    }
    Iterator where(text.data(), end);
    where.set_tabchars(4);
    while (where.base() != at) ++where;  // counts lines and tab stops as the parse does
    ThrowSyntaxError(text, where, source, ": expected a [section] header");
  }
  if (first != last) ThrowSyntaxError(text, first, source);

  std::vector<section> result;
  result.reserve(parsed.size());
  for (QiSection& s : parsed) {
    section& out = result.emplace_back();
    out.name = std::move(s.name);
    out.pairs.reserve(s.pairs.size());
    for (auto& [key, value] : s.pairs)
      out.pairs.emplace_back(std::move(key), boost::apply_visitor(ToParameterValue(), value));
  }
  return result;
}

}  // namespace Quillon::Parameters

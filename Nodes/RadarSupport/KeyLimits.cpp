/*
 * Checks the values given for a node's keys against a table of KeyLimit rows, and pairs of already
 * read values against KeyOrder rows, throwing FlowConfigurationError with a readable text when one
 * is broken. CheckKeyLimits looks each row's key up by its Fnv1a32 id. JudgedLimitValues turns the
 * values the reading would take into doubles, BreaksLimit judges them, and LimitValues and
 * LimitExpected build the refusal. Rows are checked in table order and the first broken one
 * throws. NamedCount turns a signed count into an unsigned one or throws a negative_overflow whose
 * text carries the key and value.
 */
#include "Nodes/RadarSupport/KeyLimits.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

bool IsIntegerType(ser::VariantType type) {
  return type == ser::VariantType::Int32 || type == ser::VariantType::UInt32 || type == ser::VariantType::Int16 ||
         type == ser::VariantType::UInt16;
}

// The values of `value` the reading takes for a key of `type`; false when it takes none of them.
bool JudgedLimitValues(const ser::VariantArray& value, KeyLimit::Type type, std::vector<double>& out) {
  // CheckKeyLimits reuses one vector for every row, so clearing here keeps a previous row's values
  // out of this one.
  out.clear();
  const auto add = [&out](const auto* data) {
    if (data != nullptr)
      for (auto v : *data) out.push_back(static_cast<double>(v));
  };
  const ser::VariantType given = value.type();
  if (type == KeyLimit::Type::Float && given == ser::VariantType::Float) {
    add(value.data_float());
    return true;
  }
  // An Int32 key given Float values ends here with false, as does any non-numeric type.
  if (!IsIntegerType(given)) return false;
  switch (given) {
    case ser::VariantType::Int32:
      add(value.data_int32());
      break;
    case ser::VariantType::UInt32:
      add(value.data_uint32());
      break;
    case ser::VariantType::Int16:
      add(value.data_int16());
      break;
    // Only UInt16 reaches here, since the check above admits just the four integer types.
    default:
      add(value.data_uint16());
      break;
  }
  // A Float list is read as Float values only; a single integer converts.
  return type == KeyLimit::Type::Int32 || out.size() == 1;
}

std::string LimitNumber(double v) {
  char text[32];
  // %g keeps six significant digits, so 7.29e9 prints as "7.29e+09"; 32 bytes hold any double
  // printed this way.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string LimitValues(const std::vector<double>& values) {
  // A single value prints bare and a list in braces, e.g. {0, 2.5}.
  if (values.size() == 1) return LimitNumber(values[0]);
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + LimitNumber(values[i]);
  return text + "}";
}

std::string LimitInterval(double low, double high) {
  // Both ends infinite means no interval, and the empty text makes LimitExpected leave the part
  // out.
  if (std::isinf(low) && std::isinf(high)) return "";
  if (std::isinf(high)) return "at least " + LimitNumber(low);
  if (std::isinf(low)) return "at most " + LimitNumber(high);
  return LimitNumber(low) + " .. " + LimitNumber(high);
}

// What the row says, as the refusal states it: "2 values, each 0 .. 100, ascending".
std::string LimitExpected(const KeyLimit& limit) {
  std::string text;
  // Counts are stated only for list rows: minCount 2, maxCount 4 gives "2 to 4 values".
  const bool list = limit.maxCount > 1;
  if (list) {
    text = limit.minCount == limit.maxCount
               ? std::to_string(limit.minCount) + " values"
               : std::to_string(limit.minCount) + " to " + std::to_string(limit.maxCount) + " values";
  }
  const auto part = [&text](const std::string& more) {
    if (!more.empty()) text += (text.empty() ? "" : ", ") + more;
  };
  if (!limit.oneOf.empty()) {
    std::string choices;
    for (size_t i = 0; i < limit.oneOf.size(); ++i)
      choices += (i == 0 ? "" : i + 1 == limit.oneOf.size() ? " or " : ", ") + LimitNumber(limit.oneOf[i]);
    part((list ? "each " : "") + choices);
  }
  const std::string interval = LimitInterval(limit.low, limit.high);
  if (!interval.empty()) part((list ? "each " : "") + interval);
  // Only indexes present in both spans are stated, matching what BreaksLimit checks.
  for (size_t i = 0; i < limit.lowEach.size() && i < limit.highEach.size(); ++i) {
    const std::string each = LimitInterval(limit.lowEach[i], limit.highEach[i]);
    if (!each.empty()) part("value " + std::to_string(i + 1) + " " + each);
  }
  if (limit.ascending) part("ascending");
  return text;
}

bool BreaksLimit(const KeyLimit& limit, const std::vector<double>& values) {
  // A count outside minCount .. maxCount is refused before any value is looked at.
  if (values.size() < limit.minCount || values.size() > limit.maxCount) return true;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!(v >= limit.low && v <= limit.high)) return true;  // NaN breaks every interval
    if (i < limit.lowEach.size() && i < limit.highEach.size() && !(v >= limit.lowEach[i] && v <= limit.highEach[i]))
      return true;
    // Equal neighbours pass; only a strict decrease is refused.
    if (limit.ascending && i > 0 && v < values[i - 1]) return true;
    if (!limit.oneOf.empty()) {
      bool found = false;
      // Exact equality: an integer 3 matches 3.0 in oneOf.
      for (double allowed : limit.oneOf) found = found || v == allowed;
      if (!found) return true;
    }
  }
  return false;
}

// The conversion library's negative-overflow error with a text of its own.
class NamedNegativeOverflow : public boost::numeric::negative_overflow {
 public:
  explicit NamedNegativeOverflow(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

uint32_t NamedCount(const char* key, int32_t value) {
  if (value < 0) {
    // The text starts with the library's own message for the error and appends the key and value.
    throw NamedNegativeOverflow(std::string(boost::numeric::negative_overflow().what()) + " (key " + key + ", value " +
                                std::to_string(value) + ")");
  }
  return static_cast<uint32_t>(value);
}

std::string KeyLimitOwner(std::string_view who) { return who.empty() ? ser::ReadingNodePrefix() : std::string(who); }

void CheckKeyLimits(const ser::ParameterSection* section, std::span<const KeyLimit> limits, std::string_view who) {
  // With no section or no parameters nothing is checked.
  if (section == nullptr || section->parameters() == nullptr) return;
  std::vector<double> values;
  for (const KeyLimit& limit : limits) {
    const ser::VariantArray* value = ser::FindParameterValueById(section, ser::Fnv1a32(limit.key));
    // A key not given, or given as a type the reading does not take, is skipped rather than
    // refused.
    if (value == nullptr || !JudgedLimitValues(*value, limit.type, values)) continue;
    if (!BreaksLimit(limit, values)) continue;
    ThrowFlowConfigurationError(KeyLimitOwner(who) + std::string(limit.key) + " = " + LimitValues(values) +
                                " refused, expected " + LimitExpected(limit));
  }
}

void CheckKeyOrders(std::span<const KeyOrder> orders, std::string_view who) {
  for (const KeyOrder& order : orders) {
    // Either value below unsetBelow skips the pair: with unsetBelow 0, a lower of -1 is treated as
    // not given.
    if (order.lower < order.unsetBelow || order.upper < order.unsetBelow) continue;
    // Written as a negated comparison, so a NaN on either side is never refused. Lower 5 and upper
    // 3 give "<who>VarRange_Min = 5 above VarRange_Max = 3 refused, expected VarRange_Min <=
    // VarRange_Max".
    if (!(order.lower > order.upper)) continue;
    ThrowFlowConfigurationError(KeyLimitOwner(who) + std::string(order.lowerKey) + " = " + LimitNumber(order.lower) +
                                " above " + std::string(order.upperKey) + " = " + LimitNumber(order.upper) +
                                " refused, expected " + std::string(order.lowerKey) +
                                " <= " + std::string(order.upperKey));
  }
}

}  // namespace Quillon::Corvane

#pragma once
// The valid values of a node's keys, as its parameter table states them, checked by one rule where
// the parameters are read. A node type (or a shared helper) keeps a table of KeyLimit rows beside
// its header table: how many values a key holds, the interval each lies in (or the values it may
// take), whether they ascend; and KeyOrder rows for two keys of which one may not exceed the other.
// A value that breaks its row is refused with FlowConfigurationError naming the node, the key, the
// value and what was expected, before any of the section is taken, never cut to another value or
// left half read (a list of 2 where 4 are read would leave the other two at their defaults).
//
// Only values of a type the reading takes are judged: a Float key its Float values and, for a
// single value, an integer (the element read converts it exactly); an Int32 key its integers. A
// value of another type is left to the reading, which ignores it with a Warning.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

struct KeyLimit {
  enum class Type : uint8_t { Float, Int32 };
  static constexpr double kNone = std::numeric_limits<double>::infinity();

  std::string_view key;
  Type type = Type::Float;
  uint16_t minCount = 1;  // values the key holds when it is given
  uint16_t maxCount = 1;
  double low = -kNone;  // every value within low .. high
  double high = kNone;
  bool ascending = false;              // each value at least the one before
  std::span<const double> oneOf = {};  // when not empty: the values the key may take
  // When not empty, value i lies within lowEach[i] .. highEach[i] besides low .. high (a band given
  // as two negative and two positive frequencies).
  std::span<const double> lowEach = {};
  std::span<const double> highEach = {};
};

// Rows of a table, for brevity where they are written.
constexpr KeyLimit FloatAtLeast(std::string_view key, double low) {
  return {.key = key, .type = KeyLimit::Type::Float, .low = low};
}
constexpr KeyLimit FloatWithin(std::string_view key, double low, double high) {
  return {.key = key, .type = KeyLimit::Type::Float, .low = low, .high = high};
}
constexpr KeyLimit IntAtLeast(std::string_view key, double low) {
  return {.key = key, .type = KeyLimit::Type::Int32, .low = low};
}
constexpr KeyLimit IntWithin(std::string_view key, double low, double high) {
  return {.key = key, .type = KeyLimit::Type::Int32, .low = low, .high = high};
}
constexpr KeyLimit IntOneOf(std::string_view key, std::span<const double> values) {
  return {.key = key, .type = KeyLimit::Type::Int32, .oneOf = values};
}
// A Float list of `count` values (exactly, or `count` .. `maxCount`), ascending when asked.
constexpr KeyLimit FloatList(std::string_view key, uint16_t count, uint16_t maxCount, bool ascending,
                             double low = -KeyLimit::kNone, double high = KeyLimit::kNone) {
  return {.key = key,
          .type = KeyLimit::Type::Float,
          .minCount = count,
          .maxCount = maxCount,
          .low = low,
          .high = high,
          .ascending = ascending};
}

// Refuses a key of `section` whose values break its row of `limits` (FlowConfigurationError:
// `who`, then "<key> = <values> refused, expected <what the row says>"). `who` is the node's
// prefix (NodeErrorPrefix); empty, the node whose SetParameters runs on this thread is named.
void CheckKeyLimits(const Serialization::ParameterSection* section, std::span<const KeyLimit> limits,
                    std::string_view who);

// Two keys of which the first may not exceed the second, once both are given (a value below
// `unsetBelow` counts as not given: the -1 that marks a limit as unset).
struct KeyOrder {
  std::string_view lowerKey;
  double lower = 0.0;
  std::string_view upperKey;
  double upper = 0.0;
  double unsetBelow = -KeyLimit::kNone;
};

// Refuses the first pair whose lower value exceeds its upper one, naming both keys and values.
void CheckKeyOrders(std::span<const KeyOrder> orders, std::string_view who);

// A count a node keeps unsigned: a negative value throws boost::numeric::negative_overflow (so that
// callers catching the conversion's error still do) whose text goes on with the key and the value:
// "bad numeric conversion: negative overflow (key FFTSize, value -16)".
uint32_t NamedCount(const char* key, int32_t value);

// "<who>" or, when empty, the node whose parameters are read on this thread ("" outside a delivery).
std::string KeyLimitOwner(std::string_view who);

}  // namespace Quillon::Corvane

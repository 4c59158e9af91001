#pragma once
// Integer keys a node keeps in a narrower type than the value it is given: a uint16 threshold, a
// uint8 bin, a byte register. Cut to that type, a value outside its range would act as another
// value (65537 kept in 16 bits is 1: a threshold raised that far would be lowered), so such a
// value is refused instead, naming the node, the key, the value and the range. The range is the
// one of the type the value is kept in, the template argument: what the check covers follows from
// that type, never from a list of values, and a value inside it is taken as before.
//
// Header-only: node plug-ins use it without the core's sources.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Serialization {

// The integer types a key's value can be narrowed into (bool is a flag, not a narrowed integer).
template <class T>
concept NarrowedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < sizeof(int64_t);

// "<node>: " for the node whose SetParameters runs on this thread (ParameterReader), or "": the
// `who` of a reader that is not handed its node.
inline std::string ReadingNodePrefix() {
  const std::string* node = detail::ReadingNode();
  return node != nullptr ? *node + ": " : std::string();
}

// "<who><key> <value> is outside <min> .. <max>, the range the node keeps (in <bits> bits it would
// act as <kept>)" as FlowConfigurationError; `who` is the node's prefix (NodeErrorPrefix).
template <NarrowedInteger T>
[[noreturn]] void RefuseNarrowed(std::string_view who, std::string_view key, int64_t value) {
  std::string text(who);
  text += key;
  text += " " + std::to_string(value) + " is outside " + std::to_string(std::numeric_limits<T>::min()) + " .. " +
          std::to_string(std::numeric_limits<T>::max()) + ", the range the node keeps (in " +
          std::to_string(8 * sizeof(T)) + " bits it would act as " +
          std::to_string(static_cast<int64_t>(static_cast<T>(value))) + ")";
  Corvane::ThrowFlowConfigurationError(text);
}

// `value` as T when T holds it; refused otherwise (RefuseNarrowed).
template <NarrowedInteger T>
T Narrowed(int64_t value, std::string_view who, std::string_view key) {
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) [[unlikely]]
    RefuseNarrowed<T>(who, key, value);
  return static_cast<T>(value);
}

// Every value as T into `out` (the first min(sizes) of them), each checked as Narrowed; a refusal
// names the element ("Tvec_np_min[3]") and leaves `out` unchanged.
template <NarrowedInteger T, class Source>
void NarrowedEach(std::span<const Source> values, std::span<T> out, std::string_view who, std::string_view key) {
  const size_t count = values.size() < out.size() ? values.size() : out.size();
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<int64_t>(values[i]);
    if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<int64_t>(std::numeric_limits<T>::max())) [[unlikely]]
      RefuseNarrowed<T>(who, std::string(key) + "[" + std::to_string(i) + "]", value);
  }
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<T>(values[i]);
}

}  // namespace Quillon::Serialization

#pragma once
// What a parse of a parameter text gives, exactly: each section, key and value with its type, reals
// by their bits; or the words of the refusal. Two reads of one text agree when their outcomes do.
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterSections.hpp"

namespace Quillon::Corvane::Fuzz {

using ParameterParse = std::vector<Parameters::section> (*)(std::string_view text, std::string_view source);

// `parse(text, source)` gives the sections (a callable may keep them for later checks).
template <class Parse>
std::string ParameterOutcome(const Parse& parse, std::string_view text, std::string_view source = {}) {
  std::string out;
  try {
    for (const Parameters::section& section : parse(text, source)) {
      out += "[" + section.name + "]";
      for (const auto& [key, value] : section.pairs) {
        out += key + ":" + std::to_string(value.index()) + "=";
        std::visit(
            [&out](const auto& rows) {
              for (const auto& row : rows) {
                out += "{";
                for (const auto& element : row) {
                  using T = std::decay_t<decltype(element)>;
                  if constexpr (std::is_same_v<T, std::string>) {
                    out += std::to_string(element.size()) + ":" + element;
                  } else if constexpr (std::is_same_v<T, bool>) {
                    out += element ? "1" : "0";
                  } else {
                    char bits[sizeof(T)];
                    std::memcpy(bits, &element, sizeof(T));
                    out.append(bits, sizeof(T));
                  }
                  out += ",";
                }
                out += "}";
              }
            },
            value);
        out += ";";
      }
    }
  } catch (const FlowConfigurationError& error) {
    return std::string("refused: ") + error.what();
  }
  return out;
}

}  // namespace Quillon::Corvane::Fuzz

#pragma once
// The parameter value model: sections of keyed values as a parameter text states them, before they
// are built into a ParameterSet. Plain containers only: the parser and the builder both see them.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Quillon::Parameters {

// Rows of elements; rows may still differ in length here.
template <class T>
using Matrix = std::vector<std::vector<T>>;

// The element type follows from how the first element is written: true/false, a real with a 'd'
// suffix (double), a real (float), 0x-hex (uint32), a decimal integer (int32), a string.
using ParameterValue =
    std::variant<Matrix<float>, Matrix<double>, Matrix<std::string>, Matrix<bool>, Matrix<int32_t>, Matrix<uint32_t>>;

// One section in text order; names and keys are neither merged nor checked for duplicates.
struct section {
  std::string name;
  std::vector<std::pair<std::string, ParameterValue>> pairs;
};

}  // namespace Quillon::Parameters

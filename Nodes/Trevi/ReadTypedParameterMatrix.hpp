#pragma once
// The reader of the Trevi nodes' parameters that must hold an exact number of values (filter
// coefficients, per-state tables, label pairs). The shape is not consulted: a 2 x 3 matrix fills a
// destination of 6 row by row.
#include <cstdint>
#include <span>

namespace Quillon::Serialization {
struct VariantArray;
}

namespace Quillon::Corvane {

// Copies the values of `value` into `destination` when there are exactly destination.size() of
// them and returns true. No values (absent, another type, empty): false, destination unchanged;
// another type logs the getter's "Parameter type mismatch: " Warning. Another count logs the
// Warning "Parameter size mismatch: <expected> <given>" and returns false, destination unchanged.
bool ReadTypedParameterMatrix(const Serialization::VariantArray* value, std::span<int32_t> destination);
bool ReadTypedParameterMatrix(const Serialization::VariantArray* value, std::span<float> destination);

}  // namespace Quillon::Corvane

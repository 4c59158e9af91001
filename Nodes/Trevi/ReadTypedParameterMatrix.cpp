/*
 * Both overloads hand the typed values from the serialization getters to one template, which
 * copies them only when the count matches exactly.
 */
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"

#include <algorithm>

#include "Common/Log.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace {

template <class T>
bool CopyExact(std::span<const T> values, std::span<T> destination) {
  if (values.empty()) return false;
  // A count mismatch logs the expected count, then the given one, e.g. "Parameter size mismatch: 6
  // 4" for 4 values into 6, and copies nothing.
  if (values.size() != destination.size()) {
    CVLOG(LogLevel::Warning) << "Parameter size mismatch: " << destination.size() << " " << values.size();
    return false;
  }
  std::copy(values.begin(), values.end(), destination.begin());
  return true;
}

}  // namespace

bool ReadTypedParameterMatrix(const Serialization::VariantArray* value, std::span<int32_t> destination) {
  return CopyExact(Serialization::GetInt32Values(value), destination);
}

bool ReadTypedParameterMatrix(const Serialization::VariantArray* value, std::span<float> destination) {
  return CopyExact(Serialization::GetFloatValues(value), destination);
}

}  // namespace Quillon::Corvane

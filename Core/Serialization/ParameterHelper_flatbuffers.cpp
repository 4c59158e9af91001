/*
 * Holds the out-of-line parts of the parameter readers: the type-mismatch warning, the section-id
 * list used to index large sets, and checked Int32-to-unsigned stores. StoreChecked converts with
 * boost::numeric_cast; on failure it logs an Error and throws FlowConfigurationError, whose text
 * names the reading node, the last key and the value.
 */
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Serialization {

namespace detail {

void LogTypeMismatch(VariantType actual, VariantType required) {
  CVLOG(LogLevel::Warning) << "Parameter type mismatch: " << VariantTypeName(static_cast<uint32_t>(actual))
                           << " != " << VariantTypeName(static_cast<uint32_t>(required));
}

}  // namespace detail

namespace {

template <class Target>
void StoreChecked(Target& target, int32_t value) {
  try {
    // The assignment happens only after a successful cast, so a failed store leaves the target
    // unchanged; for example, 70000 into uint16_t throws positive overflow.
    target = boost::numeric_cast<Target>(value);
  } catch (const boost::numeric::bad_numeric_cast& e) {
    CVLOG(LogLevel::Error) << "Parameter with value " << value << " is out of range for target type: " << e.what();
    // The conversion's text first; then what it was about: the node reading (when a delivery names
    // it), the key of the last lookup on this thread and the value.
    std::string text = std::string(e.what()) + " (";
    if (const std::string* node = detail::ReadingNode()) {
      text += *node + ", ";
      // The key is added only when a node is named, and it may come from an earlier lookup on this
      // thread.
      if (detail::lastLookup.value != nullptr) text += "key " + std::string(detail::lastLookup.key) + ", ";
    }
    text += "value " + std::to_string(value) + ")";
    Corvane::ThrowFlowConfigurationError(text);
  }
}

}  // namespace

std::vector<uint32_t> SectionIds(const ParameterSet& set) {
  std::vector<uint32_t> ids;
  // A set below kIndexedFrom sections yields no ids, because FindSection binary-searches its
  // tables directly.
  if (set.array() == nullptr || set.array()->size() < detail::kIndexedFrom) return ids;
  ids.reserve(set.array()->size());
  for (const ParameterSection* section : *set.array()) ids.push_back(section->name());
  return ids;
}

void CheckedUnsignedParameter(uint32_t& target, int32_t value) { StoreChecked(target, value); }

void CheckedUnsignedParameter(uint16_t& target, int32_t value) { StoreChecked(target, value); }

void CheckedUnsignedParameter(uint8_t& target, int32_t value) { StoreChecked(target, value); }

}  // namespace Quillon::Serialization

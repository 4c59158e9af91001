#include "Core/ErrorOfItsKind.hpp"

#include <stdexcept>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

template <class E>
bool Is(const std::exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

}  // namespace

void ThrowOfItsKind(const std::exception& error, const std::string& text) {
  if (Is<FlowConfigurationError>(error)) ThrowInPlaceOf(error, FlowConfigurationError(text));
  if (Is<FlowProcessError>(error)) ThrowInPlaceOf(error, FlowProcessError(text));
  if (Is<FlowLoadError>(error)) ThrowInPlaceOf(error, FlowLoadError(text));
  if (Is<FlowSharedMemoryServiceError>(error)) ThrowInPlaceOf(error, FlowSharedMemoryServiceError(text));
  if (Is<std::invalid_argument>(error)) ThrowInPlaceOf(error, std::invalid_argument(text));
  if (Is<std::domain_error>(error)) ThrowInPlaceOf(error, std::domain_error(text));
  if (Is<std::length_error>(error)) ThrowInPlaceOf(error, std::length_error(text));
  if (Is<std::out_of_range>(error)) ThrowInPlaceOf(error, std::out_of_range(text));
  if (Is<std::range_error>(error)) ThrowInPlaceOf(error, std::range_error(text));
  if (Is<std::overflow_error>(error)) ThrowInPlaceOf(error, std::overflow_error(text));
  if (Is<std::underflow_error>(error)) ThrowInPlaceOf(error, std::underflow_error(text));
  if (Is<std::logic_error>(error)) ThrowInPlaceOf(error, std::logic_error(text));
  ThrowInPlaceOf(error, std::runtime_error(text));
}

}  // namespace Quillon::Corvane

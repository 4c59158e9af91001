// The native node factory for the flow test, in a translation unit of its own: the node registry's
// header and the flow reader's cannot be included together.
#include "Core/NodeFactoryNative.hpp"

namespace Quillon::Corvane::Example {

NodeFactoryNative& ExampleFlowFactory() {
  static NodeFactoryNative factory;
  return factory;
}

}  // namespace Quillon::Corvane::Example

#pragma once
// How a host names a Python-class node it made by type ("pythonNodeHost"): free of the binding
// layer, so a host program without Python can include it.
#include <string>

namespace Quillon::Corvane {

class PythonNodeInterface {
 public:
  virtual ~PythonNodeInterface() = default;
  // Stores the node name, then refuses a name without '.' or one Python cannot read (not UTF-8, or
  // holding a NUL) (FlowConfigurationError).
  virtual void SetName(const std::string& name) = 0;
};

}  // namespace Quillon::Corvane

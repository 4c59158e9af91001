#pragma once
// The rule for the name of a Python-class node, kept in a header: the node checks it where it is
// compiled, in the module and in plug-ins, which carry no copy of the node factories.
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

inline constexpr char kPythonNodeNameRule[] = "Python node name must be on the form [moduleN.]module.class[.instance]";

// [moduleN.]module.class[.instance]: at least one '.'. Otherwise logs an Error line and throws
// FlowConfigurationError, the rule followed by the name and `where` ("in flow file f", when known).
inline void CheckPythonNodeName(const std::string& name, const std::string& where = {}) {
  if (name.find('.') != std::string::npos) return;
  CVLOG(LogLevel::Error) << name << "; " << kPythonNodeNameRule;
  // The element names the class: a module is needed to import it from.
  throw FlowConfigurationError(std::string(kPythonNodeNameRule) + ": node '" + name + "'" +
                               (where.empty() ? std::string() : " " + where) +
                               " names no module (an element with impl=\"PYTHON\" is named module.Class)");
}

}  // namespace Quillon::Corvane

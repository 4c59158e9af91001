#pragma once
#include <optional>
#include <string>

namespace Quillon::Environment {

// Value of an environment variable; a variable that is set but empty counts as unset.
std::optional<std::string> Get(const std::string& name);

// Whether the variable is set, to the empty text (which Get reports as unset): for messages that
// tell the two apart.
bool IsSetEmpty(const std::string& name);

}  // namespace Quillon::Environment

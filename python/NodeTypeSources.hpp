#pragma once
// Which node types start frames of their own: a node left without a parent runs as a root, fed
// only by the tick frame, which a source ignores and any other node takes for its input.
#include <optional>
#include <string>

namespace Quillon::Corvane::Python {

// true: the type makes frames of its own (a source); false: it only transforms its parents'
// frames; none: not declared (a plug-in type, a Python-class node, a type of no registration),
// taken as possibly a source.
std::optional<bool> NodeTypeMakesOwnFrames(const std::string& type);

}  // namespace Quillon::Corvane::Python

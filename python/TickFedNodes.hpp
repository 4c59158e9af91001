#pragma once
// A compiled flow (.cvl) judged as the XML loader judges the graph it orders: a node that needs its
// parents' frames and would see the tick frame alone fails the load (Core/TickFedNodes.hpp).
#include <string>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Python {

// The parents of each node are the nodes that last wrote its input slots before it in processing
// order, as the runner hands them over. Throws FlowConfigurationError "<flowFileText>: node '<name>'
// ...; the flow is not loaded" naming every such node, in processing order; logs a Warning for each
// one of a type that forwards published sets besides.
void JudgeTickFedNodes(const Serialization::LinearFlow& flow, const std::string& flowFileText);

}  // namespace Quillon::Corvane::Python

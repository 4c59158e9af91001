#pragma once
// Names the sections and keys of parameter texts that no node of a flow reads: a misspelled key
// (`MaxFrameCont = 5;`) or section would otherwise be dropped without a word. Only Warnings: a
// flow that loads keeps loading.
#include <span>
#include <string>

#include "flowfile/ParameterText.hpp"

namespace Quillon::Serialization {
struct LinearFlow;
}

namespace Quillon::Corvane::Python {

// One Warning per section no node reads and per key that no node reading its section knows, with
// the closest known names; each starts with `where` (the flow file, or "Flow.set_parameters").
// Each text is checked once, however many nodes list it. A key counts as known when any node
// reading the section lists it (NodeKeyTables.hpp). The keys of a section that a node without a
// key table (plug-in, Python-class or pattern-tabled types) reads are not checked: such a node may
// read any key there; every other section is. A section read by no node is named when its name is
// shaped like a node's ("type.instance") with a type of the flow or close to one, or when it has no
// dot and is close to a section a node reads: types also read sections of fixed names that no
// table lists, and flows share files that hold the sections of other flows' nodes. Time and memory
// grow with the nodes' section lists and the texts' names, not with their product.
void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts);

}  // namespace Quillon::Corvane::Python

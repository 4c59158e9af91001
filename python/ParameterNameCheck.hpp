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
// A key counts as known when any node reading the section lists it (NodeKeyTables.hpp). A flow
// holding a node without a key table (plug-in, Python-class or pattern-tabled types) is not
// checked: such a node may read any section. A section read by no node is named when its name is
// shaped like a node's ("type.instance") or close to a section a node reads: types also read
// sections of fixed names that no table lists.
void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts);

}  // namespace Quillon::Corvane::Python

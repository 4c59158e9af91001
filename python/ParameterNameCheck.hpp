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
// Each text is checked once, however many nodes list it. A node reads the sections it lists and
// the sections of fixed names its type reads (its key table, python/NodeKeyTables.hpp: "Tracker"
// for a tracker, "ChipTarn" for the range-Doppler chain); a key counts as known when any node
// reading its section knows it there. The keys of a section that a node whose reads are not known
// lists (a plug-in type without a table, a Python-class node) are not checked: such a node may read
// any key there; every other section is. A section read by no node is named when its name is shaped
// like a node's ("type.instance") with a type of the flow or close to one, or when it has no dot
// and is close to a section a node reads (`listedSectionNames`: the sections the flow lists for its
// nodes as written, which a misspelled file section may have been meant as): flows share files that
// hold the sections of other flows' nodes. Time and memory grow with the nodes' section lists, the
// tables of the flow's types and the texts' names, not with their product.
void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts,
                                 std::span<const std::string> listedSectionNames = {});

}  // namespace Quillon::Corvane::Python

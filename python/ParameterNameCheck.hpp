#pragma once
// Names the sections and keys of parameter texts that no node of a flow reads: a misspelled key
// (`MaxFrameCont = 5;`) or section would otherwise be dropped without a word. Only Warnings: a
// flow that loads keeps loading.
#include <span>
#include <string>
#include <unordered_map>

#include "flowfile/ParameterText.hpp"

namespace Quillon::Serialization {
struct LinearFlow;
}

namespace Quillon::Corvane::Python {

// The flow file each node of an augment flow is written in, by node name; a node not in it is
// written in the flow file loaded.
using NodeFlowFiles = std::unordered_map<std::string, std::string>;

// One Warning per section no node reads and per key that no node reading its section knows, with
// the closest known names; each starts with `where` (the flow file, or "Flow.set_parameters"), or
// with the include or augment flow that lists the text. Each text is checked once, however many
// nodes list it. A node reads the sections it lists and the sections of fixed names its type reads
// (its key table, python/NodeKeyTables.hpp: "Tracker" for a tracker, "Generator" for a generator,
// "ChipTarn" for the range-Doppler chain); a key counts as known when any node reading its section
// knows it there. The keys of a section that a node whose reads are not known lists (a plug-in type
// without a table, a Python-class node) are not checked: such a node may read any key there; every
// other section is. Flows share files that hold the sections of other flows' nodes, so a section
// read by no node is named when it looks like a mistake: shaped like a node's ("type.instance")
// with a type of the flow or close to one; without a dot and close to a section a node reads
// (`listedSectionNames`: the sections the flow lists for its nodes as written, which a misspelled
// file section may have been meant as); in a node's own file, also a longer or shorter form of a
// section its nodes read ([Kalmanfilter] for [Kalman]); and every section of a node's own file that
// gives its nodes nothing; a closest name that nodes list is named with those nodes. Then a section
// a node lists by name that none of the parameter sets it receives holds (the flow's and its own)
// is named: with the node whose own file holds it, or with the closest section the texts hold (not
// one named after its node, nor one offered already as the closest to an unread file section,
// whose line names the node), with the flow file the node is written in (`nodeFiles`). The own
// file of a node that an augment flow replaced, listed by no node left in the flow, reaches no node
// and is not checked. The closest names among many are
// found through an index (Common/ClosestNames.hpp): time and memory grow with the nodes' section
// lists, the tables of the flow's types and the texts' names, not with their product.
void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts,
                                 std::span<const std::string> listedSectionNames = {},
                                 const NodeFlowFiles& nodeFiles = {});

}  // namespace Quillon::Corvane::Python

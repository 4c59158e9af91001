#pragma once
// How the file nodes' refusals name the section a node reads its keys from, as a user would write
// it in a parameter file.
#include <cstdint>
#include <span>
#include <string>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane::FileIO {

// "section [<node name>]" for the section named after the node (what a node reads when its flow
// element names no other), "the section named after the node" where the name is not known;
// otherwise "section <id>" of the first section the flow element names.
std::string OwnSectionText(uint32_t nodeId, std::span<const SectionRef> sections);

// "Path in <OwnSectionText> is empty (...)": the key is there, but its text came out empty, as a
// ${variable} without a value leaves it.
std::string EmptyPathText(uint32_t nodeId, std::span<const SectionRef> sections);

}  // namespace Quillon::Corvane::FileIO

#include "Nodes/FileIO/OwnSection.hpp"

#include <cstdio>

#include "Core/NodeNames.hpp"

namespace Quillon::Corvane::FileIO {

std::string OwnSectionText(uint32_t nodeId, std::span<const SectionRef> sections) {
  // A node's id is the Fnv1a32 of its name, and so is the id of the section named after it.
  if (sections.empty() || sections.front().section == nodeId) {
    const std::string name = NodeNames::Find(nodeId).second;
    return name.empty() ? std::string("the section named after the node") : "section [" + name + "]";
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(sections.front().section));
  return std::string("section ") + id + " (the first one its flow element names)";
}

std::string EmptyPathText(uint32_t nodeId, std::span<const SectionRef> sections) {
  return "Path in " + OwnSectionText(nodeId, sections) +
         " is empty (as a ${variable} without a value leaves it: it is replaced by nothing)";
}

}  // namespace Quillon::Corvane::FileIO

#pragma once
// Helpers of the flow-document reader shared by its source files; they need the XML library.
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane {

// First child *element* of that name (processing instructions and text never count).
pugi::xml_node FirstChildElement(const pugi::xml_node& node, const char* name);

// Reads an XML file into `document`. A file that cannot be read or parsed throws FlowLoadError
// "Error while opening <what> <file>: <reason>". A folder is refused before the XML library sees
// it: it opens like a file, and the size it reports is what the library then tries to allocate.
void LoadXmlFile(pugi::xml_document& document, const std::filesystem::path& file, unsigned options,
                 const std::string& what);

// Appends the whole file; a file that cannot be opened or read throws FileError (system text, path).
void AppendFileBytes(std::vector<uint8_t>& bytes, const std::filesystem::path& path);

// The augment elements of a flow or augment file: the children of its `graph` element that the
// augment namespace declaration selects; nothing when `graph` does not bind the namespace. A
// declaration that gives no valid query throws FlowLoadError naming `fileText`.
std::optional<pugi::xpath_node_set> SelectAugmentElements(const pugi::xml_document& document,
                                                          const std::string& fileText);

// One entry per found element whose local name is "replace" or "append": the text as the path and
// the `augment` attribute resolved against `baseDirectory`, attach ids from `nodeId`, the flow type
// from `type` (an unknown text throws FlowConfigurationError "Unknown flowType").
// `marks`, when given, takes what is read.
std::vector<AugmentEntry> ParseAugmentElements(const pugi::xpath_node_set& found, const std::string& baseDirectory,
                                               ReadMarks* marks = nullptr);

}  // namespace Quillon::Corvane

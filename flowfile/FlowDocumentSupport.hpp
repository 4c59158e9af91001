#pragma once
// Helpers of the flow-document reader shared by its source files; they need the XML library.
#include <cctype>
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane {

// `text` as a message starts with it: its first letter upper case ("include fragment F, line L").
inline std::string MessageStart(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// First child *element* of that name (processing instructions and text never count).
pugi::xml_node FirstChildElement(const pugi::xml_node& node, const char* name);

// Reads an XML file into `document` and returns the encoding the XML library read it in. A file
// that cannot be read or parsed throws FlowLoadError "Error while opening <what> <file>: <reason>"
// (with the line and column of a syntax error). The file is read by AppendRegularFile: what is no
// regular file (a folder, a FIFO, a device) is refused before the XML library sees it.
// `elementOptional`: a document that holds no element (an include fragment of includes or comments
// only, or empty) is read as it stands.
pugi::xml_encoding LoadXmlFile(pugi::xml_document& document, const std::filesystem::path& file, unsigned options,
                               const std::string& what, bool elementOptional = false);

// The text the XML library parses for a file of these bytes read in `encoding`: it converts every
// encoding to UTF-8 first, and its offsets (offset_debug, the offset of a parse failure) count in
// that text, not in the file's bytes. Converted code unit by code unit as the library does, down to
// what it drops (an unpaired surrogate, the odd last byte of a UTF-16 file).
std::string ParsedText(std::span<const uint8_t> bytes, pugi::xml_encoding encoding);

// The line ends in text[from, to): "\n", "\r\n" and a lone "\r" each end one line, as XML reads
// them (a "\r" at to - 1 followed by "\n" is counted with that "\n").
size_t LineEnds(std::string_view text, size_t from, size_t to);

// `text` resolved against `directory` as std::filesystem::path's operator/ resolves it: an absolute
// path as it is, a relative one after the directory and a separator (none after an empty directory
// or one that ends in a separator). As text: a flow may list a file per node.
std::string ResolvedPath(const std::string& directory, const std::string& text);

// The extension of a path as std::filesystem::path::extension gives it: of its last part, from that
// part's last dot; none for a part that is empty, "." or "..", or whose only dot leads it.
std::string_view PathExtension(std::string_view path);

// Appends the whole file (AppendRegularFile); a file that cannot be read, or is no regular file,
// throws FileError naming it.
void AppendFileBytes(std::vector<uint8_t>& bytes, const std::filesystem::path& path);

// The augment elements of a flow or augment file: the children of its `graph` element that the
// augment namespace declaration selects; nothing when `graph` does not bind the namespace. A
// declaration that gives no valid query throws FlowLoadError naming where it is written (from
// `marks`, the document's; without them "flow file <fileText>").
std::optional<pugi::xpath_node_set> SelectAugmentElements(const pugi::xml_document& document,
                                                          const std::string& fileText, const ReadMarks* marks);

// One entry per found element whose local name is "replace" or "append": the text as the path and
// the `augment` attribute resolved against `baseDirectory`, attach ids from `nodeId`, the flow type
// from `type` (an unknown text throws FlowConfigurationError "Unknown flowType" naming where it is
// written: its line from `marks`, else `fileText`, "flow file F").
// `marks`, when given, takes what is read.
std::vector<AugmentEntry> ParseAugmentElements(const pugi::xpath_node_set& found, const std::string& baseDirectory,
                                               const std::string& fileText, ReadMarks* marks = nullptr);

// FlowConfigurationError "Unknown flowType 'V' (attribute 'type' of element E in <where>: expected
// Main, Pre or Post; closest: ...)"; `where` as WrittenAt gives it.
[[noreturn]] void RefuseUnknownFlowType(const std::string& value, const std::string& element, const std::string& where);

}  // namespace Quillon::Corvane

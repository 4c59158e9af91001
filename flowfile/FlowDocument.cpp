// Reading one XML flow document: the loader's entry, the scope file, include fragments, options,
// parameter-file lists and the augment declaration.

#include <algorithm>
#include <bit>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>
#include <string_view>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/WholeFile.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowReadMarks.hpp"
#include "flowfile/ParameterText.hpp"

namespace fs = std::filesystem;

namespace Quillon::Corvane {

namespace {

// Include fragments may include further fragments; deeper chains than this are refused even
// without a repeated fragment, as no sensible flow needs them.
constexpr size_t MaxIncludeDepth = 32;

constexpr unsigned FlowParseOptions = pugi::parse_default | pugi::parse_pi;

// How the messages about a parameter file's text name it, before its path.
constexpr std::string_view kParameterFile = "parameter file ";

// Identity of a fragment file for the cycle check: symbolic links and "." or ".." resolved where
// the file system allows it.
fs::path FragmentKey(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

// " at line L, column C" of a parse failure, and for a closing tag that does not match the
// element open there, which element that is and where it was opened. The parser gives only an
// offset into the text it parsed; the file's bytes it parsed are converted as the parser did to count
// lines, and that text up to the wrong closing tag is parsed again with a marker element in its
// place, which lands inside the element that was open.
std::string XmlErrorPlace(std::span<const uint8_t> bytes, const pugi::xml_parse_result& result) {
  const std::string parsed = ParsedText(bytes, result.encoding);
  const std::string_view text(parsed);
  // A failure at the end of the text is told one past it (after the zero the parser appends).
  if (result.offset < 0 || static_cast<size_t>(result.offset) > text.size() + 1) return {};
  const auto lineAndColumn = [&text](size_t offset) {
    const size_t line = 1 + LineEnds(text, 0, offset);
    size_t lineStart = offset;
    while (lineStart > 0 && text[lineStart - 1] != '\n' && text[lineStart - 1] != '\r') --lineStart;
    // Characters, not bytes: a UTF-8 sequence is one column.
    const size_t column = 1 + static_cast<size_t>(std::count_if(text.begin() + lineStart, text.begin() + offset,
                                                                [](char c) { return (c & 0xC0) != 0x80; }));
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  };
  const size_t offset = std::min(static_cast<size_t>(result.offset), text.size());
  std::string place = " at " + lineAndColumn(offset);
  if (result.status != pugi::status_end_element_mismatch) return place;

  // The closing tag the parser stopped in; none at the offset when the text ended with elements open.
  size_t close = text.rfind("</", offset);
  size_t nameEnd = close == std::string_view::npos ? close : close + 2;
  while (nameEnd < text.size() && text[nameEnd] != '>' && std::isspace(static_cast<unsigned char>(text[nameEnd])) == 0)
    ++nameEnd;
  if (close == std::string_view::npos || nameEnd < offset) close = text.size();
  const std::string found =
      close == text.size() ? std::string() : std::string(text.substr(close + 2, nameEnd - close - 2));
  if (close < text.size()) place = " at " + lineAndColumn(close) + ": </" + found + ">";

  static constexpr const char* kMarker = "corvane.tag.mismatch.marker";
  std::string probe(text.substr(0, close));
  probe += "<" + std::string(kMarker) + "/>";
  pugi::xml_document partial;
  // Already UTF-8: a declaration naming the file's own encoding must not convert it again.
  partial.load_buffer(probe.data(), probe.size(), pugi::parse_default | pugi::parse_pi, pugi::encoding_utf8);
  const pugi::xml_node marker =
      partial.find_node([](const pugi::xml_node& node) { return std::strcmp(node.name(), kMarker) == 0; });
  const pugi::xml_node open = marker.parent();
  if (!marker || open.type() != pugi::node_element) return place + (found.empty() ? "" : " closes no open element");
  place += std::string(found.empty() ? ": the file ends" : "") + " where </" + open.name() + "> was expected";
  const ptrdiff_t opened = open.offset_debug();
  if (opened >= 0 && static_cast<size_t>(opened) < text.size()) {
    // offset_debug gives the name; the tag starts one before it.
    place += " (<" + std::string(open.name()) + "> opened at " +
             lineAndColumn(static_cast<size_t>(opened) > 0 ? static_cast<size_t>(opened) - 1 : 0) + ")";
  }
  return place;
}

// The references on the line a syntax error names ("syntax error in line 5:1"), when any is; all of
// them otherwise (a value holding a line break moves the lines of the text that follows it).
std::vector<UndefinedReference> OnErrorLine(const std::vector<UndefinedReference>& undefined, std::string_view error) {
  constexpr std::string_view marker = "syntax error in line ";
  const size_t at = error.find(marker);
  if (at == std::string_view::npos) return undefined;
  size_t line = 0;
  for (size_t i = at + marker.size(); i < error.size() && std::isdigit(static_cast<unsigned char>(error[i])); ++i) {
    line = line * 10 + static_cast<size_t>(error[i] - '0');
  }
  std::vector<UndefinedReference> onLine;
  std::copy_if(undefined.begin(), undefined.end(), std::back_inserter(onLine),
               [line](const UndefinedReference& reference) { return reference.line == line; });
  return onLine.empty() ? undefined : onLine;
}

}  // namespace

pugi::xml_node FirstChildElement(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) return child;
  }
  return {};
}

pugi::xml_encoding LoadXmlFile(pugi::xml_document& document, const fs::path& file, unsigned options,
                               const std::string& what, bool elementOptional) {
  // Read here rather than by the XML library, which would wait on a FIFO and read a device without end.
  std::vector<uint8_t> bytes;
  try {
    AppendRegularFile(bytes, file);
  } catch (const FileError& error) {
    std::string reason = error.what();
    const std::string fileSuffix = ": " + error.GetFileName();
    if (reason.ends_with(fileSuffix)) reason.resize(reason.size() - fileSuffix.size());
    std::error_code missing;
    if (!fs::exists(file, missing) && !missing) reason = "File was not found";
    ThrowFlowLoadError("Error while opening " + what + " " + file.string() + ": " + reason);
  }
  const auto result = document.load_buffer(bytes.data(), bytes.size(), options);
  // The library reads a document without an element whole before it says so: the tree holds all of it.
  if (!result && !(elementOptional && result.status == pugi::status_no_document_element)) {
    std::string text = "Error while opening " + what + " " + file.string() + ": " + result.description();
    if (result.status != pugi::status_file_not_found && result.status != pugi::status_io_error &&
        result.status != pugi::status_out_of_memory) {
      document.reset();  // the part read before the failure is no use to anyone
      text += XmlErrorPlace(bytes, result);
    }
    ThrowFlowLoadError(text);
  }
  NoteLoadedFile(file, what);
  return result.encoding;
}

namespace {

void AppendUtf8(std::string& text, uint32_t c) {
  // As the XML library writes it, also a UTF-32 value beyond U+10FFFF (four bytes, the top cut).
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(static_cast<uint8_t>(0xF0 | (c >> 18)));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool LittleEndian(pugi::xml_encoding encoding) {
  const bool nativeLittle = std::endian::native == std::endian::little;
  return encoding == pugi::encoding_utf16_le || encoding == pugi::encoding_utf32_le ||
         ((encoding == pugi::encoding_utf16 || encoding == pugi::encoding_utf32 || encoding == pugi::encoding_wchar) &&
          nativeLittle);
}

}  // namespace

std::string ParsedText(std::span<const uint8_t> bytes, pugi::xml_encoding encoding) {
  if (encoding == pugi::encoding_wchar) {
    encoding = sizeof(wchar_t) == 2 ? pugi::encoding_utf16 : pugi::encoding_utf32;
  }
  std::string text;
  switch (encoding) {
    case pugi::encoding_latin1:
      text.reserve(bytes.size());
      for (const uint8_t byte : bytes) AppendUtf8(text, byte);
      return text;
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be:
    case pugi::encoding_utf16: {
      const bool little = LittleEndian(encoding);
      const size_t units = bytes.size() / 2;
      auto unit = [&bytes, little](size_t i) {
        return static_cast<uint32_t>(little ? bytes[2 * i] | bytes[2 * i + 1] << 8
                                            : bytes[2 * i] << 8 | bytes[2 * i + 1]);
      };
      text.reserve(units);
      for (size_t i = 0; i < units; ++i) {
        const uint32_t lead = unit(i);
        if (lead < 0xD800 || lead >= 0xE000) {
          AppendUtf8(text, lead);
        } else if (lead < 0xDC00 && i + 1 < units && unit(i + 1) - 0xDC00 < 0x400) {
          AppendUtf8(text, 0x10000 + ((lead & 0x3FF) << 10) + (unit(i + 1) & 0x3FF));
          ++i;
        }  // an unpaired surrogate is dropped
      }
      return text;
    }
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be:
    case pugi::encoding_utf32: {
      const bool little = LittleEndian(encoding);
      const size_t units = bytes.size() / 4;
      text.reserve(units);
      for (size_t i = 0; i < units; ++i) {
        const uint8_t* at = bytes.data() + 4 * i;
        AppendUtf8(text, little
                             ? uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24
                             : uint32_t{at[3]} | uint32_t{at[2]} << 8 | uint32_t{at[1]} << 16 | uint32_t{at[0]} << 24);
      }
      return text;
    }
    default:  // UTF-8: parsed as it is
      return std::string(bytes.begin(), bytes.end());
  }
}

size_t LineEnds(std::string_view text, size_t from, size_t to) {
  to = std::min(to, text.size());
  if (from >= to) return 0;
  // Line by line (the C library searches many bytes at a time); a "\r" ends a line of its own unless
  // a "\n" follows, and most files hold none.
  size_t ends = 0;
  const char* const end = text.data() + to;
  for (const char* at = text.data() + from; (at = static_cast<const char*>(std::memchr(at, '\n', end - at)));) {
    ++ends;
    ++at;
  }
  for (const char* at = text.data() + from; (at = static_cast<const char*>(std::memchr(at, '\r', end - at)));) {
    if (at + 1 == text.data() + text.size() || at[1] != '\n') ++ends;
    ++at;
  }
  return ends;
}

namespace {

std::string ReadTextFile(const std::string& path) {
  std::string text;
  AppendRegularFile(text, path);
  return text;
}

}  // namespace

std::string ResolvedPath(const std::string& directory, const std::string& text) {
  if (!text.empty() && text.front() == '/') return text;
  const bool separator = !directory.empty() && directory.back() != '/';
  std::string resolved;
  resolved.reserve(directory.size() + (separator ? 1 : 0) + text.size());
  resolved.append(directory);
  if (separator) resolved.push_back('/');
  return resolved.append(text);
}

std::string_view PathExtension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || (name.size() <= 2 && name.front() == '.')) return {};
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return {};
  return name.substr(dot);
}

void AppendFileBytes(std::vector<uint8_t>& bytes, const fs::path& path) { AppendRegularFile(bytes, path); }

CORVANE_CATCHES_FORCED_UNWIND void FlowBuildContext::Load(
    const std::string& flowPath, const std::optional<std::string>& scopePath,
    const std::vector<std::string>& variableTokens, const std::vector<std::string>& includeFlows,
    const std::vector<std::string>& includeFlowIds, const std::optional<std::string>& augmentPath, uint64_t depth) {
  // Checked before anything is opened, so that a chain of augment flows cannot recurse without end.
  if (depth > 4) {
    const std::string where = joinedAt_ ? joinedAt_() : std::string();
    ThrowFlowLoadError("Augment flow nesting level > 4 is not supported (augment flow " + flowPath +
                       (where.empty() ? std::string() : ", joined at " + where + ",") + " would join at level " +
                       std::to_string(depth) + ")");
  }
  // What the connections leave out is logged once the whole flow is known: a load that fails for it
  // says so in its error alone, not after lines that call the connection skipped and the load going on.
  model_.DeferOmissionMessages();
  try {
    OpenFlowFiles(flowPath, scopePath, variableTokens);
    MergeAugmentFlows(scopePath, variableTokens, includeFlows, includeFlowIds, augmentPath, depth);
    // Augment flows are judged and ordered only as part of the flow they are merged into.
    if (depth == 0) {
      model_.ReportOmissions(typeFrames_, FlowFileText(),
                             [this](const std::vector<FlowVertex>& vertices) { return NodePlaceTextsOf(vertices); });
      model_.ReleaseLoggedOmissions();
      OrderGraph();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    model_.FlushOmissionMessages();  // the load fails for another reason: what was left out is still news
    throw;
  }
}

void FlowBuildContext::OpenFlowFiles(const std::string& flowPath, const std::optional<std::string>& scopePath,
                                     const std::vector<std::string>& variableTokens) {
  // An empty path (e.g. from a trailing blank in a list of include flows) must reach the open and
  // fail there, naming the kind of file, rather than in fs::absolute.
  SetFlowFile(flowPath.empty() ? fs::path() : fs::absolute(flowPath));
  AddCommandLineVariables(variableTokens);

  pugi::xml_document flow;
  try {
    flowFileEncoding_ = LoadXmlFile(flow, flowFile_, FlowParseOptions, "flow file");
  } catch (const FlowLoadError& error) {
    // An augment flow's file is named with where the flow it joins declares it.
    const std::string where = joinedAt_ ? joinedAt_() : std::string();
    if (where.empty()) throw;
    ThrowFlowLoadError(error.what() + (" (joined at " + where + ")"));
  }
  pugi::xml_document scope;
  if (scopePath) {
    const fs::path scopeFile = scopePath->empty() ? fs::path() : fs::absolute(*scopePath);
    LoadXmlFile(scope, scopeFile, pugi::parse_default, "scope file");
  }
  ParseGraph(flow, scope);
}

CORVANE_CATCHES_FORCED_UNWIND void FlowBuildContext::ParseGraph(pugi::xml_document& flow,
                                                                const pugi::xml_document& scope) {
  ParseVariables(scope);

  // What the reading below takes is marked; once the document is read, the rest is named.
  marks_ = std::make_unique<ReadMarks>(flowFile_, "Flow file", static_cast<pugi::xml_encoding>(flowFileEncoding_));
  struct Unmark {
    std::unique_ptr<ReadMarks>& marks;
    ~Unmark() { marks.reset(); }
  } unmark{marks_};
  try {
    const ReadElement graph = Read(Marks(), FirstChildElement(flow, "graph"), XmlRole::Graph);
    // The root directory says where the fragments are, so it is read before they are included, from
    // the flow file itself: a fragment cannot set it.
    const pugi::xml_node ownParameters =
        FirstChildElement(FirstChildElement(graph.Node(), "configuration"), "parameters");
    const pugi::xml_attribute rootDirAttribute = ownParameters.attribute("rootDir");
    Marks()->Take(rootDirAttribute);
    std::string rootDir = rootDirAttribute.value();
    SubstituteVariablesAt(rootDir, ownParameters, "rootDir");
    explicitRootDirectory_ = rootDir;
    flowContext_.rootdir = explicitRootDirectory_.empty() ? flowDirectory_.string() : explicitRootDirectory_;
    flowContext_.flowName = flowFile_.stem().string();
    CVLOG(LogLevel::Debug) << "Set context root dir to " << flowContext_.rootdir;
    CVLOG(LogLevel::Debug) << "Set context flow name to " << flowContext_.flowName;

    if (pugi::xml_node root = flow.document_element()) ExpandIncludes(root);

    // Which configuration is read is known once the includes are in: what it leaves is said also
    // when the load fails on the way (a file the read one lists).
    const pugi::xml_node firstConfiguration = FirstChildElement(graph.Node(), "configuration");
    if (const pugi::xml_node firstParameters = FirstChildElement(firstConfiguration, "parameters");
        firstParameters != ownParameters) {
      // A fragment brought the first configuration's parameters, before those of the flow file.
      if (const pugi::xml_attribute brought = firstParameters.attribute("rootDir")) {
        Marks()->Leave(brought,
                       "rootDir is read before includes are expanded (it says where they are): write it "
                       "in the flow file's own configuration");
      }
      const pugi::xml_node ownConfiguration = ownParameters.parent();
      if (ownParameters && ownConfiguration != firstConfiguration) {
        Marks()->Leave(ownConfiguration,
                       "an include puts another 'configuration' before it, and only the first is "
                       "read (its rootDir is read all the same, before includes are expanded)");
      } else if (ownParameters) {
        Marks()->Leave(ownParameters,
                       "an include puts other 'parameters' before it in 'configuration', and only the "
                       "first is read (its rootDir is read all the same, before includes are expanded)");
      }
    }

    // Everything else is read with what the includes brought.
    ParseAugmentDeclaration(flow);
    ParseOptions(graph.Child("options", XmlRole::Options).Node());
    ParseSharedMemory(graph.Child("sharedMemory", XmlRole::SharedMemory).Node());
    const ReadElement configuration = graph.Child("configuration", XmlRole::Configuration);
    const ReadElement parameters = configuration.Child("parameters", XmlRole::FlowParameters);
    resources_.AppendGlobalParameters(ReadParameterFiles(parameters.Node()).Joined());
    ParseProcessing(graph.Child("processing", XmlRole::Processing).Node());
    ParseConnections(graph.Child("connections", XmlRole::Connections).Node());
    ParsePublicParameters(graph.Child("publicParameters", XmlRole::PublicParameters).Node());

    const auto& names = model_.NodeNames();
    model_.AddOmissions(marks_->Unread(flow, [&names](const std::string& name) { return names.count(name) != 0; }));
    PlaceNotedOmissions();
    placeSources_ = marks_->Sources();  // for the places kept past the reading
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The connections left out before the failure, and the parts the reader left on purpose, are
    // logged with it, each at its line.
    try {
      model_.AddOmissions(marks_->Left(flow));
      PlaceNotedOmissions();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    throw;
  }
}

void FlowBuildContext::PlaceNotedOmissions() {
  if (Marks() == nullptr) return;
  for (ReadMarks::OmissionPlace& place : Marks()->TakeNotedPlaces()) {
    model_.PlaceOmission(place.omission, std::move(place.file), place.label, place.line);
  }
}

void FlowBuildContext::ParseVariables(const pugi::xml_document& scope) {
  for (pugi::xml_node scopeElement : FirstChildElement(scope, "variables").children()) {
    if (scopeElement.type() != pugi::node_element) continue;
    const std::string scopeName = scopeElement.attribute("name").value();
    for (pugi::xml_node variable : scopeElement.children()) {
      if (variable.type() != pugi::node_element) continue;
      const pugi::xml_attribute name = variable.attribute("name");
      const pugi::xml_attribute value = variable.attribute("value");
      if (!name || !value) continue;
      variables_.Insert(scopeName, name.value(), value.value());
    }
  }
}

std::vector<std::string> FlowBuildContext::WrittenAt(
    const std::vector<std::pair<pugi::xml_node, const char*>>& parts) const {
  if (Marks() == nullptr) return std::vector<std::string>(parts.size(), "flow file " + FlowFileText());
  std::vector<XmlPlace> places;
  places.reserve(parts.size());
  for (const auto& [element, attribute] : parts) places.push_back(Marks()->PlaceOf(element, attribute));
  return ReadMarks::PlaceTexts(Marks()->Sources(), places);
}

std::string FlowBuildContext::WrittenAt(pugi::xml_node element, const char* attribute) const {
  return WrittenAt({{element, attribute}}).front();
}

std::string FlowBuildContext::WrittenAtStart(pugi::xml_node element, const char* attribute) const {
  return MessageStart(WrittenAt(element, attribute));
}

void FlowBuildContext::SubstituteVariablesAt(std::string& text, pugi::xml_node element, const char* attribute) const {
  const auto placeOf = [&](size_t) {
    // Each line is counted by reading its file once more: so many, then the file alone (a variable
    // missing from every node element's file of a big flow is warned of once per element).
    if (Marks() != nullptr && countedSubstitutionPlaces_ >= MaxCountedSubstitutionPlaces) {
      const uint32_t source = Marks()->PlaceOf(element).origin.source;
      return ReadMarks::SourceText(Marks()->Sources()[source < Marks()->Sources().size() ? source : 0]);
    }
    ++countedSubstitutionPlaces_;
    return WrittenAt(element, attribute);
  };
  // Held by reference: a text per node element is substituted, and no copy of the lambda is made.
  SubstituteVariables(text, false, nullptr, std::ref(placeOf));
}

fs::path FlowBuildContext::ResolveAgainstRoot(const fs::path& path) const {
  if (path.is_absolute()) return path;
  if (flowContext_.rootdir.empty()) return fs::absolute(path);
  return fs::path(flowContext_.rootdir) / path;
}

bool FlowBuildContext::ExpandIncludes(pugi::xml_node node) {
  std::vector<fs::path> chain;
  ExpandIncludesIn(node, chain, marks_ ? &marks_->Origins() : nullptr);
  return true;
}

// Unlike a walk that expands only the fragment's first element, every include of a fragment is
// expanded, also those at its top level and in its later elements: none is left behind unexpanded.
// The walk is iterative, so deeply nested documents cannot exhaust the stack.
// `origins`: where the nodes copied into the document being expanded were written, for the lines
// that name what is not read (null: not kept).
void FlowBuildContext::ExpandIncludesIn(pugi::xml_node top, std::vector<fs::path>& chain, XmlOrigins* origins,
                                        const fs::path* topFile, int topEncoding) {
  // The fragment's file as a message names it, made only for one.
  const auto topSource = [&] {
    return XmlSource{*topFile, "Include fragment", static_cast<pugi::xml_encoding>(topEncoding)};
  };
  // Next node in document order after `node`'s subtree, staying below `top`.
  auto after = [&top](pugi::xml_node node) -> pugi::xml_node {
    while (node && node != top) {
      if (pugi::xml_node sibling = node.next_sibling()) return sibling;
      node = node.parent();
    }
    return {};
  };

  pugi::xml_node child = top.first_child();
  while (child) {
    if (child.type() != pugi::node_pi || std::strcmp(child.name(), "include") != 0) {
      child = child.first_child() ? child.first_child() : after(child);
      continue;
    }
    std::string text = child.value();
    text.erase(text.find_last_not_of(" \t\r\n") + 1);  // a blank before "?>" ends the instruction, not the path
    // Where the instruction is written: in the flow file, or in the fragment being expanded, whose
    // document is not yet part of the flow's (its line counted only when a message needs it).
    const auto includer = [&]() -> std::string {
      if (topFile != nullptr) {
        return ReadMarks::PlaceText({topSource()}, {{0, child.offset_debug()}, nullptr}) + ", of flow file " +
               FlowFileText();
      }
      return Marks() != nullptr ? WrittenAt(child) : "flow file " + FlowFileText();
    };
    if (text.empty()) {
      ThrowFlowLoadError("Error while parsing include PI; empty path (an include in " + includer() + ")");
    }
    if (topFile == nullptr) {
      SubstituteVariablesAt(text, child);
    } else {
      // As SubstituteVariablesAt counts its lines: so many, then the file alone.
      SubstituteVariables(text, false, nullptr, [&](size_t) {
        if (countedSubstitutionPlaces_ >= MaxCountedSubstitutionPlaces) {
          return ReadMarks::SourceText(topSource()) + ", of flow file " + FlowFileText();
        }
        ++countedSubstitutionPlaces_;
        return includer();
      });
    }
    const fs::path resolved = ResolveAgainstRoot(text);

    const fs::path key = FragmentKey(resolved);
    for (const fs::path& open : chain) {
      if (open == key) {
        std::string route;
        for (const fs::path& step : chain) route += step.string() + " -> ";
        ThrowFlowLoadError("Include cycle in flow file " + FlowFileText() + ": fragment " + resolved.string() +
                           " includes itself (" + route + key.string() + "; the include in " + includer() + ")");
      }
    }
    if (chain.size() >= MaxIncludeDepth) {
      ThrowFlowLoadError("Includes nested deeper than " + std::to_string(MaxIncludeDepth) + " in flow file " +
                         FlowFileText() + " at fragment " + resolved.string() + " (the include in " + includer() + ")");
    }

    pugi::xml_document fragment;
    pugi::xml_encoding encoding{};
    try {
      encoding = LoadXmlFile(fragment, resolved, FlowParseOptions, "include flow fragment file", true);
    } catch (const FlowLoadError& error) {
      ThrowFlowLoadError(std::string(error.what()) + " (included by " + includer() + ")");
    }
    XmlOrigins fragmentOrigins;
    chain.push_back(key);
    ExpandIncludesIn(fragment, chain, origins != nullptr ? &fragmentOrigins : nullptr, &resolved, encoding);
    chain.pop_back();

    pugi::xml_node parent = child.parent();
    parent.insert_child_before(pugi::node_comment, child).set_value(resolved.string().c_str());
    const uint32_t source =
        origins != nullptr ? marks_->AddSource(resolved, "Include fragment", encoding) : 0;  // the lines of its copies
    for (pugi::xml_node node : fragment.children()) {
      const pugi::xml_node copy = parent.insert_copy_before(node, child);
      if (origins != nullptr) marks_->NoteCopy(node, copy, source, fragmentOrigins, *origins);
    }
    // The inserted copies are already expanded; go on behind the instruction.
    const pugi::xml_node next = child.next_sibling() ? child.next_sibling() : after(parent);
    parent.remove_child(child);
    child = next;
  }
}

void FlowBuildContext::ParseOptions(pugi::xml_node options) {
  for (pugi::xml_node option : options.children()) {
    if (option.type() != pugi::node_element || std::strcmp(option.name(), "outputDotFile") != 0) continue;
    std::string text = Read(Marks(), option, XmlRole::OutputDotFile).Text();
    SubstituteVariablesAt(text, option);
    if (Marks() != nullptr) graphvizOutputOrigin_ = Marks()->PlaceOf(option).origin;
    const fs::path path(text);
    if (path.has_extension()) {
      graphvizOutputPath_ = path;
    } else {
      graphvizOutputPath_ = path / fs::path(flowContext_.flowName).replace_extension(".dot");
    }
  }
}

std::optional<pugi::xpath_node_set> SelectAugmentElements(const pugi::xml_document& document,
                                                          const std::string& fileText, const ReadMarks* marks) {
  const pugi::xml_node graph = FirstChildElement(document, "graph");
  const std::string query = AugmentElementsPath(graph, AugmentNamespace);
  if (query.empty()) return std::nullopt;
  try {
    return document.select_nodes(query.c_str());
  } catch (const pugi::xpath_exception& error) {
    const std::string where =
        marks != nullptr
            ? ReadMarks::PlaceText(marks->Sources(),
                                   marks->PlaceOf(graph, FindAttributeByValue(graph, AugmentNamespace).name()))
            : "flow file " + fileText;
    ThrowFlowLoadError(MessageStart(where) + ": the augment namespace declaration of element 'graph' gives " +
                       "the query '" + query + "', which is not valid XPath (" + error.what() + ")");
  }
}

void FlowBuildContext::ParseAugmentDeclaration(const pugi::xml_document& flow) {
  if (const auto found = SelectAugmentElements(flow, FlowFileText(), Marks())) {
    augmentEntries_ = ParseAugmentElements(*found, flowContext_.rootdir, "flow file " + FlowFileText(), Marks());
  }
  const pugi::xml_node graph = FirstChildElement(flow, "graph");
  const pugi::xml_attribute type = Read(Marks(), graph, XmlRole::Graph).Attribute("type");
  flowType_ = type ? ParseFlowType(type.value()) : FlowTypeMain;
  if (flowType_ == FlowTypeUnknown) RefuseUnknownFlowType(type.value(), "graph", WrittenAt(graph, "type"));
}

void RefuseUnknownFlowType(const std::string& value, const std::string& element, const std::string& where) {
  const std::vector<std::string> names(FlowTypeNames.begin(), FlowTypeNames.end());
  ThrowFlowConfigurationError("Unknown flowType " + Quoted(value) + " (attribute 'type' of element " + Quoted(element) +
                              " in " + where + ": expected Main, Pre or Post" + ClosestNamesText(value, names) + ")");
}

std::vector<AugmentEntry> ParseAugmentElements(const pugi::xpath_node_set& found, const std::string& baseDirectory,
                                               const std::string& fileText, ReadMarks* marks) {
  auto resolve = [&baseDirectory](const std::string& text) {
    const fs::path path(text);
    if (path.is_absolute()) return path.string();
    if (baseDirectory.empty()) return fs::absolute(path).string();
    return (fs::path(baseDirectory) / path).string();
  };
  std::vector<AugmentEntry> entries;
  for (const pugi::xpath_node& item : found) {
    if (item.node().type() != pugi::node_element) continue;
    std::string_view name = item.node().name();
    if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name != "replace" && name != "append") continue;
    const ReadElement element = Read(marks, item.node(), XmlRole::Augment);
    // The declaration that marks it is read with it.
    if (marks != nullptr) marks->Take(FindAttributeByValue(item.node().parent(), AugmentNamespace));
    AugmentEntry entry;
    entry.path = resolve(element.Text());
    entry.mode = name == "replace" ? AugmentReplace : AugmentAppend;
    if (const pugi::xml_attribute nodeId = element.Attribute("nodeId")) {
      const std::string ids = nodeId.value();
      boost::split(entry.attachIds, ids, boost::is_any_of(", "), boost::token_compress_on);
      entry.idsText = ids;
    }
    if (marks != nullptr) entry.idsPlace = marks->PlaceOf(item.node(), entry.attachIds.empty() ? nullptr : "nodeId");
    if (const pugi::xml_attribute augment = element.Attribute("augment")) entry.augment = resolve(augment.value());
    if (const pugi::xml_attribute type = element.Attribute("type")) {
      const int32_t flowType = ParseFlowType(type.value());
      if (flowType == FlowTypeUnknown) {
        RefuseUnknownFlowType(
            type.value(), item.node().name(),
            marks != nullptr ? ReadMarks::PlaceText(marks->Sources(), marks->PlaceOf(item.node(), "type")) : fileText);
      }
      entry.type = flowType;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

ParameterBytes FlowBuildContext::ReadParameterFiles(pugi::xml_node parameters) {
  // A node's own files sit in its element's `parameters`; the flow's in `configuration`.
  const pugi::xml_node owner = parameters.parent();
  const bool ownFiles = std::strcmp(owner.parent().name(), "processing") == 0;
  const std::string_view ownerName = ownFiles ? owner.name() : "";
  Read(Marks(), parameters, ownFiles ? XmlRole::NodeParameters : XmlRole::FlowParameters);
  // Most elements list one file, held as it is; a list is made for an element listing several.
  ParameterBytes::File only;
  std::vector<ParameterBytes::File> files;
  for (pugi::xml_node file : parameters.children()) {
    if (file.type() != pugi::node_element || std::strcmp(file.name(), "file") != 0) continue;
    std::string text = Read(Marks(), file, XmlRole::File).Text();
    SubstituteVariablesAt(text, file);
    // A path per listing, made once and as text: a big flow lists a file per node.
    const std::string resolved =
        ResolvedPath(explicitRootDirectory_.empty() ? flowDirectory_.native() : explicitRootDirectory_, text);
    const std::string_view extension = PathExtension(resolved);
    if (extension != ".par" && extension != ".parfb" && extension != ".parb") continue;
    // Flows list one file for many nodes: it is read and parsed once, and every node holds the same sets.
    auto [entry, added] = parameterFiles_.Enter(resolved);
    ReadParameterFile& read = *entry;
    if (added) {
      const auto listedBy = [&] {
        return " (a parameter file listed by " +
               (ownFiles ? "node '" + std::string(ownerName) + "'" : std::string("the flow's configuration")) + " in " +
               WrittenAt(file) + ")";
      };
      try {
        read =
            ReadParameterFileOnce(resolved, text, ownFiles ? Serialization::packed::PackedSize(ownerName) : size_t{0});
      } catch (const FileError& error) {
        parameterFiles_.EraseLast();
        // The reason, then who lists the file, then the file (FileError's own form).
        std::string reason = error.what();
        const std::string fileSuffix = ": " + error.GetFileName();
        if (reason.ends_with(fileSuffix)) reason.resize(reason.size() - fileSuffix.size());
        ThrowFileError(reason + listedBy(), error.GetFileName());
      } catch (const FlowConfigurationError& error) {
        // What its text holds wrong names the file and the line in it; then who lists it, and where.
        parameterFiles_.EraseLast();
        ThrowFlowConfigurationError(error.what() + listedBy());
      } catch (const VariableSubstitutionError& error) {
        // Alike for a value substituted into it.
        parameterFiles_.EraseLast();
        ThrowWithLocation(VariableSubstitutionError(error.what() + listedBy(), error.Line()));
      } catch (...) {
        parameterFiles_.EraseLast();
        throw;
      }
    }
    if (read.namesIndex) {
      Serialization::ParameterTextNames& names = parameterTexts_[*read.namesIndex];
      if (ownFiles) {
        names.AddNode(ownerName);
      } else {
        names.byFlow = true;
      }
    }
    if (files.empty() && !only) {
      only = read.bytes;
    } else {
      if (only) {
        files.reserve(2);  // mostly a shared file and one of the node's own
        files.push_back(std::move(only));
      }
      files.push_back(read.bytes);
    }
  }
  // Each file's sets stay where they were read, whatever else the element lists beside them.
  return files.empty() ? ParameterBytes(std::move(only)) : ParameterBytes(std::move(files));
}

FlowBuildContext::ReadParameterFile FlowBuildContext::ReadParameterFileOnce(const std::string& resolved,
                                                                            const std::string& text, size_t nodeBytes) {
  ReadParameterFile read;
  std::vector<uint8_t> bytes;
  try {
    if (PathExtension(resolved) == ".par") {
      std::string content = ReadTextFile(resolved);
      std::vector<UndefinedReference> undefined;
      SubstituteVariables(content, true, &undefined, [&resolved](size_t line) {
        return std::string(kParameterFile) + resolved + ", line " + std::to_string(line);
      });
      Serialization::ParameterTextNames names;
      try {
        names = Serialization::ParseParameterTextAndNames(bytes, content, std::string(kParameterFile) + resolved,
                                                          nodeBytes);
      } catch (const FlowConfigurationError& error) {
        // The line was written with a reference that came out empty ("MaxFrameCount = ${frames};"):
        // the syntax error alone names neither.
        if (undefined.empty()) throw;
        ThrowFlowConfigurationError(error.what() +
                                    UndefinedReferencesText(OnErrorLine(undefined, error.what()), resolved));
      }
      read.namesIndex = parameterTexts_.size();
      parameterTexts_.push_back(std::move(names));
      parameterTexts_.back().setKey = Serialization::ParameterSetKey(bytes);
    } else {
      AppendRegularFile(bytes, resolved);
      // Walked once here, so that a set out of id order is refused naming its file.
      try {
        FBEnumerator(bytes).MoveNext([](std::span<const uint8_t>) {});
      } catch (const std::runtime_error& error) {
        ThrowFlowConfigurationError(error.what());
      }
    }
  } catch (const FlowConfigurationError& error) {
    ThrowFlowConfigurationError("FlowConfigurationError: " + text + " " + error.what());
  }
  ++parameterFileReads_;
  NoteLoadedFile(resolved, "parameter file");
  CVLOG(LogLevel::Debug) << "Parameter file " << resolved << " read: " << bytes.size() << " bytes";
  read.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return read;
}

}  // namespace Quillon::Corvane

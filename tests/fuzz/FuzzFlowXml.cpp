// The flow XML target (kept apart from the other targets: the flow reader's headers and the node
// registry's cannot share a translation unit).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

using Internal::Judge;
using Internal::Scratch;
using Internal::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// --- flow XML ---------------------------------------------------------------------------------------

struct FilePart {
  std::string name;
  std::span<const uint8_t> bytes;
};

bool IsSafeRelativeName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  for (const auto& piece : fs::path(name)) {
    if (piece == "..") return false;
  }
  return name != "." && name != "flow.xml";
}

constexpr size_t kMaxParts = 16;

std::vector<FilePart> SplitParts(Input input) {
  static constexpr std::string_view marker = "\n@@ ";
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::vector<FilePart> parts;
  size_t start = 0;
  std::string name = "flow.xml";
  for (;;) {
    const size_t at = text.find(marker, start);
    const size_t end = at == std::string_view::npos ? text.size() : at;
    parts.push_back({name, input.subspan(start, end - start)});
    if (at == std::string_view::npos || parts.size() == kMaxParts) break;
    const size_t nameBegin = at + marker.size();
    const size_t nameEnd = text.find('\n', nameBegin);
    if (nameEnd == std::string_view::npos) break;
    name = std::string(text.substr(nameBegin, nameEnd - nameBegin));
    start = nameEnd + 1;
  }
  return parts;
}

// Paths that would lead out of the scratch folder's world into devices and kernel files.
bool NamesSystemFiles(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  for (std::string_view risky : {"/dev/", "/proc/", "/sys/"}) {
    if (text.find(risky) != std::string_view::npos) return true;
  }
  return false;
}

// The lines the reader names are counted in the text the XML parser read, which ParsedText makes
// again from the file's bytes: at the offset the parser gives of each element and instruction stands
// its name, and the offset of a failure lies within the text (or just past its end).
void CheckParsedText(std::span<const uint8_t> bytes) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_pi);
  const std::string parsed = ParsedText(bytes, result.encoding);
  if (!result) {
    // The parser tells a failure at the end of its text one past it, after the zero it appends.
    if (result.offset > static_cast<ptrdiff_t>(parsed.size()) + 1)
      throw FaultError("a parse failure's offset lies beyond the text the parser read");
    return;
  }
  for (pugi::xml_node node = document.first_child(); node;) {
    const ptrdiff_t offset = node.offset_debug();
    if ((node.type() == pugi::node_element || node.type() == pugi::node_pi) && offset >= 0 &&
        parsed.compare(static_cast<size_t>(offset), std::strlen(node.name()), node.name()) != 0) {
      throw FaultError(std::string("the text the parser read does not hold <") + node.name() + "> at its offset");
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
}

void ReadFlowXml(Input input) {
  const ScratchFolder& scratch = Scratch();
  std::optional<std::string> scopePath;
  std::optional<std::string> augmentPath;
  fs::path flowPath;
  for (const FilePart& part : SplitParts(input)) {
    if (part.name.ends_with(".xml")) CheckParsedText(part.bytes);
    if (part.name == "flow.xml") {
      flowPath = scratch.Write(part.name, part.bytes);
    } else if (IsSafeRelativeName(part.name)) {
      const fs::path written = scratch.Write(part.name, part.bytes);
      if (part.name == "scope.xml") scopePath = written.string();
      if (part.name == "augment.xml") augmentPath = written.string();
    }
  }

  FlowBuildContext context;
  context.Load(flowPath.string(), scopePath, {"dirs.fixtures=" + scratch.Path().string()}, {}, {}, augmentPath);

  // An ordered flow must compile, and what it compiles into must load again. The one rule the flow
  // reader leaves to the compiler is the machine's memory, which the declared blocks must fit.
  LinearFlowSerializer serializer(Internal::FuzzFactory());
  try {
    BuildLinearFlow(serializer, context);
  } catch (const FlowLoadError& e) {
    if (std::string_view(e.what()).find("bytes of shared memory") != std::string_view::npos) throw;
    throw FaultError(std::string("an ordered flow does not compile: ") + e.what());
  } catch (const std::exception& e) {
    throw FaultError(std::string("an ordered flow does not compile: ") + e.what());
  }
  if (!VerifyLinearFlowBuffer(serializer.GetBuffer()))
    throw FaultError("a compiled flow does not verify as a linear flow");
  // The Graphviz output goes to the scratch folder whatever the flow names (a debugging aid that
  // reports failure by its result).
  context.WriteGraphviz((scratch.Path() / "graph.dot").string());
  // As a flow is run: the runner is set up from the compiled flow (nodes made, parameters delivered).
  Internal::SetUpWithoutRunning(serializer);
}

}  // namespace

Outcome FlowXml(Input input) {
  if (NamesSystemFiles(input)) return {Verdict::Accepted, "skipped: names system files"};
  return Judge([&] { ReadFlowXml(input); });
}

}  // namespace Quillon::Corvane::Fuzz

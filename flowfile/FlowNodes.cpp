// Node, connection, shared-memory and public-parameter elements of a flow document.
#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <pugixml.hpp>
#include <set>
#include <string_view>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowReadMarks.hpp"

namespace Quillon::Corvane {

using Serialization::Fnv1a32;

namespace {

// The conversion library's error, with a text that says which file, element and attribute hold
// the text that could not be read.
class FlowAttributeCastError : public boost::bad_lexical_cast {
 public:
  // Copies the library's error into its base, so a handler for boost::bad_lexical_cast still
  // catches it, while what() returns the text that names the file, element and attribute.
  FlowAttributeCastError(const boost::bad_lexical_cast& cause, std::string text)
      : boost::bad_lexical_cast(cause), text_(std::move(text)) {}
  // The pointer stays valid only as long as this error object lives, because text_ owns the
  // characters.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Reads `text` as T. A bool goes through ParseBoolAttribute and any other type through
// boost::lexical_cast. Only a boost::bad_lexical_cast is turned into the located error; any other
// exception passes through unchanged. For example, ordinal="x" read as int32_t yields a message
// with the item's place, then attribute ordinal of element item is x, not a 32-bit integer.
template <class T>
T ReadAttribute(const FlowBuildContext& context, const pugi::xml_node& element, const char* attribute,
                const std::string& text, const char* expected) {
  try {
    // The branch is chosen at compile time, so bool never reaches lexical_cast and other types
    // never reach ParseBoolAttribute.
    if constexpr (std::is_same_v<T, bool>) {
      return ParseBoolAttribute(text);
    } else {
      return boost::lexical_cast<T>(text);
    }
  } catch (const boost::bad_lexical_cast& error) {
    ThrowWithLocation(FlowAttributeCastError(error, context.WrittenAtStart(element, attribute) + ": attribute " +
                                                        Quoted(attribute) + " of element " + Quoted(element.name()) +
                                                        " is " + Quoted(text) + ", not " + expected));
  }
}

// Text, comment, declaration and processing-instruction nodes are not elements, so every walk in
// this file skips them.
bool IsElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

// A child of `connections` (or nested in one) that is a connection element: one whose name has no
// namespace prefix (<xi:include>, <o:a>), unless a node has that very name. The others are left for
// the lines that name what is not read.
bool IsConnectionElement(const FlowBuildContext& context, const pugi::xml_node& node) {
  // An element such as <o:a> still counts as a connection when a node is named exactly "o:a"; any
  // name without a colon always counts.
  return IsElement(node) &&
         (std::strchr(node.name(), ':') == nullptr || context.Model().NodeNames().count(node.name()) != 0);
}

// One entry per subgraph name, filled while the nodes are read. A name with only one end set after
// the walk is refused by RefuseUnmatchedSubgraph.
struct SubgraphEnds {
  std::optional<FlowVertex> begin;
  std::optional<FlowVertex> end;
  pugi::xml_node beginElement;  // where each end is written, for a refusal
  pugi::xml_node endElement;
};

// The counts differ: some name has more ends of one kind than of the other. The first such name is
// named where it is first written, with the counts.
[[noreturn]] void RefuseUnbalancedSubgraphs(const FlowBuildContext& context, pugi::xml_node processing, size_t begins,
                                            size_t ends) {
  // `more` is the attribute kind that occurs more often overall. The caller only gets here when
  // the counts differ, so the two kinds are never equal.
  const char* const more = begins > ends ? "subgraphBegin" : "subgraphEnd";
  const char* const fewer = begins > ends ? "subgraphEnd" : "subgraphBegin";
  // Each element adds at most one to each side, just as the caller counted. The excesses therefore
  // sum to the difference of the counts, which is above zero, so some name always ends positive.
  // Example: begins A, A, B and ends A, B give excess A = 1, B = 0.
  std::map<std::string_view, ptrdiff_t> excess;  // per name: `more` attributes less `fewer` ones
  for (pugi::xml_node child : processing.children()) {
    if (!IsElement(child)) continue;
    // The string_view keys point into the document's attribute text, which outlives this function.
    if (const pugi::xml_attribute attribute = child.attribute(more)) ++excess[attribute.value()];
    if (const pugi::xml_attribute attribute = child.attribute(fewer)) --excess[attribute.value()];
  }
  std::string detail;
  // A second walk in document order, so the element reported is the first one in the document
  // whose name has an excess.
  for (pugi::xml_node child : processing.children()) {
    const pugi::xml_attribute attribute = IsElement(child) ? child.attribute(more) : pugi::xml_attribute();
    // Both operands of ends_with are skipped here: an element without the `more` attribute, and a
    // name whose counts balance or lean the other way.
    if (!attribute || excess[attribute.value()] <= 0) continue;
    detail = ": " + Quoted(attribute.value()) + " is named by more " + more + " than " + fewer +
             " attributes, first by element " + Quoted(child.name()) + " in " + context.WrittenAt(child, more);
    break;
  }
  // Refuses with the overall counts. The detail is filled by the walk above, since some name
  // always has a positive excess.
  ThrowFlowConfigurationError("Subgraph begin/end unbalanced" + detail + " (" + std::to_string(begins) +
                              " subgraphBegin, " + std::to_string(ends) + " subgraphEnd in 'processing')");
}

[[noreturn]] void RefuseRepeatedSubgraphEnd(const FlowBuildContext& context, const char* text, pugi::xml_node first,
                                            pugi::xml_node again, pugi::xml_attribute attribute) {
  // Both places are counted in one call. The results come back in the order asked, so places[0] is
  // the repeating element and places[1] is the earlier one.
  const std::vector<std::string> places = context.WrittenAt({{again, attribute.name()}, {first, attribute.name()}});
  ThrowFlowConfigurationError(std::string(text) + ": " + attribute.name() + "=" + Quoted(attribute.value()) +
                              " of element " + Quoted(again.name()) + " in " + places[0] + ", and of element " +
                              Quoted(first.name()) + " in " + places[1] + ": each subgraph has one of each");
}

[[noreturn]] void RefuseUnmatchedSubgraph(const FlowBuildContext& context, const std::string& name,
                                          const std::map<std::string, SubgraphEnds>& subgraphs) {
  // Called only for a name that lacks one end, so exactly one of begin and end is set.
  const SubgraphEnds& ends = subgraphs.at(name);
  const bool begun = ends.begin.has_value();
  const char* const given = begun ? "subgraphBegin" : "subgraphEnd";
  const char* const missing = begun ? "subgraphEnd" : "subgraphBegin";
  // The names of the other kind without a partner, which one may have been meant as this one.
  std::vector<std::string> others;
  // Names with the opposite end missing are offered as near matches. Example:
  // subgraphBegin="filter" without an end, and subgraphEnd="filtr" without a begin, lets
  // ClosestNamesText suggest "filtr".
  for (const auto& [other, otherEnds] : subgraphs) {
    if (begun ? otherEnds.end && !otherEnds.begin : otherEnds.begin && !otherEnds.end) others.push_back(other);
  }
  // The element that holds the end that was given is the one whose place is reported.
  const pugi::xml_node element = begun ? ends.beginElement : ends.endElement;
  ThrowFlowConfigurationError("Subgraph begin/end name must match: " + std::string(given) + "=" + Quoted(name) +
                              " of element " + Quoted(element.name()) + " in " + context.WrittenAt(element, given) +
                              " has no " + missing + " of its name" + ClosestNamesText(name, others));
}

// The names a connection element left out would connect: its own, those of the connection elements
// nested in it and of their `to` and `from`, each once.
std::vector<std::string> NamesConnectedBy(const FlowBuildContext& context, pugi::xml_node element) {
  // Walks the subtree rooted at `element` in preorder without recursion, so nesting depth cannot
  // exhaust the call stack.
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  // `seen` holds views into the document and `names` holds owned copies. The empty value of an
  // absent to or from attribute is never added.
  auto add = [&names, &seen](std::string_view name) {
    if (!name.empty() && seen.insert(name).second) names.emplace_back(name);
  };
  // The walk ends when `at` becomes the null node, which happens only after climbing back to
  // `element`. Siblings of `element` itself are never visited.
  for (pugi::xml_node at = element; at;) {
    if (!IsConnectionElement(context, at)) {  // read as nothing, with nothing below it
      while (at != element && !at.next_sibling()) at = at.parent();
      at = at == element ? pugi::xml_node() : at.next_sibling();
      continue;
    }
    add(at.name());
    add(at.attribute("to").value());
    add(at.attribute("from").value());
    // The first child may be a text or comment node; the next turn skips it through the
    // non-connection branch.
    if (at.first_child()) {
      at = at.first_child();
      continue;
    }
    while (at != element && !at.next_sibling()) at = at.parent();
    at = at == element ? pugi::xml_node() : at.next_sibling();
  }
  return names;
}

// The direction of a connection element's nested elements; none for an invalid one, which leaves
// the element out with everything below it (its line names it).
std::optional<ConnectionDirection> ReadDirection(FlowBuildContext& context, const ReadElement& element) {
  // An absent connections attribute means To. Any value other than exactly "to" or "from"
  // (case-sensitive) leaves the element out.
  const pugi::xml_attribute attribute = element.Attribute("connections");
  if (attribute && std::strcmp(attribute.value(), "to") != 0 && std::strcmp(attribute.value(), "from") != 0) {
    // The omission carries the element's name, the bad value and every name its skipped subtree
    // would have connected, so its line can list them.
    FlowOmission omission;
    if (!context.FlowFileText().empty()) omission.SetFlowFile(context.FlowFileText());
    omission.element = element.Name();
    omission.kind = FlowOmission::Kind::Direction;
    FlowOmission::Detail direction;
    direction.value = attribute.value();
    omission.SetDetail(std::move(direction));
    omission.nodes = NamesConnectedBy(context, element.Node());
    context.Model().NoteOmission(std::move(omission));
    if (ReadMarks* marks = element.Marks()) {
      // The omission was just appended, so its index is size() - 1; the place is tied to it by
      // that index.
      marks->NotePlace(context.Model().Omissions().size() - 1, element.Node(), "connections");
      marks->TakeWhole(element.Node());
    }
    return std::nullopt;
  }
  // Only the exact text "from" gives From. Every other value that reaches this line is absent or
  // "to".
  if (attribute && std::strcmp(attribute.value(), "from") == 0) return ConnectionDirection::From;
  return ConnectionDirection::To;
}

// 8 & 7 is 0, so 8 passes. 12 & 11 is 8, so 12 fails. Zero is excluded explicitly because 0 & (0 -
// 1) is also 0.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Warnings about the parts of node elements, each starting with where its part is written: logged
// when the reading of `processing` ends (also by a failure), their lines counted in one pass over
// each file, so that a mistake on every node of a big flow reads its file once more, not per node.
class PartWarnings {
 public:
  // Holds a reference, so the context must outlive this object.
  explicit PartWarnings(const FlowBuildContext& context) : context_(context) {}
  // Not copyable, so each warning is logged by one destructor only.
  PartWarnings(const PartWarnings&) = delete;
  PartWarnings& operator=(const PartWarnings&) = delete;
  // Runs when ParseProcessing returns or unwinds through an exception. parts_ and texts_ grow
  // together in Add, so places[i] is the place of texts_[i]. All places are counted in one
  // WrittenAt call.
  ~PartWarnings() {
    // A destructor is noexcept by default, so a failure escaping here would terminate the program,
    // even while another exception is unwinding.
    try {
      const std::vector<std::string> places = context_.WrittenAt(parts_);
      for (size_t i = 0; i < texts_.size(); ++i) CVLOG(LogLevel::Warning) << MessageStart(places[i]) << texts_[i];
    } catch (const std::exception&) {  // a message that cannot be made stops nothing
    }
  }
  // `text` follows the place of `attribute` of `element`.
  void Add(pugi::xml_node element, pugi::xml_attribute attribute, std::string text) {
    // Keeps the attribute's name pointer, which points into the document and stays valid while it
    // does.
    parts_.emplace_back(element, attribute.name());
    texts_.push_back(std::move(text));
  }

 private:
  const FlowBuildContext& context_;
  std::vector<std::pair<pugi::xml_node, const char*>> parts_;
  std::vector<std::string> texts_;
};

// Whether a node marked in place runs so. A built-in type that declares it does not would clear its
// parent's frame before reading it: the flow loads all the same, the node with a record of its own.
// Plug-in and Python-class types declare nothing and keep the mark.
bool RunsInPlace(const NodeModelRecord& record, const pugi::xml_node& element, PartWarnings& warnings) {
  // Only CPP types are looked up; any other implementation keeps the in-place mark.
  if (record.implementation != static_cast<int32_t>(ImplementationType::CPP)) return true;
  // Ensures the registry holds the built-in types before it is asked about one.
  RegisterBuiltInNodeTypes();  // as the first lookup of the nodes' factories does
  // The registry is keyed by the FNV-1a hash of the type name. Every answer but InPlace::Refused
  // keeps the mark.
  if (NodeRegistry::Instance().InPlaceSupport(Fnv1a32(record.type)) != InPlace::Refused) return true;
  // processInplace is the attribute that was read when both are present, so the warning names it;
  // passThrough is used otherwise.
  pugi::xml_attribute attribute = element.attribute("processInplace");
  if (!attribute) attribute = element.attribute("passThrough");
  warnings.Add(element, attribute,
               ": node " + Quoted(record.name) + ": " + attribute.name() + "=\"" + attribute.value() +
                   "\" ignored, node type \"" + record.type +
                   "\" does not run in place; the node runs with a record of its own");
  // The caller clears the node's in-place flag on this result.
  return false;
}

// An implementation name the reader does not know leaves the node's implementation unknown, and
// the node cannot be made; the message then says which value it was.
void WarnOfUnknownImplementation(const pugi::xml_node& element, const pugi::xml_attribute& attribute,
                                 PartWarnings& warnings) {
  // Copied into strings because ClosestNamesText takes a vector of std::string.
  const std::vector<std::string> names(ImplementationTypeNames.begin(), ImplementationTypeNames.end());
  warnings.Add(element, attribute,
               ": element " + Quoted(element.name()) + " has " + attribute.name() + "=" + Quoted(attribute.value()) +
                   ", which names no implementation (CPP, MATLAB, PYTHON, JULIA)" +
                   ClosestNamesText(attribute.value(), names));
}

}  // namespace

// Each element child of processing becomes one node. Subgraph balance is checked before any node
// is added. Subgraphs are registered only after every node exists, because each needs the vertices
// of both its ends. Unknown implementations are only collected here; RefuseUnknownImplementations
// reports them.
void FlowBuildContext::ParseProcessing(pugi::xml_node processingNode) {
  if (!processingNode) return;
  // Declared before everything that can throw, so its destructor logs the collected warnings on
  // every exit.
  PartWarnings warnings(*this);
  const ReadElement processing = Read(Marks(), processingNode, XmlRole::Processing);
  const pugi::xml_attribute defaultImplAttribute = processing.Attribute("defaultImpl");
  // A node without its own impl takes this default. With no defaultImpl attribute, such a node
  // stays unknown and is not collected below.
  const int32_t defaultImpl =
      defaultImplAttribute ? ParseImplementationType(defaultImplAttribute.value()) : ImplementationUnknown;
  if (defaultImplAttribute && defaultImpl == ImplementationUnknown) {
    WarnOfUnknownImplementation(processingNode, defaultImplAttribute, warnings);
  }

  // The element children, and those with a subgraphBegin or a subgraphEnd attribute (as the query
  // "./*/@subgraphBegin" counts them: one per element), in one walk: a big flow's children lie far
  // beyond the cache.
  size_t elements = 0;
  size_t begins = 0;
  size_t ends = 0;
  for (pugi::xml_node child : processingNode.children()) {
    if (!IsElement(child)) continue;
    ++elements;
    begins += child.attribute("subgraphBegin") ? 1 : 0;
    ends += child.attribute("subgraphEnd") ? 1 : 0;
  }
  // Refusing here, before the node loop, means an unbalanced document adds no nodes at all.
  if (begins != ends) RefuseUnbalancedSubgraphs(*this, processingNode, begins, ends);

  // Iteration order is name byte order, not document order: "B" (0x42) is registered before "a"
  // (0x61).
  std::map<std::string, SubgraphEnds> subgraphs;  // ordered by name bytes
  // An upper bound: `elements` also counts graph sections that the loop below skips.
  model_.Reserve(model_.VertexCount() + elements);
  for (pugi::xml_node child : processingNode.children()) {
    // A section of `graph` placed here is no node: it is named as not read, with where it is read.
    if (!IsElement(child) || IsGraphSectionName(child.name())) continue;
    // The next node's place in the name table is read while this one is (a big flow's table lies
    // far beyond the cache).
    for (pugi::xml_node next = child.next_sibling(); next; next = next.next_sibling()) {
      // Only the next element is prefetched, by the same FNV-1a hash that identifies nodes.
      if (!IsElement(next)) continue;
      model_.PrefetchNode(Fnv1a32(next.name()));
      break;
    }
    const ReadElement element = Read(Marks(), child, XmlRole::Node);
    const std::string name = element.Name();

    NodeModelRecord record;
    const pugi::xml_attribute impl = element.Attribute("impl");
    // A node's own impl wins over defaultImpl even when its value is unknown.
    record.implementation = impl ? ParseImplementationType(impl.value()) : defaultImpl;
    if (impl && record.implementation == ImplementationUnknown) WarnOfUnknownImplementation(child, impl, warnings);
    // Collected only when some attribute gave a value. A node whose implementation is unknown only
    // because nothing was given is not reported here.
    if (record.implementation == ImplementationUnknown && (impl || defaultImplAttribute)) {
      const pugi::xml_attribute given = impl ? impl : defaultImplAttribute;
      // Only the first is named by the refusal: only its line is counted.
      const bool first = unknownImplementations_.empty();
      unknownImplementations_.push_back(
          {name, impl ? name : std::string(processingNode.name()), given.name(), given.value(),
           first ? WrittenAt(impl ? child : processingNode, given.name()) : std::string()});
    }
    record.name = name;
    record.type = NodeTypeFromName(name, record.implementation);
    // The node's id is the FNV-1a hash of its name, the same key used for the prefetch above.
    record.id = Fnv1a32(name);
    if (Marks() != nullptr) record.origin = Marks()->PlaceOf(child).origin;

    bool subscribes = false;
    if (const pugi::xml_attribute semantics = element.Attribute("subscribeIncludeSemantics")) {
      std::vector<std::string> pieces;
      const std::string text = semantics.value();
      // Splits on ';' or ' ' with runs merged, so "a; b" yields "a" and "b", each stored as its
      // hash.
      boost::split(pieces, text, boost::is_any_of("; "), boost::token_compress_on);
      for (const std::string& piece : pieces) record.subscriptions.push_back(Fnv1a32(piece));
      // The presence of subscribeIncludeSemantics alone turns subscribing on. An explicit
      // subscribe attribute below overrides it either way.
      subscribes = true;
    }
    if (const pugi::xml_attribute subscribe = element.Attribute("subscribe")) {
      subscribes = ReadAttribute<bool>(*this, child, "subscribe", subscribe.value(), "a boolean");
    }

    if (const pugi::xml_attribute policy = element.Attribute("processPolicy")) {
      // The comparison is exact and case-sensitive: "allparents" is refused below with a
      // closest-name suggestion.
      if (std::strcmp(policy.value(), "AllParents") == 0) {
        record.processPolicy = ProcessPolicy::AllParents;
      } else if (std::strcmp(policy.value(), "AnyParent") == 0) {
        record.processPolicy = ProcessPolicy::AnyParent;
      } else {
        const std::vector<std::string> policies = {"AllParents", "AnyParent"};
        ThrowFlowConfigurationError("Unknown process policy " + Quoted(policy.value()) + " (node " + Quoted(name) +
                                    " in " + WrittenAt(child, "processPolicy") + ": expected AllParents or AnyParent" +
                                    ClosestNamesText(policy.value(), policies) + ")");
      }
    }

    bool inPlace = false;
    // When both attributes are present, processInplace is read and passThrough is marked as left,
    // with the reason.
    if (const pugi::xml_attribute attribute = element.Attribute("processInplace")) {
      inPlace = ReadAttribute<bool>(*this, child, "processInplace", attribute.value(), "a boolean");
      if (const pugi::xml_attribute passThrough = child.attribute("passThrough"); passThrough && Marks()) {
        Marks()->Leave(passThrough, "processInplace on the same element is read in its place");
      }
    } else if (const pugi::xml_attribute passThrough = element.Attribute("passThrough")) {
      inPlace = ReadAttribute<bool>(*this, child, "passThrough", passThrough.value(), "a boolean");
    }
    // A built-in type that refuses in-place running loses the flag here, with a warning; the node
    // still loads.
    if (inPlace) inPlace = RunsInPlace(record, child, warnings);
    bool tapOutput = false;
    if (const pugi::xml_attribute attribute = element.Attribute("tapOutput")) {
      tapOutput = ReadAttribute<bool>(*this, child, "tapOutput", attribute.value(), "a boolean");
    }
    if (subscribes) record.flags |= NodeFlags::Subscribe;
    if (inPlace) record.flags |= NodeFlags::InPlace;
    if (tapOutput) record.flags |= NodeFlags::TapOutput;

    // The flags are complete before the add. The subgraph flags below go on the model's stored
    // copy through `stored`.
    const FlowVertex vertex = AddNode(record);
    NodeModelRecord& stored = GetNodeModel(vertex);

    if (const pugi::xml_attribute begin = element.Attribute("subgraphBegin")) {
      SubgraphEnds& ends = subgraphs[begin.value()];
      // A second subgraphBegin with the same name is refused, naming both elements.
      if (ends.begin)
        RefuseRepeatedSubgraphEnd(*this, "Subgraph begin duplicate name", ends.beginElement, child, begin);
      ends.begin = vertex;
      ends.beginElement = child;
      // The same node may carry both SubgraphFirst and SubgraphLast, for a subgraph of one node.
      stored.flags |= NodeFlags::SubgraphFirst;
    }
    if (const pugi::xml_attribute end = element.Attribute("subgraphEnd")) {
      SubgraphEnds& ends = subgraphs[end.value()];
      if (ends.end) RefuseRepeatedSubgraphEnd(*this, "Subgraph end duplicate name", ends.endElement, child, end);
      ends.end = vertex;
      ends.endElement = child;
      stored.flags |= NodeFlags::SubgraphLast;
    }

    std::vector<SectionRef> sections;
    const pugi::xml_node sectionsElement = element.Child("sections", XmlRole::Sections).Node();
    // A section attribute splits on single spaces. Each piece becomes a section of semantic 0, and
    // its name is recorded as listed.
    if (const pugi::xml_attribute section = element.Attribute("section")) {
      std::vector<std::string> pieces;
      const std::string text = section.value();
      boost::split(pieces, text, boost::is_any_of(" "));
      for (const std::string& piece : pieces) {
        sections.push_back({0, Fnv1a32(piece)});
        listedSectionNames_.insert(piece);
      }
    } else if (!(sectionsElement && sectionsElement.first_child())) {
      sections.push_back({0, Fnv1a32(name)});
    }
    // Children of the sections element are appended after the attribute's pieces. A null node has
    // no children, so this adds nothing when the element is absent.
    ParseNodeSections(sectionsElement, sections);
    if (!sections.empty()) stored.sections = std::move(sections);

    // Parameters are stored only when some bytes were read, leaving the record's default
    // otherwise.
    if (ParameterBytes parameters = ReadParameterFiles(element.Child("parameters", XmlRole::NodeParameters).Node());
        !parameters.empty())
      stored.parameters = std::move(parameters);
  }

  for (const auto& [name, ends] : subgraphs) {
    // Checked in name order, so when several names lack an end, the first in byte order is the one
    // reported.
    if (!ends.begin || !ends.end) RefuseUnmatchedSubgraph(*this, name, subgraphs);
    model_.AddSubgraph(name, *ends.begin, *ends.end);
  }
}

// Reports only the first collected entry; the others add nothing to the message.
void FlowBuildContext::RefuseUnknownImplementations() const {
  if (unknownImplementations_.empty()) return;
  const UnknownImplementation& first = unknownImplementations_.front();
  const std::vector<std::string> names(ImplementationTypeNames.begin(), ImplementationTypeNames.end());
  ThrowFlowConfigurationError("unsupported node implementation type " + Quoted(first.value) + " (node " +
                              Quoted(first.node) + " in " + first.where + ": " + Quoted(first.element) + " has " +
                              first.attribute + "=" + Quoted(first.value) + ", expected CPP, MATLAB, PYTHON or JULIA" +
                              ClosestNamesText(first.value, names) + ")");
}

// Only children named exactly "section" are read. A missing or empty name is logged as an error
// and then refused with the same text.
void FlowBuildContext::ParseNodeSections(pugi::xml_node sections, std::vector<SectionRef>& sectionList) {
  for (pugi::xml_node child : sections.children()) {
    if (!IsElement(child) || std::strcmp(child.name(), "section") != 0) continue;
    const ReadElement section = Read(Marks(), child, XmlRole::Section);
    const pugi::xml_attribute name = section.Attribute("name");
    if (!name || *name.value() == '\0') {
      const std::string text = "ERROR: node parameter section name must be provided (a 'section' of node " +
                               Quoted(sections.parent().name()) + " in " + WrittenAt(child, name ? "name" : nullptr) +
                               (name ? ": its name is empty)" : ": it has no name)");
      CVLOG(LogLevel::Error) << text;
      ThrowFlowConfigurationError(text);
    }
    const pugi::xml_attribute semantic = section.Attribute("semantic");
    // An absent semantic attribute gives semantic 0; the name is stored as its FNV-1a hash.
    sectionList.push_back({semantic ? Fnv1a32(semantic.value()) : 0u, Fnv1a32(name.value())});
    listedSectionNames_.insert(name.value());
  }
}

// For each top-level connection element, its nested elements are handled first, then its own to
// and from. With the default direction To, <a to="b"><c/></a> adds a→c and then a→b.
void FlowBuildContext::ParseConnections(pugi::xml_node connections) {
  for (pugi::xml_node child : connections.children()) {
    if (!IsConnectionElement(*this, child)) continue;
    const ReadElement element = Read(Marks(), child, XmlRole::Connection);
    const auto direction = ReadDirection(*this, element);
    // An invalid direction was already noted as an omission, and the whole element is skipped.
    if (!direction) continue;
    const std::string name = element.Name();
    for (pugi::xml_node nested : child.children()) {
      if (IsConnectionElement(*this, nested)) ParseNestedConnections(nested, name, *direction);
    }
    if (const pugi::xml_attribute to = element.Attribute("to")) AddConnectionAt(name, to.value(), child, "to");
    if (const pugi::xml_attribute from = element.Attribute("from")) {
      AddConnectionAt(from.value(), name, child, "from");
    }
  }
}

void FlowBuildContext::AddConnectionAt(const std::string& source, const std::string& destination,
                                       pugi::xml_node element, const char* attribute) {
  // A false return means the connection was noted as an omission, so that omission is the last one
  // and gets the place.
  const bool added = AddConnection(source, destination);
  if (Marks() == nullptr) return;
  if (added) {
    // The edge's place is kept so that a refusal of a cycle can name where each edge is written.
    PlaceLastEdge(Marks()->PlaceOf(element, attribute));  // for a cycle's refusal
  } else {
    Marks()->NotePlace(model_.Omissions().size() - 1, element, attribute);
  }
}

// Depth first, iteratively (nesting may be as deep as the document): an element's edge to its
// parent first, then its nested elements, then its own `to` and `from` attributes.
void FlowBuildContext::ParseNestedConnections(pugi::xml_node element, const std::string& parentName,
                                              ConnectionDirection direction) {
  // One frame per element whose nested elements are still being visited; `next` is the resume
  // point among its children.
  struct Frame {
    pugi::xml_node element;
    ConnectionDirection direction;  // of the element's own nested elements
    pugi::xml_node next;            // next nested element to visit
  };
  // Adds the edge between the node and its parent. With To it runs parent→node, with From it runs
  // node→parent. Only then is the node's own direction read.
  auto enter = [this](pugi::xml_node node, const std::string& parent, ConnectionDirection parentDirection,
                      std::vector<Frame>& stack) {
    const std::string name = node.name();
    if (parentDirection == ConnectionDirection::To) {
      AddConnectionAt(parent, name, node);
    } else {
      AddConnectionAt(name, parent, node);
    }
    const auto own = ReadDirection(*this, Read(Marks(), node, XmlRole::Connection));
    // An element with an invalid direction keeps its edge to the parent but gets no frame, so its
    // nested elements and its own to and from are not read.
    if (!own) return;
    stack.push_back({node, *own, node.first_child()});
  };
  auto finish = [this](const pugi::xml_node& node) {
    const std::string name = node.name();
    const ReadElement element = Read(Marks(), node, XmlRole::Connection);
    if (const pugi::xml_attribute to = element.Attribute("to")) AddConnectionAt(name, to.value(), node, "to");
    if (const pugi::xml_attribute from = element.Attribute("from")) AddConnectionAt(from.value(), name, node, "from");
  };

  std::vector<Frame> stack;
  enter(element, parentName, direction, stack);
  while (!stack.empty()) {
    // `frame` refers into the vector. Everything enter needs is copied into locals first, and the
    // frame is not touched after enter.
    Frame& frame = stack.back();
    while (frame.next && !IsConnectionElement(*this, frame.next)) frame.next = frame.next.next_sibling();
    if (frame.next) {
      const pugi::xml_node child = frame.next;
      frame.next = child.next_sibling();
      const std::string parent = frame.element.name();
      const ConnectionDirection childDirection = frame.direction;
      enter(child, parent, childDirection, stack);  // may reallocate the stack
      continue;
    }
    // The element is copied out before pop_back invalidates `frame`.
    const pugi::xml_node done = frame.element;
    stack.pop_back();
    // Runs after the pop, so an element's to and from edges follow all of its nested elements,
    // matching the top-level order.
    finish(done);
  }
}

void FlowBuildContext::ParseSharedMemory(pugi::xml_node sharedMemory) {
  // Each text the refusals start with, then which block, where it is written and what it gives.
  auto refuse = [this](const std::string& text, pugi::xml_node block, const char* attribute, const std::string& why,
                       bool logged = true) {
    const pugi::xml_attribute id = block.attribute("id");
    // The attribute's value is an empty string when absent, so a block without an id is called "a
    // block".
    const std::string which = *id.value() != '\0' ? "block " + Quoted(id.value()) : std::string("a block");
    const std::string full = text + " (" + which + " in " + WrittenAt(block, attribute) + ": " + why + ")";
    // The last two refusals pass false, so they are thrown without the error log line.
    if (logged) {
      CVLOG(LogLevel::Error) << full;
    }
    ThrowFlowConfigurationError(full);
  };
  // Only blocks of this element are kept. An id already held by resources_ from elsewhere has no
  // entry here.
  std::unordered_map<uint32_t, pugi::xml_node> byId;  // the block that took each id
  for (pugi::xml_node child : sharedMemory.children()) {
    if (!IsElement(child) || std::strcmp(child.name(), "block") != 0) continue;
    const ReadElement block = Read(Marks(), child, XmlRole::Block);
    const pugi::xml_attribute id = block.Attribute("id");
    if (!id || *id.value() == '\0') {
      refuse("ERROR: Flow sharedMemory block id must be provided", child, id ? "id" : nullptr,
             id ? "its id is empty" : "it has no id");
    }
    const pugi::xml_attribute size = block.Attribute("size");
    // as_uint gives 0 for non-numeric text, so size="abc" is refused the same way as size="0".
    if (!size || *size.value() == '\0' || size.as_uint() == 0) {
      refuse("ERROR: Flow sharedMemory block size of integer type must be provided", child, size ? "size" : nullptr,
             size ? "size=" + Quoted(size.value()) + ", expected a whole number above 0" : "it has no size");
    }
    const pugi::xml_attribute alignment = block.Attribute("alignment");
    if (!alignment || *alignment.value() == '\0' || alignment.as_uint() == 0) {
      refuse(
          "ERROR: Flow sharedMemory block alignment of non zero integer type must be provided.", child,
          alignment ? "alignment" : nullptr,
          alignment ? "alignment=" + Quoted(alignment.value()) + ", expected a power of two" : "it has no alignment");
    }
    const pugi::xml_attribute memoryModel = block.Attribute("memoryModel");

    MemoryBlock entry;
    entry.size = size.as_uint();
    // Beyond 16 bits the value would be taken truncated, 65538 as 2.
    const bool wide = alignment.as_ullong() > 0xFFFFu;
    entry.alignment = wide ? 0 : static_cast<uint16_t>(alignment.as_uint());
    // Only the low byte of the name's hash is kept; an absent memoryModel gives 0.
    entry.memoryModel = memoryModel ? static_cast<uint8_t>(Fnv1a32(memoryModel.value()) & 0xFFu) : 0;
    const uint32_t key = Fnv1a32(id.value());
    // Returns false when the key is already present, from this element or from earlier input.
    const bool inserted = resources_.AddMemoryBlock(key, entry);
    // An alignment that is not a power of two is refused only for a block that was newly inserted;
    // a duplicate id is reported as the id refusal.
    if (!inserted || !IsPowerOfTwo(entry.alignment)) {
      constexpr const char* text = "Flow sharedMemory block must have a unique ID and alignment of power of 2.";
      if (inserted) {
        refuse(text, child, "alignment",
               "alignment=" + Quoted(alignment.value()) + " is no power of two of at most 32768", false);
      }
      const auto first = byId.find(key);
      refuse(text, child, "id",
             first == byId.end()
                 ? std::string("a block the flow holds already has its id")
                 : "the block in " + WrittenAt(first->second, "id") + " has the id " +
                       Quoted(first->second.attribute("id").value()) +
                       (std::strcmp(first->second.attribute("id").value(), id.value()) == 0 ? "" : " (the same hash)"),
             false);
    }
    // Recorded only after the checks, so byId holds only accepted blocks.
    byId.emplace(key, child);
  }
}

void FlowBuildContext::ParsePublicParameters(pugi::xml_node declarations) {
  // The key joins name and section with a slash, so gain in section audio is "gain/audio".
  std::map<std::string, pugi::xml_node> declared;  // by name and section, as the duplicates are told apart
  for (pugi::xml_node child : declarations.children()) {
    if (!IsElement(child) || *child.name() == '\0') continue;
    const ReadElement element = Read(Marks(), child, XmlRole::PublicParameter);
    const std::string section = element.Attribute("section").value();
    const std::string type = element.Attribute("type").value();
    const std::string description = element.Attribute("description").value();
    const auto refuse = [this, &child](const std::string& text, const char* attribute, const std::string& why) {
      ThrowFlowConfigurationError(text + " (public parameter " + Quoted(child.name()) + " in " +
                                  WrittenAt(child, attribute) + ": " + why + ")");
    };
    if (section.empty()) {
      refuse("Public parameter section must be provided", child.attribute("section") ? "section" : nullptr,
             child.attribute("section") ? "its section is empty" : "it has no section");
    }
    if (type.empty()) {
      refuse("Public parameter type must be provided", child.attribute("type") ? "type" : nullptr,
             child.attribute("type") ? "its type is empty" : "it has no type");
    }
    // Empty values were refused above, so only a non-empty type that is not in SampleTypeNames
    // reaches this check.
    if (std::find(SampleTypeNames.begin(), SampleTypeNames.end(), type) == SampleTypeNames.end()) {
      // Taken as another type it would be written so, and read as one by whoever shows it.
      const std::vector<std::string> names(SampleTypeNames.begin(), SampleTypeNames.end());
      refuse("Unknown public parameter type " + Quoted(type), "type",
             "expected int32, uint32, int16, uint16, float, double or bool" + ClosestNamesText(type, names));
    }
    PublicParameterRecord record(element.Name(), section, type, description);
    if (Marks() != nullptr) record.origin = Marks()->PlaceOf(child).origin;
    // Refused on the second declaration, naming where the first one is written.
    if (const auto [first, added] = declared.emplace(record.name + "/" + record.section, child); !added) {
      refuse("Duplicate public parameter name and section combination.", "section",
             "the one in " + WrittenAt(first->second, "section") + " has its name and section");
    }

    const pugi::xml_node numericalNode = FirstChildElement(child, "numerical");
    if (const ReadElement enumeration = element.Child("enumeration", XmlRole::Enumeration)) {
      // An enumeration wins over a numerical range; the numerical element is marked as left.
      if (numericalNode && Marks()) Marks()->Leave(numericalNode, "its 'enumeration' is read in its place");
      PublicParameterEnumeration items;
      for (pugi::xml_node itemNode : enumeration.Node().children()) {
        if (!IsElement(itemNode) || std::strcmp(itemNode.name(), "item") != 0) continue;
        const ReadElement item = Read(Marks(), itemNode, XmlRole::Item);
        const pugi::xml_attribute ordinal = item.Attribute("ordinal");
        // An absent or empty ordinal is refused; each other ordinal is read as int32 and located
        // on failure.
        if (!ordinal || *ordinal.value() == '\0') {
          ThrowFlowConfigurationError("Public parameter enum ordinal must be provided (an item of public parameter " +
                                      Quoted(child.name()) + " in " +
                                      WrittenAt(itemNode, ordinal ? "ordinal" : nullptr) +
                                      (ordinal ? ": its ordinal is empty)" : ": it has no ordinal)"));
        }
        items.push_back({ReadAttribute<int32_t>(*this, itemNode, "ordinal", ordinal.value(), "a 32-bit integer"),
                         item.Attribute("description").value()});
      }
      record.info = std::move(items);
    } else if (numericalNode && record.type != 2 && record.type != 3) {
      if (Marks()) Marks()->Leave(numericalNode, "only a public parameter of type int32 or float has a range");
    } else if (numericalNode) {
      const ReadElement numericalElement = element.Child("numerical", XmlRole::Numerical);
      const pugi::xml_node numerical = numericalElement.Node();
      auto text = [&numericalElement](const char* name) {
        return std::string(numericalElement.Attribute(name).value());
      };
      if (record.type == 2) {  // Int32
        // Bounds that are absent or empty keep the defaults: min 0, max 0 and stride 1.
        PublicParameterIntRange range{0, 0, 1};
        if (!text("min").empty()) range.min = ReadAttribute<int32_t>(*this, numerical, "min", text("min"), "an int32");
        if (!text("max").empty()) range.max = ReadAttribute<int32_t>(*this, numerical, "max", text("max"), "an int32");
        if (!text("stride").empty()) {
          range.stride = ReadAttribute<int32_t>(*this, numerical, "stride", text("stride"), "an int32");
        }
        record.info = range;
      } else if (record.type == 3) {  // Float
        // Defaults as for int32: min 0.0, max 0.0 and stride 1.0 when absent or empty.
        PublicParameterFloatRange range{0.0f, 0.0f, 1.0f};
        if (!text("min").empty()) range.min = ReadAttribute<float>(*this, numerical, "min", text("min"), "a float");
        if (!text("max").empty()) range.max = ReadAttribute<float>(*this, numerical, "max", text("max"), "a float");
        if (!text("stride").empty()) {
          range.stride = ReadAttribute<float>(*this, numerical, "stride", text("stride"), "a float");
        }
        record.info = range;
      }
    }
    resources_.AddPublicParameter(std::move(record));
  }
  // Runs once, after every declaration in this element has been added.
  CheckPublicParameterDuplicates();
}

}  // namespace Quillon::Corvane

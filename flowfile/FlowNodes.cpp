// Node, connection, shared-memory and public-parameter elements of a flow document.
#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <pugixml.hpp>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"

namespace Quillon::Corvane {

using Serialization::Fnv1a32;

namespace {

// The conversion library's error, with a text that says which file, element and attribute hold
// the text that could not be read.
class FlowAttributeCastError : public boost::bad_lexical_cast {
 public:
  FlowAttributeCastError(const boost::bad_lexical_cast& cause, std::string text)
      : boost::bad_lexical_cast(cause), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

template <class T>
T ReadAttribute(const FlowBuildContext& context, const pugi::xml_node& element, const char* attribute,
                const std::string& text, const char* expected) {
  try {
    if constexpr (std::is_same_v<T, bool>) {
      return ParseBoolAttribute(text);
    } else {
      return boost::lexical_cast<T>(text);
    }
  } catch (const boost::bad_lexical_cast& error) {
    ThrowWithLocation(FlowAttributeCastError(error, "Flow file " + context.FlowFileText() + ": attribute " +
                                                        Quoted(attribute) + " of element " + Quoted(element.name()) +
                                                        " is " + Quoted(text) + ", not " + expected));
  }
}

bool IsElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

struct SubgraphEnds {
  std::optional<FlowVertex> begin;
  std::optional<FlowVertex> end;
};

// The direction of a connection element's nested elements; none for an invalid one, which leaves
// the element out with everything below it. Attributes other than the three are noted too: a
// misspelled `To` would leave its connection out without a word.
std::optional<ConnectionDirection> ReadDirection(FlowBuildContext& context, const pugi::xml_node& element) {
  FlowOmission omission;
  omission.flowFile = context.FlowFileText();
  omission.element = element.name();
  const pugi::xml_attribute attribute = element.attribute("connections");
  if (attribute && std::strcmp(attribute.value(), "to") != 0 && std::strcmp(attribute.value(), "from") != 0) {
    omission.kind = FlowOmission::Kind::Direction;
    omission.attribute = attribute.name();
    omission.value = attribute.value();
    context.Model().NoteOmission(std::move(omission));
    return std::nullopt;
  }
  for (const pugi::xml_attribute other : element.attributes()) {
    const std::string name = other.name();
    if (name == "connections" || name == "to" || name == "from") continue;
    if (name.find(':') != std::string::npos || name == "xmlns") continue;  // not ours to check
    FlowOmission unknown = omission;
    unknown.kind = FlowOmission::Kind::Attribute;
    unknown.attribute = name;
    unknown.value = other.value();
    context.Model().NoteOmission(std::move(unknown));
  }
  // A node named as text (<a>b</a>) makes no connection.
  for (const pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    std::string_view text = child.value();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) continue;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    FlowOmission held = omission;
    held.kind = FlowOmission::Kind::Text;
    held.value = std::string(text);
    context.Model().NoteOmission(std::move(held));
  }
  if (attribute && std::strcmp(attribute.value(), "from") == 0) return ConnectionDirection::From;
  return ConnectionDirection::To;
}

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Whether a node marked in place runs so. A built-in type that declares it does not would clear its
// parent's frame before reading it: the flow loads all the same, the node with a record of its own.
// Plug-in and Python-class types declare nothing and keep the mark.
bool RunsInPlace(const NodeModelRecord& record, const pugi::xml_node& element, const std::string& flowFile) {
  if (record.implementation != static_cast<int32_t>(ImplementationType::CPP)) return true;
  RegisterBuiltInNodeTypes();  // as the first lookup of the nodes' factories does
  if (NodeRegistry::Instance().InPlaceSupport(Fnv1a32(record.type)) != InPlace::Refused) return true;
  pugi::xml_attribute attribute = element.attribute("processInplace");
  if (!attribute) attribute = element.attribute("passThrough");
  CVLOG(LogLevel::Warning) << "Flow file " << flowFile << ": node " << Quoted(record.name) << ": " << attribute.name()
                           << "=\"" << attribute.value() << "\" ignored, node type \"" << record.type
                           << "\" does not run in place; the node runs with a record of its own";
  return false;
}

// An implementation name the reader does not know leaves the node's implementation unknown, and
// the node cannot be made; the message then says which value it was.
void WarnOfUnknownImplementation(const FlowBuildContext& context, const pugi::xml_node& element,
                                 const pugi::xml_attribute& attribute) {
  const std::vector<std::string> names(ImplementationTypeNames.begin(), ImplementationTypeNames.end());
  CVLOG(LogLevel::Warning) << "Flow file " << context.FlowFileText() << ": element " << Quoted(element.name())
                           << " has " << attribute.name() << "=" << Quoted(attribute.value())
                           << ", which names no implementation (CPP, MATLAB, PYTHON, JULIA)"
                           << ClosestNamesText(attribute.value(), names);
}

// A misspelled attribute (tapOuput="true") would be ignored without a word; prefixed attributes
// (namespaces of augment declarations and the like) are not ours to check.
void WarnOfUnknownNodeAttributes(FlowBuildContext& context, const pugi::xml_node& element) {
  static const std::vector<std::string> known = {"impl",          "subscribe",      "subscribeIncludeSemantics",
                                                 "processPolicy", "processInplace", "passThrough",
                                                 "tapOutput",     "subgraphBegin",  "subgraphEnd",
                                                 "section"};
  for (const pugi::xml_attribute attribute : element.attributes()) {
    const std::string name = attribute.name();
    if (name.find(':') != std::string::npos || name == "xmlns") continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    if (name == "to" || name == "from" || name == "connections") {
      // A connection written on the node: it may leave a node without a parent, so the load's
      // verdict on parents names it.
      FlowOmission omission;
      omission.kind = FlowOmission::Kind::NodeAttribute;
      omission.flowFile = context.FlowFileText();
      omission.element = element.name();
      omission.attribute = name;
      omission.value = attribute.value();
      context.Model().NoteOmission(std::move(omission));
      continue;
    }
    CVLOG(LogLevel::Warning) << "Flow file " << context.FlowFileText() << ": node " << Quoted(element.name())
                             << " has the unknown attribute " << Quoted(name) << ", which is ignored"
                             << ClosestNamesText(name, known);
  }
}

}  // namespace

void FlowBuildContext::ParseProcessing(pugi::xml_node processing) {
  if (!processing) return;
  const pugi::xml_attribute defaultImplAttribute = processing.attribute("defaultImpl");
  const int32_t defaultImpl =
      defaultImplAttribute ? ParseImplementationType(defaultImplAttribute.value()) : ImplementationUnknown;
  if (defaultImplAttribute && defaultImpl == ImplementationUnknown) {
    WarnOfUnknownImplementation(*this, processing, defaultImplAttribute);
  }

  if (processing.select_nodes("./*/@subgraphBegin").size() != processing.select_nodes("./*/@subgraphEnd").size()) {
    ThrowFlowConfigurationError("Subgraph begin/end unbalanced");
  }

  std::map<std::string, SubgraphEnds> subgraphs;  // ordered by name bytes
  for (pugi::xml_node element : processing.children()) {
    if (!IsElement(element)) continue;
    const std::string name = element.name();
    WarnOfUnknownNodeAttributes(*this, element);

    NodeModelRecord record;
    const pugi::xml_attribute impl = element.attribute("impl");
    record.implementation = impl ? ParseImplementationType(impl.value()) : defaultImpl;
    if (impl && record.implementation == ImplementationUnknown) WarnOfUnknownImplementation(*this, element, impl);
    if (record.implementation == ImplementationUnknown && (impl || defaultImplAttribute)) {
      const pugi::xml_attribute given = impl ? impl : defaultImplAttribute;
      unknownImplementations_.push_back(
          {name, impl ? name : std::string(processing.name()), given.name(), given.value(), FlowFileText()});
    }
    record.name = name;
    record.type = NodeTypeFromName(name, record.implementation);
    record.id = Fnv1a32(name);

    bool subscribes = false;
    if (const pugi::xml_attribute semantics = element.attribute("subscribeIncludeSemantics")) {
      std::vector<std::string> pieces;
      const std::string text = semantics.value();
      boost::split(pieces, text, boost::is_any_of("; "), boost::token_compress_on);
      for (const std::string& piece : pieces) record.subscriptions.push_back(Fnv1a32(piece));
      subscribes = true;
    }
    if (const pugi::xml_attribute subscribe = element.attribute("subscribe")) {
      subscribes = ReadAttribute<bool>(*this, element, "subscribe", subscribe.value(), "a boolean");
    }

    if (const pugi::xml_attribute policy = element.attribute("processPolicy")) {
      if (std::strcmp(policy.value(), "AllParents") == 0) {
        record.processPolicy = ProcessPolicy::AllParents;
      } else if (std::strcmp(policy.value(), "AnyParent") == 0) {
        record.processPolicy = ProcessPolicy::AnyParent;
      } else {
        const std::vector<std::string> policies = {"AllParents", "AnyParent"};
        ThrowFlowConfigurationError("Unknown process policy " + Quoted(policy.value()) + " (node " + Quoted(name) +
                                    " in flow file " + FlowFileText() + ": expected AllParents or AnyParent" +
                                    ClosestNamesText(policy.value(), policies) + ")");
      }
    }

    bool inPlace = false;
    if (const pugi::xml_attribute attribute = element.attribute("processInplace")) {
      inPlace = ReadAttribute<bool>(*this, element, "processInplace", attribute.value(), "a boolean");
    } else if (const pugi::xml_attribute passThrough = element.attribute("passThrough")) {
      inPlace = ReadAttribute<bool>(*this, element, "passThrough", passThrough.value(), "a boolean");
    }
    if (inPlace) inPlace = RunsInPlace(record, element, FlowFileText());
    bool tapOutput = false;
    if (const pugi::xml_attribute attribute = element.attribute("tapOutput")) {
      tapOutput = ReadAttribute<bool>(*this, element, "tapOutput", attribute.value(), "a boolean");
    }
    if (subscribes) record.flags |= NodeFlags::Subscribe;
    if (inPlace) record.flags |= NodeFlags::InPlace;
    if (tapOutput) record.flags |= NodeFlags::TapOutput;

    const FlowVertex vertex = AddNode(record);
    NodeModelRecord& stored = GetNodeModel(vertex);

    if (const pugi::xml_attribute begin = element.attribute("subgraphBegin")) {
      SubgraphEnds& ends = subgraphs[begin.value()];
      if (ends.begin) ThrowFlowConfigurationError("Subgraph begin duplicate name");
      ends.begin = vertex;
      stored.flags |= NodeFlags::SubgraphFirst;
    }
    if (const pugi::xml_attribute end = element.attribute("subgraphEnd")) {
      SubgraphEnds& ends = subgraphs[end.value()];
      if (ends.end) ThrowFlowConfigurationError("Subgraph end duplicate name");
      ends.end = vertex;
      stored.flags |= NodeFlags::SubgraphLast;
    }

    std::vector<SectionRef> sections;
    const pugi::xml_node sectionsElement = FirstChildElement(element, "sections");
    if (const pugi::xml_attribute section = element.attribute("section")) {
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
    ParseNodeSections(sectionsElement, sections);
    if (!sections.empty()) stored.sections = std::move(sections);

    if (ParameterBytes parameters = ReadParameterFiles(FirstChildElement(element, "parameters")); !parameters.empty())
      stored.parameters = std::move(parameters);
  }

  for (const auto& [name, ends] : subgraphs) {
    if (!ends.begin || !ends.end) ThrowFlowConfigurationError("Subgraph begin/end name must match");
    model_.AddSubgraph(name, *ends.begin, *ends.end);
  }
}

void FlowBuildContext::RefuseUnknownImplementations() const {
  if (unknownImplementations_.empty()) return;
  const UnknownImplementation& first = unknownImplementations_.front();
  const std::vector<std::string> names(ImplementationTypeNames.begin(), ImplementationTypeNames.end());
  ThrowFlowConfigurationError("unsupported node implementation type " + Quoted(first.value) + " (node " +
                              Quoted(first.node) + " in flow file " + first.flowFile + ": " + Quoted(first.element) +
                              " has " + first.attribute + "=" + Quoted(first.value) +
                              ", expected CPP, MATLAB, PYTHON or JULIA" + ClosestNamesText(first.value, names) + ")");
}

void FlowBuildContext::ParseNodeSections(pugi::xml_node sections, std::vector<SectionRef>& sectionList) {
  for (pugi::xml_node section : sections.children()) {
    if (!IsElement(section) || std::strcmp(section.name(), "section") != 0) continue;
    const pugi::xml_attribute name = section.attribute("name");
    if (!name || *name.value() == '\0') {
      CVLOG(LogLevel::Error) << "ERROR: node parameter section name must be provided";
      ThrowFlowConfigurationError("ERROR: node parameter section name must be provided");
    }
    const pugi::xml_attribute semantic = section.attribute("semantic");
    sectionList.push_back({semantic ? Fnv1a32(semantic.value()) : 0u, Fnv1a32(name.value())});
    listedSectionNames_.insert(name.value());
  }
}

void FlowBuildContext::ParseConnections(pugi::xml_node connections) {
  for (pugi::xml_node element : connections.children()) {
    if (!IsElement(element)) continue;
    const auto direction = ReadDirection(*this, element);
    if (!direction) continue;
    const std::string name = element.name();
    for (pugi::xml_node nested : element.children()) {
      if (IsElement(nested)) ParseNestedConnections(nested, name, *direction);
    }
    if (const pugi::xml_attribute to = element.attribute("to")) AddConnection(name, to.value());
    if (const pugi::xml_attribute from = element.attribute("from")) AddConnection(from.value(), name);
  }
}

// Depth first, iteratively (nesting may be as deep as the document): an element's edge to its
// parent first, then its nested elements, then its own `to` and `from` attributes.
void FlowBuildContext::ParseNestedConnections(pugi::xml_node element, const std::string& parentName,
                                              ConnectionDirection direction) {
  struct Frame {
    pugi::xml_node element;
    ConnectionDirection direction;  // of the element's own nested elements
    pugi::xml_node next;            // next nested element to visit
  };
  auto enter = [this](pugi::xml_node node, const std::string& parent, ConnectionDirection parentDirection,
                      std::vector<Frame>& stack) {
    const std::string name = node.name();
    if (parentDirection == ConnectionDirection::To) {
      AddConnection(parent, name);
    } else {
      AddConnection(name, parent);
    }
    const auto own = ReadDirection(*this, node);
    if (!own) return;
    stack.push_back({node, *own, node.first_child()});
  };
  auto finish = [this](const pugi::xml_node& node) {
    const std::string name = node.name();
    if (const pugi::xml_attribute to = node.attribute("to")) AddConnection(name, to.value());
    if (const pugi::xml_attribute from = node.attribute("from")) AddConnection(from.value(), name);
  };

  std::vector<Frame> stack;
  enter(element, parentName, direction, stack);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    while (frame.next && !IsElement(frame.next)) frame.next = frame.next.next_sibling();
    if (frame.next) {
      const pugi::xml_node child = frame.next;
      frame.next = child.next_sibling();
      const std::string parent = frame.element.name();
      const ConnectionDirection childDirection = frame.direction;
      enter(child, parent, childDirection, stack);  // may reallocate the stack
      continue;
    }
    const pugi::xml_node done = frame.element;
    stack.pop_back();
    finish(done);
  }
}

void FlowBuildContext::ParseSharedMemory(pugi::xml_node sharedMemory) {
  auto refuse = [](const char* text) {
    CVLOG(LogLevel::Error) << text;
    ThrowFlowConfigurationError(text);
  };
  for (pugi::xml_node block : sharedMemory.children()) {
    if (!IsElement(block) || std::strcmp(block.name(), "block") != 0) continue;
    const pugi::xml_attribute id = block.attribute("id");
    if (!id || *id.value() == '\0') refuse("ERROR: Flow sharedMemory block id must be provided");
    const pugi::xml_attribute size = block.attribute("size");
    if (!size || *size.value() == '\0' || size.as_uint() == 0) {
      refuse("ERROR: Flow sharedMemory block size of integer type must be provided");
    }
    const pugi::xml_attribute alignment = block.attribute("alignment");
    if (!alignment || *alignment.value() == '\0' || alignment.as_uint() == 0) {
      refuse("ERROR: Flow sharedMemory block alignment of non zero integer type must be provided.");
    }
    const pugi::xml_attribute memoryModel = block.attribute("memoryModel");

    MemoryBlock entry;
    entry.size = size.as_uint();
    // Beyond 16 bits the value would be taken truncated, 65538 as 2.
    const bool wide = alignment.as_ullong() > 0xFFFFu;
    entry.alignment = wide ? 0 : static_cast<uint16_t>(alignment.as_uint());
    entry.memoryModel = memoryModel ? static_cast<uint8_t>(Fnv1a32(memoryModel.value()) & 0xFFu) : 0;
    const bool inserted = resources_.AddMemoryBlock(Fnv1a32(id.value()), entry);
    if (!inserted || !IsPowerOfTwo(entry.alignment)) {
      ThrowFlowConfigurationError("Flow sharedMemory block must have a unique ID and alignment of power of 2.");
    }
  }
}

void FlowBuildContext::ParsePublicParameters(pugi::xml_node declarations) {
  for (pugi::xml_node element : declarations.children()) {
    if (!IsElement(element) || *element.name() == '\0') continue;
    const std::string section = element.attribute("section").value();
    const std::string type = element.attribute("type").value();
    const std::string description = element.attribute("description").value();
    if (section.empty()) ThrowFlowConfigurationError("Public parameter section must be provided");
    if (type.empty()) ThrowFlowConfigurationError("Public parameter type must be provided");
    PublicParameterRecord record(element.name(), section, type, description);

    if (const pugi::xml_node enumeration = FirstChildElement(element, "enumeration")) {
      PublicParameterEnumeration items;
      for (pugi::xml_node item : enumeration.children()) {
        if (!IsElement(item) || std::strcmp(item.name(), "item") != 0) continue;
        const pugi::xml_attribute ordinal = item.attribute("ordinal");
        if (!ordinal || *ordinal.value() == '\0') {
          ThrowFlowConfigurationError("Public parameter enum ordinal must be provided");
        }
        items.push_back({ReadAttribute<int32_t>(*this, item, "ordinal", ordinal.value(), "a 32-bit integer"),
                         item.attribute("description").value()});
      }
      record.info = std::move(items);
    } else if (const pugi::xml_node numerical = FirstChildElement(element, "numerical")) {
      auto text = [&numerical](const char* name) { return std::string(numerical.attribute(name).value()); };
      if (record.type == 2) {  // Int32
        PublicParameterIntRange range{0, 0, 1};
        if (!text("min").empty()) range.min = ReadAttribute<int32_t>(*this, numerical, "min", text("min"), "an int32");
        if (!text("max").empty()) range.max = ReadAttribute<int32_t>(*this, numerical, "max", text("max"), "an int32");
        if (!text("stride").empty()) {
          range.stride = ReadAttribute<int32_t>(*this, numerical, "stride", text("stride"), "an int32");
        }
        record.info = range;
      } else if (record.type == 3) {  // Float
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
  CheckPublicParameterDuplicates();
}

}  // namespace Quillon::Corvane

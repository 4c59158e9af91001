// What a flow document's reading took, and the lines naming the rest. What is named follows from the
// marks alone; the table of what each role reads below only explains a line (the closest name read
// there, or where else a name is read).
#include "flowfile/FlowReadMarks.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "Common/ClosestNames.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowReaderConversions.hpp"

namespace fs = std::filesystem;

namespace Quillon::Corvane {

namespace {

constexpr uint8_t kTakenOther = 0xFE;  // an attribute, text or instruction
constexpr uint8_t kTakenWhole = 0xFD;  // an element with everything below it
constexpr size_t kTextShown = 48;
constexpr std::string_view kSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";

using Names = std::vector<std::string_view>;

// What the reader reads in an element of each role, as the format describes it (docs/flows.md).
struct RoleReads {
  XmlRole role;
  std::string_view where;  // how a line says where a name is read
  Names attributes;
  Names children;
  bool anyChild = false;  // children of any name (nodes, connections, public parameters)
  bool text = false;
};

const std::vector<RoleReads>& Reads() {
  static const std::vector<RoleReads> reads = {
      {XmlRole::Document, "the document", {}, {"graph"}},
      {XmlRole::Graph,
       "'graph'",
       {"type"},
       {"configuration", "options", "sharedMemory", "processing", "connections", "publicParameters", "replace",
        "append"}},
      {XmlRole::AugmentFileGraph, "'graph' of an augment file", {}, {"replace", "append"}},
      {XmlRole::Configuration, "'configuration'", {}, {"parameters"}},
      {XmlRole::FlowParameters, "'parameters' of 'configuration'", {"rootDir"}, {"file"}},
      {XmlRole::NodeParameters, "'parameters' of a node element", {}, {"file"}},
      {XmlRole::File, "'file'", {}, {}, false, true},
      {XmlRole::Options, "'options'", {}, {"outputDotFile"}},
      {XmlRole::OutputDotFile, "'outputDotFile'", {}, {}, false, true},
      {XmlRole::SharedMemory, "'sharedMemory'", {}, {"block"}},
      {XmlRole::Block, "'block' of 'sharedMemory'", {"id", "size", "alignment", "memoryModel"}, {}},
      {XmlRole::Processing, "'processing'", {"defaultImpl"}, {}, true},
      {XmlRole::Node,
       "node elements in 'processing'",
       {"impl", "subscribe", "subscribeIncludeSemantics", "processPolicy", "processInplace", "passThrough", "tapOutput",
        "subgraphBegin", "subgraphEnd", "section"},
       {"sections", "parameters"}},
      {XmlRole::Sections, "'sections' of a node element", {}, {"section"}},
      {XmlRole::Section, "'section' of 'sections'", {"name", "semantic"}, {}},
      {XmlRole::Connections, "'connections'", {}, {}, true},
      {XmlRole::Connection, "connection elements in 'connections'", {"connections", "to", "from"}, {}, true},
      {XmlRole::PublicParameters, "'publicParameters'", {}, {}, true},
      {XmlRole::PublicParameter,
       "public parameters in 'publicParameters'",
       {"section", "type", "description"},
       {"enumeration", "numerical"}},
      {XmlRole::Enumeration, "'enumeration' of a public parameter", {}, {"item"}},
      {XmlRole::Item, "'item' of 'enumeration'", {"ordinal", "description"}, {}},
      {XmlRole::Numerical, "'numerical' of a public parameter", {"min", "max", "stride"}, {}},
      {XmlRole::Augment, "augment elements", {"nodeId", "augment", "type"}, {}, false, true},
  };
  return reads;
}

const RoleReads& ReadsOf(XmlRole role) {
  const auto& reads = Reads();
  return *std::find_if(reads.begin(), reads.end(), [role](const RoleReads& entry) { return entry.role == role; });
}

bool Contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

std::string QuotedList(const Names& names) {
  std::vector<std::string> quoted;
  for (const std::string_view name : names) quoted.push_back(Quoted(name));
  return Joined(quoted);
}

// The part of a name after its prefix ("to" of "x:to"), and the prefix ("x").
std::string_view LocalName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
std::string_view Prefix(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// A text as a line shows it: blanks at either end dropped, a long one cut.
std::string Shown(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
  return text.size() > kTextShown ? std::string(text.substr(0, kTextShown)) + "..." : std::string(text);
}

// "node element 'a'", "connection element 'a'", "'configuration'" ...
std::string ElementLabel(pugi::xml_node element, XmlRole role) {
  switch (role) {
    case XmlRole::Document:
      return "the document";
    case XmlRole::Node:
      return "node element " + Quoted(element.name());
    case XmlRole::Connection:
      return "connection element " + Quoted(element.name());
    case XmlRole::PublicParameter:
      return "public parameter " + Quoted(element.name());
    default:
      return Quoted(element.name());
  }
}

// Where else a name is read: the roles that read it as an attribute (or as an element).
std::string ReadElsewhere(std::string_view name, XmlRole role, bool attribute) {
  std::vector<std::string> places;
  for (const RoleReads& reads : Reads()) {
    if (reads.role == role || !Contains(attribute ? reads.attributes : reads.children, name)) continue;
    if (reads.role == XmlRole::AugmentFileGraph) continue;  // said with 'graph'
    places.emplace_back(reads.where);
  }
  if (places.empty()) return {};
  return Quoted(name) + " is read " + (attribute ? "on " : "in ") + Joined(places);
}

// Why an augment element of `graph` is not one: what binds (or fails to bind) its prefix.
std::string AugmentReason(pugi::xml_node graph, std::string_view name) {
  const std::string ns(AugmentNamespace);
  const std::string_view prefix = Prefix(name);
  const std::string marks =
      "xmlns:" + std::string(prefix.empty() ? "aug" : prefix) + "=\"" + ns + "\" on 'graph' marks augment elements";
  if (prefix.empty()) {
    const pugi::xml_attribute declared = graph.attribute("xmlns");
    if (declared && ns != declared.value()) {
      return "'graph' declares the default namespace " + Quoted(declared.value()) + ", not the augment namespace " +
             Quoted(ns);
    }
    return "no attribute of 'graph' declares the augment namespace (" + marks + ", written <aug:" + std::string(name) +
           ">)";
  }
  const pugi::xml_attribute declared = graph.attribute(("xmlns:" + std::string(prefix)).c_str());
  if (!declared) return "no attribute of 'graph' declares its prefix " + Quoted(prefix) + " (" + marks + ")";
  if (ns != declared.value()) {
    return "its prefix " + Quoted(prefix) + " is bound to " + Quoted(declared.value()) +
           ", not to the augment namespace " + Quoted(ns);
  }
  return "attribute " + std::string(FindAttributeByValue(graph, ns).name()) +
         " of 'graph' binds the augment namespace first: only its elements are augment elements";
}

// Where each attribute stands in the start tag whose element name begins at `offset` of `text`:
// the offsets of the attributes of the names in `wanted`, in their order. One pass over the tag.
void FindAttributes(std::string_view text, size_t offset,
                    std::unordered_map<std::string_view, std::vector<size_t>>& wanted) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t at = offset;
  while (at < text.size() && !blank(text[at]) && text[at] != '>' && text[at] != '/') ++at;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || text[at] == '>' || text[at] == '/' || text[at] == '?') return;
    const size_t start = at;
    while (at < text.size() && !blank(text[at]) && text[at] != '=') ++at;
    const auto found = wanted.find(text.substr(start, at - start));
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') return;
    ++at;
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return;
    const size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) return;
    at = close + 1;
    if (found != wanted.end()) found->second.push_back(start);
  }
}

}  // namespace

bool IsGraphSectionName(const char* name) {
  static const Names sections = {"configuration", "options",     "sharedMemory",
                                 "processing",    "connections", "publicParameters"};
  return Contains(sections, name);
}

// ---- marks ---------------------------------------------------------------------------------------

size_t ReadMarks::Marks::Slot(uintptr_t key) const {
  // Fibonacci hashing of the address without its alignment bits.
  return static_cast<size_t>(((key >> 3) * 0x9E3779B97F4A7C15ull) >> 20) & (keys_.size() - 1);
}

void ReadMarks::Marks::Grow() {
  std::vector<uintptr_t> keys = std::move(keys_);
  std::vector<uint8_t> values = std::move(values_);
  keys_.assign(keys.empty() ? 1024 : keys.size() * 2, 0);
  values_.assign(keys_.size(), 0);
  count_ = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != 0) Set(reinterpret_cast<const void*>(keys[i]), values[i]);
  }
}

void ReadMarks::Marks::Set(const void* key, uint8_t value) {
  if ((count_ + 1) * 4 > keys_.size() * 3) Grow();  // at most three quarters full
  const auto wanted = reinterpret_cast<uintptr_t>(key);
  for (size_t slot = Slot(wanted);; slot = (slot + 1) & (keys_.size() - 1)) {
    if (keys_[slot] == wanted) {
      values_[slot] = value;
      return;
    }
    if (keys_[slot] == 0) {
      keys_[slot] = wanted;
      values_[slot] = value;
      ++count_;
      return;
    }
  }
}

int ReadMarks::Marks::Get(const void* key) const {
  if (keys_.empty()) return -1;
  const auto wanted = reinterpret_cast<uintptr_t>(key);
  for (size_t slot = Slot(wanted);; slot = (slot + 1) & (keys_.size() - 1)) {
    if (keys_[slot] == wanted) return values_[slot];
    if (keys_[slot] == 0) return -1;
  }
}

ReadMarks::ReadMarks(fs::path file, const char* label, pugi::xml_encoding encoding, bool expandsIncludes)
    : expandsIncludes_(expandsIncludes) {
  sources_.push_back({std::move(file), label, encoding});
}

ReadElement ReadMarks::Take(pugi::xml_node element, XmlRole role) {
  if (element) marks_.Set(element.internal_object(), static_cast<uint8_t>(role));
  return ReadElement(element, role, this);
}

void ReadMarks::Take(pugi::xml_attribute attribute) {
  if (attribute) marks_.Set(attribute.internal_object(), kTakenOther);
}

void ReadMarks::TakeOther(pugi::xml_node node) {
  if (node) marks_.Set(node.internal_object(), kTakenOther);
}

void ReadMarks::TakeWhole(pugi::xml_node element) {
  if (element) marks_.Set(element.internal_object(), kTakenWhole);
}

void ReadMarks::Leave(pugi::xml_node element, std::string reason) {
  left_[element.internal_object()] = std::move(reason);
}

void ReadMarks::Leave(pugi::xml_attribute attribute, std::string reason) {
  left_[attribute.internal_object()] = std::move(reason);
}

bool ReadMarks::Taken(pugi::xml_node node) const { return marks_.Get(node.internal_object()) >= 0; }

bool ReadMarks::Taken(pugi::xml_attribute attribute) const { return marks_.Get(attribute.internal_object()) >= 0; }

// ---- include fragments ---------------------------------------------------------------------------

uint32_t ReadMarks::AddSource(fs::path file, const char* label, pugi::xml_encoding encoding) {
  sources_.push_back({std::move(file), label, encoding});
  return static_cast<uint32_t>(sources_.size() - 1);
}

void ReadMarks::NoteCopy(pugi::xml_node source, pugi::xml_node copy, uint32_t sourceIndex,
                         const XmlOrigins& sourceOrigins, XmlOrigins& origins) const {
  // The copy has the source's shape: both are walked in step, iteratively.
  pugi::xml_node from = source;
  pugi::xml_node to = copy;
  while (from && to) {
    const auto found = sourceOrigins.byNode.find(from.internal_object());
    origins.byNode[to.internal_object()] =
        found != sourceOrigins.byNode.end() ? found->second : XmlOrigin{sourceIndex, from.offset_debug()};
    if (from.first_child() && to.first_child()) {
      from = from.first_child();
      to = to.first_child();
      continue;
    }
    while (from && from != source && !from.next_sibling()) {
      from = from.parent();
      to = to.parent();
    }
    if (!from || from == source) break;
    from = from.next_sibling();
    to = to.next_sibling();
  }
}

XmlOrigin ReadMarks::OriginOf(pugi::xml_node node) const {
  if (const ptrdiff_t offset = node.offset_debug(); offset >= 0) return {0, offset};
  const auto found = origins_.byNode.find(node.internal_object());
  return found != origins_.byNode.end() ? found->second : XmlOrigin{0, -1};
}

// ---- what nothing took ---------------------------------------------------------------------------

std::vector<FlowOmission> ReadMarks::Unread(const pugi::xml_document& document,
                                            const std::function<bool(const std::string&)>& isNode) {
  std::vector<FlowOmission> omissions;
  std::vector<Place> places;
  auto roleOf = [this](pugi::xml_node element) {
    const int value = marks_.Get(element.internal_object());
    return static_cast<XmlRole>(value < 0 || value >= static_cast<int>(XmlRole::Count) ? 0 : value);
  };
  auto note = [&](pugi::xml_node where, std::string what, std::string reason, std::vector<std::string> closest) {
    FlowOmission& omission = omissions.emplace_back();
    omission.kind = FlowOmission::Kind::Unread;
    omission.element = std::move(what);
    omission.reason = std::move(reason);
    omission.closest = std::move(closest);
    const bool named = where.type() == pugi::node_element || where.type() == pugi::node_pi;
    Place& place = places.emplace_back();
    place.origin = OriginOf(where);
    if (named) place.name = where.name();
  };
  // The nodes of the flow an unread part names, when it may be a connection written where none is
  // read (x:to="b" on a, a misplaced <connections>, a node element nested in another, a node's name
  // written as text, an augment element's nodeId): a refusal for a node left without a parent names
  // the part when that node is one of them. A part refers to the nodes its attribute values and
  // texts name, and stands at those its element names (and its parent's) name; it may connect the
  // nodes it refers to, or two or more nodes it names either way, but a node's own element alone
  // (tapOuput="true" on it) connects nothing.
  auto namedNodes = [&isNode](pugi::xml_node part, pugi::xml_attribute attribute) {
    std::vector<std::string> named;
    if (!isNode) return named;
    bool refers = false;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string_view text, bool reference) {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) return;
      std::string name(text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first));
      if (!isNode(name) || seen.contains(name)) return;
      refers = refers || reference;
      seen.insert(name);
      named.push_back(std::move(name));
    };
    if (attribute) {
      add(attribute.value(), true);
      if (named.empty()) return named;  // its element alone connects nothing
      add(part.name(), false);
    } else if (part.type() != pugi::node_element) {
      add(part.value(), true);
      if (named.empty()) return named;
      add(part.parent().name(), false);
    } else {
      add(part.parent().name(), false);
      for (pugi::xml_node at = part; at;) {
        if (at.type() == pugi::node_element) {
          add(at.name(), false);
          for (const pugi::xml_attribute value : at.attributes()) add(value.value(), true);
        } else if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) {
          add(at.value(), true);
        }
        if (at.first_child()) {
          at = at.first_child();
          continue;
        }
        while (at != part && !at.next_sibling()) at = at.parent();
        at = at == part ? pugi::xml_node() : at.next_sibling();
      }
    }
    if (!refers && named.size() < 2) named.clear();
    return named;
  };
  auto leftReason = [this](const void* object) {
    const auto left = left_.find(object);
    return left == left_.end() ? std::string() : left->second;
  };

  // Why an element or attribute of `parent` (read in `role`) is not read, and the closest names.
  auto explain = [&](pugi::xml_node parent, XmlRole role, std::string_view name, bool attribute,
                     bool repeated) -> std::pair<std::string, std::vector<std::string>> {
    const RoleReads& reads = ReadsOf(role);
    const Names& here = attribute ? reads.attributes : reads.children;
    const std::string label = ElementLabel(parent, role);
    if (repeated) return {"only the first " + Quoted(name) + " of " + label + " is read", {}};
    const std::string_view local = LocalName(name);
    const std::string_view prefix = Prefix(name);
    const bool graph = role == XmlRole::Graph || role == XmlRole::AugmentFileGraph;
    if (!attribute && graph && (local == "replace" || local == "append")) return {AugmentReason(parent, name), {}};
    if (!prefix.empty() && Contains(here, local)) {
      return {"the prefix " + Quoted(prefix) + " makes it another name than " + Quoted(local) + ", which is read here",
              {}};
    }
    for (const std::string_view candidate : {name, local}) {
      std::string elsewhere = ReadElsewhere(candidate, role, attribute);
      if (!elsewhere.empty()) return {std::move(elsewhere), {}};
      if (candidate == local) break;
    }
    if (!attribute && !prefix.empty() && isNode && isNode(std::string(local))) {
      return {"the prefix " + Quoted(prefix) + " makes it another name than node " + Quoted(local), {}};
    }
    if (!attribute && local == "include") {
      return {"fragments are included by the processing instruction <?include PATH?>", {}};
    }
    if (!attribute && isNode && isNode(std::string(name))) {
      return {Quoted(name) +
                  " names a node of the flow: nodes are the children of 'processing', and a connection to one is "
                  "written in 'connections' of 'graph'",
              {}};
    }
    std::vector<std::string> known(here.begin(), here.end());
    std::vector<std::string> closest = ClosestNames(prefix.empty() ? name : local, known);
    if (graph && !prefix.empty()) {
      for (std::string& close : closest) {
        if (close == "replace" || close == "append") close = std::string(prefix) + ":" + close;
      }
    }
    if (!closest.empty()) return {{}, std::move(closest)};
    // Nothing close is read here: a close name read elsewhere (<files> for <file>).
    std::vector<std::string> elsewhere;
    for (const RoleReads& other : Reads()) {
      if (other.role == role) continue;
      for (const std::string_view known : attribute ? other.attributes : other.children) {
        if (std::find(elsewhere.begin(), elsewhere.end(), known) == elsewhere.end()) elsewhere.emplace_back(known);
      }
    }
    if (const auto near = ClosestNames(prefix.empty() ? name : local, elsewhere, 1); !near.empty()) {
      return {"closest: " + ReadElsewhere(near.front(), role, attribute), {}};
    }
    if (here.empty() && !(reads.anyChild && !attribute)) {
      return {label + (attribute ? " has no attribute that is read" : " holds no element that is read"), {}};
    }
    if (reads.anyChild && !attribute) return {{}, {}};
    const std::string kind = attribute ? "attribute" : "element";
    return {label + " reads " + (here.size() == 1 ? "only the " + kind + " " : "the " + kind + "s ") + QuotedList(here),
            {}};
  };

  struct ParentAndName {
    const void* parent;
    std::string_view name;
    bool operator==(const ParentAndName&) const = default;
  };
  struct ParentAndNameHash {
    size_t operator()(const ParentAndName& key) const {
      return std::hash<const void*>()(key.parent) ^ std::hash<std::string_view>()(key.name);
    }
  };
  std::unordered_map<ParentAndName, bool, ParentAndNameHash> repeats;

  // The namespace each prefix is bound to where the walk stands, from the declarations of the
  // elements it is inside (of those it descends into: one named whole needs none). Attributes of the
  // XML Schema instance namespace are for a schema checker, whatever their prefix.
  std::unordered_map<std::string_view, std::vector<std::string_view>> bound;
  std::vector<std::pair<pugi::xml_node, std::vector<std::string_view>>> declaring;  // innermost last
  auto bind = [&bound, &declaring](pugi::xml_node element, std::string_view prefix, std::string_view uri) {
    if (declaring.empty() || declaring.back().first != element)
      declaring.emplace_back(element, std::vector<std::string_view>());
    declaring.back().second.push_back(prefix);
    bound[prefix].push_back(uri);
  };
  auto leave = [&bound, &declaring](pugi::xml_node element) {
    if (declaring.empty() || declaring.back().first != element) return;
    for (const std::string_view prefix : declaring.back().second) bound[prefix].pop_back();
    declaring.pop_back();
  };
  auto forSchemaChecker = [&bound](std::string_view name) {
    const std::string_view prefix = Prefix(name);
    if (prefix.empty()) return false;
    const auto found = bound.find(prefix);
    return found != bound.end() && !found->second.empty() && found->second.back() == kSchemaInstance;
  };

  // Depth first, iteratively: deeply nested documents must not exhaust the stack.
  pugi::xml_node node = document.first_child();
  auto next = [&document, &leave](pugi::xml_node at, bool descend) {
    if (descend && at.first_child()) return at.first_child();
    while (at && at != document) {
      leave(at);
      if (pugi::xml_node sibling = at.next_sibling()) return sibling;
      at = at.parent();
    }
    return pugi::xml_node();
  };
  while (node) {
    const pugi::xml_node parent = node.parent();
    const XmlRole parentRole = parent == document ? XmlRole::Document : roleOf(parent);
    const int mark = marks_.Get(node.internal_object());
    bool descend = false;
    switch (node.type()) {
      case pugi::node_element: {
        if (mark == kTakenWhole) break;
        if (mark >= 0) {
          const XmlRole role = static_cast<XmlRole>(mark);
          // The attributes of each name so far, and whether one of them was read: counted in one
          // pass, so that an element of many attributes costs its length. Those not read are judged
          // after it, once the element's own namespace declarations are known (one may follow the
          // attribute it binds).
          std::unordered_map<std::string_view, std::pair<size_t, bool>> before;
          struct Pending {
            pugi::xml_attribute attribute;
            size_t earlier = 0;
            bool earlierTaken = false;
          };
          std::vector<Pending> pending;
          for (pugi::xml_attribute attribute : node.attributes()) {
            const std::string_view name = attribute.name();
            const bool read = marks_.Get(attribute.internal_object()) >= 0;
            auto& [occurrence, taken] = before[name];
            const size_t earlier = occurrence++;
            const bool earlierTaken = taken;
            taken = taken || read;
            if (read) continue;
            if (name.starts_with("xmlns:")) {  // namespace declarations
              bind(node, name.substr(6), attribute.value());
              continue;
            }
            if (name != "xmlns") pending.push_back({attribute, earlier, earlierTaken});
          }
          for (const Pending& unread : pending) {
            const std::string_view name = unread.attribute.name();
            if (forSchemaChecker(name)) continue;
            std::string reason = leftReason(unread.attribute.internal_object());
            std::vector<std::string> closest;
            if (reason.empty()) std::tie(reason, closest) = explain(node, role, name, true, unread.earlierTaken);
            note(node,
                 "attribute " + std::string(name) + "=" + Quoted(Shown(unread.attribute.value())) + " of " +
                     ElementLabel(node, role),
                 std::move(reason), std::move(closest));
            omissions.back().nodes = namedNodes(node, unread.attribute);
            places.back().name = nullptr;
            places.back().attribute = name;
            places.back().occurrence = static_cast<uint32_t>(unread.earlier);
          }
          descend = true;
          break;
        }
        // A sibling of the name that was read makes this one a repeat: the reader takes the first
        // of a name. Looked up once per parent and name.
        bool repeated = false;
        if (Contains(ReadsOf(parentRole).children, node.name())) {
          const auto [known, added] = repeats.try_emplace({parent.internal_object(), node.name()}, false);
          if (added) {
            const pugi::xml_node first = FirstChildElement(parent, node.name());
            known->second = first != node && marks_.Get(first.internal_object()) >= 0;
          }
          repeated = known->second;
        }
        std::string reason = leftReason(node.internal_object());
        std::vector<std::string> closest;
        if (reason.empty()) std::tie(reason, closest) = explain(parent, parentRole, node.name(), false, repeated);
        note(node, "element " + Quoted(node.name()) + " of " + ElementLabel(parent, parentRole), std::move(reason),
             std::move(closest));
        omissions.back().nodes = namedNodes(node, {});
        break;
      }
      case pugi::node_pi: {
        if (mark >= 0) break;
        const bool include = std::strcmp(node.name(), "include") == 0;
        // Outside the root element an instruction is for other readers (a style sheet, an editor),
        // unless it is an include, which was meant for this one.
        if (parent == document && !include) break;
        note(node,
             "processing instruction <?" + std::string(node.name()) + " " + Shown(node.value()) + "?> in " +
                 ElementLabel(parent, parentRole),
             {}, ClosestNames(node.name(), {"include"}));
        if (include) {
          omissions.back().reason = expandsIncludes_ ? "includes are expanded inside the document's root element only"
                                                     : "an augment file expands no includes: only its augment "
                                                       "elements are read";
        } else if (omissions.back().closest.empty()) {
          omissions.back().reason = "the only instruction read is <?include PATH?>";
        }
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        if (mark >= 0) break;
        const std::string text = Shown(node.value());
        std::string reason;
        if (ReadsOf(parentRole).text) {
          reason = "only the first text of " + ElementLabel(parent, parentRole) + " is read";
        } else if (parentRole == XmlRole::Connection && isNode && isNode(text)) {
          reason = "a connection names its other node in an attribute to= or from=, or as a nested element (<" +
                   std::string(parent.name()) + "><" + text + "/></" + parent.name() + ">)";
        } else {
          reason = ElementLabel(parent, parentRole) + " holds no text that is read";
        }
        note(node, "text " + Quoted(text) + " in " + ElementLabel(parent, parentRole), std::move(reason), {});
        omissions.back().nodes = namedNodes(node, {});
        break;
      }
      default:
        break;  // comments (the format's free text), declarations
    }
    node = next(node, descend);
  }

  // Lines: each file that holds something unread is read once more and its lines counted, with
  // those of the parts noted while reading.
  std::vector<Place*> counted;
  counted.reserve(places.size() + noted_.size());
  for (Place& place : places) counted.push_back(&place);
  if (!notedCounted_) {
    for (auto& [omission, place] : noted_) counted.push_back(&place);
    notedCounted_ = true;
  }
  CountLines(counted);
  for (size_t i = 0; i < omissions.size(); ++i) {
    const Source& source = sources_[places[i].origin.source < sources_.size() ? places[i].origin.source : 0];
    omissions[i].flowFile = source.file.string();
    omissions[i].fileLabel = source.label;
    omissions[i].line = places[i].line;
  }
  return omissions;
}

void ReadMarks::NotePlace(size_t omission, pugi::xml_node element, const char* attribute) {
  Place place;
  place.origin = OriginOf(element);
  if (attribute != nullptr) {
    place.attribute = element.attribute(attribute).name();  // the name as the document holds it
  } else {
    place.name = element.name();
  }
  noted_.emplace_back(omission, place);
  notedCounted_ = false;
}

std::vector<ReadMarks::OmissionPlace> ReadMarks::TakeNotedPlaces() {
  if (!notedCounted_) {
    std::vector<Place*> counted;
    for (auto& [omission, place] : noted_) counted.push_back(&place);
    CountLines(counted);
  }
  std::vector<OmissionPlace> placed;
  placed.reserve(noted_.size());
  for (const auto& [omission, place] : noted_) {
    const Source& source = sources_[place.origin.source < sources_.size() ? place.origin.source : 0];
    placed.push_back({omission, source.file.string(), source.label, place.line});
  }
  noted_.clear();
  notedCounted_ = false;
  return placed;
}

void ReadMarks::CountLines(std::vector<Place*>& places) const {
  std::vector<std::vector<Place*>> bySource(sources_.size());
  for (Place* place : places) {
    if (place->origin.offset >= 0 && place->origin.source < sources_.size()) {
      bySource[place->origin.source].push_back(place);
    }
  }
  for (size_t source = 0; source < sources_.size(); ++source) {
    if (bySource[source].empty()) continue;
    std::vector<uint8_t> bytes;
    try {
      AppendFileBytes(bytes, sources_[source].file);
    } catch (const std::exception&) {
      continue;  // gone since: no lines
    }
    // The parser's offsets count in the text it parsed: the file converted to UTF-8.
    const bool converted =
        sources_[source].encoding != pugi::encoding_utf8 && sources_[source].encoding != pugi::encoding_auto;
    const std::string parsed = converted ? ParsedText(bytes, sources_[source].encoding) : std::string();
    const std::string_view text = converted
                                      ? std::string_view(parsed)
                                      : std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The attributes of one element are found in one pass over its tag.
    std::unordered_map<size_t, std::unordered_map<std::string_view, std::vector<size_t>>> tags;
    for (const Place* place : bySource[source]) {
      if (!place->attribute.empty()) tags[static_cast<size_t>(place->origin.offset)][place->attribute];
    }
    for (auto& [offset, wanted] : tags) FindAttributes(text, offset, wanted);
    std::vector<std::pair<size_t, Place*>> offsets;
    for (Place* place : bySource[source]) {
      size_t offset = static_cast<size_t>(place->origin.offset);
      if (!place->attribute.empty()) {
        const std::vector<size_t>& at = tags[offset][place->attribute];
        if (place->occurrence < at.size()) offset = at[place->occurrence];
      }
      // A name not where the parser saw it: the file changed since, and its lines say nothing.
      if (offset > text.size() || (place->name != nullptr && !text.substr(offset).starts_with(place->name))) continue;
      offsets.emplace_back(offset, place);
    }
    std::sort(offsets.begin(), offsets.end());
    size_t line = 1;
    size_t at = 0;
    for (const auto& [offset, place] : offsets) {
      line += LineEnds(text, at, offset);
      at = offset;
      place->line = static_cast<uint32_t>(line);
    }
  }
}

// ---- reading through an element ------------------------------------------------------------------

ReadElement Read(ReadMarks* marks, pugi::xml_node element, XmlRole role) {
  return marks != nullptr ? marks->Take(element, role) : ReadElement(element, role, nullptr);
}

ReadElement::ReadElement(pugi::xml_node node, XmlRole /*role*/, ReadMarks* marks) : node_(node), marks_(marks) {}

pugi::xml_attribute ReadElement::Attribute(const char* name) const {
  const pugi::xml_attribute attribute = node_.attribute(name);
  if (marks_ != nullptr && attribute) marks_->Take(attribute);
  return attribute;
}

ReadElement ReadElement::Child(const char* name, XmlRole role) const {
  const pugi::xml_node child = FirstChildElement(node_, name);
  if (marks_ != nullptr && child) return marks_->Take(child, role);
  return ReadElement(child, role, marks_);
}

std::string ReadElement::Text() const {
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    if (marks_ != nullptr) marks_->TakeOther(child);
    return child.value();
  }
  return {};
}

}  // namespace Quillon::Corvane

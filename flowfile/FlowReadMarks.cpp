// What a flow document's reading took, and the lines naming the rest. What is named follows from the
// marks alone; the table of what each role reads below only explains a line (the closest name read
// there, or where else a name is read).
#include "flowfile/FlowReadMarks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <string_view>

#include "Common/ClosestNames.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowReaderConversions.hpp"

namespace fs = std::filesystem;

namespace Quillon::Corvane {

namespace {

constexpr uint8_t kTakenOther = 0xFE;  // an attribute, text or instruction
constexpr uint8_t kTakenWhole = 0xFD;  // an element with everything below it
constexpr size_t kTextShown = 48;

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
// `found` gets the name and offset of every attribute, in their order. One pass over the tag.
void TagAttributes(std::string_view text, size_t offset, std::vector<std::pair<std::string_view, size_t>>& found) {
  found.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t at = offset;
  while (at < text.size() && !blank(text[at]) && text[at] != '>' && text[at] != '/') ++at;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || text[at] == '>' || text[at] == '/' || text[at] == '?') return;
    const size_t start = at;
    while (at < text.size() && !blank(text[at]) && text[at] != '=') ++at;
    const std::string_view name = text.substr(start, at - start);
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') return;
    ++at;
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return;
    const size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) return;
    at = close + 1;
    found.emplace_back(name, start);
  }
}

// How many attributes of each name an element had so far, and whether one of them was read. The
// few attributes of most elements are compared in place; an element of many is counted in a map,
// so that it costs its length.
class NameCounts {
 public:
  std::pair<size_t, bool>& operator[](std::string_view name) {
    if (many_.empty()) {
      for (size_t i = 0; i < size_; ++i) {
        if (few_[i].first == name) return few_[i].second;
      }
      if (size_ < few_.size()) {
        few_[size_] = {name, {0, false}};
        return few_[size_++].second;
      }
      for (size_t i = 0; i < size_; ++i) many_.emplace(few_[i].first, few_[i].second);
    }
    return many_[name];
  }

 private:
  std::array<std::pair<std::string_view, std::pair<size_t, bool>>, 8> few_;
  size_t size_ = 0;
  std::unordered_map<std::string_view, std::pair<size_t, bool>> many_;
};

}  // namespace

bool IsGraphSectionName(const char* name) {
  static const Names sections = {"configuration", "options",     "sharedMemory",
                                 "processing",    "connections", "publicParameters"};
  return Contains(sections, name);
}

// ---- marks ---------------------------------------------------------------------------------------

namespace {

// The parser lays out nodes and attributes in its pages in document order, and the reader marks and
// looks them up mostly in that order. So a 4 KB page of addresses keeps its order in a run of 512
// slots (one per 8 bytes), and only the runs are spread, by a hash of the page: a walk through the
// document walks through the table instead of missing the cache at every step.
constexpr unsigned kRunBits = 9;

// A slot holds the address without its three alignment bits (the parser's nodes and attributes
// hold pointers), shifted up a byte, and the value in that byte: user-space addresses lie far below
// 2^59.
static_assert(sizeof(uintptr_t) == 8);
uint64_t Packed(uintptr_t address) { return uint64_t{address >> 3} << 8; }

}  // namespace

size_t ReadMarks::Marks::Home(uintptr_t key) const {
  const uint64_t page = key >> 12;
  const size_t run = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> pageShift_);
  return ((run << kRunBits) | ((key >> 3) & ((size_t{1} << kRunBits) - 1))) & (slots_.size() - 1);
}

void ReadMarks::Marks::Grow() {
  std::vector<uint64_t> slots = std::move(slots_);
  slots_.assign(slots.empty() ? size_t{1} << (kRunBits + 2) : slots.size() * 2, 0);
  pageShift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size() >> kRunBits));
  count_ = 0;
  for (const uint64_t slot : slots) {
    if (slot != 0) Set(reinterpret_cast<const void*>((slot >> 8) << 3), static_cast<uint8_t>(slot & 0xFF));
  }
}

void ReadMarks::Marks::Set(const void* key, uint8_t value) {
  if ((count_ + 1) * 4 > slots_.size() * 3) Grow();  // at most three quarters full
  const auto address = reinterpret_cast<uintptr_t>(key);
  const uint64_t wanted = Packed(address);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = Home(address);; slot = (slot + 1) & mask) {
    if ((slots_[slot] & ~uint64_t{0xFF}) == wanted) {
      slots_[slot] = wanted | value;
      return;
    }
    if (slots_[slot] == 0) {
      slots_[slot] = wanted | value;
      ++count_;
      return;
    }
  }
}

int ReadMarks::Marks::Get(const void* key) const {
  if (slots_.empty()) return -1;
  const auto address = reinterpret_cast<uintptr_t>(key);
  const uint64_t wanted = Packed(address);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = Home(address);; slot = (slot + 1) & mask) {
    if ((slots_[slot] & ~uint64_t{0xFF}) == wanted) return static_cast<int>(slots_[slot] & 0xFF);
    if (slots_[slot] == 0) return -1;
  }
}

ReadMarks::ReadMarks(fs::path file, const char* label) { sources_.push_back({std::move(file), label}); }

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

uint32_t ReadMarks::AddSource(fs::path file, const char* label) {
  sources_.push_back({std::move(file), label});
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
                                            const std::function<bool(const std::string&)>& isNode) const {
  // Where each omission stands, beside it: the lines are counted once the walk is done.
  struct Place {
    XmlOrigin origin;
    std::string_view attribute;  // of an attribute: its name (in the document), to find it in its tag
    size_t occurrence = 0;       // attributes of that name before it on the element
  };
  // What the omissions say, kept slim until their number is known: a document of many thousand
  // unread parts then holds them in a vector of their size, made as these are let go.
  struct Found {
    std::string element;
    std::string reason;
    std::vector<std::string> closest;
    size_t line = 0;
  };
  std::deque<Found> omissions;
  std::deque<Place> places;
  auto roleOf = [this](pugi::xml_node element) {
    const int value = marks_.Get(element.internal_object());
    return static_cast<XmlRole>(value < 0 || value >= static_cast<int>(XmlRole::Count) ? 0 : value);
  };
  auto note = [&](pugi::xml_node where, std::string what, std::string reason, std::vector<std::string> closest) {
    omissions.push_back({std::move(what), std::move(reason), std::move(closest)});
    places.push_back({OriginOf(where), {}, 0});
  };
  // The closest names of a name among those read here (`elsewhere`: read in the other roles), which
  // a document naming one mistake many times asks for many times: measured once per name.
  std::unordered_map<std::string, std::vector<std::string>> closestKnown;
  auto closestOf = [&closestKnown](XmlRole role, bool attribute, bool elsewhere,
                                   std::string_view name) -> const std::vector<std::string>& {
    std::string key{static_cast<char>(role), attribute ? 'a' : 'e', elsewhere ? 'x' : 'h'};
    key.append(name);
    const auto [entry, added] = closestKnown.try_emplace(std::move(key));
    if (!added) return entry->second;
    if (!elsewhere) {
      const Names& here = attribute ? ReadsOf(role).attributes : ReadsOf(role).children;
      entry->second = ClosestNames(name, std::vector<std::string>(here.begin(), here.end()));
      return entry->second;
    }
    std::vector<std::string> known;
    for (const RoleReads& other : Reads()) {
      if (other.role == role) continue;
      for (const std::string_view read : attribute ? other.attributes : other.children) {
        if (std::find(known.begin(), known.end(), read) == known.end()) known.emplace_back(read);
      }
    }
    entry->second = ClosestNames(name, known, 1);
    return entry->second;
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
    std::vector<std::string> closest = closestOf(role, attribute, false, prefix.empty() ? name : local);
    if (graph && !prefix.empty()) {
      for (std::string& close : closest) {
        if (close == "replace" || close == "append") close = std::string(prefix) + ":" + close;
      }
    }
    if (!closest.empty()) return {{}, std::move(closest)};
    // Nothing close is read here: a close name read elsewhere (<files> for <file>).
    if (const auto& near = closestOf(role, attribute, true, prefix.empty() ? name : local); !near.empty()) {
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

  // Depth first, iteratively: deeply nested documents must not exhaust the stack.
  pugi::xml_node node = document.first_child();
  auto next = [&document](pugi::xml_node at, bool descend) {
    if (descend && at.first_child()) return at.first_child();
    while (at && at != document) {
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
          // pass, so that an element of many attributes costs its length.
          NameCounts before;
          for (pugi::xml_attribute attribute : node.attributes()) {
            const std::string_view name = attribute.name();
            const bool read = marks_.Get(attribute.internal_object()) >= 0;
            auto& [occurrence, taken] = before[name];
            const size_t earlier = occurrence++;
            const bool earlierTaken = taken;
            taken = taken || read;
            if (read || name == "xmlns" || name.starts_with("xmlns:")) continue;  // namespace declarations
            std::string reason = leftReason(attribute.internal_object());
            std::vector<std::string> closest;
            if (reason.empty()) std::tie(reason, closest) = explain(node, role, name, true, earlierTaken);
            note(node,
                 "attribute " + std::string(name) + "=" + Quoted(Shown(attribute.value())) + " of " +
                     ElementLabel(node, role),
                 std::move(reason), std::move(closest));
            places.back().attribute = name;
            places.back().occurrence = earlier;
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
        break;
      }
      case pugi::node_pi:
        if (mark < 0) {
          note(node,
               "processing instruction <?" + std::string(node.name()) + " " + Shown(node.value()) + "?> in " +
                   ElementLabel(parent, parentRole),
               {}, ClosestNames(node.name(), {"include"}));
          if (std::strcmp(node.name(), "include") == 0) {
            omissions.back().reason = "includes are expanded inside the document's root element only";
          } else if (omissions.back().closest.empty()) {
            omissions.back().reason = "the only instruction read is <?include PATH?>";
          }
        }
        break;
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
        break;
      }
      default:
        break;  // comments (the format's free text), declarations
    }
    node = next(node, descend);
  }

  // Lines: each file that holds something unread is read once more and its lines counted.
  std::vector<std::vector<size_t>> bySource(sources_.size());
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].origin.offset >= 0 && places[i].origin.source < sources_.size()) {
      bySource[places[i].origin.source].push_back(i);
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
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The attributes of one element are found in one pass over its tag, for every omission that
    // stands in it (a fragment included twice has its tags copied twice): each takes the offset of
    // its attribute in place of its tag's.
    std::vector<size_t> inTags;  // the places of attributes, by the offset of their tag
    for (const size_t index : bySource[source]) {
      if (!places[index].attribute.empty()) inTags.push_back(index);
    }
    std::stable_sort(inTags.begin(), inTags.end(),
                     [&places](size_t a, size_t b) { return places[a].origin.offset < places[b].origin.offset; });
    std::vector<std::pair<std::string_view, size_t>> tag;  // its attributes by name, each name's in order
    for (size_t run = 0; run < inTags.size();) {
      const ptrdiff_t offset = places[inTags[run]].origin.offset;
      TagAttributes(text, static_cast<size_t>(offset), tag);
      std::sort(tag.begin(), tag.end());
      for (; run < inTags.size() && places[inTags[run]].origin.offset == offset; ++run) {
        Place& place = places[inTags[run]];
        const auto first =
            std::lower_bound(tag.begin(), tag.end(), std::pair<std::string_view, size_t>(place.attribute, 0));
        const size_t at = static_cast<size_t>(first - tag.begin()) + place.occurrence;
        if (at < tag.size() && tag[at].first == place.attribute) {
          place.origin.offset = static_cast<ptrdiff_t>(tag[at].second);
        }
      }
    }
    std::vector<std::pair<size_t, size_t>> offsets;  // offset, index into omissions
    offsets.reserve(bySource[source].size());
    for (const size_t index : bySource[source]) {
      const auto offset = static_cast<size_t>(places[index].origin.offset);
      if (offset <= text.size()) offsets.emplace_back(offset, index);
    }
    std::sort(offsets.begin(), offsets.end());
    size_t line = 1;
    size_t counted = 0;
    for (const auto& [offset, index] : offsets) {
      line += static_cast<size_t>(std::count(text.begin() + counted, text.begin() + offset, '\n'));
      counted = offset;
      omissions[index].line = line;
    }
  }
  std::vector<FlowOmission> unread;
  unread.reserve(omissions.size());
  for (; !omissions.empty(); omissions.pop_front(), places.pop_front()) {
    const uint32_t at = places.front().origin.source;
    const Source& source = sources_[at < sources_.size() ? at : 0];
    FlowOmission& omission = unread.emplace_back();
    omission.kind = FlowOmission::Kind::Unread;
    omission.element = std::move(omissions.front().element);
    omission.reason = std::move(omissions.front().reason);
    omission.closest = std::move(omissions.front().closest);
    omission.line = omissions.front().line;
    omission.flowFile = source.file.string();
    omission.fileLabel = source.label;
  }
  return unread;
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

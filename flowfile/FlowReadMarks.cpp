// What a flow document's reading took, and the lines naming the rest. What is named follows from the
// marks alone; the table of what each role reads below only explains a line (the closest name read
// there, or where else a name is read).
#include "flowfile/FlowReadMarks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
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
  if (text.size() <= kTextShown) return std::string(text);
  // Cut before a letter, not inside its bytes: the parser hands every text on as UTF-8.
  std::size_t cut = kTextShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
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
// `found` gets the name and offset of every attribute, in their order. One pass over the tag. False
// when the text ends before the tag does (or before it stops making sense).
bool TagAttributes(std::string_view text, size_t offset, std::vector<std::pair<std::string_view, size_t>>& found) {
  found.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t at = offset;
  while (at < text.size() && !blank(text[at]) && text[at] != '>' && text[at] != '/') ++at;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] == '>' || text[at] == '/' || text[at] == '?') return true;
    const size_t start = at;
    while (at < text.size() && !blank(text[at]) && text[at] != '=') ++at;
    const std::string_view name = text.substr(start, at - start);
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] != '=') return true;
    ++at;
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] != '"' && text[at] != '\'') return true;
    const size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) return false;
    at = close + 1;
    found.emplace_back(name, start);
  }
  return false;
}

// A file's text read forwards in blocks (or a text held whole), of which what lies behind the point
// a reader has passed is let go: the lines of a big file are counted in little memory.
class ForwardText {
 public:
  explicit ForwardText(std::string whole) : text_(std::move(whole)), ended_(true) {}
  explicit ForwardText(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    failed_ = fd_ < 0;
    ended_ = failed_;
  }
  ~ForwardText() {
    if (fd_ >= 0) ::close(fd_);
  }
  ForwardText(const ForwardText&) = delete;
  ForwardText& operator=(const ForwardText&) = delete;

  // True when the file could not be read: its lines say nothing.
  bool Failed() const { return failed_; }
  // Whether the text reaches `offset` (its end counts); read on as far as needed.
  bool Holds(size_t offset) {
    Read(offset);
    return offset >= base_ && offset <= base_ + text_.size();
  }
  // The text from `from` (not behind what was let go) to at least `to`, unless it ends first.
  std::string_view Span(size_t from, size_t to) {
    Read(to);
    if (from < base_ || from > base_ + text_.size()) return {};
    return std::string_view(text_).substr(from - base_);
  }
  bool Ended() const { return ended_; }
  // Lets go of the text before `offset`, once there is a block of it.
  void LetGo(size_t offset) {
    if (offset < base_ + kBlock || fd_ < 0) return;
    const size_t drop = std::min(offset - base_, text_.size());
    text_.erase(0, drop);
    base_ += drop;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  void Read(size_t to) {
    while (!ended_ && base_ + text_.size() < to) {
      const size_t start = text_.size();
      const size_t wanted = std::max(to - base_ - start, kBlock);
      text_.resize(start + wanted);
      ssize_t got = 0;
      do {
        got = ::read(fd_, text_.data() + start, wanted);
      } while (got < 0 && errno == EINTR);
      text_.resize(start + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      failed_ = failed_ || got < 0;
      ended_ = got <= 0;
    }
  }
  int fd_ = -1;
  std::string text_;
  size_t base_ = 0;  // the offset of text_'s first byte
  bool ended_ = false;
  bool failed_ = false;
};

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

std::deque<FlowOmission> ReadMarks::Unread(const pugi::xml_document& document,
                                           const std::function<bool(const std::string&)>& isNode) {
  return Omissions(document, isNode, false);
}

std::deque<FlowOmission> ReadMarks::Left(const pugi::xml_document& document) { return Omissions(document, {}, true); }

std::deque<FlowOmission> ReadMarks::Omissions(const pugi::xml_document& document,
                                              const std::function<bool(const std::string&)>& isNode, bool leftOnly) {
  std::deque<FlowOmission> omissions;
  std::deque<Place> places;
  auto roleOf = [this](pugi::xml_node element) {
    const int value = marks_.Get(element.internal_object());
    return static_cast<XmlRole>(value < 0 || value >= static_cast<int>(XmlRole::Count) ? 0 : value);
  };
  // What omissions say besides their part, made once for those that say the same (a mistake
  // written on every node element of a big flow).
  std::unordered_map<std::string, std::shared_ptr<const FlowOmission::Detail>> said;
  auto note = [&](pugi::xml_node where, std::string what, std::string reason, std::vector<std::string> closest) {
    FlowOmission& omission = omissions.emplace_back();
    omission.kind = FlowOmission::Kind::Unread;
    omission.element = std::move(what);
    if (!reason.empty() || !closest.empty()) {
      std::string key = reason;
      for (const std::string& name : closest) key.append(1, '\0').append(name);
      auto [entry, added] = said.try_emplace(std::move(key));
      if (added) {
        FlowOmission::Detail detail;
        detail.reason = std::move(reason);
        detail.closest = std::move(closest);
        entry->second = std::make_shared<const FlowOmission::Detail>(std::move(detail));
      }
      omission.SetDetail(entry->second);
    }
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
          NameCounts before;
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
            if (leftOnly && reason.empty()) continue;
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
        if (leftOnly && leftReason(node.internal_object()).empty()) break;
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
        if (mark >= 0 || leftOnly) break;
        const bool include = std::strcmp(node.name(), "include") == 0;
        // Outside the root element an instruction is for other readers (a style sheet, an editor),
        // unless it is an include, which was meant for this one.
        if (parent == document && !include) break;
        std::vector<std::string> closest = ClosestNames(node.name(), {"include"});
        std::string reason;
        if (include) {
          reason = expandsIncludes_ ? "includes are expanded inside the document's root element only"
                                    : "an augment file expands no includes: only its augment elements are read";
        } else if (closest.empty()) {
          reason = "the only instruction read is <?include PATH?>";
        }
        note(node,
             "processing instruction <?" + std::string(node.name()) + " " + Shown(node.value()) + "?> in " +
                 ElementLabel(parent, parentRole),
             std::move(reason), std::move(closest));
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        if (mark >= 0 || leftOnly) break;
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
  CountLines(sources_, counted);
  counted.clear();
  counted.shrink_to_fit();
  std::vector<std::shared_ptr<const std::string>> files(sources_.size());  // each file's name once
  for (FlowOmission& omission : omissions) {
    const uint32_t at = places.front().origin.source < sources_.size() ? places.front().origin.source : 0;
    if (!files[at]) files[at] = std::make_shared<const std::string>(sources_[at].file.string());
    omission.SetFlowFile(files[at]);
    omission.fileLabel = sources_[at].label;
    omission.line = places.front().line;
    places.pop_front();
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
    CountLines(sources_, counted);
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

void ReadMarks::CountLines(const std::vector<Source>& sources, std::vector<Place*>& places) {
  std::vector<std::vector<std::pair<size_t, Place*>>> bySource(sources.size());  // by the offset of their tag
  for (Place* place : places) {
    if (place->origin.offset >= 0 && place->origin.source < sources.size()) {
      bySource[place->origin.source].emplace_back(static_cast<size_t>(place->origin.offset), place);
    }
  }
  std::vector<std::pair<std::string_view, size_t>> tag;  // its attributes by name, each name's in order
  std::vector<std::pair<size_t, Place*>> run;            // the places of one tag, where each stands
  for (size_t source = 0; source < sources.size(); ++source) {
    std::vector<std::pair<size_t, Place*>>& inSource = bySource[source];
    if (inSource.empty()) continue;
    // The parser's offsets count in the text it parsed: the file converted to UTF-8, else the file
    // as it is, read as the count goes.
    const bool converted =
        sources[source].encoding != pugi::encoding_utf8 && sources[source].encoding != pugi::encoding_auto;
    std::optional<ForwardText> text;
    if (converted) {
      std::vector<uint8_t> bytes;
      try {
        AppendFileBytes(bytes, sources[source].file);
      } catch (const std::exception&) {
        continue;  // gone since: no lines
      }
      text.emplace(ParsedText(bytes, sources[source].encoding));
    } else {
      text.emplace(sources[source].file);
      if (text->Failed()) continue;
    }
    std::sort(inSource.begin(), inSource.end());
    size_t line = 1;
    size_t counted = 0;  // the line ends before this offset are counted
    for (size_t first = 0; first < inSource.size();) {
      // The places of one tag, attributes where the tag holds them: the attributes of one element are
      // found in one pass over its tag, for every omission that stands in it (a fragment included
      // twice has its tags copied twice).
      const size_t offset = inSource[first].first;
      size_t last = first;
      while (last < inSource.size() && inSource[last].first == offset) ++last;
      run.assign(inSource.begin() + static_cast<ptrdiff_t>(first), inSource.begin() + static_cast<ptrdiff_t>(last));
      first = last;
      if (std::any_of(run.begin(), run.end(), [](const auto& at) { return !at.second->attribute.empty(); })) {
        std::string_view view = text->Span(offset, offset + 256);
        while (!TagAttributes(view, 0, tag) && !text->Ended()) view = text->Span(offset, offset + 2 * view.size());
        std::sort(tag.begin(), tag.end());
        for (auto& [at, place] : run) {
          if (place->attribute.empty()) continue;
          const auto found =
              std::lower_bound(tag.begin(), tag.end(), std::pair<std::string_view, size_t>(place->attribute, 0));
          const size_t index = static_cast<size_t>(found - tag.begin()) + place->occurrence;
          if (index < tag.size() && tag[index].first == place->attribute) at = offset + tag[index].second;
        }
        std::sort(run.begin(), run.end());
      }
      for (const auto& [at, place] : run) {
        // A name not where the parser saw it: the file changed since, and its lines say nothing.
        if (at < counted || !text->Holds(at)) continue;
        if (place->name != nullptr && !text->Span(at, at + std::strlen(place->name)).starts_with(place->name)) continue;
        // A "\r" just before `at` ends a line unless the "\n" at `at` follows it: the text is held to
        // one byte beyond.
        const std::string_view between = text->Span(counted, at + 1);
        line += LineEnds(between, 0, at - counted);
        counted = at;
        place->line = static_cast<uint32_t>(line);
      }
      text->LetGo(std::min(counted, first < inSource.size() ? inSource[first].first : counted));
    }
    // A read that failed on the way says nothing of any line of the file.
    if (text->Failed()) {
      for (const auto& [at, place] : inSource) place->line = 0;
    }
  }
}

std::string ReadMarks::SourceText(const XmlSource& source) {
  std::string text = source.label;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text + " " + source.file.string();
}

std::vector<std::string> ReadMarks::PlaceTexts(const std::vector<XmlSource>& sources,
                                               const std::vector<XmlPlace>& places) {
  const std::vector<size_t> lines = LinesOf(sources, places);
  std::vector<std::string> texts(places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].origin.source >= sources.size()) continue;
    texts[i] = SourceText(sources[places[i].origin.source]);
    if (lines[i] != 0) texts[i] += ", line " + std::to_string(lines[i]);
  }
  return texts;
}

std::vector<size_t> ReadMarks::LinesOf(const std::vector<XmlSource>& sources, const std::vector<XmlPlace>& places) {
  std::vector<Place> counted(places.size());
  std::vector<Place*> pointers;
  pointers.reserve(places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    counted[i].origin = places[i].origin;
    if (places[i].attribute != nullptr) counted[i].attribute = places[i].attribute;
    pointers.push_back(&counted[i]);
  }
  CountLines(sources, pointers);
  std::vector<size_t> lines;
  lines.reserve(places.size());
  for (const Place& place : counted) lines.push_back(place.line);
  return lines;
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

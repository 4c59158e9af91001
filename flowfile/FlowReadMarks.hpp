#pragma once
// What the reading of a flow document took. Every element, attribute, text and processing
// instruction the reader uses is marked as it is looked up; once the document is read, one walk
// names each one that nothing took, with its file, line, parent element and why it is not read
// (the closest name read there, or where its name is read instead). What the reader takes defines
// what is named: nothing here lists the mistakes to look for.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flowfile/FlowGraphModel.hpp"
#include "flowfile/FlowPlace.hpp"

namespace Quillon::Corvane {

// What an element is to the reader, which says which names it reads in it.
enum class XmlRole : uint8_t {
  Document,
  Graph,
  AugmentFileGraph,
  Configuration,
  FlowParameters,
  NodeParameters,
  File,
  Options,
  OutputDotFile,
  SharedMemory,
  Block,
  Processing,
  Node,
  Sections,
  Section,
  Connections,
  Connection,
  PublicParameters,
  PublicParameter,
  Enumeration,
  Item,
  Numerical,
  Augment,
  Count
};

// The names of the graph's sections, which are never node elements.
bool IsGraphSectionName(const char* name);

class ReadMarks;

// An element being read in a role; what is looked up through it is marked as taken. Without marks
// (a reader called on its own) it only looks up.
class ReadElement {
 public:
  ReadElement() = default;
  ReadElement(pugi::xml_node node, XmlRole role, ReadMarks* marks);
  explicit operator bool() const { return static_cast<bool>(node_); }
  pugi::xml_node Node() const { return node_; }
  const char* Name() const { return node_.name(); }
  ReadMarks* Marks() const { return marks_; }
  // The attribute of that name (the first, when written twice), taken when present.
  pugi::xml_attribute Attribute(const char* name) const;
  // The first child element of that name, taken in `role`.
  ReadElement Child(const char* name, XmlRole role) const;
  // The text of the first text or CDATA child, taken.
  std::string Text() const;

 private:
  pugi::xml_node node_;
  ReadMarks* marks_ = nullptr;
};

// The origins of the copied nodes of one document, by node.
struct XmlOrigins {
  std::unordered_map<const void*, XmlOrigin> byNode;
};

// A file the parts of a document were read from: the document's own or an include fragment's.
struct XmlSource {
  std::filesystem::path file;
  const char* label;  // how lines name it ("Flow file", a literal)
  pugi::xml_encoding encoding;
};

// `element` taken in `role` when there are marks, else only wrapped for reading.
ReadElement Read(ReadMarks* marks, pugi::xml_node element, XmlRole role);

class ReadMarks {
 public:
  // `file`: what the document was read from, in `encoding` (LoadXmlFile's); `label`: how lines name
  // it ("Flow file", a literal); `expandsIncludes`: whether the reader expands the document's
  // includes (an augment file's are not).
  ReadMarks(std::filesystem::path file, const char* label, pugi::xml_encoding encoding = pugi::encoding_utf8,
            bool expandsIncludes = true);

  // Takes `element` in `role` and gives it for reading.
  ReadElement Take(pugi::xml_node element, XmlRole role);
  void Take(pugi::xml_attribute attribute);
  // A text or processing instruction.
  void TakeOther(pugi::xml_node node);
  // An element and all below it, which a line of its own names already.
  void TakeWhole(pugi::xml_node element);
  // An element or attribute the reader leaves on purpose, and why (said in its line).
  void Leave(pugi::xml_node element, std::string reason);
  void Leave(pugi::xml_attribute attribute, std::string reason);
  bool Taken(pugi::xml_node node) const;
  bool Taken(pugi::xml_attribute attribute) const;

  // Where `element`, or its `attribute` when given, stands (see XmlPlace); the source index is one
  // of Sources().
  XmlPlace PlaceOf(pugi::xml_node element, const char* attribute = nullptr) const {
    return {OriginOf(element), attribute};
  }
  const std::vector<XmlSource>& Sources() const { return sources_; }
  // The line of each of `places` in `sources` (a copy of a reader's Sources()), 0 where not known:
  // each file that holds one is read once more. An element's name is not checked against its place.
  static std::vector<size_t> LinesOf(const std::vector<XmlSource>& sources, const std::vector<XmlPlace>& places);
  // How a message names `source` within its text: "flow file F", "include fragment F".
  static std::string SourceText(const XmlSource& source);
  // Where each of `places` is written as a message names it within its text: "flow file F, line L"
  // or "include fragment F, line L" (no line where not known); "" in none of `sources`. The lines
  // are counted as LinesOf counts them, each file read once for all of them.
  static std::vector<std::string> PlaceTexts(const std::vector<XmlSource>& sources,
                                             const std::vector<XmlPlace>& places);
  static std::string PlaceText(const std::vector<XmlSource>& sources, const XmlPlace& place) {
    return PlaceTexts(sources, {place}).front();
  }

  // Include fragments: a file whose nodes are copied into the document, and the copy of `source`
  // (of that file's document, whose own copied nodes `sourceOrigins` places) made at `copy`.
  uint32_t AddSource(std::filesystem::path file, const char* label, pugi::xml_encoding encoding);
  void NoteCopy(pugi::xml_node source, pugi::xml_node copy, uint32_t sourceIndex, const XmlOrigins& sourceOrigins,
                XmlOrigins& origins) const;
  XmlOrigins& Origins() { return origins_; }

  // One Unread omission per element, attribute, text and processing instruction below `document`
  // that nothing took, in document order; not those inside one already named, nor what XML leaves
  // to other readers: comments, namespace declarations, attributes of the XML Schema instance
  // namespace (by its URI, whatever the prefix), and processing instructions outside the root
  // element other than an include. `isNode` says whether a name is a node of the flow; an omission
  // that may be a connection written where none is read keeps the nodes it names: those its
  // attribute values and texts name, with the element names (its own, those inside it, its
  // parent's) that are nodes, or two or more nodes its element names name.
  std::deque<FlowOmission> Unread(const pugi::xml_document& document,
                                  const std::function<bool(const std::string&)>& isNode);
  // Of those, only the parts the reader left on purpose (Leave): known once they are left, so that
  // a load failing before the document is read whole still names them.
  std::deque<FlowOmission> Left(const pugi::xml_document& document);

  // A part the reader leaves out itself (a connection naming no node, an invalid direction), the
  // `omission`-th of the flow's: it stands at `element`, or at its `attribute` when given (the first
  // of that name). NotedPlaces gives its file and line.
  void NotePlace(size_t omission, pugi::xml_node element, const char* attribute = nullptr);
  struct OmissionPlace {
    size_t omission = 0;
    std::string file;
    const char* label = nullptr;
    size_t line = 0;  // 0: not known
  };
  // The places noted so far, with their lines (counted with Unread's when it ran), once each.
  std::vector<OmissionPlace> TakeNotedPlaces();

 private:
  friend class ReadElement;
  // Open addressing over the nodes' and attributes' addresses: three or four marks a node element
  // in a flow of many thousand nodes.
  class Marks {
   public:
    void Set(const void* key, uint8_t value);
    int Get(const void* key) const;  // -1: absent

   private:
    size_t Home(uintptr_t key) const;
    void Grow();
    std::vector<uint64_t> slots_;  // the address shifted up a byte, the value in that byte; 0: free
    size_t count_ = 0;
    unsigned pageShift_ = 0;  // 64 less the bits that number the runs of slots
  };
  using Source = XmlSource;
  // Where an omission stands, beside it: the lines are counted once the walk is done.
  struct Place {
    XmlOrigin origin;
    std::string_view attribute;  // of an attribute: its name (in the document), to find it in its tag
    const char* name = nullptr;  // of an element or instruction: its name, which stands at the offset
    uint32_t occurrence = 0;     // attributes of that name before it on the element
    uint32_t line = 0;
  };
  XmlOrigin OriginOf(pugi::xml_node node) const;
  std::deque<FlowOmission> Omissions(const pugi::xml_document& document,
                                     const std::function<bool(const std::string&)>& isNode, bool leftOnly);
  // Counts the lines of `places` in the text each of `sources` was parsed as, each file read once.
  static void CountLines(const std::vector<Source>& sources, std::vector<Place*>& places);

  Marks marks_;
  std::unordered_map<const void*, std::string> left_;  // reasons of what the reader leaves
  std::vector<Source> sources_;                        // [0]: the document's own file
  XmlOrigins origins_;                                 // of the nodes copied from fragments
  bool expandsIncludes_ = true;
  std::vector<std::pair<size_t, Place>> noted_;  // by omission index; their lines are counted once
  bool notedCounted_ = false;
};

}  // namespace Quillon::Corvane

#pragma once
// What the reading of a flow document took. Every element, attribute, text and processing
// instruction the reader uses is marked as it is looked up; once the document is read, one walk
// names each one that nothing took, with its file, line, parent element and why it is not read
// (the closest name read there, or where its name is read instead). What the reader takes defines
// what is named: nothing here lists the mistakes to look for.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "flowfile/FlowGraphModel.hpp"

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

// Where a node copied in from an include fragment was written.
struct XmlOrigin {
  uint32_t source = 0;  // index into the marks' sources
  ptrdiff_t offset = -1;
};
// The origins of the copied nodes of one document, by node.
struct XmlOrigins {
  std::unordered_map<const void*, XmlOrigin> byNode;
};

// `element` taken in `role` when there are marks, else only wrapped for reading.
ReadElement Read(ReadMarks* marks, pugi::xml_node element, XmlRole role);

class ReadMarks {
 public:
  // `file`: what the document was read from; `label`: how lines name it ("Flow file", a literal).
  ReadMarks(std::filesystem::path file, const char* label);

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

  // Include fragments: a file whose nodes are copied into the document, and the copy of `source`
  // (of that file's document, whose own copied nodes `sourceOrigins` places) made at `copy`.
  uint32_t AddSource(std::filesystem::path file, const char* label);
  void NoteCopy(pugi::xml_node source, pugi::xml_node copy, uint32_t sourceIndex, const XmlOrigins& sourceOrigins,
                XmlOrigins& origins) const;
  XmlOrigins& Origins() { return origins_; }

  // One Unread omission per element, attribute, text and processing instruction below `document`
  // that nothing took (not those inside one already named, nor comments and namespace declarations),
  // in document order. `isNode` says whether a name is a node of the flow.
  std::vector<FlowOmission> Unread(const pugi::xml_document& document,
                                   const std::function<bool(const std::string&)>& isNode) const;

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
  struct Source {
    std::filesystem::path file;
    const char* label;
  };
  XmlOrigin OriginOf(pugi::xml_node node) const;

  Marks marks_;
  std::unordered_map<const void*, std::string> left_;  // reasons of what the reader leaves
  std::vector<Source> sources_;                        // [0]: the document's own file
  XmlOrigins origins_;                                 // of the nodes copied from fragments
};

}  // namespace Quillon::Corvane

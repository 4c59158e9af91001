#pragma once
// What a node plug-in records of how each of its sources was compiled, read by the loader from the
// library's file before any of its code runs (Core/PluginFile.hpp).
//
// Every source that includes the node interface records, in ELF notes of its own (sections
// ".note.corvane.<kind>", owner "Corvane", type kNoteType), the interface mark of the headers it was
// compiled with, how it was compiled (RTTI, exceptions, debug-mode containers, the standard
// library) and the layout of the types that cross to the host, as that source sees them:
// Core/Corvane.hpp records FlowNode and its services (Kind::Node), Core/FrameRecord.hpp the frame
// record (Kind::Frames), Core/NodeRegistry.hpp the factories (Kind::Registry). A flag given to one
// source only, or a packing pragma around the framework's headers, shows in that source's notes.
// The kit adds its release (Kind::Kit, CORVANE_PLUGIN_KIT_STAMP); a plug-in that must never be
// loaded into a process that runs a Python interpreter already says so (Kind::HostProgramsOnly).
// The loader compares every note with its own view and refuses the plug-in at the first that
// differs.
//
// A note's descriptor is 4-byte words: kind, build bits, the interface mark (low, high), then what
// the kind records. Words only, so that no packing pragma or flag changes the note itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// CORVANE_PLUGIN_INTERFACE_TEXT: the declarations of the node interface, derived from its headers
// when the host or the plug-in is built (plugins/PluginKit/cmake/CorvanePluginInterface.cmake).
#include "Core/PluginInterfaceText.hpp"

namespace Quillon::Corvane::PluginNotes {

inline constexpr char kOwner[8] = "Corvane";
inline constexpr uint32_t kNoteType = 1;

enum class Kind : uint32_t {
  Kit = 1,
  Node = 2,
  Frames = 3,
  Registry = 4,
  HostProgramsOnly = 5,
};

// Build bits: bits 0-7 what the source was compiled with, bits 8-15 its standard library.
inline constexpr uint32_t kRtti = 0x01;
inline constexpr uint32_t kExceptions = 0x02;
inline constexpr uint32_t kDebugContainers = 0x04;  // _GLIBCXX_DEBUG: containers of another layout
inline constexpr uint32_t kLibraryShift = 8;
inline constexpr uint32_t kLibraryMask = 0xFF00;
enum class StandardLibrary : uint32_t { Unknown = 0, LibstdcxxCxx11 = 1, LibstdcxxOld = 2, Libcxx = 3 };

// The words before what the kind records.
inline constexpr size_t kHeadWords = 4;
// The kit's release text, NUL-padded, in words (4 characters each, the first in the low byte).
inline constexpr size_t kReleaseWords = 8;

// The interface text the including source sees, and its mark (64-bit FNV-1a of the text and the
// standard library's name).
inline constexpr std::string_view kInterfaceText = CORVANE_PLUGIN_INTERFACE_TEXT;

constexpr uint64_t MarkText(uint64_t hash, std::string_view text) {
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return hash;
}

// One note as it lies in the section.
template <size_t Words>
struct Note {
  uint32_t nameSize = sizeof kOwner;
  uint32_t descSize = 4 * Words;
  uint32_t type = kNoteType;
  char owner[8] = {'C', 'o', 'r', 'v', 'a', 'n', 'e', '\0'};
  uint32_t desc[Words] = {};
};

// The layout of the node interface (Core/Corvane.hpp), as the including source sees it.
inline constexpr std::array<std::string_view, 16> kNodeFacts{"the size of FlowNode",
                                                             "the alignment of FlowNode",
                                                             "the offset of FlowNode::services",
                                                             "the offset of FlowNode::processPolicy",
                                                             "the offset of FlowNode::flags",
                                                             "the offset of FlowNode::inputs",
                                                             "the offset of FlowNode::dataSlot",
                                                             "the offset of FlowNode::sections",
                                                             "the offset of FlowNode::subscriptions",
                                                             "the offset of FlowNode::id",
                                                             "the size of FlowContext",
                                                             "the offset of FlowContext::flowName",
                                                             "the size of SectionRef",
                                                             "the size of std::string",
                                                             "the size of std::span",
                                                             "the size of OutputTap"};
// Templates, so that the types are complete where a header instantiates them.
template <class Node, class Context, class Ref, class Tap>
constexpr std::array<uint32_t, kNodeFacts.size()> NodeFacts() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return {sizeof(Node),
          alignof(Node),
          offsetof(Node, services),
          offsetof(Node, processPolicy),
          offsetof(Node, flags),
          offsetof(Node, inputs),
          offsetof(Node, dataSlot),
          offsetof(Node, sections),
          offsetof(Node, subscriptions),
          offsetof(Node, id),
          sizeof(Context),
          offsetof(Context, flowName),
          sizeof(Ref),
          sizeof(decltype(Context::rootdir)),
          sizeof(decltype(Node::inputs)),
          sizeof(Tap)};
#pragma GCC diagnostic pop
}

// The frame record (Core/FrameRecord.hpp).
inline constexpr std::array<std::string_view, 11> kFramesFacts{"the size of FrameRecord",
                                                               "the alignment of FrameRecord",
                                                               "the offset of FrameRecord::builder",
                                                               "the offset of FrameRecord::revision",
                                                               "the offset of FrameRecord::flatbufferRevision",
                                                               "the offset of FrameRecord::nativeHandle",
                                                               "the offset of FrameRecord::nativeRevision",
                                                               "the offset of FrameRecord::lastResult",
                                                               "the offset of FrameRecord::alignedStateChanges",
                                                               "the size of RecordBuilder",
                                                               "the size of SignalFrameConverter"};
template <class Record, class Converter>
constexpr std::array<uint32_t, kFramesFacts.size()> FramesFacts() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return {sizeof(Record),
          alignof(Record),
          offsetof(Record, builder),
          offsetof(Record, revision),
          offsetof(Record, flatbufferRevision),
          offsetof(Record, nativeHandle),
          offsetof(Record, nativeRevision),
          offsetof(Record, lastResult),
          offsetof(Record, alignedStateChanges),
          sizeof(decltype(Record::builder)),
          sizeof(Converter)};
#pragma GCC diagnostic pop
}

// The factories (Core/NodeRegistry.hpp).
inline constexpr std::array<std::string_view, 4> kRegistryFacts{"the size of NodeFactory", "the size of NodeFactoryMap",
                                                                "the alignment of NodeFactoryMap",
                                                                "the size of std::shared_ptr"};
template <class Factory, class FactoryMap, class NodePointer>
constexpr std::array<uint32_t, kRegistryFacts.size()> RegistryFacts() {
  return {sizeof(Factory), sizeof(FactoryMap), alignof(FactoryMap), sizeof(NodePointer)};
}

// The facts' names of a kind; empty for a kind that records none.
constexpr std::span<const std::string_view> FactNames(Kind kind) {
  switch (kind) {
    case Kind::Node:
      return kNodeFacts;
    case Kind::Frames:
      return kFramesFacts;
    case Kind::Registry:
      return kRegistryFacts;
    default:
      return {};
  }
}

// Of the including source: internal, since each source has its own.
namespace {

// kThisBuild and kThisMark: the build bits and the interface mark.
constexpr StandardLibrary kLibrary =
#if defined(_LIBCPP_VERSION)
    StandardLibrary::Libcxx;
#elif defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
    StandardLibrary::LibstdcxxCxx11;
#elif defined(__GLIBCXX__)
    StandardLibrary::LibstdcxxOld;
#else
    StandardLibrary::Unknown;
#endif

constexpr uint32_t kThisBuild = 0
#if defined(__GXX_RTTI) || defined(__cpp_rtti)
                                | kRtti
#endif
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
                                | kExceptions
#endif
#if defined(_GLIBCXX_DEBUG)
                                | kDebugContainers
#endif
                                | (static_cast<uint32_t>(kLibrary) << kLibraryShift);

constexpr std::string_view kLibraryName = kLibrary == StandardLibrary::Libcxx           ? "libc++"
                                          : kLibrary == StandardLibrary::LibstdcxxCxx11 ? "libstdc++ cxx11"
                                          : kLibrary == StandardLibrary::LibstdcxxOld   ? "libstdc++"
                                                                                        : "unknown";

constexpr uint64_t kThisMark = MarkText(MarkText(0xCBF29CE484222325ull, kInterfaceText), kLibraryName);

template <size_t N>
constexpr Note<kHeadWords + N> MakeNote(Kind kind, const std::array<uint32_t, N>& payload) {
  Note<kHeadWords + N> note;
  note.desc[0] = static_cast<uint32_t>(kind);
  note.desc[1] = kThisBuild;
  note.desc[2] = static_cast<uint32_t>(kThisMark);
  note.desc[3] = static_cast<uint32_t>(kThisMark >> 32);
  for (size_t i = 0; i < N; ++i) note.desc[kHeadWords + i] = payload[i];
  return note;
}

template <size_t N>
constexpr std::array<uint32_t, kReleaseWords> ReleaseWords(const char (&release)[N]) {
  std::array<uint32_t, kReleaseWords> words{};
  for (size_t i = 0; i + 1 < N && i < 4 * kReleaseWords; ++i)
    words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(release[i])) << (8 * (i % 4));
  return words;
}

}  // namespace

}  // namespace Quillon::Corvane::PluginNotes

// Puts one note into a note section the loader reads, one section name per kind: a source has one
// note of each kind, and clang refuses two variables of one section where one came from a
// precompiled header. Used: nothing refers to it. clang's AddressSanitizer would pad the variable
// with a red zone, which would break the run of notes.
#define CORVANE_PLUGIN_NOTE_SECTION_(kind) ".note.corvane." #kind
#if defined(__clang__)
#define CORVANE_PLUGIN_NOTE_ATTRIBUTES_(kind) \
  __attribute__((used, section(CORVANE_PLUGIN_NOTE_SECTION_(kind)), aligned(4), no_sanitize("address")))
#else
#define CORVANE_PLUGIN_NOTE_ATTRIBUTES_(kind) \
  __attribute__((used, section(CORVANE_PLUGIN_NOTE_SECTION_(kind)), aligned(4)))
#endif
#define CORVANE_PLUGIN_NOTE_CONCAT_(a, b) a##b
#define CORVANE_PLUGIN_NOTE_NAME_(n) CORVANE_PLUGIN_NOTE_CONCAT_(corvanePluginNote_, n)
// CORVANE_PLUGIN_NOTE(<Kind member>, <std::array<uint32_t, N> of what it records>)
#define CORVANE_PLUGIN_NOTE(kind, ...)                                                                     \
  namespace {                                                                                              \
  CORVANE_PLUGIN_NOTE_ATTRIBUTES_(kind)                                                                    \
  constexpr auto CORVANE_PLUGIN_NOTE_NAME_(__COUNTER__) =                                                  \
      ::Quillon::Corvane::PluginNotes::MakeNote(::Quillon::Corvane::PluginNotes::Kind::kind, __VA_ARGS__); \
  }

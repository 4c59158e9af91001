#pragma once
// What crosses the boundary between the host and a node plug-in besides node factories: the two
// proxy interfaces the host hands every plug-in at load time, and the types of the plug-in's data
// exports. Host and plug-ins compile this same header, so the virtual slot order of both
// interfaces is part of the plug-in ABI: never reorder, insert or remove a virtual function.
//
// Each export is a data symbol: an 8-byte variable holding the address of a function.
//   FactoryFunctions              (required) -> PluginFactoryFunctionsFn
//   InjectLogOutputter            (optional) -> PluginInjectLogOutputterFn
//   InjectSignalFrameConverters   (optional) -> PluginInjectSignalFrameConvertersFn
//   NodeKeyTables                 (optional) -> PluginNodeKeyTablesFn: the key tables of the
//                                 plug-in's node types (Core/NodeKeyTable.hpp); without it, or for a
//                                 type it does not name, the type's keys are not known
//   NodeTypeNames                 (optional) -> PluginNodeTypeNamesFn: the names of its node types
//   InjectReadingNode             (optional) -> PluginInjectReadingNodeFn: how the plug-in learns the
//                                 node whose parameters the host is delivering, for its messages
// The kit's release and the interface mark are no exports: they are notes the loader reads from the
// file (CORVANE_PLUGIN_KIT_STAMP, Core/PluginNotes.hpp). A library that still exports
// PluginInterfaceMark was built by a kit before that and is refused unloaded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"

namespace Quillon {

// Where a plug-in's finished log lines go. The plug-in gates by its own reporting level first.
class ILogOutputter {
 public:
  virtual ~ILogOutputter() = default;
  virtual bool IsEnabled() = 0;
  virtual void Output(uint32_t level, const std::string& text) = 0;
};

// The host's: forwards to LogOutputter (standard output); the level is not looked at.
class ProxyLogOutputter final : public ILogOutputter {
 public:
  constexpr ProxyLogOutputter() = default;
  bool IsEnabled() override;
  void Output(uint32_t level, const std::string& text) override;
};

}  // namespace Quillon

namespace Quillon::Corvane {

// The process-wide signal-frame converter table, as a plug-in sees it.
class ISignalFrameConverters {
 public:
  virtual ~ISignalFrameConverters() = default;
  virtual void Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer, SignalFrameFromFlatbuffer fromFlatbuffer) = 0;
  // The registered pair, by value (the host's table keeps no object a pointer could refer to).
  // Unknown id: std::runtime_error "No SignalFrame converter for NodeImpl".
  virtual SignalFrameConverter Get(int32_t id) = 0;
};

// The host's: forwards to SignalFrameConverterRegistry.
class ProxySignalFrameConverters final : public ISignalFrameConverters {
 public:
  constexpr ProxySignalFrameConverters() = default;
  void Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer, SignalFrameFromFlatbuffer fromFlatbuffer) override;
  SignalFrameConverter Get(int32_t id) override;
};

// The host's single instances. They are never destroyed, so a plug-in may use them until the
// process is gone (also from its own static destructors).
ProxyLogOutputter& HostLogOutputterProxy();
ProxySignalFrameConverters& HostSignalFrameConvertersProxy();

// Types of the functions whose addresses the plug-in exports hold.
using PluginFactoryFunctionsFn = const NodeFactoryMap& (*)();
using PluginInjectLogOutputterFn = void (*)(ILogOutputter*);
using PluginInjectSignalFrameConvertersFn = void (*)(ISignalFrameConverters*);
// The tables in their text form, NUL-terminated, valid while the plug-in is loaded.
using PluginNodeKeyTablesFn = const char* (*)();
// The registered type names, each followed by '\n', NUL-terminated, valid while the plug-in is loaded.
using PluginNodeTypeNamesFn = const char* (*)();
// The host's answer: its name of the node whose SetParameters runs on the calling thread, or null.
using HostReadingNodeFn = const std::string* (*)();
using PluginInjectReadingNodeFn = void (*)(HostReadingNodeFn);

// The exports' symbol names.
inline constexpr const char* kFactoryFunctionsExport = "FactoryFunctions";
inline constexpr const char* kInjectLogOutputterExport = "InjectLogOutputter";
inline constexpr const char* kInjectSignalFrameConvertersExport = "InjectSignalFrameConverters";
inline constexpr const char* kNodeKeyTablesExport = "NodeKeyTables";
inline constexpr const char* kNodeTypeNamesExport = "NodeTypeNames";
inline constexpr const char* kInjectReadingNodeExport = "InjectReadingNode";
// What a kit before the notes exported instead.
inline constexpr const char* kOldInterfaceMarkExport = "PluginInterfaceMark";

// --- the interface mark ---
//
// A plug-in calls the node base, the run's services and the proxies through the slots its kit's
// headers laid out, and hands the host nodes, maps and functions laid out the same way: where the
// host's headers differ, the first call lands in the wrong function. So every source of a plug-in
// records the mark of the headers it was compiled with (Core/PluginNotes.hpp), and the loader
// compares it with its own before it loads the library. The mark hashes the declarations of the
// interface's headers, derived from them at build time, and the standard library's ABI.
inline constexpr std::string_view kPluginInterface = PluginNotes::kInterfaceText;
inline constexpr uint64_t kPluginInterfaceMark = PluginNotes::kThisMark;

}  // namespace Quillon::Corvane

// Declares one of the exports: a visible C variable of exactly one function address, which is what
// the host checks the symbol for. clang's AddressSanitizer pads the globals it instruments and the
// symbol's size with them, so the exports are left out of its instrumentation.
#if defined(__clang__)
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default"), no_sanitize("address")))
#else
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Records the kit a plug-in was built with: its release `version` (a string literal of at most 32
// characters), with the interface mark of the headers the plug-in is compiled with.
#define CORVANE_PLUGIN_KIT_STAMP(version) \
  CORVANE_PLUGIN_NOTE(Kit, ::Quillon::Corvane::PluginNotes::ReleaseWords(version))

// For a plug-in that runs a Python interpreter of its own: host programs load it, the module
// PyCorvane (which runs in an interpreter) refuses it unloaded.
#define CORVANE_PLUGIN_FOR_HOST_PROGRAMS_ONLY() CORVANE_PLUGIN_NOTE(HostProgramsOnly, std::array<uint32_t, 1>{})

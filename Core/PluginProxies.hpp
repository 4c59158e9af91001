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
// and two that hold values, not addresses (CORVANE_PLUGIN_KIT_STAMP), required since the kit
// records them: PluginKitVersion (the kit's release text) and PluginInterfaceMark (the kit's
// kPluginInterfaceMark). The loader refuses a plug-in whose mark is not its own.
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
inline constexpr const char* kPluginKitVersionExport = "PluginKitVersion";
inline constexpr const char* kPluginInterfaceMarkExport = "PluginInterfaceMark";

// --- the interface mark ---
//
// A plug-in calls the node base, the run's services and the proxies through the slots its kit's
// headers laid out, and hands the host nodes, maps and functions laid out the same way: where the
// host's headers differ, the first call lands in the wrong function. So every plug-in records the
// mark of the kit it was built with, and the loader compares it with its own.
//
// The mark hashes kPluginInterface, the standard library's ABI and the sizes of what crosses. Edit
// kPluginInterface with every change of a virtual function of Core/Corvane.hpp or of this header
// (added, removed, moved or its signature changed) and of an export's signature; a change of a
// crossing type's layout shows in the sizes.
inline constexpr std::string_view kPluginInterface =
    "FlowNode: ~ BuildUp SetParameters(FlowContext,span<u8>,span<SectionRef>) GetExtraData ExtraHook "
    "Process(span<FrameRecord>,span<u32>,u32)->ProcessResult Interrupt TearDown; "
    "FlowEvents: ~ Publish(FlowNode*,span<u8>); FlowClock: ~ Now SequenceNumber AddSyncPoint(u64); "
    "IFlowSharedMemory: ~ Reserve(u32,u64,u16) Acquire(u32,u64,u16) Release(u32); "
    "FlowServices: ~ GetEvents GetClock GetSharedMemory TapFrame(u32,span<u8>) CheckStop; "
    "ILogOutputter: ~ IsEnabled Output(u32,string); "
    "ISignalFrameConverters: ~ Register(i32,to,from) Get(i32)->SignalFrameConverter; "
    "exports: FactoryFunctions()->NodeFactoryMap& InjectLogOutputter(ILogOutputter*) "
    "InjectSignalFrameConverters(ISignalFrameConverters*) NodeKeyTables()->char* NodeTypeNames()->char* "
    "InjectReadingNode(string*(*)())";

namespace detail {

constexpr uint64_t MarkStep(uint64_t hash, uint8_t byte) { return (hash ^ byte) * 0x100000001B3ull; }

constexpr uint64_t MarkText(uint64_t hash, std::string_view text) {
  for (char c : text) hash = MarkStep(hash, static_cast<uint8_t>(c));
  return hash;
}

constexpr uint64_t MarkSize(uint64_t hash, std::size_t size) {
  for (int shift = 0; shift < 64; shift += 8) hash = MarkStep(hash, static_cast<uint8_t>(size >> shift));
  return hash;
}

constexpr std::string_view kStandardLibrary =
#if defined(_LIBCPP_VERSION)
    "libc++";
#elif defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
    "libstdc++ cxx11";
#elif defined(__GLIBCXX__)
    "libstdc++";
#else
    "unknown";
#endif

constexpr uint64_t InterfaceMark() {
  uint64_t hash = MarkText(0xCBF29CE484222325ull, kPluginInterface);  // 64-bit FNV-1a
  hash = MarkText(hash, kStandardLibrary);
  for (std::size_t size : {sizeof(FlowNode), alignof(FlowNode), sizeof(FlowContext), sizeof(FrameRecord),
                           alignof(FrameRecord), sizeof(SignalFrameConverter), sizeof(NodeFactory),
                           sizeof(NodeFactoryMap), sizeof(std::shared_ptr<FlowNode>), sizeof(std::string)}) {
    hash = MarkSize(hash, size);
  }
  return hash;
}

}  // namespace detail

inline constexpr uint64_t kPluginInterfaceMark = detail::InterfaceMark();

}  // namespace Quillon::Corvane

// Declares one of the exports: a visible C variable of exactly one function address, which is what
// the host checks the symbol for. clang's AddressSanitizer pads the globals it instruments and the
// symbol's size with them, so the exports are left out of its instrumentation.
#if defined(__clang__)
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default"), no_sanitize("address")))
#else
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Defines the two exports that record the kit a plug-in was built with: its release `version` (a
// string literal) and the interface mark of the headers the plug-in is compiled with.
#define CORVANE_PLUGIN_KIT_STAMP(version)                               \
  CORVANE_PLUGIN_EXPORT const char* const PluginKitVersion = (version); \
  CORVANE_PLUGIN_EXPORT const uint64_t PluginInterfaceMark = ::Quillon::Corvane::kPluginInterfaceMark;

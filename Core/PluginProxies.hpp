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
#include <cstdint>
#include <string>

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

// The exports' symbol names.
inline constexpr const char* kFactoryFunctionsExport = "FactoryFunctions";
inline constexpr const char* kInjectLogOutputterExport = "InjectLogOutputter";
inline constexpr const char* kInjectSignalFrameConvertersExport = "InjectSignalFrameConverters";
inline constexpr const char* kNodeKeyTablesExport = "NodeKeyTables";

}  // namespace Quillon::Corvane

// Declares one of the exports: a visible C variable of exactly one function address, which is what
// the host checks the symbol for. clang's AddressSanitizer pads the globals it instruments and the
// symbol's size with them, so the exports are left out of its instrumentation.
#if defined(__clang__)
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default"), no_sanitize("address")))
#else
#define CORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

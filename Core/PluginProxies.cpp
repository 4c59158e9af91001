#include "Core/PluginProxies.hpp"

#include "Common/Log.hpp"

namespace Quillon {

bool ProxyLogOutputter::IsEnabled() { return LogOutputter::IsEnabled(); }

void ProxyLogOutputter::Output(uint32_t level, const std::string& text) { LogOutputter::Output(level, text); }

}  // namespace Quillon

namespace Quillon::Corvane {

void ProxySignalFrameConverters::Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer,
                                          SignalFrameFromFlatbuffer fromFlatbuffer) {
  SignalFrameConverterRegistry::Register(id, toFlatbuffer, fromFlatbuffer);
}

SignalFrameConverter ProxySignalFrameConverters::Get(int32_t id) { return SignalFrameConverterRegistry::Get(id); }

namespace {

// Constant-initialised storage whose destructor does not run: a plug-in that logs from its own
// static destructors at exit still finds a live object with its vtable.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

constinit Immortal<ProxyLogOutputter> g_logOutputterProxy;
constinit Immortal<ProxySignalFrameConverters> g_convertersProxy;

}  // namespace

ProxyLogOutputter& HostLogOutputterProxy() { return g_logOutputterProxy.value; }

ProxySignalFrameConverters& HostSignalFrameConvertersProxy() { return g_convertersProxy.value; }

}  // namespace Quillon::Corvane

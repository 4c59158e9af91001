// The optional exports through which the host hands a plug-in its log and converter proxies.
#include "plugins/PluginKit/PluginKit.hpp"

namespace {

void InjectLogOutputterEntry(Quillon::ILogOutputter* outputter) {
  Quillon::Corvane::PluginKit::SetLogOutputter(outputter);
}

void InjectSignalFrameConvertersEntry(Quillon::Corvane::ISignalFrameConverters* converters) {
  Quillon::Corvane::PluginKit::SetSignalFrameConverters(converters);
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const Quillon::Corvane::PluginInjectLogOutputterFn InjectLogOutputter = &InjectLogOutputterEntry;

extern "C" __attribute__((visibility("default")))
const Quillon::Corvane::PluginInjectSignalFrameConvertersFn InjectSignalFrameConverters =
    &InjectSignalFrameConvertersEntry;

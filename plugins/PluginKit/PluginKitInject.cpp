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

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginInjectLogOutputterFn InjectLogOutputter = &InjectLogOutputterEntry;

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginInjectSignalFrameConvertersFn InjectSignalFrameConverters =
    &InjectSignalFrameConvertersEntry;

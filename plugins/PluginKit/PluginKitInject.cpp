// The optional exports through which the host hands a plug-in its log and converter proxies, and
// its name of the node whose parameters it delivers (for the plug-in's parameter warnings).
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace {

void InjectLogOutputterEntry(Quillon::ILogOutputter* outputter) {
  Quillon::Corvane::PluginKit::SetLogOutputter(outputter);
}

void InjectSignalFrameConvertersEntry(Quillon::Corvane::ISignalFrameConverters* converters) {
  Quillon::Corvane::PluginKit::SetSignalFrameConverters(converters);
}

void InjectReadingNodeEntry(Quillon::Corvane::HostReadingNodeFn readingNode) {
  Quillon::Serialization::detail::hostReadingNode = readingNode;
}

}  // namespace

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginInjectLogOutputterFn InjectLogOutputter = &InjectLogOutputterEntry;

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginInjectSignalFrameConvertersFn InjectSignalFrameConverters =
    &InjectSignalFrameConvertersEntry;

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginInjectReadingNodeFn InjectReadingNode = &InjectReadingNodeEntry;

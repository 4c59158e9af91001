#pragma once
// The XML road of a flow load, kept in a translation unit of its own: the flow reader's headers and
// the node registry's cannot be included together (both name an `ImplementationType`).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flowfile/ParameterText.hpp"

namespace Quillon::Corvane {

class LinearFlowSerializer;
struct RunnerOptions;

namespace Python {

// Reads the XML flow the options name (scope file, variables, include flows, augment file),
// compiles it into `serializer`, writes the Graphviz file (to the output-dot option, else to the
// flow document's own output file; a file that cannot be written is only a Warning) and, when the
// output-cvl option is given, saves the linear flow there. Either output that is one file with a
// file the load read (LoadedFileRecorder of the caller) is refused before anything is written.
// Gives the names of the parameter texts the flow's sets were made of, and in `nodePlaces` where
// each node is written (FlowBuildContext::NodePlaces), for the node factory's refusals.
std::vector<Serialization::ParameterTextNames> LoadXmlFlow(LinearFlowSerializer& serializer,
                                                           const RunnerOptions& options,
                                                           std::function<std::string(uint32_t id)>& nodePlaces);

}  // namespace Python
}  // namespace Quillon::Corvane

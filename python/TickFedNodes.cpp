/*
 * Rebuilds each node's parents from a compiled flow by replaying, in processing order, which node
 * last wrote each input slot, then asks FindTickFedNodes which nodes would see only the tick
 * frame. Nodes whose frame kind is Sets are logged as warnings; all others are joined into one
 * FlowConfigurationError. Python-class nodes are given no frame kind from NodeTypeFrames.
 */
#include "python/TickFedNodes.hpp"

#include <span>
#include <vector>

#include "Common/Log.hpp"
#include "Core/Corvane.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/TickFedNodes.hpp"
#include "python/NodeKeyTables.hpp"

namespace Quillon::Corvane::Python {

void JudgeTickFedNodes(const Serialization::LinearFlow& flow, const std::string& flowFileText) {
  const auto* models = flow.nodes();
  if (models == nullptr) return;
  const uint32_t records = flow.record_count();
  // The node that last wrote each slot so far; none for a slot not written yet (its frames are not
  // known) and for the tick's slot.
  std::vector<uint32_t> writer(records, TickFedInput::UnknownParent);
  std::vector<TickFedInput> nodes(models->size());
  std::vector<uint32_t> parents;
  std::vector<size_t> firstParent;  // where each node's parents start in `parents`
  firstParent.reserve(models->size() + 1);
  for (uint32_t i = 0; i < models->size(); ++i) {
    const Serialization::NodeModel& model = *models->Get(i);
    TickFedInput& node = nodes[i];
    if (model.name() != nullptr) node.name = model.name()->string_view();
    if (model.type() != nullptr) node.type = model.type()->string_view();
    if (model.implementation() != static_cast<int8_t>(ImplementationType::PYTHON)) {
      node.frames = NodeTypeFrames(std::string(node.type));
    }
    firstParent.push_back(parents.size());
    // Root nodes get an empty parent list; a non-root node without inputs gets one UnknownParent
    // entry.
    if ((model.flags() & NodeFlags::Root) == 0) {
      if (model.inputs() == nullptr || model.inputs()->size() == 0) parents.push_back(TickFedInput::UnknownParent);
      if (model.inputs() != nullptr) {
        for (const uint32_t slot : *model.inputs()) {
          // A slot out of range, or not written yet, gives UnknownParent.
          parents.push_back(slot < records ? writer[slot] : TickFedInput::UnknownParent);
        }
      }
    }
    // Recorded after the inputs are read, so a node that reads and writes one slot gets that
    // slot's earlier writer as its parent. Slot 0 never records a writer.
    if (model.data_slot() < records && model.data_slot() != 0) writer[model.data_slot()] = i;
  }
  // End sentinel: offsets 0, 0, 2 give node 0 no parents and node 1 parents[0..2).
  firstParent.push_back(parents.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Spans are taken only now, because a growing `parents` vector would leave earlier spans
    // dangling.
    nodes[i].parents = std::span<const uint32_t>(parents).subspan(firstParent[i], firstParent[i + 1] - firstParent[i]);
  }
  std::string refused;
  for (const TickFedNode& found : FindTickFedNodes(nodes)) {
    if (nodes[found.node].frames == NodeFrames::Sets) {
      CVLOG(LogLevel::Warning) << flowFileText << ": " << TickFedWarningText(found, nodes);
    } else {
      refused += (refused.empty() ? "" : "; ") + TickFedRefusalText(found, nodes);
    }
  }
  if (!refused.empty()) ThrowFlowConfigurationError(flowFileText + ": " + refused + "; the flow is not loaded");
}

}  // namespace Quillon::Corvane::Python

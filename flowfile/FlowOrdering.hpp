#pragma once
// The ordering of a flow's graph model: the processing order with every subgraph contiguous, the
// plain and subgraph ranges of that order, and the data slots, root flags and inputs it gives the
// node records. Computed as a whole by Order; read through the calls below.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "flowfile/FlowGraphModel.hpp"

namespace Quillon::Corvane {

// Positions in the processing order; end is exclusive.
struct FlowProcessingRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool subgraph = false;
};

// Where a connection of the graph is written, for the refusal of a cycle.
struct EdgePlace {
  std::string file;  // as messages name it: "flow file F", "include fragment F"; "": not known
  size_t line = 0;   // 0: not known
  std::string note;  // what made the edge where no connection element did
};
// The places of the edges of those indices (the graph's edge_index), in their order.
using EdgePlaces = std::function<std::vector<EdgePlace>(const std::vector<size_t>& edges)>;

// One cycle of the model's graph as the refusal of a cycle names it: "a -> b -> a (flow file F, line
// 9: a -> b; line 10: b -> a)", with where each connection is written when `edgePlaces` knows; ""
// when the graph has none.
std::string CycleText(const FlowGraphModel& model, const std::string& flowFileText, const EdgePlaces& edgePlaces = {});

class FlowOrdering {
 public:
  // Topological order, subgraph blocks, processing ranges, then the records' data slots, root
  // flags and inputs. Throws FlowConfigurationError naming `flowFileText` when a subgraph cannot
  // be formed or kept contiguous, with where the nodes it names are written when `nodePlaces`
  // knows; FlowLoadError naming the nodes of one cycle for a cycle, with where each of its
  // connections is written when `edgePlaces` knows.
  void Order(FlowGraphModel& model, const std::string& flowFileText, const EdgePlaces& edgePlaces = {},
             const NodePlaceTexts& nodePlaces = {});

  const std::vector<FlowVertex>& ProcessingOrder() const { return processingOrder_; }
  const std::vector<FlowProcessingRange>& ProcessingRanges() const { return processingRanges_; }
  // Per subgraph: its vertices in its own order.
  const std::vector<std::vector<FlowVertex>>& SubgraphOrders() const { return subgraphOrders_; }
  // Subgraph indices in processing order.
  const std::vector<size_t>& SubgraphEmissionOrder() const { return subgraphEmissionOrder_; }
  // Data slots in use, slot 0 (the tick frame) included.
  uint64_t RecordCount() const { return recordCount_; }

 private:
  void BuildProcessingRanges();
  void AssignDataSlots(FlowGraphModel& model);
  // The nodes that read the slot `vertex` writes, ascending, into `readers`.
  void TrackSlotUsers(const FlowGraphModel& model, FlowVertex vertex, std::vector<FlowVertex>& readers) const;

  std::vector<size_t> subgraphEmissionOrder_;
  std::vector<std::vector<FlowVertex>> subgraphOrders_;
  std::vector<FlowVertex> processingOrder_;
  uint64_t recordCount_ = 0;
  std::vector<FlowProcessingRange> processingRanges_;
  std::vector<size_t> subgraphOfVertex_;  // index into subgraphOrders_, or SIZE_MAX
};

}  // namespace Quillon::Corvane

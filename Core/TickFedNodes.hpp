#pragma once
// The nodes of a flow that would see the tick frame alone. A root runs on the tick frame; a type
// that passes its input on (NodeFrames::Tick: wait, zmqFlowControl, the frame utilities that
// forward) hands it on as it came, so a node whose every chain of parents starts at such roots sees
// tick frames and nothing else, as a root would. A type that needs its parents' frames there does
// nothing of use and says nothing of it (a sink records tick frames for ever, a processing node
// breaks on every pass or fails): the load refuses such a node (Parents) or warns of it (Sets: it
// forwards published sets besides). A source, a Python-class node and a type nobody judged make
// frames no load can foresee: nothing after them is judged.
//
// One rule for every flow: the XML loader judges its graph (flowfile/FlowGraphModel.hpp), a compiled
// flow its linear form (python/TickFedNodes.hpp), each by giving its nodes here in an order where
// parents come first.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/NodeKeyTable.hpp"

namespace Quillon::Corvane {

struct TickFedInput {
  // An input whose frames the check does not know (a slot no earlier node wrote): never tick alone.
  static constexpr uint32_t UnknownParent = std::numeric_limits<uint32_t>::max();

  // Views into the flow that gives the nodes, which outlives the check.
  std::string_view name;
  std::string_view type;
  // What the type does with the frames it is fed; nullopt: not judged (a Python-class node, a type
  // without a table).
  std::optional<NodeFrames> frames;
  // The positions of its parents among the nodes given, each before it; empty for a root. A view
  // into storage of the caller's.
  std::span<const uint32_t> parents;
};

struct TickFedNode {
  uint32_t node = 0;
  bool root = false;
  // The roots whose tick frame it sees, by position: the first few, and whether there are more.
  std::vector<uint32_t> roots;
  bool moreRoots = false;
};

// The nodes of kind Parents or Sets that would see the tick frame alone, in the order given. Linear
// in the nodes and parents given.
std::vector<TickFedNode> FindTickFedNodes(std::span<const TickFedInput> nodes);

// "node 'x' has no parent and would run as a root fed by the tick (a fileSink needs its parents'
// frames)", or "node 'x' would see the tick frame alone: every chain of its parents starts at root
// 'w' (a wait), which makes no frames of its own (...)"; `leftOut`: the load left connections out, so
// the root "would be left without a parent" and the chains "would start" there.
std::string TickFedRefusalText(const TickFedNode& found, std::span<const TickFedInput> nodes, bool leftOut = false);
// "node 'x' has no parent and will stream tick frames (a zmqSink forwards published sets all the
// same)", or "node 'x' will stream tick frames: every chain of its parents starts at ...".
std::string TickFedWarningText(const TickFedNode& found, std::span<const TickFedInput> nodes);

}  // namespace Quillon::Corvane

#include "Core/TickFedNodes.hpp"

#include <algorithm>
#include <iterator>

namespace Quillon::Corvane {

namespace {

// Roots a message names; the rest are "others". It also keeps the check linear: a node carries at
// most this many.
constexpr size_t NamedRoots = 3;

// The roots whose tick frame a node passes on: the first by position, and whether there are more.
struct TickOrigin {
  std::vector<uint32_t> roots;
  bool more = false;

  void Merge(const TickOrigin& other) {
    std::vector<uint32_t> merged;
    std::set_union(roots.begin(), roots.end(), other.roots.begin(), other.roots.end(), std::back_inserter(merged));
    more = more || other.more || merged.size() > NamedRoots;
    if (merged.size() > NamedRoots) merged.resize(NamedRoots);
    roots = std::move(merged);
  }
};

// "root 'w' (a wait)", "roots 'a' (a wait) and 'b' (a zmqFlowControl)", "..., 'c' (a wait) and others".
std::string RootsText(const TickFedNode& found, std::span<const TickFedInput> nodes) {
  const bool several = found.roots.size() > 1 || found.moreRoots;
  std::string text = several ? "roots " : "root ";
  for (size_t i = 0; i < found.roots.size(); ++i) {
    if (i > 0) text += i + 1 == found.roots.size() && !found.moreRoots ? " and " : ", ";
    const TickFedInput& root = nodes[found.roots[i]];
    text.append("'").append(root.name).append("' (a ").append(root.type).append(")");
  }
  if (found.moreRoots) text += " and others";
  return text + (several ? ", which make no frames of their own" : ", which makes no frames of its own");
}

}  // namespace

std::vector<TickFedNode> FindTickFedNodes(std::span<const TickFedInput> nodes) {
  // Per node: the roots whose tick frame it passes on, or nothing when it may pass other frames.
  std::vector<std::optional<TickOrigin>> passes(nodes.size());
  std::vector<TickFedNode> found;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    const TickFedInput& node = nodes[i];
    std::optional<TickOrigin> seen;
    if (node.parents.empty()) {
      seen = TickOrigin{{i}, false};
    } else {
      seen = TickOrigin{};
      for (const uint32_t parent : node.parents) {
        if (parent >= i || !passes[parent]) {
          seen.reset();
          break;
        }
        seen->Merge(*passes[parent]);
      }
    }
    if (!seen || !node.frames) continue;
    if (*node.frames == NodeFrames::Tick) {
      passes[i] = std::move(seen);
    } else if (*node.frames == NodeFrames::Parents || *node.frames == NodeFrames::Sets) {
      found.push_back({i, node.parents.empty(), std::move(seen->roots), seen->more});
    }
  }
  return found;
}

std::string TickFedRefusalText(const TickFedNode& found, std::span<const TickFedInput> nodes, bool leftOut) {
  const TickFedInput& node = nodes[found.node];
  std::string text = "node '" + std::string(node.name) + "' ";
  if (found.root) {
    text += leftOut ? "would be left without a parent and run as a root fed by the tick"
                    : "has no parent and would run as a root fed by the tick";
  } else {
    text += std::string("would see the tick frame alone: every chain of its parents ") +
            (leftOut ? "would start at " : "starts at ") + RootsText(found, nodes);
  }
  return text + " (a " + std::string(node.type) + " needs its parents' frames)";
}

std::string TickFedWarningText(const TickFedNode& found, std::span<const TickFedInput> nodes) {
  const TickFedInput& node = nodes[found.node];
  std::string text = "node '" + std::string(node.name) + "' ";
  text += found.root ? "has no parent and will stream tick frames"
                     : "will stream tick frames: every chain of its parents starts at " + RootsText(found, nodes);
  return text + " (a " + std::string(node.type) + " forwards published sets all the same)";
}

}  // namespace Quillon::Corvane

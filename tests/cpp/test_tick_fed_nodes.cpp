// The rule that finds the nodes of a flow that would see the tick frame alone (Core/TickFedNodes.hpp),
// on small flows given parents first: which nodes it finds, the roots it names, and that a node with
// a chain of parents that makes frames of its own, or whose frames are unknown, is not judged.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/TickFedNodes.hpp"

using namespace Quillon::Corvane;

namespace {

// The parent index the rule cannot resolve: a node that lists it among its parents is left
// unjudged, as the case "an input nobody knows" expects.
constexpr uint32_t Unknown = TickFedInput::UnknownParent;

// The parents of the nodes the tests make, kept for as long as the test program runs.
std::deque<std::vector<uint32_t>>& ParentLists() {
  // The lists live in a deque because emplace_back on a deque leaves earlier elements where they
  // are. Lists already handed to nodes therefore stay put as more nodes are made.
  static std::deque<std::vector<uint32_t>> lists;
  return lists;
}

// A node "<type>.n" of the type; `type` must live as long as the node (a literal).
TickFedInput Node(std::string_view type, std::optional<NodeFrames> frames, std::vector<uint32_t> parents = {}) {
  // Names get a deque of their own for the same reason. A node of type "wait" is named "wait.n",
  // so every wait in a flow shares one name, as the refusal texts show.
  static std::deque<std::string> names;
  const std::string& name = names.emplace_back(std::string(type) + ".n");
  // Parents are indices into the vector of nodes being built, and the rule reads that vector
  // parents first. An index not yet given counts as unknown (see the last case).
  return {name, type, frames, ParentLists().emplace_back(std::move(parents))};
}

// "<node>:<root>,<root>[+]" for each node found.
std::vector<std::string> Found(const std::vector<TickFedInput>& nodes) {
  std::vector<std::string> said;
  for (const TickFedNode& found : FindTickFedNodes(nodes)) {
    // Roots are written in the order found.roots holds them. A node found with no parent lists
    // itself as its root and gets " root", e.g. "0:0 root".
    std::string text = std::to_string(found.node) + ":";
    for (size_t i = 0; i < found.roots.size(); ++i) text += (i ? "," : "") + std::to_string(found.roots[i]);
    // moreRoots adds "+" when there are roots beyond the listed ones, as in "6:0,1,2+".
    said.push_back(text + (found.moreRoots ? "+" : "") + (found.root ? " root" : ""));
  }
  return said;
}

}  // namespace

TEST(TickFedNodes, FindsTheNodesThatNeedFramesWhereEveryChainStartsAtARootThatPassesTheTickOn) {
  const auto own = NodeFrames::Own, tick = NodeFrames::Tick, parents = NodeFrames::Parents, sets = NodeFrames::Sets;
  struct Case {
    const char* what;
    std::vector<TickFedInput> nodes;
    std::vector<std::string> found;
  };
  // Sources (Own) end the search: any chain that passes one, or passes a node of unknown frames,
  // leaves the nodes after it unjudged. Tick forwarders pass the tick on to the node below. In
  // "behind a node that needs frames" only rd is reported; the fileSink after it is not.
  const std::vector<Case> cases = {
      {"a sink behind a wait", {Node("wait", tick), Node("fileSink", parents, {0})}, {"1:0"}},
      {"a sink without a parent", {Node("fileSink", parents)}, {"0:0 root"}},
      {"a forwarder root alone", {Node("passthrough", tick)}, {}},
      {"through forwarders", {Node("wait", tick), Node("passthrough", tick, {0}), Node("rd", parents, {1})}, {"2:0"}},
      {"a zmqSink is found too (the caller warns)", {Node("wait", tick), Node("zmqSink", sets, {0})}, {"1:0"}},
      {"behind a source", {Node("generator", own), Node("wait", tick, {0}), Node("fileSink", parents, {1})}, {}},
      {"one chain from a source", {Node("generator", own), Node("wait", tick), Node("fileSink", parents, {0, 1})}, {}},
      {"behind a node of unknown frames",
       {Node("wait", tick), Node("py", std::nullopt, {0}), Node("fileSink", parents, {1})},
       {}},
      {"an input nobody knows", {Node("wait", tick), Node("fileSink", parents, {0, Unknown})}, {}},
      {"behind a node that needs frames, which is found itself",
       {Node("wait", tick), Node("rd", parents, {0}), Node("fileSink", parents, {1})},
       {"1:0"}},
      {"two roots", {Node("wait", tick), Node("zmqFlowControl", tick), Node("fileSink", parents, {1, 0})}, {"2:0,1"}},
      {"a parent given after its child is not known", {Node("fileSink", parents, {1}), Node("wait", tick)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.nodes), c.found) << c.what;
}

TEST(TickFedNodes, NamesTheFirstRootsAndCountsTheOthersOnly) {
  std::vector<TickFedInput> nodes;
  std::vector<uint32_t> waits;
  // Six waits at indices 0 to 5, handed to the sink in reverse order, 5 down to 0.
  for (uint32_t i = 0; i < 6; ++i) {
    nodes.push_back(Node("wait", NodeFrames::Tick));
    waits.push_back(5 - i);
  }
  nodes.push_back(Node("fileSink", NodeFrames::Parents, waits));
  // Roots are named in ascending order whatever the order of the parents, three at most; the other
  // three only set moreRoots.
  EXPECT_EQ(Found(nodes), (std::vector<std::string>{"6:0,1,2+"}));
  const auto found = FindTickFedNodes(nodes);
  EXPECT_EQ(TickFedRefusalText(found[0], nodes),
            "node 'fileSink.n' would see the tick frame alone: every chain of its parents starts at roots 'wait.n' (a "
            "wait), 'wait.n' (a wait), 'wait.n' (a wait) and others, which make no frames of their own (a fileSink "
            "needs its parents' frames)");
}

TEST(TickFedNodes, SaysWhatItFoundForARootABehindARootAndAfterConnectionsLeftOut) {
  const std::vector<TickFedInput> nodes = {Node("wait", NodeFrames::Tick), Node("fileSink", NodeFrames::Parents, {0}),
                                           Node("zmqSink", NodeFrames::Sets), Node("tracker", NodeFrames::Parents)};
  // Three nodes are found: the sink behind the wait, and the two nodes with no parent. The wait
  // itself is a forwarder root and is not found.
  const auto found = FindTickFedNodes(nodes);
  ASSERT_EQ(found.size(), 3u);
  // With the third argument true, the text is worded for a flow with connections left out: "would
  // start", "would be left without a parent".
  EXPECT_EQ(TickFedRefusalText(found[0], nodes, true),
            "node 'fileSink.n' would see the tick frame alone: every chain of its parents would start at root "
            "'wait.n' (a wait), which makes no frames of its own (a fileSink needs its parents' frames)");
  // A Sets node (zmqSink) gets a warning text, not a refusal.
  EXPECT_EQ(TickFedWarningText(found[1], nodes),
            "node 'zmqSink.n' has no parent and will stream tick frames (a zmqSink forwards published sets all the "
            "same)");
  EXPECT_EQ(TickFedRefusalText(found[2], nodes),
            "node 'tracker.n' has no parent and would run as a root fed by the tick (a tracker needs its parents' "
            "frames)");
  EXPECT_EQ(TickFedRefusalText(found[2], nodes, true),
            "node 'tracker.n' would be left without a parent and run as a root fed by the tick (a tracker needs its "
            "parents' frames)");
}

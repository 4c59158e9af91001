// Runner overhead: nanoseconds per node per tick for chains of trivial nodes, and heap allocations
// per tick once warmed up (expected: none). Not a test; run it from a release build. The chains of
// plug-in nodes are flagged as a plug-in's factory flags its nodes (Core/PluginNodeCalls.hpp): their
// ns/node less the plain chain's is the cost of keeping the floating-point modes per plug-in call.
// per tick once warmed up (expected: none). Not a test; run it from a release build. The size of a
// frame record comes first: the run loop steps through the records at every node, and a size that
// is no power of two costs a multiply there (the floor, "base ns/node", pays it too).
//
//   taskset -c 2 build/bench/bench_runner [ticks-scale] [row]
//
// `row` (0, 1, ...: the table's rows in order) runs that row alone, for counting what one row
// executes: valgrind --tool=callgrind --toggle-collect='*MeasureRunner*' (or '*MeasureDriver*' for
// the run-loop rows) counts its ticks, the 1000 of the warm-up included.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../tests/kit/AllocationCounter.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "bench/BenchSupport.hpp"

using namespace Quillon::Corvane;

// Every global operator new of this program is counted.
namespace {
std::atomic<uint64_t>& g_allocations = Quillon::Corvane::TestKit::allocationCount;
}

namespace {

using Clock = std::chrono::steady_clock;

// Continue, Continue, Continue, EndOfSubgraphData, ...: a subgraph range repeating four times.
class RepeatFour : public FlowNode {
 public:
  explicit RepeatFour(uint32_t id) : FlowNode(id) {}
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return (++calls_ & 3) == 0 ? ProcessResult::EndOfSubgraphData : ProcessResult::Continue;
  }

 private:
  uint32_t calls_ = 0;
};

// Break on every pass: the nodes behind it do not run.
class Breaks : public FlowNode {
 public:
  explicit Breaks(uint32_t id) : FlowNode(id) {}
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::Break;
  }
};

// How the nodes behind the root get past it.
enum class Gate {
  Runs,          // the root continues: every node runs
  Closed,        // the root breaks: no node behind it runs
  ClosedInPlace  // the same, every node behind it in place on the root's record
};

// A chain: node 0 is a root reading the tick frame, node i reads node i-1's slot.
struct Chain {
  Chain(size_t length, size_t subgraphLength, bool pluginNodes = false, Gate gate = Gate::Runs) : records(length + 1) {
    inputs.resize(length);
    for (size_t i = 0; i < length; ++i) {
      const bool inPlace = gate == Gate::ClosedInPlace && i > 0;
      inputs[i] = {static_cast<uint32_t>(inPlace ? 1 : i)};
      std::shared_ptr<FlowNode> node;
      if (subgraphLength > 0 && i == 1)
        node = std::make_shared<RepeatFour>(static_cast<uint32_t>(i + 1));
      else if (gate != Gate::Runs && i == 0)
        node = std::make_shared<Breaks>(static_cast<uint32_t>(i + 1));
      else
        node = std::make_shared<FlowNode>(static_cast<uint32_t>(i + 1));
      node->inputs = inputs[i];
      node->dataSlot = static_cast<uint32_t>(inPlace ? 1 : i + 1);
      node->flags = (i == 0 ? NodeFlags::Root : 0) | (pluginNodes ? NodeFlags::PluginNode : 0);
      nodes.push_back(std::move(node));
    }
    if (subgraphLength == 0) {
      ranges.push_back({0, length, false});
    } else {
      ranges.push_back({0, 1, false});
      ranges.push_back({1, 1 + subgraphLength, true});
      if (1 + subgraphLength < length) ranges.push_back({1 + subgraphLength, length, false});
    }
    runner.Attach({records, nodes, ranges, nullptr});
    runner.ResetTickFrame();
  }
  std::vector<FrameRecord> records;
  std::vector<std::vector<uint32_t>> inputs;
  std::vector<std::shared_ptr<FlowNode>> nodes;
  std::vector<RuntimeRange> ranges;
  FlowRunner runner;
};

struct Figures {
  double nsPerTick = 0;
  double allocationsPerTick = 0;
};

template <class TickFn>
Figures Measure(uint64_t ticks, TickFn&& tick) {
  for (uint64_t i = 0; i < 1000; ++i) tick();  // warm-up: first-use allocations happen here
  const uint64_t allocationsBefore = g_allocations;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < ticks; ++i) tick();
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return {elapsed / static_cast<double>(ticks),
          static_cast<double>(g_allocations - allocationsBefore) / static_cast<double>(ticks)};
}

// The floor: a virtual Process per node and the result stored in its record, nothing else.
Figures MeasureBaseline(Chain& chain, uint64_t ticks) {
  std::span<FrameRecord> records = chain.records;
  return Measure(ticks, [&] {
    for (const auto& node : chain.nodes)
      records[node->dataSlot].lastResult = static_cast<uint32_t>(node->Process(records, node->inputs, node->dataSlot));
  });
}

Figures MeasureRunner(Chain& chain, uint64_t ticks) {
  return Measure(ticks, [&] {
    chain.records[0].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
    chain.runner.Process({}, {}, 0);
  });
}

// The whole run loop: clock read, tick-frame stamping, stop check and the tick.
Figures MeasureDriver(Chain& chain, uint64_t ticks) {
  uint64_t remaining = 0;
  const StopCheck stop = [&remaining] { return remaining-- == 0; };
  RunState state;
  chain.runner.BuildUp();
  remaining = 1000;
  ProcessLoop(chain.runner, state, stop);  // warm-up
  // The warm-up ended on its stop check, which latched a stop in the runner: the timed loop would
  // otherwise run no tick at all.
  chain.runner.ClearStopRequest();
  const uint64_t allocationsBefore = g_allocations;
  state = RunState{};
  remaining = ticks;
  const auto start = Clock::now();
  ProcessLoop(chain.runner, state, stop);
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  chain.runner.TearDown();
  if (state.ticks != ticks) {
    std::fprintf(stderr, "the run loop ran %llu of %llu ticks\n", static_cast<unsigned long long>(state.ticks),
                 static_cast<unsigned long long>(ticks));
    std::exit(1);
  }
  return {elapsed / static_cast<double>(state.ticks),
          static_cast<double>(g_allocations - allocationsBefore) / static_cast<double>(state.ticks)};
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const long onlyRow = argc > 2 ? std::atol(argv[2]) : -1;
  Bench::PrintBase();
  std::printf("FrameRecord: %zu bytes\n", sizeof(FrameRecord));
  std::printf("%-28s %8s %10s %12s %12s %12s %10s\n", "flow", "nodes", "ticks", "ns/tick", "ns/node", "base ns/node",
              "allocs/tick");
  bool allocated = false;
  struct Row {
    const char* name;
    size_t length;
    size_t subgraph;
    uint64_t ticks;
    bool driver;
    bool pluginNodes = false;
    Gate gate = Gate::Runs;
  };
  const Row rows[] = {
      {"chain", 1, 0, 2000000, false},
      {"chain", 10, 0, 1000000, false},
      {"chain", 100, 0, 100000, false},
      {"chain, 4-node subgraph x4", 10, 4, 500000, false},
      {"chain of plug-in nodes", 10, 0, 1000000, false, true},
      {"chain of plug-in nodes", 100, 0, 100000, false, true},
      {"run loop (driver)", 1, 0, 1000000, true},
      {"run loop (driver)", 10, 0, 1000000, true},
      {"run loop (driver)", 100, 0, 100000, true},
      // Nodes that do not run: the run loop's way past each (ns/node per node passed).
      {"chain behind a Break", 10, 0, 1000000, false, false, Gate::Closed},
      {"chain in place behind a Break", 10, 0, 1000000, false, false, Gate::ClosedInPlace},
  };
  for (const Row& row : rows) {
    if (onlyRow >= 0 && &row - rows != onlyRow) continue;
    const auto ticks = static_cast<uint64_t>(static_cast<double>(row.ticks) * scale) + 1;
    Chain chain(row.length, row.subgraph, row.pluginNodes, row.gate);
    const Figures base = MeasureBaseline(chain, ticks);
    const Figures run = row.driver ? MeasureDriver(chain, ticks) : MeasureRunner(chain, ticks);
    // Node runs per tick: a subgraph of n nodes repeating four times runs 4n of them.
    const size_t nodeRuns = row.length + (row.subgraph ? 3 * row.subgraph : 0);
    std::printf("%-28s %8zu %10llu %12.1f %12.2f %12.2f %10.3f\n", row.name, row.length,
                static_cast<unsigned long long>(ticks), run.nsPerTick, run.nsPerTick / static_cast<double>(nodeRuns),
                base.nsPerTick / static_cast<double>(row.length), run.allocationsPerTick);
    allocated = allocated || run.allocationsPerTick > 0;
  }
  std::printf("%s\n",
              allocated ? "FAIL: heap allocations in steady state" : "no heap allocation per tick in steady state");
  return allocated ? 1 : 0;
}

#pragma once
// Flow services for a node under test that keep every set it publishes, with its sender.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane::TestKit {

struct CapturingEvents : FlowEvents {
  void Publish(FlowNode* sender, std::span<const uint8_t> set) override {
    senders.push_back(sender);
    sets.emplace_back(set.begin(), set.end());
  }
  std::vector<FlowNode*> senders;
  std::vector<std::vector<uint8_t>> sets;
};

// No clock: a node that asks for one aborts the test.
struct CapturingServices : FlowServices {
  FlowEvents& GetEvents() override { return events; }
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  CapturingEvents events;
};

}  // namespace Quillon::Corvane::TestKit

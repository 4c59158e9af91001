#pragma once
// Node model and the runner's service interfaces. The virtual slot order of every interface here
// is what plug-ins are built against: never reorder, insert or remove a virtual function without
// need. The interface mark follows every such change by itself (it hashes the declarations of this
// header, derived at build time: Core/PluginNotes.hpp), so the loader refuses the plug-ins built
// against the old interface instead of calling them through the wrong slots.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace Quillon::Corvane {

class FrameRecord;

class Interface {
 public:
  virtual ~Interface() = default;
};

enum class ProcessResult : uint32_t {
  Continue = 0,
  Break = 1,
  EndOfData = 2,
  EndOfSubgraphData = 3,
  SubgraphBreak = 4,
};

// Only AnyParent is tested for; every other value acts as AllParents.
enum ProcessPolicy : int32_t {
  AllParents = 0,
  AnyParent = 1,
};

namespace NodeFlags {
constexpr uint32_t Root = 0x01;
constexpr uint32_t Subscribe = 0x02;
constexpr uint32_t InPlace = 0x04;
constexpr uint32_t TapOutput = 0x08;
constexpr uint32_t SubgraphFirst = 0x10;
constexpr uint32_t SubgraphLast = 0x20;
constexpr uint32_t FileMask = 0x3F;  // the bits a linear flow file carries
}  // namespace NodeFlags

// Binary-compatible with the linear flow file's SectionRef struct (8 bytes).
struct SectionRef {
  uint32_t semantic = 0;  // 0 when the section is bound to no semantic
  uint32_t section = 0;   // Fnv1a32 of the section name
};
static_assert(sizeof(SectionRef) == 8);

struct FlowContext {
  std::string rootdir;
  std::string flowName;
};

class FlowNode;

class FlowEvents : public Interface {
 public:
  // Hands one size-prefixed ParameterSet to every subscribing node but the sender.
  virtual void Publish(FlowNode* sender, std::span<const uint8_t> parameterSet) = 0;
};

class FlowClock : public Interface {
 public:
  virtual uint64_t Now() = 0;  // milliseconds since 1970-01-01 UTC
  virtual uint32_t SequenceNumber() = 0;
  virtual void AddSyncPoint(uint64_t timeMs) = 0;
};

class IFlowSharedMemory : public Interface {
 public:
  virtual void Reserve(uint32_t id, uint64_t size, uint16_t alignment) = 0;
  virtual std::span<uint8_t> Acquire(uint32_t id, uint64_t size, uint16_t alignment) = 0;
  virtual bool Release(uint32_t id) = 0;
};

class FlowServices : public Interface {
 public:
  virtual FlowEvents& GetEvents() = 0;
  virtual FlowClock& GetClock() = 0;
  virtual IFlowSharedMemory* GetSharedMemory() = 0;
  // True when no tap is set; otherwise the tap's answer. False ends the node's data.
  virtual bool TapFrame(uint32_t nodeId, std::span<const uint8_t> frame) = 0;
  // True once the run has been asked to stop (Ctrl-C); the answer then stays true. A node whose
  // wait may last (a pipe without reader, a device) asks between bounded waits, so an interrupt
  // ends the wait. Flow thread only: it may run the interpreter's signal handlers.
  virtual bool CheckStop() { return false; }
};

// (node id, finished size-prefixed SignalFrame) -> keep going?
using OutputTap = std::function<bool(uint32_t, std::span<const uint8_t>)>;

class FlowNode : public Interface {
 public:
  explicit FlowNode(uint32_t nodeId) : id(nodeId) {}
  ~FlowNode() override = default;

  virtual void BuildUp() {}
  // `parameterSet` holds one size-prefixed ParameterSet, valid only during the call.
  virtual void SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> /*parameterSet*/,
                             std::span<const SectionRef> /*sections*/) {}
  // Unused hooks; they keep the slot order plug-ins are built against.
  virtual std::span<const uint8_t> GetExtraData() { return {}; }
  virtual void ExtraHook() {}
  virtual ProcessResult Process(std::span<FrameRecord> /*records*/, std::span<const uint32_t> /*inputs*/,
                                uint32_t /*dataSlot*/) {
    return ProcessResult::Continue;
  }
  virtual bool Interrupt() { return false; }
  virtual void TearDown() {}

  FlowServices* services = nullptr;
  int32_t processPolicy = ProcessPolicy::AllParents;
  uint32_t flags = 0;
  std::span<const uint32_t> inputs;  // parents' data slots; a root has the single input 0
  uint32_t dataSlot = 0;
  std::span<const SectionRef> sections;
  std::span<const uint32_t> subscriptions;  // empty: every published set
  uint32_t id = 0;
};

}  // namespace Quillon::Corvane

// Every source that includes the node interface records how it lays it out, for the plug-in loader.
#include "Core/PluginNotes.hpp"
CORVANE_PLUGIN_NOTE(
    Node, ::Quillon::Corvane::PluginNotes::NodeFacts<::Quillon::Corvane::FlowNode, ::Quillon::Corvane::FlowContext,
                                                     ::Quillon::Corvane::SectionRef, ::Quillon::Corvane::OutputTap>())

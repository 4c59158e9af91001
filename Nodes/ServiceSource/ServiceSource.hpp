#pragma once
// "serviceSource", "serviceSourceSim", "serviceSourceUSB": the source that runs a flow stored on a
// radar target and feeds the frames the target produces into this flow. At BuildUp it connects,
// loads the target's flow (the embedded flow) and sends it the parameter sets meant for it; its
// first Process opens the run stream, and every message of that stream becomes the node's frame,
// one per tick, until the target ends the stream.
//
//   node type           connection              wait per reply  IRQPin
//   "serviceSource"     CorvaneBAConnection     1,000 ms        required
//   "serviceSourceSim"  CorvaneSimConnection    3,600,000 ms    -
//   "serviceSourceUSB"  USBConnection           1,000 ms        -
// A frame may take five times the wait. Waits end early when the run is asked to stop.
//
// Parameters, from every set the node is given (global and its own), by its section references:
//   section semantic "Connection"  the connection settings (Service/Connection/Settings/
//                                  ConnectionParameters.hpp: SimPort, IRQPin, CommunicationInterface,
//                                  BA22FirmwarePath, ...) and
//     EmbeddedFlow       String  none   the name of the flow on the target (its FNV-1a-32 is sent)
//   without any "Connection" reference, every referenced section is read as one (with a Warning)
//   any referenced section:
//     ReproJsonFilePath  String  none   a REPRO register program, compiled and sent after the set
//                                       it came from
//     InjectLocalTime    Bool    false  stamp each frame with this host's wall clock [ms]
//   section semantic "Target"      a set holding a section these references name is sent to the
//                                  target whole, in the order the sets came
// A section whose "deviceID" (Int32) equals the chip's sample id (when below 2^31) is sent too,
// renamed "RadarSource", in one extra set.
//
// Each data message of the run stream is one SignalFrame flatbuffer without a size prefix, as its
// writer finished it (aligned from its own first byte), or laid out for the prefix the host puts in
// front; the node stores it size-prefixed with its fields aligned (ser::AssignUnprefixedFrame).
// What the target sends is untrusted: each frame must verify as a SignalFrame, or Process fails
// with "<type> node <id>: ServiceSource: frame from the target does not verify (N bytes)". A run
// stream that ends with any status but OK (CANCELLED when the connection ended under it) fails
// with "<type> node <id>: ServiceSource run error: <status>", after the frames received before.
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"
#include "Service/Connection/CorvaneConnection.hpp"
#include "Service/Connection/QLRPCClientSTL.hpp"
#include "Service/Connection/Settings/ConnectionParameters.hpp"

namespace Quillon::Corvane {

namespace ServiceSourceMethod {
inline constexpr uint32_t kLoadFlow = 0x48E24E84;
inline constexpr uint32_t kSetParameters = 0x13D484DE;
inline constexpr uint32_t kRun = 0x2F6775DF;
}  // namespace ServiceSourceMethod

// What the node types differ in.
struct ServiceSourceKind {
  const char* typeName = "serviceSource";
  uint32_t waitMs = 1000;
  bool needsIrqPin = false;
  // Errors of the standard runtime-error family while connecting become
  // "Error initialising connection to target: <text>"; otherwise they pass unchanged.
  bool wrapsConnectionErrors = true;
};

class ServiceSourceBase : public FlowNode {
 public:
  ~ServiceSourceBase() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // The sections of `receivedSet` (size-prefixed) whose first "deviceID" parameter holds the Int32
  // value `sampleId` first: renamed "RadarSource" and appended to `targetSets` as one set with the
  // received set's semantic. False (nothing appended) when there is none.
  static bool ExtractSampleSections(std::span<const uint8_t> receivedSet, uint32_t sampleId,
                                    std::vector<std::vector<uint8_t>>& targetSets);

  // --- for tests ---
  const std::vector<std::vector<uint8_t>>& TargetSets() const { return targetSets_; }
  size_t KeptSetCount() const { return receivedSets_.size(); }
  uint32_t WaitMs() const { return waitMs_; }

 protected:
  ServiceSourceBase(uint32_t nodeId, ServiceSourceKind kind, uint32_t waitMs);
  virtual std::shared_ptr<CorvaneConnection> MakeConnection(const ConnectionParameters& settings) = 0;

 private:
  // Copies the set into the received sets when the sample-id search could pick it: it holds a
  // "deviceID" value that no set kept before holds.
  void KeepForSampleIdSearch(std::span<const uint8_t> parameterSet);
  void Connect();
  void SearchSampleSections();
  void LoadFlow();
  void SendTargetSets();
  // The final status of a call of build-up: its reply (optional, checked as `check`) and status,
  // each within the node's wait.
  QLRPCStatus AwaitCall(QLRPCCall& call, QLRPC::RootTableCheck check);
  // The next message of `call` within `waitMs`, waited for in steps between which the run is asked
  // whether to stop; none at the time-out, at the call's end, or at a stop.
  std::unique_ptr<QLRPCMessage> WaitForMessage(QLRPCCall& call, uint64_t waitMs);
  // After a reply: the call's final status, waited for up to `waitMs` more (data that comes
  // meanwhile is checked as `check` and kept as the last message).
  QLRPCStatus FinalStatus(QLRPCCall& call, uint32_t waitMs, QLRPC::RootTableCheck check);
  // Keeps `message` as the call's last message and checks its body; one that fails is told by
  // invalidReplies_: "Read: Invalid data." with the node, the target and the reason for the first,
  // then a count a second at most, the rest at the end of BuildUp.
  void KeepReply(QLRPCCall& call, std::unique_ptr<QLRPCMessage> message, QLRPC::RootTableCheck check);
  bool StopRequested();

  const ServiceSourceKind kind_;

  // The node's state, destroyed in reverse: the run stream first (it cancels itself while still
  // active), then the settings, the client (which clears the connection's callbacks), the
  // connection (its threads stop with the last reference), the lists and the flow name.
  uint32_t waitMs_ = 1000;
  bool runStreamStarted_ = false;
  uint32_t embeddedFlowRef_ = 0;
  std::string embeddedFlowName_;
  std::vector<std::vector<uint8_t>> targetSets_;
  std::vector<std::vector<uint8_t>> receivedSets_;  // for the sample-id search: KeepForSampleIdSearch
  std::set<int32_t> keptDeviceIds_;                 // the "deviceID" values the received sets hold
  std::shared_ptr<CorvaneConnection> connection_;
  std::unique_ptr<QLRPCClientSTL> client_;
  ConnectionParameters settings_;
  std::unique_ptr<QLRPCCall> runStream_;
  bool injectLocalTime_ = false;

  std::unique_ptr<QLRPCCall> loadCall_;
  bool stopRequested_ = false;          // the last wait ended because the run is to stop
  std::vector<uint64_t> alignedFrame_;  // the frame being verified, 8-aligned (reused)
  std::unique_ptr<DropReport> invalidReplies_;
};

// The node over `Connection`, made by ServiceSourceTraits<Connection>::Make; its `Stream` is the
// call state it waits on. `waitMs` replaces the kind's wait (tests).
template <class Connection>
struct ServiceSourceTraits;

template <class Connection, class Stream = QLRPCStreamSTL>
class ServiceSource final : public ServiceSourceBase {
  static_assert(std::is_same_v<Stream, QLRPCStreamSTL>, "the node waits on the QLRPC client's call states");

 public:
  explicit ServiceSource(uint32_t nodeId) : ServiceSource(nodeId, ServiceSourceTraits<Connection>::Kind().waitMs) {}
  ServiceSource(uint32_t nodeId, uint32_t waitMs)
      : ServiceSourceBase(nodeId, ServiceSourceTraits<Connection>::Kind(), waitMs) {}

 protected:
  std::shared_ptr<CorvaneConnection> MakeConnection(const ConnectionParameters& settings) override {
    return ServiceSourceTraits<Connection>::Make(settings);
  }
};

}  // namespace Quillon::Corvane

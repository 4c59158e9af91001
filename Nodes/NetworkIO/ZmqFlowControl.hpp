#pragma once
// "zmqFlowControl": gates the frames of a flow by a state other programs set over ZeroMQ, and can
// in turn command another such node (usually in another process).
// Passes its input on: zmqFlowControl (it gates the flow by remote commands; as a root it passes the
// tick frame on).
// Reads its first listed section only: zmqFlowControl.
//
// Parameters (section of the node's first section reference; a key that is absent or not a
// non-empty String array keeps its value; sets without section references are ignored):
//   key                        type    default  meaning
//   FlowControl                String  "Run"    the state: "Run", "Break", "Block" or "Stop"
//   ControlEP                  String  (none)   a PULL socket binds here; commands arrive there
//   RemoteControlEP            String  unset    a PUSH socket connects here (another node's ControlEP)
//   RemoteBuildUpFlowControl   String  unset    state name sent there once, at the first Process
//   RemoteTearDownFlowControl  String  unset    state name sent there at TearDown, unless the own
//                                               state is then Stop
//
// Process looks for one command without waiting, then acts on the state: Run passes the first
// parent's frame on (in place: touches nothing) and returns Continue, Break returns Break, Stop
// EndOfData, and Block waits for the next command in steps of 250 ms. Interrupt (another thread),
// a signal or a stop of the run end that wait with Break; the state stays Block. A text that is
// none of the four names sets the state "Invalid", which raises FlowProcessError "Invalid flow
// control state", followed by the node, the text and where it came from (the key, or the command on
// ControlEP) and the names the node takes, on every Process until a valid command arrives: one
// unknown command ends the run. ControlEP takes commands from any peer that reaches it: bind it
// where only trusted peers can (ipc:// in a folder of the user's, or tcp://127.0.0.1).
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <zmq.hpp>

#include "Core/Corvane.hpp"
#include "Nodes/NetworkIO/ZmqSockets.hpp"

namespace Quillon::Corvane {

enum class FlowControlState : uint32_t { Run = 0, Break = 1, Block = 2, Stop = 3, Invalid = 4 };

// Exact, case-sensitive: "Run", "Break", "Block", "Stop"; any other text is Invalid.
FlowControlState ParseFlowControlState(std::string_view text);
// The name of 0..3, "Invalid" for 4, the empty text for any other value.
std::string FlowControlStateName(FlowControlState state);

class ZMQFlowControl : public FlowNode {
 public:
  static constexpr int64_t BlockWakeMs = 250;

  explicit ZMQFlowControl(uint32_t nodeId);
  ~ZMQFlowControl() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  bool Interrupt() override;
  void TearDown() override;

  FlowControlState State() const { return state_; }
  const std::string& BoundControlEndpoint() const { return boundControlEndpoint_; }

  // False when a stop of the run ended the retries.
  bool SendRemoteBuildUp();
  void PollCommand();
  // False when the wait ended without a command (Interrupt, a signal, a stop of the run) or with
  // one that leaves the state Block while the run is asked to stop.
  bool WaitForCommand();

 private:
  bool HasRemoteEndpoint() const;
  // Sets the state of `text`, and remembers an unknown one with where it came from.
  void SetState(std::string_view text, std::string_view from);
  void TakeCommand(const zmq::message_t& message);

  zmq::context_t context_;
  std::string controlEndpoint_;
  FlowControlState state_ = FlowControlState::Run;
  ZmqPoller poller_{0};
  std::optional<std::string> remoteEndpoint_;
  zmq::socket_t remoteSocket_;
  bool remoteConnected_ = false;
  std::optional<FlowControlState> remoteBuildUp_;
  std::optional<bool> buildUpSent_;
  std::optional<FlowControlState> remoteTearDown_;
  std::string boundControlEndpoint_;
  std::string invalidBy_;  // what set the state Invalid: the key or the command, its text shown
  ZmqWakeUp wakeUp_;
  std::atomic<bool> builtUp_{false};
};

}  // namespace Quillon::Corvane

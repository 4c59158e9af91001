#include "Nodes/NetworkIO/ZmqFlowControl.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/NetworkIO/ZmqEndpoints.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

namespace {

constexpr std::chrono::milliseconds RemoteSendRetry{250};
constexpr std::chrono::milliseconds RemoteDrain{1000};

bool Blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A received text as a log line may show it: quoted, other bytes than printable ASCII as \xHH, at
// most 64 bytes of it.
std::string Shown(std::string_view text) {
  constexpr size_t Limit = 64;
  std::string shown = "\"";
  for (const char c : text.substr(0, Limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      shown += c;
    } else {
      constexpr char Hex[] = "0123456789abcdef";
      shown += {'\\', 'x', Hex[byte >> 4], Hex[byte & 15]};
    }
  }
  shown += "\"";
  if (text.size() > Limit)
    shown += " (" + std::to_string(text.size()) + " bytes, the first " + std::to_string(Limit) + ")";
  return shown;
}

}  // namespace

FlowControlState ParseFlowControlState(std::string_view text) {
  if (text == "Run") return FlowControlState::Run;
  if (text == "Break") return FlowControlState::Break;
  if (text == "Block") return FlowControlState::Block;
  if (text == "Stop") return FlowControlState::Stop;
  return FlowControlState::Invalid;
}

std::string FlowControlStateName(FlowControlState state) {
  switch (state) {
    case FlowControlState::Run:
      return "Run";
    case FlowControlState::Break:
      return "Break";
    case FlowControlState::Block:
      return "Block";
    case FlowControlState::Stop:
      return "Stop";
    case FlowControlState::Invalid:
      return "Invalid";
  }
  return {};
}

ZMQFlowControl::ZMQFlowControl(uint32_t nodeId) : FlowNode(nodeId), remoteSocket_(context_, zmq::socket_type::push) {}

ZMQFlowControl::~ZMQFlowControl() {
  remoteSocket_.close();
  poller_.RemoveAll();
  TerminateZmqContext(context_);
}

void ZMQFlowControl::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
  // A published set means nothing to this node.
  if (sections.empty() || parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const auto* section = ser::FindSection(set, sections.front().section);
  if (section == nullptr) return;
  auto text = [section](const char* key) { return ser::GetStringAt(ser::FindParameterValue(section, key), 0); };
  auto endpoint = [&](const char* key, EndpointUse use) {
    auto value = text(key);
    if (value && !Blank(*value)) CheckEndpoint("zmqFlowControl", id, key, *value, use);
    return value;
  };
  const auto control = endpoint("ControlEP", EndpointUse::Bind);
  const auto remote = endpoint("RemoteControlEP", EndpointUse::Connect);
  if (auto v = text("FlowControl")) SetState(*v, "FlowControl = ");
  if (control) controlEndpoint_ = *control;
  if (remote) remoteEndpoint_ = *remote;
  if (auto v = text("RemoteBuildUpFlowControl")) remoteBuildUp_ = ParseFlowControlState(*v);
  if (auto v = text("RemoteTearDownFlowControl")) remoteTearDown_ = ParseFlowControlState(*v);
}

bool ZMQFlowControl::HasRemoteEndpoint() const { return remoteEndpoint_ && !Blank(*remoteEndpoint_); }

void ZMQFlowControl::BuildUp() {
  if (Blank(controlEndpoint_)) ThrowFlowConfigurationError("ControlEP must be configured");
  OpenEndpoint("zmqFlowControl", id, "ControlEP", controlEndpoint_, EndpointUse::Bind, [&] {
    AddPollerEndpoint(poller_, context_, ZmqEndpoint{controlEndpoint_, ZMQ_PULL, 0, false, false});
  });
  boundControlEndpoint_ = poller_.sockets.at(controlEndpoint_).get(zmq::sockopt::last_endpoint);
  TellBoundEndpoint("zmqFlowControl", id, "ControlEP", controlEndpoint_, boundControlEndpoint_);
  const bool anyCommand = remoteBuildUp_.has_value() || remoteTearDown_.has_value();
  if (!HasRemoteEndpoint()) {
    if (anyCommand)
      ThrowFlowConfigurationError(
          "Valid remote control endpoint must be configured inorder to send remote control commands.");
  } else if (anyCommand) {
    remoteSocket_.set(zmq::sockopt::linger, 0);
    AllowIpv6(remoteSocket_, *remoteEndpoint_);
    // A bounded send, so that a remote end that takes nothing cannot hold the flow beyond a stop.
    remoteSocket_.set(zmq::sockopt::sndtimeo, static_cast<int>(RemoteSendRetry.count()));
    OpenEndpoint("zmqFlowControl", id, "RemoteControlEP", *remoteEndpoint_, EndpointUse::Connect,
                 [&] { remoteSocket_.connect(*remoteEndpoint_); });
    remoteConnected_ = true;
  } else {
    ThrowFlowConfigurationError(
        "Either or both of remote Control commands must be configured to send to the RemoteControlEP: " +
        *remoteEndpoint_);
  }
  wakeUp_.Consume();  // an Interrupt of an earlier run is spent
  builtUp_ = true;
}

bool ZMQFlowControl::SendRemoteBuildUp() {
  if (!remoteBuildUp_ || buildUpSent_.value_or(false)) return true;
  const std::string name = FlowControlStateName(*remoteBuildUp_);
  for (;;) {
    zmq::send_result_t sent;
    try {
      sent = remoteSocket_.send(zmq::const_buffer(name.data(), name.size()), zmq::send_flags::none);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
      if (services != nullptr && services->CheckStop()) return false;
      continue;
    }
    if (sent) break;
    CVLOG(LogLevel::Error) << "Failed sending remote buildup command: " << name << ". Retrying... ";
    if (services != nullptr && services->CheckStop()) return false;
  }
  CVLOG(LogLevel::Debug) << "Sent remote buildup command: " << name;
  buildUpSent_ = true;
  return true;
}

void ZMQFlowControl::SetState(std::string_view text, std::string_view from) {
  state_ = ParseFlowControlState(text);
  if (state_ == FlowControlState::Invalid) invalidBy_ = std::string(from) + Shown(text);
}

void ZMQFlowControl::TakeCommand(const zmq::message_t& message) {
  const std::string text(static_cast<const char*>(message.data()), message.size());
  CVLOG(LogLevel::Debug) << "Received command: " << text;
  SetState(text, "the command on ControlEP " + boundControlEndpoint_ + ": ");
}

void ZMQFlowControl::PollCommand() {
  for (const auto& [endpoint, message] : poller_.Wait()) {
    if (endpoint == controlEndpoint_) TakeCommand(message);
  }
}

bool ZMQFlowControl::WaitForCommand() {
  for (;;) {
    const auto received = poller_.Wait(BlockWakeMs, &wakeUp_);
    switch (poller_.LastWaitEnd()) {
      case ZmqPoller::WaitEnd::Woken:
      case ZmqPoller::WaitEnd::Signal:
        return false;
      case ZmqPoller::WaitEnd::TimedOut:
        if (services != nullptr && services->CheckStop()) return false;
        continue;
      case ZmqPoller::WaitEnd::Ready:
        break;
    }
    bool taken = false;
    for (const auto& [endpoint, message] : received) {
      if (endpoint != controlEndpoint_) continue;
      TakeCommand(message);
      taken = true;
    }
    // A stream of commands that keep the state Block never lets the wait time out: the stop check
    // is asked after each one too.
    if (state_ == FlowControlState::Block && services != nullptr && services->CheckStop()) return false;
    if (taken) return true;
  }
}

bool ZMQFlowControl::Interrupt() {
  if (!builtUp_) return false;
  wakeUp_.Raise();
  return true;
}

ProcessResult ZMQFlowControl::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  if (!SendRemoteBuildUp()) return ProcessResult::Break;
  PollCommand();
  for (;;) {
    switch (state_) {
      case FlowControlState::Run:
        break;
      case FlowControlState::Break:
        return ProcessResult::Break;
      case FlowControlState::Block:
        // The state stays Block when the wait ends without a command.
        if (!WaitForCommand()) return ProcessResult::Break;
        continue;
      case FlowControlState::Stop:
        return ProcessResult::EndOfData;
      default:
        ThrowFlowProcessError("Invalid flow control state: " + NodeErrorPrefix("zmqFlowControl", id) + invalidBy_ +
                              "; the node takes Run, Break, Block and Stop, spelt so");
    }
    break;
  }

  if (flags & NodeFlags::InPlace) return ProcessResult::Continue;
  if (inputs.empty())
    ThrowFlowProcessError("zmqFlowControl node " + std::to_string(id) +
                          ": no parent and not in place, so there is no frame to pass on");
  if (inputs[0] >= records.size() || dataSlot >= records.size())
    ThrowFlowProcessError("zmqFlowControl node " + std::to_string(id) + ": data slots " + std::to_string(inputs[0]) +
                          ", " + std::to_string(dataSlot) + " outside the " + std::to_string(records.size()) +
                          " records");
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("zmqFlowControl", id, inputs[0]);
  const auto frame = parent.GetFrameBytes();
  records[dataSlot].Assign(frame);
  return ProcessResult::Continue;
}

void ZMQFlowControl::TearDown() {
  builtUp_ = false;
  if (HasRemoteEndpoint()) {
    if (remoteTearDown_ && state_ != FlowControlState::Stop && remoteConnected_) {
      const std::string name = FlowControlStateName(*remoteTearDown_);
      if (remoteSocket_.send(zmq::const_buffer(name.data(), name.size()), zmq::send_flags::dontwait))
        CVLOG(LogLevel::Debug) << "Sent remote teardown command: " << name;
      else
        CVLOG(LogLevel::Error) << "Failed sending remote teardown command.";
    }
    if (remoteConnected_) {
      // Disconnecting would drop a command still queued; closing with a bounded linger lets it
      // leave, and the next BuildUp connects a fresh socket.
      remoteSocket_.set(zmq::sockopt::linger, static_cast<int>(RemoteDrain.count()));
      remoteSocket_.close();
      remoteSocket_ = zmq::socket_t(context_, zmq::socket_type::push);
      remoteConnected_ = false;
    }
    buildUpSent_.reset();
  }
  if (const auto control = poller_.sockets.find(controlEndpoint_); control != poller_.sockets.end())
    CloseReleasing(context_, control->second);
  poller_.RemoveAll();
  boundControlEndpoint_.clear();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("zmqFlowControl", InPlace::Supported, Quillon::Corvane::ZMQFlowControl)

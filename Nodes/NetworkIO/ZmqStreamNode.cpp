#include "Nodes/NetworkIO/ZmqStreamNode.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/NetworkIO/ZmqMessages.hpp"
#include "Nodes/NetworkIO/ZmqSockets.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

ZmqStreamNode::ZmqStreamNode(uint32_t nodeId, const char* qualifiedName, const char* typeName, EndpointUse streamUse)
    : FlowNode(nodeId),
      qualifiedName_(qualifiedName),
      typeName_(typeName),
      streamUse_(streamUse),
      parameterPushSocket_(context_, zmq::socket_type::push),
      parameterDrops_(LogLevel::Warning, Where("Process"), "parameter message") {}

ZmqStreamNode::~ZmqStreamNode() {
  poller_.reset();
  parameterPushPeers_.Stop(&parameterPushSocket_);  // its tender first, then its monitor
  parameterPushSocket_.close();
  // The derived node has closed its own sockets by now.
  TerminateZmqContext(context_);
}

void ZmqStreamNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  if (!sections.empty()) {
    if (parameterSet.size() < 8) return;
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    const auto* section = ser::FindSection(set, sections.front().section);
    if (section == nullptr) return;
    auto endpoint = [&](const char* key, EndpointUse use) {
      auto value = ser::GetStringAt(ser::FindParameterValue(section, key), 0);
      if (value) CheckEndpoint(typeName_, id, key, *value, use);
      return value;
    };
    const auto stream = endpoint("StreamEP", streamUse_);
    const auto push = endpoint("PubParamPushEP", EndpointUse::Bind);
    const auto pull = endpoint("PubParamPullEP", EndpointUse::Connect);
    if (stream) streamEndpoint_ = *stream;
    if (push) {
      // A socket still bound to the previous endpoint would keep taking peers there.
      if (parameterPushBound_ && *push != parameterPushEndpoint_) UnbindParameterPush();
      parameterPushEndpoint_ = *push;
      parameterPushBound_ = false;
    }
    if (pull) parameterPullEndpoint_ = *pull;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "EnableEndOfData"), 0)) endOfData_ = *v;
    ReadOwnParameters(section);
    return;
  }

  // A published set: forward it to the other process.
  if (!parameterPushEndpoint_) return;
  zmq::socket_t* socket = SharedPushSocket();
  PeerWatch* peers = SharedPushPeers();
  if (socket == nullptr) {
    // Bound at BuildUp; a set published before it (by a node built up earlier) binds it now.
    BindParameterPush();
    socket = &parameterPushSocket_;
    peers = &parameterPushPeers_;
  }
  const PeerWatch::Lock locked = peers != nullptr ? peers->Locked() : PeerWatch::Lock();
  switch (SendBound(*socket, peers, parameterSet, "PubParamPushEP", HeldSet)) {
    case PeerWatch::Sent::Queued:
      SetSent();
      break;
    case PeerWatch::Sent::Held:
    case PeerWatch::Sent::HoldBegun:
      break;  // told when it leaves the watch
    case PeerWatch::Sent::Refused:
      DropSets(1, peers != nullptr ? peers->WhyNotQueued(*socket) : "the socket is not bound");
      break;
  }
}

void ZmqStreamNode::SetSent() {
  if (setDrops_) setDrops_->FlushIfDue();
  CVLOG(LogLevel::Debug) << Where("SetParameters") << " sent Published Parameters";
}

void ZmqStreamNode::DropSets(uint64_t count, const std::string& reason) {
  if (!setDrops_) {
    zmq::socket_t* shared = SharedPushSocket();
    const std::string endpoint = (shared != nullptr ? *shared : parameterPushSocket_).get(zmq::sockopt::last_endpoint);
    setDrops_ = std::make_unique<DropReport>(LogLevel::Error,
                                             "Failed Sending Publish Parameters. " + NodeErrorPrefix(typeName_, id) +
                                                 "PubParamPushEP " +
                                                 (endpoint.empty() ? parameterPushEndpoint_.value_or("") : endpoint),
                                             "published set");
  }
  setDrops_->Drop(reason, count);
}

void ZmqStreamNode::HeldHanded(uint8_t /*tag*/) { SetSent(); }

void ZmqStreamNode::HeldDropped(uint8_t /*tag*/, uint64_t count, const std::string& reason) { DropSets(count, reason); }

void ZmqStreamNode::TendParameterPush() {
  if (!parameterPushBound_) return;
  const PeerWatch::Lock locked = parameterPushPeers_.Locked();
  parameterPushPeers_.Tend();
  if (parameterPushPeers_.HeldCount() != 0) (void)parameterPushPeers_.HandHeld(parameterPushSocket_, *this);
}

void ZmqStreamNode::BindParameterPush() {
  if (!parameterPushEndpoint_ || parameterPushBound_ || SharedPushSocket() != nullptr) return;
  const std::string& endpoint = *parameterPushEndpoint_;
  if (endpoint.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  setDrops_.reset();  // its lines name the endpoint bound now
  parameterPushPeers_.Start(context_, parameterPushSocket_);
  const PeerWatch::Lock locked = parameterPushPeers_.Locked();
  Open("PubParamPushEP", endpoint, EndpointUse::Bind,
       [&] { BindPushSocket(parameterPushSocket_, endpoint, std::nullopt); });
  parameterPushBound_ = true;
  TellBoundEndpoint(typeName_, id, "PubParamPushEP", endpoint, parameterPushSocket_.get(zmq::sockopt::last_endpoint));
}

int32_t ZmqStreamNode::CheckedHighWaterMark(const char* key, int32_t value) const {
  // libzmq refuses a negative mark only at the bind or connect, where its EINVAL reads as a bad
  // endpoint.
  if (value < 0)
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName_, id) + key + " = " + std::to_string(value) +
                                " refused: expected 0 (no limit) or more messages");
  return value;
}

bool ZmqStreamNode::PublishReceived(const zmq::message_t& message) {
  std::span<const uint8_t> set;
  std::string fault = CheckParameterMessage(MessageBytes(message), scratch_, set);
  if (!fault.empty()) {
    parameterDrops_.Drop(fault);
    return false;
  }
  if (services != nullptr) services->GetEvents().Publish(this, set);
  return true;
}

PeerWatch::Sent ZmqStreamNode::SendBound(zmq::socket_t& socket, PeerWatch* peers, std::span<const uint8_t> bytes,
                                         const char* key, HeldTag tag) {
  const zmq::const_buffer message(bytes.data(), bytes.size());
  if (peers == nullptr)
    return socket.send(message, zmq::send_flags::dontwait) ? PeerWatch::Sent::Queued : PeerWatch::Sent::Refused;
  const PeerWatch::Sent sent = peers->Send(socket, message, tag, *this);
  if (sent == PeerWatch::Sent::HoldBegun) {
    CVLOG(LogLevel::Debug) << NodeErrorPrefix(typeName_, id) << key << " " << socket.get(zmq::sockopt::last_endpoint)
                           << " holds what it cannot queue, up to " << HandshakeHoldLimit.count()
                           << " ms, for a connection still completing its handshake";
  }
  return sent;
}

void ZmqStreamNode::FlushSetDrops() {
  if (setDrops_) setDrops_->Flush();
}

void ZmqStreamNode::UnbindParameterPush() {
  if (!parameterPushBound_) return;
  // The sets held for a connection in its handshake go if the socket takes them now; the rest are
  // dropped and told, as frames are without the end of data: the tear-down waits for no handshake,
  // which a peer that never speaks would make it wait out. What is queued for a connected peer
  // then gets the tear-down's allowance.
  {
    const PeerWatch::Lock locked = parameterPushPeers_.Locked();
    parameterPushPeers_.FlushHeld(parameterPushSocket_, *this, std::chrono::steady_clock::now());
    FlushSetDrops();  // those dropped now, while the lines still name this endpoint
  }
  parameterPushPeers_.Stop(&parameterPushSocket_);
  // Unbinding would drop the sets still queued for a connected peer although they were sent.
  CloseDraining(context_, parameterPushSocket_, zmq::socket_type::push);
  parameterPushBound_ = false;
}

void ZmqStreamNode::ClosePoller() {
  if (poller_) poller_->RemoveAll();
  poller_.reset();
}

}  // namespace Quillon::Corvane

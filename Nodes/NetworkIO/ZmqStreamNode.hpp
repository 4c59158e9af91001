#pragma once
// What "zmqSink" and "zmqSource" share (ZmqNodes.hpp): the endpoint keys both read, and the
// published parameter sets both forward to a peer (PubParamPushEP, a bound socket whose sends are
// held for a connection in its handshake, ZmqPeers.hpp) and publish from one (PubParamPullEP).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"
#include "Nodes/NetworkIO/ZmqEndpoints.hpp"
#include "Nodes/NetworkIO/ZmqPeers.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

class ZmqPoller;

// Sink and source: the published-parameter paths to and from another process.
class ZmqStreamNode : public FlowNode, protected PeerWatch::HeldEnds {
 public:
  // `typeName` names the node in texts; `streamUse` is what it does with StreamEP.
  ZmqStreamNode(uint32_t nodeId, const char* qualifiedName, const char* typeName, EndpointUse streamUse);
  ~ZmqStreamNode() override;

  // With section references: the keys, endpoints checked. Without: a published set, sent on the
  // parameter push endpoint (bound at BuildUp, or by the first set that comes before it).
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;

  // Publishes a message from the parameter pull endpoint into the flow when it verifies; drops
  // it otherwise, told by parameterDrops_ (a Warning). True when published.
  bool PublishReceived(const zmq::message_t& message);

  bool ParameterPushBound() const { return parameterPushBound_; }
  // The endpoint the parameter push socket is bound to (a wildcard port resolved); empty when
  // unbound.
  std::string BoundParameterPushEndpoint() {
    const PeerWatch::Lock locked = parameterPushPeers_.Locked();
    return parameterPushBound_ ? parameterPushSocket_.get(zmq::sockopt::last_endpoint) : std::string();
  }

 protected:
  // The node's own keys, read from the section after the shared ones.
  virtual void ReadOwnParameters(const Serialization::ParameterSection* section) = 0;
  // A bound socket of the node's own that published sets go out on instead of the parameter push
  // socket (the sink's stream socket, when PubParamPushEP names its endpoint); null otherwise.
  virtual zmq::socket_t* SharedPushSocket() { return nullptr; }
  // The watch of SharedPushSocket's peers.
  virtual PeerWatch* SharedPushPeers() { return nullptr; }
  // Binds the parameter push socket when PubParamPushEP is set and not shared (BuildUp), so that a
  // peer that connects before the first published set receives every set.
  void BindParameterPush();
  void UnbindParameterPush();
  void ClosePoller();
  // Tells the sets not told yet (TearDown).
  void FlushSetDrops();
  // What a message sent with SendBound is, for the watch that may hold it.
  enum HeldTag : uint8_t { HeldSet, HeldFrame };
  // PeerWatch::Send of `bytes` on the bound `socket` watched by `peers` (a plain send without one),
  // the first hold for new connections told at Debug with the node and `key`.
  PeerWatch::Sent SendBound(zmq::socket_t& socket, PeerWatch* peers, std::span<const uint8_t> bytes, const char* key,
                            HeldTag tag);
  // Each pass (Process): takes in the parameter push socket's reports when a look is due, sets sent
  // or not, and hands the socket the sets it holds once it takes them.
  void TendParameterPush();
  // A published set went out; `count` could not, for `reason` (told through setDrops_).
  void SetSent();
  void DropSets(uint64_t count, const std::string& reason);
  // A held set left the watch.
  void HeldHanded(uint8_t tag) override;
  void HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) override;
  // The bind or connect of `endpoint` for `key`, a libzmq failure named.
  void Open(std::string_view key, const std::string& endpoint, EndpointUse use, const std::function<void()>& open) {
    OpenEndpoint(typeName_, id, key, endpoint, use, open);
  }
  // `value` of the high-water mark `key`; FlowConfigurationError naming both when negative.
  int32_t CheckedHighWaterMark(const char* key, int32_t value) const;
  // "<qualified class name>::<function>"
  std::string Where(const char* function) const { return std::string(qualifiedName_) + "::" + function; }

  const char* qualifiedName_;
  const char* typeName_;
  EndpointUse streamUse_;
  bool endOfData_ = true;
  zmq::context_t context_;
  std::optional<std::string> parameterPushEndpoint_;
  bool parameterPushBound_ = false;
  zmq::socket_t parameterPushSocket_;
  PeerWatch parameterPushPeers_;
  std::string streamEndpoint_;
  std::optional<std::string> parameterPullEndpoint_;
  std::unique_ptr<ZmqPoller> poller_;
  std::vector<uint64_t> scratch_;
  DropReport parameterDrops_;
  std::unique_ptr<DropReport> setDrops_;  // made at the first set the push socket cannot queue after a bind
};

}  // namespace Quillon::Corvane

#pragma once
// "zmqSink" and "zmqSource": frames and published parameter sets between flows, normally in
// different processes, over ZeroMQ (message formats in ZmqMessages.hpp).
// Source, which makes frames of its own: zmqSource.
// Needs its parents' frames and forwards published sets: zmqSink (fed by the tick alone it streams tick
// frames, which a load warns of, and still forwards the sets).
// Read their first listed section only: zmqSink, zmqSource.
//
// Parameters (section of the node's first section reference; absent or mistyped keys keep their
// value; endpoints are checked when read, EndpointFault in ZmqEndpoints.hpp):
//   key                    type    default  node    meaning
//   StreamEP               String  (none)   both    sink: the stream PUSH socket binds here;
//                                                   source: the stream PULL socket connects here
//   PubParamPushEP         String  unset    both    a PUSH socket binds here at BuildUp; each
//                                                   published set the node receives is sent there
//                                                   (sink: equal to StreamEP, the stream socket
//                                                   sends the sets ahead of the frames after them)
//   PubParamPullEP         String  unset    both    a PULL socket connects here at BuildUp; what
//                                                   arrives is published into the flow
//   OutboundHighWaterMark  Int32   libzmq   sink    ZMQ_SNDHWM of the stream socket [messages],
//                                                   0 no limit; negative refused when read
//   InboundHighWaterMark   Int32   libzmq   source  ZMQ_RCVHWM of the stream socket [messages],
//                                                   0 no limit; negative refused when read
//   EnableEndOfData        Bool    true     both    sink: send the empty message at TearDown (the
//                                                   failure mark after a failed run, StreamEnd.hpp);
//                                                   source: the empty message ends the data (else
//                                                   Break); the failure mark fails the run
//   InjectLocalTime        Bool    false    source  stamp each received frame with the local time
//
// Neither node waits on a send. What a bound socket cannot queue while a connection accepted less
// than a second ago (HandshakeHoldLimit) may still be in its handshake is held, at most the
// high-water mark of it, and handed to the socket in order once it takes it (a bound socket takes a
// connection's messages once its own side of the handshake is through), so that a peer connected
// before a frame or a set was sent receives it and a peer that never speaks holds no run up; a
// Debug line tells the first hold for new connections (ZmqPeers.hpp). Otherwise, without a peer or at
// the high-water mark, a frame is dropped, and so is a held one whose time is up. The first drop is
// told in full with the Error "Failed sending SignalFrame." ahead of the node, the bound endpoint
// and the reason; while drops go on, a line a second at most counts them, and the rest is counted
// at TearDown (Common/DropReport.hpp); published sets the parameter push socket cannot queue
// likewise, after "Failed Sending Publish Parameters.". The stream socket is a PUSH socket: it deals
// the frames round its receivers, one each in turn, so that receivers share the stream. At TearDown
// what is held goes first, then the end of data goes to every receiver (one per connection that
// completed its handshake; without one the end waits for a peer to take it), and frames still queued
// for a connected peer leave, within one second in all; what is still queued then is discarded by
// libzmq, uncounted, and a Warning says how many frames were handed to the socket since BuildUp
// (which a receiver can count against). Published sets held for a connection in its handshake wait
// for none at TearDown: what the socket does not take then is dropped and told. A bound socket
// refuses a peer that speaks first and is not ZMTP 3 (RefuseOldProtocolPeers, ZmqSockets.hpp).
// PubParamPushEP binds at BuildUp (or at a set published before it), so a peer connected by then
// receives every set. With PubParamPullEP it looks for parameter messages for up to 1 ms per tick.
// The source waits for a frame in steps of 250 ms, publishing parameter messages as they come: when
// both wait, one set and then one frame, so that a backlog keeps each set with the frame sent after
// it. Interrupt (another thread) ends the wait as an empty message would, a signal or a stop of the
// run ends it with Break; the stop check is asked at every wake-up and after every message that
// leaves the record without a frame (a set, a dropped message), so that no stream of them outlasts
// a stop. Received frames and parameter sets that do not verify are dropped with a Warning for the
// first, then one a second at most saying how many more were dropped and why
// (Common/DropReport.hpp). With PubParamPullEP equal to StreamEP one socket carries both:
// ClassifySharedMessage tells each message's kind by its bytes; one read as a set is published when
// it verifies and dropped with a Warning otherwise, never taken as a frame.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <zmq.hpp>

#include "Common/DropReport.hpp"
#include "Nodes/NetworkIO/ZmqSockets.hpp"
#include "Nodes/NetworkIO/ZmqStreamNode.hpp"

namespace Quillon::Corvane {

class ZMQSink : public ZmqStreamNode {
 public:
  explicit ZMQSink(uint32_t nodeId);
  ~ZMQSink() override;

  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // The endpoint the stream socket is bound to (a wildcard port resolved); empty when unbound.
  const std::string& BoundStreamEndpoint() const { return boundStreamEndpoint_; }
  // Frames the stream socket could not queue since the last BuildUp.
  uint64_t DroppedFrames() const { return frameDrops_ ? frameDrops_->Dropped() : 0; }
  // Frames the stream socket queued since the last BuildUp.
  uint64_t HandedFrames() const { return framesHanded_; }
  // The peers connected to the stream socket now (one still completing its handshake counts).
  int StreamPeers() {
    const PeerWatch::Lock locked = streamPeers_.Locked();
    return streamPeers_.Peers();
  }
  // The watch of the stream socket's peers.
  const PeerWatch& StreamWatch() const { return streamPeers_; }

 private:
  void ReadOwnParameters(const Serialization::ParameterSection* section) override;
  zmq::socket_t* SharedPushSocket() override;
  PeerWatch* SharedPushPeers() override;
  void DropFrame();
  // A held frame or set left the stream socket's watch.
  void HeldHanded(uint8_t tag) override;
  void HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) override;
  // Sends `end` (the empty message, or the failure mark) to every receiver connected, waiting for
  // one until `deadline`; gives how many were sent (0: no peer took it).
  int SendEndOfData(std::chrono::steady_clock::time_point deadline, std::span<const uint8_t> end);
  // Sends one `end`, waiting for a peer to take it until `deadline`, `tell`ing the wait at Debug.
  bool SendEnd(std::chrono::steady_clock::time_point deadline, std::span<const uint8_t> end, bool tell);

  std::optional<int32_t> outboundHighWaterMark_;
  zmq::socket_t streamSocket_;
  std::string boundStreamEndpoint_;
  PeerWatch streamPeers_;
  std::unique_ptr<DropReport> frameDrops_;  // made at each BuildUp, naming the bound endpoint
  uint64_t framesHanded_ = 0;               // queued by the stream socket since BuildUp
};

class ZMQSource : public ZmqStreamNode {
 public:
  explicit ZMQSource(uint32_t nodeId);

  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  bool Interrupt() override;
  void TearDown() override;

  // What one stream message makes of the node's record (the socket-free half of Process):
  // nothing when the message is dropped and the source waits on.
  std::optional<ProcessResult> TakeStreamMessage(std::span<const uint8_t> message, FrameRecord& record);

 private:
  void ReadOwnParameters(const Serialization::ParameterSection* section) override;
  ProcessResult EmptyMessage();
  // The failure mark arrived (StreamEnd.hpp): FlowProcessError naming the node and the endpoint.
  [[noreturn]] void ThrowSenderFailed() const;
  bool StopAsked();

  bool injectLocalTime_ = false;
  zmq::socket_t* streamSocket_ = nullptr;     // in the poller, while built up
  zmq::socket_t* parameterSocket_ = nullptr;  // the same, with PubParamPullEP
  zmq::message_t message_;                    // received into, frame after frame
  std::optional<int32_t> inboundHighWaterMark_;
  ZmqWakeUp wakeUp_;
  std::atomic<bool> builtUp_{false};
  DropReport streamDrops_;
};

}  // namespace Quillon::Corvane

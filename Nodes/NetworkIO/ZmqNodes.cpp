#include "Nodes/NetworkIO/ZmqNodes.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "Nodes/NetworkIO/StreamEnd.hpp"
#include "Nodes/NetworkIO/ZmqEndpoints.hpp"
#include "Nodes/NetworkIO/ZmqMessages.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

namespace {

constexpr int64_t SinkPollMs = 1;
constexpr int64_t SourceWaitMs = 250;

void CheckSlot(const char* type, uint32_t id, const char* what, uint32_t slot, size_t records) {
  if (slot >= records)
    ThrowFlowProcessError(NodeErrorPrefix(type, id) + what + " " + std::to_string(slot) + " outside the " +
                          std::to_string(records) + " records");
}

}  // namespace

// --- sink --------------------------------------------------------------------------------------

ZMQSink::ZMQSink(uint32_t nodeId)
    : ZmqStreamNode(nodeId, "Quillon::Corvane::ZMQSink", "zmqSink", EndpointUse::Bind),
      streamSocket_(context_, zmq::socket_type::push) {}

ZMQSink::~ZMQSink() {
  streamPeers_.Stop(&streamSocket_);  // its tender first, then its monitor
  streamSocket_.close();
}

void ZMQSink::ReadOwnParameters(const ser::ParameterSection* section) {
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "OutboundHighWaterMark"), 0))
    outboundHighWaterMark_ = CheckedHighWaterMark("OutboundHighWaterMark", *v);
}

zmq::socket_t* ZMQSink::SharedPushSocket() {
  // A second socket cannot bind the stream's endpoint: the stream socket carries the sets too, each
  // ahead of the frames sent after it, for a zmqSource whose PubParamPullEP is its StreamEP.
  // Unbound (no run), a send finds no peer, as on an unconnected parameter push socket.
  const bool shared =
      parameterPushEndpoint_ && !parameterPushEndpoint_->empty() && *parameterPushEndpoint_ == streamEndpoint_;
  return shared ? &streamSocket_ : nullptr;
}

PeerWatch* ZMQSink::SharedPushPeers() { return SharedPushSocket() != nullptr ? &streamPeers_ : nullptr; }

void ZMQSink::BuildUp() {
  if (streamEndpoint_.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  streamPeers_.Start(context_, streamSocket_);
  {
    const PeerWatch::Lock locked = streamPeers_.Locked();
    Open("StreamEP", streamEndpoint_, EndpointUse::Bind,
         [&] { BindPushSocket(streamSocket_, streamEndpoint_, outboundHighWaterMark_); });
    boundStreamEndpoint_ = streamSocket_.get(zmq::sockopt::last_endpoint);
  }
  TellBoundEndpoint(typeName_, id, "StreamEP", streamEndpoint_, boundStreamEndpoint_);
  framesHanded_ = 0;
  frameDrops_ = std::make_unique<DropReport>(
      LogLevel::Error,
      "Failed sending SignalFrame. " + NodeErrorPrefix(typeName_, id) + "StreamEP " + boundStreamEndpoint_, "frame");
  BindParameterPush();
  if (parameterPullEndpoint_) {
    if (parameterPullEndpoint_->empty()) ThrowFlowConfigurationError("Endpoint must be configured");
    auto poller = std::make_unique<ZmqPoller>(SinkPollMs);
    Open("PubParamPullEP", *parameterPullEndpoint_, EndpointUse::Connect, [&] {
      AddPollerEndpoint(*poller, context_, ZmqEndpoint{*parameterPullEndpoint_, ZMQ_PULL, 0, false, true});
    });
    poller_ = std::move(poller);
  }
}

void ZMQSink::DropFrame() {
  // At the time the failed send took: a drop reads the clock once.
  frameDrops_->Drop(streamPeers_.WhyNotQueued(streamSocket_), streamPeers_.LookedAt());
}

void ZMQSink::HeldHanded(uint8_t tag) {
  if (tag != HeldFrame) return ZmqStreamNode::HeldHanded(tag);
  ++framesHanded_;
}

void ZMQSink::HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) {
  if (tag != HeldFrame) return ZmqStreamNode::HeldDropped(tag, count, reason);
  frameDrops_->Drop(reason, count);
}

ProcessResult ZMQSink::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                               uint32_t /*dataSlot*/) {
  if (poller_) {
    for (const auto& [endpoint, message] : poller_->Wait()) {
      if (endpoint == *parameterPullEndpoint_) PublishReceived(message);
    }
  }
  // The stream socket is the node's until it returns: its watch's tender waits meanwhile.
  const PeerWatch::Lock locked = streamPeers_.Locked();
  // What a connection's handshake held leaves once the socket takes it, frame or not.
  if (streamPeers_.HeldCount() != 0) (void)streamPeers_.HandHeld(streamSocket_, *this);
  TendParameterPush();
  if (inputs.empty()) return ProcessResult::Continue;
  for (const uint32_t slot : inputs) {
    CheckSlot("zmqSink", id, "parent data slot", slot, records.size());
    FrameRecord& record = records[slot];
    if (!record.Produced()) continue;
    record.RefuseRawBuffer("zmqSink", id, slot);
    const auto frame = record.GetFrameBytes();
    // An empty message would end the receiver's data.
    if (frame.empty()) {
      CVLOG(LogLevel::Warning) << "zmqSink node " << id << ": parent data slot " << slot << " holds no frame; not sent";
      continue;
    }
    switch (SendBound(streamSocket_, &streamPeers_, frame, "StreamEP", HeldFrame)) {
      case PeerWatch::Sent::Queued:
        ++framesHanded_;
        if (frameDrops_->Untold() != 0) frameDrops_->FlushIfDue();
        break;
      case PeerWatch::Sent::Held:
      case PeerWatch::Sent::HoldBegun:
        break;  // counted when it leaves the watch
      case PeerWatch::Sent::Refused:
        if (!frameDrops_) ThrowFlowProcessError(NodeErrorPrefix(typeName_, id) + "Process before BuildUp");
        DropFrame();
        break;
    }
  }
  return ProcessResult::Continue;
}

int ZMQSink::SendEndOfData(std::chrono::steady_clock::time_point deadline, std::span<const uint8_t> end) {
  // The socket deals its messages round the connections that completed their handshake, one each in
  // turn, passing over one whose queue is full: as many ends as there may be such connections reach
  // every receiver with room for one (where the count is high, one gets a second end). Without a
  // receiver the first waits for one.
  const int receivers = std::max(1, streamPeers_.CompletedAtMost());
  int sent = 0;
  while (sent < receivers && SendEnd(deadline, end, sent == 0)) ++sent;
  return sent;
}

bool ZMQSink::SendEnd(std::chrono::steady_clock::time_point deadline, std::span<const uint8_t> end, bool tell) {
  if (streamSocket_.send(zmq::const_buffer(end.data(), end.size()), zmq::send_flags::dontwait)) return true;
  // A receiver that is still connecting (a source started first redials every 100 ms) ends only
  // with this message: it waits for a peer, within the second the tear-down gives what is queued.
  if (tell) {
    CVLOG(LogLevel::Debug) << Where("TearDown") << " waits up to " << TearDownDrain.count() << " ms for a peer to take "
                           << (end.empty() ? "the end of data" : "the failure mark") << " ("
                           << streamPeers_.WhyNotQueued(streamSocket_) << ")";
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    streamSocket_.set(zmq::sockopt::sndtimeo, static_cast<int>(left.count()));
    try {
      return streamSocket_.send(zmq::const_buffer(end.data(), end.size()), zmq::send_flags::none).has_value();
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;  // a signal: wait out the rest
    }
  }
}

void ZMQSink::TearDown() {
  const auto deadline = std::chrono::steady_clock::now() + TearDownDrain;
  PeerWatch::Lock locked = streamPeers_.Locked();
  // What the stream socket holds for a connection in its handshake goes first and is counted before
  // the drops are told: within the same second when the end of data waits for a peer anyway; without
  // the end of data the tear-down waits for no peer, so what the socket cannot take now is dropped
  // (a peer that never speaks would otherwise add the second to every run).
  if (!boundStreamEndpoint_.empty())
    streamPeers_.FlushHeld(streamSocket_, *this, endOfData_ ? deadline : std::chrono::steady_clock::now(),
                           [this] { return services != nullptr && services->CheckStop(); });
  if (frameDrops_) frameDrops_->Flush();
  FlushSetDrops();
  bool endSent = false;
  // After a failure the receivers are told so: an end of data would pass their data for whole.
  const bool failed = StreamEnd::RunFailed(services);
  const char* const end = failed ? "the failure mark" : "the end of data";
  if (endOfData_ && !boundStreamEndpoint_.empty()) {
    endSent = SendEndOfData(deadline,
                            failed ? std::span<const uint8_t>(StreamEnd::FailureMark) : std::span<const uint8_t>()) > 0;
    if (endSent) {
      CVLOG(LogLevel::Debug) << Where("TearDown") << (failed ? " sent the failure mark: the run failed" : " sent EOD");
    } else {
      CVLOG(LogLevel::Warning) << NodeErrorPrefix(typeName_, id) << "StreamEP " << boundStreamEndpoint_
                               << ": no peer took " << end << " within " << TearDownDrain.count() << " ms ("
                               << streamPeers_.WhyNotQueued(streamSocket_) << ")";
    }
  }
  if (!boundStreamEndpoint_.empty()) {
    const int peers = streamPeers_.Peers();
    locked.unlock();  // the tender ends first
    streamPeers_.Stop(&streamSocket_);
    // Unbinding would drop the frames still queued for a connected peer, and the end of data,
    // although they were sent: they get what is left of the second. The next BuildUp binds the
    // fresh socket.
    const bool cutShort = CloseDrainingUntilGone(
        context_, streamSocket_, zmq::socket_type::push,
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // libzmq discards what is still queued when the linger ends, and counts none of it: what may
    // be lost so is told by what was handed over, for a receiver to count against.
    if (cutShort && peers > 0 && (framesHanded_ != 0 || endSent)) {
      CVLOG(LogLevel::Warning) << NodeErrorPrefix(typeName_, id) << "StreamEP " << boundStreamEndpoint_ << ": the "
                               << TearDownDrain.count() << " ms the tear-down gives what is queued ended first: of the "
                               << framesHanded_ << " frames handed to the socket since build-up, those the peers "
                               << "had not taken by then were discarded by libzmq, uncounted"
                               << (endSent ? std::string(", and ") + end + " with them" : "")
                               << "; a receiver that counts fewer lost the rest here";
    } else if (framesHanded_ != 0) {
      CVLOG(LogLevel::Debug) << Where("TearDown") << " the " << framesHanded_
                             << " frames handed to the socket since build-up left within the allowance";
    }
    boundStreamEndpoint_.clear();
  }
  UnbindParameterPush();
  ClosePoller();
  parameterDrops_.Flush();
}

// --- source ------------------------------------------------------------------------------------

ZMQSource::ZMQSource(uint32_t nodeId)
    : ZmqStreamNode(nodeId, "Quillon::Corvane::ZMQSource", "zmqSource", EndpointUse::Connect),
      streamDrops_(LogLevel::Warning, Where("Process"), "stream message") {}

bool ZMQSource::StopAsked() { return services != nullptr && services->CheckStop(); }

void ZMQSource::ReadOwnParameters(const ser::ParameterSection* section) {
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "InboundHighWaterMark"), 0))
    inboundHighWaterMark_ = CheckedHighWaterMark("InboundHighWaterMark", *v);
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "InjectLocalTime"), 0)) injectLocalTime_ = *v;
}

void ZMQSource::BuildUp() {
  if (streamEndpoint_.empty()) ThrowFlowConfigurationError("StreamEP must be configured");
  std::vector<ZmqEndpoint> endpoints{ZmqEndpoint{streamEndpoint_, ZMQ_PULL, inboundHighWaterMark_.value_or(0),
                                                 inboundHighWaterMark_.has_value(), true}};
  if (parameterPullEndpoint_) {
    if (parameterPullEndpoint_->empty()) ThrowFlowConfigurationError("PubParamPullEP must be configured");
    endpoints.push_back(ZmqEndpoint{*parameterPullEndpoint_, ZMQ_PULL, 0, false, true});
  }
  auto poller = std::make_unique<ZmqPoller>(SourceWaitMs);
  for (const auto& endpoint : endpoints) {
    Open(&endpoint == &endpoints.front() ? "StreamEP" : "PubParamPullEP", endpoint.endpoint, EndpointUse::Connect,
         [&] { AddPollerEndpoint(*poller, context_, endpoint); });
  }
  poller_ = std::move(poller);
  BindParameterPush();
  streamSocket_ = &poller_->sockets.at(streamEndpoint_);
  parameterSocket_ = parameterPullEndpoint_ ? &poller_->sockets.at(*parameterPullEndpoint_) : nullptr;
  wakeUp_.Consume();  // an Interrupt of an earlier run is spent
  builtUp_ = true;
}

bool ZMQSource::Interrupt() {
  if (!builtUp_) return false;
  wakeUp_.Raise();
  return true;
}

void ZMQSource::ThrowSenderFailed() const {
  ThrowFlowProcessError(NodeErrorPrefix(typeName_, id) + "the sender's run failed: it ended the stream on StreamEP " +
                        streamEndpoint_ + " with the failure mark, not with the end of data (the frames before it " +
                        "were taken)");
}

ProcessResult ZMQSource::EmptyMessage() {
  if (!endOfData_) {
    CVLOG(LogLevel::Debug) << Where("Process") << " received 0 bytes";
    return ProcessResult::Break;
  }
  CVLOG(LogLevel::Debug) << Where("Process") << " received EOD";
  return ProcessResult::EndOfData;
}

ProcessResult ZMQSource::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                 uint32_t dataSlot) {
  if (!poller_) ThrowFlowConfigurationError("Poller must be configured");
  CheckSlot("zmqSource", id, "data slot", dataSlot, records.size());
  const bool shared = parameterSocket_ == streamSocket_;
  for (;;) {
    // The parameter push socket's reports are taken in, and the sets held for a connection in its
    // handshake leave once the socket takes them: looked at every wait step.
    TendParameterPush();
    // Messages that are waiting already are taken without a poll; only empty sockets are waited
    // on. A raised wake-up goes through the wait, which reports it.
    if (!wakeUp_.Raised()) {
      bool tookSet = false;
      bool received = false;
      try {
        // One waiting set, then one waiting frame: a set sent before its frame is published before
        // the frame leaves, and a backlog of both keeps each set with its frame.
        if (parameterSocket_ != nullptr && !shared && parameterSocket_->recv(message_, zmq::recv_flags::dontwait)) {
          tookSet = true;
          if (PublishReceived(message_)) {
            CVLOG(LogLevel::Debug) << Where("Process") << " received Published Parameters";
          }
        }
        received = streamSocket_->recv(message_, zmq::recv_flags::dontwait).has_value();
      } catch (const zmq::error_t& error) {
        if (error.num() != EINTR) throw;
        return ProcessResult::Break;  // a signal, as in the wait: the run loop asks its stop check
      }
      if (received) {
        // On one endpoint for both, the bytes say which it is; a message read as a set and refused
        // as one is dropped, never taken as a frame.
        if (shared && ClassifySharedMessage(MessageBytes(message_)) == SharedMessageKind::ParameterSet) {
          if (PublishReceived(message_)) {
            CVLOG(LogLevel::Debug) << Where("Process") << " received Published Parameters";
          }
        } else if (auto result = TakeStreamMessage(MessageBytes(message_), records[dataSlot])) {
          return *result;
        }
      }
      if (received || tookSet) {
        // Nothing for the record yet. The next message is taken without a wait, so a stream of sets
        // or of dropped messages would never reach the wait's stop check: ask it here.
        if (StopAsked()) return ProcessResult::Break;
        continue;
      }
    }
    switch (poller_->Poll(std::nullopt, &wakeUp_)) {
      case ZmqPoller::WaitEnd::Woken:
        return EmptyMessage();
      case ZmqPoller::WaitEnd::Signal:
        // The run loop asks its stop check (Ctrl-C) before the next tick.
        return ProcessResult::Break;
      case ZmqPoller::WaitEnd::TimedOut:
        // A signal that came just before the wait interrupted nothing; the run still knows of it.
        if (StopAsked()) return ProcessResult::Break;
        streamDrops_.FlushIfDue();  // a quiet socket: what was dropped before is told once due
        parameterDrops_.FlushIfDue();
        continue;
      case ZmqPoller::WaitEnd::Ready:
        continue;  // taken above, a set before a frame
    }
  }
}

std::optional<ProcessResult> ZMQSource::TakeStreamMessage(std::span<const uint8_t> message, FrameRecord& record) {
  if (message.empty()) return EmptyMessage();
  if (StreamEnd::IsFailureMark(message)) ThrowSenderFailed();
  std::span<const uint8_t> frame;
  uint8_t knownLayout = 0;
  // The timestamp's own bytes are looked at only for a restamp, here or by a reader (syncBuffer).
  const bool restamped = injectLocalTime_ || record.RestampedByReader();
  std::string fault = CheckStreamMessage(message, scratch_, frame, restamped ? &knownLayout : nullptr);
  if (!fault.empty()) {
    streamDrops_.Drop(std::move(fault));
    return std::nullopt;
  }
  streamDrops_.FlushIfDue();
  parameterDrops_.FlushIfDue();
  record.Assign(frame, knownLayout);
  if (injectLocalTime_) ser::StampTimestamp(record, CurrentTimeMs());
  return ProcessResult::Continue;
}

void ZMQSource::TearDown() {
  builtUp_ = false;
  streamDrops_.Flush();
  parameterDrops_.Flush();
  FlushSetDrops();
  UnbindParameterPush();
  streamSocket_ = parameterSocket_ = nullptr;
  message_.rebuild();  // lets go of what the last message held
  ClosePoller();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("zmqSink", InPlace::Supported, Quillon::Corvane::ZMQSink)
CORVANE_REGISTER_NODE("zmqSource", InPlace::Refused, Quillon::Corvane::ZMQSource)

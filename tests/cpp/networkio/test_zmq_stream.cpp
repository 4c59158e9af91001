// "zmqSink" and "zmqSource" against plain libzmq peers on loopback, and the pieces they share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/NetworkIO/ZmqMessages.hpp"
#include "Nodes/NetworkIO/ZmqNodes.hpp"
#include "Nodes/NetworkIO/ZmqPeers.hpp"
#include "Nodes/NetworkIO/ZmqSockets.hpp"
#include "cpp/networkio/ZmqTestSupport.hpp"
#include "fuzz/SetReference.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace ZmqTesting;
namespace fbs = Quillon::Serialization;
using TestKit::ErrorText;
using TestKit::LogCapture;

namespace {

constexpr const char* kAnyPort = "tcp://127.0.0.1:*";

// Records [own/tick, parent 1, parent 2, ...].
std::vector<FrameRecord> ParentRecords(const std::vector<std::pair<Bytes, ProcessResult>>& parents) {
  std::vector<FrameRecord> records(parents.size() + 1);
  for (size_t i = 0; i < parents.size(); ++i) {
    records[i + 1].Assign(parents[i].first);
    records[i + 1].lastResult = static_cast<uint32_t>(parents[i].second);
  }
  return records;
}

// Sends numbered probe frames until the connected peer has one, then takes the probes still on
// their way: from then on the sink has a peer and the peer has nothing left to receive. The sink
// drops the probes sent before the connection and queues every later one, in order, so the last
// probe sent is the last to arrive.
void Handshake(ZMQSink& sink, Peer& peer) {
  const std::vector<uint32_t> parent{1};
  std::vector<Bytes> probes;
  LogCapture quiet;  // the probes sent before the connection are dropped with an Error line
  const bool arrived = Until([&] {
    probes.push_back(MakeFrame(static_cast<uint32_t>(probes.size()), -1));
    auto records = ParentRecords({{probes.back(), ProcessResult::Continue}});
    sink.Process(records, parent, 0);
    return peer.Ready(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(arrived) << "the peer never connected";
  const Bytes first = peer.Receive();
  auto next = std::find(probes.begin(), probes.end(), first);
  ASSERT_NE(next, probes.end()) << "the peer received something else than a probe";
  while (++next != probes.end()) ASSERT_EQ(peer.Receive(), *next);
}

// A size-prefixed frame of nothing but its two scalars, as a writer lays it out that leaves defaults
// out: sequence number 0 and timestamp 0 are not stored.
Bytes BareFrame(uint32_t sequence, uint64_t timestamp) {
  flatbuffers::FlatBufferBuilder b(64);
  b.FinishSizePrefixed(fbs::CreateSignalFrame(b, sequence, timestamp));
  return ToBytes({b.GetBufferPointer(), b.GetSize()});
}

// A size-prefixed set of empty sections named `names`, in the order given; without `withSections`
// the table stores no sections field at all.
Bytes SetOfSections(const std::vector<uint32_t>& names, uint32_t semantic, bool withSections = true) {
  flatbuffers::FlatBufferBuilder b(64);
  std::vector<flatbuffers::Offset<fbs::ParameterSection>> sections;
  for (const uint32_t name : names) sections.push_back(fbs::CreateParameterSection(b, name));
  const auto vector = withSections ? b.CreateVector(sections) : 0;
  b.FinishSizePrefixed(fbs::CreateParameterSet(b, vector, semantic));
  return ToBytes({b.GetBufferPointer(), b.GetSize()});
}

// A size-prefixed set of `sections` sections that all lead to one vector of `parameters` empty
// parameters (the offset reused): its check would enter sections x parameters tables.
Bytes SectionsSharingParameters(uint32_t sections, uint32_t parameters) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<fbs::Parameter>> tables;
  for (uint32_t i = 0; i < parameters; ++i) tables.push_back(fbs::CreateParameter(b, i + 1));
  const auto shared = b.CreateVector(tables);
  std::vector<flatbuffers::Offset<fbs::ParameterSection>> written;
  for (uint32_t i = 0; i < sections; ++i) written.push_back(fbs::CreateParameterSection(b, i + 1, shared));
  b.FinishSizePrefixed(fbs::CreateParameterSet(b, b.CreateVector(written)));
  return ToBytes({b.GetBufferPointer(), b.GetSize()});
}

}  // namespace

// ---- message checks, poller and sockets ----

TEST(ZmqMessageChecks, StreamAndParameterMessagesMustVerifyAtTheirExactLength) {
  const Bytes frame = MakeFrame(3, 42);
  Bytes longer = frame;
  longer.push_back(0);
  Bytes garbage(64, 0xEE);
  garbage[0] = 60;
  garbage[1] = garbage[2] = garbage[3] = 0;
  struct Case {
    const char* what;
    Bytes message;
    const char* streamFault;  // empty: accepted
    const char* parameterFault;
  };
  const std::vector<Case> cases{
      {"1 byte", {1}, "a message of 1 bytes holds no size prefix", "a message of 1 bytes holds no size prefix"},
      {"3 bytes", {1, 2, 3}, "a message of 3 bytes holds no size prefix", "holds no size prefix"},
      {"prefix one short", longer, "does not match a message of", "does not match a message of"},
      {"garbage", garbage, "is no valid signal frame", "is no valid parameter set"},
      {"a frame", frame, "", "is no valid parameter set"},
  };
  for (const Case& c : cases) {
    for (const size_t offset : {0, 1}) {  // as received, and at an odd address
      std::vector<uint64_t> storage(c.message.size() / 8 + 2);
      auto* at = reinterpret_cast<uint8_t*>(storage.data()) + offset;
      std::memcpy(at, c.message.data(), c.message.size());
      const std::span<const uint8_t> message(at, c.message.size());
      std::vector<uint64_t> scratch;
      std::span<const uint8_t> aligned;
      const std::string stream = CheckStreamMessage(message, scratch, aligned);
      if (std::string(c.streamFault).empty()) {
        EXPECT_EQ(stream, "") << c.what;
        EXPECT_EQ(ToBytes(aligned), c.message) << c.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.data()) % 8, 0u) << c.what;
      } else {
        EXPECT_NE(stream.find(c.streamFault), std::string::npos) << c.what << ": " << stream;
      }
      const std::string parameter = CheckParameterMessage(message, scratch, aligned);
      if (std::string(c.parameterFault).empty())
        EXPECT_EQ(parameter, "") << c.what;
      else
        EXPECT_NE(parameter.find(c.parameterFault), std::string::npos) << c.what << ": " << parameter;
    }
  }
}

TEST(ZmqMessageChecks, OnASharedEndpointTheBytesAloneSayWhetherAMessageIsASetOrAFrame) {
  using Kind = SharedMessageKind;
  Bytes garbage(48, 0xAB);
  garbage[0] = 44;
  garbage[1] = garbage[2] = garbage[3] = 0;
  struct Case {
    std::string what;
    Bytes message;
    Kind kind;
  };
  std::vector<Case> cases{
      {"the empty message", {}, Kind::EndOfData},
      {"3 bytes", {1, 2, 3}, Kind::Frame},
      {"garbage", garbage, Kind::Frame},
      {"a frame with signals", MakeFrame(0, 42), Kind::Frame},
      {"a frame of sequence number 0 and only a timestamp", BareFrame(0, 1000), Kind::Frame},
      {"no field at all: an empty frame or an empty set", BareFrame(0, 0), Kind::Frame},
      {"a set", TestKit::BuildParameterSet(0x99, 1, 2, 3), Kind::ParameterSet},
      {"a set without semantic", TestKit::BuildParameterSet(0, 1, 2, 3), Kind::ParameterSet},
      {"a set whose sections do not ascend", SetOfSections({2, 1}, 0), Kind::ParameterSet},
      {"a set of no sections", SetOfSections({}, 0), Kind::ParameterSet},
      {"a set of no sections field and a semantic", SetOfSections({}, 7, false), Kind::ParameterSet},
  };
  // A sequence number read as the offset of a set's sections lands inside the frame's table or
  // past its end.
  for (const uint32_t sequence : {1u, 4u, 8u, 12u, 16u, 20u, 107u, 0x7FFFFFFFu}) {
    for (const uint64_t timestamp : {uint64_t{0}, uint64_t{12}, uint64_t{1'700'000'000'000}}) {
      cases.push_back({"sequence number " + std::to_string(sequence) + ", timestamp " + std::to_string(timestamp),
                       BareFrame(sequence, timestamp), Kind::Frame});
    }
  }
  // Or on bytes after the table that are no vector of offsets: the frame's vtable laid behind its
  // table, alone or as a writer lays it out that reuses the vtable of a table it wrote before (laid
  // out by hand as the `flatbuffers` package writes them).
  for (uint32_t sequence = 1; sequence <= 40; ++sequence) {
    Bytes behind{20, 0, 0, 0, 4, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 6, 0, 8, 0, 4, 0, 0, 0};
    Bytes reused{28, 0, 0, 0, 4, 0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 0,    0, 0, 0,
                 0,  0, 6, 0, 8, 0, 4, 0, 6,    0,    0,    0,    0x51, 0, 0, 0};
    std::memcpy(behind.data() + 12, &sequence, 4);
    std::memcpy(reused.data() + 12, &sequence, 4);
    const std::string what = "sequence number " + std::to_string(sequence) + ", ";
    std::vector<uint64_t> scratch;
    std::span<const uint8_t> aligned;
    uint8_t knownLayout = 0xFF;
    // Frames to the verifier, and frames that store no timestamp.
    EXPECT_EQ(CheckStreamMessage(behind, scratch, aligned, &knownLayout), "") << what;
    EXPECT_EQ(knownLayout, 0) << what;
    const Bytes stamped = BareFrame(sequence, 1000 + sequence);
    EXPECT_EQ(CheckStreamMessage(stamped, scratch, aligned, &knownLayout), "") << what;
    EXPECT_EQ(knownLayout, Quillon::Corvane::FrameRecord::kTimestampAlone) << what;
    EXPECT_EQ(CheckStreamMessage(reused, scratch, aligned), "") << what;
    cases.push_back({what + "the vtable behind the table", behind, Kind::Frame});
    cases.push_back({what + "the vtable of a table written before", reused, Kind::Frame});
  }
  for (const Case& c : cases) {
    for (const size_t offset : {0, 1}) {  // as received, and at an odd address
      std::vector<uint64_t> storage(c.message.size() / 8 + 2);
      auto* at = reinterpret_cast<uint8_t*>(storage.data()) + offset;
      if (!c.message.empty()) std::memcpy(at, c.message.data(), c.message.size());
      EXPECT_EQ(ClassifySharedMessage({at, c.message.size()}), c.kind) << c.what << " at offset " << offset;
    }
  }
}

TEST(ZmqPoller, ReceivesOneMessageFromEachReadySocketInRegistrationOrder) {
  zmq::context_t context;
  ZmqPoller poller(0);
  AddPollerEndpoint(poller, context, {"inproc://second", ZMQ_PULL, 0, false, false});
  AddPollerEndpoint(poller, context, {"inproc://first", ZMQ_PULL, 5, true, false});
  // The same endpoint again goes on with the socket the poller has, neither set up nor bound (or
  // connected) a second time.
  EXPECT_NO_THROW(AddPollerEndpoint(poller, context, {"inproc://first", ZMQ_PULL, 0, false, false}));
  EXPECT_EQ(poller.sockets.size(), 2u);
  EXPECT_EQ(poller.sockets.at("inproc://first").get(zmq::sockopt::rcvhwm), 5);

  EXPECT_TRUE(poller.Wait().empty());
  EXPECT_EQ(poller.LastWaitEnd(), ZmqPoller::WaitEnd::TimedOut);

  zmq::socket_t first(context, zmq::socket_type::push), second(context, zmq::socket_type::push);
  first.connect("inproc://first");
  second.connect("inproc://second");
  for (const char* text : {"a", "b"}) first.send(zmq::buffer(std::string(text)), zmq::send_flags::none);
  second.send(zmq::buffer(std::string("c")), zmq::send_flags::none);

  const auto received = poller.Wait(-1);
  ASSERT_EQ(poller.LastWaitEnd(), ZmqPoller::WaitEnd::Ready);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, "inproc://second");
  EXPECT_EQ(received[0].second.to_string(), "c");
  EXPECT_EQ(received[1].first, "inproc://first");
  EXPECT_EQ(received[1].second.to_string(), "a");
  const auto rest = poller.Wait(-1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].second.to_string(), "b");

  ZmqWakeUp wakeUp;
  wakeUp.Raise();
  EXPECT_TRUE(poller.Wait(-1, &wakeUp).empty());
  EXPECT_EQ(poller.LastWaitEnd(), ZmqPoller::WaitEnd::Woken);
  EXPECT_FALSE(wakeUp.Consume()) << "the wake-up is spent by the wait it ended";
}

TEST(ZmqSockets, BindPushSocketRefusesAnEmptyEndpoint) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::push);
  EXPECT_EQ(ErrorText([&] { BindPushSocket(socket, "", std::nullopt); }), "Endpoint must be configured");
  BindPushSocket(socket, "inproc://bound", 3);
  EXPECT_EQ(socket.get(zmq::sockopt::sndhwm), 3);
  EXPECT_EQ(socket.get(zmq::sockopt::linger), 0);
}

// ---- peers in their handshake ----

namespace {

// A peer that speaks ZMTP 3.0 by hand over a plain TCP socket, so that a test says when each part
// of its handshake goes out: the 64-byte greeting (NULL mechanism, as client), then a READY
// command naming its socket type.
class HandPeer {
 public:
  explicit HandPeer(const std::string& endpoint) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~HandPeer() { Close(); }
  HandPeer(const HandPeer&) = delete;
  HandPeer& operator=(const HandPeer&) = delete;

  // Waits for the 10 bytes of signature the socket sends first: it has accepted the connection, and
  // its monitor has reported the accept.
  void AwaitSignature() {
    Bytes signature;
    ASSERT_TRUE(Read(10, signature));
    greetingStarted_ = true;
  }
  // Sends `bytes` as they are.
  void SendBytes(const Bytes& bytes) { Write(bytes); }
  // True once the socket has closed the connection (past what it sends first), false when it still
  // holds it open after the generous time.
  bool ClosedByPeer() {
    uint8_t byte = 0;
    for (;;) {
      pollfd item{fd_, POLLIN, 0};
      if (poll(&item, 1, static_cast<int>(kGenerous.count())) != 1) return false;
      const ssize_t n = read(fd_, &byte, 1);
      if (n <= 0) return true;  // end of stream, or reset
    }
  }

  void SendGreeting() {
    Bytes greeting(64, 0);
    greeting[0] = 0xFF;  // signature: 0xFF, 8 bytes of padding, 0x7F
    greeting[9] = 0x7F;
    greeting[10] = 3;                       // version 3.0
    std::memcpy(&greeting[12], "NULL", 4);  // mechanism, 20 bytes; as-server 0 and the filler follow
    Write(greeting);
  }
  void SendReady(const std::string& socketType) {
    // A short command frame: flags 0x04, its size, the name "READY" after its length, then the one
    // property: its name after its length, the value after its 4-byte length (network order).
    const std::string name = "Socket-Type";
    Bytes body{5, 'R', 'E', 'A', 'D', 'Y', static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    for (const int shift : {24, 16, 8, 0}) body.push_back(static_cast<uint8_t>(socketType.size() >> shift));
    body.insert(body.end(), socketType.begin(), socketType.end());
    Bytes frame{0x04, static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    Write(frame);
  }
  // The body of the next single-part message, past the socket's greeting and its commands; empty
  // when the connection ended first (a failure is added).
  Bytes ReceiveMessage() {
    Bytes bytes;
    if (!greetingRead_ && !Read(greetingStarted_ ? 54 : 64, bytes)) return {};
    greetingRead_ = true;
    for (;;) {
      Bytes head;
      if (!Read(2, head)) return {};
      uint64_t size = head[1];
      if ((head[0] & 0x02) != 0) {  // a long frame: 8 bytes of size, network order
        Bytes rest;
        if (!Read(7, rest)) return {};
        for (const uint8_t byte : rest) size = size << 8 | byte;
      }
      Bytes body;
      if (!Read(size, body)) return {};
      if ((head[0] & 0x04) != 0) continue;  // a command
      EXPECT_EQ(head[0] & 0x01, 0) << "a message of one part";
      return body;
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool Read(uint64_t count, Bytes& bytes) {
    bytes.resize(count);
    for (uint64_t done = 0; done < count;) {
      pollfd item{fd_, POLLIN, 0};
      const ssize_t n =
          poll(&item, 1, static_cast<int>(kGenerous.count())) == 1 ? read(fd_, bytes.data() + done, count - done) : 0;
      if (n <= 0) {
        ADD_FAILURE() << "the connection ended, or nothing came, " << done << " bytes into " << count;
        return false;
      }
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool greetingStarted_ = false;  // its signature read
  bool greetingRead_ = false;
};

// A bound PUSH socket and its watch, which holds messages for up to `holdLimit`; what leaves the
// watch is recorded by tag. The test holds the watch's lock throughout, as a node does while it
// runs: the watch's tender waits, and what the test asks of the watch looks at the reports.
struct WatchedPush final : PeerWatch::HeldEnds {
  explicit WatchedPush(std::chrono::milliseconds holdLimit = kGenerous, PeerWatch::Now now = &PeerWatch::Clock::now) {
    watch.UseClock(now);
    watch.Start(context, socket, holdLimit);
    locked = watch.Locked();
    BindPushSocket(socket, kAnyPort, std::nullopt);
  }
  ~WatchedPush() {
    locked.unlock();
    watch.Stop(&socket);
  }
  std::string Endpoint() { return socket.get(zmq::sockopt::last_endpoint); }
  PeerWatch::Sent Send(const Bytes& message, uint8_t tag) {
    return watch.Send(socket, zmq::buffer(message), tag, *this);
  }
  void HeldHanded(uint8_t tag) override { handed.push_back(tag); }
  void HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) override {
    dropped.insert(dropped.end(), count, tag);
    reasons.push_back(reason);
  }

  zmq::context_t context;
  zmq::socket_t socket{context, zmq::socket_type::push};
  PeerWatch watch;
  PeerWatch::Lock locked;
  std::vector<uint8_t> handed;
  std::vector<uint8_t> dropped;
  std::vector<std::string> reasons;
};

}  // namespace

// The socket takes a connection's messages only once its own side of the handshake is through:
// until then what it cannot queue is held, without a wait, and handed to it in order before
// anything sent later, at the next look or by the tear-down's flush.
TEST(ZmqPeerWatch, WhatTheSocketCannotQueueInAHandshakeIsHeldAndReachesThePeerInOrder) {
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "handed by the tear-down's flush" : "handed at the next look");
    WatchedPush push;
    HandPeer peer(push.Endpoint());
    peer.SendGreeting();
    ASSERT_TRUE(Until([&] { return push.watch.Handshaking() == 1; })) << "the connection was never accepted";
    const std::vector<Bytes> messages{MakeFrame(1, 11), MakeFrame(2, 22), MakeFrame(3, 33)};
    EXPECT_EQ(push.Send(messages[0], 1), PeerWatch::Sent::HoldBegun);
    EXPECT_EQ(push.Send(messages[1], 2), PeerWatch::Sent::Held);
    EXPECT_EQ(push.watch.Holds(), 1u);
    peer.SendReady("PULL");
    if (flush) {
      push.watch.FlushHeld(push.socket, push, std::chrono::steady_clock::now() + kGenerous);
    } else {
      ASSERT_TRUE(Until([&] { return push.watch.HandHeld(push.socket, push); }));
    }
    EXPECT_EQ(push.Send(messages[2], 3), PeerWatch::Sent::Queued);
    for (const Bytes& message : messages) EXPECT_EQ(peer.ReceiveMessage(), message);
    EXPECT_EQ(push.handed, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(push.dropped.empty());
  }
}

// A connection that never speaks (a port scan, a client that is not ZeroMQ) holds nothing up: what
// the socket cannot queue is held, and dropped, told by tag and with why, once the connection ends,
// once its hold's limit has passed, or when the tear-down's flush ends. A connection has one hold:
// past its limit the next message is refused at once.
TEST(ZmqPeerWatch, AConnectionThatNeverSpeaksHasWhatItHeldDroppedWithoutAWait) {
  const std::string stalled =
      "the high-water mark (1000 messages) is reached, or the connection is not complete yet, for the 1 connected peer";
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    std::function<void(WatchedPush&, HandPeer&)> end;
    std::string reason;
    PeerWatch::Sent next;  // of a message sent then
  };
  const std::vector<Case> cases{
      {"the connection closes", kGenerous,
       [](WatchedPush& push, HandPeer& peer) {
         peer.Close();
         ASSERT_TRUE(Until([&] { return push.watch.Peers() == 0; })) << "the closed connection was never counted";
         ASSERT_TRUE(Until([&] { return push.watch.HandHeld(push.socket, push); }));
       },
       "no peer is connected", PeerWatch::Sent::Refused},
      {"its limit passes", std::chrono::milliseconds(100),
       [](WatchedPush& push, HandPeer&) { ASSERT_TRUE(Until([&] { return push.watch.HandHeld(push.socket, push); })); },
       stalled, PeerWatch::Sent::Refused},
      {"the flush's time ends", kGenerous,
       [](WatchedPush& push, HandPeer&) {
         push.watch.FlushHeld(push.socket, push, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
       },
       stalled, PeerWatch::Sent::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchedPush push(c.limit);
    HandPeer peer(push.Endpoint());  // says nothing
    ASSERT_TRUE(Until([&] { return push.watch.Handshaking() == 1; })) << "the connection was never accepted";
    const Bytes message = MakeFrame(1, 11);
    const PeerWatch::Sent first = push.Send(message, 7);
    // On a loaded machine the first send may come after a short limit: refused then.
    const bool held = first == PeerWatch::Sent::HoldBegun;
    EXPECT_TRUE(held || (c.limit < kGenerous && first == PeerWatch::Sent::Refused));
    if (held) {
      EXPECT_EQ(push.Send(message, 8), PeerWatch::Sent::Held);
    }
    c.end(push, peer);
    EXPECT_EQ(push.watch.HeldCount(), 0u);
    EXPECT_EQ(push.Send(message, 9), held ? c.next : PeerWatch::Sent::Refused);
    EXPECT_EQ(push.watch.Holds(), held ? 1u : 0u);
    EXPECT_TRUE(push.handed.empty());
    if (held) {
      EXPECT_EQ(push.dropped, (std::vector<uint8_t>{7, 8}));
      EXPECT_EQ(push.reasons, (std::vector<std::string>{c.reason, c.reason}));
    }
  }
}

// libzmq reports the end of a handshake without saying whose; a connection whose socket type does
// not match closes without any report of it.
TEST(ZmqPeerWatch, EveryWayAHandshakeEndsTakesTheConnectionOffTheCount) {
  struct Case {
    const char* what;
    std::function<void(HandPeer&)> end;
    int peers;  // left connected
  };
  const std::vector<Case> cases{
      {"READY of a PULL", [](HandPeer& peer) { peer.SendReady("PULL"); }, 1},
      {"closed after the greeting", [](HandPeer& peer) { peer.Close(); }, 0},
      {"READY of a PUSH, which a PUSH takes no messages from", [](HandPeer& peer) { peer.SendReady("PUSH"); }, 0},
  };
  for (const Case& c : cases) {
    WatchedPush push;
    HandPeer peer(push.Endpoint());
    peer.SendGreeting();
    ASSERT_TRUE(Until([&] { return push.watch.Handshaking() == 1; })) << c.what;
    c.end(peer);
    EXPECT_TRUE(Until([&] { return push.watch.Handshaking() == 0 && push.watch.Peers() == c.peers; })) << c.what;
    EXPECT_NE(push.watch.AfterFailedSend(push.socket), PeerWatch::Retry::Hold) << c.what;
  }
}

// The watch's clock in the test below: it moves only when the test moves it.
PeerWatch::Clock::time_point testNow{std::chrono::hours(1)};
PeerWatch::Clock::time_point TestNow() { return testNow; }

// Every send looks at the reports, queued or not, so that a connection is stamped from its accept:
// one that never speaks, accepted while a receiver took every message, is past its hold when that
// receiver leaves, and what the socket cannot queue then is refused at once, not held for it as for
// a connection just accepted.
TEST(ZmqPeerWatch, AConnectionAcceptedLongBeforeTheSendsFailHasNothingHeldForIt) {
  using namespace std::chrono_literals;
  WatchedPush push(1000ms, &TestNow);
  const Bytes message = MakeFrame(1, 11);
  const auto send = [&] {
    testNow += 1ms;  // a look is due at every send
    return push.Send(message, 1);
  };
  auto receiver = std::make_unique<Peer>(zmq::socket_type::pull);
  receiver->Connect(push.Endpoint());
  ASSERT_TRUE(Until([&] { return send() == PeerWatch::Sent::Queued && push.watch.HeldCount() == 0; }))
      << "the receiver never connected";
  HandPeer silent(push.Endpoint());
  silent.AwaitSignature();  // the accept is reported
  EXPECT_EQ(send(), PeerWatch::Sent::Queued);
  testNow += 2000ms;  // the receiver takes every message meanwhile
  EXPECT_EQ(send(), PeerWatch::Sent::Queued);
  receiver.reset();
  PeerWatch::Sent sent = PeerWatch::Sent::Queued;
  ASSERT_TRUE(Until([&] { return (sent = send()) != PeerWatch::Sent::Queued; })) << "the receiver never left";
  EXPECT_EQ(sent, PeerWatch::Sent::Refused);
  EXPECT_EQ(push.watch.HeldCount(), 0u);
  EXPECT_EQ(push.watch.AcceptedSoFar(), 2u);
}

// ---- configuration ----

// What is missing, a negative high-water mark, and a bind that fails at BuildUp (an endpoint another
// socket holds, an ipc path a live socket or another kind of file holds, an ipc folder that does
// not exist), named with the node, the key and the endpoint.
TEST(ZmqStreamNodes, ConfigurationRefusalsSayWhatIsMissingOrWrong) {
  using P = std::vector<std::pair<std::string, TestKit::ParameterValue>>;
  Peer holder(zmq::socket_type::pull);
  const std::string taken = holder.Bind(kAnyPort);
  const TestKit::ScratchFolder folder("corvane-zmq");
  const std::string nowhere = "ipc://" + folder.File("no-such-folder") + "/stream";
  const std::string inUse = std::string("\": bind failed: ") + std::strerror(EADDRINUSE) +
                            "; expected an endpoint no other socket is bound to";
  Peer pathHolder(zmq::socket_type::pull);
  const std::string heldPath = folder.File("held");
  const std::string held = pathHolder.Bind("ipc://" + heldPath);
  const std::string plainPath = folder.File("plain");
  std::ofstream(plainPath) << "kept";
  const std::string plain = "ipc://" + plainPath;
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string text;
  };
  const std::vector<Case> cases{
      {"sink on a taken endpoint",
       [&] {
         MakeNode<ZMQSink>(P{{"StreamEP", taken}})->BuildUp();
       },
       "zmqSink node 7: StreamEP = \"" + taken + inUse},
      {"source pushing sets on a taken endpoint",
       [&] {
         MakeNode<ZMQSource>(P{{"StreamEP", std::string("tcp://127.0.0.1:5")}, {"PubParamPushEP", taken}})->BuildUp();
       },
       "zmqSource node 7: PubParamPushEP = \"" + taken + inUse},
      {"sink on an ipc path a live socket holds",
       [&] {
         MakeNode<ZMQSink>(P{{"StreamEP", held}})->BuildUp();
       },
       "zmqSink node 7: StreamEP = \"" + held + "\": bind failed: " + std::strerror(EADDRINUSE) +
           " (a live socket listens on " + heldPath + "); expected an endpoint no other socket is bound to"},
      {"source pushing sets on an ipc path that holds a regular file",
       [&] {
         MakeNode<ZMQSource>(P{{"StreamEP", std::string("tcp://127.0.0.1:5")}, {"PubParamPushEP", plain}})->BuildUp();
       },
       "zmqSource node 7: PubParamPushEP = \"" + plain + "\": bind failed: " + plainPath +
           " is a regular file, which libzmq would delete to bind there; expected a path that holds no file, or the "
           "socket file a process left when it ended"},
      {"sink with a negative high-water mark",
       [] {
         MakeNode<ZMQSink>(P{{"OutboundHighWaterMark", int32_t{-1}}});
       },
       "zmqSink node 7: OutboundHighWaterMark = -1 refused: expected 0 (no limit) or more messages"},
      {"source with a negative high-water mark",
       [] {
         MakeNode<ZMQSource>(P{{"InboundHighWaterMark", int32_t{-5}}});
       },
       "zmqSource node 7: InboundHighWaterMark = -5 refused: expected 0 (no limit) or more messages"},
      {"sink in a folder that does not exist",
       [&] {
         MakeNode<ZMQSink>(P{{"StreamEP", nowhere}})->BuildUp();
       },
       "zmqSink node 7: StreamEP = \"" + nowhere + "\": bind failed: " + std::strerror(ENOENT) +
           "; expected a path in a folder that exists"},
      {"sink without StreamEP", [] { MakeNode<ZMQSink>(P{})->BuildUp(); }, "Endpoint must be configured"},
      {"sink with an empty PubParamPullEP",
       [] {
         MakeNode<ZMQSink>(P{{"StreamEP", std::string(kAnyPort)}, {"PubParamPullEP", std::string("")}})->BuildUp();
       },
       "Endpoint must be configured"},
      {"source without StreamEP", [] { MakeNode<ZMQSource>(P{})->BuildUp(); }, "StreamEP must be configured"},
      {"source with an empty PubParamPullEP",
       [] {
         MakeNode<ZMQSource>(P{{"StreamEP", std::string("tcp://127.0.0.1:5")}, {"PubParamPullEP", std::string("")}})
             ->BuildUp();
       },
       "PubParamPullEP must be configured"},
      {"source Process before BuildUp",
       [] {
         std::vector<FrameRecord> records(2);
         MakeNode<ZMQSource>(P{{"StreamEP", std::string("tcp://127.0.0.1:5")}})->Process(records, {}, 1);
       },
       "Poller must be configured"},
      {"published set with an empty PubParamPushEP",
       [] {
         const Bytes set = TestKit::BuildParameterSet(1);
         MakeNode<ZMQSink>(P{{"PubParamPushEP", std::string("")}})->SetParameters(FlowContext{}, set, {});
       },
       "Endpoint must be configured"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  // The refused binds took nothing over: the holder still receives, the file is still there.
  Peer sender(zmq::socket_type::push);
  sender.Connect(held);
  sender.Send(std::string("still here"));
  EXPECT_EQ(pathHolder.Receive(), Bytes({'s', 't', 'i', 'l', 'l', ' ', 'h', 'e', 'r', 'e'}));
  std::string kept;
  std::ifstream(plainPath) >> kept;
  EXPECT_EQ(kept, "kept");
}

// A socket file no one listens on any more (its process ended without removing it) is bound over.
TEST(ZmqStreamNodes, AnIpcPathLeftByAClosedSocketIsBound) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  const std::string path = folder.File("stale");
  const int left = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(left, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(left);  // the file stays
  auto sink = MakeNode<ZMQSink>({{"StreamEP", "ipc://" + path}, {"EnableEndOfData", false}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(sink->BoundStreamEndpoint());
  Handshake(*sink, peer);  // frames reach the peer
  sink->TearDown();
}

// A bind whose port (or ipc file) libzmq chooses names what it took; one given in full says nothing.
TEST(ZmqStreamNodes, AWildcardBindTellsTheEndpointTaken) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  const struct {
    const char* key;
    std::string endpoint;
    bool told;
  } cases[]{{"StreamEP", "tcp://127.0.0.1:*", true},
            {"StreamEP", "tcp://127.0.0.1:0", true},
            {"PubParamPushEP", "tcp://127.0.0.1:0", true},
            {"StreamEP", "ipc://" + folder.File("fixed"), false}};
  for (const auto& c : cases) {
    const bool stream = std::string(c.key) == "StreamEP";
    std::vector<std::pair<std::string, TestKit::ParameterValue>> keys{{"StreamEP", c.endpoint},
                                                                      {"EnableEndOfData", false}};
    if (!stream) keys = {{"StreamEP", "ipc://" + folder.File("stream")}, {c.key, c.endpoint}};
    auto sink = MakeNode<ZMQSink>(keys);
    LogCapture log;
    sink->BuildUp();
    const std::string bound = stream ? sink->BoundStreamEndpoint() : sink->BoundParameterPushEndpoint();
    const std::string line = "zmqSink node 7: " + std::string(c.key) + " = \"" + c.endpoint + "\" bound to " + bound;
    EXPECT_EQ(log.Contains(line), c.told) << c.endpoint << "\n" << log.Text();
    if (!c.told) EXPECT_FALSE(log.Contains(" bound to ")) << log.Text();
    sink->TearDown();
  }
}

// ---- sink ----

TEST(ZmqSink, FramesOfContinuingParentsArriveByteForByteThenTheEmptyMessage) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}, {"OutboundHighWaterMark", int32_t{50}}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(sink->BoundStreamEndpoint());
  Handshake(*sink, peer);

  const std::vector<Bytes> frames{MakeFrame(1, 10), MakeFrame(2, 20), MakeFrame(3, 30)};
  auto records = ParentRecords(
      {{frames[0], ProcessResult::Continue}, {frames[1], ProcessResult::Break}, {frames[2], ProcessResult::Continue}});
  const std::vector<uint32_t> parents{1, 2, 3};
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(sink->Process(records, parents, 0), ProcessResult::Continue);
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(peer.Receive(), frames[0]);
    EXPECT_EQ(peer.Receive(), frames[2]);
  }
  LogCapture log;
  sink->TearDown();
  EXPECT_EQ(peer.Receive(), Bytes{}) << "the end of data is the empty message";
  EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSink::TearDown sent EOD"));
  EXPECT_FALSE(peer.Ready(std::chrono::milliseconds(0)));
}

TEST(ZmqSink, FramesStillQueuedAtTearDownReachAConnectedPeer) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(sink->BoundStreamEndpoint());
  Handshake(*sink, peer);
  // 200 frames of 64 KB, sent in one go and taken by the peer only after the sink has torn down.
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 200; ++i) {
    FrameRecord record;
    TestKit::radar::WriteTarnFrame(record, i, std::vector<float>(16000, static_cast<float>(i)));
    frames.push_back(ToBytes(record.GetFrameBytes()));
  }
  for (const Bytes& frame : frames) {
    auto records = ParentRecords({{frame, ProcessResult::Continue}});
    const std::vector<uint32_t> parent{1};
    sink->Process(records, parent, 0);
  }
  LogCapture log;
  sink->TearDown();
  EXPECT_FALSE(log.Contains("uncounted")) << log.Text();
  for (const Bytes& frame : frames) ASSERT_EQ(peer.Receive(), frame);
  EXPECT_EQ(peer.Receive(), Bytes{});
}

// What is still queued when the tear-down's second ends is discarded by libzmq, uncounted, and the
// end of data with it: the tear-down tells how many frames were handed to the socket, for a
// receiver to count against.
TEST(ZmqSink, FramesStillQueuedWhenTheTearDownsSecondEndsAreToldByTheCountHandedToTheSocket) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
  sink->BuildUp();
  zmq::context_t context;
  zmq::socket_t peer(context, zmq::socket_type::pull);
  peer.set(zmq::sockopt::linger, 0);
  peer.set(zmq::sockopt::rcvhwm, 1);
  peer.set(zmq::sockopt::rcvbuf, 65536);
  peer.connect(sink->BoundStreamEndpoint());
  {
    // Probes until the peer has one, which it takes.
    const Bytes probe = MakeFrame(0, 0);
    auto records = ParentRecords({{probe, ProcessResult::Continue}});
    LogCapture quiet;
    zmq::pollitem_t item{peer.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_TRUE(Until([&] {
      sink->Process(records, std::vector<uint32_t>{1}, 0);
      return zmq::poll(&item, 1, std::chrono::milliseconds(10)) == 1;
    })) << "the peer never connected";
  }
  // 48 frames of 512 KB, more than the peer's queue and the sockets' buffers hold: the peer takes
  // nothing until the sink has gone.
  FrameRecord big;
  TestKit::radar::WriteTarnFrame(big, 1, std::vector<float>(131072, 1.0f));
  auto records = ParentRecords({{ToBytes(big.GetFrameBytes()), ProcessResult::Continue}});
  const uint64_t dropped = sink->DroppedFrames();  // probes sent before the connection
  for (int i = 0; i < 48; ++i) sink->Process(records, std::vector<uint32_t>{1}, 0);
  EXPECT_EQ(sink->DroppedFrames(), dropped) << "below the high-water mark every frame is queued";
  const uint64_t handed = sink->HandedFrames();
  const std::string bound = sink->BoundStreamEndpoint();
  LogCapture log;
  sink->TearDown();
  EXPECT_TRUE(log.Contains("zmqSink node 7: StreamEP " + bound +
                           ": the 1000 ms the tear-down gives what is queued ended first: of the " +
                           std::to_string(handed) +
                           " frames handed to the socket since build-up, those the peers had not taken by then were "
                           "discarded by libzmq, uncounted, and the end of data with them; a receiver that counts "
                           "fewer lost the rest here"))
      << log.Text();
}

// A sender whose run failed must not end its receivers' data as if the stream were whole: its
// tear-down sends the failure mark instead of the end of data, which fails the receiving run naming
// the source, after the frames before it.
TEST(ZmqSink, TornDownAfterAFailedRunItFailsTheSourcesRunInsteadOfEndingItsData) {
  for (const bool failed : {false, true}) {
    auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
    FlowRunner runner;  // the sink's services: the run it belongs to
    sink->services = &runner;
    sink->BuildUp();
    auto source = MakeNode<ZMQSource>({{"StreamEP", sink->BoundStreamEndpoint()}});
    RecordingServices services;
    source->services = &services;
    source->BuildUp();
    std::vector<FrameRecord> received(2);
    const Bytes frame = MakeFrame(5, 50);
    auto records = ParentRecords({{frame, ProcessResult::Continue}});
    {
      LogCapture quiet;  // frames sent before the connection is complete are dropped
      auto step = std::async(std::launch::async, [&] { return source->Process(received, {}, 1); });
      EXPECT_TRUE(Until([&] {
        sink->Process(records, std::vector<uint32_t>{1}, 0);
        return step.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
      })) << "no frame arrived";
      if (step.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) source->Interrupt();
      EXPECT_EQ(step.get(), ProcessResult::Continue);
    }
    if (failed) runner.NoteRunFailed();
    const std::string bound = sink->BoundStreamEndpoint();
    LogCapture log;
    sink->TearDown();
    EXPECT_TRUE(
        log.Contains(failed ? "ZMQSink::TearDown sent the failure mark: the run failed" : "ZMQSink::TearDown sent EOD"))
        << log.Text();
    // The frames still on their way, then the end.
    std::string error;
    ProcessResult end = ProcessResult::Continue;
    while (end == ProcessResult::Continue && error.empty()) {
      try {
        end = source->Process(received, {}, 1);
        EXPECT_TRUE(end != ProcessResult::Continue || ToBytes(received[1].GetFrameBytes()) == frame);
      } catch (const FlowProcessError& e) {
        error = e.what();
      }
    }
    if (failed) {
      EXPECT_EQ(error, "zmqSource node 7: the sender's run failed: it ended the stream on StreamEP " + bound +
                           " with the failure mark, not with the end of data (the frames before it were taken)");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(end, ProcessResult::EndOfData);
    }
    source->TearDown();
  }
}

// In place the sink's data slot is its first parent's: it sends what it sends with a record of its
// own and leaves the record as the parent wrote it.
TEST(ZmqSink, InPlaceSendsWhatARecordOfItsOwnSendsAndLeavesTheParentsRecord) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(sink->BoundStreamEndpoint());
  Handshake(*sink, peer);
  const std::vector<Bytes> frames{MakeFrame(1, 10), MakeFrame(2, 20)};
  auto records = ParentRecords({{frames[0], ProcessResult::Continue}, {frames[1], ProcessResult::Continue}});
  const std::vector<uint32_t> parents{1, 2};
  EXPECT_EQ(sink->Process(records, parents, 0), ProcessResult::Continue);  // a record of its own
  EXPECT_EQ(sink->Process(records, parents, 1), ProcessResult::Continue);  // in place
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(peer.Receive(), frames[0]);
    EXPECT_EQ(peer.Receive(), frames[1]);
  }
  EXPECT_EQ(ToBytes(records[1].GetFrameBytes()), frames[0]);
  EXPECT_EQ(records[1].lastResult, static_cast<uint32_t>(ProcessResult::Continue));
  sink->TearDown();
}

TEST(ZmqSink, WithPubParamPushEPEqualToStreamEPTheStreamCarriesEachSetAheadOfTheFramesAfterIt) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  const std::string stream = "ipc://" + folder.File("stream");
  auto sink = MakeNode<ZMQSink>({{"StreamEP", stream}, {"PubParamPushEP", stream}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(stream);
  Handshake(*sink, peer);
  const Bytes set = TestKit::BuildParameterSet(0x99, 1, 2, 3);
  const Bytes frame = MakeFrame(7, 70);
  auto records = ParentRecords({{frame, ProcessResult::Continue}});
  sink->SetParameters(FlowContext{}, set, {});
  sink->Process(records, std::vector<uint32_t>{1}, 0);
  EXPECT_FALSE(sink->ParameterPushBound()) << "no second socket on the stream's endpoint";
  sink->TearDown();
  EXPECT_EQ(peer.Receive(), set);
  EXPECT_EQ(peer.Receive(), frame);
  EXPECT_EQ(peer.Receive(), Bytes{}) << "the end of data";
}

TEST(ZmqSink, WithoutAPeerADropIsToldOnceNamingNodeEndpointAndReasonThenCounted) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}, {"EnableEndOfData", false}});
  sink->BuildUp();
  auto records =
      ParentRecords({{MakeFrame(1, 1), ProcessResult::Continue}, {MakeFrame(2, 2), ProcessResult::Continue}});
  const std::vector<uint32_t> parents{1, 2};
  LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  for (int tick = 0; tick < 500; ++tick) EXPECT_EQ(sink->Process(records, parents, 0), ProcessResult::Continue);
  sink->TearDown();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(sink->DroppedFrames(), 1000u);
  const std::string who = "Failed sending SignalFrame. zmqSink node 7: StreamEP " + std::string("tcp://127.0.0.1:");
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with(who)) << lines.front();
  EXPECT_TRUE(lines.front().ends_with(" dropped a frame: no peer is connected")) << lines.front();
  // Then a line a second at most, the last at the tear-down; together they count every drop.
  uint64_t counted = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t more = lines[i].find(" dropped ");
    ASSERT_TRUE(lines[i].starts_with(who) && more != std::string::npos) << lines[i];
    const uint64_t n = std::stoull(lines[i].substr(more + 9));
    EXPECT_TRUE(lines[i].ends_with(" s: " + std::to_string(n) + " because no peer is connected")) << lines[i];
    counted += n;
  }
  EXPECT_EQ(counted, 1000u) << log.Text();
  EXPECT_LE(lines.size(), 2 + static_cast<size_t>(seconds)) << log.Text();
  EXPECT_FALSE(log.Contains("sent EOD"));
}

// The drops told in `log`'s lines that begin with `prefix`: one for a line of the first, the count of
// a line that counts more.
uint64_t ToldDrops(LogCapture& log, const std::string& prefix) {
  uint64_t told = 0;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(" dropped ");
    if (!line.starts_with(prefix) || at == std::string::npos) continue;
    const std::string rest = line.substr(at + 9);
    told += rest.starts_with("a ") ? 1 : std::stoull(rest);
  }
  return told;
}

// A peer whose connection is accepted but that never speaks (a plain TCP socket: a port scan, a
// client that is not ZeroMQ) holds no send up: what the socket cannot queue while the connection
// may still be in its handshake is held, at most the high-water mark of it, and dropped once the
// connection has ended, told with the other drops. So on either endpoint the sink binds: frames,
// and published sets.
TEST(ZmqSink, APeerThatNeverSpeaksHoldsNoSendUpAndWhatWasHeldForItIsDroppedAndTold) {
  for (const bool sets : {false, true}) {
    SCOPED_TRACE(sets ? "published sets" : "frames");
    auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)},
                                   {"OutboundHighWaterMark", int32_t{2}},
                                   {"PubParamPushEP", std::string("tcp://127.0.0.1:0")},
                                   {"EnableEndOfData", false}});
    sink->BuildUp();
    const std::string bound = sets ? sink->BoundParameterPushEndpoint() : sink->BoundStreamEndpoint();
    auto records = ParentRecords({{MakeFrame(1, 1), ProcessResult::Continue}});
    const Bytes set = TestKit::BuildParameterSet(1);
    const auto send = [&] {
      if (sets)
        sink->SetParameters(FlowContext{}, set, {});
      else
        sink->Process(records, std::vector<uint32_t>{1}, 0);
    };
    const std::string hold = "zmqSink node 7: " + std::string(sets ? "PubParamPushEP " : "StreamEP ") + bound +
                             " holds what it cannot queue, up to 1000 ms, for a connection still completing its "
                             "handshake";
    LogCapture log;
    auto peer = std::make_unique<HandPeer>(bound);  // says nothing
    // Sent until one is held: those before the connection was accepted found no peer.
    uint64_t sent = 0;
    ASSERT_TRUE(Until([&] {
      send();
      ++sent;
      return log.Contains(hold);
    }));
    const uint64_t dropped = sink->DroppedFrames();
    for (int more = 0; more < 3; ++more, ++sent) send();
    if (!sets) {
      EXPECT_EQ(sink->HandedFrames(), 0u);
      EXPECT_EQ(sink->DroppedFrames(), dropped + 2) << "two held, the two past the high-water mark dropped at once";
    }
    peer.reset();
    sink->TearDown();
    EXPECT_EQ(log.Text().find(hold), log.Text().rfind(hold)) << "one hold: " << log.Text();
    EXPECT_EQ(ToldDrops(log, sets ? "Failed Sending Publish Parameters." : "Failed sending SignalFrame."), sent)
        << log.Text();
    if (!sets) {
      EXPECT_TRUE(log.Contains(
          "the high-water mark (2 messages) is reached, or the connection is not complete yet, for the 1 connected "
          "peer"))
          << log.Text();
    }
  }
}

// Frames sent while a receiver's connection is still in its handshake are held, and reach it in
// order before the later ones: at the next tick, or by the tear-down ahead of the end of data.
TEST(ZmqSink, FramesSentWhileAReceiverCompletesItsHandshakeReachItInOrder) {
  for (const bool tearDown : {false, true}) {
    SCOPED_TRACE(tearDown ? "handed by the tear-down" : "handed at the next tick");
    auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
    sink->BuildUp();
    HandPeer peer(sink->BoundStreamEndpoint());
    peer.SendGreeting();
    ASSERT_TRUE(Until([&] { return sink->StreamPeers() == 1; })) << "the connection was never accepted";
    std::vector<Bytes> frames{MakeFrame(1, 10), MakeFrame(2, 20)};
    for (const Bytes& frame : frames) {
      auto records = ParentRecords({{frame, ProcessResult::Continue}});
      sink->Process(records, std::vector<uint32_t>{1}, 0);
    }
    EXPECT_EQ(sink->HandedFrames(), 0u);
    EXPECT_EQ(sink->DroppedFrames(), 0u);
    peer.SendReady("PULL");
    if (!tearDown) {
      auto idle = ParentRecords({});
      ASSERT_TRUE(Until([&] {
        sink->Process(idle, {}, 0);
        return sink->HandedFrames() == 2;
      }));
      frames.push_back(MakeFrame(3, 30));
      auto records = ParentRecords({{frames.back(), ProcessResult::Continue}});
      sink->Process(records, std::vector<uint32_t>{1}, 0);
    }
    LogCapture log;
    sink->TearDown();
    EXPECT_EQ(sink->HandedFrames(), frames.size());
    EXPECT_EQ(sink->DroppedFrames(), 0u);
    for (const Bytes& frame : frames) EXPECT_EQ(peer.ReceiveMessage(), frame);
    EXPECT_EQ(peer.ReceiveMessage(), Bytes{}) << "the end of data";
    EXPECT_TRUE(log.Contains("ZMQSink::TearDown sent EOD")) << log.Text();
  }
}

// What the stream socket's monitor reports is taken in as it comes, whether the sink is called or
// not (a sink behind a gate gets no call): 2,000 connections opened and closed while the sink gets
// none are each counted, and once its receiver has left, the frames the sink cannot queue are told
// as found without a peer.
TEST(ZmqSink, ConnectionsOpenedAndClosedWhileTheSinkGetsNoCallAreTakenInAsTheyCome) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}, {"EnableEndOfData", false}});
  sink->BuildUp();
  auto receiver = std::make_unique<Peer>(zmq::socket_type::pull);
  receiver->Connect(sink->BoundStreamEndpoint());
  Handshake(*sink, *receiver);
  const PeerWatch& watch = sink->StreamWatch();
  const uint64_t before = watch.AcceptedSoFar();  // the receiver's
  constexpr uint64_t Connections = 2000;
  for (uint64_t opened = 0; opened < Connections; ++opened) {
    HandPeer passing(sink->BoundStreamEndpoint());
    passing.AwaitSignature();  // accepted and reported; closed at once
  }
  EXPECT_TRUE(Until([&] { return watch.AcceptedSoFar() == before + Connections && watch.PeersSoFar() == 1; }))
      << watch.AcceptedSoFar() - before << " accepted, " << watch.PeersSoFar() << " connected";
  receiver.reset();
  EXPECT_TRUE(Until([&] { return watch.PeersSoFar() == 0; })) << watch.PeersSoFar() << " connected";
  LogCapture log;
  auto records = ParentRecords({{MakeFrame(1, 10), ProcessResult::Continue}});
  const std::vector<uint32_t> parent{1};
  // A frame or two may still go to the receiver's connection before the socket has taken up its end.
  const uint64_t dropped = sink->DroppedFrames();
  ASSERT_TRUE(Until([&] {
    sink->Process(records, parent, 0);
    return sink->DroppedFrames() != dropped;
  }));
  EXPECT_GT(watch.Tended(), 0u);
  sink->TearDown();
  EXPECT_EQ(ToldDrops(log, "Failed sending SignalFrame."), sink->DroppedFrames() - dropped) << log.Text();
  EXPECT_TRUE(log.Contains("because no peer is connected")) << log.Text();
  EXPECT_FALSE(log.Contains("connected peer")) << log.Text();
}

// The first report is taken in as it comes too: a connection that never speaks, accepted before the
// sink's first call, is counted without one.
TEST(ZmqSink, AConnectionBeforeTheFirstCallIsCountedWithoutOne) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}, {"EnableEndOfData", false}});
  sink->BuildUp();
  HandPeer silent(sink->BoundStreamEndpoint());
  silent.AwaitSignature();
  EXPECT_TRUE(Until([&] { return sink->StreamWatch().PeersSoFar() == 1; }));
  silent.Close();
  EXPECT_TRUE(Until([&] { return sink->StreamWatch().PeersSoFar() == 0; }));
  sink->TearDown();
}

// The stream socket deals the frames round its receivers, one each in turn: two receivers share
// the stream, each in order, and at the tear-down each gets an end of data, also beside a
// connection that never completed its handshake.
TEST(ZmqSink, EveryReceiverConnectedAtTheEndGetsTheEndOfData) {
  for (const bool silentToo : {false, true}) {
    SCOPED_TRACE(silentToo ? "and a peer that never speaks" : "two receivers");
    auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
    sink->BuildUp();
    std::vector<std::unique_ptr<Peer>> receivers;
    for (int i = 0; i < 2; ++i) {
      receivers.push_back(std::make_unique<Peer>(zmq::socket_type::pull));
      receivers.back()->Connect(sink->BoundStreamEndpoint());
    }
    std::optional<HandPeer> silent;
    if (silentToo) {
      silent.emplace(sink->BoundStreamEndpoint());
      silent->AwaitSignature();
    }
    {
      // Probes (value -1) until each receiver has one: both connections are complete.
      LogCapture quiet;
      const Bytes probe = MakeFrame(0, -1);
      auto records = ParentRecords({{probe, ProcessResult::Continue}});
      ASSERT_TRUE(Until([&] {
        sink->Process(records, std::vector<uint32_t>{1}, 0);
        return receivers[0]->Ready(std::chrono::milliseconds(1)) && receivers[1]->Ready(std::chrono::milliseconds(1));
      })) << "a receiver never connected";
    }
    const uint64_t dropped = sink->DroppedFrames();  // probes before the connections
    std::vector<Bytes> frames;
    for (uint32_t i = 1; i <= 1000; ++i) {
      frames.push_back(MakeFrame(i, static_cast<int32_t>(i)));
      auto records = ParentRecords({{frames.back(), ProcessResult::Continue}});
      sink->Process(records, std::vector<uint32_t>{1}, 0);
    }
    EXPECT_EQ(sink->DroppedFrames(), dropped);
    sink->TearDown();
    std::vector<Bytes> all;
    for (auto& receiver : receivers) {
      std::vector<Bytes> got;
      for (Bytes message = receiver->Receive(); !message.empty(); message = receiver->Receive()) {
        if (message != MakeFrame(0, -1)) got.push_back(message);
      }
      EXPECT_FALSE(got.empty()) << "the receivers share the stream";
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const Bytes& a, const Bytes& b) {
        return std::find(frames.begin(), frames.end(), a) < std::find(frames.begin(), frames.end(), b);
      })) << "each receiver's share in order";
      all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<Bytes> sent = frames;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(all, sent) << "every frame once";
  }
}

// ---- source ----

class ZmqSourceTest : public testing::Test {
 protected:
  void Start(std::vector<std::pair<std::string, TestKit::ParameterValue>> parameters) {
    const std::string endpoint = peer_.Bind(kAnyPort);
    parameters.emplace_back("StreamEP", endpoint);
    source_ = MakeNode<ZMQSource>(parameters);
    source_->services = &services_;
    source_->BuildUp();
  }
  ProcessResult Step() { return source_->Process(records_, {}, 1); }
  Bytes Frame() { return ToBytes(records_[1].GetFrameBytes()); }

  Peer peer_{zmq::socket_type::push};
  RecordingServices services_;
  std::unique_ptr<ZMQSource> source_;
  std::vector<FrameRecord> records_ = std::vector<FrameRecord>(2);
};

TEST_F(ZmqSourceTest, FramesArriveByteForByteAndTheEmptyMessageEndsTheData) {
  Start({{"InboundHighWaterMark", int32_t{20}}});
  const std::vector<Bytes> frames{MakeFrame(1, 100), MakeFrame(2, 200)};
  for (const Bytes& frame : frames) peer_.Send(frame);
  peer_.Send(Bytes{});
  for (const Bytes& frame : frames) {
    ASSERT_EQ(Step(), ProcessResult::Continue);
    EXPECT_EQ(Frame(), frame);
  }
  LogCapture log;
  EXPECT_EQ(Step(), ProcessResult::EndOfData);
  EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSource::Process received EOD"));
  source_->TearDown();
}

// Where a reader restamps the source's frames (a syncBuffer says so on the record), the check tells
// whether each one's timestamp is its own, as it does for local time injected; else the plain check.
TEST_F(ZmqSourceTest, AFrameAReaderRestampsIsToldWhetherItsTimestampIsItsOwn) {
  Start({});
  const Bytes frame = MakeFrame(1, 100);
  peer_.Send(frame);
  peer_.Send(frame);
  ASSERT_EQ(Step(), ProcessResult::Continue);
  EXPECT_EQ(records_[1].KnownLayout() & FrameRecord::kTimestampAlone, 0);
  records_[1].NoteRestampingReader();
  ASSERT_EQ(Step(), ProcessResult::Continue);
  EXPECT_EQ(records_[1].KnownLayout() & FrameRecord::kTimestampAlone, FrameRecord::kTimestampAlone);
  EXPECT_EQ(Frame(), frame);
  source_->TearDown();
}

TEST_F(ZmqSourceTest, InjectedLocalTimeChangesOnlyTheStoredStamp) {
  Start({{"InjectLocalTime", true}, {"EnableEndOfData", false}});
  const Bytes stamped = MakeFrame(5, 500, 1234);
  const Bytes unstamped = MakeFrame(6, 600, 0, false);
  peer_.Send(stamped);
  peer_.Send(unstamped);
  peer_.Send(Bytes{});
  peer_.Send(stamped);

  ASSERT_EQ(Step(), ProcessResult::Continue);
  EXPECT_GT(records_[1].GetTimestamp(), 1'600'000'000'000u);
  const Bytes got = Frame();
  ASSERT_EQ(got.size(), stamped.size());
  size_t differing = 0;
  for (size_t i = 0; i < got.size(); ++i) differing += got[i] != stamped[i] ? 1 : 0;
  EXPECT_GE(differing, 1u);
  EXPECT_LE(differing, 8u) << "only the 8-byte stamp may change";
  records_[1].SetTimestamp(1234);
  EXPECT_EQ(Frame(), stamped);

  ASSERT_EQ(Step(), ProcessResult::Continue);
  // A writer that leaves defaults out stores no stamp for 0: the frame gets one.
  EXPECT_GT(records_[1].GetTimestamp(), 1'600'000'000'000u);
  EXPECT_EQ(records_[1].GetSequenceNumber(), 6u);

  // End of data off: Break, and the next tick waits again.
  LogCapture log;
  EXPECT_EQ(Step(), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSource::Process received 0 bytes"));
  EXPECT_EQ(Step(), ProcessResult::Continue);
  source_->TearDown();
}

TEST_F(ZmqSourceTest, MalformedMessagesAreDroppedWithAWarningAndTheNextFrameArrives) {
  const Bytes good = MakeFrame(9, 900);
  Bytes badPrefix = good;
  badPrefix[0] ^= 0x01;
  Bytes garbage(48, 0xAB);
  garbage[0] = 44;
  garbage[1] = garbage[2] = garbage[3] = 0;
  struct Case {
    const char* what;
    Bytes message;
    const char* warning;
  };
  const std::vector<Case> cases{{"3 bytes", {1, 2, 3}, "a message of 3 bytes holds no size prefix"},
                                {"bad prefix", badPrefix, "does not match a message of"},
                                {"garbage", garbage, "is no valid signal frame"}};
  for (const Case& c : cases) {
    // A source of its own for each: a source tells its first drop in full, later ones as a count.
    Peer peer(zmq::socket_type::push);
    auto source = MakeNode<ZMQSource>({{"StreamEP", peer.Bind(kAnyPort)}});
    source->services = &services_;
    source->BuildUp();
    records_[1].Clear();
    const uint32_t revision = records_[1].revision;
    peer.Send(c.message);
    peer.Send(good);
    LogCapture log;
    ASSERT_EQ(source->Process(records_, {}, 1), ProcessResult::Continue) << c.what;
    EXPECT_EQ(Frame(), good) << c.what;
    EXPECT_EQ(records_[1].revision, revision + 1) << c.what << ": only the good frame was written";
    EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSource::Process dropped a stream message: ")) << c.what;
    EXPECT_TRUE(log.Contains(c.warning)) << c.what << ": " << log.Text();
    source->TearDown();
  }
}

TEST_F(ZmqSourceTest, AParameterMessageIsPublishedBeforeTheNextFrameAndABadOneIsDropped) {
  Peer parameters(zmq::socket_type::push);
  const std::string parameterEndpoint = parameters.Bind(kAnyPort);
  Start({{"PubParamPullEP", parameterEndpoint}});
  const Bytes set = TestKit::BuildParameterSet(0x99, 1, 2, 3);

  LogCapture log;
  auto waiting = std::async(std::launch::async, [&] { return Step(); });
  // Sent while no frame is ready: the waiting source publishes the set on its own.
  parameters.Send(Bytes{1, 2, 3});
  parameters.Send(set);
  ASSERT_TRUE(services_.WaitForPublished(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waits for a frame";
  const Bytes frame = MakeFrame(1, 1);
  peer_.Send(frame);
  ASSERT_EQ(waiting.get(), ProcessResult::Continue);
  EXPECT_EQ(Frame(), frame);
  ASSERT_EQ(services_.Published().size(), 1u);
  EXPECT_EQ(services_.Published()[0], set);
  EXPECT_TRUE(log.Contains("dropped a parameter message: a message of 3 bytes holds no size prefix"));
  EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSource::Process received Published Parameters"));
  source_->TearDown();
}

TEST_F(ZmqSourceTest, OnOneEndpointForBothEachMessageIsASetOrAFrameInTheOrderSent) {
  const std::string endpoint = peer_.Bind(kAnyPort);
  source_ = MakeNode<ZMQSource>({{"StreamEP", endpoint}, {"PubParamPullEP", endpoint}});
  source_->services = &services_;
  source_->BuildUp();
  // Frames whose writer left the defaults out: a set's semantic sits where their timestamp does,
  // its sections where their sequence number does.
  const Bytes frames[] = {BareFrame(0, 10), MakeFrame(1, 11), BareFrame(8, 12), BareFrame(4, 0)};
  const Bytes setA = TestKit::BuildParameterSet(0x99, 1, 2, 3);
  const Bytes setB = TestKit::BuildParameterSet(0x99, 1, 2, 4);
  const Bytes unsorted = SetOfSections({2, 1}, 0);
  Bytes garbage(48, 0xAB);
  garbage[0] = 44;
  garbage[1] = garbage[2] = garbage[3] = 0;
  for (const Bytes& message : {frames[0], setA, frames[1], unsorted, setB, garbage, frames[2], frames[3], Bytes{}})
    peer_.Send(message);

  LogCapture log;
  const std::vector<std::vector<Bytes>> publishedBefore{{}, {setA}, {setA, setB}, {setA, setB}};
  for (size_t k = 0; k < 4; ++k) {
    const uint32_t revision = records_[1].revision;
    ASSERT_EQ(Step(), ProcessResult::Continue) << k;
    EXPECT_EQ(Frame(), frames[k]) << k;
    EXPECT_EQ(records_[1].revision, revision + 1) << k << ": one frame per step";
    EXPECT_EQ(services_.Published(), publishedBefore[k]) << k;
  }
  EXPECT_EQ(Step(), ProcessResult::EndOfData);
  EXPECT_TRUE(log.Contains("dropped a stream message: a message of 48 bytes is no valid signal frame")) << log.Text();
  EXPECT_TRUE(log.Contains("Quillon::Corvane::ZMQSource::Process dropped a parameter message: a message of " +
                           std::to_string(unsorted.size()) +
                           " bytes is no valid parameter set: section 0x00000001 follows section 0x00000002 "
                           "(sections must ascend by id)"))
      << log.Text();
  source_->TearDown();
}

// Every frame the project writes is a frame on an endpoint for both, whatever its sequence number:
// as a node's builder writes it, stamped with the local time by a source (in place, or in a root of
// its own in front of a frame that stored no timestamp, laid out by a builder or by hand with its
// vtable behind its table), and a target's frame laid out again behind a size prefix.
TEST_F(ZmqSourceTest, OnOneEndpointForBothEveryFrameTheProjectWritesIsAFrame) {
  const std::string endpoint = peer_.Bind(kAnyPort);
  source_ = MakeNode<ZMQSource>({{"StreamEP", endpoint}, {"PubParamPullEP", endpoint}});
  source_->services = &services_;
  source_->BuildUp();
  // The source whose stamp is under test takes its messages as its Process does (no socket needed).
  const auto stamping = MakeNode<ZMQSource>({{"StreamEP", endpoint}, {"InjectLocalTime", true}});
  const auto stamped = [&](const Bytes& message) {
    FrameRecord record;
    EXPECT_EQ(stamping->TakeStreamMessage(message, record), ProcessResult::Continue);
    EXPECT_NE(record.GetTimestamp(), 0u);
    return ToBytes(record.GetFrameBytes());
  };
  const auto vtableBehind = [](uint32_t sequence) {
    Bytes frame{20, 0, 0, 0, 4, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 6, 0, 8, 0, 4, 0, 0, 0};
    std::memcpy(frame.data() + 12, &sequence, 4);
    return frame;
  };
  // As a target finishes it, without a size prefix: its timestamp 8-aligned from its first byte, so
  // it is stored behind a size and a root offset of its own.
  const auto relaid = [](uint32_t sequence) {
    flatbuffers::FlatBufferBuilder b(64);
    b.Finish(fbs::CreateSignalFrame(b, sequence, 2000 + sequence));
    FrameRecord record;
    std::vector<uint64_t> scratch;
    EXPECT_TRUE(fbs::AssignUnprefixedFrame(record, {b.GetBufferPointer(), b.GetSize()}, scratch));
    EXPECT_EQ(record.GetFrameBytes().size(), b.GetSize() + 8);
    return ToBytes(record.GetFrameBytes());
  };
  const struct {
    const char* what;
    std::function<Bytes(uint32_t)> write;
  } writers[] = {
      {"a node's builder", [](uint32_t k) { return BareFrame(k, 0); }},
      {"the stamp in place", [&](uint32_t k) { return stamped(BareFrame(k, 1000 + k)); }},
      {"the stamp in a root of its own", [&](uint32_t k) { return stamped(BareFrame(k, 0)); }},
      {"the stamp in a root of its own, the vtable behind", [&](uint32_t k) { return stamped(vtableBehind(k)); }},
      {"the re-layout of a target's frame", relaid},
  };
  std::vector<std::pair<std::string, Bytes>> sent;
  for (const auto& writer : writers) {
    for (uint32_t k = 1; k <= 40; ++k)
      sent.emplace_back(std::string(writer.what) + ", " + std::to_string(k), writer.write(k));
  }
  for (const auto& [what, message] : sent) peer_.Send(message);
  peer_.Send(Bytes{});
  LogCapture log;
  for (const auto& [what, message] : sent) {
    ASSERT_EQ(Step(), ProcessResult::Continue) << what;
    ASSERT_EQ(Frame(), message) << what;
  }
  EXPECT_EQ(Step(), ProcessResult::EndOfData);
  EXPECT_TRUE(services_.Published().empty());
  EXPECT_FALSE(log.Contains("dropped")) << log.Text();
  source_->TearDown();
}

TEST(ZmqMessageChecks, AParameterMessageThatLeadsToOneVectorOverAndOverIsASet) {
  // 20,000,000 strings reached from about 200 KB: each shared part is checked once.
  const Bytes set = Quillon::Corvane::Fuzz::SharingSet(true, 5000, 4000);
  ASSERT_LT(set.size(), 400000u);
  std::vector<uint64_t> scratch;
  std::span<const uint8_t> aligned;
  EXPECT_EQ(CheckParameterMessage(set, scratch, aligned), "");
  EXPECT_EQ(CheckParameterMessage(Quillon::Corvane::Fuzz::SharingSet(true, 2, 100), scratch, aligned), "");
  EXPECT_EQ(CheckParameterMessage(SectionsSharingParameters(400, 100), scratch, aligned), "");
}

TEST_F(ZmqSourceTest, InterruptEndsTheWaitAsTheEmptyMessageWould) {
  for (const bool endOfData : {true, false}) {
    Start({{"EnableEndOfData", endOfData}});
    EXPECT_TRUE(source_->Interrupt());
    EXPECT_EQ(Step(), endOfData ? ProcessResult::EndOfData : ProcessResult::Break);
    // From another thread, while waiting.
    auto waiting = std::async(std::launch::async, [&] { return Step(); });
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) source_->Interrupt();
    EXPECT_EQ(waiting.get(), endOfData ? ProcessResult::EndOfData : ProcessResult::Break);
    source_->TearDown();
    EXPECT_FALSE(source_->Interrupt()) << "nothing to interrupt after TearDown";
  }
}

// Messages that leave the record without a frame are taken one after another without a wait, which
// would never time out while they keep coming: the stop check is asked after each of them. The run
// is asked to stop while the flood goes on (the check answers true from its 100th question).
TEST_F(ZmqSourceTest, AFloodOfMessagesThatMakeNoFrameEndsAtAStop) {
  const Bytes set = TestKit::BuildParameterSet(0x99, 1, 2, 3);
  const Bytes bad{1, 2, 3};
  enum class Arrival { Stream, SharedStream, ParameterEndpoint };
  const struct {
    const char* what;
    Arrival where;
    Bytes message;
    const char* told;  // what the log says of them, if anything
  } cases[] = {
      {"dropped stream messages", Arrival::Stream, bad, "dropped a stream message: "},
      {"sets on one endpoint for both", Arrival::SharedStream, set, nullptr},
      {"dropped messages on one endpoint for both", Arrival::SharedStream, bad, "dropped a stream message: "},
      {"sets on the parameter endpoint", Arrival::ParameterEndpoint, set, nullptr},
      {"dropped sets on the parameter endpoint", Arrival::ParameterEndpoint, bad, "dropped a parameter message: "},
  };
  for (const auto& c : cases) {
    Peer stream(zmq::socket_type::push);
    Peer parameters(zmq::socket_type::push);
    const std::string streamEndpoint = stream.Bind(kAnyPort);
    std::vector<std::pair<std::string, TestKit::ParameterValue>> keys{{"StreamEP", streamEndpoint}};
    if (c.where == Arrival::SharedStream) keys.emplace_back("PubParamPullEP", streamEndpoint);
    if (c.where == Arrival::ParameterEndpoint) keys.emplace_back("PubParamPullEP", parameters.Bind(kAnyPort));
    auto source = MakeNode<ZMQSource>(keys);
    RecordingServices services;
    services.stopFromAsk = 100;
    source->services = &services;
    source->BuildUp();
    LogCapture log;
    Flood flood(c.where == Arrival::ParameterEndpoint ? parameters : stream, {c.message}, 3 * kGenerous);
    auto running = std::async(std::launch::async, [&] { return source->Process(records_, {}, 1); });
    const bool returned = running.wait_for(kGenerous) == std::future_status::ready;
    const bool stillFlooding = flood.Stop();
    if (!returned) source->Interrupt();  // a failing test ends all the same
    EXPECT_TRUE(returned) << c.what << ": the stop did not end the Process while the flood went on";
    EXPECT_EQ(running.get(), returned ? ProcessResult::Break : ProcessResult::EndOfData) << c.what;
    EXPECT_TRUE(stillFlooding) << c.what << ": the flood ended first";
    EXPECT_GE(services.asked.load(), 100u) << c.what;
    source->TearDown();
    if (c.told != nullptr) {
      EXPECT_TRUE(log.Contains(c.told)) << c.what << ": " << log.Text();
    } else {
      EXPECT_FALSE(services.Published().empty()) << c.what << ": the sets were published as they came";
    }
  }
}

// The first dropped message is told in full; the others are counted and told, at most once a
// second, as how many more and why (the rest at TearDown).
TEST_F(ZmqSourceTest, DroppedMessagesAreToldOnceThenCounted) {
  Start({});
  const Bytes good = MakeFrame(1, 1);
  constexpr size_t kDropped = 500;
  for (size_t i = 0; i < kDropped; ++i) peer_.Send(Bytes(1 + i % 3, 0xEE));
  peer_.Send(good);
  LogCapture log;
  ASSERT_EQ(Step(), ProcessResult::Continue);
  EXPECT_EQ(Frame(), good);
  source_->TearDown();
  const std::string full = "Quillon::Corvane::ZMQSource::Process dropped a stream message: a message of ";
  const std::string more = "Quillon::Corvane::ZMQSource::Process dropped ";
  size_t told = 0;
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with(full)) {
      ++told;
      ++lines;
    } else if (line.starts_with(more)) {
      // "... dropped <n> more stream messages in the last <t> s: <k> because <reason>, ..."
      const size_t count = std::stoul(line.substr(more.size()));
      EXPECT_NE(line.find(" more stream message"), std::string::npos) << line;
      size_t because = 0;
      for (const int bytes : {1, 2, 3}) {
        const std::string reason = " because a message of " + std::to_string(bytes) + " bytes holds no size prefix";
        const size_t at = line.find(reason);
        if (at == std::string::npos) continue;
        const size_t number = line.rfind(' ', at - 1) + 1;
        because += std::stoul(line.substr(number, at - number));
      }
      EXPECT_EQ(because, count) << line;
      told += count;
      ++lines;
    }
  }
  EXPECT_EQ(told, kDropped) << log.Text();
  EXPECT_LE(lines, 20u) << "a line each at most once a second: " << log.Text();
  EXPECT_TRUE(log.Contains(full + "1 bytes holds no size prefix")) << log.Text();
}

extern "C" void ZmqTestIgnoreSignal(int) {}

TEST_F(ZmqSourceTest, ASignalOrAStopOfTheRunEndsTheWaitWithBreak) {
  struct sigaction action {};
  action.sa_handler = ZmqTestIgnoreSignal;  // no SA_RESTART: the poll sees EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  Start({});
  std::promise<pthread_t> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    return Step();
  });
  const pthread_t thread = started.get_future().get();
  while (waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) pthread_kill(thread, SIGUSR1);
  EXPECT_EQ(waiting.get(), ProcessResult::Break);
  sigaction(SIGUSR1, &previous, nullptr);

  services_.stop = true;
  EXPECT_EQ(Step(), ProcessResult::Break) << "the stop check is asked at every wake-up";
  source_->TearDown();
}

// ---- published sets between nodes ----

TEST(ZmqStreamNodes, PublishedSetsCrossFromSinkToSourceAndBack) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  const std::string sinkToSource = "ipc://" + folder.File("sink-params");
  const std::string sourceToSink = "ipc://" + folder.File("source-params");
  const std::string stream = "ipc://" + folder.File("stream");
  auto sink =
      MakeNode<ZMQSink>({{"StreamEP", stream}, {"PubParamPushEP", sinkToSource}, {"PubParamPullEP", sourceToSink}});
  auto source =
      MakeNode<ZMQSource>({{"StreamEP", stream}, {"PubParamPushEP", sourceToSink}, {"PubParamPullEP", sinkToSource}});
  RecordingServices sinkServices, sourceServices;
  sink->services = &sinkServices;
  source->services = &sourceServices;
  sink->BuildUp();
  source->BuildUp();
  EXPECT_TRUE(sink->ParameterPushBound()) << "bound at BuildUp, so that no set is lost to a late bind";

  // Sink -> source: sets are sent until the first gets through (the source's PULL reaches the push
  // side once it is bound); the source publishes it while it waits for a frame.
  const Bytes probe = TestKit::BuildParameterSet(1);
  std::vector<FrameRecord> records(2);
  LogCapture quiet;
  auto sourceStep = std::async(std::launch::async, [&] { return source->Process(records, {}, 1); });
  EXPECT_TRUE(Until([&] {
    sink->SetParameters(FlowContext{}, probe, {});
    return sourceServices.WaitForPublished(1, std::chrono::milliseconds(10));
  }));
  EXPECT_TRUE(sink->ParameterPushBound());
  while (sourceStep.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) source->Interrupt();
  sourceStep.get();
  ASSERT_FALSE(sourceServices.Published().empty());
  EXPECT_EQ(sourceServices.Published().front(), probe);

  // Source -> sink, polled 1 ms per sink tick.
  const Bytes back = TestKit::BuildParameterSet(2, 3, 4, 5);
  EXPECT_TRUE(Until([&] {
    source->SetParameters(FlowContext{}, back, {});
    sink->Process(records, {}, 0);
    return !sinkServices.Published().empty();
  }));
  ASSERT_FALSE(sinkServices.Published().empty());
  EXPECT_EQ(sinkServices.Published().front(), back);
  EXPECT_TRUE(quiet.Contains("Quillon::Corvane::ZMQSource::SetParameters sent Published Parameters"));
  EXPECT_TRUE(quiet.Contains("Quillon::Corvane::ZMQSink::SetParameters sent Published Parameters"));

  sink->TearDown();
  source->TearDown();
  EXPECT_FALSE(sink->ParameterPushBound());
}

// As the sink's frames: sets queued for a connected peer when the node tears down still reach it,
// within the same bounded linger, rather than being dropped with the unbound socket.
TEST(ZmqStreamNodes, PublishedSetsStillQueuedAtTearDownReachAConnectedPeer) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  const std::string push = "ipc://" + folder.File("params");
  auto sink =
      MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}, {"PubParamPushEP", push}, {"EnableEndOfData", false}});
  sink->BuildUp();
  Peer peer(zmq::socket_type::pull);
  peer.Connect(push);
  {
    // Probes until the peer has one: the first binds the socket, those before the connection drop.
    const Bytes probe = TestKit::BuildParameterSet(1);
    LogCapture quiet;
    bool connected = false;
    for (int attempt = 0; attempt < 2000 && !connected; ++attempt) {
      sink->SetParameters(FlowContext{}, probe, {});
      connected = peer.Ready(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(connected) << "the peer never connected";
  }
  // 100 sets of 64 KB, sent in one go and taken by the peer only after the sink has torn down.
  std::vector<Bytes> sets;
  for (int32_t i = 0; i < 100; ++i)
    sets.push_back(TestKit::MakeParameterSet({{"payload", {{"Index", i}, {"Bytes", std::string(65536, 'x')}}}}));
  for (const Bytes& set : sets) sink->SetParameters(FlowContext{}, set, {});
  sink->TearDown();
  EXPECT_FALSE(sink->ParameterPushBound());
  Bytes received = peer.Receive();
  while (received != sets.front() && !received.empty()) received = peer.Receive();  // the probes first
  for (size_t i = 1; i < sets.size(); ++i) ASSERT_EQ(peer.Receive(), sets[i]) << "set " << i;
}

TEST(ZmqStreamNodes, APublishedSetWithoutAPushEndpointDoesNothing) {
  auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
  const Bytes set = TestKit::BuildParameterSet(1);
  LogCapture log;
  sink->SetParameters(FlowContext{}, set, {});
  EXPECT_FALSE(sink->ParameterPushBound());
  EXPECT_EQ(log.Text(), "");
}

// A set held for a connection that never completes its handshake is dropped and told at the
// tear-down, which waits for no such peer: on either node, with the end of data or without (a
// silent peer once added a second to every tear-down). The bound is generous beside the second.
TEST(ZmqStreamNodes, APeerThatNeverSpeaksOnPubParamPushEPHoldsNoTearDownUp) {
  for (const bool sink : {true, false}) {
    for (const bool endOfData : {true, false}) {
      SCOPED_TRACE(std::string(sink ? "zmqSink" : "zmqSource") + (endOfData ? ", end of data" : ", none"));
      Peer stream(sink ? zmq::socket_type::pull : zmq::socket_type::push);
      std::unique_ptr<ZmqStreamNode> node;
      if (sink) {
        auto made = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)},
                                       {"PubParamPushEP", std::string("tcp://127.0.0.1:0")},
                                       {"EnableEndOfData", endOfData}});
        made->BuildUp();
        stream.Connect(made->BoundStreamEndpoint());
        Handshake(*made, stream);  // the end of data goes at once
        node = std::move(made);
      } else {
        node = MakeNode<ZMQSource>({{"StreamEP", stream.Bind(kAnyPort)},
                                    {"PubParamPushEP", std::string(kAnyPort)},
                                    {"EnableEndOfData", endOfData}});
        node->BuildUp();
      }
      HandPeer silent(node->BoundParameterPushEndpoint());
      silent.AwaitSignature();
      LogCapture log;
      node->SetParameters(FlowContext{}, TestKit::BuildParameterSet(1), {});
      EXPECT_TRUE(log.Contains("holds what it cannot queue")) << log.Text();
      const auto began = std::chrono::steady_clock::now();
      node->TearDown();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      EXPECT_LT(seconds, 0.5);
      EXPECT_TRUE(log.Contains("Failed Sending Publish Parameters.")) << log.Text();
    }
  }
}

// libzmq would take a client that is not ZeroMQ and speaks first for a peer of its oldest protocol
// (ZMTP 1.0), give it a share of a PUSH socket's messages and take what it sends as messages on a
// PULL socket: every socket a node binds closes such a connection, and the stream reaches its
// receiver whole.
TEST(ZmqStreamNodes, AClientThatIsNotZeroMQAndSpeaksFirstIsRefused) {
  const std::string request = "GET / HTTP/1.1\r\nHost: radar\r\n\r\n";
  const std::vector<std::pair<const char*, Bytes>> speeches{
      {"an HTTP request", Bytes(request.begin(), request.end())},
      {"64 bytes of 0xA5", Bytes(64, 0xA5)},
      {"a ZMTP 2.0 greeting", Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 1, 8, 0}},
  };
  for (const auto& [what, bytes] : speeches) {
    SCOPED_TRACE(what);
    auto sink = MakeNode<ZMQSink>({{"StreamEP", std::string(kAnyPort)}});
    sink->BuildUp();
    Peer receiver(zmq::socket_type::pull);
    receiver.Connect(sink->BoundStreamEndpoint());
    Handshake(*sink, receiver);
    // A PULL socket bound as a zmqFlowControl binds its ControlEP.
    zmq::context_t context;
    ZmqPoller control(0);
    AddPollerEndpoint(control, context, {kAnyPort, ZMQ_PULL, 0, false, false});
    const std::string controlEndpoint = control.sockets.begin()->second.get(zmq::sockopt::last_endpoint);
    std::vector<std::unique_ptr<HandPeer>> clients;  // still open while the frames go
    for (const std::string& endpoint : {sink->BoundStreamEndpoint(), controlEndpoint}) {
      clients.push_back(std::make_unique<HandPeer>(endpoint));
      clients.back()->SendBytes(bytes);
      EXPECT_TRUE(clients.back()->ClosedByPeer()) << endpoint;
    }
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 300; ++i) {
      frames.push_back(MakeFrame(i, static_cast<int32_t>(i)));
      auto records = ParentRecords({{frames.back(), ProcessResult::Continue}});
      sink->Process(records, std::vector<uint32_t>{1}, 0);
    }
    sink->TearDown();
    for (const Bytes& frame : frames) ASSERT_EQ(receiver.Receive(), frame);
    EXPECT_EQ(receiver.Receive(), Bytes{}) << "the end of data";
    control.RemoveAll();
  }
}

// The simulator connection against a raw TCP peer on 127.0.0.1: how the byte stream is cut into
// messages whatever pieces it arrives in, the simulator's log messages, messages before and after
// callbacks, sends byte for byte, a peer that fails at any point, and sends that must complete when
// the connection goes.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BA22Bench.hpp"
#include "Service/Connection/Sim/CorvaneSimConnection.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/QlrpcTcpPeer.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane::TestKit;

ConnectionParameters SimSettings(uint16_t port) {
  ConnectionParameters settings;
  settings.SimPort = port;
  return settings;
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A peer and a connection to it.
struct SimLink {
  explicit SimLink(bool callbacks = true) {
    connection = std::make_unique<CorvaneSimConnection>(SimSettings(peer.Port()));
    accepted = peer.Accept();
    if (callbacks) connection->SetCallbacks(received.OnMessage(), received.OnError());
  }
  RawTcpPeer peer;
  Received received;
  std::unique_ptr<CorvaneSimConnection> connection;
  bool accepted = false;
};

TEST(SimConnection, DeliversEachMessageWholeHoweverTheStreamArrives) {
  const Bytes big = QlrpcData(9, Pattern(200000 - 8));
  const Bytes empty = QlrpcStatus(5, 0);
  const Bytes endOk = QlrpcEndOk(3);
  Bytes two = empty;
  two.insert(two.end(), endOk.begin(), endOk.end());
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;  // written one after the other
    std::vector<Bytes> expected;
  };
  // Around the connection's 64 KiB read buffer: many messages in one piece that straddle its end,
  // one that fills it exactly and one a byte larger.
  std::vector<Bytes> many;
  Bytes manyInOne;
  for (const size_t size : {size_t{2200}, size_t{2200}, size_t{65536}, size_t{2200}, size_t{65537}, size_t{9}}) {
    for (int copy = 0; copy < (size == 2200 ? 20 : 1); ++copy) {
      const size_t odd = size == 2200 ? many.size() % 3 : 0;  // so that the cuts fall anywhere
      many.push_back(QlrpcData(static_cast<uint32_t>(many.size()), Pattern(size - 8 + odd)));
      manyInOne.insert(manyInOne.end(), many.back().begin(), many.back().end());
    }
  }
  const std::vector<Case> cases = {
      {"a message with no body is 8 bytes", {endOk}, {endOk}},
      {"messages around the read buffer's size in one piece", {manyInOne}, many},
      {"200,000 bytes in pieces",
       {Bytes(big.begin(), big.begin() + 2), Bytes(big.begin() + 2, big.begin() + 9),
        Bytes(big.begin() + 9, big.begin() + 70000), Bytes(big.begin() + 70000, big.end())},
       {big}},
      {"two messages in one piece", {two}, {empty, endOk}},
      {"a prefix cut after its length",
       {Bytes(empty.begin(), empty.begin() + 3), Bytes(empty.begin() + 3, empty.end())},
       {empty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLink link;
    ASSERT_TRUE(link.accepted);
    for (const Bytes& piece : c.pieces) ASSERT_TRUE(link.peer.Write(piece));
    ASSERT_TRUE(link.received.WaitForMessages(c.expected.size()));
    EXPECT_EQ(link.received.Messages(), c.expected);
    EXPECT_EQ(link.received.Errors(), 0);
  }
}

TEST(SimConnection, SimulatorLogLinesAreLoggedNotDelivered) {
  LogLines log(LogLevel::Info);
  SimLink link;
  ASSERT_TRUE(link.accepted);
  ASSERT_TRUE(link.peer.Write(QlrpcMessage(7, 3, {'r', 'e', 'a', 'd', 'y'})));
  ASSERT_TRUE(link.peer.Write(QlrpcData(1, {0x2A})));
  ASSERT_TRUE(link.received.WaitForMessages(1));
  EXPECT_EQ(link.received.Messages(), std::vector<Bytes>{QlrpcData(1, {0x2A})});
  EXPECT_TRUE(log.Contains("SimLog(3): ready\n")) << log.Text();
}

TEST(SimConnection, MessagesWithoutACallbackAreDroppedHarmlessly) {
  LogLines log(LogLevel::Debug);
  SimLink link(false);
  ASSERT_TRUE(link.accepted);
  ASSERT_TRUE(link.peer.Write(QlrpcData(1, {1})));
  ASSERT_TRUE(log.WaitFor("AsioTCPConnection: no message callback set, dropped a message of 9 bytes"));
  link.connection->SetCallbacks(link.received.OnMessage(), link.received.OnError());
  ASSERT_TRUE(link.peer.Write(QlrpcData(1, {2})));
  ASSERT_TRUE(link.received.WaitForMessages(1));
  link.connection->ClearCallbacks();
  ASSERT_TRUE(link.peer.Write(QlrpcData(1, {3, 3})));
  ASSERT_TRUE(log.WaitFor("dropped a message of 10 bytes"));
  EXPECT_EQ(link.received.Messages(), std::vector<Bytes>{QlrpcData(1, {2})});
}

TEST(SimConnection, IdentityAnswersAreFixed) {
  SimLink link;
  EXPECT_EQ(link.connection->GetSampleID(), 1659359474u);
  EXPECT_EQ(link.connection->GetOtpVersion(), 2u);
  EXPECT_EQ(link.connection->Description(), "N/A");
}

TEST(SimConnection, SendsReachThePeerByteForByteAndCompleteOnce) {
  LogLines log(LogLevel::Everything);
  SimLink link;
  ASSERT_TRUE(link.accepted);
  const Bytes header = {0x0E, 0, 0, 0, 1, 0, 0, 0, 0xDE, 0x84, 0xD4, 0x13};
  const Bytes data = Pattern(10);
  const Bytes cancel = QlrpcCancel(3);
  Completion first;
  Completion second;
  link.connection->Send(header.data(), header.size(), data.data(), data.size(), first.Callback());
  EXPECT_TRUE(first.Wait());
  link.connection->Send(cancel.data(), cancel.size(), second.Callback());
  EXPECT_TRUE(second.Wait());
  Bytes expected = header;
  expected.insert(expected.end(), data.begin(), data.end());
  expected.insert(expected.end(), cancel.begin(), cancel.end());
  EXPECT_EQ(link.peer.Read(expected.size()), expected);
  EXPECT_EQ(first.Calls(), 1);
  EXPECT_EQ(second.Calls(), 1);
  EXPECT_TRUE(log.Contains("-> Header: 0e 00 00 00 01 00 00 00 de 84 d4 13 \n"));
  EXPECT_TRUE(log.Contains("-> Header: 00 00 00 03 03 00 00 00 \n"));
  EXPECT_TRUE(log.Contains("Quillon::CorvaneSimConnection::Send header_len: 12 pkt_len: 10\n"));
}

// However the peer goes away, reading ends with one Error line and one error call, and sends
// still complete.
TEST(SimConnection, APeerThatGoesAwayEndsReadingWithOneErrorCall) {
  const Bytes whole = QlrpcData(1, Pattern(100));
  struct Case {
    const char* name;
    Bytes written;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"between messages", whole, "ReadLength error: End of file:2"},
      {"inside a length", Bytes(whole.begin(), whole.begin() + 2), "ReadLength error: End of file:2"},
      {"inside a body", Bytes(whole.begin(), whole.begin() + 40), "Pkg read error End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log(LogLevel::Error);
    SimLink link;
    ASSERT_TRUE(link.accepted);
    ASSERT_TRUE(link.peer.Write(c.written));
    link.peer.CloseConnection();
    ASSERT_TRUE(link.received.WaitForError());
    EXPECT_TRUE(log.WaitFor(c.logged)) << log.Text();
    Completion sent;
    const Bytes cancel = QlrpcCancel(1);
    link.connection->Send(cancel.data(), cancel.size(), sent.Callback());
    sent.Wait();
    EXPECT_EQ(sent.Calls(), 1);
    link.connection.reset();
    EXPECT_EQ(link.received.Errors(), 1);
  }
}

TEST(SimConnection, AFailureBeforeCallbacksReachesTheErrorCallbackSetLater) {
  LogLines log(LogLevel::Error);
  SimLink link(false);
  ASSERT_TRUE(link.accepted);
  link.peer.CloseConnection();
  ASSERT_TRUE(log.WaitFor("ReadLength error"));
  link.connection->SetCallbacks(link.received.OnMessage(), link.received.OnError());
  ASSERT_TRUE(link.received.WaitForError());
  link.connection.reset();
  EXPECT_EQ(link.received.Errors(), 1);
}

TEST(SimConnection, ASendStillPendingCompletesWithFalseWhenTheConnectionGoes) {
  SimLink link;
  ASSERT_TRUE(link.accepted);
  // The peer reads nothing: far more than the sockets' buffers hold stays pending.
  const Bytes header = QlrpcMessage(0, 1, {});
  const std::vector<uint8_t> data(32 << 20, 0x5A);
  Completion sent;
  link.connection->Send(header.data(), header.size(), data.data(), data.size(), sent.Callback());
  link.connection.reset();
  EXPECT_EQ(sent.Calls(), 1);
  EXPECT_FALSE(sent.Wait());
}

// Messages handed over just before the connection goes reach the peer whole and in order ahead of
// the close: the I/O thread has rarely written them when the destructor stops it, and the close
// must not drop them while the socket takes bytes. Many rounds, each a fresh connection.
TEST(SimConnection, MessagesHandedOverJustBeforeTheConnectionGoesReachThePeerAheadOfTheClose) {
  const Bytes header = QlrpcMessage(0, 7, Bytes{0xDF, 0x75, 0x67, 0x2F});
  const Bytes data = Pattern(100);
  const Bytes cancel = QlrpcCancel(7);
  Bytes expected = header;
  expected.insert(expected.end(), data.begin(), data.end());
  expected.insert(expected.end(), cancel.begin(), cancel.end());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SimLink link;
    ASSERT_TRUE(link.accepted);
    Completion request;
    Completion cancelled;
    link.connection->Send(header.data(), header.size(), data.data(), data.size(), request.Callback());
    link.connection->Send(cancel.data(), cancel.size(), cancelled.Callback());
    link.connection.reset();
    ASSERT_EQ(link.peer.Read(expected.size()), expected);
    EXPECT_TRUE(link.peer.WaitForHostClose());
    EXPECT_EQ(request.Calls(), 1);
    EXPECT_EQ(cancelled.Calls(), 1);
    EXPECT_TRUE(cancelled.Wait());
  }
}

// Sets which pool thread fails to start, for the scope of one case.
class FailingThreadStart {
 public:
  explicit FailingThreadStart(unsigned index) {
    failing = index;
    CorvaneSimConnection::SetThreadStartHook([](unsigned started) {
      if (started == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
  }
  ~FailingThreadStart() { CorvaneSimConnection::SetThreadStartHook(nullptr); }
  FailingThreadStart(const FailingThreadStart&) = delete;
  FailingThreadStart& operator=(const FailingThreadStart&) = delete;

 private:
  static inline unsigned failing = 0;
};

// A pool thread the system cannot start (no address space for its stack) fails the construction
// with the system error; the threads started before it are joined (a thread left running would end
// the process when its handle goes) and the socket is closed.
TEST(SimConnection, APoolThreadThatCannotStartFailsTheConstructionWithTheSystemError) {
  for (const unsigned failing : {0u, 1u, CorvaneSimConnection::PoolThreads() - 1}) {
    SCOPED_TRACE("thread " + std::to_string(failing) + " fails");
    RawTcpPeer peer;
    {
      FailingThreadStart failure(failing);
      try {
        CorvaneSimConnection connection(SimSettings(peer.Port()));
        FAIL() << "constructed";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again) << e.what();
      }
    }
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.WaitForHostClose());
  }
}

TEST(SimConnection, NobodyListeningThrowsTheSystemError) {
  RawTcpPeer closed(false);
  try {
    CorvaneSimConnection connection(SimSettings(closed.Port()));
    FAIL() << "connected to a port nobody listens on";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

}  // namespace

// The QLRPC client over the loopback connection: the bytes it puts on the wire, what each message
// from the target does to a call, the reply check of Read, the waits, cancellation and the close
// on a connection failure. Messages are built by hand (tests/kit/LoopbackConnection.hpp).
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Service/Connection/QLRPCClientSTL.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/LoopbackConnection.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane::TestKit;
using Loop = LoopbackConnection;

// The method id used by most calls here; on the wire it follows the call id least significant byte
// first (DE 84 D4 13), as the expected bytes of the wire test show.
constexpr uint32_t kSetParameters = 0x13D484DE;
// Upper bound on every wait for a future, so a client that never returns fails the test instead of
// hanging it.
constexpr auto kSafetyNet = std::chrono::seconds(60);

// Joins the parts in the order given; used to build a request header followed by its payload.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What Read writes to the standard error stream while alive.
class ErrCapture {
 public:
  // buffer_ is declared before previous_, so the stream exists when its buffer is swapped into
  // std::cerr; the old buffer is kept and restored by the destructor.
  ErrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~ErrCapture() { std::cerr.rdbuf(previous_); }
  std::string Text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A client that can set its call-id counter, to reach the wrap.
class WrappingClient : public QLRPCClientSTL {
 public:
  using QLRPCClientSTL::QLRPCClientSTL;
  using QLRPCClientSTL::SetNextCallId;
};

// The client holds a shared pointer to the same loopback, so the fixture can feed and inspect the
// connection while the client uses it.
struct ClientTest : ::testing::Test {
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  std::unique_ptr<QLRPCClientSTL> client = std::make_unique<QLRPCClientSTL>(loop);

  // A call with no payload; successive calls get ids 1, 3, 5 and so on.
  std::unique_ptr<QLRPCCall> Open(uint32_t method = kSetParameters) { return client->Call(method, nullptr, 0); }
  // Flush makes the client handle every delivered message before the test checks anything; a
  // failed ASSERT returns only from this helper.
  void Deliver(std::initializer_list<Bytes> messages) {
    for (const Bytes& m : messages) loop->Deliver(m);
    ASSERT_TRUE(loop->Flush());
  }
};

// --- the wire -------------------------------------------------------------------------------------

class WireTest : public ::testing::TestWithParam<Loop::Completions> {};

// Parametrized over the loopback's completion modes, so the same bytes must go out whether sends
// complete at once, later or only when released.
TEST_P(WireTest, RequestsCarryIdsOneThreeFiveBehindTheirExactHeader) {
  auto loop = std::make_shared<Loop>(GetParam());
  QLRPCClientSTL client(loop);
  const Bytes payload{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::unique_ptr<QLRPCCall>> calls;
  if (GetParam() == Loop::Completions::Held) {
    // Call blocks until the connection is done with the bytes: the kit reads them only then.
    std::atomic<bool> returned{false};
    auto first = std::async(std::launch::async, [&] {
      auto call = client.Call(kSetParameters, payload.data(), payload.size());
      returned = true;
      return call;
    });
    // In Held mode Call must not have returned, and nothing counts as sent, until the held send is
    // released.
    ASSERT_TRUE(loop->WaitForHeld(1));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(loop->Sent().empty());
    loop->ReleaseHeld();
    ASSERT_EQ(first.wait_for(kSafetyNet), std::future_status::ready);
    calls.push_back(first.get());
  } else {
    calls.push_back(client.Call(kSetParameters, payload.data(), payload.size()));
  }
  // In Held mode the call runs on another thread and one held send is released; the result of
  // WaitForHeld is not checked here.
  auto sendReleased = [&](auto&& call) {
    if (GetParam() != Loop::Completions::Held) return call();
    auto pending = std::async(std::launch::async, call);
    loop->WaitForHeld(1);
    loop->ReleaseHeld();
    return pending.get();
  };
  // Ids go up by two: the second and third calls are 3 and 5.
  calls.push_back(sendReleased([&] { return client.Call(0x48E24E84, nullptr, 0); }));
  calls.push_back(sendReleased([&] { return client.Call(0x2F6775DF, payload.data(), 3); }));
  ASSERT_TRUE(loop->Flush());

  EXPECT_EQ(calls[0]->CallId(), 1u);
  EXPECT_EQ(calls[1]->CallId(), 3u);
  EXPECT_EQ(calls[2]->CallId(), 5u);
  // The header is 12 bytes: a 3-byte length, a type byte (0 for a request), the 4-byte call id and
  // the 4-byte method, all least significant byte first. The length counts what follows the first
  // 8 bytes: 4 + 10 = 14 (0x0E), 4 + 0 = 4, 4 + 3 = 7.
  const std::vector<Bytes> expected{
      Cat({{0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xDE, 0x84, 0xD4, 0x13}, payload}),
      {0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x84, 0x4E, 0xE2, 0x48},
      {0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xDF, 0x75, 0x67, 0x2F, 0, 1, 2},
  };
  EXPECT_EQ(loop->Sent(), expected);

  sendReleased([&] {
    calls[1]->Cancel();
    return 0;
  });
  // The cancel is a bare 8-byte prefix: length 0, type byte 3, then call id 3.
  ASSERT_EQ(loop->Sent().size(), 4u);
  EXPECT_EQ(loop->Sent().back(), (Bytes{0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(calls[1]->Status(), QLRPCStatus::CANCELLED);
  // Calls 1 and 5 are still ACTIVE, so destroying them sends two cancels; in Held mode each blocks
  // until released, so a helper thread releases them in turn.
  if (GetParam() == Loop::Completions::Held) {
    std::thread release([&] {
      for (int i = 0; i < 2; ++i) {  // two ACTIVE calls: two cancels, one after the other
        loop->WaitForHeld(1);
        loop->ReleaseHeld();
      }
    });
    calls.clear();
    release.join();
  }
  calls.clear();
  ASSERT_TRUE(loop->Flush());
  // Every send's completion must have run exactly once, including those of the cancels sent from
  // destructors.
  EXPECT_TRUE(loop->EverySendCompletedOnce());
}

// Names the instantiations after the completion mode; the empty string only covers a value outside
// the enum.
std::string CompletionsName(const ::testing::TestParamInfo<Loop::Completions>& info) {
  switch (info.param) {
    case Loop::Completions::Inline:
      return "Inline";
    case Loop::Completions::Late:
      return "Late";
    case Loop::Completions::Held:
      return "Held";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Completions, WireTest,
                         ::testing::Values(Loop::Completions::Inline, Loop::Completions::Late, Loop::Completions::Held),
                         CompletionsName);

// The length field has 24 bits and counts the 4 method bytes too, so the largest payload is 2^24 -
// 1 - 4 = 16777211; one byte more (16777212) is refused.
TEST_F(ClientTest, APayloadTheLengthFieldCannotTellIsRefusedBeforeAnythingIsSentOrRegistered) {
  const size_t largest = (size_t{1} << 24) - 5;
  const Bytes tooLarge(largest + 1, 0xAB);
  // The refusal's text must name the refused size.
  const std::string text = ErrorText([&] { client->Call(kSetParameters, tooLarge.data(), tooLarge.size()); });
  EXPECT_NE(text.find("16777212"), std::string::npos) << text;
  EXPECT_THROW(client->Call(kSetParameters, tooLarge.data(), tooLarge.size()), std::length_error);
  EXPECT_TRUE(loop->Sent().empty());

  // No id was used up: the largest payload that fits goes out as call 1, its length all ones.
  auto call = client->Call(kSetParameters, tooLarge.data(), largest);
  // Since the refused calls used up no id, this is call 1; its length is 16777211 + 4 = 0xFFFFFF.
  const auto sent = loop->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // 12 header bytes plus the payload itself.
  EXPECT_EQ(sent[0].size(), 12 + largest);
}

// The wrapping client needs the loopback to itself, so the fixture's client is destroyed first.
TEST_F(ClientTest, AfterTheCounterWrapsIdsOfCallsStillOpenAreSkipped) {
  client.reset();
  WrappingClient wrapping(loop);
  auto one = wrapping.Call(kSetParameters, nullptr, 0);    // 1, stays open
  auto three = wrapping.Call(kSetParameters, nullptr, 0);  // 3, stays open
  auto five = wrapping.Call(kSetParameters, nullptr, 0);   // 5, ends
  Deliver({QlrpcEndOk(5)});
  wrapping.SetNextCallId(0xFFFFFFFF);
  // 0xFFFFFFFF + 2 wraps to 1; ids 1 and 3 are still open and 5 has ended, so the next call gets
  // 5.
  auto last = wrapping.Call(kSetParameters, nullptr, 0);
  auto wrapped = wrapping.Call(kSetParameters, nullptr, 0);
  EXPECT_EQ(last->CallId(), 0xFFFFFFFFu);
  EXPECT_EQ(wrapped->CallId(), 5u);

  // Replies still reach the calls they belong to.
  Deliver({QlrpcStatus(3, 9), QlrpcStatus(5, 4)});
  EXPECT_EQ(one->Status(), QLRPCStatus::ACTIVE);
  EXPECT_EQ(three->Status(), QLRPCStatus::FAILED_PRECONDITION);
  EXPECT_EQ(wrapped->Status(), QLRPCStatus::DEADLINE_EXCEEDED);
  EXPECT_EQ(five->Status(), QLRPCStatus::OK);
}

// --- what the target's messages do ----------------------------------------------------------------

struct MessageCase {
  std::string name;
  // Replies are compared byte for byte with whole messages, prefix included.
  std::vector<Bytes> messages;  // for call 1 unless they say otherwise
  std::vector<Bytes> replies;   // what WaitNext hands out afterwards, in order
  QLRPCStatus status;
  // Compared with the exact captured text, so an extra log line fails the case.
  std::string log;  // the log's text, exactly
};

class OnMessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(OnMessageTable, SetsStatusQueueAndLogAsTheMessagesSay) {
  const MessageCase& c = GetParam();
  auto loop = std::make_shared<Loop>();
  QLRPCClientSTL client(loop);
  auto call = client.Call(kSetParameters, nullptr, 0);
  // Call 3 is opened so that messages for call 1 can be shown not to leak into another call.
  auto other = client.Call(kSetParameters, nullptr, 0);  // call 3 must stay untouched
  // Capture starts after both calls are opened, so only the handling of the delivered messages is
  // logged.
  LogCapture log;
  for (const Bytes& m : c.messages) loop->Deliver(m);
  ASSERT_TRUE(loop->Flush());
  EXPECT_EQ(log.Text(), c.log);

  for (const Bytes& expected : c.replies) {
    // A wait of 0 returns only what is already queued.
    auto message = call->Stream().WaitNext(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(Bytes(message->Bytes().begin(), message->Bytes().end()), expected);
  }
  // After the expected replies the queue must be empty.
  EXPECT_FALSE(call->Stream().WaitNext(0));
  EXPECT_EQ(call->Status(), c.status);
  EXPECT_EQ(other->Status(), QLRPCStatus::ACTIVE);
  EXPECT_FALSE(other->Stream().HasQueued());
}

// Two data messages for call 1, delivered and then expected back whole.
const Bytes kData1 = QlrpcData(1, {0x11, 0x22});
const Bytes kData2 = QlrpcData(1, {0x33});

// A type 2 message ends the call with the status in its first body byte (17 is INVALID_FLOW_REF,
// 13 is INTERNAL, later bytes ignored); one that is only the 8-byte prefix ends it CANCELLED and
// logs its length, 8. Messages shorter than 8 bytes are logged and dropped, and the data after
// them still arrives.
INSTANTIATE_TEST_SUITE_P(
    Messages, OnMessageTable,
    ::testing::Values(
        // Queued data comes out before the end is seen.
        MessageCase{"two_data_then_end_ok", {kData1, kData2, QlrpcEndOk(1)}, {kData1, kData2}, QLRPCStatus::OK, ""},
        MessageCase{"status_without_its_byte",
                    {QlrpcMessage(2, 1)},
                    {},
                    QLRPCStatus::CANCELLED,
                    "Bad trailing metadata len 8\n"},
        MessageCase{"status_invalid_flow_ref", {QlrpcStatus(1, 17)}, {}, QLRPCStatus::INVALID_FLOW_REF, ""},
        MessageCase{
            "status_bytes_after_the_first_ignored", {QlrpcMessage(2, 1, {13, 1, 2, 3})}, {}, QLRPCStatus::INTERNAL, ""},
        MessageCase{"cancel_from_the_target", {kData1, QlrpcCancel(1)}, {kData1}, QLRPCStatus::CANCELLED, ""},
        // Unknown types end the bookkeeping but not the call; later messages find no call.
        MessageCase{"unknown_type_nine",
                    {QlrpcMessage(9, 1), kData1, QlrpcEndOk(1)},
                    {},
                    QLRPCStatus::ACTIVE,
                    "Unknown msg type 9\n"},
        MessageCase{"request_type_from_the_target",
                    {QlrpcMessage(0, 1, {1, 2, 3, 4})},
                    {},
                    QLRPCStatus::ACTIVE,
                    "Unknown msg type 0\n"},
        MessageCase{"after_the_end_nothing_reaches_the_call",
                    {QlrpcStatus(1, 5), kData1, QlrpcEndOk(1)},
                    {},
                    QLRPCStatus::NOT_FOUND,
                    ""},
        MessageCase{"ids_never_opened_are_dropped_silently",
                    {QlrpcData(2, {1}), QlrpcEndOk(7), QlrpcMessage(9, 0xFFFFFFFF)},
                    {},
                    QLRPCStatus::ACTIVE,
                    ""},
        // A connection must hand over whole messages; one without a whole prefix is dropped.
        MessageCase{"shorter_than_the_prefix",
                    {Bytes{0, 0, 0, 4, 1}, Bytes{}, kData2},
                    {kData2},
                    QLRPCStatus::ACTIVE,
                    "Short QLRPC message of 5 bytes\nShort QLRPC message of 0 bytes\n"}),
    [](const auto& info) { return info.param.name; });

// Codes 0 to 17 index the table; ACTIVE and 255 have names of their own, and the codes sampled
// outside them are "unknown".
TEST(QLRPCStatusNames, TableNamesAndUnknownOutsideIt) {
  const char* names[] = {
      "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED", "INVALID_FLOW_REF"};
  for (uint8_t code = 0; code < 18; ++code) EXPECT_EQ(QLRPCStatusName(code), names[code]) << int(code);
  EXPECT_EQ(QLRPCStatusName(QLRPCStatus::ACTIVE), "ACTIVE");
  EXPECT_EQ(QLRPCStatusName(uint8_t{255}), "_DO_NOT_USE");
  for (int code : {18, 19, 127, 129, 200, 254}) {
    EXPECT_EQ(QLRPCStatusName(static_cast<uint8_t>(code)), "unknown") << code;
  }
}

// --- cancellation and failure ---------------------------------------------------------------------

TEST_F(ClientTest, CancelAndDestructionSendACancelOnlyForActiveCalls) {
  // The four calls get ids 1, 3, 5 and 7.
  auto ended = Open();
  auto active = Open();
  auto cancelled = Open();
  auto destroyed = Open();
  // Status 3 ends call 1 as INVALID_ARGUMENT.
  Deliver({QlrpcStatus(1, 3)});

  ended->Cancel();  // ended: nothing sent, CANCELLED anyway
  EXPECT_EQ(ended->Status(), QLRPCStatus::CANCELLED);
  ended.reset();
  // Only the four requests so far: neither Cancel nor destruction of an ended call sends anything.
  EXPECT_EQ(loop->Sent().size(), 4u);

  cancelled->Cancel();
  cancelled->Cancel();  // once CANCELLED, a second Cancel sends nothing
  ASSERT_EQ(loop->Sent().size(), 5u);
  EXPECT_EQ(loop->Sent().back(), QlrpcCancel(5));
  cancelled.reset();

  // Destroying an ACTIVE call sends a cancel for it, here for id 7.
  destroyed.reset();
  ASSERT_EQ(loop->Sent().size(), 6u);
  EXPECT_EQ(loop->Sent().back(), QlrpcCancel(7));

  // A host-side cancel keeps the call in the table: what the target still sends reaches it.
  active->Cancel();
  // Data and the end for call 3 still reach it after its cancel went out.
  Deliver({QlrpcData(3, {1}), QlrpcEndOk(3)});
  EXPECT_TRUE(active->Stream().WaitNext(0));
  EXPECT_EQ(active->Status(), QLRPCStatus::OK);
  active.reset();
  // Four requests and three cancels: the call that ended OK sends nothing when destroyed.
  EXPECT_EQ(loop->Sent().size(), 7u);
  EXPECT_TRUE(loop->EverySendCompletedOnce());
}

// Call 1 ends OK before the failure; calls 3 and 5 are still open when it comes.
TEST_F(ClientTest, OnErrorCancelsEveryOpenCallAndClosesTheClient) {
  auto ended = Open();
  auto open = Open();
  auto waiting = Open();
  Deliver({QlrpcEndOk(1)});
  // A wait without limit is ended by the failure.
  auto read = std::async(std::launch::async, [&] { return waiting->Read(0xFFFFFFFF); });
  loop->DeliverError();
  ASSERT_TRUE(loop->Flush());
  ASSERT_EQ(read.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(read.get(), nullptr);

  EXPECT_EQ(ended->Status(), QLRPCStatus::OK);
  EXPECT_EQ(open->Status(), QLRPCStatus::CANCELLED);
  EXPECT_EQ(waiting->Status(), QLRPCStatus::CANCELLED);

  // After the failure the client is closed: new calls are born CANCELLED and send nothing, and no
  // call sends a cancel when destroyed.
  const size_t sent = loop->Sent().size();
  auto late = Open();
  EXPECT_EQ(late->Status(), QLRPCStatus::CANCELLED);
  EXPECT_EQ(late->Read(0xFFFFFFFF), nullptr);  // at once
  late->Cancel();
  late.reset();
  open.reset();
  waiting.reset();
  EXPECT_EQ(loop->Sent().size(), sent);  // nothing at all
}

// A send that never goes out (a target that stopped reading) holds Call only until the caller's
// stop check says so, or until the connection fails; the call ends CANCELLED and the client closes
// (half a request on the wire leaves nothing usable). The connection may read the message later:
// it reads the client's copy, not the caller's bytes, which are gone by then.
TEST(ClientSendWait, AStopOrAConnectionFailureEndsTheWaitForASendThatDoesNotGoOut) {
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop check" : "connection failure");
    auto loop = std::make_shared<Loop>(Loop::Completions::Held);
    QLRPCClientSTL client(loop);
    // The payload lives on the heap so it can be freed before the held send is released.
    auto payload = std::make_unique<Bytes>(1000, 0x5A);
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    // Counts how often the client asks, so the test can tell the check was consulted.
    const QLRPCStopCheck check = [&] {
      ++asked;
      return stop.load();
    };
    auto pending = std::async(std::launch::async, [&] {
      // In the failure case an empty stop check is passed, so only the connection failure can end
      // the wait.
      return client.Call(kSetParameters, payload->data(), payload->size(), byStop ? check : QLRPCStopCheck());
    });
    ASSERT_TRUE(loop->WaitForHeld(1));
    if (byStop) {
      stop = true;
    } else {
      loop->DeliverError();
    }
    ASSERT_EQ(pending.wait_for(kSafetyNet), std::future_status::ready);
    auto call = pending.get();
    EXPECT_EQ(call->Status(), QLRPCStatus::CANCELLED);
    // The check is consulted only when one was given.
    EXPECT_EQ(asked > 0, byStop);
    // Closed: a later call is born CANCELLED and nothing goes out for it, nor a cancel for either.
    EXPECT_EQ(client.Call(kSetParameters, nullptr, 0)->Status(), QLRPCStatus::CANCELLED);
    call.reset();
    // Freed before release: the bytes checked below can only come from the client's own copy.
    payload.reset();
    loop->ReleaseHeld();
    ASSERT_TRUE(loop->Flush());
    ASSERT_EQ(loop->Sent().size(), 1u);
    const Bytes sent = loop->Sent()[0];
    ASSERT_EQ(sent.size(), 12u + 1000u);
    EXPECT_EQ(Bytes(sent.begin() + 12, sent.end()), Bytes(1000, 0x5A));
    EXPECT_TRUE(loop->EverySendCompletedOnce());
  }
}

// With the client gone, the loopback has no callbacks, so both delivered messages are dropped.
TEST_F(ClientTest, DestroyingTheClientClearsTheConnectionsCallbacks) {
  auto call = Open();
  call.reset();
  client.reset();
  Deliver({QlrpcEndOk(1), QlrpcData(1, {1})});
  EXPECT_EQ(loop->Dropped(), 2u);
}

// --- Read and the waits ---------------------------------------------------------------------------

// Root offset at 0; a vtable of `vtable` (size, table size, fields...) at 4; the table at `root`
// starting with `soffset`, then `tail`.
Bytes Body(uint32_t root, std::vector<uint16_t> vtable, int32_t soffset, Bytes tail = {}) {
  // The first 4 bytes hold the root offset, least significant byte first.
  Bytes body(4);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(root >> (8 * i));
  // The vtable's 16-bit entries start at offset 4: its size, the table's size, then field offsets.
  for (uint16_t v : vtable) body.insert(body.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  // Pads with zeros up to the root offset; if the vtable already reaches past it, the table starts
  // right after it instead.
  body.resize(std::max<size_t>(body.size(), root), 0);
  // The table's first word is a signed offset; the vtable lies at the table's position minus it.
  // Body(8, {4, 4}, 4): root 8, vtable at 8 - 4 = 4.
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(soffset) >> (8 * i)));
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// The same kind of body built by the flatbuffers library; vtable slot 4 is field 0, and 42 differs
// from the default 0, so the field is written.
Bytes BuiltTable(bool withField) {
  flatbuffers::FlatBufferBuilder b;
  const auto start = b.StartTable();
  if (withField) b.AddElement<uint8_t>(4, 42, 0);
  b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

struct ReadCase {
  std::string name;
  Bytes body;
  // Field 0's value, or -1 for a refused body, or -2 for an accepted body without field 0.
  int field;  // field 0's value in an accepted reply; -1: refused; -2: accepted, no field
};

class ReadCheckTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadCheckTable, AcceptsOnlyARootTableOfAtMostOneByteField) {
  const ReadCase& c = GetParam();
  auto loop = std::make_shared<Loop>();
  QLRPCClientSTL client(loop);
  auto call = client.Call(kSetParameters, nullptr, 0);
  loop->Deliver(QlrpcData(1, c.body));
  ASSERT_TRUE(loop->Flush());
  // Capture starts after Flush, so only what Read writes is checked.
  ErrCapture err;
  const flatbuffers::Table* table = call->Read(0);
  if (c.field == -1) {
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(err.Text(), "Read: Invalid data\n");
    return;
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(err.Text(), "");
  // The table lies 8 bytes (the message prefix) plus the root offset into the message; body[0] is
  // the whole offset since every accepted root here is below 256.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(table), call->LastMessage()->Data() + 8 + c.body[0]);
  // Vtable slot 4 is field 0; an absent field reads as the default 0.
  EXPECT_EQ(table->GetField<uint8_t>(4, 0), c.field == -2 ? 0 : c.field);
}

// In Body(12, {6, 8, 4}, 8, ...) the table is at 12, its vtable at 12 - 8 = 4, and field 0 at byte
// 16, inside the 20-byte body. A field offset of 7 gives byte 19, the last; an offset of 8 gives
// byte 20, outside. A soffset of 12 puts the vtable at -4, and -100 puts it at 108.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadCheckTable,
    ::testing::Values(ReadCase{"empty_root_table", Body(8, {4, 4}, 4), -2},
                      ReadCase{"one_byte_field", Body(12, {6, 8, 4}, 8, {0x2A, 0, 0, 0}), 0x2A},
                      ReadCase{"field_byte_last_in_the_body", Body(12, {6, 8, 7}, 8, {0, 0, 0, 0x2A}), 0x2A},
                      ReadCase{"field_given_as_absent", Body(12, {6, 8, 0}, 8, {0x2A, 0, 0, 0}), -2},
                      ReadCase{"flatbuffers_empty_table", BuiltTable(false), -2},
                      ReadCase{"flatbuffers_one_byte_field", BuiltTable(true), 42},
                      ReadCase{"root_offset_not_a_multiple_of_4", Body(10, {4, 4, 0}, 6, {0, 0, 0, 0}), -1},
                      ReadCase{"root_offset_past_the_last_word", Bytes{20, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0},
                               -1},
                      ReadCase{"root_offset_far_out", Bytes{0xFC, 0xFF, 0xFF, 0xFF, 4, 0, 4, 0}, -1},
                      ReadCase{"body_of_four_bytes", Bytes{0, 0, 0, 0}, -1}, ReadCase{"no_body", Bytes{}, -1},
                      ReadCase{"odd_vtable", Body(8, {4, 4}, 3), -1},
                      ReadCase{"vtable_before_the_body", Body(8, {4, 4}, 12), -1},
                      ReadCase{"vtable_past_the_body", Body(8, {4, 4}, -100), -1},
                      ReadCase{"odd_vtable_size", Body(8, {5, 4}, 4), -1},
                      ReadCase{"vtable_size_as_large_as_the_body", Body(8, {12, 4}, 4), -1},
                      ReadCase{"vtable_ending_past_the_body", Body(8, {10, 4}, 4), -1},
                      ReadCase{"field_byte_outside", Body(12, {6, 8, 8}, 8, {0x2A, 0, 0, 0}), -1}),
    [](const auto& info) { return info.param.name; });

// Read polls the connection, with its own time-out, only when nothing is queued.
TEST_F(ClientTest, ReadPollsOnlyWhenNothingIsQueuedAndEndsAtItsTimeOut) {
  auto call = Open();
  EXPECT_EQ(call->Read(0), nullptr);   // nothing comes: none at once
  EXPECT_EQ(call->Read(20), nullptr);  // nothing comes: none when the wait has run out
  EXPECT_EQ(call->Status(), QLRPCStatus::ACTIVE);
  EXPECT_EQ(loop->Polls(), (std::vector<uint32_t>{0, 20}));

  Deliver({QlrpcData(1, Body(8, {4, 4}, 4))});
  EXPECT_NE(call->Read(1000), nullptr);
  // Still two: the queued message was returned without a poll.
  EXPECT_EQ(loop->Polls().size(), 2u);  // a message was queued

  // A wait without limit ends with the data that comes later.
  auto waiting = std::async(std::launch::async, [&] { return call->Stream().WaitNext(0xFFFFFFFF); });
  loop->Deliver(kData2);
  ASSERT_EQ(waiting.wait_for(kSafetyNet), std::future_status::ready);
  auto message = waiting.get();
  ASSERT_TRUE(message);
  EXPECT_EQ(Bytes(message->Bytes().begin(), message->Bytes().end()), kData2);
}

// 0xFFFFFFFF means no limit and gives the clock's last point; any other time-out is added in
// milliseconds and stops at that point instead of overflowing.
TEST(QLRPCDeadlines, WaitForeverAndSaturateAtTheClocksEnd) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto end = Clock::time_point::max();
  EXPECT_EQ(QLRPCDeadline(now, 0xFFFFFFFF), end);
  EXPECT_EQ(QLRPCDeadline(now, 7), now + std::chrono::milliseconds(7));
  EXPECT_EQ(QLRPCDeadline(now, 0xFFFFFFFE), now + std::chrono::milliseconds(0xFFFFFFFE));
  EXPECT_EQ(QLRPCDeadline(end - std::chrono::milliseconds(1), 5), end);
  EXPECT_EQ(QLRPCDeadline(end, 0), end);
}

// --- the interface's defaults ---------------------------------------------------------------------

struct BareConnection : CorvaneConnection {
  // Both sends report success at once, so a client's completions never wait.
  void Send(const uint8_t*, size_t, SendCompletion completion) override { completion(true); }
  void Send(const uint8_t*, size_t, const uint8_t*, size_t, SendCompletion completion) override { completion(true); }
  // Records each call and whether each callback was set, so the default ClearCallbacks can be seen
  // going through here.
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override {
    ++setCalls;
    messageSet = static_cast<bool>(onMessage);
    errorSet = static_cast<bool>(onError);
  }
  int setCalls = 0;
  bool messageSet = false;
  bool errorSet = false;
};

TEST(CorvaneConnectionDefaults, IdentityIsNotKnownAndClearingSetsTwoEmptyCallbacks) {
  BareConnection bare;
  CorvaneConnection& connection = bare;
  EXPECT_EQ(connection.Description(), "N/A");
  EXPECT_EQ(connection.GetSampleID(), 0u);
  EXPECT_EQ(connection.GetOtpVersion(), 0u);
  connection.UpdateBusSpeed();
  connection.Poll(5);
  connection.SetCallbacks([](std::unique_ptr<QLRPCMessage>) {}, [] {});
  EXPECT_TRUE(bare.messageSet && bare.errorSet);
  connection.ClearCallbacks();
  // The second call came from ClearCallbacks, and it passed two empty callbacks.
  EXPECT_EQ(bare.setCalls, 2);
  EXPECT_FALSE(bare.messageSet);
  EXPECT_FALSE(bare.errorSet);
}

}  // namespace

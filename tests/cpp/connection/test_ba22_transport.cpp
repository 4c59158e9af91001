// The BA22 chip-memory message transport against the simulated BA22 target: the start-up
// handshake, the host's records byte for byte, the ring and the legacy mailbox read as hand-laid
// bytes, the busy mailbox, the control messages, every fault the target can show, and QLRPC calls
// through the client to the target's core.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "BA22Bench.hpp"
#include "Common/LittleEndian.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Service/Connection/QLRPCClientSTL.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/ParameterSets.hpp"
#include "kit/ScratchFolder.hpp"

namespace {

using namespace Quillon;
using Corvane::TestKit::BA22Bench;
using Corvane::TestKit::Bytes;
using Corvane::TestKit::Completion;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogLines;
using Corvane::TestKit::QlrpcMessage;
using Corvane::TestKit::Received;
using Corvane::TestKit::WrenLink;
using Platform::Simulated::BA22TargetFault;
using Platform::Simulated::BA22TargetTransport;
using Platform::Simulated::QlrpcTargetCore;
using Platform::Simulated::QlrpcTargetOptions;
using Platform::Simulated::SimulatedBA22TargetOptions;
using Platform::Simulated::WrenHostAccess;
namespace Layout = Platform::Simulated::BA22TargetLayout;
namespace Method = Platform::Simulated::QlrpcTargetMethod;

// Its little-endian bytes are 01 00 CD AB, the four bytes Request puts at the start of each body.
constexpr uint32_t kUnknownMethod = 0xABCD0001;

// A frame body from the target as the host stores it: behind its 4-byte size, for which the target
// laid it out.
// A frame body copied to the start of a fresh (suitably aligned) allocation: a target finishes it
// without a size prefix, aligned from its first byte.
Bytes AlignedBody(std::span<const uint8_t> body) { return Bytes(body.begin(), body.end()); }

// A request for an unknown method with `payload` bytes of payload: 12 + payload bytes.
Bytes Request(uint32_t callId, size_t payload) {
  // The method word comes first, then the payload; QlrpcMessage puts an 8-byte header of type 0
  // and callId in front. Example: Request(1, 4) is 8 + 4 + 4 = 16 bytes, and Request(3, 5) is 17.
  Bytes body{0x01, 0x00, 0xCD, 0xAB};
  // Payload bytes count up from 0xA0, and the uint8_t cast wraps them past 0xFF for payloads over
  // 96 bytes.
  for (size_t i = 0; i < payload; ++i) body.push_back(static_cast<uint8_t>(0xA0 + i));
  return QlrpcMessage(0, callId, body);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Copies a 20-byte host record into Bytes so it compares with the expected vectors.
Bytes Record(const std::array<uint8_t, 20>& record) { return {record.begin(), record.end()}; }

// The records the target took, without the empty notifications.
std::vector<Bytes> MessageRecords(const Platform::Simulated::SimulatedBA22Target& target) {
  std::vector<Bytes> records;
  for (const auto& record : target.HostRecords()) {
    // A record counts as an empty notification when its first 16 bytes are all zero. The last four
    // bytes, which carry FF FF FF FF in the records below, are not looked at.
    if (!std::all_of(record.begin(), record.begin() + 16, [](uint8_t byte) { return byte == 0; })) {
      records.push_back(Record(record));
    }
  }
  return records;
}

// A flatbuffer root table with the u32 field 0 (absent for 0), as the load request carries it.
Bytes OneFieldTable(uint32_t value) {
  // Finished without a size prefix, so the root offset is the buffer's first word.
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  // Field 0 sits at vtable offset 4. With default 0, a value of 0 is left out, giving a table with
  // no fields.
  if (value != 0) builder.AddElement<uint32_t>(4, value, 0);
  // EndTable's offset is wrapped as a Table offset so that Finish takes an untyped root.
  builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// --- the start-up handshake and the TransportInfo ---

TEST(BA22Transport, transport_info_versions_decide_the_gap_or_refuse_the_start) {
  // The 13-byte and the 8-byte message laid by hand: without a gap at offsets 0 and 16, with it at
  // offsets 4 and 24.
  const Bytes first = QlrpcMessage(1, 7, {0x11, 0x22, 0x33, 0x44, 0x55});
  const Bytes second = QlrpcMessage(3, 9);  // a cancel (type 4 is the transport's own)
  const Bytes gapWord{0xEE, 0xEE, 0xEE, 0xEE};
  // The first message is 13 bytes, so three zero bytes pad it to 16 and the second one starts on a
  // word boundary.
  const Bytes withoutGap = Concat({first, {0, 0, 0}, second});
  // Each message gets a gap word in front. After 4 + 13 + 3 bytes the second gap word sits at 20,
  // and the second message at 24.
  const Bytes withGap = Concat({gapWord, first, {0, 0, 0}, gapWord, second});
  const struct Case {
    std::array<uint8_t, 2> info;
    std::array<uint8_t, 3> sending;
    std::array<uint8_t, 3> receiving;
    Bytes transportInfo;  // as the host reads it
    const Bytes* ring;    // the hand-laid messages, or null: refused
    const char* error;
  } cases[] = {
      {{1, 0},
       {1, 1, 0},
       {0, 0, 0},
       {1, 0, 1, 1, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x60, 0x00, 0x03, 0x00, 0x60},
       &withGap,
       nullptr},
      {{1, 0},
       {1, 0, 0},
       {0, 0, 0},
       {1, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x60, 0x00, 0x03, 0x00, 0x60},
       &withoutGap,
       nullptr},
      {{1, 4}, {1, 3, 2}, {0, 9, 9}, {}, &withGap, nullptr},
      {{2, 0},
       {1, 1, 0},
       {0, 0, 0},
       {},
       nullptr,
       "Error interpreting info struct, expected version 1.*, got version 2.0\n"},
      {{1, 0},
       {2, 1, 0},
       {0, 0, 0},
       {},
       nullptr,
       "Error checking host input transport version, expected 1.*.*, got version 2.1.0\n"},
      {{1, 0},
       {1, 1, 0},
       {1, 0, 0},
       {},
       nullptr,
       "Error checking host sending transport version, expected 0.*.*, got version 1.0.0\n"},
  };
  // Across the rows, the gap follows the sending version: 1.1.0 and 1.3.2 expect gap words and
  // 1.0.0 none. Info 2.0, sending 2.1.0 and receiving 1.0.0 are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.info[0]} << "." << int{c.sending[0]} << "." << int{c.sending[1]} << "."
                                    << int{c.receiving[0]});
    BA22Bench bench(SimulatedBA22TargetOptions{
        .infoVersion = c.info, .sendingVersion = c.sending, .receivingVersion = c.receiving});
    auto connection = bench.Connect(WrenLink::Spi);
    if (!c.transportInfo.empty()) {
      // In both rows checked, the first eight bytes hold the info, sending and receiving versions
      // in that order, and the eight bytes after them are the same in both.
      EXPECT_EQ(bench.Memory(Layout::kTransportInfo, 16), c.transportInfo);
    }
    Received received;
    LogLines log;
    // A refused start shows up at SetCallbacks, not at construction, with one generic text; the
    // specific reason only goes to the log.
    if (c.ring == nullptr) {
      EXPECT_EQ(ErrorText([&] { connection->SetCallbacks(received.OnMessage(), received.OnError()); }),
                "BAConnection info struct error");
      EXPECT_TRUE(log.Contains(c.error));
      // Ending the connection after a refused start must not call the error callback either.
      connection.reset();
      // Nothing was started and neither callback was kept.
      EXPECT_TRUE(bench.target->HostRecords().empty());
      EXPECT_EQ(received.Errors(), 0);
      continue;
    }
    connection->SetCallbacks(received.OnMessage(), received.OnError());
    // Waits until the start messages are through, so the hand-laid ring bytes are taken as data
    // afterward.
    ASSERT_TRUE(bench.target->WaitHostIdle());
    bench.target->SendRingBytes(*c.ring);
    ASSERT_TRUE(received.WaitForMessages(2));
    // Both messages arrive whole and in order, with gap words and padding removed.
    EXPECT_EQ(received.Messages(), (std::vector<Bytes>{first, second}));
  }
}

TEST(BA22Transport, ring_wraps_reading_to_its_end_then_from_its_start) {
  // The handshake's two replies (3 + 5 words with their gap words) bring the indices to 1000.
  BA22Bench bench(SimulatedBA22TargetOptions{.ringWords = 1024, .ringStart = 992});
  Received received;
  auto connection = bench.Start(WrenLink::Spi, received);
  ASSERT_TRUE(bench.target->WaitHostIdle());
  // 1000 words is byte offset 4000 in the 1024-word ring.
  ASSERT_EQ(bench.target->Readp(), 1000u);
  // From here on, only the test message's accesses are recorded.
  bench.chip->ClearAccesses();
  // One message of 124 bytes after its gap word: 32 words, 24 before the end and 8 after it.
  Bytes body(116);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  const Bytes message = QlrpcMessage(1, 5, body);
  // The four leading zero bytes are its gap word: 4 + 124 = 128 bytes, or 32 words.
  bench.target->SendRingBytes(Concat({{0, 0, 0, 0}, message}));
  ASSERT_TRUE(received.WaitForMessages(1));
  EXPECT_EQ(received.Messages(), std::vector<Bytes>{message});
  connection.reset();
  std::vector<std::pair<uint32_t, uint32_t>> ringReads;
  std::vector<uint32_t> readpWrites;
  for (const WrenHostAccess& access : bench.chip->Accesses()) {
    if (access.kind == WrenHostAccess::Kind::Read && access.address >= Layout::kRing &&
        access.address < Layout::kRing + 4096) {
      ringReads.emplace_back(access.address - Layout::kRing, access.length);
    }
    // Writes to the word at kSendingInfo + 8 are collected as the read index the host hands back.
    if (access.kind == WrenHostAccess::Kind::Write && access.address == Layout::kSendingInfo + 8) {
      readpWrites.push_back(access.firstWord);
    }
  }
  // Two reads cover the message: 96 bytes (24 words) from offset 4000 to the end, then 32 bytes (8
  // words) from the start.
  EXPECT_EQ(ringReads, (std::vector<std::pair<uint32_t, uint32_t>>{{4000, 96}, {0, 32}}));
  // A single index write follows both reads: (1000 + 32) mod 1024 = 8.
  EXPECT_EQ(readpWrites, std::vector<uint32_t>{8});
}

// --- host to target ---

TEST(BA22Transport, host_records_byte_for_byte) {
  const Bytes flag{0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes small = Request(1, 4);  // 16 bytes: the whole message is the record
  const Bytes large = Request(3, 5);  // 17 bytes: through the announced buffer
  const struct Case {
    WrenLink link;
    std::optional<uint8_t> pin;
    uint8_t pinByte;
  } cases[] = {{WrenLink::Spi, std::nullopt, 0x0A}, {WrenLink::I2c, std::nullopt, 0x0A}, {WrenLink::Quad, 27, 0x1B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkName(c.link));
    BA22Bench bench;
    ConnectionParameters settings = bench.Settings(c.link);
    settings.IRQPin = c.pin;
    CorvaneBAConnection connection(settings);
    Received received;
    connection.SetCallbacks(received.OnMessage(), received.OnError());
    Completion smallSent;
    Completion largeSent;
    // Header and payload are passed apart: 12 bytes of header and method word, then the payload.
    connection.Send(small.data(), 12, small.data() + 12, 4, smallSent.Callback());
    // Waiting on each completion keeps the two sends, and their records, in this order.
    EXPECT_TRUE(smallSent.Wait());
    connection.Send(large.data(), 12, large.data() + 12, 5, largeSent.Callback());
    EXPECT_TRUE(largeSent.Wait());
    // The target answers both (unknown method: status 12).
    ASSERT_TRUE(received.WaitForMessages(2));
    // Two 9-byte status messages, each ending in code 12, one per call id.
    EXPECT_EQ(received.Messages(), (std::vector<Bytes>{{1, 0, 0, 2, 1, 0, 0, 0, 12}, {1, 0, 0, 2, 3, 0, 0, 0, 12}}));
    // Four records, each 16 bytes followed by the flag. First comes a start record with the pin
    // byte at offset 8, then a second start record. Next is the 16-byte request whole, and last a
    // record for the 17-byte request, whose bytes go to the large buffer instead.
    EXPECT_EQ(MessageRecords(*bench.target),
              (std::vector<Bytes>{
                  Concat({{0x08, 0x00, 0x00, 0xC5, 0x00, 0x00, 0x00, 0x00, c.pinByte, 0, 0, 0, 0, 0, 0, 0}, flag}),
                  Concat({{0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, flag}),
                  Concat({small, flag}),
                  Concat({{0x08, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x62, 0, 0, 0, 0}, flag}),
              }));
    // The whole 17-byte message lands in the large buffer.
    EXPECT_EQ(bench.Memory(Layout::kLargeBuffer, large.size()), large);
    // The target kept the same pin byte the first record carried.
    EXPECT_EQ(bench.target->InterruptPin(), c.pinByte);
  }
}

TEST(BA22Transport, a_busy_mailbox_is_written_anyway_after_102_reads_5_ms_apart) {
  // The ring starts at a used position: the receiver never sleeps, so every sleep is the sender's.
  BA22Bench bench(SimulatedBA22TargetOptions{.ringStart = 5, .stuckFlag = true});
  auto connection = bench.Connect(WrenLink::Spi);
  // Drops the construction's sleeps so only those during SetCallbacks are counted.
  bench.clock.TakeSleeps();
  bench.chip->ClearAccesses();
  Received received;
  connection->SetCallbacks(received.OnMessage(), received.OnError());
  // Both start messages waited, about half a second each, and went anyway.
  EXPECT_EQ(bench.errors.Count("Waited more than 500 ms without being able to send message.\n"), 2u);
  // Two messages with 101 sleeps of 5 ms each. The 102 flag reads per message have 101 gaps
  // between them, 505 ms, just past the 500 ms limit.
  EXPECT_EQ(bench.clock.TakeSleeps(), std::vector<uint32_t>(202, 5000));
  int flagReads = 0;
  std::vector<int> readsBeforeWrite;
  for (const WrenHostAccess& access : bench.chip->Accesses()) {
    if (access.kind == WrenHostAccess::Kind::Read && access.address == Layout::kHostMailboxFlag) ++flagReads;
    if (access.kind == WrenHostAccess::Kind::Write && access.address == Layout::kHostMailbox) {
      // Records the flag reads since the last mailbox write and starts the count again from zero.
      readsBeforeWrite.push_back(std::exchange(flagReads, 0));
    }
  }
  EXPECT_EQ(readsBeforeWrite, (std::vector<int>{102, 102}));
  // The stuck target took neither record, though both were written.
  EXPECT_TRUE(bench.target->HostRecords().empty());
}

TEST(BA22Transport, messages_sent_before_the_transport_runs_follow_the_start_messages) {
  BA22Bench bench;
  auto connection = bench.Connect(WrenLink::I2c);
  const Bytes small = Request(1, 4);
  const Bytes large = Request(3, 40);
  Completion smallSent;
  Completion largeSent;
  connection->Send(small.data(), small.size(), smallSent.Callback());
  connection->Send(large.data(), large.size(), largeSent.Callback());
  // Both were sent before SetCallbacks, so neither has completed yet.
  EXPECT_EQ(smallSent.Calls() + largeSent.Calls(), 0);
  Received received;
  connection->SetCallbacks(received.OnMessage(), received.OnError());
  EXPECT_TRUE(smallSent.Wait());
  EXPECT_TRUE(largeSent.Wait());
  ASSERT_TRUE(received.WaitForMessages(2));
  // Five messages in order: the two start messages, the small request, the record for the 52-byte
  // request, and then that request itself. Byte 3 tells the kinds apart.
  const std::vector<Bytes> messages = bench.target->HostMessages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0][3], 0xC5);
  EXPECT_EQ(messages[1][3], 0x04);
  EXPECT_EQ(messages[2], small);
  EXPECT_EQ(messages[3][3], 0x05);
  EXPECT_EQ(messages[4], large);
}

TEST(BA22Transport, the_target_refuses_a_host_message_longer_than_its_buffer_visibly) {
  BA22Bench bench(SimulatedBA22TargetOptions{.largeBufferBytes = 64});
  Received received;
  auto connection = bench.Start(WrenLink::Spi, received);
  // 12 + 88 = 100 bytes, 36 more than the 64-byte buffer.
  const Bytes request = Request(1, 88);
  Completion sent;
  LogLines log(LogLevel::Error);
  connection->Send(request.data(), request.size(), sent.Callback());
  // The send itself completes true; the refusal comes back only as the call's status.
  EXPECT_TRUE(sent.Wait());
  // Its call ends RESOURCE_EXHAUSTED.
  ASSERT_TRUE(received.WaitForMessages(1));
  EXPECT_EQ(received.Messages()[0], (Bytes{1, 0, 0, 2, 1, 0, 0, 0, 8}));
  EXPECT_EQ(bench.target->Errors(),
            std::vector<std::string>{"a host message of 100 bytes overran the 64-byte large-message buffer; refused"});
  // The target's error also reaches the host's log at Error level.
  EXPECT_TRUE(log.Contains("Simulated BA22 target: a host message of 100 bytes overran"));
}

// --- target to host ---

TEST(BA22Transport, legacy_mailbox_carries_short_messages_inline_and_long_ones_by_address) {
  const struct Case {
    WrenLink link;
    size_t length;  // L
    bool bodyRead;
  } cases[] = {{WrenLink::Spi, 5, false},
               {WrenLink::I2c, 5, false},
               {WrenLink::Spi, 300, true},
               {WrenLink::I2c, 8, false},
               {WrenLink::I2c, 300, true}};
  // Bodies of 5 and 8 bytes (messages of 13 and 16) come within the mailbox. A 300-byte body takes
  // one separate 300-byte read at kLegacyBody.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << LinkName(c.link) << " L=" << c.length);
    BA22Bench bench(SimulatedBA22TargetOptions{.transport = BA22TargetTransport::Legacy});
    Received received;
    auto connection = bench.Start(c.link, received);
    ASSERT_TRUE(bench.target->WaitHostIdle());
    bench.chip->ClearAccesses();
    Bytes body(c.length);
    // Body bytes run 1, 4, 7 and so on, so a misplaced byte shows.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(3 * i + 1);
    const Bytes message = QlrpcMessage(1, 11, body);
    bench.target->Send({message});
    ASSERT_TRUE(received.WaitForMessages(1));
    EXPECT_EQ(received.Messages(), std::vector<Bytes>{message});
    connection.reset();
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    bool released = false;
    for (const WrenHostAccess& access : bench.chip->Accesses()) {
      // Mailbox and flag reads are skipped, leaving only reads of a separate body.
      if (access.kind == WrenHostAccess::Kind::Read && access.address != Layout::kTargetMailbox &&
          access.address != Layout::kHostMailboxFlag) {
        reads.emplace_back(access.address, access.length);
      }
      if (access.kind == WrenHostAccess::Kind::Write && access.address == Layout::kTargetMailbox) {
        // Overwritten on each mailbox write, so only the last counts: the host must end by
        // clearing the mailbox to 0.
        released = access.firstWord == 0;
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    if (c.bodyRead) expected.emplace_back(Layout::kLegacyBody, 300);
    EXPECT_EQ(reads, expected);
    EXPECT_TRUE(released);
  }
}

TEST(BA22Transport, log_lines_go_to_the_error_stream_and_control_messages_never_to_the_callback) {
  for (const BA22TargetTransport transport : {BA22TargetTransport::Ring, BA22TargetTransport::Legacy}) {
    SCOPED_TRACE(transport == BA22TargetTransport::Ring ? "ring" : "legacy");
    BA22Bench bench(SimulatedBA22TargetOptions{.transport = transport});
    Received received;
    auto connection = bench.Start(WrenLink::Spi, received);
    // The log line is queued before the data message.
    bench.target->Log(3, "ready");
    const Bytes data = QlrpcMessage(1, 21, {9});
    bench.target->Send({data});
    ASSERT_TRUE(received.WaitForMessages(1));
    // Only the data message came through; the log line came before it.
    EXPECT_EQ(received.Messages(), std::vector<Bytes>{data});
    // Goes to bench.errors as "BALog(level): text", exactly once on both transports.
    EXPECT_EQ(bench.errors.Count("BALog(3): ready\n"), 1u);
  }
}

TEST(BA22Transport, messages_arriving_without_a_callback_are_dropped) {
  BA22Bench bench;
  Received first;
  auto connection = bench.Start(WrenLink::Spi, first);
  LogLines log(LogLevel::Debug);
  // From here on, arriving messages have no callback.
  connection->ClearCallbacks();
  bench.target->Send({QlrpcMessage(1, 1, {1})});
  // 9 bytes is 8 header bytes and one body byte. Waiting for the line ensures the message was
  // handled before new callbacks are set.
  ASSERT_TRUE(log.WaitFor("BAConnection: a message of 9 bytes arrived while no message callback was set; dropped\n"));
  Received second;
  connection->SetCallbacks(second.OnMessage(), second.OnError());
  bench.target->Send({QlrpcMessage(1, 1, {2})});
  ASSERT_TRUE(second.WaitForMessages(1));
  // Messages arrive in order: the first one was handled, and dropped, before.
  EXPECT_EQ(second.Messages(), std::vector<Bytes>{QlrpcMessage(1, 1, {2})});
  // The first Received got nothing after ClearCallbacks.
  EXPECT_TRUE(first.Messages().empty());
}

// --- faults ---

TEST(BA22Transport, every_fault_stops_the_receiver_with_one_error_callback) {
  using Options = SimulatedBA22TargetOptions;
  const struct Case {
    const char* name;
    WrenLink link;
    Options options;
    std::vector<std::string> lines;
  } cases[] = {
      {"ring length",
       WrenLink::Spi,
       Options{.fault = BA22TargetFault::RingLengthTooLarge},
       {"Unexpected ring length: 16385 words (at most 16384)\n"}},
      {"writep beyond length",
       WrenLink::Quad,
       Options{.fault = BA22TargetFault::WritepBeyondLength},
       {"Unexpected message length: 65556\n", " writep: 16389\n"}},
      {"message past the collected bytes",
       WrenLink::Spi,
       Options{.fault = BA22TargetFault::MessagePastCollected},
       {"Unexpected frame size\n", "4 + 16777208 <= ", "==     Mem: 21 50 41 47 f0 ff ff c5 00 00 00 00 "}},
      {"legacy length",
       WrenLink::I2c,
       Options{.transport = BA22TargetTransport::Legacy, .fault = BA22TargetFault::LegacyLongLength},
       {"Legacy mailbox length 5000 is still above 4096 after 100 re-reads\n"}},
      {"600", WrenLink::I2c, Options{.failAt = 600}, {"Communication failure at 600\n"}},
      {"612", WrenLink::I2c, Options{.failAt = 612}, {"Communication failure at 612\n"}},
      {"639", WrenLink::I2c, Options{.failAt = 639}, {"Communication failure at 639\n"}},
      {"647", WrenLink::I2c, Options{.failAt = 647}, {"Communication failure at 647\n"}},
      {"653", WrenLink::I2c, Options{.failAt = 653}, {"Communication failure at 653\n"}},
      {"710",
       WrenLink::I2c,
       Options{.transport = BA22TargetTransport::Legacy, .failAt = 710},
       {"Communication failure at 710\n"}},
  };
  // Each case's fault stops the receiver, and the expected log lines name that fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BA22Bench bench(c.options);
    LogLines log(LogLevel::Debug);
    Received received;
    auto connection = bench.Start(c.link, received);
    // Waits for the error callback before ending the connection, so the stop happens while the
    // receiver runs.
    ASSERT_TRUE(received.WaitForError());
    connection.reset();
    // Exactly one error callback, even after the connection ends, and no message got through.
    EXPECT_EQ(received.Errors(), 1);
    EXPECT_TRUE(received.Messages().empty());
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_TRUE(log.Contains("BAConnection: the receiver stopped; nothing more is received\n"));
    // Only the legacy length fault logs this line, once per re-read: 100 re-reads give 100 lines.
    const size_t weird = bench.errors.Count(
        "Weirdly long length 5000 found. Assuming RTC was reconfigured. Waiting 10 ms for "
        "stable communication.\n");
    EXPECT_EQ(weird, c.options.fault == BA22TargetFault::LegacyLongLength ? 100u : 0u);
  }
}

TEST(BA22Transport, a_failed_interrupt_watcher_stops_the_receiver_with_one_error_callback) {
  BA22Bench bench;
  Received received;
  auto connection = bench.Start(WrenLink::Spi, received);
  ASSERT_TRUE(bench.target->WaitHostIdle());
  LogLines log;
  // Every read fails: the watcher's own read that only clears a level latch must not take the one.
  bench.bridge->FailCall("FT4222_GPIO_Read", FT4222_IO_ERROR, Platform::Ftdi::SimulatedBridge::kAlways,
                         Platform::Ftdi::BridgeInterface::Gpio);
  bench.target->Log(1, "wake");  // its interrupt makes the watcher read the line
  ASSERT_TRUE(received.WaitForError());
  connection.reset();
  // The watcher's failure gives one error callback, the same as a transport fault.
  EXPECT_EQ(received.Errors(), 1);
  EXPECT_TRUE(log.Contains("BAConnection: the interrupt watcher stopped: "));
}

TEST(BA22Transport, an_unreadable_transport_makes_set_callbacks_throw) {
  const struct Case {
    uint32_t place;
    const char* error;
  } cases[] = {{469, "BAConnection: communication failure at 469 reading the target mailbox"},
               {485, "BAConnection: communication failure at 485 reading the TransportInfo"}};
  // Failures at 469 and 485 happen during SetCallbacks, which throws instead of calling back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    BA22Bench bench(SimulatedBA22TargetOptions{.failAt = c.place});
    auto connection = bench.Connect(WrenLink::I2c);
    Received received;
    LogLines log;
    EXPECT_EQ(ErrorText([&] { connection->SetCallbacks(received.OnMessage(), received.OnError()); }), c.error);
    EXPECT_TRUE(log.Contains("Communication failure at " + std::to_string(c.place) + "\n"));
    connection.reset();
    // The throw kept neither callback, so no error callback comes later and nothing reached the
    // target.
    EXPECT_EQ(received.Errors(), 0);
    EXPECT_TRUE(bench.target->HostRecords().empty());
  }
}

TEST(BA22Transport, a_receiver_that_stops_cancels_the_clients_open_calls_at_once) {
  // With silent set the core answers nothing, so the call stays open.
  BA22Bench bench(SimulatedBA22TargetOptions{.core = QlrpcTargetOptions{.silent = true}});
  std::shared_ptr<CorvaneConnection> connection = bench.Connect(WrenLink::I2c);
  QLRPCClientSTL client(connection);
  // The start messages are through before the call is sent.
  ASSERT_TRUE(bench.target->WaitHostIdle());
  const Bytes load = OneFieldTable(Serialization::Fnv1a32("simulated"));
  auto call = client.Call(Method::kLoadFlow, load.data(), load.size());
  EXPECT_EQ(call->Status(), QLRPCStatus::ACTIVE);
  // The next read of the ring's indices fails.
  bench.chip->FailAccessesAt(WrenHostAccess::Kind::Read, Layout::kSendingInfo + 8, 1, 8);
  // The log's interrupt makes the host read the indices, and that read fails.
  bench.target->Log(1, "wake");
  // The stream ends with null instead of a frame once the receiver stops.
  EXPECT_EQ(call->Stream().WaitNext(60000), nullptr);
  EXPECT_EQ(call->Status(), QLRPCStatus::CANCELLED);
  // A call made after the stop is cancelled at once.
  EXPECT_EQ(client.Call(Method::kLoadFlow, load.data(), load.size())->Status(), QLRPCStatus::CANCELLED);
}

TEST(BA22Transport, a_large_message_never_given_a_buffer_completes_with_false) {
  const Bytes large = Request(1, 20);
  {
    SCOPED_TRACE("the connection ends");
    // With announceBuffer false the target never gives the large message a buffer.
    BA22Bench bench(SimulatedBA22TargetOptions{.announceBuffer = false});
    Received received;
    auto connection = bench.Start(WrenLink::Spi, received);
    Completion waiting;
    Completion queued;
    connection->Send(large.data(), large.size(), waiting.Callback());
    // Only the first 16 bytes, which fit one record, queued behind the waiting large message.
    connection->Send(large.data(), 16, queued.Callback());
    // Ending the connection completes both sends with false.
    connection.reset();
    EXPECT_FALSE(waiting.Wait());
    EXPECT_FALSE(queued.Wait());
    // Each callback runs exactly once.
    EXPECT_EQ(waiting.Calls() + queued.Calls(), 2);
  }
  {
    SCOPED_TRACE("the receiver stopped");
    // This fault stops the receiver right after the start.
    BA22Bench bench(SimulatedBA22TargetOptions{.fault = BA22TargetFault::WritepBeyondLength});
    Received received;
    auto connection = bench.Start(WrenLink::Spi, received);
    ASSERT_TRUE(received.WaitForError());
    Completion sent;
    connection->Send(large.data(), large.size(), sent.Callback());
    // A send after the stop completes false.
    EXPECT_FALSE(sent.Wait());
    EXPECT_EQ(sent.Calls(), 1);
  }
}

// --- QLRPC through the client to the target's core ---

TEST(BA22Qlrpc, load_set_and_run_through_each_wren_setup) {
  // Each pair holds the set-up string the bridge is built from and the interface name for the
  // settings.
  const std::pair<const char*, const char*> setups[] = {
      {"wren-spi:frames=3,framebytes=100", "SPI"},
      {"wren-qspi:frames=3,framebytes=100,gap=0", "QSPI"},
      {"wren-i2c:frames=3,framebytes=100,transport=legacy", "I2C"},
  };
  for (const auto& [selection, bus] : setups) {
    SCOPED_TRACE(selection);
    // The scoped clock is installed for the whole case, so the bring-up's sleeps go through
    // InstantClock.
    Corvane::TestKit::InstantClock clock;
    Platform::ScopedClock useClock(clock);
    // Captures std::cerr for the case.
    Corvane::TestKit::StreamCapture summary(std::cerr);
    // What CORVANE_SIM_BRIDGE selects: the chip boots the BA22 target with these options.
    Platform::Ftdi::ScopedSimulatedDevices use(Platform::Ftdi::MakeBridgeSetup(selection));
    Corvane::TestKit::ScratchFolder folder;
    const Bytes image = Corvane::TestKit::SyntheticFirmwareImage();
    ConnectionParameters settings;
    settings.CommunicationInterface = bus;
    settings.BA22FirmwarePath = folder.Write("fw.bin", std::string(image.begin(), image.end()));
    // The client holds the only reference to the connection.
    QLRPCClientSTL client(std::make_shared<CorvaneBAConnection>(settings));

    const Bytes unknown = OneFieldTable(Serialization::Fnv1a32("elsewhere"));
    // A flow ref the target does not know is refused with INVALID_FLOW_REF and no body.
    auto refused = client.Call(Method::kLoadFlow, unknown.data(), unknown.size());
    EXPECT_EQ(refused->Read(60000), nullptr);
    EXPECT_EQ(refused->Status(), QLRPCStatus::INVALID_FLOW_REF);

    const Bytes load = OneFieldTable(Serialization::Fnv1a32("simulated"));
    auto loaded = client.Call(Method::kLoadFlow, load.data(), load.size());
    EXPECT_EQ(loaded->Read(60000), nullptr);
    EXPECT_EQ(loaded->Status(), QLRPCStatus::OK);

    const Bytes set = Corvane::TestKit::MakeParameterSet({{"Radar", {{"FrameRate", int32_t{10}}}}});
    auto configured = client.Call(Method::kSetParameters, set.data(), set.size());
    EXPECT_EQ(configured->Read(60000), nullptr);
    EXPECT_EQ(configured->Status(), QLRPCStatus::OK);

    const Bytes empty = OneFieldTable(0);
    auto run = client.Call(Method::kRun, empty.data(), empty.size());
    // Every set-up asks for three frames of 100 bytes.
    for (uint32_t frame = 1; frame <= 3; ++frame) {
      std::unique_ptr<QLRPCMessage> message = run->Stream().WaitNext(60000);
      ASSERT_NE(message, nullptr);
      // Drops the 8-byte header and copies the body, so the verifier sees it from its first byte.
      const Bytes body = AlignedBody(message->Bytes().subspan(8));
      ASSERT_TRUE(Serialization::VerifySignalFrame(body));
      const auto* signalFrame = flatbuffers::GetRoot<Serialization::SignalFrame>(body.data());
      EXPECT_EQ(signalFrame->sequence_number(), frame);
      const auto* samples = signalFrame->signals()->Get(0)->arrays()->Get(0)->array()->data_binary();
      ASSERT_EQ(samples->size(), 100u);
      // Sample 99 of frame n is n + 99; for example, frame 2 gives 101.
      EXPECT_EQ(samples->Get(99), static_cast<uint8_t>(frame + 99));
    }
    // After the third frame the stream ends, and the run reports OK.
    EXPECT_EQ(run->Stream().WaitNext(60000), nullptr);
    EXPECT_EQ(run->Status(), QLRPCStatus::OK);
  }
}

// Sends the requests that load the target's "simulated" flow and run it, each waited on.
template <typename Connection>
void LoadAndRunSimulatedFlow(Connection& connection) {
  // The header is laid by hand: a length byte at 0 and call id 1 at 4, then the method word and a
  // table.
  const Bytes load =
      Concat({{0, 0, 0, 0, 1, 0, 0, 0, 0x84, 0x4E, 0xE2, 0x48}, OneFieldTable(Serialization::Fnv1a32("simulated"))});
  Bytes loadMessage = load;
  // Byte 0 becomes the body length, the size less the 8-byte header. As a single byte, it limits
  // the body to 255 bytes.
  loadMessage[0] = static_cast<uint8_t>(load.size() - 8);
  // Same layout with call id 3.
  const Bytes run = Concat({{0, 0, 0, 0, 3, 0, 0, 0, 0xDF, 0x75, 0x67, 0x2F}, OneFieldTable(0)});
  Bytes runMessage = run;
  runMessage[0] = static_cast<uint8_t>(run.size() - 8);
  Completion loadSent;
  Completion runSent;
  // Both are sent before either is waited on, so they go out back to back.
  connection.Send(loadMessage.data(), loadMessage.size(), loadSent.Callback());
  connection.Send(runMessage.data(), runMessage.size(), runSent.Callback());
  EXPECT_TRUE(loadSent.Wait());
  EXPECT_TRUE(runSent.Wait());
}

TEST(BA22Qlrpc, frames_of_60_kib_cross_the_ring_whole) {
  // 61440 bytes is 60 KiB per frame.
  BA22Bench bench(SimulatedBA22TargetOptions{.core = QlrpcTargetOptions{.frames = 4, .frameBytes = 61440}});
  Received received;
  auto connection = bench.Start(WrenLink::Quad, received);
  LoadAndRunSimulatedFlow(*connection);
  // Six messages: the load status, four frames and the run status.
  ASSERT_TRUE(received.WaitForMessages(6));
  const std::vector<Bytes> messages = received.Messages();
  EXPECT_EQ(messages[0], (Bytes{1, 0, 0, 2, 1, 0, 0, 0, 0}));
  for (uint32_t frame = 1; frame <= 4; ++frame) {
    EXPECT_EQ(messages[frame], QlrpcTargetCore::Message(1, 3, QlrpcTargetCore::FrameBody(frame, 61440)));
  }
  EXPECT_EQ(messages[5], (Bytes{1, 0, 0, 2, 3, 0, 0, 0, 0}));
}

TEST(BA22Qlrpc, setup_options_of_the_target_are_checked) {
  const std::pair<const char*, const char*> refused[] = {
      {"wren-spi:transport=usb", "simulated BA22 target: transport must be ring or legacy, not 'usb'"},
      {"wren-spi:fault=loud",
       "simulated BA22 target: no fault 'loud' (known: none, ringlength, writep, pastcollected, legacylength)"},
      {"wren-spi:failat=470", "simulated BA22 target: failat must be one of 469, 485, 600, 612, 639, 647, 653, 710"},
      {"wren-spi:ringwords=16385", "simulated BA22 target: ringwords must lie in 2 to 16384"},
      {"wren-qspi:gap=2", "simulated BA22 target: gap must be 0 or 1"},
      {"wren-i2c:volume=3", "simulated bridge set-up 'wren-i2c' has no option 'volume'"},
      {"wren-spi:firmware=none,frames=3", "simulated bridge set-up 'wren-spi' has no option 'frames'"},
  };
  for (const auto& [selection, error] : refused) {
    // Each refused set-up throws when it is made, with exactly this text.
    EXPECT_EQ(ErrorText([&] { Platform::Ftdi::MakeBridgeSetup(selection); }), error) << selection;
  }
}

TEST(QlrpcTargetCore, a_frame_file_gives_whole_records_or_a_clear_error) {
  Corvane::TestKit::ScratchFolder folder;
  const auto write = [&](const std::string& name, const Bytes& bytes) {
    const std::string path = folder.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  // Records are a 4-byte little-endian length and then that many bytes. Here lengths 3, 0 and 1
  // give {7,8,9}, {} and {5}.
  const std::string good = write("good", {3, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0, 1, 0, 0, 0, 5});
  EXPECT_EQ(Platform::Simulated::ReadFrameFile(good, "t"), (std::vector<Bytes>{{7, 8, 9}, {}, {5}}));
  const std::pair<std::string, std::string> refused[] = {
      {folder.File("absent"), "t: cannot open framefile '" + folder.File("absent") + "'"},
      {write("cut", {3, 0, 0, 0, 7, 8}),
       "t: framefile '" + folder.File("cut") + "' holds a frame of 3 bytes, beyond its end or a message's limit"},
      {write("short", {1, 0, 0, 0, 7, 2, 0}), "t: framefile '" + folder.File("short") + "' ends inside a length"},
  };
  for (const auto& [path, error] : refused) {
    EXPECT_EQ(ErrorText([&] { Platform::Simulated::ReadFrameFile(path, "t"); }), error) << path;
  }
  // Named in a set-up, the file is read when the set-up is made.
  EXPECT_EQ(ErrorText([&] { Platform::Ftdi::MakeBridgeSetup("wren-spi:framefile=" + folder.File("absent")); }),
            "simulated BA22 target: cannot open framefile '" + folder.File("absent") + "'");
}

// A frame is a data message of 8 header bytes and its body, which the ring takes behind a 4-byte gap
// word, padded to words, in at most its length less one word; the legacy mailbox takes bodies of
// at most 4,096 bytes. A frame beyond that is refused when the set-up is made, not dropped at a run.
// The largest frame the set-up check lets through does cross the ring: a body of 384 bytes in a
// ring of 100 words (396 bytes for one message: 4 gap, 8 header, 384 body).
TEST(BA22Qlrpc, the_largest_frame_a_ring_holds_crosses_it_whole) {
  const Bytes body(384, 0xA5);
  // 384 + 8 + 4 = 396 bytes, 99 words: one word less than the 100-word ring.
  BA22Bench bench(SimulatedBA22TargetOptions{.ringWords = 100, .core = QlrpcTargetOptions{.frameBodies = {body}}});
  Received received;
  auto connection = bench.Start(WrenLink::Quad, received);
  LoadAndRunSimulatedFlow(*connection);
  // The load status, the one frame and the run status.
  ASSERT_TRUE(received.WaitForMessages(3));
  const std::vector<Bytes> messages = received.Messages();
  EXPECT_EQ(messages[1], QlrpcTargetCore::Message(1, 3, body));
  EXPECT_EQ(messages[2], (Bytes{1, 0, 0, 2, 3, 0, 0, 0, 0}));
}

TEST(BA22Qlrpc, frames_the_target_cannot_write_are_refused_at_set_up) {
  Corvane::TestKit::ScratchFolder folder;
  const auto file = [&](const std::string& name, std::vector<size_t> sizes) {
    const std::string path = folder.File(name);
    std::ofstream out(path, std::ios::binary);
    for (const size_t size : sizes) {
      // The length goes in three little-endian bytes plus a zero fourth; the third byte is needed
      // for 131316, which exceeds 65535.
      const Bytes length{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                         0};
      out.write(reinterpret_cast<const char*>(length.data()), 4);
      out.write(std::string(size, '\x5A').data(), static_cast<std::streamsize>(size));
    }
    return path;
  };
  // Sizes sit at each limit and one past it. With the gap, 65520 + 12 = 65532 fits the default
  // ring, while 65521 pads to 65536. Without the gap, 65524 + 8 fits and 65525 does not. A
  // 100-word ring takes 384 but not 385, and legacy bodies stop at 4096.
  const std::string issue = file("issue", {131316});
  const std::string edge = file("edge", {10, 65520});
  const std::string over = file("over", {10, 65521});
  const std::string noGap = file("nogap", {65524});
  const std::string noGapOver = file("nogapover", {65525});
  const std::string small = file("small", {384});
  const std::string smallOver = file("smallover", {385});
  const std::string legacy = file("legacy", {4096});
  const std::string legacyOver = file("legacyover", {4097});
  for (const std::string& accepted :
       {"wren-spi:framefile=" + edge, "wren-spi:gap=0,framefile=" + noGap,
        "wren-i2c:transport=legacy,framefile=" + legacy, "wren-spi:ringwords=100,framefile=" + small,
        std::string("wren-spi:frames=0,framebytes=70000")}) {
    EXPECT_EQ(ErrorText([&] { Platform::Ftdi::MakeBridgeSetup(accepted); }), "<no exception>") << accepted;
  }
  const std::string what = "simulated BA22 target: ";
  // The real size of FrameBody(1, 70000). The expected message adds 12 bytes for header and gap
  // word and rounds up to a whole word.
  const size_t synthetic = QlrpcTargetCore::FrameBody(1, 70000).size();
  const std::pair<std::string, std::string> refused[] = {
      {"wren-spi:framefile=" + issue,
       what + "frame 1 of framefile '" + issue +
           "' is 131316 bytes, a message of 131328 bytes in the ring (header and gap word included), and the ring "
           "of 16384 words holds one of at most 65532 bytes"},
      {"wren-spi:framefile=" + over,
       what + "frame 2 of framefile '" + over +
           "' is 65521 bytes, a message of 65536 bytes in the ring (header and gap word included), and the ring of "
           "16384 words holds one of at most 65532 bytes"},
      {"wren-spi:gap=0,framefile=" + noGapOver,
       what + "frame 1 of framefile '" + noGapOver +
           "' is 65525 bytes, a message of 65536 bytes in the ring (header included), and the ring of 16384 words "
           "holds one of at most 65532 bytes"},
      {"wren-spi:ringwords=100,framefile=" + smallOver,
       what + "frame 1 of framefile '" + smallOver +
           "' is 385 bytes, a message of 400 bytes in the ring (header and gap word included), and the ring of 100 "
           "words holds one of at most 396 bytes"},
      {"wren-i2c:transport=legacy,framefile=" + legacyOver,
       what + "frame 1 of framefile '" + legacyOver +
           "' is 4097 bytes, and the legacy mailbox takes bodies of at most 4096 bytes"},
      {"wren-spi:framebytes=70000",
       what + "a frame of framebytes=70000 is " + std::to_string(synthetic) + " bytes, a message of " +
           std::to_string((synthetic + 12 + 3) / 4 * 4) +
           " bytes in the ring (header and gap word included), and the ring of 16384 words holds one of at most "
           "65532 bytes"},
  };
  for (const auto& [selection, error] : refused) {
    EXPECT_EQ(ErrorText([&] { Platform::Ftdi::MakeBridgeSetup(selection); }), error) << selection;
  }
}

TEST(QlrpcTargetCore, answers_requests_and_cancels_by_its_options) {
  // A type-0 request: the method word little-endian, then the payload.
  const auto request = [](uint32_t callId, uint32_t method, const Bytes& payload) {
    return Concat({QlrpcMessage(0, callId,
                                Concat({{static_cast<uint8_t>(method), static_cast<uint8_t>(method >> 8),
                                         static_cast<uint8_t>(method >> 16), static_cast<uint8_t>(method >> 24)},
                                        payload}))});
  };
  const Bytes known = OneFieldTable(Serialization::Fnv1a32("walk"));
  const Bytes load = request(1, Method::kLoadFlow, known);
  const Bytes run = request(3, Method::kRun, OneFieldTable(0));
  // A status reply is a type-2 message with one code byte.
  const auto status = [](uint32_t callId, uint8_t code) { return QlrpcMessage(2, callId, {code}); };
  // A set holding a Double parameter: its values need 8-byte alignment.
  const Bytes doubles = [] {
    flatbuffers::FlatBufferBuilder b;
    const double values[] = {0.25, -3.5};
    auto array = Serialization::CreateVariantArray(b, Serialization::VariantType::Double, 0, 0, 0, 0, 0,
                                                   b.CreateVector(values, 2));
    auto parameter = Serialization::CreateParameter(b, 7, array);
    auto section = Serialization::CreateParameterSection(b, 9, b.CreateVector(&parameter, 1));
    b.FinishSizePrefixed(Serialization::CreateParameterSet(b, b.CreateVector(&section, 1)));
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  }();
  // A synthetic 64-byte frame on the given call id.
  const auto frame = [](uint32_t callId, uint32_t number) {
    return QlrpcTargetCore::Message(1, callId, QlrpcTargetCore::FrameBody(number, 64));
  };
  const struct Case {
    const char* name;
    QlrpcTargetOptions options;
    std::vector<Bytes> sent;
    std::vector<Bytes> replies;
  } cases[] = {
      {"load, then run two frames",
       QlrpcTargetOptions{.flows = {"walk"}, .frames = 2},
       {load, run},
       {status(1, 0), frame(3, 1), frame(3, 2), status(3, 0)}},
      {"frames a test gave, in place of the synthetic ones",
       QlrpcTargetOptions{.flows = {"walk"}, .frames = 5, .frameBodies = {{1, 2, 3}, {}, {4}}},
       {load, run},
       {status(1, 0), QlrpcTargetCore::Message(1, 3, Bytes{1, 2, 3}), QlrpcTargetCore::Message(1, 3, Bytes{}),
        QlrpcTargetCore::Message(1, 3, Bytes{4}), status(3, 0)}},
      {"a chosen run status",
       QlrpcTargetOptions{.flows = {"walk"}, .frames = 1, .runStatus = 13},
       {load, run},
       {status(1, 0), frame(3, 1), status(3, 13)}},
      {"OK as end OK",
       QlrpcTargetOptions{.flows = {"walk"}, .frames = 0, .okAsEndOk = true},
       {load, run},
       {QlrpcMessage(4, 1), QlrpcMessage(4, 3)}},
      {"an unknown flow", QlrpcTargetOptions{.flows = {"other"}}, {load, run}, {status(1, 17), status(3, 9)}},
      {"no flow reference", QlrpcTargetOptions{}, {request(1, Method::kLoadFlow, OneFieldTable(0))}, {status(1, 17)}},
      {"a load that is no table", QlrpcTargetOptions{}, {request(1, Method::kLoadFlow, {1, 2})}, {status(1, 3)}},
      {"a set that does not verify",
       QlrpcTargetOptions{},
       {request(5, Method::kSetParameters, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
       {status(5, 3)}},
      {"a set holding doubles", QlrpcTargetOptions{}, {request(5, Method::kSetParameters, doubles)}, {status(5, 0)}},
      {"an unknown method", QlrpcTargetOptions{}, {request(7, 0x12345678, {})}, {status(7, 12)}},
      {"silence", QlrpcTargetOptions{.flows = {"walk"}, .silent = true}, {load, run}, {}},
      {"a cancelled stream",
       QlrpcTargetOptions{.flows = {"walk"}, .frames = 100},
       {load, run, QlrpcMessage(3, 3), QlrpcMessage(3, 99)},
       {status(1, 0), QlrpcMessage(3, 3)}},
      {"messages that are none",
       QlrpcTargetOptions{},
       {{1, 2, 3}, QlrpcMessage(1, 1, {5}), {9, 0, 0, 0, 1, 0, 0, 0}},
       {}},
  };
  // Per the rows, an unknown flow answers 17 to the load and 9 to the run. A missing flow ref
  // gives 17, a load that is not a table 3, a set that fails verification 3, and an unknown method
  // 12. okAsEndOk answers with bodiless type-4 messages. Cancelling call 3 is echoed and ends its
  // frames; cancelling the unknown call 99 gets nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QlrpcTargetCore core(c.options);
    LogLines log;
    // Every message is received before any reply is drained.
    for (const Bytes& message : c.sent) core.Receive(message);
    std::vector<Bytes> replies;
    while (std::optional<Bytes> reply = core.NextReply()) replies.push_back(*reply);
    EXPECT_EQ(replies, c.replies);
  }
  // A bad frame has a root offset outside its body.
  QlrpcTargetCore core(QlrpcTargetOptions{.flows = {"walk"}, .frames = 2, .badFrame = 2});
  core.Receive(load);
  core.Receive(run);
  // Skips the load's status reply.
  core.NextReply();
  for (uint32_t number = 1; number <= 2; ++number) {
    const Bytes reply = *core.NextReply();
    const Bytes body = AlignedBody(std::span<const uint8_t>(reply).subspan(8));
    // Frame 1 verifies and frame 2 does not.
    EXPECT_EQ(Serialization::VerifySignalFrame(body), number == 1) << number;
  }
  // The core recorded the hash of "walk" once, and one run.
  EXPECT_EQ(core.LoadedFlowRefs(), std::vector<uint32_t>{Serialization::Fnv1a32("walk")});
  EXPECT_EQ(core.Runs(), 1);
}

}  // namespace

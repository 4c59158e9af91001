// "multicastSource" and "multicastSink" inside a private network namespace: peers are plain POSIX
// sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/bad_address_cast.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/NetworkIO/MulticastNodes.hpp"
#include "Nodes/NetworkIO/MulticastPortal.hpp"
#include "cpp/networkio/MulticastTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ParameterSets.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using TestKit::LogCapture;
using namespace MulticastTesting;

namespace {

// A size-prefixed frame with one Float array of `values` elements, built with the table builders.
Bytes MakeFrame(uint32_t sequence, uint64_t timestamp, size_t count = 4) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<float> data(count);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<float>(i) * 0.5f + static_cast<float>(sequence);
  const std::vector<uint16_t> shape{1, static_cast<uint16_t>(count)};
  auto values =
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape), 0, 0, 0, b.CreateVector(data));
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x11u, values)};
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x22u, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A raw baseband datagram: 'P', content id, header (counter, bins, bin length, range offset at
// its place), then bins I and bins Q values.
Bytes MakeRaw(uint32_t content, uint32_t counter, uint32_t bins, float binLength, float rangeOffset,
              uint8_t type = 'P') {
  const size_t header = content == 12 ? 24 : 44;
  const size_t offsetAt = content == 12 ? 20 : 24;
  Bytes bytes(5 + header + 8 * size_t{bins});
  auto put = [&](size_t at, const void* value, size_t size) { std::memcpy(bytes.data() + at, value, size); };
  bytes[0] = type;
  put(1, &content, 4);
  put(5, &counter, 4);
  put(9, &bins, 4);
  put(13, &binLength, 4);
  put(5 + offsetAt, &rangeOffset, 4);
  for (uint32_t i = 0; i < 2 * bins; ++i) {
    const float v = static_cast<float>(i) + 0.25f;
    put(5 + header + 4 * i, &v, 4);
  }
  return bytes;
}

const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("net")}};

template <class Node>
std::unique_ptr<Node> MakeNode(const std::vector<std::pair<std::string, TestKit::ParameterValue>>& parameters = {}) {
  auto node = std::make_unique<Node>(7);
  if (!parameters.empty())
    node->SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"net", parameters}}), kSections);
  return node;
}

// Records [tick, own]; the source writes slot 1.
struct SourceRun {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  ProcessResult Step(MulticastSource& source) { return source.Process(records, {}, 1); }
  Bytes Frame() {
    const auto bytes = records[1].GetFrameBytes();
    return {bytes.begin(), bytes.end()};
  }
};

// ---- nodes ----

TEST_F(MulticastTest, SinkFramesReachAPairedSourceByteForByteAndEndWithEndOfData) {
  auto sink = MakeNode<MulticastSink>(
      {{"SenderMulticastAddress", std::string("224.1.1.9")}, {"SenderMulticastPort", int32_t{40000}}});
  auto source = MakeNode<MulticastSource>(
      {{"ReceiverMulticastAddress", std::string("224.1.1.9")}, {"ReceiverMulticastPort", int32_t{40000}}});
  source->BuildUp();
  sink->BuildUp();

  // Parents at slots 1..3: the first returned Break this tick and is skipped.
  std::vector<FrameRecord> sinkRecords(4);
  const std::vector<Bytes> frames{MakeFrame(1, 100), MakeFrame(2, 200, 15000), MakeFrame(3, 300)};
  for (size_t i = 0; i < 3; ++i) {
    sinkRecords[i + 1].Assign(frames[i]);
    sinkRecords[i + 1].lastResult = static_cast<uint32_t>(i == 0 ? ProcessResult::Break : ProcessResult::Continue);
  }
  const std::vector<uint32_t> parents{1, 2, 3};
  EXPECT_EQ(sink->Process(sinkRecords, parents, 0), ProcessResult::Continue);

  SourceRun run;
  EXPECT_EQ(run.Step(*source), ProcessResult::Continue);
  EXPECT_EQ(run.Frame(), frames[1]);
  EXPECT_EQ(run.Step(*source), ProcessResult::Continue);
  EXPECT_EQ(run.Frame(), frames[2]);

  LogCapture log;
  sink->TearDown();
  EXPECT_EQ(run.Step(*source), ProcessResult::EndOfData);
  EXPECT_TRUE(log.Contains("MulticastSink::TearDown sent EOD"));
  EXPECT_TRUE(log.Contains("MulticastSource::Process received EOD"));
  source->TearDown();
}

// A sender whose run failed must not end its receivers' data as if the stream were whole: its
// tear-down sends the failure mark, which fails the receiving run naming the source.
TEST_F(MulticastTest, ASinkTornDownAfterAFailedRunFailsTheSourcesRunInsteadOfEndingItsData) {
  auto sink = MakeNode<MulticastSink>(
      {{"SenderMulticastAddress", std::string("224.1.1.9")}, {"SenderMulticastPort", int32_t{40000}}});
  auto source = MakeNode<MulticastSource>(
      {{"ReceiverMulticastAddress", std::string("224.1.1.9")}, {"ReceiverMulticastPort", int32_t{40000}}});
  FlowRunner runner;  // the sink's services: the run it belongs to
  sink->services = &runner;
  source->BuildUp();
  sink->BuildUp();
  std::vector<FrameRecord> sinkRecords(2);
  const Bytes frame = MakeFrame(1, 100);
  sinkRecords[1].Assign(frame);
  sinkRecords[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  sink->Process(sinkRecords, std::vector<uint32_t>{1}, 0);
  runner.NoteRunFailed();
  LogCapture log;
  sink->TearDown();
  EXPECT_TRUE(log.Contains("MulticastSink::TearDown sent the failure mark: the run failed")) << log.Text();
  SourceRun run;
  EXPECT_EQ(run.Step(*source), ProcessResult::Continue);
  EXPECT_EQ(run.Frame(), frame) << "the frames before it are taken";
  EXPECT_EQ(TestKit::ErrorText([&] { run.Step(*source); }),
            "multicastSource node 7: the sender's run failed: it ended its datagrams with the failure mark, not with "
            "the end of data (the frames before it were taken)");
  source->TearDown();
}

// In place the sink's data slot is its first parent's: it sends what it sends with a record of its
// own and leaves the record as the parent wrote it.
TEST_F(MulticastTest, SinkInPlaceSendsWhatARecordOfItsOwnSendsAndLeavesTheParentsRecord) {
  auto sink = MakeNode<MulticastSink>(
      {{"SenderMulticastAddress", std::string("224.1.1.9")}, {"SenderMulticastPort", int32_t{40000}}});
  auto source = MakeNode<MulticastSource>(
      {{"ReceiverMulticastAddress", std::string("224.1.1.9")}, {"ReceiverMulticastPort", int32_t{40000}}});
  source->BuildUp();
  sink->BuildUp();
  std::vector<FrameRecord> sinkRecords(2);
  const Bytes frame = MakeFrame(4, 400);
  sinkRecords[1].Assign(frame);
  sinkRecords[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  const std::vector<uint32_t> parent{1};
  EXPECT_EQ(sink->Process(sinkRecords, parent, 0), ProcessResult::Continue);  // a record of its own
  EXPECT_EQ(sink->Process(sinkRecords, parent, 1), ProcessResult::Continue);  // in place
  SourceRun run;
  for (int sent = 0; sent < 2; ++sent) {
    EXPECT_EQ(run.Step(*source), ProcessResult::Continue);
    EXPECT_EQ(run.Frame(), frame);
  }
  const auto kept = sinkRecords[1].GetFrameBytes();
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), frame);
  sink->TearDown();
  source->TearDown();
}

TEST_F(MulticastTest, ASourceHearsOnlyItsOwnGroup) {
  // The sink's defaults send to 224.1.1.2; a default source listens to 224.1.1.1.
  auto sink = MakeNode<MulticastSink>();
  auto defaultSource = MakeNode<MulticastSource>();
  auto pairedSource = MakeNode<MulticastSource>({{"ReceiverMulticastAddress", std::string("224.1.1.2")}});
  defaultSource->BuildUp();
  pairedSource->BuildUp();
  sink->BuildUp();
  EXPECT_EQ(sink->Config().senderAddress.to_string(), "224.1.1.2");

  std::vector<FrameRecord> records(2);
  const Bytes frame = MakeFrame(5, 500);
  records[1].Assign(frame);
  records[1].lastResult = 0;
  const std::vector<uint32_t> parent{1};
  ASSERT_EQ(sink->Process(records, parent, 0), ProcessResult::Continue);
  const Bytes marker = MakeFrame(6, 600);
  Socket peer;
  peer.SendTo("224.1.1.1", 54321, marker);

  SourceRun paired;
  ASSERT_EQ(paired.Step(*pairedSource), ProcessResult::Continue);
  EXPECT_EQ(paired.Frame(), frame);
  SourceRun other;
  ASSERT_EQ(other.Step(*defaultSource), ProcessResult::Continue);
  EXPECT_EQ(other.Frame(), marker) << "the default source heard the other group";
}

TEST_F(MulticastTest, SourceFlatbufferModeOutcomes) {
  auto source = MakeNode<MulticastSource>({{"EnableEndOfData", false}, {"InjectLocalTime", true}});
  source->BuildUp();
  Socket peer;
  SourceRun run;
  LogCapture log;

  const Bytes frame = MakeFrame(77, 12345);
  peer.SendTo("224.1.1.1", 54321, frame);
  ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
  EXPECT_EQ(run.records[1].GetSequenceNumber(), 77u);
  EXPECT_GT(run.records[1].GetTimestamp(), 1'600'000'000'000u) << "the local time replaces the sender's";
  Bytes got = run.Frame();
  ASSERT_EQ(got.size(), frame.size());

  // End of data disabled: the empty datagram is a Break and the source waits again.
  peer.SendTo("224.1.1.1", 54321, {});
  EXPECT_EQ(run.Step(*source), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("MulticastSource::Process received 0 bytes"));

  struct Case {
    const char* what;
    Bytes datagram;
    const char* log;
  };
  Bytes hugePrefix{0xFD, 0xFF, 0, 0, 1, 2, 3};  // 65533 + 4 = 65537
  Bytes shortFrame = frame;
  shortFrame.resize(frame.size() - 1);
  Bytes garbage(64, 0xEE);
  garbage[0] = 60;
  garbage[1] = garbage[2] = garbage[3] = 0;
  // A datagram that holds no frame is the sender's failure, which must not pass for the end of the
  // data: the run ends with an error naming the node and what arrived.
  const std::vector<Case> cases{
      {"3 bytes", {1, 2, 3}, "multicastSource node 7: invalid buffer size: 3 (a datagram of 1 to 4 bytes"},
      {"prefix 65533", hugePrefix, "multicastSource node 7: invalid FB prefix/buffer size: 65537 (datagram of 7 bytes"},
      {"shorter than its prefix", shortFrame, "multicastSource node 7: invalid FB prefix/buffer size: "},
      {"no frame", garbage, "multicastSource node 7: received 64 bytes that are no valid signal frame"},
  };
  for (const Case& c : cases) {
    peer.SendTo("224.1.1.1", 54321, c.datagram);
    const std::string error = TestKit::ErrorText([&] { run.Step(*source); });
    EXPECT_TRUE(error.starts_with(c.log)) << c.what << ": " << error;
    // The frames after it still arrive, should the flow go on.
    peer.SendTo("224.1.1.1", 54321, frame);
    EXPECT_EQ(run.Step(*source), ProcessResult::Continue) << c.what;
  }
  source->TearDown();
}

TEST_F(MulticastTest, SourceRawModeBuildsBasebandFramesAndRefusesWhatItCannotRead) {
  auto source = MakeNode<MulticastSource>({{"FlatbufferInput", false}});
  source->BuildUp();
  Socket peer;
  SourceRun run;

  // Content 0x026F1379, 2 bins: samples from datagram bytes 49..64, RangeOffset from bytes 29..32.
  peer.SendTo("224.1.1.1", 54321, MakeRaw(0x026F1379, 9, 2, 0.5f, 1.75f));
  ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
  const ser::SignalFrame* frame = run.records[1].GetSignalFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sequence_number(), 9u);
  const auto* array = frame->signals()->Get(0)->arrays()->Get(0)->array();
  ASSERT_NE(array, nullptr);
  EXPECT_EQ((std::vector<uint16_t>(array->shape()->begin(), array->shape()->end())), (std::vector<uint16_t>{2, 2}));
  EXPECT_EQ((std::vector<float>(array->data_float()->begin(), array->data_float()->end())),
            (std::vector<float>{0.25f, 1.25f, 2.25f, 3.25f}));
  RangeInfo info = ReadRangeInfo(ser::GetStateChanges(frame));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 2u);
  EXPECT_EQ(info.RangeOffset, 1.75f);
  EXPECT_EQ(info.BinLength, 0.5f) << "readers divide by the bin length";

  // Range information on the first frame and after each change of the number of bins only.
  uint32_t last = 2;
  for (uint32_t bins : {100u, 100u, 120u, 120u, 100u}) {
    peer.SendTo("224.1.1.1", 54321, MakeRaw(12, 1, bins, 0.1f, 0.0f));
    ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
    const RangeInfo r = ReadRangeInfo(ser::GetStateChanges(run.records[1].GetSignalFrame()));
    EXPECT_EQ(r.valid, bins != last) << bins;
    last = bins;
  }

  // A 1417-byte datagram is dropped with a Warning; the next one arrives.
  {
    LogCapture log;
    peer.SendTo("224.1.1.1", 54321, Bytes(1417, 'P'));
    peer.SendTo("224.1.1.1", 54321, MakeRaw(12, 2, 173, 0.1f, 0.0f));  // 1413 bytes
    ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
    EXPECT_TRUE(log.Contains("1416")) << log.Text();
  }

  Bytes tooManyBins = MakeRaw(12, 3, 4, 0.1f, 0.0f);
  const uint32_t claimed = 170;
  std::memcpy(tooManyBins.data() + 9, &claimed, 4);
  struct Case {
    const char* what;
    Bytes datagram;
    const char* log;
  };
  const std::vector<Case> cases{
      {"5 bytes", {'P', 12, 0, 0, 0}, "expected baseband I/Q or float but got message of size 5"},
      {"type Q", MakeRaw(12, 1, 1, 0.1f, 0.0f, 'Q'),
       "expected baseband I/Q or float but got message with data type Q, content id 12"},
      {"unknown content", MakeRaw(13, 1, 0, 0.1f, 0.0f),
       "expected baseband I/Q or float but got message with data type P, content id 13"},
      {"header cut", Bytes{'P', 12, 0, 0, 0, 1, 2}, "raw datagram of 7 bytes ends inside its 24-byte header"},
      {"bins beyond the datagram", tooManyBins, "raw datagram of 61 bytes cannot hold its 170 bins"},
  };
  for (const Case& c : cases) {
    peer.SendTo("224.1.1.1", 54321, c.datagram);
    EXPECT_EQ(TestKit::ErrorText([&] { run.Step(*source); }), std::string("multicastSource node 7: ") + c.log)
        << c.what;
  }

  peer.SendTo("224.1.1.1", 54321, {});
  EXPECT_EQ(run.Step(*source), ProcessResult::Break) << "raw mode has no end of data";
  source->TearDown();
}

// A datagram as long as the last is received straight into the record; a longer one partly into
// the node's buffer. Either way the record holds exactly the frame sent.
// Received into the record in place or as a copy alike; where a reader restamps the source's frames
// (a syncBuffer says so on the record), the check tells whether each one's timestamp is its own.
TEST_F(MulticastTest, FlatbufferFramesOfChangingLengthArriveWhole) {
  for (const bool restamped : {false, true}) {
    SCOPED_TRACE(restamped ? "a reader restamps" : "no reader restamps");
    auto source = MakeNode<MulticastSource>();
    source->BuildUp();
    Socket peer;
    SourceRun run;
    if (restamped) run.records[1].NoteRestampingReader();
    // Lengths: first, same, longer, same, shorter, longer than the last but not the longest.
    const std::vector<Bytes> frames{MakeFrame(1, 100),        MakeFrame(2, 200),    MakeFrame(3, 300, 15000),
                                    MakeFrame(4, 400, 15000), MakeFrame(5, 500, 1), MakeFrame(6, 600, 40)};
    for (const Bytes& frame : frames) {
      peer.SendTo("224.1.1.1", 54321, frame);
      ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
      EXPECT_EQ(run.Frame(), frame);
      const ser::SignalFrame* got = run.records[1].GetSignalFrame();
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->timestamp(), 100u * got->sequence_number());
      EXPECT_EQ(run.records[1].KnownLayout() & FrameRecord::kTimestampAlone,
                restamped ? FrameRecord::kTimestampAlone : 0);
    }
    // Refused after one received in place: the record then holds no frame to mistake for it.
    Bytes garbage(frames.back().size(), 0xEE);
    std::memcpy(garbage.data(), frames.back().data(), 4);
    peer.SendTo("224.1.1.1", 54321, garbage);
    EXPECT_EQ(
        TestKit::ErrorText([&] { run.Step(*source); }),
        "multicastSource node 7: received " + std::to_string(garbage.size()) + " bytes that are no valid signal frame");
    EXPECT_EQ(run.records[1].GetSignalFrame(), nullptr);
    source->TearDown();
  }
}

// Raw frames of an unchanged number of bins are rewritten in place: each must read as if built anew.
TEST_F(MulticastTest, RawFramesOfTheSameBinsCarryEachDatagramsCounterAndSamples) {
  auto source = MakeNode<MulticastSource>({{"FlatbufferInput", false}});
  source->BuildUp();
  Socket peer;
  SourceRun run;
  // Counter 0 is a default a frame leaves out: rewriting a frame without it to one with it (and
  // back) must still give the right counter.
  const std::vector<uint32_t> counters{5, 6, 0, 7, 0, 0, 8};
  for (size_t k = 0; k < counters.size(); ++k) {
    if (k == 5) run.records[1].Assign(MakeFrame(99, 1));  // another writer in between
    Bytes datagram = MakeRaw(12, counters[k], 3, 0.1f, 0.0f);
    std::vector<float> samples(6);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(10 * k + i);
    std::memcpy(datagram.data() + 29, samples.data(), 24);
    peer.SendTo("224.1.1.1", 54321, datagram);
    ASSERT_EQ(run.Step(*source), ProcessResult::Continue);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(run.records[1].GetFrameBytes())) << k;
    const ser::SignalFrame* frame = run.records[1].GetSignalFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->sequence_number(), counters[k]) << k;
    EXPECT_GT(frame->timestamp(), 1'600'000'000'000u) << k;
    EXPECT_EQ(frame->state_changes() != nullptr, k == 0) << k;
    ASSERT_EQ(frame->signals()->size(), 1u);
    const auto* array = frame->signals()->Get(0)->arrays()->Get(0)->array();
    EXPECT_EQ((std::vector<uint16_t>(array->shape()->begin(), array->shape()->end())), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ((std::vector<float>(array->data_float()->begin(), array->data_float()->end())), samples) << k;
  }
  source->TearDown();
}

TEST_F(MulticastTest, InterruptReleasesAWaitingSourceAndIsHarmlessWithoutPortal) {
  for (bool endOfData : {true, false}) {
    auto source = MakeNode<MulticastSource>({{"EnableEndOfData", endOfData}});
    EXPECT_FALSE(source->Interrupt()) << "no portal before BuildUp";
    source->BuildUp();
    SourceRun run;
    auto waiting = std::async(std::launch::async, [&] { return run.Step(*source); });
    EXPECT_TRUE(source->Interrupt());
    EXPECT_EQ(waiting.get(), endOfData ? ProcessResult::EndOfData : ProcessResult::Break);
    source->TearDown();
    EXPECT_FALSE(source->Interrupt()) << "no portal after TearDown";
  }
}

// Services whose stop check says what the test wants; the rest is never used here.
class StopServices : public FlowServices {
 public:
  FlowEvents& GetEvents() override { std::abort(); }
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  bool CheckStop() override { return stop.load() || asked.fetch_add(1) + 1 >= stopFromAsk.load(); }
  std::atomic<bool> stop{false};
  // True from the stopFromAsk-th question on too: a stop that comes while the node goes on asking.
  std::atomic<uint64_t> stopFromAsk{UINT64_MAX};
  std::atomic<uint64_t> asked{0};
};

extern "C" void IgnoreSignal(int) {}

TEST_F(MulticastTest, ASignalEndsTheWaitOnlyWhenTheRunStops) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);

  StopServices services;
  auto source = MakeNode<MulticastSource>();
  source->services = &services;
  source->BuildUp();
  SourceRun run;
  std::promise<pthread_t> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    return run.Step(*source);
  });
  const pthread_t waiter = started.get_future().get();

  // A signal while the run goes on: the source keeps waiting and still takes the next datagram.
  pthread_kill(waiter, SIGUSR1);
  Socket peer;
  peer.SendTo("224.1.1.1", 54321, MakeFrame(1, 1));
  ASSERT_EQ(waiting.get(), ProcessResult::Continue);

  // A signal once the run was asked to stop: Break. The signal may come before the wait begins,
  // so it is repeated until the Process returns.
  services.stop = true;
  std::promise<pthread_t> restarted;
  auto stopping = std::async(std::launch::async, [&] {
    restarted.set_value(pthread_self());
    return run.Step(*source);
  });
  const pthread_t stopper = restarted.get_future().get();
  while (stopping.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) pthread_kill(stopper, SIGUSR1);
  EXPECT_EQ(stopping.get(), ProcessResult::Break);
  source->TearDown();
  sigaction(SIGUSR1, &previous, nullptr);
}

// Oversized datagrams are dropped one after another, and the wait for the next never times out while
// they keep coming: the stop check is asked after each (it answers true from its 100th question).
// The first is told in full, the rest counted.
TEST_F(MulticastTest, AFloodOfOversizedDatagramsEndsAtAStop) {
  StopServices services;
  services.stopFromAsk = 100;
  auto source = MakeNode<MulticastSource>({{"FlatbufferInput", false}});
  source->services = &services;
  source->BuildUp();
  SourceRun run;
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  bool outlasted = false;  // the flood's guard ended it (read after the join)
  std::thread flood([&] {
    const Socket peer;
    const Bytes oversized(Multicast::RawLimit + 1, 'P');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flooding.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        outlasted = true;
        return;
      }
      peer.SendTo("224.1.1.1", 54321, oversized);
      sent.fetch_add(1);
    }
  });
  LogCapture log;
  auto running = std::async(std::launch::async, [&] { return run.Step(*source); });
  const bool returned = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  flooding = false;
  flood.join();
  if (!returned) source->Interrupt();  // a failing test ends all the same
  EXPECT_TRUE(returned) << "the stop did not end the Process while the datagrams kept coming";
  EXPECT_EQ(running.get(), ProcessResult::Break);
  EXPECT_FALSE(outlasted) << "the flood ended first";
  EXPECT_GE(services.asked.load(), 100u);
  source->TearDown();
  EXPECT_TRUE(
      log.Contains("MulticastSource::Process dropped a datagram: a datagram of 1417 bytes is longer than the "
                   "1416 bytes taken in this mode"))
      << log.Text();
  size_t full = 0;
  for (const std::string& line : log.Lines()) full += line.find("dropped a datagram:") != std::string::npos ? 1 : 0;
  EXPECT_LT(full, 10u) << "told once, then counted";
  EXPECT_GT(sent.load(), 0u);
}

TEST_F(MulticastTest, ParametersAreCheckedAndPublishedSetsIgnored) {
  struct Case {
    const char* key;
    TestKit::ParameterValue value;
    const char* error;
  };
  const std::vector<Case> cases{
      {"SenderMulticastAddress", std::string("224.1.1"), "MulticastSource: IP configuration failed: "},
      {"ReceiverListenAddress", std::string("nowhere"), "MulticastSource: IP configuration failed: "},
      {"SenderMulticastPort", int32_t{70000}, "SenderMulticastPort = 70000 refused"},
      {"ReceiverMulticastPort", int32_t{-1}, "ReceiverMulticastPort = -1 refused"},
  };
  for (const Case& c : cases) {
    MulticastSource source(1);
    try {
      source.SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"net", {{c.key, c.value}}}}), kSections);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(source.Config().senderPort, 54321) << "a refused set changes nothing";
  }
  MulticastSink sink(2);
  EXPECT_THROW(sink.SetParameters(
                   FlowContext{},
                   TestKit::MakeParameterSet({{"net", {{"ReceiverMulticastAddress", std::string("x")}}}}), kSections),
               FlowConfigurationError);

  // Without section references (a published set) nothing is read; a mistyped key keeps its value.
  sink.SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"net", {{"SenderMulticastPort", int32_t{1}}}}}), {});
  sink.SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"net", {{"SenderMulticastPort", 1.5f}}}}), kSections);
  EXPECT_EQ(sink.Config().senderPort, 54321);
  sink.SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"net", {{"SenderMulticastPort", int32_t{65535}}}}}),
                     kSections);
  EXPECT_EQ(sink.Config().senderPort, 65535);

  for (const char* name : {"multicastSource", "multicastSink"})
    EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32(name))) << name;
}

// A port held by a socket without address reuse cannot be bound at BuildUp; a destination no route
// leads to (the namespace routes only the multicast groups) cannot be sent to. Both name the keys.
TEST_F(MulticastTest, ASocketThatCannotBeSetUpOrSendNamesTheKeys) {
  const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int port = ntohs(local.sin_port);
  auto source = MakeNode<MulticastSource>({{"ReceiverMulticastPort", int32_t{port}}});
  try {
    source->BuildUp();
    ADD_FAILURE() << "the held port was bound";
  } catch (const FlowConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "multicastSource node 7: bind: " + std::string(std::strerror(EADDRINUSE)) +
                                         " (ReceiverMulticastPort " + std::to_string(port) +
                                         " on ReceiverListenAddress \"0.0.0.0\"); expected a port that no socket of "
                                         "this host holds without address reuse");
  }
  close(held);

  auto sink = MakeNode<MulticastSink>({{"SenderMulticastAddress", std::string("10.9.9.9")},
                                       {"SenderMulticastPort", int32_t{40123}},
                                       {"ReceiverMulticastPort", int32_t{40123}},
                                       {"EnableEndOfData", false}});
  sink->BuildUp();
  std::vector<FrameRecord> records(2);
  records[1].Assign(MakeFrame(1, 10));
  records[1].lastResult = 0;
  try {
    sink->Process(records, std::vector<uint32_t>{1}, 0);
    ADD_FAILURE() << "a datagram went where no route leads";
  } catch (const FlowProcessError& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("multicastSink node 7: send_to: " + std::string(std::strerror(ENETUNREACH)) +
                                          " (SenderMulticastAddress \"10.9.9.9\", SenderMulticastPort 40123, "
                                          "a datagram of "))
        << e.what();
  }
  sink->TearDown();
}

}  // namespace

// Once warmed up, the receiving nodes take a frame without a heap allocation: every operator new
// of this test program is counted. libzmq's message buffers come from malloc and do not count; its
// background threads allocate for their own bookkeeping at times of their own, so the ZeroMQ case
// counts the thread that calls the node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Nodes/NetworkIO/MulticastNodes.hpp"
#include "Nodes/NetworkIO/ZmqNodes.hpp"
#include "cpp/networkio/MulticastTestSupport.hpp"
#include "cpp/networkio/ZmqTestSupport.hpp"
#include "kit/AllocationCounter.hpp"

namespace {

using namespace Quillon::Corvane;
std::atomic<uint64_t>& allocations = TestKit::allocationCount;

constexpr int kWarmUp = 20;
constexpr int kCounted = 100;

TEST(NetworkAllocations, AZmqSourceTakesEachFrameWithoutAllocating) {
  // Without PubParamPullEP, with one of its own, and with the stream's (a set ahead of each frame,
  // each message classified by its bytes; the sets are checked and published).
  for (const int withParameterEndpoint : {0, 1, 2}) {
    ZmqTesting::Peer peer(zmq::socket_type::push);
    ZmqTesting::Peer parameters(zmq::socket_type::push);
    const std::string streamEndpoint = peer.Bind("tcp://127.0.0.1:*");
    std::vector<std::pair<std::string, TestKit::ParameterValue>> keys{{"StreamEP", streamEndpoint},
                                                                      {"InboundHighWaterMark", int32_t{1000}}};
    if (withParameterEndpoint == 1) keys.emplace_back("PubParamPullEP", parameters.Bind("tcp://127.0.0.1:*"));
    if (withParameterEndpoint == 2) keys.emplace_back("PubParamPullEP", streamEndpoint);
    auto source = ZmqTesting::MakeNode<ZMQSource>(keys);
    source->BuildUp();
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kWarmUp + kCounted; ++i) frames.push_back(ZmqTesting::MakeFrame(i + 1, 10 * i, 1000 + i));
    std::vector<FrameRecord> records(2);

    // Warm-up: frames taken as they wait, then one wait, which an Interrupt ends at once. libzmq
    // settles what the socket's connect left for later in a wait (or at every hundredth message).
    const std::vector<uint8_t> set = TestKit::BuildParameterSet(0x99, 1, 2, 3);
    const auto send = [&](int i) {
      if (withParameterEndpoint == 2) peer.Send(set);
      peer.Send(frames[i]);
    };
    for (int i = 0; i < kWarmUp; ++i) send(i);
    for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(source->Process(records, {}, 1), ProcessResult::Continue);
    ASSERT_TRUE(source->Interrupt());
    ASSERT_EQ(source->Process(records, {}, 1), ProcessResult::EndOfData);
    for (int i = kWarmUp; i < kWarmUp + kCounted; ++i) send(i);

    const uint64_t before = TestKit::threadAllocationCount;
    uint32_t sequenceSum = 0;
    for (int i = 0; i < kCounted; ++i) {
      // Frames still in flight are waited for (the poll path); those waiting are taken at once.
      if (source->Process(records, {}, 1) != ProcessResult::Continue) break;
      sequenceSum += records[1].GetSequenceNumber();
    }
    EXPECT_EQ(TestKit::threadAllocationCount - before, 0u) << "with PubParamPullEP: " << withParameterEndpoint;
    EXPECT_EQ(sequenceSum, static_cast<uint32_t>((kWarmUp + 1 + kWarmUp + kCounted) * kCounted / 2));
    source->TearDown();
  }
}

class MulticastAllocations : public MulticastTesting::MulticastTest {};

TEST_F(MulticastAllocations, AMulticastSourceTakesEachDatagramWithoutAllocating) {
  const std::vector<SectionRef> sections{{0, Quillon::Serialization::Fnv1a32("net")}};
  MulticastSource source(7);
  source.SetParameters(FlowContext{},
                       TestKit::MakeParameterSet({{"net",
                                                   {{"ReceiverMulticastAddress", std::string("224.1.1.9")},
                                                    {"ReceiverMulticastPort", int32_t{41100}}}}}),
                       sections);
  source.BuildUp();
  MulticastTesting::Socket peer;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kWarmUp + kCounted; ++i) frames.push_back(ZmqTesting::MakeFrame(i + 1, 10 * i, 1000 + i));

  // One datagram at a time, so that none can overflow the socket's buffer and be lost.
  std::vector<FrameRecord> records(2);
  uint64_t before = 0;
  uint32_t sequenceSum = 0;
  for (int i = 0; i < kWarmUp + kCounted; ++i) {
    if (i == kWarmUp) before = allocations;
    peer.SendTo("224.1.1.9", 41100, frames[i]);
    ASSERT_EQ(source.Process(records, {}, 1), ProcessResult::Continue) << i;
    if (i >= kWarmUp) sequenceSum += records[1].GetSequenceNumber();
  }
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_EQ(sequenceSum, static_cast<uint32_t>((kWarmUp + 1 + kWarmUp + kCounted) * kCounted / 2));
  source.TearDown();
}

}  // namespace

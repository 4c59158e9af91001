// Once warmed up, "serviceSourceSim" takes each frame of its run stream without a heap allocation on
// any thread: the connection fills messages its reader has given back, the call's queue and the
// record keep their storage. Every operator new of this test program is counted, the TCP peer's
// included (it allocates only when the host sends it a message, which nobody does meanwhile).
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "Common/LittleEndian.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/ServiceSource/ServiceSourceNodes.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/ParameterSets.hpp"
#include "kit/QlrpcTcpPeer.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit;
namespace ser = Quillon::Serialization;

// Frames after the first, in whole bursts.
constexpr uint32_t kWarmUp = 48;
constexpr uint32_t kCounted = 192;

// Frame `number` as targets lay it out: finished size-prefixed, the size cut off; 512 floats.
Bytes FrameBody(uint32_t number) {
  flatbuffers::FlatBufferBuilder builder;
  const std::vector<float> values(512, 0.25f * static_cast<float>(number));
  const uint16_t shape[] = {2, 256};
  const auto array = ser::CreateVariantArray(builder, ser::VariantType::Float, builder.CreateVector(shape, 2), 0, 0, 0,
                                             builder.CreateVector(values));
  const auto signalArray = ser::CreateSignalArray(builder, 2, array);
  const auto signal = ser::CreateSignal(builder, 1, builder.CreateVector(&signalArray, 1));
  builder.FinishSizePrefixed(
      ser::CreateSignalFrame(builder, number, 1000 + number, 0, 0, builder.CreateVector(&signal, 1)));
  return Bytes(builder.GetBufferPointer() + 4, builder.GetBufferPointer() + builder.GetSize());
}

TEST(ServiceSourceAllocations, TheRunStreamTakesEachFrameWithoutAllocating) {
  // Frames written one at a time (each taken before the next is written) and in bursts of 16
  // (taken while the connection reads the next ones).
  for (const uint32_t burst : {1u, 16u}) {
    SCOPED_TRACE("burst of " + std::to_string(burst));
    std::promise<std::pair<uint32_t, QlrpcTcpPeer::Write>> run;
    bool answered = false;
    QlrpcTcpPeer peer({}, [&](const Bytes& message, const QlrpcTcpPeer::Write& write) {
      if (answered || message.size() < 12 || LittleEndian::Read32(message.data() + 8) != ServiceSourceMethod::kRun) {
        return QlrpcTcpPeer::Handled::No;
      }
      answered = true;
      run.set_value({LittleEndian::Read32(message.data() + 4), write});
      return QlrpcTcpPeer::Handled::Yes;
    });
    SimServiceSource node(ser::Fnv1a32("serviceSourceSim.alloc"));
    node.SetParameters(
        FlowContext{},
        MakeParameterSet(
            {{"conn", {{"SimPort", static_cast<int32_t>(peer.Port())}, {"EmbeddedFlow", std::string("simulated")}}}}),
        std::vector<SectionRef>{{ser::Fnv1a32("Connection"), ser::Fnv1a32("conn")}});
    node.BuildUp();

    // The run starts with the first Process: the peer answers its request from another thread.
    std::vector<FrameRecord> records(2);
    auto first = std::async(std::launch::async, [&] { return node.Process(records, {}, 1); });
    auto started = run.get_future();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [call, write] = started.get();
    std::vector<Bytes> messages;
    for (uint32_t number = 1; number <= 1 + kWarmUp + kCounted; ++number)
      messages.push_back(QlrpcData(call, FrameBody(number)));
    write(messages[0]);
    ASSERT_EQ(first.get(), ProcessResult::Continue);

    uint32_t next = 1;  // the next message to write
    uint32_t sequenceSum = 0;
    const auto take = [&](uint32_t frames) {
      for (uint32_t done = 0; done < frames; done += burst) {
        for (uint32_t i = 0; i < burst; ++i) write(messages[next++]);
        for (uint32_t i = 0; i < burst; ++i) {
          if (node.Process(records, {}, 1) != ProcessResult::Continue) return false;
          sequenceSum += records[1].GetSequenceNumber();
        }
      }
      return true;
    };
    ASSERT_TRUE(take(kWarmUp));
    sequenceSum = 0;
    const uint64_t before = allocationCount;
    ASSERT_TRUE(take(kCounted));
    // A message is made only when the pool is empty, so that messages alive at once (pooled or
    // not) are never more than the most in flight: the burst not yet taken and the node's last one.
    // The pool keeps that many (its cap is larger) and its lists never grow, so nothing else
    // allocates. One at a time the warm-up has made both; in bursts, how many it made depends on
    // the schedule, so the count is at most the message and its buffer for each of burst + 1
    // (without the pool: 2 per frame, 384).
    static_assert(QLRPCMessagePool::kKeptMessages >= 16 + 1);
    EXPECT_LE(allocationCount - before, burst == 1 ? 0u : 2 * (burst + 1));
    // Every frame came whole and in order.
    const uint32_t firstCounted = 1 + kWarmUp + 1;
    EXPECT_EQ(sequenceSum, (2 * firstCounted + kCounted - 1) * kCounted / 2);
    node.TearDown();
  }
}

}  // namespace

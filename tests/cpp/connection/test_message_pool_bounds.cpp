// The pool of spent messages a connection fills again is bounded by design: it never keeps more
// than QLRPCMessagePool::kKeptMessages messages whatever the order of takes and gives, giving back
// never allocates, and a stream further behind than that loses nothing (messages beyond are
// allocated, and freed when given back). Every operator new of this program is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Service/Connection/CorvaneConnection.hpp"
#include "kit/AllocationCounter.hpp"

namespace {

using namespace Quillon;
using Quillon::Corvane::TestKit::allocationCount;

constexpr size_t kCap = QLRPCMessagePool::kKeptMessages;

std::unique_ptr<QLRPCMessage> Filled(size_t size, uint8_t value) {
  auto message = std::make_unique<QLRPCMessage>(size);
  for (size_t i = 0; i < size; ++i) message->Data()[i] = value;
  return message;
}

TEST(MessagePoolBounds, KeepsAtMostTheCapOfWhatIsGivenBackAndGivingNeverAllocates) {
  struct Case {
    const char* name;
    size_t given;            // messages given back in a row
    size_t takenBefore = 0;  // taken (all new) first, so that the taker's list is in play
  };
  for (const Case& c : {Case{"fewer than the cap", kCap / 2}, Case{"the cap", kCap}, Case{"four caps", 4 * kCap},
                        Case{"after a take, three caps", 3 * kCap, 5}}) {
    SCOPED_TRACE(c.name);
    QLRPCMessagePool pool;
    std::vector<std::unique_ptr<QLRPCMessage>> messages;
    for (size_t i = 0; i < c.given; ++i) messages.push_back(Filled(64, 1));
    if (c.takenBefore > 0) {
      // Some in the taker's own list, one in the given-back list.
      std::vector<std::unique_ptr<QLRPCMessage>> first;
      for (size_t i = 0; i < c.takenBefore; ++i) first.push_back(pool.Take(64));
      for (auto& message : first) pool.Give(std::move(message));
      pool.Give(pool.Take(64));
    }
    const uint64_t before = allocationCount;
    for (auto& message : messages) pool.Give(std::move(message));
    EXPECT_EQ(allocationCount - before, 0u);
    const size_t kept = std::min(kCap, c.given + c.takenBefore);
    EXPECT_EQ(pool.Kept(), kept);
    // What was kept comes back without allocating; beyond it, each take is a new message.
    std::vector<std::unique_ptr<QLRPCMessage>> taken;
    taken.reserve(kept + 3);
    const uint64_t beforeTakes = allocationCount;
    for (size_t i = 0; i < kept; ++i) taken.push_back(pool.Take(64));
    EXPECT_EQ(allocationCount - beforeTakes, 0u);
    EXPECT_EQ(pool.Kept(), 0u);
    for (int i = 0; i < 3; ++i) taken.push_back(pool.Take(64));
    EXPECT_EQ(allocationCount - beforeTakes, 6u);  // the message and its buffer, three times
  }
}

TEST(MessagePoolBounds, NeverKeepsMoreThanTheCapWhateverTheOrderOfTakesAndGives) {
  // Seeded schedules of takes and gives, the reader running up to three caps behind the
  // connection; every message comes out whole with the bytes written into it.
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    QLRPCMessagePool pool;
    std::vector<std::unique_ptr<QLRPCMessage>> out;  // taken, not given back yet (the stream behind)
    size_t maxKept = 0;
    for (int step = 0; step < 5000; ++step) {
      // Phases where the reader falls behind and where it catches up, each step drawn at random.
      const unsigned takePercent = (step / 250) % 2 == 0 ? 75 : 25;
      const bool take = out.empty() || (out.size() < 3 * kCap && random() % 100 < takePercent);
      if (take) {
        const size_t size = 8 + random() % 300;
        auto message = pool.Take(size);
        ASSERT_EQ(message->Size(), size);
        std::memset(message->Data(), step & 0xFF, size);
        out.push_back(std::move(message));
      } else {
        const size_t at = random() % out.size();
        const std::span<const uint8_t> given = out[at]->Bytes();
        ASSERT_TRUE(std::all_of(given.begin(), given.end(), [&](uint8_t byte) { return byte == given[0]; }));
        pool.Give(std::move(out[at]));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
      }
      const size_t kept = pool.Kept();
      ASSERT_LE(kept, kCap);
      maxKept = std::max(maxKept, kept);
    }
    EXPECT_EQ(maxKept, kCap);  // the schedules do reach the cap
  }
}

TEST(MessagePoolBounds, KeepsAtMostItsBytesOfLargeMessages) {
  QLRPCMessagePool pool;
  const size_t size = QLRPCMessagePool::kKeptBytes / 4 + 1;
  for (int i = 0; i < 8; ++i) pool.Give(Filled(size, 2));
  EXPECT_EQ(pool.Kept(), 3u);
}

}  // namespace

/*
 * Tests for FlowSharedMemoryImpl, which places blocks reserved or assigned by id in one
 * zero-filled buffer, ordered by ascending id and each on an address aligned to its own alignment.
 * Acquire returns a span into a block and counts it, and each Release removes one count. Reserve
 * and LayoutMemory rebuild the layout, so they are refused while any block is held. Failing calls
 * throw FlowSharedMemoryServiceError, whose text ServiceErrorText returns. The tests check that
 * refused calls leave the block table and buffer as they were, except AssignBlocks, which leaves
 * the table empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "kit/LogCapture.hpp"

using namespace Quillon::Corvane;

namespace {

using TestKit::LevelGuard;

// Rounds up to the next multiple of `alignment`, for any non-zero alignment: 13 with alignment 8
// gives (13 + 7) / 8 * 8 = 16, and 16 stays 16.
uintptr_t AlignUp(uintptr_t address, uintptr_t alignment) { return (address + alignment - 1) / alignment * alignment; }

// Runs `f`, expects a FlowSharedMemoryServiceError and returns its text.
template <class F>
std::string ServiceErrorText(F&& f) {
  // Both outcomes become strings, so one EXPECT_EQ covers them. Another std::exception gets a
  // prefix that no expected text matches, so the test fails rather than aborts.
  try {
    f();
  } catch (const FlowSharedMemoryServiceError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

}  // namespace

TEST(FlowSharedMemory, LaysOutBlocksAscendingByIdOnAlignedAddresses) {
  FlowSharedMemoryImpl memory;
  // Id 7 is reserved before id 3, so offsets that put block 3 first show the layout follows id
  // order, not call order.
  memory.Reserve(7, 10, 4);
  memory.Reserve(3, 5, 8);
  const auto buffer = memory.Buffer();
  // Each block gets its size plus alignment - 1 bytes of room, because the buffer's base address
  // may fall anywhere.
  ASSERT_EQ(buffer.size(), 25u);  // (10 + 3) + (5 + 7)
  const auto base = reinterpret_cast<uintptr_t>(buffer.data());
  const MemoryBlock& b3 = memory.Blocks().at(3);
  const MemoryBlock& b7 = memory.Blocks().at(7);
  // Block 3 at the first 8-aligned address of the buffer, block 7 at the first 4-aligned
  // address at or after the end of block 3.
  EXPECT_EQ(base + b3.offset, AlignUp(base, 8));
  // Block 7 starts at the first 4-aligned address at or after the end of block 3, whose 5 bytes
  // end at base + offset + 5.
  EXPECT_EQ(base + b7.offset, AlignUp(base + b3.offset + 5, 4));
  EXPECT_LE(b7.offset + 10, buffer.size());

  // An Acquire with exactly the reserved size and alignment returns a span of that size at the
  // block's offset.
  const auto span3 = memory.Acquire(3, 5, 8);
  const auto span7 = memory.Acquire(7, 10, 4);
  EXPECT_EQ(span3.data(), buffer.data() + b3.offset);
  EXPECT_EQ(span7.data(), buffer.data() + b7.offset);
  EXPECT_EQ(span3.size(), 5u);
  EXPECT_EQ(span7.size(), 10u);
  // The whole buffer, padding included, is zero after layout.
  for (uint8_t byte : buffer) EXPECT_EQ(byte, 0);
}

TEST(FlowSharedMemory, DeclaredBlocksAreLaidOutAndKeepTheirMemoryModel) {
  FlowSharedMemoryImpl memory;
  // Only size, alignment and memoryModel carry over from the given blocks. The nonzero trailing
  // values for block 7 are replaced by the layout, which recomputes its offset and sets its
  // acquisitionCount to 0.
  memory.AssignBlocks({{7, MemoryBlock{10, 4, 2, 99, 5}}, {3, MemoryBlock{5, 8, 1, 0, 0}}});
  ASSERT_EQ(memory.Buffer().size(), 25u);
  const auto base = reinterpret_cast<uintptr_t>(memory.Buffer().data());
  EXPECT_EQ(memory.Blocks().at(7).memoryModel, 2);
  EXPECT_EQ(memory.Blocks().at(3).memoryModel, 1);
  EXPECT_EQ(memory.Blocks().at(7).acquisitionCount, 0u);  // a fresh layout has nothing acquired
  EXPECT_EQ(base + memory.Blocks().at(3).offset, AlignUp(base, 8));
  EXPECT_EQ(base + memory.Blocks().at(7).offset, AlignUp(base + memory.Blocks().at(3).offset + 5, 4));

  // Clear empties both the block table and the buffer.
  memory.Clear();
  EXPECT_TRUE(memory.Blocks().empty());
  EXPECT_TRUE(memory.Buffer().empty());
}

TEST(FlowSharedMemory, ReservingAKnownIdKeepsALargerBlockAndRefusesASmallerOne) {
  // The level is lowered to Warning so that the warning for a kept block reaches stdout, where it
  // is captured below.
  LevelGuard level(Quillon::LogLevel::Warning);
  struct Case {
    const char* name;
    uint64_t size;
    uint16_t alignment;
    const char* error;  // null: kept with the warning
  };
  const Case cases[] = {
      {"smaller size, equal alignment", 8, 8, nullptr},
      {"equal size and alignment", 16, 8, nullptr},
      {"smaller alignment", 16, 4, nullptr},
      {"larger size", 17, 8, "Smaller memory size and Alignment reserved."},
      {"larger alignment", 16, 16, "Smaller memory size and Alignment reserved."},
  };
  // Each case starts from a fresh 16-byte, 8-aligned block 1. A request no larger in both size and
  // alignment keeps it with a warning, and any larger one throws without printing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowSharedMemoryImpl memory;
    memory.Reserve(1, 16, 8);
    testing::internal::CaptureStdout();
    const std::string error = ServiceErrorText([&] { memory.Reserve(1, c.size, c.alignment); });
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(error, "no exception");
      EXPECT_EQ(out, "WARNING: Memory with ID:  already reserved.\n");
    }
    // In every case block 1 keeps its first size and alignment, so neither a smaller nor a refused
    // request shrinks or grows it.
    EXPECT_EQ(memory.Blocks().at(1).size, 16u);
    EXPECT_EQ(memory.Blocks().at(1).alignment, 8);
  }
}

TEST(FlowSharedMemory, RefusesAlignmentThatIsNotAPowerOfTwo) {
  // 0 and the three non-powers of two, 0xFFFF being the largest uint16_t, are refused by Reserve
  // and AssignBlocks alike.
  for (uint16_t alignment : {0, 3, 6, 0xFFFF}) {
    SCOPED_TRACE(alignment);
    FlowSharedMemoryImpl memory;
    EXPECT_EQ(ServiceErrorText([&] { memory.Reserve(1, 8, alignment); }),
              "Alignment must be a non zero integer of power of 2.");
    EXPECT_TRUE(memory.Blocks().empty());
    EXPECT_EQ(ServiceErrorText([&] {
                memory.AssignBlocks({{1, MemoryBlock{8, alignment, 0, 0, 0}}});
              }),
              "Alignment must be a non zero integer of power of 2.");
    EXPECT_TRUE(memory.Blocks().empty());
  }
}

TEST(FlowSharedMemory, AcquireChecksIdSizeAndAlignment) {
  struct Case {
    const char* name;
    uint32_t id;
    uint64_t size;
    uint16_t alignment;
    const char* error;
  };
  const Case cases[] = {
      {"unknown id", 2, 8, 8, "Memory block not found."},
      {"larger size", 1, 32, 8, "Nodes are not allowed to access a block with a smaller size and alignment."},
      {"larger alignment", 1, 8, 16, "Nodes are not allowed to access a block with a smaller size and alignment."},
      {"alignment 0", 1, 8, 0, "Alignment must be a non zero integer of power of 2."},
      {"alignment 3", 1, 8, 3, "Alignment must be a non zero integer of power of 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowSharedMemoryImpl memory;
    memory.Reserve(1, 16, 8);
    EXPECT_EQ(ServiceErrorText([&] { memory.Acquire(c.id, c.size, c.alignment); }), c.error);
    // A refused Acquire leaves the block's acquisition count at 0.
    EXPECT_EQ(memory.Blocks().at(1).acquisitionCount, 0u);
  }
}

TEST(FlowSharedMemory, AcquireHandsOutTheRequestedPartOfTheBlock) {
  FlowSharedMemoryImpl memory;
  memory.Reserve(1, 16, 8);
  // A request smaller than the block returns a span of the requested 8 bytes at the block's start,
  // not the whole 16.
  const auto part = memory.Acquire(1, 8, 4);
  EXPECT_EQ(part.size(), 8u);
  part[7] = 0x5A;
  // Both spans start at the same address, so a write through one is read through the other, and
  // each Acquire adds one count.
  const auto whole = memory.Acquire(1, 16, 8);
  EXPECT_EQ(whole.data(), part.data());  // the same memory for every node
  EXPECT_EQ(whole[7], 0x5A);
  EXPECT_EQ(memory.Blocks().at(1).acquisitionCount, 2u);
}

TEST(FlowSharedMemory, EveryAcquireNeedsItsOwnRelease) {
  FlowSharedMemoryImpl memory;
  memory.Reserve(1, 16, 8);
  memory.Acquire(1, 16, 8);
  memory.Acquire(1, 16, 8);
  // Release returns true while the count is above zero, once per Acquire.
  EXPECT_TRUE(memory.Release(1));
  EXPECT_TRUE(memory.Release(1));
  // A release past zero and a release of an unknown id give the same error.
  EXPECT_EQ(ServiceErrorText([&] { memory.Release(1); }), "Memory block not found or multiple release requested.");
  EXPECT_EQ(ServiceErrorText([&] { memory.Release(9); }), "Memory block not found or multiple release requested.");
}

TEST(FlowSharedMemory, ReserveWhileAcquiredIsRefusedAndLeavesNoBlockBehind) {
  LevelGuard level(Quillon::LogLevel::Warning);
  FlowSharedMemoryImpl memory;
  memory.Reserve(1, 16, 8);
  const auto held = memory.Acquire(1, 16, 8);
  // Kept to show that the refused Reserve neither moves nor resizes the buffer under the held
  // span.
  const auto bufferBefore = memory.Buffer();

  testing::internal::CaptureStdout();
  // Adding a block would lay out the buffer again and move the acquired block 1, so Reserve is
  // refused and the log names the held id.
  EXPECT_EQ(ServiceErrorText([&] { memory.Reserve(2, 64, 8); }), "Memory block not released.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Memory block with ID: 1 not released.\n");
  // The refused block is not in the table, so it can never be handed out overlapping block 1.
  EXPECT_EQ(memory.Blocks().count(2), 0u);
  EXPECT_EQ(ServiceErrorText([&] { memory.Acquire(2, 64, 8); }), "Memory block not found.");
  // Nothing moved under the acquired block.
  EXPECT_EQ(memory.Buffer().data(), bufferBefore.data());
  EXPECT_EQ(memory.Buffer().size(), bufferBefore.size());
  EXPECT_EQ(held.data(), memory.Buffer().data() + memory.Blocks().at(1).offset);

  testing::internal::CaptureStdout();
  // Calling LayoutMemory directly is refused the same way.
  EXPECT_EQ(ServiceErrorText([&] { memory.LayoutMemory(); }), "Memory block not released.");
  // The capture is ended so that its output does not leak into later tests.
  testing::internal::GetCapturedStdout();

  memory.Release(1);
  memory.Reserve(2, 64, 8);
  // Once block 1 is released the layout runs: (16 + 7) + (64 + 7) = 94 bytes.
  EXPECT_EQ(memory.Buffer().size(), (16u + 7u) + (64u + 7u));
}

TEST(FlowSharedMemory, SizesTooLargeToLayOutAreRefusedWithoutTrace) {
  struct Case {
    const char* name;
    uint64_t size;
    uint16_t alignment;
  };
  // UINT64_MAX + 7 wraps around, (UINT64_MAX - 16) + 0 added to block 1's 16 + 7 wraps too, and
  // 2^63 bytes cannot be allocated.
  const Case cases[] = {
      {"size plus alignment overflows", std::numeric_limits<uint64_t>::max(), 8},
      {"sum with the existing block overflows", std::numeric_limits<uint64_t>::max() - 16, 1},
      {"beyond any buffer", uint64_t{1} << 63, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowSharedMemoryImpl memory;
    memory.Reserve(1, 16, 8);
    const auto before = memory.Buffer();
    const uint64_t offsetBefore = memory.Blocks().at(1).offset;
    const std::string error = ServiceErrorText([&] { memory.Reserve(2, c.size, c.alignment); });
    // rfind at position 0 checks only the prefix of the message.
    EXPECT_EQ(error.rfind("Memory blocks too large", 0), 0u) << error;
    EXPECT_EQ(memory.Blocks().size(), 1u);
    EXPECT_EQ(memory.Buffer().data(), before.data());
    EXPECT_EQ(memory.Buffer().size(), before.size());
    EXPECT_EQ(memory.Blocks().at(1).offset, offsetBefore);

    // Unlike Reserve, a failed AssignBlocks leaves no blocks at all, not even the valid block 1.
    const std::string assignError = ServiceErrorText([&] {
      memory.AssignBlocks({{1, MemoryBlock{16, 8, 0, 0, 0}}, {2, MemoryBlock{c.size, c.alignment, 0, 0, 0}}});
    });
    EXPECT_EQ(assignError.rfind("Memory blocks too large", 0), 0u) << assignError;
    EXPECT_TRUE(memory.Blocks().empty());
  }
}

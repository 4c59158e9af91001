// The Tarn source's acquisition thread when queueing a frame fails: the allocation functions of
// this program fail on request (kit/AllocationCounter.hpp), so it is a program of its own.
#include <gtest/gtest.h>

#include <string>

#include "Nodes/TarnSource/TarnAcquisition.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/LogCapture.hpp"

namespace {

using Quillon::Corvane::TarnAcquisition;
using Quillon::Corvane::TestKit::LogCapture;

TEST(TarnAcquisitionFaults, an_allocation_failure_after_a_read_ends_the_thread_as_a_failed_read) {
  LogCapture log;
  TarnAcquisition acquisition;
  int reads = 0;
  acquisition.Start(
      [&reads](flatbuffers::FlatBufferBuilder& builder) {
        builder.FinishSizePrefixed(builder.CreateString("frame"));
        ++reads;
        // Queueing this frame or making the builder of the next one fails.
        Quillon::Corvane::TestKit::failNextAllocation = true;
        return 0;
      },
      {});
  // The thread ends by itself; the bound is a safety net only.
  for (int waited = 0; waited < 600; ++waited) {
    const auto next = acquisition.TakeNext(100, nullptr, [](std::span<const uint8_t>) {});
    if (next == TarnAcquisition::Next::Stopped) break;
  }
  EXPECT_EQ(acquisition.Stop(), TarnAcquisition::kFailedRead);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(log.Contains("TarnSource: the acquisition thread failed: std::bad_alloc")) << log.Text();
}

}  // namespace

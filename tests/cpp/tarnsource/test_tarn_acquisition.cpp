// The Tarn source's acquisition thread over a real driver and the simulated Tarn chip: frames
// through the queue in order, a stop that cuts a waiting read short, a failed read. Runs under
// ThreadSanitizer too (tests/CMakeLists.txt): the acquisition thread, the flow thread, the chip
// lock, the timer threads, the interrupt watcher and the chip's own pacing thread meet here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Nodes/TarnSource/TarnAcquisition.hpp"
#include "TarnDriver/TarnAdapters.hpp"
#include "TarnDriver/TarnDriver.hpp"
#include "cpp/tarndriver/TarnBridgeFixture.hpp"

namespace Quillon::TarnTest {
namespace {

using Corvane::TarnAcquisition;

// A frame here: the chip's frame counter and the frame's first 4 bytes.
struct Frame {
  uint32_t counter = 0;
  uint8_t head[4] = {};
};

class Acquired {
 public:
  Acquired(tarndriver* driver, float fps) : driver_(driver) {
    EXPECT_EQ(tarndriver_set_frame_area(driver, 0.5f, 0.8f), 0);
    tarn_resize_read_buffer(driver);
    EXPECT_EQ(tarndriver_set_fps(driver, fps), 0);
    acquisition.Start(
        [driver](flatbuffers::FlatBufferBuilder& builder) {
          std::vector<uint8_t> raw(driver->frameLength);
          Frame frame;
          if (!tarndriver_read_frame(driver, 0, raw.data(), &frame.counter, true)) return 2;
          std::memcpy(frame.head, raw.data(), sizeof(frame.head));
          const auto bytes = builder.CreateVector(reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
          builder.FinishSizePrefixed(bytes);
          return 0;
        },
        [driver] { tarndriver_stop_reading(driver); });
  }
  ~Acquired() {
    acquisition.Stop();
    tarndriver_destroy(driver_);
  }

  // The next frame, waiting up to `timeoutMs`; counter 0 when none came.
  Frame Next(int32_t timeoutMs, TarnAcquisition::Next* result = nullptr) {
    Frame frame;
    const auto next = acquisition.TakeNext(timeoutMs, nullptr, [&frame](std::span<const uint8_t> bytes) {
      const auto* vector = flatbuffers::GetSizePrefixedRoot<flatbuffers::Vector<uint8_t>>(bytes.data());
      std::memcpy(&frame, vector->data(), sizeof(frame));
    });
    if (result != nullptr) *result = next;
    return frame;
  }

  TarnAcquisition acquisition;

 private:
  tarndriver* driver_;
};

TEST(TarnAcquisition, spi_frames_come_in_order_one_per_chip_interrupt) {
  TarnBridge tarn{Chip(Pacing::Lockstep)};
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 100.0f);
  for (uint32_t n = 1; n <= 20; ++n) {
    const Frame frame = acquired.Next(30000);
    ASSERT_EQ(frame.counter, n);
    EXPECT_EQ(frame.head[3], SimulatedTarnChip::FrameByte(n, 3));
  }
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
}

TEST(TarnAcquisition, a_chip_pacing_itself_in_real_time_delivers_frames) {
  TarnBridge tarn{Chip(Pacing::RealTime)};
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 200.0f);
  uint32_t previous = 0;
  for (int n = 0; n < 5; ++n) {
    const Frame frame = acquired.Next(30000);
    ASSERT_GT(frame.counter, previous);  // frames the host was too slow for are gone
    EXPECT_EQ(frame.head[0], SimulatedTarnChip::FrameByte(frame.counter, 0));
    previous = frame.counter;
  }
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
}

// A chip pacing itself may sweep between the host's counter read and its frame read: the frame
// being read stays whole (the chip holds it until the host takes it), and the new one follows.
TEST(TarnAcquisition, a_sweep_during_a_frame_read_leaves_the_frame_whole) {
  TarnBridge tarn{Chip(Pacing::Manual)};
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 10.0f);
  // Frames 1 and 2 differ in their first bytes, so a frame of one with the other's bytes shows.
  bool differ = false;
  for (uint32_t i = 0; i < 4; ++i)
    differ = differ || SimulatedTarnChip::FrameByte(1, i) != SimulatedTarnChip::FrameByte(2, i);
  ASSERT_TRUE(differ);
  int sweepsLeft = 1;
  tarn.chip->OnCounterLatched([&tarn, &sweepsLeft] {
    if (sweepsLeft-- > 0) tarn.chip->Sweep();  // in the middle of the read of frame 1
  });
  tarn.chip->Sweep();
  for (uint32_t n = 1; n <= 2; ++n) {
    const Frame frame = acquired.Next(30000);
    ASSERT_EQ(frame.counter, n);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(frame.head[i], SimulatedTarnChip::FrameByte(n, i)) << n << " " << i;
  }
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
  tarn.chip->OnCounterLatched(nullptr);
}

// The interrupt of a chip that paces itself can come after the host has taken the signal but before
// it latched the counter: the next signal then announces a frame already read.
TEST(TarnAcquisition, a_signal_for_a_frame_already_read_hands_out_no_copy) {
  TarnBridge tarn{Chip(Pacing::Manual)};
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 10.0f);
  tarn.chip->Sweep();
  EXPECT_EQ(acquired.Next(30000).counter, 1u);
  tarn.bridge->RaiseInterrupt();  // frame 1 again
  // The host reads frame 1 once more before the chip sweeps on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tarn.chip->FramesRead() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(tarn.chip->FramesRead(), 2u);
  tarn.chip->Sweep();
  EXPECT_EQ(acquired.Next(30000).counter, 2u);
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
}

TEST(TarnAcquisition, i2c_frames_come_from_the_frame_ready_timer) {
  TarnBridge tarn(Chip(Pacing::Manual), false);
  tarndriver* driver = tarndriver_create_i2c(kTarnPlatformFt4222, 400000, kTarnI2cAddress);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 1000.0f);
  uint32_t previous = 0;
  for (int n = 0; n < 10; ++n) {
    const Frame frame = acquired.Next(30000);
    if (n > 0) {
      EXPECT_EQ(frame.counter, previous + 1);
    }
    previous = frame.counter;
  }
  EXPECT_GE(tarn.chip->FramesRead(), 10u);
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
}

TEST(TarnAcquisition, a_stop_cuts_short_a_read_that_waits_for_a_frame) {
  TarnBridge tarn{Chip(Pacing::Manual)};  // no sweep, no interrupt
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 10.0f);
  TarnAcquisition::Next result = TarnAcquisition::Next::Frame;
  acquired.Next(0, &result);
  EXPECT_EQ(result, TarnAcquisition::Next::TimedOut);
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kStopped);
  acquired.Next(0, &result);
  EXPECT_EQ(result, TarnAcquisition::Next::Stopped);
}

TEST(TarnAcquisition, a_failed_read_ends_the_thread_with_its_result) {
  TarnBridge tarn(Chip(Pacing::Lockstep).FailAfter(3));
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  Acquired acquired(driver, 100.0f);
  TarnAcquisition::Next result = TarnAcquisition::Next::Frame;
  int frames = 0;
  for (;;) {
    acquired.Next(30000, &result);
    if (result != TarnAcquisition::Next::Frame) break;
    ++frames;
  }
  // Every frame read before the failure is handed out before the end.
  EXPECT_EQ(result, TarnAcquisition::Next::Stopped);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(acquired.acquisition.Stop(), TarnAcquisition::kFailedRead);
}

}  // namespace
}  // namespace Quillon::TarnTest

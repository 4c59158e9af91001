// The interrupt line: the watcher thread calling the installed callback, ReadInterrupt's level,
// and a watcher read that fails. Also built under ThreadSanitizer (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "BridgeFixture.hpp"
#include "ChipInterface/FT4222ChipInterface.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

namespace {

using namespace Quillon;
using Platform::Ftdi::BridgeInterface;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

// Waits are bounded only as a safety net: each should end at once.
constexpr auto kSafety = std::chrono::seconds(30);

using Rig = Quillon::Corvane::TestKit::QuietBridge;

// Notes what the callbacks report, for the test thread to wait on.
class Mailbox {
 public:
  void Post(std::string text) {
    {
      std::lock_guard lock(mutex_);
      posts_.push_back(std::move(text));
    }
    posted_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, kSafety, [&] { return posts_.size() >= count; });
  }
  std::vector<std::string> Posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::string> posts_;
};

std::string ThisThread() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

TEST(InterruptWatcher, calls_the_callback_on_its_own_thread_for_each_trigger_kind) {
  const struct {
    GpioSettings settings;
    uint32_t trigger;
  } cases[] = {
      {{TriggerEdge::Rising, true}, GPIO_TRIGGER_RISING},
      {{TriggerEdge::Falling, true}, GPIO_TRIGGER_FALLING},
      {{TriggerEdge::Rising, false}, GPIO_TRIGGER_LEVEL_HIGH},
      {{TriggerEdge::Falling, false}, GPIO_TRIGGER_LEVEL_LOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    Rig rig;
    Mailbox calls;  // outlives the watcher that posts to it
    auto chip = CreateFt4222SpiInterface(SpiSettings{}, c.settings, 5000000);
    EXPECT_EQ(rig.bridge->Record().interruptTriggers, std::vector<uint32_t>{c.trigger});
    chip->SetInterruptCallback([&] { calls.Post(ThisThread()); });
    rig.bridge->RaiseInterrupt();
    ASSERT_TRUE(calls.WaitFor(1));
    EXPECT_NE(calls.Posts().front(), ThisThread());
    rig.bridge->RaiseInterrupt();
    ASSERT_TRUE(calls.WaitFor(2));
  }
}

TEST(InterruptWatcher, read_interrupt_is_true_exactly_while_the_line_is_low) {
  Rig rig;
  Mailbox calls;
  auto chip = CreateFt4222I2cInterface(400000, 0x2A, GpioSettings{});
  const struct {
    bool level;
    bool asserted;
  } cases[] = {{true, false}, {false, true}, {true, false}};
  for (const auto& c : cases) {
    rig.bridge->DriveInterruptLine(c.level);
    EXPECT_EQ(chip->ReadInterrupt(), c.asserted) << c.level;
  }
  // The wake-up interrupt is on again afterwards: the next raise still reaches the callback.
  chip->SetInterruptCallback([&] { calls.Post("called"); });
  rig.bridge->RaiseInterrupt();
  EXPECT_TRUE(calls.WaitFor(1));
}

TEST(InterruptWatcher, a_failing_read_stops_watching_and_is_reported_not_fatal) {
  Rig rig;
  LogCapture log;
  Mailbox failures;
  std::atomic<int> interrupts{0};
  auto chip = CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{}, 5000000);
  chip->SetInterruptCallback([&] { ++interrupts; });
  chip->SetInterruptFailureCallback([&](const std::string& text) { failures.Post(text); });
  rig.bridge->FailCall("FT4222_GPIO_Read", FT4222_IO_ERROR, 1, BridgeInterface::Gpio);
  rig.bridge->RaiseInterrupt();
  ASSERT_TRUE(failures.WaitFor(1));

  const std::string text = "Read interrupt event failure: FT4222_IO_ERROR (4)\n";
  EXPECT_EQ(failures.Posts(), std::vector<std::string>{text});
  EXPECT_TRUE(log.Contains("Read interrupt event failure: FT4222_IO_ERROR (4)\n")) << log.Text();
  EXPECT_EQ(interrupts.load(), 0);
  // Reported once by ReadInterrupt, which then reads the line again.
  EXPECT_EQ(ErrorText([&] { chip->ReadInterrupt(); }), text);
  EXPECT_FALSE(chip->ReadInterrupt());
  chip.reset();
  EXPECT_FALSE(rig.bridge->EnableLine());
}

// The owner's thread, the watcher and a chip thread raising interrupts share the port; run under
// ThreadSanitizer this finds unguarded state.
TEST(InterruptWatcher, callbacks_reinstalled_while_interrupts_arrive) {
  Rig rig;
  Mailbox calls;
  auto chip = CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{}, 5000000);
  chip->SetInterruptCallback([&] { calls.Post("first"); });
  std::atomic<bool> running{true};
  std::thread target([&] {
    while (running.load()) rig.bridge->RaiseInterrupt();
  });
  ASSERT_TRUE(calls.WaitFor(1));
  for (int i = 0; i < 50; ++i) {
    chip->SetInterruptCallback([&] { calls.Post("again"); });
    chip->ReadInterrupt();
    chip->SetEnable(i % 2 == 0);
  }
  const size_t before = calls.Posts().size();
  EXPECT_TRUE(calls.WaitFor(before + 1));
  EXPECT_EQ(calls.Posts().back(), "again");
  running.store(false);
  target.join();
  chip.reset();
  EXPECT_EQ(rig.bridge->OpenInterfaces(), 0);
}

}  // namespace

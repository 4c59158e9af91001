// Two hardware-pacing scopes on one thread, each on its own simulated bridge: a tarnSource built up
// over a simulated Tarn chip and the BA22 connection a serviceSource opens to a simulated Wren chip.
// Whichever ends first, the thread keeps the raised priority while the other runs and gets its old
// value back once both have ended.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/TarnSource/TarnSource.hpp"
#include "Platform/Priority.hpp"
#include "cpp/connection/BA22Bench.hpp"
#include "cpp/tarndriver/TarnBridgeFixture.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/CapturingServices.hpp"

namespace {

using namespace Quillon;
using Corvane::TestKit::BA22Bench;
using Corvane::TestKit::WrenLink;

// Nice values per thread, starting at 0; raising is allowed.
class FakePriorities final : public Platform::PriorityControl {
 public:
  std::optional<int> Get(int64_t thread) override {
    std::lock_guard lock(mutex_);
    return nice_[thread];
  }
  bool Set(int64_t thread, int value) override {
    std::lock_guard lock(mutex_);
    nice_[thread] = value;
    return true;
  }
  int Nice(int64_t thread) {
    std::lock_guard lock(mutex_);
    return nice_[thread];
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, int> nice_;
};

// A tarnSource over the simulated Tarn chip on SPI.
struct TarnSourceNode {
  TarnSourceNode() {
    node.services = &services;
    node.sections = references;
    std::vector<uint8_t> set;
    Serialization::ParseParameterText(
        set,
        "[Tarn]\nConnection = \"FT4222\";\nInterface = \"SPI\";\nAddress = 0;\nSCLKSpeedHz = 5000000;\n"
        "SensorModule = \"TarnAlto\";\nFPS = 20.0;\n[ChipTarn]\nCenterFreq = 3;\nTXPower = 1;\nPRFDivisor = 16;\n"
        "DACRange = {100, 1900};\nFrameArea = {0.5, 1.5};\nIterations = 8;\nPulsesPerStep = 10;\n"
        "DownConversion = 0;\nBytesPerCounter = 3;\n");
    node.SetParameters({}, set, references);
  }
  std::vector<Corvane::SectionRef> references{{0, Serialization::Fnv1a32("Tarn")}};
  Corvane::TestKit::CapturingServices services;
  Corvane::TarnSource node{Serialization::Fnv1a32("tarnSource.t")};
};

TEST(PriorityScopes, a_tarn_source_and_a_ba22_connection_on_one_thread_may_end_in_either_order) {
  for (const bool tarnEndsFirst : {true, false}) {
    SCOPED_TRACE(tarnEndsFirst ? "tarnSource ends first" : "BA22 connection ends first");
    FakePriorities priorities;
    Platform::ScopedPriorityControl usePriorities(priorities);
    const int64_t self = Platform::CurrentThreadId();
    const int raisedBefore = Platform::CurrentPlatformState().raisedPriorityScopes;
    const auto raised = [&] { return Platform::CurrentPlatformState().raisedPriorityScopes - raisedBefore; };

    TarnTest::TarnBridge tarnBridge;
    TarnSourceNode tarn;
    tarn.node.BuildUp();
    ASSERT_EQ(raised(), 1);
    BA22Bench ba22Bench;
    std::unique_ptr<CorvaneBAConnection> connection = ba22Bench.Connect(WrenLink::Spi);
    EXPECT_EQ(raised(), 2);
    EXPECT_EQ(priorities.Nice(self), Platform::kHighPriorityNice);

    const auto endTarn = [&] { tarn.node.TearDown(); };
    const auto endConnection = [&] { connection.reset(); };
    if (tarnEndsFirst) {
      endTarn();
    } else {
      endConnection();
    }
    // The other one still runs: its priority stays.
    EXPECT_EQ(raised(), 1);
    EXPECT_EQ(priorities.Nice(self), Platform::kHighPriorityNice);
    if (tarnEndsFirst) {
      endConnection();
    } else {
      endTarn();
    }
    EXPECT_EQ(raised(), 0);
    EXPECT_EQ(priorities.Nice(self), 0);
  }
}

}  // namespace

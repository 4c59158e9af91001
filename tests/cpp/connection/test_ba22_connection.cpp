// The BA22 connection's bring-up, identity operations, bus speed and end, over a simulated Wren chip
// that runs the simulated BA22 target: what construction does on the bus and with the clock, which
// settings it refuses, and that priority and timer resolution come back on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "BA22Bench.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "kit/ErrorText.hpp"

namespace {

using namespace Quillon;
using Corvane::TestKit::BA22Bench;
using Corvane::TestKit::Completion;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogLines;
using Corvane::TestKit::Payload;
using Corvane::TestKit::Received;
using Corvane::TestKit::WrenLink;
using Platform::Simulated::SimulatedWrenChipOptions;
using Platform::Simulated::WrenHostAccess;

// Priorities that a test controls: raising works or is refused.
class FakePriorities final : public Platform::PriorityControl {
 public:
  // With refuse set, Set turns down only raises, meaning values below the thread's current nice
  // value. Equal or higher values are still stored, so a restore to 0 after a refused raise goes
  // through.
  explicit FakePriorities(bool refuse = false) : refuse_(refuse) {}
  std::optional<int> Get(int64_t thread) override {
    std::lock_guard lock(mutex_);
    // std::map::operator[] inserts 0 for a thread not seen before. Get therefore never returns an
    // empty optional, and every thread starts at nice 0, the value the tests expect back after
    // each way out.
    return nice_[thread];
  }
  bool Set(int64_t thread, int value) override {
    std::lock_guard lock(mutex_);
    // A lower nice value is a higher priority. Example with refuse set and the thread at 0: Set(t,
    // -5) returns false and leaves 0, while Set(t, 3) stores 3.
    if (refuse_ && value < nice_[thread]) return false;
    nice_[thread] = value;
    return true;
  }
  // Read by the test directly rather than through PriorityControl; it defaults to 0 the same way
  // Get does.
  int Nice(int64_t thread) {
    std::lock_guard lock(mutex_);
    return nice_[thread];
  }

 private:
  // Get, Set and Nice all take this lock, so the connection's calls and the test thread's checks
  // never touch the map at once.
  std::mutex mutex_;
  std::map<int64_t, int> nice_;
  bool refuse_;
};

// Lower-case hex with no padding or leading zeros: 0x0A000000 prints as "0xa000000", the form the
// stress-test expectations use.
std::string Hex(uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// Turns one recorded access into the event text the expected sequences hold; any kind other than
// Jump and Read is printed as a write.
std::string Describe(const WrenHostAccess& access) {
  switch (access.kind) {
    case WrenHostAccess::Kind::Jump:
      return "jump " + Hex(access.address);
    case WrenHostAccess::Kind::Read:
      return "read " + Hex(access.address) + " " + std::to_string(access.length);
    // The written value is appended only for 4-byte writes, from firstWord. For example, writing 1
    // to 0x71000004 reads "write 0x71000004 4 =0x1"; longer writes show just address and length.
    default:
      return "write " + Hex(access.address) + " " + std::to_string(access.length) +
             (access.length == 4 ? " =" + Hex(access.firstWord) : "");
  }
}

// The enable-line writes, the chip accesses and the clock's sleeps in the order they happened.
struct Timeline {
  // Each sleep first pulls in the enable writes and accesses recorded so far, so the sleep lands
  // after the bus events that came before it instead of ahead of them.
  explicit Timeline(BA22Bench& bench) : bench(bench) {
    bench.clock.onSleep = [this](uint32_t us) {
      Catch();
      events.push_back("sleep " + std::to_string(us));
    };
  }
  // The hook captures this and the bench outlives the timeline, so without clearing it a later
  // sleep would call into a destroyed object.
  ~Timeline() { bench.clock.onSleep = nullptr; }
  void Catch() {
    // Record() and Accesses() return whole histories; the counters skip what was already moved.
    // Within one catch all new enable writes go before all new accesses, so their relative order
    // is fixed only by the sleeps between them.
    const std::vector<int> enables = bench.bridge->Record().enableWrites;
    for (; enableCount < enables.size(); ++enableCount)
      events.push_back("enable " + std::to_string(enables[enableCount]));
    const std::vector<WrenHostAccess> accesses = bench.chip->Accesses();
    for (; accessCount < accesses.size(); ++accessCount) events.push_back(Describe(accesses[accessCount]));
  }
  // Brings events up to date before returning a copy, so accesses that no sleep followed are
  // included.
  std::vector<std::string> Events() {
    Catch();
    return events;
  }
  size_t Count(const std::string& event) {
    const std::vector<std::string> all = Events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  // Gives the position of the first match, or the number of events when there is none, so a
  // missing event sorts after every other.
  size_t Index(const std::string& event) {
    const std::vector<std::string> all = Events();
    return static_cast<size_t>(std::find(all.begin(), all.end(), event) - all.begin());
  }

  // Must outlive the timeline, whose destructor writes to bench.clock.
  BA22Bench& bench;
  std::vector<std::string> events;
  // How many enable writes and chip accesses have already been turned into events.
  size_t enableCount = 0;
  size_t accessCount = 0;
};

TEST(BA22Connection, construction_resets_identifies_uploads_and_starts_the_target) {
  // The enable line goes high, low, high, with a 10 ms sleep after the drop and after the rise,
  // and a 4-byte chip read closes the reset part.
  const std::vector<std::string> reset{"enable 1", "enable 0",    "sleep 10000",
                                       "enable 1", "sleep 10000", "read 0x78000008 4"};
  const std::vector<std::string> sampleId{"read 0x200003ec 4", "read 0x200003d4 12"};
  const std::vector<std::string> upload{"write 0x10000000 64", "read 0x10000000 64"};
  // Over SPI the chip id read of the upload holds the core in reset; the jump register and the
  // reset's release start it. Over I2C the jump command starts it.
  const std::vector<std::string> spiStart{"write 0x71000004 4 =0x1", "read 0x78000008 4"};
  const std::vector<std::string> spiRelease{"write 0x78000014 4 =0x10000000", "write 0x71000004 4 =0x0",
                                            "sleep 400000"};
  const std::vector<std::string> i2cRelease{"jump 0x10000000", "sleep 400000"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // QSPI expects the same sequence as SPI; I2C has one read in place of the start writes, and a
  // jump in place of the jump-register and reset-release writes.
  const struct Case {
    WrenLink link;
    std::vector<std::string> sequence;
  } cases[] = {
      {WrenLink::Spi, join({reset, sampleId, spiStart, upload, spiRelease})},
      {WrenLink::Quad, join({reset, sampleId, spiStart, upload, spiRelease})},
      {WrenLink::I2c, join({reset, sampleId, {"read 0x78000008 4"}, upload, i2cRelease})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkName(c.link));
    // Run before every case so each construction is expected to read the sample id afresh;
    // otherwise a later case could lack the two sampleId reads its sequence lists.
    WrenProtocolDriver::ForgetFetchedSampleIdForTesting();
    BA22Bench bench({}, SimulatedWrenChipOptions{.chipId = 0x103, .sampleId = 0x123456789});
    // Created before Connect so its hook sees the first sleep and Catch picks up the
    // construction's first enable write.
    Timeline timeline(bench);
    // Made before connecting so construction messages at every level are captured.
    LogLines log(LogLevel::Everything);
    auto connection = bench.Connect(c.link);
    EXPECT_EQ(timeline.Events(), c.sequence);
    // The 64 bytes written during the upload are still in chip memory at the code address.
    EXPECT_EQ(bench.Memory(BA22Bench::kCodeAddress, BA22Bench::kCodeBytes), Payload(0x5B, 64));
    // One boot at the code address and one target start: the core was started exactly once on
    // every link.
    EXPECT_EQ(bench.chip->BootCount(), 1);
    EXPECT_EQ(bench.chip->BootAddress(), BA22Bench::kCodeAddress);
    EXPECT_EQ(bench.target->Boots(), 1);
    const std::string text = log.Text();
    for (const char* line : {"Using CorvaneBAConnection\n", "Reading firmware from: ", "LoadFirmware start\n",
                             "LoadFirmware end\n", "Firmware partition verified (64 bytes)\n"}) {
      // On I2C the "verified" line is not required; every other line must appear on each link.
      if (c.link != WrenLink::I2c || std::string(line).find("verified") == std::string::npos) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
      }
    }
    EXPECT_LT(text.find("LoadFirmware start"), text.find("LoadFirmware end"));
    // The identity the chip gave.
    EXPECT_EQ(connection->Description(), "v2.7");
    // The sample id reported is the one given in the chip options, read during construction.
    EXPECT_EQ(connection->GetSampleID(), 0x123456789u);
    EXPECT_EQ(connection->GetOtpVersion(), 6u);
    EXPECT_EQ(connection->InterruptPin(), 10);
  }
}

TEST(BA22Connection, selected_interface_is_logged_as_the_hash_of_its_name) {
  BA22Bench bench;
  LogLines log(LogLevel::Info);
  // The log shows the hash as bare lower-case hex, so substr(2) drops Hex's "0x" prefix.
  auto connection = bench.Connect(WrenLink::Quad);
  // FNV-1a-32 of "QSPI".
  EXPECT_TRUE(log.Contains("Selected interface: " + Hex(Serialization::Fnv1a32("QSPI")).substr(2) + "\n"));
}

TEST(BA22Connection, stress_test_runs_only_when_asked_before_the_upload_on_spi_after_it_on_i2c) {
  const struct Case {
    WrenLink link;
    bool stressTest;
    size_t before;  // stress writes at 0x10000000 before the sample id is read
    size_t after;   // stress writes at 0x0A000000 after the firmware's start-up wait
  } cases[] = {
      {WrenLink::Spi, true, 80, 0},
      {WrenLink::I2c, true, 0, 80},
      {WrenLink::Quad, true, 0, 0},
      {WrenLink::Spi, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LinkName(c.link)) + (c.stressTest ? " with" : " without"));
    BA22Bench bench;
    Timeline timeline(bench);
    LogLines log(LogLevel::Info);
    ConnectionParameters settings = bench.Settings(c.link);
    settings.DoStressTest = c.stressTest;
    CorvaneBAConnection connection(settings);
    const std::vector<std::string> events = timeline.Events();
    // Both positions are first matches: the first sample id read and the first 400 ms sleep.
    const size_t sampleId = timeline.Index("read 0x200003ec 4");
    const size_t started = timeline.Index("sleep 400000");
    ASSERT_LT(sampleId, started);
    // Counts an event in the half-open range [from, to) of the one snapshot taken above.
    const auto count = [&](size_t from, size_t to, const std::string& event) {
      return static_cast<size_t>(std::count(events.begin() + from, events.begin() + to, event));
    };
    EXPECT_EQ(count(0, sampleId, "write 0x10000000 4092"), c.before);
    // Hex prints 0x0A000000 without its leading zero, hence "0xa000000".
    EXPECT_EQ(count(started, events.size(), "write 0xa000000 4092"), c.after);
    // The totals over all events must equal before plus after. No stress write of either address
    // may therefore fall between the sample id read and the start-up sleep.
    EXPECT_EQ(count(0, events.size(), "write 0xa000000 4092") + count(0, events.size(), "write 0x10000000 4092"),
              c.before + c.after);
    // The summary line appears exactly when some stress write happened.
    EXPECT_EQ(log.Contains("Interface stress test: 0 errors"), c.before + c.after > 0);
  }
}

TEST(BA22Connection, refused_settings_and_failed_bring_ups_restore_priority_and_timer) {
  const struct Case {
    std::string name;
    std::string interface;
    // Null where the default bench and the settings alone already give the failure.
    std::function<void(BA22Bench&, ConnectionParameters&)> arrange;
    std::string error;  // the start of the error text
  } cases[] = {
      {"lower-case name", "spi", nullptr,
       "Wrong communication interface, must be one of the following \"SPI\", \"QSPI\", \"I2C\""},
      {"no bridge", "SPI",
       [](BA22Bench& bench, ConnectionParameters&) {
         // An empty simulated device set, in which no bridge can be found.
         bench.devices = std::make_shared<Platform::Ftdi::SimulatedDevices>();
       },
       "Error initialising FTDI chip: Could not find a FT4222 device configured in mode 0."},
      {"absent bridge", "I2C", [](BA22Bench&, ConnectionParameters& settings) { settings.HostInterfaceId = "99"; },
       "Error initialising FTDI chip: A FT4222 device with the location id '99' is not connected."},
      {"first revision", "SPI", [](BA22Bench& bench, ConnectionParameters&) { bench.chip->SetChipId(0x101); },
       "Wren chip id 0x101 has no address table: the chip is not supported"},
      {"unknown chip", "I2C", [](BA22Bench& bench, ConnectionParameters&) { bench.chip->SetChipId(0x104); },
       "Wren chip id 0x104 has no address table: the chip is not supported"},
      {"unreadable chip id", "I2C",
       [](BA22Bench& bench, ConnectionParameters&) { bench.chip->FailAccesses(1, kWrenChipIdAddress); },
       "Wren chip id 0x0 has no address table: the chip is not supported"},
      {"missing firmware", "QSPI",
       [](BA22Bench& bench, ConnectionParameters& settings) { settings.BA22FirmwarePath = bench.folder.File("none"); },
       "Could not find FW at "},
      {"upload mismatch", "SPI",
       [](BA22Bench& bench, ConnectionParameters&) { bench.chip->InjectReadDifference(BA22Bench::kCodeAddress + 5); },
       "FW image loaded doesnt match file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BA22Bench bench;
    ConnectionParameters settings = bench.Settings(WrenLink::Spi);
    settings.CommunicationInterface = c.interface;
    // Holds a scope only when arrange swapped bench.devices; that scope installs the new set for
    // the rest of the case.
    std::optional<Platform::Ftdi::ScopedSimulatedDevices> replaced;
    if (c.arrange) {
      // Kept so the pointer can be compared after arrange to tell whether the devices were
      // replaced.
      const auto devices = bench.devices;
      c.arrange(bench, settings);
      if (bench.devices != devices) replaced.emplace(bench.devices);
    }
    // Does not refuse, so any raise by construction succeeds and must be undone on the failure
    // path.
    FakePriorities priorities;
    Platform::ScopedPriorityControl usePriorities(priorities);
    // Taken after the priority scope is installed, so only what the failed construction leaves
    // behind shows as a difference.
    const Platform::PlatformState before = Platform::CurrentPlatformState();
    LogLines log(LogLevel::Error);
    // The connection is built inside the lambda, and ErrorText returns the thrown text.
    const std::string error = ErrorText([&] { CorvaneBAConnection connection(settings); });
    // Only the start is compared, since some texts continue with a path or other detail.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(Platform::CurrentPlatformState().raisedPriorityScopes, before.raisedPriorityScopes);
    EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
    // Back to 0, the nice value every thread starts at in FakePriorities.
    EXPECT_EQ(priorities.Nice(Platform::CurrentThreadId()), 0);
    // The two chip id cases share the thrown text; only the log tells them apart.
    if (c.name == "first revision") {
      EXPECT_TRUE(log.Contains("IC001 is not supported"));
    }
    if (c.name == "unknown chip") {
      EXPECT_TRUE(log.Contains("Invalid chip id"));
    }
    // No failure leaves the core running.
    EXPECT_FALSE(bench.chip->CoreRunning());
  }
}

TEST(BA22Connection, priority_and_timer_last_from_construction_to_destruction) {
  // Covers both an allowed raise and a refused one; timer resolution and the restore must hold in
  // each case.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "raised");
    BA22Bench bench;
    FakePriorities priorities(refuse);
    Platform::ScopedPriorityControl usePriorities(priorities);
    const Platform::PlatformState before = Platform::CurrentPlatformState();
    LogLines log;
    {
      // Declared in the scope before the connection, so it outlives the connection that completes
      // it on destruction.
      Completion unsent;
      const std::array<uint8_t, 16> message{8, 0, 0, 3, 1};
      auto connection = bench.Connect(WrenLink::Spi);
      // A raised scope counts only when Set succeeds; the timer request counts either way.
      EXPECT_EQ(Platform::CurrentPlatformState().raisedPriorityScopes, before.raisedPriorityScopes + (refuse ? 0 : 1));
      EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests + 1);
      EXPECT_EQ(priorities.Nice(Platform::CurrentThreadId()), refuse ? 0 : Platform::kHighPriorityNice);
      // Never started: nothing is written and the message is given back unsent.
      connection->Send(message.data(), message.size(), unsent.Callback());
      // Destroying the connection completes the held send before Calls and Wait are read.
      connection.reset();
      EXPECT_EQ(unsent.Calls(), 1);
      // Wait gives the result passed to the callback, which is false because the message went
      // unsent.
      EXPECT_FALSE(unsent.Wait());
    }
    EXPECT_EQ(Platform::CurrentPlatformState().raisedPriorityScopes, before.raisedPriorityScopes);
    EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
    EXPECT_EQ(priorities.Nice(Platform::CurrentThreadId()), 0);
    // The warning appears once when the raise is refused and never otherwise.
    EXPECT_EQ(log.Count("CorvaneBAConnection: SetPriority(HIGH) failed. Might cause jitter/framedrops.\n"),
              refuse ? 1u : 0u);
    // SetCallbacks was never called, and the target took no record.
    EXPECT_TRUE(bench.target->HostRecords().empty());
    // Closing the bridge dropped the enable line.
    EXPECT_FALSE(bench.bridge->EnableLine());
  }
}

TEST(BA22Connection, update_bus_speed_reprograms_the_clock_only_at_15_or_20_mhz_on_spi) {
  const struct Case {
    WrenLink link;
    uint32_t speed;
    bool reprogrammed;
    bool debugLine;
  } cases[] = {
      {WrenLink::Spi, 15000000, true, false},  {WrenLink::Quad, 20000000, true, false},
      {WrenLink::Spi, 10000000, false, true},  {WrenLink::Quad, 12000000, false, true},
      {WrenLink::I2c, 15000000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LinkName(c.link)) + " " + std::to_string(c.speed));
    BA22Bench bench;
    ConnectionParameters settings = bench.Settings(c.link);
    settings.SpiSpeed = c.speed;
    CorvaneBAConnection connection(settings);
    // Snapshot taken after construction, so only rates set by UpdateBusSpeed count.
    const std::vector<uint32_t> clocks = bench.bridge->Record().clockRates;
    // Created after construction, so only UpdateBusSpeed's debug lines are seen.
    LogLines log(LogLevel::Debug);
    connection.UpdateBusSpeed();
    // SPI and QSPI at 15 or 20 MHz add exactly one rate. Other SPI speeds log the debug line
    // instead, and I2C does neither.
    EXPECT_EQ(bench.bridge->Record().clockRates.size(), clocks.size() + (c.reprogrammed ? 1 : 0));
    EXPECT_EQ(log.Contains("Requirements to update bus speed not met, verify you are configured in SPI @15MHz"),
              c.debugLine);
  }
}

TEST(BA22Connection, sends_are_dumped_byte_by_byte_at_the_most_verbose_level) {
  // The completions outlive the connection, whose end completes what it still holds.
  Completion first;
  Completion second;
  BA22Bench bench;
  auto connection = bench.Connect(WrenLink::Spi);
  // Created after connecting, so only the two sends' dumps are in it.
  LogLines log(LogLevel::Everything);
  const std::array<uint8_t, 3> header{0x0A, 0xFF, 0x00};
  const std::array<uint8_t, 2> data{0x7B, 0x01};
  connection->Send(header.data(), header.size(), data.data(), data.size(), first.Callback());
  // A one-buffer Send is dumped with all its bytes as the header and an empty data line: "->
  // Header: 7b 01 \n-> Data  : \n".
  connection->Send(data.data(), data.size(), second.Callback());
  // Each byte is two lower-case hex digits and a space, so every dumped line ends in a space
  // before its newline.
  EXPECT_TRUE(log.Contains("-> Header: 0a ff 00 \n-> Data  : 7b 01 \n-> Header: 7b 01 \n-> Data  : \n"));
}

}  // namespace

// The "TreviUsbFeed" node over TarnBench and the simulated presence sensor, on a clock that moves
// only when slept on: its parameters, its build-up failures (and the bridge they leave closed),
// the frames, and what it does once the sensor was restarted after communication faults.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"
#include "cpp/presence_feeds/FeedBench.hpp"
#include "cpp/tarnbench_library/TarnBenchBench.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/PresenceFrame/PresenceFrame.hpp"
#include "plugins/TreviUsbFeed/TreviUsbFeed.hpp"
#include "simulated_presence_sensor.hpp"
#include "tarnbench_internal.h"

namespace {

using namespace Quillon::Corvane;
using namespace Quillon::Platform;
using FeedBench::SetOf;
using FeedBench::Strings;
using TestKit::StderrCapture;

const uint32_t kNode = Quillon::Serialization::Fnv1a32("TreviUsbFeed.feed");
const std::string kBlob = std::string(CORVANE_TEST_DATA_DIR) + "/tarnbench/config_v004.bin";

std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A presence sensor behind a simulated bridge, listed while alive, on a stepping clock.
struct Sensor {
  explicit Sensor(const std::string& setup = "presence-ft4222")
      : devices(Simulated::MakePresenceSetup(setup, {{"sampleid", "1193046"}}, tarnbench_core(), &sensor)) {}
  Ftdi::SimulatedBridge& Bridge() { return *devices->Entries()[0].bridge; }

  TarnBenchLibraryTest::OwnClock clock;
  std::shared_ptr<Simulated::SimulatedPresenceSensor> sensor;
  std::shared_ptr<Ftdi::SimulatedDevices> devices;
  Ftdi::ScopedSimulatedDevices use{devices};
};

TEST(TreviUsbFeed, parameters_choose_the_sources_and_the_configuration_file) {
  const FlowContext context{"/flows/here", "flow"};
  {
    TreviUsbFeed node(kNode);
    node.SetParameters(
        context, SetOf(kNode, {{"Sources", Strings({"ft232"})}, {"CalibrationFilePath", Strings({"c.bin"})}}), {});
    EXPECT_EQ(node.sources, std::vector<uint32_t>{1});
    EXPECT_EQ(node.calibrationFilePath, std::filesystem::path("/flows/here/c.bin"));
    node.SetParameters(context,
                       SetOf(kNode, {{"Sources", Strings({"ft232", "ft4222"})},
                                     {"CalibrationFilePath", Strings({"/elsewhere/d.bin"})}}),
                       {});
    EXPECT_EQ(node.sources, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(node.calibrationFilePath, std::filesystem::path("/elsewhere/d.bin"));
    // Another node's section, a path that is no text: nothing changes.
    node.SetParameters(context, SetOf(kNode + 1, {{"Sources", Strings({"ft4222"})}}), {});
    node.SetParameters(context, SetOf(kNode, {{"CalibrationFilePath", FeedBench::UInts({7})}}), {});
    EXPECT_EQ(node.sources, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(node.calibrationFilePath, std::filesystem::path("/elsewhere/d.bin"));
  }
  {
    TreviUsbFeed node(kNode);
    node.SetParameters(context, SetOf(kNode, {{"Sources", Strings({})}}), {});
    EXPECT_EQ(node.sources, (std::vector<uint32_t>{2, 1}));
    TestKit::LogCapture log;
    TestKit::LevelGuard level(1);
    node.SetParameters(context, SetOf(kNode, {{"Sources", FeedBench::Ints({1})}}), {});
    EXPECT_EQ(node.sources, (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(log.Contains("Parameter type mismatch: Int32 != String")) << log.Text();
    EXPECT_EQ(Thrown([&] {
                node.SetParameters(context, SetOf(kNode, {{"Sources", Strings({"ft4222", "usb"})}}), {});
              }),
              "The value usb is not valid for the parameter TreviUsbFeed.Sources");
    EXPECT_EQ(node.sources, (std::vector<uint32_t>{2, 1}));
  }
}

TEST(TreviUsbFeed, build_up_failures_name_the_cause_and_leave_the_bridge_closed) {
  TestKit::ScratchFolder folder;
  const std::string empty = folder.File("empty.bin");
  std::ofstream(empty).close();
  const std::string missing = folder.File("missing.bin");
  const struct {
    const char* name;
    const char* setup;  // null: no device listed
    std::vector<std::string> sources;
    std::string file;
    std::string error;
  } cases[] = {
      {"no device", nullptr, {}, kBlob, "Neither FTDI FT4222 nor FT232 found. Check your hardware setup."},
      {"ft232 only",
       "presence-ft4222",
       {"ft232"},
       kBlob,
       "No FTDI FT232 found, and TreviUsbFeed.Sources = {\"ft232\"} tries no FT4222. Check your hardware setup."},
      {"ft4222 only on an FT232H",
       "presence-ft232h",
       {"ft4222"},
       kBlob,
       "No FTDI FT4222 found, and TreviUsbFeed.Sources = {\"ft4222\"} tries no FT232. Check your hardware setup."},
      {"both, the FT232H first",
       nullptr,
       {"ft232", "ft4222"},
       kBlob,
       "Neither FTDI FT4222 nor FT232 found. Check your hardware setup."},
      {"empty file", "presence-ft4222", {}, empty, "Error when parsing the calibration data in " + empty + "Size: 0"},
      {"missing file", "presence-ft232h", {}, missing, "Error opening the calibration data file " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sensor> sensor;
    std::unique_ptr<Ftdi::ScopedSimulatedDevices> none;
    if (c.setup != nullptr)
      sensor = std::make_unique<Sensor>(c.setup);
    else
      none = std::make_unique<Ftdi::ScopedSimulatedDevices>(std::make_shared<Ftdi::SimulatedDevices>());
    TreviUsbFeed node(kNode);
    std::vector<std::pair<std::string, FeedBench::Value>> keys{{"CalibrationFilePath", Strings({c.file})}};
    if (!c.sources.empty()) keys.emplace_back("Sources", Strings(c.sources));
    node.SetParameters(FlowContext{"/", "flow"}, SetOf(kNode, keys), {});
    StderrCapture err;
    EXPECT_EQ(Thrown([&] { node.BuildUp(); }), c.error);
    if (sensor) {
      EXPECT_EQ(sensor->Bridge().OpenInterfaces(), 0);
    }
    if (std::string(c.name) == "ft232 only") {
      // The FT4222 was not tried.
      EXPECT_EQ(err.Text(), "Error: Cannot open FT232H device! \n");
      EXPECT_TRUE(sensor->Bridge().Record().calls.empty());
    }
  }
}

TEST(TreviUsbFeed, a_driver_fault_at_open_leaves_the_bridge_closed_and_the_next_build_up_opens_it) {
  Sensor sensor;
  sensor.Bridge().FailCall("FT4222_SetSuspendOut", FT4222_OTHER_ERROR, 1);
  TreviUsbFeed node(kNode);
  node.SetParameters(FlowContext{"/", "flow"},
                     SetOf(kNode, {{"CalibrationFilePath", Strings({kBlob})}, {"Sources", Strings({"ft4222"})}}), {});
  StderrCapture err;
  EXPECT_EQ(Thrown([&] { node.BuildUp(); }),
            "No FTDI FT4222 found, and TreviUsbFeed.Sources = {\"ft4222\"} tries no FT232. Check your hardware setup.");
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 0);
  node.BuildUp();
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 2);
  node.TearDown();
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 0);
}

TEST(TreviUsbFeed, a_second_node_is_refused_while_one_runs_and_the_running_one_goes_on) {
  Sensor sensor;
  const auto configure = [](TreviUsbFeed& node) {
    node.SetParameters(FlowContext{"/", "flow"}, SetOf(node.id, {{"CalibrationFilePath", Strings({kBlob})}}), {});
  };
  TreviUsbFeed first(kNode);
  configure(first);
  first.BuildUp();
  FeedBench::Slots slots;
  EXPECT_EQ(first.Process(slots.records, slots.inputs, 1), ProcessResult::Break);  // the calibration frame
  ASSERT_EQ(first.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
  const uint32_t counter = slots.Own()->sequence_number();

  TreviUsbFeed second(kNode + 1);
  configure(second);
  EXPECT_EQ(Thrown([&] { second.BuildUp(); }), "TreviUsbFeed node " + std::to_string(kNode + 1) +
                                                   ": TarnBench serves one sensor per process, and "
                                                   "TreviUsbFeed node " +
                                                   std::to_string(kNode) + " runs it (tear that flow down first)");
  // Both nodes of one flow: there is no other flow to tear down.
  TestKit::CapturingServices oneFlow;
  first.services = &oneFlow;
  second.services = &oneFlow;
  EXPECT_EQ(Thrown([&] { second.BuildUp(); }), "TreviUsbFeed node " + std::to_string(kNode + 1) +
                                                   ": TarnBench serves one sensor per process, and "
                                                   "TreviUsbFeed node " +
                                                   std::to_string(kNode) +
                                                   " runs it (both nodes are in this flow: keep one of them)");
  first.services = nullptr;
  second.services = nullptr;
  second.TearDown();  // not built up: lets nothing go
  ASSERT_EQ(first.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
  EXPECT_EQ(slots.Own()->sequence_number(), counter + 1);

  first.TearDown();
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 0);
  second.BuildUp();
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 2);
  second.TearDown();
}

TEST(TreviUsbFeed, frames_carry_the_record_and_the_first_one_the_sensor_description) {
  Sensor sensor;
  TreviUsbFeed node(kNode);
  node.SetParameters(FlowContext{"/", "flow"}, SetOf(kNode, {{"CalibrationFilePath", Strings({kBlob})}}), {});
  node.BuildUp();
  EXPECT_EQ(node.sampleId, 1193046u);
  EXPECT_EQ(node.driverVersion, "v3_2_1");
  FeedBench::Slots slots;
  EXPECT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Break);  // the calibration frame
  uint32_t counter = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
    const auto* frame = slots.Own();
    ASSERT_NE(frame, nullptr);
    if (k == 0) {
      counter = frame->sequence_number();
      const auto changes = Quillon::Serialization::GetStateChanges(slots.records[1]);
      ASSERT_NE(changes, nullptr);
      const auto* section = changes->array()->Get(0);
      EXPECT_EQ(section->name(), Quillon::Serialization::Fnv1a32("FTDISource"));
      std::vector<uint32_t> keys;
      for (const auto* p : *section->parameters()) keys.push_back(p->name());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      const auto* id = Quillon::Serialization::FindParameterValueById(section, 0xB87CDCBE);
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->type(), Quillon::Serialization::VariantType::UInt32);
      EXPECT_EQ(std::vector<uint16_t>(id->shape()->begin(), id->shape()->end()), std::vector<uint16_t>{1});
      EXPECT_EQ(id->data_uint32()->Get(0), 1193046u);
      EXPECT_EQ(Quillon::Serialization::GetStringAt(
                    Quillon::Serialization::FindParameterValue(section, "SensorSubSystem"), 0),
                "ft4222");
      EXPECT_EQ(
          Quillon::Serialization::GetStringAt(Quillon::Serialization::FindParameterValue(section, "SensorSystem"), 0),
          "TarnBench");
    } else {
      EXPECT_EQ(frame->sequence_number(), counter + 1);
      EXPECT_EQ(Quillon::Serialization::GetStateChanges(slots.records[1]), nullptr);
    }
    std::vector<uint16_t> shape;
    const auto values =
        FeedBench::ArrayOf<float>(frame, PresenceFrame::kSignalRadarTarn, PresenceFrame::kArrayBaseband, &shape);
    EXPECT_EQ(shape, (std::vector<uint16_t>{2, 36, 2}));
    uint8_t synthetic[320];
    Simulated::SimulatedPresenceSensor::SyntheticFrame(frame->sequence_number() - 1, synthetic);
    int16_t i0, q0;
    std::memcpy(&i0, synthetic + 28, 2);
    std::memcpy(&q0, synthetic + 30, 2);
    EXPECT_EQ((std::vector<float>(values.begin(), values.begin() + 4)),
              (std::vector<float>{float(i0), float(q0), float(i0), float(q0)}));
    const auto words =
        FeedBench::ArrayOf<uint32_t>(frame, PresenceFrame::kSignalRadarTarn, PresenceFrame::kArrayPresence, &shape);
    EXPECT_EQ(shape, (std::vector<uint16_t>{1, 10}));
    EXPECT_EQ(words.size(), 10u);
  }
  node.TearDown();
  EXPECT_EQ(sensor.Bridge().OpenInterfaces(), 0);
}

TEST(TreviUsbFeed, tarnbench_lines_are_logged_as_error_warning_or_info) {
  struct Case {
    uint32_t tarnbench;
    int host;
  };
  for (const Case c : {Case{1, Quillon::LogLevel::Error}, Case{2, Quillon::LogLevel::Warning},
                       Case{0, Quillon::LogLevel::Info}, Case{7, Quillon::LogLevel::Info}}) {
    TestKit::LogCapture log;
    const std::string text = "a line of TarnBench level " + std::to_string(c.tarnbench);
    if (c.host > Quillon::LogLevel::Error) {  // an Error line always shows
      TestKit::LevelGuard below(c.host - 1);
      TreviUsbFeed::LogFromTarnBench(c.tarnbench, text.c_str());
      EXPECT_FALSE(log.Contains(text)) << c.tarnbench;
    }
    {
      TestKit::LevelGuard at(c.host);
      TreviUsbFeed::LogFromTarnBench(c.tarnbench, text.c_str());
    }
    EXPECT_TRUE(log.Contains(text)) << c.tarnbench;
  }
}

TEST(TreviUsbFeed, after_the_sensor_was_restarted_it_warns_once_and_keeps_returning_break) {
  Sensor sensor;
  TreviUsbFeed node(kNode);
  node.SetParameters(FlowContext{"/", "flow"}, SetOf(kNode, {{"CalibrationFilePath", Strings({kBlob})}}), {});
  node.BuildUp();
  FeedBench::Slots slots;
  TestKit::LogCapture log;
  TestKit::LevelGuard level(1);
  const auto process = [&] { return node.Process(slots.records, slots.inputs, 1); };
  process();
  ASSERT_EQ(process(), ProcessResult::Continue);
  sensor.sensor->SetAnswering(false);
  for (int k = 0; k < 20 && !log.Contains("Communication and/or framecounter error"); ++k)
    EXPECT_EQ(process(), ProcessResult::Break);
  ASSERT_TRUE(log.Contains("Communication and/or framecounter error")) << log.Text();
  EXPECT_FALSE(log.Contains("TreviUsbFeed: no more frames"));
  sensor.sensor->SetAnswering(true);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(process(), ProcessResult::Break);
  const std::string text = log.Text();
  const auto first = text.find("TreviUsbFeed: no more frames");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("TreviUsbFeed: no more frames", first + 1), std::string::npos) << text;
  node.TearDown();
}

TEST(TreviUsbFeed, a_recovery_that_cannot_complete_fails_the_frame_with_its_iteration) {
  Sensor sensor;
  TreviUsbFeed node(kNode);
  node.SetParameters(FlowContext{"/", "flow"}, SetOf(kNode, {{"CalibrationFilePath", Strings({kBlob})}}), {});
  node.BuildUp();
  FeedBench::Slots slots;
  TestKit::LevelGuard level(-1);
  node.Process(slots.records, slots.inputs, 1);
  ASSERT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
  sensor.sensor->SetAnswering(false);
  // The core reboots the sensor once per frame and gives up 120 s after it decided to.
  std::string error;
  for (int k = 0; k < 600 && error.empty(); ++k) error = Thrown([&] { node.Process(slots.records, slots.inputs, 1); });
  EXPECT_EQ(error, "TreviUsbFeed node " + std::to_string(kNode) + ": Error processing data in iteration 2");
  node.TearDown();
}

}  // namespace

// The "hubFeed" and "sfhSource" nodes over the SenseTap stand-in: the identities they read, the
// recorder they create with them, the frames of replayed records, and a failed creation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Platform/SenseTap/SenseTap.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"
#include "cpp/presence_feeds/FeedBench.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/HubFeed/HubFeed.hpp"
#include "plugins/PresenceFrame/PresenceFrame.hpp"

namespace {

using namespace Quillon::Corvane;
using FeedBench::SetOf;
using FeedBench::UInts;
using Quillon::Guid;
using Quillon::SensorHub;
using TestKit::StderrCapture;

const uint32_t kNode = Quillon::Serialization::Fnv1a32("hubFeed.hub");

veltro_recording_data_t Record(uint32_t counter) {
  veltro_recording_data_t r;
  std::memset(&r, 0, sizeof r);
  r.presence = 1;
  r.distance_mm = 1500 + counter;
  r.confidence = 77;
  r.frame_counter = counter;
  for (int i = 0; i < 144; ++i) r.values[i] = static_cast<int16_t>(i * (i % 2 ? -3 : 5) + counter);
  r.first_detected = 1;
  r.first_bin = 4;
  r.first_value = 40000;
  r.second_detected = 0;
  r.second_bin = 9;
  r.second_value = 0;
  r.presence_state = 3;
  return r;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> counters) {
  std::vector<uint8_t> bytes;
  for (const uint32_t c : counters) {
    const veltro_recording_data_t r = Record(c);
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    bytes.insert(bytes.end(), p, p + sizeof r);
  }
  return bytes;
}

TEST(HubFeed, identities_take_non_empty_uint32_arrays_only) {
  HubFeed node(kNode);
  const FlowContext context{"/", "flow"};
  node.SetParameters(context, SetOf(kNode, {{"Uid", UInts({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7})}}), {});
  node.SetParameters(context,
                     SetOf(kNode, {{"Uid", UInts({0xFF, 2, 3})},
                                   {"SensorType", FeedBench::Ints({7})},
                                   {"VendorId", UInts({0xFFFF})},
                                   {"SensorSubType", UInts({})},
                                   {"InstanceId", UInts({0xFF, 4})},
                                   {"RecordingVendorId", UInts({5})},
                                   {"RecordingUid", UInts({9})},
                                   {"VirtualFlags", UInts({3})}}),
                     {});
  Guid sensor;
  sensor.VendorId = 0xFFFF;
  sensor.InstanceId = 0xFF;
  sensor.Uid = {0xFF, 0x02, 0x03, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(node.sensorIdentity, sensor);
  EXPECT_FALSE(node.sensorIdentity.SensorType.has_value());
  Guid recording = HPDSource::DefaultRecordingIdentity();
  recording.VendorId = 5;
  recording.Uid[0] = 9;
  EXPECT_EQ(node.recordingIdentity, recording);
  Guid virtualSensor;
  virtualSensor.Flags = 3;
  EXPECT_EQ(node.virtualIdentity, virtualSensor);
}

// Each identity key kept in 16 or 8 bits, just inside and just outside: outside, the node's own
// set is refused naming node, key, value and range, a published one ignored with that Warning, and
// the identities stay as they were.
TEST(HubFeed, identity_values_outside_the_bits_kept_are_refused) {
  struct Case {
    std::string key, named;
    uint32_t high;
  };
  std::vector<Case> cases;
  for (const std::string prefix : {"", "Recording", "Virtual"}) {
    for (const char* key : {"SensorType", "VendorId", "SensorSubType"})
      cases.push_back({prefix + key, prefix + key, 65535});
    for (const char* key : {"InstanceId", "Flags"}) cases.push_back({prefix + key, prefix + key, 255});
    cases.push_back({prefix + "Uid", prefix + "Uid[1]", 255});
  }
  const std::vector<SectionRef> own{{0, kNode}};
  const std::string who = "hubFeed node " + std::to_string(kNode) + ": ";
  for (const Case& c : cases) {
    for (const bool published : {false, true}) {
      for (const uint32_t value : {c.high, c.high + 1}) {
        const std::string what = c.key + " " + std::to_string(value) + (published ? " published" : " own");
        HubFeed node(kNode);
        const FlowContext context{"/", "flow"};
        const auto set = SetOf(kNode, {{c.key, c.key.ends_with("Uid") ? UInts({1, value}) : UInts({value})}});
        TestKit::LogCapture log;
        const std::string refusal =
            TestKit::ErrorText([&] { node.SetParameters(context, set, published ? std::vector<SectionRef>{} : own); });
        const Guid sensor = node.sensorIdentity, recording = node.recordingIdentity,
                   virtualSensor = node.virtualIdentity;
        if (value == c.high) {
          EXPECT_EQ(refusal, "<no exception>") << what;
          EXPECT_FALSE(log.Contains("outside")) << what;
          continue;
        }
        const std::string text = who + c.named + " " + std::to_string(value) + " is outside 0 .. " +
                                 std::to_string(c.high) + ", the range the node keeps (in " +
                                 (c.high == 65535 ? "16" : "8") + " bits it would act as 0)";
        if (published) {
          EXPECT_EQ(refusal, "<no exception>") << what;
          EXPECT_TRUE(log.Contains(who + "published set ignored: " + text)) << what << ": " << log.Text();
        } else {
          EXPECT_EQ(refusal, text) << what;
        }
        EXPECT_EQ(sensor, Guid{}) << what;
        EXPECT_EQ(recording, HPDSource::DefaultRecordingIdentity()) << what;
        EXPECT_EQ(virtualSensor, Guid{}) << what;
      }
    }
  }
}

TEST(HubFeed, each_kind_creates_its_recorder_from_its_identities_and_tear_down_resets_the_recording_identity) {
  struct Call {
    SensorHub hub;
    Guid recording, sensor;
  };
  std::vector<Call> calls;
  Quillon::ScopedSenseTapFactory factory([&](SensorHub hub, const Guid& recording, const Guid& sensor) {
    calls.push_back({hub, recording, sensor});
    return Quillon::MakeReplayingSenseTap({}, "test");
  });
  const FlowContext context{"/", "flow"};
  for (const int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    calls.clear();
    const uint32_t id = kind == 1 ? kNode : Quillon::Serialization::Fnv1a32("sfhSource.hub");
    std::unique_ptr<HPDSource> node;
    if (kind == 1)
      node = std::make_unique<HubFeed>(id);
    else
      node = std::make_unique<SFHSource>(id);
    node->SetParameters(
        context,
        SetOf(id, {{"RecordingSensorType", UInts({9})}, {"SensorType", UInts({1})}, {"VirtualSensorType", UInts({2})}}),
        {});
    node->BuildUp();
    node->TearDown();
    node->BuildUp();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].hub, kind == 1 ? SensorHub::Integrated : SensorHub::Fusion);
    EXPECT_EQ(calls[0].recording.SensorType, 9);
    EXPECT_EQ(calls[0].sensor.SensorType, kind == 1 ? 1 : 2);  // the sensor or the virtual identity
    EXPECT_EQ(calls[1].recording, HPDSource::DefaultRecordingIdentity());
    EXPECT_EQ(calls[1].sensor, calls[0].sensor);
  }
}

TEST(HubFeed, replayed_records_give_the_presence_frame_without_state_changes_and_end_of_data_at_the_end) {
  Quillon::ScopedSenseTapFactory factory([](SensorHub, const Guid&, const Guid&) {
    return Quillon::MakeReplayingSenseTap(Bytes({300, 301}), "test");
  });
  HubFeed node(kNode);
  node.BuildUp();
  FeedBench::Slots slots;
  for (const uint32_t counter : {300u, 301u}) {
    ASSERT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
    const auto* frame = slots.Own();
    EXPECT_EQ(frame->sequence_number(), counter);
    EXPECT_EQ(frame->state_changes(), nullptr);
    const veltro_recording_data_t r = Record(counter);
    std::vector<uint16_t> shape;
    const auto values =
        FeedBench::ArrayOf<float>(frame, PresenceFrame::kSignalRadarTarn, PresenceFrame::kArrayBaseband, &shape);
    EXPECT_EQ(shape, (std::vector<uint16_t>{2, 36, 2}));
    ASSERT_EQ(values.size(), 144u);
    for (int i = 0; i < 144; ++i)
      EXPECT_EQ(values[i], static_cast<float>(static_cast<int16_t>(i * (i % 2 ? -3 : 5) + counter)));
    EXPECT_EQ(
        FeedBench::ArrayOf<uint32_t>(frame, PresenceFrame::kSignalRadarTarn, PresenceFrame::kArrayPresence, &shape),
        (std::vector<uint32_t>{r.distance_mm, 1, 3, 1, 4, 40000, 0, 9, 0, 77}));
    EXPECT_EQ(shape, (std::vector<uint16_t>{1, 10}));
  }
  // The replay has given its last record: the data end, on every later tick too.
  EXPECT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::EndOfData);
  EXPECT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::EndOfData);
}

TEST(HubFeed, an_empty_replay_ends_the_data_at_the_first_tick) {
  Quillon::ScopedSenseTapFactory factory(
      [](SensorHub, const Guid&, const Guid&) { return Quillon::MakeReplayingSenseTap({}, "test"); });
  HubFeed node(kNode);
  node.BuildUp();
  FeedBench::Slots slots;
  EXPECT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::EndOfData);
}

// A live hub's recorder: nothing pending for `empty` polls, then one record per poll.
class LiveSenseTap : public Quillon::SenseTap {
 public:
  explicit LiveSenseTap(int empty) : empty_(empty) {}
  bool Poll(const RecordCallback& callback) override {
    polls.push_back(std::chrono::steady_clock::now());
    if (static_cast<int>(polls.size()) <= empty_) return false;
    callback(Record(static_cast<uint32_t>(polls.size())));
    return true;
  }
  std::vector<std::chrono::steady_clock::time_point> polls;

 private:
  int empty_;
};

TEST(HubFeed, a_live_recorder_with_nothing_pending_pauses_each_tick_instead_of_spinning) {
  constexpr int kEmpty = 5;
  auto live = std::make_shared<LiveSenseTap>(kEmpty);
  Quillon::ScopedSenseTapFactory factory([&](SensorHub, const Guid&, const Guid&) { return live; });
  HubFeed node(kNode);
  node.idleWait = std::chrono::milliseconds(20);
  node.BuildUp();
  FeedBench::Slots slots;
  for (int tick = 0; tick < kEmpty; ++tick) {
    // Break, not EndOfData: a live hub never ends its data
    EXPECT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Break) << tick;
  }
  ASSERT_EQ(node.Process(slots.records, slots.inputs, 1), ProcessResult::Continue);
  EXPECT_EQ(slots.Own()->sequence_number(), uint32_t{kEmpty + 1});
  // One poll per tick, and each empty one was followed by the pause before the next poll.
  ASSERT_EQ(live->polls.size(), size_t{kEmpty + 1});
  for (int tick = 1; tick <= kEmpty; ++tick) {
    EXPECT_GE(live->polls[tick] - live->polls[tick - 1], node.idleWait) << tick;
  }
}

TEST(HubFeed, a_failed_creation_is_printed_and_the_next_process_fails_cleanly) {
  const struct {
    int kind;
    const char* label;
  } cases[] = {{1, "HubFeed"}, {2, "SFHSource"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<HPDSource> node;
    if (c.kind == 1)
      node = std::make_unique<HubFeed>(kNode);
    else
      node = std::make_unique<SFHSource>(kNode);
    ::unsetenv(Quillon::kSenseTapReplayVariable);
    StderrCapture err;
    node->BuildUp();
    EXPECT_EQ(err.Text(), "Error: no sensor hub available\n");
    FeedBench::Slots slots;
    try {
      node->Process(slots.records, slots.inputs, 1);
      ADD_FAILURE() << "no exception";
    } catch (const FlowProcessError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.label) + " node " + std::to_string(kNode) +
                    ": no sensor hub recorder (its creation failed at build-up: no sensor hub available)");
    }
  }
}

TEST(SenseTap, replays_a_file_named_by_the_environment_and_refuses_partial_records) {
  TestKit::ScratchFolder folder;
  const std::string good = folder.File("two.bin"), bad = folder.File("partial.bin");
  const auto records = Bytes({7, 8});
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(records.data()), records.size());
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(records.data()), 320);
  ::setenv(Quillon::kSenseTapReplayVariable, good.c_str(), 1);
  auto tap = Quillon::SenseTap::CreateForSFH(Guid{}, Guid{});
  std::vector<uint32_t> counters;
  while (tap->Poll([&](const veltro_recording_data_t& r) { counters.push_back(uint32_t{r.frame_counter}); })) {
  }
  EXPECT_EQ(counters, (std::vector<uint32_t>{7, 8}));

  ::setenv(Quillon::kSenseTapReplayVariable, bad.c_str(), 1);
  HubFeed node(kNode);
  StderrCapture err;
  node.BuildUp();
  ::unsetenv(Quillon::kSenseTapReplayVariable);
  EXPECT_EQ(err.Text(), "Error: CORVANE_SIM_SENSETAP=" + bad + ": 320 bytes are not whole records of 319 bytes\n");
  EXPECT_EQ(node.recorder, nullptr);
}

}  // namespace

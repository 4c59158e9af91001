// The "snappyTracker" node: per-map set-up and its refusals, the node time, the state modes, the
// output frame and the published freeze intervals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/Tracker/SnappyTrackerNode.hpp"
#include "TrackerNodeTestSupport.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/SemanticIds.hpp"

namespace {

using namespace TrackerNodeTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;
using Quillon::Corvane::TestKit::radar::ReadDouble;

constexpr uint32_t kPresence = TestKit::radar::kPresence;
constexpr uint32_t kTrackIds = TestKit::radar::kPresenceTrackIds, kTimeArray = TestKit::radar::kTrackerTime,
                   kValues = TestKit::radar::kPresenceValues;
constexpr uint32_t kPercent = TestKit::radar::kPresencePercent, kOutputIds = TestKit::radar::kPresenceOutputIds;

// Serves the node as its services, its events and its clock in one object. No shared memory is
// offered, and the clock and the sequence number always report 0, so every node time the tests
// check has to come from the frames' sequence numbers.
class RecordingServices : public FlowServices, public FlowEvents, public FlowClock {
 public:
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { return *this; }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  // Copies the span into a vector of its own, so a test can still parse each published set after
  // the call has returned.
  void Publish(FlowNode*, std::span<const uint8_t> set) override { published.emplace_back(set.begin(), set.end()); }
  uint64_t Now() override { return 0; }
  uint32_t SequenceNumber() override { return 0; }
  void AddSyncPoint(uint64_t) override {}
  std::vector<std::vector<uint8_t>> published;
};

// One published freeze set: its section id and values.
struct FreezeSet {
  uint32_t semantic = 0;
  uint32_t section = 0;
  std::vector<uint16_t> shape;
  std::vector<float> values;
};
// Parses one size-prefixed parameter set and reads RangeFreezeIntervals from its first section
// only. If the value, its shape or its float data is absent, the matching field stays empty, which
// is how the tests tell that no interval was published.
FreezeSet ReadFreezeSet(const std::vector<uint8_t>& bytes) {
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  FreezeSet out;
  out.semantic = set->semantic();
  const auto* section = set->array()->Get(0);
  out.section = section->name();
  const auto* value = ser::FindParameterValue(section, "RangeFreezeIntervals");
  if (value && value->shape()) out.shape.assign(value->shape()->begin(), value->shape()->end());
  if (value && value->data_float()) out.values.assign(value->data_float()->begin(), value->data_float()->end());
  return out;
}

// Map sections with complete noise-map controller and two-point threshold tables.
SectionList Maps(float fps = 10.0f, bool slowNoiseMap = true, bool sectionized = true) {
  // Starts from MapSections with false as the second argument and then adds the threshold tables
  // itself below, so every section the loop visits ends up with exactly one ThSNR_dB and one
  // RangeVec.
  SectionList maps = MapSections(fps, false);
  for (auto& [name, keys] : maps) {
    // ChipTarn gets none of the per-map keys. Any other section counts as the fast map when it is
    // named "fast" and as the slow map otherwise.
    if (name == "ChipTarn") continue;
    const uint32_t tag = name == "fast" ? kFast : kSlow;
    // With slowNoiseMap false, the slow map lacks all three controller keys. The node then refuses
    // its first slow frame with "not all nmap controller parameters set" while still accepting
    // fast frames.
    if (tag == kFast || slowNoiseMap) {
      keys.emplace_back("__semantic_nmapCtrl", U(tag));
      // Passing false here turns the freeze sets off: the no_freeze_set test publishes nothing
      // with it.
      keys.emplace_back("EnableSectionizedCtrl", B(sectionized));
      keys.emplace_back("NMapCtrlTimeout", I(25));
    }
    // Both tables have two points. A single point is refused in set_up_refusals, which asks for
    // the same count of at least 2 in each.
    keys.emplace_back("ThSNR_dB", F(std::vector<float>{6.0f, 6.0f}));
    keys.emplace_back("RangeVec", F(std::vector<float>{0.0f, 20.0f}));
  }
  return maps;
}

// M/N of 1/1 both ways for every detector, presence while either detector is present.
SectionList Logic(int32_t mode, bool enable = true) {
  // Each 2 x 2 M/N table is {0, 1, 1, 0}, so one hit confirms and one miss drops. The two combine
  // tables make presence hold while either detector is present. StateMode selects the mode that
  // the mode_0 to mode_3 tests exercise.
  return {{"DetectorAppLogic",
           {{"Enable", B(enable)},
            {"StateMode", I(mode)},
            {"Marr0", Im(2, 2, {0, 1, 1, 0})},
            {"Narr0", Im(2, 2, {0, 1, 1, 0})},
            {"Marr1", Im(2, 2, {0, 1, 1, 0})},
            {"Narr1", Im(2, 2, {0, 1, 1, 0})},
            {"combineStateTransMat_NP", Im(2, 2, {0, 1, 1, 1})},
            {"combineStateTransMat_P", Im(2, 2, {0, 1, 1, 1})}}},
          {"CrudeDetectorAppLogic",
           {{"CrudeAssociationThresholds", F(std::vector<float>{0.5f, 1.0f})},
            {"Marr_Crude", Im(2, 2, {0, 1, 3, 0})},
            {"Narr_Crude", Im(2, 2, {0, 1, 5, 0})}}}};
}

struct SnappyRig {
  // Builds node 9 from the factory registered under the FNV-1a hash of "snappyTracker". owner must
  // be declared before node, because members are initialised in declaration order and node binds
  // to *owner.
  std::shared_ptr<FlowNode> owner = NodeRegistry::Instance().Find(ser::Fnv1a32("snappyTracker"))(9);
  SnappyTrackerNode& node = dynamic_cast<SnappyTrackerNode&>(*owner);
  // Slot 1 is the parent that Frame writes to and slot 3 takes the node's output.
  // all_parents_without_a_frame_give_break also marks slot 2 as a parent.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  RecordingServices services;
  // The range information rides on the first frame only. The tracker tests show that cluster rows
  // arriving before any frame has carried it are refused.
  bool rangeSent = false;

  explicit SnappyRig(const SectionList& sections, bool buildUp = true) {
    // The services are attached before SetParameters and BuildUp, so anything the node publishes
    // from then on lands in services.published.
    node.services = &services;
    Configure(sections);
    if (buildUp) node.BuildUp();
  }
  // Can be called again after set-up, which lets the tests check how the node handles later
  // parameter sets and which ones it refuses.
  void Configure(const SectionList& sections) { node.SetParameters(FlowContext{}, Set(sections), NodeSections()); }
  ProcessResult Frame(uint32_t sequence, uint32_t array, const std::vector<float>& rows) {
    WriteClusters(records[1], sequence, array, rows, !rangeSent);
    rangeSent = true;
    // Parent list {1} and output slot 3. Each call is one tick of the flow.
    return node.Process(records, std::vector<uint32_t>{1}, 3);
  }
  ProcessResult Fast(uint32_t sequence, const std::vector<float>& rows = {}) { return Frame(sequence, kPd1, rows); }
  ProcessResult Slow(uint32_t sequence, const std::vector<float>& rows = {}) { return Frame(sequence, kPd0, rows); }
  TestKit::radar::ArrayView Out(uint32_t array) { return TestKit::radar::ReadArray(records[3], kPresence, array); }
  double OutTime() { return ReadDouble(records[3], kPresence, kTimeArray); }
};

// A person at 3 m, receding at about 0.5 m/s, 20 dB over the noise.
std::vector<float> Person(float id = 1.0f) { return Row(id, 3.0f, -24.3f, 100.0f, 1.0f); }

TEST(SnappyTrackerNode, disabled_logic_still_writes_frames_and_runs_the_set_up_checks) {
  SnappyRig rig(Maps() + Logic(0, false));
  EXPECT_EQ(rig.Fast(5, Person()), ProcessResult::Continue);
  // Two rows of five decision values each. With the logic disabled, all ten stay 0 even though a
  // person is in the frame.
  EXPECT_EQ(rig.Out(kValues).shape, (std::vector<uint16_t>{2, 5}));
  EXPECT_EQ(rig.Out(kValues).floats, std::vector<float>(10, 0.0f));
  EXPECT_EQ(rig.Out(kOutputIds).uints, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(rig.Out(kTrackIds).uints, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(rig.Out(kPercent).floats, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(rig.Out(kPercent).shape, (std::vector<uint16_t>{2}));
  // Arrays sorted by id.
  EXPECT_EQ(TestKit::radar::ArraySemantics(rig.records[3]),
            (std::vector<uint32_t>{kTrackIds, kTimeArray, kValues, kPercent, kOutputIds}));

  // Set-up happens per kind at that kind's first frame. The fast frame is accepted and the
  // incomplete slow map is refused only when the first slow frame arrives.
  SnappyRig missing(Maps(10.0f, false) + Logic(0, false));
  EXPECT_EQ(missing.Fast(1), ProcessResult::Continue);
  EXPECT_EQ(ErrorText([&] { missing.Slow(2); }), "not all nmap controller parameters set");
}

TEST(SnappyTrackerNode, set_up_refusals_name_what_is_incomplete) {
  struct Case {
    SectionList sections;
    std::string text;
  };
  // Only the noise-map controller id is added, so neither the controller keys nor the threshold
  // tables are present and thresholding is the first check to fail.
  SectionList noThresholds = MapSections(10.0f, false);
  for (auto& [name, keys] : noThresholds)
    if (name != "ChipTarn") keys.emplace_back("__semantic_nmapCtrl", U(name == "fast" ? kFast : kSlow));
  SectionList noClustering = Maps();
  // Removes VarRange_Min from every section, the ChipTarn one included.
  for (auto& [name, keys] : noClustering) std::erase_if(keys, [](const auto& k) { return k.first == "VarRange_Min"; });
  SectionList onePoint = Maps();
  for (auto& [name, keys] : onePoint)
    for (auto& [key, value] : keys)
      if (key == "ThSNR_dB" || key == "RangeVec") value = F(std::vector<float>{6.0f});
  // Each case is refused at its first fast frame, not when SetParameters is called. The last case
  // gives the fast map a frame rate of 0.
  for (const Case& c : {Case{noThresholds + Logic(2), "not all thresholding parameters set"},
                        Case{noClustering + Logic(2), "not all clustering parameters set"},
                        Case{onePoint + Logic(2),
                             "snappyTracker node 9 rd_fast: ThSNR_dB holds 1 values and RangeVec 1, "
                             "expected the same count of at least 2 (a threshold per range)"},
                        Case{Maps(0.0f) + Logic(2),
                             "snappyTracker node 9: frame rate FPS = 0.000000 of the RD_FAST range-Doppler section "
                             "refused, expected a positive finite number"}}) {
    // A fresh rig for each case, because a refused set-up leaves the node unusable for the next
    // case.
    SnappyRig rig(c.sections);
    EXPECT_EQ(ErrorText([&] { rig.Fast(1); }), c.text);
  }
}

TEST(SnappyTrackerNode, time_counts_sequence_differences_over_the_frame_rate) {
  SnappyRig rig(Maps(10.0f) + Logic(2));
  std::vector<double> times;
  // Sequences 100, 101 and 103 at 10 frames per second give 10.0, 10.1 and 10.3 s. The skipped
  // sequence 102 still counts as a frame period.
  for (const uint32_t s : {100u, 101u, 103u}) {
    ASSERT_EQ(rig.Fast(s), ProcessResult::Continue);
    times.push_back(rig.OutTime());
  }
  EXPECT_DOUBLE_EQ(times[0], 10.0);
  EXPECT_DOUBLE_EQ(times[1], 10.1);
  EXPECT_DOUBLE_EQ(times[2], 10.3);
  // The output frame carries the sequence number of the input frame that produced it.
  EXPECT_EQ(rig.records[3].GetSignalFrame()->sequence_number(), 103u);

  SnappyRig wrap(Maps(10.0f) + Logic(2));
  // Going from 0xFFFFFFFE to 1 is three steps modulo 2^32 (…FE, …FF, 0, 1). That is 0.3 s at 10
  // frames per second, even though the raw counter drops.
  wrap.Fast(0xFFFFFFFEu);
  const double before = wrap.OutTime();
  wrap.Fast(1u);
  EXPECT_NEAR(wrap.OutTime() - before, 0.3, 1e-6);
}

TEST(SnappyTrackerNode, mode_0_stores_slow_clusters_until_the_next_fast_frame) {
  SnappyRig rig(Maps() + Logic(0));
  const SnappyAppLogic& logic = rig.node.AppLogic();
  // In mode 0 a slow frame only stores its clusters and gives Break. No slow record is valid yet.
  EXPECT_EQ(rig.Slow(1, Person(1)), ProcessResult::Break);
  EXPECT_FALSE(logic.records[0].valid);
  EXPECT_EQ(rig.Fast(2, Person(2)), ProcessResult::Continue);
  // The slow detector ran first on the stored set, then the fast detector and the crude tracker.
  EXPECT_TRUE(logic.records[0].valid);
  EXPECT_EQ(logic.records[0].clusterId, 1u);
  EXPECT_TRUE(logic.records[1].valid);
  EXPECT_EQ(logic.records[1].clusterId, 2u);
  EXPECT_EQ(logic.crudeTracks->size(), 1u);
  EXPECT_EQ(logic.slowHistory->CountLast(12, 1), 1u);
  // Index 3 is column 3 of row 0 in the 2 x 5 value matrix.
  EXPECT_EQ(rig.Out(kValues).floats[3], 1.0f);  // main decision present
  EXPECT_EQ(rig.Fast(3, Person(3)), ProcessResult::Continue);
  EXPECT_EQ(logic.slowHistory->CountLast(12, 1), 1u);  // the slow detector did not run again
  // Both fast frames, sequences 2 and 3, ran the fast detector.
  EXPECT_EQ(logic.fastHistory->CountLast(2, 1), 2u);
  // Confirmed in its second frame: the crude decision is present with its id.
  EXPECT_EQ(rig.Out(kValues).floats[8], 1.0f);
  EXPECT_EQ(rig.Out(kValues).floats[9], 7.0f);
  // Row 1 of the track ids carries the crude track that the logic chose.
  EXPECT_EQ(rig.Out(kTrackIds).uints[1], logic.ChosenCrudeTrackId());
  EXPECT_NE(logic.chosenCrudeTrack, nullptr);
}

TEST(SnappyTrackerNode, mode_2_drops_slow_frames_after_their_set_up) {
  SnappyRig rig(Maps() + Logic(2));
  // In mode 2 a slow frame still runs the slow kind's set-up and its checks, but its clusters go
  // to no detector.
  EXPECT_EQ(rig.Slow(1, Person()), ProcessResult::Break);
  EXPECT_TRUE(rig.node.KindInitialised(RD_SLOW));
  // No slow threshold table is built in this mode.
  EXPECT_EQ(rig.node.AppLogic().slowThresholds, nullptr);
  EXPECT_EQ(rig.Fast(2), ProcessResult::Continue);
  EXPECT_FALSE(rig.node.AppLogic().records[0].valid);

  // The slow map's set-up checks still apply in mode 2, even though its rows are then dropped.
  SnappyRig incomplete(Maps(10.0f, false) + Logic(2));
  EXPECT_EQ(ErrorText([&] { incomplete.Slow(1); }), "not all nmap controller parameters set");
}

TEST(SnappyTrackerNode, mode_1_detects_from_the_slow_clusters_at_once) {
  SnappyRig rig(Maps() + Logic(1));
  // In mode 1 a slow frame is detected at once and writes an output frame, so the result is
  // Continue rather than Break.
  EXPECT_EQ(rig.Slow(40, Person(4)), ProcessResult::Continue);
  const SnappyAppLogic& logic = rig.node.AppLogic();
  EXPECT_TRUE(logic.records[0].valid);
  EXPECT_EQ(logic.records[0].clusterId, 4u);
  EXPECT_EQ(rig.Out(kValues).floats[3], 1.0f);
  // The frame rate came from the slow map, the first set up: the time is finite.
  EXPECT_DOUBLE_EQ(rig.OutTime(), 4.0);
  // Fast frames write frames whose decisions do not change.
  EXPECT_EQ(rig.Fast(41, Person(5)), ProcessResult::Continue);
  // Row 0 still shows what the slow frame of sequence 40 wrote.
  EXPECT_EQ(rig.Out(kValues).floats[0], 40.0f);
  // The held set stays with the adapter: a second slow frame sees its own clusters only.
  EXPECT_EQ(rig.Slow(48), ProcessResult::Continue);
  EXPECT_EQ(logic.records[0].state, 0);
}

TEST(SnappyTrackerNode, freeze_intervals_follow_the_hold_counters_in_mode_0) {
  SnappyRig rig(Maps() + Logic(0));
  rig.Fast(1);
  // Each fast frame publishes two sets, the fast map's at index 0 and the slow map's at index 1.
  ASSERT_EQ(rig.services.published.size(), 2u);
  const FreezeSet fast = ReadFreezeSet(rig.services.published[0]);
  const FreezeSet slow = ReadFreezeSet(rig.services.published[1]);
  EXPECT_EQ(fast.semantic, 0x20F63721u);
  EXPECT_EQ(fast.section, 0x1178152Cu);  // "NoiseMapCtrl.fast"
  EXPECT_EQ(slow.section, 0x51C8953Fu);  // "NoiseMapCtrl.slow"
  // One row of zero intervals: nothing has been detected yet.
  EXPECT_EQ(fast.shape, (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(fast.values.empty());
  rig.services.published.clear();
  rig.Fast(2, Person());
  ASSERT_EQ(rig.services.published.size(), 2u);
  // After the person is detected, the fast set holds one interval of two values.
  EXPECT_EQ(ReadFreezeSet(rig.services.published[0]).values, (std::vector<float>{0.0f, 100.0f}));
  EXPECT_EQ(ReadFreezeSet(rig.services.published[0]).shape, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(ReadFreezeSet(rig.services.published[1]).values.empty());
  // Frozen from the first detection on, whatever follows.
  rig.services.published.clear();
  for (uint32_t s = 3; s < 8; ++s) rig.Fast(s);
  // Five frames, sequences 3 to 7, publish two sets each, 10 in all. Index 8 is the fast set of
  // the last frame, sequence 7.
  ASSERT_EQ(rig.services.published.size(), 10u);
  EXPECT_EQ(ReadFreezeSet(rig.services.published[8]).values, (std::vector<float>{0.0f, 100.0f}));
}

TEST(SnappyTrackerNode, no_freeze_set_without_sectionized_control_or_outside_mode_0) {
  // Sectionized control off: a detection publishes nothing.
  SnappyRig off(Maps(10.0f, true, false) + Logic(0));
  off.Fast(1, Person());
  EXPECT_TRUE(off.services.published.empty());
  // In mode 3 nothing is published even though the sections enable sectionized control.
  SnappyRig mode3(Maps() + Logic(3));
  mode3.Fast(1, Person());
  EXPECT_TRUE(mode3.services.published.empty());
}

TEST(SnappyTrackerNode, all_parents_without_a_frame_give_break) {
  SnappyRig rig(Maps() + Logic(2));
  // A lastResult of Break marks a parent as having no new frame. The node skips such parents, and
  // an empty parent list gives Break as well.
  rig.records[1].lastResult = static_cast<uint32_t>(ProcessResult::Break);
  rig.records[2].lastResult = static_cast<uint32_t>(ProcessResult::Break);
  EXPECT_EQ(rig.node.Process(rig.records, std::vector<uint32_t>{1, 2}, 3), ProcessResult::Break);
  EXPECT_EQ(rig.node.Process(rig.records, std::vector<uint32_t>{}, 3), ProcessResult::Break);
}

// Two roots, one ending early, feed the node under AnyParent: the ended slow-map root's last frame
// (read, it would hold back every update) is not read again.
TEST(SnappyTrackerNode, an_ended_parents_last_frame_is_not_read_again) {
  const std::vector<uint32_t> updates = UpdatesFromTwoRoots<SnappyTrackerNode>(Maps() + Logic(2), Person(), 2, 6);
  EXPECT_EQ(updates, (std::vector<uint32_t>{203, 204, 205, 206}));
}

TEST(SnappyTrackerNode, build_up_works_before_any_parameters) {
  // A node made straight from the registry, with no parameter set at all.
  auto owner = NodeRegistry::Instance().Find(ser::Fnv1a32("snappyTracker"))(3);
  EXPECT_NO_THROW(owner->BuildUp());
}

TEST(SnappyTrackerNode, parameter_lists_are_bounded) {
  LogCapture log;
  // Three values where two are read, and a 3 x 3 table where only the 2 x 2 corner is read. Each
  // surplus is logged rather than refused.
  SnappyRig rig(Maps() + SectionList{{"DetectorAppLogic",
                                      {{"SNRThrBias_dB", F(std::vector<float>{1.0f, 2.0f, 3.0f})},
                                       {"RadSpeedLim", F(std::vector<float>{0.1f, 0.2f, 0.3f})},
                                       {"Marr1", Im(3, 3, {1, 2, 9, 3, 4, 9, 9, 9, 9})}}},
                                     {"CrudeDetectorAppLogic",
                                      {{"CrudeAssociationThresholds", F(std::vector<float>{0.4f, 0.6f, 0.8f})}}},
                                     {"CustomUserFilter", {{"CustomUserFilter", F(std::vector<float>{1.0f, 9.0f})}}}});
  const SnappyAppLogic& logic = rig.node.AppLogic();
  EXPECT_EQ(logic.snrThresholdBiasDb, (std::array<float, 2>{1.0f, 2.0f}));
  EXPECT_EQ(logic.radialSpeedLimit, (std::array<float, 2>{0.1f, 0.2f}));
  EXPECT_EQ(logic.crudeAssociationThresholds, (std::vector<float>{0.4f, 0.6f}));
  // Marr1 is read row-major, so its top-left corner 1, 2 / 3, 4 is kept and the 9s outside it are
  // only logged.
  EXPECT_EQ(logic.mFast[0][0], 1u);
  EXPECT_EQ(logic.mFast[0][1], 2u);
  EXPECT_EQ(logic.mFast[1][0], 3u);
  EXPECT_EQ(logic.mFast[1][1], 4u);
  EXPECT_EQ(rig.node.RangeWindow(), (std::vector<float>{1.0f, 9.0f}));
  EXPECT_TRUE(log.Contains("SNRThrBias_dB holds 3 values, only the first 2 are used"));
  EXPECT_TRUE(log.Contains("CrudeAssociationThresholds holds 3 values"));
  EXPECT_TRUE(log.Contains("outside the 2 x 2 table"));

  EXPECT_EQ(ErrorText([&] {
              rig.Configure({{"CustomUserFilter", {{"CustomUserFilter", F(5.0f)}}}});
            }),
            "snappyTracker node 9: CustomUserFilter holds 1 value (5.000000), expected {minimum range, maximum range} "
            "in metres");
  EXPECT_EQ(rig.node.RangeWindow(), (std::vector<float>{1.0f, 9.0f}));
  EXPECT_EQ(ErrorText([&] {
              rig.Configure({{"DetectorAppLogic", {{"Marr0", I(std::vector<int32_t>{1, 2})}}}});
            }),
            "Parameter is expected to be a 2D array");
  // A published set comes without sections: its refusal is a Warning, the run goes on.
  log.Clear();
  // An empty section span stands for a published set: the same bad filter only logs a warning and
  // the window stays as it was.
  EXPECT_NO_THROW(rig.node.SetParameters(FlowContext{}, Set({{"CustomUserFilter", {{"CustomUserFilter", F(5.0f)}}}}),
                                         std::span<const SectionRef>{}));
  EXPECT_TRUE(
      log.Contains("CustomUserFilter holds 1 value (5.000000), expected {minimum range, maximum range} in "
                   "metres; the published set is ignored"));
  EXPECT_EQ(rig.node.RangeWindow(), (std::vector<float>{1.0f, 9.0f}));
}

TEST(SnappyTrackerNode, crude_set_up_refusals) {
  // A zero FPSDecim on the fast map makes the unambiguous speed inf. This only matters once
  // unwrapping asks for the speed.
  SectionList noDecim = Maps();
  for (auto& [name, keys] : noDecim)
    for (auto& [key, value] : keys)
      if (name == "fast" && key == "FPSDecim") value = I(0);
  SectionList unwrap = Logic(3);
  // Index 1 of Logic's list is CrudeDetectorAppLogic.
  unwrap[1].second.emplace_back("UnwrapRadSpeedInCrudeAssociation", B(true));
  SnappyRig rig(noDecim + unwrap);
  // rfind(..., 0) == 0 checks only that the text starts with this prefix.
  EXPECT_EQ(ErrorText([&] { rig.Fast(1); })
                .rfind("snappyTracker node 9: UnwrapRadSpeedInCrudeAssociation needs a "
                       "finite unambiguous speed, got inf",
                       0),
            0u);

  SectionList negative = Logic(3);
  // A crude track capacity of -1 surfaces as the container's own capacity error text.
  negative[1].second.emplace_back("MaxNumCrudeTracks", I(-1));
  SnappyRig tracks(Maps() + negative);
  EXPECT_EQ(ErrorText([&] { tracks.Fast(1); }), "get_next_capacity, allocator's max size reached");
}

TEST(SnappyTrackerNode, unambiguous_speed_from_the_fast_map) {
  SnappyRig rig(Maps(20.0f) + Logic(3));
  rig.Fast(1);
  // FPS 20, FPSDecim 1, EU carrier 7.29 GHz.
  EXPECT_FLOAT_EQ(rig.node.AppLogic().maxUnambiguousSpeed, 20.0f * 3e8f / (7.29e9f * 4.0f));
}

TEST(SnappyTrackerNode, rows_beyond_the_cluster_pool_are_dropped_with_a_warning) {
  SectionList small = Maps();
  // MaxNumClusters 2 gives a pool of 2 + 2 × 2 = 6 records. Of the 12 rows, 6 are kept and 6 are
  // dropped.
  for (auto& [name, keys] : small)
    for (auto& [key, value] : keys)
      if (key == "MaxNumClusters") value = I(2);
  SnappyRig rig(small + Logic(2));
  LogCapture log;
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(Row(static_cast<float>(i), 3.0f, -24.3f));
  EXPECT_EQ(rig.Fast(1, Rows(rows)), ProcessResult::Continue);
  EXPECT_TRUE(log.Contains("cluster pool empty: 6 cluster rows"));
  // The detection is still made from the rows that were kept.
  EXPECT_EQ(rig.Out(kValues).floats[3], 1.0f);
}

}  // namespace

// Steady state: the same scene frame after frame, both maps. Counted around Process only.
TEST(TrackerNodes, AllocateNothingPerFrameInSteadyState) {
  {
    SCOPED_TRACE("snappyTracker");
    SnappyRig rig(Maps(10.0f) + Logic(2));
    uint64_t allocations = 0;
    for (uint32_t k = 1; k <= 120; ++k) {
      // Every fourth frame is a slow frame, so the held slow set is replaced again and again as
      // well.
      const bool fast = k % 4 != 0;
      WriteClusters(rig.records[1], k, fast ? kPd1 : kPd0, Person(static_cast<float>(k)), !rig.rangeSent);
      rig.rangeSent = true;
      const std::vector<uint32_t> parents{1};
      // Only allocations inside Process are counted. Building the frame beforehand is left out.
      const uint64_t before = TestKit::allocationCount.load();
      rig.node.Process(rig.records, parents, 3);
      // The first 60 frames are warm-up and are not counted.
      if (k > 60) allocations += TestKit::allocationCount.load() - before;
    }
    EXPECT_EQ(allocations, 0u);
  }
  {
    SCOPED_TRACE("tracker");
    Rig rig(MapSections(20.0f));
    rig.node.BuildUp();
    uint64_t allocations = 0;
    for (uint32_t k = 1; k <= 200; ++k) {
      const bool fast = k % 4 != 0;
      // Two rows per frame. The vector is built before the counter is read, so it does not count.
      const std::vector<float> rows = Rows({Row(1.0f, 3.0f, -24.3f), Row(2.0f, 6.0f, 12.0f, 80.0f)});
      // Only the first frame carries the range information.
      WriteClusters(rig.records[1], k, fast ? kPd1 : kPd0, rows, k == 1);
      const std::vector<uint32_t> parents{1};
      const uint64_t before = TestKit::allocationCount.load();
      rig.node.Process(rig.records, parents, 3);
      // Here warm-up is the first 100 of 200 frames.
      if (k > 100) allocations += TestKit::allocationCount.load() - before;
    }
    EXPECT_EQ(allocations, 0u);
  }
}

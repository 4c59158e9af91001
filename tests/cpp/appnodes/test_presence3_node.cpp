// "presence3": registration, the keys and their texts, the noise-map controllers, the output frame,
// the freeze intervals and priorities it publishes, and the frames and settings it refuses.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "cpp/appnodes/Presence3TestSupport.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

using namespace Presence3Test;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// MaxTracksVec sums to 8 + 8 + 8 = 24, the TotalTracks checked later, and {4, 4} is the list limit
// expected to survive a refused update.
Keys Capacity() { return {{"Tracker.MaxTracksVec", I({8, 8, 8})}, {"TrackListOutput.MaxNumTracksInList", I({4, 4})}}; }

}  // namespace

// Pins the hash value itself, so a changed hash function or name fails here before the registry
// lookup in MakePresence3.
TEST(Presence3Node, RegistersUnderTheHashOfItsName) {
  EXPECT_EQ(ser::Fnv1a32("presence3"), 0x67A67D15u);
  auto node = MakePresence3(42);
  ASSERT_TRUE(node);
  EXPECT_NE(dynamic_cast<Presence3*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 42u);
}

// The 178 keys are ten leading tracker and list keys, ten GenAppFilter blocks of fifteen (indices
// 10 to 159), and eighteen more ending with the CustomUserFilter zones at 174 to 177.
TEST(Presence3Node, KeysAreReadInTableOrderWithTheirTexts) {
  Presence3 node(1);
  const auto keys = node.ParameterKeys();
  ASSERT_EQ(keys.size(), 10u + 10u * 15u + 15u + 3u);
  EXPECT_EQ(keys[0].key, "Tracker.MaxTracksVec");
  EXPECT_STREQ(keys[0].description, "");
  EXPECT_EQ(keys[9].key, "TrackListOutput.SortWeightSilent");
  EXPECT_EQ(keys[10].key, "GenAppFilter1.FilterEnabled");
  EXPECT_EQ(keys[24].key, "GenAppFilter1.MN_test");
  EXPECT_EQ(keys[25].key, "GenAppFilter2.FilterEnabled");
  EXPECT_EQ(keys[159].key, "GenAppFilter10.MN_test");
  EXPECT_EQ(keys[160].key, "ArtifactRejectionFilter.Enable");
  EXPECT_EQ(keys[174].key, "CustomUserFilter.ActiveZone");
  EXPECT_EQ(keys[175].key, "CustomUserFilter.DeadZone0");
  EXPECT_EQ(keys[177].key, "CustomUserFilter.DeadZone2");
  // Collecting the names in a set catches any key listed twice.
  std::set<std::string> unique;
  for (const auto& k : keys) unique.insert(k.key);
  EXPECT_EQ(unique.size(), keys.size());

  // Looks a key up by name; a missing key yields "<absent>", which fails the comparison instead of
  // throwing.
  auto text = [&keys](const std::string& key) {
    for (const auto& k : keys)
      if (k.key == key) return std::string(k.description);
    return std::string("<absent>");
  };
  // Texts are compared exactly as the table holds them, spacing and punctuation included.
  EXPECT_EQ(text("ArtifactRejectionFilter.OpenTimeout"),
            "Number of updates before new ARF filters don''t accept new tracks.");
  EXPECT_EQ(text("GenAppFilter7.TrackStatus"), "Req. TrackStatus: 0-UnAssoc|Tent|Estab,1-Tent|Estab,2-Estab");
  EXPECT_EQ(text("GenAppFilter3.FilterType"),
            "0-stop (pass all,only tag tracks meeting req.), 1-pass ((pass/tag only tracks meeting req.)");
  EXPECT_EQ(text("GenAppFilter10.FilterEnabled"), "true=enable use of filter ");
  EXPECT_EQ(text("CustomUserFilter.DeadZone1"), "User specific dead zone. All tracks within zone are set to silent.");
  EXPECT_EQ(text("AppLogic.TrackModePresenceTimeout_NumUpdates"),
            "Number of updates per track mode for presence timeout, 0 - SS, 1 - SF, 2 - WF");
  EXPECT_EQ(text("AppLogic.EnableDebug"), "");
}

// Each key is set on its own fresh node, so earlier keys cannot leak into later checks.
TEST(Presence3Node, EveryKeyReachesItsField) {
  // Each key in turn gets values that differ from its default; exactly its own field changes.
  Presence3 probe(1);
  const auto keys = probe.ParameterKeys();
  for (size_t k = 0; k < keys.size(); ++k) {
    Presence3 node(2);
    const auto bound = node.ParameterKeys();
    // The visit picks the value type from the key's target pointer. Bools get true, ints 10007 + i
    // and floats 0.25 + i, one per declared value, so each differs from a default and from its
    // neighbours.
    V value;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, bool>) {
            value = B(true);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            std::vector<int32_t> v;
            for (uint32_t i = 0; i < bound[k].values; ++i) v.push_back(int32_t(7 + i + 10000));
            value = I(v);
          } else {
            std::vector<float> v;
            for (uint32_t i = 0; i < bound[k].values; ++i) v.push_back(0.25f + float(i));
            value = F(v);
          }
        },
        bound[k].target);
    node.SetParameters(FlowContext{}, Set({{bound[k].key, value}}), {});
    // Reads back through the same target pointer the key table exposes, so a key bound to the
    // wrong field or count fails on its own name.
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          for (uint32_t i = 0; i < bound[k].values; ++i) {
            if constexpr (std::is_same_v<T, bool>)
              EXPECT_TRUE(target[i]) << bound[k].key;
            else if constexpr (std::is_same_v<T, int32_t>)
              EXPECT_EQ(target[i], int32_t(7 + i + 10000)) << bound[k].key;
            else
              EXPECT_EQ(target[i], 0.25f + float(i)) << bound[k].key;
          }
        },
        bound[k].target);
  }
  // Where they land in the logic, for a few.
  Presence3 node(3);
  // Filter names count from 1 and the array from 0: GenAppFilter4 lands in genAppFilters[3].
  node.SetParameters(FlowContext{},
                     Set({{"GenAppFilter4.MN_test", I({3, 5})},
                          {"ArtifactRejectionFilter.FadingTimeout", I({6})},
                          {"CustomUserFilter.DeadZone2", F({1.5f, 2.5f})},
                          {"Tracker.MaxTracksVec", I({1, 2, 3})},
                          {"Tracker.TrackSortWeightTent", F(std::vector<float>(20, 1.0f))}}),
                     {});
  EXPECT_EQ(node.Logic().genAppFilters[3].MN_test, (std::array<int32_t, 2>{3, 5}));
  EXPECT_EQ(node.Logic().arf.config.FadingTimeout, 6);
  EXPECT_EQ(node.Logic().customUserFilter.DeadZone2, (std::array<float, 2>{1.5f, 2.5f}));
  EXPECT_EQ(node.MaxTracksVec(), (std::array<int32_t, 3>{1, 2, 3}));
  // ActiveZone is not in this set, so it keeps its default {0, 100}.
  EXPECT_EQ(node.Logic().customUserFilter.ActiveZone, (std::array<float, 2>{0.0f, 100.0f}));  // default kept
}

// Controllers(0.5f, 7) gives the fast map a 0.5 freeze width and 7 intervals, while the slow map's
// controller reports 1.0.
TEST(Presence3Node, OneControllerPerMapChosenByItsSemantic) {
  Rig rig(Set(Capacity(), Controllers(0.5f, 7)));
  const auto& controllers = rig.node.Controllers();
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers.at(RD_FAST)->RangeSectorFreeze, 0.5f);
  EXPECT_EQ(controllers.at(RD_SLOW)->RangeSectorFreeze, 1.0f);
  EXPECT_EQ(controllers.at(RD_FAST)->MaxRangeIntervals, 7);
  // Set-up is deferred to the first processed frame; only then do the totals and freeze buffers
  // exist.
  EXPECT_FALSE(rig.node.IsInitialised());
  rig.Tracks(1, {});
  EXPECT_TRUE(rig.node.IsInitialised());
  EXPECT_EQ(rig.node.TotalTracks(), 24u);
  ASSERT_EQ(rig.node.FreezeBuffers().size(), 2u);
  EXPECT_EQ(rig.node.FreezeBuffers()[0].width, 0.5f);
  EXPECT_EQ(rig.node.FreezeBuffers()[1].width, 1.0f);
  // 7 intervals × 2 bounds = 14 floats reserved up front, so later frames fill the buffer without
  // growing it.
  EXPECT_GE(rig.node.FreezeBuffers()[0].values.capacity(), 14u);
}

// An empty track list still produces an output frame plus the fast and slow freeze sets, each with
// shape {1, 0}; no track-sort set is published.
TEST(Presence3Node, NoTracksStillGivesAFrameAndTwoEmptyFreezeSets) {
  Rig rig(Set(Capacity(), Controllers(0.5f)));
  EXPECT_EQ(rig.Tracks(4, {}), ProcessResult::Continue);
  const auto sets = rig.Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].semantic, kFreezeSemantic);
  EXPECT_EQ(sets[0].section, kFastCtrl);
  EXPECT_EQ(sets[1].semantic, kFreezeSemantic);
  EXPECT_EQ(sets[1].section, kSlowCtrl);
  for (const auto& s : sets) {
    EXPECT_EQ(s.shape, (std::vector<uint16_t>{1, 0}));
    EXPECT_TRUE(s.values.empty());
  }
  // The first value echoes the sequence (4), and the rest are zero.
  EXPECT_EQ(rig.Values(), (std::vector<float>{4, 0, 0, 0, 0}));
}

// An established track (status 2) in SS or SF freezes 2.0 ± 0.25 = {1.75, 2.25}; a WF or tentative
// track yields nothing. Both sets are expected to carry the same pair.
TEST(Presence3Node, AnEstablishedStillTrackFreezesItsRangeInBothSets) {
  struct Case {
    Mode mode;
    float status;
    bool frozen;
  };
  for (const Case c : {Case{SS, 2, true}, Case{SF, 2, true}, Case{WF, 2, false}, Case{SS, 1, false}}) {
    Rig rig(Set(Capacity(), Controllers(0.5f)));
    rig.Tracks(1, {{.id = 5, .range = 2.0f, .status = c.status, .mode = c.mode}});
    const auto sets = rig.Sets();
    ASSERT_GE(sets.size(), 2u);
    const std::vector<float> expected = c.frozen ? std::vector<float>{1.75f, 2.25f} : std::vector<float>{};
    EXPECT_EQ(sets[0].values, expected) << c.mode;
    EXPECT_EQ(sets[1].values, expected) << c.mode;
    EXPECT_EQ(sets[0].shape, (std::vector<uint16_t>{1, uint16_t(expected.size())}));
  }
}

// With no controller section, the width is zero, and each qualifying track's interval collapses to
// {r, r}.
TEST(Presence3Node, WithoutAControllerSectionTheIntervalIsThePoint) {
  Rig rig(Set(Capacity()));
  rig.Tracks(1, {{.id = 5, .range = 2.0f}, {.id = 6, .range = 3.5f, .mode = SF}});
  const auto sets = rig.Sets();
  EXPECT_EQ(sets[0].values, (std::vector<float>{2.0f, 2.0f, 3.5f, 3.5f}));
  EXPECT_EQ(sets[1].values, sets[0].values);
}

// The first frame initialises the logic, so the windows are placed after it; the next frame would
// otherwise run set-up over them.
TEST(Presence3Node, FadingArtifactWindowsFollowTheTracksIntervals) {
  Rig rig(Set(Capacity(), Controllers(0.5f)));
  rig.Tracks(1, {});
  // The filter is off, so the windows stay as placed here.
  ArfWindow fading;
  fading.owner = 9;
  fading.lo = 3.0f;
  fading.hi = 3.6f;
  fading.state = ArfState::Fading;
  ArfWindow occupied = fading;
  occupied.lo = 7.0f;
  occupied.hi = 8.0f;
  occupied.state = ArfState::Occupied;
  rig.node.Logic().arf.windows = {occupied, fading};
  rig.Tracks(2, {{.id = 5, .range = 2.0f}});
  const auto sets = rig.Sets();
  // The track interval comes first, then the fading window 3.0 to 3.6; the occupied window 7 to 8
  // is not published.
  EXPECT_EQ(sets[0].values, (std::vector<float>{1.75f, 2.25f, 3.0f, 3.6f}));
  EXPECT_EQ(sets[1].values, sets[0].values);
}

// Sequence and timestamp are copied from the input, the tag is 0, and state changes are absent.
TEST(Presence3Node, TheOutputFrameCarriesTheDecisionUnderTheInputsHeader) {
  Rig rig(Set(Capacity() + ActiveFilter() + Keys{{"AppLogic.StationaryLim", F({0.2f})}}));
  TrackerFrame f;
  f.sequence = 77;
  f.timestamp = 123456789012ull;
  f.time = std::vector<double>{3.85, 99.0};
  f.matrix = Rows(
      {{.id = 12, .range = 2.5f, .speed = -0.6f, .mode = WF}, {.id = 3, .range = 4.0f, .speed = 0.5f, .mode = WF}});
  ASSERT_EQ(rig.Run(f), ProcessResult::Continue);
  const ser::SignalFrame* out = rig.records[2].GetSignalFrame();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sequence_number(), 77u);
  EXPECT_EQ(out->timestamp(), 123456789012ull);
  EXPECT_EQ(out->tag(), 0u);
  EXPECT_EQ(out->state_changes(), nullptr);
  ASSERT_EQ(out->signals()->size(), 1u);
  EXPECT_EQ(out->signals()->Get(0)->signal_semantic(), kPresence);
  // Arrays sorted by id.
  std::vector<uint32_t> ids;
  for (const auto* a : *out->signals()->Get(0)->arrays()) ids.push_back(a->array_semantic());
  // Arrays appear in ascending semantic order, not in the order they are filled.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kTrackId, kTime, kValues, kOutputIds}));
  // The presence track is the smallest active id; its best range and speed give range and movement.
  EXPECT_EQ(rig.Out(kTrackId)->data_uint32()->Get(0), 3u);
  EXPECT_EQ(std::vector<uint16_t>(rig.Out(kTrackId)->shape()->begin(), rig.Out(kTrackId)->shape()->end()),
            (std::vector<uint16_t>{1}));
  // Only the first time value (3.85) is taken and kept as a double; the trailing 99.0 is dropped.
  EXPECT_EQ(rig.Out(kTime)->type(), ser::VariantType::Double);
  EXPECT_EQ(rig.Out(kTime)->data_double()->size(), 1u);
  EXPECT_EQ(rig.Out(kTime)->data_double()->Get(0), 3.85);
  EXPECT_EQ(std::vector<uint16_t>(rig.Out(kValues)->shape()->begin(), rig.Out(kValues)->shape()->end()),
            (std::vector<uint16_t>{1, 5}));
  // Index 0 is the sequence 77, index 2 the chosen range, and index 3 the presence flag that the
  // rise-and-drop test watches.
  EXPECT_EQ(rig.Values(), (std::vector<float>{77, 2, 4.0f, 1, 10}));
  EXPECT_EQ(rig.Out(kOutputIds)->data_uint32()->Get(0), 0u);
}

// Tags count from 10, so NotSet sits at index 10 and Active at index 12. First frame: track 9 gets
// 1.0 + 0.5 = 1.5, track 4 gets 2.0 and track 6 gets 3.0. Second frame, tagged Active: 5.0 + 0.5 =
// 5.5, and the zero tent and unassoc weights at index 12 give 0.
TEST(Presence3Node, TrackSortCarriesEveryHeldTrackAscendingWithItsPriority) {
  // Priorities: w[tag + 10] (+ w[17] when established), with last update's tag.
  std::vector<float> estab(22, 0.0f), tent(17, 0.0f), unassoc(15, 0.0f);
  estab[10] = 1.0f;  // NotSet
  estab[12] = 5.0f;  // Active
  estab[17] = 0.5f;
  tent[10] = 2.0f;
  unassoc[10] = 3.0f;
  Rig rig(Set(Capacity() + ActiveFilter() +
              Keys{{"Tracker.TrackSortWeightEstab", F(estab)},
                   {"Tracker.TrackSortWeightTent", F(tent)},
                   {"Tracker.TrackSortWeightUnAssoc", F(unassoc)}}));
  const std::vector<Track> tracks{{.id = 9, .status = 2}, {.id = 4, .status = 1}, {.id = 6, .status = 0}};
  rig.Tracks(1, tracks);
  auto sets = rig.Sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2].semantic, 0u);
  EXPECT_EQ(sets[2].section, kTrackSort);
  // Ids are sorted ascending whatever the row order (9, 4, 6 in), and each priority follows its
  // id.
  EXPECT_EQ(sets[2].ids, (std::vector<uint32_t>{4, 6, 9}));
  EXPECT_EQ(sets[2].values, (std::vector<float>{2.0f, 3.0f, 1.5f}));  // new tracks: NotSet
  rig.Tracks(2, tracks);
  sets = rig.Sets();
  EXPECT_EQ(sets[2].values, (std::vector<float>{0.0f, 0.0f, 5.5f}));  // now Active
}

// With width 0.2, track i at range 1 + i yields [0.9 + i, 1.1 + i]. Ten tracks fill 20 values
// ending at 10.1; fifteen are cut to the first ten in row order, and the cut logs a warning.
TEST(Presence3Node, MoreThanTenQualifyingIntervalsArePublishedAsTen) {
  struct Case {
    int tracks;
    size_t values;
    bool warned;
  };
  for (const Case c : {Case{10, 20, false}, Case{15, 20, true}}) {
    Rig rig(Set(Keys{{"Tracker.MaxTracksVec", I({20, 0, 0})}}, Controllers(0.2f)));
    std::vector<Track> tracks;
    for (int i = 0; i < c.tracks; ++i) tracks.push_back({.id = float(i + 1), .range = 1.0f + float(i)});
    LogCapture log;
    rig.Tracks(1, tracks);
    const auto sets = rig.Sets();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].values.size(), c.values);
    EXPECT_EQ(sets[1].values, sets[0].values);
    // Disjoint: the first ten in row order.
    EXPECT_FLOAT_EQ(sets[0].values.front(), 0.9f);
    EXPECT_FLOAT_EQ(sets[0].values.back(), 10.1f);
    EXPECT_EQ(log.Contains("range freeze intervals qualify"), c.warned);
  }
}

// The first case drops all three arrays yet expects the time text, and the second keeps the dead
// ids yet expects the matrix text, so the checks run time, then matrix, then dead ids.
TEST(Presence3Node, AMissingInputArrayIsNamedInTheFixedTexts) {
  struct Case {
    bool time, matrix, dead;
    const char* text;
  };
  const std::vector<Case> cases{
      {false, false, false, Presence3::kMissingTime},
      {true, false, true, Presence3::kMissingMatrix},
      {true, true, false, Presence3::kMissingDeadIds},
  };
  EXPECT_STREQ(
      Presence3::kMissingTime,
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_TIMESTAMP_DOUBLE see Semantics.h");
  EXPECT_STREQ(
      Presence3::kMissingMatrix,
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_BASIC_MATRIXFLOAT see Semantics.h");
  EXPECT_STREQ(
      Presence3::kMissingDeadIds,
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_DEADTRACKID_VEC see Semantics.h");
  for (const Case& c : cases) {
    Rig rig(Set(Capacity()));
    TrackerFrame f;
    if (!c.time) f.time.reset();
    if (!c.matrix) f.matrix.reset();
    if (!c.dead) f.dead.reset();
    EXPECT_THROW(rig.Run(f), FlowProcessError);
    EXPECT_EQ(ErrorText([&] { rig.Run(f); }), c.text);
  }
}

// Column 12 holds the cluster-group count and columns 22 onward the group list and slot values.
// Each case changes one of these, the shape, the dead ids or the time.
TEST(Presence3Node, MalformedTrackerFramesAreRefusedBeforeAnythingIsSent) {
  auto row = Row({.id = 1});
  auto withGroups = [&](float groups) {
    auto r = row;
    r[12] = groups;
    return r;
  };
  auto withGroup = [&](size_t column, float v) {
    auto r = row;
    r[22 + column] = v;
    return r;
  };
  struct Case {
    const char* what;
    TrackerFrame frame;
    const char* text;
  };
  auto frame = [](std::vector<float> m, std::optional<std::vector<uint16_t>> shape = {}) {
    TrackerFrame f;
    f.matrix = std::move(m);
    f.matrixShape = std::move(shape);
    return f;
  };
  TrackerFrame noDeadShape = frame(row);
  noDeadShape.dead = std::vector<uint32_t>{4};
  noDeadShape.deadShape = std::vector<uint16_t>{};
  TrackerFrame shortDead = frame(row);
  shortDead.dead = std::vector<uint32_t>{4};
  shortDead.deadShape = std::vector<uint16_t>{1, 3};
  TrackerFrame noTime = frame(row);
  noTime.time = std::vector<double>{};
  // An empty expected fragment only requires the "presence3 node 9: " prefix. The good rows
  // declare 46 columns, as the shapes {46} and {2, 46} show, so 44 is refused.
  const std::vector<Case> cases{
      {"44 columns", frame(std::vector<float>(44, 0.0f), std::vector<uint16_t>{1, 44}), "44 columns"},
      {"one dimension", frame(row, std::vector<uint16_t>{46}), "1 dimensions"},
      {"data shorter than the shape", frame(row, std::vector<uint16_t>{2, 46}), "shorter than its shape"},
      {"five cluster groups", frame(withGroups(5)), ""},
      {"list 2", frame(withGroup(0, 2)), ""},
      {"slot 2", frame(withGroup(1, 2)), ""},
      {"negative list", frame(withGroup(0, -1)), ""},
      {"dead ids without shape", noDeadShape, "no shape"},
      {"dead ids shorter than the shape", shortDead, "shorter than its shape"},
      {"no time value", noTime, "time"},
  };
  for (const Case& c : cases) {
    Rig rig(Set(Capacity(), Controllers(0.5f)));
    rig.Tracks(1, {{.id = 2}});
    // The output record's revision is captured so the test can show that a refused frame writes
    // nothing to it.
    const uint32_t revision = rig.records[2].revision;
    const std::string text = ErrorText([&] { rig.Run(c.frame); });
    EXPECT_THROW(rig.Run(c.frame), FlowProcessError) << c.what;
    EXPECT_NE(text.find("presence3 node 9: "), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    EXPECT_TRUE(rig.services.events.sets.empty()) << c.what;
    EXPECT_EQ(rig.records[2].revision, revision) << c.what;
    // The node goes on with the next good frame.
    EXPECT_EQ(rig.Tracks(3, {{.id = 2}}), ProcessResult::Continue) << c.what;
    EXPECT_EQ(rig.Values()[0], 3.0f) << c.what;
  }
}

// An empty parent list, a parent record that never held a frame, slot 3, and parent index 5 are
// each refused with FlowProcessError.
TEST(Presence3Node, ParentsAndSlotsMustExist) {
  Rig rig(Set(Capacity()));
  EXPECT_THROW(rig.node.Process(rig.records, {}, 2), FlowProcessError);
  const std::vector<uint32_t> parent{1};
  // Record 1 never held a frame.
  EXPECT_NE(ErrorText([&] { rig.node.Process(rig.records, parent, 2); }).find("holds no frame"), std::string::npos);
  Write(rig.records[1], TrackerFrame{});
  EXPECT_THROW(rig.node.Process(rig.records, parent, 3), FlowProcessError);
  const std::vector<uint32_t> outside{5};
  EXPECT_THROW(rig.node.Process(rig.records, outside, 2), FlowProcessError);
}

// Size checks run when the first frame sets the node up. They throw FlowConfigurationError naming
// the key, and nothing is published.
TEST(Presence3Node, NegativeSizesAreRefusedNamingTheKey) {
  struct Case {
    Keys keys;
    std::vector<std::pair<std::string, Keys>> sections;
    const char* key;
  };
  const std::vector<Case> cases{
      {{{"Tracker.MaxTracksVec", I({4, -1, 4})}}, {}, "Tracker.MaxTracksVec"},
      {{{"TrackListOutput.MaxNumTracksInList", I({2, -3})}}, {}, "TrackListOutput.MaxNumTracksInList"},
      {{}, Controllers(0.5f, -2), "MaxRangeIntervals"},
  };
  for (const Case& c : cases) {
    Rig rig(Set(Capacity() + c.keys, c.sections));
    const std::string text = ErrorText([&] { rig.Tracks(1, {}); });
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    EXPECT_THROW(rig.Tracks(1, {}), FlowConfigurationError);
    EXPECT_TRUE(rig.services.events.sets.empty());
  }
  // Once running, a negative list limit in a later set is refused and the old one kept.
  Rig rig(Set(Capacity()));
  rig.Tracks(1, {});
  EXPECT_THROW(rig.node.SetParameters(FlowContext{}, Set({{"TrackListOutput.MaxNumTracksInList", I({-1, 2})}}), {}),
               FlowConfigurationError);
  EXPECT_EQ(rig.node.Logic().trackListOutput.MaxNumTracksInList, (std::array<int32_t, 2>{4, 4}));
}

// Timeouts are per mode in SS, SF, WF order, so only WF gets 2. The WF track reported dead at
// frame 2 is held through frames 2 and 3 and drops at frame 4, where the block returns to {4, 0,
// 0, 0, 0} and the track id to 0.
TEST(Presence3Node, PresenceRisesHoldsAndDropsThroughTheNode) {
  Rig rig(Set(Capacity() + ActiveFilter() + Keys{{"AppLogic.TrackModePresenceTimeout_NumUpdates", I({0, 0, 2})}}));
  rig.Tracks(1, {{.id = 3, .range = 2.0f, .speed = 1.0f, .mode = WF}});
  EXPECT_EQ(rig.Values()[3], 1.0f);
  // Gone (reported dead): held two updates, dropped at the third.
  rig.Tracks(2, {}, {3});
  EXPECT_EQ(rig.Values()[3], 1.0f);
  rig.Tracks(3, {});
  EXPECT_EQ(rig.Values()[3], 1.0f);
  rig.Tracks(4, {});
  EXPECT_EQ(rig.Values(), (std::vector<float>{4, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Out(kTrackId)->data_uint32()->Get(0), 0u);
}

// TearDown puts the logic back to its first-frame state, so the next frame sets it up again.
TEST(Presence3Node, TearDownReleasesTheLogic) {
  Rig rig(Set(Capacity() + ActiveFilter()));
  rig.Tracks(1, {{.id = 3}});
  rig.node.TearDown();
  EXPECT_TRUE(rig.node.Logic().firstFrame);
}

// A track absent from both the rows and the dead list loses its state at once; the frame is
// decided from the remaining track 8.
TEST(Presence3Node, ATrackMissingFromRowsAndDeadIdsIsDroppedNotRead) {
  Rig rig(Set(Capacity() + ActiveFilter()));
  rig.Tracks(1, {{.id = 5, .range = 2.0f}, {.id = 8, .range = 3.0f}});
  EXPECT_EQ(rig.Sets()[2].ids, (std::vector<uint32_t>{5, 8}));
  // Track 5 vanishes without being reported dead: its state goes, the frame is decided from 8.
  EXPECT_EQ(rig.Tracks(2, {{.id = 8, .range = 3.0f}}), ProcessResult::Continue);
  EXPECT_EQ(rig.Sets()[2].ids, (std::vector<uint32_t>{8}));
  EXPECT_EQ(rig.Out(kTrackId)->data_uint32()->Get(0), 8u);
  EXPECT_EQ(rig.node.Logic().FindState(5), nullptr);
}

namespace {

// Services that take what the node publishes and keep nothing: allocation-free themselves.
class DiscardingServices : public FlowServices, public FlowEvents {
 public:
  // Events route back to this object, so publishing ends here without storing anything.
  FlowEvents& GetEvents() override { return *this; }
  // Aborts, so any clock read during the allocation test ends the run instead of passing
  // unnoticed.
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  void Publish(FlowNode*, std::span<const uint8_t>) override {}
};

}  // namespace

// The quiet services replace the rig's, so only the node's own work is counted. Records 1 and 2
// are the input parent and the output slot.
TEST(Presence3Node, AllocatesNothingPerFrameInSteadyState) {
  Rig rig(Set(Capacity() + ActiveFilter(), Controllers(0.5f)));
  DiscardingServices quiet;
  rig.node.services = &quiet;
  const std::vector<uint32_t> parents{1};
  const std::vector<Track> tracks{{.id = 5, .range = 2.0f, .status = 2, .mode = SS},
                                  {.id = 6, .range = 4.0f, .speed = 0.8f, .status = 2, .mode = WF}};
  uint64_t allocations = 0;
  for (uint32_t sequence = 1; sequence <= 80; ++sequence) {
    TrackerFrame frame;
    frame.sequence = sequence;
    frame.timestamp = 5000 + 50 * sequence;
    frame.time = std::vector<double>{sequence * 0.05};
    frame.matrix = Rows(tracks);
    Write(rig.records[1], frame);  // the test's allocations, outside the count
    const uint64_t before = TestKit::allocationCount.load();
    ASSERT_EQ(rig.node.Process(rig.records, parents, 2), ProcessResult::Continue);
    // Frames 1 to 40 are warm-up while buffers and track states grow; frames 41 to 80 must
    // allocate nothing.
    if (sequence > 40) allocations += TestKit::allocationCount.load() - before;  // after the first frames
  }
  EXPECT_EQ(allocations, 0u);
}

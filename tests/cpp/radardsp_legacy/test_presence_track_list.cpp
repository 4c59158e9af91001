// The packed presence track list: class limits, capacity, sort order and the entry bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"
#include "PresenceTestSupport.hpp"

using namespace PresenceTest;

namespace {

// Tracks 1..active are Active (inside 0..10 m), the rest NotSet (beyond the filter's range).
std::vector<uint16_t> ListIds(int32_t activeLimit, int32_t silentLimit, int activeTracks, int silentTracks,
                              bool weighted = true) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active).RangeLim = {0.0f, 10.0f};
  // The list holds at most activeLimit + silentLimit entries: each class first up to its own
  // limit, then leftover slots go to the remaining tracks in sort order, as the cases below
  // expect.
  logic.trackListOutput.MaxNumTracksInList = {activeLimit, silentLimit};
  if (weighted) {
    // Score by mode: SF above SS; track ids chosen so that score order differs from id order.
    logic.trackListOutput.SortWeightActive[1] = 2.0f;
    logic.trackListOutput.SortWeightSilent[1] = 2.0f;
  }
  logic.Init(16);
  Driver d{logic};
  std::vector<PresenceTrackRecord> rows;
  // Odd positions get mode 1, so active ids 2, 4 and silent ids 101, 103 are the ones the weights
  // lift.
  for (int i = 0; i < activeTracks; ++i) rows.push_back(Track(1 + i, 2.0f + i, i % 2 == 1 ? 1 : 0));
  for (int i = 0; i < silentTracks; ++i) rows.push_back(Track(100 + i, 20.0f + i, i % 2 == 1 ? 1 : 0));
  d.Update(rows);
  // The counts cover every track given, whether or not the limits let it into the list.
  EXPECT_EQ(logic.trackList.GetNumTracks(), static_cast<uint32_t>(activeTracks + silentTracks));
  EXPECT_EQ(logic.trackList.GetNumActiveTracks(), static_cast<uint32_t>(activeTracks));
  std::vector<uint16_t> ids;
  for (std::size_t i = 0; i < logic.trackList.size(); ++i) ids.push_back(logic.trackList.at(i).GetId());
  return ids;
}

}  // namespace

TEST(PresenceTrackList, class_limits_then_capacity) {
  // (2, 1), three of each: sort order 2 (SF), 101 (SF), 1, 3, 100, 102.
  EXPECT_EQ(ListIds(2, 1, 3, 3), (std::vector<uint16_t>{2, 101, 1}));
  // With both limits 0 the list is empty, though the counts checked in ListIds still see six
  // tracks.
  EXPECT_TRUE(ListIds(0, 0, 3, 3).empty());
  // (1, 3), five active: order 2, 4, 1, 3, 5; the best by the class limit, then three deferred.
  EXPECT_EQ(ListIds(1, 3, 5, 0), (std::vector<uint16_t>{2, 4, 1, 3}));
  // Zero weights keep ascending track id.
  EXPECT_EQ(ListIds(3, 3, 3, 3, false), (std::vector<uint16_t>{1, 2, 3, 100, 101, 102}));
}

TEST(PresenceTrackList, packs_range_speed_snr_and_flags) {
  // The id keeps only its low 16 bits (0x12345 packs as 0x2345), and numUpdates 0x10007 loses its
  // high bits to 7.
  PresenceTrackRecord r = Track(0x12345, 3.05f, 0, -0.4f, 2);
  r.numUpdates = 0x10007;
  const presenceTrackEntryOutputImpl e = presenceTrackEntryOutputImpl::Pack(r, TrackTag::Active);
  EXPECT_EQ(e.GetId(), 0x2345u);
  EXPECT_EQ(e.GetNumUpdates(), 7u);
  // Range packs in tenths of a metre (3.05 m as 31) and speed as 128 plus tenths of a metre per
  // second: -0.4 m/s gives 128 - 4 = 124.
  EXPECT_EQ(e.GetRange(), 31u);
  EXPECT_EQ(e.GetRadialSpeed(), 124u);
  EXPECT_EQ(e.GetSnr(), 80u);
  EXPECT_EQ(e.GetFlags(), 0x109u);
  EXPECT_EQ(e.GetFlag0(), 1u);
  EXPECT_EQ(e.GetFlag1(), 0u);
  EXPECT_EQ(e.GetStatus(), 2u);
  EXPECT_EQ(e.GetZone(), 0u);
  EXPECT_EQ(e.HasSnr(), 1u);

  struct Case {
    const char* name;
    float range, speed;
    int32_t lockedNode;
    float snr;
    TrackTag tag;
    uint8_t rangeByte, speedByte, snrByte;
    uint16_t flags;
  };
  // Out-of-range values clamp to 0 or 255 and NaN packs as 0; flag bit 0x100 is set in every case
  // except the one whose locked node 2 has no cluster.
  const Case cases[] = {
      {"far and fast", 30.0f, -20.0f, 3, 100.0f, TrackTag::Silent, 255, 0, 80, 0x105},
      {"receding fast", 1.0f, 20.0f, 5, 1e30f, TrackTag::Active4Ever, 10, 255, 255, 0x10B},
      {"standstill, no cluster", 0.0f, 0.0f, 2, 100.0f, TrackTag::NotSet, 0, 128, 0, 0x007},
      {"negative range, weak", -1.0f, 0.0f, 3, 0.5f, TrackTag::Silent4Ever, 0, 128, 0, 0x105},
      {"nan", NAN, NAN, 3, NAN, TrackTag::Active, 0, 0, 0, 0x109},
  };
  for (const Case& c : cases) {
    PresenceTrackRecord t = Track(1, c.range, 0, c.speed, 2);
    t.bestRange = c.range;
    t.bestRadialSpeed = c.speed;
    t.lockedNode = c.lockedNode;
    // The SNR goes into slot 0 of both lists so it is found whichever list the locked node maps
    // to; count[1] = 1 marks list 1's slot as filled.
    t.clusters.slots[1][0].snr = c.snr;
    t.clusters.slots[0][0].snr = c.snr;
    t.clusters.count[1] = 1;
    const presenceTrackEntryOutputImpl p = presenceTrackEntryOutputImpl::Pack(t, c.tag);
    EXPECT_EQ(p.GetRange(), c.rangeByte) << c.name;
    EXPECT_EQ(p.GetRadialSpeed(), c.speedByte) << c.name;
    EXPECT_EQ(p.GetSnr(), c.snrByte) << c.name;
    EXPECT_EQ(p.GetFlags(), c.flags) << c.name;
  }
}

TEST(PresenceTrackList, reports_the_first_active_track_and_refuses_indices_beyond_its_size) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active).RangeLim = {0.0f, 10.0f};
  logic.trackListOutput.MaxNumTracksInList = {2, 2};
  logic.trackListOutput.SortWeightActive[2] = 3.0f;  // the walker first
  logic.appLogic.StationaryLim = 0.2f;
  logic.appLogic.TrackModePresenceTimeout_NumUpdates = {2, 2, 2};
  logic.Init(8);
  Driver d{logic};
  // Id 2 carries the mode weighted 3 above, so it sorts first; its -1 m/s speed is expected as
  // first active direction 1.
  d.Update({Track(1, 2.0f), Track(2, 4.0f, 2, -1.0f), Track(3, 30.0f)});
  const presenceTracklistOutputImpl& list = logic.trackList;
  EXPECT_EQ(list.GetFrameCounter(), 1u);
  EXPECT_EQ(list.GetPresent(), 1u);
  EXPECT_EQ(list.GetFirstActiveRange(), 4.0f);
  EXPECT_EQ(list.GetFirstActiveDirection(), 1u);
  // Id 3 is beyond the filter's range yet still listed, since the 2 + 2 capacity leaves room.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.data()[0].GetId(), 2u);
  try {
    list.at(3);
    FAIL();
  } catch (const std::out_of_range& e) {
    // at() beyond size() throws out_of_range with this exact text.
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  // While presence is only held the first active range stays; once absent it is 0.
  d.Update({Track(3, 30.0f)}, {1, 2});
  EXPECT_EQ(list.GetPresent(), 1u);
  EXPECT_EQ(list.GetFirstActiveRange(), 4.0f);
  EXPECT_EQ(list.GetFirstActiveDirection(), 0u);
  // Two more updates with no active track reach the presence timeout of 2 updates, so presence
  // drops and the first active range resets to 0.
  d.Update({Track(3, 30.0f)});
  d.Update({Track(3, 30.0f)});
  EXPECT_EQ(list.GetPresent(), 0u);
  EXPECT_EQ(list.GetFirstActiveRange(), 0.0f);
}

TEST(PresenceTrackList, sort_scores_use_the_tracker_maxima) {
  // The sort maxima are process-wide, so they are saved here and restored at the end for later
  // tests.
  const float saved[] = {TrackSortMaxRange, TrackSortMaxRadSpeed, TrackSortMaxSNR, TrackSortMaxAccLLR};
  TrackSortMaxRange = 10.0f;
  TrackSortMaxRadSpeed = 2.0f;
  TrackSortMaxSNR = 100.0f;
  TrackSortMaxAccLLR = 4.0f;
  PresenceTrackRecord r = Track(1, 5.0f, 1, 1.0f);
  r.bestMetric = 8.0f;
  r.clusters.slots[1][0].snr = 50.0f;
  // Each weighted term adds weight × (1 + value / maximum), while w[1] adds its weight alone, as
  // the expected sums show.
  std::vector<float> w(22, 0.0f);
  w[1] = 0.5f;
  w[3] = 1.0f;   // 1 x (1 + 5 / 10)
  w[4] = 2.0f;   // 2 x (1 + 1 / 2)
  w[5] = 4.0f;   // 4 x (1 + 50 / 100)
  w[6] = 1e-5f;  // above 0 but negligible
  // The 1e-5 weight on the metric adds less than float tolerance, so the sum stays 11.
  EXPECT_FLOAT_EQ(PresenceSortScore(r, w.data(), r.LockedMode()), 0.5f + 1.5f + 3.0f + 6.0f);
  w[6] = 1.0f;  // metric capped at its maximum: 1 x (1 + 4 / 4)
  EXPECT_FLOAT_EQ(PresenceSortScore(r, w.data(), r.LockedMode()), 0.5f + 1.5f + 3.0f + 6.0f + 2.0f);
  r.bestNode = 1;  // no cluster: SNR 0
  EXPECT_FLOAT_EQ(PresenceSortScore(r, w.data(), r.LockedMode()), 0.5f + 1.5f + 3.0f + 4.0f + 2.0f);
  TrackSortMaxRange = saved[0];
  TrackSortMaxRadSpeed = saved[1];
  TrackSortMaxSNR = saved[2];
  TrackSortMaxAccLLR = saved[3];
}

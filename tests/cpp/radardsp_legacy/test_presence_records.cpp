// Tracker rows read into presence records, the saturating conversions and the detection history.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/RadarDSP_Legacy/PresenceRecords.hpp"

using Quillon::Corvane::FlowProcessError;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds one row of kTrackerRowColumns floats: 22 header columns from head, then four six-value
// cluster groups left at zero; column 12, the group count, starts at 0, so no group is read until
// AddGroup raises it.
std::vector<float> Row() {
  std::vector<float> row(kTrackerRowColumns, 0.0f);
  // Columns 7 and 8 (3, 250) are expected back as lastUpdateTime 3.25 and columns 9 and 10 (1,
  // 500) as establishedTime 1.5, a whole part plus thousandths.
  const float head[] = {7, 12, 40, 38, 2,    12,    0.75f, 3, 250,   1,     500,
                        2, 0,  2,  4,  2.5f, -0.5f, 6.0f,  7, 2.75f, 0.25f, 9.0f};
  std::copy(std::begin(head), std::end(head), row.begin());
  return row;
}

// Writes the next group at column 22 + 6 × count, taking the count from column 12, then raises
// that count; the fourth group ends exactly at column 46, so callers add at most four.
void AddGroup(std::vector<float>& row, float list, float slot, float id, float range, float speed, float snr) {
  const std::size_t g = static_cast<std::size_t>(row[12]);
  const float values[] = {list, slot, id, range, speed, snr};
  std::copy(std::begin(values), std::end(values), row.begin() + 22 + 6 * g);
  row[12] += 1.0f;
}

// Returns the FlowProcessError text FromRow throws, or an empty string when the row is accepted;
// other exception types pass through to the test.
std::string RefusalOf(const std::vector<float>& row, std::size_t columns) {
  try {
    PresenceTrackRecord::FromRow(row.data(), columns);
  } catch (const FlowProcessError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PresenceTrackRecord, reads_every_column_of_a_tracker_row) {
  std::vector<float> row = Row();
  AddGroup(row, 1, 0, 31, 2.7f, 0.2f, 50.0f);
  AddGroup(row, 1, 1, 32, 2.9f, 0.3f, 60.0f);
  AddGroup(row, 0, 0, 33, 2.6f, 0.0f, 70.0f);
  const PresenceTrackRecord r = PresenceTrackRecord::FromRow(row.data(), row.size());
  EXPECT_EQ(r.trackId, 7);
  EXPECT_EQ(r.numUpdates, 12);
  EXPECT_EQ(r.lastUpdateFrame, 40);
  EXPECT_EQ(r.lastDetectionFrame, 38);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.trellisState, 12);
  EXPECT_EQ(r.sortScore, 0.75f);
  EXPECT_DOUBLE_EQ(r.lastUpdateTime, 3.25);
  EXPECT_DOUBLE_EQ(r.establishedTime, 1.5);
  EXPECT_EQ(r.walkTestState, 2);
  EXPECT_EQ(r.bestNode, 4);
  EXPECT_EQ(r.bestRange, 2.5f);
  EXPECT_EQ(r.bestRadialSpeed, -0.5f);
  EXPECT_EQ(r.bestMetric, 6.0f);
  EXPECT_EQ(r.lockedNode, 7);
  EXPECT_EQ(r.lockedRange, 2.75f);
  EXPECT_EQ(r.lockedRadialSpeed, 0.25f);
  EXPECT_EQ(r.lockedMetric, 9.0f);
  EXPECT_EQ(r.clusters.numLists, 2u);
  EXPECT_EQ(r.clusters.count[0], 1u);
  EXPECT_EQ(r.clusters.count[1], 2u);
  // slots is indexed [list][slot], so the second group added (list 1, slot 1) carries id 32 and
  // SNR 60.
  EXPECT_EQ(r.clusters.slots[1][1].id, 32);
  EXPECT_EQ(r.clusters.slots[1][1].snr, 60.0f);
  // Node 4 (SF, group 1) is list 1 slot 0; node 7 (SF, group 2) list 1 slot 1; node 6 (SS, group 2)
  // would be list 0 slot 1, which the row does not fill; nodes 0..2 are never associated.
  ASSERT_NE(r.NodeCluster(4), nullptr);
  EXPECT_EQ(r.NodeCluster(4)->id, 31);
  ASSERT_NE(r.NodeCluster(7), nullptr);
  EXPECT_EQ(r.NodeCluster(7)->id, 32);
  ASSERT_NE(r.NodeCluster(3), nullptr);
  EXPECT_EQ(r.NodeCluster(3)->id, 33);
  EXPECT_EQ(r.NodeCluster(6), nullptr);
  EXPECT_EQ(r.NodeCluster(1), nullptr);
  // Node 9 lies past the last node and node 1 is among the never associated ones, so both give
  // nullptr.
  EXPECT_EQ(r.NodeCluster(9), nullptr);
}

// Zero seconds with zero thousandths reads as NaN; 20 thousandths alone is enough to give 0.02.
TEST(PresenceTrackRecord, established_time_is_nan_while_both_columns_are_zero) {
  std::vector<float> row = Row();
  row[9] = 0.0f;
  row[10] = 0.0f;
  EXPECT_TRUE(std::isnan(PresenceTrackRecord::FromRow(row.data(), row.size()).establishedTime));
  row[10] = 20.0f;
  EXPECT_DOUBLE_EQ(PresenceTrackRecord::FromRow(row.data(), row.size()).establishedTime, 0.02);
}

// The conversions truncate toward zero, map NaN to 0 and clamp to the target range: 3e9 fits
// uint32 but not int32, and 300 fits both 32-bit types but clamps to 255 as a byte.
TEST(PresenceTrackRecord, integer_columns_truncate_and_saturate) {
  struct Case {
    float in;
    int32_t asInt;
    uint32_t asUInt;
    uint8_t asByte;
  };
  const Case cases[] = {
      {3.9f, 3, 3, 3},          {-3.9f, -3, 0, 0},
      {kNaN, 0, 0, 0},          {kInf, INT32_MAX, UINT32_MAX, 255},
      {-kInf, INT32_MIN, 0, 0}, {3e9f, INT32_MAX, 3000000000u, 255},
      {-3e9f, INT32_MIN, 0, 0}, {1e20f, INT32_MAX, UINT32_MAX, 255},
      {300.0f, 300, 300, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingToInt32(c.in), c.asInt) << c.in;
    EXPECT_EQ(SaturatingToUInt32(c.in), c.asUInt) << c.in;
    EXPECT_EQ(SaturatingToUInt8(c.in), c.asByte) << c.in;
  }
  // FromRow uses the same rules: a NaN id reads as 0, and -5 and infinity in the time columns read
  // as 0 and UINT32_MAX, giving UINT32_MAX / 1000 seconds.
  std::vector<float> row = Row();
  row[0] = kNaN;
  row[7] = -5.0f;
  row[8] = kInf;
  const PresenceTrackRecord r = PresenceTrackRecord::FromRow(row.data(), row.size());
  EXPECT_EQ(r.trackId, 0);
  EXPECT_DOUBLE_EQ(r.lastUpdateTime, UINT32_MAX / 1000.0);
}

// Each case edits the group count (column 12) and the first group's list and slot (columns 22 and
// 23), then looks for the expected fragment in the refusal text.
TEST(PresenceTrackRecord, refuses_rows_that_do_not_fit_the_record) {
  struct Case {
    const char* name;
    float groupCount;
    float list, slot;
    std::size_t columns;
    const char* text;
  };
  const Case cases[] = {
      {"narrow", 0, 0, 0, 44, "needs 46 columns, got 44"},
      {"five groups", 5, 0, 0, 46, "cluster group count 5 is outside 0..4"},
      {"negative groups", -1, 0, 0, 46, "cluster group count -1"},
      {"list 2", 1, 2, 0, 46, "names list 2"},
      {"slot 2", 1, 0, 2, 46, "names slot 2"},
      {"slot -1", 1, 0, -1, 46, "names slot -1"},
      {"list nan", 1, kNaN, 0, 46, ""},
  };
  for (const Case& c : cases) {
    std::vector<float> row = Row();
    row[12] = c.groupCount;
    row[22] = c.list;
    row[23] = c.slot;
    const std::string text = RefusalOf(row, c.columns);
    // An empty expected text marks a row that must be accepted, so RefusalOf must return nothing.
    if (*c.text == '\0') {
      EXPECT_EQ(text, "") << c.name;  // NaN converts to list 0
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
  }
}

// The values are rows × columns floats in row-major order; each record is read from the first
// kTrackerRowColumns values of its row.
TEST(PresenceTrackRows, reads_a_matrix_and_refuses_short_data_or_narrow_rows) {
  std::vector<float> values = Row();
  std::vector<float> second = Row();
  second[0] = 8.0f;
  values.insert(values.end(), second.begin(), second.end());
  std::vector<PresenceTrackRecord> records;
  ReadPresenceTrackRows(values.data(), values.size(), 2, kTrackerRowColumns, records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].trackId, 8);

  // Wider rows are read from their first 46 values.
  std::vector<float> wide;
  for (int i = 0; i < 2; ++i) {
    std::vector<float> r = Row();
    r.push_back(99.0f);
    wide.insert(wide.end(), r.begin(), r.end());
  }
  ReadPresenceTrackRows(wide.data(), wide.size(), 2, 47, records);
  ASSERT_EQ(records.size(), 2u);

  // Zero rows with no data are accepted and leave records empty, replacing the two records of the
  // previous read.
  ReadPresenceTrackRows(nullptr, 0, 0, kTrackerRowColumns, records);
  EXPECT_TRUE(records.empty());

  // One value short of rows × columns is refused, and so is a row width below 46, even with no
  // rows at all.
  EXPECT_THROW(ReadPresenceTrackRows(values.data(), values.size() - 1, 2, kTrackerRowColumns, records),
               FlowProcessError);
  EXPECT_THROW(ReadPresenceTrackRows(values.data(), values.size(), 2, 44, records), FlowProcessError);
  EXPECT_THROW(ReadPresenceTrackRows(nullptr, 0, 0, 44, records), FlowProcessError);

  // A bad second row leaves nothing half read.
  values[46 + 12] = 6.0f;
  // Three stale records are preloaded so the check below shows a failed read clears them too; the
  // second row's column 12 now holds group count 6.
  records.assign(3, PresenceTrackRecord{});
  try {
    ReadPresenceTrackRows(values.data(), values.size(), 2, kTrackerRowColumns, records);
    FAIL();
  } catch (const FlowProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("tracker row 1"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(records.empty());
}

// The history holds 60 entries, all 0 at start; Oldest and WriteIndex step by one per Push and
// wrap after 60, and CountLast(n) counts the ones among the n newest entries.
TEST(TrackDetectionHistory, starts_full_of_zeros_and_counts_the_latest_entries) {
  TrackDetectionHistory h;
  EXPECT_EQ(h.Count(), 60u);
  EXPECT_EQ(h.Oldest(), 0u);
  EXPECT_EQ(h.WriteIndex(), 0u);
  EXPECT_EQ(h.CountLast(60), 0u);
  h.Push(1);
  h.Push(0);
  h.Push(1);
  EXPECT_EQ(h.Count(), 60u);
  EXPECT_EQ(h.Oldest(), 3u);
  EXPECT_EQ(h.WriteIndex(), 3u);
  EXPECT_EQ(h.CountLast(1), 1u);
  EXPECT_EQ(h.CountLast(2), 1u);
  // After pushes 1, 0, 1 the newest one holds one 1, the newest two hold one and the newest three
  // hold two.
  EXPECT_EQ(h.CountLast(3), 2u);
  EXPECT_EQ(h.CountLast(60), 2u);
  for (int i = 0; i < 60; ++i) h.Push(1);
  EXPECT_EQ(h.CountLast(60), 60u);
  // 63 pushes take the write index round the 60-entry ring back to 3, with every entry now 1,
  // until a single 0 overwrites the oldest.
  EXPECT_EQ(h.WriteIndex(), 3u);
  h.Push(0);
  EXPECT_EQ(h.CountLast(60), 59u);
  EXPECT_EQ(h.CountLast(1), 0u);
}

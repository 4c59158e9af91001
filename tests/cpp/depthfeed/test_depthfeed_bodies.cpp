// The OpenCV-free body-tracking side of "depthFeed" (plugins/DepthFeed/DepthFeedBodies): the array
// semantic of a body id, the tracker's configuration and the board-frame joint table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "plugins/DepthFeed/DepthFeedBodies.hpp"

namespace {

using namespace Quillon::Corvane;

// Each pair is a body id and its expected array semantic; they fit ((id - 1) mod 2^32) mod 100 +
// 1. For example, 0 - 1 wraps to 0xFFFFFFFF, which mod 100 is 95, giving 96; 0xFFFFFFFF gives 94 +
// 1 = 95; 199 gives 98 + 1 = 99.
TEST(DepthFeedBodies, ArraySemanticWrapsInUnsigned32BitArithmetic) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 1}, {100, 100}, {101, 1}, {0, 96}, {199, 99}, {0xFFFFFFFF, 95}};
  for (const auto& [id, semantic] : cases) EXPECT_EQ(DepthFeedFrame::BodyArraySemantic(id), semantic) << id;
}

// Pairs of bodies of one array id, each handed back once, against an independent pairing of the ids.
TEST(DepthFeedBodies, BodiesSharingAnArrayIdArePairedOnceEach) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  // Brute-force pairing over every index pair i < j. Equal ids are skipped, so a repeated id never
  // pairs with itself. Ids pair when (id - 1) mod 100 agrees, and each pair is stored smaller id
  // first.
  const auto reference = [](std::vector<uint32_t> ids) {
    Pairs pairs;
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j)
        if (ids[i] != ids[j] && (ids[i] - 1u) % 100u == (ids[j] - 1u) % 100u)
          pairs.emplace_back(std::min(ids[i], ids[j]), std::max(ids[i], ids[j]));
    return pairs;
  };
  SharedBodyArrayIds shared;
  // The ids 1, 2, 3 and 100 reduce to 0, 1, 2 and 99, so no two share an array id.
  EXPECT_EQ(shared.NewPairs(std::vector<uint32_t>{1, 2, 3, 100}), Pairs{});
  const std::vector<uint32_t> ids{105, 7, 5, 205, 5, 0, 96};
  // 5, 105 and 205 all reduce to 4, giving three pairs. 0 wraps to 0xFFFFFFFF, which reduces to 95
  // like 96. The second 5 adds nothing, and 7 has no partner. This expectation also fixes the
  // order in which the pairs come back.
  EXPECT_EQ(shared.NewPairs(ids), (Pairs{{5, 105}, {105, 205}, {5, 205}, {0, 96}}));
  // The object remembers pairs it has already reported, so the same frame again yields nothing.
  EXPECT_EQ(shared.NewPairs(ids), Pairs{});  // told already
  // {5, 105} was reported by an earlier call, so only the new pair {3, 103} comes back.
  EXPECT_EQ(shared.NewPairs(std::vector<uint32_t>{3, 103, 5, 105}), (Pairs{{3, 103}}));
  // Every id 1 .. 300 in one frame: each pair of one array id, once.
  std::vector<uint32_t> many;
  for (uint32_t id = 1; id <= 300; ++id) many.push_back(id);
  SharedBodyArrayIds fresh;
  // NewPairs and the reference may list pairs in different orders, so both are sorted before
  // comparing.
  auto got = fresh.NewPairs(many), want = reference(many);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // Each residue r has the three ids r + 1, r + 101 and r + 201, giving 3 pairs; 100 residues make
  // 300.
  EXPECT_EQ(got.size(), 300u);  // 100 array ids, 3 pairs each
  EXPECT_EQ(got, want);
}

// With neither trackerModelLite nor trackerGpuDeviceId set, model_path stays null and the GPU id
// falls back to 0. The orientation and processing mode are copied as given.
TEST(DepthFeedBodies, TrackerModelFollowsTrackerModelLiteOnlyWhenGiven) {
  DepthFeedConfig config;
  config.trackerProcessingMode = K4ABT_TRACKER_PROCESSING_MODE_CPU;
  config.deviceOrientation = K4ABT_SENSOR_ORIENTATION_FLIP180;
  EXPECT_EQ(TrackerConfiguration(config).model_path, nullptr);
  EXPECT_EQ(TrackerConfiguration(config).gpu_device_id, 0);
  EXPECT_EQ(TrackerConfiguration(config).sensor_orientation, K4ABT_SENSOR_ORIENTATION_FLIP180);
  EXPECT_STREQ(TrackerProcessingModeName(config.trackerProcessingMode), "CPU");
  config.trackerModelLite = true;
  config.trackerGpuDeviceId = 2;
  EXPECT_STREQ(TrackerConfiguration(config).model_path, "dnn_model_2_0_lite_op11.onnx");
  EXPECT_EQ(TrackerConfiguration(config).gpu_device_id, 2);
  // An explicit false selects the full model file, unlike the default, which leaves model_path
  // null.
  config.trackerModelLite = false;
  EXPECT_STREQ(TrackerConfiguration(config).model_path, "dnn_model_2_0_op11.onnx");
}

TEST(DepthFeedBodies, BoardJointTableIsRotationTimesPositionPlusOffset) {
  k4abt_skeleton_t skeleton{};
  // Joint j sits at (10j, -5j, 2000 + j) with confidence j mod 4.
  for (int j = 0; j < 32; ++j) {
    skeleton.joints[j].position.xyz = {10.0f * j, -5.0f * j, 2000.0f + j};
    skeleton.joints[j].confidence_level = static_cast<k4abt_joint_confidence_level_t>(j % 4);
  }
  // A half turn about x and the offset (1, 2, -2000).
  const BoardJointTable table = MakeBoardJointTable(skeleton, {1, 0, 0, 0, -1, 0, 0, 0, -1}, {1, 2, -2000});
  for (int j = 0; j < 32; ++j) {
    // The table holds five floats per joint: index, x, y, z and confidence.
    const float* row = &table[5 * j];
    EXPECT_EQ(row[0], j);
    EXPECT_FLOAT_EQ(row[1], 10.0f * j + 1);
    EXPECT_FLOAT_EQ(row[2], 5.0f * j - 2);
    EXPECT_FLOAT_EQ(row[3], -static_cast<float>(j));
    EXPECT_EQ(row[4], j % 4);
  }
  // Only the 1999 entry can be within a limit: it is within 2000 but not within 1998.5.
  const std::vector<float> near{2500, 1999, 3000};
  EXPECT_TRUE(AnyJointWithin(near, 2000));
  EXPECT_FALSE(AnyJointWithin(near, 1998.5f));
}

}  // namespace

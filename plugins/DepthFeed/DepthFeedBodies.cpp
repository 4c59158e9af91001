/*
 * Builds the body tracker's configuration from the node's settings and turns each skeleton into
 * the flat float tables a body signal carries. It tracks which bodies collide on one array id and
 * gives the mode names, the near-joint test and the overlay colours. Only SharedBodyArrayIds keeps
 * state: the pairs already handed back.
 */
#include "plugins/DepthFeed/DepthFeedBodies.hpp"

#include <algorithm>
#include <array>

#include "plugins/ArUcoCommon/ArUcoCommon.hpp"

namespace Quillon::Corvane {

k4abt_tracker_configuration_t TrackerConfiguration(const DepthFeedConfig& config) {
  k4abt_tracker_configuration_t configuration{};
  configuration.sensor_orientation = static_cast<k4abt_sensor_orientation_t>(config.deviceOrientation);
  configuration.processing_mode = static_cast<k4abt_tracker_processing_mode_t>(config.trackerProcessingMode);
  // An unset GPU id becomes device 0. The orientation and mode integers are cast straight to the
  // tracker's enums, so the config's numbering must follow the tracker's.
  configuration.gpu_device_id = config.trackerGpuDeviceId.value_or(0);
  configuration.model_path = nullptr;
  if (config.trackerModelLite)
    configuration.model_path = *config.trackerModelLite ? kLiteTrackerModel : kFullTrackerModel;
  return configuration;
}

std::vector<std::pair<uint32_t, uint32_t>> SharedBodyArrayIds::NewPairs(std::span<const uint32_t> ids) {
  // How many of the frame's ids each array id (1 .. 100) gets; only when one gets more are they grouped.
  std::array<uint32_t, 101> count{};
  bool shared = false;
  // The increment sits left of the || so it runs for every id even after shared is set; swapping
  // the operands would stop counting, and the second pass would miss groups.
  for (const uint32_t id : ids) shared = ++count[DepthFeedFrame::BodyArraySemantic(id)] > 1 || shared;
  if (!shared) return {};
  std::array<std::vector<uint32_t>, 101> sharing;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Example: ids 5, 105 and 205 all map to array id 5 and give (5, 105), (5, 205), (105, 205) in
  // that order; the same ids in a later frame give nothing, because told_ already holds each pair.
  for (const uint32_t id : ids) {
    const uint32_t arrayId = DepthFeedFrame::BodyArraySemantic(id);
    if (count[arrayId] < 2) continue;
    for (const uint32_t earlier : sharing[arrayId]) {
      if (earlier == id) continue;  // the same body twice is no pair of bodies
      const auto pair = std::minmax(earlier, id);
      if (told_.insert(pair).second) pairs.emplace_back(pair.first, pair.second);
    }
    sharing[arrayId].push_back(id);
  }
  return pairs;
}

const char* TrackerProcessingModeName(int32_t mode) {
  static constexpr const char* kNames[] = {"GPU", "CPU", "GPU_CUDA", "GPU_TENSORRT", "GPU_DIRECTML"};
  // Indices follow TrackerProcessingModeOf's order; any value outside 0 .. 4 is named
  // GPU_DIRECTML, the same code that function gives an unknown name.
  return mode >= 0 && mode < 5 ? kNames[mode] : "GPU_DIRECTML";
}

JointTable MakeJointTable(const k4abt_skeleton_t& skeleton, const JointPixels& color, const JointPixels& depth) {
  JointTable table{};
  for (size_t j = 0; j < kJoints; ++j) {
    const k4abt_joint_t& joint = skeleton.joints[j];
    float* row = &table[j * kJointTableColumns];
    row[0] = static_cast<float>(j);
    for (int k = 0; k < 3; ++k) row[1 + k] = joint.position.v[k];
    for (int k = 0; k < 4; ++k) row[4 + k] = joint.orientation.v[k];
    row[8] = color[j].x;
    row[9] = color[j].y;
    row[10] = depth[j].x;
    row[11] = depth[j].y;
    row[12] = static_cast<float>(joint.confidence_level);
  }
  return table;
}

BoardJointTable MakeBoardJointTable(const k4abt_skeleton_t& skeleton, const std::array<double, 9>& rotation,
                                    const std::array<double, 3>& offset) {
  BoardJointTable table{};
  for (size_t j = 0; j < kJoints; ++j) {
    const k4abt_joint_t& joint = skeleton.joints[j];
    const auto& p = joint.position.xyz;
    const std::array<float, 3> inBoard = ToBoardFrame(rotation, offset, p.x, p.y, p.z);
    float* row = &table[j * kBoardJointTableColumns];
    row[0] = static_cast<float>(j);
    for (int i = 0; i < 3; ++i) row[1 + i] = inBoard[i];
    row[4] = static_cast<float>(joint.confidence_level);
  }
  return table;
}

bool AnyJointWithin(std::span<const float> jointDepths, float farMm) {
  // The test is inclusive: with farMm 1000, a joint at exactly 1000 pauses the point cloud. An
  // empty span gives false.
  return std::any_of(jointDepths.begin(), jointDepths.end(), [farMm](float z) { return z <= farMm; });
}

std::array<uint8_t, 3> BodyColor(uint32_t bodyId) {
  static constexpr std::array<std::array<uint8_t, 3>, 7> kColors = {
      {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {204, 204, 0}, {0, 255, 255}, {255, 255, 255}}};
  // Colours repeat every seven ids: body 8 gets body 1's colour, and body 7 gets the black of
  // index 0.
  return kColors[bodyId % 7];
}

}  // namespace Quillon::Corvane

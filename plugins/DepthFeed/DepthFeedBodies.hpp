#pragma once
// The body-tracking side of a "depthFeed" node that needs no tracker and no OpenCV (library
// corvane_depthfeed_core, unit-tested under the sanitizers): the tracker's configuration, the
// body cap, the joint tables (their array semantic: DepthFeedFrame.hpp), the point-cloud pause and
// what the skeleton overlay draws.
//
// Joint table (per body, Float [32, 13]), row j for joint j: j; position x, y, z (depth camera,
// millimetres); orientation w, x, y, z; the position in the colour image (x, y) and in the depth
// image (x, y), pixels; the confidence level. Board joint table (Float [32, 5]): j; the position in
// the marker board's frame, rotation * (X + offset); the confidence level.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "Platform/K4a/K4abtApi.hpp"
#include "plugins/DepthFeed/DepthFeedConfig.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"  // BodyArraySemantic

namespace Quillon::Corvane {

inline constexpr uint32_t kMaxBodies = 99;  // per body frame; a body signal holds them and the id array
inline constexpr size_t kJoints = K4ABT_JOINT_COUNT;
inline constexpr size_t kJointTableColumns = 13;
inline constexpr size_t kBoardJointTableColumns = 5;
using JointTable = std::array<float, kJoints * kJointTableColumns>;
using BoardJointTable = std::array<float, kJoints * kBoardJointTableColumns>;

inline constexpr const char* kLiteTrackerModel = "dnn_model_2_0_lite_op11.onnx";
inline constexpr const char* kFullTrackerModel = "dnn_model_2_0_op11.onnx";

// The tracker's configuration: sensor orientation, processing mode, GPU (0 when never given) and
// model (TrackerModelLite true: the lite model, false: the full one, never given: none, the
// tracker's default).
k4abt_tracker_configuration_t TrackerConfiguration(const DepthFeedConfig& config);
// "GPU", "CPU", "GPU_CUDA", "GPU_TENSORRT", "GPU_DIRECTML".
const char* TrackerProcessingModeName(int32_t mode);

struct JointPixel {
  float x = 0;
  float y = 0;
};
using JointPixels = std::array<JointPixel, kJoints>;
// Per body id (ascending) the joints in an image, for the overlay.
using BodyJointPixels = std::map<uint32_t, JointPixels>;

JointTable MakeJointTable(const k4abt_skeleton_t& skeleton, const JointPixels& color, const JointPixels& depth);
// The position in float64, then float32.
BoardJointTable MakeBoardJointTable(const k4abt_skeleton_t& skeleton, const std::array<double, 9>& rotation,
                                    const std::array<double, 3>& offset);

// Bodies whose ids share one array id (BodyArraySemantic: 5 and 105 both give 5): in a body frame
// their joint tables go under one array semantic and a reader finds one of them. Each such pair is
// told once: NewPairs hands back the pairs of a frame's ids not handed back before, as (lower id,
// higher id), in the order the ids come. Linear in the ids when none share; at most the pairs of
// the body cap otherwise.
class SharedBodyArrayIds {
 public:
  std::vector<std::pair<uint32_t, uint32_t>> NewPairs(std::span<const uint32_t> ids);

 private:
  std::set<std::pair<uint32_t, uint32_t>> told_;
};

// True when a joint is at most `farMm` away (its z): the point cloud then pauses.
bool AnyJointWithin(std::span<const float> jointDepths, float farMm);

// The skeleton overlay: the bones in drawing order, the eyes, the colours.
inline constexpr std::array<std::pair<int, int>, 17> kSkeletonBones = {{
    {K4ABT_JOINT_HEAD, K4ABT_JOINT_NECK},
    {K4ABT_JOINT_NECK, K4ABT_JOINT_SPINE_NAVEL},
    {K4ABT_JOINT_SPINE_NAVEL, K4ABT_JOINT_PELVIS},
    {K4ABT_JOINT_NECK, K4ABT_JOINT_SHOULDER_LEFT},
    {K4ABT_JOINT_SHOULDER_LEFT, K4ABT_JOINT_ELBOW_LEFT},
    {K4ABT_JOINT_ELBOW_LEFT, K4ABT_JOINT_WRIST_LEFT},
    {K4ABT_JOINT_WRIST_LEFT, K4ABT_JOINT_THUMB_LEFT},
    {K4ABT_JOINT_WRIST_LEFT, K4ABT_JOINT_HANDTIP_LEFT},
    {K4ABT_JOINT_PELVIS, K4ABT_JOINT_KNEE_LEFT},
    {K4ABT_JOINT_KNEE_LEFT, K4ABT_JOINT_FOOT_LEFT},
    {K4ABT_JOINT_NECK, K4ABT_JOINT_SHOULDER_RIGHT},
    {K4ABT_JOINT_SHOULDER_RIGHT, K4ABT_JOINT_ELBOW_RIGHT},
    {K4ABT_JOINT_ELBOW_RIGHT, K4ABT_JOINT_WRIST_RIGHT},
    {K4ABT_JOINT_WRIST_RIGHT, K4ABT_JOINT_THUMB_RIGHT},
    {K4ABT_JOINT_WRIST_RIGHT, K4ABT_JOINT_HANDTIP_RIGHT},
    {K4ABT_JOINT_PELVIS, K4ABT_JOINT_KNEE_RIGHT},
    {K4ABT_JOINT_KNEE_RIGHT, K4ABT_JOINT_FOOT_RIGHT},
}};
// Blue, green, red of a body: by id mod 7, black, blue, green, red, (204, 204, 0), (0, 255, 255),
// white.
std::array<uint8_t, 3> BodyColor(uint32_t bodyId);
// The line between the eyes.
inline constexpr std::array<uint8_t, 3> kEyeLineColor{4, 0, 0};

}  // namespace Quillon::Corvane

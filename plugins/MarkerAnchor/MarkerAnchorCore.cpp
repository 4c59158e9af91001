#include "plugins/MarkerAnchor/MarkerAnchorCore.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "plugins/CalibrationStore/CalibrationModeNames.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

constexpr size_t kJoints = 32;
constexpr size_t kJointFloats = 13;        // per joint in the camera-frame tables
constexpr size_t kBoardJointFloats = 5;    // per joint in the board-frame tables
constexpr size_t kMarkerRecordFloats = 7;  // id, corner, X, Y, Z, u, v

std::string Number(float value) { return std::to_string(value); }

}  // namespace

void ReadMarkerAnchorParameters(const ser::ParameterSection* section, MarkerAnchorSettings& settings) {
  if (section == nullptr) return;
  const auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  if (!settings.usePremadeCalibration) {
    if (auto use = ser::GetBoolAt(value("UsePremadeCalibration"), 0)) settings.usePremadeCalibration = *use;
  }
  if (auto text = ser::GetStringAt(value("ColorResolution"), 0)) {
    settings.colorResolution = ColorResolutionNumber(*text);
    settings.colorResolutionText = *text;
  }
  if (auto text = ser::GetStringAt(value("DepthInputMode"), 0)) {
    settings.depthMode = DepthModeNumber(*text);
    settings.depthModeText = *text;
  }
  if (auto text = ser::GetStringAt(value("PremadeCalibrationDir"), 0)) settings.premadeCalibrationDir = *text;
  if (auto average = ser::GetBoolAt(value("MovingAverage"), 0)) settings.movingAverage = *average;
  // The marker keys as the marker code reads them, but for the side length, which this node has no
  // use for.
  const float sideLength = settings.markers.markerSideLength;
  ReadArucoMarkerParameters(section, settings.markers);
  settings.markers.markerSideLength = sideLength;
}

void ConfirmFpExists(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) ThrowRuntimeError("Filepath does not exist: " + path.string());
}

void ConfirmParamsValid(const MarkerAnchorSettings& settings) {
  if (settings.markers.markerIds.empty()) ThrowRuntimeError("MarkerAnchor: No aruco ids provided!");
  if (settings.markers.markerCorners.empty()) ThrowRuntimeError("MarkerAnchor: No aruco geometry provided!");
  if (settings.usePremadeCalibration) {
    const CalibrationStorePaths store = CalibrationStorePaths::Of(settings.premadeCalibrationDir);
    ConfirmFpExists(store.directory);
    ConfirmFpExists(store.archives);
    ConfirmFpExists(store.index);
  }
}

void DepthCornerStore::Update(std::span<const float> records, bool movingAverage, const std::string& who) {
  std::map<float, std::vector<MarkerPoint2>> grouped;
  for (size_t at = 0; at + kMarkerRecordFloats <= records.size(); at += kMarkerRecordFloats) {
    const float id = records[at];
    // The ids key an ordered map: a NaN would break its order.
    if (!std::isfinite(id)) ThrowFlowProcessError(who + "marker record with the id " + Number(id) + " refused");
    grouped[id].push_back({records[at + 5], records[at + 6]});
  }
  for (auto& [id, points] : grouped) {
    Entry& entry = entries_[id];
    if (!movingAverage) {
      entry.points = std::move(points);
      continue;
    }
    entry.count += 1;
    if (entry.points.empty()) {
      entry.points = std::move(points);
      continue;
    }
    // A shorter list moves only as many stored points as it has.
    const size_t n = std::min(entry.points.size(), points.size());
    for (size_t i = 0; i < n; ++i) {
      entry.points[i].x += (points[i].x - entry.points[i].x) / entry.count;
      entry.points[i].y += (points[i].y - entry.points[i].y) / entry.count;
    }
  }
}

void DepthCornerStore::ForPose(std::vector<int32_t>& ids, std::vector<MarkerCorners2>& corners,
                               const std::string& who) const {
  ids.clear();
  corners.clear();
  for (const auto& [id, entry] : entries_) {
    constexpr float kInt32Limit = 2147483648.0f;  // 2^31
    if (!(id >= -kInt32Limit && id < kInt32Limit)) {
      ThrowFlowProcessError(who + "marker id " + Number(id) + " is no int32 marker id");
    }
    if (entry.points.size() < 4) {
      ThrowFlowProcessError(who + "marker " + std::to_string(static_cast<int32_t>(id)) + " has " +
                            std::to_string(entry.points.size()) + " corner points, a marker needs 4");
    }
    ids.push_back(static_cast<int32_t>(id));
    MarkerCorners2 four;
    std::copy_n(entry.points.begin(), 4, four.begin());
    corners.push_back(four);
  }
}

bool TransformBodiesInPlace(const ser::SignalFrame* frame, const BoardPose& pose, const std::string& who) {
  using namespace DepthFeedFrame;
  const auto ids = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kBodiesSignal, kBodyIdsArray).data;
  if (ids.empty()) return false;
  const auto transformed =
      ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kBoardBodiesSignal, kBodyIdsArray).data;
  for (const uint32_t id : transformed) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      ThrowRuntimeError("Transformed IDs don't match normal IDs!");
  }
  bool wrote = false;
  for (const uint32_t id : transformed) {
    const uint32_t semantic = BodyArraySemantic(id);
    const auto joints = ser::GetSignalHelper<ser::VariantType::Float>(frame, kBodiesSignal, semantic).data;
    const auto inBoard = ser::GetSignalHelper<ser::VariantType::Float>(frame, kBoardBodiesSignal, semantic).data;
    if (joints.empty() || inBoard.empty()) {
      CVLOG(LogLevel::Debug) << "Skeleton data missing from either transformed joints or normal joints!";
      break;
    }
    if (joints.size() < kJoints * kJointFloats || inBoard.size() < kJoints * kBoardJointFloats) {
      ThrowFlowProcessError(who + "the joint tables of body " + std::to_string(id) + " hold " +
                            std::to_string(joints.size()) + " and " + std::to_string(inBoard.size()) +
                            " floats, fewer than 32 x 13 and 32 x 5");
    }
    // The values live in the record's own buffer: the frame is rewritten where it lies.
    float* out = const_cast<float*>(inBoard.data());
    for (size_t j = 0; j < kJoints; ++j) {
      const float* p = &joints[kJointFloats * j + 1];
      const std::array<float, 3> q = ToBoardFrame(pose.rotation, pose.offset, p[0], p[1], p[2]);
      std::copy(q.begin(), q.end(), out + kBoardJointFloats * j + 1);
    }
    wrote = true;
  }
  return wrote;
}

}  // namespace Quillon::Corvane

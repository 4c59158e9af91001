// The OpenCV-free half of the marker code: keys, tables, camera matrices, averaging and records.
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

// Maps a dictionary name to its position in the list, so "DICT_5X5_100" gives 5. The match is
// exact, and any other text gives 16, one past the last position.
int32_t ArucoDictionaryId(std::string_view name) {
  static constexpr std::string_view kNames[] = {"DICT_4X4_50", "DICT_4X4_100", "DICT_4X4_250", "DICT_4X4_1000",
                                                "DICT_5X5_50", "DICT_5X5_100", "DICT_5X5_250", "DICT_5X5_1000",
                                                "DICT_6X6_50", "DICT_6X6_100", "DICT_6X6_250", "DICT_6X6_1000",
                                                "DICT_7X7_50", "DICT_7X7_100", "DICT_7X7_250", "DICT_7X7_1000"};
  const auto* found = std::find(std::begin(kNames), std::end(kNames), name);
  return static_cast<int32_t>(found - std::begin(kNames));  // 16 when not found
}

// Any name other than the three board names gives -1, and the caller stores that value as it is.
int32_t ArucoBoardIndex(std::string_view name) {
  if (name == "NorthArUco") return 0;
  if (name == "SouthArUco") return 1;
  if (name == "EastArUco") return 2;
  return -1;
}

void AppendMarkerCorners(std::span<const float> values, size_t idCount, std::vector<MarkerCorners3>& corners) {
  // The floats per id must be a non-zero multiple of 12 (4 corners of x, y, z) and must divide the
  // total exactly. With idCount 0, perMarker is 0, so the call throws.
  const size_t perMarker = idCount == 0 ? 0 : values.size() / idCount;
  if (perMarker == 0 || perMarker % 12 != 0 || values.size() % perMarker != 0) {
    ThrowFlowConfigurationError(
        "ArucoMarkerCorners matrix must be of size (n,3) where n is divisible by 4, and n/4 is the number of markers");
  }
  // Every full group of 12 floats becomes one marker, so the number of markers appended is
  // values.size() / 12. For example, 2 ids with 48 floats pass the check and append 4 markers.
  // Markers are appended to what `corners` already holds.
  for (size_t at = 0; at + 12 <= values.size(); at += 12) {
    MarkerCorners3 marker;
    for (size_t k = 0; k < 4; ++k) marker[k] = {values[at + 3 * k], values[at + 3 * k + 1], values[at + 3 * k + 2]};
    corners.push_back(marker);
  }
}

// A null section leaves the block untouched, and each absent key leaves its field as it was. Only
// the first value of each string or float list is used.
void ReadArucoMarkerParameters(const ser::ParameterSection* section, ArucoMarkerParameters& block) {
  if (section == nullptr) return;
  if (auto name = ser::GetStringAt(ser::FindParameterValue(section, "ArucoBoardName"), 0)) {
    block.boardIndex = ArucoBoardIndex(*name);
  }
  if (auto name = ser::GetStringAt(ser::FindParameterValue(section, "ArUcoDictionary"), 0)) {
    block.dictionary = ArucoDictionaryId(*name);
  }
  if (const auto* value = ser::FindParameterValue(section, "ArucoMarkerLength")) {
    if (auto length = ser::GetFloatValues(value); !length.empty()) block.markerSideLength = length[0];
  }
  if (const auto* value = ser::FindParameterValue(section, "ArucoMarkerIds")) {
    const auto ids = ser::GetInt32Values(value);
    // Ids replace any earlier ones, but their corners are appended. Non-empty ids with no corner
    // floats throw.
    if (!ids.empty()) {
      block.markerIds.assign(ids.begin(), ids.end());
      const auto corners = ser::GetFloatValues(ser::FindParameterValue(section, "ArucoMarkerCorners"));
      if (corners.empty()) ThrowFlowConfigurationError("ArucoMarkerCorners not provided.");
      AppendMarkerCorners(corners, ids.size(), block.markerCorners);
    }
  }
}

CameraCalibrationMats MakeCameraCalibrationMats(const k4a_calibration_t& calibration) {
  CameraCalibrationMats mats;
  // Each camera's intrinsics become a row-major 3x3 matrix (fx, cx in row 0; fy, cy in row 1) and
  // eight distortion coefficients in the order k1, k2, p1, p2, k3, k4, k5, k6.
  const auto fill = [](const k4a_calibration_camera_t& camera, std::array<float, 9>& matrix,
                       std::array<float, 8>& distortion) {
    const auto& p = camera.intrinsics.parameters.param;
    matrix = {p.fx, 0, p.cx, 0, p.fy, p.cy, 0, 0, 1};
    distortion = {p.k1, p.k2, p.p1, p.p2, p.k3, p.k4, p.k5, p.k6};
  };
  fill(calibration.color_camera_calibration, mats.colorCameraMatrix, mats.colorDistortion);
  fill(calibration.depth_camera_calibration, mats.depthCameraMatrix, mats.depthDistortion);
  // The extrinsics are indexed [source][target], so this pair carries colour-camera points into
  // the depth frame, and the next pair carries depth points into the colour frame.
  const auto& colorToDepth = calibration.extrinsics[K4A_CALIBRATION_TYPE_COLOR][K4A_CALIBRATION_TYPE_DEPTH];
  const auto& depthToColor = calibration.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];
  std::copy_n(colorToDepth.rotation, 9, mats.colorToDepthRotation.begin());
  std::copy_n(colorToDepth.translation, 3, mats.colorToDepthTranslation.begin());
  std::copy_n(depthToColor.rotation, 9, mats.depthToColorRotation.begin());
  std::copy_n(depthToColor.translation, 3, mats.depthToColorTranslation.begin());
  return mats;
}

// The ids and corners are taken by value, so the filtering below changes only these copies. A
// duplicate id within one call throws before any state changes.
void AccumulateDetections(ArucoDetectionState& state, std::vector<int32_t> ids, std::vector<MarkerCorners2> corners) {
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    ThrowRuntimeError("Duplicate aruco marker ids are not allowed.");
  }
  // Ids foreign to the board go, each announced on standard output with its position at that moment.
  for (size_t i = 0; i < ids.size() && i < corners.size();) {
    if (std::find(state.boardIds.begin(), state.boardIds.end(), ids[i]) != state.boardIds.end()) {
      ++i;
      continue;
    }
    std::cout << "MarkerId to be removed: " << ids[i] << "\n"
              << "index: " << i << "\n"
              << std::flush;
    // The index is not advanced after an erase, so the element that slides into position i is
    // checked next.
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    corners.erase(corners.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // A first sighting gets the next slot number with a count of 1, and its corners are stored as
  // they are. Later sightings update a running mean, mean += (x - mean) / n. For example, a mean
  // of 10 with a new x of 14 at n = 2 gives 12.
  for (size_t i = 0; i < ids.size() && i < corners.size(); ++i) {
    const auto found = state.slots.find(ids[i]);
    if (found == state.slots.end()) {
      state.slots[ids[i]] = {static_cast<uint32_t>(state.knownIds.size()), 1};
      state.knownIds.push_back(ids[i]);
      state.averagedCorners.push_back(corners[i]);
      continue;
    }
    MarkerSlot& slot = found->second;
    ++slot.count;
    const float count = static_cast<float>(slot.count);
    MarkerCorners2& mean = state.averagedCorners[slot.slot];
    for (size_t k = 0; k < 4; ++k) {
      mean[k].x += (corners[i][k].x - mean[k].x) / count;
      mean[k].y += (corners[i][k].y - mean[k].y) / count;
    }
  }
}

std::vector<float> SerializeMarkers3D(const ArucoDetectionState& state) {
  std::vector<float> records;
  // Only slots present in all three containers are written, each corner as 7 floats: id, corner
  // index 0-3, X, Y, Z in the depth camera frame, then u, v in the depth image.
  const size_t slots =
      std::min({state.knownIds.size(), state.depthCameraCorners.size(), state.depthImageCorners.size()});
  records.reserve(slots * 4 * 7);
  for (size_t s = 0; s < slots; ++s) {
    for (size_t k = 0; k < 4; ++k) {
      const MarkerPoint3& X = state.depthCameraCorners[s][k];
      const MarkerPoint2& uv = state.depthImageCorners[s][k];
      records.insert(records.end(),
                     {static_cast<float>(state.knownIds[s]), static_cast<float>(k), X.x, X.y, X.z, uv.x, uv.y});
    }
  }
  return records;
}

std::vector<float> MarkersInBoardFrame(const ArucoDetectionState& state) {
  std::vector<float> records;
  // Without a valid board pose the result is empty.
  if (!state.boardPoseValid) return records;
  const auto& R = state.boardRotation;
  const auto& o = state.boardOffset;
  const size_t slots = std::min(state.knownIds.size(), state.depthCameraCorners.size());
  records.reserve(slots * 4 * 5);
  for (size_t s = 0; s < slots; ++s) {
    for (size_t k = 0; k < 4; ++k) {
      const MarkerPoint3& X = state.depthCameraCorners[s][k];
      // Each corner is offset first and then rotated by the row-major R, b = R(X + o), giving 5
      // floats per corner: id, corner index, and the board-frame x, y, z.
      const double p[3] = {X.x + o[0], X.y + o[1], X.z + o[2]};
      float b[3];
      for (int i = 0; i < 3; ++i)
        b[i] = static_cast<float>(R[3 * i] * p[0] + R[3 * i + 1] * p[1] + R[3 * i + 2] * p[2]);
      records.insert(records.end(), {static_cast<float>(state.knownIds[s]), static_cast<float>(k), b[0], b[1], b[2]});
    }
  }
  return records;
}

// Only the per-detection containers are emptied. The boardIds, the board pose and its validity
// flag are kept for the next round.
void ClearDetections(ArucoDetectionState& state) {
  state.knownIds.clear();
  state.slots.clear();
  state.averagedCorners.clear();
  state.depthImageCorners.clear();
  state.depthCameraCorners.clear();
  state.cornerIndices.clear();
}

}  // namespace Quillon::Corvane

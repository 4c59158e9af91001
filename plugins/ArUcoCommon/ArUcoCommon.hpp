#pragma once
// The marker code the depth-camera plug-ins share (library corvane_aruco_common): the marker
// parameter block and the keys that fill it, the camera matrices of a depth camera's calibration,
// and the detection state with its steps, run on a detection frame in this order:
//   DetectMarkers            find markers in a colour image, drop ids foreign to the board, average
//                            each marker's corners over every call since the last ClearDetections
//   EstimateMarkerCorners3D  each averaged marker's corners in the depth camera (X, Y, Z) and in
//                            the depth image (u, v)
//   EstimateBoardPose        the board's pose in the depth camera from the depth-image corners
//   SerializeMarkers3D, MarkersInBoardFrame   the records of the marker signals
//
//   key                 type          effect
//   ArucoBoardName      String        "NorthArUco" 0, "SouthArUco" 1, "EastArUco" 2, other -1
//   ArUcoDictionary     String        OpenCV predefined dictionary id (ArucoDictionaryId)
//   ArucoMarkerLength   Float         marker side length, millimetres
//   ArucoMarkerIds      Int32 values  replaces the ids, then reads ArucoMarkerCorners
//   ArucoMarkerCorners  Float values  per marker 4 corners x, y, z (board millimetres), appended
//
// Units: millimetres (the calibration's translations), pixels for image points. OpenCV stays inside
// the library's sources: images come in as ImageView, OpenCV objects as forward-declared pointers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "Platform/K4a/K4aApi.hpp"

namespace cv::aruco {
class Board;
class Dictionary;
}  // namespace cv::aruco

namespace Quillon::Corvane {

struct MarkerPoint2 {
  float x = 0, y = 0;
};
struct MarkerPoint3 {
  float x = 0, y = 0, z = 0;
};
using MarkerCorners2 = std::array<MarkerPoint2, 4>;
using MarkerCorners3 = std::array<MarkerPoint3, 4>;

struct ArucoMarkerParameters {
  std::optional<int32_t> dictionary;  // none until a parameter set names one
  int32_t boardIndex = -1;            // read, used by no step
  std::vector<MarkerCorners3> markerCorners;
  std::vector<int32_t> markerIds;
  float markerSideLength = 0.0f;
};

// "DICT_4X4_50" 0 ... "DICT_7X7_1000" 15 (exact, case-sensitive); any other text 16.
int32_t ArucoDictionaryId(std::string_view name);
// "NorthArUco" 0, "SouthArUco" 1, "EastArUco" 2; any other text -1.
int32_t ArucoBoardIndex(std::string_view name);

// Reads the marker keys of one section, in the table's order; an absent key or one of another type
// leaves its field. ArucoMarkerIds with at least one value replaces the ids and needs
// ArucoMarkerCorners: FlowConfigurationError "ArucoMarkerCorners not provided." or the shape text.
void ReadArucoMarkerParameters(const Serialization::ParameterSection* section, ArucoMarkerParameters& block);

// The corner check and parse for `idCount` ids: the per-marker count (values / ids) must be a
// multiple of 12 that divides the values; every run of 12 values is appended as one marker's four
// corners. Otherwise FlowConfigurationError "ArucoMarkerCorners matrix must be of size (n,3) ...".
void AppendMarkerCorners(std::span<const float> values, size_t idCount, std::vector<MarkerCorners3>& corners);

// Camera matrices [fx 0 cx; 0 fy cy; 0 0 1], distortion (k1, k2, p1, p2, k3, k4, k5, k6) and the
// extrinsics between the two cameras (rotation row-major, translation millimetres).
struct CameraCalibrationMats {
  std::array<float, 9> colorCameraMatrix{};
  std::array<float, 8> colorDistortion{};
  std::array<float, 9> depthCameraMatrix{};
  std::array<float, 8> depthDistortion{};
  std::array<float, 9> colorToDepthRotation{};
  std::array<float, 3> colorToDepthTranslation{};
  std::array<float, 9> depthToColorRotation{};
  std::array<float, 3> depthToColorTranslation{};
};
CameraCalibrationMats MakeCameraCalibrationMats(const k4a_calibration_t& calibration);

struct MarkerSlot {
  uint32_t slot = 0;
  uint32_t count = 0;  // observations averaged
};

struct ArucoDetectionState {
  std::shared_ptr<cv::aruco::Board> board;
  std::shared_ptr<cv::aruco::Dictionary> dictionary;
  std::vector<int32_t> boardIds;  // the board's ids, as CreateArucoBoard made it
  std::vector<int32_t> knownIds;  // in the order of first detection; position = slot
  std::map<int32_t, MarkerSlot> slots;
  std::vector<MarkerCorners2> averagedCorners;     // colour image
  std::vector<MarkerCorners2> depthImageCorners;   // depth image (u, v)
  std::vector<MarkerCorners3> depthCameraCorners;  // depth camera (X, Y, Z)
  std::vector<std::array<int32_t, 4>> cornerIndices;
  std::array<double, 9> boardRotation{};  // a depth-camera point X maps to rotation * (X + offset)
  std::array<double, 3> boardOffset{};
  bool boardPoseValid = false;
  int32_t valuesPerRecord = 7;
  std::string windowTitle = "ArUcoMarkerDetection";
};

// An 8-bit image the caller owns: 1 channel, or 3 (BGR); rows `stride` bytes apart.
struct ImageView {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t stride = 0;
};

// The dictionary and board of the block (OpenCV's checks apply). FlowConfigurationError when the
// block names no dictionary.
void CreateArucoBoard(const ArucoMarkerParameters& block, ArucoDetectionState& state);
void DetectMarkers(ArucoDetectionState& state, const ImageView& image);
// What DetectMarkers does with one detection (ids and corners as the detector found them): refuse
// duplicates, drop ids foreign to the board (two lines each on standard output), average the rest.
void AccumulateDetections(ArucoDetectionState& state, std::vector<int32_t> ids, std::vector<MarkerCorners2> corners);
// FlowProcessError "ArUcoCommon: missing marker side length!" for a side length of 0.
void EstimateMarkerCorners3D(ArucoDetectionState& state, const CameraCalibrationMats& mats, float sideLength);
// With `showAxes`, draws the board's axes into `image` (3 channels) and shows it in a window.
void EstimateBoardPose(ArucoDetectionState& state, const CameraCalibrationMats& mats, const ImageView& image,
                       bool showAxes);
// Per slot and corner: id, corner index, X, Y, Z, u, v.
std::vector<float> SerializeMarkers3D(const ArucoDetectionState& state);
// With a valid board pose, per slot and corner: id, corner index, and the corner in the board frame.
std::vector<float> MarkersInBoardFrame(const ArucoDetectionState& state);
// Forgets the detections; the board pose stays.
void ClearDetections(ArucoDetectionState& state);

}  // namespace Quillon::Corvane

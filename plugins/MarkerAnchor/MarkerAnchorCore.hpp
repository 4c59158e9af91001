#pragma once
// The plain logic of "MarkerAnchor" (library corvane_markeranchor_core, OpenCV-free, unit-tested
// under the sanitizers): its parameters, the checks of its build-up, the store of the marker
// corners it accumulates from its parent's frames, and the rewriting of the bodies' board-frame
// joints in its parent's frame. The node (MarkerAnchor.hpp) adds the calibration and the board
// pose.
//
//   key                    type          default          meaning
//   UsePremadeCalibration  Bool          false            take the calibration from the store in
//                                                         PremadeCalibrationDir, not from the raw
//                                                         calibration; once a section set it true,
//                                                         later sections' values are not read
//   ColorResolution        String        (720P)           "COLOR_MODE_OFF" ... "COLOR_MODE_2160P",
//                                                         other: 3072P; the text keys the store
//   DepthInputMode         String        (WFOV_2X2BINNED) "NFOV_2X2BINNED", "NFOV_UNBINNED",
//                                                         "WFOV_2X2BINNED", other: WFOV unbinned;
//                                                         the text keys the store
//   ArUcoDictionary        String        none             the board's dictionary (needed):
//                                                         "DICT_4X4_50" ... "DICT_7X7_1000"
//   PremadeCalibrationDir  String        empty            the calibration store's directory
//   MovingAverage          Bool          true             average each marker's corners over the
//                                                         frames, or keep the latest
//   ArucoMarkerIds         Int32 values  empty            the board's marker ids (needed); a list
//                                                         replaces the earlier one
//   ArucoMarkerCorners     Float values  empty            per marker 4 corners x, y, z (board
//                                                         millimetres), appended; needed with
//                                                         ArucoMarkerIds
//   ArucoBoardName         String        other (-1)       "NorthArUco", "SouthArUco", "EastArUco";
//                                                         read, used by no step
// Every section the node references is read in order. ArucoMarkerLength is not read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "Platform/K4a/K4aApi.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"

namespace Quillon::Corvane {

struct MarkerAnchorSettings {
  int32_t depthMode = K4A_DEPTH_MODE_WFOV_2X2BINNED;
  std::string depthModeText;
  int32_t colorResolution = K4A_COLOR_RESOLUTION_720P;
  std::string colorResolutionText;
  bool usePremadeCalibration = false;
  std::filesystem::path premadeCalibrationDir;
  bool movingAverage = true;
  ArucoMarkerParameters markers;
};

// Reads the keys of one section (absent keys and values of another type leave their fields).
// Throws FlowConfigurationError for marker corners that do not fit the ids (ArUcoCommon's texts).
void ReadMarkerAnchorParameters(const Serialization::ParameterSection* section, MarkerAnchorSettings& settings);

// The build-up checks, as standard runtime errors: "MarkerAnchor: No aruco ids provided!",
// "MarkerAnchor: No aruco geometry provided!", and with UsePremadeCalibration the store's
// directory, its archive folder and its index ("Filepath does not exist: <path>").
void ConfirmParamsValid(const MarkerAnchorSettings& settings);
void ConfirmFpExists(const std::filesystem::path& path);

// The marker corners in the depth image, per marker id (ascending), each with its sample count.
class DepthCornerStore {
 public:
  struct Entry {
    std::vector<MarkerPoint2> points;
    float count = 0;
  };

  // `records`: the marker records of a frame, 7 floats each (id, corner, X, Y, Z, u, v; a shorter
  // rest is ignored). The (u, v) of each id, in record order, update its entry: with
  // `movingAverage` each stored point moves to the running mean (as many points as both lists
  // have), an entry without points takes the new ones; otherwise the new points replace the
  // stored ones. Throws FlowProcessError (starting `who`) for an id that is not finite.
  void Update(std::span<const float> records, bool movingAverage, const std::string& who);
  const std::map<float, Entry>& Entries() const { return entries_; }

  // The ids (truncated to integers) and each one's first four points, for the board's pose.
  // Throws FlowProcessError (starting `who`) for an id outside the int32 range or one with fewer
  // than four points.
  void ForPose(std::vector<int32_t>& ids, std::vector<MarkerCorners2>& corners, const std::string& who) const;

 private:
  std::map<float, Entry> entries_;
};

// Rewrites, in the frame, the board-frame joints of every body the board-frame signal names:
// positions 1 to 3 of each 5-float group of its table become R^T (p - t) = rotation * (p + offset)
// of the body's joint position p (positions 1 to 3 of each 13-float group of its camera-frame
// table); nothing else changes. A body's tables are found by the array semantic its producer
// gives them, ((id - 1) mod 100) + 1. Returns whether anything was written.
// Failures: "Transformed IDs don't match normal IDs!" (standard runtime error) for a board-frame
// id missing from the bodies' ids; FlowProcessError (starting `who`, naming the body) for a table
// shorter than 32 x 13 or 32 x 5 floats. A body whose tables are absent ends the rewriting (logged
// at Debug: "Skeleton data missing from either transformed joints or normal joints!").
bool TransformBodiesInPlace(const Serialization::SignalFrame* frame, const BoardPose& pose, const std::string& who);

}  // namespace Quillon::Corvane

// The OpenCV half of the marker code: dictionary and board, detection, marker and board poses.
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "Core/CorvaneExceptions.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"

namespace Quillon::Corvane {

namespace {

cv::Mat MatOf(const ImageView& image) {
  // A null or empty view gives an empty Mat. Any channel count other than 3 is taken as one
  // channel.
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) return {};
  // The Mat wraps the caller's pixels with their stride and does not copy them.
  return cv::Mat(image.height, image.width, image.channels == 3 ? CV_8UC3 : CV_8UC1, image.data, image.stride);
}

// Views of the block's float arrays (OpenCV reads them, never writes).
template <size_t N>
cv::Mat Matrix(const std::array<float, N>& values, int rows, int cols) {
  // The Mat constructor takes a non-const pointer. The view shares the array's storage.
  return cv::Mat(rows, cols, CV_32F, const_cast<float*>(values.data()));
}

// The detector settings of OpenCV 4.8's defaults, set one by one: this OpenCV's own may differ.
cv::Ptr<cv::aruco::DetectorParameters> DetectorSettings() {
  auto settings = cv::aruco::DetectorParameters::create();
  settings->adaptiveThreshWinSizeMin = 3;
  settings->adaptiveThreshWinSizeMax = 23;
  settings->adaptiveThreshWinSizeStep = 10;
  settings->adaptiveThreshConstant = 7;
  settings->minMarkerPerimeterRate = 0.03;
  settings->maxMarkerPerimeterRate = 4.0;
  settings->cornerRefinementMethod = cv::aruco::CORNER_REFINE_NONE;
  settings->markerBorderBits = 1;
  settings->errorCorrectionRate = 0.6;
  return settings;
}

}  // namespace

void CreateArucoBoard(const ArucoMarkerParameters& block, ArucoDetectionState& state) {
  if (!block.dictionary) ThrowFlowConfigurationError("ArUcoCommon: no ArUcoDictionary given for the marker board");
  cv::Ptr<cv::aruco::Dictionary> dictionary = cv::aruco::getPredefinedDictionary(*block.dictionary);
  std::vector<std::vector<cv::Point3f>> objectPoints;
  for (const MarkerCorners3& marker : block.markerCorners) {
    // Each marker gives OpenCV one list of its four board corners. The lists pair by index with
    // markerIds.
    objectPoints.push_back({});
    for (const MarkerPoint3& p : marker) objectPoints.back().emplace_back(p.x, p.y, p.z);
  }
  cv::Ptr<cv::aruco::Board> board = cv::aruco::Board::create(objectPoints, dictionary, block.markerIds);
  // The state changes only after Board::create returns, so a refused block keeps the previous
  // board.
  state.dictionary = dictionary;
  state.board = board;
  state.boardIds = block.markerIds;
}

void DetectMarkers(ArucoDetectionState& state, const ImageView& image) {
  std::vector<int> ids;
  std::vector<std::vector<cv::Point2f>> found;
  cv::aruco::detectMarkers(MatOf(image), cv::Ptr<cv::aruco::Dictionary>(state.dictionary), found, ids,
                           DetectorSettings());
  std::vector<MarkerCorners2> corners;
  for (const auto& marker : found) {
    MarkerCorners2 four;
    // Missing corners stay at zero. At most four are copied.
    for (size_t k = 0; k < 4 && k < marker.size(); ++k) four[k] = {marker[k].x, marker[k].y};
    corners.push_back(four);
  }
  AccumulateDetections(state, std::vector<int32_t>(ids.begin(), ids.end()), std::move(corners));
}

void EstimateMarkerCorners3D(ArucoDetectionState& state, const CameraCalibrationMats& mats, float sideLength) {
  // Only an exact zero is refused.
  if (sideLength == 0.0f) ThrowFlowProcessError("ArUcoCommon: missing marker side length!");
  // With no markers known, the previous 3D results are kept, not cleared.
  if (state.knownIds.empty()) return;
  state.depthCameraCorners.clear();
  state.depthImageCorners.clear();
  state.cornerIndices.clear();

  const double half = static_cast<double>(sideLength) / 2;
  // The marker's own corners are centred on its middle. A side of 40 gives half 20 and the corners
  // (-20, 20, 0), (20, 20, 0), (20, -20, 0) and (-20, -20, 0).
  const cv::Point3d own[4] = {{-half, half, 0}, {half, half, 0}, {half, -half, 0}, {-half, -half, 0}};
  std::vector<std::vector<cv::Point2f>> averaged;
  for (const MarkerCorners2& marker : state.averagedCorners) {
    averaged.push_back({});
    for (const MarkerPoint2& p : marker) averaged.back().emplace_back(p.x, p.y);
  }
  std::vector<cv::Vec3d> rotations, translations;
  // Gives one pose per averaged marker in slot order: a Rodrigues rotation vector, and a
  // translation in the side length's unit, millimetres.
  cv::aruco::estimatePoseSingleMarkers(averaged, sideLength, Matrix(mats.colorCameraMatrix, 3, 3),
                                       Matrix(mats.colorDistortion, 8, 1), rotations, translations);

  const cv::Matx33d colorToDepth(Matrix(mats.colorToDepthRotation, 3, 3));
  const cv::Vec3d colorToDepthShift(mats.colorToDepthTranslation[0], mats.colorToDepthTranslation[1],
                                    mats.colorToDepthTranslation[2]);
  cv::Mat colorToDepthVector;
  // projectPoints takes its rotation as a Rodrigues vector, so the same colour-to-depth rotation
  // is converted here.
  cv::Rodrigues(Matrix(mats.colorToDepthRotation, 3, 3), colorToDepthVector);
  for (size_t slot = 0; slot < rotations.size(); ++slot) {
    cv::Matx33d rotation;
    cv::Rodrigues(rotations[slot], rotation);
    std::vector<cv::Point3f> inColor;
    MarkerCorners3 inDepth;
    for (size_t k = 0; k < 4; ++k) {
      const cv::Vec3d colorPoint = rotation * cv::Vec3d(own[k].x, own[k].y, own[k].z) + translations[slot];
      // The float-rounded corner feeds both the depth-camera point and the projection, so the two
      // outputs come from one value.
      const cv::Point3f stored(static_cast<float>(colorPoint[0]), static_cast<float>(colorPoint[1]),
                               static_cast<float>(colorPoint[2]));
      inColor.push_back(stored);
      const cv::Vec3d depthPoint = colorToDepth * cv::Vec3d(stored.x, stored.y, stored.z) + colorToDepthShift;
      inDepth[k] = {static_cast<float>(depthPoint[0]), static_cast<float>(depthPoint[1]),
                    static_cast<float>(depthPoint[2])};
    }
    std::vector<cv::Point2f> projected;
    // projectPoints applies the colour-to-depth extrinsics itself, so the colour-frame corners
    // land in the depth image.
    cv::projectPoints(inColor, colorToDepthVector, Matrix(mats.colorToDepthTranslation, 3, 1),
                      Matrix(mats.depthCameraMatrix, 3, 3), Matrix(mats.depthDistortion, 8, 1), projected);
    MarkerCorners2 uv;
    for (size_t k = 0; k < 4; ++k) uv[k] = {projected[k].x, projected[k].y};
    state.depthCameraCorners.push_back(inDepth);
    state.depthImageCorners.push_back(uv);
    state.cornerIndices.push_back({0, 1, 2, 3});
  }
}

void EstimateBoardPose(ArucoDetectionState& state, const CameraCalibrationMats& mats, const ImageView& image,
                       bool showAxes) {
  if (state.knownIds.empty()) return;
  std::vector<std::vector<cv::Point2f>> corners;
  for (const MarkerCorners2& marker : state.depthImageCorners) {
    corners.push_back({});
    for (const MarkerPoint2& p : marker) corners.back().emplace_back(p.x, p.y);
  }
  // The ids pair by position with depthImageCorners. This holds only if EstimateMarkerCorners3D
  // ran after the last DetectMarkers, keeping both in slot order.
  const std::vector<int> ids(state.knownIds.begin(), state.knownIds.end());
  cv::Mat rotationVector = cv::Mat::zeros(3, 1, CV_64F);
  cv::Mat translation = cv::Mat::zeros(3, 1, CV_64F);
  const cv::Mat depthMatrix = Matrix(mats.depthCameraMatrix, 3, 3);
  const cv::Mat depthDistortion = Matrix(mats.depthDistortion, 8, 1);
  // No extrinsic guess is used. The zero vectors are only outputs, and `used` counts the markers
  // matched.
  const int used = cv::aruco::estimatePoseBoard(corners, ids, cv::Ptr<cv::aruco::Board>(state.board), depthMatrix,
                                                depthDistortion, rotationVector, translation, false);
  // When no marker is used, the previous pose and its flag are kept.
  if (used > 0) {
    cv::Matx33d rotation;
    cv::Rodrigues(rotationVector, rotation);
    // The board pose maps a board point B to R B + t. Its inverse is R^T (X - t), so the transpose
    // and the offset -t match the state's rotation * (X + offset).
    const cv::Matx33d transposed = rotation.t();
    for (int i = 0; i < 9; ++i) state.boardRotation[i] = transposed.val[i];
    for (int i = 0; i < 3; ++i) state.boardOffset[i] = -translation.at<double>(i);
    state.boardPoseValid = true;
  }
  // The axes are drawn even when the pose failed, using the zero vectors. They are drawn into the
  // caller's pixels, since MatOf does not copy.
  if (showAxes) {
    cv::Mat shown = MatOf(image);
    if (shown.empty()) return;
    cv::drawFrameAxes(shown, depthMatrix, depthDistortion, rotationVector, translation, 200, 2);
    cv::imshow("DetectedArUcoBx", shown);
    // The 10 ms wait lets the window redraw.
    cv::waitKey(10);
  }
}

}  // namespace Quillon::Corvane

// The marker code shared by the depth-camera plug-ins (plugins/ArUcoCommon): its keys and tables,
// the averaging of detections, and the marker and board poses on an image drawn with OpenCV.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "Core/CorvaneExceptions.hpp"
#include "Platform/K4a/RawCalibration.hpp"
#include "Platform/K4a/SimulatedCameras.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace ParameterTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Serialization::Fnv1a32;

// Tests the ArUco helpers: name tables for dictionaries and boards, reading marker keys into an
// ArucoMarkerParameters block, averaging 2D corner detections in an ArucoDetectionState, and pose
// estimation. The pose test drives one state through CreateArucoBoard, DetectMarkers,
// EstimateMarkerCorners3D and EstimateBoardPose, then reads it out with SerializeMarkers3D and
// MarkersInBoardFrame. That test builds a k4a calibration and renders a board at a known pose with
// OpenCV, so results can be checked against exact geometry. kShapeError is the message every
// refused corner count must give.
constexpr const char* kShapeError =
    "ArucoMarkerCorners matrix must be of size (n,3) where n is divisible by 4, and n/4 is the number of markers";

TEST(ArucoTables, DictionaryAndBoardNames) {
  // Each id shown matches OpenCV's predefined dictionary numbering, which DrawBoard relies on when
  // it passes block.dictionary to getPredefinedDictionary.
  EXPECT_EQ(ArucoDictionaryId("DICT_4X4_50"), 0);
  EXPECT_EQ(ArucoDictionaryId("DICT_4X4_100"), 1);
  EXPECT_EQ(ArucoDictionaryId("DICT_5X5_1000"), 7);
  EXPECT_EQ(ArucoDictionaryId("DICT_6X6_50"), 8);
  EXPECT_EQ(ArucoDictionaryId("DICT_7X7_1000"), 15);
  // Matching is exact and case-sensitive: a lower-case name, a trailing space, the empty string or
  // an unlisted name all give 16.
  for (const char* other : {"dict_4x4_100", "DICT_4X4_100 ", "", "DICT_ARUCO_ORIGINAL"}) {
    EXPECT_EQ(ArucoDictionaryId(other), 16) << other;
  }
  EXPECT_EQ(ArucoBoardIndex("NorthArUco"), 0);
  EXPECT_EQ(ArucoBoardIndex("SouthArUco"), 1);
  EXPECT_EQ(ArucoBoardIndex("EastArUco"), 2);
  // An unknown board name gives -1.
  EXPECT_EQ(ArucoBoardIndex("WestArUco"), -1);
}

TEST(ArucoParameters, CornerCountsAgainstIds) {
  struct Case {
    // ids and values are the input sizes; groups is how many four-corner entries get appended.
    size_t ids, values;
    bool accepted;
    size_t groups;
  };
  // Each group is four x, y, z corners, so 12 floats. 96 floats give 8 groups, while 95 and 35 are
  // not multiples of 3. One id with 24 floats is accepted as two groups, two ids with 36 floats
  // are refused, and zero ids are refused even with a full group.
  for (const Case& c : {Case{8, 96, true, 8},
                        {8, 95, false, 0},
                        {1, 24, true, 2},
                        {3, 36, true, 3},
                        {3, 35, false, 0},
                        {3, 2, false, 0},
                        {2, 36, false, 0},
                        {0, 12, false, 0}}) {
    std::vector<float> values(c.values);
    // Each value equals its index, so a corner's position in the input can be read off its value.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    std::vector<MarkerCorners3> corners(1);  // appended to, never emptied
    // ErrorText gives the exception's text, or "<no exception>" when nothing is thrown.
    const std::string error = ErrorText([&] { AppendMarkerCorners(values, c.ids, corners); });
    EXPECT_EQ(error, c.accepted ? "<no exception>" : kShapeError) << c.ids << " ids, " << c.values << " values";
    // A refusal appends nothing; an accepted input appends its groups after the entry already
    // present.
    ASSERT_EQ(corners.size(), 1 + c.groups);
    if (c.groups > 0) {
      EXPECT_EQ(corners[1][0].x, 0.0f);
      EXPECT_EQ(corners[1][1].x, 3.0f);  // values 4 to 6: the second corner
      // The last float is 12 × groups − 1, e.g. 95 for 8 groups.
      EXPECT_EQ(corners.back()[3].z, static_cast<float>(12 * c.groups - 1));
    }
  }
}

// One section of marker keys as a parameter set; ids and corners only when given.
std::vector<uint8_t> MarkerSection(std::optional<ArrayMaker> ids, std::optional<ArrayMaker> corners) {
  std::vector<Param> params = {Param{Fnv1a32("ArUcoDictionary"), Strings({"DICT_5X5_100"})},
                               Param{Fnv1a32("ArucoBoardName"), Strings({"SouthArUco"})},
                               Param{Fnv1a32("ArucoMarkerLength"), Floats({42.5f})}};
  if (ids) params.push_back({Fnv1a32("ArucoMarkerIds"), *ids});
  if (corners) params.push_back({Fnv1a32("ArucoMarkerCorners"), *corners});
  // BuildSet gets the parameters in ascending hashed-id order, as FlatBuffers key lookup needs.
  std::sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.id < b.id; });
  return BuildSet({Section{7, params}});
}

TEST(ArucoParameters, KeysFillTheBlock) {
  // Two ids with 24 floats give two marker corner groups.
  const auto set = MarkerSection(Int32s({4, 2}), Floats(std::vector<float>(24, 1.5f)));
  ArucoMarkerParameters block;
  ReadArucoMarkerParameters(RootOf(set)->array()->Get(0), block);
  // "DICT_5X5_100" maps to 5 through the same table ArucoDictionaryId uses.
  EXPECT_EQ(block.dictionary, 5);
  EXPECT_EQ(block.boardIndex, 1);
  EXPECT_EQ(block.markerSideLength, 42.5f);
  EXPECT_EQ(block.markerIds, (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(block.markerCorners.size(), 2u);

  struct Refused {
    const char* what;
    std::optional<ArrayMaker> corners;
    std::string error;
  };
  // Missing, empty and Int32-typed corners all report "not provided"; only a float array of the
  // wrong size gets the shape error.
  for (const Refused& r :
       {Refused{"no corners", std::nullopt, "ArucoMarkerCorners not provided."},
        Refused{"empty corners", Floats({}), "ArucoMarkerCorners not provided."},
        Refused{"Int32 corners", Int32s(std::vector<int32_t>(24, 1)), "ArucoMarkerCorners not provided."},
        Refused{"23 values", Floats(std::vector<float>(23, 1.0f)), kShapeError}}) {
    const auto refused = MarkerSection(Int32s({4, 2}), r.corners);
    ArucoMarkerParameters other;
    EXPECT_EQ(ErrorText([&] { ReadArucoMarkerParameters(RootOf(refused)->array()->Get(0), other); }), r.error)
        << r.what;
  }
  // Without ids the corners are not read at all.
  const auto noIds = MarkerSection(Int32s({}), Floats(std::vector<float>(5, 1.0f)));
  ArucoMarkerParameters untouched;
  ReadArucoMarkerParameters(RootOf(noIds)->array()->Get(0), untouched);
  EXPECT_TRUE(untouched.markerIds.empty());
  EXPECT_TRUE(untouched.markerCorners.empty());
}

// A 10-pixel square, with corners from the top-left going clockwise in image coordinates (y down).
MarkerCorners2 Square(float x, float y) { return {{{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}}}; }

TEST(ArucoDetections, CornersAverageOverEveryDetectionSinceTheLastClear) {
  ArucoDetectionState state;
  state.boardIds = {3, 7};
  // Marker 7 is seen three times before marker 3 is seen at all.
  for (float x : {10.0f, 11.0f, 15.0f}) AccumulateDetections(state, {7}, {Square(x, 0)});
  AccumulateDetections(state, {3, 7}, {Square(100, 100), Square(12, 0)});
  // knownIds follows the order of first detection, and each slot index is the position in that
  // list.
  EXPECT_EQ(state.knownIds, (std::vector<int32_t>{7, 3}));
  EXPECT_EQ(state.slots.at(7).count, 4u);
  EXPECT_EQ(state.slots.at(3).slot, 1u);
  // Marker 7's corner 0 x is (10 + 11 + 15 + 12) / 4 = 12; corner 1 lies 10 further right, so 22.
  EXPECT_FLOAT_EQ(state.averagedCorners[0][0].x, 12.0f);
  EXPECT_FLOAT_EQ(state.averagedCorners[0][1].x, 22.0f);
  // Marker 3 was seen once, so corner 2 keeps y = 100 + 10.
  EXPECT_FLOAT_EQ(state.averagedCorners[1][2].y, 110.0f);
  ClearDetections(state);
  // Clearing empties known ids, slots and averages, so the next detection is averaged alone (40,
  // not a mix with 12).
  EXPECT_TRUE(state.knownIds.empty() && state.slots.empty() && state.averagedCorners.empty());
  AccumulateDetections(state, {7}, {Square(40, 0)});
  EXPECT_FLOAT_EQ(state.averagedCorners[0][0].x, 40.0f);
}

TEST(ArucoDetections, ForeignIdsAreDroppedAndAnnouncedDuplicatesRefused) {
  ArucoDetectionState state;
  state.boardIds = {1, 2};
  testing::internal::CaptureStdout();
  // Ids not on the board are removed with a printed line. The index is the position after earlier
  // removals, so 9 and then 8 both report 0.
  AccumulateDetections(state, {9, 8}, {Square(0, 0), Square(20, 0)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MarkerId to be removed: 9\nindex: 0\nMarkerId to be removed: 8\nindex: 0\n");
  EXPECT_TRUE(state.knownIds.empty() && state.averagedCorners.empty());

  testing::internal::CaptureStdout();
  // 5 is removed at index 1, 1 moves into index 1, and 6 is then at index 2. Corners go with their
  // ids, so marker 1 keeps Square(2, 0).
  AccumulateDetections(state, {2, 5, 1, 6}, {Square(0, 0), Square(1, 0), Square(2, 0), Square(3, 0)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MarkerId to be removed: 5\nindex: 1\nMarkerId to be removed: 6\nindex: 2\n");
  EXPECT_EQ(state.knownIds, (std::vector<int32_t>{2, 1}));
  EXPECT_FLOAT_EQ(state.averagedCorners[1][0].x, 2.0f);

  // A repeated id within one call throws, and id 4 is not added to knownIds.
  EXPECT_EQ(ErrorText([&] {
              AccumulateDetections(state, {1, 4, 1}, {Square(0, 0), Square(0, 0), Square(0, 0)});
            }),
            "Duplicate aruco marker ids are not allowed.");
  EXPECT_EQ(state.knownIds.size(), 2u);
}

TEST(ArucoPoses, NothingKnownLeavesEverythingAsItWas) {
  ArucoDetectionState state;
  // A marker value shows whether the rotation is written when no pose can be found.
  state.boardRotation[0] = 5;
  const CameraCalibrationMats mats;
  // A side length of 0 is refused with a FlowProcessError carrying this text.
  EXPECT_EQ(ErrorText([&] { EstimateMarkerCorners3D(state, mats, 0.0f); }), "ArUcoCommon: missing marker side length!");
  EXPECT_THROW(EstimateMarkerCorners3D(state, mats, 0.0f), FlowProcessError);
  // With a valid side length but no known markers, nothing is filled, the pose stays invalid and
  // boardRotation keeps its 5.
  EstimateMarkerCorners3D(state, mats, 100.0f);
  EstimateBoardPose(state, mats, {}, false);
  EXPECT_TRUE(state.depthCameraCorners.empty() && state.depthImageCorners.empty() && state.cornerIndices.empty());
  EXPECT_FALSE(state.boardPoseValid);
  EXPECT_EQ(state.boardRotation[0], 5.0);
  EXPECT_TRUE(SerializeMarkers3D(state).empty());
  EXPECT_TRUE(MarkersInBoardFrame(state).empty());
}

// --- on an image drawn with OpenCV ---

cv::Matx33d Rotation(double xDegrees, double yDegrees) {
  // Turn about x, then about y, applied after the flip below.
  cv::Matx33d rx, ry;
  cv::Rodrigues(cv::Vec3d(xDegrees * CV_PI / 180, 0, 0), rx);
  cv::Rodrigues(cv::Vec3d(0, yDegrees * CV_PI / 180, 0), ry);
  // diag(1, -1, -1) keeps board x, negates y and z, so the board's +z points toward the camera and
  // its y appears up in an image whose y runs down.
  return rx * ry * cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);  // facing the camera, board y up
}

// A colour camera without distortion and a depth camera with it, turned and shifted against it.
k4a_calibration_t Calibration() {
  // Zero-initialised, so the colour camera's distortion coefficients all stay 0.
  k4a_calibration_t calibration{};
  auto& color = calibration.color_camera_calibration;
  color.resolution_width = 1280;
  color.resolution_height = 960;
  color.intrinsics.parameters.param.fx = color.intrinsics.parameters.param.fy = 1000;
  color.intrinsics.parameters.param.cx = 640;
  color.intrinsics.parameters.param.cy = 480;
  auto& depth = calibration.depth_camera_calibration;
  depth.resolution_width = depth.resolution_height = 512;
  auto& p = depth.intrinsics.parameters.param;
  p.fx = 252, p.fy = 251, p.cx = 257, p.cy = 254, p.k1 = 0.08f, p.k2 = -0.02f, p.p1 = 4e-4f, p.p2 = -2e-4f;
  cv::Matx33d colorToDepth;
  // The depth camera is turned −6° about x and 0.4° about y against the colour camera.
  cv::Rodrigues(cv::Vec3d(-6 * CV_PI / 180, 0.4 * CV_PI / 180, 0), colorToDepth);
  const cv::Vec3d shift(32, 2, -4);
  auto& e = calibration.extrinsics[K4A_CALIBRATION_TYPE_COLOR][K4A_CALIBRATION_TYPE_DEPTH];
  auto& back = calibration.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];
  // A rotation's inverse is its transpose, and the back translation −Rᵀ·shift undoes
  // colour-to-depth exactly.
  const cv::Matx33d inverse = colorToDepth.t();
  const cv::Vec3d backShift = -(inverse * shift);
  for (int i = 0; i < 9; ++i) {
    // cv::Matx stores its values row-major, the same order the 9 rotation floats use here.
    e.rotation[i] = static_cast<float>(colorToDepth.val[i]);
    back.rotation[i] = static_cast<float>(inverse.val[i]);
  }
  for (int i = 0; i < 3; ++i) {
    e.translation[i] = static_cast<float>(shift[i]);
    back.translation[i] = static_cast<float>(backShift[i]);
  }
  return calibration;
}

struct Board {
  ArucoMarkerParameters block;
  // A board point x is in the colour camera at rotation · x + translation.
  cv::Matx33d rotation;  // board into the colour camera
  cv::Vec3d translation;
};

Board TestBoard() {
  Board board;
  board.block.dictionary = 0;
  board.block.markerSideLength = 100;
  // Ids are taken from dictionary 0 (DICT_4X4_50).
  board.block.markerIds = {5, 9, 13, 21};
  // Four markers of side 100, centred at ±70, leave a gap of 40. Corners run top-left, top-right,
  // bottom-right, bottom-left in board coordinates with y up.
  for (const auto& [cx, cy] : {std::pair{-70.0f, 70.0f}, {70.0f, 70.0f}, {-70.0f, -70.0f}, {70.0f, -70.0f}}) {
    board.block.markerCorners.push_back(
        {{{cx - 50, cy + 50, 0}, {cx + 50, cy + 50, 0}, {cx + 50, cy - 50, 0}, {cx - 50, cy - 50, 0}}});
  }
  board.rotation = Rotation(20, -10);
  // The board sits 500 units in front of the colour camera, slightly off-centre.
  board.translation = {30, -20, 500};
  return board;
}

// The board drawn into a white 1280 x 960 image at four times the resolution, then reduced: each
// pixel holds the mean of what it covers.
cv::Mat DrawBoard(const Board& board, const CameraCalibrationMats& mats) {
  constexpr int kScale = 4;
  // colorCameraMatrix is a row-major 3 × 3: fx at 0, cx at 2, fy at 4, cy at 5.
  const cv::Matx33d K(mats.colorCameraMatrix[0], 0, mats.colorCameraMatrix[2], 0, mats.colorCameraMatrix[4],
                      mats.colorCameraMatrix[5], 0, 0, 1);
  // A pixel centre u of the image is at kScale u + (kScale - 1) / 2 in the large one.
  const cv::Matx33d large(kScale, 0, (kScale - 1) / 2.0, 0, kScale, (kScale - 1) / 2.0, 0, 0, 1);
  // A white canvas at four times the size, so the black marker cells stand out after reduction.
  cv::Mat canvas(960 * kScale, 1280 * kScale, CV_8UC1, cv::Scalar(255));
  const auto dictionary = cv::aruco::getPredefinedDictionary(*board.block.dictionary);
  constexpr int kSide = 600;
  for (size_t m = 0; m < board.block.markerIds.size(); ++m) {
    cv::Mat marker;
    // borderBits 1: a one-cell black border around the marker's bits.
    cv::aruco::drawMarker(dictionary, board.block.markerIds[m], kSide, marker, 1);
    // These are the outer edges of the marker image in pixel-centre coordinates (−0.5 to kSide −
    // 0.5), matching the marker's outer corners on the board.
    std::vector<cv::Point2f> from = {
        {-0.5f, -0.5f}, {kSide - 0.5f, -0.5f}, {kSide - 0.5f, kSide - 0.5f}, {-0.5f, kSide - 0.5f}};
    std::vector<cv::Point2f> to;
    for (const MarkerPoint3& corner : board.block.markerCorners[m]) {
      const cv::Vec3d inCamera = board.rotation * cv::Vec3d(corner.x, corner.y, corner.z) + board.translation;
      // Projected with the colour matrix only, since the colour camera has no distortion, then
      // mapped into the large canvas; e.g. u = 0 becomes 1.5.
      const cv::Vec3d pixel = large * K * inCamera;
      to.emplace_back(static_cast<float>(pixel[0] / pixel[2]), static_cast<float>(pixel[1] / pixel[2]));
    }
    // BORDER_TRANSPARENT leaves canvas pixels outside the warped marker alone, so each marker is
    // added without erasing the earlier ones.
    cv::warpPerspective(marker, canvas, cv::getPerspectiveTransform(from, to), canvas.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
  }
  cv::Mat image;
  // INTER_AREA with an exact factor of 4 gives each pixel the mean of its 4 × 4 block.
  cv::resize(canvas, image, cv::Size(1280, 960), 0, 0, cv::INTER_AREA);
  return image;
}

// A view of the single-channel 8-bit image; step[0] is the row length in bytes.
ImageView ViewOf(cv::Mat& image) { return {image.data, image.cols, image.rows, image.channels(), image.step[0]}; }

TEST(ArucoPoses, BoardPoseOfADrawnBoardInTheDepthCamera) {
  const k4a_calibration_t calibration = Calibration();
  const CameraCalibrationMats mats = MakeCameraCalibrationMats(calibration);
  const Board board = TestBoard();
  cv::Mat image = DrawBoard(board, mats);

  ArucoDetectionState state;
  CreateArucoBoard(board.block, state);
  DetectMarkers(state, ViewOf(image));
  // All four markers must be found, or the pose checks below mean nothing.
  ASSERT_EQ(state.knownIds.size(), 4u);
  EstimateMarkerCorners3D(state, mats, board.block.markerSideLength);
  EstimateBoardPose(state, mats, {}, false);
  ASSERT_TRUE(state.boardPoseValid);

  // The board in the depth camera: depth <- colour <- board.
  const auto& e = calibration.extrinsics[K4A_CALIBRATION_TYPE_COLOR][K4A_CALIBRATION_TYPE_DEPTH];
  cv::Matx33d colorToDepth;
  for (int i = 0; i < 9; ++i) colorToDepth.val[i] = e.rotation[i];
  const cv::Vec3d shift(e.translation[0], e.translation[1], e.translation[2]);
  // depth ← colour ← board: the rotations multiply, and the board translation is turned, then
  // shifted.
  const cv::Matx33d rotation = colorToDepth * board.rotation;
  const cv::Vec3d translation = colorToDepth * board.translation + shift;
  // boardOffset holds the negated board translation in the depth camera, to within 1.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(state.boardOffset[i], -translation[i], 1.0) << i;
  cv::Matx33d found(state.boardRotation.data());
  cv::Vec3d difference;
  // Rodrigues turns a near-identity matrix into a small vector whose norm is the residual angle,
  // compared in degrees.
  cv::Rodrigues(found * rotation, difference);  // found = rotation^T when exact
  EXPECT_LT(cv::norm(difference) * 180 / CV_PI, 0.5);

  // Records: 7 and 5 floats, four per marker; board-frame corners are the board geometry (within
  // what each marker's own pose, from four corners, gives).
  const auto records = SerializeMarkers3D(state);
  const auto inBoard = MarkersInBoardFrame(state);
  // There are 16 rows, one per corner. A record holds the id at 0, depth-camera x, y, z at 2–4 and
  // depth-image u, v at 5–6. A board-frame row holds the id, the corner index, then x, y, z.
  ASSERT_EQ(records.size(), 4u * 4 * 7);
  ASSERT_EQ(inBoard.size(), 4u * 4 * 5);
  for (size_t r = 0; r < 16; ++r) {
    const int id = static_cast<int>(inBoard[5 * r]);
    const int corner = static_cast<int>(inBoard[5 * r + 1]);
    EXPECT_EQ(records[7 * r], inBoard[5 * r]);
    // The corner index cycles 0 to 3 within each marker, so rows come four per marker in corner
    // order.
    EXPECT_EQ(corner, static_cast<int>(r % 4));
    const size_t m =
        std::find(board.block.markerIds.begin(), board.block.markerIds.end(), id) - board.block.markerIds.begin();
    ASSERT_LT(m, 4u);
    EXPECT_NEAR(inBoard[5 * r + 2], board.block.markerCorners[m][corner].x, 3.0);
    EXPECT_NEAR(inBoard[5 * r + 3], board.block.markerCorners[m][corner].y, 3.0);
    // The board is planar, so board-frame z stays near 0.
    EXPECT_NEAR(inBoard[5 * r + 4], 0.0, 3.0);
  }
  // The depth-image corners are where the depth camera sees the depth-camera corners.
  std::vector<cv::Point3f> points;
  for (size_t r = 0; r < 16; ++r) points.emplace_back(records[7 * r + 2], records[7 * r + 3], records[7 * r + 4]);
  std::vector<cv::Point2f> seen;
  // Projecting with an identity pose, the depth matrix and 8 distortion coefficients gives where
  // the depth camera sees each point.
  cv::projectPoints(points, cv::Vec3d(), cv::Vec3d(),
                    cv::Mat(3, 3, CV_32F, const_cast<float*>(mats.depthCameraMatrix.data())),
                    cv::Mat(8, 1, CV_32F, const_cast<float*>(mats.depthDistortion.data())), seen);
  for (size_t r = 0; r < 16; ++r) {
    // The stored depth-image corners must agree with this projection to within 0.05 pixel.
    EXPECT_NEAR(records[7 * r + 5], seen[r].x, 0.05);
    EXPECT_NEAR(records[7 * r + 6], seen[r].y, 0.05);
  }
}

TEST(ArucoPoses, TheStandInsLensModelIsOpenCvs) {
  // What the stand-in projects, OpenCV projects from the camera matrices made of the same record.
  const std::string raw =
      Quillon::Platform::K4a::EncodeRawCalibration(Quillon::Platform::K4a::SimulatedRawCalibration("x"));
  k4a_calibration_t calibration{};
  // A mutable copy, since k4a_calibration_get_from_raw takes a non-const buffer.
  std::string text = raw;
  ASSERT_EQ(k4a_calibration_get_from_raw(text.data(), text.size(), K4A_DEPTH_MODE_WFOV_2X2BINNED,
                                         K4A_COLOR_RESOLUTION_720P, &calibration),
            K4A_RESULT_SUCCEEDED);
  const CameraCalibrationMats mats = MakeCameraCalibrationMats(calibration);
  // The points lie 900 to 2500 along z, some far off-axis, so distortion terms carry weight.
  const std::vector<cv::Point3f> points = {{0, 0, 1000}, {-600, 300, 1200}, {800, -500, 900}, {50, 700, 2500}};
  for (const auto type : {K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_COLOR}) {
    const bool depth = type == K4A_CALIBRATION_TYPE_DEPTH;
    std::vector<cv::Point2f> expected;
    cv::projectPoints(
        points, cv::Vec3d(), cv::Vec3d(),
        cv::Mat(3, 3, CV_32F,
                const_cast<float*>(depth ? mats.depthCameraMatrix.data() : mats.colorCameraMatrix.data())),
        cv::Mat(8, 1, CV_32F, const_cast<float*>(depth ? mats.depthDistortion.data() : mats.colorDistortion.data())),
        expected);
    for (size_t i = 0; i < points.size(); ++i) {
      k4a_float3_t point{};
      point.xyz = {points[i].x, points[i].y, points[i].z};
      k4a_float2_t pixel{};
      int valid = 0;
      // Source and target are the same camera, so only the lens model takes part, with no
      // extrinsics.
      ASSERT_EQ(k4a_calibration_3d_to_2d(&calibration, &point, type, type, &pixel, &valid), K4A_RESULT_SUCCEEDED);
      // Both projections must agree to within 0.01 pixel in each camera.
      EXPECT_NEAR(pixel.xy.x, expected[i].x, 1e-2) << type << " " << i;
      EXPECT_NEAR(pixel.xy.y, expected[i].y, 1e-2) << type << " " << i;
    }
  }
}

}  // namespace

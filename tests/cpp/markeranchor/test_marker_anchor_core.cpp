// The OpenCV-free part of "MarkerAnchor" (plugins/MarkerAnchor/MarkerAnchorCore): its parameters and
// build-up checks, the marker-corner store, and the in-place rewrite of the board-frame joint tables
// of a depthFeed frame (outside input: short tables are refused, not over-read).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"
#include "plugins/MarkerAnchor/MarkerAnchorCore.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace ParameterTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Serialization::Fnv1a32;
using ::testing::HasSubstr;

// The id of each parameter is the FNV-1a 32-bit hash of the key name, paired with the maker that
// writes its value.
Param Key(const char* name, ArrayMaker value) { return {Fnv1a32(name), std::move(value)}; }

// Reads the sections in order into one settings block.
MarkerAnchorSettings Read(const std::vector<std::vector<Param>>& sections) {
  // All sections are read into this one block, so a later section can overwrite a field or leave
  // it as an earlier one set it.
  MarkerAnchorSettings settings;
  // Each section is taken by value, so the sort below leaves the caller's lists unchanged.
  for (std::vector<Param> params : sections) {
    std::sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.id < b.id; });
    // Each section becomes its own one-section set, and the reader gets element 0 of that set's
    // array.
    const auto set = BuildSet({Section{1, params}});
    ReadMarkerAnchorParameters(RootOf(set)->array()->Get(0), settings);
  }
  return settings;
}

// Each value equals its own place, so Count(36) gives 3 markers × 4 corners × 3 coordinates, and
// value 35 is z of corner 4 of marker 3.
std::vector<float> Count(size_t n) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
  return values;
}

constexpr const char* kShapeText =
    "ArucoMarkerCorners matrix must be of size (n,3) where n is divisible by 4, and n/4 is the number of markers";

TEST(MarkerAnchorParameters, CornerGroupsLatchAndBuildUpChecks) {
  const MarkerAnchorSettings three =
      Read({{Key("ArucoMarkerIds", Int32s({5, 6, 7})), Key("ArucoMarkerCorners", Floats(Count(36))),
             Key("MovingAverage", Bools({0})), Key("ArucoMarkerLength", Floats({9}))}});
  // 36 floats make 12 rows of three, and 12 / 4 gives the three corner groups.
  ASSERT_EQ(three.markers.markerCorners.size(), 3u);
  EXPECT_EQ(three.markers.markerCorners[2][3].z, 35.0f);  // the 12 values of group 3, in order
  EXPECT_FALSE(three.movingAverage);
  EXPECT_EQ(three.markers.markerSideLength, 0.0f);  // not a key of this node

  // 35 floats do not fill whole rows of three, and 2 floats are short of one row, so both must
  // report the shape text.
  for (size_t floats : {35u, 2u}) {
    EXPECT_THAT(ErrorText([&] {
                  Read({{Key("ArucoMarkerIds", Int32s({5, 6, 7})), Key("ArucoMarkerCorners", Floats(Count(floats)))}});
                }),
                HasSubstr(kShapeText))
        << floats;
  }
  // Ids alone are refused: the corner table is required whenever this node is read.
  EXPECT_THAT(ErrorText([] { Read({{Key("ArucoMarkerIds", Int32s({5}))}}); }),
              HasSubstr("ArucoMarkerCorners not provided."));

  // Once true, UsePremadeCalibration is kept against later sections; the other keys follow the last.
  const MarkerAnchorSettings latched =
      Read({{Key("UsePremadeCalibration", Bools({1})), Key("DepthInputMode", Strings({"NFOV_UNBINNED"}))},
            {Key("UsePremadeCalibration", Bools({0})), Key("ColorResolution", Strings({"COLOR_MODE_1080P"}))}});
  EXPECT_TRUE(latched.usePremadeCalibration);
  EXPECT_EQ(latched.depthMode, K4A_DEPTH_MODE_NFOV_UNBINNED);
  EXPECT_EQ(latched.depthModeText, "NFOV_UNBINNED");
  EXPECT_EQ(latched.colorResolution, K4A_COLOR_RESOLUTION_1080P);

  // The ids are checked before the geometry. A single corner group passes, even though it was only
  // resized and holds default corners.
  MarkerAnchorSettings settings;
  EXPECT_THAT(ErrorText([&] { ConfirmParamsValid(settings); }), HasSubstr("MarkerAnchor: No aruco ids provided!"));
  settings.markers.markerIds = {1};
  EXPECT_THAT(ErrorText([&] { ConfirmParamsValid(settings); }), HasSubstr("MarkerAnchor: No aruco geometry provided!"));
  settings.markers.markerCorners.resize(1);
  EXPECT_EQ(ErrorText([&] { ConfirmParamsValid(settings); }), "<no exception>");
  TestKit::ScratchFolder scratch("marker_anchor_store");
  settings.usePremadeCalibration = true;
  settings.premadeCalibrationDir = scratch.Path() / "store";
  // The check is rerun on every call, so each result reflects the folders as they stand at that
  // moment.
  const auto missing = [&] { return ErrorText([&] { ConfirmParamsValid(settings); }); };
  EXPECT_THAT(missing(), HasSubstr("Filepath does not exist: " + (scratch.Path() / "store").string()));
  // Creating only the actualCalibrations folder still fails, now on the calibrationLookup.json
  // file inside the store.
  std::filesystem::create_directories(scratch.Path() / "store" / "actualCalibrations");
  EXPECT_THAT(missing(),
              HasSubstr("Filepath does not exist: " + (scratch.Path() / "store" / "calibrationLookup.json").string()));
}

// Marker records of one frame: per id, four corners with (u, v) = the given points.
std::vector<float> Records(const std::map<float, std::vector<MarkerPoint2>>& markers) {
  // Each record is 7 floats: id, corner index, the fixed values 1, 2, 3, then u and v. std::map
  // walks the ids in ascending order.
  std::vector<float> records;
  for (const auto& [id, points] : markers) {
    for (size_t k = 0; k < points.size(); ++k) {
      records.insert(records.end(), {id, static_cast<float>(k), 1, 2, 3, points[k].x, points[k].y});
    }
  }
  return records;
}

TEST(MarkerAnchorCorners, MovingAverageIsTheMeanAndOffKeepsTheLatest) {
  const std::vector<MarkerPoint2> a{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<MarkerPoint2> b{{3, 6}, {13, 6}, {13, 16}, {3, 16}};
  const std::vector<MarkerPoint2> c{{6, 3}, {16, 3}, {16, 13}, {6, 13}};
  // In both modes, marker 7 receives a, b and c in turn, while marker 2 receives a each time.
  for (bool average : {true, false}) {
    DepthCornerStore store;
    for (const auto& points : {a, b, c}) store.Update(Records({{7, points}, {2, a}}), average, "n: ");
    const auto& entry = store.Entries().at(7);
    ASSERT_EQ(entry.points.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      // With averaging, corner 2 of marker 7 should be x = (10 + 13 + 16) / 3 = 13. Without it,
      // the store keeps only c.
      const float x = average ? (a[k].x + b[k].x + c[k].x) / 3 : c[k].x;
      const float y = average ? (a[k].y + b[k].y + c[k].y) / 3 : c[k].y;
      EXPECT_NEAR(entry.points[k].x, x, 1e-5) << average << k;
      EXPECT_NEAR(entry.points[k].y, y, 1e-5) << average << k;
    }
    std::vector<int32_t> ids;
    std::vector<MarkerCorners2> corners;
    store.ForPose(ids, corners, "n: ");
    // ForPose lists the ids in ascending order, whatever order the records came in.
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 7}));  // ascending
  }

  // A shorter new list moves only as many points as it has; the rest stays.
  DepthCornerStore store;
  store.Update(Records({{7, a}}), true, "n: ");
  std::vector<float> two = Records({{7, b}});
  // This leaves 2 × 7 + 3 = 17 floats: corners 0 and 1 of b, plus three stray floats that form no
  // record.
  two.resize(2 * 7 + 3);  // two whole records and a cut-off rest, which is ignored
  store.Update(two, true, "n: ");
  const auto& points = store.Entries().at(7).points;
  // Corner 1 is now the mean of a and b: (10 + 13) / 2 = 11.5.
  EXPECT_EQ(points[1].x, 11.5f);
  // Corner 3 got no new point, so it keeps a's (0, 10).
  EXPECT_EQ(points[3].x, 0.0f);
  EXPECT_EQ(points[3].y, 10.0f);

  std::vector<int32_t> ids;
  std::vector<MarkerCorners2> corners;
  DepthCornerStore three;
  // Update accepts three points, but ForPose requires four and names the marker that falls short.
  three.Update(Records({{4, {{1, 1}, {2, 2}, {3, 3}}}}), false, "n: ");
  EXPECT_THAT(ErrorText([&] { three.ForPose(ids, corners, "n: "); }), HasSubstr("marker 4 has 3 corner points"));
  // A record whose id is NaN is refused, and the error carries the given prefix.
  const std::vector<float> notANumber{NAN, 0, 0, 0, 0, 1, 1};
  EXPECT_THAT(ErrorText([&] { three.Update(notANumber, true, "n: "); }), HasSubstr("n: marker record"));
}

namespace ser = ::Quillon::Serialization;
using namespace DepthFeedFrame;

// By default a body has 32 camera-frame joints of 13 floats (416 values) and 32 board-frame joints
// of 5 floats (160 values).
struct Body {
  uint32_t id;
  size_t joints = 32 * 13;
  size_t boardJoints = 32 * 5;
};

// A depthFeed frame with the two body signals: the camera-frame table of body b has value
// 1000 b + i at place i, the board-frame table -i.
std::vector<uint8_t> BodyFrame(const std::vector<Body>& bodies, const std::vector<uint32_t>& boardIds) {
  // The camera-frame signal lists every body. The board-frame id list is passed in separately, so
  // a test can make the two lists disagree.
  flatbuffers::FlatBufferBuilder b;
  const auto array = [&b](uint32_t semantic, const ArrayMaker& values) {
    return ser::CreateSignalArray(b, semantic, values(b));
  };
  std::vector<flatbuffers::Offset<ser::SignalArray>> camera, board;
  std::vector<uint32_t> ids;
  for (const Body& body : bodies) {
    std::vector<float> joints(body.joints), boardJoints(body.boardJoints);
    for (size_t i = 0; i < joints.size(); ++i) joints[i] = 1000.0f * body.id + i;
    for (size_t i = 0; i < boardJoints.size(); ++i) boardJoints[i] = -static_cast<float>(i);
    camera.push_back(array(BodyArraySemantic(body.id), Floats(joints)));
    board.push_back(array(BodyArraySemantic(body.id), Floats(boardJoints)));
    ids.push_back(body.id);
  }
  camera.push_back(array(kBodyIdsArray, UInt32s(ids)));
  board.push_back(array(kBodyIdsArray, UInt32s(boardIds)));
  const std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, kBodiesSignal, b.CreateVector(camera)),
      ser::CreateSignal(b, kBoardBodiesSignal, b.CreateVector(board))};
  // The frame is written with a size prefix, matching FrameOf, which reads it with
  // GetSizePrefixedRoot.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

const ser::SignalFrame* FrameOf(const std::vector<uint8_t>& bytes) {
  return flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
}

std::span<const float> Table(const std::vector<uint8_t>& bytes, uint32_t signal, uint32_t id) {
  // The span points into bytes, so it shows the rewritten values after an in-place transform, as
  // long as the vector is not resized.
  return ser::GetSignalHelper<ser::VariantType::Float>(FrameOf(bytes), signal, BodyArraySemantic(id)).data;
}

TEST(MarkerAnchorBodies, BoardJointsBecomeRTransposedOfPMinusTAndNothingElseChanges) {
  // R^T: a quarter turn about z; -t = (-10, -20, -30).
  BoardPose pose;
  // Read row by row, this maps (px, py, pz) to (-py, px, pz). For joint 0 of body 3: px = 3001 -
  // 10 = 2991, py = 3002 - 20 = 2982, pz = 3003 - 30 = 2973, which gives (-2982, 2991, 2973).
  pose.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  pose.offset = {-10, -20, -30};
  // The board list gives 101 before 3 and leaves out 7, so matching must go by id, not by
  // position.
  auto bytes = BodyFrame({{3}, {101}, {7}}, {101, 3});
  ASSERT_TRUE(TransformBodiesInPlace(FrameOf(bytes), pose, "n: "));
  for (uint32_t id : {3u, 101u}) {
    const auto camera = Table(bytes, kBodiesSignal, id);
    const auto board = Table(bytes, kBoardBodiesSignal, id);
    for (size_t j = 0; j < 32; ++j) {
      // Floats 1 to 3 of each 13-float camera joint are the position; the offset is added before
      // rotating.
      const double px = camera[13 * j + 1] - 10.0, py = camera[13 * j + 2] - 20.0, pz = camera[13 * j + 3] - 30.0;
      EXPECT_FLOAT_EQ(board[5 * j + 1], static_cast<float>(-py)) << id << " " << j;
      EXPECT_FLOAT_EQ(board[5 * j + 2], static_cast<float>(px));
      EXPECT_FLOAT_EQ(board[5 * j + 3], static_cast<float>(pz));
      EXPECT_EQ(board[5 * j], -static_cast<float>(5 * j));  // joint number and confidence untouched
      EXPECT_EQ(board[5 * j + 4], -static_cast<float>(5 * j + 4));
    }
  }
  EXPECT_EQ(Table(bytes, kBoardBodiesSignal, 7)[1], -1.0f);  // not in the board-frame list

  struct Case {
    const char* name;
    std::vector<Body> bodies;
    std::vector<uint32_t> boardIds;
    const char* error;  // nullptr: nothing written, no error
  };
  // The short camera table holds 415 floats against a board table of 160, and the error message
  // quotes both counts.
  const std::vector<Case> cases{
      {"transformed id unknown", {{1}, {2}}, {2, 9}, "Transformed IDs don't match normal IDs!"},
      {"short camera table", {{1}, {42, 32 * 13 - 1}}, {1, 42}, "n: the joint tables of body 42 hold 415 and 160"},
      {"short board table", {{42, 32 * 13, 32 * 5 - 1}}, {42}, "body 42"},
      {"no bodies", {}, {}, nullptr},
      {"no board bodies", {{1}}, {}, nullptr},
      {"empty table ends the rewrite", {{5, 0, 0}}, {5}, nullptr},
  };
  for (const Case& c : cases) {
    auto frame = BodyFrame(c.bodies, c.boardIds);
    // A copy of the bytes taken before the call, used to prove that refused or empty cases write
    // nothing.
    const auto before = frame;
    // TransformBodiesInPlace must return false in every case. If it throws, the EXPECT inside the
    // lambda is skipped and the error text is checked instead.
    const std::string error = ErrorText([&] { EXPECT_FALSE(TransformBodiesInPlace(FrameOf(frame), pose, "n: ")); });
    if (c.error) {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    } else {
      EXPECT_EQ(error, "<no exception>") << c.name;
    }
    // The short-camera-table case is exempt, because body 1 is listed first and may already be
    // rewritten when body 42 is refused.
    if (c.error == nullptr || std::string(c.name) != "short camera table") {
      EXPECT_EQ(frame, before) << c.name;
    }
  }
}

}  // namespace

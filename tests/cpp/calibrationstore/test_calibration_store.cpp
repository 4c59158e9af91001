// The depth-camera calibration store (plugins/CalibrationStore): the archive's text against a
// hand-laid fixture, its count checks and the 15th-intrinsic rule; the store's first, second and
// later runs, its refusals, and GetCalibFromDir.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Platform/K4a/RawCalibration.hpp"
#include "Platform/K4a/SimulatedCameras.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/CalibrationStore/CalibrationModeNames.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"
#include "plugins/PluginKit/ReplaceFile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::ReadText;
using Quillon::Corvane::TestKit::ScratchFolder;

// A calibration that is zero but for a few fields, each of which shows where it lands.
k4a_calibration_t Marked() {
  // Every field starts at zero, so each nonzero value set below can be found by position in the
  // archive text that MarkedArchive lays out by hand.
  k4a_calibration_t c{};
  auto& depth = c.depth_camera_calibration;
  // The archive writes this lens model as the number 4, followed by the parameter count 14 (see "
  // 0 0 4 14" in MarkedArchive).
  depth.intrinsics.type = K4A_CALIBRATION_LENS_DISTORTION_MODEL_BROWN_CONRADY;
  depth.intrinsics.parameter_count = 14;
  // cx is the first value of the parameter block and p1 the fourteenth, so these two values fix
  // both ends of the member order that MarkedArchive assumes.
  depth.intrinsics.parameters.param.cx = 1.5f;
  depth.intrinsics.parameters.param.p1 = -0.25f;
  depth.intrinsics.parameters.param.metric_radius = 7.0f;  // archived as 0
  depth.resolution_width = 640;
  depth.resolution_height = 576;
  depth.metric_radius = 1.75f;
  depth.extrinsics.rotation[0] = 1.0f;
  // In the colour camera's block, fx is the third parameter, after cx and cy, which is where
  // MarkedArchive puts 2.5.
  c.color_camera_calibration.intrinsics.parameters.param.fx = 2.5f;
  // Source colour, target depth: this value is the first translation value of the second outer row
  // of the extrinsics table, written as " 3 -3.225000000e+01" there.
  c.extrinsics[K4A_CALIBRATION_TYPE_COLOR][K4A_CALIBRATION_TYPE_DEPTH].translation[0] = -32.25f;
  // With the colour resolution below, this closes the archive as the numbers " 2 1".
  c.depth_mode = K4A_DEPTH_MODE_NFOV_UNBINNED;
  c.color_resolution = K4A_COLOR_RESOLUTION_720P;
  return c;
}

// Returns `count` copies of a zero written as the archive writes floats: a leading space, then
// nine decimals in exponent form. For example, Zeros(2) gives " 0.000000000e+00 0.000000000e+00",
// and a count of 0 or less gives "".
std::string Zeros(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " 0.000000000e+00";
  return text;
}

// Marked() as the archive holds it, hand-laid from the store's member order; `counts` are the
// outer, first row, first rotation and first translation counts.
std::string MarkedArchive(std::array<int, 4> counts = {4, 4, 9, 3}) {
  // Only the counts change; the number of elements written stays 9 rotations, 3 translations, 4
  // rows and 4 sources. A raised count therefore claims more elements than the array can hold.
  const auto [outer, row, rotation, translation] = counts;
  // One all-zero extrinsics element as it follows the first: the rotation count 9 with nine zeros,
  // then the translation count 3 with three zeros, and no class header.
  const std::string zeroExtrinsics = " 9" + Zeros(9) + " 3" + Zeros(3);
  // The signature's length 22, the 22-character signature and the archive version 18 together take
  // 28 characters. Tests elsewhere keep good.substr(28) to swap this header out.
  std::string text = "22 serialization::archive 18";
  text += " 0 0";  // calibration: class header (tracking level, version)
  text += " 0 0";  // depth camera
  // The depth camera's extrinsics: a class header, the rotation count with rotation[0] = 1 and
  // eight zeros, then the translation count 3 and three zeros.
  text += " 0 0 " + std::to_string(rotation) + " 1.000000000e+00" + Zeros(8) + " 3" + Zeros(3);  // extrinsics
  text += " 0 0 4 14";  // intrinsics: class header, model type, parameter count
  // parameter block: class header, cx cy fx fy k1..k6 codx cody p2 p1, 0 for the metric radius
  text += " 0 0 1.500000000e+00" + Zeros(12) + " -2.500000000e-01" + Zeros(1);
  // The depth camera's resolution width, resolution height and its own metric radius, 1.75, which
  // the archive keeps.
  text += " 640 576 1.750000000e+00";
  // The colour camera, laid out without the "0 0" class headers that the depth camera's members
  // carry. It holds zero extrinsics, model type 0, count 0, the 15 parameters with fx third, width
  // 0, height 0 and a metric radius of 0.
  text += zeroExtrinsics + " 0 0 0.000000000e+00 0.000000000e+00 2.500000000e+00" + Zeros(12) + " 0 0" + Zeros(1);
  // The extrinsics table is written as nested arrays: the outer count (sources), then each row's
  // count (targets) before that row's elements.
  text += " " + std::to_string(outer) + " " + std::to_string(row);  // extrinsics [source][target]
  // Only the first element's translation count can be varied; the three zeros after it stay, so a
  // count of 4 claims one value more than is written.
  const std::string firstTranslation = " " + std::to_string(translation) + Zeros(3);
  // Row for source depth: the first element with the varied rotation and translation counts, then
  // three all-zero elements.
  text += " 9" + Zeros(9) + firstTranslation + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics;
  // Row for source colour: its first element, to target depth, carries the translation -32.25 from
  // Marked().
  text += " 4 9" + Zeros(9) + " 3 -3.225000000e+01 0.000000000e+00 0.000000000e+00" + zeroExtrinsics + zeroExtrinsics +
          zeroExtrinsics;
  // The remaining two sources have rows that are entirely zero.
  for (int source = 2; source < 4; ++source) {
    text += " 4" + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics;
  }
  text += " 2 1\n";  // depth mode, colour resolution
  return text;
}

// Compares the whole objects byte for byte. A float of 0 and one of -0 therefore differ, and no
// field is skipped, so expected values must zero the 15th intrinsic where the archive drops it.
bool SameCalibration(const k4a_calibration_t& a, const k4a_calibration_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(CalibrationArchive, WritesTheStoreMembersInTheirOrderAndReadsThemBack) {
  const ScratchFolder folder;
  const fs::path file = folder.Path() / "a.txt";
  SaveCalibrationArchive(Marked(), file);
  // The saved text must equal the hand-laid one exactly, including every space, number format and
  // the trailing newline.
  EXPECT_EQ(ReadText(file), MarkedArchive());

  k4a_calibration_t expected = Marked();
  // The archive writes 0 in place of the 15th parameter, so the calibration read back holds 0
  // there and not the 7 that was saved.
  expected.depth_camera_calibration.intrinsics.parameters.param.metric_radius = 0.0f;
  EXPECT_TRUE(SameCalibration(LoadCalibrationArchive(file), expected));

  // A file holding a 15th parameter reads it as 0.
  std::string text = MarkedArchive();
  // The value between p1 (-0.25) and the width 640 is the 15th parameter. The test anchors on its
  // neighbours so that this exact zero is the one found.
  const std::string block = " -2.500000000e-01 0.000000000e+00 640";
  text.replace(text.find(block), block.size(), " -2.500000000e-01 9.000000000e+00 640");
  std::ofstream(file) << text;
  // Even with 9 stored in that place, the loaded calibration still holds 0 there.
  EXPECT_TRUE(SameCalibration(LoadCalibrationArchive(file), expected));
}

TEST(CalibrationArchive, CalibrationsDifferingOnlyInTheFifteenthIntrinsicCompareEqual) {
  const ScratchFolder folder;
  const fs::path stored = folder.Path() / "stored.txt", scratch = folder.Path() / "scratch.txt";
  SaveCalibrationArchive(Marked(), stored);
  k4a_calibration_t other = Marked();
  // Both cameras' 15th intrinsic may differ from the stored archive, and the comparison still
  // holds.
  other.depth_camera_calibration.intrinsics.parameters.param.metric_radius = 123.0f;
  other.color_camera_calibration.intrinsics.parameters.param.metric_radius = 1.0f;
  EXPECT_TRUE(CalibrationMatchesArchive(other, scratch, stored));
  other.depth_camera_calibration.metric_radius = 1.0f;  // the camera's own metric radius is kept
  EXPECT_FALSE(CalibrationMatchesArchive(other, scratch, stored));
  // A stored archive that does not exist gives false rather than an error.
  EXPECT_FALSE(CalibrationMatchesArchive(Marked(), scratch, folder.Path() / "missing.txt"));
}

TEST(CalibrationArchive, RefusesCountsAboveTheArraysAndBrokenFiles) {
  const ScratchFolder folder;
  const fs::path file = folder.Path() / "a.txt";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string good = MarkedArchive();
  const std::vector<Case> cases = {
      {MarkedArchive({5, 4, 9, 3}), "array size too short"},
      {MarkedArchive({4, 5, 9, 3}), "array size too short"},
      {MarkedArchive({4, 4, 10, 3}), "array size too short"},
      {MarkedArchive({4, 4, 9, 4}), "array size too short"},
      {"22 serialization::archive 99" + good.substr(28), "unsupported version"},
      {"22 serialization::archivX 18" + good.substr(28), "invalid signature"},
      {good.substr(0, good.size() / 2), "input stream error"},
      {"", "input stream error"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(ErrorText([&] { LoadCalibrationArchive(file); }), c.error) << c.text.substr(0, 40);
  }
  // A file that is missing fails with the same text as a truncated one.
  EXPECT_EQ(ErrorText([&] { LoadCalibrationArchive(folder.Path() / "missing.txt"); }), "input stream error");
  // Saving into a folder that does not exist fails as an output stream error.
  EXPECT_EQ(ErrorText([&] { SaveCalibrationArchive(Marked(), folder.Path() / "no" / "folder.txt"); }),
            "output stream error");
}

// A store directory with an empty index and archive folder, and what a run reports.
struct Store {
  // The scratch file lives in this folder but outside the store directory, so Files() never lists
  // it.
  ScratchFolder folder;
  CalibrationStorePaths paths = CalibrationStorePaths::Of(folder.Path() / "store");
  fs::path scratch = folder.Path() / "scratch.txt";
  // The archive counter that StoreOrVerifyCalibration takes and may advance. Tests set it back to
  // 0 to act like a new node that starts counting again.
  uint16_t next = 0;
  std::vector<std::string> reports;

  // The index must already exist and hold "{}", and the archive folder must exist; the tests below
  // show that a store missing either one is refused.
  Store() {
    fs::create_directories(paths.archives);
    std::ofstream(paths.index) << "{}";
  }

  void Run(const k4a_calibration_t& calibration, const std::string& raw, const std::string& depth,
           const std::string& color) {
    // Cleared on every run, so `reports` holds only the lines from the latest call.
    reports.clear();
    StoreOrVerifyCalibration(paths, calibration, raw, depth, color, scratch, next,
                             [this](const std::string& line) { reports.push_back(line); });
  }

  // Every file below the store directory with its bytes.
  std::map<std::string, std::string> Files() const {
    // Maps each regular file's path, relative to the store directory, to its bytes. Comparing two
    // snapshots shows whether a run created, removed or changed any file in the store.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(paths.directory))
      if (entry.is_regular_file()) files[fs::relative(entry.path(), paths.directory).string()] = ReadText(entry.path());
    return files;
  }
};

// An error of the JSON library names the index it is about.
std::string IndexError(const std::string& error, const Store& store) {
  // rfind with position 0 tests whether the text starts with the prefix. Errors that are not from
  // the JSON library are expected unchanged; JSON errors are expected with the index path
  // appended.
  if (error.rfind("[json.exception.", 0) != 0) return error;
  return error + " (calibration index " + store.paths.index.string() + ")";
}

k4a_calibration_t SimulatedCalibration(k4a_color_resolution_t color = K4A_COLOR_RESOLUTION_720P) {
  k4a_calibration_t calibration{};
  using namespace Quillon::Platform::K4a;
  // Builds the mode calibration from a simulated raw calibration, and fails the test if
  // MakeModeCalibration reports failure. Every call with the same colour resolution gives the same
  // calibration.
  EXPECT_TRUE(
      MakeModeCalibration(SimulatedRawCalibration("000000000001"), K4A_DEPTH_MODE_NFOV_UNBINNED, color, calibration));
  return calibration;
}

TEST(CalibrationStore, FirstRunStoresArchiveZeroAndTheIndexEntry) {
  Store store;
  store.Run(SimulatedCalibration(), "camera \"A\"", "NFOV_UNBINNED", "COLOR_MODE_720P");
  const fs::path archive = store.paths.archives / "kinectCamCalib0.txt";
  // The first run numbers its archive 0, because `next` starts at 0 and nothing is taken yet.
  EXPECT_EQ(store.reports, std::vector<std::string>{"NEW Calibration saved to file: " + archive.string()});
  // The index is indented by four spaces and holds no trailing newline. The raw text becomes the
  // level-one key with its quotes escaped, and the stored path is relative to the store directory.
  EXPECT_EQ(ReadText(store.paths.index),
            "{\n"
            "    \"camera \\\"A\\\"\": {\n"
            "        \"NFOV_UNBINNED\": {\n"
            "            \"COLOR_MODE_720P\": \"actualCalibrations/kinectCamCalib0.txt\"\n"
            "        }\n"
            "    }\n"
            "}");
  EXPECT_TRUE(CalibrationMatchesArchive(SimulatedCalibration(), store.scratch, archive));
  // Two files: the index and archive 0, since the scratch file is outside the store directory.
  EXPECT_EQ(store.Files().size(), 2u);
}

TEST(CalibrationStore, SecondRunVerifiesAndWritesNothingButTheScratchFile) {
  Store store;
  store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
  fs::remove(store.scratch);
  const auto before = store.Files();
  store.next = 0;  // a new node's archive counter starts at 0 again
  store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
  // Verifying an existing entry neither adds an archive nor rewrites the index.
  EXPECT_EQ(store.Files(), before);
  EXPECT_TRUE(fs::exists(store.scratch));
  EXPECT_EQ(store.reports, (std::vector<std::string>{
                               "Calibration already exists in json file. Loading it.",
                               "Calibration file found.",
                               "Valid calibration found: actualCalibrations/kinectCamCalib0.txt",
                               "SIMPLELOADER: Calibration loaded from file is the same as the one extracted from the "
                               "frame!",
                           }));
}

TEST(CalibrationStore, AnotherColourTextAddsALevelThreeKeyAndTheNextFreeArchive) {
  Store store;
  store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
  // A file named for the next number is taken by another writer, so the new archive must skip it.
  std::ofstream(store.paths.archives / "kinectCamCalib1.txt") << "someone else's";
  store.next = 0;
  // A colour text not seen before adds a third-level key next to the existing one, and is stored
  // with a 3072P calibration.
  store.Run(SimulatedCalibration(K4A_COLOR_RESOLUTION_3072P), "camera", "NFOV_UNBINNED", "COLOR_MODE_FOO");
  EXPECT_EQ(ReadText(store.paths.index),
            "{\n"
            "    \"camera\": {\n"
            "        \"NFOV_UNBINNED\": {\n"
            "            \"COLOR_MODE_720P\": \"actualCalibrations/kinectCamCalib0.txt\",\n"
            "            \"COLOR_MODE_FOO\": \"actualCalibrations/kinectCamCalib2.txt\"\n"
            "        }\n"
            "    }\n"
            "}");
  // The file that was already taken is left untouched.
  EXPECT_EQ(ReadText(store.paths.archives / "kinectCamCalib1.txt"), "someone else's");
  EXPECT_EQ(LoadCalibrationArchive(store.paths.archives / "kinectCamCalib2.txt").color_resolution,
            K4A_COLOR_RESOLUTION_3072P);
  // The test also expects ColorResolutionNumber to give 3072P for this text.
  EXPECT_EQ(ColorResolutionNumber("COLOR_MODE_FOO"), K4A_COLOR_RESOLUTION_3072P);
}

TEST(CalibrationStore, RefusalsLeaveTheStoreAsItWas) {
  struct Case {
    std::string name;
    // The value "-" is handled specially in the loop below: the index is removed, and the case's
    // change then recreates it empty.
    std::string index;  // replaces the index ("" keeps the first run's)
    std::function<void(Store&)> change;
    std::string error;
  };
  const std::string entry = R"({"camera": {"NFOV_UNBINNED": {"COLOR_MODE_720P": )";
  const std::vector<Case> cases = {
      {"deleted archive", "", [](Store& s) { fs::remove(s.paths.archives / "kinectCamCalib0.txt"); },
       "Lookup exists in json, but not reality!"},
      {"changed archive", "",
       [](Store& s) {
         // The archive is overwritten with a calibration that differs in one colour intrinsic, so
         // the stored file no longer matches the frame's.
         k4a_calibration_t other = SimulatedCalibration();
         other.color_camera_calibration.intrinsics.parameters.param.fx += 1.0f;
         SaveCalibrationArchive(other, s.paths.archives / "kinectCamCalib0.txt");
       },
       "Calibration loaded from file is not the same as the one extracted from the frame!"},
      {"parent folder", entry + R"("../outside.txt"}}})", nullptr,
       "Calibration path in calibrationLookup.json is not a relative path inside the store: \"../outside.txt\""},
      {"absolute path", entry + R"("/etc/hostname"}}})", nullptr,
       "Calibration path in calibrationLookup.json is not a relative path inside the store: \"/etc/hostname\""},
      {"climbing out", entry + R"("actualCalibrations/../../outside.txt"}}})", nullptr,
       "Calibration path in calibrationLookup.json is not a relative path inside the store: "
       "\"actualCalibrations/../../outside.txt\""},
      {"number", entry + "7}}}", nullptr, "[json.exception.type_error.302] type must be string, but is number"},
      {"level that is no object", R"({"camera": "x"})", nullptr,
       "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {"empty index", "-", [](Store& s) { std::ofstream(s.paths.index, std::ios::trunc); },
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh store that has passed one good run.
    Store store;
    store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
    // A real file is placed where "../outside.txt" would resolve from the store directory, so the
    // path is refused on its form and not because the file is missing.
    std::ofstream(store.folder.Path() / "outside.txt") << "not an archive";
    if (c.index == "-") {
      fs::remove(store.paths.index);
    } else if (!c.index.empty()) {
      std::ofstream(store.paths.index, std::ios::trunc) << c.index;
    }
    if (c.change) c.change(store);
    const auto before = store.Files();
    EXPECT_EQ(ErrorText([&] { store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P"); }),
              IndexError(c.error, store))
        << c.name;
    // A refusal must leave every file in the store as it was before the run.
    EXPECT_EQ(store.Files(), before) << c.name;
  }
}

TEST(CalibrationStore, ATextThatIsNoUtf8IsRefusedByItsKeyAndTheStoreStaysWhole) {
  Store store;
  store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
  const auto before = store.Files();
  struct Case {
    std::string raw, depth, color, error;
  };
  // The error shows the first byte that is not UTF-8 as \x followed by two upper-case hex digits,
  // and names which of the three texts it is in.
  const std::string tail = "\" cannot be a key of calibrationLookup.json: it is not UTF-8 text";
  const std::vector<Case> cases = {
      {"camera", "NFOV_UNBINNED", "COLOR_\xff", "ColorResolution \"COLOR_\\xFF" + tail},
      {"camera", "NFOV_\xc3", "COLOR_MODE_720P", "DepthInputMode \"NFOV_\\xC3" + tail},
      {std::string("cam\x80") + "era", "NFOV_UNBINNED", "COLOR_MODE_720P", "The raw calibration \"cam\\x80era" + tail},
  };
  for (const Case& c : cases) {
    // Reset on each case, so a refused run can be seen to leave no archive under number 0 or any
    // other.
    store.next = 0;
    EXPECT_EQ(ErrorText([&] { store.Run(SimulatedCalibration(), c.raw, c.depth, c.color); }), c.error);
    EXPECT_EQ(store.Files(), before) << c.error;
  }
  // The index still reads, and the next entry goes in beside the first.
  store.Run(SimulatedCalibration(K4A_COLOR_RESOLUTION_1080P), "camera", "NFOV_UNBINNED", "COLOR_MODE_1080P");
  // After the refusals, a valid run adds only its archive beside the first, and no temporary file
  // is left.
  EXPECT_EQ(store.Files().size(), 3u) << "the index and two archives, no temporary file";
  EXPECT_NE(ReadText(store.paths.index).find("COLOR_MODE_720P"), std::string::npos);
}

// A store that misses its index or its archive folder says which and where, before anything is
// written; one that is complete again works.
TEST(CalibrationStore, AStoreWithoutItsIndexOrArchiveFolderNamesWhatIsMissing) {
  struct Case {
    std::string name;
    std::function<void(Store&)> change;
    std::function<std::string(const Store&)> error;
  };
  const std::vector<Case> cases = {
      {"no index", [](Store& s) { fs::remove(s.paths.index); },
       [](const Store& s) {
         return "The calibration store has no index: " + s.paths.index.string() +
                " is missing (create it once with the text {} for an empty store)";
       }},
      {"index is a folder",
       [](Store& s) {
         fs::remove(s.paths.index);
         fs::create_directory(s.paths.index);
       },
       [](const Store& s) {
         return "Cannot read the calibration index " + s.paths.index.string() + ": it is a folder, not a file";
       }},
      {"no archive folder", [](Store& s) { fs::remove(s.paths.archives); },
       [](const Store& s) {
         return "The calibration store has no archive folder: " + s.paths.archives.string() +
                " is missing (create it once, empty)";
       }},
      {"archive folder is a file",
       [](Store& s) {
         fs::remove(s.paths.archives);
         std::ofstream(s.paths.archives) << "x";
       },
       [](const Store& s) {
         return "Cannot use the calibration archive folder " + s.paths.archives.string() + ": it is not a folder";
       }},
  };
  for (const Case& c : cases) {
    Store store;
    // Breaks the fresh store in one way: a missing index, an index that is a folder, a missing
    // archive folder, or an archive folder that is a file.
    c.change(store);
    const auto before = store.Files();
    EXPECT_EQ(ErrorText([&] { store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P"); }),
              c.error(store))
        << c.name;
    EXPECT_EQ(store.Files(), before) << c.name;
    // The refusal comes before the scratch file is written, so none exists.
    EXPECT_FALSE(fs::exists(store.scratch)) << c.name;
  }
  // GetCalibFromDir names the missing index too.
  Store store;
  // GetCalibFromDir on a store with no index gives the same message as StoreOrVerifyCalibration.
  fs::remove(store.paths.index);
  EXPECT_EQ(ErrorText([&] { GetCalibFromDir(store.paths.directory, "camera", "NFOV_UNBINNED", "COLOR_MODE_720P"); }),
            "The calibration store has no index: " + store.paths.index.string() +
                " is missing (create it once with the text {} for an empty store)");
}

// A store shared through links (the index, the archive folder, or the index through two links, one
// of them relative) keeps receiving entries: the links stay, their targets change.
TEST(CalibrationStore, AnIndexReachedThroughALinkIsWrittenThroughIt) {
  for (const bool twoLinks : {false, true}) {
    Store store;
    const fs::path shared = store.folder.Path() / "shared";
    fs::create_directories(shared / "archives");
    std::ofstream(shared / "lookup.json") << "{}";
    fs::remove(store.paths.index);
    fs::remove(store.paths.archives);
    if (twoLinks) {
      // A relative link is resolved from the folder that holds it: middle.json, in the store
      // directory, points to ../shared/lookup.json.
      fs::create_symlink("../shared/lookup.json", store.folder.Path() / "store" / "middle.json");
      fs::create_symlink("middle.json", store.paths.index);
    } else {
      fs::create_symlink(shared / "lookup.json", store.paths.index);
    }
    fs::create_directory_symlink(shared / "archives", store.paths.archives);
    // The index target gets owner read/write and group read, which must survive the rewrite.
    fs::permissions(shared / "lookup.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
    // The second run adds an entry and archive 1 through the same links.
    store.Run(SimulatedCalibration(K4A_COLOR_RESOLUTION_1080P), "camera", "NFOV_UNBINNED", "COLOR_MODE_1080P");

    // The link itself is kept, and the shared target is still a regular file, not replaced by a
    // link.
    EXPECT_TRUE(fs::is_symlink(store.paths.index)) << twoLinks;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / "lookup.json"))) << twoLinks;
    const std::string index = ReadText(shared / "lookup.json");
    EXPECT_NE(index.find("\"COLOR_MODE_720P\": \"actualCalibrations/kinectCamCalib0.txt\""), std::string::npos)
        << index;
    EXPECT_NE(index.find("\"COLOR_MODE_1080P\": \"actualCalibrations/kinectCamCalib1.txt\""), std::string::npos)
        << index;
    EXPECT_EQ(fs::status(shared / "lookup.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::exists(shared / "archives" / "kinectCamCalib1.txt"));
    // No temporary file is left beside the link or beside its target.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2) << twoLinks;
    // The store directory holds the index link and the archive-folder link, plus middle.json when
    // two links are used.
    EXPECT_EQ(std::distance(fs::directory_iterator(store.paths.directory), fs::directory_iterator()), twoLinks ? 3 : 2);
    // A reader through the link sees the entries.
    EXPECT_EQ(GetCalibFromDir(store.paths.directory, "camera", "NFOV_UNBINNED", "COLOR_MODE_1080P").color_resolution,
              K4A_COLOR_RESOLUTION_1080P);
  }
}

TEST(ReplaceFileContent, ReplacesTheWholeFileKeepingItsPermissionsOrLeavesItAsItWas) {
  const ScratchFolder folder;
  const fs::path file = folder.Path() / "index.json";
  std::ofstream(file) << "old and longer content";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A shorter content replaces the file wholly, with no bytes of the old content left, and keeps
  // its permissions.
  ReplaceFileContent(file, "new");
  EXPECT_EQ(ReadText(file), "new");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A file that does not exist is created, even with empty content.
  ReplaceFileContent(folder.Path() / "fresh.txt", "");
  EXPECT_EQ(ReadText(folder.Path() / "fresh.txt"), "");
  // A directory in the file's place cannot be replaced by a file: refused, and nothing is left over.
  fs::create_directory(folder.Path() / "taken");
  // The error is checked only by its start, which names the file and the step that failed.
  const std::string error = ErrorText([&] { ReplaceFileContent(folder.Path() / "taken", "x"); });
  EXPECT_EQ(error.rfind("Could not write " + (folder.Path() / "taken").string() + " (renaming ", 0), 0u) << error;
  EXPECT_TRUE(fs::is_directory(folder.Path() / "taken"));
  // Three entries remain (index.json, fresh.txt and taken), so no temporary file is left behind by
  // the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 3);
  const fs::path nowhere = folder.Path() / "no" / "file";
  const std::string missing = ErrorText([&] { ReplaceFileContent(nowhere, "x"); });
  // A missing parent folder fails at the step of creating the file.
  EXPECT_EQ(missing.rfind("Could not write " + nowhere.string() + " (creating ", 0), 0u) << missing;
  // A link to a file not there yet creates it; a loop of links is refused naming the link.
  fs::create_symlink("later.txt", folder.Path() / "soon");
  // Writing through a dangling link creates the link's target, and the link stays a link.
  ReplaceFileContent(folder.Path() / "soon", "made");
  EXPECT_TRUE(fs::is_symlink(folder.Path() / "soon"));
  EXPECT_EQ(ReadText(folder.Path() / "later.txt"), "made");
  // A link that points to itself is refused, and is left in place.
  fs::create_symlink("loop", folder.Path() / "loop");
  const std::string loop = ErrorText([&] { ReplaceFileContent(folder.Path() / "loop", "x"); });
  EXPECT_EQ(loop.rfind("Could not write " + (folder.Path() / "loop").string() + " (following the links", 0), 0u)
      << loop;
  EXPECT_TRUE(fs::is_symlink(folder.Path() / "loop"));
}

TEST(CalibrationStore, GetCalibFromDirReadsTheEntryOfTheTexts) {
  Store store;
  store.Run(SimulatedCalibration(), "camera", "NFOV_UNBINNED", "COLOR_MODE_720P");
  k4a_calibration_t expected = SimulatedCalibration();
  // Both cameras' 15th intrinsics are zeroed, because the archive stores 0 there.
  expected.depth_camera_calibration.intrinsics.parameters.param.metric_radius = 0.0f;
  expected.color_camera_calibration.intrinsics.parameters.param.metric_radius = 0.0f;
  const fs::path d = store.paths.directory;
  using namespace std::string_view_literals;
  // The raw text contains a NUL byte followed by "tail", yet the "camera" entry is found. So the
  // lookup uses the text only up to its first NUL.
  EXPECT_TRUE(SameCalibration(GetCalibFromDir(d, "camera\0tail"sv, "NFOV_UNBINNED", "COLOR_MODE_720P"), expected));

  struct Case {
    std::string index;
    std::string error;
  };
  const std::string entry = R"({"camera": {"NFOV_UNBINNED": {"COLOR_MODE_720P": )";
  for (const Case& c : std::vector<Case>{
           {R"({"camera": {"NFOV_UNBINNED": {}}})", "Calibration not found!"},
           {entry + "{}}}}", "Calibration not found!"},
           {entry + "[]}}}", "Calibration not found!"},
           {entry + R"("actualCalibrations/kinectCamCalib9.txt"}}})", "Calibration filepath in JSON does not exist"},
           {entry + "[1]}}}", "[json.exception.type_error.302] type must be string, but is array"},
           {entry + R"("../store/actualCalibrations/kinectCamCalib0.txt"}}})",
            "Calibration path in calibrationLookup.json is not a relative path inside the store: "
            "\"../store/actualCalibrations/kinectCamCalib0.txt\""},
       }) {
    std::ofstream(store.paths.index, std::ios::trunc) << c.index;
    EXPECT_EQ(ErrorText([&] { GetCalibFromDir(d, "camera", "NFOV_UNBINNED", "COLOR_MODE_720P"); }),
              IndexError(c.error, store))
        << c.index;
  }
}

TEST(CalibrationStore, FileNamesSkipTakenNumbersAndStopOnceAllAreTaken) {
  const ScratchFolder folder;
  // Numbers 0, 1 and 3 are taken. From next = 0, the search returns 2 and leaves next at 3, one
  // past the number returned; the second call then skips 3 and returns 4.
  for (int n : {0, 1, 3}) std::ofstream(folder.Path() / ("kinectCamCalib" + std::to_string(n) + ".txt"));
  uint16_t next = 0;
  EXPECT_EQ(NextCalibrationFileName(folder.Path(), next), folder.Path() / "kinectCamCalib2.txt");
  EXPECT_EQ(next, 3);
  EXPECT_EQ(NextCalibrationFileName(folder.Path(), next), folder.Path() / "kinectCamCalib4.txt");

  // Every number taken: the counter wraps once through all of them, then the search stops.
  for (int n = 0; n <= 0xFFFF; ++n) std::ofstream(folder.Path() / ("kinectCamCalib" + std::to_string(n) + ".txt"));
  // The search starts partway through and wraps from 65535 to 0. It checks each number once, then
  // fails and names the whole range and the folder.
  next = 40000;
  EXPECT_EQ(ErrorText([&] { NextCalibrationFileName(folder.Path(), next); }),
            "No free calibration file name: kinectCamCalib0.txt to kinectCamCalib65535.txt all exist in " +
                folder.Path().string());
}

}  // namespace

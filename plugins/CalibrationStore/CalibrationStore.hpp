#pragma once
// The depth-camera calibration store (library corvane_calibration_store, OpenCV-free): per camera
// and per depth-mode / colour-resolution pair, the camera's decoded calibration in an archive file
// of its own, so that a flow can use the calibration of a camera that is not connected.
// "RigSurveyor" fills and checks it; "MarkerAnchor" reads it with GetCalibFromDir.
//
// Store directory D:
//   D/calibrationLookup.json   the index; must exist (an empty object "{}" will do):
//                              { raw calibration text: { depth-mode text: { colour-resolution text:
//                                "actualCalibrations/kinectCamCalib<N>.txt" } } }
//                              rewritten whole when an entry is added: 4-space indent, keys
//                              sorted, no final newline; the new text goes to a temporary file
//                              beside the index that is renamed over it, so a failure leaves it as
//                              it was; an index that is a link is written through (its target is
//                              replaced), so a store shared through links stays shared
//   D/actualCalibrations/      the archives kinectCamCalib0.txt, kinectCamCalib1.txt, ...; must exist
//   D/log.txt                  RigSurveyor's log, appended to
// The raw text is the camera's raw calibration up to its first zero byte; the two mode texts are the
// parameter texts as given ("NFOV_UNBINNED", "COLOR_MODE_720P", ...).
//
// Archive: a Boost.Serialization text archive of one k4a_calibration_t (header "serialization::archive"
// and the library's archive version: 18 with Debian 12's Boost 1.74; an archive of a newer Boost may
// be refused with "unsupported version"). Members in this order, each record a class with the
// library's default traits, a fixed-size array as its count and then its elements:
//   calibration  depth camera, colour camera, extrinsics [4][4] (source, then target: depth,
//                colour, gyroscope, accelerometer), depth mode (int), colour resolution (int)
//   camera       extrinsics, intrinsics, resolution width, height (int), metric radius (float)
//   extrinsics   rotation [9] (row-major), translation [3] (millimetres)
//   intrinsics   model type (int), parameter count (unsigned), the parameter block:
//   parameters   15 floats: cx, cy, fx, fy, k1..k6, codx, cody, p2, p1, then 0 in place of the
//                metric radius (written as 0, read as 0 whatever the file holds)
// Reading refuses a count other than its array's size with the library's "array size too short"
// (the library itself refuses only larger ones), a signature length other than the signature's
// with its "invalid signature" (before the library would make a string of that length), and a
// model type, depth mode or colour resolution that names none of its enumeration's values with
// "Calibration archive <file>: its colour resolution 7 is none of 0 to 6" (std::runtime_error).
//
// An index value names a file inside the store: a relative path that stays inside D (no root, no
// ".."); any other value is refused before anything is read or compared.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Corvane {

// D and its three parts.
struct CalibrationStorePaths {
  std::filesystem::path directory;
  std::filesystem::path index;     // D/calibrationLookup.json
  std::filesystem::path archives;  // D/actualCalibrations
  std::filesystem::path log;       // D/log.txt

  static CalibrationStorePaths Of(const std::filesystem::path& directory);
};

inline constexpr const char* kCalibrationIndexName = "calibrationLookup.json";
inline constexpr const char* kCalibrationArchiveFolder = "actualCalibrations";

// The raw calibration's text: the bytes up to the first zero byte.
std::string RawCalibrationText(std::string_view raw);

// --- archives (the library's archive_exception on failure: "output stream error", "input stream
// error", "invalid signature", "unsupported version", "array size too short") ---

// Writes one archive of `calibration` as the whole new content of `path`, through a temporary file
// renamed over it (ReplaceFileContent): a failure leaves `path` as it was.
void SaveCalibrationArchive(const k4a_calibration_t& calibration, const std::filesystem::path& path);
// Reads one archive.
k4a_calibration_t LoadCalibrationArchive(const std::filesystem::path& path);
// Saves `calibration` to `scratch`, then compares that file's bytes with `stored`'s.
bool CalibrationMatchesArchive(const k4a_calibration_t& calibration, const std::filesystem::path& scratch,
                               const std::filesystem::path& stored);

// --- the store ---

// The first free archive name in `archiveFolder` from "kinectCamCalib<nextNumber>.txt" on, counting
// `nextNumber` up past every name tried; existing files are skipped. Throws std::runtime_error once
// all 65,536 numbers were tried, and the filesystem error of a failed status query.
std::filesystem::path NextCalibrationFileName(const std::filesystem::path& archiveFolder, uint16_t& nextNumber);

// The stored calibration of a camera and modes (each text taken up to its first zero byte).
// Throws "Calibration not found!" (no entry), "The calibration store has no index:
// <D/calibrationLookup.json> is missing (...)" and "Cannot read the calibration index <path>:
// <reason>", the JSON library's errors (an index that is no JSON, type error 302 for an entry that
// is no string), the refusal of an entry outside the store, "Calibration filepath in JSON does not
// exist", and the archive's errors.
k4a_calibration_t GetCalibFromDir(const std::filesystem::path& directory, std::string_view rawText,
                                  std::string_view depthModeText, std::string_view colorResolutionText);

// One line of RigSurveyor's log.
using CalibrationReport = std::function<void(const std::string&)>;

// What RigSurveyor does with a decoded calibration: with an index entry for (raw text, depth-mode
// text, colour-resolution text), verifies that the stored archive holds the same bytes as this
// calibration written to `scratch` (also through GetCalibFromDir); without one, saves it as the next
// free archive and adds the entry (a store without its archive folder is refused first, naming
// it: "The calibration store has no archive folder: <D/actualCalibrations> is missing (...)").
// Reports each step; throws std::runtime_error with the store's messages (entries missing on disk,
// calibrations that differ, entries outside the store). A text that is not UTF-8 cannot be a key
// of the JSON index: it is refused, naming its key
// ("ColorResolution \"COLOR_\xFF\" cannot be a key of calibrationLookup.json: it is not UTF-8
// text"), before anything is read or written.
void StoreOrVerifyCalibration(const CalibrationStorePaths& store, const k4a_calibration_t& calibration,
                              const std::string& rawText, const std::string& depthModeText,
                              const std::string& colorResolutionText, const std::filesystem::path& scratch,
                              uint16_t& nextNumber, const CalibrationReport& report);

}  // namespace Quillon::Corvane

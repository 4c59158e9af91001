#pragma once
// Entry code of the fuzz harness over the calibration store's archive reader
// (fuzz_calibration_archive.cpp), shared with the test that replays its corpus and findings
// (tests/cpp/calibrationstore/test_calibration_archive.cpp). Header only: both link the store
// (corvane_calibration_store) and nothing of the flow layers.
#include <stdlib.h>

#include <boost/archive/archive_exception.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "fuzz/FuzzTargets.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"

namespace Quillon::Corvane::Fuzz {

namespace CalibrationArchiveDetail {

// One scratch folder per process, removed at exit.
inline const std::filesystem::path& ScratchFolder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-calib-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The archive library's refusals of input the store documents.
inline bool IsDocumentedRefusal(const boost::archive::archive_exception& e) {
  using boost::archive::archive_exception;
  switch (e.code) {
    case archive_exception::input_stream_error:
    case archive_exception::invalid_signature:
    case archive_exception::unsupported_version:
    case archive_exception::array_size_too_short:
    case archive_exception::unsupported_class_version:  // a record's version above the one written
      return true;
    default:
      return false;
  }
}

inline void ReadArchive(Input input) {
  const auto& folder = ScratchFolder();
  const auto file = folder / "kinectCamCalib0.txt";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!out) throw std::runtime_error("cannot write the scratch file " + file.string());
  }
  const k4a_calibration_t loaded = LoadCalibrationArchive(file);
  if (loaded.depth_camera_calibration.intrinsics.parameters.v[14] != 0.0f ||
      loaded.color_camera_calibration.intrinsics.parameters.v[14] != 0.0f)
    throw FaultError("an archive gave a 15th intrinsic parameter other than 0");
  // What was read, written again and read back, must be the same calibration and the same text.
  const auto again = folder / "kinectCamCalib1.txt";
  SaveCalibrationArchive(loaded, again);
  const k4a_calibration_t reread = LoadCalibrationArchive(again);
  if (std::memcmp(&loaded, &reread, sizeof loaded) != 0)
    throw FaultError("an accepted archive, written again, reads as another calibration");
}

}  // namespace CalibrationArchiveDetail

// The input is one archive file of the store, read with LoadCalibrationArchive. Refusals are the
// archive library's input errors ("input stream error", "invalid signature", "unsupported
// version", "array size too short", a record's "class version") and the reader's refusal of a
// member whose number names no value of its type ("Calibration archive <file>: ..."); anything else
// escaping (a
// std::bad_alloc or std::length_error among them) is a fault. An accepted archive must give 0 for
// both 15th intrinsic parameters and, written again, read as the same calibration.
inline Outcome CalibrationArchive(Input input) {
  try {
    CalibrationArchiveDetail::ReadArchive(input);
    return {Verdict::Accepted, {}};
  } catch (const FaultError& e) {
    return {Verdict::Fault, e.what()};
  } catch (const boost::archive::archive_exception& e) {
    if (CalibrationArchiveDetail::IsDocumentedRefusal(e) && *e.what() != '\0') return {Verdict::Refused, e.what()};
    return {Verdict::Fault, std::string("undocumented archive error: ") + e.what()};
  } catch (const std::runtime_error& e) {
    // A member whose number names no value of its type.
    if (std::string_view(e.what()).starts_with("Calibration archive ")) return {Verdict::Refused, e.what()};
    return {Verdict::Fault, std::string("escaped runtime_error: ") + e.what()};
  } catch (const std::exception& e) {
    return {Verdict::Fault, std::string("escaped ") + typeid(e).name() + ": " + e.what()};
  } catch (...) {
    return {Verdict::Fault, "escaped a non-standard exception"};
  }
}

}  // namespace Quillon::Corvane::Fuzz

// The store's index and its algorithms (CalibrationStore.hpp); the archives: CalibrationArchive.cpp.
#include "plugins/CalibrationStore/CalibrationStore.hpp"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Core/CorvaneExceptions.hpp"
#include "plugins/PluginKit/ReplaceFile.hpp"

namespace Quillon::Corvane {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The JSON library's text, which says what is wrong and where, and the file it is about.
[[noreturn]] void ThrowIndexError(const json::exception& e, const fs::path& index) {
  ThrowRuntimeError(std::string(e.what()) + " (calibration index " + index.string() + ")");
}

// The index, which a store must hold: a missing or unreadable one is named, not left to the JSON
// library's "unexpected end of input".
json ReadIndex(const fs::path& index) {
  std::error_code error;
  const fs::file_status status = fs::status(index, error);
  if (status.type() == fs::file_type::not_found) {
    ThrowRuntimeError("The calibration store has no index: " + index.string() +
                      " is missing (create it once with the text {} for an empty store)");
  }
  if (error) ThrowRuntimeError("Cannot read the calibration index " + index.string() + ": " + error.message());
  if (fs::is_directory(status)) {
    ThrowRuntimeError("Cannot read the calibration index " + index.string() + ": it is a folder, not a file");
  }
  std::ifstream in(index);
  if (!in) {
    ThrowRuntimeError("Cannot read the calibration index " + index.string() + ": " +
                      std::generic_category().message(errno));
  }
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    ThrowIndexError(e, index);
  }
}

// The archive folder, which a store must hold before a calibration can be added to it.
void CheckArchiveFolder(const fs::path& archives) {
  std::error_code error;
  const fs::file_status status = fs::status(archives, error);
  if (status.type() == fs::file_type::not_found) {
    ThrowRuntimeError("The calibration store has no archive folder: " + archives.string() +
                      " is missing (create it once, empty)");
  }
  if (error)
    ThrowRuntimeError("Cannot use the calibration archive folder " + archives.string() + ": " + error.message());
  if (!fs::is_directory(status)) {
    ThrowRuntimeError("Cannot use the calibration archive folder " + archives.string() + ": it is not a folder");
  }
}

// index[raw][depth][colour] as the index's own operator[] finds it (a level that is no object is
// the library's type error); null when absent.
json Entry(json index, const std::string& rawText, const std::string& depthModeText,
           const std::string& colorResolutionText) {
  return index[rawText][depthModeText][colorResolutionText];
}

bool Present(const json& entry) {
  return !(entry.is_null() || ((entry.is_object() || entry.is_array()) && entry.empty()));
}

// The entry's text, the archive's path in the store; none when there is no entry.
std::optional<std::string> EntryText(const json& index, const fs::path& indexPath, const std::string& rawText,
                                     const std::string& depthModeText, const std::string& colorResolutionText) {
  try {
    const json entry = Entry(index, rawText, depthModeText, colorResolutionText);
    if (!Present(entry)) return std::nullopt;
    return entry.get<std::string>();
  } catch (const json::exception& e) {
    ThrowIndexError(e, indexPath);
  }
}

// D joined with an index value, which must name a file inside D: a value with a root or a ".."
// would read and compare a file anywhere.
fs::path ArchiveInStore(const fs::path& directory, const std::string& value) {
  const fs::path relative(value);
  bool inside = !relative.has_root_name() && !relative.has_root_directory();
  for (const fs::path& part : relative) inside = inside && part != "..";
  if (!inside) {
    ThrowRuntimeError("Calibration path in " + std::string(kCalibrationIndexName) +
                      " is not a relative path inside the store: \"" + value + "\"");
  }
  return directory / relative;
}

std::string ToText(std::string_view text) { return RawCalibrationText(text); }

// The index is JSON: a key must be UTF-8 text. `what` names the key's source.
void CheckStorableKey(const std::string& text, const char* what) {
  try {
    (void)json(text).dump();
  } catch (const json::type_error&) {
    std::string shown;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        shown += c;
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
      }
    }
    ThrowRuntimeError(std::string(what) + " \"" + shown + "\" cannot be a key of " + kCalibrationIndexName +
                      ": it is not UTF-8 text");
  }
}

}  // namespace

CalibrationStorePaths CalibrationStorePaths::Of(const fs::path& directory) {
  return {directory, directory / kCalibrationIndexName, directory / kCalibrationArchiveFolder, directory / "log.txt"};
}

std::string RawCalibrationText(std::string_view raw) { return std::string(raw.substr(0, raw.find('\0'))); }

fs::path NextCalibrationFileName(const fs::path& archiveFolder, uint16_t& nextNumber) {
  // The counter wraps after 65,535: every number has been tried once by then.
  for (uint32_t tried = 0; tried <= 0xFFFF; ++tried) {
    const uint16_t number = nextNumber++;
    const fs::path candidate = archiveFolder / ("kinectCamCalib" + std::to_string(number) + ".txt");
    if (!fs::exists(candidate)) return candidate;
  }
  ThrowRuntimeError("No free calibration file name: kinectCamCalib0.txt to kinectCamCalib65535.txt all exist in " +
                    archiveFolder.string());
}

k4a_calibration_t GetCalibFromDir(const fs::path& directory, std::string_view rawText, std::string_view depthModeText,
                                  std::string_view colorResolutionText) {
  const CalibrationStorePaths store = CalibrationStorePaths::Of(directory);
  const auto value = EntryText(ReadIndex(store.index), store.index, ToText(rawText), ToText(depthModeText),
                               ToText(colorResolutionText));
  if (!value) ThrowRuntimeError("Calibration not found!");
  const fs::path archive = ArchiveInStore(directory, *value);
  if (!fs::exists(archive)) ThrowRuntimeError("Calibration filepath in JSON does not exist");
  return LoadCalibrationArchive(archive);
}

void StoreOrVerifyCalibration(const CalibrationStorePaths& store, const k4a_calibration_t& calibration,
                              const std::string& rawText, const std::string& depthModeText,
                              const std::string& colorResolutionText, const fs::path& scratch, uint16_t& nextNumber,
                              const CalibrationReport& report) {
  // Refused before anything is read or written: such a key could never be stored.
  CheckStorableKey(rawText, "The raw calibration");
  CheckStorableKey(depthModeText, "DepthInputMode");
  CheckStorableKey(colorResolutionText, "ColorResolution");
  json index = ReadIndex(store.index);
  if (const auto entry = EntryText(index, store.index, rawText, depthModeText, colorResolutionText)) {
    const std::string& value = *entry;
    report("Calibration already exists in json file. Loading it.");
    const fs::path archive = ArchiveInStore(store.directory, value);
    if (!fs::exists(archive)) {
      report("!!!!!!!!!!!!!!!!!!!Lookup exists in json, but not reality!");
      ThrowRuntimeError("Lookup exists in json, but not reality!");
    }
    report("Calibration file found.");
    LoadCalibrationArchive(archive);
    if (!CalibrationMatchesArchive(calibration, scratch, archive)) {
      report("!!!!!!!!!!!!!Calibration loaded from file is not the same as the one extracted from the frame!");
      ThrowRuntimeError("Calibration loaded from file is not the same as the one extracted from the frame!");
    }
    report("Valid calibration found: " + value);
    GetCalibFromDir(store.directory, rawText, depthModeText, colorResolutionText);
    if (CalibrationMatchesArchive(calibration, scratch, archive)) {
      report("SIMPLELOADER: Calibration loaded from file is the same as the one extracted from the frame!");
    } else {
      report(
          "!!!!!!!!!!!!!!!SIMPLELOADER: Calibration loaded from file is not the same as the one extracted from the "
          "frame!");
      ThrowRuntimeError(
          "SIMPLELOADER: Calibration loaded from file is not the same as the one extracted from the frame!");
    }
    return;
  }
  CheckArchiveFolder(store.archives);
  const fs::path archive = NextCalibrationFileName(store.archives, nextNumber);
  index[rawText][depthModeText][colorResolutionText] =
      std::string(kCalibrationArchiveFolder) + "/" + archive.filename().string();
  // The new index text is complete before any file changes; each file is replaced whole.
  const std::string text = index.dump(4);
  SaveCalibrationArchive(calibration, archive);
  report("NEW Calibration saved to file: " + archive.string());
  ReplaceFileContent(store.index, text);
}

}  // namespace Quillon::Corvane

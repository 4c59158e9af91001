#pragma once
// Reading recordings record by record: an ordered list of files, mapped read-only one at a time,
// and a cursor that takes whole records out of the current mapping without copying them.
#include <boost/iostreams/device/mapped_file.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "Nodes/FileIO/RecordingFormats.hpp"

namespace Quillon::Corvane::FileIO {

class FileSet {
 public:
  static constexpr size_t None = std::numeric_limits<size_t>::max();

  FileSet() = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  ~FileSet() { Close(); }

  void Append(std::string absoluteName) { names_.push_back(std::move(absoluteName)); }
  void Clear() { names_.clear(); }
  // Appends directory/name for each regular file of `directory` (not of its subdirectories) whose
  // name matches `pattern` (Perl syntax, case-sensitive) as a whole, and marks the list for
  // sorting. Throws FlowConfigurationError for a bad pattern, FileError for an unreadable directory.
  void Scan(const std::string& directory, const std::string& pattern);
  // Sorts the whole list in ascending byte order when a scan added names.
  void SortIfScanned();

  // Unmaps any current file and goes back to before the first file.
  void Rewind();
  // Maps the next file of the list; false when there is none. An empty file maps to no bytes.
  // Throws FileError when the file cannot be mapped.
  bool OpenNext();
  void Close();

  // Throws std::invalid_argument when no file is current.
  const std::string& CurrentFile() const;
  std::span<const uint8_t> Mapping() const;
  // The current file's size as it is now, which may be less than the mapping's when the file was
  // cut short since it was opened (FileError when it cannot be asked).
  uint64_t CurrentSize() const;

  const std::vector<std::string>& Names() const { return names_; }
  bool Empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
  size_t index_ = None;
  bool sortBeforeUse_ = false;
  boost::iostreams::mapped_file_source mapping_;
  int descriptor_ = -1;  // the current file, open while it is mapped
};

// Takes records out of the current file's mapping: a record is a header of H bytes followed by
// the payload length the header announces. Lengths are checked against what is left of the file
// before anything past the header is touched.
class RecordReader {
 public:
  // Payload length announced by the first H bytes of a record.
  using PayloadLength = uint64_t (*)(std::span<const uint8_t> header);

  // Makes the whole mapping of the current file the unread region.
  void StartFile();
  // Opens the next file and starts it; false when there is none.
  bool OpenNextFile();
  // Unmaps the current file; nothing is left to read until the next file is opened.
  void Close();

  // False at a clean end of the file (nothing left) and, with a Warning, when the rest of the file
  // is shorter than the header or than the record. A record that lies past the file's current end
  // (the file shrank since it was opened) is FileError "Recording is N bytes now, shorter than when
  // it was opened ...": the mapping would raise SIGBUS there. A file that grew is read up to the
  // size it had when it was opened.
  bool TakeFileRecord(size_t headerBytes, PayloadLength payloadLength);
  // TakeFileRecord; failing that, the first record of the next non-empty file, if there is one.
  bool TakeFileRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength);

  // The record taken last, header included; it points into the mapping.
  std::span<const uint8_t> Pending() const { return pending_; }
  RecordOrigin PendingOrigin() const { return {files.CurrentFile(), pendingIndex_, pendingOffset_}; }
  // The same FileError when the pending record no longer lies wholly in the file: for a record
  // taken ahead and read from the mapping at a later call.
  void CheckPendingInFile() const;

  FileSet files;

  // What the reader prepares ahead of the cursor: page tables for this many bytes, the cache for
  // the first of them.
  static constexpr size_t PopulateWindowBytes = size_t{2} << 20;
  static constexpr size_t ReadAheadBytes = 4096;

 private:
  void ReadAhead();
  void CheckInFile(uint64_t index, uint64_t offset, uint64_t end, uint64_t inFile) const;

  const uint8_t* read_ = nullptr;
  const uint8_t* populatedTo_ = nullptr;  // the page tables are filled up to here
  uint64_t remaining_ = 0;
  std::span<const uint8_t> pending_;
  uint64_t recordsTaken_ = 0;  // from the current file
  uint64_t pendingIndex_ = 0;
  uint64_t pendingOffset_ = 0;
};

}  // namespace Quillon::Corvane::FileIO

#pragma once
// Reading recordings record by record: an ordered list of files, read one at a time through
// pread, and a cursor that takes whole records out of a read-ahead buffer or reads them straight
// into their destination.
//
// Nothing is memory-mapped: a file cut short while it is replayed must end the run with an error
// naming it, and a mapping would raise SIGBUS at any moment after the cut, however recently the
// file's size was checked. A read comes up short instead. The file's size is asked once per read
// (a block or a large record, never per small record), to keep only bytes that lie before the end
// the file has after the read.
#include <algorithm>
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
  // Sorts the whole list in ascending byte order when a scan added names, except that the names a
  // splitting file sink numbers, "<base>_<n><ext>" beside "<base><ext>" in the list (n from 1,
  // without leading zeros; also "<base>_<n>_<m><ext>" beside "<base>_<n><ext>"), follow their file
  // without number in the order of their numbers, in the places their group takes in byte order:
  // _2 before _10, and every other name where byte order puts it.
  void SortIfScanned();

  // Closes any current file and goes back to before the first file.
  void Rewind();
  // Opens the next file of the list and takes its size; false when there is none. Throws
  // FileError when the file cannot be opened or is not a regular file (a directory, a FIFO, a
  // device, a socket), without waiting for a FIFO's writer.
  bool OpenNext();
  void Close();

  // Throws std::invalid_argument when no file is current.
  const std::string& CurrentFile() const;
  // The current file's size when it was opened: what is read of it, also when it grows later
  // (0 with no file open).
  uint64_t OpenedSize() const { return openedSize_; }
  // Reads into `first`, then `second`, from byte `offset` of the current file, in as few system
  // calls as the kernel allows; the count of bytes read that lie before the file's end as it is
  // after the read (a cut during the read may have zeroed those past it), less than both sizes
  // only at that end. FileError when the file cannot be read.
  size_t ReadAt(uint64_t offset, std::span<uint8_t> first, std::span<uint8_t> second = {}) const;
  // The current file's size as it is now (FileError when it cannot be asked).
  uint64_t CurrentSize() const;

  const std::vector<std::string>& Names() const { return names_; }
  bool Empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
  size_t index_ = None;
  bool sortBeforeUse_ = false;
  int descriptor_ = -1;  // the current file
  uint64_t openedSize_ = 0;
};

// Takes records out of the current file: a record is a header of H bytes followed by the payload
// length the header announces. Lengths are checked against the file's size at opening before
// anything past the header is read. Small records come out of a read-ahead buffer of `blockBytes`
// (one system call per block); a record that is not buffered whole is read in one call that also
// reads ahead. The reader holds at most the largest record plus a block and a few kilobytes.
class RecordReader {
 public:
  // Payload length announced by the first H bytes of a record.
  using PayloadLength = uint64_t (*)(std::span<const uint8_t> header);

  // As cat reads: large enough that the system calls cost little beside the copies, small enough
  // to stay in the core's cache while its records are copied out.
  static constexpr size_t DefaultBlockBytes = size_t{128} << 10;
  // What is read ahead behind a record of at least half a block, most often the next header:
  // the next record, read straight into its destination, is then barely copied twice.
  static constexpr size_t TailBytes = 4096;

  explicit RecordReader(size_t blockBytes = DefaultBlockBytes) : blockBytes_(blockBytes < 1 ? 1 : blockBytes) {}

  // Opens the next file and starts at its first byte; false when there is none.
  bool OpenNextFile();
  // Closes the current file; nothing is left to read until the next file is opened.
  void Close();

  // Reads the header of the next record of the current file and checks the length it announces:
  // false at a clean end of the file (nothing left) and, with a Warning, when the rest of the file
  // as opened is shorter than the header or than the record. The record found (NextLength bytes,
  // header included) is then taken with Take or TakeInto. A read that comes up short before the
  // file's size at opening (the file shrank since) is FileError "Recording is N bytes now,
  // shorter than when it was opened ...". A file that grew is read up to its size at opening.
  bool NextRecord(size_t headerBytes, PayloadLength payloadLength);
  // NextRecord; failing that, the first record of the next non-empty file, if there is one.
  bool NextRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength);
  uint64_t NextLength() const { return nextLength_; }
  // Whether TakeInto reads the record found mostly straight into its destination (at least half
  // a block), rather than copying it out of the buffer.
  bool NextIsLarge() const { return nextLength_ >= blockBytes_ / 2; }
  // Takes the record found into the reader's buffer: Pending(), until the next record is found.
  // A record at a file offset that is a multiple of 8 lies 8-aligned there.
  void Take();
  // Takes the record found into `destination` (NextLength() bytes): what is buffered is copied,
  // the rest is read straight into it. When this throws, `destination` holds no whole record.
  void TakeInto(std::span<uint8_t> destination);

  // NextRecord and Take; false when NextRecord finds no record.
  bool TakeFileRecord(size_t headerBytes, PayloadLength payloadLength);
  // NextRecordOrNextFile and Take.
  bool TakeFileRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength);

  // The record taken last, header included.
  std::span<const uint8_t> Pending() const { return pending_; }
  RecordOrigin PendingOrigin() const { return {files.CurrentFile(), pendingIndex_, pendingOffset_}; }
  // Bytes the read-ahead buffer holds now, used or not: at most the largest record plus a block
  // and TailBytes (and 8 for alignment).
  size_t BufferBytes() const { return storage_.size() * sizeof(uint64_t); }

  FileSet files;

 private:
  uint8_t* Base() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  size_t Buffered() const { return end_ - begin_; }
  // What to read ahead behind `need` bytes.
  size_t AheadOf(uint64_t need) const {
    return need >= blockBytes_ / 2 ? std::min(TailBytes, blockBytes_) : blockBytes_;
  }
  // Makes the next `need` bytes of the file (which lie before its size at opening) buffered,
  // reading ahead when it has to read.
  void Buffer(uint64_t need);
  void Advance(uint64_t length);
  // FileError for a read that came up short at `readEnd`, before the `end` it needed.
  [[noreturn]] void ThrowShrunk(uint64_t readEnd, uint64_t end) const;

  size_t blockBytes_;
  std::vector<uint64_t> storage_;  // 8-aligned; the byte of file offset f sits at an address = f mod 8
  size_t begin_ = 0;               // the buffered bytes of the file from offset_ on: [begin_, end_)
  size_t end_ = 0;
  uint64_t offset_ = 0;      // of the next record in the current file
  uint64_t nextLength_ = 0;  // of the record NextRecord found; 0 when there is none
  std::span<const uint8_t> pending_;
  uint64_t recordsTaken_ = 0;  // from the current file
  uint64_t pendingIndex_ = 0;
  uint64_t pendingOffset_ = 0;
};

}  // namespace Quillon::Corvane::FileIO

/*
 * Plays recording files into a flow one record per Process call, in one of four formats chosen by
 * the Format parameter. SetParameters builds the file list from a single file or a scanned folder,
 * and reads the sync and slice-range settings. BuildUp refuses an empty list, rewinds it and opens
 * the first file. Process then dispatches by format to a reader that takes the next framed record,
 * checks it and writes it into the node's own record. In sync mode each signal frame is read one
 * step ahead and released only on the matching input tick; otherwise optional slice ranges decide
 * between Continue and Break.
 */
#include "Nodes/FileIO/FileSource.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "Nodes/FileIO/OwnSection.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
namespace fs = std::filesystem;
using FileIO::SourceFormat;

namespace {

// The end of a single-value range, so that {v} becomes [v, OpenEnd) and runs to the end of data.
constexpr uint64_t OpenEnd = std::numeric_limits<uint64_t>::max();

const ser::SignalFrame* FrameOf(std::span<const uint8_t> verifiedRecord) {
  // Reads the root without checking it, so callers pass only bytes that VerifySignalFrameRecord
  // has already accepted.
  return flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(verifiedRecord.data());
}

}  // namespace

// --- slice ranges ------------------------------------------------------------------------------

void SliceRanges::Parse(const ser::ParameterSection* section, const char* key) {
  // A missing key or an empty list leaves the pairs and the cursor as they were.
  const auto values = ser::GetInt32Values(ser::FindParameterValue(section, key));
  if (values.empty()) return;
  // Sign-extended, then unsigned: -1 is the largest value.
  const auto widen = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  // For example, {5} gives [5, OpenEnd), and {-1} widens to the largest uint64 value.
  if (values.size() == 1) {
    pairs_.emplace_back(widen(values[0]), OpenEnd);
  } else if (values.size() % 2 != 0) {
    // Odd counts of 3 or more have no pairing, so they are refused instead of dropping the last
    // value.
    ThrowFlowConfigurationError(std::string(key) + " length needs to be an even number or 1");
  } else {
    // Trace {0,10,10,20}: [0,10) is stored; then first=10 and end=20 pass the checks, and 10 <= 10
    // merges them into [0,20). With {0,10,20,30}, two separate pairs remain.
    for (size_t i = 0; i < values.size(); i += 2) {
      const uint64_t first = widen(values[i]);
      const uint64_t end = widen(values[i + 1]);
      if (end < first)
        ThrowFlowConfigurationError("Pairwise values of " + std::string(key) + " ranges need to be increasing");
      if (!pairs_.empty()) {
        auto& last = pairs_.back();
        // Both the start and the end must exceed those of the previous (possibly merged) pair.
        if (first <= last.first || end <= last.second) {
          ThrowFlowConfigurationError("Pairs need to be strictly increasing. Invalid value in " + std::string(key) +
                                      " : [" + std::to_string(first) + ", " + std::to_string(end) + "]");
        }
        if (first <= last.second) {  // overlapping or touching: one range
          last.second = end;
          continue;
        }
      }
      pairs_.emplace_back(first, end);
    }
  }
  // Contains starts again from the first pair.
  cursor_ = 0;
}

// Example: with pairs [0,10) and [20,30), value 15 moves the cursor to 1 and returns false, and a
// later 25 returns true. A smaller value after that can no longer match the first pair.
bool SliceRanges::Contains(uint64_t value) {
  // Every pair that ends at or before the value is behind us, also when the value jumped past
  // several of them at once.
  while (cursor_ < pairs_.size() && value >= pairs_[cursor_].second) ++cursor_;
  return cursor_ < pairs_.size() && value >= pairs_[cursor_].first;
}

// --- set-up ------------------------------------------------------------------------------------

CorvaneSource::~CorvaneSource() { reader_.Close(); }

// Only the first section reference is read, and only when the set is at least large enough to hold
// a size prefix and a root offset.
void CorvaneSource::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  // Published sets (no section reference) carry nothing for a file source.
  if (sections.empty() || parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* section = ser::FindSection(set, sections[0].section);

  // Read before Path, because AddSourcePath uses appendPath_ to decide whether a file replaces the
  // list.
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "AppendPath"), 0)) appendPath_ = *v;
  if (auto path = ser::GetStringAt(ser::FindParameterValue(section, "Path"), 0)) {
    // Remembered for BuildUp, which words its refusal differently for an empty Path than for a
    // missing one.
    emptyPath_ = path->empty();
    if (!path->empty()) AddSourcePath(*path, context.rootdir, section);
  }
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "OutputRawBuffer"), 0)) outputRawBuffer_ = *v;
  if (auto text = ser::GetStringAt(ser::FindParameterValue(section, "Format"), 0); text && !text->empty())
    format_ = FileIO::ParseSourceFormat(*text);

  // The return value switches sync mode on, and sync_ receives the offset and the drift ratio.
  syncMode_ = ReadSyncParameters(sync_, section);
  if (syncMode_) {
    // A ratio of zero (or below) maps every record to no usable time.
    if (sync_.nominator < 1)
      ThrowFlowConfigurationError("fileSource: SyncDriftNominator must be at least 1, got " +
                                  std::to_string(sync_.nominator));
    if (sync_.denominator < 1)
      ThrowFlowConfigurationError("fileSource: SyncDriftDenominator must be at least 1, got " +
                                  std::to_string(sync_.denominator));
    // In sync mode the slice ranges are never parsed, so every record is played.
    return;
  }

  frameRanges_.Parse(section, "FrameRanges");
  sequenceNumberRanges_.Parse(section, "SequenceNumberRanges");
  timeStampRanges_.Parse(section, "TimeStampRanges");
  // Each negated Empty() counts as 0 or 1, giving the number of range types that were given.
  const int given = !frameRanges_.Empty() + !sequenceNumberRanges_.Empty() + !timeStampRanges_.Empty();
  if (given > 1) ThrowFlowConfigurationError("At most one file slice range type can be specified");
}

// A relative path is joined to the flow's root directory. A path whose status cannot be read (ec
// is set) is not a directory, so it is appended as a file.
void CorvaneSource::AddSourcePath(const std::string& path, const std::string& rootDirectory,
                                  const ser::ParameterSection* section) {
  fs::path absolute(path);
  if (!absolute.is_absolute()) absolute = fs::absolute(fs::path(rootDirectory) / absolute);
  std::error_code ec;
  if (fs::is_directory(absolute, ec)) {
    std::string pattern = ".*";
    if (auto p = ser::GetStringAt(ser::FindParameterValue(section, "Pattern"), 0); p && !p->empty()) pattern = *p;
    // Folder scans always add to the list, whatever AppendPath says. Finding no new name records a
    // reason but is not an error here.
    const size_t before = reader_.files.Names().size();
    reader_.files.Scan(absolute.string(), pattern);
    if (reader_.files.Names().size() == before)
      emptyScan_ = "no file in the folder " + absolute.string() + " matches Pattern \"" + pattern + "\"";
    return;
  }
  // Only a plain file Path clears earlier entries, and only when AppendPath is false.
  if (!appendPath_) reader_.files.Clear();
  reader_.files.Append(absolute.string());
}

// firstRecord_ is reset so that a rebuilt flow starts sync mode again with a fresh read-ahead.
void CorvaneSource::BuildUp() {
  firstRecord_ = true;
  if (reader_.files.Empty()) {
    // The message picks the most specific cause: a folder scan that matched nothing, an empty
    // Path, or no Path at all.
    ThrowFlowConfigurationError(
        "CorvaneSource::No source files (" + NodeErrorPrefix("fileSource", id) +
        (!emptyScan_.empty() ? emptyScan_ + " (Path in " + FileIO::OwnSectionText(id, sections) + ")"
         : emptyPath_        ? FileIO::EmptyPathText(id, sections) + ", expected a recording or a folder of recordings"
                             : "no Path in " + FileIO::OwnSectionText(id, sections) +
                            ", expected a recording or a folder of recordings") +
        ")");
  }
  // Only scanned lists are sorted; listed files keep their given order. Rewinding lets a second
  // BuildUp replay from the start.
  reader_.files.SortIfScanned();
  reader_.files.Rewind();
  reader_.OpenNextFile();
}

void CorvaneSource::TearDown() { reader_.Close(); }

// --- processing --------------------------------------------------------------------------------

ProcessResult CorvaneSource::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t dataSlot) {
  // The counter goes up after every signalframe call, so InSelectedRanges sees 0 for the first
  // record. Calls that return Break or EndOfData also count.
  switch (format_) {
    case SourceFormat::SignalFrame: {
      const ProcessResult result = NextSignalFrame(records, inputs, dataSlot);
      ++recordCounter_;
      return result;
    }
    case SourceFormat::BasebandIq:
      return ReadBasebandRecord(records[dataSlot], false);
    case SourceFormat::BasebandFloat:
      return ReadBasebandRecord(records[dataSlot], true);
    case SourceFormat::RadarFrame:
      return ReadRadarFrameFile(records[dataSlot]);
  }
  // A format value outside the four cases ends the data instead of reading.
  return ProcessResult::EndOfData;
}

// The pending bytes are copied to an aligned buffer and verified there. The span and its layout
// bits stay valid only until the reader finds its next record.
std::span<const uint8_t> CorvaneSource::VerifyPendingFrame(const FrameRecord& own) {
  pendingFrame_ = aligned_.Get(reader_.Pending());
  // What the check finds of its layout goes with the copy: the restamp of sync mode or of a reader
  // (syncBuffer) would otherwise walk the copy again to learn it.
  pendingLayout_ =
      FileIO::VerifySignalFrameRecord(pendingFrame_, reader_.PendingOrigin(), syncMode_ || own.RestampedByReader());
  return pendingFrame_;
}

// On any failure in reading or verifying, own is cleared before the exception passes on, so it
// never holds a half-written frame.
std::span<const uint8_t> CorvaneSource::ReadFrameInto(FrameRecord& own) {
  // Read straight into the record: a large record is then copied once, by the kernel.
  const std::span<uint8_t> space = FileIO::PrepareAssign(own, static_cast<size_t>(reader_.NextLength()));
  uint8_t knownLayout = 0;
  try {
    reader_.TakeInto(space);
    knownLayout = FileIO::VerifySignalFrameRecord(space, reader_.PendingOrigin(), syncMode_ || own.RestampedByReader());
  } catch (...) {
    own.Clear();
    throw;
  }
  own.MarkWritten(knownLayout);
  return space;
}

ProcessResult CorvaneSource::NextSignalFrame(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                             uint32_t dataSlot) {
  if (endOfData_) return ProcessResult::EndOfData;
  if (syncMode_) return SyncStep(records, inputs, dataSlot);
  // Once every file is used up, endOfData_ makes later calls return at once without touching the
  // reader.
  if (!reader_.NextRecordOrNextFile(FileIO::LengthPrefixBytes, FileIO::PrefixedPayloadLength)) {
    endOfData_ = true;
    return ProcessResult::EndOfData;
  }
  FrameRecord& own = records[dataSlot];
  // Raw-buffer output skips the slice ranges and always continues.
  if (outputRawBuffer_) {
    reader_.Take();
    FileIO::WriteRawRfBuffer(own, FrameOf(VerifyPendingFrame(own)), reader_.PendingOrigin());
    return ProcessResult::Continue;
  }
  // A small record is verified in the reader's buffer, so that a damaged one leaves the own
  // record with its last frame; a large one is read straight into the own record and verified
  // there, which copies it once instead of twice.
  std::span<const uint8_t> frameBytes;
  if (reader_.NextIsLarge()) {
    frameBytes = ReadFrameInto(own);
  } else {
    reader_.Take();
    frameBytes = VerifyPendingFrame(own);
    own.Assign(frameBytes, pendingLayout_);
  }
  const ser::SignalFrame* frame = FrameOf(frameBytes);
  const uint64_t timestamp = frame->timestamp();
  // Zero means "not yet set": the first frame with a nonzero stamp fixes the base for
  // TimeStampRanges.
  if (firstTimestamp_ == 0) firstTimestamp_ = timestamp;
  // A frame outside the ranges is still written into own; Break only tells the flow not to pass it
  // on.
  return InSelectedRanges(frame->sequence_number(), timestamp) ? ProcessResult::Continue : ProcessResult::Break;
}

// At most one range type is ever non-empty (SetParameters enforces this), so only one branch
// decides. With TimeStampRanges {100}, a frame passes once its stamp is at least 100 past the
// first stamp.
bool CorvaneSource::InSelectedRanges(uint32_t sequenceNumber, uint64_t timestamp) {
  if (frameRanges_.Empty() && sequenceNumberRanges_.Empty() && timeStampRanges_.Empty()) return true;
  bool in = false;
  if (!frameRanges_.Empty()) in |= frameRanges_.Contains(recordCounter_);
  if (!sequenceNumberRanges_.Empty()) in |= sequenceNumberRanges_.Contains(sequenceNumber);
  // A frame stamped before the first stamped frame lies before every range: it must not move the
  // cursor (as a wrapped-around difference would).
  if (!timeStampRanges_.Empty() && timestamp >= firstTimestamp_)
    in |= timeStampRanges_.Contains(timestamp - firstTimestamp_);
  return in;
}

// The first call only reads the first record ahead, verifies it and registers its sync point, then
// breaks without output. Each later call waits for the input tick that carries that registered
// time.
ProcessResult CorvaneSource::SyncStep(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  if (firstRecord_) {
    firstRecord_ = false;
    if (!reader_.TakeFileRecord(FileIO::LengthPrefixBytes, FileIO::PrefixedPayloadLength)) {
      endOfData_ = true;
      return ProcessResult::EndOfData;
    }
    VerifyPendingFrame(records[dataSlot]);
    RegisterSyncPoint();
    return ProcessResult::Break;
  }
  // Without an input no tick can be matched, so nothing is ever released.
  if (inputs.empty()) return ProcessResult::Break;

  // The same value that RegisterSyncPoint gave the clock for the pending frame.
  const uint64_t mapped = static_cast<uint64_t>(sync_.Map(1));
  if (records[inputs[0]].GetTimestamp() != mapped) return ProcessResult::Break;

  FrameRecord& own = records[dataSlot];
  // Taken at an earlier call: it waits in the reader's buffer, read whole and verified.
  own.Assign(pendingFrame_, pendingLayout_);
  own.SetTimestamp(mapped);

  if (reader_.TakeFileRecord(FileIO::LengthPrefixBytes, FileIO::PrefixedPayloadLength)) {
    VerifyPendingFrame(own);
    RegisterSyncPoint();
  } else {
    // The last frame is still delivered with Continue; the next call returns EndOfData.
    endOfData_ = true;
  }
  return ProcessResult::Continue;
}

// Example: stamp 1000, SyncOffset 500 and ratio 1/1 map to 1500. An offset of -2000 gives -1000,
// which is refused. The result is stored in sync_.time before Map(1) is handed to the clock.
void CorvaneSource::RegisterSyncPoint() {
  const uint64_t stamp = FrameOf(pendingFrame_)->timestamp();
  // The mapped time must be a clock time: computed without overflow and not negative.
  int64_t shifted = 0;
  const bool representable = stamp <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                             !__builtin_add_overflow(static_cast<int64_t>(stamp), sync_.offset, &shifted);
  const double mapped =
      static_cast<double>(shifted) / static_cast<double>(sync_.denominator) * static_cast<double>(sync_.nominator);
  // The negated test also refuses NaN. The upper bound is 2^63, the first value an int64 cannot
  // hold.
  if (!representable || !(mapped >= 0.0 && mapped < 9223372036854775808.0)) {
    const auto origin = reader_.PendingOrigin();
    ThrowFileError("Time stamp " + std::to_string(stamp) + " of record " + std::to_string(origin.index) +
                       " cannot be replayed in sync mode (SyncOffset " + std::to_string(sync_.offset) + ", drift " +
                       std::to_string(sync_.nominator) + "/" + std::to_string(sync_.denominator) +
                       " give no flow time)",
                   origin.file);
  }
  sync_.time = static_cast<int64_t>(mapped);
  // Checked after sync_.time is set, so a missing clock fails only when the first sync point is
  // registered.
  if (services == nullptr) ThrowFlowProcessError("fileSource: sync mode needs the flow's clock");
  services->GetClock().AddSyncPoint(static_cast<uint64_t>(sync_.Map(1)));
}

// The header size comes from the layout, and BasebandPayloadLength reads the payload length from
// that header.
ProcessResult CorvaneSource::ReadBasebandRecord(FrameRecord& record, bool floatHeader) {
  const FileIO::BasebandLayout& layout = floatHeader ? FileIO::BasebandFloatLayout : FileIO::BasebandIqLayout;
  if (!reader_.TakeFileRecordOrNextFile(layout.headerBytes, FileIO::BasebandPayloadLength))
    return ProcessResult::EndOfData;

  const auto bytes = reader_.Pending();
  const FileIO::BasebandHeader header = FileIO::ReadBasebandHeader(bytes, layout);
  // Logs one frame in ten thousand, judged by the frame counter and not by the record count.
  if (header.frameCounter % 10000 == 0) {
    CVLOG(LogLevel::Debug) << "Read framecounter " << header.frameCounter << " from baseband data";
  }
  if (header.bins > FileIO::MaxBasebandBins)
    ThrowFileError("Unlikely number of bins encountered, aborting", reader_.files.CurrentFile());
  if (header.bins == 0) {
    // Such a frame would carry no samples and never announce its geometry.
    const auto origin = reader_.PendingOrigin();
    ThrowFileError("Baseband record " + std::to_string(origin.index) + " at byte " + std::to_string(origin.byteOffset) +
                       " has 0 range bins",
                   origin.file);
  }

  std::span<const uint8_t> rangeInfo;
  // previousBins_ starts at 0 and a count of 0 is refused, so the first record always builds range
  // info. After that it is rebuilt only when the bin count changes.
  if (header.bins != previousBins_) {
    previousBins_ = header.bins;
    rangeInfo = FileIO::BuildBasebandRangeInfo(rangeInfoBuilder_, header);
  }
  // Without new range info the alignment passed is 1.
  FileIO::WriteBasebandFrame(record, header, CurrentTimeMs(), bytes.subspan(layout.headerBytes), rangeInfo,
                             rangeInfo.empty() ? 1 : rangeInfoBuilder_.GetBufferMinAlignment());
  return ProcessResult::Continue;
}

// The aligned copy is decoded into radarFrame_, which is reused for every record. A finished list
// returns EndOfData again on each call.
ProcessResult CorvaneSource::ReadRadarFrameFile(FrameRecord& record) {
  if (!reader_.TakeFileRecordOrNextFile(FileIO::LengthPrefixBytes, FileIO::PrefixedPayloadLength))
    return ProcessResult::EndOfData;
  FileIO::DecodeRadarFrameRecord(aligned_.Get(reader_.Pending()), reader_.PendingOrigin(), radarFrame_);
  FileIO::WriteRadarFrame(record, radarFrame_);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("fileSource", InPlace::Refused, Quillon::Corvane::CorvaneSource)

#pragma once
// "fileSource": plays recordings into a flow, one record per pass, until the files are used up.
// Source, which makes frames of its own: fileSource.
// Reads its first listed section only: fileSource.
//
// Parameters (read from the section of the node's first section reference):
//   key                   type      default          meaning
//   AppendPath            Bool      false            a file Path replaces the file list (false) or is appended
//                                                    (true)
//   Path                  String    none (required)  recording file or directory; relative to the flow's root
//                                                    directory
//   Pattern               String    ".*"             directory Path only: Perl regular expression that a file
//                                                    name must match as a whole; matches play in byte order,
//                                                    save a splitting sink's numbered files, which follow
//                                                    their file in the order of their numbers
//   Format                String    "signalframe"    "signalframe", "baseband_iq", "baseband_float", "radarframe"
//   OutputRawBuffer       Bool      false            "signalframe": emit RF samples + Tx mask + Rx mask instead
//                                                    of the frame
//   SyncOffset            Int32     0 [ms]           any sync key switches sync mode on ("signalframe"): each
//   SyncDriftNominator    Int32     1, >= 1          record is released on the tick stamped
//   SyncDriftDenominator  Int32     1, >= 1          (t + SyncOffset) / Denominator * Nominator
//   FrameRanges           Int32[]   none             outside sync mode, at most one of the three: 0-based record
//   SequenceNumberRanges  Int32[]   none             index / sequence number / ms after the first time-stamped
//   TimeStampRanges       Int32[]   none             frame; pairs [first, end) strictly increasing, or one
//                                                    value v meaning [v, end of data)
//
// Only regular files are played: a folder's other entries are passed over, and a listed file that
// is none when the run opens it (a named pipe, a device) is refused without waiting for a writer.
//
// Every record is checked before it reaches the flow: a "signalframe" record must verify as a
// size-prefixed SignalFrame, a "radarframe" record as a RadarFrame, and every length read from a
// file is checked against the bytes that are left.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Nodes/FileIO/RecordingFiles.hpp"
#include "Nodes/FileIO/RecordingFormats.hpp"
#include "Nodes/RadarFormats/SyncParameters.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

// Half-open intervals [first, end) of record indices, sequence numbers or relative times, walked
// by a cursor as the recording advances.
class SliceRanges {
 public:
  // Appends the pairs of an Int32 key (values widened with their sign, then taken as unsigned);
  // throws FlowConfigurationError for an odd count other than 1 or pairs that do not increase.
  void Parse(const Serialization::ParameterSection* section, const char* key);
  // True when `value` lies in the current pair. The cursor skips every pair that ends at or
  // before `value`, so values must not decrease.
  bool Contains(uint64_t value);

  bool Empty() const { return pairs_.empty(); }
  const std::vector<std::pair<uint64_t, uint64_t>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> pairs_;
  size_t cursor_ = 0;
};

class CorvaneSource : public FlowNode, public InputFileReader {
 public:
  explicit CorvaneSource(uint32_t nodeId) : FlowNode(nodeId) {}
  ~CorvaneSource() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  const std::vector<std::string>& Files() const { return reader_.files.Names(); }
  // The recordings it plays: no sink of the flow may write one.
  std::vector<std::filesystem::path> InputFiles() const override { return {Files().begin(), Files().end()}; }
  FileIO::SourceFormat Format() const { return format_; }
  bool SyncMode() const { return syncMode_; }
  const SyncParameters& Sync() const { return sync_; }

 private:
  void AddSourcePath(const std::string& path, const std::string& rootDirectory,
                     const Serialization::ParameterSection* section);

  ProcessResult NextSignalFrame(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot);
  ProcessResult SyncStep(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot);
  // The pending "signalframe" record, verified and at an aligned address, for `own`, the record it
  // goes into.
  std::span<const uint8_t> VerifyPendingFrame(const FrameRecord& own);
  // Takes the record found into `own` and verifies it there; `own` holds no frame when that fails.
  std::span<const uint8_t> ReadFrameInto(FrameRecord& own);
  void RegisterSyncPoint();
  bool InSelectedRanges(uint32_t sequenceNumber, uint64_t timestamp);

  ProcessResult ReadBasebandRecord(FrameRecord& record, bool floatHeader);
  ProcessResult ReadRadarFrameFile(FrameRecord& record);

  FileIO::RecordReader reader_;
  FileIO::AlignedRecord aligned_;
  std::span<const uint8_t> pendingFrame_;  // verified; valid until the next record is found
  uint8_t pendingLayout_ = 0;              // FrameRecord::LayoutFact bits its check found
  bool appendPath_ = false;
  std::string emptyScan_;   // why the last folder Path added no file, for the refusal of an empty list
  bool emptyPath_ = false;  // a Path was given, but empty (a variable without a value)
  FileIO::SourceFormat format_ = FileIO::SourceFormat::SignalFrame;
  bool outputRawBuffer_ = false;

  SyncParameters sync_;
  bool syncMode_ = false;
  bool firstRecord_ = true;
  bool endOfData_ = false;

  uint64_t recordCounter_ = 0;
  uint64_t firstTimestamp_ = 0;
  SliceRanges frameRanges_;
  SliceRanges sequenceNumberRanges_;
  SliceRanges timeStampRanges_;

  uint32_t previousBins_ = 0;
  flatbuffers::FlatBufferBuilder rangeInfoBuilder_{1024};
  FileIO::RadarFrameContent radarFrame_;
};

}  // namespace Quillon::Corvane

/*
 * Turns cluster frames from the fast and slow range-Doppler maps into one tracker signal per
 * update. SetParameters builds the threshold helpers, cluster pool and cluster adapter once, then
 * registers the tracker keys; once the node is configured, a later parameter set only re-reads the
 * TrackSort lists. Process looks at every produced parent frame first. It sets the node up from a
 * frame carrying range information, ends the pass on any non-cluster frame, reads other-map frames
 * before slow-map ones, advances the tracker time by sequence steps over the frame rate, updates
 * the tracker module and writes dead ids, time and the track matrix into the node's own frame.
 * ReleaseAll frees the tracks before the lists and the pool, and both the destructor and TearDown
 * call it.
 */
#include "Nodes/Tracker/TrackerNode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

// Splits a time in seconds into whole seconds truncated toward zero and truncated milliseconds,
// each passed through int64 and uint64 down to 32 bits. For example, 12.3456 gives {12, 345}. A
// negative time wraps: -1.5 gives whole -1, which becomes 4294967295.
std::pair<uint32_t, uint32_t> splitSeconds(double seconds) {
  // Beyond +-2^63 the truncation to an integer is undefined; such a time is as meaningless as NaN.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(seconds) || seconds >= limit || seconds <= -limit) return {0u, 0u};
  const double whole = std::trunc(seconds);
  const auto wholeBits = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(whole)));
  const auto millis = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>((seconds - whole) * 1000.0)));
  return {wholeBits, millis};
}

TrackerNode::TrackerNode(uint32_t nodeId) : FlowNode(nodeId) {}

TrackerNode::~TrackerNode() { ReleaseAll(); }

std::string TrackerNode::Name() const { return NodeName("tracker", id); }

void TrackerNode::createHelpers(std::span<const SectionRef> sections) {
  // Runs only once, because later calls find the threshold helpers already built.
  if (!thresholdHelpers_.empty()) return;
  for (const uint32_t sectionId : sectionIds_) {
    // An id missing from RangeDopplerKindById throws std::out_of_range.
    const RangeDopplerKind kind = RangeDopplerKindById.at(sectionId);
    thresholdHelpers_.try_emplace(kind, std::make_unique<ThresholdParamHelper>(sections, sectionId));
  }
  ClusterPool* pool = CreateClusterPool(0, 1);
  if (pool == nullptr) throw std::bad_alloc();
  // Destroys any earlier adapter before the member takes the new pool.
  clusterAdapter_.reset();
  clusterPool_ = pool;
  clusterAdapter_ = std::make_unique<ClusterListAdapter>(sectionIds_, sections, pool);
  clusterAdapter_->SetOwner(Name());
}

void TrackerNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                std::span<const SectionRef> sections) {
  this->parameterSet = parameterSet;
  createHelpers(sections);
  // A size-prefixed flatbuffer needs at least its 4-byte size and 4-byte root offset. Anything
  // shorter counts as no set.
  const ser::ParameterSet* set =
      parameterSet.size() >= 8 ? ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data()) : nullptr;
  // After set-up, only the TrackSort lists may change; helpers, adapter and keys stay as first
  // configured.
  if (isConfigured_) {
    readTrackSortLists(set);
    return;
  }
  for (auto& [kind, helper] : thresholdHelpers_) helper->SetParameters(parameterSet);
  clusterAdapter_->SetParameters(parameterSet);
  // The helpers and the adapter have already seen the raw bytes. Without a parsed set, no keys are
  // registered.
  if (set == nullptr) return;
  if (const auto* folder = ser::FindParameterValue(ser::FindSectionByName(set, "Debug"), "OutputFolder")) {
    if (auto first = ser::GetStringAt(folder, 0); first) outputFolder_ = *first;
  }
  RegisterTrackerKeys();
  RegisterTrellisKeys();
  RegisterKalmanKeys();
  RegisterTrackStatusKeys();
  RegisterModeChangeKeys();
  RegisterWalkTestKeys("TrellisRadar.WalkTest_", walkTestConfig_);
  registerParameter<float>("TrellisRadar.WalkTestInit_InitTime_s", 0, "", 1u, &trellisModule_.WalkTestInit_InitTime_s,
                           "Time [s] of how long to use init config of walk-test.");
  RegisterWalkTestKeys("TrellisRadar.WalkTestInit_", walkTestInitConfig_);
  RegisterHackKeys();
}

void TrackerNode::readTrackSortLists(const ser::ParameterSet* set) {
  // A list counts only with values of its own type; anything else leaves it alone, silently.
  const ser::ParameterSection* section = ser::FindSection(set, ser::Fnv1a32("TrackSort"));
  const ser::VariantArray* ids = ser::FindParameterValueById(section, ser::Fnv1a32("IDVec"));
  const ser::VariantArray* priorities = ser::FindParameterValueById(section, ser::Fnv1a32("PriorityVec"));
  const bool haveIds = ids != nullptr && ids->type() == ser::VariantType::UInt32 && ids->data_uint32() != nullptr &&
                       ids->data_uint32()->size() > 0;
  const bool havePriorities = priorities != nullptr && priorities->type() == ser::VariantType::Float &&
                              priorities->data_float() != nullptr && priorities->data_float()->size() > 0;
  // The set may come from a peer: a pair of unequal lengths would pair ids with wrong priorities.
  if (haveIds && havePriorities && ids->data_uint32()->size() != priorities->data_float()->size()) {
    CVLOG(LogLevel::Warning) << Name() << ": TrackSort IDVec holds " << ids->data_uint32()->size()
                             << " ids but PriorityVec " << priorities->data_float()->size()
                             << " priorities; the set is ignored";
    return;
  }
  if (haveIds) trackerModule_.IDVec.assign(ids->data_uint32()->begin(), ids->data_uint32()->end());
  if (havePriorities)
    trackerModule_.PriorityVec.assign(priorities->data_float()->begin(), priorities->data_float()->end());
}

void TrackerNode::initialise() {
  // The rate is read from the fast map's radar configuration, whichever parent supplied the range
  // information.
  const float fps = clusterAdapter_->RangeDopplerHelperOf(RD_FAST).GetRadarConfig().FPS;
  // The tracker time divides by it: 0, a negative or a non-finite rate would make every time wrong.
  if (!std::isfinite(fps) || fps <= 0.0f)
    ThrowFlowConfigurationError(Name() + ": frame rate FPS = " + std::to_string(fps) +
                                " of the fast range-Doppler section (ChipTarn) refused, expected a positive finite "
                                "number");
  // Every entry is checked before the sum, so a negative count cannot shrink the total below the
  // capacity check.
  for (size_t i = 0; i < trackerModule_.MaxTracksVec.size(); ++i)
    if (trackerModule_.MaxTracksVec[i] < 0)
      ThrowFlowConfigurationError(Name() + ": Tracker.MaxTracksVec entry " + std::to_string(i) + " = " +
                                  std::to_string(trackerModule_.MaxTracksVec[i]) + " refused, expected at least 0");
  trackerModule_.SumTrackCapacity();
  if (trackerModule_.trackCapacity > MaxTrackCapacity)
    ThrowFlowConfigurationError(Name() + ": Tracker.MaxTracksVec sums to " +
                                std::to_string(trackerModule_.trackCapacity) + " tracks, refused: at most " +
                                std::to_string(MaxTrackCapacity) + " fit one tracker frame");
  // Stored only after all checks pass, so a refused configuration leaves the previous rate in
  // place.
  frameRate_ = fps;

  clusterLists_.assign(2, ClusterList{});
  // Frees any earlier track block before creating one sized to the summed capacity.
  TrackPoolDestroy(trackPool_, trackBlock_);
  trackBlock_ = nullptr;
  trackPool_.memoryType = 1;
  trackBlock_ = TrackPoolCreate(trackPool_, trackerModule_.trackCapacity);
  const size_t capacity = static_cast<size_t>(trackPool_.capacity);
  // Reserved from the pool's actual capacity, so building an output frame does not reallocate
  // these buffers up to those sizes.
  rowBuffer_.reserve(capacity * RowColumns);
  deadIds_.reserve(3 * capacity + 1);

  // The trellis is given pointers to members, which must outlive it.
  trellisModule_.SetKalman(&kalmanFilter_);
  trellisModule_.SetStatusLogic(&trackStatusLogic_);
  trellisModule_.SetModeChangeLogic(&modeChangeLogic_);
  trellisModule_.SetWalkTest(&walkTestConfig_);
  trellisModule_.SetWalkTestInit(&walkTestInitConfig_);
  trellisModule_.SetLayout(2, 1, trackerModule_.MaxCrudeDets2Trellis);
  trackerModule_.SetPools(clusterPool_, &trackPool_);
  trackerModule_.SetTrellis(&trellisModule_);

  // Sums in 64 bits and clamps to the int32 maximum, so many large cluster limits cannot overflow
  // the count passed to Configure.
  int64_t clusterSum = 0;
  for (const auto& [kind, helper] : clusterAdapter_->ClusteringHelpers()) clusterSum += helper->MaxNumClusters;
  trackerModule_.Configure(2, 0.0f,
                           static_cast<int32_t>(std::min<int64_t>(clusterSum, std::numeric_limits<int32_t>::max())));

  // The bin count is clamped to int32 for the profile. SetUpFrom has already limited it to 65535.
  powerProfile_ = std::make_unique<DopplerPowerProfile>(
      static_cast<int32_t>(std::min<uint32_t>(rangeInfo_.NumberOfBins, std::numeric_limits<int32_t>::max())),
      rangeInfo_.RangeOffset, rangeInfo_.BinLength);
  powerProfile_->Resize();
}

void TrackerNode::SetUpFrom(FrameRecord& input) {
  // Without a valid range section, the node stays unconfigured and a later frame may try again.
  rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));
  if (!rangeInfo_.valid) return;
  // The range profile is sized by the bin count: one a frame's 16-bit shapes cannot hold, or a
  // geometry that is no number, comes from a writer that lies.
  if (rangeInfo_.NumberOfBins == 0 || rangeInfo_.NumberOfBins > 65535 || !std::isfinite(rangeInfo_.RangeOffset) ||
      !(std::isfinite(rangeInfo_.BinLength) && rangeInfo_.BinLength > 0.0f)) {
    const RangeInfo refused = rangeInfo_;
    // Marked invalid before throwing, so Process looks for range information again on a later
    // pass.
    rangeInfo_.valid = false;
    ThrowFlowProcessError(Name() + ": range information of " + std::to_string(refused.NumberOfBins) + " bins of " +
                          std::to_string(refused.BinLength) + " m from " + std::to_string(refused.RangeOffset) +
                          " m refused, expected 1 to 65535 bins of a positive finite length");
  }
  // The pool records are allocated only now, once the range geometry is known.
  if (!clusterPool_->AllocateRecords(ClusterPoolCapacity, 1)) throw std::bad_alloc();
  clusterAdapter_->Initialise(rangeInfo_, false);
  CVLOG(LogLevel::Debug3) << "initialising tracker node";
  initialise();
  // Set last, so a throw in any earlier step leaves the node unconfigured.
  isConfigured_ = true;
}

bool TrackerNode::ReadClusterFrame(FrameRecord& input, uint32_t slot, uint32_t& sequence, uint64_t& timestamp) {
  const ser::SignalFrame* frame = input.GetSignalFrame();
  // Each read overwrites sequence and timestamp. Process reads a slow-map frame last, so its
  // values win when one is present.
  sequence = frame->sequence_number();
  timestamp = frame->timestamp();
  // Before the set-up the lists exist only to receive nothing: no kind has a configuration yet.
  if (clusterLists_.size() < 2) clusterLists_.assign(2, ClusterList{});
  ClusterReadResult read;
  try {
    read = clusterAdapter_->ReadClusters(input, clusterLists_);
  } catch (const std::out_of_range&) {
    // After set-up the adapter's error is passed on unchanged. Before set-up it means the rows
    // arrived ahead of any range information.
    if (isConfigured_) throw;
    // The adapter's words for rows that find no configuration: the range information has not come.
    ThrowFlowProcessError(Name() + ": cluster rows in data slot " + std::to_string(slot) +
                          " came before any parent's frame carried the range information (a range section in its "
                          "state changes): the first frame holding clusters must carry it or follow one that did");
  }
  // The thresholding section of the frame's map must be complete before its clusters count.
  if (!CheckedMapAt(thresholdHelpers_, read.kind)->IsValid())
    ThrowFlowConfigurationError("not all thresholding parameters set in trackernode");
  // A skip value of 1 makes Process end the pass.
  return read.skip != 1;
}

ProcessResult TrackerNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                   uint32_t dataSlot) {
  // The adapter exists only after SetParameters has run once.
  if (!clusterAdapter_)
    ThrowFlowConfigurationError(Name() +
                                ": no parameter set received; the node needs the range-Doppler, clustering and "
                                "thresholding sections of both maps");
  // The fast map's held chip settings are fetched through the lambda only when the check asks for
  // them.
  chipCheck_.Check(records, inputs, "tracker", id,
                   [this] { return HeldChipSettingsOf(clusterAdapter_->RangeDopplerHelperOf(RD_FAST)); });
  // Whatever the order of the connections, the node reads alike: every frame of the pass is looked
  // at first (the range information comes from a slow-map frame only when no other frame carries
  // it; a frame that is no cluster frame may set the node up, then ends the pass before any frame is
  // read), then the frames are read with a slow-map frame after the others (the order of the
  // connections fast map first).
  passKinds_.assign(inputs.size(), kNotProduced);
  FrameRecord* rangeSource = nullptr;
  bool rangeFromSlow = false;
  bool otherSignal = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t slot = inputs[i];
    FrameRecord& input = CheckedAt(records, slot);
    // A parent that did not produce keeps kNotProduced and is never read.
    if (!input.Produced()) continue;
    input.RefuseRawBuffer("tracker", id, slot);
    const ser::SignalFrame* frame = input.GetSignalFrame();
    if (frame == nullptr)
      ThrowFlowProcessError(Name() + ": parent in data slot " + std::to_string(slot) + " holds no frame");
    const auto* signals = frame->signals();
    // A frame counts as a cluster frame only when its first signal has the cluster semantic.
    const bool cluster = signals != nullptr && signals->size() != 0 &&
                         signals->Get(0)->signal_semantic() == RadarSemantics::kSignalCluster;
    otherSignal |= !cluster;
    // Only cluster frames are noted per map. Any other frame is treated as other-map.
    const bool slow = cluster && mapParents_.Note(frame, slot, "tracker", id) == RD_SLOW;
    passKinds_[i] = slow ? kSlowMap : kOtherMap;
    // The first frame with range information becomes the source, and a later non-slow frame
    // replaces a slow one. For example, with inputs [slow, fast] both carrying range sections, the
    // fast frame is used.
    if (!rangeInfo_.valid && (rangeSource == nullptr || (rangeFromSlow && !slow)) &&
        ReadRangeInfo(ser::GetStateChanges(input)).valid) {
      rangeSource = &input;
      rangeFromSlow = slow;
    }
  }
  // Set-up happens before the early return, so a non-cluster frame can still configure the node.
  if (rangeSource != nullptr) SetUpFrom(*rangeSource);
  if (otherSignal) return ProcessResult::Break;
  uint32_t sequence = 0;
  uint64_t timestamp = 0;
  bool readAny = false;
  // First the other-map frames, then the slow-map frames, whatever the input order.
  for (const int8_t pass : {kOtherMap, kSlowMap}) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (passKinds_[i] != pass) continue;
      if (!ReadClusterFrame(records[inputs[i]], inputs[i], sequence, timestamp)) return ProcessResult::Break;
      readAny = true;
    }
  }

  if (!isConfigured_) {
    CVLOG(LogLevel::Warning) << "!Tracker.isConfigured_";
    return ProcessResult::Break;
  }
  // No parent produced: there is no sequence number to advance the tracker time to.
  if (!readAny) return ProcessResult::Break;

  // The first update starts the clock at the sequence over the rate. For example, sequence 100 at
  // 20 fps gives 5 s, and the step below then adds nothing.
  if (firstTimeStep_) {
    trackerTime_ = static_cast<double>(sequence) / frameRate_;
    lastSequence_ = sequence;
    firstTimeStep_ = false;
  }
  // The unsigned difference carries across a wrap. For example, sequence 2 after 4294967295 is 3
  // steps, which adds 0.15 s at 20 fps.
  trackerTime_ += static_cast<double>(static_cast<uint32_t>(sequence - lastSequence_)) / frameRate_;
  lastSequence_ = sequence;

  // Only list 1 feeds the Doppler power profile. Its clusters go back to the pool after the
  // tracker has used them.
  powerProfile_->Accumulate(clusterLists_[1]);
  trackerModule_.Update(clusterLists_, trackerTime_, *powerProfile_);
  clusterPool_->GiveAll(clusterLists_[1]);

  buildOutputFrame(sequence, trackerTime_, timestamp, records[dataSlot]);
  return ProcessResult::Continue;
}

void TrackerNode::packTrackRow(const TrackRecord& track, std::span<float, RowColumns> row) {
  // Zero-filled first, so cluster columns past the last entry read 0.
  std::fill(row.begin(), row.end(), 0.0f);
  row[0] = static_cast<float>(track.trackId);
  row[1] = static_cast<float>(track.numUpdates);
  row[2] = static_cast<float>(track.lastUpdateFrame);
  row[3] = static_cast<float>(track.lastDetectionFrame);
  row[4] = static_cast<float>(track.status);
  row[5] = static_cast<float>(track.trellisState);
  row[6] = track.sortScore;
  // Times are written as seconds and milliseconds in separate float columns.
  const auto [updateSeconds, updateMillis] = splitSeconds(track.lastUpdateTime);
  row[7] = static_cast<float>(updateSeconds);
  row[8] = static_cast<float>(updateMillis);
  const auto [establishedSeconds, establishedMillis] = splitSeconds(track.establishedTime);
  row[9] = static_cast<float>(establishedSeconds);
  row[10] = static_cast<float>(establishedMillis);
  row[11] = 2.0f;
  row[12] = static_cast<float>(track.TotalClusterCount());
  row[13] = static_cast<float>(track.walkTest.state);
  const TrellisNode& best = track.Node(track.bestNode);
  row[14] = static_cast<float>(track.bestNode);
  row[15] = best.state[0];
  row[16] = best.state[1];
  row[17] = best.accMetric;
  const TrellisNode& locked = track.Node(track.lockedNode);
  row[18] = static_cast<float>(track.lockedNode);
  row[19] = locked.state[0];
  row[20] = locked.state[1];
  row[21] = locked.accMetric;
  // Cluster entries start at column 22 with 6 floats each: list, slot, id, range, radial speed and
  // power over noise. They are packed densely, so a missing cluster leaves no gap.
  size_t entry = 0;
  // Only lists that both the range-Doppler count and the track's own list count allow are scanned.
  const size_t lists = std::min<size_t>(RdListCount, kTrackClusterLists);
  for (size_t list = 0; list < lists; ++list)
    for (size_t slot = 0; slot < kTrackClustersPerList; ++slot) {
      const Cluster* c = slot < track.ClusterCount(list) ? track.GetCluster(list, slot) : nullptr;
      if (c == nullptr) continue;
      float* out = row.data() + 22 + 6 * entry++;
      out[0] = static_cast<float>(list);
      out[1] = static_cast<float>(slot);
      out[2] = static_cast<float>(c->id);
      out[3] = c->range;
      out[4] = c->GetRadialSpeed();
      out[5] = c->power / c->noise;
    }
}

void TrackerNode::buildOutputFrame(uint32_t sequence, double time, uint64_t timestamp, FrameRecord& own) {
  // A negative active count gives no rows.
  const auto rowCount = static_cast<size_t>(std::max(trackerModule_.activeTracks.count, 0));
  rowBuffer_.assign(rowCount * RowColumns, 0.0f);
  size_t written = 0;
  // Walks the active list for at most the stated count.
  for (const TrackRecord* t = trackerModule_.activeTracks.head; t != nullptr && written < rowCount; t = t->next)
    packTrackRow(*t, std::span<float, RowColumns>(rowBuffer_.data() + RowColumns * written++, RowColumns));
  // Shrinks to the rows actually written when the list is shorter than its count.
  rowBuffer_.resize(written * RowColumns);
  deadIds_.clear();
  for (const int32_t deadId : trackerModule_.deadTrackIds) deadIds_.push_back(static_cast<uint32_t>(deadId));

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  const std::array<uint16_t, 2> deadShape{1, static_cast<uint16_t>(deadIds_.size())};
  const std::array<uint16_t, 1> timeShape{1};
  const std::array<uint16_t, 2> matrixShape{static_cast<uint16_t>(written), static_cast<uint16_t>(RowColumns)};
  // In ascending id order, as a sorted vector stores them: written as they stand, without a sort
  // (which would allocate every frame).
  static_assert(RadarSemantics::kArrayDeadTrackIdVec < RadarSemantics::kArrayTimestampDouble &&
                RadarSemantics::kArrayTimestampDouble < RadarSemantics::kArrayBasicMatrixFloat);
  // The three arrays are written in ascending semantic id order, which the static_assert above
  // pins.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {RadarSemantics::kArrayDeadTrackIdVec, deadShape, std::span<const uint32_t>(deadIds_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Double>(
          b, {RadarSemantics::kArrayTimestampDouble, timeShape, std::span<const double>(&time, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {RadarSemantics::kArrayBasicMatrixFloat, matrixShape, std::span<const float>(rowBuffer_)})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, RadarSemantics::kSignalTracker, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // Finishes the frame with the sequence and timestamp of the last cluster frame read.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, signalVector));
  own.MarkWritten();
}

void TrackerNode::ReleaseAll() {
  // Tracks first: they give their clusters back to the adapter's pool.
  if (clusterPool_ != nullptr) trackerModule_.Release();
  TrackPoolDestroy(trackPool_, trackBlock_);
  // Reset so a later destroy or a new set-up does not see the freed block.
  trackBlock_ = nullptr;
  // The lists return their clusters before the pool itself is released.
  if (clusterAdapter_) clusterAdapter_->ReleaseLists(clusterLists_);
  clusterLists_.clear();
  if (clusterAdapter_) clusterAdapter_->ReleasePool();
  clusterPool_ = nullptr;
}

void TrackerNode::TearDown() { ReleaseAll(); }

// --- read2DArrayParameter ---------------------------------------------------------------------

std::optional<Int32MatrixView> ReadInt32Matrix(const ser::ParameterSection* section, uint32_t keyId) {
  // Returns nullopt for a missing key or a non-Int32 value, leaving the caller's defaults.
  const ser::VariantArray* value = ser::FindParameterValueById(section, keyId);
  if (value == nullptr || value->type() != ser::VariantType::Int32 || value->data_int32() == nullptr)
    return std::nullopt;
  const std::span<const uint16_t> shape = ser::GetParameterShape(value);
  // Only the first two dimensions are used. For example, a 2x2x3 shape gives a 2 x 2 view.
  if (shape.size() < 2) ThrowFlowConfigurationError("Parameter is expected to be a 2D array");
  return Int32MatrixView{{value->data_int32()->data(), value->data_int32()->size()}, shape[0], shape[1]};
}

void WarnCellOutsideTable(uint32_t keyId, uint32_t row, uint32_t column, size_t rows, size_t columns) {
  // The key is logged by its numeric id.
  CVLOG(LogLevel::Warning) << "Parameter " << keyId << " value at [" << row << ", " << column << "] is outside the "
                           << rows << " x " << columns << " table, ignoring overflow.";
}

}  // namespace Quillon::Corvane

// Registers the node under the name "tracker".
CORVANE_REGISTER_NODE("tracker", InPlace::Refused, Quillon::Corvane::TrackerNode)

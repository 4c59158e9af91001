/*
 * Turns each tracker frame of the first parent into one presence frame, and publishes range freeze
 * intervals for the noise maps and sort priorities for the tracker. Process fixes the order of
 * work. It checks the slots and the frame, runs initialise on the first frame, then
 * readTrackerFrame fills records_ and deadIds_. logic_.Update consumes those,
 * collectFreezeIntervals builds intervals from the updated records and the logic's artifact
 * windows, publishSets sends them, and writeOutput serialises the logic's output. SetParameters
 * binds the dotted keys of ParameterKeys to this node's fields, and initialise sizes the buffers
 * from them. An error thrown while reading stops the frame before the update, publishing or
 * writing.
 */
#include "Nodes/AppNodes/Presence3/Presence3.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/AppNodes/Presence3/Presence3Sets.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

// Reserving the five output values up front lets writeOutput clear and refill the vector every
// frame without allocating.
Presence3::Presence3(uint32_t nodeId) : FlowNode(nodeId) { outputValues_.reserve(ValuesPerOutput); }

std::string Presence3::Name() const { return NodeName("presence3", id); }

// Builds a fresh list on every call, each key pointing into logic_ or MaxTracksVec_, so the
// pointers are only valid while this node lives. The third field is the most values a key takes,
// for example 3 for Tracker.MaxTracksVec.
std::vector<Presence3::Key> Presence3::ParameterKeys() {
  PresenceAppLogic& l = logic_;
  ArtifactRejectionFilterConfig& arf = l.artifactRejectionFilter;
  std::vector<Key> keys{
      {"Tracker.MaxTracksVec", MaxTracksVec_.data(), 3, ""},
      {"Tracker.TrackSortWeightUnAssoc", l.tracker.TrackSortWeightUnAssoc.data(), 15,
       "Prioritize unassociated tracks during tracklist sorting."},
      {"Tracker.TrackSortWeightTent", l.tracker.TrackSortWeightTent.data(), 17,
       "Prioritize tentative tracks during tracklist sorting."},
      {"Tracker.TrackSortWeightEstab", l.tracker.TrackSortWeightEstab.data(), 22,
       "Prioritize established tracks during tracklist sorting."},
      {"AppLogic.EnableDebug", &l.appLogic.EnableDebug, 1, ""},
      {"AppLogic.StationaryLim", &l.appLogic.StationaryLim, 1, "limit in m/s for calling tracks stationary"},
      {"AppLogic.TrackModePresenceTimeout_NumUpdates", l.appLogic.TrackModePresenceTimeout_NumUpdates.data(), 3,
       "Number of updates per track mode for presence timeout, 0 - SS, 1 - SF, 2 - WF"},
      {"TrackListOutput.MaxNumTracksInList", l.trackListOutput.MaxNumTracksInList.data(), 2,
       "Max number of tracks in tracklist output, {ACTIVE, SILENT/NOT SET}."},
      {"TrackListOutput.SortWeightActive", l.trackListOutput.SortWeightActive.data(), 22,
       "Sort weights for active tracks."},
      {"TrackListOutput.SortWeightSilent", l.trackListOutput.SortWeightSilent.data(), 22,
       "Sort weights for silent and not set tracks."},
  };
  // Each generic filter gets the same fifteen keys under a prefix numbered from 1. For example, i
  // = 0 yields "GenAppFilter1.FilterEnabled" through "GenAppFilter1.MN_test".
  for (size_t i = 0; i < kGenAppFilterCount; ++i) {
    GenAppFilter& f = l.genAppFilters[i];
    const std::string p = "GenAppFilter" + std::to_string(i + 1) + ".";
    const std::vector<Key> filter{
        {p + "FilterEnabled", &f.FilterEnabled, 1, "true=enable use of filter "},
        {p + "PrevFilterNum", &f.PrevFilterNum, 1, "Previous filter number, 0-none "},
        {p + "FilterType", &f.FilterType, 1,
         "0-stop (pass all,only tag tracks meeting req.), 1-pass ((pass/tag only tracks meeting req.)"},
        {p + "FilterTag", &f.FilterTag, 1,
         "Output tag if req. met:0-NotSet,1-Silent,2-Active,3-Silent4Ever,4-Active4Ever "},
        {p + "TrellisModeExt", &f.TrellisModeExt, 1, "Req. External TrellisMode: 0-SS,1-SF,2-WF,3-All"},
        {p + "TrackStatus", &f.TrackStatus, 1, "Req. TrackStatus: 0-UnAssoc|Tent|Estab,1-Tent|Estab,2-Estab"},
        {p + "RangeLim", f.RangeLim.data(), 2, "Range min/max [m] "},
        {p + "RadSpeedLim1", f.RadSpeedLim1.data(), 2, "RadSpeed zone 1 min/max [m/s] "},
        {p + "RadSpeedLim2", f.RadSpeedLim2.data(), 2, "RadSpeed zone 2 min/max [m/s] "},
        {p + "AccLLRLim", f.AccLLRLim.data(), 2, "AccLLR min/max "},
        {p + "MaxNumPredictions", &f.MaxNumPredictions, 1, "Max number of predictions before silencing track "},
        {p + "bUseWalkTest", &f.bUseWalkTest, 1, "Use WalkTest as requirement (only used in WALKING mode) "},
        {p + "bUseClassifierStatus", &f.bUseClassifierStatus, 1,
         "Use classifier status (no artifact) as requirement (only used in STILL modes) "},
        {p + "ClassifierStatusNumUpdatesTimeout", &f.ClassifierStatusNumUpdatesTimeout, 1,
         "Timeout for when to reactivate tracks which are classified as artifacts "},
        {p + "MN_test", f.MN_test.data(), 2,
         "Track hasdetection M-N-test: (0,0) disabled. Proportional before full MN-test"},
    };
    keys.insert(keys.end(), filter.begin(), filter.end());
  }
  const std::vector<Key> rest{
      {"ArtifactRejectionFilter.Enable", &arf.Enable, 1, "Enable/disable ARF logic."},
      {"ArtifactRejectionFilter.MaxWindowWidth", &arf.MaxWindowWidth, 1, "Max window width in initial open period."},
      {"ArtifactRejectionFilter.WindowDeltaRange", arf.WindowDeltaRange.data(), 2,
       "Delta start/stop range for ARF window ref. movement direction."},
      {"ArtifactRejectionFilter.TriggerNumUpdates", arf.TriggerNumUpdates.data(), 3,
       "Num updates from last detection was found in walking track until new filter is created."},
      {"ArtifactRejectionFilter.TrackStatusAllowedToTrigger", arf.TrackStatusAllowedToTrigger.data(), 3,
       "Which track statuses are allowed to trigger ARF creation, 0-U, 1-T, 2-E"},
      {"ArtifactRejectionFilter.TimeStampDelta", arf.TimeStampDelta.data(), 3,
       "Delta time for ARF window time stamp (curr time - delta time), idx 0-SS,1-SF,2-WF"},
      {"ArtifactRejectionFilter.MaxFilterAgeForOOCSpecialTreatment", &arf.MaxFilterAgeForOOCSpecialTreatment, 1,
       "Max filter age (num updates) for when to allow special treatment of oscillating object tracks."},
      {"ArtifactRejectionFilter.SendJSONDebug", &arf.SendJSONDebug, 1, "Enable/disable ARF logic debug output."},
      {"ArtifactRejectionFilter.FadingTimeout", &arf.FadingTimeout, 1,
       "Num updates to delete ARF after no tracks have been found."},
      {"ArtifactRejectionFilter.OpenTimeout", &arf.OpenTimeout, 1,
       "Number of updates before new ARF filters don''t accept new tracks."},
      {"ArtifactRejectionFilter.ExtendedOpenTimeout", &arf.ExtendedOpenTimeout, 1,
       "In the case of no tracks found at closing time, extend period with this time, or until track is found."},
      {"ArtifactRejectionFilter.DeleteAgeLim", arf.DeleteAgeLim.data(), 3,
       "If a new detection occurs on the walking track within this age, filter is deleted."},
      {"ArtifactRejectionFilter.ClosedDeltaRange", &arf.ClosedDeltaRange, 1,
       "Delta range plus/minus for adaptive range window after window is closed."},
      {"ArtifactRejectionFilter.MaxClosedWidth", &arf.MaxClosedWidth, 1, "Max window width in initial open period."},
      {"CustomUserFilter.ActiveZone", l.customUserFilter.ActiveZone.data(), 2,
       "User specific active zone. All tracks outside zone are silenced."},
  };
  keys.insert(keys.end(), rest.begin(), rest.end());
  // Gathering the three dead-zone arrays lets one loop emit "CustomUserFilter.DeadZone0" to
  // "DeadZone2", two floats each.
  const std::array<float*, 3> deadZones{l.customUserFilter.DeadZone0.data(), l.customUserFilter.DeadZone1.data(),
                                        l.customUserFilter.DeadZone2.data()};
  for (size_t z = 0; z < deadZones.size(); ++z)
    keys.push_back({"CustomUserFilter.DeadZone" + std::to_string(z), deadZones[z], 2,
                    "User specific dead zone. All tracks within zone are set to silent."});
  return keys;
}

// The sections are used only on the first call, which creates one noise-map controller per entry
// of kinds_ (fast, then slow). Later calls only hand the new parameter set to the controllers that
// already exist.
void Presence3::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                              std::span<const SectionRef> sections) {
  this->parameterSet = parameterSet;
  if (controllers_.empty()) {
    for (const uint32_t kindId : kinds_) {
      const RangeDopplerKind kind = RangeDopplerKindById.at(kindId);
      controllers_.try_emplace(kind, std::make_unique<NoiseMapControllerHelper>(sections, kindId));
    }
  }
  for (auto& [kind, controller] : controllers_) controller->SetParameters(parameterSet);

  // The list limits are read every frame once running: a negative one is refused, the old kept.
  const std::array<int32_t, 2> listLimits = logic_.trackListOutput.MaxNumTracksInList;
  // Bool keys register without a count. Int32 and float keys pass k.values as the most values to
  // read into the target array.
  for (Key& k : ParameterKeys()) {
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, bool>)
            registerParameter(k.key, 0, "", target, k.description);
          else
            registerParameter<T>(k.key, 0, "", k.values, target, k.description);
        },
        k.target);
  }
  // Before the first frame, initialise checks these limits instead. Once running, the first
  // negative entry restores both entries and throws. Keys read earlier in this call keep their new
  // values. For example, old {3, 2} and new {5, -1} go back to {3, 2}, and the error names entry 1
  // = -1.
  if (initialised_) {
    const auto& now = logic_.trackListOutput.MaxNumTracksInList;
    for (size_t i = 0; i < now.size(); ++i)
      if (now[i] < 0) {
        const int32_t refused = now[i];
        logic_.trackListOutput.MaxNumTracksInList = listLimits;
        ThrowFlowConfigurationError(Name() + ": TrackListOutput.MaxNumTracksInList entry " + std::to_string(i) + " = " +
                                    std::to_string(refused) + " refused, expected at least 0");
      }
  }
}

// Runs once from Process, on the first frame that has a readable parent frame. The sum is kept in
// 64 bits, so {40000, 40000, 0} gives 80000 and is refused against MaxTotalTracks rather than
// wrapping.
void Presence3::initialise() {
  // Negative sizes would wrap into huge reservations and list limits.
  uint64_t total = 0;
  for (size_t i = 0; i < MaxTracksVec_.size(); ++i) {
    if (MaxTracksVec_[i] < 0)
      ThrowFlowConfigurationError(Name() + ": Tracker.MaxTracksVec entry " + std::to_string(i) + " = " +
                                  std::to_string(MaxTracksVec_[i]) + " refused, expected at least 0");
    total += static_cast<uint64_t>(MaxTracksVec_[i]);
  }
  if (total > MaxTotalTracks)
    ThrowFlowConfigurationError(Name() + ": Tracker.MaxTracksVec sums to " + std::to_string(total) +
                                " tracks, refused: a tracker frame carries at most " + std::to_string(MaxTotalTracks));
  const auto& listLimits = logic_.trackListOutput.MaxNumTracksInList;
  for (size_t i = 0; i < listLimits.size(); ++i)
    if (listLimits[i] < 0)
      ThrowFlowConfigurationError(Name() + ": TrackListOutput.MaxNumTracksInList entry " + std::to_string(i) + " = " +
                                  std::to_string(listLimits[i]) + " refused, expected at least 0");
  // The buffers are built locally and moved in only at the end. A throw therefore leaves
  // freezeBuffers_ and initialised_ as they were, and the next frame runs initialise again.
  std::vector<FreezeBuffer> buffers;
  for (const uint32_t kindId : kinds_) {
    // The controller for each kind was created by the first SetParameters; its settings supply the
    // interval count and freeze width.
    const NoiseMapControllerHelper& controller = *CheckedMapAt(controllers_, RangeDopplerKindById.at(kindId));
    if (controller.MaxRangeIntervals < 0)
      ThrowFlowConfigurationError(Name() + ": MaxRangeIntervals = " + std::to_string(controller.MaxRangeIntervals) +
                                  " of the " + RangeDopplerKindNames.at(RangeDopplerKindById.at(kindId)) +
                                  " noise-map controller refused, expected at least 0");
    FreezeBuffer buffer;
    buffer.width = controller.RangeSectorFreeze;
    // No more intervals can qualify than tracks plus artifact windows.
    const uint64_t most = 2 * (total + kMaxArfWindows);
    buffer.values.reserve(static_cast<size_t>(std::min<uint64_t>(2 * uint64_t(controller.MaxRangeIntervals), most)));
    buffers.push_back(std::move(buffer));
  }
  // The cast keeps every value, since total was checked not to exceed MaxTotalTracks.
  totalTracks_ = static_cast<uint32_t>(total);
  records_.reserve(totalTracks_);
  deadIds_.reserve(totalTracks_);
  logic_.Init(totalTracks_);
  freezeBuffers_ = std::move(buffers);
  initialised_ = true;
}

// The three presence checks throw the fixed kMissing texts. Only after all three arrays are found
// are their shapes and lengths checked.
void Presence3::readTrackerFrame(const ser::SignalFrame* frame, double& time) {
  using RadarSemantics::kArrayBasicMatrixFloat;
  using RadarSemantics::kArrayDeadTrackIdVec;
  using RadarSemantics::kArrayTimestampDouble;
  using RadarSemantics::kSignalTracker;
  if (ser::FindSignalArray(frame, kSignalTracker, kArrayTimestampDouble) == nullptr)
    ThrowFlowProcessError(kMissingTime);
  if (ser::FindSignalArray(frame, kSignalTracker, kArrayBasicMatrixFloat) == nullptr)
    ThrowFlowProcessError(kMissingMatrix);
  if (ser::FindSignalArray(frame, kSignalTracker, kArrayDeadTrackIdVec) == nullptr)
    ThrowFlowProcessError(kMissingDeadIds);
  const auto times = ser::GetSignalHelper<ser::VariantType::Double>(frame, kSignalTracker, kArrayTimestampDouble);
  const auto matrix = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalTracker, kArrayBasicMatrixFloat);
  const auto dead = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kSignalTracker, kArrayDeadTrackIdVec);

  // The frame may come from a recording or a peer: every length is checked before it is read.
  if (times.data.empty()) ThrowFlowProcessError(Name() + ": the tracker time array holds no value");
  if (matrix.shape.size() < 2)
    ThrowFlowProcessError(Name() + ": the track matrix has " + std::to_string(matrix.shape.size()) +
                          " dimensions, expected [rows, " + std::to_string(kTrackerRowColumns) + "]");
  // Columns beyond kTrackerRowColumns are allowed; the real column count is passed on, so
  // ReadPresenceTrackRows steps by it between rows.
  const size_t rows = matrix.shape[0];
  const size_t columns = matrix.shape[1];
  if (columns < kTrackerRowColumns)
    ThrowFlowProcessError(Name() + ": the track matrix has " + std::to_string(columns) + " columns, expected " +
                          std::to_string(kTrackerRowColumns));
  // For example, shape [3, 46] needs at least 138 values; more are accepted.
  if (matrix.data.size() < rows * columns)
    ThrowFlowProcessError(Name() + ": the track matrix holds " + std::to_string(matrix.data.size()) +
                          " values, shorter than its shape [" + std::to_string(rows) + ", " + std::to_string(columns) +
                          "]");
  if (dead.shape.empty()) ThrowFlowProcessError(Name() + ": the dead-track id array has no shape");
  // The count is the last shape entry, so both [n] and [1, n] give n ids. Extra data beyond the
  // count is not copied.
  const size_t deadCount = dead.shape.back();
  if (dead.data.size() < deadCount)
    ThrowFlowProcessError(Name() + ": the dead-track id array holds " + std::to_string(dead.data.size()) +
                          " ids, shorter than its shape's " + std::to_string(deadCount));

  // Drops the logic's references to the records before ReadPresenceTrackRows refills records_.
  logic_.ClearRecordReferences();
  try {
    ReadPresenceTrackRows(matrix.data.data(), matrix.data.size(), rows, columns, records_);
  } catch (const FlowProcessError& e) {
    // The row reader's error is thrown again, prefixed with this node's name.
    ThrowFlowProcessError(Name() + ": " + e.what());
  }
  deadIds_.assign(dead.data.begin(), dead.data.begin() + static_cast<std::ptrdiff_t>(deadCount));
  // Only the first timestamp value is used as the frame time.
  time = times.data[0];
}

// Only the first buffer, built from the fast map's controller, is filled. publishSets sends that
// one buffer's values for every map.
void Presence3::collectFreezeIntervals() {
  FreezeBuffer& fast = freezeBuffers_.front();
  fast.values.clear();
  const float half = fast.width / 2.0f;
  for (const PresenceTrackRecord& r : records_) {
    // Established tracks standing still (SS or SF) would otherwise teach the noise map their echo.
    if (r.status == 2 && r.trellisState / 5 <= 1) {
      // The interval is centred on the locked range. For example, width 0.6 at 2.0 m gives [1.7,
      // 2.3].
      fast.values.push_back(r.lockedRange - half);
      fast.values.push_back(r.lockedRange + half);
    }
  }
  for (const ArfWindow& w : logic_.GetArfWindows())
    if (w.state == ArfState::Fading) {
      fast.values.push_back(w.lo);
      fast.values.push_back(w.hi);
    }
  // BoundFreezeIntervals returns how many intervals qualified before bounding; that count decides
  // the warning.
  const size_t count = Presence3Sets::BoundFreezeIntervals(fast.values);
  if (count > Presence3Sets::MaxPublishedIntervals) {
    // Warns only on the first frame over the limit. The flag is cleared once a frame fits, so a
    // later overflow warns again.
    if (!overLimitWarned_) {
      CVLOG(LogLevel::Warning) << Name() << ": " << count
                               << " range freeze intervals qualify, a noise map takes at most "
                               << Presence3Sets::MaxPublishedIntervals << "; overlapping ones are merged and the first "
                               << Presence3Sets::MaxPublishedIntervals
                               << " published (warned once until it fits again)";
    }
    overLimitWarned_ = true;
  } else {
    overLimitWarned_ = false;
  }
}

void Presence3::publishSets() {
  // Without services the sets are still built but not published.
  FlowEvents* events = services != nullptr ? &services->GetEvents() : nullptr;
  const std::span<const float> values(freezeBuffers_.front().values);
  for (const uint32_t kindId : kinds_) {
    const char* sectionName = NoiseMapCtrlSectionNames.at(RangeDopplerKindById.at(kindId));
    // Each map's set is keyed by the FNV-1a hash of that map's section name and reuses
    // publishBuilder_.
    const auto set = Presence3Sets::BuildFreezeIntervalsSet(publishBuilder_, ser::Fnv1a32(sectionName), values);
    if (events != nullptr) events->Publish(this, set);
  }
  const auto& ids = logic_.GetIDVec();
  // The TrackSort set is skipped when the logic holds no track id.
  if (ids.empty()) return;
  const auto set = Presence3Sets::BuildTrackSortSet(publishBuilder_, ids, logic_.GetPriorityVec());
  if (events != nullptr) events->Publish(this, set);
}

void Presence3::writeOutput(FrameRecord& own, uint32_t sequence, uint64_t timestamp, double time) {
  const steadfastOutputImpl& out = logic_.GetSteadfastOutput();
  outputValues_.clear();
  // The five values go in the order frame counter, direction, range, present, confidence, matching
  // the [1, 5] output row.
  outputValues_.push_back(static_cast<float>(out.frameCounter));
  outputValues_.push_back(static_cast<float>(out.direction));
  outputValues_.push_back(out.range);
  outputValues_.push_back(static_cast<float>(out.present));
  outputValues_.push_back(static_cast<float>(out.confidence));
  const uint32_t trackId = logic_.GetPresenceTrackId();

  // Clears the record's builder before anything is added. MarkWritten follows only after the
  // size-prefixed frame is finished.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  const std::array<uint16_t, 1> one{1};
  // With outputCount_ at 1, the value array has shape [1, 5].
  const std::array<uint16_t, 2> valuesShape{static_cast<uint16_t>(outputCount_), ValuesPerOutput};
  // In ascending id order, as a sorted vector stores them: written as they stand, without a sort
  // (which would allocate every frame).
  static_assert(ArrayTrackIds < RadarSemantics::kArrayTimestampDouble &&
                RadarSemantics::kArrayTimestampDouble < ArrayOutputValues && ArrayOutputValues < ArrayOutputIds);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 4> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {ArrayTrackIds, one, std::span<const uint32_t>(&trackId, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Double>(
          b, {RadarSemantics::kArrayTimestampDouble, one, std::span<const double>(&time, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ArrayOutputValues, valuesShape, std::span<const float>(outputValues_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {ArrayOutputIds, one, std::span<const uint32_t>(outputIds_)})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, SignalPresence3, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // The output frame carries the input's sequence number and timestamp; the two zero fields are
  // passed as they stand.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, signalVector));
  own.MarkWritten();
}

ProcessResult Presence3::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  // Both slots are checked against records before indexing, so a bad slot throws instead of
  // reading outside the span.
  if (inputs.empty()) ThrowFlowProcessError(Name() + ": no parent, the node reads the tracker frame of its first");
  if (dataSlot >= records.size())
    ThrowFlowProcessError(Name() + ": own data slot " + std::to_string(dataSlot) + " is not among the " +
                          std::to_string(records.size()) + " records");
  const uint32_t slot = inputs[0];
  if (slot >= records.size())
    ThrowFlowProcessError(Name() + ": parent data slot " + std::to_string(slot) + " is not among the " +
                          std::to_string(records.size()) + " records");
  FrameRecord& input = records[slot];
  input.RefuseRawBuffer("presence3", id, slot);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  if (frame == nullptr)
    ThrowFlowProcessError(Name() + ": parent in data slot " + std::to_string(slot) + " holds no frame");
  // Initialising only after a frame is found means configuration errors surface on the first
  // usable frame.
  if (!initialised_) initialise();

  const uint32_t sequence = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();
  double time = 0.0;
  readTrackerFrame(frame, time);
  // The update needs the records and dead ids that readTrackerFrame just filled. Freeze intervals
  // and published sets come after it, so they reflect this frame's state.
  logic_.Update(records_, deadIds_, sequence, time);
  collectFreezeIntervals();
  publishSets();
  writeOutput(records[dataSlot], sequence, timestamp, time);
  return ProcessResult::Continue;
}

// Releases what the logic holds; the node's buffers and initialised_ are left as they are.
void Presence3::TearDown() { logic_.Release(); }

}  // namespace Quillon::Corvane

// Registers the node under "presence3", the name Name() uses in every error text.
CORVANE_REGISTER_NODE("presence3", InPlace::Refused, Quillon::Corvane::Presence3)

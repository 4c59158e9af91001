/*
 * Tracker node that takes cluster frames from a fast-map parent and a slow-map parent, runs them
 * through SnappyAppLogic and writes one presence frame per pass. SetParameters validates a set
 * before changing anything, builds the per-map noise-map and threshold helpers and the cluster
 * list adapter once, then reads the detector settings. BuildUp sizes the lists that Process
 * requires. Each map's first frame triggers initialise, which fixes the frame rate and the
 * threshold tables. After that, each pass advances the node time from sequence numbers, updates
 * the app logic, releases the lists, publishes freeze intervals in state mode 0 and writes the
 * output.
 */
#include "Nodes/Tracker/SnappyTrackerNode.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr const char* kDetectorSection = "DetectorAppLogic";
constexpr const char* kCrudeSection = "CrudeDetectorAppLogic";
constexpr const char* kFilterSection = "CustomUserFilter";

// The first values of a Float list into a fixed number of targets; the rest is left out with a
// Warning, since the fields have room for no more.
template <size_t N>
void ReadFloatList(const ser::ParameterSection* section, const char* key, std::array<float, N>& target) {
  // Copies at most N values. Targets past the list's length keep their previous values; for
  // example, 3 values into N = 2 copy two and log the warning.
  const auto values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  for (size_t i = 0; i < values.size() && i < N; ++i) target[i] = values[i];
  if (values.size() > N) {
    CVLOG(LogLevel::Warning) << "Parameter " << key << " holds " << values.size() << " values, only the first " << N
                             << " are used";
  }
}

// The vector's current size is the capacity: it never grows here, so it must be sized before the
// call.
void ReadFloatList(const ser::ParameterSection* section, const char* key, std::vector<float>& target) {
  const auto values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  for (size_t i = 0; i < values.size() && i < target.size(); ++i) target[i] = values[i];
  if (values.size() > target.size()) {
    CVLOG(LogLevel::Warning) << "Parameter " << key << " holds " << values.size() << " values, only the first "
                             << target.size() << " are used";
  }
}

// A 2x2 table from an Int32 matrix, cell by cell within the table.
void ReadTable(const ser::ParameterSection* section, const char* key, SnappyTable& table) {
  // The staged table starts from the present cells, so the read begins from the values already in
  // the table.
  FixedTable<int32_t, 2, 2> staged;
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 2; ++c) staged[r][c] = static_cast<int32_t>(table[r][c]);
  read2DArrayParameter(section, ser::Fnv1a32(key), staged);
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 2; ++c) table[r][c] = static_cast<uint32_t>(staged[r][c]);
}

// Only element 0 is read. If the key is absent or holds another type, the getter yields nothing
// and target keeps its value. Any T that is neither bool nor float takes the Int32 branch.
template <class T>
void ReadFirst(const ser::ParameterSection* section, const char* key, T& target) {
  const ser::VariantArray* value = ser::FindParameterValue(section, key);
  if constexpr (std::is_same_v<T, bool>) {
    if (auto v = ser::GetBoolAt(value, 0)) target = *v;
  } else if constexpr (std::is_same_v<T, float>) {
    if (auto v = ser::GetFloatAt(value, 0)) target = *v;
  } else {
    if (auto v = ser::GetInt32At(value, 0)) target = *v;
  }
}

}  // namespace

// appLogic_ exists from construction, so readParameters can dereference it on the first set.
SnappyTrackerNode::SnappyTrackerNode(uint32_t nodeId)
    : FlowNode(nodeId), appLogic_(std::make_unique<SnappyAppLogic>()) {}

SnappyTrackerNode::~SnappyTrackerNode() {
  // The lists and pool are handed back only if an adapter was ever built, as in TearDown.
  if (clusterAdapter_) {
    clusterAdapter_->ReleaseLists(clusterLists_);
    clusterAdapter_->ReleasePool();
  }
}

std::string SnappyTrackerNode::Name() const { return NodeName("snappyTracker", id); }

bool SnappyTrackerNode::KindInitialised(RangeDopplerKind kind) const {
  // A kind missing from the map counts as not initialised.
  const auto it = kindInitialised_.find(kind);
  return it != kindInitialised_.end() && it->second;
}

void SnappyTrackerNode::createHelpers(std::span<const SectionRef> sections) {
  // Runs only while no threshold helper exists, so later sets, such as published ones, reuse the
  // helpers and the adapter.
  if (!thresholdHelpers_.empty()) return;
  for (const uint32_t sectionId : sectionIds_) {
    // at() throws for a section id that has no range-Doppler kind.
    const RangeDopplerKind kind = RangeDopplerKindById.at(sectionId);
    kindInitialised_.try_emplace(kind, false);
    if (!noiseMapHelpers_.contains(kind))
      noiseMapHelpers_.emplace(kind, std::make_unique<NoiseMapControllerHelper>(sections, sectionId));
    if (!thresholdHelpers_.contains(kind))
      thresholdHelpers_.emplace(kind, std::make_unique<ThresholdParamHelper>(sections, sectionId));
  }
  // The old adapter is destroyed before the new one is built, so two adapters never hold pools at
  // once.
  clusterAdapter_.reset();
  clusterAdapter_ = std::make_unique<ClusterListAdapter>(sectionIds_, sections);
  clusterAdapter_->SetOwner(Name());
}

void SnappyTrackerNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  // A buffer too short for a size prefix counts as no set: validate and read then return at once,
  // while the helpers still receive the raw bytes.
  const ser::ParameterSet* set =
      parameterSet.size() >= 8 ? ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data()) : nullptr;
  try {
    // Validation comes before any helper or field changes, so a refused set leaves the node as it
    // was.
    validateParameters(set);
  } catch (const FlowConfigurationError& e) {
    // A published set arrives without sections: refusing it must not end the run.
    if (!sections.empty()) throw;
    // Only a set without sections gets here: it is logged and dropped, and the earlier parameters
    // stay in force.
    CVLOG(LogLevel::Warning) << e.what() << "; the published set is ignored";
    return;
  }
  // Helpers must exist before the raw set is forwarded to them.
  createHelpers(sections);
  for (auto& [kind, helper] : noiseMapHelpers_) helper->SetParameters(parameterSet);
  for (auto& [kind, helper] : thresholdHelpers_) helper->SetParameters(parameterSet);
  clusterAdapter_->SetParameters(parameterSet);
  if (!appLogic_) appLogic_ = std::make_unique<SnappyAppLogic>();
  readParameters(set);
}

void SnappyTrackerNode::validateParameters(const ser::ParameterSet* set) const {
  if (set == nullptr) return;
  const ser::ParameterSection* detector = ser::FindSectionByName(set, kDetectorSection);
  const ser::ParameterSection* crude = ser::FindSectionByName(set, kCrudeSection);
  // Every detector reads the window as {minimum, maximum}: one value would fail mid-run.
  const auto window =
      ser::GetFloatValues(ser::FindParameterValue(ser::FindSectionByName(set, kFilterSection), kFilterSection));
  // An empty window and two or more values pass; only exactly one value is refused. The section
  // name doubles as the parameter key.
  if (window.size() == 1)
    ThrowFlowConfigurationError(Name() + ": CustomUserFilter holds 1 value (" + std::to_string(window[0]) +
                                "), expected {minimum range, maximum range} in metres");
  // The matrices are read and thrown away, so whatever ReadInt32Matrix refuses is refused before
  // any state changes.
  for (const char* key : {"Marr0", "Narr0", "Marr1", "Narr1", "combineStateTransMat_NP", "combineStateTransMat_P"})
    ReadInt32Matrix(detector, ser::Fnv1a32(key));
  for (const char* key : {"Marr_Crude", "Narr_Crude"}) ReadInt32Matrix(crude, ser::Fnv1a32(key));
  // An absent counter passes. A negative one is refused because readParameters casts it to
  // uint32_t.
  if (const auto steps = ser::GetInt32At(ser::FindParameterValue(detector, "RangeSmoothingSteadyStateCtr"), 0);
      steps && *steps < 0)
    ThrowFlowConfigurationError(Name() + ": RangeSmoothingSteadyStateCtr = " + std::to_string(*steps) +
                                " refused, expected at least 0");
}

void SnappyTrackerNode::readParameters(const ser::ParameterSet* set) {
  // Sections missing from the set leave the matching logic fields unchanged.
  if (set == nullptr) return;
  SnappyAppLogic& logic = *appLogic_;
  if (const ser::ParameterSection* s = ser::FindSectionByName(set, kDetectorSection)) {
    ReadFirst(s, "Enable", logic.enabled);
    ReadFirst(s, "StateMode", logic.stateMode);
    ReadFloatList(s, "SNRThrBias_dB", logic.snrThresholdBiasDb);
    ReadFloatList(s, "RadSpeedLim", logic.radialSpeedLimit);
    ReadFirst(s, "EnableSmoothRangeOutput", logic.smoothRange);
    ReadFirst(s, "RangeSmoothingCoeff", logic.rangeSmoothingCoeff);
    // The cast is sound because validateParameters has already refused negative values.
    if (auto v = ser::GetInt32At(ser::FindParameterValue(s, "RangeSmoothingSteadyStateCtr"), 0))
      logic.rangeSmoothingSteadyStateCtr = static_cast<uint32_t>(*v);
    ReadTable(s, "Marr0", logic.mSlow);
    ReadTable(s, "Narr0", logic.nSlow);
    ReadTable(s, "Marr1", logic.mFast);
    ReadTable(s, "Narr1", logic.nFast);
    ReadTable(s, "combineStateTransMat_NP", logic.combineAbsent);
    ReadTable(s, "combineStateTransMat_P", logic.combinePresent);
  }
  if (const ser::ParameterSection* s = ser::FindSectionByName(set, kCrudeSection)) {
    ReadFirst(s, "SNRThrBias_dB", logic.crudeSnrThresholdBiasDb);
    ReadFirst(s, "RadSpeedLim", logic.crudeRadialSpeedLimit);
    ReadFloatList(s, "CrudeAssociationThresholds", logic.crudeAssociationThresholds);
    ReadFirst(s, "MaxNumCrudeTracks", logic.maxCrudeTracks);
    ReadFirst(s, "MaxNumCrudeTracksPerDetection", logic.maxCrudeTracksPerDetection);
    ReadTable(s, "Marr_Crude", logic.mCrude);
    ReadTable(s, "Narr_Crude", logic.nCrude);
    ReadFirst(s, "UnwrapRadSpeedInCrudeAssociation", logic.unwrapRadialSpeed);
  }
  const auto window =
      ser::GetFloatValues(ser::FindParameterValue(ser::FindSectionByName(set, kFilterSection), kFilterSection));
  // An empty window keeps the previous rangeWindow_.
  if (!window.empty()) rangeWindow_.assign(window.begin(), window.end());
}

void SnappyTrackerNode::BuildUp() {
  CVLOG(LogLevel::Info) << "SnappyTrackerNode::BuildUp()";
  // Adds listCount_ lists to those already present; Process refuses to run with fewer than 2.
  clusterLists_.resize(clusterLists_.size() + listCount_);
  freezeSlow_.reserve(2);
  freezeFast_.reserve(2);
  // Room for five floats per output row, as written by writeOutput.
  outputRows_.reserve(5 * outputCount_);
  appLogic_->InitRangeSmoother();
}

// --- per-map set-up -------------------------------------------------------------------------------

void SnappyTrackerNode::initialise(RangeDopplerKind kind) {
  // The node time divides by the frame rate: the fast map's, or in state mode 1 the first map's.
  if (kind == RD_FAST || frameRate_ == 0.0f) {
    // The first map initialised sets the rate. A later fast map replaces a slow map's rate; a slow
    // map arriving after the fast one leaves it unchanged.
    const float fps = clusterAdapter_->RangeDopplerHelperOf(kind).GetRadarConfig().FPS;
    // NaN, infinity, zero and negative rates are refused, since time_ divides by the rate.
    if (!std::isfinite(fps) || fps <= 0.0f)
      ThrowFlowConfigurationError(Name() + ": frame rate FPS = " + std::to_string(fps) + " of the " +
                                  RangeDopplerKindNames.at(kind) +
                                  " range-Doppler section refused, expected a positive finite number");
    frameRate_ = fps;
  }
  // The helpers are checked in order: noise map, thresholds, clustering. The first one that is
  // invalid throws.
  if (!CheckedMapAt(noiseMapHelpers_, kind)->IsValid())
    ThrowFlowConfigurationError("not all nmap controller parameters set");
  if (!CheckedMapAt(thresholdHelpers_, kind)->IsValid())
    ThrowFlowConfigurationError("not all thresholding parameters set");
  if (!clusterAdapter_->ClusteringHelperOf(kind).IsValid())
    ThrowFlowConfigurationError("not all clustering parameters set");
  configureDetector(kind);
  // Set only after every check and configureDetector succeed, so a throw leaves the kind
  // uninitialised and its next frame tries again.
  kindInitialised_[kind] = true;
}

void SnappyTrackerNode::configureDetector(RangeDopplerKind kind) {
  SnappyAppLogic& logic = *appLogic_;
  const auto index = static_cast<size_t>(RangeDopplerKindIndex.at(kind));
  // A negative noise-map timeout is clamped to 0 hold frames.
  logic.holdTarget[index] = static_cast<uint32_t>(std::max(CheckedMapAt(noiseMapHelpers_, kind)->NMapCtrlTimeout, 0));
  if (kind == RD_FAST) {
    // State mode 1 skips the full fast detector. The crude tracker is set up only in modes 0 and
    // 3.
    if (logic.stateMode != 1) initAppLogicDetector_rdfast();
    if (logic.stateMode == 0 || logic.stateMode == 3) initAppLogicDetector_rdfast_crude();
  } else if (static_cast<uint32_t>(logic.stateMode) - 2u > 1u) {
    initAppLogicDetector_rdslow();
  }
}

namespace {

// ThSNR_dB plus `bias` over RangeVec; the interpolation needs two points and a threshold per range.
std::pair<std::vector<float>, std::vector<float>> ThresholdTable(const ThresholdParamHelper& helper, float bias,
                                                                 const std::string& what) {
  // Returns copies: RangeVec unchanged and each threshold raised by the bias. For example,
  // ThSNR_dB {10, 8} with bias 2 gives {12, 10}.
  if (helper.RangeVec.size() < 2 || helper.ThSNR_dB.size() != helper.RangeVec.size())
    ThrowFlowConfigurationError(what + ": ThSNR_dB holds " + std::to_string(helper.ThSNR_dB.size()) +
                                " values and RangeVec " + std::to_string(helper.RangeVec.size()) +
                                ", expected the same count of at least 2 (a threshold per range)");
  std::vector<float> thresholds = helper.ThSNR_dB;
  for (float& t : thresholds) t += bias;
  return {helper.RangeVec, std::move(thresholds)};
}

}  // namespace

void SnappyTrackerNode::initAppLogicDetector_rdfast() {
  ThresholdParamHelper& helper = *CheckedMapAt(thresholdHelpers_, static_cast<uint8_t>(RD_FAST));
  if (!helper.IsValid())
    ThrowFlowConfigurationError("no valid thresholding parameters detected for rd_fast in snappytracker node");
  // The fast map takes snrThresholdBiasDb[1]; the slow map takes [0].
  auto [ranges, thresholds] = ThresholdTable(helper, appLogic_->snrThresholdBiasDb[1], Name() + " rd_fast");
  appLogic_->SetFastThresholds(std::move(ranges), std::move(thresholds));
}

void SnappyTrackerNode::initAppLogicDetector_rdslow() {
  ThresholdParamHelper& helper = *CheckedMapAt(thresholdHelpers_, static_cast<uint8_t>(RD_SLOW));
  if (!helper.IsValid())
    ThrowFlowConfigurationError("no valid thresholding parameters detected for rd_slow in snappytracker node");
  auto [ranges, thresholds] = ThresholdTable(helper, appLogic_->snrThresholdBiasDb[0], Name() + " rd_slow");
  appLogic_->SetSlowThresholds(std::move(ranges), std::move(thresholds));
}

void SnappyTrackerNode::initAppLogicDetector_rdfast_crude() {
  ThresholdParamHelper& helper = *CheckedMapAt(thresholdHelpers_, static_cast<uint8_t>(RD_FAST));
  if (!helper.IsValid())
    ThrowFlowConfigurationError("no valid thresholding parameters detected for rd_fast in snappytracker node");
  auto [ranges, thresholds] =
      ThresholdTable(helper, appLogic_->crudeSnrThresholdBiasDb, Name() + " rd_fast (crude tracker)");
  appLogic_->SetCrudeThresholds(std::move(ranges), std::move(thresholds));

  const RangeDopplerSettings settings = clusterAdapter_->RangeDopplerHelperOf(RD_FAST).GetRangeDopplerConfig();
  const float carrier = CarrierFrequency(settings);
  // Speed = (FPS / FPSDecim) · 3e8 / (4 · carrier). For example, FPS 20, FPSDecim 2 and a 60e9 Hz
  // carrier give 10 · 3e8 / 2.4e11 = 0.0125. FPSDecim 0 or carrier 0 makes the result non-finite.
  appLogic_->maxUnambiguousSpeed = settings.FPS / static_cast<float>(settings.FPSDecim) * 3e8f / (carrier * 4.0f);
  // Unwrapping with a speed span that is not a number would let every cluster through the gate.
  if (appLogic_->unwrapRadialSpeed && !std::isfinite(appLogic_->maxUnambiguousSpeed))
    ThrowFlowConfigurationError(Name() + ": UnwrapRadSpeedInCrudeAssociation needs a finite unambiguous speed, got " +
                                std::to_string(appLogic_->maxUnambiguousSpeed) + " from FPS " +
                                std::to_string(settings.FPS) + ", FPSDecim " + std::to_string(settings.FPSDecim) +
                                " and carrier " + std::to_string(carrier) + " Hz");
}

// --- per frame ------------------------------------------------------------------------------------

void SnappyTrackerNode::copyHeldSlowClusters() {
  // With no pool, every held cluster counts as dropped.
  ClusterPool* pool = clusterAdapter_->Pool();
  uint32_t dropped = 0;
  // The held slow list is only read. Each copy gets cleared links and joins list 0 alone.
  for (const Cluster* c = clusterAdapter_->HeldSlowClusters().head; c != nullptr; c = c->next) {
    Cluster* copy = pool != nullptr ? pool->Take() : nullptr;
    if (copy == nullptr) {
      ++dropped;
      continue;
    }
    *copy = *c;
    copy->next = copy->prev = nullptr;
    clusterLists_[0].PushBack(copy);
  }
  if (dropped > 0) {
    CVLOG(LogLevel::Warning) << Name() << ": cluster pool empty, " << dropped << " slow-map clusters left out";
  }
}

ProcessResult SnappyTrackerNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  // No connected inputs means nothing to read this pass.
  if (inputs.empty()) return ProcessResult::Break;
  if (!clusterAdapter_) ThrowFlowConfigurationError(Name() + ": no parameter set received before the first frame");
  // BuildUp must have run first, since list 0 and list 1 are indexed below.
  if (clusterLists_.size() < 2) ThrowFlowConfigurationError(Name() + ": Process before BuildUp");
  chipCheck_.Check(records, inputs, "snappyTracker", id,
                   [this] { return HeldChipSettingsOf(clusterAdapter_->RangeDopplerHelperOf(RD_FAST)); });

  // Whatever the order of the connections, the node reads alike: every frame of the pass is looked
  // at first (a frame that is no cluster frame ends the pass before any is read; the range section
  // comes from a fast-map frame before a slow-map one), then the frames are read with a slow-map
  // frame after the others, as with the fast map's connection listed first.
  passKinds_.assign(inputs.size(), kNotProduced);
  FrameRecord* rangeSource = nullptr;
  bool rangeFromSlow = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t slot = inputs[i];
    FrameRecord& input = CheckedAt(records, slot);
    // Unproduced inputs keep kNotProduced and are skipped by both read passes.
    if (!input.Produced()) continue;
    input.RefuseRawBuffer("snappyTracker", id, slot);
    const ser::SignalFrame* frame = input.GetSignalFrame();
    if (frame == nullptr)
      ThrowFlowProcessError(Name() + ": parent in data slot " + std::to_string(slot) + " holds no frame");
    const auto* signals = frame->signals();
    // A first signal that is not a cluster signal ends the pass before any frame has been read
    // into the lists.
    if (signals == nullptr || signals->size() == 0 ||
        signals->Get(0)->signal_semantic() != RadarSemantics::kSignalCluster)
      return ProcessResult::Break;
    // Note throws on a second parent for a map. A frame with neither cluster array yields no kind
    // and is read with the fast-map frames.
    const bool slow = mapParents_.Note(frame, slot, "snappyTracker", id) == RD_SLOW;
    passKinds_[i] = slow ? kSlowMap : kOtherMap;
    // Takes the first frame with valid range info, and lets a non-slow frame replace a slow one.
    // For example, slots ordered slow then fast end with the fast frame as the source.
    if (!rangeInfo_.valid && (rangeSource == nullptr || (rangeFromSlow && !slow)) &&
        ReadRangeInfo(ser::GetStateChanges(input)).valid) {
      rangeSource = &input;
      rangeFromSlow = slow;
    }
  }
  // Range info is read and the adapter initialised once. Until some frame carries valid range
  // info, every pass stops here.
  if (!rangeInfo_.valid) {
    if (rangeSource == nullptr) return ProcessResult::Break;
    rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(*rangeSource));
    clusterAdapter_->Initialise(rangeInfo_, true);
  }

  std::optional<uint32_t> sequence;
  uint64_t timestamp = 0;
  RangeDopplerKind kind = RD_FAST;
  // Non-slow frames are read first and slow-map frames last, whatever the order of the
  // connections.
  for (const int8_t pass : {kOtherMap, kSlowMap}) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (passKinds_[i] != pass) continue;
      FrameRecord& input = records[inputs[i]];
      const ser::SignalFrame* frame = input.GetSignalFrame();
      timestamp = frame->timestamp();
      // Overwritten by each frame read, so the last one, a slow-map frame when present, supplies
      // the time and sequence.
      sequence = frame->sequence_number();
      const ClusterReadResult read = clusterAdapter_->ReadClusters(input, clusterLists_);
      kind = static_cast<RangeDopplerKind>(read.kind);
      // Each kind's first frame initialises it; this can throw a configuration error.
      if (!CheckedMapAt(kindInitialised_, static_cast<uint8_t>(kind))) initialise(kind);
      if (kind == RD_SLOW) {
        slowPending_ = true;
        // In state mode 1, the held slow clusters are appended to list 0 after every slow-map
        // read.
        if (appLogic_->stateMode == 1) copyHeldSlowClusters();
      }
      // Outside state mode 1, a skip result ends the pass before the app logic runs.
      if (read.skip == 1 && appLogic_->stateMode != 1) return ProcessResult::Break;
    }
  }
  // No parent produced: nothing to update.
  if (!sequence) return ProcessResult::Break;

  const uint32_t s = *sequence;
  // On the first step time_ = s / rate, and the increment below adds 0.
  if (firstTimeStep_) {
    time_ = static_cast<double>(s) / static_cast<double>(frameRate_);
    lastSequence_ = s;
    firstTimeStep_ = false;
  }
  // The unsigned difference survives wraparound. For example, last 4294967295 and s 1 give 2
  // frames, which adds 0.1 s at 20 fps.
  time_ += static_cast<double>(static_cast<uint32_t>(s - lastSequence_)) / static_cast<double>(frameRate_);
  lastSequence_ = s;

  // The index of the last kind read, which is the slow map whenever a slow frame came in this
  // pass.
  const auto index = static_cast<uint32_t>(RangeDopplerKindIndex.at(kind));
  // In state mode 0, a pending slow map gets its own update with index 0 before the update for the
  // last kind.
  if (appLogic_->stateMode == 0 && slowPending_) {
    appLogic_->Process(s, time_, 0, clusterLists_, rangeWindow_);
    slowPending_ = false;
  }
  appLogic_->Process(s, time_, index, clusterLists_, rangeWindow_);
  // Released after the app logic, so the next pass starts with empty lists.
  clusterAdapter_->ReleaseLists(clusterLists_);
  if (appLogic_->stateMode == 0)
    for (const uint32_t semantic : sectionIds_) buildRangeFreezeIntervals(semantic);

  writeOutput(records[dataSlot], s, timestamp);
  return ProcessResult::Continue;
}

void SnappyTrackerNode::buildRangeFreezeIntervals(uint32_t semanticId) {
  const RangeDopplerKind kind = RangeDopplerKindById.at(semanticId);
  // Intervals are built only for maps with sectionized control enabled.
  if (!CheckedMapAt(noiseMapHelpers_, static_cast<uint8_t>(kind))->EnableSectionizedCtrl) return;
  std::vector<float>& intervals = kind == RD_SLOW ? freezeSlow_ : freezeFast_;
  intervals.clear();
  const auto index = static_cast<size_t>(RangeDopplerKindIndex.at(kind));
  // While the hold is not done, one interval 0..100 is published; once it is done, an empty list
  // with shape {1, 0} is published.
  if (!appLogic_->hold[index].done) {
    intervals.push_back(0.0f);
    intervals.push_back(100.0f);
  }
  // Without services, the intervals are kept in freezeSlow_ or freezeFast_ but not published.
  if (services == nullptr) return;

  flatbuffers::FlatBufferBuilder& b = publishBuilder_;
  // The builder is shared across publishes and cleared each time.
  b.Clear();
  const std::array<uint16_t, 2> shape{1, static_cast<uint16_t>(intervals.size())};
  const auto values = ser::BuildVariantArray<ser::VariantType::Float>(b, shape, std::span<const float>(intervals));
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
      ser::CreateParameter(b, ser::Fnv1a32("RangeFreezeIntervals"), values)};
  const auto parameterVector = b.CreateVector(parameters.data(), parameters.size());
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32(NoiseMapCtrlSectionNames.at(kind)), parameterVector)};
  const auto sectionVector = b.CreateVector(sections.data(), sections.size());
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, FreezeSetSemantic));
  services->GetEvents().Publish(this, std::span<const uint8_t>(b.GetBufferPointer(), b.GetSize()));
}

void SnappyTrackerNode::writeOutput(FrameRecord& own, uint32_t sequence, uint64_t timestamp) {
  const SnappyAppLogic& logic = *appLogic_;
  outputRows_.clear();
  // Five values per row: the rd output first, then the crude output, matching the shape
  // {outputCount_, 5}.
  for (const steadfastOutputImpl* o : {&logic.rdOutput, &logic.crudeOutput}) {
    outputRows_.push_back(static_cast<float>(o->GetFrameCounter()));
    outputRows_.push_back(static_cast<float>(o->GetDirection()));
    outputRows_.push_back(o->GetRange());
    outputRows_.push_back(static_cast<float>(o->GetPresent()));
    outputRows_.push_back(static_cast<float>(o->GetConfidence()));
  }
  // The rd row carries track id 0; the crude row carries the chosen crude track's id.
  const std::array<uint32_t, 2> trackIds{0u, logic.ChosenCrudeTrackId()};
  const std::array<float, 2> percentages{logic.GetRdPresencePercent(), logic.GetCrudePresencePercent()};

  // The node's own record is cleared and its builder reused for the frame.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  const std::array<uint16_t, 1> two{static_cast<uint16_t>(outputCount_)};
  const std::array<uint16_t, 1> one{1};
  const std::array<uint16_t, 2> rows{static_cast<uint16_t>(outputCount_), 5};
  const std::array<uint16_t, 1> percentShape{2};
  // In ascending id order, as a sorted vector stores them: written as they stand, without a sort
  // (which would allocate every frame).
  static_assert(TrackIdArray < TimeArray && TimeArray < ValuesArray && ValuesArray < PercentArray &&
                PercentArray < OutputIdArray);
  // The order of this array must follow the ids checked by the static_assert above.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 5> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {TrackIdArray, two, std::span<const uint32_t>(trackIds)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Double>(b,
                                                                {TimeArray, one, std::span<const double>(&time_, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ValuesArray, rows, std::span<const float>(outputRows_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {PercentArray, percentShape, std::span<const float>(percentages)}),
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {OutputIdArray, two, std::span<const uint32_t>(outputIds_)})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, PresenceSignal, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, signalVector));
  // Marks the record written only after the frame is finished.
  own.MarkWritten();
}

void SnappyTrackerNode::TearDown() {
  // Without an adapter nothing was taken from a pool. Clearing the lists makes Process refuse to
  // run until BuildUp runs again.
  if (!clusterAdapter_) return;
  clusterAdapter_->ReleaseLists(clusterLists_);
  clusterLists_.clear();
  clusterAdapter_->ReleasePool();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("snappyTracker", InPlace::Refused, Quillon::Corvane::SnappyTrackerNode)

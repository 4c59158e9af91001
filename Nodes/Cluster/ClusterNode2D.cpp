/*
 * Collects the detection rows a thresholding stage sends one range bin per call and, once the
 * frame's last range bin arrives, groups them into clusters and writes a single output frame. The
 * first frame that carries range information triggers Initialise, which checks the configuration
 * set by SetParameters and derives the bin widths, the mass table and the pools. Cluster indexes
 * the pooled detections by range bin and tries seeds, strongest first. A seed must pass
 * IsLocalMaximum (when enabled) and the mass test in IsCore, and the cluster then grows through
 * its dense members. Clusters are radix-sorted by range bin, turned into rows and given back to
 * their pool, and EmitFrame writes them together with the frame's raw thresholding rows.
 */
#include "Nodes/Cluster/ClusterNode2D.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ClusterFrameWriter.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr NodeErrorPrefixOf Prefix{"cluster2D"};

// The key table's valid values (KeyLimits.hpp); the defaults that are no valid value (the counts'
// 0) are refused when the node sets up.
constexpr double kLocalMaxima[] = {0, 4, 8};
constexpr KeyLimit kCluster2DLimits[] = {
    IntAtLeast("MaxNumDetsPerRangeBin", 1),    // bounds the mass table
    IntAtLeast("MaxNumDetections", 1),         // detections the clustering takes
    IntAtLeast("Stride_Range", 1),             //
    IntAtLeast("Stride_Doppler", 1),           //
    IntOneOf("EnableLocalMax", kLocalMaxima),  // no seed test, or the neighbours a seed beats
};

}  // namespace

ClusterNode2D::ClusterNode2D(uint32_t nodeId) : FlowNode(nodeId) {}

// Hands back the detections of a frame whose last range bin never arrived, before the pool itself
// is destroyed.
ClusterNode2D::~ClusterNode2D() {
  if (detectionPool_) detectionPool_->GiveAll(detections_);
}

// Each of the node's sections is first checked against the limit table, then the two helpers read
// their own keys. A key that is absent, or whose first value is not of the expected type, leaves
// the member as it was, so a later set only changes what it names.
void ClusterNode2D::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    CheckKeyLimits(section, kCluster2DLimits, Prefix(id));
  });
  rangeDopplerHelper_.UseNodeSections(sections);
  rangeDopplerHelper_.SetParameters(parameterSet);
  clusteringHelper_.UseNodeSections(sections);
  clusteringHelper_.owner = Prefix(id);
  clusteringHelper_.SetParameters(parameterSet);
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    auto readInt = [&](const char* key, int32_t& member) {
      if (auto v = ser::GetInt32At(value(key), 0)) member = *v;
    };
    auto readFloat = [&](const char* key, float& member) {
      if (auto v = ser::GetFloatAt(value(key), 0)) member = *v;
    };
    readInt("MaxNumDetsPerRangeBin", MaxNumDetsPerRangeBin);
    readInt("MaxNumDetections", MaxNumDetections);
    readInt("Stride_Range", Stride_Range);
    readInt("Stride_Doppler", Stride_Doppler);
    readInt("EnableLocalMax", EnableLocalMax);
    readInt("MaxNumClusters", MaxNumClusters);
    if (auto v = ser::GetBoolAt(value("EnableClustering"), 0)) EnableClustering = *v;
    readFloat("EPSRange", EPSRange);
    readFloat("EPSDoppler", EPSDoppler);
    readFloat("Pfa_max", Pfa_max);
    readFloat("MaxRegion_DopplerDiff", MaxRegion_DopplerDiff);
    readFloat("MaxRegion_RangeDiff", MaxRegion_RangeDiff);
  });
}

// Runs once from Process, when range information is first known. Each refusal throws a
// configuration error, so initialised_ stays false after any failure.
void ClusterNode2D::Initialise() {
  const auto refuse = [this](const std::string& what) { ThrowFlowConfigurationError(Prefix(id) + what); };
  // Without clustering the node would have no geometry and no output ids to write with.
  if (!EnableClustering) refuse("EnableClustering = false refused, the node only clusters");
  if (Stride_Range < 1 || Stride_Doppler < 1)
    refuse("Stride_Range = " + std::to_string(Stride_Range) +
           " and Stride_Doppler = " + std::to_string(Stride_Doppler) + " refused, both must be at least 1");
  if (MaxNumDetections < 1 || MaxNumDetsPerRangeBin < 1)
    refuse("MaxNumDetections = " + std::to_string(MaxNumDetections) + " and MaxNumDetsPerRangeBin = " +
           std::to_string(MaxNumDetsPerRangeBin) + " refused, both must be at least 1");
  if (EnableLocalMax != 0 && EnableLocalMax != 4 && EnableLocalMax != 8)
    refuse("EnableLocalMax = " + std::to_string(EnableLocalMax) + " refused, expected 0, 4 or 8");
  // Range bins and Doppler bins are stored as int16_t in each Detection, so both bin counts must
  // stay within that type's range.
  if (!(rangeInfo_.BinLength > 0.0f) || rangeInfo_.NumberOfBins == 0 || rangeInfo_.NumberOfBins > 32767)
    refuse("range information with " + std::to_string(rangeInfo_.NumberOfBins) + " bins of " +
           std::to_string(rangeInfo_.BinLength) + " m refused");
  if (!rangeDopplerHelper_.IsValid()) {
    ThrowFlowConfigurationError("not all rangedoppler parameters set" + rangeDopplerHelper_.InvalidText(Prefix(id)));
  }
  const RangeDopplerSettings settings = rangeDopplerHelper_.GetRangeDopplerConfig();
  const RangeDopplerKind kind = RangeDopplerKindById.at(static_cast<uint32_t>(settings.Semantic));
  // A power of two is required because Wrapped reduces Doppler differences with a bit mask of
  // FFTSize - 1.
  if (settings.FFTSize < 2 || (settings.FFTSize & (settings.FFTSize - 1)) != 0 || settings.FFTSize > 32768)
    refuse("FFTSize = " + std::to_string(settings.FFTSize) + " refused, expected a power of two up to 32768");
  if (!clusteringHelper_.IsValid()) {
    CVLOG(LogLevel::Warning) << Prefix(id) << "no clustering section (__semantic_cluster) gives VarRange_Min, "
                             << "VarRange_Max, VarDoppler_Min and VarDoppler_Max: the cluster variances are clamped "
                             << "to the unset limits";
  }
  config_ = clusteringHelper_.BuildRangeDopplerConfig(RangeDopplerKindIndex.at(kind), rangeInfo_, settings);
  fftSize_ = settings.FFTSize;

  // Hz per Doppler bin; for example, a sample rate of 1000 Hz over an FFT of 256 gives 3.90625 Hz.
  const float dopplerBin = config_.dopplerSampleRate / static_cast<float>(fftSize_);
  // Widths in bins, truncated; one that is no number says the geometry (the bin length, the frame
  // rate behind the Doppler bin) does not fit the width. A width reaching past the map (its range
  // bins, its Doppler bins) covers the whole map from every cell, as the map's extent does: it is
  // taken as that extent, so any wider window gives the same clusters and the window's products stay
  // far inside their types.
  const auto bins = [&](const char* key, float width, float bin, uint32_t extent) {
    // Example: EPSRange 1.0 m over bins of 0.3 m gives trunc(3.33) = 3 bins. A width of 100 m
    // gives 333, which is clamped to a 256-bin map. A NaN can come from a 0/0 division. The lower
    // clamp keeps a negative width representable so that it can be refused below.
    const double n = std::trunc(static_cast<double>(width) / static_cast<double>(bin));
    if (std::isnan(n))
      refuse(std::string(key) + " = " + std::to_string(width) + " refused: it gives no number of bins of " +
             std::to_string(bin) + " (range bins in m, Doppler bins in Hz)");
    return static_cast<int32_t>(std::clamp(n, -2147483648.0, static_cast<double>(extent)));
  };
  epsRange_ = bins("EPSRange", EPSRange, rangeInfo_.BinLength, rangeInfo_.NumberOfBins);
  epsDoppler_ = bins("EPSDoppler", EPSDoppler, dopplerBin, fftSize_);
  regionRange_ = bins("MaxRegion_RangeDiff", MaxRegion_RangeDiff, rangeInfo_.BinLength, rangeInfo_.NumberOfBins);
  regionDoppler_ = bins("MaxRegion_DopplerDiff", MaxRegion_DopplerDiff, dopplerBin, fftSize_);
  if (epsRange_ < 0 || epsDoppler_ < 0)
    refuse("EPSRange = " + std::to_string(EPSRange) + " and EPSDoppler = " + std::to_string(EPSDoppler) +
           " refused, neither may be negative");

  // Mass needed by a window holding i candidates: 2 (ln C(g, i) + ln i! - ln Pfa), in single precision.
  const int32_t a = epsRange_ / Stride_Range;
  const int32_t b = epsDoppler_ / Stride_Doppler;
  const int64_t cells = int64_t{2 * a + 1} * (2 * b + 1);
  const int64_t length = std::min<int64_t>({MaxNumDetections, int64_t{MaxNumDetsPerRangeBin} * (2 * a + 1), cells});
  massTable_.resize(static_cast<size_t>(length));
  const float g = static_cast<float>(cells);
  const float lnPfa = std::log(Pfa_max);
  float lnBinomial = 0.0f, lnFactorial = 0.0f;
  // ln C(g, i) is built step by step as ln C(g, i-1) + ln((g+1-i)/i). Example with g = 35 and
  // Pfa_max 0.001: entry 0 = 2 (ln 35 + 6.908) ≈ 20.93. With Pfa_max 0, ln gives -infinity, so
  // every entry is infinite and no window can pass.
  for (int64_t i = 1; i <= length; ++i) {
    const float j = static_cast<float>(i);
    lnBinomial += std::log((g + 1.0f - j) / j);
    lnFactorial += std::log(j);
    massTable_[static_cast<size_t>(i - 1)] = 2.0f * (lnBinomial + lnFactorial - lnPfa);
  }
  // Reserving here keeps per-frame vector growth within the sizes known at setup.
  entries_.reserve(static_cast<size_t>(MaxNumDetections));
  binStart_.assign(rangeInfo_.NumberOfBins + 1, 0);
  candidates_.reserve(massTable_.size());
  growth_.reserve(static_cast<size_t>(MaxNumDetections));
  clusterRows_.reserve(size_t{ClusterPoolSize} * ClusterColumns);
  // The chain type picks whether the output uses the PD1 or the PD0 array ids.
  thresholdingArrayId_ = kind == RD_FAST ? kArrayThresholdingPd1 : kArrayThresholdingPd0;
  clusterArrayId_ = kind == RD_FAST ? kArrayClusterPd1 : kArrayClusterPd0;
  detectionPool_.reset(CreateDetectionPool(DetectionPoolSize, 1));
  clusterPool_.reset(CreateClusterPool(ClusterPoolSize, 1));
  if (!detectionPool_ || !clusterPool_) throw std::bad_alloc();
  CVLOG(LogLevel::Debug) << "initialised clustering node: " << id;
  initialised_ = true;
}

// Gives the signed circular difference a - b in Doppler bins, in [-n/2, n/2). Example with n =
// 256: a = 2, b = 250 gives (-248) & 255 = 8. a = 250, b = 2 gives 248, which becomes -8.
int32_t ClusterNode2D::Wrapped(int32_t a, int32_t b) const {
  const auto n = static_cast<int32_t>(fftSize_);
  int32_t d = (a - b) & (n - 1);  // [0, n)
  if (d >= n / 2) d -= n;
  return d;
}

// A seed passes only if every neighbour position holds a detection of strictly lower power. An
// empty position, or one outside the range bins, fails the test. Doppler positions wrap around the
// FFT size. Seeds in range bin s - 1 or in bin (highest + 1) - s are refused outright.
bool ClusterNode2D::IsLocalMaximum(const Entry& seed) const {
  const int32_t r = seed.detection->rangeBin;
  const int32_t d = seed.detection->dopplerBin;
  const int32_t s = Stride_Range, t = Stride_Doppler;
  const auto highest = static_cast<int32_t>(binStart_.size()) - 2;  // highest indexed range bin
  if (r == s - 1 || r == (highest + 1) - s) return false;
  const auto n = static_cast<int32_t>(fftSize_);
  std::array<std::array<int32_t, 2>, 8> positions{};
  size_t count = 0;
  positions[count++] = {r, d - t};
  positions[count++] = {r, d + t};
  positions[count++] = {r - s, d};
  positions[count++] = {r + s, d};
  if (EnableLocalMax != 4) {
    positions[count++] = {r - 1, d - t};
    positions[count++] = {r - 1, d + t};
    positions[count++] = {r + 1, d - t};
    positions[count++] = {r + 1, d + t};
  }
  for (size_t p = 0; p < count; ++p) {
    const int32_t pr = positions[p][0];
    const int32_t pd = ((positions[p][1] % n) + n) % n;
    if (pr < 0 || pr > highest) return false;
    bool lower = false;
    // Only the first entry in that range bin with the same Doppler bin decides the comparison; an
    // equal power counts as not lower.
    for (int32_t e = binStart_[pr]; e < binStart_[pr + 1]; ++e) {
      const Detection* other = entries_[e].detection;
      if (other->dopplerBin == pd) {
        lower = other->power < seed.detection->power;
        break;
      }
    }
    if (!lower) return false;
  }
  return true;
}

// The range window is clipped to the map, while the Doppler window wraps. The scan stops at the
// first candidate whose running SNR sum beats the table, so candidates_ then holds only the
// entries scanned up to that point. Example: if the first entry has SNR 30 against an entry of
// 20.93, the result is true with one candidate. Callers rely on candidates_.back() to resume the
// scan.
template <class Take>
bool ClusterNode2D::IsCore(const Entry& centre, Take take) {
  candidates_.clear();
  const int32_t r = centre.detection->rangeBin;
  const auto highest = static_cast<int32_t>(binStart_.size()) - 2;
  const int32_t first = std::max(0, r - epsRange_);
  const int32_t last = std::min(highest, r + epsRange_);
  float mass = 0.0f;
  for (int32_t bin = first; bin <= last; ++bin) {
    for (int32_t e = binStart_[bin]; e < binStart_[bin + 1]; ++e) {
      const Entry& entry = entries_[e];
      if (!take(entry)) continue;
      if (std::abs(Wrapped(entry.detection->dopplerBin, centre.detection->dopplerBin)) > epsDoppler_) continue;
      if (candidates_.size() >= massTable_.size()) return false;  // more than the table bounds: no entry to pass
      candidates_.push_back(e);
      mass += entry.detection->power / entry.detection->noise;
      if (mass > massTable_[candidates_.size() - 1]) return true;
    }
  }
  return false;
}

void ClusterNode2D::Cluster(ClusterList& out) {
  // Index the frame's detections in list order, and the first of each range bin.
  entries_.clear();
  // Detections past MaxNumDetections are not clustered but still go out with the thresholding
  // rows.
  for (Detection* d = detections_.head; d != nullptr && entries_.size() < static_cast<size_t>(MaxNumDetections);
       d = d->next)
    entries_.push_back({d, false, false});
  const auto bins = static_cast<int32_t>(binStart_.size()) - 1;
  std::fill(binStart_.begin(), binStart_.end(), 0);
  // A counting pass followed by a prefix sum. Entries are not reordered, so this index is correct
  // only when the list already runs in ascending range bin. Example: bins 0, 0, 2 on a 3-bin map
  // give counts [0,2,0,1] and then binStart_ [0,2,2,3].
  for (const Entry& e : entries_) ++binStart_[e.detection->rangeBin + 1];
  for (int32_t b = 0; b < bins; ++b) binStart_[b + 1] += binStart_[b];

  int32_t started = 0;
  while (true) {
    // Seed: the strongest first untried non-member detection of each range bin, lower bin on ties.
    int32_t seed = -1;
    // Only the first eligible entry of each bin is a contender, and the strict > lets the lower
    // bin win ties. Because each seed is marked tried, the loop ends once every entry has been
    // tried or has become a member.
    for (int32_t b = 0; b < bins; ++b) {
      for (int32_t e = binStart_[b]; e < binStart_[b + 1]; ++e) {
        const Entry& entry = entries_[e];
        if (entry.member || entry.tried) continue;
        if (seed < 0 || entry.detection->power > entries_[seed].detection->power) seed = e;
        break;
      }
    }
    if (seed < 0) break;
    Entry& s = entries_[seed];
    s.tried = true;
    // A refused seed stays a non-member, so a later cluster can still take it in.
    if (EnableLocalMax > 0 && !IsLocalMaximum(s)) continue;
    if (!IsCore(s, [](const Entry& e) { return !e.member; })) continue;

    ::Cluster* cluster = clusterPool_->Take();
    // An empty pool ends clustering for this frame; the loss is counted in lostClusters_.
    if (cluster == nullptr) {
      ++lostClusters_;
      break;
    }
    cluster->Reset(&config_);
    growth_.clear();
    const auto add = [&](int32_t e) {
      cluster->AddDetection(*entries_[e].detection, 0.0f, 0.0f);
      entries_[e].member = true;
      growth_.push_back(e);
    };
    add(seed);
    growth_.clear();  // the seed's neighbourhood is scanned below, not again through the growth list
    const int32_t seedRange = s.detection->rangeBin;
    const int32_t seedDoppler = s.detection->dopplerBin;
    // IsCore stopped at its passing candidate, so the rest of the seed's window, beyond that
    // entry, is scanned here. Entries before it were already judged.
    const int32_t lastCandidate = candidates_.empty() ? -1 : candidates_.back();
    for (int32_t e : candidates_)
      if (!entries_[e].member) add(e);
    // The rest of the seed's window after the last recorded candidate.
    {
      const int32_t last = std::min(bins - 1, seedRange + epsRange_);
      const int32_t end = binStart_[last + 1];
      for (int32_t e = lastCandidate + 1; e < end && lastCandidate >= 0; ++e) {
        const Entry& entry = entries_[e];
        if (entry.member) continue;
        if (std::abs(entry.detection->rangeBin - seedRange) > epsRange_) continue;
        if (std::abs(Wrapped(entry.detection->dopplerBin, seedDoppler)) > epsDoppler_) continue;
        add(e);
      }
    }
    const auto inRegion = [&](const Entry& entry) {
      return std::abs(entry.detection->rangeBin - seedRange) <= regionRange_ &&
             std::abs(Wrapped(entry.detection->dopplerBin, seedDoppler)) <= regionDoppler_;
    };
    // Indexing instead of iterating is needed because add appends to growth_ during the loop. For
    // the same reason w is a copy, since the push_back can reallocate. IsCore here counts members
    // too, so density includes the cluster itself, but only non-members within the seed's region
    // are added.
    for (size_t g = 0; g < growth_.size(); ++g) {
      const Entry w = entries_[growth_[g]];
      if (!IsCore(w, [](const Entry&) { return true; })) continue;
      const int32_t lastOfW = candidates_.empty() ? -1 : candidates_.back();
      for (int32_t e : candidates_)
        if (!entries_[e].member && inRegion(entries_[e])) add(e);
      const int32_t last = std::min(bins - 1, w.detection->rangeBin + epsRange_);
      const int32_t end = binStart_[last + 1];
      for (int32_t e = lastOfW + 1; e < end && lastOfW >= 0; ++e) {
        const Entry& entry = entries_[e];
        if (entry.member || !inRegion(entry)) continue;
        if (std::abs(entry.detection->rangeBin - w.detection->rangeBin) > epsRange_) continue;
        if (std::abs(Wrapped(entry.detection->dopplerBin, w.detection->dopplerBin)) > epsDoppler_) continue;
        add(e);
      }
    }
    cluster->Finalise();
    out.PushBack(cluster);
    // Checking after the push means MaxNumClusters 0 still yields one cluster.
    if (++started >= MaxNumClusters) break;
  }

  // Stable LSD radix sort by the range bin of the mean range: 8 passes of 4 bits.
  std::array<::Cluster*, ClusterPoolSize> items{}, sorted{};
  size_t n = 0;
  while (::Cluster* c = out.PopFront()) items[n++] = c;
  for (int pass = 0; pass < 8; ++pass) {
    std::array<size_t, 17> counts{};
    const int shift = 4 * pass;
    const auto digit = [&](const ::Cluster* c) {
      return (static_cast<uint32_t>(config_.RangeToBin(c->range)) >> shift) & 0xFu;
    };
    for (size_t i = 0; i < n; ++i) ++counts[digit(items[i]) + 1];
    for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
    for (size_t i = 0; i < n; ++i) sorted[counts[digit(items[i])]++] = items[i];
    std::swap(items, sorted);
  }
  for (size_t i = 0; i < n; ++i) out.PushBack(items[i]);
}

// Each call brings one range bin's rows. Break is returned until the frame's last range bin, and
// Continue once its output frame is written.
ProcessResult ClusterNode2D::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  chipCheck_.Check(records, inputs, "cluster2D", id, [this] { return HeldChipSettingsOf(rangeDopplerHelper_); });
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("cluster2D", id, inputs[0]);
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  if (!initialised_) {
    // Range information is read from the frames' state changes until one frame provides a valid
    // set.
    if (!rangeInfo_.valid) rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));
    if (!rangeInfo_.valid) {
      rangeWait_.Note(Prefix.typeName, id);
      return ProcessResult::Break;
    }
    Initialise();
  }
  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto bin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalThresholded, kArrayRangeBin);
  if (bin.data.empty()) ThrowFlowProcessError("bad rangebin data");
  const int32_t r = bin.data[0];
  CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32", r, rangeInfo_.NumberOfBins, Prefix.typeName.data(), id);
  currentRangeBin_ = r;
  const auto list = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalThresholded, kArrayThresholdingList);
  if (list.shape.empty() && list.data.empty())
    ThrowFlowProcessError(Prefix(id) + "frame without ARRAY_SEMANTIC_THRESHOLDING_LIST");
  if (list.shape.size() != 2 || list.shape[1] != 4 || list.data.size() != size_t{list.shape[0]} * 4)
    ThrowFlowProcessError(Prefix(id) + "thresholding list of " + std::to_string(list.data.size()) +
                          " values refused, expected rows of 4 (range bin, Doppler bin, power, noise)");
  // The raw rows are kept for the output even when the pool runs out below.
  thresholdingRows_.insert(thresholdingRows_.end(), list.data.begin(), list.data.end());
  for (size_t row = 0; row < list.shape[0]; ++row) {
    const float* v = list.data.data() + 4 * row;
    // Rows come from another node: their bins must index this node's tables.
    const bool fits = v[0] >= 0.0f && v[0] < static_cast<float>(rangeInfo_.NumberOfBins) && v[1] >= 0.0f &&
                      v[1] < static_cast<float>(fftSize_);
    if (!fits)
      ThrowFlowProcessError(Prefix(id) + "detection row (" + std::to_string(v[0]) + ", " + std::to_string(v[1]) +
                            ") refused: its range bin or Doppler bin lies outside the map");
    Detection* d = detectionPool_->Take();
    // Once the pool is empty, the frame's remaining rows go without clustering.
    if (d == nullptr) break;  // the frame's rows still go out with the thresholding array
    *d = Detection(static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]), v[2], v[3]);
    detections_.PushBack(d);
  }
  // Only the frame's last range bin (NumberOfBins - 1) triggers clustering.
  if (r < static_cast<int32_t>(rangeInfo_.NumberOfBins) - 1) return ProcessResult::Break;

  config_.frameSequence = static_cast<int32_t>(sequenceNumber);
  ClusterList clusters;
  Cluster(clusters);
  // The detections return to the pool before the next frame, and each cluster returns once its row
  // is written.
  detectionPool_->GiveAll(detections_);
  clusterRows_.clear();
  while (::Cluster* c = clusters.PopFront()) {
    float row[ClusterColumns];
    WriteClusterRow(*c, config_.carrierFrequency, row);
    clusterRows_.insert(clusterRows_.end(), row, row + ClusterColumns);
    clusterPool_->Give(c);
  }
  EmitFrame(records[dataSlot], sequenceNumber, timestamp);
  thresholdingRows_.clear();
  return ProcessResult::Continue;
}

// The row count is limited to 65535 per frame. The range information goes out only with the node's
// first output frame.
void ClusterNode2D::EmitFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp) {
  if (thresholdingRows_.size() / 4 > 65535)
    ThrowFlowProcessError(Prefix(id) + std::to_string(thresholdingRows_.size() / 4) +
                          " thresholding rows in one frame, at most 65535");
  WriteClusterFrame(own, id, sequenceNumber, timestamp, rangeInfoWritten_ ? nullptr : &rangeInfo_, thresholdingArrayId_,
                    thresholdingRows_, clusterArrayId_, clusterRows_);
  rangeInfoWritten_ = true;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("cluster2D", InPlace::Refused, Quillon::Corvane::ClusterNode2D)

/*
 * Reads cluster frames into pool-backed cluster records on two per-map lists. The constructor sets
 * up one helper pair per range-Doppler kind, and Initialise builds each valid kind's configuration
 * from the range geometry and may fill the pool. On a slow frame, ReadClusters replaces the held
 * slow set. On a fast frame, it fills the fast list and copies the held set onto the slow list.
 * AppendRows checks each array and turns its rows into records. The adapter owns the pool until
 * ReleasePool.
 */
#include "Nodes/RadarSupport/ClusterListAdapter.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

const char* ArrayName(uint32_t arrayId) {
  // Any id other than the slow-map one is named as the fast-map array.
  return arrayId == RadarSemantics::kArrayClusterPd0 ? "ARRAY_SEMANTIC_CLUSTER_PD0" : "ARRAY_SEMANTIC_CLUSTER_PD1";
}

// The id column as int32: the column is an integral value; a value outside int32 saturates.
int32_t ClusterId(float value) {
  // 2147483648.0f is 2^31, the first float above the int32 range. NaN never arrives here, because
  // AppendRows drops rows with a non-finite id first.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

ClusterListAdapter::ClusterListAdapter(std::span<const uint32_t> typeSemantics, std::span<const SectionRef> sections,
                                       ClusterPool* pool)
    : pool_(pool) {
  for (const uint32_t semantic : typeSemantics) {
    RangeDopplerKind kind;
    try {
      // at throws std::out_of_range for a semantic that names no kind. A constructor that throws
      // runs no destructor, so the pool handed in is destroyed here before the rethrow.
      kind = RangeDopplerKindById.at(semantic);
    } catch (...) {
      // The pool was handed over: it goes with the refused adapter.
      DestroyClusterPool(pool_);
      pool_ = nullptr;
      throw;
    }
    if (rangeDopplerHelpers_.contains(kind)) continue;  // the first pair of a kind stays
    rangeDopplerHelpers_.emplace(kind, std::make_unique<RangeDopplerHelper>(sections, semantic));
    clusteringHelpers_.emplace(kind, std::make_unique<ClusteringParameterHelper>(sections, semantic));
  }
}

ClusterListAdapter::ClusterListAdapter(std::span<const uint32_t> typeSemantics, std::span<const SectionRef> sections)
    : ClusterListAdapter(typeSemantics, sections, nullptr) {}

ClusterListAdapter::~ClusterListAdapter() { ReleasePool(); }

RangeDopplerHelper& ClusterListAdapter::RangeDopplerHelperOf(RangeDopplerKind kind) {
  return *CheckedMapAt(rangeDopplerHelpers_, kind);
}

ClusteringParameterHelper& ClusterListAdapter::ClusteringHelperOf(RangeDopplerKind kind) {
  return *CheckedMapAt(clusteringHelpers_, kind);
}

void ClusterListAdapter::SetParameters(std::span<const uint8_t> parameterSet) {
  for (auto& [kind, helper] : rangeDopplerHelpers_) helper->SetParameters(parameterSet);
  for (auto& [kind, helper] : clusteringHelpers_) helper->SetParameters(parameterSet);
}

void ClusterListAdapter::Initialise(const RangeInfo& rangeInfo, bool allocatePool) {
  if (pool_ == nullptr) {
    pool_ = CreateClusterPool(0, 1);
    if (pool_ == nullptr) throw std::bad_alloc();
  }
  initialised_ = true;
  uint64_t total = 0;
  for (auto& [kind, clustering] : clusteringHelpers_) {
    // A kind whose clustering helper is invalid gets no configuration, so its rows later raise the
    // configuration error in AppendRows.
    if (!clustering->IsValid()) continue;
    const int32_t slot = RangeDopplerKindIndex.at(kind);
    const RangeDopplerSettings settings = CheckedMapAt(rangeDopplerHelpers_, kind)->GetRangeDopplerConfig();
    // try_emplace keeps a configuration already built. Records point at it, so a repeated
    // Initialise never replaces it.
    configs_.try_emplace(kind, clustering->BuildRangeDopplerConfig(slot, rangeInfo, settings));
    // Slow clusters count twice because the held set and its copies on list 0 draw from the pool
    // at once. Example: MaxNumClusters of 100 fast and 50 slow give 200 records.
    total += uint64_t{clustering->MaxNumClusters} * (kind == RD_SLOW ? 2u : 1u);
  }
  if (!allocatePool) return;
  // The sum is checked in uint64 so it cannot wrap before it becomes the int32 count that
  // AllocateRecords takes.
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    ThrowFlowConfigurationError("cluster pool of " + std::to_string(total) +
                                " records refused: MaxNumClusters of the fast map plus twice that of the slow map "
                                "must stay below 2^31");
  if (!pool_->AllocateRecords(static_cast<int32_t>(total), 1)) throw std::bad_alloc();
}

void ClusterListAdapter::AppendRows(RangeDopplerKind kind, uint32_t arrayId, std::span<const uint16_t> shape,
                                    std::span<const float> data, ClusterList& list, ClusterReadResult& result,
                                    uint32_t& poolShort) {
  // An empty shape or zero rows returns before any check, so a frame without rows never needs a
  // configuration.
  const uint32_t rows = shape.empty() ? 0u : shape[0];
  if (rows == 0) return;
  // Frames come from recordings and peers: the shape must describe the data.
  if (shape.size() != 2 || shape[1] != ClusterColumns)
    ThrowFlowProcessError(std::string(ArrayName(arrayId)) + ": cluster rows must be 10 values wide, got shape " +
                          (shape.size() == 2 ? "[" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + "]"
                                             : "of " + std::to_string(shape.size()) + " dimensions"));
  if (data.size() < size_t{rows} * ClusterColumns)
    ThrowFlowProcessError(std::string(ArrayName(arrayId)) + ": shape [" + std::to_string(rows) + ", 10] needs " +
                          std::to_string(size_t{rows} * ClusterColumns) + " values, the array holds " +
                          std::to_string(data.size()));
  const auto configured = configs_.find(kind);
  if (configured == configs_.end()) {
    // Before Initialise no kind has a configuration, so this throws out_of_range rather than a
    // configuration error.
    if (!initialised_) ThrowInvalidMapKey();
    // The kind's settings were never given: the node's section list misses the section holding them.
    uint32_t semantic = 0;
    // A reverse lookup for the message: the last id naming the kind wins, and the result is 0 when
    // none does.
    for (const auto& [id, named] : RangeDopplerKindById) semantic = named == kind ? id : semantic;
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08X", semantic);
    ThrowFlowConfigurationError((owner_.empty() ? std::string() : owner_ + ": ") + "cluster rows of the " +
                                (kind == RD_FAST ? "fast" : "slow") +
                                " map came, but no section the node lists gives that map's clustering settings (a "
                                "listed section holding " +
                                ClusteringParameterHelper::TagKey + " = " + tag +
                                " with VarRange_Min, VarRange_Max, VarDoppler_Min and VarDoppler_Max)");
  }
  const RangeDopplerConfig* config = &configured->second;

  uint32_t nonFinite = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    const float* row = data.data() + size_t{i} * ClusterColumns;
    // Checked before a record is taken, so a bad row costs no pool slot.
    if (!std::isfinite(row[0]) || !std::isfinite(row[1]) || !std::isfinite(row[2])) {
      ++nonFinite;
      continue;
    }
    Cluster* c = pool_ != nullptr ? pool_->Take() : nullptr;
    // An empty pool does not end the loop; each further row is counted as short.
    if (c == nullptr) {
      ++poolShort;
      continue;
    }
    // Columns are passed in the order id, range, Doppler, power (7), noise (8), range variance (4)
    // and Doppler variance (5); columns 3, 6 and 9 are not read.
    c->InitFromInput(config, ClusterId(row[0]), row[1], row[2], row[7], row[8], row[4], row[5]);
    list.PushBack(c);
    ++result.rowsRead;
  }
  if (nonFinite > 0) {
    CVLOG(LogLevel::Warning) << ArrayName(arrayId) << ": " << nonFinite << " of " << rows
                             << " cluster rows with a non-finite id, range or Doppler dropped";
    result.rowsDropped += nonFinite;
  }
}

ClusterReadResult ClusterListAdapter::ReadClusters(FrameRecord& record, std::vector<ClusterList>& lists) {
  if (lists.size() < 2) ThrowInvalidVectorSubscript();
  const ser::SignalFrame* frame = record.GetSignalFrame();
  ClusterReadResult result;
  uint32_t poolShort = 0;

  const auto slow = ser::GetSignalHelper<ser::VariantType::Float>(frame, RadarSemantics::kSignalCluster,
                                                                  RadarSemantics::kArrayClusterPd0);
  // A slow array wins: when a frame carries both arrays, the fast array is not read.
  if (!slow.shape.empty()) {
    // The new slow set replaces the held one. Whatever slot 0 still holds are copies of the
    // outgoing set (a fast frame read earlier in the same tick): they go back with it, so no old
    // cluster lives on in the new set.
    if (pool_ != nullptr) {
      // Returned before the new rows are taken, so the pool can reuse those records for the
      // incoming set.
      pool_->GiveAll(held_);
      pool_->GiveAll(lists[0]);
    }
    ClusterList incoming;
    AppendRows(RD_SLOW, RadarSemantics::kArrayClusterPd0, slow.shape, slow.data, incoming, result, poolShort);
    held_ = incoming;
    // A skip of 1 means the slow set reaches the tracker only as copies with the next fast frame.
    result.skip = 1;
    result.kind = RD_SLOW;
  } else {
    const auto fast = ser::GetSignalHelper<ser::VariantType::Float>(frame, RadarSemantics::kSignalCluster,
                                                                    RadarSemantics::kArrayClusterPd1);
    if (fast.shape.empty()) return result;  // {1, RD_FAST}: nothing changed
    AppendRows(RD_FAST, RadarSemantics::kArrayClusterPd1, fast.shape, fast.data, lists[1], result, poolShort);
    // Each fast frame copies the whole held set onto list 0, so the tracker sees the latest slow
    // clusters next to every fast map.
    for (const Cluster* c = held_.head; c != nullptr; c = c->next) {
      Cluster* copy = pool_ != nullptr ? pool_->Take() : nullptr;
      if (copy == nullptr) {
        ++poolShort;
        continue;
      }
      *copy = *c;
      // The copy carries the source's links, and clearing them stops it pointing into held_.
      copy->next = copy->prev = nullptr;
      lists[0].PushBack(copy);
    }
    result.skip = 0;
    result.kind = RD_FAST;
  }
  // One Warning per frame covers both short rows and short copies.
  if (poolShort > 0) {
    CVLOG(LogLevel::Warning) << "cluster pool empty: " << poolShort << " cluster rows and held slow-map copies of "
                             << (result.kind == RD_SLOW ? ArrayName(RadarSemantics::kArrayClusterPd0)
                                                        : ArrayName(RadarSemantics::kArrayClusterPd1))
                             << " dropped (pool capacity " << (pool_ != nullptr ? pool_->capacity : 0) << ")";
    result.rowsDropped += poolShort;
  }
  return result;
}

void ClusterListAdapter::ReleaseLists(std::vector<ClusterList>& lists) {
  if (pool_ == nullptr) return;
  for (ClusterList& list : lists) pool_->GiveAll(list);
}

void ClusterListAdapter::ReleasePool() {
  if (pool_ == nullptr) return;
  // The held set goes back first, because the pool's records are freed with it.
  pool_->GiveAll(held_);
  DestroyClusterPool(pool_);
  pool_ = nullptr;
}

}  // namespace Quillon::Corvane

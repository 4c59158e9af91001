#pragma once
// Turns the cluster frames of the 2-D clustering nodes into the radar library's cluster records on
// a tracker's per-map lists (index 0 the slow map, 1 the fast map). Per range-Doppler kind it
// owns a RangeDopplerHelper and a ClusteringParameterHelper, builds the kind's RangeDopplerConfig
// once the range geometry is known, and keeps a pool of cluster records. Slow-map clusters arrive
// less often than fast ones: the adapter holds the latest slow set and hands copies of it to the
// tracker with every fast frame.
//
// Input: signal 0xBFC1474D with a Float array [rows, 10] per cluster, 0x5FE47036 (slow map) or
// 0x60E471C9 (fast map). Columns read: 0 id, 1 range (m), 2 Doppler (Hz), 4 range variance,
// 5 Doppler variance, 7 power, 8 noise.
//
// Refusals and limits:
//   - an array whose rows are not 10 wide, or whose data is shorter than its shape: FlowProcessError
//     naming the array;
//   - rows of a kind before the range geometry (no kind has a configuration yet): std::out_of_range
//     "invalid map<K, T> key";
//   - rows of a kind that has none once the geometry is known (no section the node lists gives
//     that map's clustering settings): FlowConfigurationError naming the node, the map and the
//     tagged section it needs;
//   - rows with a non-finite id, range or Doppler are dropped with a Warning;
//   - when the pool runs empty the remaining rows and held-set copies are dropped, with one Warning
//     per frame saying how many.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

class FrameRecord;

struct ClusterReadResult {
  uint32_t skip = 1;         // 1: no tracker update for this frame
  uint8_t kind = RD_FAST;    // the range-Doppler kind of the array read (RD_FAST when none)
  uint32_t rowsRead = 0;     // rows that became records
  uint32_t rowsDropped = 0;  // rows and held copies left out (empty pool, non-finite values)
};

class ClusterListAdapter {
 public:
  static constexpr uint32_t ClusterColumns = 10;

  // `pool` passes to the adapter, which releases it (DestroyClusterPool); null: Initialise makes one.
  // An id of `typeSemantics` that names no range-Doppler kind throws std::out_of_range.
  ClusterListAdapter(std::span<const uint32_t> typeSemantics, std::span<const SectionRef> sections, ClusterPool* pool);
  ClusterListAdapter(std::span<const uint32_t> typeSemantics, std::span<const SectionRef> sections);
  ~ClusterListAdapter();
  ClusterListAdapter(const ClusterListAdapter&) = delete;
  ClusterListAdapter& operator=(const ClusterListAdapter&) = delete;

  // The node the adapter reads for, named in its refusals.
  void SetOwner(std::string owner) { owner_ = std::move(owner); }
  void SetParameters(std::span<const uint8_t> parameterSet);
  // Builds the configuration of every kind whose clustering helper is valid; with `allocatePool`
  // fills the pool with MaxNumClusters(fast) + 2 x MaxNumClusters(slow) records of memory type 1.
  void Initialise(const RangeInfo& rangeInfo, bool allocatePool);
  // Reads one cluster frame into `lists` (two lists: slow, fast).
  ClusterReadResult ReadClusters(FrameRecord& record, std::vector<ClusterList>& lists);
  // Every list's clusters back to the pool, in list order; the lists end empty. No pool: nothing.
  void ReleaseLists(std::vector<ClusterList>& lists);
  // The held set back, then the pool and its records freed. No pool: nothing.
  void ReleasePool();

  ClusterPool* Pool() const { return pool_; }
  const ClusterList& HeldSlowClusters() const { return held_; }
  const std::map<RangeDopplerKind, RangeDopplerConfig>& Configs() const { return configs_; }
  RangeDopplerHelper& RangeDopplerHelperOf(RangeDopplerKind kind);
  ClusteringParameterHelper& ClusteringHelperOf(RangeDopplerKind kind);
  const std::map<RangeDopplerKind, std::unique_ptr<ClusteringParameterHelper>>& ClusteringHelpers() const {
    return clusteringHelpers_;
  }
  size_t HelperPairCount() const { return rangeDopplerHelpers_.size(); }

 private:
  // Appends the rows of one array to `list`; counts what it took and dropped.
  void AppendRows(RangeDopplerKind kind, uint32_t arrayId, std::span<const uint16_t> shape, std::span<const float> data,
                  ClusterList& list, ClusterReadResult& result, uint32_t& poolShort);

  ClusterPool* pool_ = nullptr;
  std::map<RangeDopplerKind, std::unique_ptr<RangeDopplerHelper>> rangeDopplerHelpers_;
  std::map<RangeDopplerKind, std::unique_ptr<ClusteringParameterHelper>> clusteringHelpers_;
  // Node-based: the records keep pointers to their configuration.
  std::map<RangeDopplerKind, RangeDopplerConfig> configs_;
  bool initialised_ = false;  // the range geometry is known
  ClusterList held_;
  std::string owner_;
};

}  // namespace Quillon::Corvane

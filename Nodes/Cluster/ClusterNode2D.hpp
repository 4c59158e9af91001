#pragma once
// "cluster2D": collects the rows "thresholding2D" emits range bin by range bin and, at the last
// range bin of a frame, groups the frame's detections with a density-based procedure. A detection
// seeds a cluster when enough SNR mass lies in the EPS window around it (the mass table bounds the
// false-alarm probability Pfa_max); the cluster grows through members that are dense themselves,
// within a region around the seed. One output frame per radar frame: the frame's thresholding rows
// and one row per cluster (id, range m, Doppler Hz, speed m/s, range variance, Doppler variance,
// speed variance, mean power, mean noise, members), in ascending range-bin order. Storage is
// fixed: 600 detection records, 10 cluster records.
// Needs its parents' frames: cluster2D.
//
//   key                    type   default  meaning
//   MaxNumDetsPerRangeBin  Int32  0        at least 1; bounds the mass table
//   MaxNumDetections       Int32  0        at least 1; detections of one frame the clustering takes
//   Stride_Range           Int32  1        range stride of the thresholding input, at least 1
//   Stride_Doppler         Int32  1        Doppler stride, at least 1
//   EnableLocalMax         Int32  0        0 no seed test; 4 or 8: the seed beats that many neighbours
//   MaxNumClusters         Int32  0        clusters per frame (at most 10; 0 still forms one)
//   EnableClustering       Bool   true     must be true
//   EPSRange, EPSDoppler   Float  0        m, Hz: half-widths of the neighbourhood window; beyond the
//                                          map's extent taken as that extent
//   Pfa_max                Float  0        false-alarm probability of the mass table (0: no seed)
//   MaxRegion_RangeDiff    Float  0        m: largest member distance from the seed; beyond the map's
//                                          extent taken as that extent
//   MaxRegion_DopplerDiff  Float  0        Hz: the same in Doppler
// plus the range-Doppler section (FFT size, frame rate: the chain type picks PD0 or PD1 arrays)
// and the clustering section (variance limits of the cluster records).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

namespace Quillon::Corvane {

class ClusterNode2D : public FlowNode {
 public:
  static constexpr int32_t DetectionPoolSize = 600;
  static constexpr int32_t ClusterPoolSize = 10;
  static constexpr uint32_t ClusterColumns = ClusterRowColumns;

  explicit ClusterNode2D(uint32_t nodeId);
  ~ClusterNode2D() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return initialised_; }
  std::span<const float> MassTable() const { return massTable_; }
  std::array<int32_t, 2> EpsBins() const { return {epsRange_, epsDoppler_}; }
  std::array<int32_t, 2> RegionBins() const { return {regionRange_, regionDoppler_}; }

  int32_t MaxNumDetsPerRangeBin = 0;
  int32_t MaxNumDetections = 0;
  int32_t Stride_Range = 1;
  int32_t Stride_Doppler = 1;
  int32_t EnableLocalMax = 0;
  int32_t MaxNumClusters = 0;
  bool EnableClustering = true;
  float EPSRange = 0.0f;
  float EPSDoppler = 0.0f;
  float Pfa_max = 0.0f;
  float MaxRegion_DopplerDiff = 0.0f;
  float MaxRegion_RangeDiff = 0.0f;

 private:
  struct Entry {
    Detection* detection = nullptr;
    bool member = false;
    bool tried = false;
  };
  struct PoolDeleter {
    void operator()(DetectionPool* p) const { DestroyDetectionPool(p); }
    void operator()(ClusterPool* p) const { DestroyClusterPool(p); }
  };

  void Initialise();
  void Cluster(ClusterList& out);
  int32_t Wrapped(int32_t a, int32_t b) const;
  bool IsLocalMaximum(const Entry& seed) const;
  // Scans the EPS window of `centre`; appends to candidates_ the entries that pass `take` while
  // summing their SNR; true as soon as the sum exceeds the mass table's entry for their count.
  template <class Take>
  bool IsCore(const Entry& centre, Take take);
  void EmitFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp);

  RangeDopplerHelper rangeDopplerHelper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  ClusteringParameterHelper clusteringHelper_;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  RangeDopplerConfig config_;
  bool initialised_ = false;
  bool rangeInfoWritten_ = false;
  int32_t currentRangeBin_ = -1;
  uint32_t fftSize_ = 0;
  int32_t epsRange_ = 0, epsDoppler_ = 0, regionRange_ = 0, regionDoppler_ = 0;
  std::vector<float> massTable_;
  uint32_t clusterArrayId_ = 0;
  uint32_t thresholdingArrayId_ = 0;

  std::unique_ptr<DetectionPool, PoolDeleter> detectionPool_;
  std::unique_ptr<ClusterPool, PoolDeleter> clusterPool_;
  DetectionList detections_;
  std::vector<float> thresholdingRows_;
  std::vector<Entry> entries_;
  std::vector<int32_t> binStart_;  // first entry of each range bin, then the count
  std::vector<int32_t> candidates_;
  std::vector<int32_t> growth_;
  std::vector<float> clusterRows_;
  uint64_t lostClusters_ = 0;
};

}  // namespace Quillon::Corvane

#include "Core/BuiltInNodeTypes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

namespace {

using namespace std::string_view_literals;

// Grouped by node family; within a family in the order of its source files.
constexpr std::array kOrder = {
    // buffers
    "frameBuffer"sv,
    "SignalFrameBuffer"sv,
    // sync and wait
    "syncGate"sv,
    "syncBuffer"sv,
    "wait"sv,
    // recording and streaming I/O
    "fileSource"sv,
    "fileSink"sv,
    "multicastSource"sv,
    "multicastSink"sv,
    "zmqFlowControl"sv,
    "zmqSink"sv,
    "zmqSource"sv,
    // signal processing
    "generator"sv,
    "IF_DownConv_Node_ulpp"sv,
    "IF_DownConverter_SingleTxRx"sv,
    "IF_DownConv_Node"sv,
    "DigitalBeamformer"sv,
    "CombineBeamsIntoMultiple"sv,
    "frameMuConverter"sv,
    "MframeMemoryRemovalNode"sv,
    "OldFormatConverter"sv,
    "TxChannelDecimator"sv,
    "TxRxReconfigurator"sv,
    "TxRxReconfigurator_IF"sv,
    "ModeController_Host"sv,
    "checkSequenceNumber"sv,
    "FloatFixedPointConverter"sv,
    "frameConfigurator"sv,
    "identity"sv,
    "frameDecimator"sv,
    "FrameRateDecimator"sv,
    "frameRateDecimator_Wren"sv,
    "FrameImputation"sv,
    "frameStorageBuffer"sv,
    "noisemap"sv,
    "pnCorr"sv,
    "pnCorrInplace"sv,
    "phaseNoiseCorrectionInplaceWren"sv,
    "ProfileFrameStats"sv,
    "rangeDecimation"sv,
    "rangeDecimationBasic"sv,
    "rangeDoppler"sv,
    "rangeDoppler_16"sv,
    "rangeDoppler_32"sv,
    "rangeDoppler_64"sv,
    "rangeDoppler_128"sv,
    "rangeDoppler_256"sv,
    "rangeDoppler_512"sv,
    "rangeDoppler_1024"sv,
    "rangeDoppler_2048"sv,
    "rangeDoppler_4096"sv,
    "mtiPostScaling"sv,
    "mtiPostScaling_16"sv,
    "mtiPostScaling_32"sv,
    "mtiPostScaling_64"sv,
    "mtiPostScaling_128"sv,
    "mtiPostScaling_256"sv,
    "mtiPostScaling_512"sv,
    "mtiPostScaling_1024"sv,
    "mtiPostScaling_2048"sv,
    "mtiPostScaling_4096"sv,
    "StaticRemoval_IIR"sv,
    "staticRemoval_IIR_Wren"sv,
    "StaticRemovalInplace_IIR"sv,
    "staticRemovalInplace_IIR_Wren"sv,
    "StaticRemovalInplace_MTI"sv,
    "staticRemovalInplace_MTIsimple_Wren"sv,
    "staticRemovalInplace_IIR_Wren_ulpp"sv,
    "passthrough"sv,
    // detection and clustering
    "thresholdAndCluster2D"sv,
    "cluster2D"sv,
    "Detector1D"sv,
    "Detector1D_Wren"sv,
    "Detector2DDiffPhase"sv,
    "ICSCombiner"sv,
    "HeatMap"sv,
    "PeakDetectorCPD"sv,
    "SingleFrequencyEstimator"sv,
    "SingleFrequencyEstimatorDiffPhase"sv,
    "thresholding2D"sv,
    // tracking and presence applications
    "presence3"sv,
    "appLogicCombinerNode"sv,
    "AppLogicSimpleNode"sv,
    "ULPP_Basic"sv,
    "ULPP_Basic_Single"sv,
    "tracker"sv,
    "snappyTracker"sv,
    // Trevi presence pipeline
    "MLClassifier"sv,
    "MultiChannelRadarDataTransformer"sv,
    "trevimlpreProc"sv,
    "StandardScaler"sv,
    "TreviEmulationPowerChannelShuffler"sv,
    "TreviEmulationDecimator"sv,
    "TreviDetectionNode"sv,
    "fftOnlyNode"sv,
    "TreviStateMachineNode"sv,
    "statemachineOverride"sv,
    // radar device access
    "serviceSource"sv,
    "serviceSourceSim"sv,
    "serviceSourceUSB"sv,
    "tarnSource"sv,
    "tarnSource_spi"sv,
    "tarnSource_i2c"sv,
};

// With "pythonNodeHost", registered by the module after all of these, there are 104.
static_assert(kOrder.size() == 103);

// Types that stored flows (.cvl) name by an id other than the hash of their name: registered under
// both, the hash serving flows that name the type as text.
struct StoredTypeId {
  std::string_view typeName;
  uint32_t id;
};
constexpr std::array kStoredTypeIds = {
    StoredTypeId{"TreviDetectionNode"sv, 0xE379CD8Cu},
    StoredTypeId{"TreviStateMachineNode"sv, 0xE1F6BFE3u},
    StoredTypeId{"TreviEmulationDecimator"sv, 0x572E026Fu},
    StoredTypeId{"TreviEmulationPowerChannelShuffler"sv, 0xA6B437EEu},
    StoredTypeId{"trevimlpreProc"sv, 0x7B7725BDu},
};

// The registry is keyed by id: two names with one id would silently lose one of them.
constexpr bool IdsAreDistinct() {
  std::array<uint32_t, kOrder.size() + 1 + kStoredTypeIds.size()> ids{};
  for (size_t i = 0; i < kOrder.size(); ++i) ids[i] = Serialization::Fnv1a32(kOrder[i]);
  ids[kOrder.size()] = Serialization::Fnv1a32("pythonNodeHost");
  for (size_t i = 0; i < kStoredTypeIds.size(); ++i) ids[kOrder.size() + 1 + i] = kStoredTypeIds[i].id;
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}
static_assert(IdsAreDistinct());

}  // namespace

std::span<const std::string_view> BuiltInNodeTypeOrder() { return kOrder; }

std::optional<uint32_t> StoredNodeTypeId(std::string_view typeName) {
  for (const StoredTypeId& stored : kStoredTypeIds)
    if (stored.typeName == typeName) return stored.id;
  return std::nullopt;
}

void RegisterBuiltInNodeTypesInOrder() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<BuiltInNodeType> queued = QueuedBuiltInNodeTypes();  // sorted by name
    const auto byName = [](const BuiltInNodeType& entry, std::string_view name) { return entry.typeName < name; };
    std::vector<bool> inserted(queued.size(), false);
    auto& registry = NodeRegistry::Instance();
    const auto insert = [&](size_t index) {
      NodeFactory factory;
      if (queued[index].factory != nullptr) factory = queued[index].factory;
      const InPlace inPlace = queued[index].inPlace;
      if (const auto stored = StoredNodeTypeId(queued[index].typeName))
        registry.InsertBuiltIn(*stored, factory, inPlace);
      registry.InsertBuiltIn(Serialization::Fnv1a32(queued[index].typeName), std::move(factory), inPlace);
      inserted[index] = true;
    };
    for (const std::string_view name : kOrder) {
      const auto it = std::lower_bound(queued.begin(), queued.end(), name, byName);
      if (it != queued.end() && it->typeName == name) insert(static_cast<size_t>(it - queued.begin()));
    }
    for (size_t i = 0; i < queued.size(); ++i)
      if (!inserted[i]) insert(i);
  });
}

}  // namespace Quillon::Corvane

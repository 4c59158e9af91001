#pragma once
// The semantic ids the radar node families share, each declared here once, and the table of names
// whose stored id is not the Fnv1a32 of the name.
//
// Frames and parameter sets store ids as numbers. Most are the Fnv1a32 of a name (a section or key
// name, "tracker", "semantic"); the radar signal and array ids are numbers of their own, named by
// the enumerators in the comments. A name that text (a parameter file, a key value) may give for
// an id of the second kind is looked up in the stored-id tables below; its hash is accepted too.
#include <array>
#include <cstdint>
#include <string_view>

#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Serialization {
struct ParameterSet;
struct ParameterSection;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

namespace RadarSemantics {

// --- signals -------------------------------------------------------------------------------------
constexpr uint32_t kSignalRadarTarn = 0x5AF51478u;     // SIGNAL_SEMANTIC_RADAR_TARN, single-channel frames
constexpr uint32_t kSignalRadarTarnUs = 0x041BA579u;   // the same with microsecond time stamps
constexpr uint32_t kSignalRadarWren = 0x5DF51931u;     // SIGNAL_SEMANTIC_RADAR_WREN, multi-channel frames
constexpr uint32_t kSignalFsb = 0xD4D5AD74u;           // slow-time frame of one range bin
constexpr uint32_t kSignalRangeDoppler = 0xC48F65B2u;  // range-Doppler rows and maps
constexpr uint32_t kSignalNoiseMap = 0x29D5606Du;      // noise-map rows and map
constexpr uint32_t kSignalCluster = 0xBFC1474Du;       // SIGNAL_SEMANTIC_CLUSTER, cluster and detection lists
constexpr uint32_t kSignalThresholded = 0xD282FC66u;   // Fnv1a32("thresholding2D"), thresholded cells
constexpr uint32_t kSignalAppOutput = 0xFA107E6Eu;     // SIGNAL_SEMANTIC_APP_OUTPUT (human presence)
constexpr uint32_t kSignalPresence3 = 0x67A67D15u;     // presence decisions ("presence3" signal)
constexpr uint32_t kSignalTracker = 0x2E86554Bu;       // Fnv1a32("tracker")

// --- arrays --------------------------------------------------------------------------------------
// Baseband and RF samples.
constexpr uint32_t kArrayBbiqFloat32 = 0x781AC48Bu;  // ARRAY_SEMANTIC_BBIQ_FLOAT32, baseband I/Q, Float
constexpr uint32_t kArrayBbiqInt16 = 0x96A24EB2u;    // ARRAY_SEMANTIC_BBIQ_INT16
constexpr uint32_t kArrayBbiqInt32 = 0x1AA79BACu;    // ARRAY_SEMANTIC_BBIQ_INT32
constexpr uint32_t kArrayBbiqZorb = 0x38C49C98u;     // ARRAY_SEMANTIC_BBIQ_ZORB, packed sensor counters
constexpr uint32_t kArrayRfFloat32 = 0x3E8DB7E1u;    // ARRAY_SEMANTIC_RF_FLOAT32 (also Fnv1a32("rf_float32"))
constexpr uint32_t kArrayRfBytes = 0x232FB481u;      // RF counters as read, Binary
constexpr uint32_t kArrayBbiqBytes = 0x0D2CB39Bu;    // baseband I/Q counters as read, Binary
constexpr uint32_t kArrayTxMask = 0x430CD721u;       // ARRAY_SEMANTIC_TX_MASK
constexpr uint32_t kArrayRxMask = 0x17F316EFu;       // ARRAY_SEMANTIC_RX_MASK
// Range-Doppler, noise map, thresholding and clusters.
constexpr uint32_t kArrayRangeBin = 0x760084CCu;          // Int32 range bin (and number of bins)
constexpr uint32_t kArrayRdPower = 0x28C9CB78u;           // Float [1, FFTSize] Doppler power row
constexpr uint32_t kArrayRdPower2D = 0x1AD20433u;         // ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D
constexpr uint32_t kArrayNodeId = 0x070C2575u;            // UInt32 [1] id of the producing node
constexpr uint32_t kArrayDopplerIndex = 0x91008961u;      // UInt32 [1, 4] Doppler bins of a noise-map row
constexpr uint32_t kArrayNoiseMapRow = 0x217E9DEDu;       // ARRAY_SEMANTIC_NOISEMAP_ROW
constexpr uint32_t kArrayNoiseMapValid = 0x6595D967u;     // ARRAY_SEMANTIC_NOISEMAP_VALID
constexpr uint32_t kArrayThresholdingList = 0xDBD62C5Du;  // thresholded cells of one range bin
constexpr uint32_t kArrayThresholdingPd0 = 0x46E8A8FBu;   // Float [n, 4] thresholding rows of the slow map
constexpr uint32_t kArrayThresholdingPd1 = 0x45E8A768u;   // Float [n, 4] thresholding rows of the fast map
constexpr uint32_t kArrayClusterPd0 = 0x5FE47036u;        // Float [clusters, 10] of the slow map
constexpr uint32_t kArrayClusterPd1 = 0x60E471C9u;        // Float [clusters, 10] of the fast map
// Detections and presence outputs.
constexpr uint32_t kArrayDetection2D = 0x8F62835Fu;        // ARRAY_SEMANTIC_DETECTION_2D
constexpr uint32_t kArrayDetectionProfile = 0xC5385153u;   // ARRAY_SEMANTIC_DETECTION_PROFILE
constexpr uint32_t kArrayPowerPerBin = 0xD0B6792Eu;        // ARRAY_SEMANTIC_POWER_PER_BIN
constexpr uint32_t kArrayAppState = 0xB1533373u;           // ARRAY_SEMANTIC_APP_STATE (app logic state)
constexpr uint32_t kArrayPresenceOutputIds = 0xABAAE52Du;  // presence decisions: output ids
constexpr uint32_t kArrayPresenceValues = 0x65C61065u;     // presence decisions: values
constexpr uint32_t kArrayPresencePercent = 0xA4103235u;    // presence decisions: percentages
constexpr uint32_t kArrayPresenceTrackIds = 0x0A5BA45Bu;   // presence decisions: deciding tracks
// Tracker frames.
constexpr uint32_t kArrayDeadTrackIdVec = 0x0854A974u;    // UInt32 [1, n] ids of deleted tracks
constexpr uint32_t kArrayTimestampDouble = 0x53971349u;   // Double [1] time, s
constexpr uint32_t kArrayBasicMatrixFloat = 0xB8CC6806u;  // Float [rows, 46] one row per track

// --- parameter sets --------------------------------------------------------------------------
constexpr uint32_t kSetSemantic = 0x20F63721u;        // Fnv1a32("semantic"): freeze and event sets
constexpr uint32_t kSectionModeChange = 0x15BA2346u;  // Fnv1a32("ModeChange")
constexpr uint32_t kSectionChipTarn = 0x1CA267B3u;    // the chip section "ChipTarn" (stored id)
constexpr uint32_t kSectionChipTarnName = 0x7F1BA508u;  // Fnv1a32("ChipTarn"), as a parameter text names it

static_assert(kSignalTracker == Serialization::Fnv1a32("tracker"));
static_assert(kSignalThresholded == Serialization::Fnv1a32("thresholding2D"));
static_assert(kArrayRfFloat32 == Serialization::Fnv1a32("rf_float32"));
static_assert(kSetSemantic == Serialization::Fnv1a32("semantic"));
static_assert(kSectionModeChange == Serialization::Fnv1a32("ModeChange"));
static_assert(kSectionChipTarnName == Serialization::Fnv1a32("ChipTarn"));

}  // namespace RadarSemantics

// --- stored ids ----------------------------------------------------------------------------------

struct StoredId {
  std::string_view name;
  uint32_t id;
};

// Signal names a text may give for a signal stored under its own number.
inline constexpr std::array kStoredSignalIds{
    StoredId{"SIGNAL_SEMANTIC_RADAR_WREN", RadarSemantics::kSignalRadarWren},
    StoredId{"radar_wren", RadarSemantics::kSignalRadarWren},
};

// Section names whose binary sets store another id than the name's hash (a text parameter file
// names the section, so its hash is looked up too).
inline constexpr std::array kStoredSectionIds{
    StoredId{"ChipTarn", RadarSemantics::kSectionChipTarn},
};

// The stored id of a signal name, or the name's Fnv1a32 when it has none.
constexpr uint32_t SignalIdOf(std::string_view name) {
  for (const StoredId& stored : kStoredSignalIds)
    if (stored.name == name) return stored.id;
  return Serialization::Fnv1a32(name);
}

// The section `name` of the set: under its stored id first, then under the name's hash; null when
// neither is there (or the set is null).
const Serialization::ParameterSection* FindStoredSection(const Serialization::ParameterSet* set, std::string_view name);

}  // namespace Quillon::Corvane

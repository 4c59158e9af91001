#pragma once
// The semantic ids the radar tests build and read frames with, written here once as the numbers
// frames store (independent of the node sources' own table, Nodes/RadarFormats/RadarSemantics.hpp).
#include <cstdint>

namespace Quillon::Corvane::TestKit::radar {

// Signals.
constexpr uint32_t kTarn = 0x5AF51478;          // SIGNAL_SEMANTIC_RADAR_TARN
constexpr uint32_t kWren = 0x5DF51931;          // SIGNAL_SEMANTIC_RADAR_WREN
constexpr uint32_t kFsb = 0xD4D5AD74;           // SIGNAL_SEMANTIC_FSB
constexpr uint32_t kRangeDoppler = 0xC48F65B2;  // SIGNAL_SEMANTIC_RANGEDOPPLER
constexpr uint32_t kNoiseMap = 0x29D5606D;      // SIGNAL_SEMANTIC_NOISEMAP
constexpr uint32_t kCluster = 0xBFC1474D;       // SIGNAL_SEMANTIC_CLUSTER
constexpr uint32_t kThresholded = 0xD282FC66;   // Fnv1a32("thresholding2D")
constexpr uint32_t kAppOutput = 0xFA107E6E;     // SIGNAL_SEMANTIC_APP_OUTPUT
constexpr uint32_t kPresence = 0x67A67D15;      // presence decisions ("presence3")
constexpr uint32_t kTracker = 0x2E86554B;       // Fnv1a32("tracker")

// Arrays.
constexpr uint32_t kBbiq = 0x781AC48B;               // ARRAY_SEMANTIC_BBIQ_FLOAT32
constexpr uint32_t kInt16 = 0x96A24EB2;              // ARRAY_SEMANTIC_BBIQ_INT16
constexpr uint32_t kInt32 = 0x1AA79BAC;              // ARRAY_SEMANTIC_BBIQ_INT32
constexpr uint32_t kRf = 0x3E8DB7E1;                 // ARRAY_SEMANTIC_RF_FLOAT32
constexpr uint32_t kRfBytes = 0x232FB481;            // ARRAY_SEMANTIC_RF_BYTES, RF counters as read
constexpr uint32_t kBbiqBytes = 0x0D2CB39B;          // ARRAY_SEMANTIC_BBIQ_BYTES, I/Q counters as read
constexpr uint32_t kTxMask = 0x430CD721;             // ARRAY_SEMANTIC_TX_MASK
constexpr uint32_t kRxMask = 0x17F316EF;             // ARRAY_SEMANTIC_RX_MASK
constexpr uint32_t kRangeBin = 0x760084CC;           // ARRAY_SEMANTIC_RANGEBIN_INT32
constexpr uint32_t kRdPower = 0x28C9CB78;            // ARRAY_SEMANTIC_RD_POWER
constexpr uint32_t kRdComplex = 0x6A85119F;          // ARRAY_SEMANTIC_RD_COMPLEX
constexpr uint32_t kNodeId = 0x070C2575;             // ARRAY_SEMANTIC_NODE_ID
constexpr uint32_t kPowerMap = 0x1AD20433;           // ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D
constexpr uint32_t kComplexMap = 0x787CD8E4;         // ARRAY_SEMANTIC_RD_COMPLEX_2D
constexpr uint32_t kNoiseRow = 0x217E9DED;           // ARRAY_SEMANTIC_NOISEMAP_ROW
constexpr uint32_t kNoiseValid = 0x6595D967;         // ARRAY_SEMANTIC_NOISEMAP_VALID
constexpr uint32_t kDopplerIndex = 0x91008961;       // Doppler bins of a noise-map row
constexpr uint32_t kThresholdingList = 0xDBD62C5D;   // thresholded cells of one range bin
constexpr uint32_t kThresholdingPd0 = 0x46E8A8FB;    // thresholding rows of the slow map
constexpr uint32_t kThresholdingPd1 = 0x45E8A768;    // thresholding rows of the fast map
constexpr uint32_t kClusterPd0 = 0x5FE47036;         // cluster rows of the slow map
constexpr uint32_t kClusterPd1 = 0x60E471C9;         // cluster rows of the fast map
constexpr uint32_t kDetection2D = 0x8F62835F;        // ARRAY_SEMANTIC_DETECTION_2D
constexpr uint32_t kProfile = 0xC5385153;            // ARRAY_SEMANTIC_DETECTION_PROFILE
constexpr uint32_t kPowerPerBin = 0xD0B6792E;        // ARRAY_SEMANTIC_POWER_PER_BIN
constexpr uint32_t kAppState = 0xB1533373;           // ARRAY_SEMANTIC_APP_STATE
constexpr uint32_t kPresenceOutputIds = 0xABAAE52D;  // presence decisions: output ids
constexpr uint32_t kPresenceValues = 0x65C61065;     // presence decisions: values
constexpr uint32_t kPresencePercent = 0xA4103235;    // presence decisions: percentages
constexpr uint32_t kPresenceTrackIds = 0x0A5BA45B;   // presence decisions: deciding tracks
constexpr uint32_t kDeadTrackIds = 0x0854A974;       // tracker frames: ids of deleted tracks
constexpr uint32_t kTrackerTime = 0x53971349;        // tracker frames: time, s (Double)
constexpr uint32_t kTrackMatrix = 0xB8CC6806;        // tracker frames: one row per track

// Sections and section tags.
constexpr uint32_t kRangeSection = 0x5287C15A;  // the range information
constexpr uint32_t kFast = 0x21F989B2;          // "rangedoppler.fast"
constexpr uint32_t kSlow = 0xE9F6F7E1;          // "rangedoppler.slow"
constexpr uint32_t kSetSemantic = 0x20F63721;   // Fnv1a32("semantic"): freeze and event sets
constexpr uint32_t kChipTarn = 0x1CA267B3;      // the chip section "ChipTarn" (stored id)

}  // namespace Quillon::Corvane::TestKit::radar

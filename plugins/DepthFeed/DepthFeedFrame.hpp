#pragma once
// The stored semantic ids of the frames "depthFeed" writes (not the hashes of names), for the
// plug-ins that read them. Layout: DepthFeed.hpp.
#include <cstdint>

namespace Quillon::Corvane::DepthFeedFrame {

constexpr uint32_t kCaptureSignal = 0xF01924A9;
constexpr uint32_t kColorArray = 0x4A6B75EB;            // UInt32 [h, w], BGRA32
constexpr uint32_t kCompressedColorArray = 0x2C02C8E0;  // Binary, MJPG
constexpr uint32_t kDepthArray = 0x1216AD95;            // UInt16 [h, w]
constexpr uint32_t kRawCalibrationArray = 0xB6D2AF1E;   // Binary, first capture signal only
constexpr uint32_t kPointCloudArray = 0xC8349998;       // Int16 [h, w, 3]
constexpr uint32_t kImuSignal = 0xE4BC21F3;
constexpr uint32_t kImuArray = 0x61D34E0C;
constexpr uint32_t kFilteredDepthSignal = 0x8D21A0F8;
constexpr uint32_t kFilteredDepthArray = 0x60506F77;
constexpr uint32_t kMarkersSignal = 0x96A8186F;
constexpr uint32_t kBoardMarkersSignal = 0xD40AD56D;
constexpr uint32_t kMarkersArray = 0x81634FC2;
constexpr uint32_t kBoardPoseSignal = 0x914A768E;
constexpr uint32_t kBoardOffsetArray = 0x5EFA60A4;
constexpr uint32_t kBoardRotationArray = 0xD3F84533;

}  // namespace Quillon::Corvane::DepthFeedFrame

#pragma once
// What the handles of Platform/K4a/K4aApi.hpp point to. Internal to Platform/K4a/.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Platform::K4a {

class SimulatedCameras;
class SimulatedCamera;

// Makes an image over `bytes` (kept alive by `keeper`, which may be shared between images that
// show the same pixels). The caller owns the reference handed out.
k4a_image_t MakeImage(k4a_image_format_t format, int width, int height, int stride, uint8_t* bytes, size_t size,
                      std::shared_ptr<void> keeper, uint64_t deviceTimestampUsec);

}  // namespace Quillon::Platform::K4a

struct _k4a_image_t {
  std::atomic<int> references{1};
  k4a_image_format_t format = K4A_IMAGE_FORMAT_CUSTOM;
  int width = 0;
  int height = 0;
  int stride = 0;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  uint64_t deviceTimestampUsec = 0;
  std::shared_ptr<void> keeper;  // owns (or releases) the pixel memory
};

struct _k4a_capture_t {
  std::atomic<int> references{1};
  k4a_image_t color = nullptr;
  k4a_image_t depth = nullptr;
  k4a_image_t ir = nullptr;
};

struct _k4a_device_t {
  std::shared_ptr<Quillon::Platform::K4a::SimulatedCameras> cameras;  // keeps the camera alive
  Quillon::Platform::K4a::SimulatedCamera* camera = nullptr;
};

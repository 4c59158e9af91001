#pragma once
// The OpenCV side of a "depthFeed" node: the colour and depth display images (marked, rotated,
// resized) with their video writers and live windows, the background images of marker learning,
// the coloured depth image, the skeleton overlay and the debug windows. OpenCV stays inside DepthFeedImaging.cpp.
// Windows open only when their options are on; the node's tear-down closes those it opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Platform/K4a/K4aApi.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"
#include "plugins/DepthFeed/DepthFeedBodies.hpp"
#include "plugins/DepthFeed/DepthFeedConfig.hpp"

namespace Quillon::Corvane {

// A camera image as the capture holds it.
struct CameraImage {
  k4a_image_format_t format = K4A_IMAGE_FORMAT_CUSTOM;
  const uint8_t* data = nullptr;
  size_t size = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
};

class DepthFeedImaging {
 public:
  explicit DepthFeedImaging(const DepthFeedConfig& config);
  ~DepthFeedImaging();
  DepthFeedImaging(const DepthFeedImaging&) = delete;
  DepthFeedImaging& operator=(const DepthFeedImaging&) = delete;

  // Build-up: the output sizes of both paths and, for "Compressed" output with a file path, the
  // video writers. Throws std::runtime_error "Wrong resolution input!", or "RGB VideoWriter not
  // opened!" / "Depth VideoWriter not opened!" followed by the key, the file and why
  // ("RGBFilePath "/a/b.avi": its folder /a does not exist").
  void OpenVideoWriters();

  // The colour display path: BGR image, skeletons (when `bodies`: their colour-image joints), marker
  // corners (when `markers`), rotation, resize; then the video writer ("Compressed") and the live
  // window. Empty when shown; else why the image cannot be ("its colour image (...) cannot be shown").
  std::string ShowColor(const CameraImage& color, const ArucoDetectionState* markers, const BodyJointPixels* bodies);
  // The depth display path likewise, from the coloured depth image: marker corners, then skeletons
  // (their depth-image joints).
  std::string ShowDepth(std::span<const uint16_t> depth, int width, int height, const ArucoDetectionState* markers,
                        const BodyJointPixels* bodies);

  // Detection frames: blends the capture into the colour and depth backgrounds (restarting a
  // background whose size changed) and gives the colour background to detect markers in.
  ImageView UpdateBackground(const CameraImage& color, std::span<const uint16_t> depth, int width, int height);
  // The depth background, rows x columns; empty before the first update.
  std::span<const uint16_t> DepthBackground(int& rows, int& columns) const;
  // The window of the averaged markers over the current colour image; waits up to 1000 ms.
  void ShowMarkerWindow(const CameraImage& color, const ArucoDetectionState& markers);
  // The coloured depth image (BGR), valid until the next call.
  ImageView ColorizeDepth(std::span<const uint16_t> depth, int width, int height);

  // Whether the windows the configuration asks for may be opened (a display is there); true until
  // set. Without, images are still written, only not shown.
  void AllowWindows(bool allowed);

  // Releases both video writers and closes the windows this node opened.
  void Close();

 private:
  struct State;
  const DepthFeedConfig& config_;
  std::unique_ptr<State> state_;
};

}  // namespace Quillon::Corvane

// The OpenCV part of the simulated cameras' scene: marker cells from OpenCV's predefined ArUco
// dictionaries and the JPEG encoder of the MJPG colour stream. Linked as an object library, so that
// the static object below installs them whenever a library carries the simulated cameras.
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Platform/K4a/SimulatedCameras.hpp"

namespace Quillon::Platform::K4a {

namespace {

std::vector<uint8_t> MarkerCells(int dictionary, int id) {
  const cv::Ptr<cv::aruco::Dictionary> predefined = cv::aruco::getPredefinedDictionary(dictionary);
  if (id < 0 || id >= predefined->bytesList.rows) return {};
  const int cells = predefined->markerSize + 2;  // the one-cell black border included
  cv::Mat image;
  cv::aruco::drawMarker(predefined, id, cells, image, 1);
  return std::vector<uint8_t>(image.datastart, image.dataend);
}

std::vector<uint8_t> EncodeJpeg(const uint8_t* bgra, int width, int height, int stride) {
  const cv::Mat image(height, width, CV_8UC4, const_cast<uint8_t*>(bgra), static_cast<size_t>(stride));
  cv::Mat bgr;
  cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
  std::vector<uint8_t> jpeg;
  cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  return jpeg;
}

[[maybe_unused]] const bool installed = [] {
  SetSceneCodec({MarkerCells, EncodeJpeg});
  return true;
}();

}  // namespace

}  // namespace Quillon::Platform::K4a

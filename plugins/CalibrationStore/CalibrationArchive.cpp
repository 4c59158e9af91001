// The calibration archives: Boost.Serialization text archives of one k4a_calibration_t, member by
// member in the store's order (CalibrationStore.hpp). Each record goes through a serialize function
// of its own, so the archive holds the class header of each type at its first occurrence, as the
// library's default traits write it.
#include <algorithm>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "plugins/CalibrationStore/CalibrationStore.hpp"
#include "plugins/PluginKit/ReplaceFile.hpp"

namespace Quillon::Corvane {

// The intrinsic parameter block as archived: 15 floats, the last (the metric radius) always 0.
class IntrinsicsHelper {
 public:
  explicit IntrinsicsHelper(k4a_calibration_intrinsic_parameters_t& parameters) : parameters_(parameters) {}

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    static_assert(std::size(decltype(k4a_calibration_intrinsic_parameters_t::v){}) == 15);
    float values[15];
    std::copy_n(parameters_.v, 14, values);
    values[14] = 0.0f;
    for (float& value : values) archive& value;
    if constexpr (Archive::is_loading::value) {
      std::copy_n(values, 14, parameters_.v);
      parameters_.v[14] = 0.0f;
    }
  }

 private:
  k4a_calibration_intrinsic_parameters_t& parameters_;
};

}  // namespace Quillon::Corvane

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, k4a_calibration_extrinsics_t& extrinsics, const unsigned int /*version*/) {
  archive& extrinsics.rotation;
  archive& extrinsics.translation;
}

template <class Archive>
void serialize(Archive& archive, k4a_calibration_intrinsics_t& intrinsics, const unsigned int /*version*/) {
  int type = intrinsics.type;
  archive& type;
  archive& intrinsics.parameter_count;
  Quillon::Corvane::IntrinsicsHelper helper(intrinsics.parameters);
  archive& helper;
  if constexpr (Archive::is_loading::value) intrinsics.type = static_cast<k4a_calibration_model_type_t>(type);
}

template <class Archive>
void serialize(Archive& archive, k4a_calibration_camera_t& camera, const unsigned int /*version*/) {
  archive& camera.extrinsics;
  archive& camera.intrinsics;
  archive& camera.resolution_width;
  archive& camera.resolution_height;
  archive& camera.metric_radius;
}

template <class Archive>
void serialize(Archive& archive, k4a_calibration_t& calibration, const unsigned int /*version*/) {
  archive& calibration.depth_camera_calibration;
  archive& calibration.color_camera_calibration;
  archive& calibration.extrinsics;
  int depthMode = calibration.depth_mode;
  int colorResolution = calibration.color_resolution;
  archive& depthMode;
  archive& colorResolution;
  if constexpr (Archive::is_loading::value) {
    calibration.depth_mode = static_cast<k4a_depth_mode_t>(depthMode);
    calibration.color_resolution = static_cast<k4a_color_resolution_t>(colorResolution);
  }
}

}  // namespace boost::serialization

namespace Quillon::Corvane {

namespace {

std::vector<char> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void SaveCalibrationArchive(const k4a_calibration_t& calibration, const std::filesystem::path& path) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << calibration;
  }  // the archive ends its text when it goes
  if (!out) throw boost::archive::archive_exception(boost::archive::archive_exception::output_stream_error);
  try {
    ReplaceFileContent(path, out.view());
  } catch (const std::runtime_error&) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::output_stream_error);
  }
}

k4a_calibration_t LoadCalibrationArchive(const std::filesystem::path& path) {
  std::ifstream in(path);
  boost::archive::text_iarchive archive(in);
  k4a_calibration_t calibration{};
  archive >> calibration;
  return calibration;
}

bool CalibrationMatchesArchive(const k4a_calibration_t& calibration, const std::filesystem::path& scratch,
                               const std::filesystem::path& stored) {
  SaveCalibrationArchive(calibration, scratch);
  return FileBytes(scratch) == FileBytes(stored);
}

}  // namespace Quillon::Corvane

// The calibration archives: Boost.Serialization text archives of one k4a_calibration_t, member by
// member in the store's order (CalibrationStore.hpp). Each record goes through a serialize function
// of its own, so the archive holds the class header of each type at its first occurrence, as the
// library's default traits write it.
#include <algorithm>
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plugins/CalibrationStore/CalibrationStore.hpp"
#include "plugins/PluginKit/ReplaceFile.hpp"

namespace Quillon::Corvane {

// A member that is an enumeration, archived as its number: a number that names none of its values
// (0 to `last`) is refused, since it has no value of the type.
class ArchivedValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Enum>
Enum ArchivedEnumeration(int number, Enum last, const char* member) {
  if (number < 0 || number > static_cast<int>(last)) {
    throw ArchivedValueError("its " + std::string(member) + " " + std::to_string(number) + " is none of 0 to " +
                             std::to_string(static_cast<int>(last)));
  }
  return static_cast<Enum>(number);
}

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

// A fixed-size array as archived: its count, then its elements (rows of a nested array likewise).
// Read, the count must be the array's size: a larger one is the library's own refusal, and a
// smaller one, which the library takes, would leave the last elements as they were.
template <class Archive, class T, std::size_t N>
void ArchiveArray(Archive& archive, T (&values)[N]) {
  if constexpr (Archive::is_loading::value) {
    boost::serialization::collection_size_type count;
    archive >> count;
    if (count != N) throw boost::archive::archive_exception(boost::archive::archive_exception::array_size_too_short);
    for (T& value : values) {
      if constexpr (std::is_array_v<T>) {
        ArchiveArray(archive, value);
      } else {
        archive >> value;
      }
    }
  } else {
    archive << values;
  }
}

}  // namespace Quillon::Corvane

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, k4a_calibration_extrinsics_t& extrinsics, const unsigned int /*version*/) {
  Quillon::Corvane::ArchiveArray(archive, extrinsics.rotation);
  Quillon::Corvane::ArchiveArray(archive, extrinsics.translation);
}

template <class Archive>
void serialize(Archive& archive, k4a_calibration_intrinsics_t& intrinsics, const unsigned int /*version*/) {
  int type = intrinsics.type;
  archive& type;
  archive& intrinsics.parameter_count;
  Quillon::Corvane::IntrinsicsHelper helper(intrinsics.parameters);
  archive& helper;
  if constexpr (Archive::is_loading::value) {
    intrinsics.type = Quillon::Corvane::ArchivedEnumeration<k4a_calibration_model_type_t>(
        type, K4A_CALIBRATION_LENS_DISTORTION_MODEL_BROWN_CONRADY, "lens model type");
  }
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
  Quillon::Corvane::ArchiveArray(archive, calibration.extrinsics);
  int depthMode = calibration.depth_mode;
  int colorResolution = calibration.color_resolution;
  archive& depthMode;
  archive& colorResolution;
  if constexpr (Archive::is_loading::value) {
    calibration.depth_mode =
        Quillon::Corvane::ArchivedEnumeration<k4a_depth_mode_t>(depthMode, K4A_DEPTH_MODE_PASSIVE_IR, "depth mode");
    calibration.color_resolution = Quillon::Corvane::ArchivedEnumeration<k4a_color_resolution_t>(
        colorResolution, K4A_COLOR_RESOLUTION_3072P, "colour resolution");
  }
}

}  // namespace boost::serialization

namespace Quillon::Corvane {

namespace {

using boost::archive::archive_exception;

std::vector<char> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The archive opens with the length of its signature, which the library takes as the size of a
// string to make before it reads the signature: a damaged length would cost its value in memory
// (or an allocation failure) to find that it is wrong. Any length but the signature's is refused
// here as the library refuses a wrong signature; a text without a number is left to the library.
void RefuseSignatureOfAnotherLength(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  if (at < text.size() && text[at] == '-') throw archive_exception(archive_exception::invalid_signature);
  if (at < text.size() && text[at] == '+') ++at;
  const size_t expected = std::strlen(boost::archive::BOOST_ARCHIVE_SIGNATURE());
  size_t length = 0;
  const size_t first = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    length = std::min<size_t>(length * 10 + static_cast<size_t>(text[at] - '0'), expected + 1);
  }
  if (at > first && length != expected) throw archive_exception(archive_exception::invalid_signature);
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
  const std::vector<char> bytes = FileBytes(path);
  RefuseSignatureOfAnotherLength({bytes.data(), bytes.size()});
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  boost::archive::text_iarchive archive(in);
  k4a_calibration_t calibration{};
  try {
    archive >> calibration;
  } catch (const ArchivedValueError& e) {
    throw std::runtime_error("Calibration archive " + path.string() + ": " + e.what());
  }
  return calibration;
}

bool CalibrationMatchesArchive(const k4a_calibration_t& calibration, const std::filesystem::path& scratch,
                               const std::filesystem::path& stored) {
  SaveCalibrationArchive(calibration, scratch);
  return FileBytes(scratch) == FileBytes(stored);
}

}  // namespace Quillon::Corvane

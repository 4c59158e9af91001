// _tarnbench_testing: TarnBench's core as the Python tests compare it with their references. A
// Sensor runs the presence core against TarnSim on recorded frames (the platform layer of
// tests/cpp/tarnbench); read_configuration gives what the blob readers make of a blob.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "tarn_configuration.h"

namespace py = pybind11;
using TarnBenchTest::Bytes;
using TarnBenchTest::ThePlatform;

namespace {

Bytes ToBytes(const py::bytes& bytes) {
  const std::string text = bytes;
  return Bytes(text.begin(), text.end());
}

py::list Triple(const TreviDetection& d) { return py::cast(std::vector<uint32_t>{d.detected, d.bin, d.value}); }

py::dict DetectorSettings(const quillon_hpd_context_t& core) {
  const TreviDetectorConfig& c = core.settings.detector;
  std::vector<uint32_t> thresholds;
  for (const auto& set : c.thresholds)
    for (const auto& row : set) thresholds.insert(thresholds.end(), std::begin(row), std::end(row));
  py::dict d;
  d["useFixedPointFFT"] = c.useFixedPointFFT;
  d["enableNoPresenceMinorDetections"] = c.enableNoPresenceMinorDetections;
  d["useTDUntilFrameBufferFilled"] = c.useTDUntilFrameBufferFilled;
  d["pnFloat"] = std::vector<int>{c.pnFloat[0], c.pnFloat[1]};
  d["firstZoneBin"] = c.firstZoneBin;
  d["referenceBin"] = c.referenceBin;
  d["zoneBins"] = c.zoneBins;
  d["clutterShift"] = std::vector<int>(std::begin(c.clutterShift), std::end(c.clutterShift));
  d["thresholds"] = thresholds;
  d["detectorType"] = std::vector<int>{core.detector.detectorType[0], core.detector.detectorType[1]};
  d["fillUpPowerScale"] = core.detector.doppler.fillUpPowerScale;
  d["dopplerLow"] = std::vector<int>{core.detector.doppler.dopplerLow[0], core.detector.doppler.dopplerLow[1]};
  d["dopplerHigh"] = std::vector<int>{core.detector.doppler.dopplerHigh[0], core.detector.doppler.dopplerHigh[1]};
  return d;
}

class Sensor {
 public:
  Sensor(const py::bytes& blob, const py::bytes& frames, bool recording)
      : sensor_(ToBytes(blob), ToBytes(frames), recording) {}
  bool Activate() { return sensor_.Activate(); }
  bool Calibrate() { return sensor_.Calibrate(); }
  bool Frame() { return sensor_.Frame(); }
  int PresenceState() const { return sensor_.core->presence_state; }
  py::dict Settings() const { return DetectorSettings(*sensor_.core); }
  std::string Log() const { return ThePlatform().LogText(); }
  // The queued entries, oldest first.
  py::list Take() {
    py::list out;
    for (const quillon_hpd_ring_entry_t& e : sensor_.Take()) {
      py::dict d;
      // Copies of the packed fields: a reference to one may be misaligned.
      d["frame_counter"] = uint16_t{e.frame_counter};
      d["state"] = e.presence_state;
      d["presence"] = e.output.presence;
      d["distance_mm"] = uint32_t{e.output.distance_mm};
      d["confidence"] = e.output.confidence;
      d["detections"] = py::make_tuple(Triple(e.detections[0]), Triple(e.detections[1]));
      out.append(d);
    }
    return out;
  }

 private:
  TarnBenchTest::SimulatedSensor sensor_;
};

// Everything the readers take from a blob, and the controller writes of its upload (recorded).
py::dict ReadConfiguration(const py::bytes& data) {
  const Bytes blob = ToBytes(data);
  auto core = std::make_unique<quillon_hpd_context_t>();
  quillon_hpd_initialize(core.get());
  ThePlatform().Reset(TarnBenchTest::Backend::Recording);
  if (!quillon_hpd_set_configuration(core.get(), blob.data(), blob.size()))
    throw py::value_error(ThePlatform().LogText());
  py::dict d;
  uint16_t delays[2] = {0, 0};
  d["sweep_delays_ok"] = tarn_configuration_get_sweep_delays(core.get(), delays);
  d["sweep_delays"] = std::vector<int>{delays[0], delays[1]};
  tarn_common_settings_t common{};
  tarn_configuration_get_common_settings(core.get(), &common);
  d["common"] = std::vector<double>{common.bin_length_cm,     common.offset_cm,     double(common.zone_bins),
                                    double(common.first_bin), double(common.byte8), double(common.byte9),
                                    double(common.byte13)};
  uint32_t flags = 0;
  int32_t motion = 0;
  tarn_configuration_get_reporting(core.get(), &flags, &motion);
  d["flags"] = flags;
  d["motion_threshold"] = motion;
  d["detection_ok"] = tarn_configuration_get_detection_parameters(core.get(), &core->settings);
  std::vector<int> m_of_n;
  for (const TreviMofN& e : core->settings.m_of_n) m_of_n.insert(m_of_n.end(), {e.M, e.N});
  d["m_of_n"] = m_of_n;
  std::vector<float> windows;  // the blob's: states 1-4, into states 3 and 4
  for (int s = 1; s < TREVI_SM_STATES; ++s)
    for (int target : {3, 4})
      windows.insert(windows.end(), {core->settings.windows[s][target].min, core->settings.windows[s][target].max});
  d["windows"] = windows;
  d["coefficients"] = std::vector<float>{core->settings.track_coefficients[0], core->settings.track_coefficients[1]};
  core->detector.doppler.fftLength = TREVI_FFT_LENGTH;
  d["rangedoppler_ok"] = tarn_configuration_get_rangedoppler_parameters(core.get(), &core->detector);
  int error = -1;
  d["upload_ok"] = UploadConfigurationTable(core.get(), core->settings.invariant, &error);
  d["user_settings_ok"] = tarn_configuration_upload_default_user_settings(core.get(), &core->settings, &error);
  d["detector"] = DetectorSettings(*core);
  d["writes"] = ThePlatform().Writes();
  return d;
}

}  // namespace

PYBIND11_MODULE(_tarnbench_testing, m) {
  m.doc() = "TarnBench's core for the Python tests (not part of PyCorvane)";
  m.def("doppler_bin", &tarn_configuration_doppler_bin, py::arg("frequency_hz"), py::arg("n"), py::arg("upper"));
  m.def("read_configuration", &ReadConfiguration, py::arg("blob"));
  py::class_<Sensor>(m, "Sensor")
      .def(py::init<const py::bytes&, const py::bytes&, bool>(), py::arg("blob"), py::arg("frames"),
           py::arg("recording") = true)
      .def("activate", &Sensor::Activate)
      .def("calibrate", &Sensor::Calibrate)
      .def("frame", &Sensor::Frame)
      .def("presence_state", &Sensor::PresenceState)
      .def("detector_settings", &Sensor::Settings)
      .def("take", &Sensor::Take)
      .def("log", &Sensor::Log);
}

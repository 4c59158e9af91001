// _trevi_testing (and _trevi_testing_O0, the same code over a core compiled at -O0): test-only
// access to the Trevi detector core and the kernels it calls, as the project builds them. A
// Detector holds one core and its configuration; `step` runs one frame and returns everything
// the core leaves for its host.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arm_math.h"
#include "trevi_detector.h"
#include "trevi_state_machine.h"

namespace py = pybind11;

namespace {

// Forcecast plus c_style means any Python sequence or array is converted to a contiguous C-order
// array of T, so every use below can index data() as one flat buffer whatever shape the caller
// passed.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Returns a new 1-D array holding the same elements, so the in-place kernels below work on the
// copy and never write into the caller's array; a [n, 2] input therefore comes back flattened to
// length 2n.
template <class T>
py::array_t<T> Copy(const Array<T>& in) {
  py::array_t<T> out(in.size());
  std::copy(in.data(), in.data() + in.size(), out.mutable_data());
  return out;
}

// Requires exactly N values and narrows each with static_cast, so out-of-range numbers wrap
// instead of failing.
template <class T, size_t N>
void Fill(T (&target)[N], const py::object& values) {
  const auto list = values.cast<std::vector<int64_t>>();
  if (list.size() != N) throw py::value_error("need " + std::to_string(N) + " values");
  for (size_t i = 0; i < N; ++i) target[i] = static_cast<T>(list[i]);
}

// One core with its own configuration (the core keeps a pointer to it).
struct Detector {
  // The configuration lives in its own heap block so its address stays fixed when the Detector
  // moves; the core holds a raw pointer to it, and because config is declared first it is
  // destroyed after core.
  std::unique_ptr<TreviDetectorConfig> config = std::make_unique<TreviDetectorConfig>();
  std::unique_ptr<TreviDetectorCore> core = std::make_unique<TreviDetectorCore>();

  explicit Detector(const py::dict& settings) {
    // Both blocks are zeroed first, so every field not set from settings below starts at zero.
    std::memset(config.get(), 0, sizeof(TreviDetectorConfig));
    std::memset(core.get(), 0, sizeof(TreviDetectorCore));
    // The pointer is set before trevi_detector_init, which receives only the core and reaches the
    // configuration through it.
    core->config = config.get();
    // A missing key yields the fallback, for example no "zoneBins" gives 18; present values are
    // narrowed later, so 300 for a uint8_t field becomes 44.
    auto get = [&](const char* key, int64_t fallback) {
      return settings.contains(key) ? settings[key].cast<int64_t>() : fallback;
    };
    config->useFixedPointFFT = static_cast<uint8_t>(get("useFixedPointFFT", 0));
    config->enableNoPresenceMinorDetections = static_cast<uint8_t>(get("enableNoPresenceMinorDetections", 1));
    config->useTDUntilFrameBufferFilled = static_cast<uint8_t>(get("useTDUntilFrameBufferFilled", 1));
    if (settings.contains("pnFloat")) Fill(config->pnFloat, settings["pnFloat"]);
    config->firstZoneBin = static_cast<uint8_t>(get("firstZoneBin", 0));
    config->referenceBin = static_cast<uint8_t>(get("referenceBin", 0));
    config->zoneBins = static_cast<uint8_t>(get("zoneBins", 18));
    if (settings.contains("clutterShift")) Fill(config->clutterShift, settings["clutterShift"]);
    if (settings.contains("thresholds")) {
      const auto rows = Array<int64_t>(settings["thresholds"]);
      // Any shape with 3 * 2 * 18 = 108 elements is accepted and written in C order over the whole
      // thresholds block.
      if (rows.size() != 3 * 2 * 18) throw py::value_error("thresholds: need [3, 2, 18]");
      auto* flat = &config->thresholds[0][0][0];
      for (py::ssize_t i = 0; i < rows.size(); ++i) flat[i] = static_cast<uint16_t>(rows.data()[i]);
    }
    if (settings.contains("detectorType")) Fill(core->detectorType, settings["detectorType"]);
    // These Doppler settings live in the core, not the configuration.
    core->doppler.fillUpPowerScale = static_cast<int32_t>(get("fillUpPowerScale", 1));
    if (settings.contains("dopplerLow")) Fill(core->doppler.dopplerLow, settings["dopplerLow"]);
    if (settings.contains("dopplerHigh")) Fill(core->doppler.dopplerHigh, settings["dopplerHigh"]);
    // Init runs only after every setting is in place.
    trevi_detector_init(core.get());
  }

  py::dict Step(const Array<int16_t>& input, int32_t state, int32_t clutterInitCountdown) {
    if (input.size() != 2 * TREVI_BINS) throw py::value_error("input: need [18, 2]");
    for (int k = 0; k < TREVI_BINS; ++k) {
      core->input[k].I = input.data()[2 * k];
      core->input[k].Q = input.data()[2 * k + 1];
    }
    core->state = state;
    // State 2 selects mode 0; every other state selects mode 1.
    core->mode = state == 2 ? 0 : 1;
    // The default of -1 leaves the countdown as the previous step left it; values from 0 upward
    // overwrite it.
    if (clutterInitCountdown >= 0) core->clutterInitCountdown = static_cast<uint8_t>(clutterInitCountdown);
    // Both metrics are cleared each frame so the returned arrays show only what this frame wrote.
    std::fill(std::begin(core->metric1), std::end(core->metric1), 0u);
    std::fill(std::begin(core->metric2), std::end(core->metric2), 0u);
    // The new samples are loaded into the core first, then the frame is processed.
    trevi_detector_update_iq(core.get());
    trevi_detector_process(core.get());

    py::dict out;
    // One row per detection: detected flag, bin, value.
    py::array_t<int64_t> detections({2, 3});
    for (int k = 0; k < 2; ++k) {
      detections.mutable_at(k, 0) = core->detections[k].detected;
      detections.mutable_at(k, 1) = core->detections[k].bin;
      detections.mutable_at(k, 2) = core->detections[k].value;
    }
    out["detections"] = detections;
    py::array_t<int32_t> pn({TREVI_BINS, 2});
    py::array_t<int32_t> free({TREVI_BINS, 2});
    py::array_t<uint32_t> m1(TREVI_BINS), m2(TREVI_BINS);
    for (int k = 0; k < TREVI_BINS; ++k) {
      pn.mutable_at(k, 0) = core->pnCorrected[k].I;
      pn.mutable_at(k, 1) = core->pnCorrected[k].Q;
      free.mutable_at(k, 0) = core->clutterFree[k].I;
      free.mutable_at(k, 1) = core->clutterFree[k].Q;
      m1.mutable_at(k) = core->metric1[k];
      m2.mutable_at(k) = core->metric2[k];
    }
    out["pnCorrected"] = pn;
    out["clutterFree"] = free;
    out["metric1"] = m1;
    out["metric2"] = m2;
    py::array_t<float> spectrum({TREVI_BINS, TREVI_FFT_LENGTH});
    // Copied byte for byte, so rows are bins and columns FFT indices in the core's own layout.
    std::memcpy(spectrum.mutable_data(), core->spectrum, sizeof core->spectrum);
    out["spectrum"] = spectrum;
    // Read from the configuration rather than the core.
    out["referenceAmplitude"] = config->referenceAmplitude;
    out["searchStatus"] = std::vector<int>{core->searchStatus[0], core->searchStatus[1]};
    out["writeIndex"] = core->history.writeIndex;
    out["filled"] = core->history.filled;
    return out;
  }
};

// One state-machine core: initialised as its node does it, then stepped and asked for the
// distance frame by frame.
struct StateMachine {
  // Value-initialised here and zeroed again in the constructor before init.
  TreviStateMachineCore core{};

  StateMachine(int32_t countdown, const Array<int64_t>& mOfN, const Array<float>& windows,
               const std::vector<int32_t>& order, float offset, float binLength,
               const std::vector<float>& coefficients) {
    // Both tables hold 25 pairs; pair i of windows goes to w[i / 5][i % 5], so i = 7 reads
    // windows[14] and windows[15] into w[1][2].
    if (mOfN.size() != 50) throw py::value_error("mOfN: need [25, 2]");
    if (windows.size() != 50) throw py::value_error("windows: need [5, 5, 2]");
    if (order.size() != 5 || coefficients.size() != 2) throw py::value_error("order: 5, coefficients: 2");
    TreviMofN table[25];
    TreviWindow w[5][5];
    for (int i = 0; i < 25; ++i) {
      table[i].M = static_cast<uint16_t>(mOfN.data()[2 * i]);
      table[i].N = static_cast<uint16_t>(mOfN.data()[2 * i + 1]);
      w[i / 5][i % 5] = {windows.data()[2 * i], windows.data()[2 * i + 1]};
    }
    std::memset(&core, 0, sizeof core);
    // Init comes first, then the range coefficients are applied with the same offset and bin
    // length.
    trevi_sm_init(&core, countdown, table, w, order.data(), offset, binLength);
    trevi_sm_set_range_scale(&core, coefficients.data(), offset, binLength);
  }

  py::dict Step(int majorValid, int minorValid, int minorBin, int majorBin, float defaultDistance) {
    // If the step leaves them unwritten, the caller sees state -1 and zero confidence.
    int32_t state = -1;
    float confidence = 0, distance = 0;
    trevi_sm_step(&core, static_cast<uint8_t>(majorValid), static_cast<uint8_t>(minorValid),
                  static_cast<uint8_t>(minorBin), static_cast<uint8_t>(majorBin), &state, &confidence);
    // The distance is both returned and written through the pointer; the check below requires the
    // two to agree.
    const float returned = trevi_sm_distance(&core, static_cast<uint32_t>(state), static_cast<uint8_t>(majorBin),
                                             static_cast<uint8_t>(minorBin), defaultDistance, &distance);
    // NaN never equals itself, so two NaNs count as agreeing; returned 1.5 with written 1.5
    // passes, NaN against 2.0 throws.
    if (returned != distance && !(returned != returned && distance != distance))
      throw std::logic_error("distance: returned and written differ");
    py::dict out;
    out["state"] = state;
    out["confidence"] = confidence;
    out["distance"] = distance;
    out["held"] = core.heldDistance;
    out["presence"] = core.presenceCount;
    out["absence"] = core.absenceCount;
    // Only the first three window hit counts are reported.
    out["hits"] = std::vector<int>{core.windowHits[0], core.windowHits[1], core.windowHits[2]};
    out["changed"] = static_cast<int>(core.stateChanged);
    return out;
  }
};

}  // namespace

// The module name comes from a macro so one source yields both module names.
PYBIND11_MODULE(TREVI_TESTING_MODULE, m) {
  // Module-local: the module is built twice (-O0 and optimised) and both are imported together.
  py::class_<StateMachine>(m, "StateMachine", py::module_local())
      .def(py::init<int32_t, const Array<int64_t>&, const Array<float>&, const std::vector<int32_t>&, float, float,
                    const std::vector<float>&>(),
           py::arg("countdown"), py::arg("m_of_n"), py::arg("windows"), py::arg("order"), py::arg("offset"),
           py::arg("bin_length"), py::arg("coefficients"))
      .def("step", &StateMachine::Step, py::arg("major_valid"), py::arg("minor_valid"), py::arg("minor_bin"),
           py::arg("major_bin"), py::arg("default_distance"));
  py::class_<Detector>(m, "Detector", py::module_local())
      .def(py::init<const py::dict&>())
      .def("step", &Detector::Step, py::arg("input"), py::arg("state"), py::arg("clutter_init_countdown") = -1);
  m.def("isqrt32", &isqrt32);
  m.def("cfft_f32", [](uint16_t n, const Array<float>& x) {
    // x holds n complex values as interleaved real and imaginary parts; the transform runs in
    // place on the copy, and a false return means no kernel exists for that n.
    if (x.size() != 2 * n) throw py::value_error("cfft_f32: need 2n values");
    auto out = Copy(x);
    if (!trevi_cfft_f32(out.mutable_data(), n)) throw py::value_error("cfft_f32: no kernel of that size");
    return out;
  });
  m.def("cfft_q31", [](uint16_t n, const Array<int32_t>& x) {
    if (x.size() != 2 * n) throw py::value_error("cfft_q31: need 2n values");
    auto out = Copy(x);
    if (!trevi_cfft_q31(out.mutable_data(), n)) throw py::value_error("cfft_q31: no kernel of that size");
    return out;
  });
  // The shift runs in place on the copy; in CMSIS-DSP a positive shift moves left with saturation
  // and a negative one moves right.
  m.def("shift_q31", [](const Array<int32_t>& x, int8_t shift) {
    auto out = Copy(x);
    arm_shift_q31(out.mutable_data(), shift, out.mutable_data(), static_cast<uint32_t>(out.size()));
    return out;
  });
  m.def("cmplx_mag_squared_q31", [](const Array<int32_t>& x) {
    // One output per complex pair, so an odd-length input drops its last value; CMSIS-DSP returns
    // these squared magnitudes in 3.29 format.
    py::array_t<int32_t> out(x.size() / 2);
    arm_cmplx_mag_squared_q31(x.data(), out.mutable_data(), static_cast<uint32_t>(out.size()));
    return out;
  });
}

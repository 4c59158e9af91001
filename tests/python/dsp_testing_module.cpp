// _corvane_dsp_testing: test-only access to the FFT-size dispatch and to the CMSIS-DSP functions the
// nodes call, as built by the project (the released cmsisdsp wheel is a different build). Every
// function works on a copy of its input and returns the result as a new array.
#include <arm_math.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"

namespace py = pybind11;
using Quillon::Corvane::arm_cfft_f32;

namespace {

using Complex = std::complex<float>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Complexes = py::array_t<Complex, py::array::c_style | py::array::forcecast>;

template <class T>
py::array_t<T> Copy(const py::array_t<T, py::array::c_style | py::array::forcecast>& in) {
  py::array_t<T> out(in.size());
  std::copy(in.data(), in.data() + in.size(), out.mutable_data());
  return out;
}

void NeedSize(const py::array& x, py::ssize_t size, const char* what) {
  if (x.size() != size) throw py::value_error(std::string(what) + ": need " + std::to_string(size) + " elements");
}

float* Interleaved(py::array_t<Complex>& x) { return reinterpret_cast<float*>(x.mutable_data()); }

}  // namespace

PYBIND11_MODULE(_corvane_dsp_testing, m) {
  m.def(
      "cfft",
      [](uint32_t n, const Complexes& x) {
        NeedSize(x, n, "cfft");
        auto out = Copy(x);
        arm_cfft_f32(n, Interleaved(out));
        return out;
      },
      "The run-time dispatch on n.");
  m.def("sin", [](const Floats& x) {
    auto out = Copy(x);
    for (float& v : std::span(out.mutable_data(), out.size())) v = arm_sin_f32(v);
    return out;
  });
  m.def("cos", [](const Floats& x) {
    auto out = Copy(x);
    for (float& v : std::span(out.mutable_data(), out.size())) v = arm_cos_f32(v);
    return out;
  });
  m.def(
      "mag_squared_in_place",
      [](const Complexes& x) {
        auto buffer = Copy(x);
        float* p = Interleaved(buffer);
        arm_cmplx_mag_squared_f32(p, p, static_cast<uint32_t>(x.size()));
        Floats out(x.size());
        std::copy(p, p + x.size(), out.mutable_data());
        return out;
      },
      "The nodes' aliasing use: the powers land in the first len(x) floats of the same buffer.");
  m.def(
      "mult_in_place",
      [](const Floats& a, const Floats& b) {
        NeedSize(b, a.size(), "mult_in_place");
        auto out = Copy(a);
        arm_mult_f32(out.mutable_data(), b.data(), out.mutable_data(), static_cast<uint32_t>(a.size()));
        return out;
      },
      "a * b written over a.");
  m.def(
      "fir_in_place",
      [](const Floats& taps, const Floats& x, uint32_t blockSize) {
        if (taps.size() == 0 || blockSize == 0) throw py::value_error("fir_in_place: need taps and a block size");
        std::vector<float> coefficients(taps.data(), taps.data() + taps.size());
        std::vector<float> state(taps.size() + blockSize - 1, 0.0f);
        arm_fir_instance_f32 fir;
        arm_fir_init_f32(&fir, static_cast<uint16_t>(taps.size()), coefficients.data(), state.data(), blockSize);
        auto out = Copy(x);
        float* p = out.mutable_data();
        for (py::ssize_t done = 0; done < out.size();) {
          const auto block = static_cast<uint32_t>(std::min<py::ssize_t>(blockSize, out.size() - done));
          arm_fir_f32(&fir, p + done, p + done, block);
          done += block;
        }
        return out;
      },
      "CMSIS order (taps[-1] multiplies x[n]); blocks of block_size, then the remainder, in place.");
  m.def("conv", [](const Floats& x, const Floats& h) {
    if (x.size() == 0 || h.size() == 0) throw py::value_error("conv: need two non-empty inputs");
    Floats out(x.size() + h.size() - 1);
    arm_conv_f32(x.data(), static_cast<uint32_t>(x.size()), h.data(), static_cast<uint32_t>(h.size()),
                 out.mutable_data());
    return out;
  });
}

// _corvane_presence_testing: test-only access to the ULPP zone test and the detection positions,
// as the nodes compute them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Nodes/ULPP/UlppZone.hpp"

namespace py = pybind11;
using Quillon::Corvane::DetectionInput;
using Quillon::Corvane::DetectionZone;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

}  // namespace

PYBIND11_MODULE(_corvane_presence_testing, m) {
  m.def(
      "is_in_zone",
      [](const Floats& points, const Floats& xs, const Floats& ys) {
        if (xs.size() != ys.size()) throw py::value_error("is_in_zone: xs and ys differ in length");
        DetectionZone zone;
        zone.points.assign(points.data(), points.data() + points.size());
        zone.index = {0, 0};
        zone.CloseIndex();
        py::array_t<bool> out(xs.size());
        for (py::ssize_t i = 0; i < xs.size(); ++i) out.mutable_data()[i] = zone.IsInZone(xs.data()[i], ys.data()[i]);
        return out;
      },
      "Even-odd test of each (x, y) against the one zone of the vertices x0, y0, x1, y1, ...");
  m.def(
      "position_row",
      [](float r, float theta) {
        const auto xy = Quillon::Corvane::DetectionPosition(DetectionInput{1, {r, 0.0f, theta}}, "test");
        const auto row = Quillon::Corvane::ToPositionRow(xy);
        return py::make_tuple(xy[0], xy[1], row[1], row[2]);
      },
      "(x, y, x cm, y cm) of a detection at range r and angle theta.");
}

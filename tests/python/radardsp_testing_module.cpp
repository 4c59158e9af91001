// _radardsp_testing: test-only module running the radar DSP library's clustering on detection sets
// given from Python, for comparison with a reference written in Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"

namespace py = pybind11;

namespace {

template <class T>
T Get(const py::dict& d, const char* key, T fallback) {
  return d.contains(key) ? d[key].cast<T>() : fallback;
}

RangeDopplerConfig ReadGeometry(const py::dict& g) {
  RangeDopplerConfig c;
  c.rangeOffset = Get(g, "range_offset", 0.0f);
  c.binLength = Get(g, "bin_length", 1.0f);
  c.carrierFrequency = Get(g, "carrier_frequency", 7.29e9f);
  c.integrationTime = Get(g, "integration_time", 1.0f);
  c.dopplerSampleRate = Get(g, "doppler_sample_rate", 64.0f);
  c.pulseWidth = Get(g, "pulse_width", 2.0f / 3e8f);
  c.dopplerFftSize = Get(g, "doppler_fft_size", 64u);
  c.dopplerFftLog2 = Get(g, "doppler_fft_log2", 6);
  c.rangeBinCount = Get(g, "range_bin_count", 188);
  c.decimationFactor = Get(g, "decimation_factor", 1);
  c.SetVarianceLimits(Get(g, "range_variance_min", 0.2f), Get(g, "range_variance_max", 0.6f),
                      Get(g, "doppler_variance_min", 0.15f), Get(g, "doppler_variance_max", 1.0f));
  return c;
}

// cells: (rangeBin, dopplerBin, power, noise) in the order the thresholding stage leaves them.
py::dict RunClustering(const py::dict& geometry, const py::dict& settings,
                       const std::vector<std::tuple<int, int, float, float>>& cells) {
  const RangeDopplerConfig config = ReadGeometry(geometry);
  const bool savedWeighting = ClusterWeightingByPower;
  ClusterWeightingByPower = Get(settings, "weighting_by_power", false);

  ClusterPool* clusters = CreateClusterPool(Get(settings, "cluster_capacity", 100), 3);
  DetectionPool* detections = CreateDetectionPool(static_cast<int32_t>(cells.size()), 2);
  py::dict result;
  {
    ClusteringModule module;
    module.Init(&config, static_cast<uint32_t>(cells.size()), config.rangeBinCount);
    module.SetClusterPool(clusters);
    module.SetEps(Get(settings, "eps_range_m", 6.0f), Get(settings, "eps_doppler_hz", 3.0f));
    module.SetMaxRegion(Get(settings, "region_range_m", 1000.0f), Get(settings, "region_doppler_hz", 4096.0f));
    module.SetFalseAlarm(Get(settings, "pfa", 1e-10f), Get(settings, "threshold_db", 10.0f),
                         Get(settings, "method", 1));
    module.SetMaxNumClusters(Get(settings, "max_clusters", 10));
    module.BuildMinPointsTable(Get(settings, "range_stride", 1u), Get(settings, "doppler_stride", 1u));

    DetectionList list;
    for (const auto& [range, doppler, power, noise] : cells) {
      Detection* d = detections->Take();
      *d = Detection(static_cast<int16_t>(range), static_cast<int16_t>(doppler), power, noise);
      list.PushBack(d);
    }
    ClusterList output;
    module.Run(list, output);

    std::vector<float> table;
    const float* entries = module.pfaMethod == 1 ? module.binomialTable : module.sumTable;
    for (int32_t i = 0; entries != nullptr && i < module.tableLength - 1; ++i) table.push_back(entries[i]);
    result["table_length"] = module.tableLength;
    result["table"] = table;
    py::list rows;
    for (const Cluster* c = output.head; c != nullptr; c = c->next) {
      py::dict row;
      row["id"] = c->id;
      row["member_count"] = c->memberCount;
      row["range"] = c->range;
      row["doppler"] = c->doppler;
      row["power"] = c->power;
      row["noise"] = c->noise;
      row["min_range"] = c->minRange;
      row["max_range"] = c->maxRange;
      row["range_variance"] = c->rangeVariance;
      row["doppler_variance"] = c->dopplerVariance;
      row["weight_sum"] = c->weightSum;
      row["peak_power"] = c->peakPower;
      row["peak_range"] = c->peakRange;
      row["peak_doppler"] = c->peakDoppler;
      row["peak_noise"] = c->peakNoise;
      rows.append(row);
    }
    result["clusters"] = rows;
    std::vector<std::tuple<int, int>> order;
    for (const Detection* d = list.head; d != nullptr; d = d->next) order.emplace_back(d->rangeBin, d->dopplerBin);
    result["detections"] = order;
    clusters->GiveAll(output);
    detections->GiveAll(list);
  }
  DestroyDetectionPool(detections);
  DestroyClusterPool(clusters);
  ClusterWeightingByPower = savedWeighting;
  return result;
}

}  // namespace

PYBIND11_MODULE(_radardsp_testing, m) {
  m.def("run_clustering", &RunClustering, py::arg("geometry"), py::arg("settings"), py::arg("cells"));
  m.def("required_snr", &ClusteringModule::RequiredSnr, py::arg("pfa"), py::arg("k"), py::arg("n"));
}

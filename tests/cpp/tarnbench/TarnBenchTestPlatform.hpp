#pragma once
// The presence core's five platform functions for tests: every transfer, sleep and enable-line
// change is recorded as text ("W 0c ff", "R 5", "S 1", "G 0 1"), and transfers go either nowhere
// (the recording back end, whose reads return scripted replies or zeros) or to a TarnSim. Sleeps
// advance a simulated clock. Hooks fail or alter single transfers. One platform per process, as
// the core's callbacks are plain functions.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon_hpd.h"
#include "tarnsim.h"

namespace TarnBenchTest {

using Bytes = std::vector<uint8_t>;

enum class Backend { Recording, Simulator };

struct Platform {
  Backend backend = Backend::Recording;
  std::unique_ptr<tarnsim_t> sim = std::make_unique<tarnsim_t>();
  std::vector<std::string> events;
  std::deque<Bytes> replies;                                    // recording back end: what reads return
  std::function<bool(const Bytes& write)> failWrite;            // true: this write fails
  std::function<bool(size_t length)> failRead;                  // true: this read fails
  std::function<void(uint8_t* data, size_t length)> alterRead;  // changes what a good read returns
  uint64_t clock = 0;
  std::vector<std::pair<uint32_t, std::string>> logs;

  // Clears everything; the simulator back end gets a TarnSim linked to `core`.
  void Reset(Backend backend, quillon_hpd_context_t* core = nullptr);
  std::vector<std::string> Writes() const;     // the "W ..." events only
  size_t Logged(std::string_view text) const;  // log lines containing `text`
  std::string LogText() const;
};

Platform& ThePlatform();

// "0c ff" for {0x0c, 0xff}.
std::string Hex(const uint8_t* data, size_t length);

// A file of tests/data/tarnbench.
Bytes ReadDataFile(const std::string& name);

// A presence core and its simulator over the platform, with a blob and recorded frames kept alive.
struct SimulatedSensor {
  std::unique_ptr<quillon_hpd_context_t> core = std::make_unique<quillon_hpd_context_t>();
  Bytes blob;
  Bytes frames;
  uint64_t now = 0;

  // Initialises the core with the blob (host-started sweeps, recording on unless told) and the
  // simulator with the recorded frames of tests/data/tarnbench/frames.bin (repeated `copies` times)
  // or the ones given.
  explicit SimulatedSensor(const Bytes& configuration, bool recording = true, int copies = 1);
  SimulatedSensor(const Bytes& configuration, const Bytes& recorded, bool recording);
  bool Activate();
  // Calibration (one prepare/process pair 250 ms apart), then the first sweep's prepare event.
  bool Calibrate();
  // One process event and the next prepare event, 250 ms on.
  bool Frame();
  std::vector<quillon_hpd_ring_entry_t> Take();
};

}  // namespace TarnBenchTest

/*
 * Implements the test platform: one process-wide Platform records each read, write, GPIO change
 * and sleep that the presence core makes through its extern "C" callbacks, and sends transfers
 * either to scripted replies or to the TarnSim chosen by Reset. SimulatedSensor joins a core, a
 * configuration blob and recorded frames to that platform, and adds 250 ms to its own counter per
 * event so the core sees a steady frame period. The failWrite, failRead and alterRead hooks are
 * checked on every transfer, which lets tests inject faults. All state is shared, so each scenario
 * has to start with Reset, which the SimulatedSensor constructor calls.
 */
#include "TarnBenchTestPlatform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef CORVANE_TARNBENCH_DATA_DIR
#error "CORVANE_TARNBENCH_DATA_DIR names tests/data/tarnbench"
#endif

namespace TarnBenchTest {

// Function-local static, built on first call and shared by every test in the process; the extern
// "C" callbacks receive no pointer to it, so they reach it only through here.
Platform& ThePlatform() {
  static Platform platform;
  return platform;
}

// Hooks left over from an earlier test would fail or change transfers in the next one, so all of
// them are cleared together with events, replies, logs and the clock. The simulator is then
// re-initialised against `core`, which is null for the recording back end.
void Platform::Reset(Backend b, quillon_hpd_context_t* core) {
  backend = b;
  events.clear();
  replies.clear();
  failWrite = nullptr;
  failRead = nullptr;
  alterRead = nullptr;
  clock = 0;
  logs.clear();
  TarnSim_init(sim.get(), core);
}

std::vector<std::string> Platform::Writes() const {
  std::vector<std::string> writes;
  // rfind at position 0 only tests the prefix: "W 0c ff" is kept and "R 5" is dropped.
  for (const std::string& event : events)
    if (event.rfind("W ", 0) == 0) writes.push_back(event);
  return writes;
}

size_t Platform::Logged(std::string_view text) const {
  size_t n = 0;
  // The bool converts to 0 or 1, so a line is counted once however often the text occurs in it,
  // and a message logged twice counts 2.
  for (const auto& [level, line] : logs) n += line.find(text) != std::string::npos;
  return n;
}

std::string Platform::LogText() const {
  std::string text;
  // Each line is prefixed with its numeric level, as in "2 some text", so failure output shows
  // severity too.
  for (const auto& [level, line] : logs) text += std::to_string(level) + " " + line + "\n";
  return text;
}

std::string Hex(const uint8_t* data, size_t length) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < length; ++i) {
    // Four chars hold " ff" plus the terminator. Only the first byte lacks the leading space, so
    // {0x0c, 0xff} gives "0c ff" and a length of 0 gives "".
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", data[i]);
    text += digits;
  }
  return text;
}

Bytes ReadDataFile(const std::string& name) {
  // A missing file throws rather than returning an empty blob, so a test fails at once instead of
  // testing an empty configuration.
  const std::string path = std::string(CORVANE_TARNBENCH_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {
Bytes Repeated(const Bytes& one, int copies) {
  Bytes all;
  // With zero or negative copies the result is empty.
  for (int k = 0; k < copies; ++k) all.insert(all.end(), one.begin(), one.end());
  return all;
}
}  // namespace

// Delegates after concatenating frames.bin `copies` times, so longer runs get more recorded
// frames.
SimulatedSensor::SimulatedSensor(const Bytes& configuration, bool recording, int copies)
    : SimulatedSensor(configuration, Repeated(ReadDataFile("frames.bin"), copies), recording) {}

// blob and frames are member copies because the core is handed blob.data() and the simulator
// frames.data(), and both must outlive those calls.
SimulatedSensor::SimulatedSensor(const Bytes& configuration, const Bytes& recorded, bool recording)
    : blob(configuration), frames(recorded) {
  Platform& platform = ThePlatform();
  // The order matters: the core is initialised first, then Reset links the simulator to it, then
  // the simulator gets its frames. Only after that are sweep mode 1, recording and the
  // configuration set on the core.
  quillon_hpd_initialize(core.get());
  platform.Reset(Backend::Simulator, core.get());
  TarnSim_set_data(platform.sim.get(), frames.data(), static_cast<uint32_t>(frames.size()));
  // The activation test expects core->sample_id to read back this value from the simulator.
  TarnSim_set_sample_id(platform.sim.get(), 0x00ABCDEF);
  quillon_hpd_set_sweep_mode(core.get(), 1);
  quillon_hpd_set_recording_enabled(core.get(), recording);
  quillon_hpd_set_configuration(core.get(), blob.data(), blob.size());
}

bool SimulatedSensor::Activate() { return quillon_hpd_activate(core.get()); }

bool SimulatedSensor::Calibrate() {
  // Prepare and process are 250 ms apart, which the core logs as "Measurement duration: 250"; a
  // final prepare then starts the first sweep.
  now += 250;
  if (!quillon_hpd_prepare_process(core.get(), now)) return false;
  now += 250;
  if (!quillon_hpd_process(core.get(), now)) return false;
  return quillon_hpd_prepare_process(core.get(), now);
}

bool SimulatedSensor::Frame() {
  now += 250;
  // Frame syncs the platform clock and Calibrate does not; later sleeps add to it.
  ThePlatform().clock = now;
  if (!quillon_hpd_process(core.get(), now)) return false;
  return quillon_hpd_prepare_process(core.get(), now);
}

std::vector<quillon_hpd_ring_entry_t> SimulatedSensor::Take() {
  std::vector<quillon_hpd_ring_entry_t> entries;
  quillon_hpd_ring_entry_t entry;
  while (quillon_hpd_ring_take(core.get(), &entry)) entries.push_back(entry);
  return entries;
}

}  // namespace TarnBenchTest

using TarnBenchTest::Hex;
using TarnBenchTest::ThePlatform;

extern "C" {

// "R <length>" is recorded before any hook runs, so a failed read still shows in events. The
// buffer is zeroed first: a failed read, a short reply, or an empty reply queue on the recording
// back end all yield zeros.
bool quillon_hpd_read_sensor_data(quillon_hpd_context_t* /*context*/, uint8_t* buffer, size_t length) {
  auto& platform = ThePlatform();
  platform.events.push_back("R " + std::to_string(length));
  std::memset(buffer, 0, length);
  if (platform.failRead && platform.failRead(length)) return false;
  if (platform.backend == TarnBenchTest::Backend::Simulator) {
    // In simulator mode the TarnSim fills the buffer, and a false from it fails the read.
    if (!TarnSim_reg_read(platform.sim.get(), 0, buffer, length)) return false;
  } else if (!platform.replies.empty()) {
    // The reply is copied before pop_front destroys it. A reply longer than the read is truncated
    // to `length`.
    const TarnBenchTest::Bytes reply = platform.replies.front();
    platform.replies.pop_front();
    std::memcpy(buffer, reply.data(), std::min(reply.size(), length));
  }
  // alterRead runs only on reads that succeeded, after the back end filled the buffer.
  if (platform.alterRead) platform.alterRead(buffer, length);
  return true;
}

bool quillon_hpd_write_sensor_data(quillon_hpd_context_t* /*context*/, const uint8_t* bytes, size_t length) {
  auto& platform = ThePlatform();
  // Recorded before failWrite is asked, so a refused write still appears in events and Writes().
  platform.events.push_back("W " + Hex(bytes, length));
  if (platform.failWrite && platform.failWrite(TarnBenchTest::Bytes(bytes, bytes + length))) return false;
  if (platform.backend == TarnBenchTest::Backend::Simulator)
    return length >= 1 && TarnSim_reg_write(platform.sim.get(), bytes[0], bytes + 1, length - 1);
  return true;
}

int quillon_hpd_write_gpio(quillon_hpd_context_t* /*context*/, int gpio, uint8_t level) {
  auto& platform = ThePlatform();
  platform.events.push_back("G " + std::to_string(gpio) + " " + std::to_string(level));
  // Only GPIO 0 switches the simulator's enable state; the deactivation tests look for "G 0 0".
  // The call always returns 0.
  if (gpio == 0 && platform.backend == TarnBenchTest::Backend::Simulator)
    TarnSim_set_enabled(platform.sim.get(), level);
  return 0;
}

void quillon_hpd_sleep_ms(uint32_t ms) {
  auto& platform = ThePlatform();
  platform.events.push_back("S " + std::to_string(ms));
  // Nothing waits: a sleep only advances the simulated clock.
  platform.clock += ms;
}

void quillon_hpd_log_message(quillon_hpd_context_t* /*context*/, uint32_t level, const char* text) {
  // The text is copied into a std::string together with its level.
  ThePlatform().logs.emplace_back(level, text);
}

}  // extern "C"

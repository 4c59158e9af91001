#pragma once
// A recording bus adapter for the Tarn driver: register maps for the PIF, XIF and MCU spaces,
// every call kept as a line of text, and the lock bits the start-up polls (PIF 114 bits 6 and 7,
// PIF 105 and 100 bit 7) reading as set. Timer operations without threads keep what the driver
// asks of them.
//
// Lines: "E 1" enable, "D 10" delay, "check", "upload", "C 17" command, "R P114" / "W P74 0x40"
// PIF read / write (X: XIF, M: MCU), "counter", "frame 4608", "sampleid".
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "TarnDriver/TarnDriver.hpp"

namespace Quillon::TarnTest {

struct FakeTarnHal : tarn_hal {
  std::array<uint8_t, 128> pif{};
  std::array<uint8_t, 128> xif{};
  std::array<uint8_t, 256> mcu{};
  std::vector<std::string> calls;
  std::vector<uint8_t> frame;  // what a frame read returns (cut to the asked length)
  uint32_t frameCounter = 0;
  uint32_t sampleId = 0;
  bool locked = true;               // the lock bits read as set
  std::map<std::string, int> fail;  // a call line's first word -> the status it returns

  static FakeTarnHal* Of(tarn_hal* hal) { return static_cast<FakeTarnHal*>(hal); }

  int Record(const std::string& line) {
    calls.push_back(line);
    const auto found = fail.find(line.substr(0, line.find(' ')));
    return found == fail.end() ? 0 : found->second;
  }

  static std::string Hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
  }

  uint8_t PifValue(uint8_t address) const {
    uint8_t value = pif[address & 0x7F];
    if (locked && address == 114) value |= 0xC0;
    if (locked && (address == 105 || address == 100)) value |= 0x80;
    return value;
  }

  // The lines after `from` (the calls since a mark).
  std::vector<std::string> Since(size_t from) const { return {calls.begin() + static_cast<long>(from), calls.end()}; }

  FakeTarnHal() {
    delay = [](tarn_hal* h, uint32_t us) { return Of(h)->Record("D " + std::to_string(us)); };
    set_enable = [](tarn_hal* h, bool on) { return Of(h)->Record(on ? "E 1" : "E 0"); };
    check = [](tarn_hal* h) { return Of(h)->Record("check"); };
    upload_builtin_and_verify = [](tarn_hal* h) { return Of(h)->Record("upload"); };
    command = [](tarn_hal* h, uint8_t c) { return Of(h)->Record("C " + std::to_string(c)); };
    pif_read = [](tarn_hal* h, uint8_t a, uint8_t* v) {
      *v = Of(h)->PifValue(a);
      return Of(h)->Record("R P" + std::to_string(a));
    };
    pif_write = [](tarn_hal* h, uint8_t a, uint8_t v) {
      Of(h)->pif[a & 0x7F] = v;
      return Of(h)->Record("W P" + std::to_string(a) + " " + Hex(v));
    };
    xif_read = [](tarn_hal* h, uint8_t a, uint8_t* v) {
      *v = Of(h)->xif[a & 0x7F];
      return Of(h)->Record("R X" + std::to_string(a));
    };
    xif_write = [](tarn_hal* h, uint8_t a, uint8_t v) {
      Of(h)->xif[a & 0x7F] = v;
      return Of(h)->Record("W X" + std::to_string(a) + " " + Hex(v));
    };
    mcu_read = [](tarn_hal* h, uint8_t a, uint8_t* v) {
      *v = Of(h)->mcu[a];
      return Of(h)->Record("R M" + std::to_string(a));
    };
    mcu_write = [](tarn_hal* h, uint8_t a, uint8_t v) {
      Of(h)->mcu[a] = v;
      return Of(h)->Record("W M" + std::to_string(a) + " " + Hex(v));
    };
    read_frame_counter = [](tarn_hal* h, uint32_t* counter) {
      *counter = Of(h)->frameCounter;
      return Of(h)->Record("counter");
    };
    read_frame = [](tarn_hal* h, uint32_t length, const uint8_t** out) {
      FakeTarnHal* fake = Of(h);
      fake->frame.resize(length);
      *out = fake->frame.data();
      return fake->Record("frame " + std::to_string(length));
    };
    read_sample_id = [](tarn_hal* h, uint32_t* id) {
      *id = Of(h)->sampleId;
      return Of(h)->Record("sampleid");
    };
  }
};

// Timer operations without threads: the driver's timers, their frequencies and the interrupt
// callback it installs, kept for the test to look at and to fire.
struct FakeTimers {
  struct Timer {
    tarn_callback callback = nullptr;
    void* argument = nullptr;
    std::vector<uint32_t> frequencies;
    bool deleted = false;
  };
  std::vector<Timer> timers;
  tarn_callback interrupt = nullptr;
  void* interruptArgument = nullptr;
  std::vector<std::string> calls;
  int freeSlots = 10;

  static FakeTimers& Instance() {
    static FakeTimers instance;
    return instance;
  }
  static void Reset() { Instance() = FakeTimers{}; }

  static tarn_timer_ops Ops() {
    tarn_timer_ops ops;
    ops.unsupported = [] { return 2; };
    ops.set_interrupt_callback = [](tarndriver*, tarn_callback f, void* a, uint32_t) {
      Instance().interrupt = f;
      Instance().interruptArgument = a;
      Instance().calls.push_back("irq set");
      return 0;
    };
    ops.clear_interrupt_callback = [](tarndriver*) {
      Instance().interrupt = nullptr;
      Instance().calls.push_back("irq clear");
      return 0;
    };
    ops.create_timer = [](tarn_timer* t, tarn_callback c, void* a) {
      FakeTimers& fake = Instance();
      if (fake.freeSlots == 0) return 1;
      --fake.freeSlots;
      fake.timers.push_back(Timer{c, a, {}, false});
      *t = tarn_timer{[](tarn_timer* timer, uint32_t hz) -> uint32_t {
                        Instance().timers[static_cast<size_t>(timer->slot)].frequencies.push_back(hz);
                        return 0;
                      },
                      static_cast<int>(fake.timers.size() - 1)};
      return 0;
    };
    ops.delete_timer = [](tarn_timer* t) {
      Instance().timers[static_cast<size_t>(t->slot)].deleted = true;
      ++Instance().freeSlots;
      return 0;
    };
    ops.notify = [](void* user) {
      auto* hal = static_cast<tarn_hal*>(user);
      std::lock_guard lock(hal->frames.mutex);
      hal->frames.ready.notify_all();
    };
    ops.nothing = [] {};
    return ops;
  }
};

}  // namespace Quillon::TarnTest

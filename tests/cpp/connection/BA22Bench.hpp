#pragma once
// A simulated Wren chip running the simulated BA22 target on one simulated FT4222 bridge, a
// synthetic firmware image to upload, the connection settings for each link, what the connection
// hands its callbacks, and captures of the log and the standard error stream that connection
// threads may write to concurrently.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "Platform/Simulated/SimulatedBA22Target.hpp"
#include "Service/Connection/BA22/CorvaneBAConnection.hpp"
#include "WrenBench.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/StreamCapture.hpp"

namespace Quillon::Corvane::TestKit {

// What a connection hands its callbacks; waits end on the callbacks.
class Received {
 public:
  MessageCallback OnMessage() {
    return [this](std::unique_ptr<QLRPCMessage> message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(message->Bytes().begin(), message->Bytes().end());
      changed_.notify_all();
    };
  }
  ErrorCallback OnError() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++errors_;
      changed_.notify_all();
    };
  }
  // False when the safety net ran out first.
  bool WaitForMessages(size_t count, std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, safetyNet, [&] { return messages_.size() >= count; });
  }
  bool WaitForError(std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, safetyNet, [&] { return errors_ > 0; });
  }
  std::vector<std::vector<uint8_t>> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> messages_;
  int errors_ = 0;
};

// Waits for one send completion and keeps its flag.
class Completion {
 public:
  SendCompletion Callback() {
    return [this](bool ok) {
      std::lock_guard lock(mutex_);
      ++calls_;
      ok_ = ok;
      changed_.notify_all();
    };
  }
  // The flag, once completed; false also when the safety net ran out (see Calls).
  bool Wait(std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, safetyNet, [&] { return calls_ > 0; });
    return ok_;
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool ok_ = false;
};

// A firmware image of one partition: 64 bytes for the upper code region.
inline std::vector<uint8_t> SyntheticFirmwareImage() {
  std::vector<uint8_t> image{0xDE, 0xAD, 0xCA, 0xFE, 0x12, 0x34, 0x56, 0x78, 1,    1,
                             0,    0,    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
  const std::vector<uint8_t> code = Payload(0x5B, 64);
  image.insert(image.end(), code.begin(), code.end());
  return image;
}

struct BA22Bench : WrenBench {
  static constexpr uint32_t kCodeAddress = 0x10000000;
  static constexpr uint32_t kCodeBytes = 64;

  explicit BA22Bench(Platform::Simulated::SimulatedBA22TargetOptions targetOptions = {},
                     Platform::Simulated::SimulatedWrenChipOptions chipOptions = {})
      : WrenBench(chipOptions),
        target(std::make_shared<Platform::Simulated::SimulatedBA22Target>(std::move(targetOptions))) {
    chip->SetFirmware(target);
    const std::vector<uint8_t> image = SyntheticFirmwareImage();
    std::ofstream(firmwarePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  // The settings of `link` for this bench's bridge and image.
  ConnectionParameters Settings(WrenLink link) const {
    ConnectionParameters settings;
    settings.CommunicationInterface = LinkName(link);
    settings.I2cTargetAddress = kI2cAddress;
    settings.BA22FirmwarePath = firmwarePath;
    return settings;
  }
  std::unique_ptr<CorvaneBAConnection> Connect(WrenLink link) {
    return std::make_unique<CorvaneBAConnection>(Settings(link));
  }
  // Connects and starts the transport.
  std::unique_ptr<CorvaneBAConnection> Start(WrenLink link, Received& received) {
    auto connection = Connect(link);
    connection->SetCallbacks(received.OnMessage(), received.OnError());
    return connection;
  }

  ScratchFolder folder{"corvane-ba22"};
  std::filesystem::path firmwarePath = folder.Path() / "fw_ba22_v2.7.bin";
  std::shared_ptr<Platform::Simulated::SimulatedBA22Target> target;
  StreamCapture errors{std::cerr};
};

}  // namespace Quillon::Corvane::TestKit

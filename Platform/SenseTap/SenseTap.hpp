#pragma once
// SenseTap, the PC sensor hub's recorder library, as HubFeed uses it: created for an integrated
// (ISH) or a fusion (SFH) sensor hub from two sensor identities, it delivers the hub's presence
// records (veltro_recording_data_t, Platform/PresenceRecord.h) one per Poll.
//
// No sensor hub is reachable here: this is a stand-in of our own. By default both factories throw
// "no sensor hub available". CORVANE_SIM_SENSETAP=<file> replays the 319-byte records of the file,
// one per Poll, and Poll gives false after the last one; a file that is not a whole number of
// records is refused, and so is a path that names no regular file (a folder, a FIFO), by its kind
// before it is opened, naming the path. A test may put a factory of its own in place (ScopedSenseTapFactory). This
// is a simulation mode, not hardware support.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PresenceRecord.h"

namespace Quillon {

// A sensor identity: five optional fields and the unique id's bytes.
struct Guid {
  std::optional<uint16_t> SensorType;
  std::optional<uint16_t> VendorId;
  std::optional<uint16_t> SensorSubType;
  std::optional<uint8_t> InstanceId;
  std::optional<uint8_t> Flags;
  std::array<uint8_t, 8> Uid{};
  bool operator==(const Guid&) const = default;
};

class SenseTap {
 public:
  using RecordCallback = std::function<void(const veltro_recording_data_t&)>;

  virtual ~SenseTap() = default;
  // Hands the next record to `callback` (on the calling thread); false when none came.
  virtual bool Poll(const RecordCallback& callback) = 0;
  // True once no record will ever come: a replay past its last record. A live recorder never ends.
  virtual bool Finished() const { return false; }

  // The recorder of an integrated sensor hub for `sensor`, recording as `recording`.
  static std::shared_ptr<SenseTap> CreateForISH(const Guid& recording, const Guid& sensor);
  // The recorder of a fusion sensor hub for the virtual sensor `virtualSensor`.
  static std::shared_ptr<SenseTap> CreateForSFH(const Guid& recording, const Guid& virtualSensor);
};

enum class SensorHub { Integrated, Fusion };
using SenseTapFactory =
    std::function<std::shared_ptr<SenseTap>(SensorHub hub, const Guid& recording, const Guid& sensor)>;

// Puts `factory` in the place of the factories while alive (tests); scopes nest.
class ScopedSenseTapFactory {
 public:
  explicit ScopedSenseTapFactory(SenseTapFactory factory);
  ~ScopedSenseTapFactory();
  ScopedSenseTapFactory(const ScopedSenseTapFactory&) = delete;
  ScopedSenseTapFactory& operator=(const ScopedSenseTapFactory&) = delete;

 private:
  SenseTapFactory previous_;
};

inline constexpr const char* kSenseTapReplayVariable = "CORVANE_SIM_SENSETAP";

// A recorder that replays `records` (whole 319-byte records); throws std::runtime_error naming
// `origin` when their size is not a multiple of 319.
std::shared_ptr<SenseTap> MakeReplayingSenseTap(std::vector<uint8_t> records, const std::string& origin);

}  // namespace Quillon

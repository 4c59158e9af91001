#include "Platform/SenseTap/SenseTap.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Common/EnvironmentVariables.hpp"

namespace Quillon {
namespace {

class ReplayingSenseTap final : public SenseTap {
 public:
  explicit ReplayingSenseTap(std::vector<uint8_t> records) : records_(std::move(records)) {}

  bool Poll(const RecordCallback& callback) override {
    if (next_ + TARNBENCH_RECORD_BYTES > records_.size()) return false;
    veltro_recording_data_t record;
    std::memcpy(&record, records_.data() + next_, sizeof record);
    next_ += TARNBENCH_RECORD_BYTES;
    if (callback) callback(record);
    return true;
  }

  bool Finished() const override { return next_ + TARNBENCH_RECORD_BYTES > records_.size(); }

 private:
  std::vector<uint8_t> records_;
  size_t next_ = 0;
};

std::mutex factoryMutex;
SenseTapFactory installedFactory;

std::shared_ptr<SenseTap> Create(SensorHub hub, const Guid& recording, const Guid& sensor) {
  SenseTapFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory;
  }
  if (factory) return factory(hub, recording, sensor);
  const auto file = Environment::Get(kSenseTapReplayVariable);
  if (!file) throw std::runtime_error("no sensor hub available");
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(kSenseTapReplayVariable) + ": cannot read " + *file);
  std::vector<uint8_t> records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return MakeReplayingSenseTap(std::move(records), std::string(kSenseTapReplayVariable) + "=" + *file);
}

}  // namespace

std::shared_ptr<SenseTap> SenseTap::CreateForISH(const Guid& recording, const Guid& sensor) {
  return Create(SensorHub::Integrated, recording, sensor);
}

std::shared_ptr<SenseTap> SenseTap::CreateForSFH(const Guid& recording, const Guid& virtualSensor) {
  return Create(SensorHub::Fusion, recording, virtualSensor);
}

std::shared_ptr<SenseTap> MakeReplayingSenseTap(std::vector<uint8_t> records, const std::string& origin) {
  if (records.size() % TARNBENCH_RECORD_BYTES != 0) {
    throw std::runtime_error(origin + ": " + std::to_string(records.size()) + " bytes are not whole records of " +
                             std::to_string(TARNBENCH_RECORD_BYTES) + " bytes");
  }
  return std::make_shared<ReplayingSenseTap>(std::move(records));
}

ScopedSenseTapFactory::ScopedSenseTapFactory(SenseTapFactory factory) {
  std::lock_guard lock(factoryMutex);
  previous_ = std::exchange(installedFactory, std::move(factory));
}

ScopedSenseTapFactory::~ScopedSenseTapFactory() {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(previous_);
}

}  // namespace Quillon

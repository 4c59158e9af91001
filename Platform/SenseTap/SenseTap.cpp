/*
 * Decides how SenseTap recorders come to be: a factory installed by a ScopedSenseTapFactory wins;
 * otherwise the file named by CORVANE_SIM_SENSETAP is read whole and replayed one record per Poll;
 * with neither, creation throws. Both public factories forward to one Create that differs only in
 * the hub kind it passes on. The installed factory is the one piece of shared state, guarded by a
 * mutex.
 */
#include "Platform/SenseTap/SenseTap.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Common/EnvironmentVariables.hpp"

namespace Quillon {
namespace {

class ReplayingSenseTap final : public SenseTap {
 public:
  explicit ReplayingSenseTap(std::vector<uint8_t> records) : records_(std::move(records)) {}

  bool Poll(const RecordCallback& callback) override {
    // Fewer than 319 bytes left means nothing to deliver. Since the size is a whole number of
    // records, this happens only past the last one: 638 bytes give two Polls that return true,
    // then false.
    if (next_ + TARNBENCH_RECORD_BYTES > records_.size()) return false;
    veltro_recording_data_t record;
    // Copied out rather than cast, because the packed record has fields at odd offsets and the
    // byte buffer gives no alignment for it.
    std::memcpy(&record, records_.data() + next_, sizeof record);
    next_ += TARNBENCH_RECORD_BYTES;
    // An empty callback still uses up the record.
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

// The factory is copied under the lock and called outside it, so the call itself runs without
// holding factoryMutex.
std::shared_ptr<SenseTap> Create(SensorHub hub, const Guid& recording, const Guid& sensor) {
  SenseTapFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory;
  }
  if (factory) return factory(hub, recording, sensor);
  const auto file = Environment::Get(kSenseTapReplayVariable);
  if (!file) throw std::runtime_error("no sensor hub available");
  const std::string origin = std::string(kSenseTapReplayVariable) + "=" + *file;
  // The kind first: a folder opens and fails only at the read, with a text that names no file.
  std::error_code error;
  // The error_code overload does not throw. A failed query yields a kind that is neither directory
  // nor regular, which lands in the last branch together with its error text.
  const auto kind = std::filesystem::status(*file, error).type();
  if (kind == std::filesystem::file_type::directory)
    throw std::runtime_error(origin + ": a folder, not a file of records");
  if (kind == std::filesystem::file_type::not_found) throw std::runtime_error(origin + ": no such file");
  if (kind != std::filesystem::file_type::regular) {
    throw std::runtime_error(origin + ": not a regular file" + (error ? " (" + error.message() + ")" : std::string()));
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw std::runtime_error(origin + ": cannot open it for reading");
  std::vector<uint8_t> records;
  try {
    records.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    throw std::runtime_error(origin + ": reading it failed (" + e.what() + ")");
  }
  // bad() after the read catches a stream failure that raised no exception.
  if (in.bad()) throw std::runtime_error(origin + ": reading it failed");
  return MakeReplayingSenseTap(std::move(records), origin);
}

}  // namespace

std::shared_ptr<SenseTap> SenseTap::CreateForISH(const Guid& recording, const Guid& sensor) {
  return Create(SensorHub::Integrated, recording, sensor);
}

std::shared_ptr<SenseTap> SenseTap::CreateForSFH(const Guid& recording, const Guid& virtualSensor) {
  return Create(SensorHub::Fusion, recording, virtualSensor);
}

std::shared_ptr<SenseTap> MakeReplayingSenseTap(std::vector<uint8_t> records, const std::string& origin) {
  // For example, 640 bytes are refused as not whole records, while 638 bytes make two records.
  if (records.size() % TARNBENCH_RECORD_BYTES != 0) {
    throw std::runtime_error(origin + ": " + std::to_string(records.size()) + " bytes are not whole records of " +
                             std::to_string(TARNBENCH_RECORD_BYTES) + " bytes");
  }
  return std::make_shared<ReplayingSenseTap>(std::move(records));
}

ScopedSenseTapFactory::ScopedSenseTapFactory(SenseTapFactory factory) {
  std::lock_guard lock(factoryMutex);
  // The factory in place when this scope began is kept so the destructor can put it back; nested
  // scopes that end in reverse order unwind to the original.
  previous_ = std::exchange(installedFactory, std::move(factory));
}

ScopedSenseTapFactory::~ScopedSenseTapFactory() {
  std::lock_guard lock(factoryMutex);
  installedFactory = std::move(previous_);
}

}  // namespace Quillon

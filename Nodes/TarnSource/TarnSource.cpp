// TarnSource: parameters, setters, build-up, Process and tear-down. The frame itself is read in
// TarnSourceFrames.cpp.
#include "Nodes/TarnSource/TarnSource.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "TarnDriver/TarnAdapters.hpp"
#include "TarnDriver/TarnDriver.hpp"
#include "TarnDriver/TarnHostPacing.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Equals FLT_EPSILON. SetFPS uses it so that a value a rounding step below zero still counts as
// zero.
constexpr float kEpsilon = 1.1920929e-7f;

// Ties each id constant to the hash of its name, so a mismatch breaks the build instead of a
// lookup.
static_assert(TarnSource::kSampleIdSetSemantic == ser::Fnv1a32("semantic"));
static_assert(TarnSource::kKeyFrameAreaOffset == ser::Fnv1a32("FrameAreaOffset"));
static_assert(TarnSource::kKeyGetRegs == ser::Fnv1a32("GetRegs"));
static_assert(RadarSemantics::kSectionChipTarnName == ser::Fnv1a32("ChipTarn"));

// Marked [[noreturn]] so that callers need no return path after a refusal.
[[noreturn]] void Refuse(const std::string& text) { ThrowFlowConfigurationError(text); }

// Values of the type asked for, else nothing (a value of another type is ignored).
template <ser::VariantType T>
std::span<const ser::VariantElement<T>> ValuesOf(const ser::VariantArray* value) {
  // A null array or one of another type gives an empty span, which callers treat as an absent key.
  if (value == nullptr || value->type() != T) return {};
  return ser::detail::GetValues<T>(value);
}

// This is the wait check given to the driver in BuildUp for synchronous reads. It answers true
// once the run's stop has been asked. Without services it answers false, and the driver's wait
// goes on.
bool SyncWaitCheck(void* node) {
  FlowServices* services = static_cast<TarnSource*>(node)->services;
  return services != nullptr && services->CheckStop();
}

}  // namespace

TarnSource::TarnSource(uint32_t nodeId)
    : FlowNode(nodeId),
      sweptOver_(LogLevel::Warning, "TarnSource node " + std::to_string(nodeId) + ":", "frame",
                 DropReport::DefaultInterval, "lost") {}

// Stop joins the acquisition thread, whose wake callback holds driver_, before the driver is
// destroyed.
TarnSource::~TarnSource() {
  acquisition_.Stop();
  ReleaseDriver();
}

// Any non-zero status becomes a runtime error naming the setting. For example, status -3 from the
// FPS call gives "TarnDriver gave status -3 when setting fps".
void TarnSource::check(const char* name, int status) {
  if (status != 0) {
    ThrowRuntimeError("TarnDriver gave status " + std::to_string(status) + " when setting " + name);
  }
}

// --- parameters ----------------------------------------------------------------------------------

void TarnSource::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> sections) {
  // Without section references nothing is read, and the current settings stay.
  if (sections.empty()) return;
  // At most two references are accepted, and each is read in its given order.
  if (sections.size() > 2) {
    Refuse("TarnSource node " + std::to_string(id) + ": " + std::to_string(sections.size()) +
           " parameter sections given, it reads at most 2");
  }
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  // A parameter set that cannot be read is ignored rather than refused.
  if (set == nullptr) return;
  std::vector<const ser::ParameterSection*> list;
  // References whose section is not in the set are skipped without error.
  for (const SectionRef& ref : sections) {
    if (const auto* section = ser::FindSection(set, ref.section)) list.push_back(section);
  }
  // With a single reference, both chip sections are also read after the node's own section, unless
  // that reference already names one of them. Their keys therefore overwrite the node's own
  // values.
  if (sections.size() == 1) {
    for (const uint32_t chip : {RadarSemantics::kSectionChipTarn, RadarSemantics::kSectionChipTarnName}) {
      if (chip == sections.front().section) continue;
      if (const auto* section = ser::FindSection(set, chip)) list.push_back(section);
    }
  }
  // Sections are applied in list order, so a key found in a later section wins.
  for (const ser::ParameterSection* section : list) ReadSection(section);
}

// Each key is optional, and an absent key leaves its setting as it is. Scalars read only the first
// array value. Keys that have a setter are validated at once and, once driverReady_ is true, are
// also sent to the chip.
void TarnSource::ReadSection(const void* opaque) {
  const auto* section = static_cast<const ser::ParameterSection*>(opaque);
  const auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  const auto text = [&](const char* key) { return ser::GetStringAt(value(key), 0); };
  const auto int32 = [&](const char* key) { return ser::GetInt32At(value(key), 0); };
  const auto real = [&](const char* key) { return ser::GetFloatAt(value(key), 0); };
  const auto flag = [&](const char* key) { return ser::GetBoolAt(value(key), 0); };
  Settings& s = settings_;

  // Any other string gives InvalidFormat, which BuildUp refuses.
  if (auto t = text("NumberFormat"))
    s.numberFormat = *t == "Float" ? Float : *t == "RawBytes" ? RawBytes : InvalidFormat;
  if (auto t = text("Interface")) s.interface = *t;
  if (auto t = text("Connection")) s.connection = *t;
  if (auto v = int32("Address")) s.address = *v;
  if (auto v = int32("SCLKSpeedHz")) s.sclkSpeedHz = *v;
  // Both spellings are accepted. This one is read second, so it wins when both are given.
  if (auto v = int32("SCLKSpeedHZ")) s.sclkSpeedHz = *v;
  if (auto v = flag("Asynchronous")) s.asynchronous = *v;
  if (auto v = int32("AsynchronousReadTimeoutMS")) s.asynchronousReadTimeoutMs = *v;
  if (auto v = real("ReportInterval")) s.reportInterval = *v;
  if (auto v = real("StateChangeInterval")) s.stateChangeInterval = *v;
  if (auto v = flag("MicrosecondTimestamp")) s.microsecondTimestamp = *v;
  // From here on, values go through setters, which refuse bad values on arrival and write to the
  // chip directly after build-up.
  if (auto t = text("SensorModule")) SetSensorModule(*t);
  if (auto v = int32("CenterFreq")) SetCenterFreq(*v);
  if (auto v = int32("TXPower")) SetTXPower(*v);
  if (auto v = int32("PRFDivisor")) SetPRFDivisor(*v);
  // The first value is the DAC minimum and the second the maximum. A single value changes only the
  // minimum.
  if (const auto dac = ValuesOf<ser::VariantType::Int32>(value("DACRange")); !dac.empty()) {
    SetDACRangeFrom(dac[0]);
    if (dac.size() > 1) SetDACRangeTo(dac[1]);
  }
  // This key is looked up by its precomputed id rather than by name.
  if (auto v = ser::GetFloatAt(ser::FindParameterValueById(section, kKeyFrameAreaOffset), 0)) SetFrameAreaOffset(*v);
  // The start is only stored. The end goes through SetFrameAreaEnd, which checks and writes the
  // start and the end together.
  if (const auto area = ValuesOf<ser::VariantType::Float>(value("FrameArea")); !area.empty()) {
    s.frameAreaStart = area[0];
    if (area.size() > 1) SetFrameAreaEnd(area[1]);
  }
  if (auto v = real("FPS")) SetFPS(*v);
  if (auto v = int32("Iterations")) SetIterations(*v);
  if (auto v = int32("PulsesPerStep")) SetPulsesPerStep(*v);
  if (auto v = int32("DownConversion")) SetDownConversion(*v);
  if (auto v = int32("BytesPerCounter")) SetBytesPerCounter(*v);

  // A GetRegsPerFrame of any type other than UInt32 is ignored.
  if (const ser::VariantArray* registers = value("GetRegsPerFrame");
      registers != nullptr && registers->type() == ser::VariantType::UInt32) {
    // A matrix such as shape {2, 2} is refused, and only a flat list is accepted.
    if (ser::GetParameterShape(registers).size() > 1) {
      Refuse("Invalid GetRegsPerFrame: should be key vector (GetRegsPerFrame = { 0xREG1, 0xREG2, 0xREG3 };)");
    }
    const auto values = ValuesOf<ser::VariantType::UInt32>(registers);
    // Every value is checked before any is appended, so a refused list adds nothing. Each accepted
    // section appends to the registers already listed.
    for (const uint32_t reg : values) {
      if (reg > 255) Refuse("GetRegsPerFrame reg outside of range");
    }
    for (const uint32_t reg : values) s.perFrameRegisters.push_back(static_cast<uint8_t>(reg));
  }
  if (const ser::VariantArray* writes = value("SetRegs");
      writes != nullptr && writes->type() == ser::VariantType::UInt32) {
    SetSetRegs(ValuesOf<ser::VariantType::UInt32>(writes), ser::GetParameterShape(writes));
  }
}

// --- setters -------------------------------------------------------------------------------------

void TarnSource::SetSensorModule(const std::optional<std::string>& module) {
  if (module) {
    const std::string& m = *module;
    // An empty string gives Unset. Any name not listed gives Unrecognised, which is refused only
    // once the driver is ready.
    settings_.sensorModule = m.empty()                      ? Unset
                             : m == "TarnAlto"              ? TarnAlto
                             : m == "TarnBasso"             ? TarnBasso
                             : m == "TarnCanto"             ? TarnCanto
                             : m == "OtherIRQOnGPIO4Module" ? OtherIRQOnGPIO4Module
                                                            : Unrecognised;
  }
  // Before build-up the setters only store the value. ApplySettings later calls each of them with
  // nullopt to send what is stored.
  if (!driverReady_) return;
  const int32_t kind = settings_.sensorModule;
  if (settings_.interface == "SPI" && kind == Unset) {
    CVLOG(LogLevel::Warning) << "TarnSource: SensorModule is not set, this might hang";
  }
  // These two module kinds route their interrupt to GPIO pin 4 on the chip driver.
  if (kind == TarnCanto || kind == OtherIRQOnGPIO4Module) check("set_irq_pin", tarndriver_set_irq_pin(driver_, 4));
  if (kind == Unrecognised) Refuse("Unknown SensorModule value.");
}

void TarnSource::SetCenterFreq(std::optional<int32_t> value) {
  if (value) settings_.centerFreq = *value;
  if (!driverReady_) return;
  // A negative centerFreq counts as never given.
  if (settings_.centerFreq < 0) Refuse("Missing ChipTarn.CenterFreq");
  check("center_frequency", tarndriver_set_tx_center_frequency(driver_, settings_.centerFreq));
}

void TarnSource::SetTXPower(std::optional<int32_t> value) {
  if (value) {
    // The value is checked on arrival and stored only when it is in range.
    if (*value < 0 || *value > 3) Refuse("TXPower must be between 0 and 3 inclusive.");
    settings_.txPower = *value;
  }
  if (!driverReady_) return;
  // A negative txPower leaves the chip's own power in place, and that power is read back only for
  // the debug line.
  if (settings_.txPower < 0) {
    uint32_t chip = 0;
    tarndriver_get_tx_power(driver_, &chip);
    CVLOG(LogLevel::Debug) << "Using default TXPower: " << chip;
    return;
  }
  check("txpower", tarndriver_set_tx_power(driver_, static_cast<uint32_t>(settings_.txPower)));
}

void TarnSource::SetPRFDivisor(std::optional<int32_t> value) {
  if (value) settings_.prfDivisor = *value;
  if (!driverReady_) return;
  // The 0 .. 255 range is checked only when the value is sent, not when it arrives.
  if (settings_.prfDivisor < 0 || settings_.prfDivisor > 255) Refuse("Missing or invalid ChipTarn.PRFDivisor");
  check("prf", tarndriver_set_prf_div(driver_, static_cast<uint32_t>(settings_.prfDivisor)));
}

void TarnSource::SetDACRangeFrom(std::optional<int32_t> value) {
  if (value) {
    // Each end of the DAC range must lie within 0 .. 2047.
    if (*value < 0 || *value > 2047) Refuse("Invalid DACRange");
    settings_.dacMin = *value;
  }
  if (!driverReady_) return;
  // Both ends must be known before either is written.
  if (settings_.dacMin < 0 || settings_.dacMax < 0) Refuse("Missing ChipTarn.DACRange");
  check("dac_min", tarndriver_set_dac_min(driver_, static_cast<uint32_t>(settings_.dacMin)));
}

void TarnSource::SetDACRangeTo(std::optional<int32_t> value) {
  if (value) {
    if (*value < 0 || *value > 2047) Refuse("Invalid DACRange");
    settings_.dacMax = *value;
  }
  if (!driverReady_) return;
  if (settings_.dacMin < 0 || settings_.dacMax < 0) Refuse("Missing ChipTarn.DACRange");
  // Order is checked here only. ApplySettings calls this setter after SetDACRangeFrom, so the pair
  // is complete by then.
  if (settings_.dacMax < settings_.dacMin) Refuse("Invalid DACRange, min larger than max");
  check("dac_max", tarndriver_set_dac_max(driver_, static_cast<uint32_t>(settings_.dacMax)));
}

void TarnSource::SetFrameAreaOffset(std::optional<float> value) {
  if (value) settings_.frameAreaOffset = *value;
  if (!driverReady_) return;
  const float offset = settings_.frameAreaOffset;
  // The negated range test also refuses NaN.
  if (!(offset >= -100.0f && offset <= 100.0f)) Refuse("TarnSource: Suspicious frame area offset [m]");
  check("frame_area_offset", tarndriver_set_frame_area_offset(driver_, offset));
}

void TarnSource::SetFrameAreaEnd(std::optional<float> value) {
  if (value) settings_.frameAreaEnd = *value;
  if (!driverReady_) return;
  const float start = settings_.frameAreaStart;
  const float end = settings_.frameAreaEnd;
  // Written in the same form so that NaN, or a value below -999, counts as a missing FrameArea.
  if (!(start >= -999.0f) || !(end >= -999.0f)) Refuse("Missing ChipTarn.FrameArea");
  // For example, 0.5 to 11.0 spans 10.5, which gives a warning, and the area is still written.
  if (end - start > 9.88f) {
    CVLOG(LogLevel::Warning) << "TarnSource: Too large frame area";
  }
  check("frame_area", tarndriver_set_frame_area(driver_, start, end));
}

void TarnSource::SetIterations(std::optional<int32_t> value) {
  // The chip keeps 8 bits of it: 300 would run 44 iterations, so a value outside 0 .. 255 is refused.
  if (value)
    settings_.iterations = ser::Narrowed<uint8_t>(*value, NodeErrorPrefix("tarnSource", id), "ChipTarn.Iterations");
  if (!driverReady_) return;
  // A negative value means Iterations was never given.
  if (settings_.iterations < 0) Refuse("Missing ChipTarn.Iterations");
  check("iterations", tarndriver_set_iterations(driver_, static_cast<uint32_t>(settings_.iterations)));
}

void TarnSource::SetPulsesPerStep(std::optional<int32_t> value) {
  if (value) {
    // The value must fit in 16 bits, that is 0 .. 65535.
    if (*value < 0 || *value > 65535) Refuse("Invalid ChipTarn.PulsesPerStep");
    settings_.pulsesPerStep = *value;
  }
  if (!driverReady_) return;
  if (settings_.pulsesPerStep < 0) Refuse("Missing ChipTarn.PulsesPerStep");
  check("pps", tarndriver_set_pulses_per_step(driver_, static_cast<uint32_t>(settings_.pulsesPerStep)));
}

void TarnSource::SetDownConversion(std::optional<int32_t> value) {
  if (value) {
    if (*value != 0 && *value != 1) Refuse("Invalid ChipTarn.DownConversion");
    settings_.downConversion = *value;
  }
  if (!driverReady_) return;
  // Checked again on sending, because a value never given is neither 0 nor 1.
  if (settings_.downConversion != 0 && settings_.downConversion != 1) Refuse("Missing ChipTarn.DownConversion");
  check("downconversion", tarndriver_set_downconversion(driver_, settings_.downConversion == 1));
}

void TarnSource::SetBytesPerCounter(std::optional<int32_t> value) {
  if (value) {
    // The value must fit in 8 bits, that is 0 .. 255.
    if (*value < 0 || *value > 255) Refuse("Invalid ChipTarn.BytesPerCounter");
    settings_.bytesPerCounter = *value;
  }
  if (!driverReady_) return;
  if (settings_.bytesPerCounter < 0) Refuse("Missing ChipTarn.BytesPerCounter");
  check("bytes_per_counter",
        tarndriver_set_bytes_per_counter(driver_, static_cast<uint32_t>(settings_.bytesPerCounter)));
}

void TarnSource::SetSetRegs(std::optional<std::span<const uint32_t>> values, std::span<const uint16_t> shape) {
  if (values) {
    // Accepted shapes are an N×2 matrix of register/value rows or a single pair of length 2.
    // Anything else is refused, as is too few values.
    const bool matrix = shape.size() == 2 && shape[1] == 2;
    const bool pair = shape.size() == 1 && shape[0] == 2;
    const size_t rows = matrix ? shape[0] : pair ? 1 : 0;
    if ((!matrix && !pair) || values->size() < rows * 2) {
      Refuse("Invalid SetRegs: should be key/value map (SetRegs = { 0xKEY1, 0xVAL1 }, {0xKEY2, 0xVAL2};)");
    }
    // Every row is checked before any is queued, so a refused map queues nothing.
    for (size_t row = 0; row < rows; ++row) {
      if ((*values)[2 * row] > 255) Refuse("SetRegs reg outside of range");
      if ((*values)[2 * row + 1] > 255) Refuse("SetRegs value outside of range");
    }
    for (size_t row = 0; row < rows; ++row) {
      // Writes are queued and sent only once the driver is ready. Writes given before build-up go
      // out during ApplySettings, and later ones go out at once.
      settings_.pendingRegisterWrites.push_back(
          {static_cast<uint8_t>((*values)[2 * row]), static_cast<uint8_t>((*values)[2 * row + 1])});
    }
  }
  if (!driverReady_) return;
  for (const auto& [reg, value] : settings_.pendingRegisterWrites) {
    // Register numbers from 0x80 up select the second bank, shifted down by 0x80. For example,
    // 0x85 writes xif register 0x05, while 0x10 writes pif register 0x10.
    if (reg >= 0x80) {
      check("set_xif", tarndriver_set_xif_register(driver_, static_cast<uint8_t>(reg - 0x80), value));
    } else {
      check("set_pif", tarndriver_set_pif_register(driver_, reg, value));
    }
  }
  settings_.pendingRegisterWrites.clear();
}

void TarnSource::SetFPS(std::optional<float> value) {
  if (value) {
    // This test refuses NaN and anything more than kEpsilon below zero, so 0 is allowed.
    if (!(*value >= -kEpsilon)) Refuse("Invalid ChipTarn.FPS: Negative");
    if (*value > 1000000.0f) Refuse("Invalid ChipTarn.FPS: Unrealistic");
    settings_.fps = *value;
  }
  if (!driverReady_) return;
  if (!(settings_.fps >= -kEpsilon)) Refuse("Missing ChipTarn.FPS");
  check("fps", tarndriver_set_fps(driver_, settings_.fps));
}

// --- life cycle ----------------------------------------------------------------------------------

void TarnSource::ApplySettings() {
  // Every stored setting is sent to the chip in this order. The DAC minimum goes before the
  // maximum, whose setter checks the pair. The raw register writes follow the named settings, and
  // FPS goes last.
  SetSensorModule(std::nullopt);
  SetCenterFreq(std::nullopt);
  SetTXPower(std::nullopt);
  SetPRFDivisor(std::nullopt);
  SetDACRangeFrom(std::nullopt);
  SetDACRangeTo(std::nullopt);
  SetFrameAreaOffset(std::nullopt);
  SetFrameAreaEnd(std::nullopt);
  SetIterations(std::nullopt);
  SetPulsesPerStep(std::nullopt);
  SetDownConversion(std::nullopt);
  SetBytesPerCounter(std::nullopt);
  SetSetRegs(std::nullopt, {});
  SetFPS(std::nullopt);
}

// Publishes a set with one ChipTarn section holding SampleID as a single UInt32 of shape {1},
// marked with kSampleIdSetSemantic. Nothing is published without services.
void TarnSource::PublishSampleId() {
  flatbuffers::FlatBufferBuilder scratch(1024);
  const uint32_t sampleId = settings_.sampleId;
  const uint16_t one = 1;
  const auto sections = ser::CreateSortedTableVector(scratch, 1, [&](size_t) {
    return ser::MakeUInt32ParameterSection(scratch, RadarSemantics::kSectionChipTarn, ser::Fnv1a32("SampleID"),
                                           {&sampleId, 1}, {&one, 1});
  });
  // The set is finished size-prefixed, like the other parameter sets handed to Publish here.
  scratch.FinishSizePrefixed(ser::CreateParameterSet(scratch, sections, kSampleIdSetSemantic));
  if (services != nullptr) services->GetEvents().Publish(this, {scratch.GetBufferPointer(), scratch.GetSize()});
}

void TarnSource::BuildUp() {
  CVLOG(LogLevel::Debug) << "TarnSource::BuildUp()";
  // pacing_ is taken first, so the catch below releases it on any failure.
  pacing_ = std::make_unique<TarnHostPacing>("TarnSource: SetPriority(HIGH) failed. Might cause jitter/framedrops.");
  // State from an earlier run is cleared before anything can fail.
  lastCounter_.reset();
  failureReported_ = false;
  try {
    const Settings& s = settings_;
    // Connection, interface, format, address and speed are all checked before any driver is
    // created.
    if (s.connection != "Linux Native" && s.connection != "FT4222") Refuse("Missing TarnSource connection");
    if (s.interface != "SPI" && s.interface != "I2C") Refuse("Missing TarnSource interface");
    if (s.numberFormat == InvalidFormat) Refuse("Invalid NumberFormat, must be \"Float\" or \"RawBytes\"");
    if (s.address < 0 || s.address > 255) Refuse("Missing TarnSource address");
    const bool spi = s.interface == "SPI";
    if (spi && s.sclkSpeedHz < 0) Refuse("Missing TarnSource SCLKSpeedHZ");
    // I2C may leave the speed unset and then runs at 400000 Hz, whereas SPI must give one.
    const uint32_t speed = s.sclkSpeedHz < 0 ? 400000u : static_cast<uint32_t>(s.sclkSpeedHz);
    // "Linux Native" passes the check above but always ends build-up here.
    if (s.connection == "Linux Native") {
      // This Linux build drives its bridges through the FT4222 layer only.
      ThrowRuntimeError(
          "Linux build configured to use Linux Native I2C/SPI interface, which it does not have. It won't work. "
          "Change \"Platform\" config parameter.");
    }
    // The address is passed only when creating an I2C driver.
    driver_ = spi ? tarndriver_create_spi(kTarnPlatformFt4222, speed)
                  : tarndriver_create_i2c(kTarnPlatformFt4222, speed, static_cast<uint8_t>(s.address));
    if (driver_ == nullptr) ThrowRuntimeError(spi ? "tarn_ft4222_spi_init failed" : "tarn_ft4222_i2c_init failed");

    uint32_t sampleId = 0;
    // The sample id is read and published while driverReady_ is still false.
    check("get_sample_id", tarndriver_get_sample_id(driver_, &sampleId));
    settings_.sampleId = sampleId;
    PublishSampleId();
    // From here on, the setters write to the chip, and ApplySettings sends everything stored.
    driverReady_ = true;

    ApplySettings();

    // For example, at 20 FPS with an interval of 2.5 s, frames is 50, so n is 50 and statePeriod_
    // is 49. Fewer than one frame gives 0.
    if (settings_.stateChangeInterval) {
      const double frames = static_cast<double>(settings_.fps) * static_cast<double>(*settings_.stateChangeInterval);
      // Below one frame (NaN too): every frame; beyond what a count holds: as rarely as it can.
      const int32_t n = !(frames >= 1.0)         ? 0
                        : frames >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                                                 : static_cast<int32_t>(frames);
      statePeriod_ = n > 0 ? n - 1 : 0;
      stateCountdown_ = 0;
    }
    // In asynchronous mode a thread reads into its own builders. Its wake callback captures the
    // driver pointer, and Stop uses it to cut a waiting read short.
    if (settings_.asynchronous) {
      acquisition_.Start([this](flatbuffers::FlatBufferBuilder& builder) { return ReadFrame(builder); },
                         [driver = driver_] { tarndriver_stop_reading(driver); });
    } else {
      // The flow thread waits for each frame itself: an interrupted run ends that wait.
      tarndriver_set_wait_check(driver_, SyncWaitCheck, this);
    }
  } catch (...) {
    // Tear-down does not run after a failed build-up: give back what this one took.
    acquisition_.Stop();
    // This is also reached when a setting is refused in ApplySettings, so the driver created above
    // is destroyed here.
    ReleaseDriver();
    pacing_.reset();
    throw;
  }
}

ProcessResult TarnSource::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                  uint32_t dataSlot) {
  // Throws when build-up never ran or failed, because no driver exists then.
  if (driver_ == nullptr) ThrowFlowProcessError("TarnSource node " + std::to_string(id) + ": no chip (not built up)");
  FrameRecord& own = records[dataSlot];
  if (!settings_.asynchronous) {
    // The synchronous read fills the node's own record directly on the flow thread.
    flatbuffers::FlatBufferBuilder& builder = ser::ClearFrameRecord(own);
    // A failed read throws; only a wait that the run's stop ended gets here without a frame.
    if (ReadFrame(builder) != 0) return ProcessResult::EndOfData;
    own.MarkBuilt();
    return ProcessResult::Continue;
  }
  // With kNoTimeout, TakeNext waits without limit but asks CheckStop every 100 ms. A timeout of 0
  // or less does not wait at all.
  const int32_t timeout = settings_.asynchronousReadTimeoutMs;
  const auto next = acquisition_.TakeNext(
      timeout == kNoTimeout ? std::nullopt : std::optional<int32_t>(timeout),
      [this] { return services != nullptr && services->CheckStop(); },
      // Built by ReadFrame on the reading thread: its layout is the builder's.
      [&own](std::span<const uint8_t> frame) { own.Assign(frame, FrameRecord::kBuiltLayout); });
  switch (next) {
    case TarnAcquisition::Next::Frame:
      return ProcessResult::Continue;
    case TarnAcquisition::Next::Stopped:
      // The thread ended on a failed read and every frame it read before has been handed on: the
      // run fails here, naming the node and the driver's status (tear-down says it no more).
      if (acquisition_.Result() == TarnAcquisition::kFailedRead) {
        failureReported_ = true;
        ThrowFlowProcessError(AcquisitionFailure());
      }
      // A stop that followed no failed read, and came after the queue was drained, ends the data.
      return ProcessResult::EndOfData;
    case TarnAcquisition::Next::TimedOut:
      // A timeout or an interrupted wait gives Break, so this call yields no frame.
      break;
  }
  return ProcessResult::Break;
}

std::string TarnSource::AcquisitionFailure() const {
  // A failed read names the node already; a failure of the thread itself gets the name here.
  const std::string prefix = "TarnSource node " + std::to_string(id) + ": ";
  std::string text = acquisition_.Failure();
  // rfind at position 0 tests only for the prefix. For example, for node 3 the text "open failed"
  // becomes "TarnSource node 3: open failed", while text already starting with that prefix is
  // kept.
  return text.rfind(prefix, 0) == 0 ? text : prefix + text;
}

void TarnSource::ReleaseDriver() {
  // Cleared first, so a setter called after release only stores its value.
  driverReady_ = false;
  if (driver_ != nullptr) {
    tarndriver_destroy(driver_);
    driver_ = nullptr;
  }
}

void TarnSource::TearDown() {
  // Only asynchronous mode has a thread to stop. Stop returns its result, and kFailedRead marks a
  // read that failed.
  const bool readFailed = settings_.asynchronous && acquisition_.Stop() == TarnAcquisition::kFailedRead;
  // failureReported_ is true when Process has already thrown this failure, and then it is not told
  // twice.
  const bool untold = readFailed && !failureReported_;
  failureReported_ = false;
  // Drop counts still held are logged before the run's state is cleared.
  sweptOver_.Flush();
  lastCounter_.reset();
  // Released before any failure is reported: the chip, its timers and the raised priority.
  ReleaseDriver();
  pacing_.reset();
  // A failure the flow did not take from Process (the run ended first) is told now.
  if (untold) ThrowFlowProcessError(AcquisitionFailure());
  ResetRunState();
}

void TarnSource::ResetRunState() {
  // Connection, speed, intervals, timestamp unit and frame-area offset carry over to the next
  // build-up. Every other setting returns to its Settings default.
  Settings reset;
  reset.connection = settings_.connection;
  reset.sclkSpeedHz = settings_.sclkSpeedHz;
  reset.reportInterval = settings_.reportInterval;
  reset.stateChangeInterval = settings_.stateChangeInterval;
  reset.microsecondTimestamp = settings_.microsecondTimestamp;
  reset.frameAreaOffset = settings_.frameAreaOffset;
  settings_ = reset;
  publishAll_ = true;
  lastBins_ = -1;
  statePeriod_.reset();
  stateCountdown_ = 0;
  statistics_ = Statistics{};
}

}  // namespace Quillon::Corvane

// Three names register the same class, and none of them may run in place.
CORVANE_REGISTER_NODE("tarnSource", InPlace::Refused, Quillon::Corvane::TarnSource)
CORVANE_REGISTER_NODE("tarnSource_i2c", InPlace::Refused, Quillon::Corvane::TarnSource)
CORVANE_REGISTER_NODE("tarnSource_spi", InPlace::Refused, Quillon::Corvane::TarnSource)

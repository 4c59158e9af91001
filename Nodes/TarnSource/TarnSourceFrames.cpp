// TarnSource: one frame from the chip into a builder, with its state changes and the timing
// statistics.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <string>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/TarnSource/TarnSource.hpp"
#include "TarnDriver/TarnAdapters.hpp"
#include "TarnDriver/TarnDriver.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// ReadFrame returns this when the driver's wait for a frame was stopped: the read gave no frame,
// but the driver records failure status 0. It also returns this when the bin-count query fails; in
// either case the run ends as an end of data rather than a failure.
constexpr int kEndOfData = 2;

template <class T>
using Offset = flatbuffers::Offset<T>;

// Monotonic nanoseconds. They are the source of the microsecond timestamps and of the gap between
// frames; neither depends on wall-clock changes.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The milliseconds since the previous frame of any Tarn source in the process (0 for the first).
double MillisecondsSincePreviousFrame() {
  // There is one static counter for the whole process, so every TarnSource shares it. It starts at
  // the time of the first call, so that call measures about 0. exchange stores now and returns the
  // prior time in one step, so two sources on different threads each measure the gap since
  // whichever frame came last.
  static std::atomic<int64_t> previous{SteadyNanoseconds()};
  const int64_t now = SteadyNanoseconds();
  return static_cast<double>(now - previous.exchange(now)) / 1.0e6;
}

// Two lowercase hex digits, high nibble first; for example, 0x8A gives "8a".
std::string ToHex(uint8_t value) {
  static const char kDigits[] = "0123456789abcdef";
  return {kDigits[value >> 4], kDigits[value & 0xF]};
}

// Each overload hashes the key with Fnv1a32 and picks the scalar type from the argument type. So
// the uint32_t bins and SampleID become UInt32, the int32_t settings become Int32, and distances
// and FPS become Float.
Offset<ser::Parameter> Scalar(flatbuffers::FlatBufferBuilder& b, const char* key, int32_t value) {
  return ser::CreateParameter(b, ser::Fnv1a32(key), ser::MakeScalarInt32(b, value));
}

Offset<ser::Parameter> Scalar(flatbuffers::FlatBufferBuilder& b, const char* key, float value) {
  return ser::CreateParameter(b, ser::Fnv1a32(key), ser::MakeScalarFloat(b, value));
}

Offset<ser::Parameter> Scalar(flatbuffers::FlatBufferBuilder& b, const char* key, uint32_t value) {
  return ser::CreateParameter(b, ser::Fnv1a32(key), ser::MakeScalarUInt32(b, value));
}

}  // namespace

// Never returns. The node id and the fixed prefix let the caller tell which source failed.
void TarnSource::ReadFailed(const std::string& what) const {
  ThrowFlowProcessError("TarnSource node " + std::to_string(id) + ": Tarn Driver error: " + what);
}

namespace {

// Why tarndriver_read_frame gave no frame: its failed status, or none when its wait was stopped.
std::string ReadStatus(const tarndriver* driver) {
  // Formats the driver's recorded status as "name(status)" for the error text.
  const int status = tarndriver_read_failure(driver);
  return std::string(tarndriver_status_name(status)) + "(" + std::to_string(status) + ")";
}

}  // namespace

// Runs once per frame on the reading thread, and the steps keep a fixed order. The cadence and the
// bins come first, so that a bin change resizes the read buffer before any read. State changes are
// built before the frame read, because they describe the settings the frame was swept with.
int TarnSource::ReadFrame(flatbuffers::FlatBufferBuilder& b) {
  // 1. The state-change cadence.
  bool tick = false;
  // With statePeriod_ = 3, the countdown runs 0 (tick, set to 3), 2, 1, 0, then tick again, so the
  // sections repeat every fourth frame. With no period set, this never ticks.
  if (statePeriod_) {
    if (stateCountdown_ == 0) {
      tick = true;
      stateCountdown_ = *statePeriod_;
    } else {
      --stateCountdown_;
    }
  }

  // 2. The frame's geometry.
  uint32_t bins = 0;
  uint32_t triggerMode = 0;
  if (tarndriver_get_frame_bins(driver_, &bins) != 0) return kEndOfData;
  tarndriver_get_trigger_mode(driver_, &triggerMode);
  // Taken before step 4 clears publishAll_. Step 7 still needs to know that this call was the
  // first frame.
  const bool publishAll = publishAll_;
  const bool binsChanged = static_cast<int32_t>(bins) != lastBins_;

  // 3. The read buffer; a host-triggered chip first delivers a frame of the old settings.
  uint32_t counter = 0;
  // On the first frame the buffer is resized unconditionally. In trigger mode 2, one frame is read
  // into no buffer and dropped, so the frame kept next is swept with the new settings.
  if (publishAll) {
    tarn_resize_read_buffer(driver_);
    if (triggerMode == 2 && !tarndriver_read_frame(driver_, bins, nullptr, &counter, true)) {
      // A read that failed with status 0 was a stopped wait, so it ends the data; any other status
      // throws.
      if (tarndriver_read_failure(driver_) == 0) return kEndOfData;
      ReadFailed("reading the first frame failed with " + ReadStatus(driver_));
    }
  } else if (binsChanged) {
    tarn_resize_read_buffer(driver_);
  }

  // 4. State changes: the range section and the chip section.
  flatbuffers::FlatBufferBuilder scratch(1024);
  bool haveStateChanges = false;
  // A per-frame register list alone forces state changes on every frame, even when range and chip
  // settings are unchanged.
  if (binsChanged || !settings_.perFrameRegisters.empty() || publishAll || tick) {
    std::vector<std::pair<uint32_t, Offset<ser::ParameterSection>>> sections;
    if (binsChanged || publishAll || tick) {
      // Recording the bins here makes binsChanged false on later frames until the chip reports a
      // different count.
      lastBins_ = static_cast<int32_t>(bins);
      float start = 0.0f, end = 0.0f, binLength = 0.0f;
      tarndriver_get_frame_area(driver_, &start, &end);
      tarndriver_get_bin_length(driver_, &binLength);
      std::vector<Offset<ser::Parameter>> range{Scalar(scratch, "NumberOfBins", bins),
                                                Scalar(scratch, "RangeOffset", start),
                                                Scalar(scratch, "BinLength", binLength)};
      sections.emplace_back(
          RangeInfoIds::Section,
          ser::CreateParameterSection(scratch, RangeInfoIds::Section, scratch.CreateVectorOfSortedTables(&range)));
    }
    std::vector<Offset<ser::Parameter>> chip;
    if (publishAll || tick) {
      const Settings& s = settings_;
      const std::array<uint16_t, 2> pairShape{1, 2};
      const std::array<int32_t, 2> dac{s.dacMin, s.dacMax};
      const std::array<float, 2> area{s.frameAreaStart, s.frameAreaEnd};
      chip.push_back(Scalar(scratch, "SampleID", s.sampleId));
      chip.push_back(Scalar(scratch, "CenterFreq", s.centerFreq));
      chip.push_back(Scalar(scratch, "TXPower", s.txPower));
      chip.push_back(Scalar(scratch, "PRFDivisor", s.prfDivisor));
      chip.push_back(ser::CreateParameter(scratch, ser::Fnv1a32("DACRange"),
                                          ser::BuildVariantArray<ser::VariantType::Int32>(scratch, pairShape, dac)));
      chip.push_back(ser::CreateParameter(scratch, ser::Fnv1a32("FrameArea"),
                                          ser::BuildVariantArray<ser::VariantType::Float>(scratch, pairShape, area)));
      chip.push_back(Scalar(scratch, "FPS", s.fps));
      chip.push_back(Scalar(scratch, "Iterations", s.iterations));
      chip.push_back(Scalar(scratch, "PulsesPerStep", s.pulsesPerStep));
      chip.push_back(Scalar(scratch, "DownConversion", s.downConversion));
      chip.push_back(Scalar(scratch, "BytesPerCounter", s.bytesPerCounter));
      // Only the first frame, and ticks, carry the full chip section. Later frames carry only
      // GetRegs, if any is configured.
      publishAll_ = false;
    }
    if (!settings_.perFrameRegisters.empty()) {
      std::vector<uint8_t> rows;
      for (const uint8_t reg : settings_.perFrameRegisters) {
        uint8_t value = 0;
        // Register numbers from 0x80 upward address XIF registers at the number minus 0x80; for
        // example, 0x85 reads XIF 0x05. Lower numbers are PIF registers.
        const int status = reg >= 0x80 ? tarndriver_get_xif_register(driver_, static_cast<uint8_t>(reg - 0x80), &value)
                                       : tarndriver_get_pif_register(driver_, reg, &value);
        if (status != 0) {
          ReadFailed("reading register 0x" + ToHex(reg) + " of GetRegsPerFrame failed with " +
                     tarndriver_status_name(status) + "(" + std::to_string(status) + ")");
        }
        // The rows interleave register and value, giving the {n, 2} shape built below.
        rows.push_back(reg);
        rows.push_back(value);
      }
      const std::array<uint16_t, 2> shape{static_cast<uint16_t>(settings_.perFrameRegisters.size()), 2};
      chip.push_back(ser::CreateParameter(scratch, kKeyGetRegs, ser::BuildBinaryVariantArray(scratch, shape, rows)));
    }
    if (!chip.empty()) {
      sections.emplace_back(RadarSemantics::kSectionChipTarn,
                            ser::CreateParameterSection(scratch, RadarSemantics::kSectionChipTarn,
                                                        scratch.CreateVectorOfSortedTables(&chip)));
    }
    // Sections are sorted by id before they go into a sorted table vector, so that lookups by key
    // find them.
    std::sort(sections.begin(), sections.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto vector =
        ser::CreateSortedTableVector(scratch, sections.size(), [&](size_t i) { return sections[i].second; });
    scratch.FinishSizePrefixed(ser::CreateParameterSet(scratch, vector, 0));
    haveStateChanges = true;
  }
  Offset<flatbuffers::Vector<uint8_t>> stateChanges;
  if (haveStateChanges) {
    stateChanges =
        ser::CreateStateChanges(b, {scratch.GetBufferPointer(), scratch.GetSize()}, scratch.GetBufferMinAlignment());
  }

  // 5. The signal.
  bool downconversion = false;
  tarndriver_get_downconversion(driver_, &downconversion);
  Offset<ser::VariantArray> array;
  uint32_t arraySemantic = 0;
  if (settings_.numberFormat == Float) {
    const uint32_t count = downconversion ? 2 * bins : bins;
    float* samples = nullptr;
    // The vector is created uninitialised inside b, and the driver writes the samples straight
    // into it.
    const auto data = b.CreateUninitializedVector<float>(count, &samples);
    if (!tarndriver_read_frame(driver_, bins, samples, &counter, false)) {
      if (tarndriver_read_failure(driver_) == 0) return kEndOfData;
      ReadFailed("reading a frame failed with " + ReadStatus(driver_));
    }
    const std::array<uint16_t, 2> shape{static_cast<uint16_t>(downconversion ? 2 : 1), static_cast<uint16_t>(bins)};
    const auto shapeVector = b.CreateVector(shape.data(), shape.size());
    ser::VariantArrayBuilder builder(b);
    builder.add_type(ser::VariantType::Float);
    builder.add_shape(shapeVector);
    builder.add_data_float(data);
    array = builder.Finish();
    arraySemantic = downconversion ? RadarSemantics::kArrayBbiqFloat32 : RadarSemantics::kArrayRfFloat32;
  } else {
    // length is the raw frame's total bytes, and width is the bytes per counter. An RF frame may
    // hold more counters than bins.
    uint32_t length = 0;
    uint32_t width = 0;
    tarndriver_get_frame_length(driver_, &length);
    tarndriver_get_bytes_per_counter(driver_, &width);
    rawFrame_.assign(length, 0);
    if (!tarndriver_read_frame(driver_, bins, rawFrame_.data(), &counter, true)) {
      if (tarndriver_read_failure(driver_) == 0) return kEndOfData;
      ReadFailed("reading a frame failed with " + ReadStatus(driver_));
    }
    // An RF frame starts with the alignment offset's counters before the first wanted bin; the
    // array keeps the bins' counters only.
    const uint64_t skip = downconversion || width == 0 ? 0 : (uint64_t{length} / width - bins) * width;
    // For example, length 120 and width 4 give 30 counters. With 25 bins, skip is (30 − 25) × 4 =
    // 20 bytes and kept is 100 bytes, ending exactly at 120. With downconversion, skip is 0 and
    // kept is bins × width × 2.
    const uint64_t kept = uint64_t{bins} * width * (downconversion ? 2 : 1);
    // This check keeps the span below inside rawFrame_.
    if (skip + kept > length) {
      ReadFailed("a frame of " + std::to_string(length) + " bytes holds no " + std::to_string(bins) + " bins of " +
                 std::to_string(width) + " bytes");
    }
    const std::span<const uint8_t> bytes(rawFrame_.data() + skip, kept);
    if (downconversion) {
      const std::array<uint16_t, 3> shape{static_cast<uint16_t>(bins), 2, static_cast<uint16_t>(width)};
      array = ser::BuildBinaryVariantArray(b, shape, bytes);
    } else {
      const std::array<uint16_t, 2> shape{static_cast<uint16_t>(bins), static_cast<uint16_t>(width)};
      array = ser::BuildBinaryVariantArray(b, shape, bytes);
    }
    arraySemantic = downconversion ? RadarSemantics::kArrayBbiqBytes : RadarSemantics::kArrayRfBytes;
  }

  // A chip pacing itself numbers its sweeps: a gap since the frame read before is frames it swept
  // over while the flow was busy (the I2C adapter counts the frames it reads: no gaps). A counter
  // that goes back (a restarted chip, a wrap) tells nothing.
  if (lastCounter_ && counter > *lastCounter_ + uint64_t{1}) {
    // For example, a last counter of 10 followed by 13 counts 2 swept frames. The uint64_t
    // arithmetic keeps a last counter of UINT32_MAX from wrapping the +1.
    sweptOver_.Drop("the chip swept on before it was read (a pass slower than the frame period)",
                    uint64_t{counter} - *lastCounter_ - 1);
  }
  lastCounter_ = counter;
  // Drops are collected in sweptOver_ and reported when it decides a report is due, not on every
  // gap.
  sweptOver_.FlushIfDue();

  // 6. The time stamp.
  uint64_t timestamp = 0;
  // The microsecond form is monotonic time with an arbitrary origin. The default is wall-clock
  // milliseconds since the epoch.
  if (settings_.microsecondTimestamp) {
    timestamp = static_cast<uint64_t>(SteadyNanoseconds() / 1000);
  } else {
    timestamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // 7. and 8. Timing statistics (one-pass moments), reported every ReportInterval x FPS frames.
  const double x = MillisecondsSincePreviousFrame();
  Statistics& st = statistics_;
  if (!publishAll) {
    // This is a one-pass update of the mean and the 2nd to 4th central moments. m4 must use the
    // old m2 and m3, and m3 the old m2, so the updates run in the order m4, m3, m2.
    st.count += 1;
    const double n = static_cast<double>(st.count);
    const double delta = x - st.mean;
    const double deltaN = delta / n;
    const double deltaN2 = deltaN * deltaN;
    const double term = delta * deltaN * (n - 1);
    st.mean += deltaN;
    st.m4 += term * deltaN2 * (n * n - 3 * n + 3) + 6 * deltaN2 * st.m2 - 4 * deltaN * st.m3;
    st.m3 += term * deltaN * (n - 2) - 3 * deltaN * st.m2;
    st.m2 += term;
  }
  // For example, ReportInterval 10 s at FPS 20 reports once more than 200 frames are counted. The
  // statistics then start again from zero.
  if (static_cast<double>(settings_.reportInterval) * settings_.fps < static_cast<double>(st.count)) {
    const double n = static_cast<double>(st.count);
    // The report gives the mean milliseconds and the FPS implied by it, the sample standard
    // deviation (n − 1), the skewness and the excess kurtosis (kurtosis minus 3).
    CVLOG(LogLevel::Debug) << std::setprecision(4) << "TarnSource ms/frame: mean=" << st.mean
                           << " (fps=" << 1000.0 / st.mean << "), std=" << std::sqrt(st.m2 / (n - 1))
                           << ", skew=" << std::sqrt(n) * st.m3 / std::pow(st.m2, 1.5)
                           << ", kurtosis=" << n * st.m4 / (st.m2 * st.m2) - 3;
    st = Statistics{};
  }

  // 9. The frame.
  const uint32_t signalSemantic =
      settings_.microsecondTimestamp ? RadarSemantics::kSignalRadarTarnUs : RadarSemantics::kSignalRadarTarn;
  // Each frame carries one signal holding one array. Its sequence number is the chip's frame
  // counter.
  const auto signals = ser::CreateSortedTableVector(b, 1, [&](size_t) {
    const auto arrays =
        ser::CreateSortedTableVector(b, 1, [&](size_t) { return ser::CreateSignalArray(b, arraySemantic, array); });
    return ser::CreateSignal(b, signalSemantic, arrays, 0);
  });
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, counter, timestamp, 0, stateChanges, signals));
  return 0;
}

}  // namespace Quillon::Corvane

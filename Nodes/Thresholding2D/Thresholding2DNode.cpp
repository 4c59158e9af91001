/*
 * Per range bin, this code tests the Doppler power row of a range-Doppler frame against the
 * matching noise-map row, using a range-dependent SNR threshold, and writes the strongest
 * crossings as a thresholded frame. SetParameters stores the curve and the limits. Process reads
 * range information from any parent's state changes; once it is valid, Initialise turns the curve
 * into a table of linear thresholds per range bin and refills a fixed pool of detection records.
 * Each later call pairs the two rows, which must name the same range bin, and hands them to
 * Detect, which keeps at most MaxNumDetsPerRangeBin per bin and MaxNumDetections from the window's
 * first bin on. WriteFrame then serialises that bin's list. The pool records of a bin's list stay
 * in use until the next Detect call returns them.
 */
#include "Nodes/Thresholding2D/Thresholding2DNode.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;
// Range in metres on each side of zero range. Initialise maps both ends to bins and clamps them to
// the range map, so a shorter map is covered whole.
constexpr float kWindowMetres = 999.9f;

// Prefix(id) opens each configuration and process error of this node with its type name and id.
constexpr NodeErrorPrefixOf Prefix{"thresholding2D"};

// The key table's valid values (KeyLimits.hpp); the threshold curve as a whole (a value for each
// point) is refused when the node sets up.
constexpr KeyLimit kThresholding2DLimits[] = {
    FloatList("ThSNR_dB", 2, Thresholding2DNode::MaxPoints, false),
    FloatList("RangeVec", 2, Thresholding2DNode::MaxPoints, false),
    FloatList("RangeMinMax", 1, 2, false),
    IntAtLeast("Stride_Doppler", 1),
    IntAtLeast("Stride_Range", 1),
    IntAtLeast("MaxNumDetsPerRangeBin", 0),
    IntAtLeast("MaxNumDetections", 0),
};

// A Float list replaces the member (its length held to the table).
void ReadList(const ser::ParameterSection* section, const char* key, std::vector<float>& member) {
  // A missing key or an empty list yields no values, so the member keeps its earlier value. Later
  // sections override earlier ones in the same way.
  const auto values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  if (!values.empty()) member.assign(values.begin(), values.end());
}

}  // namespace

void Thresholding2DNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                       std::span<const SectionRef> sections) {
  // Every node section is checked against the key limits before any member changes, so a refused
  // value leaves the whole earlier set in place.
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    CheckKeyLimits(section, kThresholding2DLimits, Prefix(id));
  });
  // The range-Doppler helper gets the node's sections before the set; Initialise later takes
  // FFTSize from its settings.
  rangeDopplerHelper_.UseNodeSections(sections);
  rangeDopplerHelper_.SetParameters(parameterSet);
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    ReadList(section, "ThSNR_dB", ThSNR_dB);
    ReadList(section, "RangeVec", RangeVec);
    std::vector<float> minMax;
    ReadList(section, "RangeMinMax", minMax);
    // Only as many values as were given are copied, so a single value replaces the first
    // RangeMinMax entry and leaves the second.
    std::copy(minMax.begin(), minMax.end(), RangeMinMax.begin());
    // GetInt32At yields nothing for an absent key, which leaves the member as it was.
    if (auto v = ser::GetInt32At(value("Stride_Doppler"), 0)) Stride_Doppler = *v;
    if (auto v = ser::GetInt32At(value("Stride_Range"), 0)) Stride_Range = *v;
    if (auto v = ser::GetInt32At(value("MaxNumDetsPerRangeBin"), 0)) MaxNumDetsPerRangeBin = *v;
    if (auto v = ser::GetInt32At(value("MaxNumDetections"), 0)) MaxNumDetections = *v;
  });
}

// Runs from Process when the range information is valid and the node is not yet set up. It refuses
// a bad set before building anything, then resets the pool and the heap so no earlier detection
// survives.
void Thresholding2DNode::Initialise() {
  const auto refuse = [this](const std::string& what) { ThrowFlowConfigurationError(Prefix(id) + what); };
  if (Stride_Range < 1 || Stride_Doppler < 1)
    refuse("Stride_Range = " + std::to_string(Stride_Range) +
           " and Stride_Doppler = " + std::to_string(Stride_Doppler) + " refused, both must be at least 1");
  if (MaxNumDetsPerRangeBin < 0 || MaxNumDetections < 0)
    refuse("MaxNumDetsPerRangeBin = " + std::to_string(MaxNumDetsPerRangeBin) +
           " and MaxNumDetections = " + std::to_string(MaxNumDetections) + " refused, neither may be negative");
  if (RangeVec.size() < 2 || ThSNR_dB.size() < RangeVec.size())
    refuse("the threshold curve needs at least two RangeVec points and a ThSNR_dB value for each (" +
           std::to_string(RangeVec.size()) + " and " + std::to_string(ThSNR_dB.size()) + " given)");
  // The negated comparison also refuses a NaN bin length.
  if (!(rangeInfo_.BinLength > 0.0f) || !std::isfinite(rangeInfo_.BinLength) ||
      !std::isfinite(rangeInfo_.RangeOffset) || rangeInfo_.NumberOfBins == 0)
    refuse("range information with " + std::to_string(rangeInfo_.NumberOfBins) + " bins of " +
           std::to_string(rangeInfo_.BinLength) + " m from " + std::to_string(rangeInfo_.RangeOffset) + " m refused");
  const RangeDopplerSettings settings = rangeDopplerHelper_.GetRangeDopplerConfig();
  if (settings.FFTSize == 0 || settings.FFTSize > 65535)
    refuse("FFTSize = " + std::to_string(settings.FFTSize) + " refused, expected 1 .. 65535");
  fftSize_ = settings.FFTSize;

  // Maps a range in metres to the nearest bin, clamped to 0 .. NumberOfBins-1. For example, with
  // offset 0, a bin length of 0.5 m and 100 bins, 10.2 m gives 20.9, which truncates to 20, and
  // -999.9 m clamps to 0.
  const auto binOf = [this](float x) {
    const float bin = (x - rangeInfo_.RangeOffset) / rangeInfo_.BinLength + 0.5f;
    const float last = static_cast<float>(rangeInfo_.NumberOfBins - 1);
    return static_cast<int32_t>(std::clamp(std::trunc(bin), 0.0f, last));
  };
  firstBin_ = binOf(-kWindowMetres);
  lastBin_ = binOf(kWindowMetres);
  // binOf rises with x because BinLength is positive, so lastBin_ is never below firstBin_ and
  // bins is at least 1.
  const size_t bins = static_cast<size_t>(lastBin_ - firstBin_ + 1);
  if (bins > MaxTableBins)
    refuse("range window of " + std::to_string(bins) + " bins refused, the threshold table holds " +
           std::to_string(MaxTableBins));
  // The curve points are shifted by RangeOffset so that they match x, which is the bin's distance
  // from the offset.
  std::vector<float> xs(RangeVec);
  for (float& x : xs) x -= rangeInfo_.RangeOffset;
  const size_t n = xs.size();
  tableSize_ = 0;
  // Interpolates the curve linearly for each bin, extending the first or last segment outside the
  // curve; only the first RangeVec.size() ThSNR_dB values are used. For example, RangeVec {0,100},
  // ThSNR_dB {10,20} and x = 50 give 15 dB, stored as 10^1.5, about 31.6, a linear power-to-noise
  // ratio.
  for (int32_t r = firstBin_; r <= lastBin_; ++r) {
    const float x = static_cast<float>(r) * rangeInfo_.BinLength;
    size_t l = 0;
    if (x < xs.front()) {
      l = 0;
    } else if (x > xs.back()) {
      l = n - 2;
    } else {
      while (l + 2 < n && !(xs[l] <= x && x <= xs[l + 1])) ++l;
    }
    const float t = ThSNR_dB[l] + (ThSNR_dB[l + 1] - ThSNR_dB[l]) / (xs[l + 1] - xs[l]) * (x - xs[l]);
    table_[tableSize_++] = std::pow(10.0f, t / 10.0f);
  }
  freeCount_ = 0;
  // Fills the free list with PoolSize-1 down to 0, so the first record taken from its end is
  // record 0.
  for (size_t i = 0; i < PoolSize; ++i) freeList_[freeCount_++] = static_cast<uint8_t>(PoolSize - 1 - i);
  heapSize_ = 0;
  listSize_ = 0;
  CVLOG(LogLevel::Debug) << "initialised thresholding node: " << id;
  initialised_ = true;
}

// Leaves in list_ the kept detections of bin r as pool indices, strongest first. d gives the
// inclusive Doppler cell ranges [d[0], d[1]] and [d[2], d[3]].
void Thresholding2DNode::Detect(int32_t r, std::span<const float> power, std::span<const float> noise,
                                std::span<const uint32_t> d) {
  // The previous bin's detections go back to the pool.
  for (size_t i = 0; i < listSize_; ++i) freeList_[freeCount_++] = list_[i];
  listSize_ = 0;
  // Bins outside the window or off the range stride end with an empty list, after their earlier
  // records have already gone back to the pool.
  if (r < firstBin_ || r > lastBin_ || r % Stride_Range != 0) return;
  // keptInFrame_ counts from the window's first bin onward and is reset only there.
  if (r == firstBin_) keptInFrame_ = 0;
  if (MaxNumDetsPerRangeBin == 0) return;

  const float threshold = table_[static_cast<size_t>(r - firstBin_)];
  // With this comparator the heap top is the weakest kept detection, and that is the one dropped
  // when a limit is passed.
  const auto weaker = [this](uint8_t a, uint8_t b) { return pool_[a].power > pool_[b].power; };  // min-heap
  const auto scan = [&](uint32_t from, uint32_t to, auto noiseIndex) {
    for (uint32_t k = from; k <= to; k += static_cast<uint32_t>(Stride_Doppler)) {
      const float q = noise[noiseIndex(k)];
      const float p = power[k];
      if (p / q < threshold) continue;  // a NaN ratio is not below: a detection
      // An empty pool ends this range's scan and counts the loss; the other Doppler range is still
      // scanned.
      if (freeCount_ == 0) {
        ++lost_;
        return;
      }
      const uint8_t index = freeList_[--freeCount_];
      pool_[index] = {static_cast<int16_t>(r), static_cast<int16_t>(k), p, q};
      heap_[heapSize_++] = index;
      std::push_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(heapSize_), weaker);
      // Once a limit is reached, each new crossing is pushed and the weakest is popped, so the
      // kept set holds the strongest seen so far while the count stays the same. If the sweep
      // limit is reached and the heap is empty, the new crossing is dropped at once.
      if (heapSize_ > static_cast<size_t>(MaxNumDetsPerRangeBin) || keptInFrame_ >= MaxNumDetections) {
        std::pop_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(heapSize_), weaker);
        freeList_[freeCount_++] = heap_[--heapSize_];
      } else {
        ++keptInFrame_;
      }
    }
  };
  // The noise row holds the [d[2], d[3]] cells first and then [d[0], d[1]]. For example, with d =
  // {0,3,12,15}, cells 12..15 read noise values 0..3 and cells 0..3 read noise values 4..7.
  if (d[0] <= d[1]) scan(d[0], d[1], [&](uint32_t k) { return (d[3] - d[2] + 1) + (k - d[0]); });
  if (d[2] <= d[3]) scan(d[2], d[3], [&](uint32_t k) { return k - d[2]; });
  // Weakest first off the heap, so the list ends up strongest first.
  listSize_ = heapSize_;
  // Each pop moves the weakest detection to the heap's end, and it is written at the same position
  // of list_, so list_[0] ends up as the strongest.
  while (heapSize_ > 0) {
    std::pop_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(heapSize_), weaker);
    --heapSize_;
    list_[heapSize_] = heap_[heapSize_];
  }
}

ProcessResult Thresholding2DNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                          uint32_t dataSlot) {
  // With no input there is nothing to pair.
  if (inputs.empty()) return ProcessResult::Break;
  chipCheck_.Check(records, inputs, "thresholding2D", id, [this] { return HeldChipSettingsOf(rangeDopplerHelper_); });
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  std::span<const float> power, noise;
  std::span<const uint32_t> dopplerIndex;
  int32_t rdBin = -1, noiseBin = -1;
  bool havePower = false;
  // Any parent may carry the range information (the noise map sends it with its first valid row,
  // long after the range-Doppler node sent it with a row this node never ran on).
  for (uint32_t slot : inputs) {
    // rangeInfo_ is kept once it is valid, so a refused set-up is tried again on the next call.
    if (initialised_) break;
    if (!rangeInfo_.valid && !records[slot].HoldsRawBuffer())
      rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(records[slot]));
    if (rangeInfo_.valid) Initialise();
  }
  for (uint32_t slot : inputs) {
    FrameRecord& record = records[slot];
    record.RefuseRawBuffer("thresholding2D", id, slot);
    const ser::SignalFrame* frame = record.GetSignalFrame();
    // The sequence number and timestamp of the last input are the ones written out.
    sequenceNumber = record.GetSequenceNumber();
    timestamp = record.GetTimestamp();
    if (frame == nullptr || frame->signals() == nullptr || frame->signals()->size() == 0)
      ThrowFlowProcessError(Prefix(id) + "the frame of data slot " + std::to_string(slot) + " holds no signal");
    const uint32_t semantic = frame->signals()->Get(0)->signal_semantic();
    if (semantic == kSignalRangeDoppler) {
      const auto bin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalRangeDoppler, kArrayRangeBin);
      if (bin.data.empty()) ThrowFlowProcessError("bad rangebin data");
      rdBin = bin.data[0];
      const auto row = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRangeDoppler, kArrayRdPower);
      if (!row.data.empty()) {
        // The row must hold a value for every Doppler cell, matching the FFTSize that Initialise
        // stored.
        if (row.shape.size() < 2 || row.shape[1] != fftSize_ || row.data.size() < fftSize_)
          ThrowFlowProcessError("fftsize error");
        power = row.data;
        havePower = true;
      }
    } else if (semantic == kSignalNoiseMap) {
      const auto bin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalNoiseMap, kArrayRangeBin);
      if (bin.data.empty()) ThrowFlowProcessError("bad noisemap data");
      noiseBin = bin.data[0];
      const auto index = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kSignalNoiseMap, kArrayDopplerIndex);
      if (index.data.empty()) ThrowFlowProcessError("missing doppler idx vector from noisemap");
      dopplerIndex = index.data;
      noise = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalNoiseMap, kArrayNoiseMapRow).data;
    } else {
      // A frame of any other semantic ends the call without output.
      return ProcessResult::Break;
    }
  }
  // Nothing is written until the node is set up and a noise-map row arrives; a range-Doppler row
  // that comes alone is dropped.
  if (!initialised_ || noise.empty()) return ProcessResult::Break;
  if (!havePower) ThrowFlowProcessError("empty rangedoppler vector call to thresholding");
  // Both rows must describe the same range bin.
  if (rdBin != noiseBin) ThrowFlowProcessError("rangebin from rd and nmap different");
  CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32", rdBin, rangeInfo_.NumberOfBins, Prefix.typeName.data(),
                            id);
  if (rdBin > 32767)  // detection records hold 16-bit bins
    ThrowFlowProcessError(Prefix(id) + "range bin " + std::to_string(rdBin) + " refused, at most 32767");
  // The indices and the row come from another node: they must stay inside the power row and the
  // noise row before anything is read through them.
  const auto& d = dopplerIndex;
  // width is the number of cells in both inclusive ranges, with an empty range counting 0. For
  // example, {0,3,12,15} needs 8 noise values.
  const bool indicesFit = d.size() >= 4 && d[0] < fftSize_ && d[1] < fftSize_ && d[2] < fftSize_ && d[3] < fftSize_;
  const size_t width = indicesFit ? (d[1] >= d[0] ? d[1] - d[0] + 1 : 0) + (d[3] >= d[2] ? d[3] - d[2] + 1 : 0) : 0;
  if (!indicesFit || noise.size() < width)
    ThrowFlowProcessError(Prefix(id) + "noise-map row of " + std::to_string(noise.size()) + " values with " +
                          std::to_string(d.size()) + " Doppler indices refused: four indices below FFTSize " +
                          std::to_string(fftSize_) + " and a value for every cell between them are needed");
  // Detect runs for every matched pair, so bins skipped by the window or the stride still yield a
  // frame, with an empty list.
  Detect(rdBin, power, noise, d.first(4));
  WriteFrame(records[dataSlot], sequenceNumber, timestamp, rdBin);
  return ProcessResult::Continue;
}

void Thresholding2DNode::WriteFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp, int32_t rangeBin) {
  // Doppler bins are written with the two halves of the axis swapped. For example, with FFTSize
  // 256, bin 10 becomes 138 and bin 200 becomes 72.
  const auto half = static_cast<int32_t>(fftSize_ / 2);
  for (size_t i = 0; i < listSize_; ++i) {
    const Detection& det = pool_[list_[i]];
    const int32_t k = det.dopplerBin;
    rows_[4 * i + 0] = static_cast<float>(det.rangeBin);
    rows_[4 * i + 1] = static_cast<float>(k < half ? k + half : k - half);
    rows_[4 * i + 2] = det.power;
    rows_[4 * i + 3] = det.noise;
  }
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // The range information goes out only with the first frame written; later frames carry no state
  // changes.
  if (!rangeInfoWritten_) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoWritten_ = true;
  }
  const uint32_t nodeId = id;
  const std::array<uint16_t, 1> one{1};
  // The list array has the shape (detections, 4), each row holding range bin, shifted Doppler bin,
  // power and noise.
  const std::array<uint16_t, 2> listShape{static_cast<uint16_t>(listSize_), 4};
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {kArrayNodeId, one, std::span<const uint32_t>(&nodeId, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Int32>(
          b, {kArrayRangeBin, one, std::span<const int32_t>(&rangeBin, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ArrayThresholdingList, listShape, std::span<const float>(rows_.data(), 4 * listSize_)})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, SignalThresholded, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // After the size-prefixed finish, MarkWritten flags the record as holding this frame.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  own.MarkWritten();
}

}  // namespace Quillon::Corvane

// Registers the node type under the key thresholding2D, with in-place use refused.
CORVANE_REGISTER_NODE("thresholding2D", InPlace::Refused, Quillon::Corvane::Thresholding2DNode)

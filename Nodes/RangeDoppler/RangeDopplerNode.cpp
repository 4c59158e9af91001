#include "Nodes/RangeDoppler/RangeDopplerNode.hpp"

#include <algorithm>
#include <array>
#include <boost/numeric/conversion/cast.hpp>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/RadarSupport/Windows.hpp"
#include "Nodes/RangeDoppler/RangeDopplerKernel.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr uint32_t kArrayRdComplex = 0x6A85119F;                      // ARRAY_SEMANTIC_RD_COMPLEX
constexpr uint32_t kArrayPowerMap = RadarSemantics::kArrayRdPower2D;  // ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D
constexpr uint32_t kArrayComplexMap = 0x787CD8E4;                     // ARRAY_SEMANTIC_RD_COMPLEX_2D
// Both the range-bin count and NumFramesInPD are held to this bound, so the uint16_t casts in the
// map shape stay exact.
constexpr int64_t kMaxDimension = 65535;                              // array dimensions are 16-bit

constexpr NodeErrorPrefixOf Prefix{"rangeDoppler"};

template <uint32_t N>
std::string TypeName() {
  // For example, N = 0 gives "rangeDoppler" and N = 256 gives "rangeDoppler_256", the same names
  // the registrations at the end use.
  return N == 0 ? std::string("rangeDoppler") : "rangeDoppler_" + std::to_string(N);
}

}  // namespace

// Always throws. The section tag is reported as fast only when chosenSemantic is known and maps to
// RD_FAST, so an unknown semantic is reported as the slow section.
template <uint32_t N>
void RangeDopplerNode<N>::RefuseFftSize(int64_t fftSize) const {
  ThrowFlowConfigurationError(
      "fftsize in parameter file not matching specified rangedopplernode with fftsize=" + std::to_string(N) + " (" +
      NodeErrorPrefix(TypeName<N>(), id) + "FFTSize = " + std::to_string(fftSize) + " in the section tagged " +
      RangeDopplerHelper::TagKey + " = " +
      (RangeDopplerKindById.contains(helper_.chosenSemantic) &&
               RangeDopplerKindById.at(helper_.chosenSemantic) == RD_FAST
           ? "rangedoppler.fast"
           : "rangedoppler.slow") +
      ", expected " + std::to_string(N) + "; a rangeDoppler node takes any supported size)");
}

template <uint32_t N>
void RangeDopplerNode<N>::CheckDeliveredParameters() const {
  // Not given yet is no refusal: Flow.set_parameters may still give it, the first frame insists.
  if constexpr (N > 0) {
    // With N = 256, an FFTSize of 512 is refused here, while an FFTSize of 0 passes and is judged
    // again in initialise.
    if (helper_.FFTSize != 0 && helper_.FFTSize != static_cast<int32_t>(N)) RefuseFftSize(helper_.FFTSize);
  }
}

template <uint32_t N>
void RangeDopplerNode<N>::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                        std::span<const SectionRef> sections) {
  helper_.UseNodeSections(sections);  // only while it has none
  // Staged copy: helper_ is replaced only after the size comparison and the key-limit checks, so a
  // refused set leaves it as it was.
  RangeDopplerHelper staged = helper_;
  staged.SetParameters(parameterSet);
  // Before the first frame, any sizes are taken; only initialise fixes them.
  if (initialised_) {
    // Window and buffers are sized at the first frame: a set that changes the sizes later is
    // refused whole and the node goes on as it was set up.
    SettingsFixedAtFirstFrame fixed;
    fixed.Compare("FFTSize", staged.FFTSize, fftSize_);
    fixed.Compare("NumFramesInPD", staged.NumFramesInPD, framesInPD_);
    // A refused set returns before anything is applied, neither the helper nor the node's own
    // keys.
    if (!fixed.Accept(Prefix(id), sections.empty())) return;
  }
  // FFTwinType is judged when the window is made (its text names the window types).
  static constexpr KeyLimit kLimits[] = {FloatWithin("HannboxPercent", 0.0, 100.0)};
  // Limits are checked over every node section before helper_ or any node key is changed.
  ForEachNodeSection(parameterSet, sections,
                     [this](const ser::ParameterSection* section) { CheckKeyLimits(section, kLimits, Prefix(id)); });
  helper_ = staged;
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    // A key absent from a section leaves its member unchanged. FFTwinType and HannboxPercent are
    // still read after the first frame, but the window is built only in initialise.
    if (auto v = ser::GetInt32At(value("FFTwinType"), 0)) FFTwinType = *v;
    if (auto v = ser::GetBoolAt(value("EnableDCRemoval"), 0)) EnableDCRemoval = *v;
    if (auto v = ser::GetFloatAt(value("HannboxPercent"), 0)) HannboxPercent = *v;
    if (auto v = ser::GetFloatAt(value("NormalizationFactor"), 0)) NormalizationFactor = *v;
    if (auto v = ser::GetBoolAt(value("Convert2Pwr"), 0)) Convert2Pwr = *v;
    if (auto v = ser::GetBoolAt(value("OutputRangeDoppler2D"), 0)) OutputRangeDoppler2D = *v;
  });
}

template <uint32_t N>
void RangeDopplerNode<N>::initialise(int64_t count) {
  // This is stored before the bound check, and it is 0 for a non-positive count.
  rangeBinCount_ = count > 0 ? static_cast<uint64_t>(count) : 0;
  if (count <= 0 || count > kMaxDimension)
    ThrowFlowProcessError(Prefix(id) + "range-bin count " + std::to_string(count) +
                          " refused, expected 1 to 65535 range bins per sweep");
  // The helper must hold every range-Doppler key; InvalidText names the missing ones.
  if (!helper_.IsValid()) {
    ThrowFlowConfigurationError("not all rangedoppler parameters set" + helper_.InvalidText(Prefix(id)));
  }
  const RangeDopplerSettings settings = helper_.GetRangeDopplerConfig();
  CVLOG(LogLevel::Debug) << "rdtype set to "
                         << RangeDopplerKindNames.at(RangeDopplerKindById.at(static_cast<uint32_t>(settings.Semantic)));
  const uint32_t fftSize = settings.FFTSize;
  // N = 0 only caps the size here; a size below the cap that is not a power of two from 16 up
  // throws later, when ForwardFft dispatches at run time.
  if constexpr (N == 0) {
    if (fftSize > MaxFFTSize) ThrowFlowConfigurationError("fftsize too big");
  } else {
    if (fftSize != N) RefuseFftSize(fftSize);
  }
  CVLOG(LogLevel::Debug) << "fftsize in rangedopplernode set to " << fftSize;

  const uint32_t length = settings.NumFramesInPD;
  if (length < 1 || length > kMaxDimension)
    ThrowFlowConfigurationError(Prefix(id) + "NumFramesInPD = " + std::to_string(length) +
                                " refused, expected a window of 1 to 65535 frames");
  // The window has NumFramesInPD weights, not FFTSize. Process refuses more samples than this, so
  // the window is never read past its end.
  std::vector<float> window(length);
  switch (FFTwinType) {
    case 0:
      std::fill(window.begin(), window.end(), 1.0f);
      break;
    case 1:
      HanningWindow(window);
      break;
    case 2:
      HannBoxWindow(window, HannboxPercent);
      break;
    default:
      ThrowRuntimeError("unrecognized fftwinType: FFTwinType = " + std::to_string(FFTwinType) +
                        ", expected 0 (rectangular), 1 (Hann) or 2 (Hann-box)");
  }
  // windowSum_ keeps the sum of the unscaled window. Without DC removal, the normalization is
  // baked into the weights, so NormalizationFactor and EnableDCRemoval act as they stood at the
  // first frame. With DC removal, the weights stay unscaled because WindowWithDCRemoval applies
  // normalization / windowSum itself.
  const float sum = WindowSum(window);
  const float scale = EnableDCRemoval ? 1.0f : NormalizationFactor / sum;
  for (float& w : window) w *= scale;

  window_ = std::move(window);
  windowSum_ = sum;
  fftSize_ = fftSize;
  framesInPD_ = length;
  // This holds interleaved (re, im) pairs for fftSize bins. Transform zero-pads it to full length
  // on every frame.
  spectrum_.assign(size_t{2} * fftSize, 0.0f);
  // The map is allocated here only if it is wanted at the first frame; otherwise PlaceMapRow
  // allocates it when first asked.
  if (OutputRangeDoppler2D) {
    // The map is sized for complex rows; power rows use only its first rangeBinCount_ * fftSize
    // floats.
    mapRows_.assign(rangeBinCount_ * 2 * fftSize, 0.0f);
    rowPlaced_.assign(rangeBinCount_, false);
  }
  mapRowLength_ = 0;
  mapHoldsRows_ = false;
  initialised_ = true;
}

template <uint32_t N>
void RangeDopplerNode<N>::WindowWithDCRemoval(std::span<const float> i, std::span<const float> q,
                                              std::span<const float> window, float windowSum, float normalization,
                                              float* out) {
  const size_t n = i.size();
  float sumI = 0.0f;
  float sumQ = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    sumI += i[k] * window[k];
    sumQ += q[k] * window[k];
  }
  const float meanI = sumI / windowSum;
  const float meanQ = sumQ / windowSum;
  const float c = normalization / windowSum;
  for (size_t k = 0; k < n; ++k) {
    out[2 * k] = (i[k] - meanI) * c * window[k];
    out[2 * k + 1] = (q[k] - meanQ) * c * window[k];
  }
}

template <uint32_t N>
void RangeDopplerNode<N>::Transform(std::span<const float> i, std::span<const float> q, uint32_t fftSize) {
  const size_t n = i.size();
  float* x = spectrum_.data();
  if (EnableDCRemoval) {
    WindowWithDCRemoval(i, q, window_, windowSum_, NormalizationFactor, x);
  } else {
    RangeDopplerKernel::WindowInterleave(i, q, window_, x);
  }
  // The tail still holds the previous frame's FFT output, so it must be cleared. Example: n = 48
  // and fftSize = 64 zero floats 96 to 127.
  std::fill(x + 2 * n, x + 2 * size_t{fftSize}, 0.0f);
  RangeDopplerKernel::ForwardFft<N>(fftSize, x);
  // After this, only the first fftSize floats are powers; the rest keep FFT values and are not
  // emitted.
  if (Convert2Pwr) RangeDopplerKernel::MagSquaredInPlace(x, fftSize);
}

template <uint32_t N>
void RangeDopplerNode<N>::PlaceMapRow(size_t index, size_t rowLength) {
  // Capacity is always that of complex rows, so a change of Convert2Pwr never needs a
  // reallocation.
  const size_t capacity = rangeBinCount_ * 2 * fftSize_;
  if (mapRows_.size() != capacity || rowPlaced_.size() != rangeBinCount_) {  // once, when the map is first asked for
    mapRows_.assign(capacity, 0.0f);
    rowPlaced_.assign(rangeBinCount_, false);
  }
  // A sweep whose row kind changes is not a map of one kind: start it again.
  if (mapHoldsRows_ && rowLength != mapRowLength_) std::fill(rowPlaced_.begin(), rowPlaced_.end(), false);
  mapRowLength_ = rowLength;
  // With complex rows of 2 * fftSize floats, half is fftSize floats, which is fftSize / 2 whole
  // pairs, so no (re, im) pair is split.
  RangeDopplerKernel::FftShiftRow(spectrum_.data(), rowLength, mapRows_.data() + index * rowLength);
  rowPlaced_[index] = true;
  mapHoldsRows_ = true;
}

template <uint32_t N>
void RangeDopplerNode<N>::ZeroRowsNotPlaced(size_t rowLength) {
  for (size_t row = 0; row < rangeBinCount_; ++row) {
    // Rows placed this sweep are kept; only unplaced rows are cleared, at their offset for the
    // current row length.
    if (!rowPlaced_[row]) std::fill_n(mapRows_.begin() + row * rowLength, rowLength, 0.0f);
  }
}

template <uint32_t N>
ProcessResult RangeDopplerNode<N>::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                           uint32_t dataSlot) {
  // A node with no input has nothing to transform and ends the run with Break.
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("rangeDoppler", id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  // Static per instantiation. This is shared by every node of one N, which is sound because the
  // name depends only on N.
  static const std::string typeName = TypeName<N>();  // once: the frame path builds no text
  chipCheck_.Check(input, frame, typeName, id, [this] { return HeldChipSettingsOf(helper_); });
  // A null frame gives sequence number and timestamp 0.
  const uint32_t sequenceNumber = frame != nullptr ? frame->sequence_number() : 0;
  const uint64_t timestamp = frame != nullptr ? frame->timestamp() : 0;
  // The range information is read once, from the first frame that carries state changes.
  if (!rangeInfo_.valid && frame != nullptr && frame->state_changes() != nullptr)
    rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));

  const auto [foundRangeBin, foundSamples] =
      ser::FindSignalArrays(frame, kSignalFsb, kArrayRangeBin, kArrayBbiqFloat32);
  const auto rangeBin = ser::ViewArray<ser::VariantType::Int32>(foundRangeBin, kSignalFsb, kArrayRangeBin);
  // The range-bin array holds exactly two values: this row's bin index and the sweep's bin count.
  if (rangeBin.data.size() != 2) ThrowFlowProcessError("bad rangebin data");
  const int32_t index = rangeBin.data[0];
  const int32_t count = rangeBin.data[1];
  const auto samples = ser::ViewArray<ser::VariantType::Float>(foundSamples, kSignalFsb, kArrayBbiqFloat32);
  // An empty shape and empty data together mean the samples array was not found at all.
  if (samples.data.empty() && samples.shape.empty())
    ThrowFlowProcessError("FSB expected signal SIGNAL_SEMANTIC_FSB / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (samples.shape.size() != 2 || samples.shape[0] != 2 || samples.data.size() != size_t{2} * samples.shape[1])
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", samples.shape, samples.data.size(),
                       "[2, samples] with all its values (the I row, then the Q row)");
  const size_t n = samples.shape[1];
  // The sweep's rows are the range bins of the range information.
  if (rangeInfo_.valid)
    CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32", index, rangeInfo_.NumberOfBins, typeName.c_str(), id,
                              count);

  // Only the first frame's count sizes the sweep; later counts are used only by the range check
  // above, when range information is held.
  if (!initialised_) initialise(count);
  // n must fit the FFT for zero-padding and the window for the weights.
  if (n > fftSize_ || n > framesInPD_)
    ThrowFlowProcessError(Prefix(id) + std::to_string(n) + " samples refused, expected at most FFTSize " +
                          std::to_string(fftSize_) + " and NumFramesInPD " + std::to_string(framesInPD_));
  const auto bin = boost::numeric_cast<size_t>(index);  // a negative index: negative overflow
  if (bin >= rangeBinCount_)
    ThrowFlowProcessError(Prefix(id) + "range bin " + std::to_string(index) + " refused, the sweep has " +
                          std::to_string(rangeBinCount_) + " range bins");

  Transform(samples.data.first(n), samples.data.subspan(n, n), fftSize_);
  const bool power = Convert2Pwr;
  const size_t rowLength = power ? fftSize_ : 2 * size_t{fftSize_};
  // The row placed here is the one Transform just left in spectrum_, so this must follow
  // Transform.
  if (OutputRangeDoppler2D) PlaceMapRow(bin, rowLength);

  FrameRecord& own = records[dataSlot];
  // Only the frame of the last bin carries the map; a sweep whose last bin never arrives emits no
  // map.
  const bool mapFrame = OutputRangeDoppler2D && bin == rangeBinCount_ - 1;
  // Separate flags send the range information once with row frames and once with the map frame.
  bool& rangeInfoSent = mapFrame ? rangeInfoSentWithMap_ : rangeInfoSentWithRows_;
  // Fast path: reuse the kept layout while this is a row frame, no range information is pending,
  // the row kind is unchanged, and the layout fits this sequence number, timestamp and row length.
  if (!mapFrame && !(rangeInfo_.valid && !rangeInfoSent) && rowLayoutPower_ == power &&
      rowLayout_.Fits(sequenceNumber, timestamp) && rowLayout_.FloatCount() == rowLength) {
    rowLayout_.Write(own, sequenceNumber, timestamp, std::span<const int32_t>(&index, 1),
                     [&](flatbuffers::FlatBufferBuilder& builder) {
                       // Only the row's floats are pushed into the kept layout.
                       builder.PushBytes(reinterpret_cast<const uint8_t*>(spectrum_.data()), rowLength * sizeof(float));
                     });
    return ProcessResult::Continue;
  }
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (rangeInfo_.valid && !rangeInfoSent) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoSent = true;
  }
  // rowLength is at most 2 * 4096 = 8192, so it fits uint16_t.
  const std::array<uint16_t, 2> rowShape{1, static_cast<uint16_t>(rowLength)};
  const std::array<uint16_t, 1> scalarShape{1};
  const ser::ArraySpec<float> row{power ? kArrayRdPower : kArrayRdComplex, rowShape,
                                  std::span<const float>(spectrum_.data(), rowLength)};
  const ser::ArraySpec<int32_t> rangeBinArray{kArrayRangeBin, scalarShape, std::span<const int32_t>(&index, 1)};
  if (!mapFrame) {
    b.FinishSizePrefixed(
        BuildRangeBinFrame(b, sequenceNumber, timestamp, stateChanges, kSignalRangeDoppler, rangeBinArray, row));
    own.MarkBuilt();
    // Later rows of this kind are written from its layout (a frame with state changes is laid out
    // otherwise and not kept).
    rowLayout_.Forget();
    if (stateChanges.IsNull()) {
      rowLayout_.Keep(own, kSignalRangeDoppler, kArrayRangeBin, row.array_semantic);
      rowLayoutPower_ = power;
    }
    return ProcessResult::Continue;
  }
  // For power rows this is the first half of mapRows_; for complex rows it is the whole map.
  const size_t mapFloats = rangeBinCount_ * rowLength;
  ZeroRowsNotPlaced(rowLength);  // rows that did not come in this sweep read as zeros
  const std::array<uint16_t, 2> mapShape{static_cast<uint16_t>(rangeBinCount_), static_cast<uint16_t>(rowLength)};
  const uint32_t nodeId = id;
  const uint32_t rowSemantic = power ? kArrayRdPower : kArrayRdComplex;
  const uint32_t mapSemantic = power ? kArrayPowerMap : kArrayComplexMap;
  // The map frame carries the range bin, this row, the node id and the whole map.
  std::array<SemanticArray, 4> arrays{
      SemanticArray{kArrayRangeBin, ser::CreateVariantArrayFromData<ser::VariantType::Int32>(b, rangeBinArray)},
      SemanticArray{rowSemantic, ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, row)},
      SemanticArray{kArrayNodeId, ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
                                      b, {kArrayNodeId, scalarShape, std::span<const uint32_t>(&nodeId, 1)})},
      SemanticArray{mapSemantic, ser::CreateVariantArrayFromData<ser::VariantType::Float>(
                                     b, {mapSemantic, mapShape, std::span<const float>(mapRows_.data(), mapFloats)})}};
  const auto arrayVector = CreateSortedArrayVector(b, arrays);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalRangeDoppler, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  // The marks are cleared but the map's floats are not; rows that go unplaced next sweep are
  // zeroed when that map is built.
  std::fill(rowPlaced_.begin(), rowPlaced_.end(), false);  // the next sweep starts empty
  mapHoldsRows_ = false;
  own.MarkBuilt();
  return ProcessResult::Continue;
}

// These are the explicit instantiations that match the extern declarations in the header, one for
// each registered type.
template class RangeDopplerNode<0>;
template class RangeDopplerNode<16>;
template class RangeDopplerNode<32>;
template class RangeDopplerNode<64>;
template class RangeDopplerNode<128>;
template class RangeDopplerNode<256>;
template class RangeDopplerNode<512>;
template class RangeDopplerNode<1024>;
template class RangeDopplerNode<2048>;
template class RangeDopplerNode<4096>;

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("rangeDoppler", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<0>)
CORVANE_REGISTER_NODE("rangeDoppler_16", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<16>)
CORVANE_REGISTER_NODE("rangeDoppler_32", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<32>)
CORVANE_REGISTER_NODE("rangeDoppler_64", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<64>)
CORVANE_REGISTER_NODE("rangeDoppler_128", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<128>)
CORVANE_REGISTER_NODE("rangeDoppler_256", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<256>)
CORVANE_REGISTER_NODE("rangeDoppler_512", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<512>)
CORVANE_REGISTER_NODE("rangeDoppler_1024", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<1024>)
CORVANE_REGISTER_NODE("rangeDoppler_2048", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<2048>)
CORVANE_REGISTER_NODE("rangeDoppler_4096", InPlace::Refused, Quillon::Corvane::RangeDopplerNode<4096>)

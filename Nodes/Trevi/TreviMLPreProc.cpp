/*
 * Turns a [N, M, B, 2] float block into two classifier feature matrices. SetParameters reads the
 * selection and output ids from the own section. BuildUp only logs: the layout is fixed by
 * InitLayout on the first frame, and every later frame must match that shape and RangeDecimFactor.
 * Process picks every RangeDecimFactor-th bin into decimated_, copies the RangeInterval of channel
 * 1 into high_ and of channel 0 into low_ with one row per (bin, component), and optionally
 * normalises each row. EmitFeatures then writes both matrices with the input's sequence number and
 * timestamp.
 */
#include "Nodes/Trevi/TreviMLPreProc.hpp"

#include <array>
#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ClassifierGlue.hpp"
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr NodeErrorPrefixOf Prefix{"TreviMLPreProc"};

}  // namespace

// Nothing is sized here, because the layout depends on the first frame's shape; InitLayout runs
// from Process instead.
void TreviMLPreProc::BuildUp() { CVLOG(LogLevel::Debug) << "TreviMLPreProc node waits for late build up"; }

void TreviMLPreProc::TearDown() { CVLOG(LogLevel::Debug) << "TreviMLPreProc TearDown!"; }

void TreviMLPreProc::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
  // Published sets (TrackSort, presence events, ...) come without section references: not ours.
  if (sections.empty() || parameterSet.size() < sizeof(flatbuffers::uoffset_t)) return;
  // Only the first section reference is read; a missing root or section leaves every field as it
  // was.
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* own = set != nullptr ? ser::FindSection(set, sections[0].section) : nullptr;
  if (own == nullptr) return;
  // Each key is optional: an absent or mistyped value keeps the current setting.
  if (auto v = ser::GetInt32At(ser::FindParameterValue(own, "RangeDecimFactor"), 0)) RangeDecimFactor = *v;
  ReadTypedParameterMatrix(ser::FindParameterValue(own, "RangeInterval"), std::span<int32_t>(RangeInterval, 2));
  if (auto v = ClassifierGlue::SemanticId(own, "InputSignalSemantic")) InputSignalSemantic = *v;
  if (auto v = ClassifierGlue::SemanticId(own, "InputArraySemantic")) InputArraySemantic = *v;
  if (auto v = ClassifierGlue::SemanticId(own, "OutputSignalSemantic")) OutputSignalSemantic = *v;
  if (auto v = ClassifierGlue::SemanticId(own, "OutputHighPwrArraySemantic")) OutputHighPwrArraySemantic = *v;
  if (auto v = ClassifierGlue::SemanticId(own, "OutputLowPwrArraySemantic")) OutputLowPwrArraySemantic = *v;
  // Any mode other than exactly "None" turns on row normalisation; an absent key keeps the
  // previous setting.
  if (auto mode = ser::GetStringAt(ser::FindParameterValue(own, "PreProcessMode"), 0)) Normalise = *mode != "None";
}

// Runs on every frame before any index is used, so a buffer shorter than its shape's product is
// refused before the copy loops read it.
void TreviMLPreProc::CheckLayout(std::span<const uint16_t> shape, size_t values) const {
  if (shape.size() != 4)
    ThrowFlowProcessError(Prefix(id) + "input shape " + ShapeText(shape) + " has " + std::to_string(shape.size()) +
                          " dimensions; need [N, M, B, 2]");
  const size_t total = size_t{shape[0]} * shape[1] * shape[2] * shape[3];
  if (values < total)
    ThrowFlowProcessError(Prefix(id) + "the input array holds " + std::to_string(values) +
                          " values, fewer than its shape " + ShapeText(shape) + " needs (" + std::to_string(total) +
                          ")");
}

void TreviMLPreProc::InitLayout(std::span<const uint16_t> shape) {
  const std::string where = Prefix(id) + "input " + ShapeText(shape) + ": ";
  if (shape.size() != 4) ThrowFlowProcessError(where + "need four dimensions [N, M, B, 2]");
  const int32_t n = shape[0], m = shape[1], b = shape[2], k = shape[3];
  if (n < 1) ThrowFlowProcessError(where + "no blocks (N is 0)");
  if (m < 2) ThrowFlowProcessError(where + "need at least 2 power channels (M), got " + std::to_string(m));
  if (k != 2) ThrowFlowProcessError(where + "need 2 components (K), got " + std::to_string(k));
  if (RangeDecimFactor < 1)
    ThrowFlowProcessError(where + "RangeDecimFactor " + std::to_string(RangeDecimFactor) +
                          " is unset or below 1; it must divide the number of bins");
  if (b % RangeDecimFactor != 0)
    ThrowFlowProcessError(where + "RangeDecimFactor " + std::to_string(RangeDecimFactor) + " does not divide the " +
                          std::to_string(b) + " bins");
  // Example: B = 64 with RangeDecimFactor 2 keeps 32 bins (0 .. 31); RangeInterval [4, 9] then
  // gives count 6 and 12 rows.
  const int32_t kept = b / RangeDecimFactor;
  const int32_t first = RangeInterval[0], last = RangeInterval[1];
  if (first < 0 || last < first || last >= kept)
    ThrowFlowProcessError(where + "RangeInterval [" + std::to_string(first) + ", " + std::to_string(last) +
                          "] is not within the " + std::to_string(kept) + " kept bins (0 .. " +
                          std::to_string(kept - 1) + ")");
  const int32_t count = last - first + 1;
  // The row count becomes a uint16 shape dimension, so count * K must stay at most 65535.
  if (count * k > 0xFFFF) ThrowFlowProcessError(where + "the interval gives more than 65535 rows");
  shape_.assign(shape.begin(), shape.end());
  n_ = n;
  m_ = m;
  b_ = b;
  k_ = k;
  first_ = first;
  last_ = last;
  count_ = count;
  factor_ = RangeDecimFactor;
  // Kept values per block over all M channels: with M 2, B 64, K 2 and factor 2 that is 128, of
  // which each channel holds 64.
  keptPerBlock_ = (m * b * k) / RangeDecimFactor;
  // These buffers are sized once here and reused for every later frame; the shape and factor
  // checks in Process keep those sizes valid.
  decimated_.assign(static_cast<size_t>(n) * keptPerBlock_, 0.0f);
  high_.assign(static_cast<size_t>(n) * count * k, 0.0f);
  low_.assign(static_cast<size_t>(n) * count * k, 0.0f);
  laidOut_ = true;
}

// Each run of columns values is one row, centred on its mean and divided by its Euclidean length.
// Example row [1, 2, 3]: mean 2 gives [-1, 0, 1], length √2, result about [-0.707, 0, 0.707].
void TreviMLPreProc::NormaliseRows(std::vector<float>& matrix, size_t columns) {
  for (size_t start = 0; start + columns <= matrix.size(); start += columns) {
    float* row = matrix.data() + start;
    float sum = 0.0f;
    for (size_t c = 0; c < columns; ++c) sum += row[c];
    const float mean = sum / static_cast<float>(columns);
    float squares = 0.0f;
    for (size_t c = 0; c < columns; ++c) {
      row[c] -= mean;
      squares += row[c] * row[c];
    }
    const float norm = std::sqrt(squares);
    for (size_t c = 0; c < columns; ++c) row[c] /= norm;  // an all-equal row: 0 / 0, NaN
  }
}

void TreviMLPreProc::EmitFeatures(FrameRecord& own, std::span<const float> high, std::span<const float> low) {
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  // One row per (bin, component) of the interval and one column per block, behind a leading 1.
  const std::array<uint16_t, 3> shape{1, static_cast<uint16_t>(count_ * k_), static_cast<uint16_t>(n_)};
  const auto array = [&](uint32_t semantic, std::span<const float> values) {
    return ser::CreateSignalArray(
        b, semantic,
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape.data(), shape.size()), 0, 0, 0,
                                b.CreateVector(values.data(), values.size())));
  };
  std::array<flatbuffers::Offset<ser::SignalArray>, 2> arrays{array(OutputHighPwrArraySemantic, high),
                                                              array(OutputLowPwrArraySemantic, low)};
  // Keeps the two arrays in ascending semantic order, which keyed binary-search lookups on a
  // flatbuffers vector rely on; with equal ids, high stays first.
  if (OutputLowPwrArraySemantic < OutputHighPwrArraySemantic) std::swap(arrays[0], arrays[1]);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, OutputSignalSemantic, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequenceNumber_, timestamp_, 0, 0, b.CreateVector(signals.data(), signals.size())));
  own.MarkWritten();
}

ProcessResult TreviMLPreProc::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  // Any parent count other than one throws, instead of returning Break.
  if (inputs.size() != 1) ThrowFlowProcessError("TreviMLPreProc node accepts exactly one signal frame.");
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("trevimlpreProc", id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto* signals = frame != nullptr ? frame->signals() : nullptr;
  const ser::Signal* signal = nullptr;
  // With InputSignalSemantic set, the signal is found by key and a missing one throws; when unset,
  // the first signal is used. The array below is chosen the same way.
  if (signals != nullptr && signals->size() > 0)
    signal = InputSignalSemantic ? signals->LookupByKey(*InputSignalSemantic) : signals->Get(0);
  if (signal == nullptr) ThrowFlowProcessError("TreviMLPreProc: Signal not found");
  const auto* arrays = signal->arrays();
  const ser::SignalArray* entry = nullptr;
  if (arrays != nullptr && arrays->size() > 0)
    entry = InputArraySemantic ? arrays->LookupByKey(*InputArraySemantic) : arrays->Get(0);
  if (entry == nullptr || entry->array() == nullptr) ThrowFlowProcessError("TreviMLPreProc: Array not found");
  const ser::VariantArray* array = entry->array();
  if (array->type() != ser::VariantType::Float)
    ThrowFlowProcessError(Prefix(id) + "the input array is " +
                          ser::VariantTypeName(static_cast<uint32_t>(array->type())) + "; need Float");
  const std::span<const uint16_t> shape = ser::GetParameterShape(array);
  // A missing float vector gives an empty span, which the layout checks then refuse.
  const std::span<const float> input_values =
      array->data_float() ? std::span<const float>(array->data_float()->data(), array->data_float()->size())
                          : std::span<const float>();
  // Captured before the checks; EmitFeatures stamps the output frame with them.
  sequenceNumber_ = frame->sequence_number();
  timestamp_ = frame->timestamp();
  CheckLayout(shape, input_values.size());
  // The first frame fixes the layout; later frames must match its shape exactly and the factor it
  // was made with.
  if (!laidOut_) InitLayout(shape);
  if (!std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end()))
    ThrowFlowProcessError(Prefix(id) + "input shape " + ShapeText(shape) + " differs from the first frame's " +
                          ShapeText(shape_));
  if (RangeDecimFactor != factor_)
    ThrowFlowProcessError(Prefix(id) + "RangeDecimFactor changed from " + std::to_string(factor_) + " to " +
                          std::to_string(RangeDecimFactor) + " after the first frame fixed the layout");

  // Component pairs of bins 0, f, 2f, ... of every (block, channel): [N][M][B / f][2].
  const int32_t pairs = (n_ * keptPerBlock_) / k_;
  // p is the flattened index over (block, channel, kept bin). Because B is a multiple of the
  // factor, input offset p * factor * K is bin (p mod (B / factor)) * factor of that block's
  // channel row. Example with factor 2 and K 2: pair 3 reads input values 12 and 13 (bin 6) into
  // decimated 6 and 7.
  for (int32_t p = 0; p < pairs; ++p) {
    const size_t from = static_cast<size_t>(p) * factor_ * k_;
    decimated_[2 * static_cast<size_t>(p)] = input_values[from];
    decimated_[2 * static_cast<size_t>(p) + 1] = input_values[from + 1];
  }
  // Channel 1 starts one channel's kept values (keptPerBlock_ / M) into each block, and channel 0
  // at the block's start; with the example sizes these are 64 and 0.
  const size_t highOffset = static_cast<size_t>((keptPerBlock_ * 1) / m_);
  const size_t lowOffset = static_cast<size_t>((keptPerBlock_ * 0) / m_);
  size_t m = 0;
  // m walks the output in row-major order (row (i - first) * K + k, column n), reading block n,
  // kept bin i, component k.
  for (int32_t i = first_; i <= last_; ++i)
    for (int32_t k = 0; k < k_; ++k)
      for (int32_t n = 0; n < n_; ++n, ++m) {
        const size_t at = static_cast<size_t>(n) * keptPerBlock_ + static_cast<size_t>(i) * k_ + k;
        high_[m] = decimated_[highOffset + at];
        low_[m] = decimated_[lowOffset + at];
      }
  // Normalisation runs per row, across the N block columns.
  if (Normalise) {
    NormaliseRows(high_, static_cast<size_t>(n_));
    NormaliseRows(low_, static_cast<size_t>(n_));
  }
  // high_ and low_ are fully overwritten on each frame before being written out.
  EmitFeatures(records[dataSlot], high_, low_);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registers the node under "trevimlpreProc" with in-place processing refused.
CORVANE_REGISTER_NODE("trevimlpreProc", InPlace::Refused, Quillon::Corvane::TreviMLPreProc)

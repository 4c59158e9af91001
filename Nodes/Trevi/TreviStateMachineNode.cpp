/*
 * Runs the Trevi presence state machine as a flow node. SetParameters stages keys into a
 * TreviStateMachineConfig, taking them from the listed sections, or from every section of a
 * published set. BuildUp will not start until both the M/N table and the range windows have been
 * seen, then copies that config into an EmbeddedStateMachineWrapper around the C core. Each
 * Process reads the first detector row, steps the wrapper, asks it for a distance, may hold the
 * reported distance and confidence, publishes the state when it changes, and writes a frame with a
 * debug signal and a state signal. Table settings reach the core only at the next BuildUp, but the
 * reporting fields are read from config_ on every frame.
 */
#include "Nodes/Trevi/TreviStateMachineNode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace TreviStateIds;

namespace {

constexpr const char* kNodeName = "TreviStateMachineNode";

// float to int32 as a truncating cast, but defined everywhere: saturating, NaN 0. An unset zone
// makes the default distance about 4e8 m, whose millimetres do not fit.
int32_t SaturateToInt32(float x) {
  // NaN is tested first because every comparison with it is false, and casting it to int32 would
  // be undefined.
  if (std::isnan(x)) return 0;
  // 2147483648.0f is exactly 2^31, so anything at or above it cannot be held. For example, 4e8 m
  // is 4e11 mm and gives INT32_MAX.
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// Each helper reads element 0 of the key's value. Callers treat an empty optional as "key not
// given" and leave the staged setting as it was.
std::optional<int32_t> Int32Scalar(const ser::ParameterSection* section, const char* key) {
  return ser::GetInt32At(ser::FindParameterValue(section, key), 0);
}
std::optional<float> FloatScalar(const ser::ParameterSection* section, const char* key) {
  return ser::GetFloatAt(ser::FindParameterValue(section, key), 0);
}
std::optional<bool> BoolScalar(const ser::ParameterSection* section, const char* key) {
  return ser::GetBoolAt(ser::FindParameterValue(section, key), 0);
}

// The detector's row as this node reads it.
struct DetectionInput {
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  uint32_t element0 = 0;
  uint8_t majorValid = 0;
  uint8_t minorValid = 0;
  uint8_t majorBin = 0;
  uint8_t minorBin = 0;
};

// A UInt32 array of shape [rows >= 1, width, ...] that holds all the values its shape names: its first row.
std::optional<std::span<const uint32_t>> FirstRow(const ser::SignalFrame* frame, uint32_t signal, uint32_t array,
                                                  uint32_t& width) {
  // width is cleared first, so a missing or non-UInt32 array reports 0. Once the shape check
  // passes, width holds extent 1 even if the data check then fails, which lets Process tell a
  // present but bad debug array from an absent one.
  width = 0;
  const ser::VariantArray* value = ser::FindSignalArray(frame, signal, array);
  if (value == nullptr || value->type() != ser::VariantType::UInt32 || value->shape() == nullptr ||
      value->shape()->size() < 2)
    return std::nullopt;
  width = value->shape()->Get(1);
  // needed is the product of all extents: shape [1, 9] needs 9 values and [2, 9] needs 18. Only
  // the first width of them are returned.
  size_t needed = 1;
  for (uint16_t extent : *value->shape()) needed *= extent;
  const auto* data = value->data_uint32();
  if (value->shape()->Get(0) < 1 || data == nullptr || data->size() < needed) return std::nullopt;
  return std::span<const uint32_t>(data->data(), width);
}

}  // namespace

namespace Trevi {

EmbeddedStateMachineWrapper::EmbeddedStateMachineWrapper(const TreviStateMachineConfig& config) : config_(config) {
  TreviWindow windows[TREVI_SM_STATES][TREVI_SM_STATES];
  // Maps the flat 25-entry windows row by row onto the core's square table: k = 7 lands in row 1,
  // column 2.
  for (size_t k = 0; k < config_.windows.size(); ++k) windows[k / 5][k % 5] = config_.windows[k];
  trevi_sm_init(&core_, config_.startupCountdown, config_.mOfN.data(), windows, config_.updateOrder.data(),
                config_.rangeOffset, config_.binLength);
  // Only entries 3 and 4 of trackFilterCoeffs reach the core, as its range scale, together with
  // the same offset and bin length given to trevi_sm_init.
  const float coefficients[2] = {config_.trackFilterCoeffs[3], config_.trackFilterCoeffs[4]};
  trevi_sm_set_range_scale(&core_, coefficients, config_.rangeOffset, config_.binLength);
}

int32_t EmbeddedStateMachineWrapper::Step(uint8_t majorValid, uint8_t minorValid, uint8_t minorBin, uint8_t majorBin,
                                          float& confidence) {
  int32_t state = 0;
  // 1-based to 0-based in 8 bits: bin 0 (no detection yet) reaches the core as 255.
  trevi_sm_step(&core_, majorValid, minorValid, static_cast<uint8_t>(minorBin - 1), static_cast<uint8_t>(majorBin - 1),
                &state, &confidence);
  // A core state outside 0 .. 4 is stored and returned as 4, so state_ (read by Distance) and the
  // node only ever see 0 .. 4.
  state_ = state >= 0 && state <= 4 ? state : 4;
  return state_;
}

// Uses state_ from the last Step, which is why Process calls Step first.
float EmbeddedStateMachineWrapper::Distance(uint8_t majorBin, uint8_t minorBin) {
  float fallback = 0.0f;
  // Without the flag, the fallback handed to the core is 0 m.
  if (config_.reportMaxDistanceInNoPresence) {
    // The far edge of the detection zone.
    const uint32_t edge =
        static_cast<uint32_t>(config_.NSkipbinsToDetZone) + static_cast<uint32_t>(config_.NBinsInDetZoneDefault) - 1u;
    // Example: 2 skipped bins and 10 zone bins give edge 11. With 0.05 m bins and a 0.1 m offset
    // that is 0.65 m, which is then rounded to whole millimetres.
    const float metres = static_cast<float>(edge) * config_.binLength + config_.rangeOffset;
    fallback = std::roundf(metres * 1000.0f) / 1000.0f;
  }
  float distance = 0.0f;
  // The core's return value is the result; the distance it writes through the out-parameter is not
  // used here.
  return trevi_sm_distance(&core_, static_cast<uint32_t>(state_), static_cast<uint8_t>(majorBin - 1),
                           static_cast<uint8_t>(minorBin - 1), fallback, &distance);
}

// The core's absence and presence counts fill the first two fields; the third is always 0.
StateCounters EmbeddedStateMachineWrapper::Counters() { return {core_.absenceCount, core_.presenceCount, 0}; }

}  // namespace Trevi

TreviStateMachineNode::TreviStateMachineNode(uint32_t nodeId) : FlowNode(nodeId) {}
TreviStateMachineNode::~TreviStateMachineNode() = default;

void TreviStateMachineNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                          std::span<const SectionRef> sections) {
  CVLOG(LogLevel::Debug) << "TreviStateMachine::SetParameters()";
  // Fewer than 8 bytes cannot hold the 4-byte size prefix plus the root offset. That case, a
  // failed verification and a set without sections all return without changing anything.
  if (parameterSet.size() < 8) return;
  flatbuffers::Verifier verifier(parameterSet.data(), parameterSet.size());
  if (!verifier.VerifySizePrefixedBuffer<ser::ParameterSet>(nullptr)) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (set == nullptr || set->array() == nullptr) return;
  std::vector<const ser::ParameterSection*> chosen;
  // An empty list means a published set, so every section is taken. Otherwise, listed section ids
  // that the set lacks are skipped without error.
  if (sections.empty()) {
    for (const ser::ParameterSection* section : *set->array()) chosen.push_back(section);
  } else {
    for (const SectionRef& ref : sections)
      if (const auto* section = ser::FindSection(set, ref.section)) chosen.push_back(section);
  }
  // Staged: a refused set leaves every setting as it was.
  TreviStateMachineConfig c = config_;
  // The found flags are staged with the config, so a refused set cannot mark a table as present.
  bool mOfNFound = mOfNFound_;
  bool rangeFound = rangeFound_;
  const std::string who = NodeErrorPrefix(kNodeName, id);
  try {
    for (const ser::ParameterSection* section : chosen) {
      // Sections are matched by the FNV-1a hash of their names; a section with any other name is
      // ignored.
      const uint32_t id = section->name();
      if (id == ser::Fnv1a32("StateMachine")) {
        std::array<int32_t, 25> m{}, n{};
        const bool haveM = ReadTypedParameterMatrix(ser::FindParameterValue(section, "M"), std::span<int32_t>(m));
        const bool haveN = ReadTypedParameterMatrix(ser::FindParameterValue(section, "N"), std::span<int32_t>(n));
        // M and N are taken only together: a set holding just one of them leaves the table and its
        // flag as they were. The dR_min/dR_max windows below follow the same rule.
        if (haveM && haveN) {
          // The table keeps 16 bits: a value outside 0 .. 65535 is refused rather than cut to another.
          std::array<uint16_t, 25> keptM{}, keptN{};
          ser::NarrowedEach(std::span<const int32_t>(m), std::span<uint16_t>(keptM), who, "StateMachine.M");
          ser::NarrowedEach(std::span<const int32_t>(n), std::span<uint16_t>(keptN), who, "StateMachine.N");
          for (size_t k = 0; k < 25; ++k) c.mOfN[k] = {keptM[k], keptN[k]};
          mOfNFound = true;
        }
        std::array<float, 25> low{}, high{};
        const bool haveLow =
            ReadTypedParameterMatrix(ser::FindParameterValue(section, "dR_min"), std::span<float>(low));
        const bool haveHigh =
            ReadTypedParameterMatrix(ser::FindParameterValue(section, "dR_max"), std::span<float>(high));
        if (haveLow && haveHigh) {
          for (size_t k = 0; k < 25; ++k) c.windows[k] = {low[k], high[k]};
          rangeFound = true;
        }
        // These keys are optional; when absent, the staged value stays as it was, whether the
        // default or one from an earlier set.
        ReadTypedParameterMatrix(ser::FindParameterValue(section, "updateOrder"), std::span<int32_t>(c.updateOrder));
        ReadTypedParameterMatrix(ser::FindParameterValue(section, "trackFilterCoeffs"),
                                 std::span<float>(c.trackFilterCoeffs));
        if (auto v = BoolScalar(section, "reportMaxDistanceInNoPresence")) c.reportMaxDistanceInNoPresence = *v;
        if (auto v = BoolScalar(section, "enableReportThresholding")) c.enableReportThresholding = *v;
        if (auto v = FloatScalar(section, "reportThresholdDistance_m")) c.reportThresholdDistance_m = *v;
      } else if (id == ser::Fnv1a32("Playback")) {
        ReadTypedParameterMatrix(ser::FindParameterValue(section, "decimateSlowTimeFactor"),
                                 std::span<int32_t>(c.decimateSlowTimeFactor));
      } else if (id == ser::Fnv1a32("Derived")) {
        // Centimetres to metres: 25 becomes 0.25 m.
        if (auto v = Int32Scalar(section, "RangeOffset")) c.rangeOffset = static_cast<float>(*v) / 100.0f;
        if (auto v = FloatScalar(section, "RangeBinLength")) {
          c.binLength = *v / 100.0f;
          // Bins are measured at their centre: each read adds a quarter bin to the offset held.
          c.rangeOffset = c.rangeOffset + c.binLength / 4.0f;
        }
      } else if (id == ser::Fnv1a32("ClutterEstimation")) {
        // initTime_samples becomes startupCountdown, which is handed to trevi_sm_init at the next
        // BuildUp.
        if (auto v = Int32Scalar(section, "initTime_samples")) c.startupCountdown = *v;
      } else if (id == ser::Fnv1a32("Thresholding")) {
        if (auto v = Int32Scalar(section, "NSkipbinsToDetZone")) c.NSkipbinsToDetZone = *v;
        if (auto v = Int32Scalar(section, "NBinsInDetZoneDefault")) c.NBinsInDetZoneDefault = *v;
      }
    }
  } catch (const FlowConfigurationError& e) {
    // A published set arrives in the middle of its publisher's call: its refusal must not end the run.
    if (!sections.empty()) throw;
    CVLOG(LogLevel::Warning) << who << "published set ignored: " << e.what();
    return;
  }
  // Reached only when no key was refused; the config and both flags are committed together.
  config_ = c;
  mOfNFound_ = mOfNFound;
  rangeFound_ = rangeFound;
}

void TreviStateMachineNode::BuildUp() {
  CVLOG(LogLevel::Debug) << "TreviStateMachine::BuildUp()";
  // Both flags persist across SetParameters calls, so the M/N table and the windows may come from
  // different sets.
  if (!mOfNFound_) ThrowFlowConfigurationError("MN matrix not found during pararmeter parsing");
  if (!rangeFound_) ThrowFlowConfigurationError("Range matrix not found during parameter parsing");
  // Each BuildUp replaces the machine with a fresh wrapper starting from state_ 0. The wrapper
  // keeps its own copy of config_, so later settings reach the core only through another BuildUp.
  machine_ = std::make_unique<Trevi::EmbeddedStateMachineWrapper>(config_);
}

void TreviStateMachineNode::EmitTreviState(int32_t state) {
  flatbuffers::FlatBufferBuilder b(1024);
  const uint16_t one = 1;
  // Each value is a one-element UInt32 array of shape [1].
  const auto uintValue = [&](uint32_t value) {
    const auto shape = b.CreateVector(&one, 1);
    const auto data = b.CreateVector(&value, 1);
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, data);
  };
  // The state indexes decimateSlowTimeFactor, and the clamp keeps the index inside its five
  // entries: state 3 publishes decimateSlowTimeFactor[3].
  const int32_t factor = config_.decimateSlowTimeFactor[static_cast<size_t>(std::clamp(state, 0, 4))];
  // Parameters are written in ascending key order, which the static_assert checks at compile time.
  static_assert(TreviIds::kKeySender < kKeyDecimationFactor && kKeyDecimationFactor < TreviIds::kKeyState);
  const std::array<flatbuffers::Offset<ser::Parameter>, 3> parameters{
      ser::CreateParameter(b, TreviIds::kKeySender, uintValue(id)),
      ser::CreateParameter(b, kKeyDecimationFactor, uintValue(static_cast<uint32_t>(factor))),
      ser::CreateParameter(b, TreviIds::kKeyState, uintValue(static_cast<uint32_t>(state)))};
  const auto parameterVector = b.CreateVector(parameters.data(), parameters.size());
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sectionArray{
      ser::CreateParameterSection(b, TreviIds::kSectionPublish, parameterVector)};
  const auto sectionVector = b.CreateVector(sectionArray.data(), sectionArray.size());
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, TreviIds::kStateSetSemantic));
  // Without services the set is built but not published, yet Process still records the state as
  // published.
  if (services != nullptr)
    services->GetEvents().Publish(this, std::span<const uint8_t>(b.GetBufferPointer(), b.GetSize()));
}

ProcessResult TreviStateMachineNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                             uint32_t dataSlot) {
  // Both checks throw before any record is read or written.
  if (inputs.empty()) ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "needs a parent");
  if (!machine_) ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "not built up");
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();

  DetectionInput in;
  uint32_t width = 0;
  std::optional<std::span<const uint32_t>> row;
  if (frame != nullptr) {
    in.timestamp = frame->timestamp();
    // The timestamp is taken from any frame, even one whose detection row is then rejected.
    row = FirstRow(frame, TreviIds::kSignalProduction, TreviIds::kArrayDetections, width);
  }
  // Width 9 is required; only columns 0, 1, 2, 5 and 6 are read.
  if (row && width == 9) {
    // When the row is rejected, the sequence number, flags and bins all stay 0. The machine is
    // then stepped with no valid detection and bin 0.
    in.sequenceNumber = frame->sequence_number();
    in.element0 = (*row)[0];
    in.majorValid = (*row)[1] != 0;
    in.minorValid = (*row)[2] != 0;
    // Bins keep only their low 8 bits: 0x105 becomes 5.
    in.majorBin = static_cast<uint8_t>((*row)[5] & 0xFFu);
    in.minorBin = static_cast<uint8_t>((*row)[6] & 0xFFu);
  } else {
    // Missing, short, flat or of another width (also a parent that never held a frame): a frame
    // without detections.
    CVLOG(LogLevel::Error) << "State machine input ill formed";
  }
  if (frame != nullptr) {
    uint32_t fwWidth = 0;
    // firmwareRow_ persists across frames. An absent or bad debug row keeps the last good one,
    // which is written out again.
    const auto fw = FirstRow(frame, TreviIds::kSignalDebug, ser::Fnv1a32("debug_FW_data"), fwWidth);
    if (fw && (fwWidth == 9 || fwWidth == 10)) {
      firmwareRow_.assign(fw->begin(), fw->end());
    } else if (fwWidth != 0) {
      CVLOG(LogLevel::Error) << "Firmware detection input ill-formed: " << fwWidth << " 9 10";
    }
  }

  float confidence = 0.0f;
  // Step must come before Distance, which reads the state that Step stores.
  const int32_t state = machine_->Step(in.majorValid, in.minorValid, in.minorBin, in.majorBin, confidence);
  float distance = machine_->Distance(in.majorBin, in.minorBin);

  TreviStateMachineConfig& c = config_;
  // Only states 2 .. 4 go through report thresholding. In states 0 and 1 the three records keep
  // their old values and the machine's distance goes out unchanged.
  if (c.enableReportThresholding && state >= 2 && state <= 4) {
    // States 3 and 4 count as presence; state 2 counts as absence.
    c.current.presence = state >= 3 ? 1 : 0;
    const int32_t mm = SaturateToInt32(std::roundf(distance * 1000.0f));
    c.current.distance = static_cast<float>(mm) / 1000.0f;
    const int32_t reportedMm = SaturateToInt32(c.lastReported.distance * 1000.0f);
    // The confidence is rounded, saturated, then reduced modulo 256 by the conversion to uint8_t:
    // 300 gives 44.
    c.current.confidence = static_cast<uint8_t>(static_cast<uint32_t>(SaturateToInt32(std::roundf(confidence))));
    bool through;
    // A change of presence always passes; a steady absence never does; a steady presence passes
    // only when it moved at least the threshold. Example: threshold 0.1 m, last reported 1.500 m,
    // now 1.570 m gives 70 < 100 mm, so the frame is held. previous.presence starts at 0, so the
    // first presence frame passes.
    if (c.current.presence != c.previous.presence)
      through = true;
    else if (c.current.presence == 0)
      through = false;
    else
      through =
          std::llabs(static_cast<int64_t>(mm) - reportedMm) >= SaturateToInt32(c.reportThresholdDistance_m * 1000.0f);
    if (through) {
      c.lastReported = c.current;
    } else if (c.lastReported.distance != 0.0f && c.lastReported.confidence != 0) {
      distance = c.lastReported.distance;
      confidence = static_cast<float>(c.lastReported.confidence);
    }
    // previous follows every thresholded frame, whether it passed or was held.
    c.previous = c.current;
  }

  // The first frame always publishes; after that, only a change of state does.
  if (!statePublished_ || state != lastPublishedState_) {
    EmitTreviState(state);
    lastPublishedState_ = state;
    statePublished_ = true;
  }

  const Trevi::StateCounters counters = machine_->Counters();
  // Stored as 0, presence, absence, the order that statesDebug copies below.
  counters_ = {0, counters.presence, counters.absence};

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  const auto uintArray = [&b](uint32_t semantic, std::initializer_list<uint16_t> shape, const uint32_t* values,
                              size_t count) {
    const auto shapeVector = b.CreateVector(shape.begin(), shape.size());
    const auto data = b.CreateVector(values, count);
    return ser::CreateSignalArray(b, semantic,
                                  ser::CreateVariantArray(b, ser::VariantType::UInt32, shapeVector, 0, data));
  };
  const std::array<uint32_t, 4> statesDebug{0, 0, counters_[1], counters_[2]};
  // An empty firmwareRow_ gives a [1, 0] array with no values.
  std::vector<std::pair<uint32_t, flatbuffers::Offset<ser::SignalArray>>> debug{
      {ser::Fnv1a32("StatesDebug"),
       uintArray(ser::Fnv1a32("StatesDebug"), {1, 4}, statesDebug.data(), statesDebug.size())},
      {ser::Fnv1a32("debug_FW_data"),
       uintArray(ser::Fnv1a32("debug_FW_data"), {1, static_cast<uint16_t>(firmwareRow_.size())}, firmwareRow_.data(),
                 firmwareRow_.size())}};
  // Arrays within a signal are written in ascending id order. Here the ids are name hashes, so a
  // sort decides which comes first.
  std::sort(debug.begin(), debug.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::array<flatbuffers::Offset<ser::SignalArray>, 2> debugArrays{debug[0].second, debug[1].second};

  // Column 0 of the detector row, not the frame's sequence number, is paired with the state.
  const std::array<uint32_t, 2> sequenceAndState{in.element0, static_cast<uint32_t>(state)};
  const std::array<float, 2> distanceAndConfidence{distance, confidence};
  const auto floatShape = b.CreateVector(std::initializer_list<uint16_t>{2}.begin(), 1);
  const auto floatData = b.CreateVector(distanceAndConfidence.data(), distanceAndConfidence.size());
  const auto floatValues = ser::CreateVariantArray(b, ser::VariantType::Float, floatShape, 0, 0, 0, floatData);
  static_assert(kArraySequenceAndState < kArrayDistanceAndConfidence);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 2> stateArrays{
      uintArray(kArraySequenceAndState, {2}, sequenceAndState.data(), sequenceAndState.size()),
      ser::CreateSignalArray(b, kArrayDistanceAndConfidence, floatValues)};

  static_assert(kSignalStateDebug < kSignalState);
  const std::array<flatbuffers::Offset<ser::Signal>, 2> signals{
      ser::CreateSignal(b, kSignalStateDebug, b.CreateVector(debugArrays.data(), debugArrays.size())),
      ser::CreateSignal(b, kSignalState, b.CreateVector(stateArrays.data(), stateArrays.size()))};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // The output frame carries the input's sequence number (0 when the row was rejected) and
  // timestamp (0 when there was no frame).
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, in.sequenceNumber, in.timestamp, 0, 0, signalVector));
  // Marked only after FinishSizePrefixed, so the record holds a complete buffer.
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered with InPlace::Refused; Process writes only to records[dataSlot], never to the
// parent's record.
CORVANE_REGISTER_NODE("TreviStateMachineNode", InPlace::Refused, Quillon::Corvane::TreviStateMachineNode)

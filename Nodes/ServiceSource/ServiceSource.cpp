// What the three service-source node types share: parameters, the connection and load sequence of
// BuildUp, the run stream of Process.
#include "Nodes/ServiceSource/ServiceSource.hpp"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "ReproCompiler/ReproCompiler.hpp"

namespace Quillon::Corvane {
namespace {

namespace ser = Quillon::Serialization;

constexpr uint32_t kTargetSemantic = ser::Fnv1a32("Target");
constexpr uint32_t kConnectionSemantic = ser::Fnv1a32("Connection");
constexpr uint32_t kEmbeddedFlow = ser::Fnv1a32("EmbeddedFlow");
constexpr uint32_t kReproJsonFilePath = ser::Fnv1a32("ReproJsonFilePath");
constexpr uint32_t kInjectLocalTime = ser::Fnv1a32("InjectLocalTime");
constexpr uint32_t kDeviceId = ser::Fnv1a32("deviceID");
constexpr uint32_t kRadarSource = ser::Fnv1a32("RadarSource");

// The longest single wait between two questions whether the run should stop.
constexpr uint32_t kStopCheckMs = 250;
// The longest the tear-down waits for the run stream's cancel to be sent.
constexpr uint32_t kCancelWaitMs = 1000;

// The root table of a request: field 0, a u32, when `flowRef` is given; no field otherwise.
flatbuffers::FlatBufferBuilder RequestTable(uint32_t flowRef) {
  flatbuffers::FlatBufferBuilder builder(64);
  const flatbuffers::uoffset_t start = builder.StartTable();
  if (flowRef != 0) builder.AddElement<uint32_t>(4, flowRef, 0);
  builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
  return builder;
}

const ser::ParameterSet* SetOf(std::span<const uint8_t> parameterSet) {
  // Sets reach nodes verified; one too short for a root holds no section.
  if (parameterSet.size() < 8) return nullptr;
  return ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

ServiceSourceBase::ServiceSourceBase(uint32_t nodeId, ServiceSourceKind kind, uint32_t waitMs)
    : FlowNode(nodeId), kind_(kind), waitMs_(waitMs) {}

ServiceSourceBase::~ServiceSourceBase() = default;

// --- parameters -------------------------------------------------------------------------------

void ServiceSourceBase::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  KeepForSampleIdSearch(parameterSet);
  const ser::ParameterSet* set = SetOf(parameterSet);

  bool targetSectionHere = false;
  bool anyConnection = false;
  for (const SectionRef& reference : sections) {
    if (reference.semantic == kTargetSemantic && ser::FindSection(set, reference.section) != nullptr) {
      targetSectionHere = true;
    }
    if (reference.semantic == kConnectionSemantic) anyConnection = true;
  }
  if (!anyConnection) {
    CVLOG(LogLevel::Warning)
        << "ServiceSource: No sections with 'Connection' semantic found, forwarding all sections to connection.";
  }
  // The set goes ahead of any register program compiled from it.
  if (targetSectionHere) targetSets_.emplace_back(parameterSet.begin(), parameterSet.end());

  for (const SectionRef& reference : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, reference.section);
    if (!anyConnection || reference.semantic == kConnectionSemantic) {
      ParseConnectionSection(settings_, context, section);
      if (auto name = ser::GetStringAt(ser::FindParameterValueById(section, kEmbeddedFlow), 0)) {
        embeddedFlowRef_ = ser::Fnv1a32(*name);
        embeddedFlowName_ = std::move(*name);
      }
    }
    if (const auto path = ser::GetStringAt(ser::FindParameterValueById(section, kReproJsonFilePath), 0)) {
      CompileReproFileToBinaryCode(*path, targetSets_);
    }
    if (const auto inject = ser::GetBoolAt(ser::FindParameterValueById(section, kInjectLocalTime), 0)) {
      injectLocalTime_ = *inject;
    }
  }
}

void ServiceSourceBase::KeepForSampleIdSearch(std::span<const uint8_t> parameterSet) {
  // The search takes the first set, in the order they came, holding a section whose "deviceID" is
  // the sample id: a set matters only when it holds an id no set kept before it holds. So a flow
  // that publishes the same set each tick keeps one copy, not one a tick.
  if (!ser::VerifySizePrefixedParameterSet(parameterSet)) return;
  const auto* sections = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data())->array();
  if (sections == nullptr) return;
  bool newId = false;
  for (const ser::ParameterSection* section : *sections) {
    if (section->parameters() == nullptr) continue;
    for (const ser::Parameter* parameter : *section->parameters()) {
      const ser::VariantArray* values = parameter->values();
      // As ExtractSampleSections matches: the first Int32 value; a sample id is never negative.
      if (parameter->name() != kDeviceId || values == nullptr || values->type() != ser::VariantType::Int32 ||
          values->data_int32() == nullptr || values->data_int32()->size() == 0 || values->data_int32()->Get(0) < 0) {
        continue;
      }
      newId = keptDeviceIds_.insert(values->data_int32()->Get(0)).second || newId;
    }
  }
  if (newId) receivedSets_.emplace_back(parameterSet.begin(), parameterSet.end());
}

bool ServiceSourceBase::ExtractSampleSections(std::span<const uint8_t> receivedSet, uint32_t sampleId,
                                              std::vector<std::vector<uint8_t>>& targetSets) {
  if (!ser::VerifySizePrefixedParameterSet(receivedSet)) return false;
  ser::ParameterSetT unpacked;
  ser::GetSizePrefixedRoot<ser::ParameterSet>(receivedSet.data())->UnPackTo(&unpacked);

  std::vector<std::unique_ptr<ser::ParameterSectionT>> extracted;
  for (auto& section : unpacked.array) {
    if (!section) continue;
    const bool marked = std::any_of(section->parameters.begin(), section->parameters.end(), [&](const auto& parameter) {
      // A deviceID without an Int32 value never matches.
      if (!parameter || parameter->name != kDeviceId || !parameter->values) return false;
      const ser::VariantArrayT& values = *parameter->values;
      return values.type == ser::VariantType::Int32 && !values.data_int32.empty() &&
             static_cast<int64_t>(values.data_int32.front()) == static_cast<int64_t>(sampleId);
    });
    if (!marked) continue;
    section->name = kRadarSource;
    extracted.push_back(std::move(section));
  }
  if (extracted.empty()) return false;
  CVLOG(LogLevel::Debug) << "ServiceSource: Extracting section with name " << extracted.front()->name
                         << " for SampleID " << sampleId << " to send to target.";
  ser::ParameterSetT radarSource;
  radarSource.semantic = unpacked.semantic;
  radarSource.array = std::move(extracted);
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.FinishSizePrefixed(ser::ParameterSet::Pack(builder, &radarSource));
  targetSets.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return true;
}

// --- build-up ---------------------------------------------------------------------------------

void ServiceSourceBase::BuildUp() {
  CVLOG(LogLevel::Debug) << "ServiceSource::BuildUp()";
  if (kind_.needsIrqPin && !settings_.IRQPin) ThrowFlowConfigurationError("No IRQPin configured");
  Connect();
  SearchSampleSections();
  LoadFlow();
  SendTargetSets();
  if (invalidReplies_) invalidReplies_->Flush();
  CVLOG(LogLevel::Debug) << "Load parameters done.";
  loadCall_.reset();
}

void ServiceSourceBase::Connect() {
  // Calls of an earlier build-up go while their client is still there.
  runStream_.reset();
  loadCall_.reset();
  runStreamStarted_ = false;
  client_.reset();
  connection_.reset();
  try {
    connection_ = MakeConnection(settings_);
    client_ = std::make_unique<QLRPCClientSTL>(connection_);
  } catch (const std::runtime_error& e) {
    if (!kind_.wrapsConnectionErrors) throw;
    ThrowRuntimeError(std::string("Error initialising connection to target: ") + e.what());
  }
}

void ServiceSourceBase::SearchSampleSections() {
  const uint64_t sampleId = connection_->GetSampleID();
  if (sampleId >= (uint64_t{1} << 31)) {
    CVLOG(LogLevel::Debug) << "ServiceSource: SampleID " << Hex(sampleId)
                           << " is too large to be used in the parameter set.";
    return;
  }
  const bool found = std::any_of(receivedSets_.begin(), receivedSets_.end(), [&](const std::vector<uint8_t>& set) {
    return ExtractSampleSections(set, static_cast<uint32_t>(sampleId), targetSets_);
  });
  if (!found) {
    CVLOG(LogLevel::Debug) << "ServiceSource: No section with sampleID " << Hex(sampleId) << " found.";
  }
  receivedSets_.clear();
  keptDeviceIds_.clear();
}

void ServiceSourceBase::LoadFlow() {
  const flatbuffers::FlatBufferBuilder request = RequestTable(embeddedFlowRef_);
  loadCall_ = client_->Call(ServiceSourceMethod::kLoadFlow, request.GetBufferPointer(), request.GetSize(),
                            [this] { return StopRequested(); });
  const QLRPCStatus status = AwaitCall(*loadCall_, QLRPC::RootTableCheck::OneByteField);
  if (status == QLRPCStatus::OK) return;
  if (status == QLRPCStatus::INVALID_FLOW_REF) {
    ThrowRuntimeError("Invalid EmbeddedFlow: " +
                      (embeddedFlowRef_ == 0 ? std::string("NOT PROVIDED") : embeddedFlowName_));
  }
  ThrowRuntimeError("Couldn't load flow on target, status: " + QLRPCStatusName(status));
}

void ServiceSourceBase::SendTargetSets() {
  for (const std::vector<uint8_t>& set : targetSets_) {
    CVLOG(LogLevel::Debug) << "ServiceSource: Sending parameter set to target.";
    const std::unique_ptr<QLRPCCall> call =
        client_->Call(ServiceSourceMethod::kSetParameters, set.data(), set.size(), [this] { return StopRequested(); });
    const QLRPCStatus status = AwaitCall(*call, QLRPC::RootTableCheck::Table);
    if (status != QLRPCStatus::OK) {
      ThrowRuntimeError("Couldn't set parameters on target, status: " + QLRPCStatusName(status));
    }
  }
}

// --- waiting on the target -------------------------------------------------------------------

QLRPCStatus ServiceSourceBase::AwaitCall(QLRPCCall& call, QLRPC::RootTableCheck check) {
  stopRequested_ = false;
  if (!call.Stream().HasQueued()) connection_->Poll(waitMs_);
  std::unique_ptr<QLRPCMessage> reply = WaitForMessage(call, waitMs_);
  const bool replied = reply != nullptr;
  if (replied) KeepReply(call, std::move(reply), check);
  const QLRPCStatus status = replied ? FinalStatus(call, waitMs_, check) : call.Status();
  // A wait the run's stop (Ctrl-C) ended gave the call up: it is cancelled, not still active.
  if (stopRequested_ && status == QLRPCStatus::ACTIVE) return QLRPCStatus::CANCELLED;
  return status;
}

bool ServiceSourceBase::StopRequested() { return services != nullptr && services->CheckStop(); }

std::unique_ptr<QLRPCMessage> ServiceSourceBase::WaitForMessage(QLRPCCall& call, uint64_t waitMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const auto step = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kStopCheckMs));
    if (auto message = call.Stream().WaitNext(step)) return message;
    if (call.Status() != QLRPCStatus::ACTIVE || Clock::now() >= deadline) return nullptr;
    if (StopRequested()) {
      stopRequested_ = true;
      return nullptr;
    }
  }
}

QLRPCStatus ServiceSourceBase::FinalStatus(QLRPCCall& call, uint32_t waitMs, QLRPC::RootTableCheck check) {
  // A data reply may come ahead of the status; the status follows it.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (call.Status() == QLRPCStatus::ACTIVE) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    auto more = WaitForMessage(call, static_cast<uint64_t>(left));
    if (!more) break;
    KeepReply(call, std::move(more), check);
  }
  return call.Status();
}

void ServiceSourceBase::KeepReply(QLRPCCall& call, std::unique_ptr<QLRPCMessage> message, QLRPC::RootTableCheck check) {
  const QLRPCMessage& kept = call.KeepLastMessage(std::move(message));
  const std::span<const uint8_t> body = kept.Bytes().subspan(QLRPC::kPrefixSize);
  if (QLRPC::CheckRootTable(body, check)) return;
  if (!invalidReplies_) {
    // A target that answers every parameter set so would print a line per set.
    const std::string target = std::string_view(kind_.typeName) == "serviceSourceSim"
                                   ? "the simulator on TCP port " + std::to_string(settings_.SimPort)
                               : std::string_view(kind_.typeName) == "serviceSourceUSB"
                                   ? std::string("the target over USB")
                                   : "the target over " + settings_.CommunicationInterface;
    invalidReplies_ = std::make_unique<DropReport>(
        LogLevel::Error, "Read: Invalid data. " + NodeErrorPrefix(kind_.typeName, id) + target, "data reply",
        DropReport::DefaultInterval, "ignored");
  }
  invalidReplies_->Drop(check == QLRPC::RootTableCheck::OneByteField
                            ? "the load-flow reply is no flatbuffer root table of at most one 1-byte field"
                            : "the parameter-set reply is no flatbuffer root table");
}

// --- the run stream ---------------------------------------------------------------------------

ProcessResult ServiceSourceBase::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                         uint32_t dataSlot) {
  if (!client_) ThrowFlowProcessError(NodeErrorPrefix(kind_.typeName, id) + "not built up");
  if (!runStreamStarted_) {
    const flatbuffers::FlatBufferBuilder request = RequestTable(0);
    runStream_ = client_->Call(ServiceSourceMethod::kRun, request.GetBufferPointer(), request.GetSize(),
                               [this] { return StopRequested(); });
    runStreamStarted_ = true;
    connection_->UpdateBusSpeed();
  }
  stopRequested_ = false;
  auto message = WaitForMessage(*runStream_, uint64_t{waitMs_} * 5);
  if (!message) {
    if (stopRequested_) return ProcessResult::Break;
    const QLRPCStatus status = runStream_->Status();
    if (status == QLRPCStatus::OK) return ProcessResult::EndOfData;
    // Every frame the target sent before is handed on already (queued data comes before the end).
    ThrowRuntimeError(NodeErrorPrefix(kind_.typeName, id) + "ServiceSource run error: " + QLRPCStatusName(status));
  }
  const QLRPCMessage& kept = runStream_->KeepLastMessage(std::move(message));
  const size_t frameBytes = kept.Size() - QLRPC::kPrefixSize;
  CVLOG(LogLevel::Debug3) << "ServiceSource: Got signal frame of size " << frameBytes << " bytes.";

  // The body is one SignalFrame without its size; the record gets it size-prefixed, laid out so
  // that its fields sit aligned there.
  FrameRecord& record = records[dataSlot];
  if (!ser::AssignUnprefixedFrame(record, kept.Bytes().subspan(QLRPC::kPrefixSize), alignedFrame_)) {
    ThrowFlowProcessError(NodeErrorPrefix(kind_.typeName, id) +
                          "ServiceSource: frame from the target does not verify (" + std::to_string(frameBytes) +
                          " bytes)");
  }
  if (injectLocalTime_) ser::StampTimestamp(record, CurrentTimeMs());
  return ProcessResult::Continue;
}

void ServiceSourceBase::TearDown() {
  if (invalidReplies_) invalidReplies_->Flush();
  if (!runStream_) return;
  // A tap that ends the run asks no stop, and a target that has stopped reading would never take the
  // cancel: its wait ends at a stop or after kCancelWaitMs. The connection still writes it ahead of
  // its close (Service/Connection/Sim/AsioTCPConnection.hpp).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
  runStream_->Cancel([this, deadline] { return StopRequested() || std::chrono::steady_clock::now() >= deadline; });
}

}  // namespace Quillon::Corvane

// The service-source node against a QLRPC target core behind a TCP peer on 127.0.0.1, through the
// simulator connection (wrapped so that a test picks the sample id and counts bus-speed updates):
// which sets reach the target and in what order, the sample-id sections, every build-up and run
// failure, the run stream frame by frame, and the "serviceSource" and "serviceSourceUSB" kinds on
// their refusal paths.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "Common/LittleEndian.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "Nodes/ServiceSource/ServiceSourceNodes.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "Platform/Simulated/SimulatedWrenChip.hpp"
#include "Platform/Usb/Usb.hpp"
#include "ReproCompiler/ReproCompiler.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/ParameterSets.hpp"
#include "kit/QlrpcTcpPeer.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/StreamCapture.hpp"

namespace Quillon::Corvane {

// The simulator connection with the sample id a test chose, counting bus-speed updates.
class TestTargetConnection final : public CorvaneConnection {
 public:
  // Static, so the connection that the node creates inside BuildUp reads the value a test stored.
  // Atomic, because connection threads read it while the test thread writes it. SourceBench resets
  // both this and the counter below.
  static inline std::atomic<uint64_t> sampleId{CorvaneSimConnection::kSampleId};
  // Counts UpdateBusSpeed calls over all instances. The run test expects 0 after BuildUp and 1
  // once frames flow.
  static inline std::atomic<int> busSpeedUpdates{0};
  // While set, cancel messages are held here, unsent and not completed (as a target that has
  // stopped reading leaves them), until ReleaseHeld or the connection's end hands them on.
  static inline std::atomic<bool> holdCancels{false};

  // The inner simulator connection is held through shared_ptr so that a held cancel keeps it
  // alive.
  explicit TestTargetConnection(const ConnectionParameters& settings)
      : inner_(std::make_shared<CorvaneSimConnection>(settings)) {}
  // Releasing on destruction sends held cancels before the inner connection can close. The final
  // tear-down test relies on destroying the node to get its cancel written.
  ~TestTargetConnection() override { ReleaseHeld(); }

  // Hands the held cancels on to the connection.
  static void ReleaseHeld() {
    // The held list is swapped out under the lock and sent outside it, so the mutex is never held
    // across an inner Send. It is static, so this releases the cancels of every instance.
    std::vector<Held> held;
    {
      std::lock_guard lock(heldMutex);
      held.swap(heldCancels);
    }
    // Each cancel goes to the inner connection directly, so it is not held a second time even
    // while holdCancels is set.
    for (Held& cancel : held) cancel.connection->Send(cancel.bytes, cancel.length, std::move(cancel.completion));
  }
  uint64_t GetSampleID() override { return sampleId; }
  void UpdateBusSpeed() override { ++busSpeedUpdates; }
  void Send(const uint8_t* buffer, size_t length, SendCompletion completion) override {
    // An 8-byte message whose fourth byte is 3 is the shape this file treats as a cancel, as the
    // peer intercepts do. Only the pointer is kept, so the caller's buffer must outlive the hold.
    if (holdCancels && length == 8 && buffer[3] == 3) {
      std::lock_guard lock(heldMutex);
      heldCancels.push_back({inner_, buffer, length, std::move(completion)});
      return;
    }
    inner_->Send(buffer, length, std::move(completion));
  }
  // Two-part sends always pass straight through and are never held.
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            SendCompletion completion) override {
    inner_->Send(header, headerLength, data, dataLength, std::move(completion));
  }
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override {
    inner_->SetCallbacks(std::move(onMessage), std::move(onError));
  }
  void ClearCallbacks() override { inner_->ClearCallbacks(); }

 private:
  // A held cancel: the connection to send it on, the message bytes, and a completion that is not
  // called while the cancel is held.
  struct Held {
    std::shared_ptr<CorvaneSimConnection> connection;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    SendCompletion completion;
  };
  // Shared by all instances and guarded by heldMutex.
  static inline std::mutex heldMutex;
  static inline std::vector<Held> heldCancels;

  std::shared_ptr<CorvaneSimConnection> inner_;
};

// Supplies the templated node with its kind, named "serviceSourceSim" as its messages show, and
// with the counting wrapper as its connection.
template <>
struct ServiceSourceTraits<TestTargetConnection> {
  static ServiceSourceKind Kind() { return {"serviceSourceSim", 60000, false, true}; }
  static std::shared_ptr<CorvaneConnection> Make(const ConnectionParameters& settings) {
    return std::make_shared<TestTargetConnection>(settings);
  }
};

namespace {

namespace ser = Quillon::Serialization;
using namespace TestKit;
using Handled = QlrpcTcpPeer::Handled;
using TestSource = ServiceSource<TestTargetConnection>;

// Section semantics are FNV-1a hashes of their names. kSimSampleId is 0x62e7d0f2, the form in
// which the logs print it.
constexpr uint32_t kTarget = ser::Fnv1a32("Target");
constexpr uint32_t kConnection = ser::Fnv1a32("Connection");
constexpr uint32_t kRadarSource = 0x7C83935E;
constexpr uint32_t kSimSampleId = 1659359474;

// A reference pairs a semantic with the hash of a section's name.
SectionRef Ref(uint32_t semantic, const char* section) { return {semantic, ser::Fnv1a32(section)}; }

// The method id of a request message.
uint32_t MethodOf(const Bytes& message) {
  // Messages shorter than 12 bytes give 0. Otherwise bytes 8 to 11 are read little-endian.
  return message.size() < 12 ? 0
                             : uint32_t(message[8]) | uint32_t(message[9]) << 8 | uint32_t(message[10]) << 16 |
                                   uint32_t(message[11]) << 24;
}

// A node over the peer: SetParameters with `sets` and `refs`, services, two records.
struct SourceBench {
  // Each bench starts its own TCP peer. The static connection values are reset here because every
  // test shares them.
  explicit SourceBench(Platform::Simulated::QlrpcTargetOptions options = {}, QlrpcTcpPeer::Intercept intercept = {},
                       uint32_t waitMs = 60000)
      : peer(std::move(options), std::move(intercept)), node(ser::Fnv1a32("serviceSourceSim.src"), waitMs) {
    node.services = &services;
    TestTargetConnection::sampleId = kSimSampleId;
    TestTargetConnection::busSpeedUpdates = 0;
  }
  // The connection section: the peer's port and, unless empty, the flow name.
  Bytes ConnectionSet(const std::string& flow = "simulated") const {
    // The peer's port goes in as an Int32 "SimPort" parameter.
    SectionSpec connection{"conn", {{"SimPort", static_cast<int32_t>(peer.Port())}}};
    if (!flow.empty()) connection.parameters.push_back({"EmbeddedFlow", flow});
    return MakeParameterSet({connection});
  }
  void Give(const std::vector<Bytes>& sets, const std::vector<SectionRef>& refs) {
    // Every set passes through SetParameters with the same references, in the given order, and the
    // node sends the target sets in that order.
    for (const Bytes& set : sets) node.SetParameters(context, set, refs);
  }
  // Frames land in records[1], which the tests read.
  ProcessResult Process() { return node.Process(records, inputs, 1); }

  QlrpcTcpPeer peer;
  TestSource node;
  CapturingServices services;
  FlowContext context;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> inputs{0};
};

// "conn" is the connection section and "A" a target section. Sections that are not referenced are
// ignored.
const std::vector<SectionRef> kConnectionAndA = {Ref(kConnection, "conn"), Ref(kTarget, "A")};

TEST(ServiceSource, SendsEveryTargetSetInOrderWithTheRegisterProgramAfterItsSet) {
  ScratchFolder folder;
  const std::string repro = folder.File("program.json");
  // The temporary stream is flushed and closed at the end of the statement, before the node reads
  // the file.
  std::ofstream(repro) << R"({"operations": [{"op": "SET32", "address": "0x60000000", "value": 7}]})";
  LogLines log(LogLevel::Debug);
  SourceBench bench;
  const Bytes a = MakeParameterSet({{"A", {{"gain", 2}}}});
  const Bytes none = MakeParameterSet({{"Z", {{"gain", 3}}}});
  const Bytes b = MakeParameterSet({{"B", {{"ReproJsonFilePath", repro}, {"gain", 4}}}});
  // Z is referenced with semantic 0, so `none` never reaches the target. B is a target section,
  // and its ReproJsonFilePath names the program.
  bench.Give({bench.ConnectionSet(), a, none, b},
             {Ref(kConnection, "conn"), Ref(kTarget, "A"), Ref(kTarget, "B"), Ref(0, "Z")});
  bench.node.BuildUp();

  std::vector<Bytes> program;
  // Compiling the same file here gives the bytes the node must send.
  CompileReproFileToBinaryCode(repro, program);
  ASSERT_EQ(program.size(), 1u);
  EXPECT_EQ(bench.peer.Core().LoadedFlowRefs(), std::vector<uint32_t>{ser::Fnv1a32("simulated")});
  // The program follows its own set b.
  EXPECT_EQ(bench.peer.Core().ParameterSets(), (std::vector<Bytes>{a, b, program[0]}));
  EXPECT_EQ(log.Count("ServiceSource: Sending parameter set to target."), 3u);
  // No set holds a deviceID, so no extra set is sent.
  EXPECT_TRUE(log.Contains("ServiceSource: No section with sampleID 62e7d0f2 found."));
  EXPECT_TRUE(log.Contains("Load parameters done."));
  EXPECT_FALSE(log.Contains("No sections with 'Connection' semantic found"));
}

TEST(ServiceSource, WithoutAConnectionReferenceEverySectionIsReadAsOneWithAWarning) {
  LogLines log(LogLevel::Warning);
  SourceBench bench;
  // With no section referenced as Connection, the node forwards every section as a connection
  // section.
  bench.Give({bench.ConnectionSet()}, {Ref(0, "conn")});
  EXPECT_EQ(log.Count("ServiceSource: No sections with 'Connection' semantic found, forwarding all sections to "
                      "connection.\n"),
            1u);
  bench.node.BuildUp();  // the port came from the section all the same
  // There are no target references, so nothing is sent.
  EXPECT_TRUE(bench.peer.Core().ParameterSets().empty());
}

// The unpacked sections of a size-prefixed set.
std::unique_ptr<ser::ParameterSetT> Unpack(const Bytes& set) {
  // EXPECT rather than ASSERT lets the unpack still run. Callers check the section counts
  // themselves.
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet(set));
  return std::unique_ptr<ser::ParameterSetT>(ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data())->UnPack());
}

TEST(ServiceSource, SectionsOfTheChipsSampleIdGoToTheTargetAsRadarSource) {
  const Bytes ab = MakeParameterSet({{"A", {{"deviceID", int32_t(kSimSampleId)}, {"gain", 2}}},
                                     {"B", {{"deviceID", int32_t(kSimSampleId)}}},
                                     {"C", {{"deviceID", int32_t(5)}}}});
  const Bytes later = MakeParameterSet({{"D", {{"deviceID", int32_t(kSimSampleId)}}}});
  // The same id stored as uint32 instead of int32.
  const Bytes unsignedId = MakeParameterSet({{"A", {{"deviceID", uint32_t(kSimSampleId)}}}});
  struct Case {
    const char* name;
    uint64_t sampleId;
    std::vector<Bytes> sets;
    std::vector<std::vector<uint32_t>> sections;  // of the extra set: each section's parameter names
    const char* logged;
  };
  const uint32_t deviceId = ser::Fnv1a32("deviceID");
  const uint32_t gain = ser::Fnv1a32("gain");
  // In the first case, A and B of ab carry the id and C carries 5. D in `later` is ignored because
  // ab already matched. The logged name 2088997726 is kRadarSource (0x7C83935E) in decimal.
  // 0x80000000 is 2^31, which no Int32 deviceID can hold, so nothing is searched.
  const std::vector<Case> cases = {
      {"two sections of the first set that has any",
       kSimSampleId,
       {ab, later},
       // Sections and parameters in the order the set stores them (sorted by their ids).
       {{gain, deviceId}, {deviceId}},
       "ServiceSource: Extracting section with name 2088997726 for SampleID 1659359474 to send to target."},
      {"an id of 2^31 or more searches nothing",
       0x80000000,
       {ab},
       {},
       "ServiceSource: SampleID 80000000 is too large to be used in the parameter set."},
      {"a deviceID without an Int32 value never matches",
       kSimSampleId,
       {unsignedId},
       {},
       "ServiceSource: No section with sampleID 62e7d0f2 found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log(LogLevel::Debug);
    SourceBench bench;
    std::vector<Bytes> sets{bench.ConnectionSet()};
    sets.insert(sets.end(), c.sets.begin(), c.sets.end());
    bench.Give(sets, kConnectionAndA);
    // Set after SetParameters and before BuildUp: the id is read at build-up.
    TestTargetConnection::sampleId = c.sampleId;
    bench.node.BuildUp();
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    const auto sent = bench.peer.Core().ParameterSets();
    // The first set holds section A, a "Target" section: it goes first.
    ASSERT_EQ(sent.size(), c.sections.empty() ? 1u : 2u);
    EXPECT_EQ(sent.front(), c.sets.front());
    if (c.sections.empty()) continue;
    const auto extra = Unpack(sent.back());
    ASSERT_EQ(extra->array.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); ++i) {
      // Every extracted section is renamed to kRadarSource, whatever its name in the source set.
      EXPECT_EQ(extra->array[i]->name, kRadarSource);
      std::vector<uint32_t> names;
      for (const auto& parameter : extra->array[i]->parameters) names.push_back(parameter->name);
      EXPECT_EQ(names, c.sections[i]);
    }
  }
}

// A one-table flatbuffer holding `value` in its first field slot, wrapped as a data reply to
// `callId`. A value of 0 equals the default, so it would not be stored.
Bytes OneByteFieldReply(uint32_t callId, uint8_t value) {
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  builder.AddElement<uint8_t>(4, value, 0);
  builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
  return QlrpcData(callId, Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()));
}

TEST(ServiceSource, BuildUpFailsWithWhatTheTargetAnswered) {
  using Options = Platform::Simulated::QlrpcTargetOptions;
  // Answers every SetParameters with status 3, which the node reports as INVALID_ARGUMENT.
  const auto refuseSets = [](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) != ServiceSourceMethod::kSetParameters) return Handled::No;
    write(QlrpcStatus(CallIdOf(message), 3));
    return Handled::Yes;
  };
  const auto hangUpOnLoad = [](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) != ServiceSourceMethod::kLoadFlow) return Handled::No;
    // The peer closes after these bytes, so the reply stays incomplete and the load ends
    // CANCELLED.
    write({40, 0, 0, 1});  // a message that never ends
    return Handled::Closed;
  };
  struct Case {
    const char* name;
    Options options;
    QlrpcTcpPeer::Intercept intercept;
    std::string flow;
    uint32_t waitMs;
    std::string expected;
  };
  // The silent target never answers. A 150 ms wait lets the load time out while its status still
  // reads ACTIVE.
  Options silent;
  silent.silent = true;
  const std::vector<Case> cases = {
      {"no EmbeddedFlow", {}, {}, "", 60000, "Invalid EmbeddedFlow: NOT PROVIDED"},
      {"a flow the target lacks", {}, {}, "nope", 60000, "Invalid EmbeddedFlow: nope"},
      {"a silent target", silent, {}, "simulated", 150, "Couldn't load flow on target, status: ACTIVE"},
      {"a refused set",
       {},
       refuseSets,
       "simulated",
       60000,
       "Couldn't set parameters on target, status: INVALID_ARGUMENT"},
      {"a target that hangs up mid-message",
       {},
       hangUpOnLoad,
       "simulated",
       60000,
       "Couldn't load flow on target, status: CANCELLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBench bench(c.options, c.intercept, c.waitMs);
    // An empty flow leaves out EmbeddedFlow, which gives "NOT PROVIDED".
    bench.Give({bench.ConnectionSet(c.flow), MakeParameterSet({{"A", {{"gain", 1}}}})}, kConnectionAndA);
    try {
      bench.node.BuildUp();
      // ADD_FAILURE rather than FAIL, so the remaining cases still run.
      ADD_FAILURE() << "built up";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(ServiceSource, NobodyListeningFailsTheConnection) {
  RawTcpPeer closed(false);
  TestSource node(1, 60000);
  node.SetParameters({}, MakeParameterSet({{"conn", {{"SimPort", int32_t(closed.Port())}}}}),
                     std::vector<SectionRef>{Ref(kConnection, "conn")});
  try {
    node.BuildUp();
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 checks only the prefix, because the text after it comes from the system
    // and can vary.
    EXPECT_EQ(std::string(e.what()).rfind("Error initialising connection to target: ", 0), 0u) << e.what();
  }
}

TEST(ServiceSource, AConnectionThreadThatCannotStartFailsTheBuildUpWithTheSystemError) {
  RawTcpPeer peer;
  TestSource node(1, 60000);
  node.SetParameters({}, MakeParameterSet({{"conn", {{"SimPort", int32_t(peer.Port())}}}}),
                     std::vector<SectionRef>{Ref(kConnection, "conn")});
  // The third thread of the connection's pool finds no address space for its stack.
  CorvaneSimConnection::SetThreadStartHook([](unsigned index) {
    if (index == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  std::string error;
  try {
    node.BuildUp();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // Cleared before the assertion, so no later test starts threads under the hook.
  CorvaneSimConnection::SetThreadStartHook(nullptr);
  EXPECT_EQ(error, "Error initialising connection to target: " +
                       std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(ServiceSource, DataRepliesAheadOfTheStatusAreCheckedAndTheStatusAwaitedBadOnesToldOnceThenCounted) {
  // LoadFlow gets a valid data reply before its status. SetParameters gets data that holds no root
  // table, then an ok end.
  const auto replyFirst = [](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    const uint32_t call = CallIdOf(message);
    if (MethodOf(message) == ServiceSourceMethod::kLoadFlow) {
      write(OneByteFieldReply(call, 1));
      write(QlrpcStatus(call, 0));
      return Handled::Yes;
    }
    if (MethodOf(message) == ServiceSourceMethod::kSetParameters) {
      write(QlrpcData(call, {0xF0, 0xFF, 0xFF, 0xFF, 0, 0}));  // no root table
      write(QlrpcEndOk(call));
      return Handled::Yes;
    }
    return Handled::No;
  };
  SourceBench bench({}, replyFirst);
  // Twelve sets, each answered with data that is no root table: told once in full, then counted.
  std::vector<Bytes> sets{bench.ConnectionSet()};
  for (int32_t i = 0; i < 12; ++i) sets.push_back(MakeParameterSet({{"A", {{"gain", i}}}}));
  bench.Give(sets, kConnectionAndA);
  // The captured stream must stay empty, because every report goes through the log.
  StreamCapture errors(std::cerr);
  LogLines log(LogLevel::Error);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(bench.node.BuildUp());
  // The elapsed time bounds the number of report lines: at most 2 + whole seconds, so a 0.4 s
  // build-up allows 2.
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(errors.Text(), "");
  const std::string who = "Read: Invalid data. serviceSourceSim node " +
                          std::to_string(ser::Fnv1a32("serviceSourceSim.src")) + ": the simulator on TCP port " +
                          std::to_string(bench.peer.Port()) + " ignored ";
  const std::string why = "the parameter-set reply is no flatbuffer root table";
  EXPECT_EQ(log.Count(who + "a data reply: " + why + "\n"), 1u) << log.Text();
  // Every logged line starts with `who`, so nothing else was logged at error level.
  EXPECT_EQ(log.Count(who), log.Count("\n")) << log.Text();
  EXPECT_LE(log.Count(who), 2 + static_cast<size_t>(seconds)) << log.Text();
  // The count lines, the last at the end of BuildUp, tell the other 11.
  size_t counted = 0;
  const std::string text = log.Text();
  // Walks each report. The full one is skipped; each count line starts with its number.
  for (size_t at = text.find(who); at != std::string::npos; at = text.find(who, at + 1)) {
    // `rest` runs from after `who` to the end of that line.
    const std::string rest = text.substr(at + who.size(), text.find('\n', at) - at - who.size());
    if (rest.starts_with("a data reply")) continue;
    // stoul reads the leading count and stops at the following space.
    counted += std::stoul(rest);
    EXPECT_TRUE(rest.ends_with(" because " + why)) << rest;
  }
  // Twelve sets gave one full report and 11 counted ones.
  EXPECT_EQ(counted, 11u) << text;
}

struct Frame {
  uint32_t sequence;
  uint64_t timestamp;
};

TEST(ServiceSource, TheRunStreamGivesOneFrameATickThenTheEnd) {
  // The simulated target ends its run stream either with a type 4 end message or with a status.
  for (const bool endOk : {false, true}) {
    SCOPED_TRACE(endOk ? "ended by type 4" : "ended by a status");
    Platform::Simulated::QlrpcTargetOptions options;
    options.okAsEndOk = endOk;
    SourceBench bench(options);
    bench.Give({bench.ConnectionSet()}, kConnectionAndA);
    bench.node.BuildUp();
    // A bus-speed update comes only once frames are processed, and stays at one.
    EXPECT_EQ(TestTargetConnection::busSpeedUpdates, 0);
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(bench.Process(), ProcessResult::Continue);
      frames.push_back({bench.records[1].GetSequenceNumber(), bench.records[1].GetTimestamp()});
      EXPECT_EQ(TestTargetConnection::busSpeedUpdates, 1);
    }
    EXPECT_EQ(bench.Process(), ProcessResult::EndOfData);
    for (uint32_t i = 0; i < 3; ++i) {
      // The expected sequences run 1 to 3 and the timestamps 100, 200 and 300.
      EXPECT_EQ(frames[i].sequence, i + 1);
      EXPECT_EQ(frames[i].timestamp, (i + 1) * 100u);
    }
    // The target finished its frame without a size: the record holds it size-prefixed and aligned.
    const Bytes body = Platform::Simulated::QlrpcTargetCore::FrameBody(3, 64);
    ASSERT_TRUE(ser::VerifySignalFrame(body));
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(bench.records[1].GetFrameBytes()));
    const auto* sent = flatbuffers::GetRoot<ser::SignalFrame>(body.data())->signals()->Get(0)->arrays()->Get(0);
    const auto* held = bench.records[1].GetSignalFrame()->signals()->Get(0)->arrays()->Get(0);
    EXPECT_EQ(held->array_semantic(), sent->array_semantic());
    const auto* heldSamples = held->array()->data_binary();
    EXPECT_EQ(Bytes(heldSamples->begin(), heldSamples->end()),
              Bytes(sent->array()->data_binary()->begin(), sent->array()->data_binary()->end()));
    bench.node.TearDown();
    // A run that ended on its own needs no cancel at tear-down.
    EXPECT_EQ(bench.peer.Core().Cancels(), 0);
  }
}

TEST(ServiceSource, FramesLaidOutForTheSizePrefixAreStoredAsTheyCame) {
  // How targets laid their frames out so far: finished size-prefixed, the size cut off.
  const auto body = [](uint32_t number) {
    flatbuffers::FlatBufferBuilder builder;
    const double values[] = {0.5 * number, -1.0};
    const auto array =
        ser::CreateVariantArray(builder, ser::VariantType::Double, 0, 0, 0, 0, 0, builder.CreateVector(values, 2));
    const auto signalArray = ser::CreateSignalArray(builder, 2, array);
    const auto signal = ser::CreateSignal(builder, 1, builder.CreateVector(&signalArray, 1));
    builder.FinishSizePrefixed(
        ser::CreateSignalFrame(builder, number, 1000 + number, 0, 0, builder.CreateVector(&signal, 1)));
    return Bytes(builder.GetBufferPointer() + 4, builder.GetBufferPointer() + builder.GetSize());
  };
  SourceBench bench({}, [&](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) != ServiceSourceMethod::kRun) return Handled::No;
    const uint32_t call = CallIdOf(message);
    // Two frames, then status 0 ends the run.
    for (uint32_t number = 1; number <= 2; ++number) write(QlrpcData(call, body(number)));
    write(QlrpcStatus(call, 0));
    return Handled::Yes;
  });
  bench.Give({bench.ConnectionSet()}, kConnectionAndA);
  bench.node.BuildUp();
  for (uint32_t number = 1; number <= 2; ++number) {
    ASSERT_EQ(bench.Process(), ProcessResult::Continue);
    const Bytes sent = body(number);
    const auto held = bench.records[1].GetFrameBytes();
    ASSERT_EQ(held.size(), sent.size() + 4);
    // The prefix the node wrote equals the body length.
    EXPECT_EQ(LittleEndian::Read32(held.data()), sent.size());
    EXPECT_EQ(Bytes(held.begin() + 4, held.end()), sent);
    // The timestamp is taken from the frame: 1000 + number.
    EXPECT_EQ(bench.records[1].GetTimestamp(), 1000u + number);
  }
  EXPECT_EQ(bench.Process(), ProcessResult::EndOfData);
}

TEST(ServiceSource, KeepsOneCopyOfASetPublishedEachTickForTheSampleIdSearch) {
  const Bytes marked = MakeParameterSet({{"M", {{"deviceID", int32_t(kSimSampleId)}, {"gain", 3}}}});
  const Bytes other = MakeParameterSet({{"B", {{"deviceID", int32_t(5)}, {"gain", 1}}}});
  const Bytes both =
      MakeParameterSet({{"C", {{"deviceID", int32_t(5)}}}, {"D", {{"deviceID", int32_t(kSimSampleId)}}}});
  const Bytes plain = MakeParameterSet({{"E", {{"gain", 2}}}});
  LogLines log(LogLevel::Debug);
  SourceBench bench;
  bench.Give({bench.ConnectionSet(), plain, both, marked, other}, kConnectionAndA);
  // The sets without a deviceID, and those whose ids an earlier set holds, are never searched.
  EXPECT_EQ(bench.node.KeptSetCount(), 1u);
  bench.node.BuildUp();
  // BuildUp uses up the kept sets.
  EXPECT_EQ(bench.node.KeptSetCount(), 0u);
  // The first set holding the id is the one the search takes: its section D (M has a gain too).
  const auto sent = bench.peer.Core().ParameterSets();
  ASSERT_EQ(sent.size(), 1u);
  const auto extra = Unpack(sent.back());
  ASSERT_EQ(extra->array.size(), 1u);
  ASSERT_EQ(extra->array[0]->parameters.size(), 1u);
  EXPECT_EQ(extra->array[0]->parameters[0]->values->data_int32[0], int32_t(kSimSampleId));

  // A set published every tick of a run is kept once, whatever the number of ticks.
  for (int tick = 0; tick < 1000; ++tick) bench.Give({marked, plain, other}, kConnectionAndA);
  EXPECT_EQ(bench.node.KeptSetCount(), 2u);
}

TEST(ServiceSource, InjectLocalTimeStampsEachFrameWithTheWallClock) {
  SourceBench bench;
  bench.Give({bench.ConnectionSet(), MakeParameterSet({{"A", {{"InjectLocalTime", true}}}})}, kConnectionAndA);
  bench.node.BuildUp();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bench.Process(), ProcessResult::Continue);
    // The timestamp must lie within one second of the wall clock in milliseconds.
    const auto now = static_cast<int64_t>(CurrentTimeMs());
    EXPECT_NEAR(static_cast<double>(bench.records[1].GetTimestamp()), static_cast<double>(now), 1000.0);
  }
}

TEST(ServiceSource, TheRunFailsWithWhatTheTargetDid) {
  using Options = Platform::Simulated::QlrpcTargetOptions;
  Options internal;
  // One good frame, then the run ends with status 13, reported as INTERNAL.
  internal.frames = 1;
  internal.runStatus = 13;
  Options bad;
  // The second frame fails verification, and its size appears in the message.
  bad.badFrame = 2;
  // The same FrameBody builder sizes the failing frame.
  const size_t badBytes = Platform::Simulated::QlrpcTargetCore::FrameBody(2, 64).size();
  const auto hangUpMidFrame = [](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) != ServiceSourceMethod::kRun) return Handled::No;
    write({0, 1, 0, 1, 1, 0});  // the start of a 264-byte message, and the peer is gone
    return Handled::Closed;
  };
  struct Case {
    const char* name;
    Options options;
    QlrpcTcpPeer::Intercept intercept;
    int goodFrames;
    std::string expected;
  };
  // Each names the node.
  const std::string node = "serviceSourceSim node " + std::to_string(ser::Fnv1a32("serviceSourceSim.src")) + ": ";
  const std::vector<Case> cases = {
      {"a run ended with 13", internal, {}, 1, node + "ServiceSource run error: INTERNAL"},
      {"a frame that does not verify",
       bad,
       {},
       1,
       node + "ServiceSource: frame from the target does not verify (" + std::to_string(badBytes) + " bytes)"},
      {"a peer that hangs up mid-message", {}, hangUpMidFrame, 0, node + "ServiceSource run error: CANCELLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBench bench(c.options, c.intercept);
    bench.Give({bench.ConnectionSet()}, kConnectionAndA);
    bench.node.BuildUp();
    // The good frames are processed before the failure is reached.
    for (int i = 0; i < c.goodFrames; ++i) ASSERT_EQ(bench.Process(), ProcessResult::Continue);
    const uint32_t before = bench.records[1].GetSequenceNumber();
    try {
      bench.Process();
      ADD_FAILURE() << "went on";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    // A failed Process leaves the record holding its previous frame.
    EXPECT_EQ(bench.records[1].GetSequenceNumber(), before) << "the record kept its last good frame";
  }
}

TEST(ServiceSource, TearDownCancelsARunStreamStillActive) {
  // The peer answers the run with one frame and keeps the stream open; the cancel is awaited.
  std::promise<uint32_t> cancelled;
  uint32_t runCall = 0;
  SourceBench bench({}, [&](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) == ServiceSourceMethod::kRun) {
      // The run's call id sits at bytes 4 to 7.
      runCall = LittleEndian::Read32(message.data() + 4);
      // One frame is sent and no end follows, so the stream stays open until cancelled.
      write(QlrpcData(runCall, Platform::Simulated::QlrpcTargetCore::FrameBody(1, 16)));
      return Handled::Yes;
    }
    // A cancel carries the id of the call it cancels at bytes 4 to 7.
    if (message.size() >= 8 && message[3] == 3) cancelled.set_value(LittleEndian::Read32(message.data() + 4));
    return Handled::No;
  });
  bench.Give({bench.ConnectionSet()}, kConnectionAndA);
  bench.node.BuildUp();
  ASSERT_EQ(bench.Process(), ProcessResult::Continue);
  bench.node.TearDown();
  auto cancel = cancelled.get_future();
  // A bounded wait, so a cancel that never comes fails the test instead of hanging it.
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(cancel.get(), runCall);
}

TEST(ServiceSource, ATearDownWhoseCancelCannotGoEndsAndTheCancelStillPrecedesTheClose) {
  // The tap ended the run (nobody asks a stop) and the cancel finds no way out while the node waits.
  std::promise<uint32_t> cancelled;
  uint32_t runCall = 0;
  QlrpcTcpPeer peer({}, [&](const Bytes& message, const QlrpcTcpPeer::Write& write) {
    if (MethodOf(message) == ServiceSourceMethod::kRun) {
      runCall = LittleEndian::Read32(message.data() + 4);
      write(QlrpcData(runCall, Platform::Simulated::QlrpcTargetCore::FrameBody(1, 16)));
      return Handled::Yes;
    }
    if (message.size() >= 8 && message[3] == 3) cancelled.set_value(LittleEndian::Read32(message.data() + 4));
    return Handled::No;
  });
  CapturingServices services;
  std::vector<FrameRecord> records(2);
  // Held in a unique_ptr, so the test can destroy the node at a chosen point.
  auto node = std::make_unique<TestSource>(ser::Fnv1a32("serviceSourceSim.src"), 60000);
  node->services = &services;
  node->SetParameters(
      {}, MakeParameterSet({{"conn", {{"SimPort", int32_t(peer.Port())}, {"EmbeddedFlow", std::string("simulated")}}}}),
      std::vector<SectionRef>{Ref(kConnection, "conn")});
  node->BuildUp();
  ASSERT_EQ(node->Process(records, {}, 1), ProcessResult::Continue);
  // From here on, cancels are held as if the target had stopped reading.
  TestTargetConnection::holdCancels = true;
  // TearDown runs on another thread so that a hang can be detected.
  auto tearDown = std::async(std::launch::async, [&] { node->TearDown(); });
  const bool ended = tearDown.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // a safety net
  TestTargetConnection::holdCancels = false;
  // If TearDown hung, releasing the cancel lets it finish, so get() returns.
  if (!ended) TestTargetConnection::ReleaseHeld();  // so that the test ends
  tearDown.get();
  EXPECT_TRUE(ended) << "the tear-down waits for a cancel that cannot go";
  // The node's end hands the cancel on, and the connection writes it before it closes.
  node.reset();
  auto cancel = cancelled.get_future();
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(cancel.get(), runCall);
}

TEST(ServiceSource, TheBA22KindRefusesToStartWithoutIRQPinBeforeTouchingTheBridge) {
  std::shared_ptr<Platform::Simulated::SimulatedWrenChip> chip;
  auto devices = Platform::Simulated::MakeWrenSetup("wren-spi", {}, &chip);
  // The simulated devices stand in for hardware for this scope.
  Platform::Ftdi::ScopedSimulatedDevices use(devices);
  BA22ServiceSource node(1);
  node.SetParameters({}, MakeParameterSet({{"conn", {{"CommunicationInterface", std::string("SPI")}}}}),
                     std::vector<SectionRef>{Ref(kConnection, "conn")});
  try {
    node.BuildUp();
    FAIL() << "built up";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "No IRQPin configured");
  }
  // The bridge saw no calls, so the IRQPin check comes before any device access.
  EXPECT_TRUE(devices->Entries().front().bridge->Record().calls.empty());
}

TEST(ServiceSource, TheUSBKindPassesTheConnectionsErrorUnchanged) {
  // Skipped wherever devices are listed, since the node could then find one.
  if (!Usb::Init(0)->GetDeviceList().empty()) GTEST_SKIP() << "this machine lists USB devices";
  USBServiceSource node(1);
  EXPECT_EQ(node.WaitMs(), 1000u);
  try {
    node.BuildUp();
    FAIL() << "found a device";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "USBConnection: Corvane Service device not found.");
  }
}

// The wait of each kind, compared exactly.
TEST(ServiceSource, TheKindsWaitAsDocumented) {
  EXPECT_EQ(BA22ServiceSource(1).WaitMs(), 1000u);
  EXPECT_EQ(SimServiceSource(1).WaitMs(), 3600000u);
  EXPECT_EQ(USBServiceSource(1).WaitMs(), 1000u);
}

}  // namespace
}  // namespace Quillon::Corvane

#pragma once
// An in-process stand-in for the flow runner on a radar target: it takes whole QLRPC messages from
// the host and hands out whole reply messages, whatever carries them (the simulated BA22 core's
// chip-memory transport, a TCP or USB peer). This is a simulation mode, not hardware support.
//
//   QlrpcTargetCore core(options);
//   core.Receive(messageFromHost);                        // any thread
//   while (auto reply = core.NextReply()) Carry(*reply);  // any thread; replies come in order
//
// Methods answered (request type 0; method id u32, then the payload):
//   0x48E24E84 load a flow: a flatbuffer root table whose field 0 (u32) is the FNV-1a-32 of a flow
//              name; a flow of `flows` gives status OK, any other (0 included) INVALID_FLOW_REF (17);
//              a payload that is not such a table INVALID_ARGUMENT (3)
//   0x13D484DE one size-prefixed ParameterSet: OK when it verifies (kept), else INVALID_ARGUMENT
//   0x2F6775DF run the loaded flow: `frames` data messages (type 1), each one SignalFrame
//              flatbuffer finished without a size prefix (or the `frameBodies` a test gave), then
//              the final status `runStatus`; FAILED_PRECONDITION (9) when no flow is loaded
//   other      UNIMPLEMENTED (12)
// A call ends with a type-2 status message (or type 4 for OK with `okAsEndOk`). A cancel (type 3)
// for a running stream ends it with a cancel message back; for other ids it is ignored. A data
// message is produced only when NextReply asks for it, so a carrier that waits for room paces the
// stream.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Platform/SimulationSelection.hpp"

namespace Quillon::Platform::Simulated {

using QlrpcBytes = std::vector<uint8_t>;

namespace QlrpcTargetMethod {
inline constexpr uint32_t kLoadFlow = 0x48E24E84;
inline constexpr uint32_t kSetParameters = 0x13D484DE;
inline constexpr uint32_t kRun = 0x2F6775DF;
}  // namespace QlrpcTargetMethod

// The synthetic frames of a run: signal kFrameSignal with one Binary array kFrameArray of
// `frameBytes` bytes, byte i of frame k (1-based) = (k + i) mod 256; sequence number k, time stamp
// k * 100 ms.
inline constexpr uint32_t kQlrpcTargetFrameSignal = Serialization::Fnv1a32("SimulatedTarget");
inline constexpr uint32_t kQlrpcTargetFrameArray = Serialization::Fnv1a32("SimulatedSamples");

struct QlrpcTargetOptions {
  std::vector<std::string> flows{"simulated"};
  uint32_t frames = 3;
  uint32_t frameBytes = 64;
  uint8_t runStatus = 0;
  // Answers nothing at all (a target that hangs).
  bool silent = false;
  // Frame number (1-based) whose body is no flatbuffer (its root offset points outside); 0: none.
  uint32_t badFrame = 0;
  // OK ends a call with a type-4 message instead of a type-2 status.
  bool okAsEndOk = false;
  // The bodies a run sends, one data message each, in place of the synthetic frames (`frames` and
  // `frameBytes` then count for nothing): frames from a writer of a test's choosing.
  std::vector<QlrpcBytes> frameBodies{};
};

// Reads the core's options of a CORVANE_SIM_* set-up: flows=a+b (names joined by '+'), frames,
// framebytes, status, silent (0 or 1), badframe, framefile (a path: ReadFrameFile). `numberWhat`
// names the set-up in the error for a value that is no number, `what` in the errors for values out
// of range and for a frame file that cannot be read.
void ReadQlrpcTargetOptions(QlrpcTargetOptions& core, const SimulationOptions& options, const std::string& numberWhat,
                            const std::string& what);

// The frame bodies of a file of records, each a u32 little-endian length and that many bytes.
// std::runtime_error "<what>: ..." for a file that cannot be opened, a cut record or a length
// beyond a message's 24-bit limit.
std::vector<QlrpcBytes> ReadFrameFile(const std::string& path, const std::string& what);

class QlrpcTargetCore {
 public:
  explicit QlrpcTargetCore(QlrpcTargetOptions options = {});
  QlrpcTargetCore(const QlrpcTargetCore&) = delete;
  QlrpcTargetCore& operator=(const QlrpcTargetCore&) = delete;

  // One whole message from the host (prefix and body). A message that is not one (too short, a
  // length that disagrees with its size, a type the host does not send) is counted in Errors.
  void Receive(std::span<const uint8_t> message);

  // The next whole message for the host; nothing when none is due.
  std::optional<QlrpcBytes> NextReply();
  bool HasReply() const;

  // --- what the host did ---
  std::vector<uint32_t> LoadedFlowRefs() const;   // every load request's reference, in order
  std::vector<QlrpcBytes> ParameterSets() const;  // every verified set, size-prefixed
  int Runs() const;                               // run streams started
  int Cancels() const;                            // cancel messages received
  std::vector<std::string> Errors() const;

  // A reply message: 24-bit body length, type, call id, body.
  static QlrpcBytes Message(uint8_t type, uint32_t callId, std::span<const uint8_t> body = {});
  // The body of frame `number` of a run: a SignalFrame flatbuffer finished without a size prefix
  // (the host puts the size in front).
  static QlrpcBytes FrameBody(uint32_t number, uint32_t frameBytes);

 private:
  struct Stream {
    uint32_t callId = 0;
    uint32_t next = 1;  // the frame number to produce next
  };

  // Locked.
  void Request(uint32_t callId, std::span<const uint8_t> body);
  void Finish(uint32_t callId, uint8_t status);
  void Error(std::string text);

  const QlrpcTargetOptions options_;
  mutable std::mutex mutex_;
  std::deque<QlrpcBytes> replies_;
  std::deque<Stream> streams_;
  std::optional<uint32_t> loadedFlow_;
  std::vector<uint32_t> loadRefs_;
  std::vector<QlrpcBytes> parameterSets_;
  std::vector<uint64_t> aligned_;  // a set being verified
  int runs_ = 0;
  int cancels_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace Quillon::Platform::Simulated

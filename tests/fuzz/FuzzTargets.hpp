#pragma once
// Entry code of the fuzz harnesses (tests/fuzz/fuzz_*.cpp), shared with the regression test that
// replays what fuzzing found (tests/cpp/test_fuzz_regressions.cpp). Each target hands one input to
// a reader of outside input the way the system does, then judges what happened: the reader must
// accept the input (and what it made of it must hold up) or refuse it with an error that says
// what was wrong. Everything else is a fault.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>

namespace Quillon::Corvane::Fuzz {

enum class Verdict {
  Accepted,  // read without complaint, and the result passed the target's checks
  Refused,   // refused with one of the system's errors (std::runtime_error) and a non-empty text, or
             // with one of its fixed library errors (a cycle's not_a_dag, a negative count's
             // negative_overflow, a flow attribute's conversion error naming the file)
  Fault,     // a logic error or anything else escaped, an error without text, or a failed check
};

const char* VerdictName(Verdict verdict);

struct Outcome {
  Verdict verdict = Verdict::Accepted;
  std::string text;
};

using Input = std::span<const uint8_t>;
using Target = Outcome (*)(Input input);

// A flow description as files: the first part is the flow file; each further part (at most 15)
// starts with a line "\n@@ <relative path>\n" and is written to that path (folders made; absolute
// paths, ".." and other characters than [A-Za-z0-9._/-] drop the part). A part named "scope.xml"
// is handed over as the scope file, one named "augment.xml" as the augment flow of the command
// line. The files live in a scratch folder, and the command line gives the variable
// dirs.fixtures=<scratch folder>. The flow is loaded (augment flows merged) and ordered, then
// compiled into a linear flow, which must compile and verify, and written as Graphviz output
// (into the scratch folder); then a runner is set up from it as for LinearFlowFile. Inputs naming
// /dev/, /proc/ or /sys/ are passed over.
Outcome FlowXml(Input input);

// Parameter text compiled into a parameter set; a success must append exactly one set that
// verifies and holds the parsed sections and parameters, a refusal must append nothing.
Outcome ParameterText(Input input);

// Byte 0 picks the node (bits 0-6, see ParameterBlobNodeTypes; past the list: a probe node that
// reads every value) and whether the blob is the flow's global parameters (bit 7) or the node's
// own; the rest is the blob, delivered with SetNodeParameters to a node whose one section is
// "fuzz".
Outcome ParameterBlob(Input input);

// The node types ParameterBlob delivers to, by index; index 0 is the probe.
std::span<const char* const> ParameterBlobNodeTypes();

// A .cvl file: loaded, then a runner is set up from it (nodes made, memory blocks laid out,
// parameters delivered), without running. Registered node types are made for real, every other
// record becomes a probe node that reads every value of the parameters it is given.
Outcome LinearFlowFile(Input input);

// Byte 0 configures a "fileSource" node: bits 0-1 the format ("signalframe", "baseband_iq",
// "baseband_float", "radarframe"), bit 2 OutputRawBuffer, bit 3 sync mode (SyncOffset 0), bits
// 4-5 one slice (none, FrameRanges [1, end), SequenceNumberRanges [0, 5), TimeStampRanges
// [0, 100)). The rest is the recording; it is replayed in a flow to its end, the source's output
// read in full by a node behind it.
Outcome Recording(Input input);

// Bit 0 of byte 0 picks the mode of a "multicastSource" (0 flatbuffer, 1 raw); the rest is one
// received datagram. A frame the source accepts must verify (flatbuffer mode: be the datagram
// byte for byte); a refused datagram must leave the record untouched.
Outcome MulticastDatagram(Input input);

// Bit 0 of byte 0 picks the message kind (0 a stream message for a "zmqSource", 1 a parameter
// message from a parameter pull endpoint); the rest is the message. An accepted stream message must
// be a verified frame byte for byte, a refused one must leave the record untouched; a published
// parameter message must verify and be the message byte for byte.
Outcome ZmqMessage(Input input);

// Messages from a target to a QLRPC client with the calls 1 and 3 open, split as a stream
// connection splits them (8-byte prefix and the body its 24-bit length gives; the last one may be
// cut short). After each message every call's replies are read until none is left: an accepted
// reply must lie inside its message, and its field 0 be readable.
Outcome QlrpcMessages(Input input);

struct NamedTarget {
  const char* name;  // harness name; folder name under tests/fuzz/corpus and tests/fuzz/regressions
  Target target;
};
std::span<const NamedTarget> Targets();

// A failed check of what a reader produced; never an error the reader may throw.
class FaultError : public std::logic_error {
 public:
  explicit FaultError(const std::string& text) : std::logic_error(text) {}
};

// While alive: every log message is formatted (the level is set to its most verbose, so that the
// operands of every log statement are evaluated as in the noisiest run) and then discarded.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  std::streambuf* previous_ = nullptr;
  int level_ = 0;
};

// For LLVMFuzzerTestOneInput: runs the target and, on a fault, prints the text and aborts, so
// that libFuzzer keeps the input.
int RunHarness(Target target, const uint8_t* data, size_t size);

}  // namespace Quillon::Corvane::Fuzz

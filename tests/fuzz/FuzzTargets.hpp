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
#include <vector>

namespace Quillon::Corvane::Fuzz {

enum class Verdict {
  Accepted,  // read without complaint, and the result passed the target's checks
  Refused,   // refused with one of the system's errors (std::runtime_error) and a non-empty text, or
             // with one of its fixed library errors (a negative count's negative_overflow, a flow
             // attribute's conversion error naming the file)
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
// read in full by a node behind it. With bit 6 set, the recording's record reader alone instead,
// with blocks of 1 + 32 * byte 1 bytes and the file cut after (byte 2 & 15) records to (byte 2 >> 4)
// sixteenths of its size (no cut for 0xFF), records taken into the reader's buffer or (bit 2) a
// destination: each must be the file's bytes, the reader holds at most its largest record and a
// block, and a cut ends the reading with an error saying that the file shrank.
Outcome Recording(Input input);

// Bit 0 of byte 0 picks the mode of a "multicastSource" (0 flatbuffer, 1 raw); the rest is one
// received datagram. A frame the source accepts must verify (flatbuffer mode: be the datagram
// byte for byte); a refused datagram must leave the record untouched.
Outcome MulticastDatagram(Input input);

// Bit 0 of byte 0 picks the message kind (0 a stream message for a "zmqSource", 1 a parameter
// message from a parameter pull endpoint); bit 1 set, the kind is ClassifySharedMessage's, as on an
// endpoint for both (the same at any address; the end of data only when empty). The rest is the
// message. An accepted stream message must be a verified frame byte for byte, a refused one must
// leave the record untouched; a published parameter message must verify and be the message byte for
// byte.
Outcome ZmqMessage(Input input);

// Bit 0 of byte 0 picks the use of a ZeroMQ node's endpoint key (0 bind, 1 connect); the rest is
// the endpoint, checked by EndpointFault: refused with its fault, or accepted. A second check must
// answer the same, WantsIpv6 may hold only for a text with a '[', a text holding a NUL must be
// refused (libzmq reads up to it), and a connect the check accepts must be taken by zmq_connect of
// the linked libzmq on a PUSH socket set up as the node sets up its own (libzmq resolves hosts
// later, so the other way does not hold). Nothing is bound.
Outcome ZmqEndpoint(Input input);
// Leaves zmq_connect out of ZmqEndpoint: for a process whose connects would leave it (the harness
// without a network of its own), which must not dial the hosts its inputs name.
void ZmqEndpointWithoutConnects();
// EndpointFault's answer for the input as ZmqEndpoint reads it, alone (the harness bounds what it
// allocates).
std::string ZmqEndpointFault(Input input);

// Frames that lie, fed to one node of a built-in type that reads frames (NodeInputTypes: every
// type but the sources and sinks). Bytes 0-1 (little-endian) pick the type, byte 2 the layout (0 a
// record of its own, 1 in place where the type declares it, else its own record, 2 two parents),
// byte 3 a parameter file of the examples and the test data (NodeInputParameterFiles, variables
// read as 1; 255: none), byte 4 the node's section in it (255: every section of the file), byte 5
// the number of frames (at most 16). The node gets the file's set, builds up, processes the
// frames in turn and tears down. Each frame: a flags byte (bit 0 range information, bit 1 the
// range information from the next 12 bytes instead, bit 2 the second parent gets a frame too,
// bit 3 the parent's result is Break, bit 4 a "ModeChange" section from the next byte, bits 5-7
// the number of arrays), the state-change bytes the flags ask for, the signal id, then per array:
// its id, its type byte (values 10 and 11 name no type), a layout byte (bits 0-1 dimensions,
// bits 2-3 data: as the shape claims, half of it, none, more; bits 4-6 values: a ramp from the seed, noise, NaN
// among noise, infinities, huge, zeros, negative, denormal), the extents, a value seed, and
// without dimensions the element count. An id byte past the table of the ids nodes read takes
// the id from the next 4 bytes. Refusals are std::runtime_error (or the fixed out-of-range texts
// of some node types); a published set or a written frame that does not verify is a fault.
Outcome NodeInputs(Input input);
// Reads the parameter files and the node types NodeInputs draws from: the harness calls it before
// its first input, so that this one-time work never counts against the time limit of an input.
void PrepareNodeInputs();
// The node types NodeInputs feeds, by index (sorted by name).
std::span<const std::string> NodeInputTypes();
// The parameter files (relative to the source folder) and the section ids of one of them.
std::vector<std::string> NodeInputParameterFiles();
std::vector<uint32_t> NodeInputParameterSections(size_t file);
// How many frames of the input the node answered Continue to (for the seed maker); nothing thrown.
size_t NodeInputContinues(Input input);
// Messages from a target to a QLRPC client with the calls 1 and 3 open, split as a stream
// connection splits them (8-byte prefix and the body its 24-bit length gives; the last one may be
// cut short). After each message every call's replies are read until none is left: an accepted
// reply must lie inside its message, and its field 0 be readable.
Outcome QlrpcMessages(Input input);
// One frame body as a target's run stream carries it (no size prefix), stored in a record holding
// an earlier frame as a service source stores it, then stamped with a local time. A stored frame
// must verify, start 8-aligned, be no more than 16 bytes above the body and read field for field
// as the body; a refused body must leave the earlier frame. A copy given a timestamp and a sequence
// number by the record's setters must verify, hold each it stored, keep each absent that it did not
// and read as the body otherwise, at most 56 bytes larger. A copy prepared for a write in place
// must, laid out apart or not, verify, read as the body (its nested set as the same set), keep the
// values of every path to an array or to a nested parameter apart and stay within ApartLayoutLimit
// (or be refused as it was); a write into any path's values must then change no byte outside them,
// and once the write is counted the record must answer for its nested set what a check of the
// bytes now finds. Once stamped the frame must verify, hold the stamp and read as the body
// otherwise, 56 bytes larger when the stamp did not go in place.
Outcome FrameRelayout(Input input);

// Byte 0: bit 0 set, a frame without size prefix (root offset first), else a size-prefixed one;
// bits 1-3 how far above an 8-byte boundary the rest of the input is placed. The rest is checked by
// the one-pass SignalFrame check of the borders (VerifySizePrefixedSignalFrame, VerifySignalFrame)
// and by the generated flatbuffers verifier with the walk over the Double arrays: the verdicts
// must be the same (accepted when both accept, refused when both refuse), but where the one-pass
// check visited shared tables once and the generated verifier refuses only for its count of
// 1,000,000 tables, each once per offset. Its steps never pass kCheckStepsPerByte per byte, and on
// a sound frame without shared parts are those of a full check (counted with the accessors).
Outcome FrameVerifier(Input input);

// Byte 0: bit 0 set, the rest placed 4 bytes above an 8-byte boundary, else on one. The rest is a
// size-prefixed ParameterSet checked by VerifySizePrefixedParameterSet and ParameterSetFault and by
// the generated verifier with the walk over the Double arrays and the id order alone: the verdicts
// must be the same, but for the generated verifier's count of tables once per offset, as for
// frames. Its steps never pass kCheckStepsPerByte per byte, and on a sound set without shared parts
// are those of a full check (counted with the accessors).
Outcome SetVerifier(Input input);

// A REPRO register program (JSON text), compiled with CompileRepro and, written to a file, with
// CompileReproFileToBinaryCode. Refusals are std::runtime_error, the JSON library's parse errors, its
// type errors 302 and 304 and out-of-range errors 403 and 406, and the unsigned conversion's
// "invalid stoul argument" and "stoul argument out of range"; both ways must refuse alike, a
// refusal appending no set. Accepted byte code must be the header, whole operations (one for each
// listed), zero padding to a multiple of 4, no longer than the text, and the appended set must
// verify and hold it.
Outcome ReproProgram(Input input);

// A shared library's file, read as the plug-in loader reads it before loading it (ReadPluginFile)
// and whole: accepted or refused with a runtime error, in at most one step per byte (and 16 more),
// reading at most six times its bytes, keeping note words no more than the file's words and names
// no more than their limit per 16 bytes; the loader's reading takes whatever the whole one does and
// reads it alike, and the notes read one by one (ReadPluginFileNotes) hold the same plug-in notes.
Outcome PluginFileImage(Input input);
// An ELF image of this process's kind holding the given plug-in notes (descriptor words) in one note
// section of `noteAlignment` (4 or 8: then after a GNU property note, as in .note.gnu.property),
// exported objects, imported functions and needed libraries, for seeds and tests.
std::vector<uint8_t> PluginImage(const std::vector<std::vector<uint32_t>>& notes,
                                 const std::vector<std::string>& exports, const std::vector<std::string>& imports,
                                 const std::vector<std::string>& needed, uint32_t noteAlignment = 4);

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

/*
 * Runs the fuzz harnesses for parameter text, raw parameter sets handed to nodes, .cvl flow files
 * and recordings, and lists every harness by name for the runner. Each harness runs its reading
 * inside Judge, which turns the run into an Outcome, and RunHarness aborts the process when that
 * outcome is a Fault. Reader sums every byte a set or frame holds into a volatile, so each value
 * really gets read; ProbeNode and ToucherNode use it on parameters and on what a file source
 * emits. FuzzNodeFactory builds real nodes only for the types in kBlobNodeTypes and probes for all
 * others. Every harness writes its files into the one scratch folder that Scratch empties on each
 * call.
 */
#include "fuzz/FuzzTargets.hpp"

#include <flatbuffers/flatbuffers.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "Nodes/FileIO/RecordingFiles.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/ParameterGrammar.hpp"
#include "flowfile/ParameterText.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/ParameterOutcome.hpp"
#include "kit/PublisherNode.hpp"

namespace Quillon::Corvane::Fuzz {

namespace fs = std::filesystem;
namespace ser = Serialization;

// One folder for the whole process, emptied on every call, so each input starts with none of the
// files a previous input wrote; a path taken before the next call to Scratch may no longer exist
// after it.
const Internal::ScratchFolder& Internal::Scratch() {
  static const ScratchFolder folder;
  folder.Empty();
  return folder;
}

using Internal::Judge;
using Internal::Scratch;
using Internal::ScratchFolder;

namespace {

// --- reading every value --------------------------------------------------------------------------

// Sums what it reads into a volatile, so that no read can be left out.
class Reader {
 public:
  // Adds the bytes into a local first and makes one volatile store at the end, which keeps every
  // read without a volatile access per byte.
  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += p[i];
    sink_ = sink_ + sum;
  }
  // Reads each element through Get and sums its raw bytes, so one body serves every scalar type,
  // floats and bools among them; a null vector adds nothing.
  template <class T>
  void Vector(const flatbuffers::Vector<T>* vector) {
    if (vector == nullptr) return;
    uint64_t sum = 0;
    for (flatbuffers::uoffset_t i = 0; i < vector->size(); ++i) {
      const T value = vector->Get(i);
      uint8_t raw[sizeof(T)];
      std::memcpy(raw, &value, sizeof(T));
      for (uint8_t b : raw) sum += b;
    }
    sink_ = sink_ + sum;
  }

  // Reads every member the table may hold, whatever its type tag says, so a tag that disagrees
  // with the data present is still read through in full.
  void Array(const ser::VariantArray* array) {
    if (array == nullptr) return;
    sink_ = sink_ + static_cast<uint64_t>(array->type());
    Vector(array->shape());
    Vector(array->data_bool());
    Vector(array->data_uint32());
    Vector(array->data_int32());
    Vector(array->data_float());
    Vector(array->data_double());
    if (const auto* complex = array->data_complex_float()) {
      for (const ser::Complex* c : *complex) {
        const float parts[2] = {c->real(), c->imaginary()};
        Bytes(parts, sizeof parts);
      }
    }
    Vector(array->data_binary());
    if (const auto* strings = array->data_string()) {
      for (const flatbuffers::String* s : *strings) {
        if (s != nullptr) Bytes(s->c_str(), s->size());
      }
    }
    Vector(array->data_uint16());
    Vector(array->data_int16());
    // The typed views the nodes use.
    Span(ser::GetUInt32Values(array));
    Span(ser::GetInt32Values(array));
    Span(ser::GetFloatValues(array));
    Span(ser::GetBoolValues(array));
    Span(ser::GetParameterShape(array));
    // The dimension count goes into the sink as well, so this accessor's result cannot be dropped
    // either.
    sink_ = sink_ + ser::GetParameterNumDims(array);
  }

  // Walks every section and parameter in stored order, then looks up each referenced section by id
  // and reads its "Path" value the way a node with that reference would.
  void Set(const ser::ParameterSet* set, std::span<const SectionRef> sections) {
    if (set == nullptr) return;
    sink_ = sink_ + set->semantic();
    if (const auto* array = set->array()) {
      for (const ser::ParameterSection* section : *array) {
        sink_ = sink_ + section->name();
        if (const auto* parameters = section->parameters()) {
          for (const ser::Parameter* parameter : *parameters) {
            sink_ = sink_ + parameter->name();
            Array(parameter->values());
            // Every key must be found again by the lookup the nodes use (which needs ascending keys
            // and can only miss then); reading through it must be safe either way.
            Array(ser::FindParameterValueById(section, parameter->name()));
          }
        }
      }
    }
    for (const SectionRef& ref : sections) {
      const ser::ParameterSection* section = ser::FindSection(set, ref.section);
      Array(ser::FindParameterValue(section, "Path"));
    }
  }

  // The state changes are read twice: as raw bytes, and as a nested set through GetStateChanges.
  void Frame(const ser::SignalFrame* frame) {
    if (frame == nullptr) return;
    sink_ = sink_ + frame->sequence_number() + frame->timestamp() + frame->tag();
    Vector(frame->state_changes());
    Set(ser::GetStateChanges(frame), {});
    if (const auto* signals = frame->signals()) {
      for (const ser::Signal* signal : *signals) {
        sink_ = sink_ + signal->signal_semantic();
        Vector(signal->reserved());
        if (const auto* arrays = signal->arrays()) {
          for (const ser::SignalArray* array : *arrays) {
            sink_ = sink_ + array->array_semantic();
            Array(array->array());
          }
        }
      }
    }
  }

 private:
  // Uses size_bytes, not size, so a typed view is summed over every byte it covers.
  template <class T>
  void Span(std::span<const T> values) {
    Bytes(values.data(), values.size_bytes());
  }

  // Volatile, so each addition is a store the optimizer must keep, and the reads feeding it stay
  // too.
  volatile uint64_t sink_ = 0;
};

// Reads every value of every set it is given, like a node that uses all of its parameters.
class ProbeNode : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> set,
                     std::span<const SectionRef> sectionRefs) override {
    // The root folder is summed as well, so the context string is touched like any parameter.
    reader_.Bytes(context.rootdir.data(), context.rootdir.size());
    reader_.Set(ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data()), sectionRefs);
  }

 private:
  Reader reader_;
};

// Behind the file source: reads everything the source emitted.
class ToucherNode : public FlowNode {
 public:
  // `raw` picks what gets read: the record's buffer bytes as they are, or the frame, which must
  // verify first.
  explicit ToucherNode(uint32_t id, bool raw) : FlowNode(id), raw_(raw) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    // The source is the only parent, so inputs[0] is the index of its record in `records`.
    FrameRecord& record = records[inputs[0]];
    if (raw_) {
      const auto bytes = record.GetBufferBytes();
      reader_.Bytes(bytes.data(), bytes.size());
    } else {
      const auto bytes = record.GetFrameBytes();
      // A frame mode record that fails verification is a fault of the source, not a refusal of the
      // input.
      if (!ser::VerifySizePrefixedSignalFrame(bytes))
        throw FaultError("fileSource emitted a frame that does not verify (" + std::to_string(bytes.size()) +
                         " bytes)");
      reader_.Frame(record.GetSignalFrame());
    }
    // Counts the calls that got a record, one per emitted frame or buffer.
    ++frames;
    return ProcessResult::Continue;
  }
  uint64_t frames = 0;

 private:
  bool raw_ = false;
  Reader reader_;
};

// --- parameter sets built here ---------------------------------------------------------------------

class SetWriter {
 public:
  // The zeros fill the VariantArray fields that come before the string data, leaving them unset.
  SetWriter& String(const char* key, const std::string& value) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> strings{b_.CreateString(value)};
    auto data = b_.CreateVector(strings);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, data));
  }
  SetWriter& Bool(const char* key, bool value) {
    const uint8_t v = value ? 1 : 0;
    auto data = b_.CreateVector(&v, 1);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Bool, 0, data));
  }
  SetWriter& Int32(const char* key, std::vector<int32_t> values) {
    auto data = b_.CreateVector(values);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Int32, 0, 0, 0, data));
  }
  // CreateVectorOfSortedTables orders the parameters by key, the ascending order
  // FindParameterValueById needs; the builder is finished here, so each writer makes one set.
  std::vector<uint8_t> Finish(uint32_t sectionId) {
    auto parameters = b_.CreateVectorOfSortedTables(&parameters_);
    std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
        ser::CreateParameterSection(b_, sectionId, parameters)};
    b_.FinishSizePrefixed(ser::CreateParameterSet(b_, b_.CreateVector(sections), 0));
    // Copies the finished, size prefixed bytes out of the builder.
    return {b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize()};
  }

 private:
  // Keys are stored as their Fnv1a32 hash, the same form the nodes look up.
  SetWriter& Add(const char* key, flatbuffers::Offset<ser::VariantArray> value) {
    parameters_.push_back(ser::CreateParameter(b_, ser::Fnv1a32(key), value));
    return *this;
  }
  flatbuffers::FlatBufferBuilder b_{1024};
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters_;
};

// --- nodes ----------------------------------------------------------------------------------------

// Node types whose set-up reads only their parameters (no file sinks: those create files). New types go
// at the end, so that the selector bytes of kept inputs keep their meaning.
constexpr std::array<const char*, 19> kBlobNodeTypes{
    "probe",          "fileSource",     "generator",           "frameConfigurator", "identity",
    "frameDecimator", "passthrough",    "checkSequenceNumber", "ProfileFrameStats", "wait",
    "syncGate",       "syncBuffer",     "frameBuffer",         "SignalFrameBuffer", "zmqSink",
    "zmqSource",      "zmqFlowControl", "multicastSource",     "multicastSink"};

// Looks the type up by the hash of its name; null when no factory is registered for it.
std::shared_ptr<FlowNode> MakeRegisteredNode(const char* type, uint32_t id) {
  const NodeFactory factory = NodeRegistry::Instance().Find(ser::Fnv1a32(type));
  if (!factory) return nullptr;
  return factory(id);
}

// Starts past the first entry, so "probe" never counts as a real node type and always stays a
// ProbeNode.
bool IsBlobNodeType(const char* type) {
  return std::any_of(kBlobNodeTypes.begin() + 1, kBlobNodeTypes.end(),
                     [type](const char* known) { return std::strcmp(known, type) == 0; });
}

// Real nodes for the types above, probes for every other record.
class FuzzNodeFactory : public NodeFactoryNative {
 public:
  // Only a C++ record of a listed type goes to the native factory, and a null result from it still
  // falls back to a probe with the record's id.
  std::shared_ptr<FlowNode> Create(const ser::NodeModel& record) override {
    const auto* type = record.type();
    if (record.implementation() == static_cast<int8_t>(ImplementationType::CPP) && type != nullptr &&
        IsBlobNodeType(type->c_str())) {
      if (auto node = NodeFactoryNative::Create(record)) return node;
    }
    return std::make_shared<ProbeNode>(record.id());
  }
};

// The input as a sequence of 8-aligned bytes, as a loaded file or a received buffer would be.
std::span<const uint8_t> Aligned(Input input, std::vector<uint64_t>& storage) {
  // Rounds up to whole words and adds one more, all zeroed: 13 bytes take (13 + 7) / 8 + 1 = 3
  // words. An empty input still gets one word, so the span has a valid pointer and size 0.
  storage.assign((input.size() + 7) / 8 + 1, 0);
  if (!input.empty()) std::memcpy(storage.data(), input.data(), input.size());
  return {reinterpret_cast<const uint8_t*>(storage.data()), input.size()};
}

// --- parameter text ---------------------------------------------------------------------------------

void ReadParameterText(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // Plain texts are read without the grammar's rules: both must read every such text alike. A text
  // the direct read leaves is read by the rules alone, here as in ParseParameterSections, once; its
  // sections serve the count check below (each read by the rules is most of this harness's time).
  std::optional<std::vector<Parameters::section>> sections;
  bool plain = true;  // a direct read that throws is compared too
  // Records in `plain` whether the direct read took the text, and keeps the sections from
  // whichever read produced them for the count check.
  const auto read = [&sections, &plain](std::string_view parsed,
                                        std::string_view source) -> const std::vector<Parameters::section>& {
    std::optional<std::vector<Parameters::section>> direct = Parameters::ReadPlainParameterSections(parsed);
    plain = direct.has_value();
    return sections.emplace(plain ? std::move(*direct) : Parameters::ParseParameterSectionsByRules(parsed, source));
  };
  // If the direct read declined, the read above has already gone through the rules, so a second
  // rules-only run would compare the rules with themselves.
  const std::string outcome = ParameterOutcome(read, text);
  if (plain && outcome != ParameterOutcome(&Parameters::ParseParameterSectionsByRules, text))
    throw FaultError("the direct read and the grammar's rules read a parameter text differently");
  // Sentinel bytes at the front show that compilation only appends: a refusal must leave exactly
  // these three bytes, and an accepted text must keep them as a prefix.
  const std::vector<uint8_t> before{0xA5, 0x5A, 0xC3};
  std::vector<uint8_t> output = before;
  try {
    ser::ParseParameterText(output, text);
  } catch (...) {
    if (output != before) throw FaultError("a refused parameter text changed the output");
    throw;
  }
  if (output.size() < before.size() || !std::equal(before.begin(), before.end(), output.begin()))
    throw FaultError("parameter text compilation overwrote what the output held");
  std::vector<uint64_t> storage;
  // Everything after the sentinel must verify on its own as one set, and it is copied to an
  // 8-aligned buffer first, as a loaded set would be.
  const auto set = Aligned(std::span<const uint8_t>(output).subspan(before.size()), storage);
  if (!ser::VerifySizePrefixedParameterSet(set))
    throw FaultError("parameter text compiled into " + std::to_string(set.size()) +
                     " bytes that are not exactly one parameter set");

  // The same text, parsed alone, must give the sections and parameters the set holds.
  if (!sections) throw FaultError("a parameter text compiled whose sections were refused");
  // The parsed count is the sum of key/value pairs over all sections, so repeated keys count each
  // time.
  size_t parsedParameters = 0;
  for (const auto& section : *sections) parsedParameters += section.pairs.size();
  const auto* root = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  const size_t setSections = root->array() ? root->array()->size() : 0;
  size_t setParameters = 0;
  if (root->array()) {
    for (const auto* section : *root->array())
      setParameters += section->parameters() ? section->parameters()->size() : 0;
  }
  // Both counts must match, so compilation may neither merge nor drop sections or pairs.
  if (setSections != sections->size() || setParameters != parsedParameters)
    throw FaultError("parameter set holds " + std::to_string(setSections) + " sections and " +
                     std::to_string(setParameters) + " parameters, the text " + std::to_string(sections->size()) +
                     " and " + std::to_string(parsedParameters));
  // Reads every value of the compiled set, including the lookup by id, which needs its keys in
  // order.
  Reader().Set(root, {});

  // The names of the text say every key given again once, with its first few values and its last,
  // each value cut to a few dozen characters: the names grow with the text, not with its repeats
  // times its values.
  const ser::ParameterTextNames names = ser::ParameterNamesOfText(text, "fuzz");
  size_t named = 0;
  size_t pairs = 0;
  for (const auto& [section, keys] : names.Sections()) pairs += keys.size();
  for (const auto& repeated : names.Repeated()) {
    named += repeated.section.size() + repeated.key.size() + repeated.last.size();
    for (const std::string& value : repeated.values) named += value.size();
    // A repeat must have been seen at least twice, show at least one value, and show no more than
    // kShownValues.
    if (repeated.count < 2 || repeated.values.empty() ||
        repeated.values.size() > ser::ParameterTextNames::RepeatedKey::kShownValues)
      throw FaultError("key " + repeated.key + " named as given " + std::to_string(repeated.count) + " times with " +
                       std::to_string(repeated.values.size()) + " first values");
  }
  // There must be fewer repeats than pairs (with a floor of one, so a text with no pairs allows
  // none), and their text is bounded at 256 bytes per text byte plus one.
  if (names.Repeated().size() >= std::max<size_t>(pairs, 1) || named > 256 * (text.size() + 1))
    throw FaultError("the names of a text of " + std::to_string(text.size()) + " bytes (" + std::to_string(pairs) +
                     " keys) name " + std::to_string(names.Repeated().size()) + " repeats in " + std::to_string(named) +
                     " bytes");
}

// --- parameter blob ---------------------------------------------------------------------------------

void ReadParameterBlob(Input input) {
  // An empty input has no selector and counts as accepted.
  if (input.empty()) return;
  const uint8_t selector = input[0];
  // The low 7 bits pick the node type and the high bit routes the set: 0x83 picks index 3,
  // "frameConfigurator", as the global set; index 0 or 19 and above gives a probe.
  const size_t index = selector & 0x7F;
  const bool global = (selector & 0x80) != 0;
  std::vector<uint64_t> storage;
  const auto blob = Aligned(input.subspan(1), storage);

  std::shared_ptr<FlowNode> node;
  if (index > 0 && index < kBlobNodeTypes.size()) node = MakeRegisteredNode(kBlobNodeTypes[index], 0x6675u);
  // Also covers a listed type with no registered factory.
  if (!node) node = std::make_shared<ProbeNode>(0x6675u);
  const std::array<SectionRef, 1> sections{SectionRef{0, ser::Fnv1a32("fuzz")}};
  // One reference to the section "fuzz", which the set builders in this file use as their section
  // id.
  node->sections = sections;

  const FlowContext context{Scratch().Path().string(), "fuzz"};
  // The blob goes either as the global set or as the node's own set, with the other left empty.
  SetNodeParameters(*node, context, global ? blob : std::span<const uint8_t>(),
                    global ? std::span<const uint8_t>() : blob);
}

// --- .cvl files ---------------------------------------------------------------------------------------

// Shared memory a flow may declare and still be set up here: the layout only allocates and zeroes
// it, and larger allocations would be taken for a leak by the fuzzer. More than the machine has
// must be refused, so such flows are set up whatever their size.
constexpr uint64_t kSharedMemoryBudget = uint64_t{64} << 20;

// Gives 0 when sysconf reports no value, so the budget check below then never skips a flow.
uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
}

// Sums size plus alignment per block in 64 bits, as an upper bound of what the layout allocates.
uint64_t DeclaredSharedMemory(const ser::LinearFlow& flow) {
  uint64_t total = 0;
  if (const auto* blocks = flow.memory_blocks()) {
    for (const auto* entry : *blocks) total += uint64_t{entry->size()} + entry->alignment();
  }
  return total;
}

// The file goes through the serializer's own loading path from disk, then gets set up without
// running.
void ReadLinearFlowFile(Input input) {
  const fs::path path = Scratch().Write("flow.cvl", input);
  LinearFlowSerializer serializer(Internal::FuzzFactory());
  serializer.Load(path.string());
  Internal::SetUpWithoutRunning(serializer);
}

// --- recordings ---------------------------------------------------------------------------------------

// The record reader alone over the recording input[2...], with blocks of 1 + 32 * input[0] bytes
// and a cut after input[1] & 0x0F records to (input[1] >> 4) sixteenths of the file (none for
// 0xFF); bits 0-1 of `selector` pick the header, bit 2 takes records into a destination of the
// harness's own instead of the reader's buffer. Every record must be the file's bytes at its
// offset, the reader must hold no more than its largest record and a block, and a cut must end the
// reading as a FileError that says the file shrank.
void ReadRecordsInBlocks(uint8_t selector, Input input) {
  if (input.size() < 2) return;
  // Selector values 0 and 3 both take the length prefix header; 1 and 2 take the two baseband
  // layouts and their payload rule.
  static constexpr std::array<size_t, 4> headers{FileIO::LengthPrefixBytes, FileIO::BasebandIqLayout.headerBytes,
                                                 FileIO::BasebandFloatLayout.headerBytes, FileIO::LengthPrefixBytes};
  const size_t header = headers[selector & 0x03];
  const auto payload =
      (selector & 0x03) == 1 || (selector & 0x03) == 2 ? FileIO::BasebandPayloadLength : FileIO::PrefixedPayloadLength;
  // Block sizes run from 1 to 8161 bytes in steps of 32, so input[0] = 2 gives 65 bytes.
  const size_t block = 1 + size_t{32} * input[0];
  const bool cut = input[1] != 0xFF;
  const size_t cutAfter = input[1] & 0x0F;
  const Input file = input.subspan(2);
  // With a 100 byte file and input[1] = 0x83, the file shrinks to 100 * 8 / 16 = 50 bytes once 3
  // records have been taken.
  const size_t cutTo = file.size() * (input[1] >> 4) / 16;
  const fs::path path = Scratch().Write("recording.bin", file);

  FileIO::RecordReader reader(block);
  reader.files.Append(path.string());
  if (!reader.OpenNextFile()) throw FaultError("the recording did not open");
  std::vector<uint64_t> own;
  size_t largest = 0;
  uint64_t offset = 0;
  try {
    for (size_t taken = 0;; ++taken) {
      // Shrinking the file before the next read makes the reader meet a file shorter than the one
      // it opened.
      if (cut && taken == cutAfter) fs::resize_file(path, cutTo);
      if (!reader.NextRecord(header, payload)) break;
      const uint64_t length = reader.NextLength();
      // Earlier records stay within the file, so offset never passes file.size() and the
      // subtraction cannot wrap.
      if (length > file.size() - offset) throw FaultError("a record found past the file's end");
      if ((selector & 0x04) != 0) {
        // Rounded up to whole words, so the destination is 8-aligned and holds `length` bytes.
        own.assign((length + 7) / 8, 0);
        reader.TakeInto({reinterpret_cast<uint8_t*>(own.data()), static_cast<size_t>(length)});
      } else {
        reader.Take();
      }
      const auto record = reader.Pending();
      if (record.size() != length || std::memcmp(record.data(), file.data() + offset, record.size()) != 0 ||
          reader.PendingOrigin().byteOffset != offset)
        throw FaultError("record " + std::to_string(taken) + " is not the file's bytes at " + std::to_string(offset));
      offset += length;
      largest = std::max(largest, static_cast<size_t>(length));
      // A reader may hold the largest record so far plus one block (or its tail bytes, if those
      // are larger), with 8 bytes of slack.
      if (reader.BufferBytes() > largest + std::max(block, FileIO::RecordReader::TailBytes) + 8)
        throw FaultError("the reader holds " + std::to_string(reader.BufferBytes()) + " bytes for records of at most " +
                         std::to_string(largest));
    }
  } catch (const FileError& e) {
    // Only the shrink message after a cut counts as a refusal; any other FileError, or one with no
    // cut, goes on to Judge.
    if (!cut || std::string(e.what()).find("shorter than when it was opened") == std::string::npos) throw;
    return;
  }
}

void ReplayRecording(Input input) {
  if (input.empty()) return;
  static constexpr std::array<const char*, 4> formats{"signalframe", "baseband_iq", "baseband_float", "radarframe"};
  const uint8_t selector = input[0];
  // Bit 6 selects the block reader; otherwise bits 0-1 pick the format, bit 2 the raw buffer, bit
  // 3 sync mode, and bits 4-5 one range parameter.
  if ((selector & 0x40) != 0) return ReadRecordsInBlocks(selector, input.subspan(1));
  const bool raw = (selector & 0x04) != 0;
  const bool sync = (selector & 0x08) != 0;
  const ScratchFolder& scratch = Scratch();
  const fs::path file = scratch.Write("recording.bin", input.subspan(1));

  SetWriter writer;
  writer.String("Path", "recording.bin").String("Format", formats[selector & 0x03]).Bool("OutputRawBuffer", raw);
  if (sync) writer.Int32("SyncOffset", {0});
  switch ((selector >> 4) & 0x03) {
    case 1:
      writer.Int32("FrameRanges", {1});
      break;
    case 2:
      writer.Int32("SequenceNumberRanges", {0, 5});
      break;
    case 3:
      writer.Int32("TimeStampRanges", {0, 100});
      break;
    default:
      break;
  }
  // Built with the section id that `sections` below refers to.
  const std::vector<uint8_t> set = writer.Finish(ser::Fnv1a32("fuzz"));

  TestKit::InMemoryFlow flow(3);
  const std::vector<SectionRef> sections{SectionRef{0, ser::Fnv1a32("fuzz")}};
  auto& source = flow.Add<CorvaneSource>({{0}, 1, NodeFlags::Root, ProcessPolicy::AllParents, sections}, 0x5001u);
  // The toucher reads raw buffers only when raw output and the signalframe format are both
  // selected; otherwise it verifies and reads frames.
  auto& toucher = flow.Add<ToucherNode>({{1}, 2}, 0x5002u, raw && (selector & 0x03) == 0);
  flow.Attach();
  SetNodeParameters(source, FlowContext{scratch.Path().string(), "fuzz"}, {}, set);

  // Every record takes at least 4 bytes, and sync mode needs a tick to register and one to
  // release each: more ticks than this mean the replay does not end.
  const uint64_t tickLimit = 2 * input.size() + 16;
  RunState state;
  FlowRunner& runner = flow.runner;
  SyncPointFlowClock& clock = runner.Clock();
  clock.SetFirstTick(true);
  clock.SetSequenceNumber(0);
  runner.ResetTickFrame();
  // Tears the flow down on every way out, a thrown fault included, and discards what the teardown
  // reports.
  struct TearDownAtExit {
    FlowRunner& runner;
    ~TearDownAtExit() {
      RunState ignored;
      std::ostringstream discard;
      GuardedTearDown(runner, ignored, discard);
    }
  } tearDown{runner};
  runner.BuildUp();
  ProcessLoop(runner, state, [&] { return state.ticks >= tickLimit; });
  // Reaching the limit is a fault only when the last tick did not report EndOfData.
  if (state.ticks >= tickLimit && state.lastResult != ProcessResult::EndOfData)
    throw FaultError("the replay did not end within " + std::to_string(tickLimit) + " ticks");
  (void)toucher;
}

}  // namespace

// One factory for the whole process, shared by every harness that loads flows.
NodeFactoryNative* Internal::FuzzFactory() {
  static FuzzNodeFactory factory;
  return &factory;
}

void Internal::SetUpWithoutRunning(LinearFlowSerializer& serializer) {
  const uint64_t declared = DeclaredSharedMemory(*serializer.GetLinearFlow());
  // Flows declaring more than 64 MiB are skipped only when the machine could hold them; 100 MiB on
  // a 16 GiB machine is skipped, while more than physical memory is still set up, and there its
  // refusal is exercised.
  if (declared > kSharedMemoryBudget && declared <= PhysicalMemory()) return;
  FlowRunner runner;
  serializer.SetupRunner(runner);
}

namespace {

// The names the runner selects harnesses by, each bound to its entry function.
constexpr std::array<NamedTarget, 15> kTargets{{
    {"fuzz_flow_xml", &FlowXml},
    {"fuzz_parameter_text", &ParameterText},
    {"fuzz_parameter_blob", &ParameterBlob},
    {"fuzz_cvl", &LinearFlowFile},
    {"fuzz_recording", &Recording},
    {"fuzz_multicast", &MulticastDatagram},
    {"fuzz_zmq", &ZmqMessage},
    {"fuzz_zmq_endpoint", &ZmqEndpoint},
    {"fuzz_node_inputs", &NodeInputs},
    {"fuzz_qlrpc", &QlrpcMessages},
    {"fuzz_frame_relayout", &FrameRelayout},
    {"fuzz_frame_verifier", &FrameVerifier},
    {"fuzz_set_verifier", &SetVerifier},
    {"fuzz_repro", &ReproProgram},
    {"fuzz_plugin_file", &PluginFileImage},
}};

class NullBuffer : public std::streambuf {
 protected:
  // Takes every character and reports success, so writes through this buffer never fail.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accepted:
      return "accepted";
    case Verdict::Refused:
      return "refused";
    case Verdict::Fault:
      return "FAULT";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

Outcome ParameterText(Input input) {
  return Judge([&] { ReadParameterText(input); });
}

Outcome ParameterBlob(Input input) {
  return Judge([&] { ReadParameterBlob(input); });
}

// Exposes the node type table, so selector bytes can be matched to the types they pick.
std::span<const char* const> ParameterBlobNodeTypes() { return kBlobNodeTypes; }

Outcome LinearFlowFile(Input input) {
  return Judge([&] { ReadLinearFlowFile(input); });
}

Outcome Recording(Input input) {
  return Judge([&] { ReplayRecording(input); });
}

std::span<const NamedTarget> Targets() { return kTargets; }

// Saves the current level, sends std::cout into a shared discard buffer and sets logging to
// Everything, so every log statement still runs while its std::cout output disappears.
QuietLog::QuietLog() : level_(ReportingLevel()) {
  static NullBuffer discard;
  previous_ = std::cout.rdbuf(&discard);
  ReportingLevel() = static_cast<int>(LogLevel::Everything);
}

// Restores the stream and level saved at construction, so nested instances must end in reverse
// order.
QuietLog::~QuietLog() {
  std::cout.rdbuf(previous_);
  ReportingLevel() = level_;
}

// Accepted and refused inputs both return 0; a Fault prints its text to stderr, flushes it, and
// aborts, which the fuzzer reports as a crash.
int RunHarness(Target target, const uint8_t* data, size_t size) {
  const Outcome outcome = target({data, size});
  if (outcome.verdict == Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return 0;
}

}  // namespace Quillon::Corvane::Fuzz

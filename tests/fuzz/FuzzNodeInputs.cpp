// Entry code of fuzz_node_inputs: frames that lie, fed to every built-in node type that reads
// frames (FuzzTargets.hpp, NodeInputs).
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "flowfile/ParameterText.hpp"
#include "fuzz/FuzzInternal.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
namespace fs = std::filesystem;

// Sources and sinks: they read files, sockets, a device or the clock rather than frames, or only wait.
constexpr std::array kNotFrameReaders = {"fileSource",    "fileSink",         "generator",       "multicastSource",
                                         "multicastSink", "zmqSink",          "zmqSource",       "zmqFlowControl",
                                         "wait",          "tarnSource",       "tarnSource_i2c",  "tarnSource_spi",
                                         "serviceSource", "serviceSourceSim", "serviceSourceUSB"};

// Signal and array ids the nodes read, so that lying frames reach their readers; an index past the
// table takes the id from the input.
constexpr std::array<uint32_t, 72> kSemantics = {
    0x5AF51478, 0x5DF51931, 0xC48F65B2, 0xBFC1474D, 0x29D5606D, 0x2E86554B, 0x6D7517FA, 0x5C1EEE69, 0xFA107E6E,
    0x67A67D15, 0xD4D5AD74, 0xC54405AE, 0xC5C57AD4, 0x1D31EE0D, 0xD282FC66, 0xBDC81695, 0x7CDD4142, 0x781AC48B,
    0x3E8DB7E1, 0x430CD721, 0x17F316EF, 0x1AA79BAC, 0x96A24EB2, 0x38C49C98, 0x0D2CB39B, 0x28C9CB78, 0x1AD20433,
    0x6A85119F, 0x787CD8E4, 0x760084CC, 0x8F62835F, 0x5FE47036, 0x60E471C9, 0x46E8A8FB, 0x45E8A768, 0xD0B6792E,
    0x217E9DED, 0x6595D967, 0x91008961, 0x35A82466, 0xBF80423E, 0x0854A974, 0x53971349, 0xB8CC6806, 0x1D612FB2,
    0xEF39AA23, 0xB8919167, 0x070C2575, 0x0A5BA45B, 0x20F63721, 0x2BFEBE3C, 0x36861F89, 0x3704B629, 0x65C61065,
    0x7E52E461, 0x91532C95, 0x95E97E5E, 0x9D5BDDA4, 0xA4103235, 0xA6C45D85, 0xA8BDF56E, 0xABAAE52D, 0xB1533373,
    0xB399A7DC, 0xB6DD9CA0, 0xC5385153, 0xC894953D, 0xC9CFB025, 0xD0DEAA09, 0xDBD62C5D, 0xE27AEB4B, 0x5F460FC2};
// Section id under which StateChanges files the range parameters.
constexpr uint32_t kRangeSection = 0x5287C15A;
// Elements of one array at most: a lying shape may claim more, the data never holds more.
constexpr uint64_t kMaxElements = 1u << 16;
// Caps the frames of one run: the frame-count byte is clamped to it, so a run feeds at most 16
// frames.
constexpr size_t kMaxFrames = 16;

// Reads the input front to back; past its end every read gives 0.
class Reader {
 public:
  explicit Reader(Input input) : input_(input) {}
  // Past the end it neither advances nor fails, so a short input reads as if padded with zeros and
  // every later choice takes its zero branch.
  uint8_t Byte() { return at_ < input_.size() ? input_[at_++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    // Little-endian: the bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 4; ++i) w |= uint32_t{Byte()} << (8 * i);
    return w;
  }
  float Float() {
    const uint32_t w = Word();
    float f = 0;
    // The four bytes become the float's bits unchanged, so NaN, infinities and denormals come out
    // as readily as ordinary values.
    std::memcpy(&f, &w, sizeof f);
    return f;
  }
  // RunNodeInput stops feeding frames once this holds.
  bool AtEnd() const { return at_ >= input_.size(); }

 private:
  Input input_;
  size_t at_ = 0;
};

uint32_t Semantic(Reader& in) {
  const uint8_t index = in.Byte();
  // An index byte below 72 picks a table entry without reading more; 72 to 255 reads the next four
  // bytes as the id, e.g. byte 5 gives kSemantics[5] and byte 200 takes a raw word.
  return index < kSemantics.size() ? kSemantics[index] : in.Word();
}

// Values of one array: a ramp, noise, or the values that break arithmetic.
double Value(uint8_t mode, uint32_t seed, uint64_t i) {
  // Mixes seed and index into 32 bits; the arithmetic wraps modulo 2^32, so any seed and index are
  // valid.
  uint32_t x = seed * 2654435761u + static_cast<uint32_t>(i) * 40503u + 1u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  // x % 20001 lies in 0..20000, so noise runs from -10.0 to 10.0 in steps of 0.001, e.g. 12345
  // gives 2.345.
  const double noise = static_cast<double>(x % 20001) / 1000.0 - 10.0;
  // Only the low three bits choose the mode; ReadArray already passes 0..7.
  switch (mode & 7) {
    case 0:  // from the seed up: the first element of a mask word is the seed
      // Seed 3 at index 2 gives 3 + 1.0 = 4.0; the ramp restarts every 97 elements.
      return static_cast<double>(seed) + static_cast<double>(i % 97) * 0.5;
    case 1:
      return noise;
    case 2:
      return i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : noise;
    case 3:
      return i % 3 == 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    case 4:
      return noise * 1e30;
    case 5:
      return 0.0;
    case 6:
      // Always zero or negative, down to about -4.29e9, so unsigned element types clamp it to 0.
      return -static_cast<double>(x);
    default:
      // Small enough that a float conversion gives denormals or zero.
      return noise * 1e-40;
  }
}

template <class T>
T Element(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    // Casting NaN or an infinity to an integer type is undefined, so those become the type's
    // largest value.
    if (!std::isfinite(v)) return std::numeric_limits<T>::max();
    // An out-of-range double to integer cast is undefined too: -5.0 becomes 0 for uint8_t and 1e30
    // becomes 32767 for int16_t.
    const double clamped = std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()),
                                      static_cast<double>(std::numeric_limits<T>::max()));
    return static_cast<T>(clamped);
  }
}

template <class T>
fb::Offset<fb::Vector<T>> Data(fb::FlatBufferBuilder& b, uint64_t count, uint8_t mode, uint32_t seed) {
  // count is already capped at kMaxElements by ReadArray, which bounds this allocation.
  std::vector<T> values(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) values[i] = Element<T>(Value(mode, seed, i));
  return b.CreateVector(values);
}

// One array as the input describes it; see FuzzTargets.hpp.
fb::Offset<ser::SignalArray> ReadArray(Reader& in, fb::FlatBufferBuilder& b) {
  const uint32_t semantic = Semantic(in);
  // Values 3, 10 and 11 reach the default branches below and get float data.
  const uint8_t type = in.Byte() % 12;  // 10 and 11 name no type
  const uint8_t layout = in.Byte();
  // Layout bits: 0-1 the number of dimensions, 2-3 the data mode, 4-6 the value mode; 0x36 gives
  // two dimensions, data mode 1, value mode 3.
  const uint8_t dims = layout & 3;
  const uint8_t dataMode = (layout >> 2) & 3;
  const uint8_t valueMode = (layout >> 4) & 7;
  std::vector<uint16_t> shape;
  // The product of the extents; one zero extent makes it 0, and three extents of 255 claim
  // 16,581,375 elements, so the cap below leaves the data shorter than the shape.
  uint64_t claimed = 1;
  for (uint8_t d = 0; d < dims; ++d) {
    const uint16_t extent = in.Byte();
    shape.push_back(extent);
    claimed *= extent;
  }
  const uint32_t seed = in.Byte();
  // With no shape the length comes from its own byte, 0 to 255.
  uint64_t count = dims == 0 ? in.Byte() : claimed;
  if (dataMode == 1) count = count / 2;         // shorter than the shape
  if (dataMode == 2) count = 0;                 // empty
  // Claimed 10 with seed 5 gives 16 elements.
  if (dataMode == 3) count = count + 1 + seed;  // longer than the shape
  count = std::min(count, kMaxElements);

  // The data vector first: a table is built after the vectors it holds.
  fb::Offset<void> data;
  switch (type) {
    case 0:
    case 6:
      // Bool and binary data are both byte vectors; the second switch tells them apart.
      data = Data<uint8_t>(b, count, valueMode, seed).Union();
      break;
    case 1:
      data = Data<uint32_t>(b, count, valueMode, seed).Union();
      break;
    case 2:
      data = Data<int32_t>(b, count, valueMode, seed).Union();
      break;
    case 4:
      data = Data<double>(b, count, valueMode, seed).Union();
      break;
    case 5: {
      // Each complex element takes two values, at indices 2i and 2i+1, so its pattern differs from
      // a real array of the same mode.
      std::vector<ser::Complex> values(static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i)
        values[i] = ser::Complex(static_cast<float>(Value(valueMode, seed, 2 * i)),
                                 static_cast<float>(Value(valueMode, seed, 2 * i + 1)));
      data = b.CreateVectorOfStructs(values).Union();
      break;
    }
    case 7: {
      std::vector<std::string> texts;
      // At most eight strings whatever the count; seed 5 gives "0x5", "0x6" and so on, decimal
      // digits behind the prefix.
      for (uint64_t i = 0; i < std::min<uint64_t>(count, 8); ++i) texts.push_back("0x" + std::to_string(i + seed));
      data = b.CreateVectorOfStrings(texts).Union();
      break;
    }
    case 8:
      data = Data<uint16_t>(b, count, valueMode, seed).Union();
      break;
    case 9:
      data = Data<int16_t>(b, count, valueMode, seed).Union();
      break;
    default:  // Float, and the types the schema does not name (with float data)
      data = Data<float>(b, count, valueMode, seed).Union();
      break;
  }
  // Also created before the table builder starts; with no dimensions the shape field stays absent.
  const fb::Offset<fb::Vector<uint16_t>> shapeVector = dims == 0 ? 0 : b.CreateVector(shape);
  ser::VariantArrayBuilder a(b);
  // Written as read, so 10 and 11 reach the nodes as type values too.
  a.add_type(static_cast<ser::VariantType>(type));
  if (dims != 0) a.add_shape(shapeVector);
  // Must pick the same branch as the first switch: the stored offset is retyped here to the
  // field's vector type.
  switch (type) {
    case 0:
      a.add_data_bool(fb::Offset<fb::Vector<uint8_t>>(data.o));
      break;
    case 6:
      a.add_data_binary(fb::Offset<fb::Vector<uint8_t>>(data.o));
      break;
    case 1:
      a.add_data_uint32(fb::Offset<fb::Vector<uint32_t>>(data.o));
      break;
    case 2:
      a.add_data_int32(fb::Offset<fb::Vector<int32_t>>(data.o));
      break;
    case 4:
      a.add_data_double(fb::Offset<fb::Vector<double>>(data.o));
      break;
    case 5:
      a.add_data_complex_float(fb::Offset<fb::Vector<const ser::Complex*>>(data.o));
      break;
    case 7:
      a.add_data_string(fb::Offset<fb::Vector<fb::Offset<fb::String>>>(data.o));
      break;
    case 8:
      a.add_data_uint16(fb::Offset<fb::Vector<uint16_t>>(data.o));
      break;
    case 9:
      a.add_data_int16(fb::Offset<fb::Vector<int16_t>>(data.o));
      break;
    default:
      a.add_data_float(fb::Offset<fb::Vector<float>>(data.o));
      break;
  }
  const fb::Offset<ser::VariantArray> value = a.Finish();
  return ser::CreateSignalArray(b, semantic, value);
}

// The state changes of a frame: range information (sane or read from the input) and a mode change.
std::vector<uint8_t> StateChanges(Reader& in, uint8_t flags) {
  // A builder of its own, since the state changes travel as a byte vector inside the frame; it is
  // finished size-prefixed and copied out.
  fb::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  // Builds a one-element array of shape {1} keyed by the hash of `key`; the if constexpr branches
  // pick the data field by the C++ type of `value`, so only uint32_t, int32_t and float get data.
  auto parameter = [&b, &one](const char* key, ser::VariantType type, auto value) {
    const auto data = b.CreateVector(&value, 1);
    const auto shape = b.CreateVector(&one, 1);
    ser::VariantArrayBuilder a(b);
    a.add_type(type);
    a.add_shape(shape);
    if constexpr (std::is_same_v<decltype(value), uint32_t>) a.add_data_uint32(data);
    if constexpr (std::is_same_v<decltype(value), int32_t>) a.add_data_int32(data);
    if constexpr (std::is_same_v<decltype(value), float>) a.add_data_float(data);
    const auto array = a.Finish();
    return ser::CreateParameter(b, ser::Fnv1a32(key), array);
  };
  std::vector<fb::Offset<ser::ParameterSection>> sections;
  // Either of the two low flag bits adds the range section; 0x02 takes its values from the input,
  // otherwise only the bin count is read.
  if (flags & 0x03) {
    uint32_t bins = 0;
    float offset = 0.5f;
    float length = 0.25f;
    if (flags & 0x02) {  // random range information
      bins = in.Word();
      offset = in.Float();
      length = in.Float();
    } else {
      // Gives 1 to 256 bins, never zero, with the fixed offset 0.5 and length 0.25.
      bins = 1u + in.Byte();
    }
    // The vectors built from such lists are sorted by key, so the order written here does not
    // matter.
    std::vector<fb::Offset<ser::Parameter>> p{parameter("NumberOfBins", ser::VariantType::UInt32, bins),
                                              parameter("RangeOffset", ser::VariantType::Float, offset),
                                              parameter("BinLength", ser::VariantType::Float, length)};
    sections.push_back(ser::CreateParameterSection(b, kRangeSection, b.CreateVectorOfSortedTables(&p)));
  }
  if (flags & 0x10) {
    std::vector<fb::Offset<ser::Parameter>> p{
        parameter("ModePresetIndex", ser::VariantType::Int32, static_cast<int32_t>(in.Byte() % 3))};
    sections.push_back(ser::CreateParameterSection(b, ser::Fnv1a32("ModeChange"), b.CreateVectorOfSortedTables(&p)));
  }
  // No sections means no bytes, and WriteFrame then leaves the frame without state changes.
  if (sections.empty()) return {};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  // Copied out because the builder is local and its buffer goes with it.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// One frame of the input into `record`; its flags byte is handed back.
uint8_t WriteFrame(Reader& in, FrameRecord& record, uint32_t sequence) {
  // Flag bits: 0x01 and 0x02 range information, 0x04 a frame for the second parent, 0x08 a Break
  // result, 0x10 a mode change, bits 5-7 the number of arrays.
  const uint8_t flags = in.Byte();
  // Read before the signal id, so one frame's input is laid out as flags, state-change bytes,
  // signal id, then the arrays.
  const std::vector<uint8_t> changes = StateChanges(in, flags);
  const uint32_t signal = Semantic(in);
  const uint8_t arrays = (flags >> 5) & 7;
  // The record and its builder are reused for every frame, so the previous frame is dropped first.
  record.Clear();
  fb::FlatBufferBuilder& b = record.builder;
  std::vector<fb::Offset<ser::SignalArray>> offsets;
  for (uint8_t a = 0; a < arrays; ++a) offsets.push_back(ReadArray(in, b));
  auto arrayVector = b.CreateVectorOfSortedTables(&offsets);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, signal, arrayVector)};
  auto signalVector = b.CreateVector(signals);
  fb::Offset<fb::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) {
    // Places the nested size-prefixed set on an 8-byte boundary so it can be read where it lies.
    b.ForceVectorAlignment(changes.size(), 1, 8);
    stateChanges = b.CreateVector(changes);
  }
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequence, 1000 + 10 * uint64_t{sequence}, 0, stateChanges, signalVector));
  // Must come before GetFrameBytes, which the check below reads.
  record.MarkWritten();
  // What the nodes are fed lies about its contents, never about its bytes.
  if (!ser::VerifySizePrefixedSignalFrame(record.GetFrameBytes()))
    throw FaultError("the harness built a frame that does not verify");
  // Flag 0x08 marks this parent's result as Break instead of Continue.
  record.lastResult = static_cast<uint32_t>((flags & 0x08) ? ProcessResult::Break : ProcessResult::Continue);
  return flags;
}

// What the nodes reach of the runner: published sets are checked and dropped, the clock stands.
class Services : public FlowServices, public FlowEvents {
 public:
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { return clock_; }
  // Nodes that ask for shared memory get none.
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  void Publish(FlowNode*, std::span<const uint8_t> set) override {
    if (set.empty()) return;
    // Adds the four bytes of the prefix itself to the length it states; a prefix of 20 on a
    // 30-byte set verifies the first 24 bytes, and a set under four bytes gives 0 and fails.
    const uint64_t framed = set.size() >= 4 ? uint64_t{fb::ReadScalar<uint32_t>(set.data())} + 4 : 0;
    if (framed < 8 || framed > set.size() || !ser::VerifySizePrefixedParameterSet(set.first(framed)))
      throw FaultError("the node published a parameter set that does not verify");
  }

 private:
  // Nothing here advances it.
  SyncPointFlowClock clock_;
};

struct ParameterFile {
  std::string path;                  // relative to the source folder
  std::vector<uint8_t> set;          // empty: the text does not parse
  std::vector<uint32_t> sectionIds;  // in stored order
};

// Every parameter text of the examples and the test data, variables replaced by 1.
const std::vector<ParameterFile>& ParameterFiles() {
  // Built once, on the first call; PrepareNodeInputs makes that call before any input is run.
  static const std::vector<ParameterFile> files = [] {
    std::vector<ParameterFile> out;
    const fs::path source = CORVANE_SOURCE_DIR;
    std::vector<fs::path> paths;
    for (const char* folder : {"examples", "tests/data"}) {
      std::error_code error;
      // An error ends the walk quietly, so a missing folder adds no files.
      for (auto it = fs::recursive_directory_iterator(source / folder, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".par") paths.push_back(it->path());
      }
    }
    // Sorted so that a file index names the same file whatever order the directories list.
    std::sort(paths.begin(), paths.end());
    // Matches ${...}; "${x}" becomes "1" below.
    const std::regex variable(R"(\$\{[^}]*\})");
    for (const fs::path& path : paths) {
      ParameterFile file;
      file.path = fs::relative(path, source).string();
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        ser::ParseParameterText(file.set, std::regex_replace(text, variable, "1"));
      } catch (const std::exception&) {
        file.set.clear();
      }
      // Fewer than eight bytes cannot hold the size prefix and the root offset.
      if (file.set.size() >= 8) {
        const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(file.set.data());
        if (set->array())
          for (const auto* section : *set->array()) file.sectionIds.push_back(section->name());
      }
      out.push_back(std::move(file));
    }
    return out;
  }();
  return files;
}

// The registered queued types minus kNotFrameReaders, in the order they are queued.
const std::vector<std::string>& Types() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes()) {
      const std::string name = entry.typeName;
      if (std::find(kNotFrameReaders.begin(), kNotFrameReaders.end(), name) == kNotFrameReaders.end())
        out.push_back(name);
    }
    return out;
  }();
  return types;
}

struct RunResult {
  size_t continues = 0;
};

// Tears the node down when it was built up, whatever ends the run.
struct BuiltUp {
  FlowNode* node = nullptr;
  ~BuiltUp() {
    if (node == nullptr) return;
    // Swallowed because the destructor runs while another exception may be unwinding.
    try {
      node->TearDown();
    } catch (const std::exception&) {
      // Judged by the run: a tear-down after a refusal may refuse too.
    }
  }
};

void RunNodeInput(Input input, RunResult& result) {
  Reader in(input);
  const auto& types = Types();
  // Two bytes, little-endian, taken modulo the number of types.
  const uint16_t typeIndex = static_cast<uint16_t>(in.Byte() | (uint16_t{in.Byte()} << 8));
  if (types.empty()) return;
  const std::string& type = types[typeIndex % types.size()];
  // 0 one parent, 1 in place (only where the type supports it, otherwise as 0), 2 two parents.
  const uint8_t layout = in.Byte() % 3;
  const uint8_t fileIndex = in.Byte();
  const uint8_t sectionIndex = in.Byte();
  const uint8_t frames = static_cast<uint8_t>(std::min<size_t>(in.Byte(), kMaxFrames));

  const uint32_t typeId = ser::Fnv1a32(type.c_str());
  NodeFactory factory = NodeRegistry::Instance().Find(typeId);
  if (!factory) throw FaultError("node type " + type + " is queued but not registered");
  const std::shared_ptr<FlowNode> node = factory(0x4655u);
  Services services;
  node->services = &services;

  const bool inPlace = layout == 1 && NodeRegistry::Instance().InPlaceSupport(typeId) == InPlace::Supported;
  const bool twoParents = layout == 2;
  // Slot 0 is never written; inputs are slot 1 (and 2), and the node writes to the last slot, or
  // to slot 1 in place: two parents give four records, inputs {1, 2}, data slot 3.
  std::vector<FrameRecord> records(twoParents ? 4 : 3);
  const std::vector<uint32_t> inputs = twoParents ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1};
  const uint32_t dataSlot = inPlace ? 1u : static_cast<uint32_t>(records.size() - 1);
  if (inPlace) node->flags |= NodeFlags::InPlace;
  node->inputs = inputs;
  node->dataSlot = dataSlot;

  std::vector<SectionRef> refs;
  const auto& files = ParameterFiles();
  // Index 255 means no parameter file; any other wraps onto the sorted list.
  const ParameterFile* file = files.empty() || fileIndex == 255 ? nullptr : &files[fileIndex % files.size()];
  if (file != nullptr && !file->sectionIds.empty()) {
    // 255 refers to every section of the file, anything else to one.
    if (sectionIndex == 255) {
      for (uint32_t id : file->sectionIds) refs.push_back({0, id});
    } else {
      refs.push_back({0, file->sectionIds[sectionIndex % file->sectionIds.size()]});
    }
  }
  // Every node gets at least one section reference; without a parsed file SetParameters is not
  // called.
  if (refs.empty()) refs.push_back({0, ser::Fnv1a32("fuzz")});
  node->sections = refs;
  if (file != nullptr && !file->set.empty()) {
    FlowContext context;
    // The folder of the parameter file, so paths in it resolve against it.
    context.rootdir = (fs::path(CORVANE_SOURCE_DIR) / file->path).parent_path().string();
    node->SetParameters(context, file->set, refs);
  }

  BuiltUp guard;
  node->BuildUp();
  // Set only once BuildUp has returned, so a failed build-up is not torn down.
  guard.node = node.get();
  for (uint32_t k = 0; k < frames && !in.AtEnd(); ++k) {
    const uint8_t flags = WriteFrame(in, records[1], k);
    if (twoParents) {
      // Without 0x04 the second parent keeps the previous frame's bytes but is marked Break.
      if (flags & 0x04) {
        WriteFrame(in, records[2], k);
      } else {
        records[2].lastResult = static_cast<uint32_t>(ProcessResult::Break);
      }
    }
    const ProcessResult outcome = node->Process(records, inputs, dataSlot);
    // Only Continue and EndOfSubgraphData count, and only their output is verified.
    if (outcome != ProcessResult::Continue && outcome != ProcessResult::EndOfSubgraphData) continue;
    ++result.continues;
    const auto bytes = records[dataSlot].GetFrameBytes();  // empty for raw bytes and for no frame
    if (!bytes.empty() && !ser::VerifySizePrefixedSignalFrame(bytes))
      throw FaultError(type + " wrote a frame that does not verify");
  }
}

}  // namespace

// Out-of-range and length errors that carry text are rethrown as runtime errors, which Judge
// counts as refusals; without text they go on unchanged and Judge counts them as faults.
Outcome NodeInputs(Input input) {
  RunResult result;
  return Internal::Judge([&] {
    try {
      RunNodeInput(input, result);
    } catch (const std::out_of_range& e) {
      // The fixed texts some node types give for an index out of their tables ("vector::at out of
      // range") or a table they cannot make ("vector too long").
      if (*e.what() == '\0') throw;
      throw std::runtime_error(e.what());
    } catch (const std::length_error& e) {
      if (*e.what() == '\0') throw;
      throw std::runtime_error(e.what());
    }
  });
}

// Swallows any error and returns how many frames counted before it.
size_t NodeInputContinues(Input input) {
  RunResult result;
  try {
    RunNodeInput(input, result);
  } catch (...) {
  }
  return result.continues;
}

// Builds both tables up front, so the folder scan and parsing are not charged to the first input.
void PrepareNodeInputs() {
  Types();
  ParameterFiles();
}

std::span<const std::string> NodeInputTypes() { return Types(); }

std::vector<std::string> NodeInputParameterFiles() {
  std::vector<std::string> paths;
  for (const auto& file : ParameterFiles()) paths.push_back(file.path);
  return paths;
}

std::vector<uint32_t> NodeInputParameterSections(size_t file) {
  const auto& files = ParameterFiles();
  // An index past the list gives an empty list.
  return file < files.size() ? files[file].sectionIds : std::vector<uint32_t>{};
}

}  // namespace Quillon::Corvane::Fuzz

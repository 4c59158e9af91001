/*
 * Compiles REPRO JSON programs into byte code and packs that code for a radar target. ParseProgram
 * parses the text and bounds its nesting. CompileRepro then walks the "operations" array: it reads
 * register fields with ReadReproUnsigned (strings go through StringToUnsigned32) and time fields
 * with ReadReproTime, and appends each opcode and its little-endian u32 fields after the header.
 * LoadReproFile feeds a file's text to CompileRepro. CompileReproFileToBinaryCode wraps that
 * result in one size-prefixed FlatBuffers ParameterSet appended to the caller's list.
 */
#include "ReproCompiler/ReproCompiler.hpp"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include <boost/numeric/conversion/cast.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ser = Quillon::Serialization;

// The four bytes every byte code starts with; CompileRepro copies them before any operation.
constexpr uint8_t kHeader[] = {0xB4, 0x02, 0x00, 0x00};

// A program needs three levels of arrays and objects (the root, its list, an operation); the JSON
// library writes a value back as text (in the refusal of a field) by recursion, so a value nested
// without bound would exhaust the stack. The library parses without recursion, so the parsed
// program's nesting is measured with a stack of its own.
constexpr size_t kMaxNesting = 100;

json ParseProgram(const std::string& text) {
  // Exceptions are on and comments are refused, so malformed text throws the library's parse
  // error.
  json root = json::parse(text, nullptr, true, false);
  // Each entry pairs a value with its depth; the root counts as level 1.
  std::vector<std::pair<const json*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, level] = pending.back();
    pending.pop_back();
    // Scalars are skipped before the depth check, so only arrays and objects past the limit are
    // refused; a valid program reaches level 3 (root object, "operations" array, operation
    // object).
    if (!value->is_structured()) continue;
    if (level > kMaxNesting) {
      throw std::runtime_error(
          fmt::format("REPRO program nests arrays and objects deeper than {} levels", kMaxNesting));
    }
    // Iterating an object yields its member values, so objects and arrays both push their children
    // one level deeper.
    for (const json& element : *value) pending.emplace_back(&element, level + 1);
  }
  return root;
}

// The C locale's white space: space and the characters 9 to 13 (tab, newline, vertical tab, form
// feed, carriage return).
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is at least any base, so the digit loop stops at this character.
  return 99;
}

// The standard unsigned-long text conversion of a 32-bit unsigned long, with its error texts:
// leading white space and a sign are taken, "0x" may lead a base-16 number, reading stops at the
// first character that is no digit of the base, and a minus sign negates modulo 2^32.
uint32_t StringToUnsigned32(const std::string& text, int base) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The prefix is skipped only when a base-16 digit follows it; otherwise "0x" reads its "0" and
  // stops at 'x', giving 0.
  if (base == 16 && i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      DigitValue(static_cast<unsigned char>(text[i + 2])) < 16) {
    i += 2;
  }
  uint64_t magnitude = 0;
  bool digits = false;
  bool overflow = false;
  for (; i < n; ++i) {
    const int digit = DigitValue(static_cast<unsigned char>(text[i]));
    if (digit >= base) break;
    digits = true;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // The clamp keeps magnitude below 2^32, so the next magnitude * base + digit cannot overflow
    // 64 bits; "4294967296" still consumes every digit and then throws out_of_range.
    if (magnitude > 0xFFFFFFFFu) {
      overflow = true;
      magnitude = 0xFFFFFFFFu;  // keep consuming digits without growing
    }
  }
  if (!digits) throw std::invalid_argument("invalid stoul argument");
  if (overflow) throw std::out_of_range("stoul argument out of range");
  const uint32_t value = static_cast<uint32_t>(magnitude);
  // Negation wraps modulo 2^32: "-1" gives 4294967295.
  return negative ? 0u - value : value;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendOperation(std::vector<uint8_t>& out, ReproOpcode opcode, std::initializer_list<uint32_t> fields) {
  out.push_back(static_cast<uint8_t>(opcode));
  for (const uint32_t field : fields) AppendU32(out, field);
}

}  // namespace

uint32_t ReadReproUnsigned(const json& operation, const std::string& field) {
  const json& value = operation.at(field);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The base is chosen by the second character alone: "0x3C" is read in base 16 as 60, while
    // "0X3C" and " 0x3C" are read in base 10 and give 0.
    return StringToUnsigned32(text, text.size() > 1 && text[1] == 'x' ? 16 : 10);
  }
  // Only the low 32 bits are kept: 4294967296 gives 0.
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  // Negative integers, floats, booleans and other kinds fall through to the error.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint32_t>(value.get<int64_t>());
  throw std::runtime_error(fmt::format("Expected field {} to be an unsigned number  or a string", operation.dump()));
}

uint32_t ReadReproTime(const json& operation, const std::string& field) {
  const json& value = operation.at(field);
  if (value.is_number_float()) {
    // Outside [0, 2^32) the conversion to u32 has no defined result.
    const double time = value.get<double>();
    // NaN fails both comparisons, so it is refused too.
    if (!(time >= 0.0 && time < 4294967296.0)) {
      throw std::runtime_error(
          fmt::format("Expected field {} to be a time in microseconds from 0 to 4294967295", operation.dump()));
    }
    // The fraction is dropped: 1.9 gives 1.
    return static_cast<uint32_t>(time);
  }
  return value.get<uint32_t>();  // booleans and integers; the library refuses other kinds
}

std::vector<uint8_t> CompileRepro(const std::string& text) {
  // The header goes in first, so an empty operations list compiles to those 4 bytes alone.
  std::vector<uint8_t> out(std::begin(kHeader), std::end(kHeader));
  const json root = ParseProgram(text);
  // A missing "operations" key throws the library's out_of_range; a non-string "op" throws its
  // type_error on the next line.
  for (const json& operation : root.at("operations")) {
    const std::string op = operation.at("op").get<std::string>();
    if (op == "SET32") {
      const uint32_t address = ReadReproUnsigned(operation, "address");
      const uint32_t value = ReadReproUnsigned(operation, "value");
      AppendOperation(out, ReproOpcode::SET32, {address, value});
    } else if (op == "MOD32") {
      const uint32_t address = ReadReproUnsigned(operation, "address");
      const uint32_t value = ReadReproUnsigned(operation, "value");
      const uint32_t mask = ReadReproUnsigned(operation, "mask");
      AppendOperation(out, ReproOpcode::MOD32, {address, value, mask});
    } else if (op == "WAITS32" || op == "WAITC32") {
      const uint32_t address = ReadReproUnsigned(operation, "address");
      const uint32_t value = ReadReproUnsigned(operation, "value");
      const uint32_t timeout = ReadReproTime(operation, "timeout_us");
      // Both wait operations share one field layout and differ only in opcode.
      AppendOperation(out, op == "WAITS32" ? ReproOpcode::WAITS32 : ReproOpcode::WAITC32, {address, value, timeout});
    } else if (op == "DELAY") {
      AppendOperation(out, ReproOpcode::DELAY, {ReadReproTime(operation, "time_us")});
    } else if (op == "READ32") {
      const uint32_t address = ReadReproUnsigned(operation, "address");
      const uint32_t mask = ReadReproUnsigned(operation, "mask");
      AppendOperation(out, ReproOpcode::READ32, {address, mask});
    } else {
      throw std::runtime_error(fmt::format("Unrecogniced REPRO operation: {}", op));
    }
  }
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

std::vector<uint8_t> LoadReproFile(const std::string& path) {
  const fs::path absolute = fs::absolute(fs::path(path));
  if (!fs::exists(absolute)) throw std::runtime_error(fmt::format("File '{}' not found", absolute.string()));
  std::ifstream in;
  if (!fs::is_directory(absolute)) in.open(absolute, std::ios::binary);  // a folder opens, but reads nothing
  if (!in.is_open()) throw std::runtime_error(fmt::format("Could not open file '{}'", absolute.string()));
  // The whole file is read as text in one pass.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return CompileRepro(text);
}

void CompileReproFileToBinaryCode(const std::string& path, std::vector<std::vector<uint8_t>>& targetSets) {
  if (path.empty()) return;
  CVLOG(LogLevel::Debug3) << "ServiceSource: Compiling repro file " << path << " to binary code.";
  // Every step that can throw comes before the final emplace_back, so a failure leaves targetSets
  // unchanged.
  const std::vector<uint8_t> code = LoadReproFile(path);
  // The size becomes the array's u16 shape.
  const uint16_t size = boost::numeric_cast<uint16_t>(code.size());

  // The initial size only reserves room; the builder grows if it needs more.
  flatbuffers::FlatBufferBuilder builder(code.size() + 128);
  // The shape is a one-element vector holding the byte count.
  const auto shape = builder.CreateVector(&size, 1);
  const auto bytes = builder.CreateVector(code);
  ser::VariantArrayBuilder values(builder);
  values.add_type(ser::VariantType::Binary);
  values.add_shape(shape);
  values.add_data_binary(bytes);
  // Semantic, section and parameter names are stored as their Fnv1a32 hashes.
  const auto parameter = ser::CreateParameter(builder, ser::Fnv1a32("BinaryCode"), values.Finish());
  const auto section =
      ser::CreateParameterSection(builder, ser::Fnv1a32("RegisterProgrammer"), builder.CreateVector(&parameter, 1));
  // The builder builds back to front, so children are created before the tables that refer to
  // them; FinishSizePrefixed puts the buffer's length before its root.
  builder.FinishSizePrefixed(
      ser::CreateParameterSet(builder, builder.CreateVector(&section, 1), ser::Fnv1a32("Target")));
  // The finished bytes are copied into a new entry of the list.
  targetSets.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace Quillon::Corvane

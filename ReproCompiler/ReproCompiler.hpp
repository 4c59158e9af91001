#pragma once
// REPRO register programs: a JSON file {"operations": [{"op": "SET32", "address": ..., ...}, ...]}
// compiled into the byte code that the flow runner on a radar target carries out.
//
// Byte code (u32 fields little-endian): B4 02 00 00, then each operation as its opcode byte and its
// fields, unaligned, then zero bytes up to a multiple of 4.
//
//   op         opcode  fields
//   "SET32"    1       address, value
//   "MOD32"    2       address, value, mask
//   "WAITS32"  3       address, value, timeout_us
//   "WAITC32"  4       address, value, timeout_us
//   "DELAY"    5       time_us
//   "READ32"   6       address, mask
//
// Register fields are a non-negative JSON integer or a string ("0x3C" in base 16, "60" in base
// 10); time fields are JSON numbers of microseconds that fit 32 bits. Errors of the JSON library
// keep its own texts.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace Quillon::Corvane {

enum class ReproOpcode : uint8_t {
  SET32 = 1,
  MOD32 = 2,
  WAITS32 = 3,
  WAITC32 = 4,
  DELAY = 5,
  READ32 = 6,
};

// The byte code of the REPRO file at `path` (taken against the current directory). A missing file:
// std::runtime_error "File '<absolute path>' not found".
std::vector<uint8_t> LoadReproFile(const std::string& path);

// The byte code of a REPRO program given as JSON text. Arrays and objects nested deeper than 100
// levels (the root counted) are refused: "REPRO program nests arrays and objects deeper than 100
// levels".
std::vector<uint8_t> CompileRepro(const std::string& json);

// The u32 value of the register field `field` of one operation object.
uint32_t ReadReproUnsigned(const nlohmann::json& operation, const std::string& field);

// The u32 value of the time field `field` (microseconds) of one operation object: a JSON number
// (a boolean gives 0 or 1, integers are cut to 32 bits); a floating-point value must lie in
// [0, 2^32), since anything else has no u32 value.
uint32_t ReadReproTime(const nlohmann::json& operation, const std::string& field);

// Compiles the file at `path` and appends the program to `targetSets` as one size-prefixed
// ParameterSet: semantic "Target", section "RegisterProgrammer", parameter "BinaryCode", a Binary
// array of shape [size]. An empty path does nothing; byte code over 65535 bytes is refused
// ("bad numeric conversion: positive overflow"), and nothing is appended on any error.
void CompileReproFileToBinaryCode(const std::string& path, std::vector<std::vector<uint8_t>>& targetSets);

}  // namespace Quillon::Corvane

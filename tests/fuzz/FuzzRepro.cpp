// Entry code of fuzz_repro: a REPRO register program (JSON) compiled to byte code, from text and as
// the file a service source is given.
#include <boost/numeric/conversion/converter_policies.hpp>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "ReproCompiler/ReproCompiler.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Serialization;

// Bytes each opcode takes with its fields.
size_t OperationBytes(uint8_t opcode) {
  switch (opcode) {
    case 1:
    case 6:
      return 9;
    case 2:
    case 3:
    case 4:
      return 13;
    case 5:
      return 5;
    default:
      return 0;
  }
}

// The header, whole operations one after the other, then fewer than 4 zero bytes up to a multiple
// of 4. Returns the number of operations.
size_t CheckByteCode(const std::vector<uint8_t>& code) {
  static constexpr uint8_t header[] = {0xB4, 0x02, 0x00, 0x00};
  if (code.size() < 4 || std::memcmp(code.data(), header, 4) != 0 || code.size() % 4 != 0)
    throw FaultError("byte code of " + std::to_string(code.size()) + " bytes without its header or padding");
  size_t operations = 0;
  size_t at = 4;
  while (at < code.size() && code[at] != 0) {
    const size_t bytes = OperationBytes(code[at]);
    if (bytes == 0 || bytes > code.size() - at)
      throw FaultError("byte code holds opcode " + std::to_string(code[at]) + " at " + std::to_string(at));
    at += bytes;
    ++operations;
  }
  if (code.size() - at >= 4) throw FaultError("byte code padded with " + std::to_string(code.size() - at) + " bytes");
  for (; at < code.size(); ++at) {
    if (code[at] != 0) throw FaultError("byte code padding is not zero");
  }
  return operations;
}

// Operations the program lists: an array's elements, an object's values, none for null (a scalar
// is refused when it is read as an operation).
size_t ListedOperations(const std::string& text) {
  const auto root = nlohmann::json::parse(text);
  const auto& operations = root.at("operations");
  return operations.is_null() ? 0 : operations.size();
}

// The program compiled from text, then from a file into a parameter set; both must agree.
void CompileProgram(Input input) {
  const std::string text(reinterpret_cast<const char*>(input.data()), input.size());
  const Internal::ScratchFolder& scratch = Internal::Scratch();
  const auto path = scratch.Write("program.json", input);
  std::vector<std::vector<uint8_t>> sets(1, std::vector<uint8_t>{0x5A});
  std::vector<uint8_t> code;
  try {
    code = CompileRepro(text);
  } catch (...) {
    bool fileRefused = false;
    try {
      CompileReproFileToBinaryCode(path.string(), sets);
    } catch (...) {
      fileRefused = true;
    }
    if (!fileRefused) throw FaultError("the program was refused as text but compiled from its file");
    if (sets.size() != 1) throw FaultError("a refused program appended a parameter set");
    throw;
  }
  const size_t operations = CheckByteCode(code);
  if (operations != ListedOperations(text))
    throw FaultError("byte code of " + std::to_string(operations) + " operations for a program listing " +
                     std::to_string(ListedOperations(text)));
  // Every operation takes more characters than bytes; so do the header and its padding.
  if (code.size() > input.size())
    throw FaultError(std::to_string(input.size()) + " bytes compiled to " + std::to_string(code.size()));

  CompileReproFileToBinaryCode(path.string(), sets);
  if (sets.size() != 2) throw FaultError("the program's file appended " + std::to_string(sets.size() - 1) + " sets");
  std::vector<uint64_t> aligned((sets[1].size() + 7) / 8);
  std::memcpy(aligned.data(), sets[1].data(), sets[1].size());
  const std::span<const uint8_t> set(reinterpret_cast<const uint8_t*>(aligned.data()), sets[1].size());
  if (!ser::VerifySizePrefixedParameterSet(set)) throw FaultError("the program's parameter set does not verify");
  const auto* root = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  const auto* values =
      ser::FindParameterValue(ser::FindSection(root, ser::Fnv1a32("RegisterProgrammer")), "BinaryCode");
  const auto* bytes = values != nullptr ? values->data_binary() : nullptr;
  if (root->semantic() != ser::Fnv1a32("Target") || bytes == nullptr ||
      !std::equal(bytes->begin(), bytes->end(), code.begin(), code.end()))
    throw FaultError("the program's parameter set does not hold its byte code");
}

bool IsDocumentedJsonError(const nlohmann::json::exception& e) {
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) return true;  // syntax
  switch (e.id) {
    case 302:  // a value of the wrong kind
    case 304:  // at() on a value that is no object
    case 403:  // a missing key
    case 406:  // a number past a double
      return true;
    default:
      return false;
  }
}

}  // namespace

Outcome ReproProgram(Input input) {
  // The compiler's documented refusals that are no std::runtime_error become one, with their text.
  return Internal::Judge([&] {
    try {
      CompileProgram(input);
    } catch (const nlohmann::json::exception& e) {
      if (!IsDocumentedJsonError(e)) throw FaultError(std::string("undocumented JSON library error: ") + e.what());
      throw std::runtime_error(e.what());
    } catch (const std::invalid_argument& e) {
      if (std::strcmp(e.what(), "invalid stoul argument") != 0) throw FaultError(std::string("escaped ") + e.what());
      throw std::runtime_error(e.what());
    } catch (const std::out_of_range& e) {
      if (std::strcmp(e.what(), "stoul argument out of range") != 0)
        throw FaultError(std::string("escaped ") + e.what());
      throw std::runtime_error(e.what());
    }
  });
}

}  // namespace Quillon::Corvane::Fuzz

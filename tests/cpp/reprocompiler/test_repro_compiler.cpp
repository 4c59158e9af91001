// REPRO register programs: byte code against hand-written golden bytes, the refusals with their
// exact texts (the JSON library's own among them), and the program as the parameter set a target
// receives, read back with the generated tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Core/Serialization/corvane_generated.h"
#include "ReproCompiler/ReproCompiler.hpp"
#include "kit/ErrorText.hpp"
#include "kit/ScratchFolder.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit;
using Bytes = std::vector<uint8_t>;

// Wraps the given operation texts, already comma-separated, in a root object with an "operations"
// array. An empty argument gives an empty array.
std::string Program(const std::string& operations) { return R"({"operations": [)" + operations + "]}"; }

// One golden program. `name` labels the instantiated test through the lambda at the end of the
// instantiation, so it must be a valid test name; `json` is the compiler's input and `code` the
// whole byte vector it must return.
struct GoldenCase {
  std::string name;
  std::string json;
  Bytes code;
};

class ReproGolden : public ::testing::TestWithParam<GoldenCase> {};

// The entire vector is compared, so the zero padding at the end counts as much as the operation
// bytes.
TEST_P(ReproGolden, CompilesToTheseBytes) { EXPECT_EQ(CompileRepro(GetParam().json), GetParam().code); }

// Each expected program is the same four leading bytes, then per operation one opcode byte and its
// fields as little-endian 32-bit words, zero-padded at the end to a multiple of 4. DELAY is 4 + 1
// + 4 = 9 bytes, padded to 12. READ32 then DELAY is 4 + 9 + 5 = 18, padded to 20. The three
// 13-byte operations give 4 + 39 = 43, padded to 44. WAITC32's 1.9 becomes 1. In the register
// texts, " +12abc" reads as 12 and "0X1F" as 0, since 'X' is not 'x'. 4294967297 is cut to 1.
INSTANTIATE_TEST_SUITE_P(
    Programs, ReproGolden,
    ::testing::Values(
        GoldenCase{"no_operations", R"({"operations":[]})", {0xB4, 0x02, 0x00, 0x00}},
        GoldenCase{"null_operations", R"({"operations":null, "comment": "x"})", {0xB4, 0x02, 0x00, 0x00}},
        GoldenCase{"set32",
                   Program(R"({"op": "SET32", "address": "0x40000000", "value": 1})"),
                   {0xB4, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"delay",
                   Program(R"({"op": "DELAY", "time_us": 100})"),
                   {0xB4, 0x02, 0x00, 0x00, 0x05, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Operations follow each other unaligned; only the end is padded.
        GoldenCase{"read32_then_delay",
                   Program(R"({"op": "READ32", "address": "0x10", "mask": 255}, {"op": "DELAY", "time_us": 1})"),
                   {0xB4, 0x02, 0x00, 0x00, 0x06, 0x10, 0x00, 0x00, 0x00, 0xFF,
                    0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"mod32_waits32_waitc32",
                   Program(R"({"op": "MOD32", "address": 4096, "value": "0x0A0B0C0D", "mask": "65535"},
                              {"op": "WAITS32", "address": 1, "value": 2, "timeout_us": 300},
                              {"op": "WAITC32", "address": 3, "value": 4, "timeout_us": 1.9})"),
                   {0xB4, 0x02, 0x00, 0x00,                                                        // header
                    0x02, 0x00, 0x10, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0x00, 0x00,  // MOD32
                    0x03, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00,  // WAITS32
                    0x04, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // WAITC32
                    0x00}},
        // Register texts: base 16 when the second character is 'x', else base 10, as the standard
        // unsigned-long conversion reads them; JSON integers are cut to 32 bits.
        GoldenCase{"register_texts_and_numbers",
                   Program(R"({"op": "SET32", "address": "7", "value": "0x1F"},
                              {"op": "SET32", "address": " +12abc", "value": "-1"},
                              {"op": "SET32", "address": "0X1F", "value": "0x"},
                              {"op": "SET32", "address": "0xFFFFFFFF", "value": 4294967297})"),
                   {0xB4, 0x02, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x01,
                    0x0C, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}},
        // Times: a boolean is 0 or 1, integers are cut to 32 bits, fractions are dropped.
        GoldenCase{"time_kinds",
                   Program(R"({"op": "DELAY", "time_us": true}, {"op": "DELAY", "time_us": -1},
                              {"op": "DELAY", "time_us": 4294967296}, {"op": "DELAY", "time_us": 4294967295.5})"),
                   {0xB4, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF,
                    0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return info.param.name; });

// One expected refusal: a program and the text its exception must carry.
struct ErrorCase {
  std::string name;
  std::string json;
  std::string text;  // the whole text; "..." at the end: its start only
};

class ReproErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReproErrors, RefusesWithThisText) {
  // ErrorText runs the call and yields the text of what it threw, which is then compared to the
  // wanted text.
  const std::string text = ErrorText([&] { CompileRepro(GetParam().json); });
  const std::string& wanted = GetParam().text;
  // Only texts longer than "..." itself are read as prefixes, so a wanted text of exactly "..." is
  // compared whole. The prefix form is used for the JSON library's parse errors.
  if (wanted.size() > 3 && wanted.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(wanted.substr(0, wanted.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, wanted);
  }
}

// The field checks print the whole operation as the JSON library dumps it, with keys sorted, and
// the texts are compared character for character. Text conversion failures pass the standard stoul
// messages through unchanged. Missing keys, wrong types, non-objects and syntax errors surface as
// the library's own exceptions; a leading comment is one of these parse errors. A floating time
// outside 0 to 4294967295 is refused, while an integer time is cut instead.
INSTANTIATE_TEST_SUITE_P(
    Programs, ReproErrors,
    ::testing::Values(
        ErrorCase{"negative_register", Program(R"({"op": "SET32", "address": -1, "value": 1})"),
                  R"(Expected field {"address":-1,"op":"SET32","value":1} to be an unsigned number  or a string)"},
        ErrorCase{"fractional_register", Program(R"({"op": "READ32", "address": 1, "mask": 1.5})"),
                  R"(Expected field {"address":1,"mask":1.5,"op":"READ32"} to be an unsigned number  or a string)"},
        ErrorCase{"boolean_register", Program(R"({"op": "SET32", "address": true, "value": 1})"),
                  R"(Expected field {"address":true,"op":"SET32","value":1} to be an unsigned number  or a string)"},
        ErrorCase{"text_without_digits", Program(R"({"op": "SET32", "address": "x12", "value": 1})"),
                  "invalid stoul argument"},
        ErrorCase{"empty_text", Program(R"({"op": "SET32", "address": "", "value": 1})"), "invalid stoul argument"},
        ErrorCase{"text_past_32_bits", Program(R"({"op": "SET32", "address": "0x100000000", "value": 1})"),
                  "stoul argument out of range"},
        ErrorCase{"negative_text_past_32_bits", Program(R"({"op": "SET32", "address": "-4294967296", "value": 1})"),
                  "stoul argument out of range"},
        ErrorCase{"unknown_operation", Program(R"({"op": "WRITE32", "address": 1, "value": 1})"),
                  "Unrecogniced REPRO operation: WRITE32"},
        ErrorCase{"missing_field", Program(R"({"op": "SET32", "address": 1})"),
                  "[json.exception.out_of_range.403] key 'value' not found"},
        ErrorCase{"missing_operations", R"({"ops": []})",
                  "[json.exception.out_of_range.403] key 'operations' not found"},
        ErrorCase{"op_not_a_string", Program(R"({"op": 5})"),
                  "[json.exception.type_error.302] type must be string, but is number"},
        ErrorCase{"time_as_text", Program(R"({"op": "DELAY", "time_us": "100"})"),
                  "[json.exception.type_error.302] type must be number, but is string"},
        ErrorCase{"root_not_an_object", "[1, 2]", "[json.exception.type_error.304] cannot use at() with array"},
        ErrorCase{"operation_not_an_object", Program("5"),
                  "[json.exception.type_error.304] cannot use at() with number"},
        ErrorCase{"syntax_error", R"({"operations": [})", "[json.exception.parse_error.101] ..."},
        ErrorCase{"comments", "// program\n{\"operations\": []}", "[json.exception.parse_error.101] ..."},
        // A time with no u32 value is refused instead of converted.
        ErrorCase{"negative_time", Program(R"({"op": "DELAY", "time_us": -1.5})"),
                  R"(Expected field {"op":"DELAY","time_us":-1.5} to be a time in microseconds from 0 to 4294967295)"},
        ErrorCase{
            "huge_time", Program(R"({"op": "WAITS32", "address": 1, "value": 1, "timeout_us": 1e20})"),
            R"(Expected field {"address":1,"op":"WAITS32","timeout_us":1e+20,"value":1} to be a time in microseconds from 0 to 4294967295)"},
        ErrorCase{
            "time_of_two_to_the_32", Program(R"({"op": "DELAY", "time_us": 4294967296.0})"),
            R"(Expected field {"op":"DELAY","time_us":4294967296.0} to be a time in microseconds from 0 to 4294967295)"}),
    [](const auto& info) { return info.param.name; });

TEST(ReproTime, NotANumberIsRefused) {
  const nlohmann::json operation = {{"op", "DELAY"}, {"time_us", std::nan("")}};
  // NaN has no JSON form, so the operation is dumped with its time as null.
  EXPECT_EQ(ErrorText([&] { ReadReproTime(operation, "time_us"); }),
            R"(Expected field {"op":"DELAY","time_us":null} to be a time in microseconds from 0 to 4294967295)");
  // Zero is the low end of the time range and is accepted.
  EXPECT_EQ(ReadReproTime({{"time_us", 0.0}}, "time_us"), 0u);
  // The second character 'x' selects base 16, so "0x3C" is 3 * 16 + 12 = 60.
  EXPECT_EQ(ReadReproUnsigned({{"address", "0x3C"}}, "address"), 60u);
}

// --- files and the parameter set ------------------------------------------------------------------

std::string Delays(size_t count) {
  std::string operations;
  // A comma goes before every entry but the first. Each DELAY compiles to 5 bytes.
  for (size_t i = 0; i < count; ++i) operations += std::string(i ? "," : "") + R"({"op":"DELAY","time_us":1})";
  return Program(operations);
}

TEST(ReproFiles, LoadsFilesAndNamesTheAbsolutePathOfAMissingOne) {
  ScratchFolder folder;
  const auto path = folder.Write("program.json", Program(R"({"op": "DELAY", "time_us": 100})"));
  // Loading a file gives the same bytes as compiling its text.
  EXPECT_EQ(LoadReproFile(path.string()), CompileRepro(Program(R"({"op": "DELAY", "time_us": 100})")));

  const std::string relative = "no-such-program.json";
  // A missing relative path is reported as absolute, resolved against the working directory.
  EXPECT_EQ(ErrorText([&] { LoadReproFile(relative); }),
            "File '" + (std::filesystem::current_path() / relative).string() + "' not found");
  // A directory exists but cannot be opened as a file, which gives the second text.
  EXPECT_EQ(ErrorText([&] { LoadReproFile(folder.Path().string()); }),
            "Could not open file '" + folder.Path().string() + "'");
}

TEST(ReproFiles, TheProgramReachesTheTargetSetsAsOneBinaryParameter) {
  namespace ser = Quillon::Serialization;
  ScratchFolder folder;
  const auto path = folder.Write("program.json", Program(R"({"op": "SET32", "address": "0x40000000", "value": 1})"));
  // The list already holds one entry, so the test can check that the program is appended after it
  // and that it stays untouched.
  std::vector<Bytes> sets{{1, 2, 3}};
  // An empty path compiles nothing and appends nothing.
  CompileReproFileToBinaryCode("", sets);  // nothing to do
  ASSERT_EQ(sets.size(), 1u);
  CompileReproFileToBinaryCode(path.string(), sets);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], (Bytes{1, 2, 3}));

  const Bytes& set = sets[1];
  // The appended entry is a size-prefixed ParameterSet flatbuffer. It is verified before any field
  // is read.
  flatbuffers::Verifier verifier(set.data(), set.size());
  ASSERT_TRUE(verifier.VerifySizePrefixedBuffer<ser::ParameterSet>(nullptr));
  const auto* parameters = flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  // The set's semantic, the section name and the parameter name are fixed 32-bit ids compared as
  // numbers.
  EXPECT_EQ(parameters->semantic(), 0x8B67F168u);
  ASSERT_EQ(parameters->array()->size(), 1u);
  const auto* section = parameters->array()->Get(0);
  EXPECT_EQ(section->name(), 0x987F5500u);
  ASSERT_EQ(section->parameters()->size(), 1u);
  const auto* code = section->parameters()->Get(0);
  EXPECT_EQ(code->name(), 0xAB1478D9u);
  EXPECT_EQ(code->values()->type(), ser::VariantType::Binary);
  ASSERT_EQ(code->values()->shape()->size(), 1u);
  // The single shape entry is the byte length of the code: SET32 needs 4 + 9 = 13 bytes, padded to
  // 16.
  EXPECT_EQ(code->values()->shape()->Get(0), 16u);
  const auto* bytes = code->values()->data_binary();
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()),
            (Bytes{0xB4, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ReproFiles, ByteCodeOverTheShapesSixteenBitsIsRefusedAndNothingAppended) {
  ScratchFolder folder;
  // 4 + 5 * 13105 = 65529 bytes, padded to 65532: fits. 13107 delays make 65539: too many.
  const auto fits = folder.Write("fits.json", Delays(13105));
  // 4 + 5 * 13107 = 65539, which is past 65535.
  const auto tooLong = folder.Write("too-long.json", Delays(13107));
  std::vector<Bytes> sets;
  CompileReproFileToBinaryCode(fits.string(), sets);
  ASSERT_EQ(sets.size(), 1u);
  // The refusal is the numeric conversion's own text, and the list keeps only the entry from the
  // program that fit.
  EXPECT_EQ(ErrorText([&] { CompileReproFileToBinaryCode(tooLong.string(), sets); }),
            "bad numeric conversion: positive overflow");
  EXPECT_EQ(sets.size(), 1u);
  // A refusal of any kind leaves the list alone.
  EXPECT_THROW(CompileReproFileToBinaryCode(folder.File("missing.json"), sets), std::runtime_error);
  // A missing file throws runtime_error before anything is appended.
  EXPECT_EQ(sets.size(), 1u);
}

// A register field nested 100,000 arrays deep exhausted the stack when its
// refusal wrote the operation back as text. Values nest at most 100 levels, the root counted.
TEST(ReproNesting, ValuesNestedPastAHundredLevelsAreRefusedWithoutExhaustingTheStack) {
  // n opening brackets then n closing ones: arrays nested n deep.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // n objects, each holding the next under key "a", with 1 innermost.
  const auto objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  // The nesting refusal is compared whole.
  const std::string refusal = "REPRO program nests arrays and objects deeper than 100 levels";
  struct Case {
    std::string json;
    std::string text;  // empty: compiles to the header alone
  };
  // The last two cases mark the bound. 100 arrays inside the root object make 101 levels and are
  // refused. 99 arrays make exactly 100 and compile, because the extra "comment" key is otherwise
  // ignored.
  const std::vector<Case> cases = {
      {Program(R"({"op": "SET32", "value": 1, "address": )" + nested(100000) + "}"), refusal},
      {R"({"operations": [], "comment": )" + nested(100000) + "}", refusal},
      {R"({"operations": [], "comment": )" + objects(20000) + "}", refusal},
      {R"({"operations": [], "comment": )" + nested(100) + "}", refusal},
      {R"({"operations": [], "comment": )" + nested(99) + "}", ""},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters go into the trace, since the inputs run to 100,000 characters
    // or more.
    SCOPED_TRACE(c.json.substr(0, 60));
    if (c.text.empty()) {
      // Only the four leading bytes are expected, because the operations array is empty.
      EXPECT_EQ(CompileRepro(c.json), (Bytes{0xB4, 0x02, 0x00, 0x00}));
    } else {
      EXPECT_EQ(ErrorText([&] { CompileRepro(c.json); }), c.text);
    }
  }
  // Within the bound, a nested register field is refused naming the whole operation.
  EXPECT_EQ(ErrorText([&] { CompileRepro(Program(R"({"op": "DELAY", "time_us": [[[1]]]})")); }),
            "[json.exception.type_error.302] type must be number, but is array");
  // The register check dumps the operation into its message, which depends on the value being
  // within the nesting bound.
  EXPECT_EQ(ErrorText([&] { CompileRepro(Program(R"({"op": "READ32", "mask": 1, "address": [[[1]]]})")); }),
            R"(Expected field {"address":[[[1]]],"mask":1,"op":"READ32"} to be an unsigned number  or a string)");
}

}  // namespace

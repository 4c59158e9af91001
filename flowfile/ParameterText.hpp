#pragma once
// Parameter text and parameter files to size-prefixed ParameterSet buffers: the grammar reads the
// text into sections, the builder of Core/Serialization makes the set of them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quillon::Serialization {

// Parses one parameter text and appends its set, size prefix included, to `output`: sections and
// the parameters of each section ascend by id (Fnv1a32 of name and key); duplicates are kept.
// Throws FlowConfigurationError (syntax errors, a text without a section, "bad parameter
// dimensions"); `output` is then unchanged. `source` says where the text comes from ("parameter
// file <path>"): the parser's refusals name it (ParseParameterSections).
void ParseParameterText(std::vector<uint8_t>& output, std::string_view text, std::string_view source = {});

// Appends the parameter sets of one file: ".parb" and ".parfb" (exact letter case) hold
// size-prefixed sets and are appended unchanged; any other file is parameter text. A file that
// cannot be read, or is no regular file, throws FileError naming it (AppendRegularFile); syntax
// errors are the FlowConfigurationError of ParseParameterText, naming the file. `output` is
// unchanged on failure.
void AppendParameterFile(std::vector<uint8_t>& output, const std::filesystem::path& path);

// The section names of one parameter text with the keys of each, as written and in text order:
// once built into a set, only their ids are left. `source` says where the text comes from
// ("parameter file <path>"); `nodes` the nodes that list it as their own file, in flow order, and
// `byFlow` whether the flow's configuration lists it (a text given to a loaded flow: neither);
// `flowFile` the augment flow that lists it first (empty: the flow loaded lists it);
// `setKey` the ParameterSetKey of the set it makes (0: not known).
struct ParameterTextNames {
  // A key given more than once in one section: how often, its first values as written (at most
  // kShownValues) and its last one, the one read.
  struct RepeatedKey {
    static constexpr size_t kShownValues = 3;
    std::string section;
    std::string key;
    size_t count = 0;
    std::vector<std::string> values;
    std::string last;
  };
  std::string source;
  std::string flowFile;
  uint64_t setKey = 0;
  std::vector<std::string> nodes;
  bool byFlow = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  std::vector<RepeatedKey> repeated;
};

// The names of a parameter text (syntax errors throw as ParseParameterText), and every key given
// again in one section, once (the last value wins: readers find the last of equal keys).
ParameterTextNames ParameterNamesOfText(std::string_view text, std::string source);

// ParseParameterText and ParameterNamesOfText in one: the text is parsed once.
ParameterTextNames ParseParameterTextAndNames(std::vector<uint8_t>& output, std::string_view text, std::string source);

// A key of the first size-prefixed set of `bytes` (FNV-1a over its bytes, prefix included): a set
// handed to a node is found by it among those a load made.
uint64_t ParameterSetKey(std::span<const uint8_t> bytes);

}  // namespace Quillon::Serialization

#pragma once
// Parameter text and parameter files to size-prefixed ParameterSet buffers: the grammar reads the
// text into sections, the builder of Core/Serialization makes the set of them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flowfile/PackedNames.hpp"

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
// once built into a set, only their ids are left. Source() says where the text comes from
// ("parameter file <path>"); Nodes() the nodes that list it as their own file, in flow order, and
// `byFlow` whether the flow's configuration lists it (a text given to a loaded flow: neither);
// FlowFile() the augment flow that lists it first (empty: the flow loaded lists it);
// `setKey` the ParameterSetKey of the set it makes (0: not known); Repeated() every key given again
// in one section, once.
// A flow may list a file of one section per node: the source, the sections and the nodes are held
// in one buffer, and what few texts have apart.
class ParameterTextNames {
 public:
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

  ParameterTextNames() = default;
  ParameterTextNames(const ParameterTextNames& other);
  ParameterTextNames& operator=(const ParameterTextNames& other);
  ParameterTextNames(ParameterTextNames&&) noexcept = default;
  ParameterTextNames& operator=(ParameterTextNames&&) noexcept = default;

  // Starts the names of a text from `source`, with room for `sectionBytes` bytes of sections
  // (packed::PackedSize of each section's name and key, packed::LengthBytes of each count of keys)
  // and `nodeBytes` of nodes (packed::PackedSize of each): the sections follow, then the nodes.
  void Start(std::string_view source, size_t sectionBytes, size_t nodeBytes = 0);
  // A section of `keyCount` keys, each given by AddKey after it; before any node.
  void AddSection(std::string_view name, size_t keyCount);
  void AddKey(std::string_view key);
  void AddNode(std::string_view node);
  // Each node of `other` after these.
  void AddNodes(const ParameterTextNames& other);

  std::string_view Source() const { return {chars_.data(), sectionsAt_}; }
  SectionRange Sections() const { return {chars_.data() + sectionsAt_, chars_.data() + nodesAt_, sectionCount_}; }
  NameRange Nodes() const { return {chars_.data() + nodesAt_, chars_.data() + chars_.size(), nodeCount_}; }
  const std::string& FlowFile() const;
  void SetFlowFile(std::string file);
  const std::vector<RepeatedKey>& Repeated() const;
  void SetRepeated(std::vector<RepeatedKey> repeated);

  uint64_t setKey = 0;
  bool byFlow = false;

 private:
  struct Rare {
    std::string flowFile;
    std::vector<RepeatedKey> repeated;
  };
  Rare& MadeRare();

  std::string chars_;  // the source, then the sections, then the nodes (PackedNames.hpp)
  uint32_t sectionsAt_ = 0;
  uint32_t nodesAt_ = 0;
  uint32_t sectionCount_ = 0;
  uint32_t nodeCount_ = 0;
  std::unique_ptr<Rare> rare_;  // null while both are empty
};

// The names of a parameter text (syntax errors throw as ParseParameterText), and every key given
// again in one section, once (the last value wins: readers find the last of equal keys).
ParameterTextNames ParameterNamesOfText(std::string_view text, std::string_view source);

// ParseParameterText and ParameterNamesOfText in one: the text is parsed once.
// `nodeBytes`: room for the names of the nodes to list it (ParameterTextNames::Start).
ParameterTextNames ParseParameterTextAndNames(std::vector<uint8_t>& output, std::string_view text,
                                              std::string_view source, size_t nodeBytes = 0);

// A key of the first size-prefixed set of `bytes` (FNV-1a over its bytes, prefix included): a set
// handed to a node is found by it among those a load made.
uint64_t ParameterSetKey(std::span<const uint8_t> bytes);

}  // namespace Quillon::Serialization

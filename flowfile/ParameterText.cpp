#include "flowfile/ParameterText.hpp"

#include <flatbuffers/base.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "flowfile/ParameterGrammar.hpp"

namespace Quillon::Serialization {

void ParseParameterText(std::vector<uint8_t>& output, std::string_view text) {
  AppendParameterSet(output, Parameters::ParseParameterSections(text));
}

ParameterTextNames ParameterNamesOfText(std::string_view text, std::string source) {
  ParameterTextNames names;
  names.source = std::move(source);
  for (Parameters::section& section : Parameters::ParseParameterSections(text)) {
    std::vector<std::string> keys;
    for (auto& pair : section.pairs) keys.push_back(std::move(pair.first));
    names.sections.emplace_back(std::move(section.name), std::move(keys));
  }
  return names;
}

uint64_t ParameterSetKey(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return 0;
  const uint64_t prefixed = uint64_t{flatbuffers::ReadScalar<uint32_t>(bytes.data())} + 4;
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < bytes.size() && i < prefixed; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

void AppendParameterFile(std::vector<uint8_t>& output, const std::filesystem::path& path) {
  const auto fail = [&](int error) {
    Corvane::ThrowFileError(error != 0 ? std::strerror(error) : "cannot read file", path.string());
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno);
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) fail(EISDIR);  // opens, but reads nothing
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(errno);

  const std::string extension = path.extension().string();
  if (extension == ".parb" || extension == ".parfb") {
    output.insert(output.end(), bytes.begin(), bytes.end());
  } else {
    ParseParameterText(output, bytes);
  }
}

}  // namespace Quillon::Serialization

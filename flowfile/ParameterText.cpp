/*
 * Turns parameter text into size-prefixed ParameterSet buffers appended to a caller's byte vector,
 * and gathers a ParameterTextNames that keeps a text's source, section names, keys and node names
 * in one packed character buffer. The grammar parses the text into sections once;
 * AppendParameterSet builds the set from them, and NamesOfSections first sums the packed sizes so
 * that Start reserves the buffer once, then fills it. A ParameterTextNames must be started first,
 * and all its sections and keys must come before any node; the offsets sectionsAt_ and nodesAt_
 * split the buffer. The flow file and the repeated keys live in a separately allocated part made
 * only when one of them is non-empty. ParameterSetKey hashes one set, and AppendParameterFile
 * picks a raw copy or a parse by file extension.
 */
#include "flowfile/ParameterText.hpp"

#include <flatbuffers/base.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"
#include "Core/WholeFile.hpp"
#include "flowfile/ParameterGrammar.hpp"

namespace Quillon::Serialization {

// The text is parsed completely before AppendParameterSet runs, so a syntax error throws before
// anything is appended.
void ParseParameterText(std::vector<uint8_t>& output, std::string_view text, std::string_view source) {
  AppendParameterSet(output, Parameters::ParseParameterSections(text, source));
}

namespace {

constexpr size_t kValueTextLength = 48;

template <class T>
std::string ElementText(const T& element) {
  if constexpr (std::is_same_v<T, std::string>) {
    // A 60-character string shows its first 48 characters, then "..." inside the quotes.
    if (element.size() > kValueTextLength) return "\"" + element.substr(0, kValueTextLength) + "...\"";
    return "\"" + element + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return element ? "true" : "false";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    char text[16];
    // UInt32 elements are written in hex, so 255 reads "0xFF". Sixteen bytes hold "0x", up to 8
    // digits and the terminator.
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(element));
    return text;
  } else if constexpr (std::is_floating_point_v<T>) {
    char text[32];
    // The "d" suffix marks a Double, so the text reads back as a Double rather than a Float.
    const auto end = std::to_chars(text, text + sizeof text, element).ptr;  // shortest that reads back
    return std::string(text, end) + (std::is_same_v<T, double> ? "d" : "");
  } else {
    return std::to_string(element);
  }
}

// A value as a parameter text writes it: 5, {1, 2}, {1, 2}, {3, 4}; a long one cut after about
// kValueTextLength characters (" ... (n values)"), so that naming a key given many times costs a
// constant per naming, whatever the size of its first value.
std::string ValueText(const Parameters::ParameterValue& value) {
  return std::visit(
      [](const auto& rows) {
        std::string text;
        size_t count = 0;
        for (const auto& row : rows) count += row.size();
        // A single scalar drops the braces: {{5}} gives "5", and {{1, 2}, {3, 4}} gives "{1, 2},
        // {3, 4}".
        const bool single = rows.size() == 1 && rows.front().size() == 1;
        for (const auto& row : rows) {
          if (!text.empty()) text += ", ";
          if (!single) text += "{";
          bool first = true;
          for (const auto& element : row) {
            // The length is checked before each element is added, so the text may pass the cap by
            // one element's text, and an open brace stays unclosed. `count` is the total number of
            // elements, not the number shown.
            if (text.size() > kValueTextLength) return text + " ... (" + std::to_string(count) + " values)";
            text += (first ? "" : ", ") + ElementText(element);
            first = false;
          }
          if (!single) text += "}";
        }
        return text;
      },
      value);
}

}  // namespace

namespace {

// The names of parsed sections, with room for `nodeBytes` of nodes after them.
ParameterTextNames NamesOfSections(const std::vector<Parameters::section>& sections, std::string_view source,
                                   size_t nodeBytes) {
  ParameterTextNames names;
  size_t sectionBytes = 0;
  for (const Parameters::section& section : sections) {
    // This first pass only sizes the buffer. It must count exactly what the AddSection and AddKey
    // calls below write, or Start reserves too little.
    sectionBytes += packed::PackedSize(section.name) + packed::LengthBytes(section.pairs.size());
    for (const auto& pair : section.pairs) sectionBytes += packed::PackedSize(pair.first);
  }
  names.Start(source, sectionBytes, nodeBytes);
  std::vector<ParameterTextNames::RepeatedKey> repeatedKeys;
  for (const Parameters::section& section : sections) {
    // Key -> its first pair, and its entry in repeatedKeys once it is given again. The keys of a
    // small section (most files hold a few per section) are searched in place, without a table.
    constexpr size_t kNone = static_cast<size_t>(-1);
    constexpr size_t kSearchedInPlace = 16;
    const bool small = section.pairs.size() <= kSearchedInPlace;
    // Only the entries at a key's first pair are ever read. Those entries are set to kNone when
    // that pair is met.
    std::array<size_t, kSearchedInPlace> entryOfFirst;  // small: by the first pair of a key
    std::unordered_map<std::string_view, std::pair<size_t, size_t>> firstOf;
    for (size_t i = 0; i < section.pairs.size(); ++i) {
      size_t firstPair = 0;
      size_t* entryOfKey = nullptr;
      if (small) {
        while (section.pairs[firstPair].first != section.pairs[i].first) ++firstPair;  // stops at i
        if (firstPair == i) {
          entryOfFirst[i] = kNone;
          continue;
        }
        entryOfKey = &entryOfFirst[firstPair];
      } else {
        // try_emplace keeps the first pair's index. The views point into section.pairs, which
        // outlive the map.
        const auto [first, added] = firstOf.try_emplace(section.pairs[i].first, i, kNone);
        if (added) continue;
        firstPair = first->second.first;
        entryOfKey = &first->second.second;
      }
      size_t& entry = *entryOfKey;
      if (entry == kNone) {
        entry = repeatedKeys.size();
        // The first repeat makes the entry with count 1 and the first value already shown.
        repeatedKeys.push_back(
            {section.name, section.pairs[i].first, 1, {ValueText(section.pairs[firstPair].second)}, {}});
      }
      ParameterTextNames::RepeatedKey& repeated = repeatedKeys[entry];
      // Each value text is cut to a constant length: a key given many times costs a constant each.
      std::string text = ValueText(section.pairs[i].second);
      // Worked example, a key given with a, b, c, d, e: the second gives values [a] and last b;
      // the third [a, b] and c; the fourth [a, b, c] and d; the fifth drops d, leaving last e and
      // count 5.
      if (!repeated.last.empty() && repeated.values.size() < ParameterTextNames::RepeatedKey::kShownValues) {
        repeated.values.push_back(std::move(repeated.last));
      }
      repeated.last = std::move(text);
      ++repeated.count;
    }
    // The keys are written right after their section, in text order, which is the layout
    // Sections() reads.
    names.AddSection(section.name, section.pairs.size());
    for (const auto& pair : section.pairs) names.AddKey(pair.first);
  }
  names.SetRepeated(std::move(repeatedKeys));
  return names;
}

// An offset or count of a text's names, which its text bounds.
uint32_t Narrowed(size_t value) {
  // The buffer's offsets and counts are stored as uint32_t.
  if (value > UINT32_MAX) throw std::length_error("the names of a parameter text exceed 4 GiB");
  return static_cast<uint32_t>(value);
}

}  // namespace

// The unique_ptr cannot be copied, so the Rare part is deep-copied when present.
ParameterTextNames::ParameterTextNames(const ParameterTextNames& other)
    : setKey(other.setKey),
      byFlow(other.byFlow),
      chars_(other.chars_),
      sectionsAt_(other.sectionsAt_),
      nodesAt_(other.nodesAt_),
      sectionCount_(other.sectionCount_),
      nodeCount_(other.nodeCount_),
      rare_(other.rare_ ? std::make_unique<Rare>(*other.rare_) : nullptr) {}

ParameterTextNames& ParameterTextNames::operator=(const ParameterTextNames& other) {
  // A temporary copy is built and then move-assigned, so a copy that throws leaves *this
  // unchanged.
  if (this != &other) *this = ParameterTextNames(other);
  return *this;
}

void ParameterTextNames::Start(std::string_view source, size_t sectionBytes, size_t nodeBytes) {
  chars_.clear();
  chars_.reserve(source.size() + sectionBytes + nodeBytes);
  chars_.append(source);
  // sectionsAt_ is the source's length. nodesAt_ equals it until sections are added.
  sectionsAt_ = nodesAt_ = Narrowed(chars_.size());
  sectionCount_ = nodeCount_ = 0;
}

void ParameterTextNames::AddSection(std::string_view name, size_t keyCount) {
  if (nodeCount_ != 0) throw std::logic_error("a parameter text's sections are given before its nodes");
  packed::PutName(chars_, name);
  packed::PutLength(chars_, keyCount);
  // nodesAt_ advances with each section and key, so that nodes always begin after the last key.
  nodesAt_ = Narrowed(chars_.size());
  sectionCount_ = Narrowed(sectionCount_ + size_t{1});
}

void ParameterTextNames::AddKey(std::string_view key) {
  if (nodeCount_ != 0) throw std::logic_error("a parameter text's sections are given before its nodes");
  packed::PutName(chars_, key);
  nodesAt_ = Narrowed(chars_.size());
}

void ParameterTextNames::AddNode(std::string_view node) {
  packed::PutName(chars_, node);
  // The call is kept only for its size check: the nodes end at chars_.size(), so no offset is
  // stored.
  Narrowed(chars_.size());
  nodeCount_ = Narrowed(nodeCount_ + size_t{1});
}

void ParameterTextNames::AddNodes(const ParameterTextNames& other) {
  // Copies the other text's packed node bytes, from its nodesAt_ to the end, without packing them
  // again.
  chars_.append(other.chars_, other.nodesAt_, std::string::npos);
  Narrowed(chars_.size());
  nodeCount_ = Narrowed(size_t{nodeCount_} + other.nodeCount_);
}

const std::string& ParameterTextNames::FlowFile() const {
  // Returning a static empty string gives callers a lasting reference even without a Rare part.
  static const std::string none;
  return rare_ ? rare_->flowFile : none;
}

void ParameterTextNames::SetFlowFile(std::string file) {
  // An empty file keeps rare_ null. Once rare_ exists, the empty value is stored in it.
  if (file.empty() && !rare_) return;
  MadeRare().flowFile = std::move(file);
}

const std::vector<ParameterTextNames::RepeatedKey>& ParameterTextNames::Repeated() const {
  static const std::vector<RepeatedKey> none;
  return rare_ ? rare_->repeated : none;
}

void ParameterTextNames::SetRepeated(std::vector<RepeatedKey> repeated) {
  if (repeated.empty() && !rare_) return;
  MadeRare().repeated = std::move(repeated);
}

ParameterTextNames::Rare& ParameterTextNames::MadeRare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

ParameterTextNames ParameterNamesOfText(std::string_view text, std::string_view source) {
  std::vector<Parameters::section> sections = Parameters::ParseParameterSections(text);
  return NamesOfSections(sections, source, 0);
}

ParameterTextNames ParseParameterTextAndNames(std::vector<uint8_t>& output, std::string_view text,
                                              std::string_view source, size_t nodeBytes) {
  // The same sections feed both the set and the names. If AppendParameterSet throws, no names are
  // built.
  std::vector<Parameters::section> sections = Parameters::ParseParameterSections(text);
  AppendParameterSet(output, sections);
  return NamesOfSections(sections, source, nodeBytes);
}

uint64_t ParameterSetKey(std::span<const uint8_t> bytes) {
  // Fewer than 4 bytes hold no size prefix, and the key 0 means "not known".
  if (bytes.size() < 4) return 0;
  // The flatbuffers size prefix is read little-endian, and 4 is added for the prefix itself. Bytes
  // after the first set are not hashed. A prefix larger than the buffer stops at its end.
  const uint64_t prefixed = uint64_t{flatbuffers::ReadScalar<uint32_t>(bytes.data())} + 4;
  uint64_t hash = 0xcbf29ce484222325ull;
  // These are the 64-bit FNV-1a offset basis and prime.
  for (size_t i = 0; i < bytes.size() && i < prefixed; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

void AppendParameterFile(std::vector<uint8_t>& output, const std::filesystem::path& path) {
  std::string bytes;
  // The whole file is read before anything is appended, so a read failure leaves `output`
  // unchanged.
  Corvane::AppendRegularFile(bytes, path);
  const std::string extension = path.extension().string();
  if (extension == ".parb" || extension == ".parfb") {
    // A binary set is copied unchecked.
    output.insert(output.end(), bytes.begin(), bytes.end());
  } else {
    ParseParameterText(output, bytes, "parameter file " + path.string());
  }
}

}  // namespace Quillon::Serialization

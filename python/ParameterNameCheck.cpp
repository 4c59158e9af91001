#include "python/ParameterNameCheck.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/NodeKeyTables.hpp"

namespace Quillon::Corvane::Python {

using Serialization::Fnv1a32;

const std::vector<std::string>* FindNodeKeys(const std::string& type) {
  const auto& tables = NodeKeyTables();
  const auto it =
      std::lower_bound(tables.begin(), tables.end(), type,
                       [](const NodeKeyTable& table, const std::string& name) { return table.type < name; });
  return it != tables.end() && it->type == type ? &it->keys : nullptr;
}

namespace {

constexpr int8_t kCpp = 0;  // ImplementationType::CPP (the registry's header cannot come in here)

struct Reader {
  std::string name;
  std::string label;                       // "<type> node <id> (<name>)"
  const std::vector<std::string>* keys{};  // null: not checked
  std::set<uint32_t> sections;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts) {
  if (texts.empty() || flow.nodes() == nullptr) return;
  std::vector<Reader> readers;
  bool everyNodeTabled = true;
  std::set<uint32_t> readSections;
  for (const auto* node : *flow.nodes()) {
    Reader reader;
    reader.name = node->name() ? node->name()->str() : std::string();
    const std::string type = node->type() ? node->type()->str() : std::string();
    reader.label = type + " node " + std::to_string(node->id()) + " (" + reader.name + ")";
    if (node->implementation() == kCpp) reader.keys = FindNodeKeys(type);
    everyNodeTabled = everyNodeTabled && reader.keys != nullptr;
    if (node->sections()) {
      for (const auto* ref : *node->sections()) reader.sections.insert(ref->section());
    }
    readSections.insert(reader.sections.begin(), reader.sections.end());
    readers.push_back(std::move(reader));
  }
  // Names a section may have been meant as: node names and the written section names that a node reads.
  std::vector<std::string> sectionNames;
  auto addSectionName = [&](const std::string& name) {
    if (readSections.count(Fnv1a32(name)) != 0 &&
        std::find(sectionNames.begin(), sectionNames.end(), name) == sectionNames.end())
      sectionNames.push_back(name);
  };
  for (const Reader& reader : readers) addSectionName(reader.name);
  for (const auto& text : texts) {
    for (const auto& section : text.sections) addSectionName(section.first);
  }

  // A node without a table may read any section, also by a fixed name: nothing is certain then.
  if (!everyNodeTabled) return;
  for (const auto& text : texts) {
    const std::string start = where + ": " + text.source;
    for (const auto& [section, keys] : text.sections) {
      const uint32_t sectionId = Fnv1a32(section);
      // Every node that reads the section, also when the text is another node's own file: flows
      // list one file as the own file of several nodes.
      std::vector<const Reader*> sectionReaders;
      for (const Reader& reader : readers) {
        if (reader.sections.count(sectionId) != 0) sectionReaders.push_back(&reader);
      }
      if (sectionReaders.empty()) {
        // Some types also read sections of fixed names ("ModeChange", "ChipTarn") that no table
        // lists: only a name shaped like a node's ("type.instance") or close to a known section is
        // taken for a mistake.
        if (section.find('.') == std::string::npos && ClosestNames(section, sectionNames).empty()) continue;
        CVLOG(LogLevel::Warning) << start << (text.node.empty() ? "" : " (the own file of node '" + text.node + "')")
                                 << ": section [" << section << "] is read by no node of the flow, its keys are ignored"
                                 << ClosestNamesText(section, sectionNames);
        continue;
      }
      std::vector<std::string> known;
      std::string labels;
      for (const Reader* reader : sectionReaders) {
        known.insert(known.end(), reader->keys->begin(), reader->keys->end());
        labels += (labels.empty() ? "" : ", ") + reader->label;
      }
      std::set<std::string> named;
      for (const std::string& key : keys) {
        if (std::find(known.begin(), known.end(), key) != known.end() || !named.insert(key).second) continue;
        CVLOG(LogLevel::Warning) << start << ", section [" << section << "]: key " << Quoted(key)
                                 << " is read by no node of the section (" << labels << "), it is ignored"
                                 << ClosestNamesText(key, known);
      }
    }
  }
}

}  // namespace Quillon::Corvane::Python

#include "python/ParameterNameCheck.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

constexpr int8_t kCpp = 0;         // ImplementationType::CPP (the registry's header cannot come in here)
constexpr size_t kNamesShown = 3;  // nodes named in one line; the rest are counted

struct Reader {
  std::string name;
  std::string label;                       // "<type> node <id> (<name>)"
  const std::vector<std::string>* keys{};  // null: the type's reads are not known
};

// What the nodes reading one section know, gathered on first use.
struct SectionReaders {
  std::vector<const Reader*> readers;
  bool gathered = false;
  bool open = false;               // a reader without a table: any key may be read
  std::vector<std::string> known;  // the keys of every reader's table, each once
  std::unordered_set<std::string_view> knownSet;
  std::string labels;

  void Gather() {
    if (gathered) return;
    gathered = true;
    std::vector<const std::vector<std::string>*> tables;
    for (const Reader* reader : readers) {
      if (reader->keys == nullptr) {
        open = true;
        return;
      }
      if (std::find(tables.begin(), tables.end(), reader->keys) == tables.end()) tables.push_back(reader->keys);
    }
    for (const auto* table : tables) {
      for (const std::string& key : *table) {
        if (knownSet.insert(key).second) known.push_back(key);
      }
    }
    // knownSet views the strings of the tables, which live as long as the process.
    for (size_t i = 0; i < readers.size() && i < kNamesShown; ++i) {
      labels += (labels.empty() ? "" : ", ") + readers[i]->label;
    }
    if (readers.size() > kNamesShown) labels += " and " + std::to_string(readers.size() - kNamesShown) + " more";
  }
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// " (the own file of node 'a')", " (the own file of nodes 'a', 'b' and 3 more)", or "" for the flow's.
std::string ListersText(const Serialization::ParameterTextNames& text) {
  if (text.byFlow || text.nodes.empty()) return "";
  std::string names;
  for (size_t i = 0; i < text.nodes.size() && i < kNamesShown; ++i) {
    names += (names.empty() ? "" : ", ") + Quoted(text.nodes[i]);
  }
  if (text.nodes.size() > kNamesShown) names += " and " + std::to_string(text.nodes.size() - kNamesShown) + " more";
  return std::string(" (the own file of node") + (text.nodes.size() > 1 ? "s " : " ") + names + ")";
}

}  // namespace

void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts) {
  if (texts.empty() || flow.nodes() == nullptr) return;
  std::vector<Reader> readers(flow.nodes()->size());
  std::unordered_map<uint32_t, SectionReaders> bySection;
  for (size_t i = 0; i < flow.nodes()->size(); ++i) {
    const auto* node = flow.nodes()->Get(i);
    Reader& reader = readers[i];
    reader.name = node->name() ? node->name()->str() : std::string();
    const std::string type = node->type() ? node->type()->str() : std::string();
    reader.label = type + " node " + std::to_string(node->id()) + " (" + reader.name + ")";
    if (node->implementation() == kCpp) reader.keys = FindNodeKeys(type);
    if (node->sections()) {
      for (const auto* ref : *node->sections()) {
        auto& sectionReaders = bySection[ref->section()].readers;
        if (sectionReaders.empty() || sectionReaders.back() != &reader) sectionReaders.push_back(&reader);
      }
    }
  }
  // The types of the flow's nodes, up to their first dot ("pynodes" of "pynodes.nodes.Publisher").
  std::unordered_set<std::string> flowTypes;
  std::vector<std::string> flowTypeList;
  for (const auto* node : *flow.nodes()) {
    if (node->type() == nullptr) continue;
    std::string type = node->type()->str();
    type = type.substr(0, type.find('.'));
    if (flowTypes.insert(type).second) flowTypeList.push_back(type);
  }
  // Names a section may have been meant as: node names and the written section names that a node reads.
  std::vector<std::string> sectionNames;
  std::unordered_set<std::string> namesTaken;
  auto addSectionName = [&](const std::string& name) {
    if (bySection.count(Fnv1a32(name)) != 0 && namesTaken.insert(name).second) sectionNames.push_back(name);
  };
  for (const Reader& reader : readers) addSectionName(reader.name);
  for (const auto& text : texts) {
    for (const auto& section : text.sections) addSectionName(section.first);
  }

  for (const auto& text : texts) {
    const std::string start = where + ": " + text.source;
    for (const auto& [section, keys] : text.sections) {
      const auto found = bySection.find(Fnv1a32(section));
      if (found == bySection.end()) {
        // Some types also read sections of fixed names ("ModeChange", "ChipTarn") that no table
        // lists: a name without a dot is taken for a mistake only when it is close to a section a
        // node reads. A name shaped like a node's ("type.instance") whose type is neither in the
        // flow nor close to one of its types is taken for a node of another flow that shares the
        // file (a recording flow and its replay flow).
        const size_t dot = section.find('.');
        if (dot == std::string::npos ? ClosestNames(section, sectionNames).empty()
                                     : !flowTypes.contains(section.substr(0, dot)) &&
                                           ClosestNames(section.substr(0, dot), flowTypeList).empty())
          continue;
        CVLOG(LogLevel::Warning) << start << ListersText(text) << ": section [" << section
                                 << "] is read by no node of the flow, its keys are ignored"
                                 << ClosestNamesText(section, sectionNames);
        continue;
      }
      // Every node that reads the section, also when the text is another node's own file: flows
      // list one file as the own file of several nodes. A node whose reads are not known (plug-in,
      // Python-class or untabled types) may read any key of its sections: those are left out.
      SectionReaders& sectionReaders = found->second;
      sectionReaders.Gather();
      if (sectionReaders.open) continue;
      std::unordered_set<std::string_view> named;
      for (const std::string& key : keys) {
        if (sectionReaders.knownSet.count(key) != 0 || !named.insert(key).second) continue;
        CVLOG(LogLevel::Warning) << start << ", section [" << section << "]: key " << Quoted(key)
                                 << " is read by no node of the section (" << sectionReaders.labels
                                 << "), it is ignored" << ClosestNamesText(key, sectionReaders.known);
      }
    }
  }
}

}  // namespace Quillon::Corvane::Python

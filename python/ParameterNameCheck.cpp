#include "python/ParameterNameCheck.hpp"

#include <algorithm>
#include <array>
#include <boost/container/deque.hpp>
#include <boost/container/small_vector.hpp>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Common/BlockDeque.hpp"
#include "Common/ClosestNames.hpp"
#include "Common/KeyTable.hpp"
#include "Common/Log.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/ParameterFilePacking.hpp"
#include "python/NodeKeyTables.hpp"

namespace Quillon::Corvane::Python {

using Serialization::Fnv1a32;

namespace {

constexpr int8_t kCpp = 0;            // ImplementationType::CPP (the registry's header cannot come in here)
constexpr size_t kNamesShown = 3;     // nodes named in one line; the rest are counted
constexpr size_t kSectionsAhead = 8;  // a file's sections: the slot of this one ahead is fetched first
constexpr size_t kGatheredAgain = 8;  // what a section of at most this many readers know is not kept

// One node of the flow, its texts viewed in the linear flow: a flow of many nodes copies none.
struct Reader {
  std::string_view name;
  std::string_view type;
  uint32_t id = 0;
  const NodeKeyTable* table{};                                              // null: the node's reads are not known
  const flatbuffers::Vector<const Serialization::SectionRef*>* sections{};  // the sections it lists, in order
  // "<type> node <id> (<name>)", made for the lines that name the node.
  std::string Label() const {
    return std::string(type) + " node " + std::to_string(id) + " (" + std::string(name) + ")";
  }
};

using Selector = SectionKeys::Selector;

// A node that lists a section, with the semantic it lists it under.
struct ListedReader {
  const Reader* reader{};
  uint32_t semantic = 0;
  bool first = false;  // the first section the node lists
};

// The nodes of one type, which read a section of a fixed name.
struct FixedReaders {
  const SectionKeys* keys{};
  const std::vector<const Reader*>* readers{};
};

// What the nodes reading one section know. A flow's file holds a Known per section, and a flow may
// list a file per node: kept small, and none allocates but for the rare clause read elsewhere.
struct Known {
  bool read = false;  // some node reads the section
  bool open = false;  // a reader whose reads are not known, or one that reads any key
  uint8_t shownCount = 0;
  uint32_t readerCount = 0;
  std::array<const Reader*, kNamesShown> shown{};  // the first shownCount nodes that read it
  boost::container::small_vector<const SectionKeys*, 2> clauses;
  // Clauses of listing nodes that read their keys in another of the nodes' sections (the first one
  // listed, or one holding a tag), each with the first node of it.
  std::vector<std::pair<const SectionKeys*, const Reader*>> elsewhere;

  // Made for the lines only: a flow of many sections has most of them read without a word.
  // Every key and pattern of the clauses, each once (the closest names).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const SectionKeys* keys : clauses) {
      for (const auto* list : {&keys->keys, &keys->patterns}) {
        for (const std::string& key : *list) {
          if (seen.insert(key).second) names.push_back(key);
        }
      }
    }
    return names;
  }
  std::string Labels() const {
    std::string labels;
    for (size_t i = 0; i < shownCount; ++i) labels += (labels.empty() ? "" : ", ") + shown[i]->Label();
    if (readerCount > shownCount) labels += " and " + std::to_string(readerCount - shownCount) + " more";
    return labels;
  }

  bool Knows(std::string_view key) const {
    return std::any_of(clauses.begin(), clauses.end(), [&key](const SectionKeys* keys) { return keys->Knows(key); });
  }
};

struct SectionReaders {
  boost::container::small_vector<ListedReader, 1> listed;  // mostly one node lists a section
  std::vector<FixedReaders> fixed;
  // What its readers know, gathered for the first text section of this id that holds no tag and no
  // holding key, with that section's name (another name of the id is gathered apart). Kept for a
  // section of more than kGatheredAgain readers only.
  const Known* untagged = nullptr;
  std::string_view untaggedName;
};

// The readers a section's gathering walks, besides those of patterned names.
size_t ReadersWalked(const SectionReaders& readers) {
  size_t walked = readers.listed.size();
  for (const FixedReaders& fixed : readers.fixed) walked += fixed.readers->size();
  return walked;
}

// ": <node> reads it only in ..." when a node listing the section reads `key` in another of its
// sections; "" otherwise.
template <class Elsewhere>
std::string ElsewhereText(const Elsewhere& elsewhere, std::string_view key) {
  for (const auto& [keys, reader] : elsewhere) {
    if (!keys->Knows(key)) continue;
    return ": " + reader->Label() + " reads it only in " +
           (keys->selector == SectionKeys::Selector::First ? std::string("the first section it lists")
                                                           : "a section it lists that holds " + keys->name);
  }
  return {};
}

// "'a', 'b', 'c' and 2 more": the first kNamesShown of `count` names, quoted, and the rest
// counted; `nameOf(i)` gives the i-th.
template <class NameOf>
std::string ShownNames(size_t count, NameOf nameOf) {
  std::string names;
  for (size_t i = 0; i < count && i < kNamesShown; ++i) names += (i == 0 ? "" : ", ") + Quoted(nameOf(i));
  if (count > kNamesShown) names += " and " + std::to_string(count - kNamesShown) + " more";
  return names;
}

// The first kNamesShown names of `names`.
std::vector<std::string_view> FirstShown(const Serialization::NameRange& names) {
  std::vector<std::string_view> first;
  for (auto name = names.begin(); name != names.end() && first.size() < kNamesShown; ++name) first.push_back(*name);
  return first;
}

// " (the own file of node 'a')", " (the own file of nodes 'a', 'b' and 3 more)", or "" for the flow's;
// `nodes`: those of the flow that list it.
std::string ListersText(const Serialization::ParameterTextNames& text, const Serialization::NameRange& nodes) {
  if (text.byFlow || nodes.empty()) return "";
  const std::vector<std::string_view> first = FirstShown(nodes);
  const std::string names = ShownNames(nodes.size(), [&first](size_t i) { return first[i]; });
  return std::string(" (the own file of node") + (nodes.size() > 1 ? "s " : " ") + names + ")";
}

// " is given twice, 4 and then 6: the later value, 6, is read and the first ignored", or for a key
// given more often " is given 5 times, 4, 6, 8, ... and then 2: the last value, 2, is read and the
// others ignored".
std::string RepeatedText(const Serialization::ParameterTextNames::RepeatedKey& repeated) {
  if (repeated.count == 2) {
    return " is given twice, " + repeated.values.front() + " and then " + repeated.last + ": the later value, " +
           repeated.last + ", is read and the first ignored";
  }
  std::string values;
  for (const std::string& value : repeated.values) values += value + ", ";
  if (repeated.count > repeated.values.size() + 1) values += "..., ";
  values.resize(values.size() - 2);
  return " is given " + std::to_string(repeated.count) + " times, " + values + " and then " + repeated.last +
         ": the last value, " + repeated.last + ", is read and the others ignored";
}

// "; closest: 'a', 'b'", each name that the flow lists for nodes followed by the nodes that list
// it ("'rd_fst' (listed by node 'tracker.t')"): the line then says which node misses the section.
// `said` keeps what was found per name: a section listed by many nodes is walked once.
std::string ClosestListedText(const std::vector<std::string>& closest,
                              const std::unordered_set<std::string_view>& listedNames,
                              const KeyTable<uint32_t, SectionReaders>& bySection,
                              std::unordered_map<std::string, std::string>& said) {
  std::string text;
  for (const std::string& name : closest) {
    text += (text.empty() ? "; closest: " : ", ") + Quoted(name);
    const SectionReaders* listers = listedNames.contains(name) ? bySection.Find(Fnv1a32(name)) : nullptr;
    if (listers == nullptr) continue;
    if (const auto known = said.find(name); known != said.end()) {
      text += known->second;
      continue;
    }
    std::string& listedBy = said[name];
    std::vector<std::string_view> nodes;  // the first kNamesShown of them
    std::unordered_set<const Reader*> seen;
    size_t count = 0;
    for (const ListedReader& listed : listers->listed) {
      if (listed.reader->name == name || !seen.insert(listed.reader).second) continue;
      if (++count <= kNamesShown) nodes.push_back(listed.reader->name);
    }
    if (count == 0) continue;
    const std::string names = ShownNames(count, [&nodes](size_t i) { return nodes[i]; });
    listedBy = std::string(" (listed by node") + (count > 1 ? "s " : " ") + names + ")";
    text += listedBy;
  }
  return text;
}

// "Flow file x" as it stands within a message: "flow file x".
std::string Lowered(const std::string& where) {
  return where.starts_with("Flow file ") ? "flow file " + where.substr(10) : where;
}

// The sections the first nodes listing an own file read: those they list and those of fixed names
// their types read.
std::vector<std::string> SectionsReadBy(const Serialization::NameRange& nodes,
                                        const std::unordered_map<std::string_view, const Reader*>& readers,
                                        const std::unordered_map<uint32_t, std::string>& sectionNames) {
  std::vector<std::string> read;
  auto add = [&read](const std::string& name) {
    if (std::find(read.begin(), read.end(), name) == read.end()) read.push_back(name);
  };
  for (const std::string_view node : FirstShown(nodes)) {
    const auto reader = readers.find(node);
    if (reader == readers.end()) continue;
    if (reader->second->sections != nullptr) {
      for (const auto* ref : *reader->second->sections) {
        if (const auto name = sectionNames.find(ref->section()); name != sectionNames.end()) add(name->second);
      }
    }
    if (reader->second->table == nullptr) continue;
    for (const SectionKeys& keys : reader->second->table->sections) {
      if (keys.selector == Selector::Fixed && !IsKeyPattern(keys.name)) add(keys.name);
    }
  }
  return read;
}

// The sections the nodes listing an own file read of which `section` is a longer or shorter form
// (one begins or ends with the other, letter case ignored, the shorter of at least 4 letters).
std::vector<std::string> LongerOrShorterForms(std::string_view section, const Serialization::NameRange& nodes,
                                              const std::unordered_map<std::string_view, const Reader*>& readers,
                                              const std::unordered_map<uint32_t, std::string>& sectionNames) {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string written = lower(std::string(section));
  std::vector<std::string> forms;
  for (const std::string& name : SectionsReadBy(nodes, readers, sectionNames)) {
    const std::string read = lower(name);
    const std::string& shorter = read.size() < written.size() ? read : written;
    const std::string& longer = read.size() < written.size() ? written : read;
    if (shorter.size() >= 4 && shorter.size() < longer.size() &&
        (longer.starts_with(shorter) || longer.ends_with(shorter)))
      forms.push_back(name);
  }
  if (forms.size() > 3) forms.resize(3);
  return forms;
}

// "; node 'a' reads [a]" or "; nodes 'a' and 'b' read [a], [s]": what the nodes listing an own
// file read, when nothing they read is close to a section of the file that none reads.
std::string ReadSectionsText(const Serialization::NameRange& nodes,
                             const std::unordered_map<std::string_view, const Reader*>& readers,
                             const std::unordered_map<uint32_t, std::string>& sectionNames) {
  std::string read;
  for (const std::string& name : SectionsReadBy(nodes, readers, sectionNames)) {
    read += (read.empty() ? "[" : ", [") + name + "]";
  }
  if (read.empty()) return "";
  std::string names;
  const std::vector<std::string_view> first = FirstShown(nodes);
  const size_t shown = first.size();
  for (size_t i = 0; i < shown; ++i) {
    names += (i == 0 ? "" : i + 1 == nodes.size() ? " and " : ", ") + Quoted(first[i]);
  }
  if (nodes.size() > shown) names += " and " + std::to_string(nodes.size() - shown) + " more";
  return std::string("; node") + (nodes.size() > 1 ? "s " : " ") + names + (nodes.size() > 1 ? " read " : " reads ") +
         read;
}

// The clauses of the nodes that read the section `name` (listed by them, of a fixed name their types
// read, or holding a key that makes a type read it: `holding`), each once; `tags`: the tag keys the
// section holds in the text at hand (a helper reads a listed section that holds its tag).
Known Gather(std::string_view name, const SectionReaders* readers, const std::vector<FixedReaders>& patterned,
             const std::vector<const FixedReaders*>& holding, const std::vector<std::string_view>& tags) {
  Known known;
  // In order, each once: a section thousands of nodes list is walked once. Most sections have a
  // reader or two, looked for in a short list before a set is made.
  constexpr size_t kFewReaders = 8;
  boost::container::small_vector<const Reader*, kFewReaders> fewReaders;
  std::unordered_set<const Reader*> manyReaders;
  auto seen = [&](const Reader* reader) {
    if (manyReaders.empty()) {
      if (std::find(fewReaders.begin(), fewReaders.end(), reader) != fewReaders.end()) return true;
      if (fewReaders.size() < kFewReaders) {
        fewReaders.push_back(reader);
        return false;
      }
      manyReaders.insert(fewReaders.begin(), fewReaders.end());
    }
    return !manyReaders.insert(reader).second;
  };
  auto label = [&known, &seen](const Reader* reader) {
    if (seen(reader)) return;
    if (known.shownCount < kNamesShown) known.shown[known.shownCount++] = reader;
    ++known.readerCount;
  };
  auto add = [&known](const SectionKeys& keys) {
    if (keys.anyKey) known.open = true;
    if (std::find(known.clauses.begin(), known.clauses.end(), &keys) == known.clauses.end())
      known.clauses.push_back(&keys);
  };
  auto addFixed = [&](const FixedReaders& fixed) {
    add(*fixed.keys);
    for (const Reader* reader : *fixed.readers) label(reader);
  };
  if (readers != nullptr) {
    for (const ListedReader& listed : readers->listed) {
      label(listed.reader);
      if (listed.reader->table == nullptr) {
        known.open = true;
        continue;
      }
      for (const SectionKeys& keys : listed.reader->table->sections) {
        const bool reads =
            keys.selector == Selector::Any || (keys.selector == Selector::First && listed.first) ||
            (keys.selector == Selector::Semantic && Fnv1a32(keys.name) == listed.semantic) ||
            (keys.selector == Selector::Tagged && std::find(tags.begin(), tags.end(), keys.name) != tags.end()) ||
            ((keys.selector == Selector::Listed || keys.selector == Selector::Fixed) && keys.NameMatches(name));
        if (reads) {
          add(keys);
        } else if ((keys.selector == Selector::First || keys.selector == Selector::Tagged) &&
                   std::none_of(known.elsewhere.begin(), known.elsewhere.end(),
                                [&keys](const auto& entry) { return entry.first == &keys; })) {
          known.elsewhere.emplace_back(&keys, listed.reader);
        }
      }
    }
    for (const FixedReaders& fixed : readers->fixed) addFixed(fixed);
  }
  for (const FixedReaders& fixed : patterned) {
    if (fixed.keys->NameMatches(name)) addFixed(fixed);
  }
  for (const FixedReaders* held : holding) addFixed(*held);
  known.read = known.readerCount != 0;
  return known;
}

// The sections a buffer of size-prefixed parameter sets holds (verified when its files were read).
void AddSectionsOf(std::span<const uint8_t> rest, std::unordered_set<uint32_t>& held) {
  while (rest.size() >= 8) {
    const uint64_t size = uint64_t{flatbuffers::ReadScalar<uint32_t>(rest.data())} + 4;
    if (size > rest.size()) break;
    const auto* set = Serialization::GetSizePrefixedRoot<Serialization::ParameterSet>(rest.data());
    if (set->array() != nullptr) {
      for (const auto* section : *set->array()) held.insert(section->name());
    }
    rest = rest.subspan(static_cast<size_t>(size));
  }
}

std::span<const uint8_t> BytesOf(const flatbuffers::Vector<uint8_t>* bytes) {
  return bytes == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes->data(), bytes->size());
}

// The sections each node receives: the flow's global sets and its own files'. A file many nodes
// list is walked once.
class ReceivedSections {
 public:
  explicit ReceivedSections(const Serialization::LinearFlow& flow) {
    AddSectionsOf(BytesOf(flow.global_parameters()), global_);
  }

  bool Receives(std::span<const std::span<const uint8_t>> own, uint32_t section) {
    if (global_.contains(section)) return true;
    return std::any_of(own.begin(), own.end(),
                       [&](std::span<const uint8_t> file) { return SectionsOf(file).contains(section); });
  }

  // The sections the sets of the flow hold, the global ones and the nodes' own.
  std::unordered_set<uint32_t> Held(const Serialization::LinearFlow& flow) {
    std::unordered_set<uint32_t> held = global_;
    for (const auto& [section, holder] : Holders(flow)) held.insert(section);
    return held;
  }

  // The first node (in flow order) whose own sets hold `section`; null when none does.
  const std::string* OwnFileHolder(const Serialization::LinearFlow& flow, uint32_t section) {
    const auto& holders = Holders(flow);
    const auto found = holders.find(section);
    return found == holders.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_set<uint32_t> global_;
  std::unordered_map<const uint8_t*, std::unordered_set<uint32_t>> own_;  // by the file's place
  std::optional<std::unordered_map<uint32_t, std::string>> holders_;

  const std::unordered_set<uint32_t>& SectionsOf(std::span<const uint8_t> file) {
    auto [entry, added] = own_.try_emplace(file.data());
    if (added) AddSectionsOf(file, entry->second);
    return entry->second;
  }

  // The first node (in flow order) whose own sets hold each section, found at the first question.
  const std::unordered_map<uint32_t, std::string>& Holders(const Serialization::LinearFlow& flow) {
    if (!holders_) {
      holders_.emplace();
      for (const auto* node : *flow.nodes()) {
        if (node->name() == nullptr) continue;
        for (const std::span<const uint8_t> file : NodeParameterFiles(flow, *node)) {
          for (const uint32_t held : SectionsOf(file)) holders_->try_emplace(held, node->name()->str());
        }
      }
    }
    return *holders_;
  }
};

// Whether a node of the flow receives a parameter text among its own sets, found by the key of the
// set the text makes: a node an augment flow replaced is gone, and one of its name brought in its
// place receives its own files, not those of the node it replaced. The own sets many nodes share
// are walked once.
class OwnSetReceivers {
 public:
  explicit OwnSetReceivers(const Serialization::LinearFlow& flow) : flow_(flow) {
    byName_.reserve(flow.nodes()->size());
    for (const auto* node : *flow.nodes()) {
      if (node->name() != nullptr) byName_.emplace(node->name()->string_view(), node);
    }
  }

  // `setKey` 0 (not known): whether the flow has a node of the name.
  bool Receives(std::string_view node, uint64_t setKey) {
    const auto found = byName_.find(node);
    if (found == byName_.end()) return false;
    if (setKey == 0) return true;
    for (const std::span<const uint8_t> file : NodeParameterFiles(flow_, *found->second)) {
      auto [entry, added] = keys_.try_emplace(file.data());
      if (added) {
        std::span<const uint8_t> rest = file;
        while (rest.size() >= 4) {
          const uint64_t size = uint64_t{flatbuffers::ReadScalar<uint32_t>(rest.data())} + 4;
          if (size > rest.size()) break;
          entry->second.push_back(Serialization::ParameterSetKey(rest.first(static_cast<size_t>(size))));
          rest = rest.subspan(static_cast<size_t>(size));
        }
      }
      if (std::find(entry->second.begin(), entry->second.end(), setKey) != entry->second.end()) return true;
    }
    return false;
  }

 private:
  const Serialization::LinearFlow& flow_;
  std::unordered_map<std::string_view, const Serialization::NodeModel*> byName_;
  std::unordered_map<const uint8_t*, std::vector<uint64_t>> keys_;  // by the file's place
};

}  // namespace

void WarnOfUnknownParameterNames(const Serialization::LinearFlow& flow, const std::string& where,
                                 std::span<const Serialization::ParameterTextNames> texts,
                                 std::span<const std::string> listedSectionNames, const NodeFlowFiles& nodeFiles) {
  // Without texts the sections the nodes list are still checked, against the binary sets.
  if (flow.nodes() == nullptr || (texts.empty() && listedSectionNames.empty())) return;
  std::vector<Reader> readers(flow.nodes()->size());
  // By id, in the order the flow names them: a flow of many nodes lists about a section each, and
  // its files mostly hold them in that order.
  KeyTable<uint32_t, SectionReaders> bySection;
  // The nodes of each type, for the sections of fixed names the type reads; by type name.
  std::map<std::string, std::pair<const NodeKeyTable*, std::vector<const Reader*>>> byType;
  for (size_t i = 0; i < flow.nodes()->size(); ++i) {
    const auto* node = flow.nodes()->Get(i);
    Reader& reader = readers[i];
    reader.name = node->name() ? node->name()->string_view() : std::string_view();
    reader.type = node->type() ? node->type()->string_view() : std::string_view();
    reader.id = node->id();
    reader.sections = node->sections();
    if (node->implementation() == kCpp) reader.table = FindNodeKeyTable(std::string(reader.type));
    if (reader.table != nullptr) {
      auto& [table, ofType] = byType[reader.table->type];
      table = reader.table;
      ofType.push_back(&reader);
    }
    if (node->sections()) {
      bool first = true;
      for (const auto* ref : *node->sections()) {
        auto& listed = bySection.Enter(ref->section()).first->listed;
        if (listed.empty() || listed.back().reader != &reader || listed.back().semantic != ref->semantic())
          listed.push_back({&reader, ref->semantic(), first});
        first = false;
      }
    }
  }
  std::vector<FixedReaders> patterned;  // fixed sections named by a pattern ("GenAppFilter<n>")
  std::vector<FixedReaders> holding;    // sections of any name holding a key ("deviceID")
  std::vector<std::string> fixedNames;
  std::unordered_set<std::string_view> tagKeys;  // keys that make a listed section a helper's
  for (const auto& [type, ofType] : byType) {
    const auto& [table, tableReaders] = ofType;
    for (const SectionKeys& keys : table->sections) {
      if (keys.selector == Selector::Holding) holding.push_back({&keys, &tableReaders});
      if (keys.selector == Selector::Tagged) tagKeys.insert(keys.name);
      if (keys.selector != Selector::Fixed) continue;
      if (IsKeyPattern(keys.name)) {
        patterned.push_back({&keys, &tableReaders});
      } else {
        bySection.Enter(Fnv1a32(keys.name)).first->fixed.push_back({&keys, &tableReaders});
        fixedNames.push_back(keys.name);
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
  // Asked once per unread section: a file shared by many flows may hold thousands.
  // Made at the first unread section: most loads have none.
  struct Lookups {
    ClosestNameIndex sectionIndex;
    std::unordered_map<uint32_t, std::string> sectionNameOf;
  };
  std::optional<Lookups> lookups;
  auto lookup = [&]() -> Lookups& {
    if (lookups) return *lookups;
    lookups.emplace();
    lookups->sectionNameOf.reserve(bySection.size());
    // Names a section may have been meant as: node names, the sections the flow lists for its
    // nodes, the sections of fixed names their types read, and the written section names that a
    // node reads; each once, in that order.
    auto addSectionName = [&](std::string_view name) {
      const uint32_t id = Fnv1a32(name);
      if (bySection.Find(id) != nullptr && lookups->sectionNameOf.try_emplace(id, name).second) {
        lookups->sectionIndex.Add(name);
      }
    };
    for (const Reader& reader : readers) addSectionName(reader.name);
    for (const std::string& name : listedSectionNames) addSectionName(name);
    for (const std::string& name : fixedNames) addSectionName(name);
    for (const auto& text : texts) {
      for (const auto& section : text.Sections()) addSectionName(section.name);
    }
    return *lookups;
  };
  // Asked only for an own file's unread sections: a file shared with other flows has none.
  std::optional<std::unordered_map<std::string_view, const Reader*>> byName;
  auto readersByName = [&]() -> const std::unordered_map<std::string_view, const Reader*>& {
    if (byName) return *byName;
    byName.emplace().reserve(readers.size());
    for (const Reader& reader : readers) byName->emplace(reader.name, &reader);
    return *byName;
  };

  // The section names the flow lists for its nodes as written: a close one is named with its nodes.
  const std::unordered_set<std::string_view> listedNames(listedSectionNames.begin(), listedSectionNames.end());
  std::unordered_map<std::string, std::string> listedBy;
  // What the readers of a section know, gathered once for all the texts that hold it: most by the
  // section's entry (SectionReaders::untagged), the rest by section name and the tags it holds.
  BlockDeque<Known> gatheredByEntry;
  // The readers every gathering walks, of the sections of fixed names given by patterns.
  size_t patternedReaders = 0;
  for (const FixedReaders& fixed : patterned) patternedReaders += fixed.readers->size();
  std::unordered_map<std::string, Known> gathered;
  std::unordered_set<std::string> offered;   // names given as the closest to an unread section
  std::optional<OwnSetReceivers> receivers;  // made at the first own file
  for (const auto& text : texts) {
    // An augment flow may have replaced a node that listed the file: its own file then reaches that
    // node no more, and is checked only for the nodes left that receive it. One that none receives
    // gives nothing to anyone: its sections are not read by design. Only a flow that nodes of other
    // flow files joined can have lost one.
    Serialization::NameRange nodes = text.Nodes();
    Serialization::NameList left;
    if (!nodes.empty() && !nodeFiles.empty()) {
      if (!receivers) receivers.emplace(flow);
      const auto there = [&](std::string_view node) { return receivers->Receives(node, text.setKey); };
      if (!std::all_of(nodes.begin(), nodes.end(), there)) {
        std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(left), there);
        nodes = left;
        if (left.empty() && !text.byFlow) continue;
      }
    }
    // A file an include or augment flow lists is named with that flow, which is where it is fixed.
    // Made for a line only: a flow listing a file per node has mostly none.
    const auto start = [&] {
      const bool joined = !text.FlowFile().empty() && where != "Flow file " + text.FlowFile();
      return (joined ? "Flow file " + text.FlowFile() + " (joined to " + Lowered(where) + ")" : where) + ": " +
             std::string(text.Source());
    };
    for (const auto& repeated : text.Repeated()) {
      CVLOG(LogLevel::Warning) << start() << ListersText(text, nodes) << ", section [" << repeated.section << "]: key "
                               << Quoted(repeated.key) << RepeatedText(repeated);
    }
    // Made for this text alone: with the clauses a section's own keys bring in, of a section that
    // no node lists or reads by name (a file shared with other flows holds thousands, each once), or
    // of a section few nodes read. The first in place, and a flow may list a file of one section per
    // node: boost's deque makes no block until the first entry, and its blocks stay small.
    std::optional<Known> first;
    boost::container::deque<Known> more;
    const auto once = [&first, &more](Known&& known) -> const Known* {
      if (!first) return &first.emplace(std::move(known));
      return &more.emplace_back(std::move(known));
    };
    const Known unread;  // read by no node
    // Most texts are small: a flow may list a file of one section per node.
    boost::container::small_vector<const Known*, 4> knowns;
    const Serialization::SectionRange sections = text.Sections();
    knowns.reserve(sections.size());
    // The ids of the next kSectionsAhead sections, section j's at j % kSectionsAhead: each name is
    // hashed once, and its slot fetched that many sections before its lookup (a file holding the
    // sections of a flow of many nodes: their table is larger than the cache).
    std::array<uint32_t, kSectionsAhead> ids{};
    auto ahead = sections.begin();  // the section kSectionsAhead after the one at hand
    for (size_t j = 0; j < kSectionsAhead && ahead != sections.end(); ++j, ++ahead) ids[j] = Fnv1a32(ahead->name);
    size_t i = 0;
    for (auto at = sections.begin(); at != sections.end(); ++at, ++i) {
      const auto& [section, keys] = *at;
      const uint32_t id = ids[i % kSectionsAhead];
      if (ahead != sections.end()) {
        ids[i % kSectionsAhead] = Fnv1a32(ahead->name);
        bySection.Prefetch(ids[i % kSectionsAhead]);
        ++ahead;
      }
      SectionReaders* const sectionReaders = bySection.Find(id);
      std::vector<const FixedReaders*> held;
      for (const FixedReaders& clause : holding) {
        if (std::find(keys.begin(), keys.end(), clause.keys->name) != keys.end()) held.push_back(&clause);
      }
      // The tags the section holds in this text: each text is a set of its own, read on its own.
      std::vector<std::string_view> tags;
      for (const std::string_view key : keys) {
        if (tagKeys.contains(key) && std::find(tags.begin(), tags.end(), key) == tags.end()) tags.push_back(key);
      }
      std::sort(tags.begin(), tags.end());
      if (!held.empty() || sectionReaders == nullptr) {
        Known known = Gather(section, sectionReaders, patterned, held, tags);  // not kept for the name
        knowns.push_back(known.read ? once(std::move(known)) : &unread);
        continue;
      }
      SectionReaders& entry = *sectionReaders;
      if (tags.empty() && (entry.untagged == nullptr || entry.untaggedName == section)) {
        if (entry.untagged == nullptr) {
          Known known = Gather(section, sectionReaders, patterned, held, tags);
          // Kept only for a section of many readers: a flow may give each node a file of its own
          // section, which no other text holds, and gathering one of few readers again is cheap.
          if (ReadersWalked(entry) + patternedReaders <= kGatheredAgain) {
            knowns.push_back(known.read ? once(std::move(known)) : &unread);
            continue;
          }
          entry.untagged = &gatheredByEntry.emplace_back(std::move(known));
          entry.untaggedName = section;
        }
        knowns.push_back(entry.untagged);
        continue;
      }
      std::string cacheKey(section);
      for (const std::string_view tag : tags) cacheKey.append(1, '\n').append(tag);
      auto cached = gathered.find(cacheKey);
      if (cached == gathered.end())
        cached = gathered.emplace(cacheKey, Gather(section, sectionReaders, patterned, held, tags)).first;
      knowns.push_back(&cached->second);
    }
    // A node's own file holds what its nodes are to read: one of which no section is read gives
    // them nothing, and each of its sections is named. Otherwise the file may be the own file of
    // other flows' nodes as well (examples/trevi/params/io.par), and a section none reads is named
    // when it looks like a mistake: close to a section a node reads, or in an own file a longer or
    // shorter form of one its nodes read ([Kalmanfilter] for the tracker's [Kalman]).
    const bool ownFile = !text.byFlow && !nodes.empty();
    const bool givesNothing =
        ownFile && std::none_of(knowns.begin(), knowns.end(), [](const Known* known) { return known->read; });
    i = 0;
    for (auto at = sections.begin(); at != sections.end(); ++at, ++i) {
      const auto& [section, keys] = *at;
      const Known& known = *knowns[i];
      if (!known.read) {
        // A name shaped like a node's ("type.instance") looks like a mistake when its type is in
        // the flow or close to one of its types.
        std::vector<std::string> closest;
        const size_t dot = section.find('.');
        if (givesNothing) {
          closest = lookup().sectionIndex.Closest(section);
        } else if (dot == std::string::npos) {
          closest = lookup().sectionIndex.Closest(section);
          if (closest.empty() && ownFile)
            closest = LongerOrShorterForms(section, nodes, readersByName(), lookup().sectionNameOf);
          if (closest.empty()) continue;
        } else {
          const std::string type(section.substr(0, dot));
          if (!flowTypes.contains(type) && ClosestNames(type, flowTypeList).empty()) continue;
          closest = lookup().sectionIndex.Closest(section);
        }
        offered.insert(closest.begin(), closest.end());
        CVLOG(LogLevel::Warning) << start() << ListersText(text, nodes) << ": section [" << section
                                 << "] is read by no node of the flow, its keys are ignored"
                                 << (closest.empty() && ownFile
                                         ? ReadSectionsText(nodes, readersByName(), lookup().sectionNameOf)
                                         : ClosestListedText(closest, listedNames, bySection, listedBy));
        continue;
      }
      // Every node that reads the section, also when the text is another node's own file: flows
      // list one file as the own file of several nodes. A node whose reads are not known (plug-in
      // without a table, Python-class node) may read any key of its sections: those are left out.
      if (known.open) continue;
      std::unordered_set<std::string_view> named;
      for (const std::string_view key : keys) {
        if (known.Knows(key) || !named.insert(key).second) continue;
        CVLOG(LogLevel::Warning) << start() << ", section [" << section << "]: key " << Quoted(key)
                                 << " is read by no node of the section (" << known.Labels() << "), it is ignored"
                                 << ElsewhereText(known.elsewhere, key) << ClosestNamesText(key, known.Names());
      }
    }
  }

  // A section a node lists by name (section="a b", <sections>) that none of the parameter sets the
  // node receives holds (the flow's and its own) leaves it without the settings it was meant to
  // read there. Left out: a section named after its node (read when the flow lists none, and as
  // optional as then), and one no file holds that was offered as the closest to a file section no
  // node reads (that line names the mistake and the nodes).
  if (listedSectionNames.empty()) return;
  std::vector<std::vector<std::span<const uint8_t>>> ownSets(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) ownSets[i] = NodeParameterFiles(flow, *flow.nodes()->Get(i));
  // A flow given no parameter file at all takes its settings later (set_parameters): no set to
  // check a listed section against.
  const auto none = [](const std::vector<std::span<const uint8_t>>& files) { return files.empty(); };
  if (texts.empty() && BytesOf(flow.global_parameters()).empty() && std::all_of(ownSets.begin(), ownSets.end(), none))
    return;
  ReceivedSections received(flow);
  std::optional<ClosestNameIndex> writtenIndex;  // the sections the texts hold, made when needed
  for (const std::string& name : listedSectionNames) {
    const uint32_t id = Fnv1a32(name);
    const SectionReaders* listers = bySection.Find(id);
    if (name.empty() || listers == nullptr) continue;
    // The nodes that list it but receive no set holding it, each once.
    std::vector<const Reader*> missing;
    std::unordered_set<const Reader*> seen;
    for (const ListedReader& listed : listers->listed) {
      const Reader* reader = listed.reader;
      if (reader->name == name || !seen.insert(reader).second) continue;
      if (!received.Receives(ownSets[static_cast<size_t>(reader - readers.data())], id)) missing.push_back(reader);
    }
    if (missing.empty()) continue;
    const std::string* holder = received.OwnFileHolder(flow, id);
    if (holder == nullptr && offered.contains(name)) continue;
    if (holder == nullptr && !writtenIndex) {
      writtenIndex.emplace();
      // A binary set holds its sections' ids alone: those no text names are named, where they can
      // be, by the names the flow gives (sections listed, nodes, the fixed sections of its types).
      std::unordered_set<uint32_t> unnamed = received.Held(flow);
      for (const auto& text : texts) {
        for (const auto& section : text.Sections()) {
          writtenIndex->Add(section.name);
          unnamed.erase(Fnv1a32(section.name));
        }
      }
      auto addHeld = [&](std::string_view candidate) {
        if (unnamed.contains(Fnv1a32(candidate))) writtenIndex->Add(std::string(candidate));
      };
      if (!unnamed.empty()) {
        for (const std::string& listed : listedSectionNames) addHeld(listed);
        for (const Reader& reader : readers) addHeld(reader.name);
        for (const std::string& fixed : fixedNames) addHeld(fixed);
      }
    }
    // A line per flow file the nodes are written in (null: the one loaded), where the list is mended.
    std::vector<std::pair<const std::string*, std::vector<const Reader*>>> byFile;
    for (const Reader* reader : missing) {
      const std::string* file = nullptr;
      if (!nodeFiles.empty()) {
        const auto found = nodeFiles.find(std::string(reader->name));
        if (found != nodeFiles.end() && where != "Flow file " + found->second) file = &found->second;
      }
      auto group =
          std::find_if(byFile.begin(), byFile.end(), [file](const auto& entry) { return entry.first == file; });
      if (group == byFile.end()) group = byFile.insert(byFile.end(), {file, {}});
      group->second.push_back(reader);
    }
    for (const auto& [file, listers] : byFile) {
      const std::string lineStart =
          file == nullptr ? where : "Flow file " + *file + " (joined to " + Lowered(where) + ")";
      const std::string names = ShownNames(listers.size(), [&listers](size_t i) { return listers[i]->name; });
      const bool several = listers.size() > 1;
      if (holder != nullptr) {
        CVLOG(LogLevel::Warning) << lineStart << ": node" << (several ? "s " : " ") << names
                                 << (several ? " list" : " lists") << " the section [" << name
                                 << "], which none of the parameter files "
                                 << (several ? "they receive" : "it receives") << " holds (the flow's and "
                                 << (several ? "their" : "its") << " own): the own file of node " << Quoted(*holder)
                                 << " holds it, and only that node receives it";
        continue;
      }
      CVLOG(LogLevel::Warning) << lineStart << ": node" << (several ? "s " : " ") << names
                               << (several ? " list" : " lists") << " the section [" << name
                               << "], which no parameter file of the flow holds" << writtenIndex->ClosestText(name);
    }
  }
}

}  // namespace Quillon::Corvane::Python

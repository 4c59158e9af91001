#include "Core/NodeNames.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/LogTextFilter.hpp"

namespace Quillon::Corvane {

std::string WithNodeName(const std::string& text) {
  // The first " node <digits>: ", as NodeErrorPrefix writes it.
  for (std::size_t at = text.find(" node "); at != std::string::npos; at = text.find(" node ", at + 1)) {
    const std::size_t digits = at + 6;
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    if (end == digits || end - digits > 10 || text.compare(end, 2, ": ") != 0) continue;
    const unsigned long long id = std::stoull(text.substr(digits, end - digits));
    if (id > UINT32_MAX) return text;
    const std::string name = NodeNames::Find(static_cast<uint32_t>(id)).second;
    return name.empty() ? text : text.substr(0, end) + " (" + name + ")" + text.substr(end);
  }
  return text;
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The names of one flow's nodes, in the order they were entered. Entering appends; the index by id
// is made at the first lookup and kept from then on. A flow of many nodes is entered without
// touching a place per node spread over the memory, and lookups (messages that name a node) are
// rare beside it.
struct FlowNames {
  struct Entry {
    uint32_t id = 0;
    uint32_t next = kNone;  // the id's next entry once indexed; in a free entry, the next free one
    bool living = false;
    std::string type;
    std::string name;
  };

  const void* flow = nullptr;
  std::vector<Entry> entries;
  uint32_t freeEntries = kNone;
  std::size_t living = 0;
  bool indexed = false;
  std::unordered_map<uint32_t, uint32_t> heads;  // the first entry of each id, once indexed

  // Adds entry `at` at the end of its id's chain.
  void Link(uint32_t at) {
    entries[at].next = kNone;
    const auto [head, added] = heads.try_emplace(entries[at].id, at);
    if (added) return;
    uint32_t last = head->second;
    while (entries[last].next != kNone) last = entries[last].next;
    entries[last].next = at;
  }
  void Unlink(uint32_t at) {
    const auto head = heads.find(entries[at].id);
    uint32_t* link = &head->second;
    while (*link != at) link = &entries[*link].next;
    *link = entries[at].next;
    if (head->second == kNone) heads.erase(head);
  }
  // The first living entry of the id, or kNone.
  uint32_t First(uint32_t id) {
    if (!indexed) {
      indexed = true;
      heads.reserve(living);
      for (uint32_t at = 0; at < entries.size(); ++at) {
        if (entries[at].living) Link(at);
      }
    }
    const auto head = heads.find(id);
    return head == heads.end() ? kNone : head->second;
  }
};

struct Table {
  std::mutex mutex;
  std::vector<std::unique_ptr<FlowNames>> flows;  // one per flow with living nodes: a few
  // Room the next flow entered is to have (Reserve before its first node).
  const void* reservedFlow = nullptr;
  std::size_t reserved = 0;

  FlowNames* last = nullptr;  // the table Of found last: nodes of one flow are entered together

  FlowNames* Of(const void* flow) {
    if (last != nullptr && last->flow == flow) return last;
    for (const auto& names : flows) {
      if (names->flow == flow) return last = names.get();
    }
    return nullptr;
  }
};

Table& Instance() {
  // Never destroyed: nodes that outlive the interpreter's teardown still leave it.
  static Table* const table = new Table;
  return *table;
}

}  // namespace

NodeNames::Handle NodeNames::Enter(uint32_t nodeId, std::string_view typeName, std::string_view name,
                                   const void* flow) {
  Table& table = Instance();
  const std::lock_guard<std::mutex> lock(table.mutex);
  FlowNames* names = table.Of(flow);
  if (names == nullptr) {
    names = table.flows.emplace_back(std::make_unique<FlowNames>()).get();
    names->flow = flow;
    if (table.reservedFlow == flow) names->entries.reserve(std::exchange(table.reserved, 0));
  }
  uint32_t at = names->freeEntries;
  if (at != kNone) {
    names->freeEntries = names->entries[at].next;
  } else {
    if (names->entries.size() >= kNone) throw std::length_error("too many named nodes in one flow");
    at = static_cast<uint32_t>(names->entries.size());
    names->entries.emplace_back();
  }
  FlowNames::Entry& entry = names->entries[at];
  entry.id = nodeId;
  entry.type.assign(typeName);
  entry.name.assign(name);
  entry.living = true;
  ++names->living;
  if (names->indexed) names->Link(at);
  return Handle{names, at};
}

void NodeNames::Leave(Handle handle) {
  Table& table = Instance();
  const std::lock_guard<std::mutex> lock(table.mutex);
  auto* const names = static_cast<FlowNames*>(handle.names);
  if (names == nullptr || handle.entry >= names->entries.size() || !names->entries[handle.entry].living) return;
  if (--names->living == 0) {
    // The flow's last node went: nothing of it is kept.
    if (table.last == names) table.last = nullptr;
    std::erase_if(table.flows, [names](const auto& held) { return held.get() == names; });
    return;
  }
  if (names->indexed) names->Unlink(handle.entry);
  FlowNames::Entry& entry = names->entries[handle.entry];
  entry.living = false;
  std::string().swap(entry.type);
  std::string().swap(entry.name);
  entry.next = names->freeEntries;
  names->freeEntries = handle.entry;
}

std::pair<std::string, std::string> NodeNames::Find(uint32_t nodeId) {
  Table& table = Instance();
  const std::lock_guard<std::mutex> lock(table.mutex);
  if (const void* active = Active()) {
    if (FlowNames* names = table.Of(active)) {
      if (const uint32_t at = names->First(nodeId); at != kNone)
        return {names->entries[at].type, names->entries[at].name};
    }
  }
  const FlowNames::Entry* first = nullptr;
  for (const auto& names : table.flows) {
    for (uint32_t at = names->First(nodeId); at != kNone; at = names->entries[at].next) {
      const FlowNames::Entry& entry = names->entries[at];
      if (first == nullptr) {
        first = &entry;
      } else if (entry.type != first->type || entry.name != first->name) {
        return {};
      }
    }
  }
  if (first == nullptr) return {};
  return {first->type, first->name};
}

void NodeNames::Reserve(std::size_t count) {
  Table& table = Instance();
  const std::lock_guard<std::mutex> lock(table.mutex);
  if (FlowNames* names = table.Of(Active())) {
    if (names->freeEntries == kNone) names->entries.reserve(names->entries.size() + count);
  } else {
    table.reservedFlow = Active();
    table.reserved = count;
  }
}

std::size_t NodeNames::Size() {
  Table& table = Instance();
  const std::lock_guard<std::mutex> lock(table.mutex);
  std::vector<uint32_t> ids;
  for (const auto& names : table.flows) {
    for (const FlowNames::Entry& entry : names->entries) {
      if (entry.living) ids.push_back(entry.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

namespace {

// A node and its entry in the table: the entry leaves after the node has gone.
struct NamedNodeHolder {
  std::shared_ptr<FlowNode> node;
  NodeNames::Handle handle;
  ~NamedNodeHolder() {
    node.reset();  // what the node says as it goes still names it
    NodeNames::Leave(handle);
  }
};

}  // namespace

std::shared_ptr<FlowNode> WithNameEntered(std::shared_ptr<FlowNode> node, uint32_t nodeId, std::string_view typeName,
                                          std::string_view name) {
  auto holder = std::make_shared<NamedNodeHolder>();
  holder->handle = NodeNames::Enter(nodeId, typeName, name, NodeNames::ActiveFlow());
  FlowNode* const raw = node.get();
  holder->node = std::move(node);
  return std::shared_ptr<FlowNode>(std::move(holder), raw);
}

std::shared_ptr<FlowNode> MadeWithNameEntered(const std::function<std::shared_ptr<FlowNode>(uint32_t)>& factory,
                                              uint32_t nodeId, std::string_view typeName, std::string_view name) {
  auto holder = std::make_shared<NamedNodeHolder>();
  holder->handle = NodeNames::Enter(nodeId, typeName, name, NodeNames::ActiveFlow());
  holder->node = factory(nodeId);  // a factory that throws leaves the entry with the holder
  FlowNode* const raw = holder->node.get();
  if (raw == nullptr) return nullptr;
  return std::shared_ptr<FlowNode>(std::move(holder), raw);
}

namespace {

// Messages that nodes log under their own "<typeName> node <id>: " prefix get the node's name too.
// Set when this object is linked in, that is wherever texts are renamed at all.
[[maybe_unused]] const bool g_logNamesNodes = (SetLogTextFilter(&WithNodeName), true);

}  // namespace

}  // namespace Quillon::Corvane

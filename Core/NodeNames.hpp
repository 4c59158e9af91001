#pragma once
// The names of the nodes made from flows, by id (the Fnv1a32 of the name, so one id has one name
// in every flow): texts of the framework that name a node by its id also give its name as the
// flow file writes it. The node factory enters every node it makes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

class FlowNode;

class NodeNames {
 public:
  // Enters the name of a node being made; each Enter is matched by a Leave when that node goes, so
  // the table holds the names of the nodes that live (a process loading many flows does not grow).
  // One id may live in several flows at once: it stays until the last of them leaves.
  static void Enter(uint32_t nodeId, std::string_view typeName, std::string_view name) {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    Entry& entry = table.entries[nodeId];
    entry.type = typeName;
    entry.name = name;
    ++entry.holders;
  }
  static void Leave(uint32_t nodeId) {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.entries.find(nodeId);
    if (it != table.entries.end() && --it->second.holders == 0) table.entries.erase(it);
  }
  // (type, name); empty texts when no living node made from a flow has the id.
  static std::pair<std::string, std::string> Find(uint32_t nodeId) {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.entries.find(nodeId);
    return it == table.entries.end() ? std::pair<std::string, std::string>{}
                                     : std::pair<std::string, std::string>{it->second.type, it->second.name};
  }
  static std::size_t Size() {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    return table.entries.size();
  }

 private:
  struct Entry {
    std::string type;
    std::string name;
    std::size_t holders = 0;
  };
  struct Table {
    std::mutex mutex;
    std::map<uint32_t, Entry> entries;
  };
  static Table& Instance() {
    static Table table;
    return table;
  }
};

// `node` entered in the table under `nodeId` for as long as it lives (the returned pointer shares
// its ownership and leaves the table when the last owner lets go).
std::shared_ptr<FlowNode> WithNameEntered(std::shared_ptr<FlowNode> node, uint32_t nodeId, std::string_view typeName,
                                          std::string_view name);

// "<typeName> node <id> (<name>)" for a node made from a flow; "node <id>" for any other.
inline std::string NamedNode(uint32_t nodeId) {
  const auto [type, name] = NodeNames::Find(nodeId);
  if (type.empty()) return "node " + std::to_string(nodeId);
  return NodeName(type, nodeId) + " (" + name + ")";
}

// `text` with the name of the node its "<typeName> node <id>: " prefix names (NodeErrorPrefix)
// added after the id, where the node was made from a flow; other texts unchanged. The prefix may
// follow a lead-in of the delivery ("Error setting parameters: ").
std::string WithNodeName(const std::string& text);

}  // namespace Quillon::Corvane

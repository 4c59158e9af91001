#pragma once
// The names of the nodes made from flows, by id (the Fnv1a32 of the name, so one id has one name
// in every flow): texts of the framework that name a node by its id also give its name as the
// flow file writes it. The node factory enters every node it makes.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

class NodeNames {
 public:
  static void Enter(uint32_t nodeId, std::string_view typeName, std::string_view name) {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    table.entries[nodeId] = {std::string(typeName), std::string(name)};
  }
  // (type, name); empty texts when the node was not made from a flow.
  static std::pair<std::string, std::string> Find(uint32_t nodeId) {
    Table& table = Instance();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.entries.find(nodeId);
    return it == table.entries.end() ? std::pair<std::string, std::string>{} : it->second;
  }

 private:
  struct Table {
    std::mutex mutex;
    std::map<uint32_t, std::pair<std::string, std::string>> entries;  // id -> (type, name)
  };
  static Table& Instance() {
    static Table table;
    return table;
  }
};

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

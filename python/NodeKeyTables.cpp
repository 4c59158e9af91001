#include "python/NodeKeyTables.hpp"

#include <algorithm>
#include <stdexcept>

#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane::Python {

const std::vector<NodeKeyTable>& BuiltInNodeKeyTables() {
  static const std::vector<NodeKeyTable> tables = [] {
    std::vector<NodeKeyTable> parsed = ParseNodeKeyTables(BuiltInNodeKeyTableText());
    std::sort(parsed.begin(), parsed.end(),
              [](const NodeKeyTable& a, const NodeKeyTable& b) { return a.type < b.type; });
    return parsed;
  }();
  return tables;
}

const NodeKeyTable* FindNodeKeyTable(const std::string& type) {
  const NodeRegistry& registry = NodeRegistry::Instance();
  if (const auto plugin = registry.pluginKeyTables.find(Serialization::Fnv1a32(type));
      plugin != registry.pluginKeyTables.end()) {
    return plugin->second.get();
  }
  const auto& tables = BuiltInNodeKeyTables();
  const auto it =
      std::lower_bound(tables.begin(), tables.end(), type,
                       [](const NodeKeyTable& table, const std::string& name) { return table.type < name; });
  return it != tables.end() && it->type == type ? &*it : nullptr;
}

std::optional<NodeFrames> NodeTypeFrames(const std::string& type) {
  const NodeKeyTable* table = FindNodeKeyTable(type);
  if (table == nullptr) return std::nullopt;
  return table->frames;
}

}  // namespace Quillon::Corvane::Python

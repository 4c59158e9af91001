#pragma once
// The parameter keys each built-in node type reads, as the parameter tables atop the node headers
// list them (docs/nodes.md shows the same tables). The source is generated at build time by
// scripts/node_catalogue.py --emit-keys; a type whose tables name keys by pattern, or by section,
// is left out, and so are plug-in and Python-class types: their keys are not checked.
#include <string>
#include <vector>

namespace Quillon::Corvane::Python {

struct NodeKeyTable {
  std::string type;
  std::vector<std::string> keys;  // ascending
};

// Ascending by type name.
const std::vector<NodeKeyTable>& NodeKeyTables();

// The keys of a type, or null when the type is not listed.
const std::vector<std::string>* FindNodeKeys(const std::string& type);

}  // namespace Quillon::Corvane::Python

#pragma once
// The key tables of the node types a flow can hold (Core/NodeKeyTable.hpp): the built-in types'
// tables, generated at build time from the parameter tables atop the node headers by
// scripts/node_catalogue.py --emit-keys (every built-in type has one), and those the plug-ins
// declared when they were loaded. A type a plug-in registered takes the plug-in's table, or none when
// the plug-in declared none; a Python-class type has none.
#include <optional>
#include <string>
#include <vector>

#include "Core/NodeKeyTable.hpp"

namespace Quillon::Corvane::Python {

// The generated text of the built-in types' tables.
const char* BuiltInNodeKeyTableText();

// The built-in types' tables, ascending by type name, read once from BuiltInNodeKeyTableText.
const std::vector<NodeKeyTable>& BuiltInNodeKeyTables();

// The table of a node type: the plug-in's when a plug-in registered the type (null when it declared
// none), else the built-in one; null for a type no table names.
const NodeKeyTable* FindNodeKeyTable(const std::string& type);

// What the type's table says of its frames; nullopt for a type no table names (plug-in without a
// table, Python-class node).
std::optional<NodeFrames> NodeTypeFrames(const std::string& type);

}  // namespace Quillon::Corvane::Python

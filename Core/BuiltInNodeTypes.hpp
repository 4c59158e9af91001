#pragma once
// The built-in node types and the order start-up registers them in. Node families queue their
// registrations while static initialisers run (CORVANE_REGISTER_NODE); start-up inserts the queued
// ones in the order of this table, after the plug-ins and before "pythonNodeHost", which the
// module registers last. A name whose family is not part of the build has nothing queued and is
// skipped.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Quillon::Corvane {

// Every built-in type name except "pythonNodeHost", in start-up order.
std::span<const std::string_view> BuiltInNodeTypeOrder();

// The id a type is also registered under when stored flows (.cvl) name it by an id other than the
// hash of its name ("TreviDetectionNode": 0xE379CD8C); none for every other type.
std::optional<uint32_t> StoredNodeTypeId(std::string_view typeName);

// Inserts the queued built-in node types (keep-first) in the table's order, then any queued type
// the table does not name, by name. Once per process; later calls do nothing.
void RegisterBuiltInNodeTypesInOrder();

}  // namespace Quillon::Corvane

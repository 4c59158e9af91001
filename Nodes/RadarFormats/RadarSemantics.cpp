/*
 * Resolves a section name to a parameter section, trying the name's stored id before its hash.
 */
#include "Nodes/RadarFormats/RadarSemantics.hpp"

#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

static_assert(SignalIdOf("radar_wren") == RadarSemantics::kSignalRadarWren);
static_assert(SignalIdOf("generated") == ser::Fnv1a32("generated"));

// Only the first table entry with the name is tried; if its stored id is absent, the lookup falls
// back to the name's Fnv1a32.
const ser::ParameterSection* FindStoredSection(const ser::ParameterSet* set, std::string_view name) {
  for (const StoredId& stored : kStoredSectionIds) {
    if (stored.name != name) continue;
    if (const auto* section = ser::FindSection(set, stored.id)) return section;
    break;
  }
  return ser::FindSection(set, ser::Fnv1a32(name));
}

}  // namespace Quillon::Corvane

/*
 * Builds the size-prefixed parameter sets that presence3 publishes, and bounds the freeze
 * intervals before they go out. BoundFreezeIntervals merges overlapping pairs and caps their count
 * in the caller's vector. The two Build functions clear a builder owned by the caller, wrap each
 * list as a [1, n] VariantArray under one section, and return a span over that builder's finished
 * buffer. The span stays valid only until the same builder is cleared or reused.
 */
#include "Nodes/AppNodes/Presence3/Presence3Sets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Presence3Sets {

namespace ser = Serialization;

namespace {

// A freeze interval with lo <= hi, made from a pair given in either order.
struct Interval {
  float lo;
  float hi;
};

// Touching counts as overlapping: both would freeze the bin they share.
bool Overlap(const Interval& a, const Interval& b) { return a.lo <= b.hi && b.lo <= a.hi; }

// Shape [1, n] of a published row. A list longer than 65535 values throws length_error instead of
// wrapping the 16-bit extent.
std::array<uint16_t, 2> RowShape(size_t n) {
  if (n > std::numeric_limits<uint16_t>::max())
    throw std::length_error("published list of " + std::to_string(n) + " values does not fit a 16-bit shape");
  return {1, static_cast<uint16_t>(n)};
}

// Both vectors are created before the VariantArrayBuilder starts, because flatbuffers forbids
// building other objects while a table is open. T picks data_float; any other T goes to
// data_uint32.
template <class T>
flatbuffers::Offset<ser::VariantArray> RowArray(flatbuffers::FlatBufferBuilder& b, ser::VariantType type,
                                                std::span<const T> values) {
  const auto shapeValues = RowShape(values.size());
  const auto shape = b.CreateVector(shapeValues.data(), shapeValues.size());
  const auto data = b.CreateVector(values.data(), values.size());
  ser::VariantArrayBuilder array(b);
  array.add_type(type);
  array.add_shape(shape);
  if constexpr (std::is_same_v<T, float>)
    array.add_data_float(data);
  else
    array.add_data_uint32(data);
  return array.Finish();
}

// Sorted in place: the sets go out every frame, without an allocation.
std::span<const uint8_t> Finish(flatbuffers::FlatBufferBuilder& b, uint32_t sectionId,
                                std::span<flatbuffers::Offset<ser::Parameter>> parameters, uint32_t semantic) {
  std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sections{
      ser::MakeParameterSection(b, sectionId, parameters)};
  const auto sectionVector = b.CreateVector(sections.data(), sections.size());
  // The set holds exactly one section. It is size-prefixed, so a reader takes its length from the
  // leading 32-bit prefix.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, semantic));
  // The span points into the builder's memory, so it is valid only until the builder is cleared or
  // written again.
  return {b.GetBufferPointer(), b.GetSize()};
}

}  // namespace

size_t BoundFreezeIntervals(std::vector<float>& values, size_t maxIntervals) {
  const size_t count = values.size() / 2;
  // An odd trailing value is cut here, before the early return as well, so values always ends as
  // whole pairs.
  values.resize(count * 2);
  // At or under the bound the pairs stay exactly as given, even a pair whose start is above its
  // stop.
  if (count <= maxIntervals) return count;
  std::vector<Interval> kept;
  kept.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Interval next{std::min(values[2 * i], values[2 * i + 1]), std::max(values[2 * i], values[2 * i + 1])};
    // Widening may reach intervals passed over before: gather until nothing more overlaps. The
    // kept intervals stay disjoint, and the merged one takes the place of the earliest.
    std::vector<size_t> group;
    // Example with maxIntervals 1 and pairs (0,2), (5,6), (1,5): the first two are kept apart.
    // (1,5) touches kept[0] and widens to (0,5), which then touches (5,6) and widens to (0,6).
    // kept becomes [(0,6)] and 3 is returned.
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t k = 0; k < kept.size(); ++k) {
        if (std::find(group.begin(), group.end(), k) != group.end() || !Overlap(kept[k], next)) continue;
        next.lo = std::min(next.lo, kept[k].lo);
        next.hi = std::max(next.hi, kept[k].hi);
        group.push_back(k);
        grew = true;
      }
    }
    if (group.empty()) {
      kept.push_back(next);
      continue;
    }
    // A later pass can pick up a lower index than an earlier one, so the group is sorted before
    // its earliest member is chosen.
    std::sort(group.begin(), group.end());
    kept[group.front()] = next;
    // Erasing from the highest index down keeps the indices still to be erased pointing at the
    // same intervals.
    for (size_t g = group.size(); g-- > 1;) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(group[g]));
  }
  // Disjoint intervals that still exceed the bound are cut to the first maxIntervals in build
  // order.
  if (kept.size() > maxIntervals) kept.resize(maxIntervals);
  values.clear();
  for (const Interval& interval : kept) {
    values.push_back(interval.lo);
    values.push_back(interval.hi);
  }
  return count;
}

std::span<const uint8_t> BuildFreezeIntervalsSet(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                                 std::span<const float> values) {
  builder.Clear();
  std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
      ser::CreateParameter(builder, FreezeIntervalsKey, RowArray(builder, ser::VariantType::Float, values))};
  return Finish(builder, sectionId, parameters, FreezeSetSemantic);
}

std::span<const uint8_t> BuildTrackSortSet(flatbuffers::FlatBufferBuilder& builder, std::span<const uint32_t> ids,
                                           std::span<const float> priorities) {
  builder.Clear();
  std::array<flatbuffers::Offset<ser::Parameter>, 2> parameters{
      ser::CreateParameter(builder, TrackSortIdsKey, RowArray(builder, ser::VariantType::UInt32, ids)),
      ser::CreateParameter(builder, TrackSortPrioritiesKey, RowArray(builder, ser::VariantType::Float, priorities))};
  // The section id is the fixed TrackSort hash and the semantic is 0. ids and priorities are
  // written as given, each as its own [1, n] row.
  return Finish(builder, TrackSortSection, parameters, 0);
}

}  // namespace Quillon::Corvane::Presence3Sets

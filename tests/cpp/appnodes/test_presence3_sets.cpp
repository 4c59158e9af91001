// The sets "presence3" publishes, read back with the generated accessors, and the bound that keeps
// the freeze intervals within what a noise map accepts.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/AppNodes/Presence3/Presence3Sets.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

namespace {

// Checks the parameter sets that Presence3Sets builds. It checks their ids against FNV-1a hashes
// of names, reads a freeze-intervals set and a track-sort set back through the FlatBuffers
// accessors, and shows how BoundFreezeIntervals trims a flat list of interval pairs. Root verifies
// a size-prefixed buffer before returning its root, and every read below goes through it. Shape
// copies a shape vector into a std::vector for comparison.
const ser::ParameterSet* Root(std::span<const uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // A failed verification is recorded as a non-fatal expectation, and the root is still returned.
  EXPECT_TRUE(verifier.VerifySizePrefixedBuffer<ser::ParameterSet>(nullptr));
  return flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
}

std::vector<uint16_t> Shape(const ser::VariantArray* a) {
  // An absent shape gives an empty vector, which compares unequal to every expected shape below.
  return a->shape() ? std::vector<uint16_t>(a->shape()->begin(), a->shape()->end()) : std::vector<uint16_t>{};
}

}  // namespace

TEST(Presence3Sets, TheIdsAreTheHashesOfTheirNames) {
  EXPECT_EQ(Presence3Sets::FreezeSetSemantic, ser::Fnv1a32("semantic"));
  EXPECT_EQ(Presence3Sets::FreezeIntervalsKey, ser::Fnv1a32("RangeFreezeIntervals"));
  EXPECT_EQ(Presence3Sets::TrackSortSection, ser::Fnv1a32("TrackSort"));
  EXPECT_EQ(Presence3Sets::TrackSortIdsKey, ser::Fnv1a32("IDVec"));
  EXPECT_EQ(Presence3Sets::TrackSortPrioritiesKey, ser::Fnv1a32("PriorityVec"));
  // These two checks tie the raw section numbers used further down to their names.
  EXPECT_EQ(ser::Fnv1a32("NoiseMapCtrl.fast"), 0x1178152Cu);
  EXPECT_EQ(ser::Fnv1a32("NoiseMapCtrl.slow"), 0x51C8953Fu);
}

TEST(Presence3Sets, AFreezeSetHoldsOneSectionWithOneFloatRow) {
  flatbuffers::FlatBufferBuilder b(1024);
  // The builder already holds data, so the set must read back correctly even from a builder that
  // is not fresh.
  b.CreateString("left over from an earlier set");
  const std::vector<float> values{1.75f, 2.25f, 3.0f, 3.6f};
  const ser::ParameterSet* set = Root(Presence3Sets::BuildFreezeIntervalsSet(b, 0x1178152Cu, values));
  EXPECT_EQ(set->semantic(), 0x20F63721u);
  ASSERT_EQ(set->array()->size(), 1u);
  const ser::ParameterSection* section = set->array()->Get(0);
  EXPECT_EQ(section->name(), 0x1178152Cu);
  ASSERT_EQ(section->parameters()->size(), 1u);
  const ser::Parameter* p = section->parameters()->Get(0);
  EXPECT_EQ(p->name(), 0xE30B0535u);
  EXPECT_EQ(p->values()->type(), ser::VariantType::Float);
  // The values form one row, [1, n] with n floats, here 4; two pairs are not reshaped into [2, 2].
  EXPECT_EQ(Shape(p->values()), (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(std::vector<float>(p->values()->data_float()->begin(), p->values()->data_float()->end()), values);

  // No intervals: shape [1, 0].
  const ser::ParameterSet* empty = Root(Presence3Sets::BuildFreezeIntervalsSet(b, 0x51C8953Fu, {}));
  // The same builder b is reused, and the second set still reads back as its own root.
  const ser::VariantArray* none = empty->array()->Get(0)->parameters()->Get(0)->values();
  EXPECT_EQ(empty->array()->Get(0)->name(), 0x51C8953Fu);
  EXPECT_EQ(Shape(none), (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(none->data_float()->size(), 0u);
}

TEST(Presence3Sets, ATrackSortSetKeepsItsParametersSortedById) {
  flatbuffers::FlatBufferBuilder b(1024);
  const std::vector<uint32_t> ids{3, 9, 12};
  const std::vector<float> priorities{0.5f, -1.0f, 2.0f};
  const ser::ParameterSet* set = Root(Presence3Sets::BuildTrackSortSet(b, ids, priorities));
  // The track-sort set carries semantic 0, unlike the freeze set.
  EXPECT_EQ(set->semantic(), 0u);
  ASSERT_EQ(set->array()->size(), 1u);
  const ser::ParameterSection* section = set->array()->Get(0);
  EXPECT_EQ(section->name(), 0x151FCD28u);
  ASSERT_EQ(section->parameters()->size(), 2u);
  // PriorityVec (0x0423D7A1) sorts before IDVec (0xD9322A32), and lookup by key finds both.
  EXPECT_EQ(section->parameters()->Get(0)->name(), 0x0423D7A1u);
  EXPECT_EQ(section->parameters()->Get(1)->name(), 0xD9322A32u);
  // LookupByKey is a binary search over the name key, so both lookups succeed only because the
  // parameters are stored in ascending order.
  const ser::VariantArray* idValue = section->parameters()->LookupByKey(0xD9322A32u)->values();
  const ser::VariantArray* priorityValue = section->parameters()->LookupByKey(0x0423D7A1u)->values();
  EXPECT_EQ(idValue->type(), ser::VariantType::UInt32);
  EXPECT_EQ(priorityValue->type(), ser::VariantType::Float);
  EXPECT_EQ(Shape(idValue), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(Shape(priorityValue), (std::vector<uint16_t>{1, 3}));
  // Ids and priorities come back in the order given, so they stay paired by position.
  EXPECT_EQ(std::vector<uint32_t>(idValue->data_uint32()->begin(), idValue->data_uint32()->end()), ids);
  EXPECT_EQ(std::vector<float>(priorityValue->data_float()->begin(), priorityValue->data_float()->end()), priorities);
}

TEST(Presence3Sets, UpToTenIntervalsPassUnchanged) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
    // count is what BoundFreezeIntervals returns, and out is the vector after the call.
    size_t count;
  };
  std::vector<float> ten;
  // Ten copies of [1, 1.5] overlap, yet they are not merged because ten does not exceed the limit.
  for (int i = 0; i < 10; ++i) ten.insert(ten.end(), {1.0f, 1.5f});  // overlapping, yet within the limit
  const std::vector<Case> cases{
      {{}, {}, 0},
      {{2.0f, 1.0f}, {2.0f, 1.0f}, 1},  // a reversed pair is left as built
      {ten, ten, 10},
      {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}, 1},  // an odd trailing value has no partner
  };
  for (const Case& c : cases) {
    std::vector<float> values = c.in;
    // The count is the number of whole pairs: three values give 1, and the trailing 3.0 is
    // removed.
    EXPECT_EQ(Presence3Sets::BoundFreezeIntervals(values), c.count);
    EXPECT_EQ(values, c.out);
  }
}

TEST(Presence3Sets, BeyondTenOverlappingIntervalsMergeAndTheFirstTenAreKept) {
  // Fifteen disjoint intervals: no merging possible, the first ten in build order stay.
  std::vector<float> disjoint;
  for (int i = 0; i < 15; ++i) disjoint.insert(disjoint.end(), {float(i), float(i) + 0.5f});
  std::vector<float> values = disjoint;
  // The return is the number of intervals before bounding (15), not the number kept.
  EXPECT_EQ(Presence3Sets::BoundFreezeIntervals(values), 15u);
  // The first 20 floats are intervals 0 to 9 in build order.
  EXPECT_EQ(values, std::vector<float>(disjoint.begin(), disjoint.begin() + 20));

  // Twelve intervals, of which [1, 2], [1.5, 3] and (reversed) [3.5, 2.5] chain into [1, 3.5] at
  // the place of the first, and [10, 11] touches [11, 12].
  std::vector<float> chained{1,  2,  20, 21, 1.5f, 3,  30, 31, 3.5f, 2.5f, 10, 11,
                             11, 12, 40, 41, 50,   51, 60, 61, 70,   71,   80, 81};
  // Merging leaves nine intervals (18 floats), so nothing is cut, and the return is still 12. The
  // reversed [3.5, 2.5] counts as [2.5, 3.5] and joins at 3. [10, 11] and [11, 12] share 11, so
  // touching counts as overlap, and they become [10, 12] at the place of [10, 11].
  EXPECT_EQ(Presence3Sets::BoundFreezeIntervals(chained), 12u);
  EXPECT_EQ(chained, (std::vector<float>{1, 3.5f, 20, 21, 30, 31, 10, 12, 40, 41, 50, 51, 60, 61, 70, 71, 80, 81}));

  // A late wide interval bridges two kept ones that did not overlap each other.
  std::vector<float> bridged{1, 2, 5, 6};
  for (int i = 0; i < 9; ++i) bridged.insert(bridged.end(), {100.0f + 2 * i, 100.5f + 2 * i});
  bridged.insert(bridged.end(), {1.5f, 5.5f});
  // [1.5, 5.5] overlaps both [1, 2] and [5, 6], so the three become [1, 6] at index 0. That leaves
  // ten intervals, which is 20 floats.
  EXPECT_EQ(Presence3Sets::BoundFreezeIntervals(bridged), 12u);
  ASSERT_EQ(bridged.size(), 20u);
  EXPECT_EQ(bridged[0], 1.0f);
  EXPECT_EQ(bridged[1], 6.0f);
  EXPECT_EQ(bridged[2], 100.0f);
  // The last kept value is 100.5 + 2 × 8, the end of the ninth interval in the 100 series.
  EXPECT_EQ(bridged[19], 116.5f);
}

/*
 * Checks the compile-time tables that connect range-Doppler kind ids, kinds, kind names, kind
 * indices and noise-map section names, and the check of a semantic id. Each id is the Fnv1a32 hash
 * of its name. RD_FAST and RD_SLOW have enum values 0 and 1, while their indices are the other way
 * round. Absent keys throw std::out_of_range, iteration runs in ascending id order, and
 * IsValidRangeDopplerSemantic logs an unknown id only when it is non-zero.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../ParameterTestSupport.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

using namespace Quillon::Corvane;
using ParameterTest::LogCapture;
using Quillon::Serialization::Fnv1a32;

// The tables are usable at compile time.
static_assert(RangeDopplerKindById.at(0x21F989B2u) == RD_FAST);
// Because the lookups are static_asserts, the tables must be usable in constant expressions.
static_assert(RangeDopplerKindIndex.at(RD_SLOW) == 0);
static_assert(!RangeDopplerKindById.contains(0));
// RangeDopplerKind is pinned to one byte.
static_assert(sizeof(RangeDopplerKind) == 1);

TEST(RangeDopplerTables, EveryKindThroughEveryTable) {
  struct Row {
    const char* idName;
    uint32_t id;
    RangeDopplerKind kind;
    const char* kindName;
    int32_t index;
    const char* noiseMapSection;
    uint32_t noiseMapSectionId;
  };
  const std::vector<Row> rows = {
      {"rangedoppler.fast", 0x21F989B2u, RD_FAST, "RD_FAST", 1, "NoiseMapCtrl.fast", 0x1178152Cu},
      {"rangedoppler.slow", 0xE9F6F7E1u, RD_SLOW, "RD_SLOW", 0, "NoiseMapCtrl.slow", 0x51C8953Fu},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.idName);
    EXPECT_EQ(Fnv1a32(r.idName), r.id);
    EXPECT_EQ(RangeDopplerKindById.at(r.id), r.kind);
    // The enum value puts fast at 0, the reverse of the index column, where slow is 0.
    EXPECT_EQ(static_cast<int>(r.kind), r.kind == RD_FAST ? 0 : 1);
    EXPECT_STREQ(RangeDopplerKindNames.at(r.kind), r.kindName);
    EXPECT_EQ(RangeDopplerKindIndex.at(r.kind), r.index);
    EXPECT_STREQ(NoiseMapCtrlSectionNames.at(r.kind), r.noiseMapSection);
    EXPECT_EQ(Fnv1a32(NoiseMapCtrlSectionNames.at(r.kind)), r.noiseMapSectionId);
  }
}

TEST(RangeDopplerTables, OtherIdsAreNoKeys) {
  // Names that differ in case, in the missing suffix or in a trailing space hash to other ids, so
  // only the exact names are keys.
  for (const char* name : {"RangeDoppler.fast", "rangedoppler.FAST", "rangedoppler", "rangedoppler.fast "}) {
    EXPECT_FALSE(RangeDopplerKindById.contains(Fnv1a32(name))) << name;
  }
  for (uint32_t id : {0u, 12345u, 0x21F989B3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(RangeDopplerKindById.find(id), RangeDopplerKindById.end()) << id;
    try {
      (void)RangeDopplerKindById.at(id);
      FAIL() << id;
    } catch (const std::out_of_range& e) {
      // Even the exception text thrown by at() is compared exactly.
      EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
  }
  // The value 2 lies past both defined kinds.
  const auto unknownKind = static_cast<RangeDopplerKind>(2);
  EXPECT_THROW((void)RangeDopplerKindNames.at(unknownKind), std::out_of_range);
  EXPECT_THROW((void)RangeDopplerKindIndex.at(unknownKind), std::out_of_range);
  EXPECT_THROW((void)NoiseMapCtrlSectionNames.at(unknownKind), std::out_of_range);
}

TEST(RangeDopplerTables, IterateInAscendingKeyOrder) {
  std::vector<uint32_t> ids;
  for (const auto& [id, kind] : RangeDopplerKindById) ids.push_back(id);
  // Iteration follows the numeric order of the ids, so fast's smaller id comes first.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x21F989B2u, 0xE9F6F7E1u}));
  EXPECT_EQ(RangeDopplerKindNames.size(), 2u);
}

TEST(RangeDopplerSemanticCheck, ZeroSilentUnknownLoggedKnownValid) {
  struct Case {
    uint32_t id;
    bool valid;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {0, false, ""},
      {12345, false, "__semantic = 12345 is invalid value\n"},
      {0xFFFFFFFFu, false, "__semantic = 4294967295 is invalid value\n"},
      {0x21F989B2u, true, ""},
      {0xE9F6F7E1u, true, ""},
  };
  // Id 0 is invalid but silent. Any other unknown id is logged with its decimal value.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(IsValidRangeDopplerSemantic(c.id), c.valid) << c.id;
    EXPECT_EQ(log.Text(), c.logged);
  }
}

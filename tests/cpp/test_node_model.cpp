/*
 * Checks that a bare FlowNode has empty defaults, that every call on it does nothing and that
 * Process answers Continue, and that the numbers of ProcessResult and the flags making up
 * NodeFlags::FileMask stay fixed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"

using namespace Quillon::Corvane;

TEST(NodeModel, BaseNodeDoesNothingAndContinues) {
  FlowNode node(1234);
  EXPECT_EQ(node.id, 1234u);
  EXPECT_EQ(node.services, nullptr);
  EXPECT_EQ(node.processPolicy, ProcessPolicy::AllParents);
  EXPECT_EQ(node.flags, 0u);
  EXPECT_TRUE(node.inputs.empty());
  EXPECT_EQ(node.dataSlot, 0u);
  EXPECT_TRUE(node.sections.empty());
  EXPECT_TRUE(node.subscriptions.empty());

  node.BuildUp();
  const uint8_t junk[] = {1, 2, 3};
  // Bytes that form no parameter record are not refused by the base node.
  node.SetParameters(FlowContext{}, junk, {});
  std::vector<FrameRecord> records(2);
  const uint32_t inputs[] = {0};
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
  EXPECT_TRUE(node.GetExtraData().empty());
  EXPECT_FALSE(node.Interrupt());
  node.TearDown();
}

TEST(NodeModel, EnumerationValuesAreFixed) {
  EXPECT_EQ(static_cast<uint32_t>(ProcessResult::Continue), 0u);
  EXPECT_EQ(static_cast<uint32_t>(ProcessResult::Break), 1u);
  EXPECT_EQ(static_cast<uint32_t>(ProcessResult::EndOfData), 2u);
  EXPECT_EQ(static_cast<uint32_t>(ProcessResult::EndOfSubgraphData), 3u);
  EXPECT_EQ(static_cast<uint32_t>(ProcessResult::SubgraphBreak), 4u);
  // If a file-level flag is added to or dropped from FileMask without this list changing too, the
  // test fails.
  EXPECT_EQ(NodeFlags::Root | NodeFlags::Subscribe | NodeFlags::InPlace | NodeFlags::TapOutput |
                NodeFlags::SubgraphFirst | NodeFlags::SubgraphLast,
            NodeFlags::FileMask);
}

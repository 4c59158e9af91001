// "TxRxReconfigurator", "TxRxReconfigurator_IF" and "TxChannelDecimator": the output-set table,
// numbering, mode changes on the frame that carries them, state changes of skipped frames, and the
// refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Wren/TxChannelDecimator/TxChannelDecimator.hpp"
#include "Nodes/Wren/TxChannelDecimator/TxRxReconfigurator.hpp"
#include "WrenNodeTesting.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::radar::kBbiq;
using Quillon::Corvane::TestKit::radar::kRxMask;
using Quillon::Corvane::TestKit::radar::kTxMask;
using Quillon::Corvane::TestKit::radar::kWren;
using Quillon::Corvane::TestKit::radar::ReadArray;
using Quillon::Corvane::TestKit::radar::WriteWrenFrame;

namespace {

// Two receive rows of 3 bins; row r holds I = 10 r + k, Q = 100 + 10 r + k (k the bin).
std::vector<float> TwoRows() {
  // Builds [2 rows, I/Q, 3 bins], 12 values in all; row r takes the 6 values from 6r to 6r + 5.
  std::vector<float> v;
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 3; ++k) v.push_back(static_cast<float>(10 * r + k));
    for (int k = 0; k < 3; ++k) v.push_back(static_cast<float>(100 + 10 * r + k));
  }
  return v;
}

// Joins the chosen rows, each rowLength values long, in the order given. Every row index must lie
// inside all.
std::vector<float> RowsOf(const std::vector<float>& all, const std::vector<uint32_t>& rows, size_t rowLength) {
  std::vector<float> out;
  for (uint32_t r : rows) out.insert(out.end(), all.begin() + r * rowLength, all.begin() + (r + 1) * rowLength);
  return out;
}

// Copies the raw state-change bytes so that forwarding can be checked byte for byte.
std::vector<uint8_t> StateChangesOf(FrameRecord& record) {
  const auto bytes = Quillon::Serialization::GetStateChangeBytes(record);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(TxRxReconfigurator, EachOutputSetKeepsItsRowsAndRewritesTheMasks) {
  struct Expected {
    bool skip;
    std::vector<uint32_t> rows;
    uint32_t rxMask;
  };
  // [set][t]: the table of output sets against Tx1 (t = 0) and Tx2 (t = 1) frames.
  const std::vector<std::vector<Expected>> table{
      {{false, {0, 1}, 3}, {false, {0, 1}, 3}}, {{false, {0}, 1}, {true, {}, 0}},   {{false, {1}, 2}, {true, {}, 0}},
      {{true, {}, 0}, {false, {0}, 1}},         {{false, {1}, 2}, {false, {0}, 1}}, {{true, {}, 0}, {false, {1}, 2}},
  };
  const std::vector<float> input = TwoRows();
  for (int32_t set = 0; set < 6; ++set) {
    for (uint32_t t = 0; t < 2; ++t) {
      // A fresh node for every set and transmitter.
      TxRxReconfiguratorBaseband node(3);
      // With numbering on the output rate turned off, the output keeps the input's sequence 40 + t
      // and timestamp 1040 + t.
      Configure(node, {{"OutputTxRxSet", set}, {"SequenceNumberOnOutputRate", false}});
      node.BuildUp();
      Slots s;
      WriteWrenFrame(s.records[1], 40 + t, 2, input, t + 1, 3);
      const Expected& want = table[set][t];
      const ProcessResult result = s.Run(node);
      SCOPED_TRACE("set " + std::to_string(set) + " Tx" + std::to_string(t + 1));
      if (want.skip) {
        // Break means nothing is emitted for this frame.
        EXPECT_EQ(result, ProcessResult::Break);
        continue;
      }
      ASSERT_EQ(result, ProcessResult::Continue);
      const auto out = ReadArray(s.Out(), kWren, kBbiq);
      // The first dimension shrinks to the number of rows kept.
      EXPECT_EQ(out.shape, (std::vector<uint16_t>{static_cast<uint16_t>(want.rows.size()), 2, 3}));
      EXPECT_EQ(out.floats, RowsOf(input, want.rows, 6));
      // The Tx mask is passed on unchanged; only the Rx mask is rewritten.
      EXPECT_EQ(ReadArray(s.Out(), kWren, kTxMask).uints, std::vector<uint32_t>{t + 1});
      EXPECT_EQ(ReadArray(s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{want.rxMask});
      EXPECT_EQ(s.Out().GetSequenceNumber(), 40 + t);
      EXPECT_EQ(s.Out().GetTimestamp(), 1040u + t);
    }
  }
}

TEST(TxRxReconfigurator, SetFourOnTx1ThenTx2TakesRowOneThenRowZero) {
  TxRxReconfiguratorBaseband node(3);
  Configure(node, {{"OutputTxRxSet", 4}});
  node.BuildUp();
  Slots s;
  const std::vector<float> input = TwoRows();
  struct Want {
    uint32_t tx, rx, row;
  };
  // Set 4 applies its two pairs in turn on one node; both frames carry sequence 9.
  for (const Want& w : {Want{1, 2, 1}, Want{2, 1, 0}}) {
    WriteWrenFrame(s.records[1], 9, 2, input, w.tx, 3);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(ReadArray(s.Out(), kWren, kTxMask).uints, std::vector<uint32_t>{w.tx});
    EXPECT_EQ(ReadArray(s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{w.rx});
    EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, RowsOf(input, {w.row}, 6));
  }
}

TEST(TxRxReconfigurator, OutputRateNumberingCountsEmittedFramesOnly) {
  TxRxReconfiguratorBaseband node(3);
  Configure(node, {{"OutputTxRxSet", 1}});
  node.BuildUp();
  Slots s;
  std::vector<uint32_t> numbers;
  for (uint32_t f = 0; f < 6; ++f) {
    // Input numbers 100 to 105 alternate Tx 1 and Tx 2. Set 1 keeps only Tx 1 frames, so three
    // frames come out.
    WriteWrenFrame(s.records[1], 100 + f, 2, TwoRows(), f % 2 ? 2 : 1, 3);
    const ProcessResult result = s.Run(node);
    EXPECT_EQ(result, f % 2 ? ProcessResult::Break : ProcessResult::Continue) << f;
    if (result == ProcessResult::Continue) numbers.push_back(s.Out().GetSequenceNumber());
  }
  // Numbering is left at its default here: emitted frames are counted from 0, and skipped ones are
  // not counted.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(TxRxReconfigurator, AModeChangeSwitchesTheSetOnTheFrameThatCarriesIt) {
  TxRxReconfiguratorBaseband node(3);
  // The mode preset index selects an entry of this list. Until a mode change arrives, the first
  // entry (set 0) is used.
  Configure(node, {{"OutputTxRxSets", std::vector<int32_t>{0, 4}}});
  node.BuildUp();
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{3});
  const Bytes change = ModeChange(1);
  // ModeChange(1) selects set 4 on this very frame, so this Tx 1 frame already keeps only row 1
  // with Rx 2.
  WriteWrenFrame(s.records[1], 1, 2, TwoRows(), 1, 3, change);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{2});
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, RowsOf(TwoRows(), {1}, 6));
  EXPECT_EQ(StateChangesOf(s.Out()), change);  // forwarded unchanged
  // The node reports the set value 4, not the list index 1.
  EXPECT_EQ(node.CurrentOutputSet(), 4);
}

TEST(TxRxReconfigurator, StateChangesOfASkippedFrameGoOutWithTheNextEmittedFrame) {
  TxRxReconfiguratorBaseband node(3);
  Configure(node, {{"OutputTxRxSet", 1}});
  node.BuildUp();
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_TRUE(StateChangesOf(s.Out()).empty());
  const Bytes skipped = MakeSet({{"Other", {{"Value", 1}}}});
  // This Tx 2 frame is skipped under set 1; its state changes are held back.
  WriteWrenFrame(s.records[1], 1, 2, TwoRows(), 2, 3, skipped);
  ASSERT_EQ(s.Run(node), ProcessResult::Break);
  WriteWrenFrame(s.records[1], 2, 2, TwoRows(), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(StateChangesOf(s.Out()), skipped);  // unchanged, byte for byte
  WriteWrenFrame(s.records[1], 3, 2, TwoRows(), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // Held changes go out once; the following frame carries none.
  EXPECT_TRUE(StateChangesOf(s.Out()).empty());
}

TEST(TxRxReconfigurator, StateChangesOfSeveralFramesAreMergedBySection) {
  TxRxReconfiguratorBaseband node(3);
  Configure(node, {{"OutputTxRxSets", std::vector<int32_t>{1, 3}}});
  node.BuildUp();
  Slots s;
  // Two skipped Tx2 frames, then an emitted one with changes of its own: nothing is lost, and a
  // later section replaces an earlier one of the same id.
  WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 2, 3, MakeSet({{"A", {{"Value", 1}}}, {"B", {{"Value", 1}}}}));
  ASSERT_EQ(s.Run(node), ProcessResult::Break);
  WriteWrenFrame(s.records[1], 1, 2, TwoRows(), 2, 3, MakeSet({{"B", {{"Value", 2}}}, {"C", {{"Value", 2}}}}));
  ASSERT_EQ(s.Run(node), ProcessResult::Break);
  WriteWrenFrame(s.records[1], 2, 2, TwoRows(), 2, 3,
                 MakeSet({{"C", {{"Value", 3}}}, {"ModeChange", {{"ModePresetIndex", 1}}}}));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);  // set 3 takes Tx2 frames, from this frame on
  const Bytes merged = StateChangesOf(s.Out());
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(merged));
  const auto* set = fb::GetSizePrefixedRoot<ser::ParameterSet>(merged.data());
  // Returns −1 when the section or its value is absent, so an absent value cannot pass as a real
  // one.
  auto valueOf = [set](const char* section) {
    const auto* v = ser::FindParameterValue(ser::FindSectionByName(set, section), "Value");
    return v ? ser::GetInt32At(v, 0).value_or(-1) : -1;
  };
  EXPECT_EQ(valueOf("A"), 1);
  // B comes from the second frame: its section replaced the first frame's.
  EXPECT_EQ(valueOf("B"), 2);
  EXPECT_EQ(valueOf("C"), 3);
  EXPECT_EQ(ser::GetInt32At(ser::FindParameterValue(ser::FindSectionByName(set, "ModeChange"), "ModePresetIndex"), 0),
            std::optional<int32_t>(1));
  // Four sections (A, B, C and ModeChange), so no id appears twice.
  EXPECT_EQ(set->array()->size(), 4u);
}

TEST(TxRxReconfigurator, RfFramesKeepTheirSampleRows) {
  TxRxReconfiguratorRf node(3);
  // Set 5 keeps Tx 2 with Rx 2: from the [2, 4] RF frame only row 1, samples 5 to 8, remains.
  Configure(node, {{"OutputTxRxSet", 5}});
  node.BuildUp();
  Slots s;
  const std::vector<float> rf{1, 2, 3, 4, 5, 6, 7, 8};
  WriteRfFrame(s.records[1], 0, 2, rf, 2, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto out = ReadArray(s.Out(), kWren, kRf);
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(out.floats, (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(ReadArray(s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{2});
  // An RF frame produces no BBIQ array.
  EXPECT_FALSE(ReadArray(s.Out(), kWren, kBbiq).present);
}

TEST(TxRxReconfigurator, RefusesWhatItCannotHandle) {
  {
    TxRxReconfiguratorBaseband node(3);
    // BuildUp without any output set configured is refused.
    EXPECT_EQ(Thrown<FlowConfigurationError>([&] { node.BuildUp(); }),
              "you need to specify the output set for the TxRxReconfigurator node");
  }
  {
    TxRxReconfiguratorBaseband node(3);
    Configure(node, {{"OutputTxRxSet", 7}});
    // Set 7 passes BuildUp but is refused on the first frame, with a configuration error.
    node.BuildUp();
    Slots s;
    WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 1, 3);
    EXPECT_EQ(Thrown<FlowConfigurationError>([&] { s.Run(node); }), "unsupported output txrx set");
  }
  struct Case {
    const char* what;
    uint16_t firstChannels, channels;
    size_t firstBins, bins;
    int32_t set;
    const char* text;
  };
  for (const Case& k : {Case{"row missing", 1, 1, 3, 3, 0, "receive row 1 of the output set is missing"},
                        Case{"more channels", 1, 2, 3, 3, 1, "frame of 2 channels"},
                        Case{"longer rows", 2, 2, 3, 4, 1, "rows of 8 values refused"}}) {
    TxRxReconfiguratorBaseband node(3);
    Configure(node, {{"OutputTxRxSet", k.set}});
    node.BuildUp();
    Slots s;
    WriteWrenFrame(s.records[1], 0, k.firstChannels, std::vector<float>(k.firstChannels * 2 * k.firstBins, 1.0f), 1, 3);
    // Equal shapes on both frames mean the first frame itself must be refused.
    if (k.firstChannels == k.channels && k.firstBins == k.bins) {
      EXPECT_NE(Thrown<FlowProcessError>([&] { s.Run(node); }).find(k.text), std::string::npos) << k.what;
      continue;
    }
    ASSERT_EQ(s.Run(node), ProcessResult::Continue) << k.what;
    WriteWrenFrame(s.records[1], 1, k.channels, std::vector<float>(k.channels * 2 * k.bins, 1.0f), 1, 3);
    EXPECT_NE(Thrown<FlowProcessError>([&] { s.Run(node); }).find(k.text), std::string::npos) << k.what;
  }
  {
    TxRxReconfiguratorBaseband node(3);
    Configure(node, {{"OutputTxRxSets", std::vector<int32_t>{0, 4}}});
    node.BuildUp();
    Slots s;
    WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 1, 3, ModeChange(2));
    // The list holds two entries, so index 2 is refused as a processing error.
    EXPECT_NE(Thrown<FlowProcessError>([&] { s.Run(node); }).find("ModePresetIndex 2 refused"), std::string::npos);
  }
}

TEST(TxChannelDecimator, PassesTheChosenTransmittersFramesByteForByte) {
  struct Case {
    int32_t use;
    uint32_t txMask;
    ProcessResult result;
  };
  // tx_channel_to_use 0 passes only mask 1; 1 passes masks 2 and 3, so mask 3 counts as channel 1,
  // as in the helper's transmitter table; −1 passed both masks tried.
  for (const Case& k :
       {Case{1, 1, ProcessResult::Break}, Case{1, 2, ProcessResult::Continue}, Case{1, 3, ProcessResult::Continue},
        Case{0, 1, ProcessResult::Continue}, Case{0, 2, ProcessResult::Break}, Case{0, 3, ProcessResult::Break},
        Case{-1, 1, ProcessResult::Continue}, Case{-1, 2, ProcessResult::Continue}}) {
    TxChannelDecimator node(5);
    Configure(node, {{"tx_channel_to_use", k.use}});
    Slots s;
    // The frame carries ModeChange(1), so the byte comparison also covers its state changes.
    WriteWrenFrame(s.records[1], 3, 2, TwoRows(), k.txMask, 3, ModeChange(1));
    ASSERT_EQ(s.Run(node), k.result) << k.use << " " << k.txMask;
    if (k.result != ProcessResult::Continue) continue;
    const auto in = s.records[1].GetFrameBytes();
    const auto out = s.Out().GetFrameBytes();
    // A passed frame must be identical to its input, byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(in.begin(), in.end()));
  }
}

TEST(TxChannelDecimator, RefusesFramesWithoutATransmitter) {
  TxChannelDecimator node(5);
  Slots s;
  // Mask 4 sets neither of the two transmitter bits.
  WriteWrenFrame(s.records[1], 0, 2, TwoRows(), 4, 3);
  EXPECT_EQ(Thrown<FlowProcessError>([&] { s.Run(node); }), "No active Tx channel in tx_mask in downconverter node");
  Quillon::Corvane::TestKit::radar::WriteFrame(s.records[1], 0, 0, kWren, {{kBbiq, {1, 2, 1}, {1, 2}}},
                                               {{kTxMask, {}}, {kRxMask, {1}}});
  // An empty Tx mask array is refused with a different text from a mask without an active
  // transmitter.
  EXPECT_EQ(Thrown<FlowProcessError>([&] { s.Run(node); }), "No TxMask found in signalframe input");
}

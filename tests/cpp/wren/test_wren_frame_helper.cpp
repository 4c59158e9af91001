// The multi-channel frame helper: TxRx sets and the expected order, the per-frame sequence check,
// the mask readers, and the refusal of frames whose arrays the owners could not index safely.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "kit/ErrorText.hpp"

namespace {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Form = WrenBBFrameHelper::Form;

// Used for both forms, even RF, as the test for an absent array checks.
constexpr const char* kNoArray =
    "Expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics";

struct FloatArray {
  // nullopt writes no shape vector at all, which is not the same as writing an empty one.
  std::optional<std::vector<uint16_t>> shape;  // nullopt: no shape vector
  std::vector<float> data;
};

struct FrameContent {
  // nullopt leaves an array out; an empty vector writes an array with no values. int32Masks writes
  // the masks as Int32 instead of UInt32.
  std::optional<std::vector<uint32_t>> tx;  // nullopt: no Tx mask array
  std::optional<std::vector<uint32_t>> rx;
  std::optional<FloatArray> rf;
  std::optional<FloatArray> bbiq;
  bool int32Masks = false;
};

// A finished size-prefixed frame built with the generated builders only; arrays ascend by id.
std::vector<uint8_t> MakeFrame(const FrameContent& content) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  auto mask = [&](uint32_t id, const std::optional<std::vector<uint32_t>>& values) {
    if (!values) return;
    // Every mask array gets the one-dimensional shape [count].
    auto shape = b.CreateVector(std::vector<uint16_t>{static_cast<uint16_t>(values->size())});
    fb::Offset<ser::VariantArray> array;
    if (content.int32Masks) {
      std::vector<int32_t> signedValues(values->begin(), values->end());
      // The Int32 and UInt32 data vectors go into different positional arguments of
      // CreateVariantArray, so each branch passes zeros for the other's slot.
      array = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(signedValues));
    } else {
      array = ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, b.CreateVector(*values));
    }
    arrays.push_back(ser::CreateSignalArray(b, id, array));
  };
  auto floats = [&](uint32_t id, const std::optional<FloatArray>& a) {
    if (!a) return;
    // A zero offset leaves the shape field unset.
    auto shape = a->shape ? b.CreateVector(*a->shape) : 0;
    auto data = b.CreateVector(a->data);
    arrays.push_back(
        ser::CreateSignalArray(b, id, ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
  };
  // The arrays are added in ascending numeric order of these ids.
  mask(0x17F316EFu, content.rx);
  floats(0x3E8DB7E1u, content.rf);
  mask(0x430CD721u, content.tx);
  floats(0x781AC48Bu, content.bbiq);
  // A single signal holds every array written.
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5DF51931u, b.CreateVector(arrays))};
  // FinishSizePrefixed puts the buffer's length in front, as the size-prefixed reading of a
  // FrameRecord needs.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 1000, 0, 0, b.CreateVector(signals)));
  // The bytes are copied out because the builder owns its buffer and frees it when it goes out of
  // scope.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Holds the product of the shape, plus extra, minus missing values; {2, 512} with missing 1 gives
// 1023. Each value equals its index, so Data()[1] == 1 shows that the pointer starts at the chosen
// array.
FloatArray Values(std::vector<uint16_t> shape, size_t extra = 0, size_t missing = 0) {
  size_t count = 1;
  for (uint16_t d : shape) count *= d;
  std::vector<float> data(count + extra - missing);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  return {std::move(shape), std::move(data)};
}

// A baseband frame [2, 2, 4] with the given masks.
FrameContent Masks(uint32_t tx, uint32_t rx) { return {{{tx}}, {{rx}}, std::nullopt, Values({2, 2, 4})}; }

// Feeds frames through one helper; returns the in-sync flag after each.
std::vector<bool> InSyncFlags(WrenBBFrameHelper& helper, const std::vector<std::pair<uint32_t, uint32_t>>& masks) {
  std::vector<bool> flags;
  for (const auto& [tx, rx] : masks) {
    // Each frame gets its own record; the helper's sequence position is what carries over from
    // frame to frame.
    FrameRecord record;
    record.Assign(MakeFrame(Masks(tx, rx)));
    // InSync reports whether this frame matched the pair that was due.
    flags.push_back(helper.UpdateSignalFrame(record).InSync());
  }
  return flags;
}

std::vector<std::pair<uint32_t, uint32_t>> Pairs(const TxRxMaskLists& lists) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Pairs the lists by index, so the Rx list must be at least as long as the Tx list.
  for (size_t i = 0; i < lists.txMasks.size(); ++i) pairs.emplace_back(lists.txMasks[i], lists.rxMasks[i]);
  return pairs;
}

std::vector<std::pair<uint32_t, uint32_t>> ExpectedOrder(const WrenBBFrameHelper& helper) {
  return Pairs({helper.Sequence().ExpectedTxMasks(), helper.Sequence().ExpectedRxMasks()});
}

using PairList = std::vector<std::pair<uint32_t, uint32_t>>;

// --- sets and the expected order -----------------------------------------------------------------

TEST(WrenBBFrameHelper, TxRxSetTable) {
  // Set 0 has both transmitters with Rx 3, and set 4 alternates Tx 1/Rx 2 with Tx 2/Rx 1. Sets 6,
  // 7 and −1 give empty lists.
  const std::vector<std::pair<TxRxSet, PairList>> table{
      {0, {{1, 3}, {2, 3}}}, {1, {{1, 1}}}, {2, {{1, 2}}}, {3, {{2, 1}}}, {4, {{1, 2}, {2, 1}}},
      {5, {{2, 2}}},         {6, {}},       {7, {}},       {-1, {}},
  };
  for (const auto& [set, pairs] : table) {
    SCOPED_TRACE(set);
    EXPECT_EQ(Pairs(GetTxRxSetMasks(set)), pairs);
  }
}

TEST(WrenBBFrameHelper, SetsAppendAndCountTransmitters) {
  struct Case {
    std::vector<TxRxSet> sets;
    PairList order;
    uint64_t txCount;
  };
  // Sets append in the order given, and set 7 adds nothing. The count is of distinct transmitters,
  // not pairs: {5, 3} gives two pairs, both Tx 2, and so a count of 1.
  const std::vector<Case> cases{
      {{}, {}, 0},
      {{4, 1}, {{1, 2}, {2, 1}, {1, 1}}, 2},
      {{1}, {{1, 1}}, 1},
      {{1, 7}, {{1, 1}}, 1},
      {{5, 3}, {{2, 2}, {2, 1}}, 1},
      {{7}, {}, 0},
      {{0}, {{1, 3}, {2, 3}}, 2},
  };
  for (const Case& c : cases) {
    WrenBBFrameHelper helper(7);
    for (TxRxSet set : c.sets) helper.AddTxRxSet(set);
    EXPECT_EQ(ExpectedOrder(helper), c.order);
    EXPECT_EQ(helper.TxChannelCount(), c.txCount);
  }
}

TEST(WrenBBFrameHelper, TxCountUsesOnlyTheTwoTransmitterBits) {
  WrenBBFrameHelper helper(1);
  // Masks 4 and 8 lie outside the two transmitter bits and are not counted, so only mask 1 counts.
  const std::vector<uint32_t> tx{4, 8, 1};
  const std::vector<uint32_t> rx{3, 3, 3};
  helper.AddTxRxConfiguration(tx, rx);
  EXPECT_EQ(helper.TxChannelCount(), 1u);
}

TEST(WrenBBFrameHelper, UnequalListsAreRefusedAndAppendNothing) {
  WrenBBFrameHelper helper(1);
  helper.AddTxRxSet(1);
  const std::vector<uint32_t> two{1, 2};
  const std::vector<uint32_t> one{3};
  EXPECT_EQ(ErrorText([&] { helper.AddTxRxConfiguration(two, one); }),
            "txMaskVec and rxMaskVec need to be same size when doing txrx config");
  // The same unequal lists are refused again, as a configuration error.
  EXPECT_THROW(helper.AddTxRxConfiguration(two, one), FlowConfigurationError);

  const std::vector<int32_t> channels{0, 1};
  const std::vector<uint8_t> codes{2};
  const char* sequenceText = "txSequenceVec and rxSequenceVec need to be same size when doing txrx config";
  EXPECT_EQ(ErrorText([&] { WrenBBFrameHelper::CreateTxRxMaskSequences(channels, codes); }), sequenceText);
  EXPECT_EQ(ErrorText([&] { helper.AddTxRxSequences(channels, codes); }), sequenceText);
  EXPECT_THROW(helper.AddTxRxSequences(channels, codes), FlowConfigurationError);

  // Neither refused call changed the order that set 1 had already built.
  EXPECT_EQ(ExpectedOrder(helper), (PairList{{1, 1}}));
  EXPECT_EQ(helper.TxChannelCount(), 1u);
}

TEST(WrenBBFrameHelper, SequencesFromChannelIndicesAndRxCodes) {
  const std::vector<int32_t> channels{0, 1, 33, -1, 31};
  const std::vector<uint8_t> codes{0, 1, 2, 3, 255};
  const TxRxMaskLists lists = WrenBBFrameHelper::CreateTxRxMaskSequences(channels, codes);
  // Channel indices 0 and 1 give masks 1 and 2; 33 gives 2 as 1 does, and −1 gives the same mask
  // as 31. Rx codes 0, 1 and 2 give masks 1, 2 and 3; codes 3 and 255 give 0.
  EXPECT_EQ(lists.txMasks, (std::vector<uint32_t>{1, 2, 2, 0x80000000u, 0x80000000u}));
  EXPECT_EQ(lists.rxMasks, (std::vector<uint32_t>{1, 2, 3, 0, 0}));

  // As the per-channel static removal configures it: Tx 0..n-1, both receivers each.
  WrenBBFrameHelper helper(1);
  const std::vector<int32_t> txs{0, 1};
  const std::vector<uint8_t> both{2, 2};
  // Tx 0 and 1, each with Rx code 2, give the same order as set 0.
  helper.AddTxRxSequences(txs, both);
  EXPECT_EQ(ExpectedOrder(helper), (PairList{{1, 3}, {2, 3}}));
  EXPECT_EQ(helper.TxChannelCount(), 2u);
}

// --- the sequence check --------------------------------------------------------------------------

TEST(WrenBBFrameHelper, SequenceCheckTable) {
  struct Case {
    const char* name;
    std::vector<TxRxSet> sets;
    PairList frames;
    std::vector<bool> inSync;
  };
  // A wrong frame still advances the position. In the second case, (2, 3) then matches the second
  // pair due, but a frame out of order is never resynchronised. Masks are compared as whole words:
  // (5, 3) fails against (1, 3) although bit 0 is set. Set 4 then 1 repeats three pairs, so frame
  // 5, (1, 1), fails against (2, 1).
  const std::vector<Case> cases{
      {"set 0 in order", {0}, {{1, 3}, {2, 3}, {1, 3}}, {true, true, true}},
      {"set 0, wrong first frame, then back in step", {0}, {{2, 3}, {2, 3}}, {false, true}},
      {"no resynchronisation", {0}, {{2, 3}, {1, 3}, {2, 3}}, {false, false, false}},
      {"no set: always in sync", {}, {{2, 1}, {0, 0}, {1, 3}}, {true, true, true}},
      {"whole words compared", {0}, {{5, 3}, {2, 7}, {1, 3}}, {false, false, true}},
      {"set 4 then 1", {4, 1}, {{1, 2}, {2, 1}, {1, 1}, {1, 2}, {1, 1}}, {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrenBBFrameHelper helper(3);
    for (TxRxSet set : c.sets) helper.AddTxRxSet(set);
    EXPECT_EQ(InSyncFlags(helper, c.frames), c.inSync);
  }
}

TEST(WrenBBFrameHelper, AppendingKeepsThePosition) {
  WrenBBFrameHelper helper(3);
  EXPECT_EQ(InSyncFlags(helper, {{1, 1}, {1, 1}, {1, 1}}), (std::vector<bool>{true, true, true}));
  // Three frames with no order give position 2: the position indexes the last checked frame.
  EXPECT_EQ(helper.Sequence().Position(), 2);
  helper.AddTxRxSet(0);
  // Position 3 modulo 2: the second pair of set 0 is due.
  EXPECT_EQ(InSyncFlags(helper, {{2, 3}, {1, 3}}), (std::vector<bool>{true, true}));
  // The fifth frame has index 4, and 4 modulo 2 is 0.
  EXPECT_EQ(helper.Sequence().Position(), 0);
}

TEST(WrenBBFrameHelper, AddingTheWholeOrderAgainKeepsIt) {
  // The same set again leaves the order (and what every frame is checked against) as it was.
  WrenBBFrameHelper again(3);
  WrenBBFrameHelper once(3);
  again.AddTxRxSet(0);
  once.AddTxRxSet(0);
  const PairList frames{{1, 3}, {2, 3}, {1, 3}, {1, 3}, {2, 3}};
  // Two helpers fed the same frames must agree frame by frame.
  EXPECT_EQ(InSyncFlags(again, frames), InSyncFlags(once, frames));
  again.AddTxRxSet(0);
  const std::vector<int32_t> txs{0, 1};
  const std::vector<uint8_t> both{2, 2};
  // The same pairs given as channels and Rx codes are also recognised as the whole order and not
  // appended.
  again.AddTxRxSequences(txs, both);  // the same pairs, given as channels and Rx codes
  EXPECT_EQ(ExpectedOrder(again), (PairList{{1, 3}, {2, 3}}));
  EXPECT_EQ(again.TxChannelCount(), 2u);
  EXPECT_EQ(InSyncFlags(again, frames), InSyncFlags(once, frames));
  EXPECT_EQ(again.Sequence().Position(), once.Sequence().Position());

  // A different set is appended, and so is a set that is only part of the order.
  struct Case {
    std::vector<TxRxSet> sets;
    PairList order;
  };
  // A set equal to the whole order adds nothing ({1, 1, 1} stays one pair). After {0, 4}, sets 0
  // and 4 are each only part of the order, so they are appended again.
  const std::vector<Case> cases{
      {{1, 1, 1}, {{1, 1}}},
      {{0, 4}, {{1, 3}, {2, 3}, {1, 2}, {2, 1}}},
      {{0, 4, 0}, {{1, 3}, {2, 3}, {1, 2}, {2, 1}, {1, 3}, {2, 3}}},
      {{0, 4, 4}, {{1, 3}, {2, 3}, {1, 2}, {2, 1}, {1, 2}, {2, 1}}},
  };
  for (const Case& c : cases) {
    WrenBBFrameHelper helper(3);
    for (TxRxSet set : c.sets) helper.AddTxRxSet(set);
    EXPECT_EQ(ExpectedOrder(helper), c.order);
  }
}

TEST(WrenBBFrameHelper, CheckRunsBeforeTheArrayIsLookedUp) {
  WrenBBFrameHelper helper(3);
  helper.AddTxRxSet(0);
  FrameRecord record;
  // Masks (2, 3) but no float arrays. Under set 0, (1, 3) is due, so the check fails before the
  // array lookup throws.
  record.Assign(MakeFrame({{{2}}, {{3}}, std::nullopt, std::nullopt}));
  EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(record); }), kNoArray);
  // The position still stands at the first frame, and the failed check is kept.
  EXPECT_EQ(helper.Sequence().Position(), 0);
  EXPECT_FALSE(helper.InSync());
}

// --- masks ---------------------------------------------------------------------------------------

TEST(WrenBBFrameHelper, ActiveTransmitter) {
  // Only the two low bits count, and bit 1 wins when both are set: 3 and 7 give 1, and 0x11 gives
  // 0.
  const std::vector<std::pair<uint32_t, uint32_t>> table{{1, 0}, {2, 1}, {3, 1}, {7, 1}, {0x11, 0}};
  for (const auto& [mask, channel] : table) {
    WrenBBFrameHelper helper(3);
    FrameRecord record;
    record.Assign(MakeFrame(Masks(mask, 3)));
    EXPECT_EQ(helper.UpdateSignalFrame(record).TxChannel(), channel) << mask;
  }
  // Masks with neither low bit set pass UpdateSignalFrame; the refusal comes only when TxChannel
  // is asked.
  for (uint32_t mask : {0u, 4u, 0xFFFFFFFCu}) {
    WrenBBFrameHelper helper(3);
    FrameRecord record;
    record.Assign(MakeFrame(Masks(mask, 3)));
    helper.UpdateSignalFrame(record);
    EXPECT_EQ(ErrorText([&] { helper.TxChannel(); }), "No active Tx channel in tx_mask node") << mask;
    EXPECT_THROW(helper.TxChannel(), FlowProcessError);
  }
}

TEST(WrenBBFrameHelper, ActiveReceivers) {
  WrenBBFrameHelper helper(3);
  FrameRecord record;
  record.Assign(MakeFrame(Masks(1, 2)));
  TxRxSequenceState& state = helper.UpdateSignalFrame(record);
  // Rx mask 2 has receiver 1 active and receiver 0 inactive. Asking for position 2 throws
  // std::out_of_range rather than answering false.
  EXPECT_FALSE(state.IsRxChannelActive(0));
  EXPECT_TRUE(state.IsRxChannelActive(1));
  EXPECT_EQ(ErrorText([&] { state.IsRxChannelActive(2); }), "invalid bitset position");
  EXPECT_THROW(state.IsRxChannelActive(2), std::out_of_range);
  // Each mask array holds one element.
  EXPECT_EQ(state.GetRxMask().size(), 1u);
  EXPECT_EQ(state.GetTxMask()[0], 1u);
}

TEST(WrenBBFrameHelper, MissingMasksAreRefusedWhenAsked) {
  WrenBBFrameHelper helper(3);
  FrameRecord record;
  // No Tx mask array and an empty Rx mask. With no order configured, UpdateSignalFrame succeeds
  // and every refusal comes from the readers.
  record.Assign(MakeFrame({std::nullopt, std::vector<uint32_t>{}, std::nullopt, Values({1, 2, 4})}));
  helper.UpdateSignalFrame(record);  // no order: masks are not read
  EXPECT_EQ(ErrorText([&] { helper.GetTxMask(); }), "No TxMask found in signalframe input");
  EXPECT_EQ(ErrorText([&] { helper.GetRxMask(); }), "No RxMask found in signalframe input");
  EXPECT_EQ(ErrorText([&] { helper.TxChannel(); }), "No TxMask found in signalframe input");
  // Without masks, the receiver query throws a FlowProcessError, not the out_of_range seen above.
  EXPECT_THROW(helper.IsRxChannelActive(0), FlowProcessError);
}

TEST(WrenBBFrameHelper, MasksOfAnotherTypeAreRefusedByTheReader) {
  WrenBBFrameHelper helper(3);
  // Set 1 makes UpdateSignalFrame read the masks, so Int32 masks are refused at once.
  helper.AddTxRxSet(1);
  FrameRecord record;
  FrameContent content = Masks(1, 1);
  content.int32Masks = true;
  record.Assign(MakeFrame(content));
  // rfind at position 0 tests only that the text starts with this prefix.
  EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(record); }).rfind("Semantic has bad datatype. ", 0), 0u);
}

// --- arrays --------------------------------------------------------------------------------------

TEST(WrenBBFrameHelper, CountsAndDataOfBothForms) {
  struct Case {
    Form form;
    FrameContent content;
    uint64_t channels;
    uint64_t samples;
  };
  // RF reads the rf array as [channels, samples], and Baseband reads bbiq as [channels, 2, bins].
  // Counts come from the shape, not the data length: 5 extra RF values still give 8 samples, and a
  // four-dimensional [3, 2, 4, 1] with one extra value is accepted as 3 channels of 4 bins. Each
  // form ignores the other array.
  const std::vector<Case> cases{
      {Form::RF, {{{1}}, {{3}}, Values({2, 512}), std::nullopt}, 2, 512},
      {Form::Baseband, {{{1}}, {{3}}, std::nullopt, Values({2, 2, 256})}, 2, 256},
      {Form::RF, {{{1}}, {{3}}, Values({1, 8}, 5), Values({3, 2, 4})}, 1, 8},
      {Form::Baseband, {{{1}}, {{3}}, Values({1, 8}), Values({3, 2, 4, 1}, 1)}, 3, 4},
  };
  for (const Case& c : cases) {
    WrenBBFrameHelper helper(3);
    FrameRecord record;
    record.Assign(MakeFrame(c.content));
    helper.UpdateSignalFrame(record, c.form);
    EXPECT_EQ(helper.ChannelCount(), c.channels);
    EXPECT_EQ(helper.SampleCount(), c.samples);
    ASSERT_NE(helper.Data(), nullptr);
    EXPECT_EQ(helper.Data()[1], 1.0f);
  }
}

TEST(WrenBBFrameHelper, InPlaceOwnersWriteThroughTheDataPointer) {
  WrenBBFrameHelper helper(3);
  FrameRecord record;
  record.Assign(MakeFrame(Masks(1, 3)));
  helper.UpdateSignalFrame(record);
  // Data points into the record's own buffer; bbiq has the highest id, so it is the last array
  // read back below.
  helper.Data()[5] = -2.0f;
  const auto* frame = record.GetSignalFrame();
  const auto* arrays = frame->signals()->Get(0)->arrays();
  EXPECT_EQ(arrays->Get(arrays->size() - 1)->array()->data_float()->Get(5), -2.0f);
}

TEST(WrenBBFrameHelper, AbsentArrayIsTheSameErrorForBothForms) {
  for (Form form : {Form::Baseband, Form::RF}) {
    WrenBBFrameHelper helper(3);
    FrameRecord record;
    // Each form finds only its own array; an empty one counts as absent.
    record.Assign(MakeFrame(form == Form::RF ? FrameContent{{{1}}, {{3}}, FloatArray{{{2, 0}}, {}}, Values({1, 2, 4})}
                                             : FrameContent{{{1}}, {{3}}, Values({2, 4}), std::nullopt}));
    EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(record, form); }), kNoArray);
    EXPECT_THROW(helper.UpdateSignalFrame(record, form), FlowProcessError);
  }
  // A record without a frame at all.
  WrenBBFrameHelper helper(3);
  // A record holding no bytes gets the same text.
  FrameRecord empty;
  EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(empty); }), kNoArray);
  FrameRecord raw;
  // A record filled through AssignRaw is refused with the same text, as if it held no frame.
  raw.AssignRaw(MakeFrame(Masks(1, 3)));
  EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(raw); }), kNoArray);
}

TEST(WrenBBFrameHelper, ArraysOwnersCannotIndexAreRefused) {
  struct Case {
    const char* name;
    Form form;
    FloatArray array;
    const char* expected;
  };
  // Every text carries the node id 9 and the shape. [2, 512] needs 1024 values but holds 1023; [2,
  // 2, 256] needs 1024 but holds 1000. 65535⁶·2 exceeds 2⁶⁴ and is still reported as needing more
  // values, not wrapped around to a small count.
  const std::vector<Case> cases{
      {"RF of one dimension", Form::RF, Values({512}),
       "node 9: ARRAY_SEMANTIC_RF_FLOAT32 needs 2 dimensions [channels, samples], got shape [512]"},
      {"RF without shape", Form::RF, FloatArray{std::nullopt, std::vector<float>(4)},
       "node 9: ARRAY_SEMANTIC_RF_FLOAT32 needs 2 dimensions [channels, samples], got shape []"},
      {"BBIQ of two dimensions", Form::Baseband, Values({2, 256}),
       "node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 needs 3 dimensions [channels, 2, bins], got shape [2, 256]"},
      {"BBIQ with three rows per channel", Form::Baseband, Values({2, 3, 4}),
       "node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 needs an I and a Q row per channel [channels, 2, bins], got shape [2, 3, "
       "4]"},
      {"RF shorter than its shape", Form::RF, Values({2, 512}, 0, 1),
       "node 9: ARRAY_SEMANTIC_RF_FLOAT32 of shape [2, 512] needs more values than the 1023 it holds"},
      {"BBIQ shorter than its shape", Form::Baseband, Values({2, 2, 256}, 0, 24),
       "node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 of shape [2, 2, 256] needs more values than the 1000 it holds"},
      {"BBIQ of a count beyond 64 bits", Form::Baseband,
       FloatArray{std::vector<uint16_t>{65535, 2, 65535, 65535, 65535, 65535, 65535}, std::vector<float>(8)},
       "node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 of shape [65535, 2, 65535, 65535, 65535, 65535, 65535] needs more values "
       "than the 8 it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameContent content{{{1}}, {{3}}, std::nullopt, std::nullopt};
    (c.form == Form::RF ? content.rf : content.bbiq) = c.array;
    WrenBBFrameHelper helper(9);
    FrameRecord record;
    record.Assign(MakeFrame(content));
    EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(record, c.form); }), c.expected);
    EXPECT_THROW(helper.UpdateSignalFrame(record, c.form), FlowProcessError);
    // After a refusal, no pointer or count from the refused frame remains.
    EXPECT_EQ(helper.Data(), nullptr);
    EXPECT_EQ(helper.ChannelCount(), 0u);
  }
}

TEST(WrenBBFrameHelper, ConfiguredOrderRefusesFramesWithoutMaskValues) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint32_t>> tx;
    std::optional<std::vector<uint32_t>> rx;
    const char* expected;
  };
  // An empty Tx mask is refused like an absent one. Tx is checked before Rx, so a frame with no
  // masks at all gets the Tx text.
  const std::vector<Case> cases{
      {"empty Tx mask", std::vector<uint32_t>{}, std::vector<uint32_t>{3}, "No TxMask found in signalframe input"},
      {"no Tx mask", std::nullopt, std::vector<uint32_t>{3}, "No TxMask found in signalframe input"},
      {"empty Rx mask", std::vector<uint32_t>{1}, std::vector<uint32_t>{}, "No RxMask found in signalframe input"},
      {"no masks", std::nullopt, std::nullopt, "No TxMask found in signalframe input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrenBBFrameHelper helper(3);
    helper.AddTxRxSet(0);
    FrameRecord record;
    record.Assign(MakeFrame({c.tx, c.rx, std::nullopt, Values({2, 2, 4})}));
    EXPECT_EQ(ErrorText([&] { helper.UpdateSignalFrame(record); }), c.expected);
    EXPECT_THROW(helper.UpdateSignalFrame(record), FlowProcessError);
    EXPECT_EQ(helper.Sequence().Position(), 1);  // the position advanced on both frames
  }
}

}  // namespace

// The Tarn-to-Wren re-labelling node: values, masks, header and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/MultiChannelRadarDataTransformer.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// Drives node 8 with records[0] as the parent input and records[1] as its output; Run processes
// into slot 1.
struct Rig {
  MultiChannelRadarDataTransformer node{8};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parents{0};
  ProcessResult Run() { return node.Process(records, parents, 1); }
};

// Returns the values of the Bool array with semantic `array` under the Wren signal and fills
// `shape`. If the array appears more than once, the last match wins. A missing, non-Bool or
// data-less array gives an empty vector and leaves `shape` untouched.
std::vector<uint8_t> Bools(FrameRecord& record, uint32_t array, std::vector<uint16_t>& shape) {
  const ser::VariantArray* v = nullptr;
  for (const auto* signal : *record.GetSignalFrame()->signals())
    if (signal->signal_semantic() == kWren)
      for (const auto* entry : *signal->arrays())
        if (entry->array_semantic() == array) v = entry->array();
  if (v == nullptr || v->type() != ser::VariantType::Bool || v->data_bool() == nullptr) return {};
  shape.assign(v->shape()->begin(), v->shape()->end());
  return {v->data_bool()->begin(), v->data_bool()->end()};
}

}  // namespace

TEST(MultiChannelRadarDataTransformer, IsRegisteredUnderItsNameHash) {
  EXPECT_EQ(ser::Fnv1a32("MultiChannelRadarDataTransformer"), 0x9562ADF6u);
  EXPECT_TRUE(NodeRegistry::Instance().Find(0x9562ADF6u));
}

TEST(MultiChannelRadarDataTransformer, TarnBecomesOneWrenChannelWithBothMasksSet) {
  Rig rig;
  // Two rows of five bins.
  std::vector<float> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The timestamp needs more than 32 bits, so the header copy must keep it whole.
  WriteFrame(rig.records[0], 17, 123456789012u, kTarn, {{kBbiq, {2, 5}, values}}, {}, {}, RangeInfoSet(5));
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto out = ReadArray(rig.records[1], kWren, kBbiq);
  EXPECT_EQ(out.type, ser::VariantType::Float);
  // A leading channel axis of one is added; the values keep their order.
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{1, 2, 5}));
  EXPECT_EQ(out.floats, values);
  // Each mask holds one true entry shaped {1, 1}, for the one channel.
  for (uint32_t mask : {kRxMask, kTxMask}) {
    std::vector<uint16_t> shape;
    EXPECT_EQ(Bools(rig.records[1], mask, shape), (std::vector<uint8_t>{1})) << mask;
    EXPECT_EQ(shape, (std::vector<uint16_t>{1, 1}));
  }
  // The output holds exactly these three arrays, in this order.
  EXPECT_EQ(ArraySemantics(rig.records[1]), (std::vector<uint32_t>{kRxMask, kTxMask, kBbiq}));
  const auto* frame = rig.records[1].GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 17u);
  EXPECT_EQ(frame->timestamp(), 123456789012u);
  EXPECT_EQ(frame->tag(), 0u);
  // Only the Wren signal is written; the Tarn signal is not carried over.
  EXPECT_EQ(frame->signals()->size(), 1u);
  EXPECT_FALSE(HasStateChanges(rig.records[1]));
}

TEST(MultiChannelRadarDataTransformer, TakesTheFirstTwoRowsOfALongerArray) {
  Rig rig;
  // Shape {3, 2}: only the first 2 × 2 = 4 values are taken, and the third row is dropped.
  WriteFrame(rig.records[0], 1, 1, kTarn, {{kBbiq, {3, 2}, {1, 2, 3, 4, 5, 6}}});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(rig.records[1], kWren, kBbiq).floats, (std::vector<float>{1, 2, 3, 4}));
}

TEST(MultiChannelRadarDataTransformer, RefusesWhatItCannotRelabel) {
  // The text for an input whose signal isn't Tarn.
  const std::string missing =
      "MultichannelRadarDataTransformer expected SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see "
      "Semantics";
  // Each case writes one Float bbiq array under `signal`; `text` must appear somewhere in the
  // message.
  struct Case {
    const char* what;
    uint32_t signal;
    std::vector<uint16_t> shape;
    std::vector<float> values;
    std::string text;
  } cases[] = {
      {"another signal", kWren, {2, 2}, {1, 2, 3, 4}, missing},
      {"one dimension", kTarn, {4}, {1, 2, 3, 4}, "has 1 dimensions; need [2, bins]"},
      {"short data", kTarn, {2, 3}, {1, 2, 3, 4, 5}, "holds 5 values; 3 bins need 6"},
  };
  for (const auto& c : cases) {
    Rig rig;
    WriteFrame(rig.records[0], 1, 1, c.signal, {{kBbiq, c.shape, c.values}});
    // The message is matched as a substring first, then the exception type is checked on a second
    // run.
    const std::string text = ErrorText([&] { rig.Run(); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    EXPECT_THROW(rig.Run(), FlowProcessError) << c.what;
  }
  Rig rig;
  // Int32 values under the bbiq semantic.
  WriteFrame(rig.records[0], 1, 1, kTarn, {}, {}, {{kBbiq, {2, 1}, {1, 2}}});
  // rfind at position 0 checks that the message starts with this text.
  EXPECT_EQ(ErrorText([&] { rig.Run(); }).rfind("Semantic has bad datatype. ", 0), 0u);
  std::vector<uint32_t> none;
  // With no parents the node reads nothing and returns Break, instead of refusing the bad frame
  // still held in records[0].
  EXPECT_EQ(rig.node.Process(rig.records, none, 1), ProcessResult::Break);
}

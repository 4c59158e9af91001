// The FFT-only node: NFFT through its section, windowing with wrap-around products, zero padding,
// the half swap and squared magnitudes where no transform runs, output shapes, and the refusals.
// (The transforms themselves are compared bit for bit with the cmsisdsp wheel in
// tests/python/test_trevi_signal_nodes.py.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/FFTOnly.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// Array semantic ids the frames use: kIq for the input samples and the complex output, kWindow for
// the window, kPower for squared magnitudes, and kShorts for the 16-bit output.
constexpr uint32_t kIq = 0x1AA79BACu, kWindow = 0xB6DD9CA0u, kPower = 0x91532C95u, kShorts = 0x96A24EB2u;

// Run processes records[0] into records[1], with record 0 as the only parent.
struct Rig {
  FFTOnly node{3};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parents{0};

  explicit Rig(int32_t nfft) { Set(nfft); }
  // Publishes a set whose only section, "fft", holds NFFT. The section reference names that
  // section, so the node reads it.
  void Set(int32_t nfft) {
    node.SetParameters(FlowContext{}, MakeSet({{"fft", {{"NFFT", nfft}}}}),
                       std::vector<SectionRef>{{0, ser::Fnv1a32("fft")}});
  }
  // The frame's timestamp is 500 + sequence. The window array's shape is its own length.
  void Feed(std::vector<uint16_t> shape, std::vector<int32_t> iq, std::vector<int32_t> window, uint32_t sequence = 4) {
    const uint16_t w = static_cast<uint16_t>(window.size());
    WriteFrame(records[0], sequence, 500 + sequence, kTarn, {}, {}, {{kIq, shape, iq}, {kWindow, {w}, window}});
  }
  ProcessResult Run() { return node.Process(records, parents, 1); }
  ArrayView Out(uint32_t array) { return ReadArray(records[1], kTarn, array); }
};

// Keeps the low 32 bits of the 64-bit product as a signed value: 0x7FFFFFFF * -2 is -(2^32 - 2),
// whose low 32 bits are 2.
int32_t Low32(int64_t a, int64_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a * b)); }
// Each square is shifted right by 33 in 64 bits before the sum: re = 1 << 20 gives 2^40 >> 33 =
// 128.
int32_t MagSquared(int32_t re, int32_t im) {
  return static_cast<int32_t>(((int64_t{re} * re) >> 33) + ((int64_t{im} * im) >> 33));
}

}  // namespace

TEST(FFTOnly, IsRegisteredUnderItsNameHash) {
  EXPECT_EQ(ser::Fnv1a32("fftOnlyNode"), 0xD418773Du);
  EXPECT_TRUE(NodeRegistry::Instance().Find(0xD418773Du));
}

TEST(FFTOnly, WithoutATransformSizeTheWindowedZeroPaddedRowIsSwappedAndSquared) {
  // NFFT 6: no kernel; count 3 is zero-padded to 6, then values 3..5 come first.
  Rig rig(6);
  const std::vector<int32_t> iq{1 << 20, -(1 << 21), 0x7FFFFFFF, 3 << 19, 5, -(1 << 30)};  // I0..2, Q0..2
  const std::vector<int32_t> window{1 << 10, 3, -2};
  rig.Feed({2, 3}, iq, window, 9);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // The buffer holds twelve ints, interleaved as I,Q pairs for six complex values; pairs 3 to 5
  // are the zero padding.
  std::vector<int32_t> windowed(12, 0);
  for (int i = 0; i < 3; ++i) {
    // Example: (1 << 20) * 1024 = 2^30, and 0x7FFFFFFF * -2 keeps only the low bits, 2.
    windowed[2 * i] = Low32(iq[i], window[i]);
    windowed[2 * i + 1] = Low32(iq[3 + i], window[i]);
  }
  // The half swap puts the padded pairs 3 to 5 first and pairs 0 to 2 after them.
  std::vector<int32_t> swapped(windowed.begin() + 6, windowed.end());
  swapped.insert(swapped.end(), windowed.begin(), windowed.begin() + 6);
  const auto spectrum = rig.Out(kIq);
  EXPECT_EQ(spectrum.shape, (std::vector<uint16_t>{1, 12}));
  EXPECT_EQ(spectrum.ints, swapped);
  std::vector<int32_t> power;
  for (int i = 0; i < 6; ++i) power.push_back(MagSquared(swapped[2 * i], swapped[2 * i + 1]));
  const auto squares = rig.Out(kPower);
  EXPECT_EQ(squares.shape, (std::vector<uint16_t>{1, 6}));
  EXPECT_EQ(squares.ints, power);
  // The 16-bit path: low 16 bits of sample and window, low 16 bits of their product, not swapped.
  std::vector<int16_t> shorts(12, 0);
  for (int i = 0; i < 3; ++i) {
    // Both operands are cut to 16 bits before the multiply: 0x7FFFFFFF gives 0xFFFF, -2 gives
    // 0xFFFE, and the low 16 bits of their product are 2.
    const auto product = [&](int32_t x) {
      return static_cast<int16_t>(
          static_cast<uint16_t>(uint32_t{static_cast<uint16_t>(x)} * static_cast<uint16_t>(window[i])));
    };
    shorts[2 * i] = product(iq[i]);
    shorts[2 * i + 1] = product(iq[3 + i]);
  }
  const auto q15 = rig.Out(kShorts);
  EXPECT_EQ(q15.type, ser::VariantType::Int16);
  EXPECT_EQ(q15.shape, (std::vector<uint16_t>{1, 12}));
  EXPECT_EQ(q15.shorts, shorts);
  // The three outputs are written in this order.
  EXPECT_EQ(ArraySemantics(rig.records[1]), (std::vector<uint32_t>{kIq, kPower, kShorts}));
  const auto* frame = rig.records[1].GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 9u);
  // 500 + 9, from Feed's sequence argument.
  EXPECT_EQ(frame->timestamp(), 509u);
  EXPECT_EQ(frame->tag(), 0u);
  EXPECT_FALSE(HasStateChanges(rig.records[1]));
}

TEST(FFTOnly, RowsKeepTheirPlaceAndAFrameWithFewerRowsLeavesTheRestZero) {
  Rig rig(4);
  // [3 rows, 2, count 2]: row r holds I = (r+1, r+1), Q = 0; window (1, 1).
  rig.Feed({3, 2, 2}, {1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 0, 0}, {1, 1});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.Out(kIq).shape, (std::vector<uint16_t>{3, 8}));
  // The 16-bit output flattens all three rows into one row of 3 * 8 values.
  EXPECT_EQ(rig.Out(kShorts).shape, (std::vector<uint16_t>{1, 24}));
  // Each row (r+1, 0), (r+1, 0) is padded with two zero pairs to NFFT 4, then half-swapped, so the
  // zeros come first.
  EXPECT_EQ(rig.Out(kIq).ints,
            (std::vector<int32_t>{0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0, 3, 0, 3, 0}));
  // With one row, rows 1 and 2 of the three-row output are written as zeros.
  rig.Feed({2, 2}, {7, 7, 0, 0}, {1, 1});  // one row only
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.Out(kIq).ints,
            (std::vector<int32_t>{0, 0, 0, 0, 7, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FFTOnly, ATwoDimensionalInputIsOneRow) {
  Rig rig(16);
  std::vector<int32_t> iq(32, 1 << 16), window(16, 1 << 8);
  rig.Feed({2, 16}, iq, window);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.Out(kIq).shape, (std::vector<uint16_t>{1, 32}));
  EXPECT_EQ(rig.Out(kPower).shape, (std::vector<uint16_t>{1, 16}));
  EXPECT_EQ(rig.Out(kShorts).shape, (std::vector<uint16_t>{1, 32}));
  // A constant row transforms to one bin (0), which the swap moves to the middle.
  const auto power = rig.Out(kPower).ints;
  // With 16 bins, the swap moves bin 0 to index 8.
  for (size_t i = 0; i < power.size(); ++i) EXPECT_EQ(power[i] != 0, i == 8) << i;
}

TEST(FFTOnly, RefusesFramesOutsideItsLayout) {
  struct Case {
    const char* what;
    std::vector<uint16_t> shape;
    size_t values;
    size_t window;
    const char* text;
  } cases[] = {
      {"count above NFFT", {2, 9}, 18, 9, "fftsize in incoming signalframe doesnt match registered parameter"},
      {"window shorter than count", {2, 8}, 16, 7, "the window array 0xB6DD9CA0 holds 7 values; need 8"},
      {"one dimension", {16}, 16, 8, "has 1 dimensions"},
      {"three components", {1, 3, 4}, 12, 8, "second-last dimension is 3"},
      {"data shorter than the shape", {2, 2, 8}, 20, 8, "holds 20 values, fewer than its shape's 32"},
  };
  // Each case starts from a fresh node at NFFT 8.
  for (const auto& c : cases) {
    Rig rig(8);
    rig.Feed(c.shape, std::vector<int32_t>(c.values, 1), std::vector<int32_t>(c.window, 1));
    const std::string text = ErrorText([&] { rig.Run(); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    // A second Run throws again, so a refused frame leaves the node refusing the same input.
    EXPECT_THROW(rig.Run(), FlowProcessError) << c.what;
  }
}

TEST(FFTOnly, RefusesMoreRowsOrAnotherNfftAfterTheFirstFrame) {
  Rig rig(8);
  rig.Feed({2, 2, 8}, std::vector<int32_t>(32, 1), std::vector<int32_t>(8, 1));
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // The first frame fixed two rows, so a three-row frame is refused.
  rig.Feed({3, 2, 8}, std::vector<int32_t>(48, 1), std::vector<int32_t>(8, 1));
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("a frame of 3 rows; the first frame fixed 2"), std::string::npos);
  rig.Feed({2, 2, 8}, std::vector<int32_t>(32, 1), std::vector<int32_t>(8, 1));
  // The new NFFT is accepted by Set and refused only when the next frame runs.
  rig.Set(16);
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("NFFT changed from 8 to 16"), std::string::npos);
  EXPECT_THROW(rig.Run(), FlowProcessError);
}

TEST(FFTOnly, RefusesNfftOutsideOneTo1024AtSetParameters) {
  // Values from 1 to 1024 are accepted; 0, negatives and 1025 throw at SetParameters, before any
  // frame.
  for (int32_t bad : {0, -16, 1025}) {
    FFTOnly node(1);
    const auto set = MakeSet({{"fft", {{"NFFT", bad}}}});
    const std::vector<SectionRef> sections{{0, ser::Fnv1a32("fft")}};
    EXPECT_THROW(node.SetParameters(FlowContext{}, set, sections), FlowConfigurationError) << bad;
  }
  FFTOnly node(1);
  node.SetParameters(FlowContext{}, MakeSet({{"fft", {{"NFFT", 1024}}}}),
                     std::vector<SectionRef>{{0, ser::Fnv1a32("fft")}});
  EXPECT_EQ(node.NFFT, 1024);
  // A set without the key, or published without sections, leaves it.
  node.SetParameters(FlowContext{}, MakeSet({{"fft", {{"Other", 3}}}}),
                     std::vector<SectionRef>{{0, ser::Fnv1a32("fft")}});
  // With no section references the set is not read, so even the out-of-range 2000 changes nothing.
  node.SetParameters(FlowContext{}, MakeSet({{"fft", {{"NFFT", 2000}}}}), {});
  EXPECT_EQ(node.NFFT, 1024);
}

TEST(FFTOnly, RefusesBuffersBeyondTheirCapacity) {
  Rig rig(1024);
  // 19 rows of 1024: 19456 powers > 18432.
  rig.Feed({19, 2, 1}, std::vector<int32_t>(38, 1), {1});
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("exceed the buffers"), std::string::npos);
}

TEST(FFTOnly, NeedsAParentAndItsIqArray) {
  Rig rig(16);
  std::vector<uint32_t> none;
  // With no parent the node returns Break without throwing.
  EXPECT_EQ(rig.node.Process(rig.records, none, 1), ProcessResult::Break);
  // The frame carries only a kBbiq array, so the missing IQ array is named in the error.
  WriteFrame(rig.records[0], 1, 1, kTarn, {{kBbiq, {2, 2}, {1, 2, 3, 4}}});
  EXPECT_NE(ErrorText([&] { rig.Run(); }).find("ARRAY_SEMANTIC_BBIQ_INT32"), std::string::npos);
}

// "MframeMemoryRemovalNode": the memory of the previous 16-sample block removed in place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/Wren/MFrameRemovalNode/MFrameRemovalNode.hpp"
#include "WrenNodeTesting.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

// Each value is seed + 0.75·((i·7919) mod 23) − 4, so values lie between seed − 4 and seed + 12.5.
// The pattern repeats every 23 samples, not every 16, so a sample and the one a block earlier
// usually differ and the subtraction shows up in the result.
std::vector<float> Samples(size_t n, float seed) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = seed + 0.75f * static_cast<float>((i * 7919) % 23) - 4.0f;
  return x;
}

// The id 12 is the "node 12" in the refusal texts below. The InPlace flag must be set before
// BuildUp, because BuildUp refuses a node without it, as the last test shows. Every node is built
// for two channels.
std::unique_ptr<MFrameRemoval> MakeNode(float factor) {
  auto node = std::make_unique<MFrameRemoval>(12);
  node->flags = NodeFlags::InPlace;
  Configure(*node, {{"MFrameMemoryFactor", factor}, {"channel_count", int32_t{2}}});
  node->BuildUp();
  return node;
}

// Expected rows: x'[16k + i] = x[16k + i] - f x[16(k - 1) + i] for whole blocks, the rest as it was.
std::vector<float> Removed(const std::vector<float>& x, size_t channels, size_t blocks, float f) {
  // y starts as a copy, so block 0 of each channel and any samples after the last whole block keep
  // their input values.
  std::vector<float> y = x;
  // Channels are stored one after another, so n is one channel's length and channel c starts at
  // c·n.
  const size_t n = x.size() / channels;
  // Each block uses the original x of the block before it, not an already reduced one. Example: 2
  // channels of 32 samples with f = 0.5 gives n = 32 and 2 blocks, so only y[16..31] and y[48..63]
  // change, each by minus half the sample 16 places earlier in the same channel.
  for (size_t c = 0; c < channels; ++c)
    for (size_t k = 1; k < blocks; ++k)
      for (size_t i = 0; i < 16; ++i) y[c * n + 16 * k + i] = x[c * n + 16 * k + i] - f * x[c * n + 16 * (k - 1) + i];
  return y;
}

}  // namespace

TEST(MFrameRemoval, RemovesThePreviousBlocksMemoryInPlace) {
  struct Case {
    float factor;
    size_t first, second;
  };
  // m is fixed by the first frame: 40 samples after 32 keep m = 2 and leave samples 32 to 39.
  for (const Case& k : {Case{0.0f, 32, 32}, Case{0.5f, 32, 32}, Case{0.5f, 32, 40}, Case{-0.3f, 64, 64}}) {
    // A fresh node for each case, so the block count fixed by one case's first frame cannot reach
    // the next case.
    auto node = MakeNode(k.factor);
    Slots s;
    // Two channels of k.first samples each.
    const std::vector<float> a = Samples(2 * k.first, 1.0f);
    // The last two arguments become the Tx and Rx masks, 1 and 3; the Tx mask is read back
    // unchanged at the end of the loop.
    WriteRfFrame(s.records[1], 0, 2, a, 1, 3);
    ASSERT_EQ(s.Run(*node), ProcessResult::Continue);
    // The result is read from the input record itself, because the node overwrites its input in
    // place.
    const auto first = radar::ReadArray(s.records[1], radar::kWren, kRf).floats;
    // k.first / 16 whole blocks: 32 samples give 2 blocks, 64 give 4.
    const auto want = Removed(a, 2, k.first / 16, k.factor);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(first[i], want[i], 1e-6) << k.factor << " " << i;
    // A factor of zero must return the input exactly, not just within the tolerance.
    if (k.factor == 0.0f) EXPECT_EQ(first, a);

    const std::vector<float> b = Samples(2 * k.second, -2.0f);
    WriteRfFrame(s.records[1], 1, 2, b, 1, 3);
    ASSERT_EQ(s.Run(*node), ProcessResult::Continue);
    const auto second = radar::ReadArray(s.records[1], radar::kWren, kRf).floats;
    // The block count still comes from the first frame. With 40 samples, Removed uses n = 40 but
    // only 2 blocks, so samples 32 to 39 of each channel pass unchanged. Block 0 of b is also left
    // as it was, so nothing of frame a is subtracted from frame b.
    const auto want2 = Removed(b, 2, k.first / 16, k.factor);
    for (size_t i = 0; i < want2.size(); ++i) ASSERT_NEAR(second[i], want2[i], 1e-6) << i;
    EXPECT_EQ(radar::ReadArray(s.records[1], radar::kWren, radar::kTxMask).uints, std::vector<uint32_t>{1});
  }
}

TEST(MFrameRemoval, RefusesFramesItCannotSplitIntoTheFirstFramesBlocks) {
  {
    auto node = MakeNode(0.5f);
    Slots s;
    WriteRfFrame(s.records[1], 0, 1, Samples(32, 0.0f), 1, 1);
    ASSERT_EQ(s.Run(*node), ProcessResult::Continue);
    // 48 samples after a first frame of 32 are refused with this text, although 40 after 32 were
    // accepted in the test above.
    WriteRfFrame(s.records[1], 1, 1, Samples(48, 0.0f), 1, 1);
    EXPECT_EQ(ErrorText([&] { s.Run(*node); }), "bad rangebin data in MFrameRemovalNode");
  }
  {
    auto node = MakeNode(0.5f);
    Slots s;
    // 8 samples per channel is less than one 16-sample block, so even the first frame is refused.
    WriteRfFrame(s.records[1], 0, 1, Samples(8, 0.0f), 1, 1);
    EXPECT_EQ(ErrorText([&] { s.Run(*node); }),
              "MframeMemoryRemovalNode node 12: 8 samples refused, at least one block of 16 is needed");
    // Masks must be there.
    radar::WriteFrame(s.records[1], 0, 0, radar::kWren, {{kRf, {1, 32}, Samples(32, 0.0f)}}, {{radar::kTxMask, {1}}});
    // This frame holds an RF array and a Tx mask, but no Rx mask array.
    EXPECT_EQ(ErrorText([&] { s.Run(*node); }), "No RxMask found in signalframe input");
    // The helper writes a baseband frame, so the RF array this node looks up is not there and the
    // refusal names the RF semantic.
    radar::WriteWrenFrame(s.records[1], 0, 1, std::vector<float>(4), 1, 1);
    EXPECT_EQ(ErrorText([&] { s.Run(*node); }),
              "FSB expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics");
  }
  // No InPlace flag is set and nothing is configured, so BuildUp is refused.
  MFrameRemoval plain(12);
  EXPECT_EQ(ErrorText([&] { plain.BuildUp(); }),
            "MframeMemoryRemovalNode node 12: processInplace=true not set in flow");
}

// exampleGain in an XML flow: read, compiled to a linear flow, set up and run to the output tap.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane::Example {
// Both tests construct their serializer with the address of this factory.
NodeFactoryNative& ExampleFlowFactory();
}

namespace {

using namespace Quillon::Corvane;
namespace ser = ::Quillon::Serialization;

// Both tests load this one flow file, found under the directory given by the
// CORVANE_EXAMPLE_NODE_DIR definition at build time.
const std::string kFlow = std::string(CORVANE_EXAMPLE_NODE_DIR) + "/tests/flows/gain.xml";

// Loads the flow with `vars` and sets up `runner`; what the Python module's load does.
void LoadAndSetUp(LinearFlowSerializer& serializer, FlowRunner& runner, const std::vector<std::string>& vars) {
  FlowBuildContext context;
  context.Load(kFlow, std::nullopt, vars);
  // The order matters: the linear flow is compiled from what Load read into the context, and the
  // runner is set up from the compiled serializer.
  BuildLinearFlow(serializer, context);
  serializer.SetupRunner(runner);
}

TEST(ExampleGainFlow, TheTapSeesTheGeneratorsFramesScaled) {
  LinearFlowSerializer serializer(&Example::ExampleFlowFactory());
  FlowRunner runner;
  LoadAndSetUp(serializer, runner, {"frames=3", "gain=2.0"});

  std::vector<uint32_t> sequences;
  std::vector<std::vector<float>> arrays;
  // The tap checks that every frame comes from the node whose id is Fnv1a32("exampleGain.scale"),
  // then keeps the frame's sequence number and the float array of its "generated" signal.
  runner.SetOutputTap([&](uint32_t node, std::span<const uint8_t> bytes) {
    EXPECT_EQ(node, ser::Fnv1a32("exampleGain.scale"));
    const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
    sequences.push_back(frame->sequence_number());
    const auto* signal = frame->signals()->LookupByKey(ser::Fnv1a32("generated"));
    const auto* data = signal->arrays()->LookupByKey(ser::Fnv1a32("float"))->array()->data_float();
    arrays.emplace_back(data->begin(), data->end());
    return true;
  });
  RunState state;
  std::ostringstream err;
  // Messages from the run go to `err`, which the assertion prints if the run failed.
  RunFlow(runner, state, {}, err);
  ASSERT_FALSE(state.failed) << err.str();

  EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_EQ(arrays.size(), 3u);
  for (size_t n = 0; n < arrays.size(); ++n) {
    ASSERT_EQ(arrays[n].size(), 20u);
    for (size_t i = 0; i < arrays[n].size(); ++i) {
      // Worked case: frame n=1, sample i=4 gives 2.0 * 0.05 + 1.0 = 1.1; the 1e-5 tolerance allows
      // for float rounding.
      EXPECT_NEAR(arrays[n][i], 2.0 * (static_cast<double>(n + i) * 0.01) + 1.0, 1e-5) << n << ", " << i;
    }
  }
}

TEST(ExampleGainFlow, AGainOutOfRangeStopsTheSetUpNamingTheNode) {
  LinearFlowSerializer serializer(&Example::ExampleFlowFactory());
  FlowRunner runner;
  try {
    // 5000000.0 lies outside ±1e6, so set-up must throw, and FAIL runs only if it does not.
    LoadAndSetUp(serializer, runner, {"frames=3", "gain=5000000.0"});
    FAIL() << "the set-up accepted Gain = 5000000.0";
  } catch (const FlowConfigurationError& e) {
    // The expected text puts the node id through std::to_string and prints the gain with six
    // decimals.
    EXPECT_EQ(std::string(e.what()), "Error setting parameters: exampleGain node " +
                                         std::to_string(ser::Fnv1a32("exampleGain.scale")) +
                                         ": Gain = 5000000.000000 refused, expected a finite value within +-1e6");
  }
}

}  // namespace

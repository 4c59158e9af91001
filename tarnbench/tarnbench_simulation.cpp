// The CORVANE_SIM_BRIDGE set-ups of TarnBench's bridges: "presence-ft4222" and "presence-ft232h",
// a simulated presence sensor behind a simulated FT4222 or FT232H. Its controller model copies the
// detector of TarnBench's own presence core, so the set-ups are registered here, in the library
// that holds that core.
#include "simulated_presence_sensor.hpp"
#include "tarnbench_internal.h"

namespace {

using Quillon::Platform::Ftdi::BridgeSetupRegistration;
using Quillon::Platform::Ftdi::SetupOptions;
using Quillon::Platform::Simulated::MakePresenceSetup;

const BridgeSetupRegistration kFt4222("presence-ft4222", [](const SetupOptions& options) {
  return MakePresenceSetup("presence-ft4222", options, tarnbench_core());
});
const BridgeSetupRegistration kFt232h("presence-ft232h", [](const SetupOptions& options) {
  return MakePresenceSetup("presence-ft232h", options, tarnbench_core());
});

}  // namespace

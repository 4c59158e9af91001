#pragma once
// Entry code of the fuzz harness over TarnBench's configuration blob (fuzz_tarnbench_config.cpp),
// shared with the test that replays its corpus (tests/cpp/tarnbench/test_tarnbench_fuzz_replay.cpp).
// It links only TarnBench's core, the Trevi core and the platform layer of tests/cpp/tarnbench.
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

// The input is a configuration blob, handed to the presence core in a buffer of its own size. It
// must be refused with a line saying why, or accepted; an accepted blob is read by every reader and
// uploaded to a TarnSim, where the controller must then hold the invariant settings and zone size
// that were read, and no reader may find a fault the check at the border let pass.
Outcome TarnBenchConfiguration(Input input);

}  // namespace Quillon::Corvane::Fuzz

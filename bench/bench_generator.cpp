// The generator's cost per frame of 128 KiB of RF samples (two channels of 16384 Float values),
// against a memcpy of the same 128 KiB: the fill of a frame is one write pass over its memory, so
// a memcpy (one read and one write pass) is the floor it is measured against.
// Prints: generator <us/frame> memcpy <us/frame> ratio <memcpy time / generator time>
// (ratio 1 means as fast as the copy; the goal is at least 0.5)
//
//   bench_generator [repeats]
//
// Pin it to one core for stable figures: taskset -c 2 build/bench/bench_generator
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/kit/ParameterSets.hpp"
#include "BenchSupport.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Generator/Generator.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 31;
  constexpr int kChannels = 2, kSamples = 16384;
  constexpr size_t kFrameBytes = size_t{kChannels} * kSamples * sizeof(float);

  Generator node(1);
  const std::vector<SectionRef> sections{{0, ser::Fnv1a32("gen")}};
  node.SetParameters(FlowContext{},
                     TestKit::MakeParameterSet({{"gen",
                                                 {{"ArraySemantic", std::string("rf_float32")},
                                                  {"NumChannels", int32_t{kChannels}},
                                                  {"DataLength", int32_t{kSamples}}}}}),
                     sections);
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  const uint32_t inputs[] = {0};
  const double generatorNs = Bench::MedianBatchedNs(
      [&] {
        node.Process(records, inputs, 1);
        Bench::Keep(records[1].GetFrameBytes().size());
      },
      repeats);
  if (records[1].GetFrameBytes().size() < kFrameBytes) {
    std::fprintf(stderr, "generator frame smaller than expected\n");
    return 1;
  }

  std::vector<float> source(size_t{kChannels} * kSamples, 1.0f), target(source.size());
  unsigned step = 0;
  const double copyNs = Bench::MedianBatchedNs(
      [&] {
        source[step++ % source.size()] += 1.0f;
        std::memcpy(target.data(), source.data(), kFrameBytes);
        Bench::Keep(target[step % target.size()]);
      },
      repeats);
  std::printf("generator %.2f memcpy %.2f ratio %.3f\n", generatorNs / 1e3, copyNs / 1e3, copyNs / generatorNs);
  return 0;
}

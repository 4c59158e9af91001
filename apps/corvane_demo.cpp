// Builds a signal frame the way a node does, verifies it and prints it.
#include <cstdio>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"

using namespace Quillon;
namespace ser = Quillon::Serialization;

// Returns 0 after printing the frame, or 1 when the finished buffer fails verification.
int main() {
  Corvane::FrameRecord record;
  auto& b = record.builder;
  std::vector<ser::Complex> samples;
  // Eight samples i - i·j for i from 0 to 7, which matches the 2 x 4 shape below (2 * 4 = 8).
  for (int i = 0; i < 8; ++i) samples.emplace_back(static_cast<float>(i), static_cast<float>(-i));
  const uint16_t shape[] = {2, 4};
  // The zero offsets leave the array's other data vectors unset, so only the complex samples are
  // stored.
  auto array = ser::CreateVariantArray(b, ser::VariantType::ComplexFloat, b.CreateVector(shape, 2), 0, 0, 0, 0, 0,
                                       b.CreateVectorOfStructs(samples));
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, ser::Fnv1a32("iq"), array)};
  std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, ser::Fnv1a32("rangedoppler"), b.CreateVectorOfSortedTables(&arrays))};
  // The finished buffer begins with its 32-bit length, which is why the size-prefixed verifier
  // checks it below.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 1700000000000ull, 0, 0, b.CreateVectorOfSortedTables(&signals)));
  record.MarkWritten();

  const auto bytes = record.GetFrameBytes();
  // Verification runs before any accessor follows the buffer's offsets.
  if (!ser::VerifySizePrefixedSignalFrame(bytes)) {
    std::fprintf(stderr, "frame failed verification\n");
    return 1;
  }
  const auto* frame = record.GetSignalFrame();
  std::printf("frame: %zu bytes, sequence %u, timestamp %llu\n", bytes.size(), frame->sequence_number(),
              static_cast<unsigned long long>(frame->timestamp()));
  for (const auto* signal : *frame->signals()) {
    std::printf("  signal 0x%08X\n", signal->signal_semantic());
    for (const auto* a : *signal->arrays()) {
      const auto* va = a->array();
      std::printf("    array 0x%08X: %s shape [", a->array_semantic(), ser::VariantTypeName(static_cast<uint32_t>(va->type())));
      // Prints the shape as "2, 4": the comma goes only before the dimensions after the first.
      for (size_t i = 0; i < va->shape()->size(); ++i) std::printf(i ? ", %u" : "%u", va->shape()->Get(i));
      std::printf("], first sample %g%+gj\n", va->data_complex_float()->Get(1)->real(), va->data_complex_float()->Get(1)->imaginary());
    }
  }
  return 0;
}

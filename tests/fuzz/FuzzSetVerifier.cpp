// Entry code of the set verifier harness: the one-pass check of every ParameterSet from outside,
// against the generated flatbuffers verifier with the id order.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "fuzz/SetReference.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Quillon::Serialization;

// The steps of a full one-pass check of a set the generated verifier accepts, counted with the
// accessors: tables entered and elements of vectors of offsets followed.
size_t FullCheckSteps(const ser::ParameterSet& set) {
  size_t steps = 1;
  if (set.array() == nullptr) return steps;
  steps += set.array()->size();
  for (const ser::ParameterSection* section : *set.array()) {
    ++steps;
    if (section->parameters() == nullptr) continue;
    steps += section->parameters()->size();
    for (const ser::Parameter* parameter : *section->parameters()) {
      ++steps;
      if (parameter->values() == nullptr) continue;
      ++steps;
      if (parameter->values()->data_string() != nullptr) steps += parameter->values()->data_string()->size();
    }
  }
  return steps;
}

void Compare(Input input) {
  if (input.empty()) throw std::runtime_error("no mode byte");
  // 0 or 4 bytes above an 8-byte boundary: the generated verifier reads its 4-byte scalars in place,
  // which holds at both; the Double values' alignment is checked on the address.
  const size_t shift = (input[0] & 1) * 4;
  const Input set = input.subspan(1);
  std::vector<uint64_t> storage((shift + set.size() + 7) / 8 + 1), aligned(set.size() / 8 + 1);
  uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
  if (!set.empty()) std::memcpy(at, set.data(), set.size());
  if (!set.empty()) std::memcpy(aligned.data(), set.data(), set.size());
  const std::span<const uint8_t> bytes(at, set.size());
  const std::span<const uint8_t> alignedBytes(reinterpret_cast<const uint8_t*>(aligned.data()), set.size());
  const std::string what =
      std::to_string(set.size()) + " bytes, " + std::to_string(shift) + " above an 8-byte boundary";

  const ser::FrameCheck check = ser::CheckSizePrefixedParameterSet(bytes);
  // The check's work is linear: at most kCheckStepsPerByte steps per byte, whatever the set shares.
  if (check.bound != ser::kCheckStepsPerByte * set.size() || check.steps > check.bound)
    throw FaultError("the set check takes " + std::to_string(check.steps) + " steps, more than its bound of " +
                     std::to_string(check.bound) + " (" + what + ")");
  const std::string fault = ser::ParameterSetFault(bytes);
  const bool got = ser::VerifySizePrefixedParameterSet(bytes);
  if (got != fault.empty())
    throw FaultError("VerifySizePrefixedParameterSet and ParameterSetFault differ (" + what + ")");
  const bool expected = ReferenceSetVerdict(alignedBytes, shift);
  // Shared tables count once toward the bound of tables, where the generated verifier counts them
  // once per offset: with no such count it must accept what the check accepts.
  if (check.shared && got && !expected && ReferenceSetVerdict(alignedBytes, shift, 0x7FFFFFFF)) return;
  if (got != expected)
    throw FaultError(std::string("the set check ") + (got ? "accepts" : "refuses") + " a set (" + what +
                     ") that the generated verifier " + (expected ? "accepts" : "refuses"));
  if (got && !check.shared &&
      check.steps != FullCheckSteps(*flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(alignedBytes.data())))
    throw FaultError("the set check counts " + std::to_string(check.steps) + " steps, not those of a full check (" +
                     what + ")");
  if (!got) throw std::runtime_error("not a valid ParameterSet: " + fault);
}

}  // namespace

Outcome SetVerifier(Input input) {
  return Internal::Judge([&] { Compare(input); });
}

}  // namespace Quillon::Corvane::Fuzz

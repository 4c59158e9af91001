// Entry code of the set verifier harness: the budgeted one-pass check that runs before the
// generated flatbuffers verifier on every ParameterSet from outside, against that verifier alone.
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
  if (check.budget != std::max(set.size(), ser::kCheckFloorSteps) || check.steps > check.budget)
    throw FaultError("the set check takes " + std::to_string(check.steps) + " steps on a budget of " +
                     std::to_string(check.budget) + " (" + what + ")");
  const std::string fault = ser::ParameterSetFault(bytes);
  const bool got = ser::VerifySizePrefixedParameterSet(bytes);
  if (got != fault.empty())
    throw FaultError("VerifySizePrefixedParameterSet and ParameterSetFault differ (" + what + ")");
  if ((check.verdict == ser::FrameVerdict::OverBudget) != (fault == ser::kSetOverBudget))
    throw FaultError("the set check's verdict and ParameterSetFault's reason differ (" + what + ")");
  const bool expected = ReferenceSetVerdict(alignedBytes, shift);
  if (check.verdict == ser::FrameVerdict::OverBudget) {
    if (expected) {
      const size_t full = FullCheckSteps(*flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(alignedBytes.data()));
      if (full <= check.budget)
        throw FaultError("the set check refuses for its work a set whose full check takes " + std::to_string(full) +
                         " steps, within its budget of " + std::to_string(check.budget) + " (" + what + ")");
    }
    return;  // judged whole: the budget refuses it rightly
  }
  if (got != expected)
    throw FaultError(std::string("the set check ") + (got ? "accepts" : "refuses") + " a set (" + what +
                     ") that the generated verifier " + (expected ? "accepts" : "refuses"));
  if (got && check.steps != FullCheckSteps(*flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(alignedBytes.data())))
    throw FaultError("the set check counts " + std::to_string(check.steps) + " steps, not those of a full check (" +
                     what + ")");
  if (!got) throw std::runtime_error("not a valid ParameterSet: " + fault);
}

}  // namespace

Outcome SetVerifier(Input input) {
  return Internal::Judge([&] { Compare(input); });
}

}  // namespace Quillon::Corvane::Fuzz

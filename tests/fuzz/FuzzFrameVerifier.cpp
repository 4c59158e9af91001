// Entry code of the frame verifier harness: the one-pass SignalFrame check of every border against
// the generated flatbuffers verifier and the separate walk over the Double arrays it stands for.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Quillon::Serialization;

// Every Double vector's values at an 8-byte aligned address once the frame, verified at the 8-byte
// aligned `base`, is placed `shift` bytes above it.
bool DoublesAligned(const ser::SignalFrame& frame, const uint8_t* base, size_t shift) {
  if (frame.signals() == nullptr) return true;
  for (const ser::Signal* signal : *frame.signals()) {
    if (signal->arrays() == nullptr) continue;
    for (const ser::SignalArray* array : *signal->arrays()) {
      const auto* values = array->array() != nullptr ? array->array()->data_double() : nullptr;
      if (values != nullptr && values->size() != 0 && (shift + (values->Data() - base)) % 8 != 0) return false;
    }
  }
  return true;
}

// The reference: the checks of the borders before the one-pass check, written with the generated
// verifier (depth 64, 1,000,000 tables, alignment on). It reads the bytes as its types, which needs
// them aligned: it gets them at an 8-byte boundary, and is told where they lie for the check.
// `maxTables`: the verifier's count of tables, each once per offset that leads to it.
bool Reference(std::span<const uint8_t> bytes, bool prefixed, size_t shift,
               flatbuffers::uoffset_t maxTables = 1000000) {
  const size_t n = bytes.size();
  if (prefixed) {
    if (n < 8 || flatbuffers::ReadScalar<uint32_t>(bytes.data()) != n - 4) return false;
    const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data() + 4);
    if (root == 0 || root >= 0x80000000u || root >= n - 4) return false;
    flatbuffers::Verifier verifier(bytes.data(), n, 64, maxTables, true);
    return verifier.VerifySizePrefixedBuffer<ser::SignalFrame>(nullptr) &&
           DoublesAligned(*flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data()), bytes.data(), shift);
  }
  if (n < 4) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data());
  if (root == 0 || root >= 0x80000000u || root >= n) return false;
  flatbuffers::Verifier verifier(bytes.data(), n, 64, maxTables, true);
  return verifier.VerifyBuffer<ser::SignalFrame>(nullptr) &&
         DoublesAligned(*flatbuffers::GetRoot<ser::SignalFrame>(bytes.data()), bytes.data(), shift);
}

// The steps of a full one-pass check of a frame the reference accepts, counted with the generated
// accessors: tables entered and elements of vectors of offsets followed.
size_t FullCheckSteps(const ser::SignalFrame& frame) {
  size_t steps = 1;
  if (frame.signals() == nullptr) return steps;
  steps += frame.signals()->size();
  for (const ser::Signal* signal : *frame.signals()) {
    ++steps;
    if (signal->arrays() == nullptr) continue;
    steps += signal->arrays()->size();
    for (const ser::SignalArray* array : *signal->arrays()) {
      ++steps;
      if (array->array() == nullptr) continue;
      ++steps;
      if (array->array()->data_string() != nullptr) steps += array->array()->data_string()->size();
    }
  }
  return steps;
}

void Compare(Input input) {
  if (input.empty()) throw std::runtime_error("no mode byte");
  const bool prefixed = (input[0] & 1) == 0;
  const size_t shift = (input[0] >> 1) & 7;
  const Input frame = input.subspan(1);
  // The bytes at an address `shift` bytes above an 8-byte boundary: the Double values' alignment is
  // checked on the address.
  std::vector<uint64_t> storage((shift + frame.size() + 7) / 8 + 1), aligned(frame.size() / 8 + 1);
  uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
  if (!frame.empty()) std::memcpy(at, frame.data(), frame.size());
  if (!frame.empty()) std::memcpy(aligned.data(), frame.data(), frame.size());
  const std::span<const uint8_t> bytes(at, frame.size());
  const std::span<const uint8_t> alignedBytes(reinterpret_cast<const uint8_t*>(aligned.data()), frame.size());
  const std::string what = std::string(prefixed ? "size-prefixed" : "no prefix") + ", " + std::to_string(frame.size()) +
                           " bytes, " + std::to_string(shift) + " above an 8-byte boundary";

  const ser::FrameCheck check = prefixed ? ser::CheckSizePrefixedSignalFrame(bytes) : ser::CheckSignalFrame(bytes);
  // The check's work is linear: at most kCheckStepsPerByte steps per byte, whatever the frame shares.
  if (check.bound != ser::kCheckStepsPerByte * frame.size() || check.steps > check.bound)
    throw FaultError("the one-pass check takes " + std::to_string(check.steps) + " steps, more than its bound of " +
                     std::to_string(check.bound) + " (" + what + ")");
  const bool got = check.verdict == ser::FrameVerdict::Sound;
  if (got != (prefixed ? ser::VerifySizePrefixedSignalFrame(bytes) : ser::VerifySignalFrame(bytes)))
    throw FaultError("the one-pass check's verdict and its bool differ (" + what + ")");
  const bool expected = Reference(alignedBytes, prefixed, shift);
  // A frame whose tables are each led to by one offset is walked as the generated verifier walks it,
  // with the same work: a full check's.
  if (!check.shared && expected && got) {
    const size_t full =
        FullCheckSteps(prefixed ? *flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(alignedBytes.data())
                                : *flatbuffers::GetRoot<ser::SignalFrame>(alignedBytes.data()));
    if (check.steps != full)
      throw FaultError("the one-pass check counts " + std::to_string(check.steps) + " steps where a full check takes " +
                       std::to_string(full) + " (" + what + ")");
  }
  // Shared tables count once toward the 1,000,000 tables, where the generated verifier counts them
  // once per offset: with no such count it must accept what the check accepts.
  if (check.shared && got && !expected && Reference(alignedBytes, prefixed, shift, 0x7FFFFFFF)) return;
  if (got != expected)
    throw FaultError(std::string("the one-pass check ") + (got ? "accepts" : "refuses") + " a frame (" + what +
                     ") that the generated verifier " + (expected ? "accepts" : "refuses"));
  if (!got) throw std::runtime_error("not a valid SignalFrame (both verifiers refuse it)");
}

}  // namespace

Outcome FrameVerifier(Input input) {
  return Internal::Judge([&] { Compare(input); });
}

}  // namespace Quillon::Corvane::Fuzz

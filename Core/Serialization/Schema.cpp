#include "Core/Serialization/Schema.hpp"

#include <cstring>

namespace Quillon::Serialization {

const char* VariantTypeName(uint32_t type) {
  static const char* const names[] = {"Bool",         "UInt32", "Int32",  "Float",  "Double",
                                      "ComplexFloat", "Binary", "String", "UInt16", "Int16"};
  return type < 10 ? names[type] : "";
}

namespace {

template <class T>
bool VerifySizePrefixed(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 8) return false;
  if (flatbuffers::ReadScalar<uint32_t>(bytes.data()) != n - 4) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data() + 4);
  if (root == 0 || root >= 0x80000000u || root >= n - 4) return false;
  flatbuffers::Verifier verifier(bytes.data(), n, 64, 1000000, true);
  return verifier.VerifySizePrefixedBuffer<T>(nullptr);
}

}  // namespace

bool VerifySizePrefixedParameterSet(std::span<const uint8_t> bytes) { return VerifySizePrefixed<ParameterSet>(bytes); }

bool VerifySizePrefixedSignalFrame(std::span<const uint8_t> bytes) { return VerifySizePrefixed<SignalFrame>(bytes); }

const ParameterSet* GetStateChanges(const SignalFrame* frame) {
  if (frame == nullptr) return nullptr;
  const auto* changes = frame->state_changes();
  if (changes == nullptr || changes->size() == 0) return nullptr;
  std::span<const uint8_t> bytes(changes->data(), changes->size());
  if (!VerifySizePrefixedParameterSet(bytes)) return nullptr;
  return flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
}

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> CreateStateChanges(flatbuffers::FlatBufferBuilder& builder,
                                                                     std::span<const uint8_t> sizePrefixedSet,
                                                                     size_t alignment) {
  builder.ForceVectorAlignment(sizePrefixedSet.size(), sizeof(uint8_t), alignment);
  return builder.CreateVector(sizePrefixedSet.data(), sizePrefixedSet.size());
}

}  // namespace Quillon::Serialization

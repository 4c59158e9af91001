#include "Core/Serialization/Schema.hpp"

#include <cstdio>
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

// The verifier checks only the 4-byte length field of a vector for alignment (and that relative to
// the buffer's start), so the values of a double vector may lie on a 4-byte boundary, where reading
// them is a misaligned load. Builders never place them so; such bytes are refused like any other
// broken buffer. The check is on the address, since the bytes are read where they are.
bool DoublesAligned(const VariantArray* array) {
  const auto* doubles = array != nullptr ? array->data_double() : nullptr;
  // An empty vector has no values to read; the builder does not align it.
  return doubles == nullptr || doubles->size() == 0 ||
         reinterpret_cast<uintptr_t>(doubles->data()) % alignof(double) == 0;
}

bool DoublesAligned(const ParameterSet& set) {
  if (const auto* sections = set.array()) {
    for (const ParameterSection* section : *sections) {
      const auto* parameters = section->parameters();
      if (parameters == nullptr) continue;
      for (const Parameter* parameter : *parameters) {
        if (!DoublesAligned(parameter->values())) return false;
      }
    }
  }
  return true;
}

bool DoublesAligned(const SignalFrame& frame) {
  if (const auto* signals = frame.signals()) {
    for (const Signal* signal : *signals) {
      const auto* arrays = signal->arrays();
      if (arrays == nullptr) continue;
      for (const SignalArray* array : *arrays) {
        if (!DoublesAligned(array->array())) return false;
      }
    }
  }
  return true;
}

std::string Hex(uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
  return text;
}

// The first section or key out of id order (sections and keys are looked up by binary search: one
// out of order would read as absent). Allocates nothing: every frame offered as a set passes here.
struct OrderBreak {
  bool found = false;
  bool isKey = false;
  uint32_t id = 0, previous = 0, section = 0;
};

OrderBreak FindOrderBreak(const ParameterSet& set) {
  const auto* sections = set.array();
  if (sections == nullptr) return {};
  uint32_t previousSection = 0;
  for (const ParameterSection* section : *sections) {
    if (section->name() < previousSection) return {true, false, section->name(), previousSection, 0};
    previousSection = section->name();
    const auto* parameters = section->parameters();
    if (parameters == nullptr) continue;
    for (flatbuffers::uoffset_t i = 1; i < parameters->size(); ++i) {
      const uint32_t previous = parameters->Get(i - 1)->name();
      const uint32_t key = parameters->Get(i)->name();
      if (key < previous) return {true, true, key, previous, section->name()};
    }
  }
  return {};
}

std::string OrderFault(const ParameterSet& set) {
  const OrderBreak at = FindOrderBreak(set);
  if (!at.found) return {};
  if (!at.isKey)
    return "section " + Hex(at.id) + " follows section " + Hex(at.previous) + " (sections must ascend by id)";
  return "key " + Hex(at.id) + " follows key " + Hex(at.previous) + " in section " + Hex(at.section) +
         " (keys must ascend by id)";
}

}  // namespace

const char* const kNotAParameterSet = "not a valid size-prefixed ParameterSet";
const char* const kMisalignedDoubles =
    "not a valid size-prefixed ParameterSet: its Double values lie off an 8-byte boundary";

std::string ParameterSetFault(std::span<const uint8_t> bytes) {
  if (!VerifySizePrefixed<ParameterSet>(bytes)) return kNotAParameterSet;
  const auto& set = *flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
  if (!DoublesAligned(set)) return kMisalignedDoubles;
  return OrderFault(set);
}

bool IsOrderFault(const std::string& fault) {
  return !fault.empty() && fault != kNotAParameterSet && fault != kMisalignedDoubles;
}

bool VerifySizePrefixedParameterSet(std::span<const uint8_t> bytes) {
  if (!VerifySizePrefixed<ParameterSet>(bytes)) return false;
  const auto& set = *flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
  return DoublesAligned(set) && !FindOrderBreak(set).found;
}

std::string SignalFrameAlignmentFault(std::span<const uint8_t> bytes) {
  if (!VerifySizePrefixed<SignalFrame>(bytes) ||
      DoublesAligned(*flatbuffers::GetSizePrefixedRoot<SignalFrame>(bytes.data())))
    return {};
  return "its Double values lie off an 8-byte boundary";
}

bool VerifySizePrefixedSignalFrame(std::span<const uint8_t> bytes) {
  return VerifySizePrefixed<SignalFrame>(bytes) &&
         DoublesAligned(*flatbuffers::GetSizePrefixedRoot<SignalFrame>(bytes.data()));
}

bool VerifySignalFrame(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 4 || n > FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data());
  if (root == 0 || root >= 0x80000000u || root >= n) return false;
  flatbuffers::Verifier verifier(bytes.data(), n, 64, 1000000, true);
  return verifier.VerifyBuffer<SignalFrame>(nullptr) &&
         DoublesAligned(*flatbuffers::GetRoot<SignalFrame>(bytes.data()));
}

const ParameterSet* GetStateChanges(const SignalFrame* frame) {
  if (frame == nullptr) return nullptr;
  const auto* changes = frame->state_changes();
  if (changes == nullptr || changes->size() == 0) return nullptr;
  std::span<const uint8_t> bytes(changes->data(), changes->size());
  if (!VerifySizePrefixedParameterSet(bytes)) return nullptr;
  return flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
}

std::string CheckStateChanges(const SignalFrame* frame, std::vector<uint64_t>& aligned, const ParameterSet*& set) {
  set = nullptr;
  const auto* changes = frame != nullptr ? frame->state_changes() : nullptr;
  if (changes == nullptr || changes->size() == 0) return {};
  std::span<const uint8_t> bytes(changes->data(), changes->size());
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) != 0) {
    aligned.resize((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    bytes = {reinterpret_cast<const uint8_t*>(aligned.data()), bytes.size()};
  }
  std::string fault = ParameterSetFault(bytes);
  if (fault.empty()) set = flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
  return fault;
}

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> CreateStateChanges(flatbuffers::FlatBufferBuilder& builder,
                                                                     std::span<const uint8_t> sizePrefixedSet,
                                                                     size_t alignment) {
  builder.ForceVectorAlignment(sizePrefixedSet.size(), sizeof(uint8_t), alignment);
  return builder.CreateVector(sizePrefixedSet.data(), sizePrefixedSet.size());
}

}  // namespace Quillon::Serialization

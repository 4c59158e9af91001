#include "Core/Serialization/Schema.hpp"

#include <algorithm>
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

// One pass over a SignalFrame that makes the checks of the generated flatbuffers verifier (depth
// 64, 1,000,000 tables, alignment on) and of DoublesAligned on every Double array together, and
// accepts exactly what they accept together, but for frames over its work budget (below): same
// bounds arithmetic, same alignment (relative to the buffer's start, the doubles' values on their
// address), same string terminators, a table count that counts shared tables once per reference.
// The schema nests four tables deep, far below the depth limit. Reads each vtable's size once
// instead of once per field, needs no division, and walks the frame once instead of twice: every
// record of a replay, a socket or a target passes here. The fuzz harness fuzz_frame_verifier
// compares its verdict with the generated verifier's on every input.
//
// Work budget. Like the generated verifier it checks a table or a vector of offsets once per offset
// that leads to it, so tables that all lead to one long vector of strings or tables would cost
// (tables x vector length): a crafted frame of a few MB, 10^12 steps. A step is a table entered or
// an element of a vector of offsets followed, each a bounded amount of work, and the check takes at
// most max(size, kCheckFloorSteps) steps, refusing the frame before the step that would pass them
// (OverBudget). A frame whose every table and vector is led to by one offset, as a builder lays it
// out unless told to reuse an offset, cannot reach it: each table entered owns its 4-byte offset to
// its vtable and each element followed its 4-byte slot, all apart and apart from the root offset,
// so such a frame takes fewer than size / 4 steps. Only frames that lead to the same vectors of
// offsets over and over can pass the budget, and the floor keeps that from refusing small ones a
// writer made by reusing an offset: three vectors of offsets deep (signals, arrays, strings; for a
// set sections, parameters, strings), each of L elements all leading to one table or string, cost
// about L^3 steps from 12 L bytes, so up to 3,000 bytes such frames stay under 2^24 steps.
//
// Guarded, the walk also tells whether the bytes of one of the root's scalars (its sequence number,
// timestamp or tag) are read as anything else: every field, vtable, vector and string the check
// reads (and a frame's readers read) is compared with them, that field itself aside.
template <bool Guarded = false>
class FrameChecker {
 public:
  FrameChecker(const uint8_t* buffer, size_t size)
      : buffer_(buffer), size_(size), budget_(std::max(size, kCheckFloorSteps)), left_(budget_) {}

  // Whether the root table at the offset stored at `start` (0, or 4 behind a size prefix) and all
  // it leads to are sound: the check without its report, for the hot path.
  bool Sound(size_t start) { return Walk(start) && !misaligned_; }
  FrameCheck Report(size_t start) { return Verdict(Walk(start)); }
  // Whether the frame is sound and its root stores the scalar of `bytes` bytes in vtable slot `slot`
  // in bytes that nothing else of the frame shares.
  bool RootScalarAlone(size_t start, size_t slot, size_t bytes) {
    static_assert(Guarded, "only a guarded walk tells");
    if (size_ < kMinBytes) return false;
    VTable vtable;
    const size_t table = Offset(start);
    if (table == 0 || !TableStart(table, vtable)) return false;
    const uint16_t field = vtable.Field(*this, slot);
    if (field == 0) return false;
    guard_ = table + field;
    guardBytes_ = bytes;
    guardSlot_ = slot;
    shared_ = false;
    tables_ = 0;
    left_ = budget_;
    return Walk(start) && !misaligned_ && !shared_;
  }
  // The same check of a size-prefixed ParameterSet: its tables, offsets, vectors, strings and
  // Double values as the generated verifier and DoublesAligned check them, on the same budget.
  FrameCheck ReportSet() {
    if (size_ < kMinBytes) return Verdict(false);
    const size_t set = Offset(4);
    return Verdict(set != 0 && SetTable(set));
  }

 private:
  FrameCheck Verdict(bool walked) const {
    const FrameVerdict verdict = overBudget_   ? FrameVerdict::OverBudget
                                 : !walked     ? FrameVerdict::Broken
                                 : misaligned_ ? FrameVerdict::MisalignedDoubles
                                               : FrameVerdict::Sound;
    return {verdict, budget_ - left_, budget_};
  }

  static constexpr size_t kMaxTables = 1000000;
  // FLATBUFFERS_MIN_BUFFER_SIZE: root offset, vtable offset and the two vtable sizes.
  static constexpr size_t kMinBytes = 12;
  static constexpr size_t kMaxBytes = FLATBUFFERS_MAX_BUFFER_SIZE;

  // Loads that hold at any address: the checked alignment is relative to the buffer's start,
  // which a border may hand over at any address.
  template <class T>
  T Load(size_t at) const {
    T value;
    std::memcpy(&value, buffer_ + at, sizeof value);
    return flatbuffers::EndianScalar(value);
  }
  uint16_t U16(size_t at) const { return Load<uint16_t>(at); }
  uint32_t U32(size_t at) const { return Load<uint32_t>(at); }
  // `length` bytes from `at` (inside) are read: guarded, note whether they meet the guarded field's.
  void Read(size_t at, size_t length) const {
    if constexpr (Guarded) {
      if (at < guard_ + guardBytes_ && guard_ < at + length) shared_ = true;
    }
  }
  // Verifier::Verify: `length` bytes from `at` lie inside.
  bool Inside(size_t at, size_t length) const { return length < size_ && at <= size_ - length; }
  bool Scalar(size_t at, size_t bytes) const { return (at & (bytes - 1)) == 0 && Inside(at, bytes); }

  // Takes `steps` steps of the budget; false, and the frame over budget, when fewer are left.
  bool Take(size_t steps) {
    if (steps > left_) {
      overBudget_ = true;
      return false;
    }
    left_ -= steps;
    return true;
  }

  bool Walk(size_t start) {
    if (size_ < kMinBytes) return false;
    const size_t frame = Offset(start);
    return frame != 0 && FrameTable(frame);
  }

  // Verifier::VerifyOffset: the position the offset stored at `at` leads to; 0 when it fails.
  size_t Offset(size_t at) const {
    if (!Scalar(at, 4)) return 0;
    Read(at, 4);
    const uint32_t offset = U32(at);
    if (offset == 0 || offset >= 0x80000000u || !Inside(at + offset, 1)) return 0;
    return at + offset;
  }

  // A table's vtable: where it lies and its size in bytes (Verifier::VerifyTableStart).
  struct VTable {
    size_t at = 0;
    size_t bytes = 0;
    // The table-relative offset of field `id` (4, 6, ...); 0 when absent.
    uint16_t Field(const FrameChecker& c, size_t id) const { return id < bytes ? c.U16(at + id) : 0; }
  };
  bool TableStart(size_t table, VTable& vtable) {
    if (!Scalar(table, 4)) return false;
    // As the verifier: the signed offset subtracted as unsigned, which gives the vtable either side.
    vtable.at = table - static_cast<size_t>(Load<int32_t>(table));
    if (++tables_ > kMaxTables || !Take(1) || !Scalar(vtable.at, 2)) return false;
    vtable.bytes = U16(vtable.at);
    if ((vtable.bytes & 1) != 0 || !Inside(vtable.at, vtable.bytes)) return false;
    Read(table, 4);
    Read(vtable.at, std::max<size_t>(vtable.bytes, 2));
    return true;
  }
  // An optional scalar field of `bytes` bytes, aligned to its size.
  bool ScalarField(size_t table, const VTable& vtable, size_t id, size_t bytes) const {
    const uint16_t field = vtable.Field(*this, id);
    if (field == 0) return true;
    if (!Scalar(table + field, bytes)) return false;
    Read(table + field, bytes);
    return true;
  }
  // A scalar of the root: checked as ScalarField does; the guarded field's own bytes are not counted
  // as read.
  bool RootScalar(size_t table, const VTable& vtable, size_t id, size_t bytes) const {
    if (Guarded && id == guardSlot_) {
      const uint16_t field = vtable.Field(*this, id);
      return field == 0 || Scalar(table + field, bytes);
    }
    return ScalarField(table, vtable, id, bytes);
  }
  // An optional vector field with elements of `element` bytes: sets `vector` to its position (0
  // when absent); false when the offset or the vector fails.
  bool VectorField(size_t table, const VTable& vtable, size_t id, size_t element, size_t& vector) const {
    vector = 0;
    const uint16_t field = vtable.Field(*this, id);
    if (field == 0) return true;
    vector = Offset(table + field);
    return vector != 0 && Vector(vector, element);
  }
  // Verifier::VerifyVectorOrString.
  bool Vector(size_t vector, size_t element) const {
    if (!Scalar(vector, 4)) return false;
    const uint32_t count = U32(vector);
    // count < kMaxBytes / element, as the verifier guards the byte size, without the division.
    if ((size_t{count} + 1) * element > kMaxBytes || !Inside(vector, 4 + element * count)) return false;
    Read(vector, 4 + element * count);
    return true;
  }
  // Element `i` of a vector of offsets leads where the accessor's Get goes: no offset check of its
  // own, the table or string there is checked instead.
  size_t Element(size_t vector, uint32_t i) const {
    const size_t at = vector + 4 + size_t{4} * i;
    return at + U32(at);
  }
  bool StringAt(size_t string) const {
    if (!Vector(string, 1)) return false;
    const size_t end = string + 4 + U32(string);
    if (!Inside(end, 1) || buffer_[end] != 0) return false;
    Read(end, 1);
    return true;
  }

  bool FrameTable(size_t table) {
    VTable vtable;
    size_t changes = 0, signals = 0;
    if (!TableStart(table, vtable) || !RootScalar(table, vtable, 4, 4) || !RootScalar(table, vtable, 6, 8) ||
        !RootScalar(table, vtable, 8, 4) || !VectorField(table, vtable, 10, 1, changes) ||
        !VectorField(table, vtable, 12, 4, signals))
      return false;
    if (signals == 0) return true;
    const uint32_t n = U32(signals);
    if (!Take(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (!SignalTable(Element(signals, i))) return false;
    }
    return true;
  }

  bool SignalTable(size_t table) {
    VTable vtable;
    size_t arrays = 0, reserved = 0;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4) || !VectorField(table, vtable, 6, 4, arrays))
      return false;
    if (arrays != 0) {
      const uint32_t n = U32(arrays);
      if (!Take(n)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!SignalArrayTable(Element(arrays, i))) return false;
      }
    }
    return VectorField(table, vtable, 8, 1, reserved);
  }

  bool SignalArrayTable(size_t table) {
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4)) return false;
    const uint16_t field = vtable.Field(*this, 6);
    if (field == 0) return true;
    const size_t array = Offset(table + field);
    return array != 0 && VariantArrayTable(array);
  }

  bool SetTable(size_t table) {
    VTable vtable;
    size_t sections = 0;
    if (!TableStart(table, vtable) || !VectorField(table, vtable, 4, 4, sections)) return false;
    if (sections != 0) {
      const uint32_t n = U32(sections);
      if (!Take(n)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!SectionTable(Element(sections, i))) return false;
      }
    }
    return ScalarField(table, vtable, 6, 4);
  }

  bool SectionTable(size_t table) {
    VTable vtable;
    size_t parameters = 0;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4) ||
        !VectorField(table, vtable, 6, 4, parameters))
      return false;
    if (parameters == 0) return true;
    const uint32_t n = U32(parameters);
    if (!Take(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (!ParameterTable(Element(parameters, i))) return false;
    }
    return true;
  }

  bool ParameterTable(size_t table) {
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4)) return false;
    const uint16_t field = vtable.Field(*this, 6);
    if (field == 0) return true;
    const size_t values = Offset(table + field);
    return values != 0 && VariantArrayTable(values);
  }

  bool VariantArrayTable(size_t table) {
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 2)) return false;
    // Element sizes of the vectors in slots 6 (shape) .. 26 (data_int16).
    static constexpr uint8_t kElement[] = {2, 1, 4, 4, 4, 8, 8, 1, 4, 2, 2};
    constexpr size_t kDoubles = 16, kStrings = 22;
    const size_t last = std::min<size_t>(vtable.bytes, 6 + 2 * std::size(kElement));
    for (size_t id = 6; id < last; id += 2) {
      size_t vector = 0;
      if (!VectorField(table, vtable, id, kElement[(id - 6) / 2], vector)) return false;
      if (vector == 0) continue;
      if (id == kDoubles) {
        // Values read in place need their own alignment; an empty vector has none to read. The
        // rest is checked on, so that a frame broken only here is told apart.
        if (U32(vector) != 0 && reinterpret_cast<uintptr_t>(buffer_ + vector + 4) % alignof(double) != 0)
          misaligned_ = true;
      } else if (id == kStrings) {
        const uint32_t n = U32(vector);
        if (!Take(n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
          if (!StringAt(Element(vector, i))) return false;
        }
      }
    }
    return true;
  }

  const uint8_t* buffer_;
  size_t size_;
  size_t budget_;
  size_t left_;  // steps left of the budget
  size_t tables_ = 0;
  bool overBudget_ = false;
  bool misaligned_ = false;
  // Guarded: the root field's vtable slot, where its bytes begin and how many there are.
  size_t guardSlot_ = 0;
  size_t guard_ = 0;
  size_t guardBytes_ = 0;
  mutable bool shared_ = false;
};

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

const char* const kSetOverBudget =
    "not a valid size-prefixed ParameterSet: its tables lead to the same vectors more often than its size allows";

namespace {

// The budgeted one-pass check first: it refuses a set over its budget or broken before the
// generated verifier could spend (tables x vector length) on it. Only a set it walked whole reaches
// the generated verifier, DoublesAligned and FindOrderBreak, and each of these enters the same
// tables and follows the same elements of vectors of offsets, once per offset that leads to them,
// as the walk counted: their work is bounded by the same one step per byte.
const ParameterSet* CheckedSet(std::span<const uint8_t> bytes, const char*& fault) {
  fault = kNotAParameterSet;
  const FrameCheck check = CheckSizePrefixedParameterSet(bytes);
  if (check.verdict == FrameVerdict::OverBudget) fault = kSetOverBudget;
  if (check.verdict != FrameVerdict::Sound && check.verdict != FrameVerdict::MisalignedDoubles) return nullptr;
  if (!VerifySizePrefixed<ParameterSet>(bytes)) return nullptr;
  const auto* set = flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
  if (!DoublesAligned(*set)) {
    fault = kMisalignedDoubles;
    return nullptr;
  }
  fault = nullptr;
  return set;
}

}  // namespace

std::string ParameterSetFault(std::span<const uint8_t> bytes) {
  const char* fault = nullptr;
  const ParameterSet* set = CheckedSet(bytes, fault);
  return set == nullptr ? fault : OrderFault(*set);
}

bool IsOrderFault(const std::string& fault) { return !fault.empty() && fault.rfind(kNotAParameterSet, 0) != 0; }

std::string ParameterSetFaultReason(const std::string& fault) {
  if (IsOrderFault(fault)) return fault;
  const std::string_view prefix = kNotAParameterSet;
  if (fault.size() > prefix.size() + 2 && fault.compare(prefix.size(), 2, ": ") == 0)
    return fault.substr(prefix.size() + 2);
  return {};
}

bool VerifySizePrefixedParameterSet(std::span<const uint8_t> bytes) {
  const char* fault = nullptr;
  const ParameterSet* set = CheckedSet(bytes, fault);
  return set != nullptr && !FindOrderBreak(*set).found;
}

std::string SignalFrameAlignmentFault(std::span<const uint8_t> bytes) {
  switch (CheckSizePrefixedSignalFrame(bytes).verdict) {
    case FrameVerdict::MisalignedDoubles:
      return "its Double values lie off an 8-byte boundary";
    case FrameVerdict::OverBudget:
      return "its tables lead to the same vectors more often than its size allows";
    default:
      return {};
  }
}

namespace {

// The checks before the tables: the size prefix states the rest, the root offset is non-zero, below
// 2^31 and inside.
bool PrefixSound(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 8 || flatbuffers::ReadScalar<uint32_t>(bytes.data()) != n - 4) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data() + 4);
  return root != 0 && root < 0x80000000u && root < n - 4;
}
bool RootOffsetSound(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 4 || n > FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data());
  return root != 0 && root < 0x80000000u && root < n;
}

}  // namespace

FrameCheck CheckSizePrefixedSignalFrame(std::span<const uint8_t> bytes) {
  if (!PrefixSound(bytes)) return {FrameVerdict::Broken, 0, std::max(bytes.size(), kCheckFloorSteps)};
  return FrameChecker<>(bytes.data(), bytes.size()).Report(4);
}

FrameCheck CheckSizePrefixedParameterSet(std::span<const uint8_t> bytes) {
  if (!PrefixSound(bytes)) return {FrameVerdict::Broken, 0, std::max(bytes.size(), kCheckFloorSteps)};
  return FrameChecker<>(bytes.data(), bytes.size()).ReportSet();
}

FrameCheck CheckSignalFrame(std::span<const uint8_t> bytes) {
  if (!RootOffsetSound(bytes)) return {FrameVerdict::Broken, 0, std::max(bytes.size(), kCheckFloorSteps)};
  return FrameChecker<>(bytes.data(), bytes.size()).Report(0);
}

bool VerifySizePrefixedSignalFrame(std::span<const uint8_t> bytes) {
  return PrefixSound(bytes) && FrameChecker<>(bytes.data(), bytes.size()).Sound(4);
}

bool RootFieldStandsAlone(std::span<const uint8_t> bytes, flatbuffers::voffset_t field) {
  size_t width = 0;
  switch (field) {
    case SignalFrame::VT_SEQUENCE_NUMBER:
    case SignalFrame::VT_TAG:
      width = 4;
      break;
    case SignalFrame::VT_TIMESTAMP:
      width = 8;
      break;
    default:
      return false;
  }
  return PrefixSound(bytes) && FrameChecker<true>(bytes.data(), bytes.size()).RootScalarAlone(4, field, width);
}

bool VerifySignalFrame(std::span<const uint8_t> bytes) {
  return RootOffsetSound(bytes) && FrameChecker<>(bytes.data(), bytes.size()).Sound(0);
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

// Entry code of the frame re-layout harness: how a frame from a target is stored in a record (as a
// service source stores its run stream's frames) and stamped with the local time.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ApartLayout.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/Serialization/VariantData.hpp"
#include "Nodes/NetworkIO/ZmqMessages.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Quillon::Serialization;

void Expect(bool holds, const char* what) {
  if (!holds) throw FaultError(what);
}

// Both absent, or both present with the same bytes.
template <class V>
bool SameBytes(const V* a, const V* b, size_t elementSize) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->size() == b->size() && std::memcmp(a->Data(), b->Data(), a->size() * elementSize) == 0;
}

template <class T>
bool SameScalars(const flatbuffers::Vector<T>* a, const flatbuffers::Vector<T>* b) {
  return SameBytes(a, b, sizeof(T));
}

bool SameStrings(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* a,
                 const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->size() != b->size()) return false;
  for (flatbuffers::uoffset_t i = 0; i < a->size(); ++i) {
    if (a->Get(i)->string_view() != b->Get(i)->string_view()) return false;
  }
  return true;
}

// `a` holds what `b` holds; with `fill`, the values a write filled (VariantValuesOf `a`) hold that
// byte, as many of them as `b` holds.
bool SameArray(const ser::VariantArray* a, const ser::VariantArray* b, const uint8_t* fill = nullptr) {
  if (a == nullptr || b == nullptr) return a == b;
  const uint8_t* filled = fill != nullptr ? ser::VariantValuesOf(*a).data : nullptr;
  const auto same = [&](const auto* x, const auto* y, size_t elementSize) {
    if (filled == nullptr || x == nullptr || x->Data() != filled) return SameBytes(x, y, elementSize);
    if (y == nullptr || x->size() != y->size()) return false;
    return std::all_of(filled, filled + x->size() * elementSize, [&](uint8_t byte) { return byte == *fill; });
  };
  return a->type() == b->type() && SameScalars(a->shape(), b->shape()) && same(a->data_bool(), b->data_bool(), 1) &&
         same(a->data_uint32(), b->data_uint32(), 4) && same(a->data_int32(), b->data_int32(), 4) &&
         same(a->data_float(), b->data_float(), 4) && same(a->data_double(), b->data_double(), 8) &&
         same(a->data_complex_float(), b->data_complex_float(), sizeof(ser::Complex)) &&
         same(a->data_binary(), b->data_binary(), 1) && SameStrings(a->data_string(), b->data_string()) &&
         same(a->data_uint16(), b->data_uint16(), 2) && same(a->data_int16(), b->data_int16(), 2);
}

// The byte a write filled each path's values with: a path is a vector of arrays (or parameters), by
// where it lies, and a slot of it; a vector that several tables lead to is one part.
using Fills = std::map<std::pair<const void*, flatbuffers::uoffset_t>, uint8_t>;
const uint8_t* FillOf(const Fills* fills, const void* vector, flatbuffers::uoffset_t slot) {
  if (fills == nullptr) return nullptr;
  const auto found = fills->find({vector, slot});
  return found != fills->end() ? &found->second : nullptr;
}

template <class T, class Same>
bool SameTables(const flatbuffers::Vector<flatbuffers::Offset<T>>* a,
                const flatbuffers::Vector<flatbuffers::Offset<T>>* b, Same&& same) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->size() != b->size()) return false;
  for (flatbuffers::uoffset_t i = 0; i < a->size(); ++i) {
    if (!same(*a->Get(i), *b->Get(i))) return false;
  }
  return true;
}

// The nested set of state changes, read from a copy 8-aligned, or 4 bytes off where its Double
// values lie off their boundary in the set itself (its writer laid it out so); null for bytes that
// verify at neither.
const ser::ParameterSet* SetAnywhere(const flatbuffers::Vector<uint8_t>* changes, std::vector<uint64_t>& storage) {
  if (changes == nullptr || changes->size() < 8) return nullptr;  // too short to hold a set
  storage.assign(changes->size() / 8 + 2, 0);
  for (const size_t shift : {0, 4}) {
    uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
    std::memcpy(at, changes->data(), changes->size());
    if (ser::VerifySizePrefixedParameterSet({at, changes->size()}))
      return flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(at);
  }
  return nullptr;
}

// The nested set of state changes that verify (SetAnywhere), packed again from its object form;
// empty for bytes that do not.
std::vector<uint8_t> LogicalSet(const flatbuffers::Vector<uint8_t>* changes) {
  std::vector<uint64_t> storage;
  const ser::ParameterSet* read = SetAnywhere(changes, storage);
  if (read == nullptr) return {};
  const std::unique_ptr<ser::ParameterSetT> set(read->UnPack());
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(ser::ParameterSet::Pack(b, set.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The same state changes: the same set where they verify (a layout apart lays the set out anew),
// else the same bytes.
bool SameChanges(const flatbuffers::Vector<uint8_t>* a, const flatbuffers::Vector<uint8_t>* b) {
  const std::vector<uint8_t> set = LogicalSet(a);
  if (!set.empty()) return set == LogicalSet(b);
  return SameScalars(a, b);
}

// Two sets read alike, the values of `a`'s paths in `fills` as filled.
bool SameSet(const ser::ParameterSet& a, const ser::ParameterSet& b, const Fills* fills) {
  return a.semantic() == b.semantic() &&
         SameTables(a.array(), b.array(), [&](const ser::ParameterSection& x, const ser::ParameterSection& y) {
           const auto *p = x.parameters(), *q = y.parameters();
           if (x.name() != y.name() || p == nullptr || q == nullptr || p->size() != q->size()) return p == q;
           for (flatbuffers::uoffset_t i = 0; i < p->size(); ++i) {
             if (p->Get(i)->name() != q->Get(i)->name() ||
                 !SameArray(p->Get(i)->values(), q->Get(i)->values(), FillOf(fills, p, i)))
               return false;
           }
           return true;
         });
}

// Every field of two frames, the timestamp aside (and the sequence number unless `sequence`); with
// `fills`, the values of `a`'s paths there as written (the nested set's when `set` is `a`'s set as
// read and `given` `b`'s).
bool SameFrame(const ser::SignalFrame& a, const ser::SignalFrame& b, bool sequence = true, const Fills* fills = nullptr,
               const ser::ParameterSet* set = nullptr, const ser::ParameterSet* given = nullptr) {
  const bool changes = set != nullptr && given != nullptr ? SameSet(*set, *given, fills)
                                                          : SameChanges(a.state_changes(), b.state_changes());
  return (!sequence || a.sequence_number() == b.sequence_number()) && a.tag() == b.tag() && changes &&
         SameTables(a.signals(), b.signals(), [&](const ser::Signal& x, const ser::Signal& y) {
           const auto *p = x.arrays(), *q = y.arrays();
           if (x.signal_semantic() != y.signal_semantic() || !SameScalars(x.reserved(), y.reserved())) return false;
           if (p == nullptr || q == nullptr || p->size() != q->size()) return p == q;
           for (flatbuffers::uoffset_t i = 0; i < p->size(); ++i) {
             if (p->Get(i)->array_semantic() != q->Get(i)->array_semantic() ||
                 !SameArray(p->Get(i)->array(), q->Get(i)->array(), FillOf(fills, p, i)))
               return false;
           }
           return true;
         });
}

// The record's frame: a sound size-prefixed frame, 8-aligned, no more than `extra` bytes above the
// body, holding what `given` holds (its sequence number aside unless `sequence`).
void CheckStored(FrameRecord& record, const ser::SignalFrame& given, size_t bodySize, size_t extra,
                 bool sequence = true) {
  const auto held = record.GetFrameBytes();
  Expect(ser::VerifySizePrefixedSignalFrame(held), "the stored frame does not verify");
  Expect(held.size() <= bodySize + extra, "the stored frame outgrows its body by more than a constant");
  Expect(reinterpret_cast<uintptr_t>(held.data()) % 8 == 0, "the stored frame does not start 8-aligned");
  Expect(SameFrame(*record.GetSignalFrame(), given, sequence), "the stored frame reads otherwise than the body");
  (void)ser::GetStateChanges(record);
}

// The record's own setters, on a copy of the stored frame: a stored timestamp or sequence number
// reads as set and every other field as it did (in place where the field's bytes are its own,
// else in one root of its own); a field the frame does not store stays absent.
void SetStoredFields(FrameRecord& record, const ser::SignalFrame& given, size_t bodySize) {
  const auto& root = reinterpret_cast<const flatbuffers::Table&>(given);
  const bool timestamp = root.GetOptionalFieldOffset(ser::SignalFrame::VT_TIMESTAMP) != 0;
  const bool sequence = root.GetOptionalFieldOffset(ser::SignalFrame::VT_SEQUENCE_NUMBER) != 0;
  FrameRecord copy;
  copy.Assign(record.GetFrameBytes());
  copy.SetTimestamp(0x5A5A5A5AA5A5A5A5ull);
  Expect(copy.GetTimestamp() == (timestamp ? 0x5A5A5A5AA5A5A5A5ull : 0), "SetTimestamp's value does not read back");
  CheckStored(copy, given, bodySize, 16 + 56);
  copy.SetSequenceNumber(0xC3C3C3C3u);
  Expect(copy.GetSequenceNumber() == (sequence ? 0xC3C3C3C3u : given.sequence_number()),
         "SetSequenceNumber's value does not read back");
  Expect(copy.GetTimestamp() == (timestamp ? 0x5A5A5A5AA5A5A5A5ull : 0), "SetSequenceNumber changed the timestamp");
  // One root of its own at most: a field set in it has bytes of its own there.
  CheckStored(copy, given, bodySize, 16 + 56, false);
}

// Writes `bytes` bytes at `values` of the record's frame and checks that no other byte changed and
// that the frame still verifies.
void WriteValues(FrameRecord& record, const uint8_t* values, size_t bytes, uint8_t fill) {
  const auto held = record.GetFrameBytes();
  const std::vector<uint8_t> before(held.begin(), held.end());
  const size_t from = static_cast<size_t>(values - held.data());
  std::memset(const_cast<uint8_t*>(values), fill, bytes);
  for (size_t i = 0; i < before.size(); ++i) {
    if ((i < from || i >= from + bytes) && held[i] != before[i])
      throw FaultError("a write into one array's values changed byte " + std::to_string(i) + " outside them");
  }
  Expect(ser::VerifySizePrefixedSignalFrame(held), "the frame does not verify after a write into its values");
}

// A write in place on a copy of the stored frame: the record first lays a frame whose arrays' (or
// nested parameters') values share bytes with anything, or that two paths reach, out apart, within
// its limit, as the same frame; then a write into any path's values changes no other byte of the
// frame, and the frame then reads as given with each path's values as written (the generated
// accessors tell, not the look that found them apart); once counted the nested set is checked anew:
// what the record answers is what a check of the bytes as they are now answers. Whether or not the
// record lays its frame out, the frame laid out apart is apart by the look's own rule.
void WriteInPlace(FrameRecord& record, const ser::SignalFrame& given) {
  const auto stored = record.GetFrameBytes();
  {
    flatbuffers::FlatBufferBuilder b;
    if (ser::LayOutApart(stored, b)) {
      const std::span<const uint8_t> laid(b.GetBufferPointer(), b.GetSize());
      Expect(ser::VerifySizePrefixedSignalFrame(laid), "the frame laid out apart does not verify");
      Expect(ser::ArrayValuesApart(laid), "the frame laid out apart shares its arrays' values");
    }
  }
  FrameRecord copy;
  copy.Assign(stored);
  if (!copy.MakeValuesApart()) {
    const auto kept = copy.GetFrameBytes();
    Expect(std::equal(kept.begin(), kept.end(), stored.begin(), stored.end()), "a refused re-layout changed the frame");
    return;
  }
  auto held = copy.GetFrameBytes();
  Expect(ser::VerifySizePrefixedSignalFrame(held), "the frame laid out apart does not verify");
  Expect(held.size() <= ser::ApartLayoutLimit(stored.size()), "the frame laid out apart outgrows its limit");
  Expect(ser::ArrayValuesApart(held), "the frame laid out apart shares its arrays' values");
  Expect(SameFrame(*copy.GetSignalFrame(), given), "the frame laid out apart reads otherwise than the body");
  const std::string* fault = nullptr;
  (void)copy.CheckedStateChanges(fault);  // an answer cached before the writes
  size_t written = 0;
  Fills fills;
  const auto write = [&](const ser::VariantArray* array, uint8_t fill, const void* vector,
                         flatbuffers::uoffset_t slot) {
    const ser::VariantValues values = array != nullptr ? ser::VariantValuesOf(*array) : ser::VariantValues{};
    if (values.data == nullptr || !values.typed || values.count == 0) return;
    fill = static_cast<uint8_t>(fill ^ written);
    WriteValues(copy, values.data, values.count * values.itemSize, fill);
    fills[{vector, slot}] = fill;
    ++written;
  };
  const auto* signals = copy.GetSignalFrame()->signals();
  for (flatbuffers::uoffset_t s = 0; signals != nullptr && s < signals->size() && written < 64; ++s) {
    const auto* arrays = signals->Get(s)->arrays();
    for (flatbuffers::uoffset_t a = 0; arrays != nullptr && a < arrays->size() && written < 64; ++a)
      write(arrays->Get(a)->array(), 0xA5, arrays, a);
  }
  // The nested set's parameters, where it is read in place.
  std::vector<uint64_t> aligned;
  const ser::ParameterSet* set = nullptr;
  if (ser::CheckStateChanges(copy.GetSignalFrame(), aligned, set).empty() && set != nullptr && aligned.empty()) {
    const auto* sections = set->array();
    for (flatbuffers::uoffset_t s = 0; sections != nullptr && s < sections->size() && written < 128; ++s) {
      const auto* parameters = sections->Get(s)->parameters();
      for (flatbuffers::uoffset_t p = 0; parameters != nullptr && p < parameters->size() && written < 128; ++p)
        write(parameters->Get(p)->values(), 0x5A, parameters, p);
    }
  }
  // The nested set written in place (values apart, the writes leave it sound) against the set given.
  const bool nestedWritten = set != nullptr && aligned.empty();
  std::vector<uint64_t> givenStorage;
  const ser::ParameterSet* givenSet = SetAnywhere(given.state_changes(), givenStorage);
  if (nestedWritten) {
    const auto* changes = copy.GetSignalFrame()->state_changes();
    Expect(ser::VerifySizePrefixedParameterSet({changes->data(), changes->size()}) && givenSet != nullptr,
           "a write into a nested parameter's values broke the set");
  }
  Expect(SameFrame(*copy.GetSignalFrame(), given, true, &fills, nestedWritten ? set : nullptr, givenSet),
         "a write into one path's values changed another path or another part of the frame");
  copy.MarkWrittenInPlace();
  Expect((copy.KnownLayout() & FrameRecord::kValuesApart) != 0, "a write counted in place forgot the layout");
  std::vector<uint64_t> fresh;
  const ser::ParameterSet* checked = nullptr;
  const std::string now = ser::CheckStateChanges(copy.GetSignalFrame(), fresh, checked);
  const ser::ParameterSet* cached = copy.CheckedStateChanges(fault);
  Expect(*fault == now && (cached == nullptr) == (checked == nullptr),
         "the record answers for its nested set what it found before the writes");
}

void StoreAndStamp(Input body) {
  FrameRecord record;
  std::vector<uint64_t> scratch;
  // A frame is in the record already: a refused body must leave it.
  flatbuffers::FlatBufferBuilder earlier;
  earlier.FinishSizePrefixed(ser::CreateSignalFrame(earlier, 3, 4));
  record.Assign({earlier.GetBufferPointer(), earlier.GetSize()});
  const auto before = record.GetFrameBytes();
  const std::vector<uint8_t> kept(before.begin(), before.end());
  if (!ser::AssignUnprefixedFrame(record, body, scratch)) {
    const auto after = record.GetFrameBytes();
    Expect(std::vector<uint8_t>(after.begin(), after.end()) == kept, "a refused frame changed the record");
    throw std::runtime_error("no frame in either layout");
  }
  // The body as its writer laid it out: aligned from its first byte, or for the 4-byte prefix.
  std::vector<uint64_t> aligned(body.size() / 8 + 2);
  auto* bytes = reinterpret_cast<uint8_t*>(aligned.data());
  if (!body.empty()) std::memcpy(bytes + 8, body.data(), body.size());
  const ser::SignalFrame* given = nullptr;
  if (ser::VerifySignalFrame({bytes + 8, body.size()})) {
    given = flatbuffers::GetRoot<ser::SignalFrame>(bytes + 8);
  } else {
    std::memmove(bytes + 4, bytes + 8, body.size());
    flatbuffers::WriteScalar<uint32_t>(bytes, static_cast<uint32_t>(body.size()));
    Expect(ser::VerifySizePrefixedSignalFrame({bytes, body.size() + 4}),
           "a body that verifies in no layout was stored");
    given = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(bytes);
  }
  CheckStored(record, *given, body.size(), 16);
  Expect(record.GetTimestamp() == given->timestamp(), "the stored timestamp differs");
  SetStoredFields(record, *given, body.size());
  WriteInPlace(record, *given);
  // The local time, stored whether or not the frame held the field: in place where its bytes are
  // its own, or in a root of its own in front of the stored frame, which stores a tag and so reads
  // as a frame where frames and parameter sets share an endpoint. Either way every other field
  // reads as it did.
  const size_t stored = record.GetFrameBytes().size();
  ser::StampTimestamp(record, 0xA5A5A5A55A5A5A5Aull);
  const auto held = record.GetFrameBytes();
  if (held.size() == stored) {
    CheckStored(record, *given, body.size(), 16);
  } else {
    Expect(held.size() == stored + 56, "the stamp grew the frame by other than its root table");
    CheckStored(record, *given, body.size(), 16 + 56);
    Expect(ClassifySharedMessage(held) == SharedMessageKind::Frame,
           "a frame stamped in a root of its own reads as a parameter set on an endpoint for both");
  }
  Expect(record.GetTimestamp() == 0xA5A5A5A55A5A5A5Aull, "the stamped timestamp does not read back");
}

}  // namespace

Outcome FrameRelayout(Input input) {
  return Internal::Judge([&] { StoreAndStamp(input); });
}

}  // namespace Quillon::Corvane::Fuzz

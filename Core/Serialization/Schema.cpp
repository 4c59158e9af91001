#include "Core/Serialization/Schema.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "Common/Prefetch.hpp"

namespace Quillon::Serialization {

const char* VariantTypeName(uint32_t type) {
  static const char* const names[] = {"Bool",         "UInt32", "Int32",  "Float",  "Double",
                                      "ComplexFloat", "Binary", "String", "UInt16", "Int16"};
  return type < 10 ? names[type] : "";
}

namespace {

// One pass over a SignalFrame (or a ParameterSet) that makes the checks of the generated flatbuffers
// verifier (depth 64, 1,000,000 tables, alignment on; a set: ParameterSetTableBound tables) and of
// the Double values' alignment together, and accepts exactly what they accept together on frames
// without shared parts: same bounds arithmetic, same alignment (relative to the buffer's start, the
// doubles' values on their address), same string terminators. The schema nests four tables deep,
// far below the depth limit. Reads each vtable's size once instead of once per field, needs no
// division, and walks the frame once instead of twice: every record of a replay, a socket or a
// target passes here. The fuzz harness fuzz_frame_verifier compares its verdict with the generated
// verifier's on every input.
//
// Work. The generated verifier checks a table or a vector of offsets once per offset that leads to
// it, so tables that all lead to one long vector of strings or tables cost (tables x vector length):
// three vectors of offsets deep, L^3 steps from 12 L bytes. The check walks that way first, as long
// as it takes fewer than size / 4 steps (a step: a table entered or an element of a vector of
// offsets followed). A frame whose every table and vector is led to by one offset, as a builder lays
// it out unless told to reuse an offset, stays below: each table entered owns its 4-byte offset to
// its vtable and each element followed its 4-byte slot, all apart and apart from the root offset.
// Past size / 4 the check walks again and visits each table once per kind (a bit per 4-byte
// position) and each 4-byte slot of a vector of offsets once per kind of element (a table of the
// next slot not yet followed, with path halving), so vectors that overlap cost their slots once too.
// A table is entered at most once per kind (three kinds below the root) and a slot followed at most
// once per kind (three kinds), each kind at most once per 4 bytes: the second walk takes at most
// 1.5 size + 1 steps, both together fewer than kCheckStepsPerByte * size. Tables are 4-aligned
// (their offset to the vtable is checked as a 4-byte scalar), and so are vectors, strings and the
// slots of vectors of offsets, so every part has its 4-byte position.
//
// Guarded, the walk also tells whether the bytes of one of the root's scalars (its sequence number,
// timestamp or tag) are read as anything else: every field, vtable, vector and string the check
// reads (and a frame's readers read) is compared with them, that field itself aside. The values
// walks tell ArrayValuesApart whether any range read meets an array's values: for a few arrays the
// values found by a first walk (Values), every range compared with them by a second (Apart); for
// more (the first walk stops at the first too many), each array's values marked in a bit per byte
// (Mark), then every other range read looked up in those bits (Probe). Values belong to a path: a
// vector of arrays (or of parameters), known by where it starts (which gives its length too), and a
// slot of it. A table that two slots lead to (through one SignalArray table or two) holds the
// values of two arrays, which share them, and so does a slot that two vectors hold (vectors that
// overlap); a vector of arrays that several signals lead to is one part, its paths read again
// (Mark and Probe walk it once). Past size / 4 steps the values walks too walk again visiting each
// part once (Mark and Probe with Once): each slot is followed once whichever vectors hold it, so
// the vectors that hold a slot leading to values are counted apart. A frame's state changes count
// as values of their own (the nested set is looked at apart). Runs, a second walk only, gathers
// where the vectors of the VariantArray tables and their strings lie (ArrayVectorRuns).
enum class CheckMode : uint8_t { Plain, Guarded, Gather, Values, Apart, Mark, Probe, Runs };

// The kinds of table (below the root) and of element of a vector of offsets, each visited once per
// 4-byte position on the second walk.
enum TableKind : uint8_t { kSignalTable, kSignalArrayTable, kVariantArrayTable, kSectionTable, kParameterTable };
enum SlotKind : uint8_t { kArraySlot, kParameterSlot, kStringSlot, kRootSlot };

// The path whose values a range holds: the start of a vector of arrays (or parameters) and the
// index of the slot in it (Path); kNoOwner for a range that holds no values.
using Owner = uint64_t;
constexpr Owner Path(size_t vector, uint32_t index) { return (Owner{vector} << 32) | index; }
constexpr Owner kNoOwner = ~Owner{0};
constexpr Owner kStateChanges = kNoOwner - 1;  // the owner of a frame's state changes: no vector starts there

// An array's values: where they lie and whose they are.
struct ReadRange {
  uint32_t at;
  uint32_t length;
  Owner owner;
};

// The arrays' values of an ordinary frame, the few its walk for values finds, and whether a walk
// compared with them met any.
struct ValueRanges {
  static constexpr size_t kMost = 8;
  std::array<ReadRange, kMost> ranges;
  size_t count = 0;
  bool overflow = false;  // more than kMost: marked in ValueBits instead
  bool met = false;
  // Whether the values of two paths meet (the same values reached by two paths included).
  bool Overlap() const {
    for (size_t v = 0; v < count; ++v) {
      for (size_t w = 0; w < v; ++w) {
        const ReadRange &a = ranges[v], &b = ranges[w];
        const bool same = a.at == b.at && a.length == b.length && a.owner == b.owner;  // one path read again
        if (!same && b.at < a.at + a.length && a.at < b.at + b.length) return true;
      }
    }
    return false;
  }
};

// What a walk reads of a frame of a few arrays: their values and, apart, every other range, kept to
// be compared once the walk is done (one walk, where the values walks take two).
struct GatheredReads {
  static constexpr size_t kMostReads = 48;
  std::array<ReadRange, ValueRanges::kMost> values;
  struct Span {
    uint32_t from, to;
  };
  std::array<Span, kMostReads> reads;  // left uninitialised: kept before they are read
  size_t valueCount = 0;
  size_t readCount = 0;
  bool overflow = false;  // more than kept: the walk ends, the values walks tell
  void Keep(size_t at, size_t length, Owner owner) {
    if (length == 0) return;
    if (owner != kNoOwner) {
      if (valueCount == values.size()) {
        overflow = true;
      } else {
        values[valueCount++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(length), owner};
      }
    } else if (readCount == reads.size()) {
      overflow = true;
    } else {
      reads[readCount++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(at + length)};
    }
  }
  // No range read meets an array's values, nor do the values of two paths meet (two slots to one
  // table, or two vectors to one slot, are two arrays on the same values); a path read again
  // through a shared vector is itself.
  bool ValuesApart() const {
    for (size_t v = 0; v < valueCount; ++v) {
      const uint32_t from = values[v].at, to = values[v].at + values[v].length;
      for (size_t i = 0; i < readCount; ++i)
        if (reads[i].from < to && from < reads[i].to) return false;
      for (size_t w = 0; w < v; ++w) {
        const ReadRange& other = values[w];
        const bool same =
            other.at == values[v].at && other.length == values[v].length && other.owner == values[v].owner;
        if (!same && other.at < to && from < other.at + other.length) return false;
      }
    }
    return true;
  }
};

// Many arrays' values, a bit per byte of the frame: each path's marked once, then any range looked
// up in constant time (the bits set in the words before each word counted once).
struct ValueBits {
  std::vector<uint64_t> bits;
  std::vector<uint32_t> before;
  std::vector<uint64_t> vectors;  // a bit per 4-byte position: the vectors of arrays walked
  bool met = false;
  // A walk that follows each slot once: how many vectors of arrays hold each 4-byte slot (+1 where
  // one begins, -1 behind it), and a bit per slot that led to values.
  std::vector<int32_t> holders;
  std::vector<uint64_t> valued;
  bool marked = false;  // values were marked since it was cleared
  explicit ValueBits(size_t size) : bits(size / 64 + 1, 0), vectors(size / 256 + 1, 0) {}
  // Whether the vector of arrays at `vector` (inside) was walked (it is noted now).
  bool VectorWalked(size_t vector) {
    const size_t i = vector / 4;
    const uint64_t bit = uint64_t{1} << (i % 64);
    if ((vectors[i / 64] & bit) != 0) return true;
    vectors[i / 64] |= bit;
    return false;
  }
  // The vector of arrays whose slots are [first, end) (4-byte positions, inside) holds them.
  void Hold(uint32_t first, uint32_t end) {
    if (holders.empty()) {
      holders.assign(bits.size() * 16 + 2, 0);
      valued.assign(bits.size() / 4 + 1, 0);
    }
    ++holders[first];
    --holders[end];
  }
  void Valued(uint32_t slot) { valued[slot / 64] |= uint64_t{1} << (slot % 64); }
  // Whether a slot that led to values lies in two vectors: two paths to them.
  bool SlotOfTwoValued() const {
    int32_t held = 0;
    for (size_t slot = 0; slot < holders.size(); ++slot) {
      held += holders[slot];
      if (held > 1 && (valued[slot / 64] & (uint64_t{1} << (slot % 64))) != 0) return true;
    }
    return false;
  }
  // Marks [at, at + length) (inside the frame); false where some of it was marked before.
  bool Mark(size_t at, size_t length) {
    const size_t end = at + length;
    for (size_t word = at / 64; word * 64 < end; ++word) {
      const size_t from = std::max(at, word * 64) - word * 64, to = std::min(end, word * 64 + 64) - word * 64;
      const uint64_t mask = (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & ~((uint64_t{1} << from) - 1);
      if ((bits[word] & mask) != 0) return false;
      bits[word] |= mask;
    }
    return true;
  }
  // Once the values are marked: the counts for Rank, and no vector walked yet for the next walk.
  void Count() {
    std::fill(vectors.begin(), vectors.end(), 0);
    before.resize(bits.size());
    uint32_t set = 0;
    for (size_t word = 0; word < bits.size(); ++word) {
      before[word] = set;
      set += static_cast<uint32_t>(std::popcount(bits[word]));
    }
  }
  // The marked bytes in front of `at` (at most the frame's size).
  size_t Rank(size_t at) const {
    return before[at / 64] + static_cast<size_t>(std::popcount(bits[at / 64] & ((uint64_t{1} << (at % 64)) - 1)));
  }
  bool Any(size_t at, size_t length) const { return Rank(at + length) != Rank(at); }
};

// The second walk's marks: a bit per 4-byte position per TableKind, and per SlotKind the next slot
// not yet followed.
struct OnceMarks {
  std::vector<uint64_t> seen[5];
  std::vector<uint32_t> next[3];
};
struct NoMarks {};

// `Once`: the second walk; the first is instantiated without its marks, so that it costs nothing for
// them, and makes the second where it passes size / 4 steps.
template <CheckMode Mode = CheckMode::Plain, bool Once = false>
class FrameChecker {
 public:
  FrameChecker(const uint8_t* buffer, size_t size)
      : buffer_(buffer), size_(size), initial_(Once ? kUnbounded : size / 4), left_(initial_) {}

  // Whether the root table at the offset stored at `start` (0, or 4 behind a size prefix) and all
  // it leads to are sound: the check without its report, for the hot path.
  bool Sound(size_t start) {
    if (Walk(start)) return !misaligned_;
    if constexpr (!Once) {
      if (restart_) [[unlikely]]
        return SecondSound(start);
    }
    return false;
  }
  FrameCheck Report(size_t start) {
    const bool walked = Walk(start);
    if constexpr (!Once) {
      if (!walked && restart_) return Second().Report(start, Steps());
    }
    return Verdict(walked);
  }
  // Whether the frame is sound and its root stores the scalar of `bytes` bytes in vtable slot `slot`
  // in bytes that nothing else of the frame shares.
  bool RootScalarAlone(size_t start, size_t slot, size_t bytes) {
    static_assert(Mode == CheckMode::Guarded, "only a guarded walk tells");
    if (size_ < kMinBytes) return false;
    VTable vtable;
    const size_t table = Offset(start);
    if (table == 0 || !TableStart(table, vtable)) return false;
    const uint16_t field = vtable.Field(*this, slot);
    if (field == 0) return false;
    guard_.at = table + field;
    guard_.bytes = bytes;
    guard_.slot = slot;
    left_ = initial_;
    tables_ = 0;
    if (Walk(start)) return !misaligned_ && !guard_.shared;
    if constexpr (!Once) {
      if (restart_) [[unlikely]]
        return SecondAlone(start, slot, bytes);
    }
    return false;
  }
  // The same check of a size-prefixed ParameterSet: its tables, offsets, vectors, strings and
  // Double values as the generated verifier checks them, with the same work.
  FrameCheck ReportSet(size_t before = 0) {
    maxTables_ = ParameterSetTableBound(size_);
    const bool walked = size_ >= kMinBytes && WalkSet();
    if constexpr (!Once) {
      if (!walked && restart_) return Second().ReportSet(Steps());
    }
    return Verdict(walked, before);
  }
  // The values walks start at the root offset stored at `start`, or at a size-prefixed set's root
  // for kSetRoot.
  static constexpr size_t kSetRoot = std::numeric_limits<size_t>::max();
  // Marking each array's values, or looking up every other range in them; false when the walk
  // passed size / 4 steps (Exhausted; the walk that visits each part once has no such limit).
  bool LookAtValues(size_t start, ValueBits& bits) {
    static_assert(Mode == CheckMode::Mark || Mode == CheckMode::Probe, "only a values walk");
    track_.bits = &bits;
    return WalkRoot(start);
  }
  // Whether a first walk ended as it passed size / 4 steps.
  bool Exhausted() const { return restart_; }
  // Every range read kept (Gather); false when the walk passed size / 4 steps or kept too many.
  bool GatherReads(size_t start, GatheredReads& reads) {
    static_assert(Mode == CheckMode::Gather && !Once, "only a gathering walk");
    track_.reads = &reads;
    return WalkRoot(start);
  }
  // The arrays' values first (Values), then every range read compared with them (Apart); false when
  // the walk passed size / 4 steps.
  bool CompareValues(size_t start, ValueRanges& values) {
    static_assert((Mode == CheckMode::Values || Mode == CheckMode::Apart) && !Once, "only a values walk");
    track_.values = &values;
    return WalkRoot(start);
  }
  // Where the vectors of every VariantArray table and their strings lie, each part visited once;
  // false when the bytes do not pass.
  bool CollectRuns(size_t start, std::vector<std::pair<size_t, size_t>>& runs) {
    static_assert(Mode == CheckMode::Runs && Once, "only a walk that visits each part once");
    runs_.found = &runs;
    return WalkRoot(start);
  }
  // Report of the second walk, which follows `before` steps of the first.
  FrameCheck Report(size_t start, size_t before) { return Verdict(Walk(start), before); }

 private:
  FrameChecker<Mode, true> Second() const { return FrameChecker<Mode, true>(buffer_, size_); }
  // Out of the hot path: a frame that passed size / 4 steps, walked again.
  [[gnu::noinline, gnu::cold]] bool SecondSound(size_t start) const { return Second().Sound(start); }
  [[gnu::noinline, gnu::cold]] bool SecondAlone(size_t start, size_t slot, size_t bytes) const {
    return Second().RootScalarAlone(start, slot, bytes);
  }

  size_t Steps() const { return initial_ - left_; }
  FrameCheck Verdict(bool walked, size_t before = 0) const {
    const FrameVerdict verdict = !walked       ? FrameVerdict::Broken
                                 : misaligned_ ? FrameVerdict::MisalignedDoubles
                                               : FrameVerdict::Sound;
    return {verdict, before + Steps(), kCheckStepsPerByte * size_, Once};
  }

  bool WalkSet() {
    const size_t set = Offset(4);
    return set != 0 && SetTable(set);
  }
  bool WalkRoot(size_t start) { return start == kSetRoot ? size_ >= kMinBytes && WalkSet() : Walk(start); }

  static constexpr bool kTracksValues = Mode == CheckMode::Gather || Mode == CheckMode::Values ||
                                        Mode == CheckMode::Apart || Mode == CheckMode::Mark || Mode == CheckMode::Probe;
  // Marking values on the walk that visits each part once: a SignalArray, Parameter or VariantArray
  // table is entered once per slot that leads to it (each a path of its own), not once.
  static constexpr bool kEachPath = Once && Mode == CheckMode::Mark;
  static constexpr uint32_t kAhead = 8;  // elements a walk of sections asks for ahead of the one it checks
  // FLATBUFFERS_MIN_BUFFER_SIZE: root offset, vtable offset and the two vtable sizes.
  static constexpr size_t kMinBytes = 12;
  static constexpr size_t kMaxBytes = FLATBUFFERS_MAX_BUFFER_SIZE;

  // Loads that hold at any address: the checked alignment is relative to the buffer's start,
  // which a border may hand over at any address.
  template <class T>
  [[gnu::always_inline]] T Load(size_t at) const {
    T value;
    std::memcpy(&value, buffer_ + at, sizeof value);
    return flatbuffers::EndianScalar(value);
  }
  [[gnu::always_inline]] uint16_t U16(size_t at) const { return Load<uint16_t>(at); }
  [[gnu::always_inline]] uint32_t U32(size_t at) const { return Load<uint32_t>(at); }
  // `length` bytes from `at` (inside) are read (`owner`: the table whose values they are): guarded,
  // note whether they meet the guarded field's; the values walks, whether they meet values.
  [[gnu::always_inline]] void Read(size_t at, size_t length, Owner owner = kNoOwner) const {
    if constexpr (Mode == CheckMode::Guarded) {
      if (at < guard_.at + guard_.bytes && guard_.at < at + length) guard_.shared = true;
    } else if constexpr (Mode == CheckMode::Gather) {
      track_.reads->Keep(at, length, owner);
    } else if constexpr (Mode == CheckMode::Mark) {
      if (owner != kNoOwner && length != 0) {
        track_.bits->marked = true;
        if (!track_.bits->met && !track_.bits->Mark(at, length)) track_.bits->met = true;
      }
    } else if constexpr (Mode == CheckMode::Probe) {
      if (owner == kNoOwner && length != 0 && track_.bits->Any(at, length)) track_.bits->met = true;
    } else if constexpr (Mode == CheckMode::Values) {
      if (owner == kNoOwner || length == 0) return;
      if (track_.values->count == ValueRanges::kMost) {
        track_.values->overflow = true;
      } else {
        track_.values->ranges[track_.values->count++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(length),
                                                         owner};
      }
    } else if constexpr (Mode == CheckMode::Apart) {
      // The first array's values held apart from the rest (most frames have one): a range meets
      // them unless it is they, read again.
      const ReadRange& value = track_.values->ranges[0];
      if (at < value.at + value.length && value.at < at + length && length != 0 &&
          !(at == value.at && length == value.length && owner == value.owner))
        track_.values->met = true;
      for (size_t i = 1; i < track_.values->count; ++i) {
        const ReadRange& more = track_.values->ranges[i];
        if (at < more.at + more.length && more.at < at + length && length != 0 &&
            !(at == more.at && length == more.length && owner == more.owner))
          track_.values->met = true;
      }
    }
  }
  // Verifier::Verify: `length` bytes from `at` lie inside.
  [[gnu::always_inline]] bool Inside(size_t at, size_t length) const { return length < size_ && at <= size_ - length; }
  [[gnu::always_inline]] bool Scalar(size_t at, size_t bytes) const {
    return (at & (bytes - 1)) == 0 && Inside(at, bytes);
  }

  // Takes `steps` steps of those left; on the first walk, false past size / 4 (the second walk then
  // begins). The second has no limit of its own: it visits each part once.
  [[gnu::always_inline]] bool Take(size_t steps) {
    if constexpr (Mode == CheckMode::Values) {
      if (track_.values->overflow) return false;  // too many to keep: the walk ends here
    } else if constexpr (Mode == CheckMode::Gather) {
      if (track_.reads->overflow) return false;
    }
    if (steps > left_) {
      restart_ = true;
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

  // On the second walk: whether the table of `kind` at `table` was entered before (it is marked
  // now). Positions off 4 bytes or outside hold no table and fail where they are entered.
  bool Seen(TableKind kind, size_t table) {
    if constexpr (!Once) {
      return false;
    } else {
      return SeenBefore(kind, table);
    }
  }
  bool SeenBefore(TableKind kind, size_t table) {
    if ((table & 3) != 0 || table >= size_) return false;
    std::vector<uint64_t>& bits = marks_.seen[kind];
    if (bits.empty()) bits.assign(size_ / 256 + 1, 0);
    const size_t i = table / 4;
    const uint64_t bit = uint64_t{1} << (i % 64);
    if ((bits[i / 64] & bit) != 0) return true;
    bits[i / 64] |= bit;
    return false;
  }

  // The next slot from `slot` on that no vector of this kind has had followed (path halving).
  static uint32_t NextOpen(std::vector<uint32_t>& next, uint32_t slot) {
    while (next[slot] != slot) {
      next[slot] = next[next[slot]];
      slot = next[slot];
    }
    return slot;
  }

  // Follows the `n` elements of the vector of offsets at `vector` (checked) with `follow`, which gets
  // the position each leads to: on the first walk every one; on the second each 4-byte slot once
  // per kind, whichever vector of that kind holds it (the root's vector is the only one of its kind).
  // `Ahead`: a walk of a set's sections, whose tables lie anywhere in a large buffer (a set lays
  // them out in its text's order, its vector holds them by id): the table a few elements ahead is
  // asked for while this one is walked. Only there: a frame's vectors mostly lead to tables in their
  // order, and a crafted one to the same table again, where the prefetch is work for nothing.
  template <bool Ahead = false, class Follow>
  [[gnu::always_inline]] bool Elements(size_t vector, uint32_t n, SlotKind kind, Follow follow) {
    if constexpr (Once) {
      if (kind != kRootSlot) return ElementsOnce(vector, n, kind, follow);
    } else if constexpr (Mode == CheckMode::Mark || Mode == CheckMode::Probe) {
      // A vector of arrays (or parameters) that several tables lead to is one part: its paths once.
      if ((kind == kArraySlot || kind == kParameterSlot) && track_.bits->VectorWalked(vector)) return true;
    }
    if (!Take(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if constexpr (Ahead) {
        // Only within the buffer; a prefetch reads nothing and cannot fault.
        if (i + kAhead < n) {
          if (const size_t ahead = Element(vector, i + kAhead); ahead < size_)
            Corvane::PrefetchForRead(buffer_ + ahead);
        }
      }
      if constexpr (kTracksValues) track_.path = Path(vector, i);
      if (!follow(Element(vector, i))) return false;
    }
    return true;
  }
  template <class Follow>
  bool ElementsOnce(size_t vector, uint32_t n, SlotKind kind, Follow follow) {
    std::vector<uint32_t>& next = marks_.next[kind];
    if (next.empty()) {
      next.resize(size_ / 4 + 1);
      for (uint32_t i = 0; i < next.size(); ++i) next[i] = i;
    }
    const auto first = static_cast<uint32_t>(vector / 4 + 1);
    const uint32_t end = first + n;  // the vector lies inside: end <= size / 4
    // Marking values: the vectors that hold each slot counted, and the slots that lead to values
    // noted, since a slot is followed once whichever vectors hold it.
    [[maybe_unused]] bool paths = false;
    if constexpr (kEachPath) {
      paths = kind == kArraySlot || kind == kParameterSlot;
      if (paths) {
        if (track_.bits->VectorWalked(vector)) return true;
        track_.bits->Hold(first, end);
      }
    }
    for (uint32_t slot = NextOpen(next, first); slot < end; slot = NextOpen(next, slot + 1)) {
      next[slot] = slot + 1;
      Take(1);
      const size_t at = size_t{slot} * 4;
      if constexpr (kTracksValues) track_.path = Path(vector, slot - first);
      if constexpr (kEachPath) {
        if (paths) track_.bits->marked = false;
      }
      if (!follow(at + U32(at))) return false;
      if constexpr (kEachPath) {
        if (paths && track_.bits->marked) track_.bits->Valued(slot);
      }
    }
    return true;
  }

  // Verifier::VerifyOffset: the position the offset stored at `at` leads to; 0 when it fails.
  [[gnu::always_inline]] size_t Offset(size_t at) const {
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
    [[gnu::always_inline]] uint16_t Field(const FrameChecker& c, size_t id) const {
      return id < bytes ? c.U16(at + id) : 0;
    }
  };
  [[gnu::always_inline]] bool TableStart(size_t table, VTable& vtable) {
    if (!Scalar(table, 4)) return false;
    // As the verifier: the signed offset subtracted as unsigned, which gives the vtable either side.
    vtable.at = table - static_cast<size_t>(Load<int32_t>(table));
    // The values walks look at frames that passed the check, which counted the tables.
    if ((!kTracksValues && ++tables_ > maxTables_) || !Take(1) || !Scalar(vtable.at, 2)) return false;
    vtable.bytes = U16(vtable.at);
    if ((vtable.bytes & 1) != 0 || !Inside(vtable.at, vtable.bytes)) return false;
    Read(table, 4);
    Read(vtable.at, std::max<size_t>(vtable.bytes, 2));
    return true;
  }
  // An optional scalar field of `bytes` bytes, aligned to its size.
  [[gnu::always_inline]] bool ScalarField(size_t table, const VTable& vtable, size_t id, size_t bytes) const {
    const uint16_t field = vtable.Field(*this, id);
    if (field == 0) return true;
    if (!Scalar(table + field, bytes)) return false;
    Read(table + field, bytes);
    return true;
  }
  // A scalar of the root: checked as ScalarField does; the guarded field's own bytes are not counted
  // as read.
  [[gnu::always_inline]] bool RootScalar(size_t table, const VTable& vtable, size_t id, size_t bytes) const {
    if constexpr (Mode == CheckMode::Guarded) {
      if (id == guard_.slot) {
        const uint16_t field = vtable.Field(*this, id);
        return field == 0 || Scalar(table + field, bytes);
      }
    }
    return ScalarField(table, vtable, id, bytes);
  }
  // An optional vector field with elements of `element` bytes: sets `vector` to its position (0
  // when absent); false when the offset or the vector fails.
  [[gnu::always_inline]] bool VectorField(size_t table, const VTable& vtable, size_t id, size_t element,
                                          size_t& vector) const {
    vector = 0;
    const uint16_t field = vtable.Field(*this, id);
    if (field == 0) return true;
    vector = Offset(table + field);
    return vector != 0 && Vector(vector, element);
  }
  // Verifier::VerifyVectorOrString.
  [[gnu::always_inline]] bool Vector(size_t vector, size_t element) const {
    if (!Scalar(vector, 4)) return false;
    const uint32_t count = U32(vector);
    // count < kMaxBytes / element, as the verifier guards the byte size, without the division.
    if ((size_t{count} + 1) * element > kMaxBytes || !Inside(vector, 4 + element * count)) return false;
    if constexpr (kTracksValues) {
      // The values of an array (track_.owner its table): its length apart from them.
      if (track_.owner != kNoOwner) {
        Read(vector, 4);
        Read(vector + 4, element * count, track_.owner);
        return true;
      }
    } else if constexpr (Mode == CheckMode::Runs) {
      if (runs_.collecting) runs_.found->emplace_back(vector, vector + 4 + element * count);
    }
    Read(vector, 4 + element * count);
    return true;
  }
  // Element `i` of a vector of offsets leads where the accessor's Get goes: no offset check of its
  // own, the table or string there is checked instead.
  [[gnu::always_inline]] size_t Element(size_t vector, uint32_t i) const {
    const size_t at = vector + 4 + size_t{4} * i;
    return at + U32(at);
  }
  bool StringAt(size_t string) const {
    if (!Vector(string, 1)) return false;
    const size_t end = string + 4 + U32(string);
    if (!Inside(end, 1) || buffer_[end] != 0) return false;
    Read(end, 1);
    if constexpr (Mode == CheckMode::Runs) runs_.found->emplace_back(string, end + 1);
    return true;
  }

  bool FrameTable(size_t table) {
    VTable vtable;
    size_t changes = 0, signals = 0;
    if (!TableStart(table, vtable) || !RootScalar(table, vtable, 4, 4) || !RootScalar(table, vtable, 6, 8) ||
        !RootScalar(table, vtable, 8, 4))
      return false;
    // The state changes are bytes of their own to the values walks: what lies in them is the nested
    // set's, looked at apart.
    if constexpr (kTracksValues) track_.owner = kStateChanges;
    const bool changesSound = VectorField(table, vtable, 10, 1, changes);
    if constexpr (kTracksValues) track_.owner = kNoOwner;
    if (!changesSound || !VectorField(table, vtable, 12, 4, signals)) return false;
    if (signals == 0) return true;
    return Elements(signals, U32(signals), kRootSlot, [this](size_t at) { return SignalTable(at); });
  }

  bool SignalTable(size_t table) {
    if (Seen(kSignalTable, table)) return true;
    VTable vtable;
    size_t arrays = 0, reserved = 0;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4) || !VectorField(table, vtable, 6, 4, arrays))
      return false;
    if (arrays != 0 && !Elements(arrays, U32(arrays), kArraySlot, [this](size_t at) { return SignalArrayTable(at); }))
      return false;
    return VectorField(table, vtable, 8, 1, reserved);
  }

  bool SignalArrayTable(size_t table) {
    Owner path = kNoOwner;  // the path that led here, to the values walks
    if constexpr (kTracksValues) path = track_.path;
    if (!kEachPath && Seen(kSignalArrayTable, table)) return true;
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4)) return false;
    const uint16_t field = vtable.Field(*this, 6);
    if (field == 0) return true;
    const size_t array = Offset(table + field);
    return array != 0 && VariantArrayTable(array, path);
  }

  bool SetTable(size_t table) {
    VTable vtable;
    size_t sections = 0;
    if (!TableStart(table, vtable) || !VectorField(table, vtable, 4, 4, sections)) return false;
    if (sections != 0 &&
        !Elements<true>(sections, U32(sections), kRootSlot, [this](size_t at) { return SectionTable(at); }))
      return false;
    return ScalarField(table, vtable, 6, 4);
  }

  bool SectionTable(size_t table) {
    if (Seen(kSectionTable, table)) return true;
    VTable vtable;
    size_t parameters = 0;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4) ||
        !VectorField(table, vtable, 6, 4, parameters))
      return false;
    if (parameters == 0) return true;
    return Elements(parameters, U32(parameters), kParameterSlot, [this](size_t at) { return ParameterTable(at); });
  }

  bool ParameterTable(size_t table) {
    Owner path = kNoOwner;  // the path that led here, to the values walks
    if constexpr (kTracksValues) path = track_.path;
    if (!kEachPath && Seen(kParameterTable, table)) return true;
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 4)) return false;
    const uint16_t field = vtable.Field(*this, 6);
    if (field == 0) return true;
    const size_t values = Offset(table + field);
    return values != 0 && VariantArrayTable(values, path);
  }

  // `path`: the path whose values the table holds, to the values walks.
  [[gnu::noinline]] bool VariantArrayTable(size_t table, Owner path) {
    if (!kEachPath && Seen(kVariantArrayTable, table)) return true;
    VTable vtable;
    if (!TableStart(table, vtable) || !ScalarField(table, vtable, 4, 2)) return false;
    // Element sizes of the vectors in slots 6 (shape) .. 26 (data_int16).
    static constexpr uint8_t kElement[] = {2, 1, 4, 4, 4, 8, 8, 1, 4, 2, 2};
    constexpr size_t kShape = 6, kDoubles = 16, kStrings = 22;
    const size_t last = std::min<size_t>(vtable.bytes, 6 + 2 * std::size(kElement));
    for (size_t id = 6; id < last; id += 2) {
      size_t vector = 0;
      if constexpr (kTracksValues) track_.owner = id == kShape || id == kStrings ? kNoOwner : path;
      if constexpr (Mode == CheckMode::Runs) runs_.collecting = id != kStrings;
      const bool sound = VectorField(table, vtable, id, kElement[(id - 6) / 2], vector);
      if constexpr (kTracksValues) track_.owner = kNoOwner;
      if constexpr (Mode == CheckMode::Runs) runs_.collecting = false;
      if (!sound) return false;
      if (vector == 0) continue;
      if (id == kDoubles) {
        // Values read in place need their own alignment; an empty vector has none to read. The
        // rest is checked on, so that a frame broken only here is told apart.
        if (U32(vector) != 0 && reinterpret_cast<uintptr_t>(buffer_ + vector + 4) % alignof(double) != 0)
          misaligned_ = true;
      } else if (id == kStrings) {
        if (!Elements(vector, U32(vector), kStringSlot, [this](size_t at) { return StringAt(at); })) return false;
      }
    }
    return true;
  }

  const uint8_t* buffer_;
  size_t size_;
  // Steps left: of size / 4 on the first walk, of kUnbounded on the second.
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  size_t initial_;
  size_t left_;
  size_t tables_ = 0;
  size_t maxTables_ = kMaxCheckedTables;  // a set's bound grows with its size (ParameterSetTableBound)
  bool restart_ = false;                  // the first walk passed its steps
  bool misaligned_ = false;
  [[no_unique_address]] std::conditional_t<Once, OnceMarks, NoMarks> marks_;
  // What one mode keeps, and nothing in the others (a check on the hot path sets up no more than it
  // reads).
  struct GuardState {
    size_t slot = 0;  // the root field's vtable slot, where its bytes begin and how many there are
    size_t at = 0;
    size_t bytes = 0;
    mutable bool shared = false;
  };
  struct TrackState {
    ValueBits* bits = nullptr;       // marking and looking up values
    ValueRanges* values = nullptr;   // the values walks
    GatheredReads* reads = nullptr;  // gathering
    Owner owner = kNoOwner;          // collecting: the path whose values a vector holds
    Owner path = kNoOwner;           // the path of the slot of a vector of offsets followed last
  };
  struct RunsState {
    std::vector<std::pair<size_t, size_t>>* found = nullptr;  // the vectors and strings found
    bool collecting = false;                                  // a vector of a VariantArray table
  };
  template <int>
  struct None {};
  [[no_unique_address]] std::conditional_t<Mode == CheckMode::Guarded, GuardState, None<0>> guard_;
  [[no_unique_address]] std::conditional_t<kTracksValues, TrackState, None<1>> track_;
  [[no_unique_address]] std::conditional_t<Mode == CheckMode::Runs, RunsState, None<2>> runs_;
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

// For a set without shared parts: each section and key is compared once.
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

// The same first break for a set whose sections and vectors of parameters are shared or overlap, in
// the same order, comparing each section once per offset and each pair of neighbouring 4-byte
// slots of parameters once: a section met before had its keys in order (else the search had ended
// there), and so had every pair of slots compared before, whichever vector held them.
OrderBreak FindOrderBreakOnce(const ParameterSet& set, std::span<const uint8_t> bytes) {
  const auto* sections = set.array();
  if (sections == nullptr) return {};
  const size_t slots = bytes.size() / 4 + 1;
  std::vector<uint64_t> seen(slots / 64 + 1, 0);
  std::vector<uint32_t> next(slots);  // the next pair (by its second slot) not yet compared
  for (uint32_t i = 0; i < next.size(); ++i) next[i] = i;
  const auto open = [&next](uint32_t slot) {
    while (next[slot] != slot) {
      next[slot] = next[next[slot]];
      slot = next[slot];
    }
    return slot;
  };
  const auto slotOf = [&bytes](const void* at) {
    return static_cast<uint32_t>((static_cast<const uint8_t*>(at) - bytes.data()) / 4);
  };
  uint32_t previousSection = 0;
  for (const ParameterSection* section : *sections) {
    if (section->name() < previousSection) return {true, false, section->name(), previousSection, 0};
    previousSection = section->name();
    const uint32_t table = slotOf(section);
    if ((seen[table / 64] & (uint64_t{1} << (table % 64))) != 0) continue;
    seen[table / 64] |= uint64_t{1} << (table % 64);
    const auto* parameters = section->parameters();
    if (parameters == nullptr || parameters->size() < 2) continue;
    const uint32_t first = slotOf(parameters->Data());
    const uint32_t end = first + parameters->size();
    for (uint32_t slot = open(first + 1); slot < end; slot = open(slot + 1)) {
      next[slot] = slot + 1;
      const uint32_t previous = parameters->Get(slot - first - 1)->name();
      const uint32_t key = parameters->Get(slot - first)->name();
      if (key < previous) return {true, true, key, previous, section->name()};
    }
  }
  return {};
}

std::string OrderFault(const OrderBreak& at) {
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

namespace {

// The one-pass check, then the id order, found with the walk's work: a set it walked once per
// offset is searched so, one whose shared parts it visited once is searched once per part.
OrderBreak CheckedSet(std::span<const uint8_t> bytes, const char*& fault) {
  fault = kNotAParameterSet;
  const FrameCheck check = CheckSizePrefixedParameterSet(bytes);
  if (check.verdict == FrameVerdict::MisalignedDoubles) fault = kMisalignedDoubles;
  if (check.verdict != FrameVerdict::Sound) return {};
  fault = nullptr;
  const auto* set = flatbuffers::GetSizePrefixedRoot<ParameterSet>(bytes.data());
  return check.shared ? FindOrderBreakOnce(*set, bytes) : FindOrderBreak(*set);
}

}  // namespace

std::string ParameterSetFault(std::span<const uint8_t> bytes) {
  const char* fault = nullptr;
  const OrderBreak order = CheckedSet(bytes, fault);
  return fault != nullptr ? fault : OrderFault(order);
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
  const OrderBreak order = CheckedSet(bytes, fault);
  return fault == nullptr && !order.found;
}

std::string SignalFrameAlignmentFault(std::span<const uint8_t> bytes) {
  if (CheckSizePrefixedSignalFrame(bytes).verdict == FrameVerdict::MisalignedDoubles)
    return "its Double values lie off an 8-byte boundary";
  return {};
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
  if (!PrefixSound(bytes)) return {FrameVerdict::Broken, 0, kCheckStepsPerByte * bytes.size(), false};
  return FrameChecker<>(bytes.data(), bytes.size()).Report(4);
}

FrameCheck CheckSizePrefixedParameterSet(std::span<const uint8_t> bytes) {
  if (!PrefixSound(bytes)) return {FrameVerdict::Broken, 0, kCheckStepsPerByte * bytes.size(), false};
  return FrameChecker<>(bytes.data(), bytes.size()).ReportSet();
}

FrameCheck CheckSignalFrame(std::span<const uint8_t> bytes) {
  if (!RootOffsetSound(bytes)) return {FrameVerdict::Broken, 0, kCheckStepsPerByte * bytes.size(), false};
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
  return PrefixSound(bytes) &&
         FrameChecker<CheckMode::Guarded>(bytes.data(), bytes.size()).RootScalarAlone(4, field, width);
}

namespace {

// ValuesApartFrom for bytes whose first walk passed size / 4 steps: walked visiting each part once,
// each path's values marked (and each slot that leads to values counted in the vectors that hold
// it: two of them are two paths), then every other range read looked up.
[[gnu::noinline, gnu::cold]] bool ValuesApartOnce(std::span<const uint8_t> bytes, size_t start) {
  ValueBits bits(bytes.size());
  if (!FrameChecker<CheckMode::Mark, true>(bytes.data(), bytes.size()).LookAtValues(start, bits) || bits.met ||
      bits.SlotOfTwoValued())
    return false;
  bits.Count();
  return FrameChecker<CheckMode::Probe, true>(bytes.data(), bytes.size()).LookAtValues(start, bits) && !bits.met;
}

// Whether the values of every array that `start` leads to (a frame's root offset, or kSetRoot: a
// set's) lie in bytes that nothing else read shares, each reached by one path. A first walk that
// passes size / 4 steps (parts that many offsets lead to) hands over to ValuesApartOnce.
bool ValuesApartFrom(std::span<const uint8_t> bytes, size_t start) {
  const uint8_t* const data = bytes.data();
  const size_t size = bytes.size();
  // An ordinary frame: what it reads kept in one walk and compared after it.
  GatheredReads gathered;
  FrameChecker<CheckMode::Gather> gather(data, size);
  const bool walkedOnce = gather.GatherReads(start, gathered);
  if (!gathered.overflow) {
    if (walkedOnce) return gathered.ValuesApart();
    return gather.Exhausted() && ValuesApartOnce(bytes, start);
  }
  // A frame of a few arrays: their values found in one walk, every range read compared with them in
  // a second, nothing allocated.
  ValueRanges values;
  FrameChecker<CheckMode::Values> find(data, size);
  const bool walked = find.CompareValues(start, values);
  if (!values.overflow) {
    if (!walked) return find.Exhausted() && ValuesApartOnce(bytes, start);
    if (values.Overlap()) return false;
    if (values.count == 0) return true;
    FrameChecker<CheckMode::Apart> compare(data, size);
    if (!compare.CompareValues(start, values)) return compare.Exhausted() && ValuesApartOnce(bytes, start);
    return !values.met;
  }
  // More: their values marked in a bit per byte, once per path (a second path meets the first),
  // then every other range read looked up there.
  ValueBits bits(size);
  FrameChecker<CheckMode::Mark> mark(data, size);
  const bool marked = mark.LookAtValues(start, bits);
  if (bits.met) return false;
  if (!marked) return mark.Exhausted() && ValuesApartOnce(bytes, start);
  bits.Count();
  FrameChecker<CheckMode::Probe> probe(data, size);
  const bool probed = probe.LookAtValues(start, bits);
  if (bits.met) return false;
  return probed || (probe.Exhausted() && ValuesApartOnce(bytes, start));
}

// Whether a frame's nested set whose Double values lie off their boundary where it lies is read at
// all: from an 8-aligned copy (CheckStateChanges) where it lies off that boundary and verifies
// there; never where it lies on it (a copy would lie as it does).
[[gnu::noinline, gnu::cold]] bool ReadFromAnAlignedCopy(std::span<const uint8_t> set) {
  if (reinterpret_cast<uintptr_t>(set.data()) % alignof(uint64_t) == 0) return false;
  std::vector<uint64_t> aligned((set.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(aligned.data(), set.data(), set.size());
  return CheckSizePrefixedParameterSet({reinterpret_cast<const uint8_t*>(aligned.data()), set.size()}).verdict ==
         FrameVerdict::Sound;
}

// The state changes of a sound frame, empty when it has none.
std::span<const uint8_t> StateChangeBytes(std::span<const uint8_t> frame) {
  const auto* changes = flatbuffers::GetSizePrefixedRoot<SignalFrame>(frame.data())->state_changes();
  if (changes == nullptr) return {};
  return {changes->data(), changes->size()};
}

}  // namespace

bool ArrayValuesApart(std::span<const uint8_t> bytes) {
  if (!PrefixSound(bytes) || !ValuesApartFrom(bytes, 4)) return false;
  const std::span<const uint8_t> nested = StateChangeBytes(bytes);
  if (nested.empty()) return true;
  // Read in place or not read at all: bytes that are no set are never handed out as one, and a set
  // whose Double values lie off their boundary is read from a copy where that verifies, where no
  // write reaches the frame (laid out apart, it lies on its boundary), or else nowhere.
  switch (CheckSizePrefixedParameterSet(nested).verdict) {
    case FrameVerdict::Sound:
      return ValuesApartFrom(nested, FrameChecker<CheckMode::Gather>::kSetRoot);
    case FrameVerdict::MisalignedDoubles:
      return !ReadFromAnAlignedCopy(nested);
    default:
      return true;
  }
}

std::vector<std::pair<size_t, size_t>> ArrayVectorRuns(std::span<const uint8_t> bytes, bool parameterSet) {
  std::vector<std::pair<size_t, size_t>> runs;
  if (!PrefixSound(bytes)) return runs;
  using Runs = FrameChecker<CheckMode::Runs, true>;
  if (!Runs(bytes.data(), bytes.size()).CollectRuns(parameterSet ? Runs::kSetRoot : 4, runs)) return {};
  if (!parameterSet) {
    const std::span<const uint8_t> nested = StateChangeBytes(bytes);
    if (!nested.empty() && CheckSizePrefixedParameterSet(nested).verdict == FrameVerdict::Sound) {
      const size_t at = static_cast<size_t>(nested.data() - bytes.data()), first = runs.size();
      if (Runs(nested.data(), nested.size()).CollectRuns(Runs::kSetRoot, runs)) {
        for (size_t i = first; i < runs.size(); ++i) runs[i] = {runs[i].first + at, runs[i].second + at};
      } else {
        runs.resize(first);
      }
    }
  }
  std::sort(runs.begin(), runs.end());
  size_t kept = 0;
  for (const auto& run : runs) {
    if (kept > 0 && run.first < runs[kept - 1].second) {
      runs[kept - 1].second = std::max(runs[kept - 1].second, run.second);
    } else {
      runs[kept++] = run;
    }
  }
  runs.resize(kept);
  return runs;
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

std::span<const uint8_t> AlignedBytes(std::span<const uint8_t> bytes, std::vector<uint64_t>& copy) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(uint64_t) == 0) return bytes;
  copy.resize((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  return {reinterpret_cast<const uint8_t*>(copy.data()), bytes.size()};
}

std::string CheckStateChanges(const SignalFrame* frame, std::vector<uint64_t>& aligned, const ParameterSet*& set) {
  set = nullptr;
  const auto* changes = frame != nullptr ? frame->state_changes() : nullptr;
  if (changes == nullptr || changes->size() == 0) return {};
  std::span<const uint8_t> bytes(changes->data(), changes->size());
  std::string fault = ParameterSetFault(bytes);
  if (fault == kMisalignedDoubles && reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) != 0) {
    bytes = AlignedBytes(bytes, aligned);
    fault = ParameterSetFault(bytes);
  }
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

#pragma once
// Validity of the Python views that point into flow storage.
//
// A `VariantArray` or `SignalFrameBuffers` object handed to Python points into storage that the
// flow owns and rewrites: a frame record, a parameter buffer. It may be used only during the call
// that handed it out. Each view carries a `ViewToken`; every access through our types (a buffer
// request, item access, length) checks it and raises RuntimeError once the call has returned,
// instead of reading storage that has been rewritten or freed since.
//
// Whoever hands views to Python (the output tap, a Python-class node) owns one `ViewSource` for
// as long as it lives and brackets each call with a `ViewCall`:
//
//   ViewSource views;                                   // member of the tap / the node
//   ...
//   {
//     ViewCall call(views);
//     py::object frame = SignalFrameToDict(root, call.Token());
//     callback(nodeId, frame);
//   }                                                   // every view of this call has expired
//
// Expiring costs one counter increment; issuing a token copies one shared pointer. Destroying the
// source expires its views for good, so a view can outlive the flow safely.
//
// Frames are handed over lazily (python/FrameConversions.hpp): their parts are built from the
// storage when first touched. Each such object is deferred on its token; when the call ends, every
// deferred object that Python still holds is built in full while the storage is still there, and
// the others are let go. So a frame kept beyond the call reads as it would have during the call,
// except for its array views, which expire like any other.
//
// A buffer exported during the call (a memoryview, numpy.asarray of a view) cannot be revoked, so
// it keeps its storage, as CPython's own exporters (bytearray, mmap) refuse to move storage while
// buffers are exported: the call counts its exports, and when it ends while some are still alive
// the storage its views point into is handed over to them. A frame record covered by the call
// (ViewCall::Cover) then gets fresh storage holding the same frame, and the old storage lives on
// until the last of those buffers is released; storage the call holds itself (ViewCall::Hold, a
// copy of a parameter set) lives on the same way. So a kept array reads its own frame's values for
// as long as it lives, and a call whose buffers are all released by its end costs nothing more.
//
// Writable views write the frame in place, so that its other readers (siblings after the node in
// run order, a child recording it, the tap) see the change: each path's values are its own
// (FrameRecord::ValuesApart). The views of a record whose values are not apart read its frame laid
// out apart (ViewToken::ViewedFrame), made when the call first reads the frame's signals or state
// changes, once for the frame as the record holds it: every call that views that frame (other
// nodes, the tap) reads the same layout while its values equal the record's. The record keeps its
// bytes unless a view changed values, found by comparing the layout's values with the record's
// (which no view writes); then it takes the layout, changes included, when the call ends
// (ViewCall::End). A frame too large to lay out apart gets read-only views, and the call tells why
// (ViewSource::ReadOnlyReason). A writable buffer exported from a record counts as a write of it
// (FrameRecord::MarkWrittenInPlace), so no reader trusts an answer it cached for the bytes before.
//
// Tokens and sources are used with the interpreter lock held; the counter is atomic only so that
// a source may also be destroyed or expired from a thread without it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/ApartLayout.hpp"

struct _object;  // PyObject

namespace Quillon::Serialization {
struct SignalFrame;
}

namespace Quillon::Corvane {
class FrameRecord;
class RecordBuilder;
}  // namespace Quillon::Corvane

namespace Quillon::Corvane::Python {

class ViewSource;

namespace detail {
struct ApartCopy;

// The storage that the buffers exported from one call's views point into.
struct ExportedStorage {
  size_t exports = 0;                              // exported and not yet released
  std::vector<std::shared_ptr<const void>> kept;   // the records' storage handed over when the call ended,
                                                   // room for each covered record made beforehand
  std::vector<std::shared_ptr<const void>> held;   // the call's own storage (ViewCall::Hold)
  std::vector<std::shared_ptr<ApartCopy>> copies;  // the frames laid out apart that the call's views read
};

// Storage of the current call's views and what it holds: a frame (a record's, or one laid out
// apart for the call) or a size-prefixed parameter set.
struct HeldBytes {
  std::span<const uint8_t> bytes;
  bool parameterSet = false;
  bool readOnly = false;  // a copy whose changes would reach nobody
};

// A record's frame laid out apart for the views (ViewToken::ViewedFrame), shared by the calls that
// view the record while it holds the frame it was laid out from.
struct ApartCopy {
  FrameRecord* record = nullptr;
  uint32_t revision = 0;           // the record's when it was laid out
  const uint8_t* frame = nullptr;  // the record's frame then
  size_t frameSize = 0;
  std::shared_ptr<RecordBuilder> storage;           // holds the frame laid out apart; null: refused (too large)
  std::span<const uint8_t> bytes;                   // that frame
  std::vector<Serialization::ArrayOrigin> origins;  // by place: the record's table each array copies
  bool exported = false;  // a writable buffer of its values was exported: they may differ from the record's
  bool shared = true;     // may be handed to another call (not kept by buffers, not taken by its record)
};

struct ViewState {
  std::atomic<uint64_t> generation{0};
  std::vector<_object*> deferred;                  // lazily built objects of the current call, one reference each
  std::shared_ptr<ExportedStorage> exported;       // of the current call, made by its first export
  std::vector<FrameRecord*> records;               // records the current call's views point into
  std::vector<std::shared_ptr<const void>> held;   // storage of the current call's views it owns
  std::vector<HeldBytes> heldBytes;                // what of it is known
  std::vector<std::shared_ptr<ApartCopy>> copies;  // frames laid out apart that the current call's views read
  std::vector<std::shared_ptr<ApartCopy>> recent;  // those of the last call, left for the other readers of its frames
  std::shared_ptr<RecordBuilder> spare;            // storage of one no longer read, for the next layout
  std::vector<FrameRecord*> written;               // records a writable buffer was exported from
  std::string readOnly;                            // why the last call's views of a frame were read-only
  // Told by the last call's end, which may not allocate to say it: a change that reached no record
  // (memory ran out; the size of the frame laid out apart it could not copy, 0 when unknown), and
  // the largest frame whose record lost it (no memory to copy it to fresh storage).
  bool lostWrite = false;
  size_t lostWriteBytes = 0;
  size_t lostFrameBytes = 0;
  size_t failedLayoutBytes = 0;  // a frame the last call could not lay out apart for lack of memory
};
}  // namespace detail

class ViewToken {
 public:
  ViewToken() = default;  // belongs to no call: never valid

  bool IsValid() const noexcept;
  // Throws std::runtime_error (RuntimeError in Python) when the view has expired.
  void Check() const;

  // Takes a reference to `object`, a lazily built object of this call, and settles it when the call
  // ends (SettleDeferred). False, and nothing taken, when the token is not valid: the caller then
  // builds the object in full at once. With the interpreter lock held.
  bool Defer(_object* object) const;

  // Storage that views of this call point into and that the call owns (a copy made for them),
  // kept as ViewCall::Hold keeps it. Throws as Check does when the token is not valid. `bytes`,
  // when given, is what it holds: a size-prefixed parameter set, read-only when its changes would
  // reach nobody (a copy of a frame's state changes made for their alignment).
  void Hold(std::shared_ptr<const void> storage) const;
  void Hold(std::shared_ptr<const void> storage, std::span<const uint8_t> bytes, bool readOnly) const;

  // The frame the views of `frame` read: `frame` itself, unless it is the root of a record the call
  // covers whose values are not apart (FrameRecord::ValuesApart); then the record's frame laid out
  // apart (the same for every view of the call, and for every call while the record holds that
  // frame), or, too large to lay out apart, `frame` with read-only views (ViewSource::ReadOnlyReason
  // tells why). Asked where the frame's signals and state changes are read, so that a call that
  // reads neither lays nothing out.
  const Serialization::SignalFrame* ViewedFrame(const Serialization::SignalFrame* frame) const;

  // Whether a buffer of values at `values` is exported writable, and if so counts it as a write: of
  // the record holding them (FrameRecord::MarkWrittenInPlace, now and when the call ends), or of a
  // frame laid out apart (which then goes to its record when the call ends, if its values
  // changed). Read-only: values in a record whose paths share values (it would have taken too much
  // laid out apart) and copies whose changes would reach nobody.
  bool WritableExport(const void* values) const;

  // The storage of this call that `at` lies in and whether it holds a parameter set; empty when
  // the call knows none.
  std::span<const uint8_t> SourceOf(const void* at, bool& parameterSet) const;
  // The table `table` (a VariantArray of a frame laid out apart for the views) copies, as long as
  // their values are the same; else, and for any other table, `table` itself.
  const void* OriginalOf(const void* table) const;

  // Counts one buffer exported from a view of this call (the token must be valid) and gives the
  // storage record that the exporting view holds until the buffer is released (ReleaseExport).
  // Makes the room that handing the covered records' storage over takes when the call ends
  // (std::bad_alloc, and nothing counted, without it).
  std::shared_ptr<detail::ExportedStorage> Export() const;
  // Counts one exported buffer released.
  static void ReleaseExport(detail::ExportedStorage& storage) noexcept { --storage.exports; }

 private:
  friend class ViewSource;
  ViewToken(std::shared_ptr<detail::ViewState> state, uint64_t issued) : state_(std::move(state)), issued_(issued) {}

  std::shared_ptr<detail::ViewState> state_;
  uint64_t issued_ = 0;
};

class ViewSource {
 public:
  ViewSource();
  ~ViewSource();  // expires every token for good
  ViewSource(const ViewSource&) = delete;
  ViewSource& operator=(const ViewSource&) = delete;

  // A token valid until the next Expire().
  ViewToken Issue() const;
  // A call begins: what the last one left for other readers and told goes.
  void Begin() noexcept;
  // Storage the current call's views point into (see the top of this file).
  void Cover(FrameRecord& record);
  void Hold(std::shared_ptr<const void> storage);
  // A copy of a size-prefixed parameter set made for the call's views (writable: its changes reach
  // the code that holds the views).
  void Hold(std::shared_ptr<std::vector<uint8_t>> set);
  // Every token issued so far becomes invalid, including those of an enclosing call on the same
  // source: use one source per call site. Deferred objects are settled first, which needs the
  // interpreter lock when there are any.
  void Expire() noexcept;
  // As Expire, for a thread that the interpreter is ending without its lock (a daemon thread at
  // exit): the deferred objects are let go without touching Python, their references leaked.
  void Abandon() noexcept;

  // Why the views of a frame the last call read were read-only (the frame laid out apart would
  // have taken too much); empty when none were. Kept until the next call begins, for the caller to
  // add to a failure of the call.
  const std::string& ReadOnlyReason() const noexcept { return state_->readOnly; }
  // Why a change the last call made through its views reached no record (memory for the copy of
  // the frame ran out); empty when every change did. Until the next call begins.
  std::string LostWrite() const;
  // Why a record the last call covered lost its frame as the call ended: buffers exported from its
  // views were still alive, and memory to move the frame to fresh storage (so that they keep the old)
  // ran out; they keep the storage itself. Empty when none did. Until the next call begins.
  std::string LostFrame() const;
  // Why reading a frame's signals or state changes failed in the last call with std::bad_alloc
  // (MemoryError in Python): memory ran out laying the frame out apart for the views; empty when
  // no layout failed. Kept until the next call begins, for the caller to add to the failure.
  std::string FailedLayout() const;

 private:
  // Hands the current call's storage over to its buffers still exported, if any, gives the records
  // the frames laid out apart whose values a view changed, counts the writes; forgets it.
  void HandOver() noexcept;

  std::shared_ptr<detail::ViewState> state_;
};

// Settles one deferred object as its call ends: a lazily built object that Python still holds is
// built one level further (its parts are deferred in turn); defined with the value classes.
void SettleDeferred(_object* object) noexcept;

// Brackets one call into Python: its token is valid until the ViewCall is destroyed, also when the
// call ends by an exception.
class ViewCall {
 public:
  explicit ViewCall(ViewSource& source) : source_(source), token_((source.Begin(), source.Issue())) {}
  ~ViewCall() { End(); }
  ViewCall(const ViewCall&) = delete;
  ViewCall& operator=(const ViewCall&) = delete;

  const ViewToken& Token() const noexcept { return token_; }
  // The record the call's views point into: when the call ends with buffers still exported from
  // them, it gets fresh storage and they keep the old.
  void Cover(FrameRecord& record) { source_.Cover(record); }
  // Storage the call's views point into that the call owns (a copy made for them).
  void Hold(std::shared_ptr<const void> storage) { source_.Hold(std::move(storage)); }
  void Hold(std::shared_ptr<std::vector<uint8_t>> set) { source_.Hold(std::move(set)); }
  // Ends the call before the ViewCall goes: its views expire, its exported buffers keep their
  // storage, the records take the changes made through its views (ViewSource::LostWrite tells of
  // one that could not be made). Later calls do nothing.
  void End() noexcept {
    if (ended_) return;
    ended_ = true;
    source_.Expire();
  }
  // Ends the call without the interpreter lock (ViewSource::Abandon).
  void Abandon() noexcept {
    if (ended_) return;
    ended_ = true;
    source_.Abandon();
  }

 private:
  ViewSource& source_;
  ViewToken token_;
  bool ended_ = false;
};

// The RuntimeError text of an expired view.
extern const char* const kExpiredViewText;

}  // namespace Quillon::Corvane::Python

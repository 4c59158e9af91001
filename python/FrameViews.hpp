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
// Tokens and sources are used with the interpreter lock held; the counter is atomic only so that
// a source may also be destroyed or expired from a thread without it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct _object;  // PyObject

namespace Quillon::Corvane {
class FrameRecord;
}

namespace Quillon::Corvane::Python {

class ViewSource;

namespace detail {
// The storage that the buffers exported from one call's views point into.
struct ExportedStorage {
  size_t exports = 0;                             // exported and not yet released
  std::vector<std::shared_ptr<const void>> kept;  // handed over when the call ended
};

struct ViewState {
  std::atomic<uint64_t> generation{0};
  std::vector<_object*> deferred;                 // lazily built objects of the current call, one reference each
  std::shared_ptr<ExportedStorage> exported;      // of the current call, made by its first export
  std::vector<FrameRecord*> records;              // records the current call's views point into
  std::vector<std::shared_ptr<const void>> held;  // storage of the current call's views it owns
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
  // kept as ViewCall::Hold keeps it. Throws as Check does when the token is not valid.
  void Hold(std::shared_ptr<const void> storage) const;

  // Whether a buffer of values at `values` may be written: not where they lie in a frame record this
  // call covers whose arrays' values do not lie apart (FrameRecord::MakeValuesApart refused to lay
  // it out apart, which would have taken too much), which is then handed out read-only.
  bool Writable(const void* values) const;

  // Counts one buffer exported from a view of this call (the token must be valid) and gives the
  // storage record that the exporting view holds until the buffer is released (ReleaseExport).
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
  // Storage the current call's views point into (see the top of this file).
  void Cover(FrameRecord& record);
  void Hold(std::shared_ptr<const void> storage);
  // Every token issued so far becomes invalid, including those of an enclosing call on the same
  // source: use one source per call site. Deferred objects are settled first, which needs the
  // interpreter lock when there are any.
  void Expire() noexcept;
  // As Expire, for a thread that the interpreter is ending without its lock (a daemon thread at
  // exit): the deferred objects are let go without touching Python, their references leaked.
  void Abandon() noexcept;

 private:
  // Hands the current call's storage over to its buffers still exported, if any; forgets it.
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
  explicit ViewCall(ViewSource& source) : source_(source), token_(source.Issue()) {}
  ~ViewCall() { End(); }
  ViewCall(const ViewCall&) = delete;
  ViewCall& operator=(const ViewCall&) = delete;

  const ViewToken& Token() const noexcept { return token_; }
  // The record the call's views point into: when the call ends with buffers still exported from
  // them, it gets fresh storage and they keep the old.
  void Cover(FrameRecord& record) { source_.Cover(record); }
  // Storage the call's views point into that the call owns (a copy made for them).
  void Hold(std::shared_ptr<const void> storage) { source_.Hold(std::move(storage)); }
  // Ends the call before the ViewCall goes: its views expire, its exported buffers keep their
  // storage. Later calls do nothing.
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

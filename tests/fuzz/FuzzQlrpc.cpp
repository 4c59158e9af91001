// Entry code of the QLRPC harness: what the client makes of the messages a target sends.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <streambuf>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Service/Connection/QLRPCClientSTL.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

// Completes every send at once; messages come only from the harness.
class InlineConnection : public Quillon::CorvaneConnection {
 public:
  void Send(const uint8_t*, size_t, Quillon::SendCompletion completion) override { completion(true); }
  void Send(const uint8_t*, size_t, const uint8_t*, size_t, Quillon::SendCompletion completion) override {
    completion(true);
  }
  void SetCallbacks(Quillon::MessageCallback, Quillon::ErrorCallback) override {}
};

// Read reports refused replies on the standard error stream: not while fuzzing.
class QuietErrors {
 public:
  QuietErrors() : previous_(std::cerr.rdbuf(&discard_)) {}
  ~QuietErrors() { std::cerr.rdbuf(previous_); }

 private:
  struct Discard : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } discard_;
  std::streambuf* previous_;
};

// What an accepted reply must allow: its root table and vtable inside the message's body, and
// field 0 readable (a read outside the buffer trips AddressSanitizer).
void CheckReply(const flatbuffers::Table* table, const Quillon::QLRPCMessage& message) {
  const uint8_t* body = message.Data() + Quillon::QLRPC::kPrefixSize;
  const uint8_t* end = message.Data() + message.Size();
  const auto* root = reinterpret_cast<const uint8_t*>(table);
  if (root < body || root + 4 > end) throw FaultError("Read accepted a root table outside the body");
  const uint8_t* vtable = table->GetVTable();
  if (vtable < body || vtable + 2 > end || vtable + flatbuffers::ReadScalar<uint16_t>(vtable) > end) {
    throw FaultError("Read accepted a vtable outside the body");
  }
  volatile uint8_t field = table->GetField<uint8_t>(4, 0);
  (void)field;
}

// A frame that is taken must sit in the record as a sound size-prefixed frame.
void TakeFrame(const Quillon::QLRPCMessage& message) {
  Quillon::Corvane::FrameRecord record;
  std::vector<uint64_t> scratch;
  if (!Serialization::AssignUnprefixedFrame(record, message.Bytes().subspan(Quillon::QLRPC::kPrefixSize), scratch)) {
    return;
  }
  if (!Serialization::VerifySizePrefixedSignalFrame(record.GetFrameBytes())) {
    throw FaultError("a frame from the target was stored as bytes that do not verify");
  }
  (void)Serialization::GetStateChanges(record);
}

void TakeMessages(Input input) {
  QuietErrors quiet;
  auto connection = std::make_shared<InlineConnection>();
  Quillon::QLRPCClientSTL client(connection);
  // Calls 1 and 3 are open; other ids find no call.
  std::array<std::unique_ptr<Quillon::QLRPCCall>, 2> calls{client.Call(0x48E24E84, nullptr, 0),
                                                           client.Call(0x2F6775DF, nullptr, 0)};
  // Split as a stream connection splits: the prefix and the body its length gives; the last
  // message may be cut short, and goes in as it is.
  size_t at = 0;
  while (at < input.size()) {
    size_t size = input.size() - at;
    if (size >= 3) {
      const size_t length = input[at] | size_t{input[at + 1]} << 8 | size_t{input[at + 2]} << 16;
      size = std::min(size, Quillon::QLRPC::kPrefixSize + length);
    }
    client.OnMessage(std::make_unique<Quillon::QLRPCMessage>(input.subspan(at, size)));
    at += size;
    for (auto& call : calls) {
      while (const flatbuffers::Table* table = call->Read(0)) {
        CheckReply(table, *call->LastMessage());
        // What the service source makes of a frame of its run stream (call 3).
        if (call == calls[1]) TakeFrame(*call->LastMessage());
      }
      const auto status = call->Status();
      (void)Quillon::QLRPCStatusName(status);
    }
  }
}

}  // namespace

Outcome QlrpcMessages(Input input) {
  return Internal::Judge([&] { TakeMessages(input); });
}

}  // namespace Quillon::Corvane::Fuzz

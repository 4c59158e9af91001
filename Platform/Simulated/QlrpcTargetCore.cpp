/*
 * Simulates the target side of a length-prefixed call protocol. The host hands whole messages to
 * Receive, which checks the 8-byte prefix, counts cancels and dispatches requests to load a flow,
 * keep a parameter set or start a run. NextReply then yields every queued reply first. After
 * those, each running stream gets one data frame in turn, and a stream closes with a final reply
 * once its frames are spent. Frames come from a frame file when one was read, and are otherwise
 * built as flatbuffer signal frames. All state sits behind one mutex, and the accessors return
 * copies for checks.
 */
#include "Platform/Simulated/QlrpcTargetCore.hpp"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Platform::Simulated {
namespace {

// Message types: the fourth byte of the prefix.
constexpr uint8_t kRequest = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kStatus = 2;
constexpr uint8_t kCancel = 3;
constexpr uint8_t kEndOk = 4;

// Status codes carried as the single body byte of a kStatus reply.
constexpr uint8_t kOk = 0;
constexpr uint8_t kInvalidArgument = 3;
constexpr uint8_t kFailedPrecondition = 9;
constexpr uint8_t kUnimplemented = 12;
constexpr uint8_t kInvalidFlowRef = 17;

// Only the first 100 errors are kept; every error is still logged.
constexpr size_t kErrorsKept = 100;

// The load request's root table: field 0, the flow reference.
struct LoadRequest : private flatbuffers::Table {
  // Field 0 sits at vtable offset 4. An absent field reads as 0, which never names a known flow.
  uint32_t FlowRef() const { return GetField<uint32_t>(4, 0); }
  bool Verify(flatbuffers::Verifier& verifier) const {
    return VerifyTableStart(verifier) && VerifyField<uint32_t>(verifier, 4, 4) && verifier.EndTable();
  }
};

// `bytes` at the start of `scratch`, 8-aligned as the verifier reads them in place.
std::span<const uint8_t> Aligned(std::span<const uint8_t> bytes, std::vector<uint64_t>& scratch) {
  // Rounded up to whole words, so 13 bytes take two uint64_t. The returned span points into
  // `scratch` and is valid only until it is resized again.
  scratch.resize((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  if (!bytes.empty()) std::memcpy(scratch.data(), bytes.data(), bytes.size());
  return {reinterpret_cast<const uint8_t*>(scratch.data()), bytes.size()};
}

std::optional<uint32_t> ParseLoadRequest(std::span<const uint8_t> payload) {
  // Below 8 bytes there is no room for a root offset and a table, so the payload is refused before
  // verifying.
  if (payload.size() < 8) return std::nullopt;
  // The table is read in place: its fields must sit at their natural alignment.
  QlrpcBytes aligned(payload.begin(), payload.end());
  flatbuffers::Verifier verifier(aligned.data(), aligned.size());
  // nullptr means no file identifier is checked, only the table's structure and its u32 field.
  if (!verifier.VerifyBuffer<LoadRequest>(nullptr)) return std::nullopt;
  return flatbuffers::GetRoot<LoadRequest>(aligned.data())->FlowRef();
}

}  // namespace

void ReadQlrpcTargetOptions(QlrpcTargetOptions& core, const SimulationOptions& options, const std::string& numberWhat,
                            const std::string& what) {
  // A given "flows" replaces the default list. Names are joined by '+' and empty ones are skipped,
  // so "a++b" gives a and b.
  if (const auto flows = options.find("flows"); flows != options.end()) {
    core.flows.clear();
    std::istringstream names(flows->second);
    for (std::string name; std::getline(names, name, '+');) {
      if (!name.empty()) core.flows.push_back(name);
    }
  }
  core.frames = UnsignedSimulationOption(numberWhat, options, "frames", core.frames);
  core.frameBytes = UnsignedSimulationOption(numberWhat, options, "framebytes", core.frameBytes);
  // Keeps a generated frame's body, flatbuffer overhead included, within the prefix's 24-bit
  // length.
  if (core.frameBytes > 0xFFFF00) throw std::runtime_error(what + ": framebytes is too large");
  const uint32_t status = UnsignedSimulationOption(numberWhat, options, "status", core.runStatus);
  if (status > 255) throw std::runtime_error(what + ": status must lie in 0 to 255");
  core.runStatus = static_cast<uint8_t>(status);
  core.silent = FlagSimulationOption(numberWhat, what, options, "silent", core.silent);
  core.badFrame = UnsignedSimulationOption(numberWhat, options, "badframe", core.badFrame);
  // Frames from a file take the place of generated ones wherever frameBodies is not empty.
  if (const auto file = options.find("framefile"); file != options.end()) {
    core.frameBodies = ReadFrameFile(file->second, what);
  }
}

std::vector<QlrpcBytes> ReadFrameFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(what + ": cannot open framefile '" + path + "'");
  const QlrpcBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<QlrpcBytes> bodies;
  // Each frame is a 4-byte little-endian length followed by that many bytes: 02 00 00 00 AA BB
  // gives one body {AA, BB}. An empty file gives no bodies.
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 4) throw std::runtime_error(what + ": framefile '" + path + "' ends inside a length");
    const uint32_t length = LittleEndian::Read32(bytes.data() + at);
    at += 4;
    // 0xFFFFFF is the largest body the 24-bit length of a message can state.
    if (length > 0xFFFFFF || length > bytes.size() - at) {
      throw std::runtime_error(what + ": framefile '" + path + "' holds a frame of " + std::to_string(length) +
                               " bytes, beyond its end or a message's limit");
    }
    bodies.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                        bytes.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  }
  return bodies;
}

QlrpcTargetCore::QlrpcTargetCore(QlrpcTargetOptions options) : options_(std::move(options)) {}

QlrpcBytes QlrpcTargetCore::Message(uint8_t type, uint32_t callId, std::span<const uint8_t> body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The prefix is a 3-byte little-endian body length, the type, then a 4-byte little-endian call
  // id. A length above 24 bits would lose its high byte.
  QlrpcBytes message{static_cast<uint8_t>(n),
                     static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n >> 16),
                     type,
                     static_cast<uint8_t>(callId),
                     static_cast<uint8_t>(callId >> 8),
                     static_cast<uint8_t>(callId >> 16),
                     static_cast<uint8_t>(callId >> 24)};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

QlrpcBytes QlrpcTargetCore::FrameBody(uint32_t number, uint32_t frameBytes) {
  namespace ser = Serialization;
  flatbuffers::FlatBufferBuilder builder(frameBytes + 256);
  std::vector<uint8_t> samples(frameBytes);
  // Sample i is (number + i) mod 256, so frame 3 with 4 bytes holds 3, 4, 5, 6.
  for (uint32_t i = 0; i < frameBytes; ++i) samples[i] = static_cast<uint8_t>(number + i);
  const auto data = builder.CreateVector(samples);
  flatbuffers::Offset<flatbuffers::Vector<uint16_t>> shape;
  // The shape's dimension is a uint16; larger frames leave the shape offset null, and the field is
  // then left out of the table.
  if (frameBytes <= 0xFFFF) {
    const uint16_t dims[] = {static_cast<uint16_t>(frameBytes)};
    shape = builder.CreateVector(dims, 1);
  }
  ser::VariantArrayBuilder array(builder);
  array.add_type(ser::VariantType::Binary);
  array.add_shape(shape);
  array.add_data_binary(data);
  const auto arrayOffset = array.Finish();
  const std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(builder, kQlrpcTargetFrameArray, arrayOffset)};
  const std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(builder, kQlrpcTargetFrameSignal, builder.CreateVector(arrays))};
  // Finished as any flatbuffer, without a size: the host puts one in front.
  builder.Finish(ser::CreateSignalFrame(builder, number, uint64_t{number} * 100, 0, 0, builder.CreateVector(signals)));
  // The frame's time stamp is its number times 100.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

void QlrpcTargetCore::Error(std::string text) {
  CVLOG(LogLevel::Warning) << "Simulated QLRPC target: " << text;
  if (errors_.size() < kErrorsKept) errors_.push_back(std::move(text));
}

void QlrpcTargetCore::Finish(uint32_t callId, uint8_t status) {
  // With okAsEndOk, success is a bodiless kEndOk message instead of a status byte.
  if (status == kOk && options_.okAsEndOk) {
    replies_.push_back(Message(kEndOk, callId));
    return;
  }
  const uint8_t body[] = {status};
  replies_.push_back(Message(kStatus, callId, body));
}

void QlrpcTargetCore::Receive(std::span<const uint8_t> message) {
  std::lock_guard lock(mutex_);
  // Malformed prefixes are reported even on a silent target, because the silent check comes after
  // them.
  if (message.size() < 8) {
    Error("a message of " + std::to_string(message.size()) + " bytes has no whole prefix");
    return;
  }
  const uint32_t length = LittleEndian::Read24(message.data());
  const uint8_t type = message[3];
  const uint32_t callId = LittleEndian::Read32(message.data() + 4);
  // The stated length must match the bytes exactly: 8 + length, no more and no less.
  if (message.size() != 8 + size_t{length}) {
    Error("a message of " + std::to_string(message.size()) + " bytes says its body holds " + std::to_string(length));
    return;
  }
  if (options_.silent) return;
  if (type == kCancel) {
    ++cancels_;
    const auto stream =
        std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.callId == callId; });
    // A cancel for a call with no running stream is counted but gets no reply.
    if (stream != streams_.end()) {
      streams_.erase(stream);
      replies_.push_back(Message(kCancel, callId));
    }
    return;
  }
  if (type != kRequest) {
    std::ostringstream text;
    text << "message type " << unsigned{type} << " from the host";
    Error(text.str());
    return;
  }
  Request(callId, message.subspan(8));
}

void QlrpcTargetCore::Request(uint32_t callId, std::span<const uint8_t> body) {
  if (body.size() < 4) {
    Error("a request without its method id");
    Finish(callId, kInvalidArgument);
    return;
  }
  // The method id is the body's first 4 bytes, little-endian; the rest is its payload.
  const uint32_t method = LittleEndian::Read32(body.data());
  const std::span<const uint8_t> payload = body.subspan(4);
  switch (method) {
    case QlrpcTargetMethod::kLoadFlow: {
      const std::optional<uint32_t> ref = ParseLoadRequest(payload);
      if (!ref) {
        Error("a load request whose payload is no root table with a u32 field 0");
        Finish(callId, kInvalidArgument);
        return;
      }
      // Every parsed reference is recorded, known or not.
      loadRefs_.push_back(*ref);
      // Known means nonzero and equal to the Fnv1a32 hash of a configured flow name. An unknown
      // reference leaves any earlier loaded flow in place.
      const bool known = std::any_of(options_.flows.begin(), options_.flows.end(), [&](const std::string& name) {
        return *ref != 0 && Serialization::Fnv1a32(name) == *ref;
      });
      if (known) loadedFlow_ = *ref;
      Finish(callId, known ? kOk : kInvalidFlowRef);
      return;
    }
    case QlrpcTargetMethod::kSetParameters:
      // The set follows the 12 bytes of prefix and method id: read where it lies, its doubles
      // would sit 4 bytes off.
      if (!Serialization::VerifySizePrefixedParameterSet(Aligned(payload, aligned_))) {
        Error("a parameter set that does not verify (" + std::to_string(payload.size()) + " bytes)");
        Finish(callId, kInvalidArgument);
        return;
      }
      parameterSets_.emplace_back(payload.begin(), payload.end());
      Finish(callId, kOk);
      return;
    case QlrpcTargetMethod::kRun:
      // A run needs a flow loaded by some earlier successful load request.
      if (!loadedFlow_) {
        Finish(callId, kFailedPrecondition);
        return;
      }
      ++runs_;
      // A run gets no immediate reply: its frames, numbered from 1, and its final status come from
      // NextReply.
      streams_.push_back(Stream{callId, 1});
      return;
    default:
      CVLOG(LogLevel::Debug) << "Simulated QLRPC target: unknown method 0x" << std::hex << method;
      Finish(callId, kUnimplemented);
      return;
  }
}

std::optional<QlrpcBytes> QlrpcTargetCore::NextReply() {
  std::lock_guard lock(mutex_);
  // Queued replies such as statuses and cancel echoes always go out before any frame.
  if (!replies_.empty()) {
    QlrpcBytes reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  if (streams_.empty()) return std::nullopt;
  // Streams take turns, one message each.
  Stream stream = streams_.front();
  streams_.pop_front();
  const bool given = !options_.frameBodies.empty();
  // Frame numbers run from 1 to the frame count: with 2 frames, next values 1 and 2 send data, and
  // 3 sends the final reply. Finish has just queued that reply on an empty queue, so the front is
  // it, and the stream is not put back.
  if (stream.next > (given ? options_.frameBodies.size() : options_.frames)) {
    Finish(stream.callId, options_.runStatus);
    QlrpcBytes reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  QlrpcBytes body = given ? options_.frameBodies[stream.next - 1] : FrameBody(stream.next, options_.frameBytes);
  // Only the frame whose number equals badFrame is damaged, and only in this copy of its body.
  if (stream.next == options_.badFrame) {
    // A root offset far outside the body.
    body[0] = 0xF0;
    body[1] = body[2] = body[3] = 0xFF;
  }
  // Put at the back, so several streams alternate frame by frame.
  ++stream.next;
  streams_.push_back(stream);
  return Message(kData, stream.callId, body);
}

// True also when a stream is running, since NextReply always has a frame or a final reply for it.
bool QlrpcTargetCore::HasReply() const {
  std::lock_guard lock(mutex_);
  return !replies_.empty() || !streams_.empty();
}

std::vector<uint32_t> QlrpcTargetCore::LoadedFlowRefs() const {
  std::lock_guard lock(mutex_);
  return loadRefs_;
}

std::vector<QlrpcBytes> QlrpcTargetCore::ParameterSets() const {
  std::lock_guard lock(mutex_);
  return parameterSets_;
}

int QlrpcTargetCore::Runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

int QlrpcTargetCore::Cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

std::vector<std::string> QlrpcTargetCore::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace Quillon::Platform::Simulated

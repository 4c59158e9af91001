#include "Nodes/NetworkIO/ZmqHelpers.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

// --- wake-up -----------------------------------------------------------------------------------

ZmqWakeUp::ZmqWakeUp() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ZmqWakeUp::~ZmqWakeUp() { close(fd_); }

void ZmqWakeUp::Raise() {
  // Counted before the write, so that Raised() holds whenever the eventfd does.
  pending_.fetch_add(1, std::memory_order_release);
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is raised already.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

bool ZmqWakeUp::Consume() {
  uint64_t count = 0;
  if (read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0) return false;
  pending_.fetch_sub(count, std::memory_order_acq_rel);
  return true;
}

// --- poller ------------------------------------------------------------------------------------

void ZmqPoller::Register(const std::string& endpoint) {
  const auto entry = sockets.find(endpoint);
  if (entry == sockets.end()) ThrowFlowConfigurationError("No valid endpoint found.");
  for (const auto& known : registered_) {
    if (known == entry) return;
  }
  registered_.push_back(entry);
  items_.push_back(zmq::pollitem_t{entry->second.handle(), 0, ZMQ_POLLIN, 0});
  items_.reserve(items_.size() + 1);  // room for a wake-up: a wait allocates nothing
}

void ZmqPoller::RemoveAll() {
  registered_.clear();
  items_.clear();
  sockets.clear();
}

ZmqPoller::WaitEnd ZmqPoller::Poll(std::optional<int64_t> timeoutMs, ZmqWakeUp* wakeUp) {
  const size_t socketCount = items_.size();
  if (wakeUp != nullptr) items_.push_back(zmq::pollitem_t{nullptr, wakeUp->Fd(), ZMQ_POLLIN, 0});
  int ready = 0;
  try {
    ready = zmq::poll(items_.data(), items_.size(), std::chrono::milliseconds(timeoutMs.value_or(defaultTimeout)));
  } catch (const zmq::error_t& error) {
    items_.resize(socketCount);
    if (error.num() != EINTR) throw;
    return lastEnd_ = WaitEnd::Signal;
  }
  const bool woken = wakeUp != nullptr && (items_.back().revents & ZMQ_POLLIN) != 0;
  items_.resize(socketCount);
  if (woken && wakeUp->Consume()) return lastEnd_ = WaitEnd::Woken;
  bool any = false;
  for (const auto& item : items_) any = any || (item.revents & ZMQ_POLLIN) != 0;
  return lastEnd_ = ready > 0 && any ? WaitEnd::Ready : WaitEnd::TimedOut;
}

ZmqPoller::Received ZmqPoller::Wait(std::optional<int64_t> timeoutMs, ZmqWakeUp* wakeUp) {
  Received received;
  if (Poll(timeoutMs, wakeUp) != WaitEnd::Ready) return received;
  for (size_t i = 0; i < items_.size(); ++i) {
    if ((items_[i].revents & ZMQ_POLLIN) == 0) continue;
    auto& entry = *registered_[i];
    zmq::message_t message;
    if (!entry.second.recv(message, zmq::recv_flags::dontwait)) ThrowFlowProcessError("No value received.");
    received.emplace_back(entry.first, std::move(message));
  }
  lastEnd_ = received.empty() ? WaitEnd::TimedOut : WaitEnd::Ready;
  return received;
}

// --- letting go of an endpoint ------------------------------------------------------------------

namespace {

// Runs `release` (a close of `socket`, bound to `endpoint`) and waits until the
// socket's listener has closed. Its monitor reports that (ZMQ_EVENT_CLOSED, or CLOSE_FAILED when an
// ipc file could not be removed); a socket binds one endpoint only, so the first report is the one.
// The report is certain for the tcp and ipc listeners, and it comes from the context's I/O thread,
// which the context's termination waits on as well: the wait has no time limit of its own. (It
// must not end early either: a report sent once nobody reads the monitor would block that thread.)
// Other transports are let go of without waiting.
void WaitForRelease(zmq::context_t& context, zmq::socket_t& socket, const std::string& endpoint,
                    const std::function<void()>& release) {
  const bool listens = endpoint.starts_with("tcp://") || endpoint.starts_with("ipc://");
  static std::atomic<uint64_t> monitors{0};
  const std::string address = "inproc://corvane-endpoint-release-" + std::to_string(monitors++);
  void* const watched = socket.handle();
  if (!listens || zmq_socket_monitor(watched, address.c_str(), ZMQ_EVENT_CLOSED | ZMQ_EVENT_CLOSE_FAILED) != 0) {
    release();
    return;
  }
  zmq::socket_t events(context, zmq::socket_type::pair);
  events.set(zmq::sockopt::linger, 0);
  events.connect(address);
  release();
  for (;;) {
    zmq::pollitem_t item{events.handle(), 0, ZMQ_POLLIN, 0};
    try {
      if (zmq::poll(&item, 1, std::chrono::milliseconds(-1)) == 0) continue;
    } catch (const zmq::error_t& error) {
      if (error.num() == EINTR) continue;  // a signal in the middle of a tear-down: wait on
      throw;
    }
    zmq::message_t event;
    if (events.recv(event, zmq::recv_flags::dontwait)) break;
  }
}

}  // namespace

void CloseReleasing(zmq::context_t& context, zmq::socket_t& socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  WaitForRelease(context, socket, endpoint, [&socket] { socket.close(); });
}

void AddPollerEndpoint(ZmqPoller& poller, zmq::context_t& context, const ZmqEndpoint& description) {
  zmq::socket_t made(context, description.socketType);
  auto [entry, inserted] = poller.sockets.try_emplace(description.endpoint, std::move(made));
  // When not inserted, `made` still owns the new socket and closes it here. The socket in the map
  // is set up and connected already: a second connection to the same peer would spread its
  // messages over two pipes, where a later one can overtake an earlier one.
  if (inserted) {
    zmq::socket_t& socket = entry->second;
    socket.set(zmq::sockopt::linger, 0);
    if (description.hasReceiveHighWaterMark) socket.set(zmq::sockopt::rcvhwm, description.receiveHighWaterMark);
    if (description.connect)
      socket.connect(description.endpoint);
    else
      socket.bind(description.endpoint);
  }
  poller.Register(description.endpoint);
}

void BindPushSocket(zmq::socket_t& socket, const std::string& endpoint, std::optional<int32_t> sendHighWaterMark) {
  if (endpoint.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  socket.set(zmq::sockopt::linger, 0);
  if (sendHighWaterMark) socket.set(zmq::sockopt::sndhwm, *sendHighWaterMark);
  socket.bind(endpoint);
}

void TerminateZmqContext(zmq::context_t& context) noexcept {
  // cppzmq's close repeats zmq_ctx_term while it fails with EINTR.
  context.close();
}

// --- message checks ----------------------------------------------------------------------------

namespace {

// The verifier reads tables in place, so they must sit where the sender aligned them.
std::span<const uint8_t> Aligned(std::span<const uint8_t> message, std::vector<uint64_t>& scratch) {
  if (reinterpret_cast<uintptr_t>(message.data()) % alignof(uint64_t) == 0) return message;
  scratch.resize((message.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(scratch.data(), message.data(), message.size());
  return {reinterpret_cast<const uint8_t*>(scratch.data()), message.size()};
}

// The size prefix must state the rest of the message exactly.
std::string CheckPrefix(std::span<const uint8_t> message) {
  if (message.size() < 4) return "a message of " + std::to_string(message.size()) + " bytes holds no size prefix";
  uint32_t prefix = 0;
  std::memcpy(&prefix, message.data(), 4);  // little-endian hosts only, as the schema code
  if (uint64_t{prefix} + 4 != message.size())
    return "size prefix " + std::to_string(prefix) + " does not match a message of " + std::to_string(message.size()) +
           " bytes";
  return {};
}

}  // namespace

std::string CheckStreamMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                               std::span<const uint8_t>& aligned, uint8_t* knownLayout) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(aligned, knownLayout != nullptr);
  if (!facts) {
    const std::string alignment = ser::SignalFrameAlignmentFault(aligned);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid signal frame" +
           (alignment.empty() ? "" : ": " + alignment);
  }
  if (knownLayout != nullptr) *knownLayout = *facts;
  return {};
}

std::string CheckParameterMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                                  std::span<const uint8_t>& aligned) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  if (const std::string fault = ser::ParameterSetFault(aligned); !fault.empty()) {
    const std::string reason = ser::ParameterSetFaultReason(fault);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid parameter set" +
           (reason.empty() ? "" : ": " + reason);
  }
  return {};
}

namespace {

uint16_t ReadU16(std::span<const uint8_t> bytes, uint64_t at) {
  uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint32_t ReadU32(std::span<const uint8_t> bytes, uint64_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

SharedMessageKind ClassifySharedMessage(std::span<const uint8_t> message) {
  // Bytes that hold no readable root table are left to the frame check, which names the fault.
  if (message.empty()) return SharedMessageKind::EndOfData;
  if (message.size() < 12 || uint64_t{ReadU32(message, 0)} + 4 != message.size()) return SharedMessageKind::Frame;
  const auto body = message.subspan(4);  // offsets count from here
  const uint64_t size = body.size();
  const uint64_t table = ReadU32(body, 0);
  if (table < 4 || table + 4 > size) return SharedMessageKind::Frame;
  const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(ReadU32(body, table));
  if (vtable < 0 || static_cast<uint64_t>(vtable) + 4 > size) return SharedMessageKind::Frame;
  const uint64_t vtableSize = ReadU16(body, vtable);
  const uint64_t tableSize = ReadU16(body, vtable + 2);
  if (vtableSize < 4 || vtable + vtableSize > size || tableSize < 4 || table + tableSize > size)
    return SharedMessageKind::Frame;
  const auto field = [&](flatbuffers::voffset_t slot) -> uint64_t {
    return slot + 2u <= vtableSize ? ReadU16(body, vtable + slot) : 0;
  };
  // Tag, state changes and signals: fields no set has.
  for (const flatbuffers::voffset_t slot :
       {ser::SignalFrame::VT_TAG, ser::SignalFrame::VT_STATE_CHANGES, ser::SignalFrame::VT_SIGNALS}) {
    if (field(slot) != 0) return SharedMessageKind::Frame;
  }
  // A set's sections, a frame's sequence number. Every writer puts a vector after the table that
  // refers to it, 4-aligned, its length and its offsets inside the message. A sequence number read
  // as an offset lands inside the frame's table, past the end of a frame that has nothing after its
  // table, or, where something follows (a vtable the table shares, a table of no use), on bytes that
  // read as no vector of offsets that fits (a vtable's first word, its size and in the high half
  // its table's, counts 2^18 or more).
  if (const uint64_t first = field(ser::ParameterSet::VT_ARRAY); first != 0) {
    if (first + 4 > tableSize) return SharedMessageKind::Frame;
    const uint64_t target = table + first + ReadU32(body, table + first);
    if (target < table + tableSize || target % 4 != 0 || target + 4 > size) return SharedMessageKind::Frame;
    return target + 4 + 4 * uint64_t{ReadU32(body, target)} <= size ? SharedMessageKind::ParameterSet
                                                                    : SharedMessageKind::Frame;
  }
  // A set's 4-byte semantic where a frame's 8-byte timestamp would sit.
  if (const uint64_t second = field(ser::ParameterSet::VT_SEMANTIC); second != 0)
    return second + 8 > tableSize ? SharedMessageKind::ParameterSet : SharedMessageKind::Frame;
  // No field at all: an empty frame and a set with nothing in it are the same bytes. A frame it is,
  // which the flow counts; such a set would change no node's parameters.
  return SharedMessageKind::Frame;
}

// --- sink and source ---------------------------------------------------------------------------

ZmqStreamNode::ZmqStreamNode(uint32_t nodeId, const char* qualifiedName)
    : FlowNode(nodeId),
      qualifiedName_(qualifiedName),
      parameterPushSocket_(context_, zmq::socket_type::push),
      parameterDrops_(LogLevel::Warning, Where("Process"), "parameter message") {}

ZmqStreamNode::~ZmqStreamNode() {
  poller_.reset();
  parameterPushSocket_.close();
  // The derived node has closed its own sockets by now.
  TerminateZmqContext(context_);
}

void ZmqStreamNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  if (!sections.empty()) {
    if (parameterSet.size() < 8) return;
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    const auto* section = ser::FindSection(set, sections.front().section);
    if (section == nullptr) return;
    if (auto v = ser::GetStringAt(ser::FindParameterValue(section, "StreamEP"), 0)) streamEndpoint_ = *v;
    if (auto v = ser::GetStringAt(ser::FindParameterValue(section, "PubParamPushEP"), 0)) {
      // A socket still bound to the previous endpoint would keep taking peers there.
      if (parameterPushBound_ && *v != parameterPushEndpoint_) UnbindParameterPush();
      parameterPushEndpoint_ = *v;
      parameterPushBound_ = false;
    }
    if (auto v = ser::GetStringAt(ser::FindParameterValue(section, "PubParamPullEP"), 0)) parameterPullEndpoint_ = *v;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "EnableEndOfData"), 0)) endOfData_ = *v;
    ReadOwnParameters(section);
    return;
  }

  // A published set: forward it to the other process.
  if (!parameterPushEndpoint_) return;
  zmq::socket_t* socket = SharedPushSocket();
  if (socket == nullptr) {
    if (!parameterPushBound_) {
      BindPushSocket(parameterPushSocket_, *parameterPushEndpoint_, std::nullopt);
      parameterPushBound_ = true;
    }
    socket = &parameterPushSocket_;
  }
  if (!socket->send(zmq::const_buffer(parameterSet.data(), parameterSet.size()), zmq::send_flags::dontwait)) {
    CVLOG(LogLevel::Error) << "Failed Sending Publish Parameters.";
    return;
  }
  CVLOG(LogLevel::Debug) << Where("SetParameters") << " sent Published Parameters";
}

bool ZmqStreamNode::PublishReceived(const zmq::message_t& message) {
  std::span<const uint8_t> set;
  std::string fault = CheckParameterMessage(MessageBytes(message), scratch_, set);
  if (!fault.empty()) {
    parameterDrops_.Drop(std::move(fault));
    return false;
  }
  if (services != nullptr) services->GetEvents().Publish(this, set);
  return true;
}

void ZmqStreamNode::UnbindParameterPush() {
  if (!parameterPushBound_) return;
  // Unbinding would drop the sets still queued for a connected peer although they were sent.
  CloseDraining(context_, parameterPushSocket_, zmq::socket_type::push);
  parameterPushBound_ = false;
}

void CloseDraining(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type) {
  // Closing with a bounded linger lets what is queued leave (without a peer nothing waits) and
  // frees the endpoint before this returns; the socket is replaced by a fresh one of the same type.
  socket.set(zmq::sockopt::linger, static_cast<int>(TearDownDrain.count()));
  CloseReleasing(context, socket);
  socket = zmq::socket_t(context, type);
}

void ZmqStreamNode::ClosePoller() {
  if (poller_) poller_->RemoveAll();
  poller_.reset();
}

}  // namespace Quillon::Corvane

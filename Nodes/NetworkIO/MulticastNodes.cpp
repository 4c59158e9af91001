/*
 * Multicast source and sink nodes that share one base: it reads the node's parameter section into
 * a staged portal configuration, checks the whole of it, and only then keeps it, then opens a
 * MulticastPortal that a mutex guards. The source takes one datagram per Process, either as a
 * size-prefixed signal frame or as a raw baseband datagram, and turns it into a FrameRecord. The
 * sink sends each produced parent frame as one datagram. At TearDown it may send an empty datagram
 * as the end of data, or the failure mark. The calls run in order: SetParameters, BuildUp (which
 * opens the portal), Process, TearDown; Interrupt closes the portal to end a blocked receive.
 */
#include "Nodes/NetworkIO/MulticastNodes.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <limits>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "Nodes/NetworkIO/StreamEnd.hpp"
#include "Nodes/RadarFormats/BasebandRecords.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;
using ReceiveStatus = MulticastPortal::ReceiveStatus;

namespace {

// Raw datagrams are received at this offset into the node's buffer, so that their samples (at
// datagram offset 29 or 49) land 4-aligned and go into the frame without another copy.
constexpr size_t RawOffset = 0;

}  // namespace

// --- shared ------------------------------------------------------------------------------------

MulticastNode::MulticastNode(uint32_t nodeId, const char* className, const char* typeName, bool sends)
    : FlowNode(nodeId), className_(className), typeName_(typeName), sends_(sends) {
  // These are the defaults used when the parameter set has no section for the node; ReadParameters
  // replaces them one key at a time.
  config_.senderAddress = boost::asio::ip::make_address("224.1.1.2");
  config_.senderPort = 54321;
  config_.listenAddress = boost::asio::ip::make_address("0.0.0.0");
  config_.receiverAddress = boost::asio::ip::make_address("224.1.1.1");
  config_.receiverPort = 54321;
}

namespace {

// Compares every IPv4 interface address with the given one and stops at the first match. When the
// interface list cannot be read it answers true, so the check refuses nothing and the later group
// join reports the fault.
bool AddressOfThisHost(const boost::asio::ip::address_v4& address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return true;  // nothing to tell by: the join will say
  bool found = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The socket address is in network byte order and to_uint() gives host order, so ntohl brings
    // both to the same order.
    found = ntohl(v4->sin_addr.s_addr) == address.to_uint();
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace

void MulticastNode::ReadParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                                   const std::function<void(const ser::ParameterSection*)>& readFlags) {
  // A published set carries no configuration for these nodes.
  if (sections.empty() || parameterSet.size() < 8) return;
  // Only the first referenced section is read; an absent section leaves the defaults or the
  // earlier configuration in place.
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const auto* section = ser::FindSection(set, sections.front().section);
  if (section == nullptr) return;

  const std::string prefix = NodeErrorPrefix(typeName_, id);
  // Every key is read into a copy, so a refused value leaves config_ unchanged; config_ is only
  // replaced at the end, once all checks pass.
  MulticastPortalConfig staged = config_;
  boost::system::error_code firstError;
  std::string firstRefused;
  // An absent key leaves its target alone. A bad address is not thrown at once: only the first
  // error and its message are kept, the other keys and flags are still read, and the throw comes
  // after readFlags.
  auto readAddress = [&](const char* key, boost::asio::ip::address& target) {
    const auto text = ser::GetStringAt(ser::FindParameterValue(section, key), 0);
    if (!text) return;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*text, ec);
    if (ec) {
      if (!firstError) {
        firstError = ec;
        firstRefused =
            prefix + key + " = \"" + *text + "\" refused: expected an IPv4 address (224.1.1.1) or an IPv6 one";
      }
      return;
    }
    target = address;
  };
  // Unlike an address, a port out of 0..65535 throws at once.
  auto readPort = [&](const char* key, uint16_t& target) {
    const auto value = ser::GetInt32At(ser::FindParameterValue(section, key), 0);
    if (!value) return;
    // Wrapping 70000 to 4464 would send to a port nobody asked for.
    if (*value < 0 || *value > std::numeric_limits<uint16_t>::max())
      ThrowFlowConfigurationError(prefix + key + " = " + std::to_string(*value) + " refused, expected a port 0..65535");
    target = static_cast<uint16_t>(*value);
  };
  readAddress("SenderMulticastAddress", staged.senderAddress);
  readPort("SenderMulticastPort", staged.senderPort);
  readAddress("ReceiverListenAddress", staged.listenAddress);
  readAddress("ReceiverMulticastAddress", staged.receiverAddress);
  readPort("ReceiverMulticastPort", staged.receiverPort);
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "EnableEndOfData"), 0)) endOfData_ = *v;
  // Lets the concrete node read its own keys from the same section. This runs before any deferred
  // address error is thrown.
  readFlags(section);
  if (firstError)
    ThrowFlowConfigurationError(std::string(className_) + ": IP configuration failed: " + firstError.message() + ": " +
                                firstRefused);
  // Checks the staged values as a whole, which catches combinations that no single key reveals,
  // such as mixed families.
  if (const std::string fault = ConfigFault(staged); !fault.empty()) ThrowFlowConfigurationError(prefix + fault);
  config_ = staged;
}

// Returns an empty string for an acceptable configuration, otherwise the first fault as text. The
// checks run in this order: the receiver group must be multicast, then the listen address is
// checked, then the sender port for a node that sends.
std::string MulticastNode::ConfigFault(const MulticastPortalConfig& config) const {
  const auto quoted = [](const boost::asio::ip::address& address) { return "\"" + address.to_string() + "\""; };
  const auto& group = config.receiverAddress;
  const auto& listen = config.listenAddress;
  if (!group.is_multicast())
    return "ReceiverMulticastAddress = " + quoted(group) +
           " refused: no multicast group; expected 224.0.0.0..239.255.255.255 (IPv4) or ff00::/8 (IPv6)";
  if (listen.is_unspecified()) {
    if (listen.is_v4() != group.is_v4())
      return "ReceiverListenAddress = " + quoted(listen) + " and ReceiverMulticastAddress = " + quoted(group) +
             " refused: one is IPv4, the other IPv6; expected both of one family (\"0.0.0.0\" or \"::\" for any "
             "interface)";
  } else {
    if (!listen.is_v4() || !group.is_v4())
      return "ReceiverListenAddress = " + quoted(listen) +
             " refused: an interface is named for an IPv4 group only; expected \"0.0.0.0\", \"::\" or an IPv4 "
             "address of this host with an IPv4 ReceiverMulticastAddress";
    if (!AddressOfThisHost(listen.to_v4()))
      return "ReceiverListenAddress = " + quoted(listen) +
             " refused: no interface of this host has that address; expected \"0.0.0.0\" or an IPv4 address of "
             "this host's interfaces";
  }
  // Only a node built with sends true (the sink) needs a nonzero sender port; the source never
  // sends.
  if (sends_ && config.senderPort == 0)
    return "SenderMulticastPort = 0 refused: no datagram can be sent there; expected a port 1..65535";
  return {};
}

// The new portal is built before anything is swapped, so a failed open throws and leaves any
// earlier portal in place. A system_error is turned into a configuration error that names the keys
// that step depends on.
void MulticastNode::OpenPortal() {
  std::shared_ptr<MulticastPortal> portal;
  try {
    portal = std::make_shared<MulticastPortal>(config_);
  } catch (const std::system_error& error) {
    // The portal names the step that failed ("open", "set_option", "bind"); the node names its keys.
    const std::string what = error.what();
    const std::string listen = "ReceiverListenAddress \"" + config_.listenAddress.to_string() + "\"";
    const std::string group = "ReceiverMulticastAddress \"" + config_.receiverAddress.to_string() + "\"";
    const std::string port = "ReceiverMulticastPort " + std::to_string(config_.receiverPort);
    std::string keys;
    std::string expected;
    // The step is recognised by the start of what(). On "bind" the port and listen address are
    // named, on "set_option" the group join, and anything else counts as an open that failed on
    // the address family.
    if (what.starts_with("bind")) {
      keys = port + " on " + listen;
      expected = "a port that no socket of this host holds without address reuse";
    } else if (what.starts_with("set_option")) {
      keys = group + " on " + listen;
      expected =
          "a group an interface of this host can join: with \"0.0.0.0\" the interface of the route for "
          "the group (the default route unless one is added for it), else the interface of that address";
    } else {
      keys = listen + ", SenderMulticastAddress \"" + config_.senderAddress.to_string() + "\"";
      expected = "addresses of a family this host supports";
    }
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName_, id) + what + " (" + keys + "); expected " + expected);
  }
  std::shared_ptr<MulticastPortal> previous;
  {
    std::lock_guard lock(portalMutex_);
    // Swapped under the lock. The old portal is released when `previous` leaves scope, outside the
    // lock.
    previous = std::exchange(portal_, std::move(portal));
  }
  // `previous` is closed and destroyed here, after the new portal exists.
}

// Hands out a shared copy, so a caller keeps its portal alive even if ClosePortal or OpenPortal
// replaces portal_ meanwhile.
std::shared_ptr<MulticastPortal> MulticastNode::Portal() {
  std::lock_guard lock(portalMutex_);
  return portal_;
}

void MulticastNode::ClosePortal() {
  std::shared_ptr<MulticastPortal> portal;
  {
    std::lock_guard lock(portalMutex_);
    // portal_ is left null under the lock, so a later Portal() returns null. Close runs outside
    // the lock.
    portal = std::move(portal_);
  }
  if (portal) portal->Close();
}

// Closes the portal but leaves portal_ set, which ends a blocked receive; the source reads this as
// an empty datagram. Returns false when there is no portal to interrupt.
bool MulticastNode::Interrupt() {
  const auto portal = Portal();
  if (!portal) return false;
  portal->Close();
  return true;
}

// --- source ------------------------------------------------------------------------------------

MulticastSource::MulticastSource(uint32_t nodeId)
    : MulticastNode(nodeId, "MulticastSource", "multicastSource", false),
      drops_(LogLevel::Warning, "MulticastSource::Process", "datagram") {}

// Errors are caught and logged because an exception must not leave a destructor.
MulticastSource::~MulticastSource() {
  try {
    ClosePortal();
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "MulticastSource node " << id << ": closing the portal failed: " << e.what();
  }
}

void MulticastSource::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                    std::span<const SectionRef> sections) {
  // The source reads two more flags from the section: FlatbufferInput picks the receive mode and
  // InjectLocalTime restamps each frame.
  ReadParameters(parameterSet, sections, [this](const ser::ParameterSection* section) {
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "FlatbufferInput"), 0)) flatbufferInput_ = *v;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "InjectLocalTime"), 0)) injectLocalTime_ = *v;
  });
}

void MulticastSource::BuildUp() {
  CVLOG(LogLevel::Debug) << "MulticastSource::BuildUp()";
  OpenPortal();
  // Reserved once, so the resize in every Process reaches this size without reallocating.
  buffer_.reserve(Multicast::FlatbufferLimit + RawOffset + 8);
}

void MulticastSource::TearDown() {
  drops_.Flush();
  ClosePortal();
}

ProcessResult MulticastSource::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                       uint32_t dataSlot) {
  if (dataSlot >= records.size())
    ThrowFlowProcessError("MulticastSource node " + std::to_string(id) + ": data slot " + std::to_string(dataSlot) +
                          " outside the " + std::to_string(records.size()) + " records");
  // Null until BuildUp has opened the portal.
  MulticastPortal* portal = FlowPortal();
  if (!portal) ThrowFlowProcessError("MulticastSource node " + std::to_string(id) + ": Process before BuildUp");
  buffer_.resize(Multicast::FlatbufferLimit + RawOffset + 8);
  return flatbufferInput_ ? ProcessFlatbuffer(*portal, records[dataSlot]) : ProcessRaw(*portal, records[dataSlot]);
}

// Loops until a datagram or another outcome ends the wait, or until the run is stopped, which
// returns nullopt. With services, each wait is bounded by StopCheckInterval so that CheckStop runs
// between waits.
std::optional<MulticastPortal::ReceiveOutcome> MulticastSource::ReceiveOne(MulticastPortal& portal,
                                                                           std::span<uint8_t> head,
                                                                           std::span<uint8_t> tail) {
  // The stop check is asked between bounded waits too: a signal that came just before the wait
  // began interrupts nothing, but the run's check still sees it.
  const auto limit = services != nullptr ? StopCheckInterval : std::chrono::milliseconds(-1);
  for (;;) {
    const auto outcome = portal.ReceiveDatagram(head, tail, limit);
    switch (outcome.status) {
      case ReceiveStatus::Interrupted:
        // A signal or the time limit ended the wait; only a stop of the run ends the Process.
        if (services != nullptr && services->CheckStop()) return std::nullopt;
        drops_.FlushIfDue();  // a quiet socket: what was dropped before is told once due
        continue;
      case ReceiveStatus::Oversized:
        drops_.Drop("a datagram of " + std::to_string(outcome.size) + " bytes is longer than the " +
                    std::to_string(head.size() + tail.size()) + " bytes taken in this mode");
        // The next datagram is taken without a wait: a stream of oversized ones would never reach
        // the stop check above.
        if (services != nullptr && services->CheckStop()) return std::nullopt;
        continue;
      case ReceiveStatus::Failed:
        // A receive error ends the run rather than skipping the datagram.
        ThrowFlowProcessError(NodeErrorPrefix("multicastSource", id) + "receiving failed: " + outcome.error.message());
      // Every other status goes back to the caller, after any reported drops that are due have
      // been flushed.
      default:
        drops_.FlushIfDue();
        return outcome;
    }
  }
}

// Worked case: the last datagram had 1000 bytes, so head is 1000 bytes of record room and tail
// starts at buffer_[1000]. A 1000-byte datagram is checked in place. A 1500-byte one puts 1000
// bytes in head and 500 at buffer_[1000]; head is then copied to buffer_[0], and the 1500 bytes
// from buffer_ are assigned as a copy.
ProcessResult MulticastSource::ProcessFlatbuffer(MulticastPortal& portal, FrameRecord& record) {
  // A stream's datagrams mostly keep their length: one as long as the last is received straight
  // into the record and stays there. The rest of a longer one lands in the node's buffer behind
  // room for its head, which is copied there, and the whole goes into the record as a copy.
  std::span<uint8_t> head;
  // Before the first datagram, or when the last had fewer than 8 bytes, head stays empty and
  // everything lands in buffer_.
  if (lastFlatbufferBytes_ >= 8) head = RecordRoom(record, lastFlatbufferBytes_);
  const std::span<uint8_t> tail(buffer_.data() + head.size(), Multicast::FlatbufferLimit - head.size());
  const auto outcome = ReceiveOne(portal, head, tail);
  if (!outcome) return ProcessResult::Break;
  // A closed portal reads as an empty datagram.
  const size_t size = outcome->status == ReceiveStatus::Datagram ? outcome->size : 0;
  // An empty datagram does not change the remembered length, so the room after an end of data
  // keeps its size.
  if (size > 0) lastFlatbufferBytes_ = size;
  // Empty datagrams and datagrams longer than the room go through buffer_. A shorter one is
  // checked on head.first(size).
  if (size == 0 || size > head.size()) {
    if (size > 0 && !head.empty()) std::memcpy(buffer_.data(), head.data(), head.size());
    return TakeFlatbufferDatagram({buffer_.data(), size}, record);
  }
  std::span<const uint8_t> frame;
  uint8_t knownLayout = 0;
  if (const auto refused = CheckFlatbufferDatagram(head.first(size), record, frame, knownLayout)) return *refused;
  // The frame moved only if CheckFlatbufferDatagram had to copy it into alignedFrame_.
  if (frame.data() != head.data()) {
    record.Assign(frame, knownLayout);  // moved to an aligned copy: the room was not 8-aligned
  } else {
    record.builder.PushFlatBuffer(nullptr, 0);  // the frame is in place: the builder is finished
    record.MarkWritten(knownLayout);
  }
  if (injectLocalTime_) ser::StampTimestamp(record, CurrentTimeMs());
  return ProcessResult::Continue;
}

// RecordRoom clears the record and makes a byte vector of bytes - 4 elements. The builder writes
// that vector's 4-byte length just before data, so data - 4 starts a room of exactly bytes, and
// the datagram's size prefix overwrites that length. Example: bytes 1000 gives a 996-byte vector
// plus its 4-byte length. The caller keeps bytes at 8 or more.
std::span<uint8_t> MulticastSource::RecordRoom(FrameRecord& record, size_t bytes) {
  record.Clear();
  auto& builder = record.builder;
  // The room is the builder's whole content, 8-aligned at its front, where the frame starts and
  // its padding trails it, as FrameRecord::Assign leaves a frame. A byte vector of bytes - 4 has
  // its length prefix where the datagram's size prefix goes.
  builder.PreAlign(bytes, 8);
  uint8_t* data = nullptr;
  builder.CreateUninitializedVector(bytes - 4, 1, &data);
  return {data - 4, bytes};
}

ProcessResult MulticastSource::ProcessRaw(MulticastPortal& portal, FrameRecord& record) {
  // Raw mode takes at most RawLimit bytes in one span, with no tail.
  const std::span<uint8_t> buffer(buffer_.data() + RawOffset, Multicast::RawLimit);
  const auto outcome = ReceiveOne(portal, buffer, {});
  // A stop, a closed portal or any non-datagram status ends the Process; raw mode has no end of
  // data.
  if (!outcome || outcome->status != ReceiveStatus::Datagram) return ProcessResult::Break;
  return TakeRawDatagram(buffer.first(outcome->size), record);
}

// For datagrams gathered in buffer_: the frame always goes into the record as a copy.
ProcessResult MulticastSource::TakeFlatbufferDatagram(std::span<const uint8_t> datagram, FrameRecord& record) {
  std::span<const uint8_t> frame;
  uint8_t knownLayout = 0;
  if (const auto refused = CheckFlatbufferDatagram(datagram, record, frame, knownLayout)) return *refused;
  record.Assign(frame, knownLayout);
  if (injectLocalTime_) ser::StampTimestamp(record, CurrentTimeMs());
  return ProcessResult::Continue;
}

// Returns Break or EndOfData for an empty datagram, depending on EnableEndOfData. It throws for
// the failure mark, for datagrams of 1 to 4 bytes, for a bad size prefix and for an invalid frame.
// Otherwise it sets frame, which may be a realigned copy, and knownLayout, and returns nullopt.
std::optional<ProcessResult> MulticastSource::CheckFlatbufferDatagram(std::span<const uint8_t> datagram,
                                                                      const FrameRecord& record,
                                                                      std::span<const uint8_t>& frame,
                                                                      uint8_t& knownLayout) {
  const size_t b = datagram.size();
  if (b == 0) {
    if (!endOfData_) {
      CVLOG(LogLevel::Debug1) << "MulticastSource::Process received 0 bytes";
      return ProcessResult::Break;
    }
    CVLOG(LogLevel::Debug1) << "MulticastSource::Process received EOD";
    return ProcessResult::EndOfData;
  }
  // A datagram that is no frame is the sender's failure: ended as the end of data, it would pass
  // for a stream that ended well.
  if (StreamEnd::IsFailureMark(datagram)) {
    ThrowFlowProcessError(NodeErrorPrefix("multicastSource", id) +
                          "the sender's run failed: it ended its datagrams with the failure mark, not with the end of "
                          "data (the frames before it were taken)");
  }
  if (b <= 4) {
    ThrowFlowProcessError(NodeErrorPrefix("multicastSource", id) + "invalid buffer size: " + std::to_string(b) +
                          " (a datagram of 1 to 4 bytes holds no frame; the end of data is the empty datagram)");
  }
  // The prefix does not count its own 4 bytes. The sum is taken in 64 bits so that a prefix of
  // 0xFFFFFFFF cannot wrap. Example: prefix 996 gives total 1000; in a 1200-byte datagram the last
  // 200 bytes are dropped by first(total).
  const uint64_t total = uint64_t{FileIO::LoadLittleEndian<uint32_t>(datagram.data())} + 4;
  if (total > Multicast::FlatbufferLimit || total > b) {
    // A datagram shorter than its prefix says would leave the frame's tail undefined.
    ThrowFlowProcessError(NodeErrorPrefix("multicastSource", id) + "invalid FB prefix/buffer size: " +
                          std::to_string(total) + " (datagram of " + std::to_string(b) +
                          " bytes; expected a size prefix stating at most the rest of the datagram, and at most " +
                          std::to_string(Multicast::FlatbufferLimit) + " bytes in all)");
  }
  frame = datagram.first(static_cast<size_t>(total));
  if (reinterpret_cast<uintptr_t>(frame.data()) % alignof(uint64_t) != 0) {
    // The verifier reads tables in place: they must sit where the sender aligned them.
    alignedFrame_.resize((frame.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(alignedFrame_.data(), frame.data(), frame.size());
    frame = {reinterpret_cast<const uint8_t*>(alignedFrame_.data()), frame.size()};
  }
  const auto facts = FrameRecord::CheckIncoming(frame, injectLocalTime_ || record.RestampedByReader());
  if (!facts) {
    // The alignment detail is added to the message only when it is not empty.
    const std::string alignment = ser::SignalFrameAlignmentFault(frame);
    ThrowFlowProcessError(NodeErrorPrefix("multicastSource", id) + "received " + std::to_string(total) +
                          " bytes that are no valid signal frame" + (alignment.empty() ? "" : ": " + alignment));
  }
  knownLayout = *facts;
  return std::nullopt;
}

// The datagram holds a type byte, a little-endian 4-byte content id, the header of the chosen
// layout, then 8 bytes per bin. Example: 100 bins need at least 5 + headerBytes + 800 bytes; any
// bytes after that are ignored.
ProcessResult MulticastSource::TakeRawDatagram(std::span<const uint8_t> datagram, FrameRecord& record) {
  const size_t a = datagram.size();
  if (a == 0) return ProcessResult::Break;  // raw mode has no end of data
  // As in flatbuffer mode, a datagram this mode cannot read is the sender's failure.
  const std::string prefix = NodeErrorPrefix("multicastSource", id);
  // Five bytes or fewer leave nothing after the type byte and the content id.
  if (a <= 5)
    ThrowFlowProcessError(prefix + "expected baseband I/Q or float but got message of size " + std::to_string(a));
  const uint8_t type = datagram[0];
  const uint32_t content = FileIO::LoadLittleEndian<uint32_t>(datagram.data() + 1);
  if (type != Multicast::RawType ||
      (content != Multicast::ContentBasebandIq && content != Multicast::ContentBasebandFloat)) {
    ThrowFlowProcessError(prefix + "expected baseband I/Q or float but got message with data type " +
                          std::string(1, static_cast<char>(type)) + ", content id " + std::to_string(content));
  }
  const FileIO::BasebandLayout& layout =
      content == Multicast::ContentBasebandIq ? FileIO::BasebandIqLayout : FileIO::BasebandFloatLayout;
  if (a < 5 + layout.headerBytes) {
    ThrowFlowProcessError(prefix + "raw datagram of " + std::to_string(a) + " bytes ends inside its " +
                          std::to_string(layout.headerBytes) + "-byte header");
  }
  const auto header = FileIO::ReadBasebandHeader(datagram.subspan(5, layout.headerBytes), layout);
  const uint64_t samplesBytes = 8 * uint64_t{header.bins};
  // Bin counts above 65535 are refused. The sum is computed in 64 bits, so a large header.bins
  // cannot wrap past a.
  if (header.bins > std::numeric_limits<uint16_t>::max() || 5 + layout.headerBytes + samplesBytes > a) {
    ThrowFlowProcessError(prefix + "raw datagram of " + std::to_string(a) + " bytes cannot hold its " +
                          std::to_string(header.bins) + " bins");
  }
  auto samples = datagram.subspan(5 + layout.headerBytes, static_cast<size_t>(samplesBytes));
  // With an unchanged bin count, the previous frame in the record is patched in place when
  // RewriteRawFrame accepts it; otherwise a full frame is written below.
  if (header.bins == rawBins_ && RewriteRawFrame(record, header, samples)) return ProcessResult::Continue;
  if (!samples.empty() && reinterpret_cast<uintptr_t>(samples.data()) % alignof(float) != 0) {
    // Two floats per bin, that is 8 bytes, so the copy holds exactly samples.size() bytes.
    unalignedSamples_.resize(2 * size_t{header.bins});
    std::memcpy(unalignedSamples_.data(), samples.data(), samples.size());
    samples = {reinterpret_cast<const uint8_t*>(unalignedSamples_.data()), samples.size()};
  }
  std::span<const uint8_t> rangeInfo;
  // Range information is built only when the bin count changes, so only the first frame after a
  // change carries it. Otherwise rangeInfo stays empty and is written with alignment 1.
  if (header.bins != rawBins_) {
    rawBins_ = header.bins;
    // Carries BinLength too: readers divide by it.
    rangeInfo = FileIO::BuildBasebandRangeInfo(rangeInfoBuilder_, header);
  }
  FileIO::WriteBasebandFrame(record, header, CurrentTimeMs(), samples, rangeInfo,
                             rangeInfo.empty() ? 1 : rangeInfoBuilder_.GetBufferMinAlignment());
  // Remembers which record was written and at which revision, so the next call can tell whether
  // anything else has written to it since.
  rawRecord_ = &record;
  rawRevision_ = record.revision;
  return ProcessResult::Continue;
}

// Returns false, and the caller then writes a full frame, unless the record is the one this node
// wrote last, at the same revision, and its frame has no state changes and exactly one signal with
// one float array whose size in bytes matches the samples. Otherwise it patches the sequence
// number, timestamp and samples in place.
bool MulticastSource::RewriteRawFrame(FrameRecord& record, const FileIO::BasebandHeader& header,
                                      std::span<const uint8_t> samples) {
  if (&record != rawRecord_ || record.revision != rawRevision_) return false;
  const auto bytes = record.GetFrameBytes();
  if (bytes.empty()) return false;
  // The record's own storage, which only this node writes.
  auto* frame = flatbuffers::GetMutableSizePrefixedRoot<ser::SignalFrame>(const_cast<uint8_t*>(bytes.data()));
  // Refusing a frame with state changes makes the next frame a full write. Because rawBins_
  // already matches, that write carries no range information, and later frames can be patched.
  if (frame->state_changes() != nullptr) return false;  // the range information goes with the first frame only
  auto* signals = frame->mutable_signals();
  if (signals == nullptr || signals->size() != 1) return false;
  auto* arrays = signals->GetMutableObject(0)->mutable_arrays();
  if (arrays == nullptr || arrays->size() != 1 || arrays->Get(0)->array() == nullptr) return false;
  auto* values = arrays->GetMutableObject(0)->mutable_array()->mutable_data_float();
  if (values == nullptr || values->size() * sizeof(float) != samples.size()) return false;
  // False, with nothing written, for a field the last frame left out (a default) and this one needs.
  if (!frame->mutate_sequence_number(header.frameCounter) || !frame->mutate_timestamp(CurrentTimeMs())) return false;
  std::memcpy(values->data(), samples.data(), samples.size());
  record.MarkWritten();
  // Read again after MarkWritten, so that the next call's revision check compares against this
  // write.
  rawRevision_ = record.revision;
  return true;
}

// --- sink --------------------------------------------------------------------------------------

MulticastSink::MulticastSink(uint32_t nodeId) : MulticastNode(nodeId, "MulticastSink", "multicastSink", true) {}

void MulticastSink::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  // The sink has no keys beyond the shared ones.
  ReadParameters(parameterSet, sections, [](const ser::ParameterSection*) {});
}

void MulticastSink::BuildUp() {
  CVLOG(LogLevel::Debug) << "MulticastSink::BuildUp()";
  OpenPortal();
}

// Each produced parent record goes out as one datagram. After a short send, the later slots are
// still range-checked but not sent, and the Process returns Break.
ProcessResult MulticastSink::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t /*dataSlot*/) {
  // With no parents there is nothing to send, and the portal check is skipped.
  if (inputs.empty()) return ProcessResult::Continue;
  MulticastPortal* portal = FlowPortal();
  if (!portal) ThrowFlowProcessError("MulticastSink node " + std::to_string(id) + ": Process before BuildUp");
  bool shortSend = false;
  for (const uint32_t slot : inputs) {
    if (slot >= records.size())
      ThrowFlowProcessError("MulticastSink node " + std::to_string(id) + ": parent data slot " + std::to_string(slot) +
                            " outside the " + std::to_string(records.size()) + " records");
    FrameRecord& record = records[slot];
    if (shortSend || !record.Produced()) continue;
    record.RefuseRawBuffer("multicastSink", id, slot);
    const auto frame = record.GetFrameBytes();
    // An empty datagram would end the receiver's data.
    if (frame.empty()) {
      CVLOG(LogLevel::Warning) << "MulticastSink::Process parent data slot " << slot << " holds no frame; not sent";
      continue;
    }
    if (Send(*portal, frame) < frame.size()) {
      CVLOG(LogLevel::Warning) << "MulticastSink::Process could not send entire buffer";
      shortSend = true;
    }
  }
  return shortSend ? ProcessResult::Break : ProcessResult::Continue;
}

// Turns a send error into a process error that names the sender keys and the datagram size.
size_t MulticastSink::Send(MulticastPortal& portal, std::span<const uint8_t> datagram) {
  try {
    return portal.Send(datagram);
  } catch (const std::system_error& error) {
    const MulticastPortalConfig& config = Config();
    ThrowFlowProcessError(NodeErrorPrefix("multicastSink", id) + error.what() + " (SenderMulticastAddress \"" +
                          config.senderAddress.to_string() + "\", SenderMulticastPort " +
                          std::to_string(config.senderPort) + ", a datagram of " + std::to_string(datagram.size()) +
                          " bytes); expected a destination a route of this host leads to (a group goes out of the "
                          "interface of its route, the default route unless one is added for it) and frames of at "
                          "most 65507 bytes");
  }
}

// Only with EnableEndOfData, and only while a portal exists, it sends the failure mark after a
// failed run, otherwise the empty datagram. The portal is closed in both cases.
void MulticastSink::TearDown() {
  if (endOfData_) {
    if (const auto portal = Portal()) {
      // After a failure the receivers are told so: an end of data would pass their data for whole.
      if (StreamEnd::RunFailed(services)) {
        Send(*portal, StreamEnd::FailureMark);
        CVLOG(LogLevel::Debug1) << "MulticastSink::TearDown sent the failure mark: the run failed";
      } else {
        Send(*portal, {});
        CVLOG(LogLevel::Debug1) << "MulticastSink::TearDown sent EOD";
      }
    }
  }
  ClosePortal();
}

}  // namespace Quillon::Corvane

// The registered type names match the names each constructor passes for its error prefixes.
CORVANE_REGISTER_NODE("multicastSource", InPlace::Refused, Quillon::Corvane::MulticastSource)
CORVANE_REGISTER_NODE("multicastSink", InPlace::Supported, Quillon::Corvane::MulticastSink)

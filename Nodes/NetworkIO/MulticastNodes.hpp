#pragma once
// "multicastSource" and "multicastSink": frames between flows, and raw baseband records from other
// programs, over UDP multicast (datagram formats in MulticastPortal.hpp).
// Source, which makes frames of its own: multicastSource.
// Needs its parents' frames: multicastSink (fed by the tick alone it would send tick frames).
// Read their first listed section only: multicastSink, multicastSource.
//
// Parameters (section of the node's first section reference; absent or mistyped keys keep their
// value; sets without section references are ignored):
//   key                       type    default      node    meaning
//   SenderMulticastAddress    String  "224.1.1.2"  both    where the sink sends
//   SenderMulticastPort       Int32   54321        both    0..65535 (the sink's 1..65535)
//   ReceiverListenAddress     String  "0.0.0.0"    both    local address and interface of the join:
//                                                          "0.0.0.0", "::" or an IPv4 address of
//                                                          this host
//   ReceiverMulticastAddress  String  "224.1.1.1"  both    the group the source listens to, of the
//                                                          listen address's family
//   ReceiverMulticastPort     Int32   54321        both    0..65535
//   FlatbufferInput           Bool    true         source  false: raw baseband datagrams
//   EnableEndOfData           Bool    true         both    source: an empty datagram ends the data
//                                                          (else Break); sink: send one at TearDown,
//                                                          the failure mark (StreamEnd.hpp) after a
//                                                          failed run, which fails the source's run
//   InjectLocalTime           Bool    false        source  stamp received frames with the local time
// Addresses and ports take effect at the next BuildUp, flags at once; they are checked when read,
// and a socket that cannot be set up at BuildUp or send names the keys. A sink is heard by a source
// whose receiver address and port are the sink's sender address and port. The sink's datagrams
// leave by the interface of the route for the group (the default route unless one is added).
//
// The source waits for a datagram without a time limit; Interrupt (from another thread) or a stop
// of the run (Ctrl-C; asked on every signal, every StopCheckInterval and every dropped datagram) ends
// the wait. A datagram that holds no frame (flatbuffer mode) or no baseband record (raw mode) is
// the sender's failure and a FlowProcessError naming the node and what arrived, as is a socket
// error: neither passes for the end of the data. An oversized datagram is dropped and the source
// waits on (a Warning for the first, then one a second saying how many more).
#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"
#include "Nodes/NetworkIO/MulticastPortal.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

namespace FileIO {
struct BasebandHeader;
}

// What both nodes share: the portal configuration, the portal and its guard, so that Interrupt
// from another thread may overlap BuildUp and TearDown.
class MulticastNode : public FlowNode {
 public:
  // `sends`: the node sends datagrams (the sink), so its destination port must be one.
  MulticastNode(uint32_t nodeId, const char* className, const char* typeName, bool sends);

  bool Interrupt() override;
  const MulticastPortalConfig& Config() const { return config_; }

 protected:
  // Reads the shared keys; `readFlags` reads the node's own flags from the same section.
  void ReadParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                      const std::function<void(const Serialization::ParameterSection* section)>& readFlags);
  // What in `config` the node cannot use, naming the keys; empty when it can.
  std::string ConfigFault(const MulticastPortalConfig& config) const;
  // Makes the portal; a socket that cannot be set up is a FlowConfigurationError naming the keys.
  void OpenPortal();
  std::shared_ptr<MulticastPortal> Portal();
  // The same without the guard, for the flow's calls (Process): only they replace the portal
  // (BuildUp, TearDown), so it stays while they run; another thread only reads it.
  MulticastPortal* FlowPortal() const { return portal_.get(); }
  void ClosePortal();

  bool endOfData_ = true;

 private:
  const char* className_;
  const char* typeName_;
  bool sends_ = false;
  MulticastPortalConfig config_;
  std::mutex portalMutex_;
  std::shared_ptr<MulticastPortal> portal_;
};

class MulticastSource : public MulticastNode {
 public:
  // How long the source waits for a datagram before it asks the run's stop check again.
  static constexpr std::chrono::milliseconds StopCheckInterval{100};

  explicit MulticastSource(uint32_t nodeId);
  // Closes the portal, which waits for a receive still filling the node's buffers to leave.
  ~MulticastSource() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // What one received datagram makes of the node's record (the socket-free half of Process).
  // An empty datagram stands for a closed portal too; one that is no frame or record throws
  // FlowProcessError.
  ProcessResult TakeFlatbufferDatagram(std::span<const uint8_t> datagram, FrameRecord& record);
  ProcessResult TakeRawDatagram(std::span<const uint8_t> datagram, FrameRecord& record);

 private:
  ProcessResult ProcessFlatbuffer(MulticastPortal& portal, FrameRecord& record);
  ProcessResult ProcessRaw(MulticastPortal& portal, FrameRecord& record);
  // Waits for one datagram, its first bytes into `head`, the rest into `tail`; oversized ones are
  // dropped (drops_). Nothing when a stop of the run ended the wait or came with a dropped datagram.
  std::optional<MulticastPortal::ReceiveOutcome> ReceiveOne(MulticastPortal& portal, std::span<uint8_t> head,
                                                            std::span<uint8_t> tail);
  // Clears the record and makes room for a datagram of `bytes` (at least 8) in its builder.
  static std::span<uint8_t> RecordRoom(FrameRecord& record, size_t bytes);
  // Nothing when the datagram holds an acceptable frame, then `frame` (8-aligned, perhaps a copy);
  // else what Process returns for the empty datagram; FlowProcessError for one that is no frame.
  // `knownLayout`: the FrameRecord::LayoutFact bits the check found (FrameRecord::CheckIncoming) for
  // `record`, the record the frame goes into.
  std::optional<ProcessResult> CheckFlatbufferDatagram(std::span<const uint8_t> datagram, const FrameRecord& record,
                                                       std::span<const uint8_t>& frame, uint8_t& knownLayout);

  // Rewrites in place the raw-mode frame this node last built in `record` (counter, time and
  // samples), for a datagram of as many bins: building it anew would lay it out the same. False
  // when the record holds another frame or one that cannot take this datagram's fields in place.
  bool RewriteRawFrame(FrameRecord& record, const FileIO::BasebandHeader& header, std::span<const uint8_t> samples);

  bool flatbufferInput_ = true;
  bool injectLocalTime_ = false;
  uint32_t rawBins_ = 0;                    // bins of the last raw datagram; range information follows a change
  const FrameRecord* rawRecord_ = nullptr;  // where the last raw-mode frame was built
  uint32_t rawRevision_ = 0;                // and its revision then
  size_t lastFlatbufferBytes_ = 0;          // length of the last flatbuffer datagram, room for the next
  std::vector<uint8_t> buffer_;
  std::vector<float> unalignedSamples_;  // raw samples that did not arrive 4-aligned
  std::vector<uint64_t> alignedFrame_;   // a frame handed over at an unaligned address
  flatbuffers::FlatBufferBuilder rangeInfoBuilder_{1024};
  DropReport drops_;  // oversized datagrams
};

class MulticastSink : public MulticastNode {
 public:
  explicit MulticastSink(uint32_t nodeId);

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

 private:
  // One datagram; a socket error is a FlowProcessError naming the destination keys.
  size_t Send(MulticastPortal& portal, std::span<const uint8_t> datagram);
};

}  // namespace Quillon::Corvane

// Entry code of the ZeroMQ message harness: what a "zmqSource" makes of one received stream message,
// what a ZeroMQ node publishes of one received parameter message, and how a message on an endpoint
// for both is classified.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/NetworkIO/ZmqMessages.hpp"
#include "Nodes/NetworkIO/ZmqNodes.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Quillon::Serialization;

// Keeps what the node publishes.
class KeepingServices : public FlowServices, public FlowEvents {
 public:
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  void Publish(FlowNode*, std::span<const uint8_t> set) override { published.emplace_back(set.begin(), set.end()); }
  std::vector<std::vector<uint8_t>> published;
};

void TakeMessage(Input input) {
  if (input.empty()) return;
  bool parameters = (input[0] & 0x01) != 0;
  const Input body = input.subspan(1);
  // At an odd address, as a message may sit, so that alignment is never taken for granted.
  std::vector<uint8_t> storage(body.size() + 1);
  if (!body.empty()) std::memcpy(storage.data() + 1, body.data(), body.size());
  const std::span<const uint8_t> received(storage.data() + 1, body.size());
  if ((input[0] & 0x02) != 0) {
    // On an endpoint for both, the bytes alone decide; a set goes the parameter way only.
    const SharedMessageKind kind = ClassifySharedMessage(received);
    if (kind != ClassifySharedMessage(body)) throw FaultError("the kind of a message depends on its address");
    if ((kind == SharedMessageKind::EndOfData) != received.empty())
      throw FaultError("the end of data is not the empty message");
    parameters = kind == SharedMessageKind::ParameterSet;
  }

  ZMQSource source(1);
  if (parameters) {
    KeepingServices services;
    source.services = &services;
    const bool published = source.PublishReceived(zmq::message_t(received.data(), received.size()));
    if (published != !services.published.empty()) throw FaultError("the publish outcome is misreported");
    if (!published) return;
    const auto& set = services.published.front();
    if (!ser::VerifySizePrefixedParameterSet(set)) throw FaultError("a published set does not verify");
    if (!std::equal(set.begin(), set.end(), received.begin(), received.end()))
      throw FaultError("a published set is not the message byte for byte");
    return;
  }
  FrameRecord record;
  const auto result = source.TakeStreamMessage(received, record);
  if (!result || *result != ProcessResult::Continue) {
    if (record.revision != 1) throw FaultError("a refused message left a frame behind");
    if (result && !received.empty()) throw FaultError("a message of bytes was taken as the end of data");
    return;
  }
  const auto bytes = record.GetFrameBytes();
  if (!ser::VerifySizePrefixedSignalFrame(bytes))
    throw FaultError("an accepted message made a frame that does not verify");
  if (!std::equal(bytes.begin(), bytes.end(), received.begin(), received.end()))
    throw FaultError("an accepted frame is not the message byte for byte");
}

}  // namespace

Outcome ZmqMessage(Input input) {
  return Internal::Judge([&] { TakeMessage(input); });
}

}  // namespace Quillon::Corvane::Fuzz

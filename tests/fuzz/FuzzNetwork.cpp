// Entry code of the datagram harness: what a multicast source makes of one received datagram.
#include <cstring>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/NetworkIO/MulticastNodes.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace ser = Quillon::Serialization;

void TakeDatagram(Input input) {
  if (input.empty()) return;
  const bool raw = (input[0] & 0x01) != 0;
  const Input datagram = input.subspan(1);
  // A copy at an odd offset, as a socket may leave it, so that alignment is never taken for granted.
  std::vector<uint8_t> storage(datagram.size() + 1);
  if (!datagram.empty()) std::memcpy(storage.data() + 1, datagram.data(), datagram.size());
  const std::span<const uint8_t> received(storage.data() + 1, datagram.size());

  MulticastSource source(1);
  FrameRecord record;
  const ProcessResult result =
      raw ? source.TakeRawDatagram(received, record) : source.TakeFlatbufferDatagram(received, record);
  if (result != ProcessResult::Continue) {
    if (record.revision != 1) throw FaultError("a refused datagram left a frame behind");
    return;
  }
  const auto bytes = record.GetFrameBytes();
  if (!ser::VerifySizePrefixedSignalFrame(bytes))
    throw FaultError("an accepted datagram made a frame that does not verify");
  if (!raw && !std::equal(bytes.begin(), bytes.end(), received.begin()))
    throw FaultError("an accepted frame is not the datagram byte for byte");
}

}  // namespace

Outcome MulticastDatagram(Input input) {
  return Internal::Judge([&] { TakeDatagram(input); });
}

}  // namespace Quillon::Corvane::Fuzz

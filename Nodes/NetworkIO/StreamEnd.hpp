#pragma once
// How the sender of a stream tells its receivers that its data has ended, shared by zmqSink and
// zmqSource, multicastSink and multicastSource: the empty message (or datagram) when its run ended
// well; the failure mark when its run failed, so that a receiver does not take what it received
// for the whole stream. The failure mark is 4 bytes of 0, the size prefix of an empty frame: no
// frame is that short, and a receiver that does not know the mark refuses it as no frame.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"
#include "Core/FlowRunner.hpp"

namespace Quillon::Corvane::StreamEnd {

inline constexpr std::array<uint8_t, 4> FailureMark{};

inline bool IsFailureMark(std::span<const uint8_t> message) {
  return message.size() == FailureMark.size() && std::equal(message.begin(), message.end(), FailureMark.begin());
}

// True while the run of the flow `services` belongs to is torn down after a failure
// (FlowRunner::RunFailed); false for services that are no runner.
inline bool RunFailed(const FlowServices* services) {
  const auto* runner = dynamic_cast<const FlowRunner*>(services);
  return runner != nullptr && runner->RunFailed();
}

}  // namespace Quillon::Corvane::StreamEnd

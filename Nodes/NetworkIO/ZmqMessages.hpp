#pragma once
// The messages of the ZeroMQ nodes, and the checks a received one passes before a node takes it:
// outside input, verified here once, so that nothing behind this border reads an unverified frame
// or set.
//
// Messages (single-part, integers little-endian):
//   stream      uint32 n, then n bytes of a SignalFrame: one finished size-prefixed frame
//   end of data the empty stream message
//   parameters  one size-prefixed ParameterSet, as SetParameters received it
//   command     "Run" | "Break" | "Block" | "Stop", no terminator
#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace Quillon::Corvane {

// Why a received message cannot be taken, or empty when it can: a stream message must be a
// verified size-prefixed SignalFrame of exactly its own length, a parameter message a verified
// size-prefixed ParameterSet. `scratch` holds an aligned copy when the message is not aligned
// for the verifier; `aligned` then points into it. `knownLayout`, given by a caller that restamps the
// frame, receives the FrameRecord::LayoutFact bits the check found of a frame it takes
// (FrameRecord::CheckIncoming); without it the check is the plain one.
std::string CheckStreamMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                               std::span<const uint8_t>& aligned, uint8_t* knownLayout = nullptr);
std::string CheckParameterMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                                  std::span<const uint8_t>& aligned);

// What a message on an endpoint that carries both frames and parameter sets is, told by its bytes
// alone (the tables share their first two slots: a set's sections and semantic sit where a frame's
// sequence number and timestamp do):
//   EndOfData     the empty message;
//   Frame         a root table with a tag, state changes or signals (no set has them); or whose
//                 first field does not refer to a vector of offsets past the table, 4-aligned and
//                 whole inside the message (its length and as many offsets); or, without a first
//                 field, whose second field holds 8 bytes (a timestamp); or with no field at all
//                 (an empty set reads the same and would change nothing); and any message without
//                 a readable root table, which the frame check refuses;
//   ParameterSet  a root table without those three fields whose first field refers to a vector of
//                 offsets past the table, 4-aligned and whole inside the message (where writers
//                 put a set's sections), or, without a first field, whose second field is too
//                 short for a timestamp.
// Every frame this project writes is a frame by this rule: its builders put nothing after a root
// table that holds only a sequence number (and a timestamp), and a frame stamped in a root of its
// own (StampTimestamp) stores a tag.
// A message classified as a set is checked as one and never taken as a frame. Reads a fixed
// number of bytes and allocates nothing.
enum class SharedMessageKind { EndOfData, Frame, ParameterSet };
SharedMessageKind ClassifySharedMessage(std::span<const uint8_t> message);

inline std::span<const uint8_t> MessageBytes(const zmq::message_t& message) {
  return {static_cast<const uint8_t*>(message.data()), message.size()};
}

}  // namespace Quillon::Corvane

#include "Service/Connection/CorvaneConnection.hpp"

#include <cstring>

namespace Quillon {

QLRPCMessage::QLRPCMessage(size_t size) : data(std::make_unique_for_overwrite<uint8_t[]>(size)), size(size) {}

QLRPCMessage::QLRPCMessage(std::span<const uint8_t> bytes) : QLRPCMessage(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
}

CorvaneConnection::~CorvaneConnection() = default;

std::string CorvaneConnection::Description() { return "N/A"; }

uint64_t CorvaneConnection::GetSampleID() { return 0; }

uint32_t CorvaneConnection::GetOtpVersion() { return 0; }

void CorvaneConnection::UpdateBusSpeed() {}

void CorvaneConnection::ClearCallbacks() { SetCallbacks(MessageCallback(), ErrorCallback()); }

void CorvaneConnection::Poll(uint32_t /*timeoutMs*/) {}

}  // namespace Quillon

#pragma once
// The three service-source node types: the node over each connection, with its kind.
#include <memory>

#include "Nodes/ServiceSource/ServiceSource.hpp"
#include "Service/Connection/BA22/CorvaneBAConnection.hpp"
#include "Service/Connection/Sim/CorvaneSimConnection.hpp"
#include "Service/Connection/USB/USBConnection.hpp"

namespace Quillon::Corvane {

template <>
struct ServiceSourceTraits<CorvaneBAConnection> {
  static ServiceSourceKind Kind() { return {"serviceSource", 1000, true, true}; }
  static std::shared_ptr<CorvaneConnection> Make(const ConnectionParameters& settings) {
    return std::make_shared<CorvaneBAConnection>(settings);
  }
};

template <>
struct ServiceSourceTraits<CorvaneSimConnection> {
  static ServiceSourceKind Kind() { return {"serviceSourceSim", 3600000, false, true}; }
  static std::shared_ptr<CorvaneConnection> Make(const ConnectionParameters& settings) {
    return std::make_shared<CorvaneSimConnection>(settings);
  }
};

// The settings are read (and checked) but not used: the device is found by its ids.
template <>
struct ServiceSourceTraits<USBConnection> {
  static ServiceSourceKind Kind() { return {"serviceSourceUSB", 1000, false, false}; }
  static std::shared_ptr<CorvaneConnection> Make(const ConnectionParameters& /*settings*/) {
    return std::make_shared<USBConnection>();
  }
};

using BA22ServiceSource = ServiceSource<CorvaneBAConnection, QLRPCStreamSTL>;
using SimServiceSource = ServiceSource<CorvaneSimConnection, QLRPCStreamSTL>;
using USBServiceSource = ServiceSource<USBConnection, QLRPCStreamSTL>;

}  // namespace Quillon::Corvane

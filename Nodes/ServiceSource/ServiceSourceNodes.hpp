#pragma once
// The three service-source node types: the node over each connection, with its kind
// (ServiceSource.hpp).
// Sources, which make frames of their own: serviceSource, serviceSourceSim, serviceSourceUSB.
// Besides the connection settings of the "Connection" sections
// (Service/Connection/Settings/ConnectionParameters.hpp: SimPort, IRQPin, CommunicationInterface,
// BA22FirmwarePath, ...), from the sections they name:
//
//   key                type    default  meaning
//   EmbeddedFlow       String  none     the flow on the target to load ("Connection" sections)
//   ReproJsonFilePath  String  none     a REPRO register program sent after its set
//   InjectLocalTime    Bool    false    stamp each frame with this host's wall clock [ms]
//
//   semantic.key  type  default  meaning
//   Target.*      -     -        a section referenced with semantic "Target" goes to the target whole: its
//                                keys are the target's flow's
//
//   holding.key   type  default  meaning
//   deviceID.*    -     -        a section of any set the node is given, of any name, whose deviceID (Int32)
//                                is the chip's sample id goes to the target renamed "RadarSource": its keys
//                                are the target's flow's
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

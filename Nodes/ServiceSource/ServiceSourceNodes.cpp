/*
 * Registers the three service-source node types under their names; each refuses in-place
 * processing.
 */
#include "Nodes/ServiceSource/ServiceSourceNodes.hpp"

#include "Core/NodeRegistration.hpp"

CORVANE_REGISTER_NODE("serviceSource", InPlace::Refused, Quillon::Corvane::BA22ServiceSource)
CORVANE_REGISTER_NODE("serviceSourceSim", InPlace::Refused, Quillon::Corvane::SimServiceSource)
CORVANE_REGISTER_NODE("serviceSourceUSB", InPlace::Refused, Quillon::Corvane::USBServiceSource)

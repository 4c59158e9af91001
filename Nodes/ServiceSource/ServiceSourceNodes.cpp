#include "Nodes/ServiceSource/ServiceSourceNodes.hpp"

#include "Core/NodeRegistration.hpp"

CORVANE_REGISTER_NODE("serviceSource", Quillon::Corvane::BA22ServiceSource)
CORVANE_REGISTER_NODE("serviceSourceSim", Quillon::Corvane::SimServiceSource)
CORVANE_REGISTER_NODE("serviceSourceUSB", Quillon::Corvane::USBServiceSource)

#pragma once
// The endpoint keys of the ZeroMQ nodes, read as the linked libzmq reads them: each text is
// checked when the flow loads (EndpointFault, CheckEndpoint), so that a slip is refused naming the
// node, the key, the text and what is expected, and a bind or connect libzmq still refuses is named
// the same way (OpenEndpoint).
//
// What a node's endpoint keys take (each node has a ZeroMQ context of its own, so inproc:// would
// reach no other node), as the linked libzmq resolves a host on the node's socket:
//   bind     tcp://HOST:PORT  HOST *, an IPv4 address, [an IPv6 address] or an interface of this
//                             host with an address ([*] and [interface] for IPv6); a %ZONE
//                             (interface name or number) may follow; a host name only where the
//                             linked libzmq looks one up to bind (4.3.5 on); PORT 1..65535, or *
//                             (or 0) for any free port
//            ipc://PATH       a file path (at most 107 bytes), @NAME (abstract), or * for a new file
//   connect  tcp://[SOURCE;]HOST:PORT  HOST a host name (letters, digits, - and _ in dot-separated
//                             labels, a last dot allowed), an IPv4 or [IPv6] address with an
//                             optional %ZONE; PORT 1..65535; SOURCE as a bind's HOST:PORT but not *
//            ipc://PATH       as a bind's, but not *
// A socket takes IPv6 (ZMQ_IPV6) when its endpoint has a host in brackets (WantsIpv6); every host
// of the endpoint is then resolved for IPv6, IPv4 addresses mapped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <zmq.hpp>

namespace Quillon::Corvane {

enum class EndpointUse { Bind, Connect };

// What is wrong with `endpoint` for `use` and what was expected; empty when it is usable. Reads the
// text alone, but for an interface name, which is looked up among this host's interfaces; a host
// name is looked up by libzmq when it connects, not here.
std::string EndpointFault(std::string_view endpoint, EndpointUse use);

// True when a socket of `endpoint` must take IPv6: a host in brackets.
bool WantsIpv6(std::string_view endpoint);
// Sets ZMQ_IPV6 on `socket` when WantsIpv6(endpoint); before it binds or connects.
void AllowIpv6(zmq::socket_t& socket, std::string_view endpoint);

// FlowConfigurationError "<type> node <id>: <key> = "<endpoint>" refused: <fault>" when the
// endpoint is not usable. An empty endpoint passes: the node's BuildUp says it is missing.
void CheckEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                   EndpointUse use);

// Runs `open` (the bind or connect of `endpoint`) and turns a libzmq failure into a
// FlowConfigurationError naming the node, the key, the endpoint, libzmq's text and what is expected.
// A bind of an ipc file path is refused so first when a live socket holds the path (libzmq would
// remove its file and take the path over) or when another kind of file is there; a socket file no
// one listens on is bound as libzmq does.
void OpenEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                  EndpointUse use, const std::function<void()>& open);

// True when `endpoint` leaves libzmq to choose where a bind goes: a tcp port * or 0, or ipc://*.
bool WildcardEndpoint(std::string_view endpoint);
// An Info line naming the node, the key and `bound` (ZMQ_LAST_ENDPOINT after the bind) when
// `endpoint` is a wildcard; nothing otherwise.
void TellBoundEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, std::string_view endpoint,
                       std::string_view bound);

}  // namespace Quillon::Corvane

// Entry code of the ZeroMQ endpoint harness: the check of a node's endpoint keys (EndpointFault),
// judged against the linked libzmq's own look at a connect.
#include <stdexcept>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "Nodes/NetworkIO/ZmqEndpoints.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

struct EndpointInput {
  EndpointUse use = EndpointUse::Bind;
  std::string endpoint;
};

EndpointInput ReadEndpointInput(Input input) {
  EndpointInput read;
  if (input.empty()) return read;
  read.use = (input[0] & 0x01) != 0 ? EndpointUse::Connect : EndpointUse::Bind;
  read.endpoint.assign(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  return read;
}

// One context for every input, never terminated: libzmq resolves a connect's host and connects on
// its I/O thread after zmq_connect has returned, and may still be at it when the process ends.
zmq::context_t& ConnectContext() {
  static zmq::context_t* const context = new zmq::context_t(1);
  return *context;
}

bool connects = true;

void JudgeEndpoint(Input input) {
  if (input.empty()) return;
  const EndpointInput read = ReadEndpointInput(input);
  const std::string fault = EndpointFault(read.endpoint, read.use);
  if (EndpointFault(read.endpoint, read.use) != fault)
    throw FaultError("a second check of the endpoint answered otherwise");
  if (WantsIpv6(read.endpoint) && read.endpoint.find('[') == std::string::npos)
    throw FaultError("IPv6 wanted for an endpoint without a host in brackets");
  // libzmq reads an endpoint up to its first NUL: a text holding one would be another there.
  if (fault.empty() && read.endpoint.find('\0') != std::string::npos)
    throw FaultError("the check takes an endpoint holding a NUL, which libzmq reads as a shorter one");
  // libzmq looks at a connect's text before zmq_connect returns and resolves its hosts only later,
  // on its I/O thread: a text it refuses now is refused everywhere, while one it takes may still
  // name no host. So only this way holds: what the check takes, libzmq takes. An ipc connect
  // creates no file.
  if (connects && read.use == EndpointUse::Connect && fault.empty()) {
    zmq::socket_t socket(ConnectContext(), zmq::socket_type::push);
    socket.set(zmq::sockopt::linger, 0);
    AllowIpv6(socket, read.endpoint);
    try {
      socket.connect(read.endpoint);
    } catch (const zmq::error_t& error) {
      throw FaultError("the check takes a connect that libzmq refuses: " + std::string(error.what()));
    }
  }
  if (!fault.empty()) throw std::runtime_error(fault);
}

}  // namespace

void ZmqEndpointWithoutConnects() { connects = false; }

Outcome ZmqEndpoint(Input input) {
  return Internal::Judge([&] { JudgeEndpoint(input); });
}

std::string ZmqEndpointFault(Input input) {
  const EndpointInput read = ReadEndpointInput(input);
  return EndpointFault(read.endpoint, read.use);
}

}  // namespace Quillon::Corvane::Fuzz

// The endpoint shapes of the ZeroMQ nodes, each tried on the libzmq the nodes are linked to and on
// the nodes' own check (EndpointFault): the check takes exactly what that libzmq binds, or connects
// and carries a message through, on a socket with the option the node gives it (ZMQ_IPV6 for a host
// in brackets). Then every IPv6 shape carries a message from node to node. Loopback only.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Nodes/NetworkIO/ZmqEndpoints.hpp"
#include "Nodes/NetworkIO/ZmqFlowControl.hpp"
#include "Nodes/NetworkIO/ZmqNodes.hpp"
#include "cpp/networkio/ZmqTestSupport.hpp"
#include "kit/LogCapture.hpp"

using namespace ZmqTesting;
using TestKit::LogCapture;

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool Carries(zmq::socket_t& from, zmq::socket_t& to) {
  if (!from.send(zmq::str_buffer("x"), zmq::send_flags::none)) return false;
  zmq::pollitem_t item{to.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, kGenerous) != 1) return false;
  zmq::message_t message;
  return to.recv(message, zmq::recv_flags::dontwait) && message.to_string() == "x";
}

// libzmq alone binds `endpoint` and a message reaches the bound socket (a wildcard host on the
// loopback).
bool LibzmqBinds(const std::string& endpoint) {
  zmq::context_t context;
  zmq::socket_t pull(context, zmq::socket_type::pull);
  pull.set(zmq::sockopt::linger, 0);
  if (WantsIpv6(endpoint)) pull.set(zmq::sockopt::ipv6, true);
  try {
    pull.bind(endpoint);
  } catch (const zmq::error_t&) {
    return false;
  }
  const std::string bound =
      Replaced(Replaced(pull.get(zmq::sockopt::last_endpoint), "//0.0.0.0:", "//127.0.0.1:"), "//[::]:", "//[::1]:");
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  push.set(zmq::sockopt::ipv6, true);
  push.connect(bound);
  return Carries(push, pull);
}

// libzmq alone connects to `shape` (PORT: a listener's port on every loopback address, IPv4 and
// IPv6) and a message reaches the listener. False when libzmq refuses the text, or when its
// connecter gives the attempt up and retries (a host it cannot resolve): its monitor says which
// comes first.
bool LibzmqConnects(const std::string& shape) {
  static std::atomic<int> probes{0};
  zmq::context_t context;
  zmq::socket_t listener(context, zmq::socket_type::pull);
  listener.set(zmq::sockopt::linger, 0);
  listener.set(zmq::sockopt::ipv6, true);
  listener.bind("tcp://*:0");
  const std::string bound = listener.get(zmq::sockopt::last_endpoint);
  const std::string endpoint = Replaced(shape, "PORT", bound.substr(bound.rfind(':') + 1));
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  if (WantsIpv6(endpoint)) push.set(zmq::sockopt::ipv6, true);
  const std::string monitor = "inproc://endpoint-probe-" + std::to_string(probes++);
  if (zmq_socket_monitor(push.handle(), monitor.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0)
    throw zmq::error_t();
  zmq::socket_t reports(context, zmq::socket_type::pair);
  reports.set(zmq::sockopt::linger, 0);
  reports.connect(monitor);
  try {
    push.connect(endpoint);
  } catch (const zmq::error_t&) {
    return false;
  }
  zmq::pollitem_t item{reports.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, kGenerous) != 1) {
    ADD_FAILURE() << endpoint << ": libzmq reported neither a connection nor a retry";
    return false;
  }
  zmq::message_t event;
  (void)reports.recv(event, zmq::recv_flags::none);
  uint16_t kind = 0;
  std::memcpy(&kind, event.data(), sizeof kind);
  zmq_socket_monitor(push.handle(), nullptr, 0);
  return kind == ZMQ_EVENT_CONNECTED && Carries(push, listener);
}

// The system's resolver knows `name` for a socket of the endpoint's family, as libzmq asks it.
bool ResolverKnows(const std::string& name, bool ipv6) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ipv6 ? AI_V4MAPPED : 0;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// libzmq looks host names up where it binds from 4.3.5 on (before, it takes addresses and
// interfaces only, and never asks the resolver there).
bool LibzmqLooksUpWhereItBinds() {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  return std::tuple{major, minor, patch} >= std::tuple{4, 3, 5};
}

// An interface of this machine without an IPv4 address, if it has one.
std::optional<std::string> InterfaceWithoutIpv4() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return std::nullopt;
  std::vector<std::string> all;
  std::vector<std::string> withIpv4;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    all.emplace_back(i->ifa_name);
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) withIpv4.emplace_back(i->ifa_name);
  }
  freeifaddrs(interfaces);
  for (const std::string& name : all) {
    if (std::find(withIpv4.begin(), withIpv4.end(), name) == withIpv4.end()) return name;
  }
  return std::nullopt;
}

struct Shape {
  std::string endpoint;
  bool libzmqTakes;  // what the linked libzmq (4.3.4 where binds are concerned) does here
  // A host name: libzmq hands it to the resolver when it connects (and, from 4.3.5 on, when it
  // binds), and carries where the resolver knows it; the node takes it whether or not this
  // machine's resolver does.
  std::optional<std::string> name = std::nullopt;
};

}  // namespace

TEST(ZmqEndpointShapes, TheNodesBindExactlyWhatTheLinkedLibzmqBindsAndCarriesTo) {
  const std::string lo = std::to_string(if_nametoindex("lo"));
  ASSERT_NE(lo, "0") << "no loopback interface named lo";
  std::vector<Shape> shapes{
      {"tcp://127.0.0.1:*", true},
      {"tcp://*:*", true},
      {"tcp://lo:*", true},                         // the interface's IPv4 address
      {"tcp://127.1:*", true},                      // a literal address in the resolver's short form
      {"tcp://127.0.0.1%lo:*", true},               // a zone after an IPv4 address: libzmq ignores it
      {"tcp://[::1]:*", true},                      //
      {"tcp://[::1%lo]:*", true},                   // an IPv6 address with a zone
      {"tcp://[::1%" + lo + "]:*", true},           // the zone as an interface number
      {"tcp://[*]:*", true},                        // every IPv6 address (and IPv4 ones mapped)
      {"tcp://[lo]:*", true},                       // the interface's IPv6 address
      {"tcp://[127.0.0.1]:*", true},                // mapped into IPv6
      {"tcp://[::ffff:127.0.0.1]:*", true},         //
      {"tcp://localhost:*", false, "localhost"},    // a host name: looked up from libzmq 4.3.5 on
      {"tcp://[localhost]:*", false, "localhost"},  //
      {"tcp://nosuchif0:*", false, "nosuchif0"},    //
      {"tcp://[::1%nosuchif0]:*", false},           // a zone that is no interface
      {"tcp://[::1%]:*", false},                    //
      {"tcp://[::1%0]:*", false},                   //
      {"tcp://::1:*", false},                       // an IPv6 address out of brackets: the socket takes no IPv6
  };
  if (const auto bare = InterfaceWithoutIpv4()) shapes.push_back({"tcp://" + *bare + ":*", false});
  for (const Shape& shape : shapes) {
    const std::string fault = EndpointFault(shape.endpoint, EndpointUse::Bind);
    if (shape.name && LibzmqLooksUpWhereItBinds()) {
      // Looked up when the node binds, as where it connects: asked only of names the hosts file
      // holds (the resolver would ask the network for others).
      EXPECT_TRUE(fault.empty()) << shape.endpoint << ": " << fault;
      if (*shape.name == "localhost") {
        EXPECT_TRUE(LibzmqBinds(shape.endpoint)) << shape.endpoint;
      }
      continue;
    }
    const bool libzmq = LibzmqBinds(shape.endpoint);
    EXPECT_EQ(libzmq, shape.libzmqTakes) << shape.endpoint;
    EXPECT_EQ(fault.empty(), libzmq) << shape.endpoint << ": " << fault;
  }
}

TEST(ZmqEndpointShapes, TheNodesConnectExactlyWhatTheLinkedLibzmqConnectsAndCarriesThrough) {
  const std::string lo = std::to_string(if_nametoindex("lo"));
  const std::vector<Shape> shapes{
      {"tcp://127.0.0.1:PORT", true},
      {"tcp://127.0.0.1%lo:PORT", true},
      {"tcp://[::1]:PORT", true},
      {"tcp://[::1%lo]:PORT", true},
      {"tcp://[::1%" + lo + "]:PORT", true},
      {"tcp://[127.0.0.1]:PORT", true},
      {"tcp://[::ffff:127.0.0.1]:PORT", true},
      {"tcp://127.0.0.1:0;127.0.0.1:PORT", true},  // a source address ahead of the peer's
      {"tcp://lo:0;127.0.0.1:PORT", true},         // a source interface
      {"tcp://[::1%lo]:0;[::1]:PORT", true},
      {"tcp://[::1%nosuchif0]:PORT", false},  // libzmq takes the text, then never resolves it
      {"tcp://[::1%]:PORT", false},
      {"tcp://[::1%0]:PORT", false},
      {"tcp://::1:PORT", false},
      {"tcp://[::g]:PORT", false},
      {"tcp://a..b:PORT", false},
      {"tcp://a%b:PORT", false},
      {"tcp://_a:PORT", false},                                           // libzmq refuses the text
      {"tcp://*:PORT", false},                                            //
      {"tcp://*:0;127.0.0.1:PORT", false},                                //
      {"tcp://localhost:0;127.0.0.1:PORT", LibzmqLooksUpWhereItBinds()},  // a source as a bind's host
      {"tcp://localhost:PORT", true, "localhost"},
      {"tcp://localhost%lo:PORT", true, "localhost"},
      {"tcp://[localhost]:PORT", true, "localhost"},  // looked up for IPv6, IPv4 mapped
  };
  for (const Shape& shape : shapes) {
    const bool libzmq = LibzmqConnects(shape.endpoint);
    const std::string fault = EndpointFault(Replaced(shape.endpoint, "PORT", "5555"), EndpointUse::Connect);
    if (shape.name) {
      EXPECT_TRUE(fault.empty()) << shape.endpoint << ": " << fault;
      EXPECT_EQ(libzmq, ResolverKnows(*shape.name, WantsIpv6(shape.endpoint))) << shape.endpoint;
    } else {
      EXPECT_EQ(libzmq, shape.libzmqTakes) << shape.endpoint;
      EXPECT_EQ(fault.empty(), libzmq) << shape.endpoint << ": " << fault;
    }
  }
  // Names this machine's hosts file does not hold are not asked here: the resolver would ask the
  // network. libzmq takes their text and looks them up when it connects: a hosts file may name
  // my_host (test_stream_endpoints.py carries a frame through one that does), a resolver may take
  // the root's dot.
  for (const char* name : {"tcp://my_host:5555", "tcp://localhost.:5555", "tcp://radar-1.example.:5555",
                           "tcp://1st.example:5555", "tcp://[radar-host]:5555"}) {
    const std::string fault = EndpointFault(name, EndpointUse::Connect);
    EXPECT_TRUE(fault.empty()) << name << ": " << fault;
  }
}

TEST(ZmqEndpointShapes, ARefusalSaysWhyInTheTermsOfTheHostGiven) {
  const std::vector<std::tuple<const char*, EndpointUse, const char*>> cases{
      {"tcp://[::1%nosuchif0]:5555", EndpointUse::Bind,
       "zone \"nosuchif0\" of host [::1%nosuchif0] is no interface of this host"},
      {"tcp://[::1%x1]:5555", EndpointUse::Connect, "zone \"x1\" of host [::1%x1] is no interface of this host"},
      {"tcp://[::1%1x]:5555", EndpointUse::Connect,
       "zone \"1x\" of host [::1%1x] is neither an interface of this host nor an interface number"},
      {"tcp://[::1%]:5555", EndpointUse::Connect, "an empty zone after % of host [::1%]"},
      {"tcp://[::g]:5555", EndpointUse::Connect, "host [::g] is no IPv6 address"},
      {"tcp://a..b:5555", EndpointUse::Connect, "host \"a..b\" is no host name or address"},
      {"tcp://*:0;127.0.0.1:5555", EndpointUse::Connect, "libzmq connects to no address that begins otherwise"},
  };
  for (const auto& [endpoint, use, said] : cases) {
    const std::string fault = EndpointFault(endpoint, use);
    EXPECT_NE(fault.find(said), std::string::npos) << endpoint << ": " << fault;
  }
  if (!LibzmqLooksUpWhereItBinds()) {
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    EXPECT_EQ(EndpointFault("tcp://localhost:5555", EndpointUse::Bind),
              "host \"localhost\" is neither an address nor an interface of this host (libzmq " + version +
                  " binds no host names); expected tcp://HOST:PORT, HOST * or an address or interface of this host (an "
                  "IPv6 address in brackets, [::1]), PORT 1..65535 or * for any free port");
    EXPECT_EQ(EndpointFault("tcp://localhost:0;127.0.0.1:5555", EndpointUse::Connect)
                  .rfind("source address: host \"localhost\" is neither an address nor an interface of this host", 0),
              0u);
  }
}

// libzmq reads an endpoint up to its first NUL: a text holding one names another endpoint there
// (here an abstract ipc name libzmq binds cut short), and the check refuses it.
TEST(ZmqEndpointShapes, AnEndpointHoldingANulIsRefused) {
  const std::string name = "ipc://@corvane-endpoint-nul-" + std::to_string(::getpid());
  {
    zmq::context_t context;
    zmq::socket_t pull(context, zmq::socket_type::pull);
    pull.set(zmq::sockopt::linger, 0);
    pull.bind((name + std::string("\0x", 2)).c_str());
    EXPECT_EQ(pull.get(zmq::sockopt::last_endpoint), name);
  }
  const std::vector<std::pair<std::string, EndpointUse>> cases{
      {name + std::string("\0x", 2), EndpointUse::Bind},
      {name + std::string("\0x", 2), EndpointUse::Connect},
      {std::string("tcp://127.0.0.1\0:5555", 21), EndpointUse::Bind},
      {std::string("tcp://127.0.0.1:5555\0", 21), EndpointUse::Connect},
  };
  for (const auto& [endpoint, use] : cases) {
    const std::string fault = EndpointFault(endpoint, use);
    EXPECT_EQ(fault.rfind("a NUL byte at offset " + std::to_string(endpoint.find('\0')), 0), 0u) << fault;
  }
}

// ---- IPv6 from node to node ----

namespace {

std::vector<FrameRecord> OneParent(const Bytes& frame) {
  std::vector<FrameRecord> records(2);
  records[1].Assign(frame);
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  return records;
}

}  // namespace

// Sink and source of every IPv6 shape: the frame and then the end of data reach the source.
TEST(ZmqEndpointShapes, EveryIpv6StreamShapeCarriesFramesFromSinkToSource) {
  for (const auto& [bind, connect] :
       std::vector<std::pair<std::string, std::string>>{{"tcp://[::1%lo]:*", "tcp://[::1%lo]:"},
                                                        {"tcp://[::1]:*", "tcp://[::1]:"},
                                                        {"tcp://[*]:*", "tcp://[::1]:"},
                                                        {"tcp://[lo]:*", "tcp://[::1%lo]:"}}) {
    SCOPED_TRACE(bind);
    auto sink = MakeNode<ZMQSink>({{"StreamEP", bind}});
    sink->BuildUp();
    const std::string bound = sink->BoundStreamEndpoint();
    auto source = MakeNode<ZMQSource>({{"StreamEP", connect + bound.substr(bound.rfind(':') + 1)}});
    RecordingServices services;
    source->services = &services;
    source->BuildUp();
    std::vector<FrameRecord> received(2);
    auto step = std::async(std::launch::async, [&] { return source->Process(received, {}, 1); });
    const Bytes frame = MakeFrame(3, 30);
    auto records = OneParent(frame);
    {
      LogCapture quiet;  // frames sent before the connection is complete are dropped
      EXPECT_TRUE(Until([&] {
        sink->Process(records, std::vector<uint32_t>{1}, 0);
        return step.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
      })) << "no frame arrived";
    }
    if (step.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      services.stop = true;
      source->Interrupt();
    }
    EXPECT_EQ(step.get(), ProcessResult::Continue);
    EXPECT_EQ(ToBytes(received[1].GetFrameBytes()), frame);
    sink->TearDown();
    ProcessResult end = ProcessResult::Continue;
    while (end == ProcessResult::Continue) end = source->Process(received, {}, 1);  // frames still on their way
    EXPECT_EQ(end, ProcessResult::EndOfData);
    source->TearDown();
  }
}

// The published-set sockets: a source pushes on PubParamPushEP, a sink pulls from it.
TEST(ZmqEndpointShapes, TheParameterSocketsCarryPublishedSetsOverIpv6) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  auto source = MakeNode<ZMQSource>(
      {{"StreamEP", "ipc://" + folder.File("stream")}, {"PubParamPushEP", std::string("tcp://[::1%lo]:*")}});
  source->BuildUp();
  const std::string pushed = source->BoundParameterPushEndpoint();
  auto sink = MakeNode<ZMQSink>({{"StreamEP", "ipc://" + folder.File("sink")},
                                 {"PubParamPullEP", "tcp://[::1%lo]:" + pushed.substr(pushed.rfind(':') + 1)},
                                 {"EnableEndOfData", false}});
  RecordingServices services;
  sink->services = &services;
  sink->BuildUp();
  const Bytes set = TestKit::BuildParameterSet(9, 8);
  std::vector<FrameRecord> records(1);
  LogCapture quiet;  // sets sent before the connection is complete are dropped
  EXPECT_TRUE(Until([&] {
    source->SetParameters(FlowContext{}, set, {});
    sink->Process(records, {}, 0);
    return !services.Published().empty();
  })) << "no set arrived";
  ASSERT_FALSE(services.Published().empty());
  EXPECT_EQ(services.Published().front(), set);
  sink->TearDown();
  source->TearDown();
}

// A flow control's remote commands over IPv6 reach the other node's ControlEP.
TEST(ZmqEndpointShapes, RemoteCommandsReachAControlEndpointOverIpv6) {
  for (const std::string host : {"[::1]", "[::1%lo]"}) {
    SCOPED_TRACE(host);
    auto commanded = MakeNode<ZMQFlowControl>({{"ControlEP", "tcp://" + host + ":*"}});
    commanded->BuildUp();
    const std::string control = commanded->BoundControlEndpoint();
    auto commander =
        MakeNode<ZMQFlowControl>({{"ControlEP", std::string("tcp://127.0.0.1:*")},
                                  {"RemoteControlEP", "tcp://" + host + ":" + control.substr(control.rfind(':') + 1)},
                                  {"RemoteBuildUpFlowControl", std::string("Stop")}});
    RecordingServices services;
    commander->services = &services;
    commander->BuildUp();
    // The commander sends its build-up command at its first pass, waiting until it has a
    // connection; the commanded node waits for a command.
    auto sent = std::async(std::launch::async, [&] { return commander->SendRemoteBuildUp(); });
    auto taken = std::async(std::launch::async, [&] { return commanded->WaitForCommand(); });
    if (taken.wait_for(kGenerous) != std::future_status::ready) commanded->Interrupt();
    const bool arrived = taken.get();
    services.stop = true;  // ends the commander's retries when the command never left
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(arrived) << "the command never arrived";
    EXPECT_EQ(commanded->State(), FlowControlState::Stop);
    commander->TearDown();
    commanded->TearDown();
  }
}

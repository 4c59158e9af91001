// libFuzzer harness: see Fuzz::ZmqEndpoint in FuzzTargets.hpp for what an input is and what is
// checked. The check alone allocates, in all and at once, at most a constant times the endpoint's
// size beyond a fixed amount (the interface list it may read).
//
// The harness moves into a network of its own (a loopback alone) before its first input: libzmq
// resolves and connects what zmq_connect took on its I/O thread, after the call has returned, and
// the inputs name any host, port and name server. There, nothing outside the process is asked or
// reached, neither the network nor the sockets of tests that run beside the fuzzer. Where the
// system gives it none, it fuzzes without the comparison with zmq_connect, and says so.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/AllocationPeak.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_zmq_endpoint: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fuzz_zmq_endpoint: no network of its own (%s): connects are not compared with libzmq's\n",
                 std::strerror(errno));
    Quillon::Corvane::Fuzz::ZmqEndpointWithoutConnects();
    return;
  }
  // The loopback up, so that its addresses and interface are there to check.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) Fail("the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) Fail("the loopback up");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  OwnNetwork();
  static Quillon::Corvane::Fuzz::QuietLog quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quillon::Corvane::Fuzz;
  constexpr uint64_t PerByte = 32;
  constexpr uint64_t Fixed = 1 << 14;
  AllocationPeak::Bounded(size, PerByte, Fixed, [&] { (void)ZmqEndpointFault({data, size}); });
  if (AllocationPeak::Total() > PerByte * size + Fixed) {
    std::fprintf(stderr, "==FAULT== the check of %zu bytes allocated %llu bytes in all\n", size,
                 static_cast<unsigned long long>(AllocationPeak::Total()));
    std::abort();
  }
  return RunHarness(&ZmqEndpoint, data, size);
}

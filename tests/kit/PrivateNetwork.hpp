#pragma once
// Moves the (still single-threaded) test process into a user and network namespace of its own,
// whose loopback is up and routes multicast, so that no datagram a test sends can leave it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace Quillon::Corvane::TestKit {

// "" once inside; else why entering failed. Every call after the first answers the same.
inline std::string EnterPrivateNetwork() {
  static const std::string outcome = []() -> std::string {
    auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    if (threads != 1) return "the process already runs " + std::to_string(threads) + " threads";
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("unshare");
    // Keep our own ids inside (as `unshare -r` does); failures only leave them unmapped.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return close(fd), failed("SIOCGIFFLAGS");
    request.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) return close(fd), failed("SIOCSIFFLAGS");

    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    destination->sin_addr.s_addr = inet_addr("224.0.0.0");
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = inet_addr("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) != 0) return close(fd), failed("SIOCADDRT");
    close(fd);
    return "";
  }();
  return outcome;
}

}  // namespace Quillon::Corvane::TestKit

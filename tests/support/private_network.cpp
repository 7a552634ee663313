// The namespace that private_network.sh made, or else unshare(CLONE_NEWNET) here;
// then lo up with the multicast flag and a route for 224.0.0.0/4, the same as
// `unshare -n` with ip link / ip route by hand.
#include "private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace test_support {

namespace {

bool entered = false;
std::string problem = "EnterPrivateNetwork was not called";

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The namespace that private_network.sh made and named is this process's own.
bool InNamespaceMadeOutside() {
  const char* made = std::getenv("PRIVATE_NETWORK_NAMESPACE");
  char own[64] = {};
  if (made == nullptr || readlink("/proc/self/ns/net", own, sizeof own - 1) < 0) return false;
  return std::strcmp(own, made) == 0;
}

int ThreadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 1;
}

sockaddr SocketAddress(const char* address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  sockaddr out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

std::string BringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  std::string result;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    result = Failed("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) result = Failed("SIOCSIFFLAGS lo");
  }
  if (result.empty()) {
    // Peers that join and send on "the default interface" (python-can) need it.
    rtentry route{};
    route.rt_dst = SocketAddress("224.0.0.0");
    route.rt_genmask = SocketAddress("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) < 0 && errno != EEXIST) result = Failed("route 224.0.0.0/4 dev lo");
  }
  close(fd);
  return result;
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (entered) return {};
  if (InNamespaceMadeOutside()) {
    problem = BringUpLoopback();
    entered = problem.empty();
  } else if (ThreadsOfProcess() > 1) {
    problem =
        "threads already run; call EnterPrivateNetwork first thing in main, or run under "
        "tests/support/private_network.sh";
  } else if (unshare(CLONE_NEWNET) != 0) {
    problem = Failed("unshare(CLONE_NEWNET)") + " (needs root or CAP_SYS_ADMIN)";
  } else {
    problem = BringUpLoopback();
    entered = problem.empty();
  }
  return entered ? std::string() : problem;
}

bool InPrivateNetwork() { return entered; }

const std::string& PrivateNetworkProblem() { return problem; }

}  // namespace test_support

#include "cansdk/bus/udp/udp_receivers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cansdk::udp {

namespace {

constexpr const char* kTable = "/proc/net/udp";
constexpr const char* kTable6 = "/proc/net/udp6";

}  // namespace

PortReceivers::PortReceivers(uint16_t port, int ownFd) : port_(port) {
  struct stat own {};
  if (fstat(ownFd, &own) == 0) ownInode_ = own.st_ino;
  lookedAtNs_ = platform::MonotonicNs() - kLookEveryNs;
  if (BoundSockets(kTable, port_, ownInode_) < 0) unreadable_ = std::string(kTable) + ": " + std::strerror(errno);
}

PortReceivers::Found PortReceivers::Others() {
  if (!unreadable_.empty()) return Found::kUnknown;
  const int64_t now = platform::MonotonicNs();
  if (now - lookedAtNs_ < kLookEveryNs) return found_;
  lookedAtNs_ = now;
  // A host without IPv6 has no udp6 table: what the IPv4 one says is all.
  const int bound =
      std::max(BoundSockets(kTable, port_, ownInode_), 0) + std::max(BoundSockets(kTable6, port_, ownInode_), 0);
  found_ = bound > 0 ? Found::kOthers : Found::kNone;
  return found_;
}

int BoundSockets(const char* table, uint16_t port, ino_t except) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(table, "r"), std::fclose);
  if (!file) return -1;
  char line[512];
  errno = 0;
  if (!std::fgets(line, sizeof line, file.get())) {  // the heading
    if (errno == 0) errno = ENODATA;
    return -1;
  }
  int bound = 0;
  while (std::fgets(line, sizeof line, file.get())) {
    // "  sl  local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode"
    unsigned localPort = 0;
    uintmax_t inode = 0;
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %*u %*u %ju", &localPort, &inode) != 2) continue;
    if (localPort == port && inode != except) ++bound;
  }
  return bound;
}

}  // namespace cansdk::udp

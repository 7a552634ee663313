/*
 * Counts the sockets bound to a port by scanning the kernel's UDP tables for IPv4 and IPv6, tells
 * the node's own socket apart by its inode, and keeps the answer between looks, as each look reads
 * both tables.
 */
#include "cansdk/bus/udp/udp_receivers.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace cansdk::udp {

PortReceivers::PortReceivers(uint16_t port, int ownFd) : port_(port) {
  struct stat own {};
  if (fstat(ownFd, &own) == 0) ownInode_ = own.st_ino;
  // Set one interval back, so that the first call of Others reads the tables instead of returning
  // the initial false.
  lookedAtNs_ = platform::MonotonicNs() - kLookEveryNs;
}

bool PortReceivers::Others() {
  const int64_t now = platform::MonotonicNs();
  if (now - lookedAtNs_ < kLookEveryNs) return others_;
  lookedAtNs_ = now;
  others_ = BoundSockets("/proc/net/udp", port_, ownInode_) + BoundSockets("/proc/net/udp6", port_, ownInode_) > 0;
  return others_;
}

int BoundSockets(const char* table, uint16_t port, ino_t except) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(table, "r"), std::fclose);
  if (!file) return 0;
  char line[512];
  if (!std::fgets(line, sizeof line, file.get())) return 0;  // the heading
  int bound = 0;
  while (std::fgets(line, sizeof line, file.get())) {
    // "  sl  local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode"
    unsigned localPort = 0;
    uintmax_t inode = 0;
    // The port is in hex, 1F90 for 8080; lines without both fields are passed over.
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %*u %*u %ju", &localPort, &inode) != 2) continue;
    if (localPort == port && inode != except) ++bound;
  }
  return bound;
}

}  // namespace cansdk::udp

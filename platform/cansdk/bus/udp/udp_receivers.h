// Who else receives on a virtual bus's port of this host: every socket bound to it
// (morvek's nodes, python-can's, any raw receiver) takes the group's datagrams, as
// a controller on a wire takes its frames and acknowledges them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/monotonic.h"

namespace cansdk::udp {

class PortReceivers {
 public:
  // ownFd: this node's receive socket, which does not count.
  PortReceivers(uint16_t port, int ownFd);
  // Whether another socket of this host's network namespace is bound to the port; read
  // from the kernel's socket tables at most once per kLookEvery. Nothing can be told
  // where the IPv4 table cannot be read (no /proc, another error).
  enum class Found { kNone, kOthers, kUnknown };
  Found Others();
  // Why the table cannot be read: empty where it can.
  const std::string& unreadable() const { return unreadable_; }

 private:
  static constexpr int64_t kLookEveryNs = 20'000'000;

  uint16_t port_;
  ino_t ownInode_ = 0;
  int64_t lookedAtNs_ = 0;
  Found found_ = Found::kNone;
  std::string unreadable_;
};

// Sockets bound to `port` in one of the kernel's tables (/proc/net/udp's layout),
// leaving out the one of inode `except`; -1, with errno, where it cannot be read.
int BoundSockets(const char* table, uint16_t port, ino_t except);

}  // namespace cansdk::udp

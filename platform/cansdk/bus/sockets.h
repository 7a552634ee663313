// What the socket backends (UDP, SocketCAN) both need of their sockets: options,
// the kernel's count of frames it could not queue, and a wake-up for a blocked poll.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace cansdk::sockets {

using platform::UniqueFd;

// "what: strerror(errno)".
std::string ErrnoText(const std::string& what);

template <class T>
bool SetOption(int fd, int level, int name, T value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// As large a receive buffer as allowed: forced where the process may (root), else as
// far as rmem_max lets an ordinary user go.
void SetReceiveBuffer(int fd, int bytes);

// Room in a message's control data for the drop count that SO_RXQ_OVFL adds.
constexpr size_t kDropCountControl = CMSG_SPACE(sizeof(uint32_t));
// The socket's running total of frames the kernel could not queue, as the last
// message received brought it; `drops` stays as it was when the message had none.
void TakeDropCount(msghdr& message, uint32_t& drops);
// The same total asked of the socket itself (SO_MEMINFO), for when no message comes;
// for a UDP socket also read from /proc/self/net/udp where SO_MEMINFO is not passed
// on (qemu-user), as messages then carry no count either.
void ReadDropCount(int fd, uint32_t& drops);

// Makes the kernel drop, before they are queued, datagrams on the UDP socket fd that
// come from address:port (both in network byte order). False if refused.
bool AttachSourceFilter(int fd, uint32_t address, uint16_t port);

// An eventfd that ends a poll on it from any thread.
class WakeUp {
 public:
  // False with the reason when no eventfd can be made.
  bool Open(std::string& error);
  int fd() const { return fd_.get(); }
  void Signal();
  void Drain();

 private:
  UniqueFd fd_;
};

}  // namespace cansdk::sockets

// Socket helpers of the bus backends.
#include "cansdk/bus/sockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/error_text.h"

namespace cansdk::sockets {

// Reads errno as it stands now, so call it before anything else can overwrite the failed call's
// value.
std::string ErrnoText(const std::string& what) { return what + ": " + platform::ErrorText(errno); }

void SetReceiveBuffer(int fd, int bytes) {
  if (!SetOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, bytes)) SetOption(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

void TakeDropCount(msghdr& message, uint32_t& drops) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    // Copied with memcpy because CMSG_DATA promises no alignment for a uint32_t.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
  }
}

namespace {

// The last column of the socket's line, found by its inode (the 10th column).
bool ReadUdpTableDrops(int fd, uint32_t& drops) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    // The queue sizes share one field, as do the timer values, so nine reads end just before the
    // inode, though the heading names more columns.
    for (int column = 0; column < 9; ++column) fields >> field;
    unsigned long long inode = 0;
    if (!(fields >> inode) || inode != info.st_ino) continue;
    std::string last;
    while (fields >> field) last = field;
    // A last column that is missing or no number makes this false, and the caller then keeps its
    // old count.
    auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), drops);
    return error == std::errc() && end == last.data() + last.size();
  }
  return false;
}

}  // namespace

void ReadDropCount(int fd, uint32_t& drops) {
  uint32_t info[SK_MEMINFO_VARS];
  socklen_t size = sizeof info;
  // The kernel sets size to what it filled in: the drop count is element 8, so more than 32 bytes
  // must have come back.
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) == 0 && size > SK_MEMINFO_DROPS * sizeof info[0]) {
    drops = info[SK_MEMINFO_DROPS];
    return;
  }
  int type = 0;
  socklen_t typeSize = sizeof type;
  // A raw CAN socket is SOCK_RAW and stops here with drops unchanged.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_DGRAM) ReadUdpTableDrops(fd, drops);
}

// For a UDP socket, offset 0 of a classic BPF program is the UDP header and
// SKF_NET_OFF the IP header.
bool AttachSourceFilter(int fd, uint32_t address, uint16_t port) {
  // BPF loads give host byte order, hence the ntohs and ntohl. Jump offsets count from the next
  // instruction: a wrong port skips 3 and a wrong address skips 1, both landing on the last
  // return.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // UDP source port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(port), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),  // IPv4 source
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(address), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),           // from there: not queued
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // anything else: whole
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool WakeUp::Open(std::string& error) {
  fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) error = ErrnoText("eventfd");
  return static_cast<bool>(fd_);
}

void WakeUp::Signal() {
  const uint64_t one = 1;
  (void)!write(fd_.get(), &one, sizeof one);
}

// One read resets the eventfd's counter, so three signals take one Drain; with none pending,
// EFD_NONBLOCK makes it return at once.
void WakeUp::Drain() {
  uint64_t count;
  (void)!read(fd_.get(), &count, sizeof count);
}

}  // namespace cansdk::sockets

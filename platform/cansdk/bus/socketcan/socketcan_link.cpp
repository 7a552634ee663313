// Watches the link of a SocketCAN bus's interface and binds again where it comes back
// as a new one (socketcan_link.h).
#include "cansdk/bus/socketcan/socketcan_link.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace cansdk::socketcan {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kIdleCheck{2000};
constexpr milliseconds kDownCheck{500};
// After an error frame the controller's own view follows, at most this often.
constexpr milliseconds kSoonCheck{20};

// The interface's rx_dropped in sysfs, kept open: none where sysfs is not mounted.
sockets::UniqueFd OpenDroppedFile(const std::string& ifname) {
  const std::string path = "/sys/class/net/" + ifname + "/statistics/rx_dropped";
  return sockets::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// What the kernel noted on the socket while the link changed is old news.
void ClearSocketError(int fd) {
  int stale;
  socklen_t size = sizeof stale;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &stale, &size);
}

}  // namespace

bool Bind(int fd, int ifindex) {
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = ifindex;
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

LinkWatch::LinkWatch(int socket, sockets::WakeUp& wake, std::string ifname, int ifindex, const netlink::CanLink& link)
    : socket_(socket),
      wake_(wake),
      ifname_(std::move(ifname)),
      bitTiming_(link.kind == "can"),
      down_(!link.up),
      ifindex_(ifindex),
      nextCheck_(Clock::now()),
      controller_(link),
      droppedFile_(OpenDroppedFile(ifname_)) {}

void LinkWatch::SendFoundLinkGone() {
  checkNow_ = true;
  wake_.Signal();
}

void LinkWatch::LookSoon() { nextCheck_ = std::min(nextCheck_, Clock::now() + kSoonCheck); }

void LinkWatch::LookAtLink(EventBatch& out, const std::function<void()>& beforeUp) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  const int index = static_cast<int>(if_nametoindex(ifname_.c_str()));
  netlink::CanLink link;
  const bool readable = index != 0 && netlink::ReadLink(index, link) == 0;
  if (down_) {
    nextCheck_ = now + kDownCheck;
    if (!readable || !link.up || !ComeBack(index, beforeUp)) return;
    out.Add(BusEvent::Kind::kLinkUp);
    controller_.Forget();
  } else if (!readable || !link.up || index != ifindex_) {
    // Removed and made again between two looks: the same name, but our binding is gone.
    if (index != ifindex_) goneAway_ = true;
    GoDown(out);
    return;
  }
  nextCheck_ = now + kIdleCheck;
  BusEvent report;
  if (!out.Full() && controller_.Take(link, report)) out.Add(report);
}

bool LinkWatch::ComeBack(int ifindex, const std::function<void()>& beforeUp) {
  if (goneAway_ || ifindex != ifindex_) {
    // Unregistering took the socket's filters too: receive everything again.
    const can_filter all{0, 0};
    setsockopt(socket_, SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all);
    if (!Bind(socket_, ifindex)) return false;
    ifindex_ = ifindex;
    goneAway_ = false;
    controller_.NewInterface();
    droppedFile_ = OpenDroppedFile(ifname_);
  }
  ClearSocketError(socket_);
  beforeUp();
  down_ = false;
  return true;
}

void LinkWatch::GoDown(EventBatch& out) {
  if (down_) return;
  down_ = true;
  nextCheck_ = Clock::now() + kDownCheck;
  out.Add(BusEvent::Kind::kLinkDown);
}

void LinkWatch::ReadFailed(int error, uint32_t mark, EventBatch& out) {
  if (error != ENODEV && (error != ENETDOWN || selfCaused_.Ours(mark))) return;
  std::lock_guard lock(mutex_);
  if (error == ENODEV) goneAway_ = true;
  GoDown(out);
}

void LinkWatch::ReadDropped() {
  if (!droppedFile_) return;
  char text[24];
  const ssize_t n = pread(droppedFile_.get(), text, sizeof text, 0);
  uint64_t dropped = 0;
  if (n > 0 && std::from_chars(text, text + n, dropped).ec == std::errc()) controller_.TakeDropped(dropped);
}

bool LinkWatch::SetBitRate(uint32_t bitRate, std::string& error) {
  std::lock_guard lock(mutex_);
  const SelfCausedDown::Change change(selfCaused_);
  if (!netlink::ConfigureBitRate(ifindex_, ifname_, bitRate, error)) return false;
  ClearSocketError(socket_);
  down_ = false;
  wake_.Signal();  // a receive side that waited for the link looks at the socket again
  return true;
}

}  // namespace cansdk::socketcan

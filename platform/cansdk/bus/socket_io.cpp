// The receive and send mechanics the socket backends share (socket_io.h).
#include "cansdk/bus/socket_io.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace cansdk::sockets {

namespace {

using Clock = platform::MonotonicClock;

}  // namespace

// The seconds field stays 0, so a length of a second or more would make nanosleep refuse the call
// instead of sleeping.
void Pause(std::chrono::nanoseconds length) {
  const timespec pause{0, static_cast<long>(length.count())};
  nanosleep(&pause, nullptr);
}

int WaitMs(platform::MonotonicClock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn 0.3 ms into 0, and a caller waiting for its deadline would spin
  // through the last fraction.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

Waited WaitForBurst(int fd, WakeUp& wake, int timeoutMs, std::chrono::nanoseconds gather) {
  pollfd p[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const int ready = poll(p, 2, std::max(timeoutMs, 0));
  if (ready == 0) return Waited::kTimedOut;
  if (ready < 0) return Waited::kWoken;
  // The wake-up is looked at before the socket, so an Interrupt wins over frames, which stay
  // queued for the next call.
  if (p[0].revents & POLLIN) {
    wake.Drain();
    return Waited::kWoken;
  }
  Pause(gather);
  return Waited::kReadable;
}

int ReadMessages(int fd, mmsghdr* messages, size_t count, socklen_t nameBytes) {
  for (size_t i = 0; i < count; ++i) {
    msghdr& h = messages[i].msg_hdr;
    // The kernel overwrites these fields with what it filled in, so a reused message would
    // otherwise offer too little room.
    h.msg_namelen = h.msg_name ? nameBytes : 0;
    h.msg_controllen = kDropCountControl;
    h.msg_flags = 0;
  }
  int got;
  do {
    got = recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool SendRetry::Again() {
  if (errno == EINTR) return true;
  if (errno != ENOBUFS && errno != EAGAIN) return false;
  const Clock::time_point before = Clock::now();
  if (before >= deadline_) return false;
  pollfd p{fd_, POLLOUT, 0};
  poll(&p, 1, WaitMs(deadline_ - before));
  // An early return means poll found no real wait, so sleep instead: 50, 100, 200, 400, 800, then
  // 1000 microseconds.
  if (Clock::now() - before < backoff_) {
    Pause(backoff_);
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }
  return true;
}

}  // namespace cansdk::sockets

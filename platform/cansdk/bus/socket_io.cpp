// The receive and send mechanics the socket backends share (socket_io.h).
#include "cansdk/bus/socket_io.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace cansdk::sockets {

namespace {

using Clock = platform::MonotonicClock;

timespec TimespecOf(std::chrono::nanoseconds length) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(length);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
}

}  // namespace

void Pause(std::chrono::nanoseconds length) {
  if (length <= std::chrono::nanoseconds::zero()) return;
  const timespec pause = TimespecOf(length);
  nanosleep(&pause, nullptr);
}

Waited WaitForBurst(int fd, WakeUp& wake, std::chrono::nanoseconds timeout, std::chrono::nanoseconds gather) {
  pollfd p[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const timespec wait = TimespecOf(std::max(timeout, std::chrono::nanoseconds::zero()));
  const int ready = ppoll(p, 2, &wait, nullptr);
  if (ready == 0) return Waited::kTimedOut;
  if (ready < 0) return Waited::kWoken;
  if (p[0].revents & POLLIN) {
    wake.Drain();
    return Waited::kWoken;
  }
  Pause(gather);
  return Waited::kReadable;
}

int ReadMessages(int fd, mmsghdr* messages, size_t count, socklen_t nameBytes, size_t& filled) {
  for (size_t i = 0; i < filled; ++i) {
    msghdr& h = messages[i].msg_hdr;
    h.msg_namelen = h.msg_name ? nameBytes : 0;
    h.msg_controllen = kDropCountControl;
    h.msg_flags = 0;
  }
  int got;
  do {
    got = recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  filled = got > 0 ? static_cast<size_t>(got) : 0;
  return got;
}

bool SendRetry::Again() {
  if (errno == EINTR) return true;
  if (errno != ENOBUFS && errno != EAGAIN) return false;
  const Clock::time_point before = Clock::now();
  if (before >= deadline_) return false;
  pollfd p{fd_, POLLOUT, 0};
  const timespec wait = TimespecOf(deadline_ - before);
  ppoll(&p, 1, &wait, nullptr);
  if (Clock::now() - before < backoff_) {
    Pause(backoff_);
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }
  return true;
}

}  // namespace cansdk::sockets

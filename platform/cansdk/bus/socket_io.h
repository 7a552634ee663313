// What both socket backends (UDP, SocketCAN) do the same way around a read or a send:
// wait for a burst and let it gather, read it in one call, and meet a full transmit
// queue.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "cansdk/bus/bus.h"
#include "cansdk/bus/event_batch.h"
#include "cansdk/bus/sockets.h"
#include "common/monotonic.h"

namespace cansdk::sockets {

enum class Waited {
  kReadable,  // the socket has something, and the burst had time to gather
  kTimedOut,
  kWoken,  // by an Interrupt or a signal
};

// Sleeps for `length` (under a second).
void Pause(std::chrono::nanoseconds length);

// A Receive's time-out as a wait: never negative, and no longer than a day, so that
// a deadline made of it cannot overflow.
inline std::chrono::nanoseconds WaitOf(int64_t timeoutNs) {
  constexpr int64_t kDayNs = 86'400'000'000'000;
  return std::chrono::nanoseconds(timeoutNs < 0 ? 0 : timeoutNs > kDayNs ? kDayNs : timeoutNs);
}

// Waits up to `timeout` for the socket fd (not watched where negative) or the wake-up.
// Woken by the first message of a burst, it lets the rest arrive for `gather` (none:
// zero), so that the burst costs the receive thread and the program one wake-up, not
// one per frame.
Waited WaitForBurst(int fd, WakeUp& wake, std::chrono::nanoseconds timeout, std::chrono::nanoseconds gather);

// One recvmmsg of up to `count` messages without waiting, again where a signal cut it
// short. The name (where it has one) and control room of each message the last read
// filled (`filled`: all of them before the first) are reset first to nameBytes and
// kDropCountControl; `filled` then says how many this read filled. The number read,
// or -1 with errno.
int ReadMessages(int fd, mmsghdr* messages, size_t count, socklen_t nameBytes, size_t& filled);

// The one policy for a send that finds the transmit queue full (ENOBUFS, EAGAIN): the
// sender waits for room and tries again, for up to kSendTimeout from the first try, and
// loses nothing meanwhile; only then does the send fail. A full device queue leaves
// the socket writable, so poll(POLLOUT) returns at once; the wait then backs off from
// about one frame time at 1 Mbit/s up to a few, so it neither spins nor oversleeps.
class SendRetry {
 public:
  static constexpr std::chrono::milliseconds kSendTimeout{1000};

  explicit SendRetry(int fd) : fd_(fd), deadline_(platform::MonotonicClock::now() + kSendTimeout) {}
  // After a send that failed with errno: true to try again (at once after a signal,
  // after waiting for room while the queue is full and time is left); false to give
  // up, errno still as the send left it.
  bool Again();

 private:
  static constexpr std::chrono::nanoseconds kFirstBackoff{50'000};
  static constexpr std::chrono::nanoseconds kMaxBackoff{1'000'000};

  int fd_;
  platform::MonotonicClock::time_point deadline_;
  std::chrono::nanoseconds backoff_ = kFirstBackoff;
};

}  // namespace cansdk::sockets

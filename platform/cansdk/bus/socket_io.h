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

// A time left as a poll's time-out: whole milliseconds, rounded up, never negative.
int WaitMs(platform::MonotonicClock::duration left);

enum class Waited {
  kReadable,  // the socket has something, and the burst had time to gather
  kTimedOut,
  kWoken,  // by an Interrupt or a signal
};

// Waits up to timeoutMs for the socket fd (not watched where negative) or the wake-up.
// Woken by the first message of a burst, it lets the rest arrive for `gather`, so that
// the burst costs the receive thread and the program one wake-up, not one per frame.
// Sleeps for `length` (under a second).
void Pause(std::chrono::nanoseconds length);

Waited WaitForBurst(int fd, WakeUp& wake, int timeoutMs, std::chrono::nanoseconds gather);

// One recvmmsg of up to `count` messages without waiting, again where a signal cut it
// short. Each message's name (where it has one) and control room are reset first to
// nameBytes and kDropCountControl. The number read, or -1 with errno.
int ReadMessages(int fd, mmsghdr* messages, size_t count, socklen_t nameBytes);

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

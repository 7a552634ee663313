// The signal handler only reads two atomics and writes one byte to a pipe: a touch, or
// the end. A thread of the driver reads the pipe and sets the event, which a signal
// handler must not do itself (it takes a lock), or puts the default action back and
// raises SIGINT again. Raising it from a thread, not from the handler, keeps the end
// certain where signals are deferred: ThreadSanitizer runs a handler late, outside the
// kernel's delivery, and a SIGINT raised there was lost about every other time.
#include "platform/touch/interrupt_touch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/common/unique_fd.h"
#include "platform/kernel/event_waiters.h"

namespace touch {
namespace {

using platform::UniqueFd;

static_assert(std::atomic<const std::atomic<int>*>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// Set once before the handler is installed and never changed: the write end of the pipe
// stays open for the life of the process, since the handler may use it at any moment.
std::atomic<const std::atomic<int>*> touchWaiters{nullptr};
std::atomic<int> touchPipe{-1};

constexpr char kTouch = 1;
constexpr char kEnd = 2;

void OnInterrupt(int) {
  const int savedErrno = errno;
  const std::atomic<int>* waiters = touchWaiters.load();
  const char what = waiters != nullptr && waiters->load() > 0 ? kTouch : kEnd;
  // The pipe does not block: when it is full, touches enough are on their way (and
  // an end among them is read before this one would be).
  [[maybe_unused]] ssize_t written = write(touchPipe.load(), &what, 1);
  errno = savedErrno;
}

void ForwardTouches(UniqueFd pipe, HANDLE touchEvent) {
  char got[64];
  for (;;) {
    const ssize_t n = read(pipe.get(), got, sizeof got);
    if (n > 0) {
      if (std::memchr(got, kEnd, static_cast<size_t>(n)) != nullptr) {
        // Nobody waited: the default action ends the process with the usual status.
        ::signal(SIGINT, SIG_DFL);
        raise(SIGINT);
      }
      SetEvent(touchEvent);  // Ctrl+C pressed twice before a wait is still one touch
    } else if (n == 0 || errno != EINTR) {
      return;  // cannot happen: the write end is never closed
    }
  }
}

}  // namespace

bool ArmInterruptTouch(HANDLE touchEvent) {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  const std::atomic<int>* waiters = kernel::EventWaiters(touchEvent);
  if (waiters == nullptr) return false;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  if (fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return false;
  try {
    std::thread(ForwardTouches, std::move(readEnd), touchEvent).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // From here on the write end belongs to the handler, for good.
  touchPipe = writeEnd.release();
  touchWaiters = waiters;

  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace touch

// The signal handler only reads two atomics and writes one byte to a pipe, or puts the
// default action back and raises SIGINT again; a thread of the driver reads the pipe and
// sets the event, which a signal handler must not do itself (it takes a lock).
#include "platform/touch/interrupt_touch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void OnInterrupt(int signal) {
  const int savedErrno = errno;
  const std::atomic<int>* waiters = touchWaiters.load();
  if (waiters != nullptr && waiters->load() > 0) {
    const char touch = 1;
    // The pipe does not block: when it is full, touches enough are on their way.
    [[maybe_unused]] ssize_t written = write(touchPipe.load(), &touch, 1);
  } else {
    // SIGINT stays blocked until this handler returns; then the default action ends the
    // process with the usual status.
    ::signal(signal, SIG_DFL);
    raise(signal);
  }
  errno = savedErrno;
}

void ForwardTouches(UniqueFd pipe, HANDLE touchEvent) {
  char touches[64];
  for (;;) {
    ssize_t got = read(pipe.get(), touches, sizeof touches);
    if (got > 0) {
      SetEvent(touchEvent);  // Ctrl+C pressed twice before a wait is still one touch
    } else if (got == 0 || errno != EINTR) {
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

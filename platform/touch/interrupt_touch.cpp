// Ctrl+C as a touch: SIGINT is blocked in every thread and taken by one driver thread
// with sigwaitinfo, so no handler runs late where signals are deferred (sanitizers).
// Taken while a thread waits on the touch event, it sets the event; otherwise it is
// raised again unblocked, and the process ends by the signal as it would without us
// (one still pending at exit too).
#include "touch/interrupt_touch.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kernel/event_waiters.h"

namespace touch {
namespace {

sigset_t InterruptOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

const std::atomic<int>* armedWaiters = nullptr;  // set once, before the thread starts
HANDLE armedEvent = nullptr;
std::atomic<bool> taking{false};  // the thread has a Ctrl+C in hand and decides

[[noreturn]] void EndAsWithoutTheDriver() {
  const sigset_t interrupt = InterruptOnly();
  // Neither fails for SIGINT.
  static_cast<void>(signal(SIGINT, SIG_DFL));
  static_cast<void>(raise(SIGINT));  // pending in this thread: delivered once unblocked
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  for (;;) pause();  // not reached: the default action has ended the process
}

void Act() {
  if (armedWaiters->load() > 0) {
    SetEvent(armedEvent);  // Ctrl+C pressed twice before a wait is still one touch
  } else {
    EndAsWithoutTheDriver();
  }
}

void TakeInterrupts() {
  const sigset_t interrupt = InterruptOnly();
  for (;;) {
    const int taken = sigwaitinfo(&interrupt, nullptr);
    taking = true;
    if (taken == SIGINT) Act();
    taking = false;
  }
}

void TakeInterruptAtExit() {
  const sigset_t interrupt = InterruptOnly();
  const timespec now = {0, 0};
  if (sigtimedwait(&interrupt, nullptr, &now) == SIGINT) Act();
  // The thread has one in hand: it ends the process, or finds it a touch and goes on.
  while (taking.load()) {
    const timespec moment = {0, 100'000};
    nanosleep(&moment, nullptr);
  }
}

}  // namespace

bool ArmInterruptTouch(HANDLE touchEvent) {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  const std::atomic<int>* waiters = kernel::EventWaiters(touchEvent);
  if (waiters == nullptr) return false;

  // Blocked here, before the taking thread starts: every thread made from now on
  // inherits the mask, so none but the taker ever sees SIGINT.
  const sigset_t interrupt = InterruptOnly();
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &interrupt, &before) != 0) return false;
  armedWaiters = waiters;
  armedEvent = touchEvent;
  try {
    std::thread(TakeInterrupts).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  // Fails only out of memory; then a Ctrl+C pressed as the program ends goes unheard.
  static_cast<void>(std::atexit(TakeInterruptAtExit));
  return true;
}

}  // namespace touch

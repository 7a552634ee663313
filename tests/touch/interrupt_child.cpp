// The program under test for Ctrl+C: it starts the touch driver as the platform does,
// then, as argv[1] says, has a thread wait for "EventTouch" ("wait") or nobody ("idle").
// It reports on stdout ("waiting" once the wait blocks, "touched" when it ends; "ready")
// and exits 0 at the end of stdin.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kernel.h"
#include "kernel/event_waiters.h"
#include "touch/touch_driver.h"

namespace {

void Say(const char* line) { [[maybe_unused]] ssize_t wrote = write(STDOUT_FILENO, line, strlen(line)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !TouchDriverStart()) return 2;
  if (strcmp(argv[1], "wait") == 0) {
    HANDLE touch = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"EventTouch");
    if (touch == nullptr) return 3;
    std::thread([touch] {
      if (WaitForSingleObject(touch, INFINITE) == WAIT_OBJECT_0) Say("touched\n");
    }).detach();
    while (kernel::EventWaiters(touch)->load() == 0) Sleep(1);
    Say("waiting\n");
  } else {
    Say("ready\n");
  }
  // Blocks in poll, not read: ThreadSanitizer holds back a signal that comes during a
  // read until the read returns, but hands it on at once during a poll.
  for (;;) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, -1) < 0 && errno == EINTR) continue;
    char bytes[64];
    ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got == 0 || (got < 0 && errno != EINTR)) return 0;
  }
}

// Reads input_event records from a touch device. An evdev device hands out whole
// records only, but a FIFO may split one across reads, so a partial record waits in the
// buffer for its rest.
#include "platform/touch/touch_reader.h"

#include <fcntl.h>
#include <linux/input.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace touch {
namespace {

constexpr size_t kRecordsPerRead = 64;

// Touch-up (0) and auto-repeat (2) are no new touch.
bool IsTouchDown(const input_event& event) {
  return event.type == EV_KEY && event.code == BTN_TOUCH && event.value == 1;
}

UniqueFd OpenBlocking(const std::string& path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

void ReadTouches(TouchDevice device, HANDLE touchEvent, ReaderCounters& counters) {
  if (!device.fd) device.fd = OpenBlocking(device.path);
  std::array<unsigned char, kRecordsPerRead * sizeof(input_event)> buffer;
  size_t held = 0;  // bytes of a partial record at the front of the buffer
  while (device.fd) {
    ssize_t got = read(device.fd.get(), buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the device went away
    counters.bytes += static_cast<uint32_t>(got);
    held += static_cast<size_t>(got);
    const size_t whole = held / sizeof(input_event);
    for (size_t i = 0; i < whole; ++i) {
      input_event event;
      std::memcpy(&event, buffer.data() + i * sizeof event, sizeof event);
      ++counters.records;
      if (IsTouchDown(event)) {
        SetEvent(touchEvent);
        ++counters.touches;
      }
    }
    const size_t used = whole * sizeof(input_event);
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
  }
  counters.ended = true;
}

}  // namespace

std::shared_ptr<const ReaderCounters> StartReader(TouchDevice device, HANDLE touchEvent) {
  auto counters = std::make_shared<ReaderCounters>();
  try {
    std::thread([device = std::move(device), touchEvent, counters]() mutable {
      ReadTouches(std::move(device), touchEvent, *counters);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return counters;
}

}  // namespace touch

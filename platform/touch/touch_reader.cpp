// Reads input_event records from a touch device, or from a FIFO, which may split a
// record across reads: a partial record waits in the buffer for its rest.
#include "touch/touch_reader.h"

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

// Read out of step, the microseconds and the type take bytes of other fields.
bool Plausible(const input_event& event) {
  return event.time.tv_usec >= 0 && event.time.tv_usec < 1'000'000 && event.type <= EV_MAX;
}

// Only a stamped one: in a stream whose records carry no time, runs of zero bytes
// look like SYN_REPORTs at every offset, and no place to read in step can be told.
bool IsSynReport(const input_event& event) {
  return Plausible(event) && event.type == EV_SYN && event.code == SYN_REPORT && event.value == 0 &&
         (event.time.tv_sec != 0 || event.time.tv_usec != 0);
}

// A writer may have left a partial or garbage record, after which the stream is read
// out of step; a record that no device writes shows that. Reading in step can go on
// after the next SYN_REPORT, where every event group ends: found at any byte of
// `data`, or, with none, where its last partial record begins (kept for the next read).
size_t Realign(const unsigned char* data, size_t size) {
  for (size_t at = 1; at + sizeof(input_event) <= size; ++at) {
    input_event event;
    std::memcpy(&event, data + at, sizeof event);
    if (IsSynReport(event)) return at + sizeof event;
  }
  return size >= sizeof(input_event) ? size - sizeof(input_event) + 1 : 0;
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
    held += static_cast<size_t>(got);
    const size_t used = TakeRecords(buffer.data(), held, counters, [touchEvent] { SetEvent(touchEvent); });
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
    // Counted once its records are: whoever sees the bytes sees what they held.
    counters.bytes += static_cast<uint32_t>(got);
  }
  counters.ended = true;
}

}  // namespace

size_t TakeRecords(const unsigned char* data, size_t size, ReaderCounters& counters,
                   const std::function<void()>& touched) {
  size_t used = 0;
  while (used + sizeof(input_event) <= size) {
    input_event event;
    std::memcpy(&event, data + used, sizeof event);
    if (!Plausible(event)) {
      ++counters.realigned;
      used += Realign(data + used, size - used);
      continue;
    }
    used += sizeof event;
    ++counters.records;
    if (IsTouchDown(event)) {
      touched();
      ++counters.touches;
    }
  }
  return used;
}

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

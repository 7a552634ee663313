// The reader of one touch device: every touch-down in its stream of input_event records
// sets the touch event. It keeps its counters as a device keeps statistics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "kernel.h"
#include "touch/touch_device.h"

namespace touch {

struct ReaderCounters {
  std::atomic<uint32_t> bytes{0};      // read from the device, counted after their records
  std::atomic<uint32_t> records{0};    // whole input_event records among them
  std::atomic<uint32_t> touches{0};    // touch-downs, each one SetEvent
  std::atomic<uint32_t> realigned{0};  // times the stream was found out of step
  std::atomic<bool> ended{false};      // the device went away, or could not be opened
};

// The records at the front of `data`: counted, and `touched` called for each
// touch-down. Returns the bytes used; what is left is less than one record.
size_t TakeRecords(const unsigned char* data, size_t size, ReaderCounters& counters,
                   const std::function<void()>& touched);

// Reads `device` on a thread of its own until the device goes away; then the thread
// ends quietly. Null when no thread could be started.
std::shared_ptr<const ReaderCounters> StartReader(TouchDevice device, HANDLE touchEvent);

}  // namespace touch

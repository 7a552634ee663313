// What a receive thread pays to signal the driver's events for one frame: through the
// program's API (a handle-table lookup per call: shared lock, map, shared_ptr copy,
// cast), against a reference it keeps (kernel::DriverEvent). A received frame takes
// about seven such calls (its datum, set, the status event's datum and raise, resets
// as the queue empties).
#include <benchmark/benchmark.h>

#include "kernel.h"
#include "kernel/driver_event.h"

namespace {

struct Events {
  HANDLE messages = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE status = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // As many other handles as a running program holds, so that the lookup is not in a
  // table of two.
  HANDLE others[16] = {};
  Events() {
    for (HANDLE& other : others) other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Events() {
    CloseHandle(messages);
    CloseHandle(status);
    for (HANDLE other : others) CloseHandle(other);
  }
};

// One iteration is one frame's signals, so the time shown is per frame.
void ThroughHandles(benchmark::State& state) {
  Events events;
  DWORD n = 0;
  for (auto _ : state) {
    SetEventData(events.messages, ++n);
    SetEvent(events.messages);
    SetEventData(events.status, n);
    SetEvent(events.status);
    ResetEvent(events.status);
    SetEventData(events.messages, 0);
    ResetEvent(events.messages);
  }
}
BENCHMARK(ThroughHandles);

void DriverEvents(benchmark::State& state) {
  Events events;
  const kernel::DriverEvent messages(events.messages), status(events.status);
  DWORD n = 0;
  for (auto _ : state) {
    messages.SetData(++n);
    messages.Set();
    status.SetData(n);
    status.Set();
    status.Reset();
    messages.SetData(0);
    messages.Reset();
  }
}
BENCHMARK(DriverEvents);

}  // namespace

BENCHMARK_MAIN();

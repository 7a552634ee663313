// The touch record reader against any stream: it takes all but a partial record,
// counts no more records than the bytes hold, and a touch only for a record.
#include <linux/input.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "touch/touch_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  touch::ReaderCounters counters;
  uint32_t touched = 0;
  const size_t used = touch::TakeRecords(data, size, counters, [&touched] { ++touched; });
  if (used > size || size - used >= sizeof(input_event)) std::abort();
  if (counters.records > used / sizeof(input_event)) std::abort();
  if (counters.touches != touched || counters.touches > counters.records) std::abort();
  return 0;
}

// GetTickCount, Sleep and the time scale. With scale F, kernel time runs F times as
// fast as CLOCK_MONOTONIC: durations last 1/F of real time and ticks advance F times
// as fast. A change of scale keeps the tick count continuous.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/error_line.h"
#include "common/monotonic.h"
#include "common/no_destructor.h"
#include "kernel/kernel_time.h"
#include "kernel/time_scale.h"

namespace kernel {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
// The kernel's one setting, a knob for tests (time_scale.h); read once, at the first
// use of kernel time.
constexpr const char* kTimeScaleSetting = "KERNEL_TIME_SCALE";
constexpr uint32_t kDefaultScale = 1;

uint64_t MonotonicNs() { return static_cast<uint64_t>(platform::MonotonicNs()); }

// A value that is no factor is said in one line, and kernel time keeps its pace.
uint32_t ScaleFromSetting() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
  const char* text = std::getenv(kTimeScaleSetting);
  if (text == nullptr) return kDefaultScale;
  if (std::optional<uint32_t> factor = ParseTimeScale(text)) return *factor;
  platform::PrintErrorLine(std::string("KERNEL: bad setting ") + kTimeScaleSetting + "=" + platform::ShownValue(text) +
                           ": expected a whole number 1..4294967295; the scale is " + std::to_string(kDefaultScale));
  return kDefaultScale;
}

// Ticks are counted from the moment of the last change of scale.
class TimeBase {
 public:
  TimeBase() : factor_(ScaleFromSetting()) {}

  uint32_t Factor() const { return factor_.load(std::memory_order_relaxed); }

  uint32_t Ticks() {
    std::lock_guard lock(mutex_);
    return TicksLocked(MonotonicNs());
  }

  void SetFactor(uint32_t factor) {
    std::lock_guard lock(mutex_);
    uint64_t now = MonotonicNs();
    epochTicks_ = TicksLocked(now);
    epochNs_ = now;
    factor_.store(factor, std::memory_order_relaxed);
  }

 private:
  uint32_t TicksLocked(uint64_t now) const {
    return epochTicks_ + ScaledTicks(now - epochNs_, factor_.load(std::memory_order_relaxed));
  }

  std::mutex mutex_;
  std::atomic<uint32_t> factor_;
  uint64_t epochNs_ = 0;  // so that at scale 1 the ticks are CLOCK_MONOTONIC's milliseconds
  uint32_t epochTicks_ = 0;
};

TimeBase& Base() {
  static platform::NoDestructor<TimeBase> base;
  return *base;
}

}  // namespace

std::optional<uint32_t> ParseTimeScale(std::string_view text) {
  // from_chars takes no sign and no blanks for an unsigned number, and says when it is too large.
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

std::chrono::nanoseconds ScaledDuration(DWORD milliseconds) {
  return std::chrono::nanoseconds(static_cast<uint64_t>(milliseconds) * kNsPerMs / Base().Factor());
}

uint32_t ScaledTicks(uint64_t elapsedNs, uint32_t factor) {
  // Whole milliseconds times the factor wrap harmlessly: only the low 32 bits count.
  // The remainder (< 1 ms) times a 32-bit factor fits in 64 bits.
  uint64_t wholeMs = elapsedNs / kNsPerMs;
  uint64_t restNs = elapsedNs % kNsPerMs;
  return static_cast<uint32_t>(wholeMs * factor + restNs * factor / kNsPerMs);
}

}  // namespace kernel

void KernelSetTimeScale(uint32_t factor) { kernel::Base().SetFactor(factor == 0 ? 1 : factor); }

uint32_t KernelTimeScale() { return kernel::Base().Factor(); }

DWORD GetTickCount() { return kernel::Base().Ticks(); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::chrono::nanoseconds duration = kernel::ScaledDuration(milliseconds);
  if (duration.count() == 0) {
    std::this_thread::yield();  // Sleep(0) gives up the rest of the time slice
    return;
  }
  std::this_thread::sleep_for(duration);
}

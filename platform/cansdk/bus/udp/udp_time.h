// A frame's time on the wire is python-can's: seconds since the epoch, as a double.
// Frames are timed on this host's CLOCK_MONOTONIC; this converts between the two, in
// doubles throughout (an epoch time of today in ns as a double is off by 128 ns at
// most, and so is its product with 1e-9 as seconds).
#pragma once

#include <cstdint>

namespace cansdk::udp {

// One per thread that converts (the sending thread, the receive thread).
class EpochTime {
 public:
  // `monotonicNs` as seconds since the epoch.
  double Of(int64_t monotonicNs) {
    Refresh(monotonicNs);
    return static_cast<double>(monotonicNs + offsetNs_) * 1e-9;
  }
  // A wire time as CLOCK_MONOTONIC ns, taken 2 us late (the conversions round by 0.5 us
  // at most, the two nodes' readings of the offset differ by less than 1 us even under
  // an emulator), so that a frame is never taken before its time; 0 for no time at all
  // (0, negative, not finite, or past any clock's range). As the offset was when last
  // refreshed.
  int64_t MonotonicOf(double epochSeconds) const {
    if (!(epochSeconds > 0 && epochSeconds < kLastSecond)) return 0;
    const int64_t monotonic = static_cast<int64_t>(epochSeconds * 1e9) - offsetNs_ + kLateNs;
    return monotonic > 0 ? monotonic : 0;
  }
  // Reads the offset again where it is older than kReadEveryNs at `nowNs`.
  void Refresh(int64_t nowNs) {
    if (nowNs - readAtNs_ >= kReadEveryNs || nowNs < readAtNs_) ReadOffset(nowNs);
  }

 private:
  // Read again at least this often, so that a step of the wall clock is followed.
  static constexpr int64_t kReadEveryNs = 1'000'000'000;
  static constexpr int64_t kLateNs = 2'000;
  // No epoch time of a frame lies beyond this (the year 2262, where int64 ns end).
  static constexpr double kLastSecond = 9.2e9;

  void ReadOffset(int64_t nowNs);
  int64_t offsetNs_ = 0;              // CLOCK_REALTIME less CLOCK_MONOTONIC
  int64_t readAtNs_ = INT64_MIN / 2;  // never: read at the first conversion
};

}  // namespace cansdk::udp

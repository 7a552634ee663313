// A bus clock that moves only when a test says: a sleeper wakes when the time passed its
// deadline or its bell was rung, and the test can wait until every sleeper it expects is
// asleep again after a move, with nothing left to wake it (Settled). Its reading lives
// in memory a forked child shares.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bus_time_probe.h"
#include "cansdk/pacing/bus_time.h"
#include "common/futex.h"

namespace test_support {

class DrivenClock : public cansdk::BusClock {
 public:
  static constexpr int64_t kStartNs = 1'000'000'000'000;

  DrivenClock() {
    void* memory = mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    now_ = static_cast<int64_t*>(memory);
    Now().store(kStartNs);
  }
  ~DrivenClock() override { munmap(now_, sizeof(int64_t)); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;

  int64_t NowNs() override {
    ++reads_;
    if (stallable && stallWhen_ && !stalled_.load() && stallWhen_()) {
      std::unique_lock<std::mutex> lock(gate_);
      stalled_ = true;
      opened_.notify_all();
      opened_.wait(lock, [this] { return released_; });
    }
    return Now().load();
  }
  void Sleep(uint32_t& bell, uint32_t seen, int64_t deadlineNs) override {
    if (late) {
      std::unique_lock<std::mutex> lock(gate_);
      opened_.wait(lock, [this] { return open_; });
      return;
    }
    lastDeadline_.store(deadlineNs);
    ++sleeps_;
    {
      std::lock_guard<std::mutex> lock(sleepersLock_);
      sleepers_.push_back({&bell, seen, generation_});
    }
    // Registered first: a move after this rings the bell, so no move is slept through.
    if (NowNs() < deadlineNs) platform::FutexWait(&bell, seen, nullptr);
    std::lock_guard<std::mutex> lock(sleepersLock_);
    const auto mine =
        std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.bell == &bell; });
    if (mine != sleepers_.end()) sleepers_.erase(mine);
  }
  // How often the clock was read, by any thread.
  uint64_t Reads() const { return reads_.load(); }
  // How often a node went to sleep, and until when it last meant to.
  uint64_t Sleeps() const { return sleeps_.load(); }
  int64_t LastDeadline() const { return lastDeadline_.load(); }

  // Moves the time and wakes every sleeper, and every node of anyNode's segment (a
  // forked child's too).
  void Advance(int64_t ns, cansdk::BusTime& anyNode) {
    Advance(ns);
    cansdk::BusTimeProbe::WakeAll(anyNode);
  }
  void Advance(int64_t ns) {
    std::lock_guard<std::mutex> lock(sleepersLock_);
    Now().fetch_add(ns);
    ++generation_;
    for (const Sleeper& s : sleepers_) {
      std::atomic_ref<uint32_t>(*s.bell).fetch_add(1, std::memory_order_release);
      platform::FutexWakeAll(s.bell);
    }
  }
  // Whether exactly `count` threads sleep, each since the last move and with its bell
  // as it found it: none of them will wake before the time moves again.
  bool Settled(size_t count) {
    std::lock_guard<std::mutex> lock(sleepersLock_);
    return sleepers_.size() == count && std::all_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
             return s.generation == generation_ &&
                    std::atomic_ref<uint32_t>(*s.bell).load(std::memory_order_acquire) == s.seen;
           });
  }

  // A thread that sets `late` sleeps, whatever rings, until the gate opens.
  void OpenGate() {
    std::lock_guard<std::mutex> lock(gate_);
    open_ = true;
    opened_.notify_all();
  }
  static inline thread_local bool late = false;

  // A thread that sets `stallable` stops in the first reading of the clock at which
  // `when` holds, as a process a debugger holds there, until Release.
  void StallWhen(std::function<bool()> when) { stallWhen_ = std::move(when); }
  bool Stalled() const { return stalled_.load(); }
  void Release() {
    std::lock_guard<std::mutex> lock(gate_);
    released_ = true;
    opened_.notify_all();
  }
  static inline thread_local bool stallable = false;

 private:
  struct Sleeper {
    uint32_t* bell;
    uint32_t seen;
    uint64_t generation;
  };
  std::atomic_ref<int64_t> Now() { return std::atomic_ref<int64_t>(*now_); }

  int64_t* now_;
  std::mutex gate_;
  std::condition_variable opened_;
  bool open_ = false;
  std::function<bool()> stallWhen_;
  std::atomic<bool> stalled_{false};
  bool released_ = false;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<int64_t> lastDeadline_{0};
  std::mutex sleepersLock_;
  std::vector<Sleeper> sleepers_;
  uint64_t generation_ = 0;
};

}  // namespace test_support

// A bus's events one at a time, as a test wants them: a bus hands them out in
// batches and may wake without any, so the waiting until a deadline is done here.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "cansdk/bus/bus.h"

namespace test_support {

class BusEvents {
 public:
  explicit BusEvents(cansdk::Bus& bus) : bus_(bus) {}

  // The next event other than a loss report within timeoutMs, else nothing. Loss
  // reports only update lost().
  std::optional<cansdk::BusEvent> Next(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (!pending_.empty()) {
        const cansdk::BusEvent event = pending_.front();
        pending_.pop_front();
        if (event.kind != cansdk::BusEvent::Kind::kLost) return event;
        lost_ = event.lostTotal;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      cansdk::BusEvent batch[kBatch];
      const size_t n = bus_.Receive(batch, kBatch, left.count() * 1'000'000);
      pending_.insert(pending_.end(), batch, batch + n);
    }
  }

  // The bus's running total of lost frames, as reported so far.
  uint32_t lost() const { return lost_; }

 private:
  static constexpr size_t kBatch = 64;
  cansdk::Bus& bus_;
  std::deque<cansdk::BusEvent> pending_;
  uint32_t lost_ = 0;
};

}  // namespace test_support

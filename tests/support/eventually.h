// Waiting for what another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Only a fault ever reaches the limit; it is generous so that a loaded machine or an
// emulator never does.
constexpr int kEventuallyMs = 20000;

// Polls condition until it holds; false once limitMs passed without.
inline bool Eventually(const std::function<bool()>& condition, int limitMs = kEventuallyMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace test_support

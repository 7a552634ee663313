// Small helpers the tests share: a frame from a list of data bytes, and
// waiting for something another thread does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "cansdk/bus/bus.h"

namespace cansdk {

inline Frame MakeFrame(uint32_t id, bool extended, std::vector<uint8_t> data) {
  Frame f;
  f.id = id;
  f.extended = extended;
  f.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

// Polls condition until it holds; false after timeoutMs.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace cansdk

// A frame from a list of data bytes, and the end a test gives a frame it sends
// straight onto a bus: none it could be held to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cansdk/bus/bus.h"

namespace test_support {

// A time long past: a node that paces takes the frame as the moment it hears it.
constexpr int64_t kUntimed = 0;

inline cansdk::Frame MakeFrame(uint32_t id, bool extended, std::vector<uint8_t> data) {
  cansdk::Frame f;
  f.id = id;
  f.extended = extended;
  f.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

}  // namespace test_support

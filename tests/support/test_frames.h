// A frame from a list of data bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cansdk/bus/bus.h"

namespace test_support {

inline cansdk::Frame MakeFrame(uint32_t id, bool extended, std::vector<uint8_t> data) {
  cansdk::Frame f;
  f.id = id;
  f.extended = extended;
  f.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

}  // namespace test_support

// What the bus time's two test files share: a segment name of the test's own and a
// node opened on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cansdk/pacing/bus_time.h"

namespace cansdk::bus_time_fixture {

// A segment name of this test alone, removed again at the end.
class SharedName {
 public:
  explicit SharedName(const char* what) : name_("/morvek-test-" + std::string(what) + "-" + std::to_string(getpid())) {
    shm_unlink(name_.c_str());
  }
  ~SharedName() { shm_unlink(name_.c_str()); }
  const std::string& str() const { return name_; }
  bool Exists() const { return access(("/dev/shm" + name_).c_str(), F_OK) == 0; }

 private:
  std::string name_;
};

inline std::unique_ptr<BusTime> Open(const SharedName& name, uint16_t port, BusClock& clock) {
  std::string error;
  std::unique_ptr<BusTime> time = BusTime::OpenShared(name.str(), port, error, clock);
  EXPECT_TRUE(time) << error;
  EXPECT_EQ(error, "");
  return time;
}

inline constexpr int64_t kFrameNs = 100'000;

}  // namespace cansdk::bus_time_fixture

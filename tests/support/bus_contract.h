// What every bus backend promises its channel, as one suite of tests that each
// backend's test program instantiates with a fixture for its own bus:
//   INSTANTIATE_BUS_CONTRACT(Memory, MemoryBackend);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "cansdk/bus/bus.h"

namespace test_support {

// What a backend did to make a node that does not read lose frames.
struct Flood {
  // Frames numbered 0..sent-1 (data bytes 0-2, least significant first) went out.
  uint32_t sent = 0;
  // Every frame not received is counted lost; else only frames lost before any
  // socket may go uncounted, a few.
  bool exact = false;
  // The node given to Overflow sent them, so its own count must show no loss.
  bool fromNode = false;
};

// One bus of one backend, made for each test.
class BusBackend {
 public:
  virtual ~BusBackend() = default;
  // Runs in the test's SetUp: may skip the test or fail it.
  virtual void SetUp() {}
  virtual void TearDown() {}
  // A new node of this test's bus.
  virtual std::unique_ptr<cansdk::Bus> Open() = 0;

  // Why the bus has no link to take down; empty where it has one.
  virtual std::string NoLink() const { return {}; }
  virtual void SetLink(bool up) = 0;

  // Why the bus cannot be made to lose frames; empty where it can.
  virtual std::string NoLoss() const { return {}; }
  // Puts far more frames on the bus than `node`, which does not read meanwhile, can
  // keep, or loses some of them below the backend.
  virtual Flood Overflow(cansdk::Bus& node) = 0;
};

struct BusBackendMaker {
  const char* name;
  std::function<std::unique_ptr<BusBackend>()> make;
};

inline void PrintTo(const BusBackendMaker& maker, std::ostream* out) { *out << maker.name; }

class BusContract : public ::testing::TestWithParam<BusBackendMaker> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    backend_->SetUp();
  }
  void TearDown() override {
    if (backend_) backend_->TearDown();
  }
  std::unique_ptr<cansdk::Bus> Open() {
    std::unique_ptr<cansdk::Bus> bus = backend_->Open();
    EXPECT_TRUE(bus) << "the backend opened no node";
    return bus;
  }
  BusBackend& backend() { return *backend_; }

 private:
  std::unique_ptr<BusBackend> backend_;
};

}  // namespace test_support

// GoogleTest takes the suite's name as a plain identifier.
#define INSTANTIATE_BUS_CONTRACT(prefix, Backend)                                                                   \
  using ::test_support::BusContract;                                                                                \
  INSTANTIATE_TEST_SUITE_P(prefix, BusContract,                                                                     \
                           ::testing::Values(::test_support::BusBackendMaker{                                       \
                               #Backend, [] { return std::unique_ptr<::test_support::BusBackend>(new Backend); }}), \
                           [](const auto&) { return std::string(#prefix); })

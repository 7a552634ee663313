// The bus contract on the in-process bus: a peer of the test's own takes the bus down
// and up and loses frames below the backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_contract.h"
#include "cansdk/bus/open_bus.h"
#include "memory_bus.h"
#include "test_frames.h"

namespace cansdk {
namespace {

class MemoryBackend : public test_support::BusBackend {
 public:
  MemoryBackend()
      : name_(std::string("contract.") + ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        peer_(name_) {}

  std::unique_ptr<Bus> Open() override {
    OpenedBus opened = OpenBus("mem:" + name_, UdpOptions{});
    EXPECT_TRUE(opened.bus) << opened.error;
    return std::move(opened.bus);
  }

  void SetLink(bool up) override {
    if (up) {
      peer_.SendUp();
    } else {
      peer_.SendDown();
    }
  }

  // Its queues have no bound: the peer's every tenth frame is lost on the way instead.
  test_support::Flood Overflow(Bus&) override {
    constexpr uint32_t kSent = 1000;
    for (uint32_t i = 0; i < kSent; ++i) {
      if (i % 10 == 3) {
        peer_.LoseFrames(1);
      } else {
        peer_.Send(test_support::MakeFrame(
            0x222, false, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)}));
      }
    }
    return {.sent = kSent, .exact = true, .fromNode = false};
  }

 private:
  std::string name_;
  MemoryBusPeer peer_;
};

INSTANTIATE_BUS_CONTRACT(Memory, MemoryBackend);

}  // namespace
}  // namespace cansdk

// When a frame reaches the program: a paced controller hands a frame that carries its
// end on the bus to the program no earlier than that end, and a busy stream's frames
// no later than the coalescing bound after it; a stamp outside the bounds is taken as
// the moment heard. Time is a clock the test moves, on the in-process bus.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "cansdk.h"
#include "cansdk/channel.h"
#include "cansdk/delivery_queue.h"
#include "driven_clock.h"
#include "driver_calls.h"
#include "eventually.h"
#include "memory_bus.h"
#include "test_frames.h"

namespace cansdk {
namespace {

using test_support::DrivenClock;
using test_support::Eventually;
using test_support::MakeFrame;

constexpr int64_t kUs = 1'000;

// A bus of its own for each test, paced on the test's clock.
class Delivery : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    name_ = std::string("delivery-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_) c = c == '/' ? '-' : c;
    segment_ = "/morvek-test-" + name_ + "-" + std::to_string(getpid());
    shm_unlink(segment_.c_str());
    peer_ = std::make_unique<MemoryBusPeer>(name_);
    peer_->SetPacing(true);
    peer_->DriveTime(clock_);
    setenv("CANSDK_CAN1", ("mem:" + name_).c_str(), 1);
    setenv("CANSDK_CAN2", ("mem:" + name_).c_str(), 1);
    unsetenv("CANSDK_PACING");
  }
  void TearDown() override {
    peer_.reset();
    shm_unlink(segment_.c_str());
    unsetenv("CANSDK_CAN2");
  }

  HANDLE Open(const wchar_t* name) {
    HANDLE channel = CANOpenHandle(name);
    EXPECT_NE(channel, INVALID_HANDLE_VALUE);
    return channel;
  }
  // Every frame the receiver has for the program now, by the index in its first two bytes.
  std::vector<unsigned> Drain(HANDLE receiver) {
    std::vector<unsigned> taken;
    TransferRequest request{};
    uint32_t result = 0;
    while (const BufferDescriptor* d = test_support::ReceiveOne(receiver, request, &result)) {
      taken.push_back(d->data[0] | d->data[1] << 8);
    }
    return taken;
  }

  DrivenClock clock_;
  std::string name_, segment_;
  std::unique_ptr<MemoryBusPeer> peer_;
};

// Two paced channels, one sending a stream back to back; the test moves time in steps
// and, each time every thread sleeps again, takes what reached the receiver.
TEST_P(Delivery, AStreamReachesTheProgramAfterEachFramesEndAndWithinTheBound) {
  if (GetParam()) peer_->ShareTime(segment_);
  HANDLE sender = Open(L"CAN1:");
  HANDLE receiver = Open(L"CAN2:");
  ASSERT_TRUE(test_support::PrepareMonitorChains(receiver));
  constexpr unsigned kFrames = 300;
  std::atomic<bool> sent{false};
  std::thread sending([&] {
    TransferRequest r{};
    r.descriptorCount = 1;
    r.descriptors[0].id = 0x222;
    r.descriptors[0].length = 2;
    for (unsigned i = 0; i < kFrames; ++i) {
      r.descriptors[0].data[0] = static_cast<uint8_t>(i);
      r.descriptors[0].data[1] = static_cast<uint8_t>(i >> 8);
      CANTransfer(sender, &r);
    }
    sent = true;
  });

  std::map<unsigned, int64_t> ends;  // as the sender gave them, heard by the peer
  std::vector<bool> taken(kFrames, false);
  unsigned takenCount = 0;
  int64_t latestNs = 0;  // of a frame's taking after its end, the longest
  for (int step = 0; takenCount < kFrames; ++step) {
    ASSERT_LT(step, 100'000) << "the stream never ended";
    // The two receive threads, and the sending thread until it is done.
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(sent ? 2 : 3); })) << "step " << step;
    Frame f;
    for (int64_t end = 0; peer_->Receive(f, 0, &end);) ends[f.data[0] | f.data[1] << 8] = end;
    const int64_t now = clock_.NowNs();
    for (unsigned i : Drain(receiver)) {
      ASSERT_TRUE(ends.count(i)) << "frame " << i << " taken before its sender sent it";
      EXPECT_LE(ends[i], now) << "frame " << i << " taken " << ends[i] - now << " ns before its end";
      EXPECT_FALSE(taken[i]) << "frame " << i << " taken twice";
      taken[i] = true;
      ++takenCount;
    }
    for (const auto& [i, end] : ends) {
      if (!taken[i]) latestNs = std::max(latestNs, now - end);
    }
    EXPECT_LE(latestNs, DeliveryQueue::kCoalesceNs) << "a frame waited past the bound, step " << step;
    clock_.Advance(20 * kUs);
  }
  sending.join();
  EXPECT_EQ(ends.size(), kFrames);
  CloseHandle(sender);
  CloseHandle(receiver);
}

INSTANTIATE_TEST_SUITE_P(AloneOrShared, Delivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SharedTime" : "TimesOfTheirOwn"; });

// A frame that carries its end is held until it where the end lies within the bounds;
// outside them, or unpaced, it is the moment heard that counts.
TEST_F(Delivery, AStampOutsideTheBoundsIsTakenAsTheMomentHeard) {
  struct Case {
    const char* what;
    const char* pacing;
    int64_t endAheadNs;  // of the stamp; INT64_MIN: none
    bool held;
  };
  const Case cases[] = {
      {"a frame ending soon is held until it", "on", 300 * kUs, true},
      {"at the edge of the window", "on", Channel::kStampAheadNs, true},
      {"beyond it", "on", Channel::kStampAheadNs + 200 * kUs, false},
      {"ended a moment ago", "on", -100 * kUs, false},
      {"long past", "on", -1'000'000'000, false},
      {"no stamp", "on", INT64_MIN, false},
      {"unpaced, a frame ending soon", "off", 300 * kUs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("CANSDK_PACING", c.pacing, 1);
    HANDLE receiver = Open(L"CAN2:");
    unsetenv("CANSDK_PACING");
    ASSERT_TRUE(test_support::PrepareMonitorChains(receiver));
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(1); }));
    const int64_t end = c.endAheadNs == INT64_MIN ? 0 : clock_.NowNs() + c.endAheadNs;
    peer_->Send(MakeFrame(0x123, false, {7, 0}), end);
    if (c.held) {
      ASSERT_TRUE(Eventually([&] { return clock_.Settled(1); }));
      EXPECT_TRUE(Drain(receiver).empty()) << "taken before its end";
      clock_.Advance(end - clock_.NowNs());
    }
    std::vector<unsigned> taken;
    EXPECT_TRUE(Eventually([&] {
      taken = Drain(receiver);
      return !taken.empty();
    })) << "never taken";
    CloseHandle(receiver);
  }
}

}  // namespace
}  // namespace cansdk

// The receive monitor against the real driver on the in-process bus. Frames are put
// on the bus before the monitor starts, so the count of waiting frames each line
// shows is known: the monitor's first receive takes one away unseen.
#include <atomic>
#include <cstdio>
#include <thread>

#include "bus_fixture.h"
#include "driver_calls.h"
#include "kernel/event_waiters.h"
#include "kernel/time_scale.h"
#include "procedures.h"

namespace {

using cansdk::Frame;

class ReceiveMonitorTest : public BusFixture {
 protected:
  void TearDown() override {
    KernelSetTimeScale(1);
    BusFixture::TearDown();
  }

  // The monitor's own buffers, prepared early so that frames sent before it starts
  // are kept.
  void OpenWithMonitorBuffers() { ASSERT_TRUE(test_support::PrepareMonitorChains(Open())); }

  void Preload(const std::vector<Frame>& frames) {
    peer_->Send(MakeFrame(0x100, false, {0xEE}));  // taken unseen by the monitor's set-up
    for (const Frame& frame : frames) peer_->Send(frame);
    ASSERT_TRUE(WaitForWaiting(static_cast<DWORD>(frames.size() + 1)));
  }

  std::string RunMonitor() {
    testing::internal::CaptureStdout();
    result_ = ReceiveMonitor(channel_);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // The monitor, with the stop frame coming once it has shown what waited: it has
  // taken all `waited` frames and blocks again, which it does only after printing
  // them and whatever status event was raised with them.
  std::string RunMonitorStoppedLater(uint32_t waited, bool extendedStop) {
    HANDLE received = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"CanMessageReceived");
    EXPECT_NE(received, nullptr);
    std::thread stopper([this, received, waited, extendedStop] {
      const std::atomic<int>* blocked = kernel::EventWaiters(received);
      EXPECT_TRUE(test_support::Eventually([&] {
        ChannelStatus status{};
        return CANGetStatus(channel_, &status) && status.del == waited && blocked->load() == 1;
      }));
      peer_->Send(MakeFrame(0x555, extendedStop, {0xFF}));
    });
    std::string out = RunMonitor();
    stopper.join();
    CloseHandle(received);
    return out;
  }

  int result_ = -2;
};

class StopFrame : public ReceiveMonitorTest, public testing::WithParamInterface<bool> {};

TEST_P(StopFrame, PrintsEveryFrameAndEndsOnTheStopFrameInEitherFormat) {
  OpenWithMonitorBuffers();
  Preload({MakeFrame(0x123, false, {}), MakeFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}),
           MakeFrame(0x1ABCDE0, true, {0xAA, 0xBB}), MakeFrame(0x555, GetParam(), {0xFF})});
  std::string out = RunMonitor();
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(out,
            "Ready to Receive....\n\r"
            "\n\rMessages: 3 ID:0x123 L:0x0 D:0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"
            "\n\rMessages: 2 ID:0x7ff L:0x8 D:0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08"
            "\n\rMessages: 1 ID:0x1abcde0 L:0x2 D:0xaa 0xbb 0x00 0x00 0x00 0x00 0x00 0x00"
            "\n\rMessages: 0 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00");
}

INSTANTIATE_TEST_SUITE_P(Formats, StopFrame, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Extended" : "Standard"; });

TEST_F(ReceiveMonitorTest, FramesAfterTheStopFrameAreNotTaken) {
  OpenWithMonitorBuffers();
  Preload({MakeFrame(0x555, false, {0xFF}), MakeFrame(0x222, false, {1})});
  std::string out = RunMonitor();
  EXPECT_EQ(out,
            "Ready to Receive....\n\r"
            "\n\rMessages: 1 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00");
}

TEST_F(ReceiveMonitorTest, AThousandEmptyWaitsGiveAThousandCountersLines) {
  KernelSetTimeScale(10000);
  Open();
  std::string out = RunMonitor();
  EXPECT_EQ(result_, 1);
  std::string expected = "Ready to Receive....\n\r";
  for (int i = 0; i < 1000; i++) expected += "\n\rNo Message after Wait.[Glob:0x0][Rx:0x0][Del:0x0][Drop:0x0]";
  EXPECT_EQ(out, expected);
}

TEST_F(ReceiveMonitorTest, WithoutTheMessageEventItPrintsNothing) {
  Publish(false, true);
  Open();
  std::string out = RunMonitor();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(out, "");
}

// An error frame on the bus gives the status line where the driver has the status
// event; without it the monitor waits on frames alone and prints none.
struct StatusEventCase {
  const char* name;
  bool statusEvent;
  bool extendedStop;  // a stop frame that comes later ends it in either format too
};

void PrintTo(const StatusEventCase& c, std::ostream* out) { *out << c.name; }

class MonitorStatusEvent : public ReceiveMonitorTest, public testing::WithParamInterface<StatusEventCase> {};

TEST_P(MonitorStatusEvent, ErrorFrameGivesAStatusLineOnlyWithTheEvent) {
  Publish(true, GetParam().statusEvent);
  OpenWithMonitorBuffers();
  peer_->SendError(0x4);
  Preload({MakeFrame(0x321, false, {7})});
  std::string out = RunMonitorStoppedLater(2, GetParam().extendedStop);
  const std::string statusLine =
      GetParam().statusEvent ? "\n\rERROR: Status: 0x40002 ErrCnt 0x1, LastControllesStatus 0x0\n\r" : "";
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(out,
            "Ready to Receive....\n\r"
            "\n\rMessages: 0 ID:0x321 L:0x1 D:0x07 0x00 0x00 0x00 0x00 0x00 0x00 0x00" +
                statusLine + "\n\rMessages: 0 ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00");
}

INSTANTIATE_TEST_SUITE_P(Driver, MonitorStatusEvent,
                         testing::Values(StatusEventCase{"WithStatusEvent", true, true},
                                         StatusEventCase{"WithoutStatusEvent", false, false}),
                         [](const testing::TestParamInfo<StatusEventCase>& info) { return info.param.name; });

}  // namespace

// The channel test run: which controller it opens, what it does when the open
// fails, and the frame format it fixes, seen through the send burst on the bus.
#include <cstdio>

#include "bus_fixture.h"
#include "channel_run.h"
#include "settings.h"

namespace {

class ChannelTest : public BusFixture {};

TEST_F(ChannelTest, OpenFailurePrintsOneLineAndLeavesTxFormat) {
  setenv("CANSDK_CAN1", "none", 1);
  txFormat = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunSendTest(1), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error ont CANOpenHandle\n");
  EXPECT_EQ(txFormat, 7u);
  EXPECT_TRUE(DrainPeer(50).empty());
}

TEST_F(ChannelTest, IndexNamesTheController) {
  // CAN2: is another bus: nothing of a burst on it reaches CAN1's peer
  cansdk::MemoryBusPeer bus2(BusName().substr(4) + ".2");
  EXPECT_EQ(RunSendTest(2), 1);
  EXPECT_TRUE(DrainPeer(50).empty());
  cansdk::Frame frame;
  int frames = 0;
  while (bus2.Receive(frame, 200)) frames++;
  EXPECT_EQ(frames, 256);

  // index 10 would be CANa:, which does not exist
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunSendTest(10), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error ont CANOpenHandle\n");
}

struct FormatCase {
  const char* name;
  int32_t extendedFrames;
  uint32_t txFormatBefore;
  uint32_t txFormatAfter;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class BurstFormat : public BusFixture, public testing::WithParamInterface<FormatCase> {
 protected:
  // A failed assertion must not leave the option set for the tests after this one.
  void TearDown() override {
    extendedFrames = 0;
    BusFixture::TearDown();
  }
};

TEST_P(BurstFormat, SendsTheBurstInTheChosenFormat) {
  extendedFrames = GetParam().extendedFrames;
  txFormat = GetParam().txFormatBefore;
  EXPECT_EQ(RunSendTest(1), 1);
  EXPECT_EQ(txFormat, GetParam().txFormatAfter);

  auto frames = DrainPeer();
  ASSERT_EQ(frames.size(), 256u);
  for (size_t k = 0; k < frames.size(); k++) {
    EXPECT_EQ(frames[k].id, 0x222u);
    EXPECT_EQ(frames[k].extended, GetParam().txFormatAfter == 1);
    ASSERT_EQ(frames[k].length, 1);
    EXPECT_EQ(frames[k].data[0], k) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BurstFormat,
                         testing::Values(FormatCase{"StandardAfterExtended", 0, 1, 0},
                                         FormatCase{"ExtendedAfterStandard", 1, 0, 1},
                                         FormatCase{"StandardAgain", 0, 0, 0}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

}  // namespace

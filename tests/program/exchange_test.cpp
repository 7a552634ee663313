// The exchange test as one node of two: the test is the other node on the in-process
// bus, and the real driver and kernel sit in between. Kernel time runs faster, so
// waits of 5 s and pauses of 3 s pass in milliseconds.
#include <chrono>
#include <cstdio>
#include <functional>
// Under -fsanitize=address, GCC 12 finds a std::function that <regex> moves "maybe
// uninitialized" (GCC bug 105616): a false warning about the library's own code, so it
// is turned off for what <regex> brings in and nothing else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <thread>

#include "bus_fixture.h"
#include "eventually.h"
#include "kernel/time_scale.h"
#include "procedures.h"
#include "settings.h"

namespace {

using cansdk::Frame;

std::string SummaryAfterStop(int received, int errors) {
  char text[160];
  std::snprintf(text, sizeof(text), "\n\rReceived %d Err: %d ID:0x555 L:0x1 D:0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00",
                received, errors);
  return text;
}

class ExchangeFixture : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    KernelSetTimeScale(100);
    stopRequested = 0;
  }
  void TearDown() override {
    KernelSetTimeScale(1);
    stopRequested = 0;
    // also after a failed check, for the tests after this one in the same process
    CeSetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_DEFAULT);
    BusFixture::TearDown();
  }

  // The node announces itself with 0x112 then 0x111 before it listens.
  bool TakeStartFrames() {
    Frame frame;
    if (!peer_->Receive(frame, 5000) || frame.id != 0x112) return false;
    return peer_->Receive(frame, 5000) && frame.id == 0x111;
  }

  // Runs the node to its end while `script` plays the other node; returns what the
  // node printed, deferred lines included.
  std::string RunNode(const std::function<void()>& script) {
    HANDLE channel = Open();
    bool started = false;
    std::thread other([&] {
      started = TakeStartFrames();
      if (started) script();
    });
    testing::internal::CaptureStdout();
    result_ = ExchangeTest(channel);
    // real time: deferred lines may be slow to come on a loaded machine
    EXPECT_TRUE(test_support::Eventually([] { return linesStarted.load() == linesDone.load(); }));
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    other.join();
    EXPECT_TRUE(started) << "no start frames";
    return out;
  }

  int result_ = -2;

 public:
  // What the other node sends, for the stream table below.
  void SendData(std::initializer_list<int> sequence) {
    for (int s : sequence) peer_->Send(MakeFrame(0x222, false, {static_cast<uint8_t>(s)}));
  }
  void SendData(int first, int last) {
    for (int k = first; k <= last; k++) peer_->Send(MakeFrame(0x222, false, {static_cast<uint8_t>(k % 256)}));
  }
  void SendId(uint32_t id, uint8_t firstByte = 0) { peer_->Send(MakeFrame(id, false, {firstByte})); }
  void SendExtendedData(uint8_t sequence) { peer_->Send(MakeFrame(0x222, true, {sequence})); }
};

struct StreamCase {
  const char* name;
  std::function<void(ExchangeFixture*)> feed;
  int received;
  int errors;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class ListenerStreams : public ExchangeFixture, public testing::WithParamInterface<StreamCase> {};

TEST_P(ListenerStreams, CountsDataFramesAndSequenceErrors) {
  std::string out = RunNode([this] {
    GetParam().feed(this);
    SendId(0x555, 0xFF);
  });
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(out.rfind("Ready to Receive....\n\r", 0), 0u) << out;
  EXPECT_NE(out.find(SummaryAfterStop(GetParam().received, GetParam().errors)), std::string::npos) << out;
  EXPECT_NE(out.find("\n\rNo Message after Wait.[Glob:0x"), std::string::npos) << out;
}

// clang-format off
const StreamCase kStreams[] = {
    {"Clean", [](ExchangeFixture* f) { f->SendData(1, 600); }, 600, 0},
    {"FirstFrameIsNotCompared", [](ExchangeFixture* f) { f->SendData({77, 78, 79}); }, 3, 0},
    {"OneLoss", [](ExchangeFixture* f) { f->SendData({1, 2, 3, 5, 6}); }, 5, 1},
    {"RunOfLossesIsOneError", [](ExchangeFixture* f) { f->SendData({1, 2, 3, 40, 41}); }, 5, 1},
    {"TwoGaps", [](ExchangeFixture* f) { f->SendData({1, 3, 4, 9}); }, 4, 2},
    {"ZeroIsNeverCompared", [](ExchangeFixture* f) { f->SendData({250, 251, 0, 1, 2}); }, 5, 0},
    {"LossJustBeforeZeroCountsNothing", [](ExchangeFixture* f) { f->SendData({250, 251, 252, 0, 1}); }, 5, 0},
    {"LossOfZeroCountsOnce", [](ExchangeFixture* f) { f->SendData({254, 255, 1, 2}); }, 4, 1},
    {"ForeignIdentifiersAreIgnored",
     [](ExchangeFixture* f) {
       f->SendData({1, 2});
       f->SendId(0x123, 9);
       f->SendId(0x7FF, 3);
       f->SendData({3, 4});
     },
     4, 0},
    {"ExtendedDataFramesCountToo",
     [](ExchangeFixture* f) {
       f->SendData({1, 2});
       f->SendExtendedData(3);
     },
     3, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, ListenerStreams, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST_F(ExchangeFixture, AbortEndsListeningWithoutStop) {
  std::string out = RunNode([this] {
    SendData({1, 2, 3});
    SendId(0x666, 0x42);
  });
  EXPECT_NE(out.find("\n\rTerminated without Stop Received 3 Err: 0\n\r"
                     "Last ID:0x666 L:0x1 D:0x42 0x00 0x00 0x00 0x00 0x00 0x00 0x00"),
            std::string::npos)
      << out;
  EXPECT_EQ(stopRequested.load(), 0);
}

// Frames with sequence byte 0 never reset the count of rounds, so such a stream ends
// after waitRounds like silence does; once one is seen, empty waits show the count.
// The rounds run fast only once the node has taken the frames, so they cannot run out
// before the frames come.
TEST_F(ExchangeFixture, OnlyZeroSequenceFramesStillEndAfterTheRounds) {
  KernelSetTimeScale(10);
  std::string out = RunNode([this] {
    SendData({0, 0, 0});
    EXPECT_TRUE(test_support::Eventually([this] {
      ChannelStatus status{};
      return CANGetStatus(channel_, &status) && status.del == 3;
    }));
    KernelSetTimeScale(1000);
  });
  EXPECT_NE(out.find("Received: 3Received: 3"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\rTerminated without Stop Received 3 Err: 0\n\r"
                     "Last ID:0x0 L:0x0 D:0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"),
            std::string::npos)
      << out;
}

TEST_F(ExchangeFixture, SilenceEndsAfterWaitRoundsWithStarMarkers) {
  KernelSetTimeScale(1000);
  std::string out = RunNode([] {});
  std::string markers;
  for (int k = 0; k < 100; k++) markers += "*" + std::to_string(k) + "*";
  EXPECT_EQ(out, "Ready to Receive....\n\r" + markers +
                     "\n\rTerminated without Stop Received 0 Err: 0\n\r"
                     "Last ID:0x0 L:0x0 D:0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"
                     "\n\rNo Message after Wait.[Glob:0x0][Rx:0x0][Del:0x0][Drop:0x0]\n\r");
}

TEST_F(ExchangeFixture, FullRunReportsEvery5000Frames) {
  std::string out = RunNode([this] {
    for (int k = 1; k <= 100000; k += 1000) {
      // keep well inside the driver's receive queue: at most 2000 frames ahead
      ChannelStatus status{};
      while (CANGetStatus(channel_, &status) && status.del + 1000 < static_cast<uint32_t>(k)) Sleep(1);
      SendData(k, k + 999);
    }
    SendId(0x555, 0xFF);
  });
  std::regex rateLine("Received +([0-9]+),\\( *[0-9]+/sec\\) Errors +0\n");
  int lines = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), rateLine); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::stoi((*it)[1]) % 5000, 0);
    lines++;
  }
  EXPECT_EQ(lines, 20) << out;
  EXPECT_NE(out.find(SummaryAfterStop(100000, 0)), std::string::npos) << out;
  EXPECT_NE(out.find("[Rx:0x186a1][Del:0x186a1][Drop:0x0]"), std::string::npos) << out;
}

class SenderRole : public ExchangeFixture, public testing::WithParamInterface<uint32_t> {};

// Either start frame makes the listener the sender: 100000 numbered frames, a sent
// line every 5000, then its stop frame; no summary.
TEST_P(SenderRole, StartFrameMakesTheNodeSendEverything) {
  std::vector<Frame> frames;
  std::string out = RunNode([&] {
    SendId(GetParam());
    Frame frame;
    while (peer_->Receive(frame, 5000)) {
      frames.push_back(frame);
      if (frame.id == 0x555) break;
    }
  });
  ASSERT_EQ(frames.size(), 100001u);
  for (size_t k = 0; k < 100000; k++) {
    ASSERT_EQ(frames[k].id, 0x222u);
    ASSERT_EQ(frames[k].data[0], (k + 1) % 256) << "frame " << k;
  }
  EXPECT_EQ(frames.back().data[0], 0xFF);
  EXPECT_NE(out.find("Ready to Receive....\n\rSending 100000 Messages\n\r"), std::string::npos) << out;
  std::regex sentLine("Sent +([0-9]+) \\([0-9]+/sec\\) Last Received ID 0x 222\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), sentLine), std::sregex_iterator()), 20) << out;
  EXPECT_EQ(out.find("\n\rReceived"), std::string::npos) << out;
  EXPECT_EQ(out.find("Terminated"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(StartFrames, SenderRole, testing::Values(0x111u, 0x112u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0x111u ? "Start1" : "Start2";
                         });

// The stop frame arrives with the start frame, so it waits in the node's queue from
// the start, however far the sender gets before its receive thread would run again.
TEST_F(ExchangeFixture, SenderStopsAtTheNextReportWhenThePeerSaysStop) {
  std::vector<Frame> frames;
  std::string out = RunNode([&] {
    peer_->SendTogether({MakeFrame(0x111, false, {0}), MakeFrame(0x555, false, {0xFF})});
    Frame frame;
    while (peer_->Receive(frame, 5000)) {
      frames.push_back(frame);
      if (frame.id == 0x555) break;
    }
  });
  ASSERT_EQ(frames.size(), 5001u);
  EXPECT_EQ(frames.back().id, 0x555u);
  EXPECT_EQ(out.find("Sent "), std::string::npos) << out;
}

TEST_F(ExchangeFixture, WithoutTheMessageEventNothingIsPrintedOrSent) {
  Publish(false, true);
  CeSetThreadPriority(GetCurrentThread(), 220);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ExchangeTest(Open()), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(DrainPeer(50).empty());
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 220);
}

// An error frame gives a status line where the driver has the status event; without
// it the listener waits on frames alone and prints none.
struct StatusEventCase {
  const char* name;
  bool statusEvent;
};

void PrintTo(const StatusEventCase& c, std::ostream* out) { *out << c.name; }

class ExchangeStatusEvent : public ExchangeFixture, public testing::WithParamInterface<StatusEventCase> {};

TEST_P(ExchangeStatusEvent, ErrorFrameGivesAStatusLineOnlyWithTheEvent) {
  Publish(true, GetParam().statusEvent);
  std::string out = RunNode([this] {
    SendData({1, 2});
    const int32_t linesBefore = linesStarted.load();
    peer_->SendError(0x4);
    // The stop frame only once the driver has taken the error frame and any status
    // line is out, as waiting frames come first.
    EXPECT_TRUE(test_support::Eventually([this] {
      ChannelStatus status{};
      return CANGetStatus(channel_, &status) && (status.errCnt & 0xFFFF) != 0;
    }));
    if (GetParam().statusEvent) {
      EXPECT_TRUE(test_support::Eventually([&] { return linesStarted.load() != linesBefore; }));
    }
    SendId(0x555, 0xFF);
  });
  if (GetParam().statusEvent) {
    EXPECT_NE(out.find("ERROR: Status: 0x40002 ErrCnt 0x"), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
  EXPECT_NE(out.find(SummaryAfterStop(2, 0)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Driver, ExchangeStatusEvent,
                         testing::Values(StatusEventCase{"WithStatusEvent", true},
                                         StatusEventCase{"WithoutStatusEvent", false}),
                         [](const testing::TestParamInfo<StatusEventCase>& info) { return info.param.name; });

TEST_F(ExchangeFixture, PutsThePriorityBack) {
  CeSetThreadPriority(GetCurrentThread(), 200);
  RunNode([this] { SendId(0x666); });
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 200);
}

}  // namespace

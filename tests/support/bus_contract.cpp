// The bus contract's cases. A node's own frame, were it to come back, would come
// before what another node sent after hearing it: so a frame a node expects from
// another proves that nothing of its own came first, without waiting for silence.
#include "bus_contract.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bus_events.h"
#include "eventually.h"
#include "test_frames.h"

namespace test_support {
namespace {

using cansdk::Bus;
using cansdk::BusEvent;
using cansdk::Frame;
using Kind = BusEvent::Kind;
using Clock = std::chrono::steady_clock;

// All a receiver may rely on: data only where the frame carries it.
std::string Describe(const Frame& f) {
  std::ostringstream out;
  out << std::hex << f.id << (f.extended ? " extended" : " standard") << (f.remote ? " remote" : "")
      << (f.error ? " error" : "") << " length " << std::dec << int(f.length);
  if (!f.remote) {
    out << std::hex << " data";
    for (int i = 0; i < f.length && i < 8; ++i) out << ' ' << int(f.data[i]);
  }
  return out.str();
}

std::string DescribeNext(BusEvents& events) {
  const std::optional<BusEvent> e = events.Next(kEventuallyMs);
  if (!e) return "nothing";
  if (e->kind != Kind::kFrame) return "event of kind " + std::to_string(static_cast<int>(e->kind));
  return Describe(e->frame);
}

std::optional<Kind> NextKind(BusEvents& events, int timeoutMs) {
  const std::optional<BusEvent> event = events.Next(timeoutMs);
  if (!event) return std::nullopt;
  return event->kind;
}

Frame Remote(uint32_t id, bool extended, uint8_t length) {
  Frame f;
  f.id = id;
  f.extended = extended;
  f.remote = true;
  f.length = length;
  return f;
}

// Sent by a node once it heard everything before it; no case frame has its id.
const Frame kMarker = MakeFrame(0x5A5, false, {0xE0, 0xD0});

TEST_P(BusContract, FramesPassIntactBothWaysAndOwnFramesStayUnseen) {
  const Frame frames[] = {
      MakeFrame(0x000, false, {}),
      MakeFrame(0x222, false, {0x2A}),
      MakeFrame(0x7FF, false, {0xFF, 0x00}),
      MakeFrame(0x123, false, {0x80, 0x7F, 0x01}),
      MakeFrame(0x0, true, {1, 2, 3, 4}),
      MakeFrame(0x222, true, {0xDE, 0xAD, 0xBE, 0xEF, 0}),
      MakeFrame(0x1ABCDE0, true, {0, 0, 0, 0, 0, 0x11}),
      MakeFrame(0x1FFFFFFF, true, {9, 8, 7, 6, 5, 4, 3}),
      MakeFrame(0x321, false, {1, 2, 3, 4, 5, 6, 7, 8}),
      MakeFrame(0x1FFFFFFF, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      Remote(0x123, false, 4),
      Remote(0x7FF, false, 8),
      Remote(0x1ABCDE0, true, 0),
      Remote(0x1FFFFFFF, true, 1),
  };
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  BusEvents fromB(*a), fromA(*b);
  for (const Frame& frame : frames) {
    SCOPED_TRACE(Describe(frame));
    ASSERT_TRUE(a->Send(frame, test_support::kUntimed));
    EXPECT_EQ(DescribeNext(fromA), Describe(frame)) << "altered, or b's own frame came back";
    ASSERT_TRUE(b->Send(frame, test_support::kUntimed));
    EXPECT_EQ(DescribeNext(fromB), Describe(frame)) << "altered, or a's own frame came back";
  }
  ASSERT_TRUE(b->Send(kMarker, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromB), Describe(kMarker)) << "a's own frame came back";
  ASSERT_TRUE(a->Send(kMarker, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromA), Describe(kMarker)) << "b's own frame came back";
  EXPECT_EQ(fromA.lost(), 0u);
  EXPECT_EQ(fromB.lost(), 0u);
}

TEST_P(BusContract, TwoNodesSeeEachOtherInOrderAndNeverThemselves) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  for (uint8_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(a->Send(MakeFrame(0x222, false, {i}), test_support::kUntimed));
    ASSERT_TRUE(b->Send(MakeFrame(0x1ABCDE0, true, {i, 0x55}), test_support::kUntimed));
  }
  BusEvents fromA(*b), fromB(*a);
  for (auto [events, id] : {std::pair{&fromA, 0x222u}, std::pair{&fromB, 0x1ABCDE0u}}) {
    for (uint8_t i = 0; i < 100; ++i) {
      const std::optional<BusEvent> e = events->Next(kEventuallyMs);
      ASSERT_TRUE(e) << int(i);
      ASSERT_EQ(e->kind, Kind::kFrame);
      EXPECT_EQ(e->frame.id, id) << "own frame came back";
      EXPECT_EQ(e->frame.data[0], i);
    }
    EXPECT_EQ(events->lost(), 0u);
  }
  ASSERT_TRUE(b->Send(kMarker, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromB), Describe(kMarker)) << "own frame came back";
  ASSERT_TRUE(a->Send(kMarker, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromA), Describe(kMarker)) << "own frame came back";
}

// A Receive without time-out on a thread of its own: it waits for weeks unless
// interrupted.
class EndlessReceive {
 public:
  explicit EndlessReceive(Bus& bus) : bus_(bus), thread_([this] { Run(); }) {}
  ~EndlessReceive() {
    // A fault was reported: one more Interrupt ends the thread, or nothing will.
    if (!done_) bus_.Interrupt();
    if (!Eventually([this] { return done_.load(); })) {
      std::fprintf(stderr, "Receive ignores Interrupt\n");
      std::abort();
    }
    thread_.join();
  }
  // Asleep in the kernel, which a thread in Receive is only while it waits.
  bool Waiting() const {
    if (tid_ == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") S") == 0;
  }
  // Whether Receive returned, and with nothing.
  bool EndsWithNothing() const {
    return Eventually([this] { return done_.load(); }) && taken_ == 0;
  }

 private:
  void Run() {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    BusEvent event;
    taken_ = bus_.Receive(&event, 1, std::numeric_limits<int64_t>::max());
    done_ = true;
  }

  Bus& bus_;
  std::atomic<pid_t> tid_{0};
  std::atomic<size_t> taken_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_P(BusContract, InterruptEndsAWaitingReceiveAndTheNextOneIfNoneWaits) {
  auto bus = Open();
  ASSERT_TRUE(bus);
  {
    EndlessReceive receive(*bus);
    EXPECT_TRUE(Eventually([&] { return receive.Waiting(); })) << "the receive thread never slept";
    bus->Interrupt();
    EXPECT_TRUE(receive.EndsWithNothing()) << "Interrupt did not end the wait";
  }
  bus->Interrupt();
  EndlessReceive receive(*bus);
  EXPECT_TRUE(receive.EndsWithNothing()) << "the Interrupt before the Receive was lost";
}

// Frames pass both ways between a and b.
void ExpectFramesBothWays(Bus& a, BusEvents& fromB, Bus& b, BusEvents& fromA) {
  const Frame there = MakeFrame(0x444, false, {1}), back = MakeFrame(0x555, false, {0xFF});
  ASSERT_TRUE(a.Send(there, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromA), Describe(there));
  ASSERT_TRUE(b.Send(back, test_support::kUntimed));
  EXPECT_EQ(DescribeNext(fromB), Describe(back));
}

// Down and up, each reported once to every node, whoever learns of them first (the
// receive side, or a send that took the kernel's one report).
TEST_P(BusContract, LinkDownAndUpAreReportedOnceEach) {
  if (const std::string why = backend().NoLink(); !why.empty()) GTEST_SKIP() << why;
  for (const bool sendFirst : {false, true}) {
    SCOPED_TRACE(sendFirst ? "a send met it first" : "the receive side saw it");
    auto a = Open(), b = Open();
    ASSERT_TRUE(a && b);
    BusEvents fromB(*a), fromA(*b);
    backend().SetLink(false);
    const Frame frame = MakeFrame(0x222, false, {1});
    const Clock::time_point start = Clock::now();
    if (sendFirst) {
      EXPECT_FALSE(a->Send(frame, test_support::kUntimed));
    }
    EXPECT_EQ(NextKind(fromB, 3000), Kind::kLinkDown);
    if (sendFirst) {
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "left to the periodic look";
    }
    EXPECT_FALSE(a->Up());
    EXPECT_FALSE(a->Send(frame, test_support::kUntimed));
    EXPECT_FALSE(fromB.Next(1500)) << "down reported again";
    EXPECT_EQ(NextKind(fromA, 3000), Kind::kLinkDown) << "the other node";

    backend().SetLink(true);
    EXPECT_EQ(NextKind(fromB, 3000), Kind::kLinkUp);
    EXPECT_TRUE(a->Up());
    EXPECT_EQ(NextKind(fromA, 3000), Kind::kLinkUp) << "the other node";
    ExpectFramesBothWays(*a, fromB, *b, fromA);
  }
}

// A link found down is not a change: no event until it comes up.
TEST_P(BusContract, ANodeOpenedWhileTheLinkIsDownSaysSo) {
  if (const std::string why = backend().NoLink(); !why.empty()) GTEST_SKIP() << why;
  backend().SetLink(false);
  auto bus = Open();
  ASSERT_TRUE(bus);
  EXPECT_FALSE(bus->Up());
  BusEvents events(*bus);
  EXPECT_FALSE(events.Next(1000));
  backend().SetLink(true);
  EXPECT_EQ(NextKind(events, 3000), Kind::kLinkUp);
  EXPECT_TRUE(bus->Up());
}

// Nothing reads while far more frames arrive than a node can keep: every frame is
// either received, in order, or counted in a running total that never goes down,
// also over a second flood.
TEST_P(BusContract, FramesLostBelowTheBackendAreCounted) {
  if (const std::string why = backend().NoLoss(); !why.empty()) GTEST_SKIP() << why;
  auto node = Open(), reader = Open();
  ASSERT_TRUE(node && reader);
  BusEvents events(*reader);
  uint32_t sent = 0, received = 0;
  for (const char* flooding : {"the first flood", "the second flood"}) {
    SCOPED_TRACE(flooding);
    const Flood flood = backend().Overflow(*node);
    ASSERT_GT(flood.sent, 0u);
    sent += flood.sent;
    const uint32_t lostBefore = events.lost();
    uint32_t lost = lostBefore;
    int64_t last = -1;
    bool inOrder = true;
    while (const std::optional<BusEvent> event = events.Next(300)) {
      ASSERT_EQ(event->kind, Kind::kFrame);
      const int64_t n = event->frame.data[0] | event->frame.data[1] << 8 | event->frame.data[2] << 16;
      inOrder = inOrder && n > last;
      last = n;
      ++received;
      EXPECT_GE(events.lost(), lost) << "lost total went down";
      lost = events.lost();
    }
    lost = events.lost();
    EXPECT_GT(lost, lostBefore) << "received " << received << ": nothing was lost; send more";
    EXPECT_TRUE(inOrder);
    if (flood.exact) {
      EXPECT_EQ(received + lost, sent);
    } else {
      EXPECT_LE(received + lost, sent);
      EXPECT_GE(received + lost, sent * 99 / 100);  // only frames lost before the socket go uncounted
    }
    if (flood.fromNode) {
      BusEvents own(*node);
      EXPECT_FALSE(own.Next(100)) << "own frame came back";
      EXPECT_EQ(own.lost(), 0u) << "own frames counted as lost";
    }
  }
}

}  // namespace
}  // namespace test_support

// The bus time's booking, shared by the nodes of one user: contending frames go out in
// arbitration order however late their nodes wake, a node killed while it waits costs
// the others one frame, and heard frames are booked once however many nodes hear them.
// Time here is a clock the test moves.
#include "cansdk/pacing/bus_time.h"
#include "bus_time_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_time_fixture.h"
#include "cansdk/bus/frame_bits.h"
#include "driven_clock.h"
#include "eventually.h"

namespace cansdk {
namespace {

using bus_time_fixture::kFrameNs;
using bus_time_fixture::Open;
using bus_time_fixture::SharedName;
using test_support::DrivenClock;
using test_support::Eventually;

Frame Make(uint32_t id, bool extended, bool remote = false) {
  Frame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  return f;
}

TEST(BusTime, ContendingFramesGoOutInArbitrationOrder) {
  struct Case {
    const char* what;
    std::vector<Frame> offered;  // one node each, in the order they ask
    std::vector<size_t> order;   // indexes of `offered`, as they must get the bus
    size_t late;                 // the node that wakes only after all others are done; none: offered.size()
  };
  const Case cases[] = {
      {"lowest identifier first", {Make(0x300, false), Make(0x100, false), Make(0x200, false)}, {1, 2, 0}, 3},
      {"data before remote of the same identifier", {Make(0x123, false, true), Make(0x123, false)}, {1, 0}, 2},
      {"standard before extended of the same base",
       {Make(0x123u << 18, true), Make(0x123, false, true), Make(0x123, false)},
       {2, 1, 0},
       3},
      {"extended by its base, then its extension",
       {Make(0x1FFFFFFF, true), Make(0x00000001, true), Make(0x0FF, false), Make(0x00000000, true)},
       {3, 1, 2, 0},
       4},
      {"the best frame's node wakes late: it keeps its place",
       {Make(0x300, false), Make(0x100, false), Make(0x200, false)},
       {1, 2, 0},
       1},
      {"a middle frame's node wakes late", {Make(0x300, false), Make(0x100, false), Make(0x200, false)}, {1, 2, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name("order");
    DrivenClock clock;
    std::unique_ptr<BusTime> holder = Open(name, 1, clock);
    std::vector<std::unique_ptr<BusTime>> nodes;
    for (size_t i = 0; i < c.offered.size(); ++i) nodes.push_back(Open(name, static_cast<uint16_t>(10 + i), clock));
    const int64_t busyEnd = holder->Book(kFrameNs, 0, 0, 0) + kFrameNs;
    std::vector<int64_t> start(c.offered.size(), 0);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < c.offered.size(); ++i) {
      senders.emplace_back([&, i] {
        DrivenClock::late = i == c.late;
        start[i] = nodes[i]->Book(kFrameNs, ArbitrationKey(c.offered[i]), 0, 0);
      });
      // Each asks before the next: equal keys would go by the order of asking.
      ASSERT_TRUE(Eventually([&] { return BusTimeProbe::Waiting(*holder) == i + 1; }));
    }
    // Nothing moves until every frame waits; then each frame's start comes after the
    // one before it, however the threads run.
    for (size_t frames = 0; frames < c.offered.size(); ++frames) {
      const int64_t next = busyEnd + static_cast<int64_t>(frames) * kFrameNs;
      clock.Advance(next - clock.NowNs(), *holder);
      ASSERT_TRUE(Eventually([&] { return BusTimeProbe::Waiting(*holder) <= c.offered.size() - frames - 1; }));
    }
    for (size_t i = 0; i < senders.size(); ++i) {
      if (i != c.late) senders[i].join();
    }
    clock.OpenGate();
    if (c.late < senders.size()) senders[c.late].join();
    for (size_t rank = 0; rank < c.order.size(); ++rank) {
      EXPECT_EQ(start[c.order[rank]], busyEnd + static_cast<int64_t>(rank) * kFrameNs) << "rank " << rank;
    }
  }
}

TEST(BusTime, TwoNodesSendingAtOnceNeverBookTheSameTime) {
  SharedName name("turns");
  std::unique_ptr<BusTime> a = Open(name, 1, BusClock::Real()), b = Open(name, 2, BusClock::Real());
  constexpr int kFrames = 2000;
  constexpr int64_t kLength = kFrameNs / 10;
  std::vector<int64_t> startsA, startsB;
  std::thread other([&] {
    for (int i = 0; i < kFrames; ++i) startsB.push_back(b->Book(kLength, 0x222u << 21, 1'000'000, 100'000));
  });
  for (int i = 0; i < kFrames; ++i) startsA.push_back(a->Book(kLength, 0x222u << 21, 1'000'000, 100'000));
  other.join();
  // Each frame had a time of its own: sorted, each starts after the one before ends.
  std::vector<int64_t> starts = startsA;
  starts.insert(starts.end(), startsB.begin(), startsB.end());
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 2u * kFrames);
  for (size_t i = 1; i < starts.size(); ++i) ASSERT_GE(starts[i] - starts[i - 1], kLength) << "frame " << i;
  EXPECT_GE(BusTimeProbe::FreeAtNs(*a), starts.back() + kLength);
}

// Were the dead bid kept, the survivor would wait behind it for ever; it costs the
// survivor the one frame it asked for.
TEST(BusTime, ANodeKilledWhileItWaitsCostsTheOthersOneFrame) {
  SharedName name("killed");
  DrivenClock clock;
  std::unique_ptr<BusTime> survivor = Open(name, 1, clock);
  const int64_t busyEnd = survivor->Book(kFrameNs, 0, 0, 0) + kFrameNs;
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    std::unique_ptr<BusTime> doomed = BusTime::OpenShared(name.str(), 2, error, clock);
    if (!doomed) _exit(1);
    doomed->Book(kFrameNs / 2, 0, 0, 0);  // the best key: it waits in front of the survivor
    _exit(0);
  }
  ASSERT_TRUE(Eventually([&] { return BusTimeProbe::Waiting(*survivor) == 1; }));
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  clock.Advance(busyEnd - clock.NowNs(), *survivor);
  EXPECT_EQ(survivor->Book(kFrameNs, 0x7FFu << 21, 1'000'000, 0), busyEnd + kFrameNs / 2);
  // Its place goes to a new node: all the others fit, and its port is no member's.
  std::vector<std::unique_ptr<BusTime>> newcomers;
  for (size_t i = 1; i < BusTime::kMembers; ++i) {
    newcomers.push_back(Open(name, static_cast<uint16_t>(100 + i), clock));
  }
  EXPECT_TRUE(survivor->IsMember(100 + BusTime::kMembers - 1));
  EXPECT_FALSE(survivor->IsMember(2));
}

TEST(BusTime, AHeardFrameIsBookedOnceHoweverManyNodesHearIt) {
  SharedName name("heard");
  DrivenClock clock;
  std::unique_ptr<BusTime> a = Open(name, 1, clock), b = Open(name, 2, clock), c = Open(name, 3, clock);
  for (BusTime* node : {a.get(), b.get(), c.get()}) node->Heard(300'000);
  EXPECT_EQ(BusTimeProbe::FreeAtNs(*a) - clock.NowNs(), 300'000) << "booked by more than one node";
  // A node alone books all it hears.
  BusTime alone(clock);
  alone.Heard(100'000);
  alone.Heard(100'000);
  EXPECT_EQ(BusTimeProbe::FreeAtNs(alone) - clock.NowNs(), 200'000);
}

// A frame that carries its end holds the bus from its start: a gap before it stays free,
// and one that ended already takes nothing of what is to come; it still goes after
// what is booked.
TEST(BusTime, AHeardFrameWithItsEndHoldsTheBusFromItsStart) {
  constexpr int64_t kLength = 100'000;
  struct Case {
    const char* what;
    int64_t bookedAheadNs;  // of the node's own, before the frame is heard; 0: idle
    int64_t endAheadNs;     // of the heard frame's end
    int64_t freeAheadNs;    // where the bus's end is then
  };
  const Case cases[] = {
      {"ahead of an idle bus: from its start", 0, 500'000, 500'000},
      {"over the time booked: after it", 300'000, 200'000, 400'000},
      {"just after the time booked", 300'000, 400'000, 400'000},
      {"ended already, on an idle bus: nothing", 0, -20'000, 0},
      {"ended already, on a busy bus: after what is booked", 300'000, -20'000, 400'000},
      {"as heard: from now", 0, 0, kLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DrivenClock clock;
    BusTime alone(clock);
    if (c.bookedAheadNs) alone.Book(c.bookedAheadNs, 0, BusTime::kNodeWindowNs, 0);
    const int64_t now = clock.NowNs();
    alone.Heard(kLength, c.endAheadNs == 0 ? 0 : now + c.endAheadNs);
    EXPECT_EQ(std::max<int64_t>(BusTimeProbe::FreeAtNs(alone) - now, 0), c.freeAheadNs);
  }
}

TEST(BusTime, AFloodFasterThanTheBusLeavesNoDebt) {
  // Ten thousand frames of 100 us heard at once: a second of bus time. The bus is
  // busy while they come, and no more than 1 ms after.
  DrivenClock clock;
  BusTime alone(clock);
  for (int i = 0; i < 10'000; ++i) alone.Heard(100'000);
  EXPECT_EQ(BusTimeProbe::FreeAtNs(alone) - clock.NowNs(), 1'000'000) << "the flood ran up a debt";
}

}  // namespace
}  // namespace cansdk

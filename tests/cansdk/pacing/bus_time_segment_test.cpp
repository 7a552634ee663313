// The bus time's shared segment: no word of it stalls a node past a bound, a node
// opening while another sets it up waits behind its mark for a bound, each node keeps a
// place of its own, a segment that is not this user's own is refused, and one no node
// uses is removed. Time here is a clock the test moves.
#include "bus_time_probe.h"
#include "cansdk/pacing/bus_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_time_fixture.h"
#include "common/unique_fd.h"
#include "driven_clock.h"
#include "eventually.h"

namespace cansdk {
namespace {

using bus_time_fixture::kFrameNs;
using bus_time_fixture::Open;
using bus_time_fixture::SharedName;
using test_support::DrivenClock;
using test_support::Eventually;

// Writes into a segment as a node that shares it would, while holding it in use.
class SegmentWriter {
 public:
  explicit SegmentWriter(const SharedName& name) {
    fd_ = shm_open(name.str().c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_SH), 0);
    EXPECT_EQ(ftruncate(fd_, sizeof(BusTime::Layout)), 0);
    void* memory = mmap(nullptr, sizeof(BusTime::Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    layout_ = static_cast<BusTime::Layout*>(memory);
  }
  ~SegmentWriter() {
    munmap(layout_, sizeof(BusTime::Layout));
    close(fd_);
  }
  BusTime::Layout& operator*() { return *layout_; }

 private:
  int fd_;
  BusTime::Layout* layout_;
};

// Every word of the segment may hold anything: a node that books a frame on it waits
// at most the booking window and the longest frame, and what it books stays in bounds.
TEST(BusTime, NoCorruptedWordStallsANodePastItsBound) {
  constexpr int64_t kNow = DrivenClock::kStartNs;
  struct Case {
    const char* what;
    std::function<void(BusTime::Layout&)> corrupt;
  };
  auto stranger = [](uint64_t owner, uint64_t bid, int64_t length) {
    return [=](BusTime::Layout& layout) {
      BusTime::Member& m = layout.members[BusTime::kMembers - 1];
      m.owner = owner;
      m.bid = bid;
      m.lengthNs = length;
      m.grantNs = -1 - static_cast<int64_t>(static_cast<uint32_t>(bid));
    };
  };
  const Case cases[] = {
      {"the bus busy for 10 s", [](BusTime::Layout& l) { l.busyUntilNs = kNow + 10'000'000'000; }},
      {"the bus busy for ever", [](BusTime::Layout& l) { l.busyUntilNs = INT64_MAX; }},
      {"the bus free since the start of time", [](BusTime::Layout& l) { l.busyUntilNs = INT64_MIN; }},
      {"a best bid of a node that is gone, of endless length", stranger(uint64_t{0x3FFFFF} << 16, 1, INT64_MAX)},
      {"a best bid of no node at all", stranger(0, 1, 16'000'000)},
      {"a best bid of a process group", stranger(uint64_t{1} << 63, 1, INT64_MIN)},
      {"a best bid claimed by no node", stranger(uint64_t{0x3FFFFF} << 16, uint64_t{1} << 31 | 1, kFrameNs)},
      {"tickets about to wrap", [](BusTime::Layout& l) { l.tickets = UINT32_MAX - 1; }},
      {"a hearer lease far ahead", [](BusTime::Layout& l) { l.hearer = UINT64_MAX; }},
      {"every word set", [](BusTime::Layout& l) { std::memset(&l.busyUntilNs, 0xFF, sizeof l - sizeof l.mark); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name("corrupt");
    DrivenClock clock;
    SegmentWriter writer(name);
    std::unique_ptr<BusTime> node = Open(name, 1, clock);
    c.corrupt(*writer);
    std::atomic<bool> done{false};
    int64_t start = 0;
    std::thread sender([&] {
      start = node->Book(kFrameNs, 0x7FFu << 21, 0, 0);
      node->Heard(kFrameNs);
      done = true;
    });
    // The clock moves to wherever the node means to sleep until, once it sleeps.
    bool stalled = false;
    for (uint64_t seen = 0;;) {
      ASSERT_TRUE(Eventually([&] { return done || clock.Sleeps() > seen; }));
      if (done) break;
      seen = clock.Sleeps();
      const int64_t until = clock.LastDeadline();
      if (until - kNow > BusTime::kMaxAheadNs + kFrameNs) {
        stalled = true;
        (*writer).busyUntilNs = 0;  // let it go, to end the test
      }
      clock.Advance(std::max<int64_t>(std::min<int64_t>(until, kNow + 1'000'000'000) - clock.NowNs(), 1), *node);
    }
    sender.join();
    EXPECT_FALSE(stalled) << "meant to wait past the bound";
    EXPECT_GE(start, kNow);
    EXPECT_LE(start, kNow + BusTime::kMaxAheadNs);
    EXPECT_LE(BusTimeProbe::FreeAtNs(*node), clock.NowNs() + BusTime::kMaxAheadNs);
  }
}

// The words of the node's own slot and the segment's mark, written while its frame
// waits for a busy bus: the node puts them right, bids again if it must, and gets
// the bus within the bound, with its place still its own.
TEST(BusTime, NoWordWrittenWhileANodeWaitsStallsItPastItsBound) {
  constexpr int64_t kNow = DrivenClock::kStartNs;
  constexpr int64_t kBusyEnd = kNow + 1'000'000;
  struct Case {
    const char* what;
    std::function<void(BusTime::Layout&)> write;
  };
  auto own = [](auto field, auto value) { return [=](BusTime::Layout& layout) { layout.members[0].*field = value; }; };
  using M = BusTime::Member;
  const Case cases[] = {
      {"its grant word INT64_MIN", own(&M::grantNs, INT64_MIN)},
      {"its grant word -1", own(&M::grantNs, int64_t{-1})},
      {"its grant word INT64_MAX", own(&M::grantNs, INT64_MAX)},
      {"its grant word 0", own(&M::grantNs, int64_t{0})},
      {"its bid 0", own(&M::bid, uint64_t{0})},
      {"its bid a random word", own(&M::bid, uint64_t{0x9E3779B97F4A7C15})},
      {"its owner word 0", own(&M::owner, uint64_t{0})},
      {"its owner word -1", own(&M::owner, ~uint64_t{0})},
      {"its length INT64_MAX", own(&M::lengthNs, INT64_MAX)},
      {"the mark 0", [](BusTime::Layout& l) { l.mark = 0; }},
      {"every word cleared", [](BusTime::Layout& l) { std::memset(&l, 0, sizeof l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name("written");
    DrivenClock clock;
    SegmentWriter writer(name);
    std::unique_ptr<BusTime> node = Open(name, 1, clock);
    const uint64_t mark = (*writer).mark;
    (*writer).busyUntilNs = kBusyEnd;
    std::atomic<bool> done{false};
    int64_t start = 0;
    std::thread sender([&] {
      start = node->Book(kFrameNs, 0x7FFu << 21, 0, 0);
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return clock.Sleeps() > 0; }));
    c.write(*writer);
    bool stalled = false;
    for (uint64_t seen = clock.Sleeps();;) {
      clock.Advance(std::max<int64_t>(std::min(clock.LastDeadline(), kNow + 1'000'000'000) - clock.NowNs(), 1), *node);
      ASSERT_TRUE(Eventually([&] { return done || clock.Sleeps() > seen; }));
      if (done) break;
      seen = clock.Sleeps();
      if (!stalled && clock.NowNs() - kBusyEnd > BusTime::kMaxAheadNs + kFrameNs) {
        stalled = true;
        (*writer).members[0].grantNs = clock.NowNs();  // let it go, to end the test
      }
    }
    sender.join();
    EXPECT_FALSE(stalled) << "waited past the bound";
    EXPECT_GE(start, kBusyEnd);
    EXPECT_LE(start, kBusyEnd + BusTime::kMaxAheadNs);
    EXPECT_TRUE(node->IsMember(1)) << "its place was not taken back";
    EXPECT_EQ((*writer).mark, mark) << "the mark was not put right";
    EXPECT_EQ((*writer).members[0].bid, 0u) << "a bid was left standing";
  }
}

// A node whose owner word was lost, and whose place another node then took, moves to
// a free one and leaves the other's alone.
TEST(BusTime, ANodeWhosePlaceWasTakenMovesAndLeavesTheOtherAlone) {
  SharedName name("moved");
  DrivenClock clock;
  SegmentWriter writer(name);
  std::unique_ptr<BusTime> first = Open(name, 1, clock);
  (*writer).members[0].owner = 0;
  std::unique_ptr<BusTime> second = Open(name, 2, clock);
  ASSERT_NE((*writer).members[0].owner, 0u);
  first->Book(kFrameNs, 0x100u << 21, 1'000'000, 0);
  EXPECT_TRUE(first->IsMember(1));
  EXPECT_TRUE(first->IsMember(2));
  EXPECT_NE((*writer).members[0].owner, (*writer).members[1].owner);
  first.reset();
  EXPECT_TRUE(second->IsMember(2)) << "the first node left the second's place";
  EXPECT_FALSE(second->IsMember(1));
}

constexpr uint64_t kInUse = 0x6d6f7276'62757333;
constexpr uint64_t kSettingUp = 0x6d6f7276'00000000;  // | pid of the node that sets it up
constexpr uint64_t kGonePid = 0x3FFFFF;               // above any pid_max

// OpenShared on a thread of its own, as a node that starts beside the test (port 9).
struct OpeningNode {
  OpeningNode(const std::string& name, DrivenClock& clock)
      : thread([this, name, &clock] {
          node = BusTime::OpenShared(name, 9, error, clock);
          opened = true;
        }) {}
  std::string error;
  std::unique_ptr<BusTime> node;
  std::atomic<bool> opened{false};
  std::thread thread;  // last: it starts once the fields above are built
};

// Opening while another node sets the segment up: the opener waits for it, unless its
// node is gone or it stays set up past the bound, and then sets it up itself. A mark
// of another kind is waited for as long, as nodes in use put the right one back.
TEST(BusTime, ANodeOpeningWhileAnotherSetsTheSegmentUpWaitsForIt) {
  struct Case {
    const char* what;
    uint64_t mark;
    bool finished;      // the setter publishes the segment in use, with its place taken
    int64_t advanceNs;  // how far the test moves the clock while the opener waits
    size_t slot;        // the opener's place
    const char* note;   // the opener's line
  };
  const uint64_t mine = kSettingUp | static_cast<uint32_t>(getpid());
  const Case cases[] = {
      {"the setter finishes", mine, true, 0, 1, ""},
      {"a mark written over, which a node in use puts back", 0x1234, true, 0, 1, ""},
      {"the setter is gone", kSettingUp | kGonePid, false, 0, 0, "failed its checks: reset"},
      {"the setter takes longer than the bound", mine, false, 1'000'000'000, 0, "failed its checks: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name("setup");
    DrivenClock clock;
    BusTime ringer(clock);
    SegmentWriter writer(name);
    (*writer).mark = c.mark;
    (*writer).members[5].bid = 0x5A5A;  // what a setter clears
    OpeningNode opening(name.str(), clock);
    std::string& error = opening.error;
    std::unique_ptr<BusTime>& opener = opening.node;
    std::atomic<bool>& opened = opening.opened;
    if (c.mark != mine) {
      // The opener locks the file, starts to wait and looks at the mark: a clock
      // reading each, then one for each look.
      EXPECT_TRUE(Eventually([&] { return clock.Reads() >= 3 || opened; }));
    }
    if (c.finished) {
      // The setter cleared it, takes the first place and says it is in use.
      (*writer).members[5].bid = 0;
      (*writer).members[0].owner = static_cast<uint64_t>(getpid()) << 16 | 7;
      std::atomic_ref<uint64_t>((*writer).mark).store(kInUse);
    }
    // The opener reads the clock when it starts to wait: it is moved until it gives up.
    if (c.advanceNs) {
      EXPECT_TRUE(Eventually([&] {
        clock.Advance(c.advanceNs, ringer);
        return opened.load();
      }));
    }
    opening.thread.join();
    ASSERT_TRUE(opener) << error;
    EXPECT_EQ(error.empty(), *c.note == 0) << error;
    EXPECT_NE(error.find(c.note), std::string::npos) << error;
    EXPECT_EQ((*writer).mark, kInUse);
    EXPECT_EQ((*writer).members[c.slot].owner, static_cast<uint64_t>(getpid()) << 16 | 9);
    EXPECT_EQ((*writer).members[5].bid, 0u);
  }
}

// A setter's mark that appears after the opener has waited out the bound on another
// still gets the whole bound: two nodes past it would otherwise take the mark from each
// other in turn, each stopping the other's clearing.
TEST(BusTime, EachSettersMarkIsWaitedForTheWholeBound) {
  SharedName name("takeover");
  DrivenClock clock;
  BusTime ringer(clock);
  SegmentWriter writer(name);
  std::atomic_ref<uint64_t> markWord((*writer).mark);
  markWord.store(kSettingUp | static_cast<uint32_t>(getppid()));
  OpeningNode opening(name.str(), clock);
  std::string& error = opening.error;
  std::unique_ptr<BusTime>& opener = opening.node;
  std::atomic<bool>& opened = opening.opened;
  // Each look reads the clock once: a few more looks, and the opener has seen the mark.
  const auto looksMore = [&] {
    const uint64_t from = clock.Reads();
    return Eventually([&] { return clock.Reads() >= from + 3 || opened; });
  };
  EXPECT_TRUE(looksMore());
  clock.Advance(60'000'000, ringer);
  EXPECT_TRUE(looksMore());
  const uint64_t second = kSettingUp | static_cast<uint32_t>(getpid());
  markWord.store(second);
  EXPECT_TRUE(looksMore());
  clock.Advance(60'000'000, ringer);  // past the bound from the start, not from the second mark
  EXPECT_TRUE(looksMore());
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(markWord.load(), second) << "taken over before its bound";
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(60'000'000, ringer);
    return opened.load();
  }));
  opening.thread.join();
  ASSERT_TRUE(opener) << error;
  EXPECT_EQ(markWord.load(), kInUse);
}

// A node held in the middle of setting the segment up (as a debugger holds it) and
// taken over by another after the bound clears nothing the other wrote once it goes
// on: it finds the mark no longer its own, and both nodes end in places of their own.
TEST(BusTime, ANodeHeldWhileItSetsUpTheSegmentTakesNothingFromTheOneThatTookOver) {
  SharedName name("held-setter");
  DrivenClock clock;
  SegmentWriter writer(name);
  constexpr uint64_t kSetUpMarkTop = 0x6d6f7276'00000000;
  clock.StallWhen([&] { return (std::atomic_ref<uint64_t>((*writer).mark).load() >> 32) == kSetUpMarkTop >> 32; });
  std::unique_ptr<BusTime> held;
  std::thread setter([&] {
    DrivenClock::stallable = true;
    held = Open(name, 7, clock);
  });
  ASSERT_TRUE(Eventually([&] { return clock.Stalled(); })) << "the setter never put its mark";
  std::unique_ptr<BusTime> other;
  std::string reset;
  std::thread opener([&] { other = BusTime::OpenShared(name.str(), 9, reset, clock); });
  // The other waits for the mark of a live node, for the bound, then takes it over.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(10'000'000);
    return std::atomic_ref<uint64_t>((*writer).mark).load() == kInUse;
  }));
  opener.join();
  clock.Release();
  setter.join();
  ASSERT_TRUE(held && other);
  EXPECT_NE(reset.find("failed its checks: reset"), std::string::npos) << reset;
  std::vector<uint64_t> owners;
  for (const BusTime::Member& m : (*writer).members) {
    if (m.owner != 0) owners.push_back(m.owner);
  }
  const uint64_t pid = static_cast<uint64_t>(getpid()) << 16;
  EXPECT_EQ(owners, (std::vector<uint64_t>{pid | 9, pid | 7})) << "each in a place of its own, the other's first";
  EXPECT_TRUE(other->IsMember(7));
  EXPECT_TRUE(held->IsMember(9));
}

// The receive thread reads the place a sending thread's KeepSlot moves: a live node
// written into this node's slot moves it while frames are heard (ThreadSanitizer
// watches the two threads).
TEST(BusTime, ANodeMovedWhileItHearsFramesStaysAMember) {
  SharedName name("moved");
  DrivenClock clock;
  std::unique_ptr<BusTime> node = Open(name, 5, clock);
  SegmentWriter writer(name);
  std::atomic<bool> done{false};
  std::thread hearing([&] {
    while (!done) {
      node->Heard(kFrameNs);
      node->IsMember(5);
    }
  });
  for (int move = 0; move < 20; ++move) {
    const size_t from = move % 2;
    // A live process (this one) under another port takes the slot the node is in.
    std::atomic_ref<uint64_t>((*writer).members[from].owner).store(static_cast<uint64_t>(getpid()) << 16 | 99);
    node->Book(kFrameNs, 0, BusTime::kNodeWindowNs, 0);
    clock.Advance(BusTime::kMaxAheadNs, *node);
    std::atomic_ref<uint64_t>((*writer).members[from].owner).store(0);
  }
  done = true;
  hearing.join();
  EXPECT_TRUE(node->IsMember(5)) << "it moved to a free place each time";
}

// Many nodes that start at once on a new segment: each has a place of its own.
TEST(BusTime, NodesStartingTogetherNeverShareAPlace) {
  constexpr int kRounds = 40;
  constexpr int kNodes = 8;
  for (int round = 0; round < kRounds; ++round) {
    SharedName name("together");
    int go[2], opened[2], leave[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(leave), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kNodes; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        char byte;
        close(go[1]);
        close(leave[1]);
        if (read(go[0], &byte, 1) != 0) _exit(2);
        std::string error;
        std::unique_ptr<BusTime> node = BusTime::OpenShared(name.str(), static_cast<uint16_t>(100 + i), error);
        byte = node && error.empty() ? 'y' : 'n';
        if (write(opened[1], &byte, 1) != 1) _exit(2);
        if (read(leave[0], &byte, 1) != 0) _exit(2);
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    close(go[1]);  // all start at once
    std::string answers;
    for (int i = 0; i < kNodes; ++i) {
      char byte = 0;
      ASSERT_EQ(read(opened[0], &byte, 1), 1);
      answers += byte;
    }
    EXPECT_EQ(answers, std::string(kNodes, 'y')) << "a node failed or reset the segment, round " << round;
    {
      SegmentWriter view(name);
      for (int i = 0; i < kNodes; ++i) {
        const uint64_t owner = static_cast<uint64_t>(children[i]) << 16 | (100 + i);
        const auto places = std::count_if(std::begin((*view).members), std::end((*view).members),
                                          [&](const BusTime::Member& m) { return m.owner == owner; });
        EXPECT_EQ(places, 1) << "node " << i << ", round " << round;
      }
    }
    close(leave[1]);
    for (pid_t child : children) {
      int status;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int fd : {opened[0], opened[1], leave[0]}) close(fd);
    if (HasFailure()) break;
  }
}

// Nothing of another process, and no limit of this one, holds a node at its start or
// ends it by a signal: each is one line, and the node paces alone.
TEST(BusTime, ALockOrALimitOfTheMachineIsALineNeverAWaitOrASignal) {
  struct Case {
    const char* what;
    bool otherOwner;
    bool lockedExclusively;
    rlim_t fileSizeLimit;  // RLIM_INFINITY: none
    const char* refused;
  };
  const Case cases[] = {
      {"another user's segment, locked", true, true, RLIM_INFINITY, "belongs to another user"},
      {"this user's segment, locked by another", false, true, RLIM_INFINITY, "locked by another process"},
      {"a file size limit of 0", false, false, 0, "File too large (the file size limit, ulimit -f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) continue;  // only root can make one
    SharedName name("limits");
    platform::UniqueFd held;
    if (c.lockedExclusively) {
      held = platform::UniqueFd(shm_open(name.str().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
      ASSERT_TRUE(held);
      if (c.otherOwner) {
        ASSERT_EQ(fchown(held.get(), 65534, 65534), 0);
      }
      ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    }
    // In a child: a limit stays with it, and a signal would end it, not the test.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(answer[0]);
      const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
      if (c.fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      std::string error;
      std::unique_ptr<BusTime> time = BusTime::OpenShared(name.str(), 1, error);
      if (time) error = "opened";
      if (write(answer[1], error.data(), error.size()) < 0) _exit(2);
      _exit(0);
    }
    close(answer[1]);
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<size_t>(n));
    close(answer[0]);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_NE(error.find(name.str()), std::string::npos) << error;
    EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    if (!c.lockedExclusively) {
      EXPECT_FALSE(name.Exists()) << "the empty segment was left";
    }
  }
}

TEST(BusTime, OnlyThisUsersOwnSegmentIsUsed) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    off_t size;
    uint64_t mark;        // written at the start of a segment of the right size
    bool garbage;         // more words set after it
    const char* refused;  // what the error says; null: accepted
    const char* note;     // the line an accepted one gives
  };
  const Case cases[] = {
      {"a stale segment of an earlier run", 0600, false, sizeof(BusTime::Layout), 0, false, nullptr, ""},
      {"open to others", 0666, false, 0, 0, false, "open to others", nullptr},
      {"another user's", 0600, true, 0, 0, false, "another user", nullptr},
      {"of another size", 0600, false, 100, 0, false, "another size", nullptr},
      {"of another kind", 0600, false, sizeof(BusTime::Layout), 0x1234, false, "another kind", nullptr},
      {"no mark but garbage", 0600, false, sizeof(BusTime::Layout), 0, true, nullptr, "failed its checks: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) continue;  // only root can make one
    SharedName name("owner");
    const int fd = shm_open(name.str().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    if (c.size) {
      ASSERT_EQ(ftruncate(fd, c.size), 0);
    }
    if (c.mark || c.garbage) {
      std::vector<uint64_t> words(sizeof(BusTime::Layout) / sizeof(uint64_t), c.garbage ? 0x5A5A5A5A5A5A5A5A : 0);
      words[0] = c.mark;
      ASSERT_EQ(pwrite(fd, words.data(), sizeof(BusTime::Layout), 0), static_cast<ssize_t>(sizeof(BusTime::Layout)));
    }
    close(fd);
    std::string error;
    std::unique_ptr<BusTime> time = BusTime::OpenShared(name.str(), 1, error);
    EXPECT_EQ(static_cast<bool>(time), c.refused == nullptr) << error;
    if (c.refused) {
      EXPECT_NE(error.find(name.str()), std::string::npos) << error;
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    } else {
      EXPECT_EQ(error.empty(), *c.note == 0) << error;
      EXPECT_NE(error.find(c.note), std::string::npos) << error;
    }
  }
}

// The last node to leave removes the segment; one that a killed node left is removed
// by the next node that looks, and one still in use by any node stays.
TEST(BusTime, SegmentsOfBusesNoNodeUsesAreRemoved) {
  SharedName name("left");
  {
    std::unique_ptr<BusTime> a = Open(name, 1, BusClock::Real()), b = Open(name, 2, BusClock::Real());
    a.reset();
    EXPECT_TRUE(name.Exists()) << "removed while a node used it";
    EXPECT_FALSE(b->IsMember(1));
  }
  EXPECT_FALSE(name.Exists()) << "left behind by its last node";

  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    std::unique_ptr<BusTime> doomed = BusTime::OpenShared(name.str(), 2, error);
    kill(getpid(), SIGKILL);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(name.Exists());
  // Of this test alone: the name of one in use starts as the killed node's does.
  SharedName other(("left-" + std::to_string(getpid()) + "-busy").c_str());
  std::unique_ptr<BusTime> user = Open(other, 1, BusClock::Real());
  BusTime::RemoveUnused(name.str());
  EXPECT_FALSE(name.Exists()) << "the killed node's segment stayed";
  EXPECT_TRUE(other.Exists()) << "a segment in use was removed";
}

}  // namespace
}  // namespace cansdk

// The bus time that the nodes of one user share: contending frames go out in
// arbitration order, a node killed while it waits holds up no one for long, heard
// frames are booked once however many nodes hear them, and a segment that is not
// this user's own is refused.
#include "cansdk/bus/bus_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cansdk/frame_bits.h"
#include "common/monotonic.h"

namespace cansdk {
namespace {

using platform::MonotonicNs;

// A segment name of this test alone, removed again at the end.
class SharedName {
 public:
  explicit SharedName(const char* what) : name_("/morvek-test-" + std::string(what) + "-" + std::to_string(getpid())) {
    shm_unlink(name_.c_str());
  }
  ~SharedName() { shm_unlink(name_.c_str()); }
  const std::string& str() const { return name_; }

 private:
  std::string name_;
};

std::unique_ptr<BusTime> Open(const SharedName& name, uint16_t port) {
  std::string error;
  std::unique_ptr<BusTime> time = BusTime::OpenShared(name.str(), port, error);
  EXPECT_TRUE(time) << error;
  return time;
}

Frame Make(uint32_t id, bool extended, bool remote = false) {
  Frame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  return f;
}

constexpr int64_t kFrameNs = 100'000;

TEST(BusTime, ContendingFramesGoOutInArbitrationOrder) {
  struct Case {
    const char* what;
    std::vector<Frame> offered;  // one node each, in the order they ask
    std::vector<size_t> order;   // indexes of `offered`, as they must get the bus
  };
  const Case cases[] = {
      {"lowest identifier first", {Make(0x300, false), Make(0x100, false), Make(0x200, false)}, {1, 2, 0}},
      {"data before remote of the same identifier", {Make(0x123, false, true), Make(0x123, false)}, {1, 0}},
      {"standard before extended of the same base",
       {Make(0x123u << 18, true), Make(0x123, false, true), Make(0x123, false)},
       {2, 1, 0}},
      {"extended by its base, then its extension",
       {Make(0x1FFFFFFF, true), Make(0x00000001, true), Make(0x0FF, false), Make(0x00000000, true)},
       {3, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name("order");
    std::unique_ptr<BusTime> holder = Open(name, 1);
    std::vector<std::unique_ptr<BusTime>> nodes;
    for (size_t i = 0; i < c.offered.size(); ++i) nodes.push_back(Open(name, static_cast<uint16_t>(10 + i)));
    // The bus is busy for a while: everyone asks before it is free again.
    holder->Book(200'000'000, 0, 1'000'000'000, 0);
    std::atomic<int> granted{0};
    std::vector<int> place(c.offered.size(), -1);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < c.offered.size(); ++i) {
      senders.emplace_back([&, i] {
        // Long frames: the next grant comes well after this thread has counted its own,
        // however slowly it runs (under qemu-user).
        nodes[i]->Book(20'000'000, ArbitrationKey(c.offered[i]), 0, 0);
        place[i] = granted++;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& t : senders) t.join();
    for (size_t rank = 0; rank < c.order.size(); ++rank) EXPECT_EQ(place[c.order[rank]], static_cast<int>(rank));
  }
}

TEST(BusTime, TwoNodesSendingAtOnceNeverBookTheSameTime) {
  SharedName name("turns");
  std::unique_ptr<BusTime> a = Open(name, 1), b = Open(name, 2);
  constexpr int kFrames = 2000;
  const int64_t start = MonotonicNs();
  std::thread other([&] {
    for (int i = 0; i < kFrames; ++i) b->Book(kFrameNs / 10, 0x222u << 21, 1'000'000, 100'000);
  });
  for (int i = 0; i < kFrames; ++i) a->Book(kFrameNs / 10, 0x222u << 21, 1'000'000, 100'000);
  other.join();
  // Each frame had its own slot: the bus is booked to the end of all of them.
  EXPECT_GE(a->FreeAtNs() - start, 2 * kFrames * (kFrameNs / 10));
}

// Were the dead bid kept, the survivor's Book would wait behind it for ever.
TEST(BusTime, ANodeKilledWhileItWaitsHoldsUpNoOneForLong) {
  SharedName name("killed");
  std::unique_ptr<BusTime> survivor = Open(name, 1);
  survivor->Book(50'000'000, 0, 1'000'000'000, 0);  // busy for 50 ms
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    std::unique_ptr<BusTime> doomed = BusTime::OpenShared(name.str(), 2, error);
    if (!doomed) _exit(1);
    doomed->Book(kFrameNs, 0, 0, 0);  // the best key: it waits in front of the survivor
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  survivor->Book(kFrameNs, 0x7FFu << 21, 0, 0);
  // Its place goes to a new node: all the others fit, and its port is no member's.
  std::vector<std::unique_ptr<BusTime>> newcomers;
  for (size_t i = 1; i < BusTime::kMembers; ++i) newcomers.push_back(Open(name, static_cast<uint16_t>(100 + i)));
  EXPECT_TRUE(survivor->IsMember(100 + BusTime::kMembers - 1));
  EXPECT_FALSE(survivor->IsMember(2));
}

TEST(BusTime, AHeardFrameIsBookedOnceHoweverManyNodesHearIt) {
  SharedName name("heard");
  std::unique_ptr<BusTime> a = Open(name, 1), b = Open(name, 2), c = Open(name, 3);
  const int64_t before = MonotonicNs();
  for (BusTime* node : {a.get(), b.get(), c.get()}) node->Heard(300'000);
  const int64_t after = MonotonicNs();
  const int64_t free = a->FreeAtNs();
  EXPECT_GE(free - before, 300'000);
  // Booked once, it began by `after`, however slowly the calls ran.
  EXPECT_LE(free - after, 300'000) << "booked by more than one node";
  // A node alone books all it hears.
  BusTime alone;
  alone.Heard(100'000);
  alone.Heard(100'000);
  EXPECT_GE(alone.FreeAtNs() - before, 200'000);
}

TEST(BusTime, AFloodFasterThanTheBusLeavesNoDebt) {
  // Ten thousand frames of 100 us heard at once: a second of bus time, heard in far
  // less. The bus is busy while they come, and no more than 1 ms after.
  BusTime alone;
  for (int i = 0; i < 10'000; ++i) alone.Heard(100'000);
  const int64_t now = MonotonicNs();
  EXPECT_GT(alone.FreeAtNs(), now);
  EXPECT_LE(alone.FreeAtNs() - now, 1'000'000) << "the flood ran up a debt";
}

TEST(BusTime, OnlyThisUsersOwnSegmentIsUsed) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    off_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"a stale segment of an earlier run", 0600, false, sizeof(BusTime::Layout), true},
      {"open to others", 0666, false, 0, false},
      {"another user's", 0600, true, 0, false},
      {"of another size", 0600, false, 100, false},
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
    close(fd);
    std::string error;
    std::unique_ptr<BusTime> time = BusTime::OpenShared(name.str(), 1, error);
    EXPECT_EQ(static_cast<bool>(time), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find(name.str()), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace cansdk

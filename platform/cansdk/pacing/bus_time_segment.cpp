// The shared segment's lifetime: opening it, setting it up behind a mark, taking a
// slot and keeping it, leaving, and removing the segments no node uses.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cansdk/pacing/bus_time.h"
#include "common/error_line.h"
#include "common/error_text.h"
#include "common/futex.h"

namespace cansdk {

namespace {

using platform::UniqueFd;
using Word = std::atomic_ref<uint64_t>;
static_assert(sizeof(BusTime::Layout) % sizeof(uint64_t) == 0, "checked word by word");

constexpr uint64_t kInUseMark = 0x6d6f7276'62757333;  // "morvbus3": in use
constexpr uint64_t kSetUpMark = 0x6d6f7276'00000000;  // "morv" and the pid of the node that sets it up
constexpr uint64_t kMarkMask = 0xFFFFFFFF'00000000;
constexpr char kShmDirectory[] = "/dev/shm";
// A node that sets up a segment or removes one is done within microseconds; one that
// takes longer has stopped, or the mark or lock is no node's.
constexpr int64_t kOthersWorkNs = 100'000'000;
// Longer than a listener takes to put the mark right (Channel::KeepPlace, every 100 ms
// of a receive loop that waits up to 250 ms).
constexpr int64_t kOtherKindNs = 400'000'000;
constexpr timespec kLookAgain = {0, 1'000'000};

uint64_t Owner(pid_t pid, uint16_t port) { return static_cast<uint64_t>(pid) << 16 | port; }

bool ProcessGone(uint64_t pid) {
  // A word that names no process names none that is alive (kill would take 0 for our
  // own group).
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return true;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool OwnerGone(uint64_t owner) { return ProcessGone(owner >> 16); }

// Whether `name` still names the segment open on `fd`: a segment is removed only
// under an exclusive lock, so one that a shared lock holder finds named stays so.
bool StillNamed(int fd, const std::string& name) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat((kShmDirectory + name).c_str(), &named) == 0 && open.st_ino == named.st_ino &&
         open.st_dev == named.st_dev;
}

// Removes the segment open on `fd` if no other node uses it.
void RemoveIfUnused(int fd, const std::string& name) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, name)) shm_unlink(name.c_str());
}

// Only this user may write the bus's time: the segment is created 0600, and one that
// someone else owns, or others may write, or that is no file, is refused before it is
// locked, so that nobody else's lock can hold a node.
bool OwnFile(int fd, std::string& error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = platform::ErrorText(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    error = "belongs to another user or is open to others";
    return false;
  }
  return true;
}

// The shared lock says a node uses it. An exclusive one is held only while a node
// removes it; one held longer is no node's, and this node paces alone.
bool LockShared(int fd, BusClock& clock, std::string& error) {
  const int64_t giveUpAt = clock.NowNs() + kOthersWorkNs;
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || clock.NowNs() >= giveUpAt) {
      error = errno == EWOULDBLOCK ? "locked by another process" : std::string("lock: ") + platform::ErrorText(errno);
      return false;
    }
    nanosleep(&kLookAgain, nullptr);
  }
}

UniqueFd OpenInUse(const std::string& name, BusClock& clock, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      error = platform::ErrorText(errno);
      return fd;
    }
    if (!OwnFile(fd.get(), error) || !LockShared(fd.get(), clock, error)) return UniqueFd();
    // One removed before the lock was had is opened anew.
    if (StillNamed(fd.get(), name)) return fd;
  }
  error = "removed each time it was opened";
  return UniqueFd();
}

// The segment's memory, allocated before it is touched: a sparse file would fault
// (SIGBUS) at the first touch of a page that a full /dev/shm cannot give. Growing the
// file past the file size limit would raise SIGXFSZ, so that limit is asked first.
bool Allocate(int fd, bool& created, std::string& error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = platform::ErrorText(errno);
    return false;
  }
  created = info.st_size == 0;
  if (!created && info.st_size != static_cast<off_t>(sizeof(BusTime::Layout))) {
    error = "of another size";
    return false;
  }
  rlimit limit;
  if (created && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < sizeof(BusTime::Layout)) {
    error = std::string(platform::ErrorText(EFBIG)) + " (the file size limit, ulimit -f, is below " +
            std::to_string(sizeof(BusTime::Layout)) + " bytes)";
    return false;
  }
  // Two nodes that start together both find it empty; both give it the same size.
  if (const int failed = posix_fallocate(fd, 0, sizeof(BusTime::Layout)); failed != 0) {
    error = platform::ErrorText(failed);
    return false;
  }
  return true;
}

// Zeroes every word after the mark while the mark is `myMark` and the clock says the
// bound has not passed; whether any held something (a segment that was not new). False
// when it stopped: a node that found the mark older than the bound may have taken it
// over and set the segment up, and this one must not clear what that one wrote. A word
// is cleared only from the value read after the mark was looked at, so that a node
// stopped in between clears nothing another wrote meanwhile.
bool Clear(BusTime::Layout& layout, uint64_t myMark, BusClock& clock, int64_t giveUpAt, bool& held) {
  Word markWord(layout.mark);
  auto* words = reinterpret_cast<uint64_t*>(&layout);
  const size_t count = sizeof(BusTime::Layout) / sizeof(uint64_t);
  held = false;
  for (size_t i = 1; i < count; ++i) {
    uint64_t value = Word(words[i]).load(std::memory_order_relaxed);
    if (markWord.load(std::memory_order_acquire) != myMark || clock.NowNs() >= giveUpAt) return false;
    if (value != 0 && Word(words[i]).compare_exchange_strong(value, 0, std::memory_order_relaxed)) held = true;
  }
  return true;
}

// New (0) to being set up (the mark, with this node's pid) to in use: one node clears
// it while the others wait, so that no node takes a slot that is then cleared. A mark
// whose node is gone, or that stays past the bound, is taken over; a node that set a
// mark and finds, when done, that it is no longer its own leaves the segment to the one
// that took it over. False: a segment of another kind, whose mark stays so.
bool SetUp(BusTime::Layout& layout, BusClock& clock, bool& reset) {
  Word markWord(layout.mark);
  const uint64_t myMark = kSetUpMark | static_cast<uint32_t>(getpid());
  const int64_t otherKindAt = clock.NowNs() + kOtherKindNs;
  // Each setter's mark is waited for the whole bound from when it was first seen: with
  // one bound for all, two nodes past it would take the mark from each other in turn,
  // each stopping the other's clearing.
  uint64_t markSeen = 0;
  int64_t takeOverAt = 0;
  for (;;) {
    uint64_t seen = markWord.load(std::memory_order_acquire);
    if (seen == kInUseMark) return true;
    const bool marked = (seen & kMarkMask) == kSetUpMark;
    if (seen != 0 && !marked) {
      // Nodes in use put the in-use mark back over anything written there, within a
      // frame or a listener's round: only one that stays is of another kind.
      if (clock.NowNs() >= otherKindAt) return false;
      nanosleep(&kLookAgain, nullptr);
      continue;
    }
    if (marked && !ProcessGone(seen & ~kMarkMask)) {
      const int64_t now = clock.NowNs();
      if (seen != markSeen) {
        markSeen = seen;
        takeOverAt = now + kOthersWorkNs;
      }
      if (now < takeOverAt) {
        nanosleep(&kLookAgain, nullptr);
        continue;
      }
    }
    if (!markWord.compare_exchange_strong(seen, myMark, std::memory_order_acq_rel)) continue;
    bool held = false;
    const bool cleared = Clear(layout, myMark, clock, clock.NowNs() + kOthersWorkNs, held);
    uint64_t mine = myMark;
    // Release: a node that finds the mark in use finds the words cleared.
    if (cleared && markWord.compare_exchange_strong(mine, kInUseMark, std::memory_order_acq_rel)) {
      reset = held || marked;
      return true;
    }
    // Taken over while this node cleared, or stopped past the bound: the segment is the
    // other node's to set up, and this one looks again.
  }
}

// A free slot, or one whose node is gone (killed without leaving); kMembers: none.
size_t TakeSlot(BusTime::Layout& layout, uint64_t owner) {
  for (size_t slot = 0; slot < BusTime::kMembers; ++slot) {
    BusTime::Member& member = layout.members[slot];
    uint64_t seen = Word(member.owner).load(std::memory_order_acquire);
    if ((seen == 0 || OwnerGone(seen)) && Word(member.owner).compare_exchange_strong(seen, owner)) {
      Word(member.bid).store(0, std::memory_order_release);
      // A node counts the slots it looks at again when its bell moves: the others see
      // this one from their next frame on.
      for (BusTime::Member& other : layout.members) {
        std::atomic_ref<uint32_t>(other.bell).fetch_add(1, std::memory_order_release);
        platform::FutexWakeAll(&other.bell);
      }
      return slot;
    }
  }
  return BusTime::kMembers;
}

}  // namespace

BusTime::BusTime(Key, BusClock& clock, Layout* layout, size_t slot, uint64_t owner, UniqueFd fd, std::string name)
    : clock_(clock),
      segment_(layout),
      layout_(layout),
      slot_(slot),
      bookLayout_(layout),
      bookSlot_(slot),
      owner_(owner),
      fd_(std::move(fd)),
      name_(std::move(name)) {
  own_.members[0].owner = 1;
}

BusTime::~BusTime() {
  if (!segment_) return;
  if (bookLayout_ == segment_) {
    Member& me = Mine();
    uint64_t mine = owner_;
    // Leaves a slot only while it is still this node's.
    if (Word(me.owner).load(std::memory_order_acquire) == owner_) {
      Word(me.bid).store(0, std::memory_order_release);
      Word(me.owner).compare_exchange_strong(mine, 0, std::memory_order_release);
    }
  }
  munmap(segment_, sizeof(Layout));
  RemoveIfUnused(fd_.get(), name_);
}

void BusTime::Move(Layout* layout, size_t slot) {
  bookLayout_ = layout;
  bookSlot_ = slot;
  slot_.store(slot, std::memory_order_release);
  layout_.store(layout, std::memory_order_release);
}

void BusTime::KeepSlot() {
  if (bookLayout_ != segment_) return;
  // The in-use mark back over whatever else a word holds, but a live node's set-up
  // mark: that node is clearing the segment, and puts the mark in use when it is done.
  Word markWord(segment_->mark);
  // The in-use mark begins as a set-up mark does: looked at first, so that a frame costs
  // no system call.
  uint64_t mark = markWord.load(std::memory_order_relaxed);
  if (mark != kInUseMark) {
    const bool settingUp = (mark & kMarkMask) == kSetUpMark && !ProcessGone(mark & ~kMarkMask);
    if (!settingUp) markWord.compare_exchange_strong(mark, kInUseMark, std::memory_order_acq_rel);
  }
  Word owner(Mine().owner);
  uint64_t seen = owner.load(std::memory_order_relaxed);
  while (seen != owner_) {
    if (!OwnerGone(seen)) {
      // A node that found the slot free (the segment was cleared) has it now.
      const size_t slot = TakeSlot(*segment_, owner_);
      if (slot != kMembers) {
        Move(segment_, slot);
        return;
      }
      Move(&own_, 0);
      platform::PrintErrorLine("CANSDK: shared bus time " + name_ +
                               ": its place was taken and none is free: paced alone");
      return;
    }
    if (owner.compare_exchange_weak(seen, owner_, std::memory_order_acq_rel)) return;
  }
}

std::unique_ptr<BusTime> BusTime::OpenShared(const std::string& name, uint16_t ownPort, std::string& error,
                                             BusClock& clock) {
  const std::string where = "shared bus time " + name + ": ";
  std::string why;
  UniqueFd fd = OpenInUse(name, clock, why);
  if (!fd) {
    error = where + why;
    return nullptr;
  }
  bool created = false;
  if (!Allocate(fd.get(), created, why)) {
    if (created) RemoveIfUnused(fd.get(), name);  // an empty file that no node can use
    error = where + why;
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    error = where + platform::ErrorText(errno);
    return nullptr;
  }
  auto* layout = static_cast<Layout*>(mapping);
  bool reset = false;
  if (!SetUp(*layout, clock, reset)) {
    munmap(mapping, sizeof(Layout));
    error = where + "a bus time of another kind";
    return nullptr;
  }
  if (reset) error = where + "failed its checks: reset";
  const uint64_t owner = Owner(getpid(), ownPort);
  const size_t slot = TakeSlot(*layout, owner);
  if (slot == kMembers) {
    munmap(mapping, sizeof(Layout));
    error = where + "more than " + std::to_string(kMembers) + " nodes";
    return nullptr;
  }
  return std::make_unique<BusTime>(Key(), clock, layout, slot, owner, std::move(fd), name);
}

void BusTime::RemoveUnused(const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(kShmDirectory), closedir);
  if (!directory || prefix.empty() || prefix[0] != '/') return;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir races only on a shared stream; this one is ours.
  while (const dirent* entry = readdir(directory.get())) {
    const std::string name = std::string("/") + entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    struct stat info;
    if (fd && fstat(fd.get(), &info) == 0 && info.st_uid == geteuid()) RemoveIfUnused(fd.get(), name);
  }
}

}  // namespace cansdk

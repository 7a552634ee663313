#include "cansdk/bus/bus_time.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/monotonic.h"
#include "common/unique_fd.h"

namespace cansdk {

namespace {

using platform::MonotonicNs;
using Word = std::atomic_ref<uint64_t>;
using Time = std::atomic_ref<int64_t>;
static_assert(Word::is_always_lock_free && Time::is_always_lock_free, "shared between processes");

constexpr uint64_t kMagic = 0x6d6f7276'62757331;  // "morvbus1"
constexpr int64_t kNsPerSecond = 1'000'000'000;
// A waiting bid lapses this long after the node last said it still waits.
constexpr uint64_t kBidMarginUs = 5'000;
// A node that lets a better frame go first looks again after this long.
constexpr int64_t kYieldNs = 20'000;
// Heard frames hold the bus at most this far ahead of now: a node that sends faster
// than the bus (python-can does not pace) keeps it busy while it does, and leaves no
// debt after it stops; nor does a segment left from an earlier run.
constexpr int64_t kHeardAheadNs = 1'000'000;
// The hearer's lease, renewed when half of it is left.
constexpr uint64_t kHearerLeaseUs = 100'000;
// The default slack of 50 us would stretch every wake-up past the resume margin.
constexpr unsigned long kTimerSlackNs = 1000;

uint64_t Microseconds(int64_t ns) { return static_cast<uint64_t>(ns / 1000); }

void SleepUntil(int64_t deadlineNs) {
  thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    slackSet = true;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadlineNs / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(deadlineNs % kNsPerSecond);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

uint64_t Owner(pid_t pid, uint16_t port) { return static_cast<uint64_t>(pid) << 16 | port; }

bool OwnerGone(uint64_t owner) {
  const pid_t pid = static_cast<pid_t>(owner >> 16);
  return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

BusTime::BusTime() : layout_(&own_) {}

BusTime::BusTime(Key, Layout* layout, void* mapping, size_t slot) : layout_(layout), mapping_(mapping), slot_(slot) {}

BusTime::~BusTime() {
  if (!mapping_) return;
  Member& me = layout_->members[slot_];
  Word(me.bid).store(0, std::memory_order_release);
  Word(me.owner).store(0, std::memory_order_release);
  munmap(mapping_, sizeof(Layout));
}

std::unique_ptr<BusTime> BusTime::OpenShared(const std::string& name, uint16_t ownPort, std::string& error) {
  // Only this user may write the bus's time: the segment is created 0600 and one that
  // someone else owns, or others may write, is refused.
  platform::UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    error = "shared bus time " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    error = "shared bus time " + name + ": belongs to another user or is open to others";
    return nullptr;
  }
  // Two nodes that start together both find it empty; both set the same size.
  if (info.st_size == 0 && ftruncate(fd.get(), sizeof(Layout)) != 0) {
    error = "shared bus time " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  if (info.st_size != 0 && info.st_size != static_cast<off_t>(sizeof(Layout))) {
    error = "shared bus time " + name + ": of another size";
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    error = "shared bus time " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  auto* layout = static_cast<Layout*>(mapping);
  uint64_t magic = 0;
  if (!Word(layout->magic).compare_exchange_strong(magic, kMagic) && magic != kMagic) {
    munmap(mapping, sizeof(Layout));
    error = "shared bus time " + name + ": not a bus time";
    return nullptr;
  }
  // A free slot, or one whose node is gone (killed without leaving).
  const uint64_t mine = Owner(getpid(), ownPort);
  for (size_t slot = 0; slot < kMembers; ++slot) {
    Member& member = layout->members[slot];
    uint64_t owner = Word(member.owner).load(std::memory_order_acquire);
    if ((owner == 0 || OwnerGone(owner)) && Word(member.owner).compare_exchange_strong(owner, mine)) {
      Word(member.bid).store(0, std::memory_order_release);
      return std::make_unique<BusTime>(Key(), layout, mapping, slot);
    }
  }
  munmap(mapping, sizeof(Layout));
  error = "shared bus time " + name + ": more than " + std::to_string(kMembers) + " nodes";
  return nullptr;
}

void BusTime::Book(int64_t lengthNs, uint32_t key, int64_t aheadNs, int64_t resumeNs) {
  Member& me = layout_->members[slot_];
  Time busyUntil(layout_->busyUntilNs);
  int64_t now = MonotonicNs();
  const uint32_t sinceUs = static_cast<uint32_t>(Microseconds(now));
  Word(me.bid).store(static_cast<uint64_t>(sinceUs) << 32 | key, std::memory_order_release);
  for (;; now = MonotonicNs()) {
    int64_t busy = busyUntil.load(std::memory_order_acquire);
    const bool full = busy - now > aheadNs;
    // Until it wakes next, and a margin for the wake-up.
    const int64_t wakeNs = full ? busy - resumeNs : now + kYieldNs;
    Word(me.liveUntilUs).store(Microseconds(std::max(wakeNs, now)) + kBidMarginUs, std::memory_order_release);
    if (BetterWaits(key, sinceUs, Microseconds(now))) {
      // Its node is awake, or wakes when there is room: a little after that, look again.
      SleepUntil(full ? wakeNs + kYieldNs : wakeNs);
      continue;
    }
    if (full) {
      SleepUntil(wakeNs);
      continue;
    }
    const int64_t start = std::max(busy, now);  // an idle bus: the frame starts now
    if (busyUntil.compare_exchange_weak(busy, start + lengthNs, std::memory_order_acq_rel)) break;
  }
  Word(me.bid).store(0, std::memory_order_release);
}

bool BusTime::BetterWaits(uint32_t key, uint32_t sinceUs, uint64_t nowUs) const {
  if (!mapping_) return false;
  for (size_t slot = 0; slot < kMembers; ++slot) {
    if (slot == slot_) continue;
    Member& other = layout_->members[slot];
    const uint64_t bid = Word(other.bid).load(std::memory_order_acquire);
    if (bid == 0 || Word(other.liveUntilUs).load(std::memory_order_acquire) < nowUs) continue;
    const uint32_t otherKey = static_cast<uint32_t>(bid), otherSince = static_cast<uint32_t>(bid >> 32);
    if (otherKey < key) return true;
    // Equal keys: the frame that has waited longer, then the lower slot.
    const int32_t older = static_cast<int32_t>(otherSince - sinceUs);
    if (otherKey == key && (older < 0 || (older == 0 && slot < slot_))) return true;
  }
  return false;
}

bool BusTime::IsHearer(uint64_t nowUs) {
  if (!mapping_) return true;
  Word hearer(layout_->hearer);
  uint64_t lease = hearer.load(std::memory_order_acquire);
  const uint64_t endUs = lease >> 8;
  const bool mine = (lease & 0xFF) == slot_ + 1;
  if (mine && endUs > nowUs + kHearerLeaseUs / 2) return true;
  if (!mine && endUs > nowUs) return false;
  // Ours and half used, or lapsed (its node is gone or no longer hears): take it.
  return hearer.compare_exchange_strong(lease, (nowUs + kHearerLeaseUs) << 8 | (slot_ + 1));
}

void BusTime::Heard(int64_t lengthNs) {
  const int64_t now = MonotonicNs();
  if (!IsHearer(Microseconds(now))) return;
  Time busyUntil(layout_->busyUntilNs);
  int64_t busy = busyUntil.load(std::memory_order_acquire);
  for (;;) {
    const int64_t after = std::min(std::max(busy, now) + lengthNs, std::max(busy, now + kHeardAheadNs));
    if (busyUntil.compare_exchange_weak(busy, after, std::memory_order_acq_rel)) break;
  }
}

int64_t BusTime::FreeAtNs() const {
  return Time(const_cast<int64_t&>(layout_->busyUntilNs)).load(std::memory_order_acquire);
}

bool BusTime::IsMember(uint16_t port) const {
  if (!mapping_) return false;
  for (const Member& member : layout_->members) {
    const uint64_t owner = Word(const_cast<uint64_t&>(member.owner)).load(std::memory_order_relaxed);
    if (owner != 0 && static_cast<uint16_t>(owner) == port) return true;
  }
  return false;
}

}  // namespace cansdk

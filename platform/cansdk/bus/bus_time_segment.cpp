// The shared segment's lifetime: opening it under a shared lock, taking a slot, leaving,
// and removing the segments no node uses.
#include "cansdk/bus/bus_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace cansdk {

namespace {

using platform::UniqueFd;
using Word = std::atomic_ref<uint64_t>;
static_assert(sizeof(BusTime::Layout) % sizeof(uint64_t) == 0, "checked word by word");

constexpr uint64_t kMagic = 0x6d6f7276'62757333;  // "morvbus3"
constexpr char kShmDirectory[] = "/dev/shm";

uint64_t Owner(pid_t pid, uint16_t port) { return static_cast<uint64_t>(pid) << 16 | port; }

bool OwnerGone(uint64_t owner) {
  const uint64_t pid = owner >> 16;
  // A word that names no process is no owner (kill would take 0 for our own group).
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return true;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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

// A segment of magic 0 is new: all zeros. One with anything else in it is reset.
bool ResetIfNotNew(BusTime::Layout* layout) {
  auto* words = reinterpret_cast<uint64_t*>(layout);
  const size_t count = sizeof(BusTime::Layout) / sizeof(uint64_t);
  bool reset = false;
  for (size_t i = 1; i < count; ++i) {
    if (Word(words[i]).load(std::memory_order_relaxed) != 0) {
      Word(words[i]).store(0, std::memory_order_relaxed);
      reset = true;
    }
  }
  return reset;
}

UniqueFd OpenLocked(const std::string& name, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      error = std::strerror(errno);
      return fd;
    }
    // The shared lock says a node uses it; one removed before the lock was had is
    // opened anew.
    int locked;
    while ((locked = flock(fd.get(), LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      error = std::string("lock: ") + std::strerror(errno);
      return UniqueFd();
    }
    if (StillNamed(fd.get(), name)) return fd;
  }
  error = "removed each time it was opened";
  return UniqueFd();
}

}  // namespace

BusTime::BusTime(Key, BusClock& clock, Layout* layout, void* mapping, size_t slot, UniqueFd fd, std::string name)
    : clock_(clock), layout_(layout), mapping_(mapping), slot_(slot), fd_(std::move(fd)), name_(std::move(name)) {}

BusTime::~BusTime() {
  if (!mapping_) return;
  Member& me = layout_->members[slot_];
  Word(me.bid).store(0, std::memory_order_release);
  Word(me.owner).store(0, std::memory_order_release);
  munmap(mapping_, sizeof(Layout));
  RemoveIfUnused(fd_.get(), name_);
}

std::unique_ptr<BusTime> BusTime::OpenShared(const std::string& name, uint16_t ownPort, std::string& error,
                                             BusClock& clock) {
  const std::string where = "shared bus time " + name + ": ";
  std::string why;
  UniqueFd fd = OpenLocked(name, why);
  if (!fd) {
    error = where + why;
    return nullptr;
  }
  // Only this user may write the bus's time: the segment is created 0600 and one that
  // someone else owns, or others may write, is refused.
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    error = where + "belongs to another user or is open to others";
    return nullptr;
  }
  // Two nodes that start together both find it empty; both set the same size.
  if (info.st_size == 0 && ftruncate(fd.get(), sizeof(Layout)) != 0) {
    error = where + std::strerror(errno);
    return nullptr;
  }
  if (info.st_size != 0 && info.st_size != static_cast<off_t>(sizeof(Layout))) {
    error = where + "of another size";
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    error = where + std::strerror(errno);
    return nullptr;
  }
  auto* layout = static_cast<Layout*>(mapping);
  uint64_t magic = Word(layout->magic).load(std::memory_order_acquire);
  if (magic == 0) {
    if (ResetIfNotNew(layout)) error = where + "failed its checks: reset";
    Word(layout->magic).compare_exchange_strong(magic, kMagic);
  }
  if (magic != 0 && magic != kMagic) {
    munmap(mapping, sizeof(Layout));
    error = where + "a bus time of another kind";
    return nullptr;
  }
  // A free slot, or one whose node is gone (killed without leaving).
  const uint64_t mine = Owner(getpid(), ownPort);
  for (size_t slot = 0; slot < kMembers; ++slot) {
    Member& member = layout->members[slot];
    uint64_t owner = Word(member.owner).load(std::memory_order_acquire);
    if ((owner == 0 || OwnerGone(owner)) && Word(member.owner).compare_exchange_strong(owner, mine)) {
      Word(member.bid).store(0, std::memory_order_release);
      return std::make_unique<BusTime>(Key(), clock, layout, mapping, slot, std::move(fd), name);
    }
  }
  munmap(mapping, sizeof(Layout));
  error = where + "more than " + std::to_string(kMembers) + " nodes";
  return nullptr;
}

void BusTime::RemoveUnused(const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(kShmDirectory), closedir);
  if (!directory || prefix.empty() || prefix[0] != '/') return;
  while (const dirent* entry = readdir(directory.get())) {
    const std::string name = std::string("/") + entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    struct stat info;
    if (fd && fstat(fd.get(), &info) == 0 && info.st_uid == geteuid()) RemoveIfUnused(fd.get(), name);
  }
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

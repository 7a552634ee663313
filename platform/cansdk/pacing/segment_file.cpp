// The segment's file: opened, checked to be this user's, locked shared, given its
// memory, and removed under an exclusive lock once no node holds it.
#include "cansdk/pacing/segment_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "cansdk/pacing/other_nodes.h"
#include "common/error_text.h"

namespace cansdk::segment {

using platform::UniqueFd;

namespace {

// Whether `name` still names the segment open on `fd`: a segment is removed only
// under an exclusive lock, so one that a shared lock holder finds named stays so.
bool StillNamed(int fd, const std::string& name) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat((kShmDirectory + name).c_str(), &named) == 0 && open.st_ino == named.st_ino &&
         open.st_dev == named.st_dev;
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

}  // namespace

// Removes the segment open on `fd` if no other node uses it.
void RemoveIfUnused(int fd, const std::string& name) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, name)) shm_unlink(name.c_str());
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

}  // namespace cansdk::segment

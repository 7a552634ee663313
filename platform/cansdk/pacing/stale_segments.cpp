// The segments of this user's bus times that killed nodes left: listed in /dev/shm and
// removed where no node holds them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cansdk/pacing/bus_time.h"
#include "cansdk/pacing/segment_file.h"

namespace cansdk {

using platform::UniqueFd;
using segment::kShmDirectory;
using segment::RemoveIfUnused;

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

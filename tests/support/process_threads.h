// The threads the process has now, as Linux lists them: a test that counts them before
// and after can tell that a thread it cannot name has ended. Under qemu-user and the
// sanitizers the count includes their own threads, which stay put while a test runs.
#pragma once

#include <dirent.h>

namespace test_support {

inline int ProcessThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace test_support

// The threads the process has now, as Linux lists them: a test that counts them before
// and after can tell that a thread it cannot name has ended. qemu-user's threads and
// the sanitizers' own are counted too: ThreadSanitizer starts its own with the first
// thread the process makes, so a count to compare with is taken once one was made.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "eventually.h"

namespace test_support {

inline int ProcessThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The count after a thread was made and has ended: what the process comes back to once
// the threads a test starts have ended. -1 when it cannot be told.
inline int ProcessThreadsAtRest() {
  pid_t tid = 0;
  std::thread([&] { tid = gettid(); }).join();
  // A joined thread may still be listed for a moment after it ended.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  if (!Eventually([&] { return access(task.c_str(), F_OK) != 0; })) return -1;
  return ProcessThreads();
}

}  // namespace test_support

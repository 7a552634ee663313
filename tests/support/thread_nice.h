// The nice value a thread's priority becomes on Linux.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

namespace test_support {

// The calling thread's: Linux takes process id 0 of getpriority as the caller's thread.
// A child process inherits it.
inline int NiceOfThisThread() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(errno, 0);
  return nice;
}

}  // namespace test_support

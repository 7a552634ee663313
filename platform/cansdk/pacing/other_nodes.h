// What a node of the shared bus time knows of the others: whether one is gone, how long
// its work on the segment may take, and how often to look again meanwhile.
#pragma once

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace cansdk::segment {

// A node that sets up a segment or removes one is done within microseconds; one that
// takes longer has stopped, or the mark or lock is no node's.
constexpr int64_t kOthersWorkNs = 100'000'000;
constexpr timespec kLookAgain = {0, 1'000'000};

inline bool ProcessGone(uint64_t pid) {
  // A word that names no process names none that is alive (kill would take 0 for our
  // own group).
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return true;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace cansdk::segment

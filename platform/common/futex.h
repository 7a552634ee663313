// A futex word that other processes may wait on too (no FUTEX_PRIVATE_FLAG): the
// wait and the wake of a shared memory segment's doorbells; with `inProcess`, a word
// only this process's threads use, which the kernel finds faster.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace platform {

// Sleeps while *word holds `seen`, until the CLOCK_MONOTONIC time `deadline` at the
// latest (none: null). Returns early on a wake-up, a signal, or a word that moved.
inline void FutexWait(uint32_t* word, uint32_t seen, const timespec* deadline, bool inProcess = false) {
#if defined(SYS_futex_time64) && !defined(__LP64__)
  // A 32-bit build with a 64-bit time_t passes the newer layout of timespec.
  constexpr long kCall = sizeof(deadline->tv_sec) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
  constexpr long kCall = SYS_futex;
#endif
  const int op = FUTEX_WAIT_BITSET | (inProcess ? FUTEX_PRIVATE_FLAG : 0);
  syscall(kCall, word, op, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void FutexWakeAll(uint32_t* word, bool inProcess = false) {
  syscall(SYS_futex, word, FUTEX_WAKE | (inProcess ? FUTEX_PRIVATE_FLAG : 0), INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform

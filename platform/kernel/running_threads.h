// For tests: how many threads made by CreateThread still run their routine, so that a
// test can tell a thread has ended without counting the process's threads (qemu-user
// and sanitizers add their own).
#pragma once

namespace kernel {

int RunningThreads();

}  // namespace kernel
